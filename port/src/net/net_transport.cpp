// The tcp:// and rfc2217:// transports: one class, with Telnet and the COM
// port control option switched on for rfc2217. The socket calls are the
// operating system's (net_socket.h); everything here is shared.
#include "net_transport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../read_rule.h"
#include "QxSerial.h"
#include "net_socket.h"
#include "qxplatform/platform.h"
#include "telnet_codec.h"

namespace qxport {

namespace {

using net::Socket;

const unsigned long kConnectLimitMs = 3000;
const unsigned long kCheckConnectLimitMs = 2000;
const unsigned long kAgreementLimitMs = 3000;
const unsigned long kSetupLimitMs = 3000;
const unsigned long kBusyRetryMs = 500;
const unsigned kBusyRetryPauseMs = 50;
const long long kNsPerMs = 1000000;
const long long kMinCloseWatchNs = 20 * kNsPerMs;
const long long kMaxCloseWatchNs = 250 * kNsPerMs;
// A purge whose answer never comes stops dropping bytes after this long.
const long long kPurgeAnswerLimitNs = 1000 * kNsPerMs;
const unsigned long kFirstPurgeLimitMs = 500;
const size_t kMaxComPortMessage = 24;  // IAC SB, option, command, 4 value bytes all doubled, IAC SE

// COM port control commands (client to server; the server answers each with
// the command plus 100).
enum : unsigned char {
    kCpcSetBaudrate = 1,
    kCpcSetDatasize = 2,
    kCpcSetParity = 3,
    kCpcSetStopsize = 4,
    kCpcPurgeData = 12,
    kCpcServerOffset = 100,
    kParityNone = 1,
    kStopsizeOne = 1,
    kPurgeBoth = 3,
};

bool ParseUnsigned(const char* s, unsigned max, unsigned* out) {
    if (*s == '\0') return false;
    unsigned long v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + static_cast<unsigned long>(*s - '0');
        if (v > max) return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

// The address part of a name the table chose scheme's row for: the text
// after the scheme. Only the scheme's length is stepped over (the table has
// compared the prefix); nullptr for a name shorter than the scheme.
const char* AfterScheme(const char* name, const char* scheme) {
    if (name == nullptr) return nullptr;
    for (const char* s = scheme; *s != '\0'; ++s, ++name)
        if (*name == '\0') return nullptr;
    return name;
}

// The rate at which the camera last answered through each tcp:// server,
// for the process: the server's line keeps one rate, whatever a reopen asks
// for. A rate counts once an answer came at it, so a first guess that got
// no answer does not stand in the way of the right one.
//
// RatesLock guards KnownRates. It is one of the port component's three
// leaf locks (see qxserial.cpp): taken with no other of them held, held
// only to look up or note one rate, never while waiting on the socket or
// writing the diagnostic line.
qx::CriticalSection& RatesLock() {
    static qx::CriticalSection lock;
    return lock;
}
std::vector<std::pair<std::string, int>>& KnownRates() {
    static std::vector<std::pair<std::string, int>> rates;
    return rates;
}

int KnownRate(const std::string& key) {
    qx::LockGuard guard(RatesLock());
    for (const std::pair<std::string, int>& r : KnownRates())
        if (r.first == key) return r.second;
    return 0;
}

void NoteKnownRate(const std::string& key, int baud) {
    qx::LockGuard guard(RatesLock());
    for (std::pair<std::string, int>& r : KnownRates()) {
        if (r.first == key) {
            r.second = baud;
            return;
        }
    }
    try {
        KnownRates().emplace_back(key, baud);
    } catch (...) {
        // Without room the rate is not remembered: a later Setup is let through.
    }
}

// How long to watch a new connection for the server closing it at once, the
// way ser2net and terminal servers turn away a second client: about twice
// the time the connection took, since the server's goodbye needs one more
// trip.
long long CloseWatchNs(long long connectNs) {
    long long ns = 2 * connectNs + kMinCloseWatchNs;
    return ns < kMaxCloseWatchNs ? ns : kMaxCloseWatchNs;
}

class NetTransport final : public Transport, private ByteSource, private net::TelnetCommands {
public:
    // A transport of the table's row for scheme: rfc2217 for
    // "rfc2217://", else "tcp://". Open is given names that begin with it.
    NetTransport(const char* scheme, bool rfc2217) : m_scheme(scheme), m_rfc2217(rfc2217) {}
    ~NetTransport() override { Close(); }

    long Open(const char* name) override;
    long Setup(int baud) override;
    long Purge() override;
    long Write(const void* data, unsigned int len) override;
    long Read(void* buf, unsigned int cap, unsigned long* got, unsigned long timeoutMs) override;
    long Close() override;
    long LastError() const override { return m_lastError.load(std::memory_order_relaxed); }
    // From the second thread: the connection is shut down, which ends the
    // owner's wait at once; the owner's Reads then answer kErrCancelled.
    void AbortReads() override {
        m_aborted.store(true);
        net::ShutdownSocket(m_sock);
    }

private:
    long Fail(long err) {
        m_lastError.store(err, std::memory_order_relaxed);
        return err;
    }
    long OpenOnce(unsigned long timeoutMs);
    void Disconnect();
    // Receives once (waiting at most waitNs) into the pending bytes, Telnet
    // undone; *received says whether anything came. Returns 0 or the
    // connection's error, which stays latched.
    long Pump(long long waitNs, bool* received);
    // Pumps until done() or the deadline; 0, kErrTimedOut or the error.
    template <class Done>
    long PumpUntil(Done done, long long deadline);
    long SendControl(const unsigned char* bytes, size_t len);
    long SendOption(unsigned char verb, unsigned char option);
    // A COM port control message (at most kMaxComPortMessage bytes) into
    // out; its length.
    static size_t ComPortMessage(unsigned char command, const unsigned char* value, size_t len, unsigned char* out);
    long SendComPort(unsigned char command, const unsigned char* value, size_t len);
    // The purge request Purge left for the next write, into out (room for
    // kMaxComPortMessage), counted as sent; 0 when none waits.
    size_t TakeQueuedPurge(unsigned char* out);

    long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) override;
    void OnOption(unsigned char verb, unsigned char option) override;
    void OnSubnegotiation(const unsigned char* bytes, size_t len) override;

    const char* const m_scheme;  // the row's prefix, which the names given to Open begin with
    const bool m_rfc2217;
    NetPortName m_name;
    std::string m_key;             // "host:port", for the tcp:// rate memory
    int m_baud = 0;                // the rate of the last Setup
    bool m_rateConfirmed = false;  // (tcp) an answer came at m_baud and was noted
    Socket m_sock = net::kNoSocket;
    long m_sockError = 0;  // latched once the connection broke
    long m_pendingError = 0;
    AnswerWatch m_watch;
    std::atomic<long> m_lastError{0};
    std::atomic<bool> m_aborted{false};  // AbortReads was called

    // Bytes received and not yet handed out.
    unsigned char m_pending[8192];
    size_t m_pendingHead = 0, m_pendingTail = 0;

    // Telnet state (rfc2217 only).
    net::TelnetDecoder m_decoder;
    bool m_weBinary = false, m_theyBinary = false;  // agreed binary transmission each way
    bool m_comPort = false, m_comPortRefused = false;
    bool m_sgaUs = false, m_sgaThem = false;
    bool m_lineClean = false;        // the last exchange ended in a complete answer, nothing after it
    bool m_purgeQueued = false;      // Purge asked for the server's purge: it leaves with the next write
    bool m_purgeAnswered = false;    // the server has answered a purge request on this connection
    bool m_purgeUnanswered = false;  // it left one unanswered: it is not asked again
    int m_purgesAwaited = 0;
    long long m_purgeSentNs = 0;
    // Answers to the last Setup's four requests; -1 until each comes.
    long m_answerBaud = -1;
    int m_answerDatasize = -1, m_answerParity = -1, m_answerStopsize = -1;
};

long NetTransport::Open(const char* name) {
    if (m_sock != net::kNoSocket) return Fail(kErrBusy);
    const char* address = AfterScheme(name, m_scheme);
    if (address == nullptr || !ParseNetAddress(address, &m_name)) return Fail(kErrNoDevice);
    m_name.rfc2217 = m_rfc2217;
    m_key = std::string(m_name.host) + ":" + std::to_string(m_name.port);
    const long long start = MonotonicNs();
    for (;;) {
        long rc = OpenOnce(kConnectLimitMs);
        if (rc != kErrBusy || MonotonicNs() - start >= static_cast<long long>(kBusyRetryMs) * kNsPerMs)
            return rc == 0 ? 0 : Fail(rc);
        qx::SleepMs(kBusyRetryPauseMs);
    }
}

long NetTransport::OpenOnce(unsigned long timeoutMs) {
    Disconnect();
    long long connectNs = 0;
    long rc = net::Connect(m_name.host, m_name.port, timeoutMs, &m_sock, &connectNs);
    if (rc != 0) return rc;
    const long long start = MonotonicNs();
    if (m_name.rfc2217) {
        rc = SendOption(net::kTelnetWill, net::kOptBinary);
        if (rc == 0) rc = SendOption(net::kTelnetDo, net::kOptBinary);
        if (rc == 0) rc = SendOption(net::kTelnetWill, net::kOptComPort);
        if (rc == 0)
            rc = PumpUntil([this] { return (m_comPort && m_weBinary && m_theyBinary) || m_comPortRefused; },
                           start + static_cast<long long>(kAgreementLimitMs) * kNsPerMs);
        if (rc == 0 && m_comPortRefused) rc = kErrNotSerial;
        // A Telnet server that agreed to binary transmission but never
        // answered the COM port option (ser2net's plain Telnet accepter)
        // talks Telnet, not RFC 2217.
        if (rc == kErrTimedOut && m_weBinary && m_theyBinary && !m_comPort) rc = kErrNotSerial;
    }
    // A server that turns the client away closes right after its greeting;
    // one that stays is taken.
    if (rc == 0) {
        rc = PumpUntil([] { return false; }, MonotonicNs() + CloseWatchNs(connectNs));
        if (rc == kErrTimedOut) rc = 0;
    }
    // A close while opening is how a server turns away a second client
    // (ser2net writes "Port already in use" and closes; the text itself may
    // be lost to the reset that follows, so it is not looked for).
    if (rc == kErrIo) rc = kErrBusy;
    if (rc != 0) Disconnect();
    return rc;
}

void NetTransport::Disconnect() {
    net::CloseSocket(m_sock);
    m_sock = net::kNoSocket;
    m_sockError = 0;
    m_pendingError = 0;
    m_pendingHead = m_pendingTail = 0;
    m_decoder.Reset();
    m_weBinary = m_theyBinary = m_comPort = m_comPortRefused = m_sgaUs = m_sgaThem = false;
    m_lineClean = false;
    m_purgeQueued = false;
    m_purgeAnswered = m_purgeUnanswered = false;
    m_purgesAwaited = 0;
    m_watch.Reset();
}

long NetTransport::Close() {
    Disconnect();
    return 0;
}

long NetTransport::Pump(long long waitNs, bool* received) {
    *received = false;
    if (m_sockError != 0) return m_sockError;
    bool ready = false;
    long rc = net::WaitReadable(m_sock, waitNs, &ready);
    if (rc != 0 || !ready) return rc;
    // What is received is never more than the room left: a Telnet decode
    // only shrinks it. A full store (nobody reads) drops what it holds.
    if (m_pendingHead > 0) {
        std::memmove(m_pending, m_pending + m_pendingHead, m_pendingTail - m_pendingHead);
        m_pendingTail -= m_pendingHead;
        m_pendingHead = 0;
    }
    if (m_pendingTail == sizeof m_pending) m_pendingTail = 0;
    unsigned char raw[sizeof m_pending];
    size_t n = 0;
    rc = net::Receive(m_sock, raw, sizeof m_pending - m_pendingTail, &n);
    if (rc != 0) {
        m_sockError = rc;
        return rc;
    }
    *received = n > 0;
    if (!m_name.rfc2217) {
        std::memcpy(m_pending + m_pendingTail, raw, n);
        m_pendingTail += n;
        return 0;
    }
    // Data decoded while a purge is awaited left the server before the
    // purge did: it is dropped. The answer may come in the middle of these
    // bytes, so they are decoded one at a time until it has.
    for (size_t i = 0; i < n; ++i) {
        if (m_purgesAwaited > 0 && MonotonicNs() - m_purgeSentNs >= kPurgeAnswerLimitNs) m_purgesAwaited = 0;
        if (m_purgesAwaited == 0) {
            m_pendingTail += m_decoder.Feed(raw + i, n - i, m_pending + m_pendingTail, *this);
            break;
        }
        unsigned char stale = 0;
        m_decoder.Feed(raw + i, 1, &stale, *this);
    }
    return 0;
}

template <class Done>
long NetTransport::PumpUntil(Done done, long long deadline) {
    while (!done()) {
        const long long left = deadline - MonotonicNs();
        if (left <= 0) return kErrTimedOut;
        bool received = false;
        long rc = Pump(left, &received);
        if (rc != 0) return rc;
    }
    return 0;
}

long NetTransport::SendControl(const unsigned char* bytes, size_t len) {
    if (m_sockError != 0) return m_sockError;
    long rc = net::SendAll(m_sock, bytes, len);
    if (rc != 0) m_sockError = rc;
    return rc;
}

long NetTransport::SendOption(unsigned char verb, unsigned char option) {
    const unsigned char cmd[3] = {net::kTelnetIac, verb, option};
    return SendControl(cmd, sizeof cmd);
}

size_t NetTransport::ComPortMessage(unsigned char command, const unsigned char* value, size_t len, unsigned char* out) {
    unsigned char body[8];
    body[0] = net::kOptComPort;
    body[1] = command;
    std::memcpy(body + 2, value, len);
    size_t n = 0;
    out[n++] = net::kTelnetIac;
    out[n++] = net::kTelnetSb;
    n += net::TelnetEscape(body, 2 + len, out + n);
    out[n++] = net::kTelnetIac;
    out[n++] = net::kTelnetSe;
    return n;
}

long NetTransport::SendComPort(unsigned char command, const unsigned char* value, size_t len) {
    unsigned char msg[kMaxComPortMessage];
    return SendControl(msg, ComPortMessage(command, value, len, msg));
}

size_t NetTransport::TakeQueuedPurge(unsigned char* out) {
    if (!m_purgeQueued) return 0;
    m_purgeQueued = false;
    ++m_purgesAwaited;
    m_purgeSentNs = MonotonicNs();
    const unsigned char both = kPurgeBoth;
    return ComPortMessage(kCpcPurgeData, &both, 1, out);
}

// The options this client takes: binary transmission and suppressed
// go-ahead both ways, and the COM port option on its own side. Everything
// else is refused. A request answers only a change, so agreements do not
// echo back and forth (RFC 854).
void NetTransport::OnOption(unsigned char verb, unsigned char option) {
    const bool them = verb == net::kTelnetWill || verb == net::kTelnetWont;
    const bool on = verb == net::kTelnetWill || verb == net::kTelnetDo;
    bool* state = nullptr;
    if (option == net::kOptBinary) state = them ? &m_theyBinary : &m_weBinary;
    if (option == net::kOptSuppressGoAhead) state = them ? &m_sgaThem : &m_sgaUs;
    if (option == net::kOptComPort && !them) state = &m_comPort;
    if (state == nullptr) {
        if (on) SendOption(them ? net::kTelnetDont : net::kTelnetWont, option);
        return;
    }
    if (*state == on) return;
    *state = on;
    if (option == net::kOptComPort) {
        // We offered it at the start: a DO agrees, a DONT refuses.
        if (!on) m_comPortRefused = true;
        return;
    }
    if (option == net::kOptBinary && on) return;  // we asked for it at the start
    if (them)
        SendOption(on ? net::kTelnetDo : net::kTelnetDont, option);
    else
        SendOption(on ? net::kTelnetWill : net::kTelnetWont, option);
}

void NetTransport::OnSubnegotiation(const unsigned char* bytes, size_t len) {
    if (len < 2 || bytes[0] != net::kOptComPort) return;
    const unsigned char command = bytes[1];
    const unsigned char* value = bytes + 2;
    const size_t valueLen = len - 2;
    switch (command) {
    case kCpcServerOffset + kCpcSetBaudrate:
        if (valueLen >= 4)
            m_answerBaud = static_cast<long>((static_cast<unsigned long>(value[0]) << 24) |
                                             (static_cast<unsigned long>(value[1]) << 16) |
                                             (static_cast<unsigned long>(value[2]) << 8) | value[3]);
        break;
    case kCpcServerOffset + kCpcSetDatasize:
        if (valueLen >= 1) m_answerDatasize = value[0];
        break;
    case kCpcServerOffset + kCpcSetParity:
        if (valueLen >= 1) m_answerParity = value[0];
        break;
    case kCpcServerOffset + kCpcSetStopsize:
        if (valueLen >= 1) m_answerStopsize = value[0];
        break;
    case kCpcServerOffset + kCpcPurgeData:
        if (m_purgesAwaited > 0) --m_purgesAwaited;
        m_purgeAnswered = true;
        break;
    default:
        // Line and modem state notices: this client asked for none and
        // needs none.
        break;
    }
}

long NetTransport::Setup(int baud) {
    if (m_sock == net::kNoSocket) return Fail(kErrBadState);
    if (baud <= 0) return Fail(kErrInvalid);
    if (!m_name.rfc2217) {
        const int known = KnownRate(m_key);
        if (known != 0 && known != baud) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "[QxSerial] tcp://%s: the camera answered at %d through this server; a raw TCP port "
                          "cannot change the server's rate to %d (use rfc2217://)\r\n",
                          m_key.c_str(), known, baud);
            qx::WriteDebugOutput(line);
            return Fail(kErrInvalid);
        }
        m_baud = baud;
        m_rateConfirmed = false;
        return 0;
    }

