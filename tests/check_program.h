// The checks of the plain test programs that run under Wine without
// GoogleTest (the end-to-end and network programs through the DLL): each
// check prints one line and counts its failures.
#ifndef QX_TESTS_CHECK_PROGRAM_H
#define QX_TESTS_CHECK_PROGRAM_H

#include <cstdio>
#include <string>

#include "QxSerialCtrl.h"

namespace qxcheck {

inline int& Failures() {
    static int failures = 0;
    return failures;
}

inline bool Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++Failures();
    return ok;
}

inline std::string Hex(QX_SERIAL_STATUS s) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", static_cast<unsigned>(s));
    return buf;
}

}  // namespace qxcheck

#endif
