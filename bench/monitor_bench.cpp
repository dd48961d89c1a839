// The link monitor's figures, this library beside a minimal client on the
// same cameras in one run:
//   close after a baud switch: QX_SERIAL_Close 1.2 s after
//     QX_SERIAL_SetBaudrate (the monitor's poll then meets silence), on a
//     pseudo-terminal and through ser2net over tcp:// and rfc2217://,
//     beside a minimal client's close of its descriptor;
//   back-to-back key reads for a stretch: how many polls the camera saw,
//     how many reads took half as long again as the median (the ones that
//     waited behind a poll), and the reads' median, p99 and max beside the
//     minimal client's on the same camera; also on cameras whose answers
//     take longer than the monitor's idle second (a trickle of 30 ms a
//     byte, a pause of 1.1 s), where a read behind a poll costs seconds;
//   unplug: from the camera's unplug to the loss callback, beside a minimal
//     client's poll for the hang-up;
//   idle handles: threads, address space (VmSize) and resident memory
//     (VmRSS) of the process with that many open handles.
//   qxserial_monitor_bench [cycles] [seconds] [sim handles] [pty handles]
//     defaults 50 cycles per port, 60 s per camera, 256 and 64 handles.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "bench_support.h"
#include "net_support.h"
#include "sim_program.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An empty series leaves all three at zero, so a row whose measurement never ran prints zeros.
struct Spread {
    double median = 0, p99 = 0, max = 0;
};

// Sorts its own copy, so the caller's series keeps its order. An even count gives the upper of the
// two middle values. With 50 timings the median is v[25] and p99 is v[49], the maximum itself; p99
// can differ from max only from 101 timings on.
Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

// A camera on a pty, reached directly or through ser2net.
struct Camera {
    // Declared before the server: members are destroyed in reverse order, so the server goes
    // before the camera whose terminal it holds.
    std::unique_ptr<qxtest::SimProgram> sim;
    qxtest::Ser2net server;
    std::string port;
    // Stays 0 on a plain pty. The minimal client connects to this number, since port then holds a
    // URL meant for the library.
    unsigned tcpPort = 0;