    m_lineClean = false;
    unsigned char purge[kMaxComPortMessage];
    const size_t purgeLen = TakeQueuedPurge(purge);
    if (purgeLen > 0 && SendControl(purge, purgeLen) != 0) return Fail(m_sockError);
    m_answerBaud = -1;
    m_answerDatasize = m_answerParity = m_answerStopsize = -1;
    const unsigned long rate = static_cast<unsigned long>(baud);
    const unsigned char rateBytes[4] = {static_cast<unsigned char>(rate >> 24), static_cast<unsigned char>(rate >> 16),
                                        static_cast<unsigned char>(rate >> 8), static_cast<unsigned char>(rate)};
    const unsigned char eight = 8, none = kParityNone, one = kStopsizeOne;
    long rc = SendComPort(kCpcSetBaudrate, rateBytes, sizeof rateBytes);
    if (rc == 0) rc = SendComPort(kCpcSetDatasize, &eight, 1);
    if (rc == 0) rc = SendComPort(kCpcSetParity, &none, 1);
    if (rc == 0) rc = SendComPort(kCpcSetStopsize, &one, 1);
    if (rc == 0)
        rc = PumpUntil(
            [this] {
                return m_answerBaud >= 0 && m_answerDatasize >= 0 && m_answerParity >= 0 && m_answerStopsize >= 0;
            },
            MonotonicNs() + static_cast<long long>(kSetupLimitMs) * kNsPerMs);
    if (rc != 0) return Fail(rc);
    if (m_answerBaud != baud || m_answerDatasize != 8 || m_answerParity != kParityNone ||
        m_answerStopsize != kStopsizeOne)
        return Fail(kErrInvalid);
    return 0;
}

