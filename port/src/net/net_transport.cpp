// The tcp:// and rfc2217:// transports: one class, with Telnet and the COM
// port control option switched on for rfc2217. The socket calls are the
// operating system's (net_socket.h); everything here is shared.
#include "net_transport.h"

#include <atomic>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "QxSerial.h"
#include "net_socket.h"
#include "qxplatform/platform.h"
#include "read_rule.h"
#include "telnet_codec.h"

namespace qxport {

namespace {

using net::Socket;

const unsigned long kConnectLimitMs = 3000;
const unsigned long kAgreementLimitMs = 3000;
const unsigned long kSetupLimitMs = 3000;
const long long kNsPerMs = 1000000;
// A busy answer is tried again for this long: a server may still be ending
// the previous client's connection. A server whose answers take a while to
// come back has the window stretched by twice the time its answer took (see
// Connect).
const long long kBusyRetryNs = 500 * kNsPerMs;
// ... and, when this process itself left the same server a moment ago, until
// this long after it left: some servers free a line a second after its
// client has gone.
const long long kAfterOwnLeaveNs = 2000 * kNsPerMs;
const unsigned kBusyRetryPauseMs = 50;
// How long a new connection is watched for the server closing it at once
// (the way ser2net turns away a second client): twice the connection's time
// plus this, at most kMaxCloseWatchNs. A close that comes later, before the
// first answer, is still told as such (see Link::fresh).
const long long kMinCloseWatchNs = 1 * kNsPerMs;
const long long kMaxCloseWatchNs = 250 * kNsPerMs;
// A server that turned this process away after that watch (a loaded
// machine, a server slow to refuse) has its new connections watched for
// kMaxCloseWatchNs, for this long after.
const long long kLateRefusalNoteNs = 10000 * kNsPerMs;
// How long a purge request's answer is waited for; a server that lets it
// pass is not asked again on that connection.
const long long kPurgeAnswerLimitNs = 500 * kNsPerMs;
// How long the connection (or the outcome) of a port check waits for the
// open that follows it.
const long long kCheckHandoffNs = 1000 * kNsPerMs;
// How many receives read what a server said before a failed send.
const int kMaxReadsAfterClose = 8;
// A send that moves no byte for this long fails, whatever its own bound: the
// server has stopped taking bytes.
const long long kSendStallNs = 5000 * kNsPerMs;
// How long each wait of a send is, so that a stall is noticed in time.
const long long kSendSliceNs = 1000 * kNsPerMs;
// The longest name the library's device record holds (63 characters and
// its terminating zero): a longer network name is malformed, refused
// before anything connects.
const size_t kMaxNameLength = 63;
// What one receive takes at most, and the room for the Telnet answers its
// decode can decide: one three-byte answer per option command, and a
// command needs three bytes of its own except the first, which may have
// begun in the receive before.
const size_t kReceiveStore = 8192;
const size_t kReplyRoom = kReceiveStore + 3;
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

// A byte a host name may hold: letters, digits, '-', '.', '_'. Everything
// else (control bytes, blanks, '%', '/', bytes above 0x7F) would reach the
// resolver as it is.
bool HostNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The text of a bracketed IPv6 address: hex digits, ':' (at least one) and
// '.' (an embedded IPv4 address), and after one '%' a zone of host-name
// bytes.
bool Ipv6Text(const char* s, size_t len) {
    bool zone = false, colon = false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (zone) {
            if (!HostNameByte(c)) return false;
        } else if (c == '%') {
            if (!colon || i + 1 == len) return false;
            zone = true;
        } else if (c == ':') {
            colon = true;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.')) {
            return false;
        }
    }
    return colon;
}

long long WriteBoundNs(size_t bytes, int baud) {
    if (baud <= 0) baud = 9600;
    // Twice the bytes' time on the line (10 bits a byte) plus 2 s, as for a
    // serial port.
    const long long wireNs = static_cast<long long>(bytes) * 10LL * 1000000000LL / baud;
    return 2 * wireNs + 2000LL * kNsPerMs;
}

// The key under which the process-wide notes below keep a server.
std::string ServerKey(bool rfc2217, const NetPortName& name) {
    return std::string(rfc2217 ? "rfc2217:" : "tcp:") + name.host + ":" + std::to_string(name.port);
}

// One connection's state: the socket, what has been received and not handed
// out, and the Telnet agreement. A plain value, so that a port check can
// hand its connection to the open that follows.
struct Link {
    Socket sock = net::kNoSocket;
    long sockError = 0;         // latched once the connection broke
    long long startedNs = 0;    // when the connection was begun
    long long connectedNs = 0;  // when the connection was made
    long long heardNs = 0;      // when the server was first heard: its first bytes, or its close
    // No complete answer has come through this connection yet: the server
    // closing it now is how it turns a client away (busy, or a device it
    // cannot open), not a line that broke.
    bool fresh = true;
    bool served = false;       // the open took it: leaving it may keep the server busy a while
    unsigned char first[128];  // the first data bytes while fresh
    size_t firstLen = 0;

    // Bytes received and not yet handed out.
    unsigned char pending[kReceiveStore];
    size_t pendingHead = 0, pendingTail = 0;
    // Telnet answers the last decode decided on, sent once it has returned.
    unsigned char replies[kReplyRoom];
    size_t replyLen = 0;

