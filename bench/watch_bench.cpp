// The live watch's delays on a fake /dev and sysfs (as root, Linux):
// - event: from the write of "change" to ttyS0's uevent file, made once a
//   new port is in the fake tree, to the watch's ARRIVED for it; beside the
//   same steps by hand in the same run (a blocking recv on a netlink socket
//   of its own, then QX_FIND_ListPorts until the port is listed), on the
//   same events;
// - identity: from a virtual camera's terminal appearing in the fake tree
//   (its link made, the uevent written) to the watch's CAMERA; beside the
//   steps by hand (recv, QX_FIND_ListPorts, a one-port QX_FIND_Scan), run
//   after the watch's rounds on the same camera.
// usage: qxserial_watch_bench [EVENTS [CAMERAS]]   (50 and 10 by default)
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialFindWatch.h"
#include "bench_support.h"
#include "fake_tree.h"
#include "sim_program.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUeventFile[] = "/sys/class/tty/ttyS0/uevent";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The first time each awaited (kind, port) was heard.
class Receipts {
public:
    void Expect(uint32_t kind, const std::string& port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kind = kind;
        m_port = port;
        m_heard = false;
    }
    void Heard(uint32_t kind, const std::string& port) {
        const Clock::time_point at = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_heard || kind != m_kind || port != m_port) return;
        m_heard = true;
        m_at = at;
        m_changed.notify_all();
    }
    bool Wait(Clock::time_point* at) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_heard; })) return false;
        *at = m_at;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint32_t m_kind = 0;
    std::string m_port;
    bool m_heard = false;
    Clock::time_point m_at;
};

void QX_FIND_CALL OnWatchEvent(const QX_FIND_WATCH_EVENT* e, void* user) {
    static_cast<Receipts*>(user)->Heard(e->nKind, e->pszPort);
}

int OpenNetlink() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Blocks until the kernel's event with uuid arrives on fd.
bool RecvEvent(int fd, const std::string& uuid) {
    const std::string key = "SYNTH_UUID=" + uuid;
    char buf[8192];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;
            return false;
        }
        if (memmem(buf, static_cast<size_t>(n), key.c_str(), key.size() + 1) != nullptr) return true;
    }
}

bool Listed(const qxtest::FakeTree& tree, const std::string& path) {
    QX_FIND_PORT_LIST* list = nullptr;
    if (QX_FIND_ListPorts(tree.Dev().c_str(), tree.Sys().c_str(), &list) != QX_SERIAL_OK) return false;
    bool found = false;
    for (uint32_t i = 0; i < QX_FIND_GetPortCount(list); ++i)
        if (path == QX_FIND_GetPortText(list, i, QX_FIND_PORT_PATH)) found = true;
    QX_FIND_FreePortList(list);
    return found;
}

uint32_t QX_FIND_CALL OnScanEvent(const QX_FIND_SCAN_EVENT* e, void* user) {
    if (e->nKind == QX_FIND_EVENT_CAMERA) *static_cast<Clock::time_point*>(user) = Clock::now();
    return 0;
}

class Uevents {
public:
    Uevents() : m_fd(open(kUeventFile, O_WRONLY | O_CLOEXEC)) {}
    ~Uevents() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    // Writes a change with a UUID of its own; the UUID, or "" on failure.
    std::string Send() {
        char uuid[37];
        std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(getpid()), ++m_count);
        const std::string line = std::string("change ") + uuid + "\n";
        return write(m_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? uuid : "";
    }

private:
    int m_fd;
    unsigned m_count = 0;
};

void Print(const char* what, const qxbench::Figures& f) {
    std::printf("  %-34s median %8.3f ms   p90 %8.3f ms   max %8.3f ms\n", what, f.median, f.p90, f.max);
}