    // Returns an empty string on success, otherwise the reason to print. The simulator has to
    // start first, because its terminal path is what the library opens directly or what ser2net is
    // given as its device.
    std::string Start(const std::vector<std::string>& args, int network /* 0 pty, 1 tcp, 2 rfc2217 */) {
        sim.reset(new qxtest::SimProgram(QX_SIM_PROGRAM));
        std::string why = sim->Start(args);
        if (!why.empty()) return why;
        if (network == 0) {
            port = sim->SlavePath();
            return "";
        }
        // Checked only for the network kinds, so the pty rows still run on a machine without
        // ser2net.
        if (qxtest::Ser2net::Program().empty()) return "ser2net is not installed";
        qxtest::Ser2netLine l;
        l.device = sim->SlavePath();
        l.port = tcpPort = qxtest::FreeTcpPort();
        l.rfc2217 = network == 2;
        why = server.Start({l});
        if (!why.empty()) return why;
        port = std::string(network == 2 ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(l.port);
        return "";
    }

    // The command lines the camera has answered.
    unsigned long Commands() {
        // The reply has two lines; the second is read as well so that it is not left over for the
        // next exchange.
        std::string line = sim->Send("status");
        sim->Line();  // its "ok"
        size_t at = line.find("commands=");
        // 9 is the length of "commands=", so "commands=42" gives 42. A reply without the field
        // counts as 0.
        return at == std::string::npos ? 0 : std::strtoul(line.c_str() + at + 9, nullptr, 10);
    }
};

// Probes the port at 115200 and fills the record that QX_SERIAL_Open takes, so the camera must
// already be running and answering at that rate.
bool Record(const std::string& port, QX_SERIAL_DEVICE_INFO* info) {
    std::memset(info, 0, sizeof *info);
    return QX_SERIAL_EnumDevice(port.c_str(), 115200, info) == QX_SERIAL_OK;
}

// ---- Close after a baud switch.
void CloseAfterSwitch(const char* label, int network, int cycles) {
    Camera camera;
    std::string why = camera.Start({}, network);
    QX_SERIAL_DEVICE_INFO info;
    // A failed start short-circuits the probe, so an empty port is never probed. The record made
    // here serves every cycle.
    if (!why.empty() || !Record(camera.port, &info)) {
        std::printf("%-28s skipped: %s\n", label, why.empty() ? "no camera" : why.c_str());
        return;
    }
    std::vector<double> lib, client;
    int over10 = 0;
    for (int i = 0; i < cycles; ++i) {
        QX_SERIAL_HANDLE h = nullptr;
        if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK || QX_SERIAL_Open(h, &info) != QX_SERIAL_OK ||
            QX_SERIAL_SetBaudrate(h, 57600) != QX_SERIAL_OK) {
            std::printf("%-28s cycle %d: cannot open and switch\n", label, i);
            if (h != nullptr) QX_SERIAL_DestroyHandle(h);
            break;
        }
        std::this_thread::sleep_for(milliseconds(1200));
        // Only the close is inside the timing; destroying the handle comes after the figure is
        // taken.
        Clock::time_point t0 = Clock::now();
        QX_SERIAL_Close(h);
        double ms = Ms(Clock::now() - t0);
        lib.push_back(ms);
        over10 += ms > 10.0 ? 1 : 0;
        QX_SERIAL_DestroyHandle(h);
        // Puts the camera back to 115200, the rate info was probed with, because the next cycle
        // opens with the same record.
        camera.sim->Send("baud 115200");
        // The minimal client: its descriptor (or socket) closed.
        int fd = network == 0 ? open(camera.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                              : qxtest::ConnectPlain("127.0.0.1", camera.tcpPort);
        // When the client cannot connect, only its own series gets shorter; the cycle count
        // printed below is the library's.
        if (fd >= 0) {
            t0 = Clock::now();
            close(fd);
            client.push_back(Ms(Clock::now() - t0));
        }
        if (network != 0) std::this_thread::sleep_for(milliseconds(50));  // ser2net lets the client go
    }
    Spread l = SpreadOf(lib), c = SpreadOf(client);
    std::printf(
        "%-28s %3zu cycles  close median %8.3f  max %8.3f ms  (> 10 ms: %d)   minimal client %6.3f / %6.3f ms\n", label,
        lib.size(), l.median, l.max, over10, c.median, c.max);
}

// ---- Back-to-back reads.
class PtyClient {
public:
    ~PtyClient() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Open(const std::string& path) {
        // Non-blocking, so that waiting happens in poll, which has a time limit, and not in read.
        // If a later step fails, the descriptor stays in m_fd and the destructor closes it.
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) return false;
        struct termios t;
        if (tcgetattr(m_fd, &t) != 0) return false;
        // Raw mode turns off the terminal's echo, line buffering and carriage return translation.
        // With translation on, "\r" would arrive as "\n" and the ending that Read waits for would
        // never match.
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        return tcsetattr(m_fd, TCSANOW, &t) == 0;
    }
    // Makes one key read: writes the command, then gathers pieces until the answer's ending has
    // arrived, however the camera splits it. The 5 s limit applies to each wait for more bytes,
    // not to the whole answer.
    bool Read() {
        static const char kCommand[] = "r Width\r";
        // 8 bytes are the seven of "r Width" and the carriage return, without the string's closing
        // zero.
        if (write(m_fd, kCommand, 8) != 8) return false;
        std::string answer;
        char buf[256];
        // The full stop matters: the echo and the "Success!" line also end in "\r\n", and stopping
        // there would leave the value for the next read.
        while (!qxbench::EndsWith(answer, ".\r\n")) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0) return false;
            answer.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

private:
    int m_fd = -1;
};