    // Telnet state (rfc2217 only).
    net::TelnetDecoder decoder;
    bool weBinary = false, theyBinary = false;  // agreed binary transmission each way
    bool comPort = false, comPortRefused = false;
    bool comPortThem = false;      // the server offered the COM port option itself (its agreement)
    bool comPortMirrored = false;  // our own three offers came back as the first commands: an echo, no Telnet
    unsigned optionsHeard = 0;     // option commands received, up to 3
    unsigned offersMirrored = 0;   // how many of the first three were our own offers, in their order
    bool telnetHeard = false;      // any Telnet command came
    bool sgaUs = false, sgaThem = false;
    std::bitset<256> refusedThem, refusedUs;  // options refused once: never answered again
    bool lineClean = false;                   // the last exchange ended in a complete answer, nothing after it
    bool purgeUnanswered = false;             // a purge request went unanswered: it is not asked again
    int purgesAwaited = 0;
    // Answers to the last Setup's four requests; -1 until each comes.
    long answerBaud = -1;
    int answerDatasize = -1, answerParity = -1, answerStopsize = -1;
};

// Closes a link's socket and deletes the link.
void DropLink(Link* link) {
    if (link == nullptr) return;
    net::CloseSocket(link->sock);
    delete link;
}

// The process-wide notes of the network rows, each guarded by NetNotesLock,
// one of the port component's leaf locks (see qxserial.cpp): taken with no
// other of them held, held only to look up or change an entry, never while
// waiting on a socket.
//   - The handoff: the connection (or the failed outcome) of the last port
//     check, for the open of the same name that follows at once, and the
//     thread that closes its connection when no open has taken it in time.
//   - The leaves: when this process last closed a connection to each
//     server, and when each last turned it away after the watch of a new
//     connection.
// The lock and the handoff are never destroyed: the closing thread may still
// wait while the process ends.
qx::CriticalSection& NetNotesLock() {
    static qx::CriticalSection* lock = new qx::CriticalSection;
    return *lock;
}

struct Handoff {
    std::string key;   // empty when none waits
    long outcome = 0;  // 0: link holds the connection; else the open's error
    long long madeNs = 0;
    Link* link = nullptr;
};
Handoff& TheHandoff() {
    static Handoff* h = new Handoff;
    return *h;
}

// The thread that closes a port check's connection no open took: it runs
// while a connection waits in the handoff, closes it once kCheckHandoffNs
// have passed since the check, and ends; an open that takes the connection
// wakes it, and it ends at once. At most one runs.
struct HandoffCloser {
    bool running = false;  // guarded by NetNotesLock
    qx::StopEvent wake;    // set when the handoff changes
};
HandoffCloser& TheCloser() {
    static HandoffCloser* c = new HandoffCloser;
    return *c;
}
const size_t kCloserStackBytes = 64 * 1024;

unsigned CloseUntakenHandoff(void*) {
    HandoffCloser& closer = TheCloser();
    for (;;) {
        Link* stale = nullptr;
        long long waitNs = 0;
        {
            qx::LockGuard guard(NetNotesLock());
            Handoff& h = TheHandoff();
            if (h.link == nullptr) {
                closer.running = false;
                return 0;
            }
            waitNs = h.madeNs + kCheckHandoffNs - MonotonicNs();
            if (waitNs <= 0) {
                stale = h.link;
                h = Handoff();
                closer.running = false;
            } else {
                closer.wake.Reset();
            }
        }
        if (stale != nullptr) {
            DropLink(stale);
            return 0;
        }
        closer.wake.Wait(static_cast<unsigned>(waitNs / kNsPerMs) + 1);
    }
}

// Starts the closing thread unless one runs. Without a thread the
// connection waits for the next network port check or open, as the stale
// handoff it then is.
void WatchHandoff() {
    HandoffCloser& closer = TheCloser();
    {
        qx::LockGuard guard(NetNotesLock());
        if (closer.running) return;
        closer.running = true;
    }
    qx::ThreadHandle t = qx::StartWorkerThread(CloseUntakenHandoff, nullptr, kCloserStackBytes);
    if (t != nullptr) {
        qx::CloseThreadHandle(t);
        return;
    }
    qx::LockGuard guard(NetNotesLock());
    closer.running = false;
}

struct Leave {
    std::string key;
    long long atNs = 0;      // when this process last closed a served connection to it
    long long lateAtNs = 0;  // when it last turned this process away after the watch
};
const size_t kMaxLeaves = 16;
Leave* Leaves() {
    static Leave leaves[kMaxLeaves];
    return leaves;
}

// Takes the handoff out when it is stale (or, with key, when it is for
// another server): the caller closes what it returns, outside the lock.
Link* TakeStaleHandoff(const std::string* key) {
    qx::LockGuard guard(NetNotesLock());
    Handoff& h = TheHandoff();
    if (h.key.empty()) return nullptr;
    if ((key == nullptr || h.key == *key) && MonotonicNs() - h.madeNs < kCheckHandoffNs) return nullptr;
    Link* link = h.link;
    h = Handoff();
    TheCloser().wake.Set();
    return link;
}

// Leaves a port check's outcome for the open that follows: the link (owned
// from then on by the handoff) or an error. An older one is returned for
// the caller to close.
Link* PutHandoff(const std::string& key, long outcome, Link* link) {
    Link* old;
    {
        qx::LockGuard guard(NetNotesLock());
        Handoff& h = TheHandoff();
        old = h.link;
        h.key = key;
        h.outcome = outcome;
        h.madeNs = MonotonicNs();
        h.link = link;
        TheCloser().wake.Set();
    }
    if (link != nullptr) WatchHandoff();
    return old;
}

// The outcome a port check left for key within the last kCheckHandoffNs:
// true with *outcome (0 with *link owned by the caller, or an error); false
// when none waits.
bool TakeHandoff(const std::string& key, long* outcome, Link** link) {
    qx::LockGuard guard(NetNotesLock());
    Handoff& h = TheHandoff();
    if (h.key != key || MonotonicNs() - h.madeNs >= kCheckHandoffNs) return false;
    *outcome = h.outcome;
    *link = h.link;
    h = Handoff();
    TheCloser().wake.Set();
    return true;
}

// The note of key's server, made in the oldest note's place when there is
// none; nullptr without memory. Called with NetNotesLock held.
Leave* NoteOf(const std::string& key) {
    Leave* leaves = Leaves();
    auto newest = [](const Leave& l) { return l.atNs > l.lateAtNs ? l.atNs : l.lateAtNs; };
    size_t slot = 0;
    for (size_t i = 0; i < kMaxLeaves; ++i) {
        if (leaves[i].key == key) return &leaves[i];
        if (newest(leaves[i]) < newest(leaves[slot])) slot = i;
    }
    try {
        leaves[slot].key = key;
    } catch (...) {
        // Without memory nothing is noted: a busy answer is then retried for
        // the shorter time only, a new connection watched for the shorter
        // time.
        leaves[slot] = Leave();
        return nullptr;
    }
    leaves[slot].atNs = leaves[slot].lateAtNs = 0;
    return &leaves[slot];
}

void NoteLeave(const std::string& key) {
    qx::LockGuard guard(NetNotesLock());
    Leave* note = NoteOf(key);
    if (note != nullptr) note->atNs = MonotonicNs();
}

long long LastLeaveNs(const std::string& key) {
    qx::LockGuard guard(NetNotesLock());
    const Leave* leaves = Leaves();
    for (size_t i = 0; i < kMaxLeaves; ++i)
        if (leaves[i].key == key) return leaves[i].atNs;
    return 0;
}

void NoteLateRefusal(const std::string& key) {
    qx::LockGuard guard(NetNotesLock());
    Leave* note = NoteOf(key);
    if (note != nullptr) note->lateAtNs = MonotonicNs();
}

// Whether key's server turned this process away after the watch within the
// last kLateRefusalNoteNs.
bool RefusedLateRecently(const std::string& key) {
    qx::LockGuard guard(NetNotesLock());
    const Leave* leaves = Leaves();
    for (size_t i = 0; i < kMaxLeaves; ++i)
        if (leaves[i].key == key)
            return leaves[i].lateAtNs != 0 && MonotonicNs() - leaves[i].lateAtNs < kLateRefusalNoteNs;
    return false;
}

// Whether text holds word, letters compared without case.
bool HoldsWord(const unsigned char* text, size_t len, const char* word) {
    const size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= len; ++i) {
        size_t k = 0;
        while (k < n && (text[i + k] | 0x20) == static_cast<unsigned char>(word[k] | 0x20)) ++k;
        if (k == n) return true;
    }
    return false;
}