long NetTransport::Purge() {
    if (m_sock == net::kNoSocket) return Fail(kErrBadState);
    m_watch.Reset();
    if (m_sockError != 0) return Fail(m_sockError);
    // What has arrived is dropped; Telnet commands in it are still heard.
    // A server that never stops sending is left after a bounded number of
    // receives.
    bool dropped = m_pendingTail > m_pendingHead;
    m_pendingHead = m_pendingTail = 0;
    for (int i = 0; i < 64; ++i) {
        bool received = false;
        long rc = Pump(0, &received);
        dropped = dropped || m_pendingTail > 0;
        m_pendingHead = m_pendingTail = 0;
        if (rc != 0) return Fail(rc);
        if (!received) break;
    }
    // The server is asked to purge its line whenever it may hold stale
    // bytes: before the first exchange, after one that did not end in a
    // complete answer, or when stale bytes had arrived here. After a clean
    // exchange it holds none of it, and its purge reply, travelling alone
    // ahead of the next answer, would cost a round trip (with ser2net's
    // default Nagle, 40 ms). The request goes out in one segment with the
    // command that follows, and the bytes before its answer are dropped.
    // Until the server has answered one, it is not trusted to: the first
    // request is sent and waited for here, and a server that leaves it
    // unanswered is not asked again, so that its answers are never dropped
    // while waiting for a purge answer that does not come.
    if (!m_name.rfc2217 || (m_lineClean && !dropped) || m_purgeUnanswered) return 0;
    if (m_purgeAnswered) {
        m_purgeQueued = true;
        return 0;
    }
    unsigned char msg[kMaxComPortMessage];
    m_purgeQueued = true;
    long rc = SendControl(msg, TakeQueuedPurge(msg));
    if (rc == 0)
        rc = PumpUntil([this] { return m_purgesAwaited == 0; },
                       MonotonicNs() + static_cast<long long>(kFirstPurgeLimitMs) * kNsPerMs);
    m_pendingHead = m_pendingTail = 0;
    if (rc == kErrTimedOut) {
        m_purgeUnanswered = true;
        m_purgesAwaited = 0;
        return Fail(rc);
    }
    return rc == 0 ? 0 : Fail(rc);
}

