// A small server for the network-port tests, on 127.0.0.1, that plays a
// camera behind a raw TCP port or an RFC 2217 server, or one of the ways a
// server can misbehave. It serves one client at a time on a thread of its
// own, counts the connections it accepted and those still open, and closes
// everything when stopped (which also frees a client that is stuck sending
// to it).
//
// The camera answers "r KEY" with its echo, "Success!" and "Value KEY:V."
// and "w ..." with its echo and "OK!". A behaviour that begins after the
// open is set off by the read of the key "Trigger": that read is answered
// as usual, and the server misbehaves from the client's next request on.
#ifndef QX_TESTS_NET_HOSTILE_H
#define QX_TESTS_NET_HOSTILE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxtest {

enum class Hostile {
    kCamera,              // a well-behaved server and camera
    kStopsReading,        // after the trigger: reads nothing more (its receive buffer is small)
    kFloodsWill,          // after the trigger: sends IAC WILL 99 without end and reads nothing more
    kFirstPurgeOnly,      // answers the first PURGE-DATA of a connection only; sends stray bytes after each answer
    kSilent,              // accepts and says nothing, ever
    kResetMidAnswer,      // the trigger's answer is cut by a reset half-way
    kBusy,                // "Port already in use" and a close, as ser2net to a second client
    kNoDevice,            // "Device open failure", as ser2net whose device is missing
    kLateFree,            // turns clients away as busy for 1 s after each client left
    kEndlessSub,          // after the trigger: a subnegotiation that never ends
    kOffersComPortFirst,  // offers its own options, the COM port option among them, before it answers
                          // the client's (as pySerial's RFC 2217 server does)
    kOneClient,           // while it serves a client, tells a second one "Port already in use" and closes
                          // (as ser2net)
    kEchoes,              // sends back every byte it receives (a raw accepter whose line echoes)
};

// 127.0.0.1 at port.
inline struct sockaddr_in LoopbackAddress(unsigned port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Binds the socket fd to 127.0.0.1 at a port the kernel picks and listens:
// the port, or 0 when it could not.
inline unsigned ListenOnLoopback(int fd, int backlog) {
    struct sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, backlog) != 0)
        return 0;
    return ntohs(a.sin_port);
}

inline const char* HostileName(Hostile h) {
    switch (h) {
    case Hostile::kCamera:
        return "camera";
    case Hostile::kStopsReading:
        return "stops reading";
    case Hostile::kFloodsWill:
        return "floods IAC WILL 99";
    case Hostile::kFirstPurgeOnly:
        return "answers only the first purge";
    case Hostile::kSilent:
        return "accepts and says nothing";
    case Hostile::kResetMidAnswer:
        return "reset mid-answer";
    case Hostile::kBusy:
        return "busy";
    case Hostile::kNoDevice:
        return "no device";
    case Hostile::kLateFree:
        return "frees a client 1 s late";
    case Hostile::kEndlessSub:
        return "endless subnegotiation";
    case Hostile::kOffersComPortFirst:
        return "offers the COM port option first";
    case Hostile::kOneClient:
        return "one client at a time";
    case Hostile::kEchoes:
        return "echoes";
    }
    return "?";
}