// Whether the text a server sent before closing names a device it could not
// open (ser2net: "Device open failure: ...").
bool SaysDeviceFailure(const unsigned char* text, size_t len) { return HoldsWord(text, len, "open failure"); }

// Whether it is a refusal at all: the device's failure, or a line another
// client has (ser2net: "Port already in use").
bool SaysRefusal(const unsigned char* text, size_t len) {
    return SaysDeviceFailure(text, len) || HoldsWord(text, len, "already in use");
}

class NetTransport final : public Transport, private ByteSource, private net::TelnetCommands {
public:
    // A transport of the table's row for scheme: rfc2217 for
    // "rfc2217://", else "tcp://". Open is given names that begin with it.
    NetTransport(const char* scheme, bool rfc2217) : m_scheme(scheme), m_rfc2217(rfc2217) {}
    ~NetTransport() override {
        Close();
        delete m_link;
    }

    long Open(const char* name) override;
    long Setup(int baud) override;
    long Purge() override;
    long Write(const void* data, unsigned int len) override;
    long Read(void* buf, unsigned int cap, unsigned long* got, unsigned long timeoutMs) override;
    long Close() override;
    long LastError() const override { return m_lastError.load(std::memory_order_relaxed); }
    bool CanSetLineRate() const override { return m_rfc2217; }
    bool WasTurnedAway() const override {
        return m_lateRefusal.load(std::memory_order_relaxed) && m_lastError.load(std::memory_order_relaxed) != 0;
    }
    // From the second thread: the connection is shut down, which ends the
    // owner's wait at once; the owner's Reads then answer kErrCancelled.
    void AbortReads() override {
        m_aborted.store(true);
        if (m_link != nullptr) net::ShutdownSocket(m_link->sock);
    }

    // The port check of both rows: the connection an open would make, left
    // for the open that follows (see CheckNetPort).
    int Check(const char* name);

private:
    long Fail(long err) {
        m_lastError.store(err, std::memory_order_relaxed);
        return err;
    }
    // Parses name into m_name and m_key; 0 or kErrInvalid.
    long TakeName(const char* name);
    // Connects (with the retries of a busy answer); 0 or the error.
    long Connect();
    // One try; longWatch watches the new connection for kMaxCloseWatchNs.
    long ConnectOnce(unsigned long timeoutMs, bool longWatch);
    void Disconnect();
    // Receives once (waiting at most waitNs) into the pending bytes, Telnet
    // undone, then sends the Telnet answers that decode decided on;
    // *received says whether anything came. Returns 0 or the connection's
    // error, which stays latched (a failed answer's is returned by the next
    // call, after the bytes received before it).
    long Pump(long long waitNs, bool* received);
    // The receive of Pump alone: the answers are queued in the link. Never
    // sends, so nothing it calls receives again.
    long ReceiveOnce(long long waitNs, bool* received);
    // Sends the queued answers.
    void SendReplies();
    // Pumps until done() or the deadline; 0, kErrTimedOut or the error.
    template <class Done>
    long PumpUntil(Done done, long long deadline);
    // Sends bytes, waiting at most until deadline for the server to take
    // them. A send the server does not take in time breaks the connection:
    // kErrIo, latched.
    long SendControl(const unsigned char* bytes, size_t len, long long deadline);
    long SendOption(unsigned char verb, unsigned char option);
    // Queues an answer of the decode for SendReplies.
    void QueueOption(unsigned char verb, unsigned char option);
    // A COM port control message (at most kMaxComPortMessage bytes) into
    // out; its length.
    static size_t ComPortMessage(unsigned char command, const unsigned char* value, size_t len, unsigned char* out);
    long SendComPort(unsigned char command, const unsigned char* value, size_t len);
    // What a connection that broke while fresh means: the server turned the
    // client away, busy or without its device.
    long TurnedAway() const;
    // Reads, without waiting, what the server said before a send found the
    // connection closed, so that TurnedAway sees it. The answers its
    // decodes decide are dropped: the connection takes no more.
    void ReadWhatWasSaid();
    // The time the last try's server took to be heard, from the start of
    // the connection: its round trip, as far as this client can see it.
    long long HeardAfterNs() const;
    // TurnedAway for a connection that broke while fresh, the bytes it
    // brought dropped; when the open had already taken it, the server is
    // noted as one that refuses late, and its close is no leave.
    long Refused();