long NetTransport::Write(const void* data, unsigned int len) {
    if (m_sock == net::kNoSocket) return Fail(kErrBadState);
    m_watch.Begin(data, data != nullptr ? len : 0);
    m_lineClean = false;
    if (len == 0) return 0;
    if (data == nullptr) return Fail(kErrInvalid);
    long rc;
    if (!m_name.rfc2217) {
        rc = SendControl(static_cast<const unsigned char*>(data), len);
    } else {
        // Commands are short; a long write goes out in escaped chunks.
        const unsigned char* p = static_cast<const unsigned char*>(data);
        unsigned char chunk[kMaxComPortMessage + 2 * 1024];
        rc = 0;
        for (size_t done = 0; rc == 0 && done < len;) {
            const size_t n = len - done < 1024 ? len - done : 1024;
            size_t k = TakeQueuedPurge(chunk);
            k += net::TelnetEscape(p + done, n, chunk + k);
            rc = SendControl(chunk, k);
            done += n;
        }
    }
    return rc == 0 ? 0 : Fail(rc);
}

long NetTransport::Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) {
    *count = 0;
    const long long deadline = MonotonicNs() + waitNs;
    for (;;) {
        if (m_pendingTail > m_pendingHead) {
            size_t n = m_pendingTail - m_pendingHead;
            if (n > cap) n = cap;
            std::memcpy(buf, m_pending + m_pendingHead, n);
            m_pendingHead += n;
            if (m_pendingHead == m_pendingTail) m_pendingHead = m_pendingTail = 0;
            *count = n;
            return 0;
        }
        const long long left = deadline - MonotonicNs();
        bool received = false;
        long rc = Pump(left > 0 ? left : 0, &received);
        if (rc != 0) return rc;
        // Telnet commands alone leave nothing to hand out: go on waiting.
        if (m_pendingTail == m_pendingHead && MonotonicNs() >= deadline) return 0;
    }
}

