// The tool's reading of the network error numbers, checked against the port
// component's on every system (header only: the Windows tests use it too).
#ifndef QX_TESTS_SUPPORT_NETWORK_ERRORS_H
#define QX_TESTS_SUPPORT_NETWORK_ERRORS_H

#include <gtest/gtest.h>

#include "os.h"
#include "qxport_transport.h"

namespace qxtest {

// Each number the tool reads is the one the port component gives, in this
// system's numbering.
inline void ExpectNetworkErrorsOfThePort() {
    const qxcli::os::NetworkErrorNumbers n = qxcli::os::NetworkErrors();
    const struct {
        const char* what;
        long tool, port;
    } rows[] = {
        {"noName", n.noName, qxport::kErrNoDevice},
        {"refused", n.refused, qxport::kErrRefused},
        {"timedOut", n.timedOut, qxport::kErrTimedOut},
        {"dropped", n.dropped, qxport::kErrIo},
        {"busy", n.busy, qxport::kErrBusy},
        {"notRfc2217", n.notRfc2217, qxport::kErrNotSerial},
        {"invalid", n.invalid, qxport::kErrInvalid},
        {"noTelnetAnswer", n.noTelnetAnswer, qxport::kErrNoTelnet},
        {"serverNoDevice", n.serverNoDevice, qxport::kErrServerNoDevice},
    };
    for (const auto& row : rows) EXPECT_EQ(row.tool, row.port) << row.what;
}

}  // namespace qxtest

#endif  // QX_TESTS_SUPPORT_NETWORK_ERRORS_H
