// What a call costs against the number of open handles: key reads per second
// (QX_SERIAL_GetValue of an integer key) on in-process "sim:" cameras with 8
// handles open and with 256, in one run, and the ratio of the two.
//
// Each figure comes from a fixed number of reader threads, each with a share
// of the open handles of its own (thread t has handles t, t + T, t + 2T, ...)
// that it reads round-robin, one read per handle in turn, for the stretch.
// No two threads read the same handle, so they never wait for each other's
// entry lock: what grows with the handle count is only the library's own
// cost of finding a handle. The link monitors of the open handles run as
// they always do. The handles are opened afresh for every figure; a first
// figure at 8 handles warms the process up and is not counted (the first
// handles of a process read faster than any later ones), then the two
// counts take turns, and the median of their figures is printed.
//   qxserial_handles_bench [seconds per figure] [rounds] [threads...]
//     defaults 1 s, 3 rounds, and 1 and 4 threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Creates and opens count handles on cameras of their own; false (with what
// failed on standard error) when one cannot be had.
bool OpenHandles(int count, std::vector<QX_SERIAL_HANDLE>* pHandles) {
    for (int i = 0; i < count; ++i) {
        const std::string port = "sim:handles-" + std::to_string(i);
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0, sizeof info);
        QX_SERIAL_STATUS rc = QX_SERIAL_EnumDevice(port.c_str(), 115200, &info);
        QX_SERIAL_HANDLE h = nullptr;
        if (rc == QX_SERIAL_OK) rc = QX_SERIAL_CreateHandle(&h);
        if (rc == QX_SERIAL_OK) {
            pHandles->push_back(h);
            rc = QX_SERIAL_Open(h, &info);
        }
        if (rc != QX_SERIAL_OK) {
            std::fprintf(stderr, "%s: probe, creation or open failed: 0x%08x\n", port.c_str(), rc);
            return false;
        }
    }
    return true;
}

void CloseHandles(std::vector<QX_SERIAL_HANDLE>* pHandles) {
    for (QX_SERIAL_HANDLE h : *pHandles) QX_SERIAL_DestroyHandle(h);
    pHandles->clear();
}

// Reads per second of `threads` readers over the open handles for the
// stretch; a negative figure when a read failed.
double ReadsPerSecond(const std::vector<QX_SERIAL_HANDLE>& handles, int threads, double seconds) {
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::vector<long long> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            std::vector<QX_SERIAL_HANDLE> mine;
            for (size_t i = static_cast<size_t>(t); i < handles.size(); i += static_cast<size_t>(threads))
                mine.push_back(handles[i]);
            while (!go.load()) std::this_thread::yield();
            long long n = 0;
            for (size_t i = 0; !stop.load(std::memory_order_relaxed); i = (i + 1) % mine.size()) {
                if (!qxbench::LibraryTransaction(mine[i], 0)) {
                    failed = true;
                    break;
                }
                ++n;
            }
            counts[static_cast<size_t>(t)] = n;
        });
    }
    const Clock::time_point start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& r : readers) r.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed.load()) return -1;
    long long total = 0;
    for (long long n : counts) total += n;
    return static_cast<double>(total) / elapsed;
}

// The median of a round's figures; negative when a read failed in any.
double Median(std::vector<double> v) {
    for (double f : v)
        if (f < 0) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reads per second at `count` handles opened afresh; negative when the
// handles could not be had or a read failed.
double Figure(int count, int threads, double seconds) {
    std::vector<QX_SERIAL_HANDLE> handles;
    double figure = -1;
    if (OpenHandles(count, &handles)) {
        // The reads that follow an open find the monitor's first poll
        // behind them; a short pause lets every monitor settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        figure = ReadsPerSecond(handles, threads, seconds);
    }
    CloseHandles(&handles);
    return figure;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<int> threadCounts;
    for (int i = 3; i < argc; ++i) threadCounts.push_back(std::atoi(argv[i]));
    if (threadCounts.empty()) threadCounts = {1, 4};
    bool usage = seconds <= 0 || rounds <= 0;
    for (int t : threadCounts) usage |= t <= 0 || t > 8;
    if (usage) {
        std::fprintf(stderr, "usage: qxserial_handles_bench [seconds per figure] [rounds] [threads (1 to 8)...]\n");
        return 2;
    }
    const int kFew = 8, kMany = 256;

    std::printf("sim: key reads per second; reader threads, each reading its own share of the handles round-robin;\n");
    std::printf("median of %d rounds of %.1f s\n", rounds, seconds);
    std::printf("%8s %14s %14s %8s\n", "threads", "8 handles", "256 handles", "ratio");
    bool ok = true;
    for (int threads : threadCounts) {
        ok &= Figure(kFew, threads, seconds) >= 0;  // the warm-up
        std::vector<double> few, many;
        for (int r = 0; r < rounds; ++r) {
            few.push_back(Figure(kFew, threads, seconds));
            many.push_back(Figure(kMany, threads, seconds));
        }
        const double nFew = Median(few), nMany = Median(many);
        if (nFew < 0 || nMany < 0) {
            std::fprintf(stderr, "%d threads: a read failed\n", threads);
            ok = false;
            continue;
        }
        std::printf("%8d %12.0f/s %12.0f/s %8.2f\n", threads, nFew, nMany, nMany / nFew);
    }
    return ok ? 0 : 1;
}
