// Prints the round trip of one key read (QX_SERIAL_GetValue of an integer
// key) and the close time of an open handle, on three cameras:
//   - qxserial-sim on a pseudo-terminal, answering without latency;
//   - qxserial-sim on a pseudo-terminal, pacing its answers at 115200 baud
//     (10 bits a byte), as a real line would;
//   - the in-process virtual camera of a "sim:" port.
// Closes are timed at points spread over the link monitor's one-second pause:
// the pause is a timed wait that a close ends, so none should take long.
//   qxserial_bench [reads per camera]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "bench_support.h"
#include "sim_program.h"

namespace {

using qxbench::Figures;
using qxbench::Summarise;

using Clock = std::chrono::steady_clock;

const int32_t kWidth = 1920;  // the camera's Width until written
const int kWarmUpReads = 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Times key reads and closes on the camera at port; false if it cannot.
bool Measure(const char* label, const std::string& port, int reads) {
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    QX_SERIAL_STATUS rc = QX_SERIAL_EnumDevice(port.c_str(), 115200, &info);
    if (rc != QX_SERIAL_OK) {
        std::fprintf(stderr, "%s: probe of %s failed: 0x%08x\n", label, port.c_str(), rc);
        return false;
    }
    QX_SERIAL_HANDLE h = nullptr;
    if ((rc = QX_SERIAL_CreateHandle(&h)) != QX_SERIAL_OK) {
        std::fprintf(stderr, "%s: no handle: 0x%08x\n", label, rc);
        return false;
    }
    if ((rc = QX_SERIAL_Open(h, &info)) != QX_SERIAL_OK) {
        std::fprintf(stderr, "%s: open failed: 0x%08x\n", label, rc);
        QX_SERIAL_DestroyHandle(h);
        return false;
    }

    bool ok = true;
    std::vector<double> times;
    for (int i = -kWarmUpReads; i < reads && ok; ++i) {
        int32_t width = 0;
        Clock::time_point t0 = Clock::now();
        rc = QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width);
        double ms = Ms(Clock::now() - t0);
        if (rc != QX_SERIAL_OK || width != kWidth) {
            std::fprintf(stderr, "%s: read %d gave 0x%08x, Width %d\n", label, i, rc, static_cast<int>(width));
            ok = false;
        } else if (i >= 0) {
            times.push_back(ms);
        }
    }
    QX_SERIAL_Close(h);

    // Closes at points spread over the monitor's pause, which begins right
    // after its first poll at the open.
    std::vector<double> closes;
    for (int offsetMs = 100; offsetMs < 1000 && ok; offsetMs += 100) {
        if ((rc = QX_SERIAL_Open(h, &info)) != QX_SERIAL_OK) {
            std::fprintf(stderr, "%s: reopen failed: 0x%08x\n", label, rc);
            ok = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
        Clock::time_point t0 = Clock::now();
        QX_SERIAL_Close(h);
        closes.push_back(Ms(Clock::now() - t0));
    }
    QX_SERIAL_DestroyHandle(h);
    if (!ok || times.empty() || closes.empty()) return false;

    Figures r = Summarise(times), c = Summarise(closes);
    std::printf("%-32s %9.4f %9.4f %9.4f %7zu   %9.4f %9.4f %5zu\n", label, r.median, r.p90, r.max, times.size(),
                c.median, c.max, closes.size());
    return true;
}

// The same on qxserial-sim, started with these arguments.
bool MeasureOnPty(const char* label, const std::vector<std::string>& args, int reads) {
    qxtest::SimProgram sim(QX_SIM_PROGRAM);
    std::string why = sim.Start(args);
    if (!why.empty()) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", label, QX_SIM_PROGRAM, why.c_str());
        return false;
    }
    return Measure(label, sim.SlavePath(), reads);
}

}  // namespace

int main(int argc, char** argv) {
    int reads = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (reads <= 0) {
        std::fprintf(stderr, "usage: qxserial_bench [reads per camera]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("%-32s %9s %9s %9s %7s   %9s %9s %5s\n", "camera", "read med", "read p90", "read max", "reads",
                "close med", "close max", "n");
    std::printf("%-32s %9s %9s %9s %7s   %9s %9s %5s\n", "", "ms", "ms", "ms", "", "ms", "ms", "");
    bool ok = MeasureOnPty("pty, no latency", {}, reads);
    ok &= MeasureOnPty("pty, 115200 baud, paced", {"--pace", "--baud", "115200"}, reads);
    ok &= Measure("in-process sim:", "sim:bench", reads);
    return ok ? 0 : 1;
}