long NetTransport::Read(void* buf, unsigned int cap, unsigned long* got, unsigned long timeoutMs) {
    unsigned long unused = 0;
    if (got == nullptr) got = &unused;
    *got = 0;
    if (m_sock == net::kNoSocket) return Fail(kErrBadState);
    if (cap == 0) return 0;
    if (buf == nullptr) return Fail(kErrInvalid);
    if (m_aborted.load()) return Fail(kErrCancelled);
    if (m_pendingError != 0) {
        long err = m_pendingError;
        m_pendingError = 0;
        return Fail(err);
    }
    ReadTiming timing;  // no settle: a TCP stream has no line timing of its own
    size_t have = 0;
    long rc =
        ReadAnswer(*this, m_watch, timing, static_cast<unsigned char*>(buf), cap, &have, timeoutMs, &m_pendingError);
    // An aborted Read ends on the shut-down connection: it was stopped, not
    // lost.
    if (m_aborted.load()) {
        m_pendingError = 0;
        return Fail(kErrCancelled);
    }
    if (rc != 0) {
        m_lineClean = false;
        return Fail(rc);
    }
    m_lineClean = have > 0 && m_watch.Complete() && m_pendingError == 0;
    if (m_lineClean && !m_name.rfc2217 && !m_rateConfirmed && m_baud > 0) {
        NoteKnownRate(m_key, m_baud);
        m_rateConfirmed = true;
    }
    *got = static_cast<unsigned long>(have);
    return 0;
}

}  // namespace