// The library and the minimal client use the same camera one after the other, each for the given
// seconds; the client opens the terminal only once the library's handle is gone.
void BackToBack(const char* label, const std::vector<std::string>& args, double seconds) {
    Camera camera;
    std::string why = camera.Start(args, 0);
    QX_SERIAL_DEVICE_INFO info;
    QX_SERIAL_HANDLE h = nullptr;
    if (!why.empty() || !Record(camera.port, &info) || QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK ||
        QX_SERIAL_Open(h, &info) != QX_SERIAL_OK) {
        std::printf("%-22s skipped: %s\n", label, why.empty() ? "cannot open" : why.c_str());
        if (h != nullptr) QX_SERIAL_DestroyHandle(h);
        return;
    }
    std::vector<double> lib;
    // Taken after the open, so the commands of the probe and the open stay out of the poll count.
    const unsigned long before = camera.Commands();
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool ok = true;
    while (ok && Clock::now() < end) {
        Clock::time_point t0 = Clock::now();
        ok = qxbench::LibraryTransaction(h, 0);
        // Added even when the read failed, which ends the loop, so lib.size() is the number of
        // reads attempted.
        lib.push_back(Ms(Clock::now() - t0));
    }
    // Counts one command per read and takes the rest for the monitor's polls. If the camera's
    // count rises by 1012 during 1000 reads, that makes 12 polls, or 1.00 per 5 s over 60 s. Has
    // to be asked before the handle closes, so that nothing the close may send is counted.
    const unsigned long polls = camera.Commands() - before - lib.size();
    QX_SERIAL_Close(h);
    QX_SERIAL_DestroyHandle(h);
    std::vector<double> client;
    PtyClient c;
    if (c.Open(camera.port)) {
        const Clock::time_point cend =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < cend) {
            Clock::time_point t0 = Clock::now();
            if (!c.Read()) break;
            client.push_back(Ms(Clock::now() - t0));
        }
    }
    Spread l = SpreadOf(lib), m = SpreadOf(client);
    int slow = 0;
    // With a median of 2 ms, a read counts as slow above 3 ms. The threshold comes from the
    // library's own median, not the client's.
    for (double v : lib) slow += v > 1.5 * l.median ? 1 : 0;
    std::printf(
        "%-22s %6zu reads%s  polls %3lu (%.2f per 5 s)  slow %3d   lib %8.3f %8.3f %8.3f   min %8.3f %8.3f %8.3f\n",
        label, lib.size(), ok ? "" : " (failed)", polls, polls * 5.0 / seconds, slow, l.median, l.p99, l.max, m.median,
        m.p99, m.max);
}

// ---- Unplug.
struct LossWait {
    // Guards called and at, which the callback writes and Unplug reads.
    std::mutex mutex;
    std::condition_variable cv;
    bool called = false;
    Clock::time_point at;
};
void QX_SERIAL_CALL OnLoss(uint32_t, void* user) {
    LossWait* w = static_cast<LossWait*>(user);
    std::lock_guard<std::mutex> g(w->mutex);
    // The time is taken here and not where the waiter wakes, so the waiter's own wake-up delay
    // stays out of the figure.
    w->at = Clock::now();
    w->called = true;
    w->cv.notify_all();
}