    long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) override;
    void OnOption(unsigned char verb, unsigned char option) override;
    void OnSubnegotiation(const unsigned char* bytes, size_t len) override;

    const char* const m_scheme;  // the row's prefix, which the names given to Open begin with
    const bool m_rfc2217;
    NetPortName m_name;
    std::string m_key;  // ServerKey of the name
    int m_baud = 0;     // the rate of the last Setup: the line's rate, for the write bound
    long m_pendingError = 0;
    AnswerWatch m_watch;
    std::atomic<long> m_lastError{0};
    std::atomic<bool> m_aborted{false};  // AbortReads was called
    // The connection the open took was turned away by its server since, as
    // busy.
    std::atomic<bool> m_lateRefusal{false};
    bool m_dropReplies = false;  // ReadWhatWasSaid is reading: answers are not queued
    Link* m_link = nullptr;      // the connection's state; made at the first Open
};

long NetTransport::TakeName(const char* name) {
    const char* address = AfterScheme(name, m_scheme);
    if (address == nullptr || std::strlen(name) > kMaxNameLength || !ParseNetAddress(address, &m_name))
        return kErrInvalid;
    m_name.rfc2217 = m_rfc2217;
    m_key = ServerKey(m_rfc2217, m_name);
    return 0;
}

long NetTransport::Open(const char* name) {
    m_lateRefusal.store(false, std::memory_order_relaxed);
    if (m_link != nullptr && m_link->sock != net::kNoSocket) return Fail(kErrBusy);
    long rc = TakeName(name);
    if (rc != 0) return Fail(rc);
    // The port check of a probe has just made this connection (or found why
    // it cannot be made): it is taken over rather than made again.
    long outcome = 0;
    Link* checked = nullptr;
    if (TakeHandoff(m_key, &outcome, &checked)) {
        if (outcome != 0) return Fail(outcome);
        if (checked != nullptr && checked->sockError == 0) {
            delete m_link;
            m_link = checked;
            return 0;
        }
        DropLink(checked);
    }
    DropLink(TakeStaleHandoff(nullptr));
    rc = Connect();
    return rc == 0 ? 0 : Fail(rc);
}

long NetTransport::Connect() {
    const long long start = MonotonicNs();
    const long long left = LastLeaveNs(m_key);
    long long retryUntil = start + kBusyRetryNs;
    if (left != 0 && left + kAfterOwnLeaveNs > retryUntil) retryUntil = left + kAfterOwnLeaveNs;
    long rc = ConnectOnce(kConnectLimitMs, false);
    for (;;) {
        if (rc != kErrBusy) break;
        // A busy answer tells how the server was when the try reached it, and
        // a retry reaches it as late: a server whose answer took long gets
        // the window stretched by twice that time, so that it still sees the
        // tries its window was meant for once the previous client's close
        // has reached it.
        const long long stretched = start + kBusyRetryNs + 2 * HeardAfterNs();
        if (stretched > retryUntil) retryUntil = stretched;
        if (MonotonicNs() >= retryUntil) break;
        qx::SleepMs(kBusyRetryPauseMs);
        // The server has turned this client away: each try after is watched
        // the full time, so that a refusal sent a little late is not taken
        // for the line.
        rc = ConnectOnce(kConnectLimitMs, true);
    }
    return rc;
}