bool ParseNetAddress(const char* address, NetPortName* out) {
    const char* rest = address;
    const char* hostEnd;
    const char* colon;
    if (*rest == '[') {
        ++rest;
        hostEnd = std::strchr(rest, ']');
        if (hostEnd == nullptr || hostEnd[1] != ':') return false;
        colon = hostEnd + 1;
    } else {
        colon = std::strrchr(rest, ':');
        if (colon == nullptr) return false;
        hostEnd = colon;
        // An IPv6 address needs its brackets: its colons would be ambiguous.
        if (std::memchr(rest, ':', static_cast<size_t>(hostEnd - rest)) != nullptr) return false;
    }
    const size_t hostLen = static_cast<size_t>(hostEnd - rest);
    unsigned port = 0;
    if (hostLen == 0 || hostLen >= sizeof out->host) return false;
    if (!ParseUnsigned(colon + 1, 65535, &port) || port == 0) return false;
    std::memcpy(out->host, rest, hostLen);
    out->host[hostLen] = '\0';
    out->port = port;
    return true;
}

bool ParseNetPortName(const char* name, NetPortName* out) {
    NetPortName parsed;
    if (std::strncmp(name, kTcpPrefix, sizeof kTcpPrefix - 1) == 0) {
        name += sizeof kTcpPrefix - 1;
    } else if (std::strncmp(name, kRfc2217Prefix, sizeof kRfc2217Prefix - 1) == 0) {
        name += sizeof kRfc2217Prefix - 1;
        parsed.rfc2217 = true;
    } else {
        return false;
    }
    if (!ParseNetAddress(name, &parsed)) return false;
    *out = parsed;
    return true;
}