void Unplug(int cycles) {
    Camera camera;
    std::string why = camera.Start({}, 0);
    if (!why.empty()) {
        std::printf("unplug skipped: %s\n", why.c_str());
        return;
    }
    // The fixed seed repeats the same pauses in every run. They spread the unplugs over 0 to 999
    // ms after the open, so they do not all fall at one point of the monitor's polling.
    std::mt19937 random(12345);
    std::vector<double> lib, client;
    for (int i = 0; i < cycles; ++i) {
        // The library.
        QX_SERIAL_DEVICE_INFO info;
        QX_SERIAL_HANDLE h = nullptr;
        if (!Record(camera.sim->SlavePath(), &info) || QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) break;
        LossWait w;
        // Registered before the open, so that a loss right after it already finds the callback in
        // place.
        QX_SERIAL_RegisterExceptionCallBack(h, OnLoss, &w);
        if (QX_SERIAL_Open(h, &info) != QX_SERIAL_OK) break;
        std::this_thread::sleep_for(milliseconds(random() % 1000));
        // Taken before the command is sent, here and for the minimal client, so the command's way
        // to the simulator is part of both figures.
        Clock::time_point t0 = Clock::now();
        camera.sim->Send("unplug");
        {
            std::unique_lock<std::mutex> g(w.mutex);
            // The predicate also covers a callback that ran before this wait began. After 20 s
            // without one, the cycle adds no timing.
            if (w.cv.wait_for(g, std::chrono::seconds(20), [&] { return w.called; })) lib.push_back(Ms(w.at - t0));
        }
        // The handle holds the address of w, so it is closed and destroyed before w goes out of
        // scope.
        QX_SERIAL_Close(h);
        QX_SERIAL_DestroyHandle(h);
        camera.sim->Send("replug");
        camera.sim->Line();
        // The minimal client: a poll for the hang-up.
        int fd = open(camera.sim->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            std::atomic<bool> done{false};
            Clock::time_point hungUp;
            std::thread watcher([&] {
                // No events are requested, yet poll reports a hang-up or an error regardless;
                // arriving data does not wake it.
                struct pollfd p = {fd, 0, 0};
                poll(&p, 1, 20000);
                hungUp = Clock::now();
                done = true;
            });
            std::this_thread::sleep_for(milliseconds(random() % 1000));
            t0 = Clock::now();
            camera.sim->Send("unplug");
            // The join makes it valid to read hungUp here, and ends the thread's use of fd before
            // the close.
            watcher.join();
            client.push_back(Ms(hungUp - t0));
            close(fd);
        }
        camera.sim->Send("replug");
        camera.sim->Line();
    }
    Spread l = SpreadOf(lib), c = SpreadOf(client);
    std::printf(
        "pty unplug to callback     %3zu cycles  median %8.3f  max (p100) %8.3f ms   minimal client's poll %6.3f / "
        "%6.3f ms\n",
        lib.size(), l.median, l.max, c.median, c.max);
}

// ---- Idle handles.
struct ProcessFigures {
    long threads = 0, vmSizeKiB = 0, vmRssKiB = 0;
};
// Reads the file word by word: after a known label the next word is its number, and the unit
// behind it is passed over as just another word. A label that is not found leaves its figure at 0.
ProcessFigures Figures() {
    ProcessFigures f;
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "Threads:") status >> f.threads;
        if (word == "VmSize:") status >> f.vmSizeKiB;
        if (word == "VmRSS:") status >> f.vmRssKiB;
    }
    return f;
}

// Memory is shown as the total and, in brackets, the growth since before: 10240 KiB then 12288 KiB
// prints 12.0 (+2.0). Threads are shown only as the total.
void PrintFigures(const char* label, int handles, const ProcessFigures& before, const ProcessFigures& after) {
    std::printf("%-28s %4d handles  threads %4ld  VmSize %8.1f MiB (+%8.1f)  VmRSS %7.1f MiB (+%6.1f)\n", label,
                handles, after.threads, after.vmSizeKiB / 1024.0, (after.vmSizeKiB - before.vmSizeKiB) / 1024.0,
                after.vmRssKiB / 1024.0, (after.vmRssKiB - before.vmRssKiB) / 1024.0);
}

