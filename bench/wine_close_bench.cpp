// Closing and losing a camera on a COM port, the DLL beside a reference
// Win32 client in one run (under Wine: the port is a qxserial-sim that the
// program steers through the relay of scripts/lib/wine.sh, see
// tests/sim_relay_win32.h):
//   close during a poll: QX_SERIAL_Close 1.1, 1.3 or 1.6 s after the open
//     while the camera is silent (the link monitor's poll, due a second
//     after the open, is reading then), and 1.2 s after
//     QX_SERIAL_SetBaudrate(57600) (the poll meets a camera at another
//     rate); beside the reference client: a reader thread in ReadFile at
//     {0, 0, 800} time-outs after ClearCommError, stopped by a flag, the
//     handle closed once the reader is done (what a close costs a client
//     whose reads cannot be ended), and a CloseHandle with nothing pending;
//   unplug: from the unplug request to the loss callback while the
//     application is idle, beside the reference client's two ways to see
//     it: an overlapped one-byte read that fails when the line goes, and
//     the {0, 0, 800} reader, which sees it once ClearCommError fails.
// Each row: cycles, median and max in ms, and how many were within the goal.
//   qxserial_wine_close_bench [cycles]   (default 50; QX_TEST_RELAY_* set)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "bench_support.h"
#include "sim_relay_win32.h"