Transport* CreateTcpTransport() { return new (std::nothrow) NetTransport(kTcpPrefix, false); }
Transport* CreateRfc2217Transport() { return new (std::nothrow) NetTransport(kRfc2217Prefix, true); }

namespace {

int CheckNetPortOnce(const NetPortName& parsed) {
    Socket s = net::kNoSocket;
    long long connectNs = 0;
    long rc = net::Connect(parsed.host, parsed.port, kCheckConnectLimitMs, &s, &connectNs);
    if (rc == kErrNoDevice || rc == kErrRefused || rc == kErrTimedOut) return CQxSerial::EPortNotAvailable;
    if (rc != 0) return CQxSerial::EPortUnknownError;
    // Watch for the close that turns a second client away; whatever the
    // server says meanwhile (its Telnet offers, its "in use" text) is read
    // and dropped.
    int answer = CQxSerial::EPortAvailable;
    const long long deadline = MonotonicNs() + CloseWatchNs(connectNs);
    for (;;) {
        const long long left = deadline - MonotonicNs();
        if (left <= 0) break;
        bool ready = false;
        if (net::WaitReadable(s, left, &ready) != 0) {
            answer = CQxSerial::EPortUnknownError;
            break;
        }
        if (!ready) break;
        unsigned char scrap[512];
        size_t n = 0;
        rc = net::Receive(s, scrap, sizeof scrap, &n);
        if (rc == kErrIo) {
            answer = CQxSerial::EPortInUse;
            break;
        }
        if (rc != 0) {
            answer = CQxSerial::EPortUnknownError;
            break;
        }
    }
    net::CloseSocket(s);
    return answer;
}

// The port check of both rows: scheme is the row's prefix, which name
// begins with.
int CheckNetPort(const char* name, const char* scheme) {
    NetPortName parsed;
    const char* address = AfterScheme(name, scheme);
    if (address == nullptr || !ParseNetAddress(address, &parsed)) return CQxSerial::EPortNotAvailable;
    // A server may still be ending the previous client's connection (ours,
    // a moment ago): busy is believed only after a short while.
    const long long start = MonotonicNs();
    for (;;) {
        int answer = CheckNetPortOnce(parsed);
        if (answer != CQxSerial::EPortInUse || MonotonicNs() - start >= static_cast<long long>(kBusyRetryMs) * kNsPerMs)
            return answer;
        qx::SleepMs(kBusyRetryPauseMs);
    }
}

}  // namespace

int CheckTcpPort(const char* name) { return CheckNetPort(name, kTcpPrefix); }
int CheckRfc2217Port(const char* name) { return CheckNetPort(name, kRfc2217Prefix); }

}  // namespace qxport