long NetTransport::ConnectOnce(unsigned long timeoutMs, bool longWatch) {
    Disconnect();
    // A new link for each try (a fresh one is too large to be made on the
    // stack and copied).
    delete m_link;
    m_link = new (std::nothrow) Link;
    if (m_link == nullptr) return kErrNoMemory;
    Link& l = *m_link;
    long long connectNs = 0;
    l.startedNs = MonotonicNs();
    long rc = net::Connect(m_name.host, m_name.port, timeoutMs, &l.sock, &connectNs);
    if (rc != 0) return rc;
    l.connectedNs = MonotonicNs();
    if (m_name.rfc2217) {
        rc = SendOption(net::kTelnetWill, net::kOptBinary);
        if (rc == 0) rc = SendOption(net::kTelnetDo, net::kOptBinary);
        if (rc == 0) rc = SendOption(net::kTelnetWill, net::kOptComPort);
        if (rc == 0)
            rc = PumpUntil(
                [this] {
                    const Link& k = *m_link;
                    return ((k.comPort || k.comPortThem) && k.weBinary && k.theyBinary) || k.comPortRefused ||
                           k.comPortMirrored;
                },
                l.connectedNs + static_cast<long long>(kAgreementLimitMs) * kNsPerMs);
        if (rc == 0 && l.comPortRefused) rc = kErrNotSerial;
        // Our own offer coming back is an echo: the bytes went to a raw
        // accepter's line, not to a Telnet server.
        if (rc == 0 && l.comPortMirrored) rc = kErrNoTelnet;
        if (rc == kErrTimedOut) {
            // A Telnet server that agreed to binary transmission but never
            // answered the COM port option (ser2net's plain Telnet accepter)
            // talks Telnet, not RFC 2217. One that gave no Telnet answer at
            // all accepted the connection and said nothing: a raw accepter
            // (whose line has now received the offers) or a server that hangs.
            rc = l.weBinary && l.theyBinary && !l.comPort && !l.comPortThem ? kErrNotSerial : kErrNoTelnet;
        }
        if (rc == kErrNoTelnet) {
            char line[400];
            std::snprintf(line, sizeof line,
                          "[QxSerial] %s%s: the server accepted the connection but gave no Telnet answer within "
                          "%lu ms: a raw TCP port (its line got the 9 bytes of the Telnet offer), or a server "
                          "that hangs\r\n",
                          m_scheme, m_key.c_str() + std::strlen("rfc2217:"), kAgreementLimitMs);
            qx::WriteDebugOutput(line);
        }
    }
    // A server that turns the client away closes right after its greeting;
    // one that stays is taken. (A close that comes later is still told
    // apart, at the first exchange.)
    if (rc == 0) {
        long long watch = 2 * connectNs + kMinCloseWatchNs;
        if (longWatch || RefusedLateRecently(m_key)) watch = kMaxCloseWatchNs;
        if (watch > kMaxCloseWatchNs) watch = kMaxCloseWatchNs;
        rc = PumpUntil([] { return false; }, MonotonicNs() + watch);
        if (rc == kErrTimedOut) rc = 0;
    }
    // A close while opening is how a server turns a client away.
    if (rc == kErrIo) rc = TurnedAway();
    if (rc != 0) Disconnect();
    l.served = rc == 0;
    return rc;
}

long long NetTransport::HeardAfterNs() const {
    if (m_link == nullptr || m_link->heardNs == 0) return 0;
    return m_link->heardNs - m_link->startedNs;
}

long NetTransport::TurnedAway() const {
    // ser2net writes "Port already in use" to a second client, and "Device
    // open failure: ..." when its device cannot be opened, then closes; the
    // text itself may be lost to the reset that follows, and busy is what a
    // close without it has always meant.
    const Link& l = *m_link;
    if (SaysDeviceFailure(l.first, l.firstLen)) return kErrServerNoDevice;
    return kErrBusy;
}

long NetTransport::Refused() {
    Link& l = *m_link;
    const long rc = TurnedAway();
    if (l.served) {
        l.served = false;
        m_lateRefusal.store(rc == kErrBusy, std::memory_order_relaxed);
        NoteLateRefusal(m_key);
    }
    l.pendingHead = l.pendingTail = 0;
    return rc;
}

void NetTransport::ReadWhatWasSaid() {
    // A server that said why and closed before the client's first bytes went
    // out answers them with a reset: the send fails, while the reason still
    // waits unread in the connection. A few receives hold whatever a server
    // says when it turns a client away; one that keeps sending is not read
    // to its end.
    Link& l = *m_link;
    l.sockError = 0;
    l.replyLen = 0;
    m_dropReplies = true;
    bool received = true;
    for (int i = 0; i < kMaxReadsAfterClose && received; ++i) {
        if (ReceiveOnce(0, &received) != 0) break;
    }
    m_dropReplies = false;
}

void NetTransport::Disconnect() {
    if (m_link == nullptr) return;
    if (m_link->sock != net::kNoSocket) {
        net::CloseSocket(m_link->sock);
        if (m_link->served) NoteLeave(m_key);
    }
    m_link->sock = net::kNoSocket;
    m_link->sockError = 0;
    m_link->pendingHead = m_link->pendingTail = 0;
    m_pendingError = 0;
    m_watch.Reset();
}

long NetTransport::Close() {
    Disconnect();
    return 0;
}

long NetTransport::Pump(long long waitNs, bool* received) {
    const long rc = ReceiveOnce(waitNs, received);
    if (rc == 0) SendReplies();
    return rc;
}

void NetTransport::SendReplies() {
    Link& l = *m_link;
    if (l.replyLen == 0) return;
    // Sent from the link's queue: nothing is queued while it goes out (a
    // failure reads what was said with answers dropped). A failure stays
    // latched; the bytes already received are handed out before it.
    const size_t n = l.replyLen;
    l.replyLen = 0;
    SendControl(l.replies, n, MonotonicNs() + WriteBoundNs(n, m_baud));
}