// Probes all ports before the baseline is taken, so memory the probes leave behind is not counted
// as the handles' growth. One port that cannot be probed drops the whole row.
void IdleHandles(const char* label, const std::vector<std::string>& ports) {
    std::vector<QX_SERIAL_DEVICE_INFO> records(ports.size());
    for (size_t i = 0; i < ports.size(); ++i)
        if (!Record(ports[i], &records[i])) {
            std::printf("%-28s cannot probe %s\n", label, ports[i].c_str());
            return;
        }
    const ProcessFigures before = Figures();
    std::vector<QX_SERIAL_HANDLE> handles;
    for (QX_SERIAL_DEVICE_INFO& r : records) {
        QX_SERIAL_HANDLE h = nullptr;
        if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) break;
        // Stored before the open, so a handle whose open fails is still destroyed below. The row
        // counts the handles created, which may be fewer than the ports.
        handles.push_back(h);
        if (QX_SERIAL_Open(h, &r) != QX_SERIAL_OK) break;
    }
    std::this_thread::sleep_for(milliseconds(2500));  // a few polls each
    // Measured while the handles are still open. They are destroyed afterwards, so that the next
    // group's baseline does not include them.
    PrintFigures(label, static_cast<int>(handles.size()), before, Figures());
    for (QX_SERIAL_HANDLE h : handles) QX_SERIAL_DestroyHandle(h);
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 50;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    const int simHandles = argc > 3 ? std::atoi(argv[3]) : 256;
    const int ptyHandles = argc > 4 ? std::atoi(argv[4]) : 64;
    if (cycles <= 0 || seconds <= 0 || simHandles < 0 || ptyHandles < 0) {
        std::fprintf(stderr, "usage: qxserial_monitor_bench [cycles] [seconds] [sim handles] [pty handles]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (!why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }

    std::printf("== close 1.2 s after a baud switch\n");
    CloseAfterSwitch("pty", 0, cycles);
    // Over tcp:// the line's rate is the server's: SetBaudrate refuses
    // (QX_SERIAL_E_WRONG_STATE) and there is no switch to close after.
    std::printf("%-28s skipped: tcp:// does not switch rates\n", "tcp:// through ser2net");
    CloseAfterSwitch("rfc2217:// through ser2net", 2, cycles);

    std::printf("== back-to-back key reads, %.0f s each (slow: over 1.5x the library's median)\n", seconds);
    std::printf("%-22s %12s  %26s  %8s   %8s %8s %8s   %8s %8s %8s\n", "camera", "", "", "", "lib med", "p99", "max",
                "min med", "p99", "max");
    BackToBack("pty, at once", {}, seconds);
    BackToBack("pty, paced 115200", {"--pace", "--baud", "115200"}, seconds);
    BackToBack("pty, trickle 10 ms", {"--trickle-ms", "10"}, seconds);
    BackToBack("pty, trickle 30 ms", {"--trickle-ms", "30"}, seconds);
    BackToBack("pty, pause 1100 ms", {"--pause-ms", "1100"}, seconds);

    std::printf("== unplug\n");
    Unplug(cycles);

    std::printf("== idle open handles (2.5 s after the opens)\n");
    const ProcessFigures start = Figures();
    PrintFigures("this process at the start", 0, start, start);
    // Pseudo-terminal cameras first: the allocator's thread arenas that the
    // sim: cameras' monitors make (the virtual camera allocates on the
    // monitor's thread) would be counted for them otherwise.
    std::vector<std::unique_ptr<qxtest::SimProgram>> cameras;
    std::vector<std::string> ptyPorts;
    for (int i = 0; i < ptyHandles; ++i) {
        cameras.emplace_back(new qxtest::SimProgram(QX_SIM_PROGRAM));
        if (!cameras.back()->Start({}).empty()) break;
        ptyPorts.push_back(cameras.back()->SlavePath());
    }
    IdleHandles("pty cameras", ptyPorts);
    cameras.clear();
    std::vector<std::string> simPorts;
    for (int i = 0; i < simHandles; ++i) simPorts.push_back("sim:idle-" + std::to_string(i));
    IdleHandles("sim: cameras", simPorts);
    return 0;
}
