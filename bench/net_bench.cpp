// Prints the round trip of one key read through ser2net, in one run:
//   - this library (QX_SERIAL_GetValue of an integer key) over tcp:// and
//     rfc2217://, against a minimal client on the same accepter (write the
//     command, read until the answer's ".\r\n"): goal at most 1.2x;
//   - the same library reads against the library on the camera's pseudo-
//     terminal directly: goal at most 2x;
// both with ser2net tuned for latency (accepter nodelay, no character delay)
// and with ser2net's defaults, to show what the defaults cost; then
//   - a probe (QX_SERIAL_EnumDevice) and an open (QX_SERIAL_Open with the
//     probe's record, then QX_SERIAL_Close) against a minimal client that
//     connects and makes the same key reads (six for the probe, one for the
//     open): goals probe <= 10 ms and open <= 5 ms (median) with ser2net
//     tuned; and how many connections each makes, counted by a proxy.
//   qxserial_net_bench [reads per line, default 500; a tenth with the defaults]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "bench_support.h"
#include "net_hostile.h"
#include "net_support.h"
#include "sim_program.h"

namespace {

using qxbench::Figures;
using qxbench::Summarise;

using Clock = std::chrono::steady_clock;
const int kWarmUp = 10;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Key reads through the library, their times added to times; false when
// they cannot be made.
bool LibraryReads(const std::string& port, int reads, std::vector<double>* out) {
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    QX_SERIAL_STATUS rc = QX_SERIAL_EnumDevice(port.c_str(), 115200, &info);
    if (rc != QX_SERIAL_OK) {
        std::fprintf(stderr, "probe of %s failed: 0x%08x\n", port.c_str(), rc);
        return false;
    }
    QX_SERIAL_HANDLE h = nullptr;
    if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) return false;
    std::vector<double> times;
    bool ok = false;
    if ((rc = QX_SERIAL_Open(h, &info)) == QX_SERIAL_OK) {
        for (int i = 0; i < kWarmUp + reads; ++i) {
            int32_t width = 0;
            Clock::time_point t0 = Clock::now();
            rc = QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width);
            Clock::duration d = Clock::now() - t0;
            if (rc != QX_SERIAL_OK || width != 1920) {
                std::fprintf(stderr, "read on %s failed: 0x%08x\n", port.c_str(), rc);
                times.clear();
                break;
            }
            if (i >= kWarmUp) times.push_back(Ms(d));
        }
    } else {
        std::fprintf(stderr, "open of %s failed: 0x%08x\n", port.c_str(), rc);
    }
    QX_SERIAL_DestroyHandle(h);
    ok = !times.empty();
    out->insert(out->end(), times.begin(), times.end());
    return ok;
}

// The minimal client: one connection, TCP_NODELAY; per read the command is
// written and bytes are read until they end in ".\r\n" after the echo line.
// For RFC 2217 it asks for binary transmission and the option, and lets the
// server's negotiation pass before it starts.
bool MinimalReads(unsigned port, bool rfc2217, int reads, std::vector<double>* out) {
    // ser2net may still be ending the library's connection to this line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int fd = qxtest::ConnectPlain("127.0.0.1", port);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[4096];
    if (rfc2217) {
        const unsigned char offer[] = {255, 251, 0, 255, 253, 0, 255, 251, 44};
        if (write(fd, offer, sizeof offer) != static_cast<ssize_t>(sizeof offer)) return false;
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < until) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && read(fd, buf, sizeof buf) <= 0) return false;
        }
    }
    const char cmd[] = "r Width\r";
    std::vector<double> times;
    for (int i = 0; i < kWarmUp + reads; ++i) {
        Clock::time_point t0 = Clock::now();
        if (write(fd, cmd, sizeof cmd - 1) != static_cast<ssize_t>(sizeof cmd - 1)) break;
        std::string got;
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            size_t echo = got.find("\r\n");
            if (echo != std::string::npos && got.size() >= echo + 5 && got.compare(got.size() - 3, 3, ".\r\n") == 0)
                break;
        }
        Clock::duration d = Clock::now() - t0;
        if (got.find("Width:1920.\r\n") == std::string::npos) {
            std::string shown;
            for (unsigned char c : got) {
                char e[8];
                std::snprintf(e, sizeof e, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
                shown += e;
            }
            std::fprintf(stderr, "minimal client on port %u: no answer in '%s'\n", port, shown.c_str());
            times.clear();
            break;
        }
        if (i >= kWarmUp) times.push_back(Ms(d));
    }
    close(fd);
    out->insert(out->end(), times.begin(), times.end());
    return !times.empty();
}