long NetTransport::ReceiveOnce(long long waitNs, bool* received) {
    *received = false;
    Link& l = *m_link;
    if (l.sockError != 0) return l.sockError;
    bool ready = false;
    long rc = net::WaitReadable(l.sock, waitNs, &ready);
    if (rc != 0 || !ready) return rc;
    // What is received is never more than the room left: a Telnet decode
    // only shrinks it. A full store (nobody reads) drops what it holds.
    if (l.pendingHead > 0) {
        std::memmove(l.pending, l.pending + l.pendingHead, l.pendingTail - l.pendingHead);
        l.pendingTail -= l.pendingHead;
        l.pendingHead = 0;
    }
    if (l.pendingTail == sizeof l.pending) l.pendingTail = 0;
    unsigned char raw[sizeof l.pending];
    size_t n = 0;
    rc = net::Receive(l.sock, raw, sizeof l.pending - l.pendingTail, &n);
    if (l.heardNs == 0 && (rc != 0 || n > 0)) l.heardNs = MonotonicNs();
    if (rc != 0) {
        // A server that closes a connection soon after it was made, before
        // any answer came through it, or later with its refusal's words,
        // turns the client away; what it said then is no camera's.
        if (rc == kErrIo && l.fresh &&
            (MonotonicNs() - l.connectedNs <= kMaxCloseWatchNs || SaysRefusal(l.first, l.firstLen))) {
            rc = Refused();
        }
        l.sockError = rc;
        return rc;
    }
    *received = n > 0;
    const size_t before = l.pendingTail;
    if (!m_name.rfc2217) {
        std::memcpy(l.pending + l.pendingTail, raw, n);
        l.pendingTail += n;
    } else {
        l.pendingTail += l.decoder.Feed(raw, n, l.pending + l.pendingTail, *this);
    }
    // The first data bytes of a fresh connection are kept aside: a server
    // that turns the client away says why in them.
    for (size_t i = before; l.fresh && i < l.pendingTail && l.firstLen < sizeof l.first; ++i)
        l.first[l.firstLen++] = l.pending[i];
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

long NetTransport::SendControl(const unsigned char* bytes, size_t len, long long deadline) {
    Link& l = *m_link;
    if (l.sockError != 0) return l.sockError;
    // Sent in waits of kSendSliceNs, so that a server that takes no byte for
    // kSendStallNs fails the send long before a slow line's bound.
    size_t done = 0;
    long long movedNs = MonotonicNs();
    long rc = 0;
    while (done < len) {
        const long long now = MonotonicNs();
        const long long left = deadline - now;
        if (left <= 0 || now - movedNs >= kSendStallNs) {
            rc = kErrTimedOut;
            break;
        }
        size_t sent = 0;
        rc = net::SendAll(l.sock, bytes + done, len - done, left < kSendSliceNs ? left : kSendSliceNs, &sent);
        done += sent;
        if (sent > 0) movedNs = MonotonicNs();
        if (rc != kErrTimedOut) break;
        rc = 0;
    }
    // A send cut short leaves the stream in the middle of a command: the
    // connection is given up.
    if (rc == kErrTimedOut) rc = kErrIo;
    // A fresh connection the server has closed: what it said before tells
    // whether it turned the client away.
    if (rc == kErrIo && l.fresh) {
        ReadWhatWasSaid();
        if (l.sockError == kErrBusy || l.sockError == kErrServerNoDevice)
            rc = l.sockError;
        else if (SaysRefusal(l.first, l.firstLen))
            rc = Refused();
    }
    if (rc != 0) l.sockError = rc;
    return rc;
}

long NetTransport::SendOption(unsigned char verb, unsigned char option) {
    const unsigned char cmd[3] = {net::kTelnetIac, verb, option};
    return SendControl(cmd, sizeof cmd, MonotonicNs() + WriteBoundNs(sizeof cmd, m_baud));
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
    const size_t n = ComPortMessage(command, value, len, msg);
    return SendControl(msg, n, MonotonicNs() + WriteBoundNs(n, m_baud));
}

// The options this client takes: binary transmission, suppressed go-ahead
// and the COM port option, both ways. Everything else is refused, once per
// connection: a server that repeats an offer is
// not answered again, so that one that floods offers and reads nothing
// cannot fill the connection with refusals. A request answers only a
// change, so agreements do not echo back and forth (RFC 854).
void NetTransport::OnOption(unsigned char verb, unsigned char option) {
    Link& l = *m_link;
    l.telnetHeard = true;
    // Our own three offers coming back as the first commands, in the order
    // they went, are an echo: the bytes reached a raw accepter's line, not a
    // Telnet server. The echo is not answered.
    static const unsigned char kOffer[3][2] = {
        {net::kTelnetWill, net::kOptBinary}, {net::kTelnetDo, net::kOptBinary}, {net::kTelnetWill, net::kOptComPort}};
    if (l.optionsHeard < 3) {
        const unsigned i = l.optionsHeard++;
        if (verb == kOffer[i][0] && option == kOffer[i][1]) ++l.offersMirrored;
        if (i == 2 && l.offersMirrored == 3) {
            l.comPortMirrored = true;
            return;
        }
    }
    const bool them = verb == net::kTelnetWill || verb == net::kTelnetWont;
    const bool on = verb == net::kTelnetWill || verb == net::kTelnetDo;
    bool* state = nullptr;
    if (option == net::kOptBinary) state = them ? &l.theyBinary : &l.weBinary;
    if (option == net::kOptSuppressGoAhead) state = them ? &l.sgaThem : &l.sgaUs;
    // The server may offer the COM port option itself before it answers
    // ours (either order is Telnet's): its WILL is its agreement, and is
    // accepted.
    if (option == net::kOptComPort) state = them ? &l.comPortThem : &l.comPort;
    if (state == nullptr) {
        if (!on) return;
        std::bitset<256>& refused = them ? l.refusedThem : l.refusedUs;
        if (refused.test(option)) return;
        refused.set(option);
        QueueOption(them ? net::kTelnetDont : net::kTelnetWont, option);
        return;
    }
    if (*state == on) return;
    *state = on;
    if (option == net::kOptComPort && !them) {
        // We offered it at the start: a DO agrees, a DONT refuses.
        if (!on) l.comPortRefused = true;
        return;
    }
    if (option == net::kOptBinary && on) return;  // we asked for it at the start
    if (them)
        QueueOption(on ? net::kTelnetDo : net::kTelnetDont, option);
    else
        QueueOption(on ? net::kTelnetWill : net::kTelnetWont, option);
}

void NetTransport::QueueOption(unsigned char verb, unsigned char option) {
    Link& l = *m_link;
    // kReplyRoom holds the answers of a whole receive; a full queue cannot
    // happen, and would only drop the answer.
    if (m_dropReplies || l.replyLen + 3 > sizeof l.replies) return;
    l.replies[l.replyLen++] = net::kTelnetIac;
    l.replies[l.replyLen++] = verb;
    l.replies[l.replyLen++] = option;
}

void NetTransport::OnSubnegotiation(const unsigned char* bytes, size_t len) {
    Link& l = *m_link;
    l.telnetHeard = true;
    if (len < 2 || bytes[0] != net::kOptComPort) return;
    const unsigned char command = bytes[1];
    const unsigned char* value = bytes + 2;
    const size_t valueLen = len - 2;
    switch (command) {
    case kCpcServerOffset + kCpcSetBaudrate:
        if (valueLen >= 4)
            l.answerBaud = static_cast<long>((static_cast<unsigned long>(value[0]) << 24) |
                                             (static_cast<unsigned long>(value[1]) << 16) |
                                             (static_cast<unsigned long>(value[2]) << 8) | value[3]);
        break;
    case kCpcServerOffset + kCpcSetDatasize:
        if (valueLen >= 1) l.answerDatasize = value[0];
        break;
    case kCpcServerOffset + kCpcSetParity:
        if (valueLen >= 1) l.answerParity = value[0];
        break;
    case kCpcServerOffset + kCpcSetStopsize:
        if (valueLen >= 1) l.answerStopsize = value[0];
        break;
    case kCpcServerOffset + kCpcPurgeData:
        if (l.purgesAwaited > 0) --l.purgesAwaited;
        break;
    default:
        // Line and modem state notices: this client asked for none and
        // needs none.
        break;
    }
}

long NetTransport::Setup(int baud) {
    if (m_link == nullptr || m_link->sock == net::kNoSocket) return Fail(kErrBadState);
    if (baud <= 0) return Fail(kErrInvalid);
    // A raw TCP port's line runs at the server's rate, which this transport
    // can neither read nor change: every rate is taken, and the rate given
    // only times the writes. (CanSetLineRate says so to the caller.)
    if (!m_name.rfc2217) {
        m_baud = baud;
        return 0;
    }

    Link& l = *m_link;
    l.lineClean = false;
    l.answerBaud = -1;
    l.answerDatasize = l.answerParity = l.answerStopsize = -1;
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
                const Link& k = *m_link;
                return k.answerBaud >= 0 && k.answerDatasize >= 0 && k.answerParity >= 0 && k.answerStopsize >= 0;
            },
            MonotonicNs() + static_cast<long long>(kSetupLimitMs) * kNsPerMs);
    if (rc != 0) return Fail(rc);
    if (l.answerBaud != baud || l.answerDatasize != 8 || l.answerParity != kParityNone ||
        l.answerStopsize != kStopsizeOne)
        return Fail(kErrInvalid);
    m_baud = baud;
    return 0;
}