void Compare(const qxbench::Figures& watch, const qxbench::Figures& hand, double goalMs) {
    if (watch.ok && hand.ok && hand.median > 0)
        std::printf("  ratio watch/by hand: median %.2f\n", watch.median / hand.median);
    std::printf("  goal: median <= %.0f ms: %s\n", goalMs, watch.ok && watch.median <= goalMs ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 50;
    const int cameras = argc > 2 ? std::atoi(argv[2]) : 10;
    if (events < 1 || cameras < 1) {
        std::fprintf(stderr, "usage: qxserial_watch_bench [EVENTS [CAMERAS]]\n");
        return 2;
    }
    if (geteuid() != 0 || access(kUeventFile, W_OK) != 0) {
        std::printf("qxserial_watch_bench: skipped, it needs root and %s\n", kUeventFile);
        return 0;
    }
    qxtest::FakeTree tree;
    Uevents uevents;
    const int netlink = OpenNetlink();
    if (!tree.Made() || !uevents.Ok() || netlink < 0) {
        std::printf("qxserial_watch_bench: no fake tree, uevent file or netlink socket: %s\n", strerror(errno));
        return 1;
    }
    int failures = 0;

    // ---- event: ARRIVED after the uevent, the watch and the hand side by side.
    {
        Receipts receipts;
        QX_FIND_WATCH* watch = nullptr;
        if (QX_FIND_StartWatch(tree.Dev().c_str(), tree.Sys().c_str(), 0, OnWatchEvent, &receipts, &watch) !=
            QX_SERIAL_OK) {
            std::printf("qxserial_watch_bench: the watch did not start\n");
            return 1;
        }
        const int warmUp = 5;
        std::vector<double> watchMs, handMs;
        for (int i = 0; i < warmUp + events; ++i) {
            const std::string name = "ttyUSB" + std::to_string(i % 2);
            const std::string path = tree.Dev() + "/" + name;
            // Each round has its own terminal: the port is added, then taken
            // away again (not timed).
            const std::string pty = tree.Pty();
            receipts.Expect(QX_FIND_WATCH_ARRIVED, path);
            tree.Link("dev/" + name, pty);
            Clock::time_point handAt;
            std::string sent;
            std::atomic<bool> written{false};
            std::thread hand([&] {
                // The socket keeps the event until it is read.
                while (!written) std::this_thread::yield();
                if (!sent.empty() && RecvEvent(netlink, sent) && Listed(tree, path)) handAt = Clock::now();
            });
            const Clock::time_point start = Clock::now();
            sent = uevents.Send();
            written = true;
            Clock::time_point watchAt;
            const bool heard = receipts.Wait(&watchAt);
            hand.join();
            if (!heard || sent.empty() || handAt == Clock::time_point()) {
                ++failures;
            } else if (i >= warmUp) {
                watchMs.push_back(Ms(watchAt - start));
                handMs.push_back(Ms(handAt - start));
            }
            receipts.Expect(QX_FIND_WATCH_DEPARTED, path);
            tree.Remove("dev/" + name);
            const std::string gone = uevents.Send();
            if (gone.empty() || !receipts.Wait(&watchAt) || !RecvEvent(netlink, gone)) ++failures;
        }
        QX_FIND_StopWatch(watch);
        const qxbench::Figures w = qxbench::Summarise(watchMs), h = qxbench::Summarise(handMs);
        std::printf("uevent write -> port arrived, %zu events\n", watchMs.size());
        Print("watch ARRIVED", w);
        Print("by hand: recv, ListPorts", h);
        Compare(w, h, 50.0);
    }

    // ---- identity: CAMERA after the camera's terminal appeared.
    const std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (!why.empty()) {
        std::printf("identity: skipped, %s\n", why.c_str());
        close(netlink);
        return failures == 0 ? 0 : 1;
    }
    qxtest::SimProgram sim(QX_SIM_PROGRAM);
    const std::string started = sim.Start({"--serial", "QXBENCH", "--baud", "115200"});
    if (!started.empty()) {
        std::printf("identity: %s\n", started.c_str());
        return 1;
    }
    std::vector<double> watchMs, handMs;
    {
        Receipts receipts;
        QX_FIND_WATCH* watch = nullptr;
        if (QX_FIND_StartWatch(tree.Dev().c_str(), tree.Sys().c_str(), QX_FIND_WATCH_IDENTIFY, OnWatchEvent, &receipts,
                               &watch) != QX_SERIAL_OK) {
            std::printf("qxserial_watch_bench: the identifying watch did not start\n");
            return 1;
        }
        for (int i = 0; i < cameras; ++i) {
            const std::string path = tree.Dev() + "/ttyUSB7";
            receipts.Expect(QX_FIND_WATCH_CAMERA, path);
            const Clock::time_point start = Clock::now();
            tree.Link("dev/ttyUSB7", sim.SlavePath());
            Clock::time_point at;
            if (uevents.Send().empty() || !receipts.Wait(&at)) {
                ++failures;
            } else {
                watchMs.push_back(Ms(at - start));
            }
            receipts.Expect(QX_FIND_WATCH_DEPARTED, path);
            tree.Remove("dev/ttyUSB7");
            if (uevents.Send().empty() || !receipts.Wait(&at)) ++failures;
        }
        QX_FIND_StopWatch(watch);
    }
    for (int i = 0; i < cameras; ++i) {
        const std::string path = tree.Dev() + "/ttyUSB7";
        const Clock::time_point start = Clock::now();
        tree.Link("dev/ttyUSB7", sim.SlavePath());
        const std::string uuid = uevents.Send();
        Clock::time_point at;
        const char* port = path.c_str();
        if (!uuid.empty() && RecvEvent(netlink, uuid) && Listed(tree, path) &&
            QX_FIND_Scan(&port, 1, nullptr, 0, OnScanEvent, &at) == QX_SERIAL_OK && at != Clock::time_point())
            handMs.push_back(Ms(at - start));
        else
            ++failures;
        tree.Remove("dev/ttyUSB7");
    }
    close(netlink);
    const qxbench::Figures w = qxbench::Summarise(watchMs), h = qxbench::Summarise(handMs);
    std::printf("camera terminal appeared -> camera identified, %zu cameras\n", watchMs.size());
    Print("watch CAMERA", w);
    Print("by hand: recv, ListPorts, Scan", h);
    Compare(w, h, 1000.0);
    if (failures != 0) std::printf("%d rounds failed\n", failures);
    return failures == 0 ? 0 : 1;
}
