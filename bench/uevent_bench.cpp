// The live port watch's delay: from the write to ttyS0's uevent file (the
// kernel sends the event inside that write) to the watch's callback, beside
// a bare netlink reader (a blocking recv on a socket of its own) that hears
// the same events in the same run. Each event carries a UUID of its own, so
// that both sides know it from any other. As root.
// usage: uevent_bench [COUNT]   (50 by default, after 5 not counted)
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "posix/uevent_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUeventFile[] = "/sys/class/tty/ttyS0/uevent";

// The receipts of the event now awaited, one a side.
class Arrivals {
public:
    void Expect(const std::string& uuid) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_uuid = uuid;
        m_watch = m_raw = false;
    }
    void Watch(const std::string& uuid, Clock::time_point at) { Arrive(uuid, at, &m_watch, &m_watchAt); }
    void Raw(const std::string& uuid, Clock::time_point at) { Arrive(uuid, at, &m_raw, &m_rawAt); }
    // Both sides' times, or false when one of them has not heard it in 5 s.
    bool Wait(Clock::time_point* watch, Clock::time_point* raw) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_watch && m_raw; })) return false;
        *watch = m_watchAt;
        *raw = m_rawAt;
        return true;
    }

private:
    void Arrive(const std::string& uuid, Clock::time_point at, bool* seen, Clock::time_point* when) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (uuid != m_uuid || *seen) return;
        *seen = true;
        *when = at;
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_uuid;
    bool m_watch = false, m_raw = false;
    Clock::time_point m_watchAt, m_rawAt;
};

// The least a program can do: a socket on the kernel's group, a blocking
// recv, a search of the bytes for the UUID's field.
int OpenRawReader() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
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

// Reads until the event whose UUID is last.
void RawReader(int fd, Arrivals* arrivals, std::string last) {
    static const char kKey[] = "SYNTH_UUID=";
    char buf[8192];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        const Clock::time_point at = Clock::now();
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;
            return;
        }
        const char* hit = static_cast<const char*>(memmem(buf, static_cast<size_t>(n), kKey, sizeof kKey - 1));
        if (hit == nullptr) continue;
        const char* value = hit + sizeof kKey - 1;
        const size_t room = static_cast<size_t>(buf + n - value);
        const std::string uuid(value, strnlen(value, room));
        if (uuid == last) return;
        arrivals->Raw(uuid, at);
    }
}

std::string Uuid(unsigned run, unsigned i) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", run, i);
    return text;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 50;
    if (count < 1) {
        std::fprintf(stderr, "usage: uevent_bench [COUNT]\n");
        return 2;
    }
    if (geteuid() != 0 || access(kUeventFile, W_OK) != 0) {
        std::printf("uevent_bench: skipped, it needs root and %s\n", kUeventFile);
        return 0;
    }
    const int trigger = open(kUeventFile, O_WRONLY | O_CLOEXEC);
    const int raw = OpenRawReader();
    if (trigger < 0 || raw < 0) {
        std::printf("uevent_bench: cannot open %s or a netlink socket: %s\n", kUeventFile, strerror(errno));
        return 1;
    }

    Arrivals arrivals;
    qxfind::UeventWatch watch;
    const int error =
        watch.Start([&arrivals](const qxfind::PortEvent& e) { arrivals.Watch(e.synthUuid, Clock::now()); });
    if (error != 0) {
        std::printf("uevent_bench: the watch did not start: %s\n", strerror(error));
        return 1;
    }
    const unsigned run = static_cast<unsigned>(getpid());
    const std::string last = Uuid(run, 0xffffffffu);
    std::thread reader(RawReader, raw, &arrivals, last);

    const int warmUp = 5;
    std::vector<double> watchMs, rawMs;
    int missed = 0;
    for (int i = 0; i < warmUp + count; ++i) {
        const std::string uuid = Uuid(run, static_cast<unsigned>(i));
        const std::string line = "change " + uuid + "\n";
        arrivals.Expect(uuid);
        const Clock::time_point start = Clock::now();
        if (write(trigger, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::printf("uevent_bench: the write to %s failed: %s\n", kUeventFile, strerror(errno));
            return 1;
        }
        Clock::time_point watchAt, rawAt;
        if (!arrivals.Wait(&watchAt, &rawAt)) {
            ++missed;
            continue;
        }
        if (i < warmUp) continue;
        watchMs.push_back(Ms(watchAt - start));
        rawMs.push_back(Ms(rawAt - start));
    }
    watch.Stop();
    const std::string end = "change " + last + "\n";
    if (write(trigger, end.data(), end.size()) != static_cast<ssize_t>(end.size())) {
        std::printf("uevent_bench: the last write failed: %s\n", strerror(errno));
        return 1;
    }
    reader.join();
    close(raw);
    close(trigger);

    const qxbench::Figures w = qxbench::Summarise(watchMs);
    const qxbench::Figures r = qxbench::Summarise(rawMs);
    std::printf("uevent write -> delivery, %zu events (%d not heard in 5 s)\n", watchMs.size(), missed);
    std::printf("  %-26s median %8.3f ms   p90 %8.3f ms   max %8.3f ms\n", "UeventWatch callback", w.median, w.p90,
                w.max);
    std::printf("  %-26s median %8.3f ms   p90 %8.3f ms   max %8.3f ms\n", "bare netlink recv", r.median, r.p90, r.max);
    if (w.ok && r.ok && r.median > 0) std::printf("  ratio watch/bare: median %.2f\n", w.median / r.median);
    std::printf("  goal: median <= 50 ms: %s\n", w.ok && w.median <= 50.0 ? "met" : "missed");
    return w.ok && missed == 0 ? 0 : 1;
}
