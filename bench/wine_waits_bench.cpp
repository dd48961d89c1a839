// The platform layer's timed waits under Wine or on Windows: the median and
// p90 of SleepMs and of an unset StopEvent's Wait for a few limits, beside
// the plain Sleep, and whether the high-resolution timer is in use. On
// Windows the plain Sleep of 1-10 ms ends at the next tick of the system's
// timer (15.6 ms unless a program asks for less). Run by bench/wine-bench.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qxplatform/platform.h"
#include "timed_wait_win32.h"

namespace {

double NowMs() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

template <typename Op>
void Row(const char* what, unsigned ms, int count, Op op) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
        const double start = NowMs();
        op(ms);
        took.push_back(NowMs() - start);
    }
    std::sort(took.begin(), took.end());
    std::printf("%-22s %4u ms   median %8.3f   p90 %8.3f\n", what, ms, took[took.size() / 2],
                took[took.size() * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    std::printf("high-resolution timer: %s\n", qx::win32::HighResolutionWaits() ? "yes" : "refused (plain waits)");
    qx::StopEvent ev;
    for (unsigned ms : {1u, 2u, 10u, 50u}) {
        Row("Sleep", ms, count, [](unsigned m) { Sleep(m); });
        Row("qx::SleepMs", ms, count, [](unsigned m) { qx::SleepMs(m); });
        Row("qx::StopEvent::Wait", ms, count, [&ev](unsigned m) { ev.Wait(m); });
    }
    return 0;
}