long NetTransport::Purge() {
    if (m_link == nullptr || m_link->sock == net::kNoSocket) return Fail(kErrBadState);
    Link& l = *m_link;
    m_watch.Reset();
    m_pendingError = 0;
    if (l.sockError != 0) return Fail(l.sockError);
    // What has arrived is dropped; Telnet commands in it are still heard.
    // A server that never stops sending is left after a bounded number of
    // receives.
    bool dropped = l.pendingTail > l.pendingHead;
    l.pendingHead = l.pendingTail = 0;
    for (int i = 0; i < 64; ++i) {
        bool received = false;
        long rc = Pump(0, &received);
        dropped = dropped || l.pendingTail > 0;
        l.pendingHead = l.pendingTail = 0;
        if (rc != 0) return Fail(rc);
        if (!received) break;
    }
    // The server is asked to purge its line whenever it may hold stale
    // bytes: before the first exchange, after one that did not end in a
    // complete answer, or when stale bytes had arrived here. After a clean
    // exchange it holds none of it. The request is answered before the
    // command goes out, so only bytes that left the server before its purge
    // are dropped: nothing that arrives after the command was sent is ever
    // thrown away. A server that lets a request pass unanswered is not asked
    // again on this connection.
    if (!m_name.rfc2217 || (l.lineClean && !dropped) || l.purgeUnanswered) return 0;
    unsigned char msg[kMaxComPortMessage];
    const unsigned char both = kPurgeBoth;
    const size_t n = ComPortMessage(kCpcPurgeData, &both, 1, msg);
    l.purgesAwaited = 1;
    long rc = SendControl(msg, n, MonotonicNs() + WriteBoundNs(n, m_baud));
    const long long deadline = MonotonicNs() + kPurgeAnswerLimitNs;
    while (rc == 0 && l.purgesAwaited > 0) {
        const long long left = deadline - MonotonicNs();
        if (left <= 0) break;
        bool received = false;
        rc = Pump(left, &received);
        l.pendingHead = l.pendingTail = 0;
    }
    if (rc != 0) return Fail(rc);
    if (l.purgesAwaited > 0) {
        l.purgeUnanswered = true;
        l.purgesAwaited = 0;
    }
    return 0;
}