// The minimal client's probe or open: connect (and for RFC 2217 offer
// binary transmission and the option, and wait for the server's agreement
// to the option), then the key reads, one after the other.
bool MinimalSession(unsigned port, bool rfc2217, int keyReads) {
    int fd = qxtest::ConnectPlain("127.0.0.1", port);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[4096];
    std::string got;
    bool ok = true;
    if (rfc2217) {
        const unsigned char offer[] = {255, 251, 0, 255, 253, 0, 255, 251, 44};
        ok = write(fd, offer, sizeof offer) == static_cast<ssize_t>(sizeof offer);
        const std::string agreed("\xff\xfd\x2c", 3);
        while (ok && got.find(agreed) == std::string::npos) {
            struct pollfd p = {fd, POLLIN, 0};
            ssize_t n = poll(&p, 1, 2000) > 0 ? read(fd, buf, sizeof buf) : 0;
            if (n <= 0)
                ok = false;
            else
                got.append(buf, static_cast<size_t>(n));
        }
    }
    const char cmd[] = "r DeviceSerialNumber\r";
    for (int i = 0; ok && i < keyReads; ++i) {
        if (write(fd, cmd, sizeof cmd - 1) != static_cast<ssize_t>(sizeof cmd - 1)) ok = false;
        got.clear();
        while (ok) {
            struct pollfd p = {fd, POLLIN, 0};
            ssize_t n = poll(&p, 1, 2000) > 0 ? read(fd, buf, sizeof buf) : 0;
            if (n <= 0) {
                ok = false;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
            size_t echo = got.find("\r\n");
            if (echo != std::string::npos && got.size() >= echo + 5 && got.compare(got.size() - 3, 3, ".\r\n") == 0)
                break;
        }
    }
    close(fd);
    return ok;
}

// Probes and opens through the library and the minimal client, in turns;
// the times go to the five series. A pause before each but one lets ser2net
// end the connection that was closed, for both alike; the open right after
// the probe, as programs make it, pays the server's turn-around too.
bool ProbesAndOpens(const std::string& name, unsigned port, bool rfc2217, int n, std::vector<double>* probe,
                    std::vector<double>* open, std::vector<double>* openAfterProbe, std::vector<double>* minimalProbe,
                    std::vector<double>* minimalOpen) {
    QX_SERIAL_HANDLE h = nullptr;
    if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) return false;
    bool ok = true;
    for (int i = 0; ok && i < n; ++i) {
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0, sizeof info);
        Clock::time_point t0 = Clock::now();
        QX_SERIAL_STATUS rc = QX_SERIAL_EnumDevice(name.c_str(), 115200, &info);
        Clock::time_point t1 = Clock::now();
        // The open at once after the probe, as a program does it.
        if (rc == QX_SERIAL_OK) rc = QX_SERIAL_Open(h, &info);
        Clock::time_point t2 = Clock::now();
        QX_SERIAL_Close(h);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The open on its own, once the server has ended the last client.
        Clock::time_point t4 = Clock::now();
        if (rc == QX_SERIAL_OK) rc = QX_SERIAL_Open(h, &info);
        Clock::time_point t5 = Clock::now();
        QX_SERIAL_Close(h);
        if (rc != QX_SERIAL_OK) {
            std::fprintf(stderr, "probe and open of %s failed: 0x%08x\n", name.c_str(), rc);
            ok = false;
            break;
        }
        openAfterProbe->push_back(Ms(t2 - t1));
        probe->push_back(Ms(t1 - t0));
        open->push_back(Ms(t5 - t4));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t0 = Clock::now();
        ok = MinimalSession(port, rfc2217, 6);
        t1 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Clock::time_point t3 = Clock::now();
        ok = ok && MinimalSession(port, rfc2217, 1);
        t2 = Clock::now();
        if (!ok) std::fprintf(stderr, "minimal client on port %u failed\n", port);
        minimalProbe->push_back(Ms(t1 - t0));
        minimalOpen->push_back(Ms(t2 - t3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    QX_SERIAL_DestroyHandle(h);
    return ok;
}

// Connections a probe and then an open make, counted by a proxy in front of
// the accepter; false when they cannot be made.
bool CountConnections(unsigned port, bool rfc2217, int* probe, int* open) {
    qxtest::CountingProxy proxy(port);
    const std::string name =
        std::string(rfc2217 ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(proxy.Port());
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    if (QX_SERIAL_EnumDevice(name.c_str(), 115200, &info) != QX_SERIAL_OK) return false;
    *probe = proxy.Accepts();
    QX_SERIAL_HANDLE h = nullptr;
    if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) return false;
    const bool ok = QX_SERIAL_Open(h, &info) == QX_SERIAL_OK;
    *open = proxy.Accepts() - *probe;
    QX_SERIAL_DestroyHandle(h);
    return ok;
}

void Row(const char* label, const Figures& f) {
    if (f.ok)
        std::printf("  %-34s %9.4f %9.4f\n", label, f.median, f.p90);
    else
        std::printf("  %-34s %9s %9s\n", label, "failed", "");
}

void Ratio(const char* label, const Figures& a, const Figures& b, double goal) {
    if (!a.ok || !b.ok) return;
    const double median = a.median / b.median, p90 = a.p90 / b.p90;
    std::printf("  %-34s %8.2fx %8.2fx%s\n", label, median, p90,
                goal > 0 ? (median <= goal ? "   (goal met)" : "   (goal missed)") : "");
}

}  // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const int defaultReads = std::max(20, reads / 10);
    std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (why.empty() && qxtest::Ser2net::Program().empty()) why = "ser2net is not installed";
    if (!why.empty()) {
        std::fprintf(stderr, "qxserial_net_bench: %s\n", why.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    // One camera per accepter (ser2net gives a device to one accepter at a
    // time) and one on its own for the direct pseudo-terminal.
    std::vector<std::unique_ptr<qxtest::SimProgram>> sims;
    std::vector<qxtest::Ser2netLine> lines;
    for (int i = 0; i < 5; ++i) {
        sims.emplace_back(new qxtest::SimProgram(QX_SIM_PROGRAM));
        std::string err = sims.back()->Start({});
        if (!err.empty()) {
            std::fprintf(stderr, "qxserial_net_bench: %s\n", err.c_str());
            return 1;
        }
        if (i == 4) break;
        qxtest::Ser2netLine l;
        l.device = sims.back()->SlavePath();
        l.port = qxtest::FreeTcpPort();
        l.rfc2217 = (i & 1) != 0;
        l.lowLatency = i < 2;
        lines.push_back(l);
    }
    qxtest::Ser2net server;
    std::string err = server.Start(lines);
    if (!err.empty()) {
        std::fprintf(stderr, "qxserial_net_bench: %s\n", err.c_str());
        return 1;
    }

    // The three are measured in turns, a fifth of the reads at a time, so
    // that a change in the machine's load falls on all of them alike.
    std::printf("key read round trip through ser2net 4.3 to qxserial-sim (ms)\n");
    std::printf("  %-34s %9s %9s\n", "", "median", "p90");
    for (const qxtest::Ser2netLine& l : lines) {
        const int n = l.lowLatency ? reads : defaultReads;
        const int rounds = n >= 50 ? 5 : 1;
        const std::string name =
            std::string(l.rfc2217 ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(l.port);
        std::printf("%s, ser2net %s (%d reads each)\n", l.rfc2217 ? "rfc2217" : "tcp",
                    l.lowLatency ? "nodelay + chardelay off" : "defaults", n);
        std::vector<double> ptyTimes, libTimes, minimalTimes;
        bool ok = true;
        for (int r = 0; r < rounds && ok; ++r) {
            ok = LibraryReads(sims[4]->SlavePath(), n / rounds, &ptyTimes) &&
                 LibraryReads(name, n / rounds, &libTimes) &&
                 MinimalReads(l.port, l.rfc2217, n / rounds, &minimalTimes);
        }
        const Figures pty = ok ? Summarise(ptyTimes) : Figures();
        const Figures lib = ok ? Summarise(libTimes) : Figures();
        const Figures minimal = ok ? Summarise(minimalTimes) : Figures();
        Row("library", lib);
        Row("minimal client", minimal);
        Row("library, pseudo-terminal direct", pty);
        Ratio("library / minimal client", lib, minimal, l.lowLatency ? 1.2 : 0);
        Ratio("library / pseudo-terminal direct", lib, pty, l.lowLatency ? 2.0 : 0);
    }
    // Probes and opens, with ser2net tuned and with its defaults.
    const int sessions = std::max(10, reads / 10);
    std::printf("probe and open through ser2net 4.3 to qxserial-sim (ms, %d of each)\n", sessions);
    std::printf("  %-34s %9s %9s\n", "", "median", "p90");
    for (const qxtest::Ser2netLine& l : lines) {
        const std::string name =
            std::string(l.rfc2217 ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(l.port);
        int probeConnections = 0, openConnections = 0;
        const bool counted = CountConnections(l.port, l.rfc2217, &probeConnections, &openConnections);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<double> probe, open, openAfterProbe, minimalProbe, minimalOpen;
        const bool ok = ProbesAndOpens(name, l.port, l.rfc2217, sessions, &probe, &open, &openAfterProbe, &minimalProbe,
                                       &minimalOpen);
        std::printf("%s, ser2net %s; connections: probe %s, open %s\n", l.rfc2217 ? "rfc2217" : "tcp",
                    l.lowLatency ? "nodelay + chardelay off" : "defaults",
                    counted ? std::to_string(probeConnections).c_str() : "?",
                    counted ? std::to_string(openConnections).c_str() : "?");
        const Figures fp = ok ? Summarise(probe) : Figures(), fo = ok ? Summarise(open) : Figures();
        const Figures mp = ok ? Summarise(minimalProbe) : Figures(), mo = ok ? Summarise(minimalOpen) : Figures();
        Row("library probe", fp);
        Row("minimal client, connect + 6 reads", mp);
        Row("library open", fo);
        Row("minimal client, connect + 1 read", mo);
        Row("library open at once after a probe", ok ? Summarise(openAfterProbe) : Figures());
        Ratio("probe / minimal client", fp, mp, 0);
        Ratio("open / minimal client", fo, mo, 0);
        if (l.lowLatency && fp.ok && fo.ok)
            std::printf("  goals: probe %.3f ms <= 10 (%s), open %.3f ms <= 5 (%s)\n", fp.median,
                        fp.median <= 10 ? "met" : "missed", fo.median, fo.median <= 5 ? "met" : "missed");
    }
    server.Stop();
    return 0;
}
