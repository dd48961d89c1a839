// Side by side on a COM port (under Wine, the port mapped to qxserial-sim):
// the DLL's key read, key write and raw read against a minimal Win32 client
// that writes the command and calls ReadFile until the answer's terminator
// ({1, 0, 800} time-outs: up to 800 ms for the first byte, then until the
// line is idle for 1 ms). Prints one row per transaction: median and p90 of
// both and the ratio of the medians. Run by bench/wine-bench, which sets the
// camera up for each row.
//   qxserial_wine_bench COMn LABEL [transactions]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"
#include "bench_support.h"

namespace {

using qxbench::EndsWith;
using qxbench::LibraryTransaction;
using qxbench::Summarise;
using qxbench::Transaction;
const Transaction* const kTransactions = qxbench::Transactions();

// Integer ticks of the performance counter; a difference becomes ms only
// for printing.
long long Ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double TicksToMs(long long ticks) {
    static long long perSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(perSecond);
}

class MinimalClient {
public:
    ~MinimalClient() {
        if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    }
    bool Open(const std::string& port) {
        std::string path = "\\\\.\\" + port;
        m_h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_h == INVALID_HANDLE_VALUE) return false;
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(m_h, &dcb)) return false;
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
        dcb.fAbortOnError = FALSE;
        if (!SetCommState(m_h, &dcb)) return false;
        COMMTIMEOUTS t = {1, 0, 800, 0, 0};
        return SetCommTimeouts(m_h, &t) != FALSE;
    }
    bool Transact(const Transaction& t) {
        DWORD n = 0;
        DWORD len = static_cast<DWORD>(t.command.size());
        if (!WriteFile(m_h, t.command.data(), len, &n, nullptr) || n != len) return false;
        std::string answer;
        char buf[256];
        while (!EndsWith(answer, t.ending)) {
            n = 0;
            if (!ReadFile(m_h, buf, sizeof buf, &n, nullptr) || n == 0) return false;
            answer.append(buf, n);
        }
        return true;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

template <class Op>
bool Time(Op op, int count, std::vector<double>* out) {
    const int warmUp = count >= 20 ? 5 : 1;
    for (int i = -warmUp; i < count; ++i) {
        long long t0 = Ticks();
        if (!op()) return false;
        if (i >= 0) out->push_back(TicksToMs(Ticks() - t0));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qxserial_wine_bench COMn LABEL [transactions]\n");
        return 2;
    }
    const std::string port = argv[1];
    const char* label = argv[2];
    const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;

    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    QX_SERIAL_HANDLE h = nullptr;
    if (QX_SERIAL_EnumDevice(port.c_str(), 115200, &info) != QX_SERIAL_OK ||
        QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK || QX_SERIAL_Open(h, &info) != QX_SERIAL_OK) {
        std::fprintf(stderr, "%s: cannot open %s through the DLL\n", label, port.c_str());
        return 1;
    }
    std::vector<double> lib[3], client[3];
    for (int k = 0; k < 3; ++k) {
        if (!Time([&] { return LibraryTransaction(h, k); }, count, &lib[k])) {
            std::fprintf(stderr, "%s: the DLL's %s failed\n", label, kTransactions[k].name);
            return 1;
        }
    }
    QX_SERIAL_Close(h);
    QX_SERIAL_DestroyHandle(h);

    MinimalClient mc;
    if (!mc.Open(port)) {
        std::fprintf(stderr, "%s: the minimal client cannot open %s\n", label, port.c_str());
        return 1;
    }
    for (int k = 0; k < 3; ++k) {
        if (!Time([&] { return mc.Transact(kTransactions[k]); }, count, &client[k])) {
            std::fprintf(stderr, "%s: the minimal client's %s failed\n", label, kTransactions[k].name);
            return 1;
        }
    }
    for (int k = 0; k < 3; ++k) {
        const qxbench::Figures l = Summarise(lib[k]), c = Summarise(client[k]);
        std::printf("%-22s %-10s %9.3f %9.3f   %9.3f %9.3f   %6.2f\n", label, kTransactions[k].name, l.median, l.p90,
                    c.median, c.p90, c.median > 0 ? l.median / c.median : 0.0);
    }
    return 0;
}