long NetTransport::Write(const void* data, unsigned int len) {
    if (m_link == nullptr || m_link->sock == net::kNoSocket) return Fail(kErrBadState);
    Link& l = *m_link;
    m_watch.Begin(data, data != nullptr ? len : 0);
    l.lineClean = false;
    if (len == 0) return 0;
    if (data == nullptr) return Fail(kErrInvalid);
    // The bound of a serial port's write, at the line's rate: a server that
    // stops taking bytes makes the write fail with the I/O error.
    const long long deadline = MonotonicNs() + WriteBoundNs(len, m_baud);
    long rc;
    if (!m_name.rfc2217) {
        rc = SendControl(static_cast<const unsigned char*>(data), len, deadline);
    } else {
        // Commands are short; a long write goes out in escaped chunks.
        const unsigned char* p = static_cast<const unsigned char*>(data);
        unsigned char chunk[2 * 1024];
        rc = 0;
        for (size_t done = 0; rc == 0 && done < len;) {
            const size_t n = len - done < 1024 ? len - done : 1024;
            const size_t k = net::TelnetEscape(p + done, n, chunk);
            rc = SendControl(chunk, k, deadline);
            done += n;
        }
    }
    return rc == 0 ? 0 : Fail(rc);
}

long NetTransport::Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) {
    *count = 0;
    Link& l = *m_link;
    const long long deadline = MonotonicNs() + waitNs;
    for (;;) {
        if (l.pendingTail > l.pendingHead) {
            size_t n = l.pendingTail - l.pendingHead;
            if (n > cap) n = cap;
            std::memcpy(buf, l.pending + l.pendingHead, n);
            l.pendingHead += n;
            if (l.pendingHead == l.pendingTail) l.pendingHead = l.pendingTail = 0;
            *count = n;
            return 0;
        }
        const long long left = deadline - MonotonicNs();
        bool received = false;
        long rc = Pump(left > 0 ? left : 0, &received);
        if (rc != 0) return rc;
        // Telnet commands alone leave nothing to hand out: go on waiting.
        if (l.pendingTail == l.pendingHead && MonotonicNs() >= deadline) return 0;
    }
}

long NetTransport::Read(void* buf, unsigned int cap, unsigned long* got, unsigned long timeoutMs) {
    unsigned long unused = 0;
    if (got == nullptr) got = &unused;
    *got = 0;
    if (m_link == nullptr || m_link->sock == net::kNoSocket) return Fail(kErrBadState);
    if (cap == 0) return 0;
    if (buf == nullptr) return Fail(kErrInvalid);
    if (m_aborted.load()) return Fail(kErrCancelled);
    if (m_pendingError != 0) {
        long err = m_pendingError;
        m_pendingError = 0;
        return Fail(err);
    }
    Link& l = *m_link;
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
        l.lineClean = false;
        return Fail(rc);
    }
    // A server that turned the client away after the open's watch said why
    // in the bytes this Read gathered: they are no camera's.
    if (m_pendingError == kErrBusy || m_pendingError == kErrServerNoDevice) {
        const long err = m_pendingError;
        m_pendingError = 0;
        l.lineClean = false;
        return Fail(err);
    }
    l.lineClean = have > 0 && m_watch.Complete() && m_pendingError == 0;
    if (l.lineClean) l.fresh = false;
    *got = static_cast<unsigned long>(have);
    return 0;
}

int NetTransport::Check(const char* name) {
    if (TakeName(name) != 0) return CQxSerial::EPortNotAvailable;
    DropLink(TakeStaleHandoff(&m_key));
    // A check of the name just checked, whose connection still waits for
    // its open, answers the same without connecting again.
    {
        qx::LockGuard guard(NetNotesLock());
        const Handoff& h = TheHandoff();
        if (h.key == m_key && MonotonicNs() - h.madeNs < kCheckHandoffNs && h.outcome == 0)
            return CQxSerial::EPortAvailable;
    }
    const long rc = Connect();
    switch (rc) {
    case 0:
        DropLink(PutHandoff(m_key, 0, m_link));
        m_link = nullptr;
        return CQxSerial::EPortAvailable;
    case kErrNoDevice:
    case kErrRefused:
    case kErrTimedOut:
        return CQxSerial::EPortNotAvailable;
    case kErrBusy:
        return CQxSerial::EPortInUse;
    case kErrNoMemory:
        return CQxSerial::EPortUnknownError;
    default:
        // The server is there but the line cannot be had through it (no
        // Telnet, no COM port option, no device behind it): the open that
        // follows answers why, without connecting again.
        DropLink(PutHandoff(m_key, rc, nullptr));
        return CQxSerial::EPortAvailable;
    }
}

}  // namespace

bool ParseNetAddress(const char* address, NetPortName* out) {
    const char* rest = address;
    const char* hostEnd;
    const char* colon;
    bool bracketed = false;
    if (*rest == '[') {
        ++rest;
        hostEnd = std::strchr(rest, ']');
        if (hostEnd == nullptr || hostEnd[1] != ':') return false;
        colon = hostEnd + 1;
        bracketed = true;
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
    // Only the bytes of a host name or an address reach the resolver.
    if (bracketed) {
        if (!Ipv6Text(rest, hostLen)) return false;
    } else {
        for (size_t i = 0; i < hostLen; ++i)
            if (!HostNameByte(static_cast<unsigned char>(rest[i]))) return false;
    }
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

bool WellFormedTcpName(const char* name) {
    NetPortName parsed;
    const char* address = AfterScheme(name, kTcpPrefix);
    return address != nullptr && std::strlen(name) <= kMaxNameLength && ParseNetAddress(address, &parsed);
}
bool WellFormedRfc2217Name(const char* name) {
    NetPortName parsed;
    const char* address = AfterScheme(name, kRfc2217Prefix);
    return address != nullptr && std::strlen(name) <= kMaxNameLength && ParseNetAddress(address, &parsed);
}

int CheckTcpPort(const char* name) {
    NetTransport t(kTcpPrefix, false);
    return t.Check(name);
}
int CheckRfc2217Port(const char* name) {
    NetTransport t(kRfc2217Prefix, true);
    return t.Check(name);
}

}  // namespace qxport