namespace {

double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

void Row(const char* what, const std::vector<double>& ms, double goalMs) {
    const qxbench::Figures f = qxbench::Summarise(ms);
    size_t within = 0;
    for (double v : ms) within += v <= goalMs ? 1 : 0;
    std::printf("%-52s %3zu cycles  median %8.2f  max %8.2f ms  (<= %.0f ms: %zu of %zu)\n", what, ms.size(), f.median,
                f.max, goalMs, within, ms.size());
    std::fflush(stdout);
}

// ---- The reference client: a non-overlapped handle, ClearCommError for
// the bytes waiting, else a one-byte ReadFile at {0, 0, 800}.
class ReferenceClient {
public:
    ~ReferenceClient() { Close(); }
    bool Open(const std::string& port, DWORD flags) {
        const std::string path = "\\\\.\\" + port;
        m_h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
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
        COMMTIMEOUTS t = {0, 0, flags != 0 ? 0u : 800u, 0, 0};
        return SetCommTimeouts(m_h, &t) != FALSE;
    }
    // The reader's loop until stop is set or the line fails; returns when
    // it ended.
    void ReadUntil(const std::atomic<bool>& stop) {
        char buf[256];
        while (!stop) {
            DWORD errors = 0;
            COMSTAT stat;
            if (!ClearCommError(m_h, &errors, &stat)) return;
            DWORD want = stat.cbInQue > 0 ? std::min<DWORD>(stat.cbInQue, sizeof buf) : 1;
            DWORD n = 0;
            if (!ReadFile(m_h, buf, want, &n, nullptr)) return;
        }
    }
    // An overlapped one-byte read, waited for until it fails (or 20 s).
    bool WaitForFailedRead() {
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        char b;
        DWORD n = 0;
        bool failed = false;
        for (int i = 0; i < 100 && !failed; ++i) {
            ResetEvent(ov.hEvent);
            if (ReadFile(m_h, &b, 1, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) {
                if (WaitForSingleObject(ov.hEvent, 20000) != WAIT_OBJECT_0) CancelIoEx(m_h, &ov);
                failed = !GetOverlappedResult(m_h, &ov, &n, TRUE);
            } else {
                failed = true;
            }
        }
        CloseHandle(ov.hEvent);
        return failed;
    }
    double Close() {
        if (m_h == INVALID_HANDLE_VALUE) return 0;
        const double t0 = NowMs();
        CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
        return NowMs() - t0;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

bool Record(const std::string& port, QX_SERIAL_DEVICE_INFO* info) {
    std::memset(info, 0, sizeof *info);
    return QX_SERIAL_EnumDevice(port.c_str(), 115200, info) == QX_SERIAL_OK;
}

const double kCloseGoalMs = 10;
const double kLossGoalMs = 50;

// ---- Close during a poll.
void CloseDuringPoll(qxtest::SimRelay& relay, int cycles) {
    const std::string& port = relay.Port();
    QX_SERIAL_DEVICE_INFO info;
    if (!Record(port, &info)) {
        std::printf("close during a poll: no camera on %s\n", port.c_str());
        return;
    }
    static const unsigned long kOffsetsMs[] = {1100, 1300, 1600};
    std::vector<double> silent, switched;
    for (int i = 0; i < cycles; ++i) {
        QX_SERIAL_HANDLE h = nullptr;
        if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) break;
        info.enBaudrate = 115200;
        if (QX_SERIAL_Open(h, &info) != QX_SERIAL_OK) {
            std::printf("cycle %d: cannot open %s\n", i, port.c_str());
            QX_SERIAL_DestroyHandle(h);
            break;
        }
        const double opened = NowMs();
        relay.Send("silent on");
        Sleep(static_cast<DWORD>(kOffsetsMs[i % 3] - std::min(NowMs() - opened, 1000.0)));
        double t0 = NowMs();
        QX_SERIAL_Close(h);
        silent.push_back(NowMs() - t0);
        relay.Send("silent off");

        if (QX_SERIAL_Open(h, &info) != QX_SERIAL_OK || QX_SERIAL_SetBaudrate(h, 57600) != QX_SERIAL_OK) {
            std::printf("cycle %d: cannot open and switch\n", i);
            QX_SERIAL_DestroyHandle(h);
            break;
        }
        Sleep(1200);
        t0 = NowMs();
        QX_SERIAL_Close(h);
        switched.push_back(NowMs() - t0);
        QX_SERIAL_DestroyHandle(h);
        relay.Send("baud 115200");
    }
    Row("DLL: close 1.1/1.3/1.6 s after open, camera silent", silent, kCloseGoalMs);
    Row("DLL: close 1.2 s after SetBaudrate(57600)", switched, kCloseGoalMs);

    // The reference client on the same camera, silent.
    std::vector<double> stopped, idle;
    relay.Send("silent on");
    for (int i = 0; i < std::max(5, cycles / 5); ++i) {
        ReferenceClient c;
        if (!c.Open(port, 0)) break;
        std::atomic<bool> stop{false};
        std::thread reader([&] { c.ReadUntil(stop); });
        Sleep(kOffsetsMs[i % 3] - 1000);
        const double t0 = NowMs();
        stop = true;
        reader.join();
        c.Close();
        stopped.push_back(NowMs() - t0);
        ReferenceClient quiet;
        if (quiet.Open(port, 0)) idle.push_back(quiet.Close());
    }
    relay.Send("silent off");
    Row("reference: {0,0,800} reader stopped, then CloseHandle", stopped, kCloseGoalMs);
    Row("reference: CloseHandle with nothing pending", idle, kCloseGoalMs);
}

// ---- Unplug.
struct Loss {
    HANDLE event;
    double at;
};
void QX_SERIAL_CALL OnLoss(uint32_t, void* user) {
    Loss* loss = static_cast<Loss*>(user);
    loss->at = NowMs();
    SetEvent(loss->event);
}

void Unplug(qxtest::SimRelay& relay, int cycles) {
    const std::string& port = relay.Port();
    std::mt19937 random(12345);
    std::vector<double> lib, overlapped, reader;
    for (int i = 0; i < cycles; ++i) {
        QX_SERIAL_DEVICE_INFO info;
        QX_SERIAL_HANDLE h = nullptr;
        if (!Record(port, &info) || QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) break;
        Loss loss = {CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
        QX_SERIAL_RegisterExceptionCallBack(h, OnLoss, &loss);
        if (QX_SERIAL_Open(h, &info) != QX_SERIAL_OK) break;
        Sleep(random() % 1000);
        const double t0 = NowMs();
        relay.Send("unplug");
        if (WaitForSingleObject(loss.event, 20000) == WAIT_OBJECT_0) lib.push_back(loss.at - t0);
        QX_SERIAL_Close(h);
        QX_SERIAL_DestroyHandle(h);
        CloseHandle(loss.event);
        relay.Send("replug");

        // The reference client's two ways, on alternate cycles.
        ReferenceClient c;
        const bool useOverlapped = i % 2 == 0;
        if (!c.Open(port, useOverlapped ? FILE_FLAG_OVERLAPPED : 0)) continue;
        std::atomic<bool> stop{false};
        double seen = 0;
        std::thread watcher([&] {
            if (useOverlapped) {
                c.WaitForFailedRead();
            } else {
                c.ReadUntil(stop);
            }
            seen = NowMs();
        });
        Sleep(random() % 1000);
        const double t1 = NowMs();
        relay.Send("unplug");
        watcher.join();
        (useOverlapped ? overlapped : reader).push_back(seen - t1);
        c.Close();
        relay.Send("replug");
    }
    Row("DLL: unplug (idle) to the loss callback", lib, kLossGoalMs);
    Row("reference: unplug to its overlapped read failing", overlapped, kLossGoalMs);
    Row("reference: unplug to its {0,0,800} reader failing", reader, kLossGoalMs);
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    qxtest::SimRelay relay;
    if (!relay.Available()) {
        std::fprintf(stderr,
                     "usage: qxserial_wine_close_bench [cycles], with QX_TEST_RELAY_* set (bench/wine-bench)\n");
        return 2;
    }
    std::printf("== close during a poll, unplug (%s, %d cycles)\n", relay.Port().c_str(), cycles);
    CloseDuringPoll(relay, cycles);
    Unplug(relay, cycles);
    return 0;
}
