// What the benchmark programs share: the figures of a series of timings, and
// the three transactions they time with the library and with a minimal
// client (the command, the ending the minimal client waits for, the whole
// answer's length for the time on the wire).
#ifndef QX_BENCH_SUPPORT_H
#define QX_BENCH_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"

namespace qxbench {

struct Figures {
    double median = 0, p90 = 0, max = 0;
    bool ok = false;  // false when there were no timings
};

inline Figures Summarise(std::vector<double> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.median = v[v.size() / 2];
    f.p90 = v[v.size() * 9 / 10];
    f.max = v.back();
    f.ok = true;
    return f;
}

struct Transaction {
    const char* name;
    std::string command;
    const char* ending;
    size_t answerBytes;  // the camera's whole answer, for the wire time
};

inline const Transaction* Transactions() {
    static const Transaction kTransactions[] = {
        {"key read", "r Width\r", ".\r\n", std::strlen("r Width\r\nSuccess!\r\nValue Width:1920.\r\n")},
        {"key write", "w Height 600\r", "!\r\n", std::strlen("w Height 600\r\nOK!\r\n")},
        {"raw read", "r Width\r", ".\r\n", std::strlen("r Width\r\nSuccess!\r\nValue Width:1920.\r\n")},
    };
    return kTransactions;
}
enum { kTransactionKinds = 3 };

// The library's side of transaction kind (an index of Transactions());
// false when it failed.
inline bool LibraryTransaction(QX_SERIAL_HANDLE h, int kind) {
    switch (kind) {
    case 0: {
        int32_t width = 0;
        return QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width) == QX_SERIAL_OK &&
               width == 1920;
    }
    case 1: {
        int32_t height = 600;
        return QX_SERIAL_SetValue(h, "Height", QX_SERIAL_VALUE_INT, &height, sizeof height) == QX_SERIAL_OK;
    }
    default: {
        char answer[128];
        return QX_SERIAL_ReadMem(h, "r Width\r", 8, answer, sizeof answer) == QX_SERIAL_OK &&
               std::strstr(answer, "Width:1920.\r\n") != nullptr;
    }
    }
}

inline bool EndsWith(const std::string& s, const char* ending) {
    size_t n = std::strlen(ending);
    return s.size() >= n && s.compare(s.size() - n, n, ending) == 0;
}

}  // namespace qxbench

#endif
