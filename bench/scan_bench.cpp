// The scan for cameras: QxSerialFind's QX_FIND_Scan beside the scan of a
// qxserial program that probes every rate in full (the tool as it was before
// the companion library: give its path), in one run, on pseudo-terminals:
//   four silent ports         the time until the scan ends
//   a camera and three silent the time until the camera is shown, and the end
//   cameras at 9600 and 115200 on one scan: both found, and the end
// usage: qxserial_scan_bench [OLD-QXSERIAL]   (or QX_OLD_QXSERIAL=path)
// The old program finds its library as it was built (its RUNPATH, or
// LD_LIBRARY_PATH set by the caller).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QxSerialFind.h"
#include "sim_program.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A pseudo-terminal with nothing behind it: its master is held and never read.
std::string SilentPort(std::vector<int>* masters) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
    masters->push_back(master);
    char name[128];
    return ptsname_r(master, name, sizeof name) == 0 ? name : "";
}

struct Timing {
    double firstCamera = -1;  // seconds from the start until the first camera was shown; -1: none
    double end = -1;          // seconds until the scan ended
    int cameras = 0;
};

struct LibraryRun {
    Clock::time_point start;
    Timing t;
};

uint32_t QX_FIND_CALL OnEvent(const QX_FIND_SCAN_EVENT* e, void* user) {
    LibraryRun* run = static_cast<LibraryRun*>(user);
    if (e->nKind == QX_FIND_EVENT_CAMERA) {
        if (run->t.cameras++ == 0) run->t.firstCamera = SecondsSince(run->start);
    }
    return 0;
}

Timing ScanWithLibrary(const std::vector<std::string>& ports) {
    std::vector<const char*> names;
    for (const std::string& p : ports) names.push_back(p.c_str());
    LibraryRun run;
    run.start = Clock::now();
    QX_FIND_Scan(names.data(), static_cast<uint32_t>(names.size()), nullptr, 0, OnEvent, &run);
    run.t.end = SecondsSince(run.start);
    return run.t;
}

// The old program's scan: the time at which its output first names a camera
// ("serial " in a result line), and its end.
Timing ScanWithProgram(const std::string& program, const std::vector<std::string>& ports) {
    Timing t;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return t;
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        std::vector<std::string> words = {program, "scan"};
        words.insert(words.end(), ports.begin(), ports.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return t;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (t.firstCamera < 0 && text.find("  serial ") != std::string::npos) t.firstCamera = SecondsSince(start);
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    t.end = SecondsSince(start);
    for (size_t at = 0; (at = text.find("  serial ", at)) != std::string::npos; ++at) ++t.cameras;
    return t;
}

void Row(const char* what, const char* figure, double mine, double old, bool haveOld) {
    if (!haveOld) {
        std::printf("  %-34s %-22s library %7.3f s\n", what, figure, mine);
        return;
    }
    std::printf("  %-34s %-22s library %7.3f s   old %7.3f s   old/library %6.1fx\n", what, figure, mine, old,
                mine > 0 ? old / mine : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string old = argc > 1 ? argv[1] : (std::getenv("QX_OLD_QXSERIAL") ? std::getenv("QX_OLD_QXSERIAL") : "");
    const bool haveOld = !old.empty() && access(old.c_str(), X_OK) == 0;
    if (!old.empty() && !haveOld)
        std::fprintf(stderr, "scan_bench: %s is not a program; the library alone\n", old.c_str());
    const std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (!why.empty()) {
        std::fprintf(stderr, "scan_bench: %s\n", why.c_str());
        return 1;
    }
    std::vector<int> masters;
    std::vector<std::string> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(SilentPort(&masters));
    for (const std::string& s : silent)
        if (s.empty()) {
            std::fprintf(stderr, "scan_bench: no pseudo-terminal\n");
            return 1;
        }
    qxtest::SimProgram fast(QX_SIM_PROGRAM), slow(QX_SIM_PROGRAM);
    if (!fast.Start({"--serial", "QXBENCHF"}).empty() ||
        !slow.Start({"--serial", "QXBENCHS", "--baud", "9600"}).empty()) {
        std::fprintf(stderr, "scan_bench: qxserial-sim did not start\n");
        return 1;
    }
    std::printf("scan_bench: QX_FIND_Scan%s, pseudo-terminals, rates 115200 57600 38400 19200 9600\n",
                haveOld ? (" beside " + old + " scan").c_str() : "");

    const std::vector<std::string> four = silent;
    Timing a = ScanWithLibrary(four), ao;
    if (haveOld) ao = ScanWithProgram(old, four);
    Row("four silent ports", "scan ends after", a.end, ao.end, haveOld);

    const std::vector<std::string> mixed = {silent[0], silent[1], fast.SlavePath(), silent[2]};
    Timing b = ScanWithLibrary(mixed), bo;
    if (haveOld) bo = ScanWithProgram(old, mixed);
    Row("a camera and three silent ports", "camera shown after", b.firstCamera, bo.firstCamera, haveOld);
    Row("", "scan ends after", b.end, bo.end, haveOld);

    const std::vector<std::string> rates = {slow.SlavePath(), fast.SlavePath()};
    Timing c = ScanWithLibrary(rates), co;
    if (haveOld) co = ScanWithProgram(old, rates);
    Row("cameras at 9600 and 115200", "scan ends after", c.end, co.end, haveOld);
    std::printf("  %-34s %-22s library %d of 2%s\n", "", "cameras found", c.cameras,
                haveOld ? ("   old " + std::to_string(co.cameras) + " of 2").c_str() : "");
    for (int fd : masters) close(fd);
    return 0;
}
