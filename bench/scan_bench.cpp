// The scan for cameras: QxSerialFind's QX_FIND_Scan beside the scan of a
// qxserial program that probes every rate in full (the tool as it was before
// the companion library: give its path), in one run, on pseudo-terminals:
//   four silent ports         the time until the scan ends
//   four ports that only echo the time until the scan ends (a loopback plug)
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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

// Pseudo-terminals whose far end echoes every byte it is sent, CR as CR LF.
class Echoers {
public:
    ~Echoers() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Starts echoing on the masters given.
    void Start(std::vector<int> masters) {
        m_masters = std::move(masters);
        m_thread = std::thread([this] {
            while (!m_stop) {
                std::vector<struct pollfd> fds;
                for (int m : m_masters) fds.push_back({m, POLLIN, 0});
                if (poll(fds.data(), fds.size(), 20) <= 0) continue;
                bool hungUp = false;
                for (const struct pollfd& p : fds) {
                    if ((p.revents & POLLIN) == 0) {
                        hungUp = hungUp || (p.revents & POLLHUP) != 0;
                        continue;
                    }
                    char buf[256];
                    const ssize_t n = read(p.fd, buf, sizeof buf);
                    std::string echoed;
                    for (ssize_t i = 0; i < n; ++i)
                        echoed += buf[i] == '\r' ? std::string("\r\n") : std::string(1, buf[i]);
                    if (!echoed.empty() && write(p.fd, echoed.data(), echoed.size()) < 0) continue;
                }
                // A master whose slave nobody holds reports a hang-up at once.
                if (hungUp) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

private:
    std::vector<int> m_masters;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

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

    std::vector<int> echoMasters;
    std::vector<std::string> echoing;
    for (int i = 0; i < 4; ++i) echoing.push_back(SilentPort(&echoMasters));
    Echoers echoers;
    echoers.Start(echoMasters);
    Timing e = ScanWithLibrary(echoing), eo;
    if (haveOld) eo = ScanWithProgram(old, echoing);
    Row("four ports that only echo", "scan ends after", e.end, eo.end, haveOld);
    std::printf("  %-34s %-22s library %d%s\n", "", "cameras found (none)", e.cameras,
                haveOld ? ("   old " + std::to_string(eo.cameras)).c_str() : "");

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
    echoers.Stop();
    for (int fd : echoMasters) close(fd);
    return 0;
}
