// The network transports themselves (tcp:// and rfc2217:// through
// CQxSerial) against a server on a loopback listener of this process whose
// every move comes from the input: the bytes it sends (Telnet commands
// among them, floods of one command), when it answers what the client sent,
// its pauses, its close and its reset. A later connection of the same input
// (a busy answer's retry, a second open) is refused, or, when the input
// says so, meets a well-behaved server.
// The client's calls come from the input too: open, a port check and the
// open that takes its connection over, setup, purge, write, read, close.
//   - Every call returns one of the results its transport documents.
//   - A Read hands out at most what it was asked for, and nothing when it
//     fails; all Reads together never hand out more bytes than the server
//     sent.
//   - A port that is not open answers every call with kErrBadState.
// Each input gets a listener of its own, and each open a host name of its
// own ("fN-M.fuzz", mapped to 127.0.0.1), so that nothing a server did
// before (a late refusal, a client that left) is noted for the next open.
// Every wait is short: the server's moves end within about a fifth of a
// second, and it closes the connection after its last move.
//
// Input (read from the front; missing bytes read as 0):
//   flags        bit 0: rfc2217; bit 1: the script ends in a reset, not a
//                close; bits 2 and 3 both set: later connections are served,
//                not refused (rarely, as a busy answer's retry on a served
//                connection costs the open a watch of 250 ms)
//   steps        count % 17, then each: kind % 7 and its bytes
//                0 send: length, bytes        1 answer what the client sent
//                2 wait for client bytes      3 pause: ms % 31 (60 ms in
//                                               all at most)
//                4 flood: length % 6 + 1, bytes, count (2 bytes) % 4000
//                5 close now                  6 reset now
//   calls        count % 13, then each: kind % 9 and its bytes
//                0 open                       1 setup: rate index
//                2 purge                      3 write: length % 64, bytes
//                4 read: cap (2 bytes) % 4097, limit ms % 21
//                5 close                      6 port check, then open
//                7 "r Width" written, then a read of 256 bytes for up to 20 ms
//                8 a pause: ms % 21 (the server's moves go on meanwhile)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "QxSerial.h"
#include "fuzz_check.h"
#include "net/net_socket.h"
#include "qxport_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The input, read from its front.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    unsigned Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    unsigned Word() {
        const unsigned high = Byte();
        return (high << 8) | Byte();
    }
    std::string Bytes(size_t n) {
        std::string out;
        while (n-- > 0 && m_pos < m_size) out += static_cast<char>(m_data[m_pos++]);
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

struct Step {
    unsigned kind = 0;
    std::string bytes;
    unsigned count = 0;
};

// What a client sends, decoded as a well-behaved server reads it; its
// answers go to out.
class ClientReader {
public:
    explicit ClientReader(bool rfc2217) : m_rfc2217(rfc2217) {}

    void Feed(const unsigned char* in, size_t n, std::string* out) {
        for (size_t i = 0; i < n; ++i) {
            const unsigned char b = in[i];
            if (!m_rfc2217) {
                Data(b, out);
                continue;
            }
            switch (m_state) {
            case kData:
                if (b == 0xff)
                    m_state = kIac;
                else
                    Data(b, out);
                break;
            case kIac:
                if (b == 0xff) {
                    Data(b, out);
                    m_state = kData;
                } else if (b >= 251) {
                    m_verb = b;
                    m_state = kVerb;
                } else {
                    m_sub.clear();
                    m_state = b == 250 ? kSub : kData;
                }
                break;
            case kVerb:
                // Binary transmission both ways and the client's COM port
                // option are agreed to; everything else passes unanswered.
                if ((b == 0 || b == 44) && (m_verb == 251 || (m_verb == 253 && b == 0))) {
                    *out += '\xff';
                    *out += static_cast<char>(m_verb == 251 ? 253 : 251);
                    *out += static_cast<char>(b);
                }
                m_state = kData;
                break;
            case kSub:
                if (b == 0xff)
                    m_state = kSubIac;
                else if (m_sub.size() < 64)
                    m_sub += static_cast<char>(b);
                break;
            case kSubIac:
                if (b == 240) {
                    if (m_sub.size() >= 2 && static_cast<unsigned char>(m_sub[0]) == 44) {
                        *out += "\xff\xfa\x2c";
                        *out += static_cast<char>(static_cast<unsigned char>(m_sub[1]) + 100);
                        for (size_t k = 2; k < m_sub.size(); ++k) {
                            *out += m_sub[k];
                            if (static_cast<unsigned char>(m_sub[k]) == 0xff) *out += m_sub[k];
                        }
                        *out += "\xff\xf0";
                    }
                    m_state = kData;
                } else {
                    if (b == 0xff && m_sub.size() < 64) m_sub += '\xff';
                    m_state = kSub;
                }
                break;
            }
        }
    }

private:
    // The camera: a command line is echoed and answered.
    void Data(unsigned char b, std::string* out) {
        if (b == '\n') return;
        if (b != '\r') {
            if (m_line.size() < 200) m_line += static_cast<char>(b);
            return;
        }
        std::string answer = m_line + "\r\n";
        if (m_line.compare(0, 2, "r ") == 0)
            answer += "Success!\r\nValue " + m_line.substr(2) + ":1.\r\n";
        else
            answer += "OK!\r\n";
        m_line.clear();
        for (char c : answer) {
            *out += c;
            if (m_rfc2217 && static_cast<unsigned char>(c) == 0xff) *out += c;
        }
    }

    const bool m_rfc2217;
    enum { kData, kIac, kVerb, kSub, kSubIac } m_state = kData;
    unsigned char m_verb = 0;
    std::string m_sub, m_line;
};

// One input's server: a listener of its own on 127.0.0.1, the script played
// on the first connection, and on every later one, each on a thread of its
// own, a well-behaved server until the client closes or the server stops.
// Without serveLater the listener closes once the first connection is in,
// and later ones are refused at once.
class ScriptServer {
public:
    ScriptServer(bool rfc2217, std::vector<Step> steps, bool endInReset, bool serveLater)
        : m_rfc2217(rfc2217), m_steps(std::move(steps)), m_endInReset(endInReset), m_serveLater(serveLater) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listener >= 0 && bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 && listen(m_listener, 8) == 0)
            m_port = ntohs(a.sin_port);
        if (m_port != 0) m_thread = std::thread([this] { Run(); });
    }
    ~ScriptServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (std::thread& t : m_connections) t.join();
        if (m_listener >= 0) close(m_listener);
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    unsigned Port() const { return m_port; }
    // Every byte sent to the client so far, on all connections (and, while
    // a send is in progress, the bytes it is sending).
    size_t Sent() const { return m_sent; }