class HostileServer {
public:
    HostileServer(bool rfc2217, Hostile behaviour, std::string serial = "HOST1")
        : m_rfc2217(rfc2217), m_behaviour(behaviour), m_serial(std::move(serial)) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (behaviour == Hostile::kStopsReading) {
            // Small buffers, inherited by the accepted socket: a client's
            // large write finds them full at once.
            int small = 4096;
            setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        m_port = ListenOnLoopback(m_listener, 8);
        m_thread = std::thread([this] { Run(); });
    }
    ~HostileServer() { Stop(); }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    unsigned Port() const { return m_port; }
    std::string Name() const {
        return std::string(m_rfc2217 ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(m_port);
    }
    // Connections accepted so far, and those of them served (not turned away).
    int Accepts() const { return m_accepts; }
    int Served() const { return m_served; }
    // Connections turned away (told why and closed).
    int TurnedAway() const { return m_turnedAway; }
    // Connections accepted and not yet ended (by the client's close or the
    // server's).
    int Live() const { return m_live; }
    // How long the busy and no-device servers wait before they say why
    // (after their Telnet answers, over rfc2217): 0 unless set.
    void SetRefusalDelayMs(int ms) { m_refusalDelayMs = ms; }

    void Stop() {
        if (m_stop.exchange(true)) return;
        m_thread.join();
        if (m_listener >= 0) close(m_listener);
        m_listener = -1;
    }

private:
    void Run() {
        auto leftAt = std::chrono::steady_clock::time_point();
        while (!m_stop) {
            struct pollfd p = {m_listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_accepts;
            ++m_live;
            const bool late = m_behaviour == Hostile::kLateFree && m_served > 0 &&
                              std::chrono::steady_clock::now() - leftAt < std::chrono::seconds(1);
            if (m_behaviour == Hostile::kBusy || late) {
                std::this_thread::sleep_for(std::chrono::milliseconds(m_refusalDelayMs.load()));
                SendText(fd, "Port already in use\r\n");
                close(fd);
                --m_live;
                ++m_turnedAway;
                continue;
            }
            if (m_behaviour == Hostile::kNoDevice) {
                if (m_rfc2217) SendRaw(fd, std::string("\xff\xfb\x00\xff\xfd\x00\xff\xfd\x2c", 9));
                std::this_thread::sleep_for(std::chrono::milliseconds(m_refusalDelayMs.load()));
                SendText(fd, "Device open failure: Value or file not found\r\n");
                close(fd);
                --m_live;
                ++m_turnedAway;
                continue;
            }
            ++m_served;
            Serve(fd);
            close(fd);
            --m_live;
            leftAt = std::chrono::steady_clock::now();
        }
    }

    // A client that connects while another is served: "Port already in
    // use" and a close.
    void TurnAwayWaiting() {
        struct pollfd p = {m_listener, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++m_accepts;
        SendText(fd, "Port already in use\r\n");
        close(fd);
        ++m_turnedAway;
    }

    static void SendRaw(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void SendText(int fd, const std::string& text) const {
        std::string out;
        for (char c : text) {
            out += c;
            if (m_rfc2217 && static_cast<unsigned char>(c) == 0xff) out += c;
        }
        SendRaw(fd, out);
    }

    std::string Answer(const std::string& line) const {
        if (line.compare(0, 2, "w ") == 0) return line + "\r\nOK!\r\n";
        if (line.compare(0, 2, "r ") != 0) return line + "\r\nFailed!\r\n";
        const std::string key = line.substr(2);
        const std::string value = key == "DeviceSerialNumber" ? m_serial : key == "Width" ? "1920" : "x";
        return line + "\r\nSuccess!\r\nValue " + key + ":" + value + ".\r\n";
    }

    // One client's connection, until it closes, the behaviour ends it or the
    // server stops.
    void Serve(int fd) {
        std::string line;
        bool triggered = false;
        bool armed = false;  // the client's first bytes after the trigger have come
        int purges = 0;
        // Telnet decoding of what the client sends (rfc2217).
        enum { kData, kIac, kVerb, kSub, kSubIac } state = kData;
        unsigned char verb = 0;
        std::string sub;
        auto strayAt = std::chrono::steady_clock::time_point::max();
        if (m_rfc2217 && m_behaviour == Hostile::kOffersComPortFirst) {
            // WILL ECHO, WILL SUPPRESS-GO-AHEAD, DO BINARY, WILL COM-PORT-OPTION.
            SendRaw(fd, std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x00\xff\xfb\x2c", 12));
        }
        while (!m_stop) {
            if (m_behaviour == Hostile::kOneClient) TurnAwayWaiting();
            const bool misbehaves =
                triggered && (m_behaviour == Hostile::kStopsReading || m_behaviour == Hostile::kFloodsWill ||
                              m_behaviour == Hostile::kEndlessSub);
            if (misbehaves && !armed) {
                // The misbehaviour begins with the client's next request, so
                // that the trigger's own answer reaches it whole however the
                // bytes are timed (over tcp:// a flood right behind the
                // answer would be part of it).
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 5) <= 0) continue;
                unsigned char first[4096];
                if (recv(fd, first, sizeof first, 0) <= 0) return;
                armed = true;
                if (m_behaviour == Hostile::kEndlessSub) SendRaw(fd, "\xff\xfa\x2c");
                continue;
            }
            if (misbehaves) {
                if (m_behaviour == Hostile::kStopsReading) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                // Sends without end, never reads; a full buffer just waits.
                const std::string chunk = m_behaviour == Hostile::kFloodsWill
                                              ? [] {
                                                    std::string s;
                                                    for (int i = 0; i < 300; ++i) s += "\xff\xfb\x63";
                                                    return s;
                                                }()
                                              : std::string(900, 'x');
                struct pollfd w = {fd, POLLOUT, 0};
                if (poll(&w, 1, 20) > 0) send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                continue;
            }
            if (std::chrono::steady_clock::now() >= strayAt) {
                SendText(fd, "~stray~");
                strayAt = std::chrono::steady_clock::time_point::max();
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            unsigned char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (m_behaviour == Hostile::kSilent) continue;
            if (m_behaviour == Hostile::kEchoes) {
                SendRaw(fd, std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) {
                const unsigned char b = buf[i];
                if (m_rfc2217 && state != kData) {
                    if (state == kIac) {
                        if (b == 0xff) {
                            state = kData;
                            goto data;
                        }
                        if (b >= 251) {
                            verb = b;
                            state = kVerb;
                        } else if (b == 250) {
                            sub.clear();
                            state = kSub;
                        } else {
                            state = kData;
                        }
                    } else if (state == kVerb) {
                        // Agree to binary transmission and the COM port option.
                        if (b == 0 || b == 44) {
                            const unsigned char reply = verb == 251 ? 253 : verb == 253 ? 251 : 0;
                            if (reply != 0 && !(verb == 253 && b == 44)) {
                                const char r[3] = {'\xff', static_cast<char>(reply), static_cast<char>(b)};
                                SendRaw(fd, std::string(r, 3));
                            }
                        }
                        state = kData;
                    } else if (state == kSub) {
                        if (b == 0xff)
                            state = kSubIac;
                        else
                            sub += static_cast<char>(b);
                    } else if (state == kSubIac) {
                        if (b == 240) {
                            state = kData;
                            Subnegotiation(fd, sub, &purges);
                        } else {
                            if (b == 0xff) sub += '\xff';
                            state = kSub;
                        }
                    }
                    continue;
                }
                if (m_rfc2217 && b == 0xff) {
                    state = kIac;
                    continue;
                }
            data:
                if (b == '\r') {
                    std::string answer = Answer(line);
                    const bool trigger = line == "r Trigger";
                    line.clear();
                    if (trigger && m_behaviour == Hostile::kResetMidAnswer) {
                        SendText(fd, answer.substr(0, answer.size() / 2));
                        struct linger l = {1, 0};
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                        return;
                    }
                    SendText(fd, answer);
                    if (m_behaviour == Hostile::kFirstPurgeOnly)
                        strayAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                    if (trigger) {
                        triggered = true;
                        break;
                    }
                } else if (b != '\n') {
                    line += static_cast<char>(b);
                }
            }
        }
    }

    // A COM port control request: answered with the command plus 100 and
    // the value asked for; PURGE-DATA only the first time on kFirstPurgeOnly.
    void Subnegotiation(int fd, const std::string& sub, int* purges) const {
        if (sub.size() < 2 || static_cast<unsigned char>(sub[0]) != 44) return;
        const unsigned char command = static_cast<unsigned char>(sub[1]);
        if (command == 12 && m_behaviour == Hostile::kFirstPurgeOnly && ++*purges > 1) return;
        std::string reply = "\xff\xfa";
        reply += '\x2c';
        reply += static_cast<char>(command + 100);
        for (size_t i = 2; i < sub.size(); ++i) {
            reply += sub[i];
            if (static_cast<unsigned char>(sub[i]) == 0xff) reply += sub[i];
        }
        reply += "\xff\xf0";
        SendRaw(fd, reply);
    }

    const bool m_rfc2217;
    const Hostile m_behaviour;
    const std::string m_serial;
    int m_listener = -1;
    unsigned m_port = 0;
    std::atomic<int> m_accepts{0}, m_served{0}, m_turnedAway{0}, m_live{0};
    std::atomic<int> m_refusalDelayMs{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A proxy on 127.0.0.1 in front of a server (ser2net) that counts the
// connections it is asked for: each accepted client is joined to a
// connection of its own to the target, bytes passed both ways unchanged,
// one client at a time.
class CountingProxy {
public:
    explicit CountingProxy(unsigned target) : m_target(target) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        m_port = ListenOnLoopback(m_listener, 8);
        m_thread = std::thread([this] { Run(); });
    }
    ~CountingProxy() {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    unsigned Port() const { return m_port; }
    int Accepts() const { return m_accepts; }

private:
    void Run() {
        while (!m_stop) {
            struct pollfd p = {m_listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++m_accepts;
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a = LoopbackAddress(m_target);
            int one = 1;
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Shuttle(client, server);
            close(server);
            close(client);
        }
    }
    void Shuttle(int a, int b) {
        char buf[8192];
        while (!m_stop) {
            struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                if (send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }
    unsigned m_target;
    int m_listener = -1;
    unsigned m_port = 0;
    std::atomic<int> m_accepts{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A proxy on 127.0.0.1 in front of a server, standing for a long network
// path: every byte, and the end of each direction, is passed on after a
// fixed delay. Each client gets a connection of its own to the target, made
// at once; clients are served side by side.
class DelayProxy {
public:
    DelayProxy(unsigned target, int delayMs) : m_target(target), m_delay(delayMs) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        m_port = ListenOnLoopback(m_listener, 8);
        m_thread = std::thread([this] { Run(); });
    }
    ~DelayProxy() {
        m_stop = true;
        m_thread.join();
        for (std::thread& t : m_pipes) t.join();
        close(m_listener);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    unsigned Port() const { return m_port; }

private:
    using Clock = std::chrono::steady_clock;

    void Run() {
        while (!m_stop) {
            struct pollfd p = {m_listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a = LoopbackAddress(m_target);
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(server);
                close(client);
                continue;
            }
            m_pipes.emplace_back([this, client, server] { Pipe(client, server); });
        }
    }

    // Both directions of one client's connection: what is received is held
    // until its time has come, then sent; an end that has come shuts the
    // other side's sending down.
    void Pipe(int client, int server) {
        struct Piece {
            Clock::time_point due;
            std::string bytes;  // empty: the end
        };
        const int fds[2] = {client, server};
        std::vector<Piece> queue[2];  // queue[i]: received from fds[i], for fds[1 - i]
        bool ended[2] = {false, false}, passed[2] = {false, false};
        while (!m_stop && !(passed[0] && passed[1])) {
            const Clock::time_point now = Clock::now();
            int waitMs = 20;
            for (int i = 0; i < 2; ++i) {
                while (!queue[i].empty() && queue[i].front().due <= now) {
                    const Piece& piece = queue[i].front();
                    if (piece.bytes.empty()) {
                        shutdown(fds[1 - i], SHUT_WR);
                        passed[i] = true;
                    } else {
                        size_t done = 0;
                        while (done < piece.bytes.size()) {
                            ssize_t n =
                                send(fds[1 - i], piece.bytes.data() + done, piece.bytes.size() - done, MSG_NOSIGNAL);
                            if (n <= 0) break;
                            done += static_cast<size_t>(n);
                        }
                    }
                    queue[i].erase(queue[i].begin());
                }
                if (!queue[i].empty()) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(queue[i].front().due - now).count();
                    if (left + 1 < waitMs) waitMs = static_cast<int>(left) + 1;
                }
            }
            struct pollfd p[2] = {{ended[0] ? -1 : client, POLLIN, 0}, {ended[1] ? -1 : server, POLLIN, 0}};
            if (poll(p, 2, waitMs) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buf[8192];
                const ssize_t n = recv(fds[i], buf, sizeof buf, 0);
                const Clock::time_point due = Clock::now() + std::chrono::milliseconds(m_delay);
                if (n > 0) {
                    queue[i].push_back(Piece{due, std::string(buf, static_cast<size_t>(n))});
                } else {
                    queue[i].push_back(Piece{due, std::string()});
                    ended[i] = true;
                }
            }
        }
        close(client);
        close(server);
    }

    unsigned m_target;
    int m_delay;
    int m_listener = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_pipes;  // touched by the accepting thread only, then by the destructor
};

}  // namespace qxtest

#endif  // QX_TESTS_NET_HOSTILE_H
