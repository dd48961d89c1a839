// RFC 2217 servers that send a burst of Telnet option commands, numbered data
// among them, and reset the connection before it has carried a complete
// answer. Every option command the client answers is a send that fails on the
// reset connection, and a failed send on such a connection reads what the
// server said before it closed: that reading must not run inside the receive
// that decoded the command. The burst is in the connection, the reset behind
// it, before the call that meets it begins; the call runs on a thread with
// the link monitor's stack.
//   - A Read hands out the burst's data as it was sent: from its start, in
//     order, nothing twice, nothing else.
//   - A burst that begins with data filling the transport's 8 KB receive
//     store but one byte leaves one byte of room for every receive after it:
//     a receive nested in another for each command would go as deep as the
//     burst has commands, past any stack.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QxSerial.h"
#include "QxSerialCtrl.h"
#include "net_hostile.h"
#include "qxplatform/platform.h"
#include "qxport_transport.h"

namespace {

using qxtest::ListenOnLoopback;

using Clock = std::chrono::steady_clock;

// The link monitor's stack (src/discovery/link_monitor.h).
const size_t kMonitorStack = 128u * 1024u;
// Generous: only a hang fails it.
const auto kBound = std::chrono::seconds(30);
// The transport's store of received bytes.
const size_t kReceiveStore = 8192;

// When the server sends its burst.
enum class Moment {
    kFirstData,  // at the client's first data bytes
    kAgreed,     // once it has answered the client's three Telnet offers
};

// What the burst's commands are.
enum class Burst {
    kTheirSgaToggles,  // IAC WILL 3, IAC WONT 3, ...: each a change the client answers
    kOurSgaToggles,    // IAC DO 3, IAC DONT 3, ...: the same for the client's side
    kNewOffers,        // IAC WILL n for new n: each refused, once
};

const char* BurstName(Burst b) {
    switch (b) {
    case Burst::kTheirSgaToggles:
        return "WILL/WONT SUPPRESS-GO-AHEAD";
    case Burst::kOurSgaToggles:
        return "DO/DONT SUPPRESS-GO-AHEAD";
    case Burst::kNewOffers:
        return "WILL of new options";
    }
    return "?";
}

// The data of the burst: numbered tokens ("<000017>"), cut to len bytes.
std::string Tokens(unsigned* next, size_t len) {
    std::string out;
    while (out.size() < len) {
        char t[16];
        std::snprintf(t, sizeof t, "<%06u>", (*next)++);
        out += t;
    }
    out.resize(len);
    return out;
}

// The burst: lead bytes of data, then commands with a token after every 64
// of them, about bytes in all; *data is what a client decodes from it.
std::string MakeBurst(Burst kind, size_t lead, size_t bytes, std::string* data) {
    unsigned token = 0;
    *data = Tokens(&token, lead);
    std::string out = *data;
    for (unsigned i = 0; out.size() < bytes; ++i) {
        unsigned char verb = 0, option = 3;
        switch (kind) {
        case Burst::kTheirSgaToggles:
            verb = i % 2 == 0 ? 251 : 252;
            break;
        case Burst::kOurSgaToggles:
            verb = i % 2 == 0 ? 253 : 254;
            break;
        case Burst::kNewOffers:
            // Options 50 to 249 in turn: the client refuses each the first
            // time.
            verb = 251;
            option = static_cast<unsigned char>(50 + i % 200);
            break;
        }
        out += '\xff';
        out += static_cast<char>(verb);
        out += static_cast<char>(option);
        if (i % 64 == 63) {
            const std::string t = Tokens(&token, 8);
            out += t;
            *data += t;
        }
    }
    return out;
}

// One client, one connection: an RFC 2217 server that agrees to binary
// transmission and the COM port option and answers COM port requests until
// its moment; then the burst, as much of it as the connection takes without
// waiting, and a reset (what did not fit is dropped with it). The moment
// comes 300 ms after the connection at the earliest, so that the reset is
// not taken for a server turning a client away at once.
class BurstServer {
public:
    BurstServer(Moment moment, Burst burst, size_t lead) : m_moment(moment) {
        m_burst = MakeBurst(burst, lead, 400 * 1024, &m_data);
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        m_port = ListenOnLoopback(m_listener, 4);
        m_thread = std::thread([this] { Run(); });
    }
    ~BurstServer() {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    BurstServer(const BurstServer&) = delete;
    BurstServer& operator=(const BurstServer&) = delete;

    std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    unsigned Port() const { return m_port; }
    // The burst has gone out and the connection is reset.
    bool Done() const { return m_done; }
    // The data of the whole burst, in order.
    const std::string& Data() const { return m_data; }

private:
    static void SendRaw(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // The answer to a COM port request: its command plus 100, its value.
    static std::string ComPortAnswer(const std::string& sub) {
        std::string reply = "\xff\xfa\x2c";
        reply += static_cast<char>(static_cast<unsigned char>(sub[1]) + 100);
        for (size_t k = 2; k < sub.size(); ++k) {
            reply += sub[k];
            if (static_cast<unsigned char>(sub[k]) == 0xff) reply += sub[k];
        }
        return reply + "\xff\xf0";
    }

    void Run() {
        int fd = -1;
        while (!m_stop && fd < 0) {
            struct pollfd p = {m_listener, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) return;
        const Clock::time_point accepted = Clock::now();
        enum { kData, kIac, kVerb, kSub, kSubIac } state = kData;
        unsigned char verb = 0;
        std::string sub;
        bool moment = false;
        while (!m_stop && !moment) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            unsigned char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n && !moment; ++i) {
                const unsigned char b = buf[i];
                switch (state) {
                case kData:
                    if (b == 0xff)
                        state = kIac;
                    else
                        moment = m_moment == Moment::kFirstData;
                    break;
                case kIac:
                    state = b >= 251 ? kVerb : b == 250 ? kSub : kData;
                    verb = b;
                    sub.clear();
                    break;
                case kVerb:
                    // Binary transmission both ways, and the client's COM
                    // port option (its WILL answered with DO).
                    if ((b == 0 || b == 44) && (verb == 251 || (verb == 253 && b == 0))) {
                        const char r[3] = {'\xff', static_cast<char>(verb == 251 ? 253 : 251), static_cast<char>(b)};
                        SendRaw(fd, std::string(r, 3));
                    }
                    // The client's offers end with its WILL COM-PORT-OPTION.
                    moment = m_moment == Moment::kAgreed && verb == 251 && b == 44;
                    state = kData;
                    break;
                case kSub:
                    if (b == 0xff)
                        state = kSubIac;
                    else
                        sub += static_cast<char>(b);
                    break;
                case kSubIac:
                    if (b == 240) {
                        if (sub.size() >= 2 && static_cast<unsigned char>(sub[0]) == 44)
                            SendRaw(fd, ComPortAnswer(sub));
                        state = kData;
                    } else {
                        if (b == 0xff) sub += '\xff';
                        state = kSub;
                    }
                    break;
                }
            }
        }
        if (moment) {
            std::this_thread::sleep_until(accepted + std::chrono::milliseconds(300));
            size_t done = 0;
            while (done < m_burst.size()) {
                const ssize_t n = send(fd, m_burst.data() + done, m_burst.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            struct linger l = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        m_done = true;
    }

    const Moment m_moment;
    std::string m_burst, m_data;
    int m_listener = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_done{false}, m_stop{false};
    std::thread m_thread;
};

// Runs fn on a thread with the link monitor's stack and waits for it; false
// when it took longer than kBound.
bool OnMonitorSizedStack(std::function<void()> fn) {
    qx::ThreadHandle t = qx::StartWorkerThread(
        [](void* arg) -> unsigned {
            (*static_cast<std::function<void()>*>(arg))();
            return 0;
        },
        &fn, kMonitorStack);
    if (t == nullptr) {
        ADD_FAILURE() << "no thread";
        return false;
    }
    const Clock::time_point start = Clock::now();
    qx::WaitForThread(t);
    qx::CloseThreadHandle(t);
    return Clock::now() - start < kBound;
}

bool WaitDone(const BurstServer& server) {
    const Clock::time_point until = Clock::now() + kBound;
    while (!server.Done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return server.Done();
}

// Where got stops being the start of sent: got's length when it is.
size_t FirstDifference(const std::string& got, const std::string& sent) {
    size_t i = 0;
    while (i < got.size() && i < sent.size() && got[i] == sent[i]) ++i;
    return i;
}

// The call that meets the burst.
enum class Call {
    kRead,          // CQxSerial: Open, Write "x\r" (the moment), Read
    kSetup,         // CQxSerial: Open, then Setup
    kWrite,         // CQxSerial: Open, then Write
    kProbeAndOpen,  // CQxSerial::CheckPort leaves its connection, QX_SERIAL_Open takes it over
};

TEST(NetReentry, ABurstOfAnsweredOptionsBeforeAResetIsReceivedOnceInOrder) {
    const struct {
        Call call;
        Burst burst;
        size_t lead;  // data bytes before the commands
        const char* what;
    } rows[] = {
        {Call::kRead, Burst::kTheirSgaToggles, 0, "read"},
        {Call::kRead, Burst::kOurSgaToggles, 0, "read"},
        {Call::kRead, Burst::kNewOffers, 0, "read"},
        {Call::kSetup, Burst::kTheirSgaToggles, kReceiveStore - 1, "setup after a full store"},
        {Call::kWrite, Burst::kNewOffers, kReceiveStore - 1, "write after a full store"},
        {Call::kProbeAndOpen, Burst::kOurSgaToggles, kReceiveStore - 1, "open after a full store"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(BurstName(row.burst)) + ", " + row.what);
        BurstServer server(row.call == Call::kRead ? Moment::kFirstData : Moment::kAgreed, row.burst, row.lead);
        ASSERT_NE(server.Port(), 0u);
        const std::string name = server.Name();
        if (row.call == Call::kProbeAndOpen) {
            // Through the C interface: the open takes the check's connection
            // over, and its Setup meets the reset.
            ASSERT_EQ(CQxSerial::CheckPort(name.c_str()), CQxSerial::EPortAvailable);
            ASSERT_TRUE(WaitDone(server));
            QX_SERIAL_HANDLE h = nullptr;
            ASSERT_EQ(QX_SERIAL_CreateHandle(&h), QX_SERIAL_OK);
            QX_SERIAL_DEVICE_INFO info;
            std::memset(&info, 0, sizeof info);
            std::snprintf(info.strPortName, sizeof info.strPortName, "%s", name.c_str());
            info.enBaudrate = 115200;
            QX_SERIAL_STATUS open = QX_SERIAL_OK;
            EXPECT_TRUE(OnMonitorSizedStack([&] { open = QX_SERIAL_Open(h, &info); }));
            EXPECT_EQ(open, static_cast<QX_SERIAL_STATUS>(qxport::kErrIo));
            EXPECT_EQ(QX_SERIAL_DestroyHandle(h), QX_SERIAL_OK);
            continue;
        }
        CQxSerial port;
        ASSERT_EQ(port.Open(name.c_str()), 0);
        if (row.call == Call::kRead) {
            ASSERT_EQ(port.Write("x\r", 2), 0);
        }
        ASSERT_TRUE(WaitDone(server));
        std::vector<char> buf(64 * 1024);
        unsigned long got = 0;
        long rc = -1;
        EXPECT_TRUE(OnMonitorSizedStack([&] {
            switch (row.call) {
            case Call::kRead:
                rc = port.Read(buf.data(), static_cast<unsigned>(buf.size()), &got, nullptr, 2000);
                break;
            case Call::kSetup:
                rc = port.Setup(CQxSerial::EBaud115200);
                break;
            case Call::kWrite:
                rc = port.Write("r Width\r", 8);
                break;
            case Call::kProbeAndOpen:
                break;
            }
        }));
        if (row.call != Call::kRead) {
            EXPECT_EQ(rc, qxport::kErrIo);
            continue;
        }
        // What the connection held comes first, its reset after it.
        EXPECT_EQ(rc, 0);
        const std::string read(buf.data(), got);
        EXPECT_GT(read.size(), 0u);
        const size_t same = FirstDifference(read, server.Data());
        EXPECT_EQ(same, read.size()) << "the data read differs from the data sent at byte " << same << " of "
                                     << read.size() << ": \"" << read.substr(same, 24) << "\" for \""
                                     << server.Data().substr(same, 24) << "\"";
        got = 0;
        EXPECT_EQ(port.Read(buf.data(), static_cast<unsigned>(buf.size()), &got, nullptr, 500), qxport::kErrIo);
        EXPECT_EQ(got, 0u);
    }
}

}  // namespace