private:
    void Send(int fd, const std::string& bytes) {
        // Counted before they go (the client may read them before send
        // returns), less what did not go. Never waits: what the client has
        // no room for is dropped.
        m_sent += bytes.size();
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        m_sent -= bytes.size() - (n > 0 ? static_cast<size_t>(n) : 0);
    }

    // Reads what the client has sent (waiting at most waitMs for it) and,
    // with answer, answers it as a well-behaved server; false once the
    // client has closed.
    bool Take(int fd, ClientReader& reader, int waitMs, bool answer) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return true;
        unsigned char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        std::string out;
        reader.Feed(buf, static_cast<size_t>(n), &out);
        if (answer && !out.empty()) Send(fd, out);
        return true;
    }

    static void Reset(int fd) {
        struct linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }

    void Script(int fd) {
        ClientReader reader(m_rfc2217);
        for (const Step& s : m_steps) {
            if (m_stop) break;
            switch (s.kind) {
            case 0:
                Send(fd, s.bytes);
                break;
            case 1: {
                unsigned char buf[4096];
                ssize_t n;
                std::string out;
                while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    reader.Feed(buf, static_cast<size_t>(n), &out);
                if (!out.empty()) Send(fd, out);
                break;
            }
            case 2: {
                struct pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, 10);
                break;
            }
            case 3:
                std::this_thread::sleep_for(std::chrono::milliseconds(s.count));
                break;
            case 4: {
                std::string flood;
                for (unsigned i = 0; i < s.count; ++i) flood += s.bytes;
                Send(fd, flood);
                break;
            }
            case 5:
                close(fd);
                return;
            case 6:
                Reset(fd);
                return;
            }
        }
        if (m_endInReset)
            Reset(fd);
        else
            close(fd);
    }

    void Serve(int fd) {
        ClientReader reader(m_rfc2217);
        while (!m_stop && Take(fd, reader, 5, true)) {
        }
        close(fd);
    }

    void Run() {
        bool first = true;
        while (!m_stop) {
            struct pollfd p = {m_listener, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (first) {
                m_connections.emplace_back([this, fd] { Script(fd); });
                first = false;
                if (!m_serveLater) {
                    close(m_listener);
                    m_listener = -1;
                    return;
                }
            } else {
                m_connections.emplace_back([this, fd] { Serve(fd); });
            }
        }
    }

    const bool m_rfc2217;
    const std::vector<Step> m_steps;
    const bool m_endInReset;
    const bool m_serveLater;
    int m_listener = -1;
    unsigned m_port = 0;
    std::atomic<size_t> m_sent{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_connections;  // touched by m_thread only, then by the destructor
};

// Host names of the opens: "fN-M.fuzz" is this machine.
bool FuzzLookup(const char* host, char* out, size_t cap) {
    const size_t n = std::strlen(host);
    if (n < 5 || std::strcmp(host + n - 5, ".fuzz") != 0) return false;
    std::snprintf(out, cap, "127.0.0.1");
    return true;
}

bool OneOf(long rc, std::initializer_list<long> allowed) {
    for (long a : allowed)
        if (rc == a) return true;
    return false;
}

// What each call may answer (net_transport.h). An open may also pass on the
// system's number of a connection attempt that broke before it was made
// (net_socket.h): the listener of a server that refuses later connections
// closes with one still in its queue, or a long run has used up this
// machine's local ports.
bool OpenResult(long rc) {
    return OneOf(rc, {0, qxport::kErrRefused, qxport::kErrTimedOut, qxport::kErrNoTelnet, qxport::kErrBusy,
                      qxport::kErrServerNoDevice, qxport::kErrNotSerial, qxport::kErrIo, qxport::kErrNoMemory,
                      ECONNRESET, ECONNABORTED, EADDRNOTAVAIL});
}
bool LineResult(long rc) {
    return OneOf(rc, {0, qxport::kErrIo, qxport::kErrBusy, qxport::kErrServerNoDevice, qxport::kErrNoMemory});
}
bool SetupResult(long rc) { return LineResult(rc) || OneOf(rc, {qxport::kErrInvalid, qxport::kErrTimedOut}); }

// Stops the run, naming the call and what it answered, unless ok.
void Expect(bool ok, const char* call, long rc) {
    if (ok) return;
    std::fprintf(stderr, "%s answered %ld\n", call, rc);
    QX_FUZZ_CHECK(ok);
}

const int kRates[] = {115200, 9600, 57600, 230400, 1000000, 300, 0, -1};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxport::net::SetNameLookupHook(FuzzLookup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long inputs = 0;
    Input in(data, size);
    const unsigned flags = in.Byte();
    const bool rfc2217 = (flags & 1) != 0;
    std::vector<Step> steps(in.Byte() % 17);
    unsigned pauseLeft = 60;
    for (Step& s : steps) {
        s.kind = in.Byte() % 7;
        if (s.kind == 0) s.bytes = in.Bytes(in.Byte());
        if (s.kind == 3) {
            s.count = in.Byte() % 31;
            if (s.count > pauseLeft) s.count = pauseLeft;
            pauseLeft -= s.count;
        }
        if (s.kind == 4) {
            s.bytes = in.Bytes(in.Byte() % 6 + 1);
            s.count = in.Word() % 4000;
        }
    }
    ScriptServer server(rfc2217, std::move(steps), (flags & 2) != 0, (flags & 12) == 12);
    if (server.Port() == 0) return 0;
    ++inputs;
    unsigned opens = 0;
    std::string name;

    size_t handedOut = 0;
    {
        CQxSerial port;
        bool open = false;
        const unsigned calls = in.Byte() % 13;
        for (unsigned c = 0; c < calls; ++c) {
            const unsigned kind = in.Byte() % 9;
            long rc = 0;
            switch (kind) {
            case 0:
            case 6:
                // The port this object has open is in use.
                if (open) QX_FUZZ_CHECK(CQxSerial::CheckPort(name.c_str()) == CQxSerial::EPortInUse);
                name = std::string(rfc2217 ? "rfc2217://" : "tcp://") + "f" + std::to_string(inputs) + "-" +
                       std::to_string(++opens) + ".fuzz:" + std::to_string(server.Port());
                if (kind == 6) {
                    const int check = CQxSerial::CheckPort(name.c_str());
                    QX_FUZZ_CHECK(check == CQxSerial::EPortAvailable || check == CQxSerial::EPortNotAvailable ||
                                  check == CQxSerial::EPortInUse);
                }
                rc = port.Open(name.c_str());
                Expect(OpenResult(rc), "Open", rc);
                open = rc == 0;
                break;
            case 1: {
                const int rate = kRates[in.Byte() % (sizeof kRates / sizeof kRates[0])];
                rc = port.Setup(static_cast<CQxSerial::EBaudrate>(rate));
                Expect(open ? SetupResult(rc) : rc == qxport::kErrBadState, "Setup", rc);
                QX_FUZZ_CHECK(rate > 0 || !open || rc == qxport::kErrInvalid);
                break;
            }
            case 2:
                rc = port.Purge();
                Expect(open ? LineResult(rc) : rc == qxport::kErrBadState, "Purge", rc);
                break;
            case 3: {
                const std::string bytes = in.Bytes(in.Byte() % 64);
                rc = port.Write(bytes.data(), static_cast<unsigned>(bytes.size()));
                Expect(open ? LineResult(rc) : rc == qxport::kErrBadState, "Write", rc);
                break;
            }
            case 4:
            case 7: {
                const unsigned cap = kind == 4 ? in.Word() % 4097 : 256;
                const unsigned long limit = kind == 4 ? in.Byte() % 21 : 20;
                if (kind == 7) {
                    rc = port.Write("r Width\r", 8);
                    Expect(open ? LineResult(rc) : rc == qxport::kErrBadState, "Write", rc);
                }
                std::vector<unsigned char> buf(cap + 1);
                unsigned long got = 0;
                rc = port.Read(buf.data(), cap, &got, nullptr, limit);
                Expect(open ? LineResult(rc) : rc == qxport::kErrBadState, "Read", rc);
                QX_FUZZ_CHECK(got <= cap);
                QX_FUZZ_CHECK(rc == 0 || got == 0);
                handedOut += got;
                break;
            }
            case 5:
                QX_FUZZ_CHECK(port.Close() == 0);
                open = false;
                break;
            case 8:
                std::this_thread::sleep_for(std::chrono::milliseconds(in.Byte() % 21));
                break;
            }
        }
    }
    QX_FUZZ_CHECK(handedOut <= server.Sent());
    return 0;
}
