// The tcp:// and rfc2217:// transports: one class, with the control
// protocol (telnet_control.h) switched on for rfc2217. The socket calls are
// the operating system's (net_socket.h); the name, the process's notes about
// servers and the refusal judgement have files of their own.
#include "net_transport.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "../write_bound.h"
#include "QxSerial.h"
#include "net_socket.h"
#include "qxplatform/platform.h"
#include "read_rule.h"
#include "refusal.h"
#include "server_notes.h"
#include "telnet_control.h"

namespace qxport {

namespace {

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
// How long a purge request's answer is waited for; a server that lets it
// pass is not asked again on that connection.
const long long kPurgeAnswerLimitNs = 500 * kNsPerMs;
// How many receives read what a server said before a failed send.
const int kMaxReadsAfterClose = 8;
// A send that moves no byte for this long fails, whatever its own bound: the
// server has stopped taking bytes.
const long long kSendStallNs = 5000 * kNsPerMs;
// How long each wait of a send is, so that a stall is noticed in time.
const long long kSendSliceNs = 1000 * kNsPerMs;

}  // namespace

// One connection's state: the socket, what has been received and not handed
// out, the refusal judgement with the connection's error latch, and the
// control protocol. A plain value, so that a port check can hand its
// connection to the open that follows.
struct Link {
    net::Socket sock = net::kNoSocket;
    long long startedNs = 0;    // when the connection was begun
    long long connectedNs = 0;  // when the connection was made
    long long heardNs = 0;      // when the server was first heard: its first bytes, or its close
    Refusal refusal;

    // Bytes received and not yet handed out.
    unsigned char pending[kReceiveStore];
    size_t pendingHead = 0, pendingTail = 0;

    TelnetControl control;   // rfc2217 only
    bool lineClean = false;  // the last exchange ended in a complete answer, nothing after it
};

void DropLink(Link* link) {
    if (link == nullptr) return;
    net::CloseSocket(link->sock);
    delete link;
}

namespace {

class NetTransport final : public Transport, private ByteSource {
public:
    // A transport of the table's row for rfc2217:// or tcp://. Open is given
    // names that begin with the row's prefix.
    explicit NetTransport(bool rfc2217) : m_scheme(rfc2217 ? kRfc2217Prefix : kTcpPrefix), m_rfc2217(rfc2217) {}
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
        return m_link != nullptr && m_link->refusal.TurnedAwayLateAsBusy() &&
               m_lastError.load(std::memory_order_relaxed) != 0;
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
    // The receive of Pump alone: the answers stay queued in the control
    // protocol. Never sends, so nothing it calls receives again.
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
    // Reads, without waiting, what the server said before a send found the
    // connection closed, so that the refusal judgement sees it. The answers
    // its decodes decide are dropped: the connection takes no more.
    void ReadWhatWasSaid();
    // Acts on the judgement of a failure: the bytes of a server that turned
    // the client away are its words, dropped; one that did so after the
    // open had taken the connection is noted as refusing late. Returns the
    // latched error.
    long Judged(const Refusal::Verdict& verdict);
    // The time the last try's server took to be heard, from the start of
    // the connection: its round trip, as far as this client can see it.
    long long HeardAfterNs() const;

    long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) override;
    long long NowNs() override { return qx::GetTimeNs(); }

    const char* const m_scheme;  // the row's prefix, which the names given to Open begin with
    const bool m_rfc2217;
    ServerNotes& m_notes = ServerNotes::Process();
    NetPortName m_name;
    std::string m_key;  // ServerKey of the name
    int m_baud = 0;     // the rate of the last Setup: the line's rate, for the write bound
    AnswerWatch m_watch;
    std::atomic<long> m_lastError{0};    // LastError: the last failed operation's result
    std::atomic<bool> m_aborted{false};  // AbortReads was called
    Link* m_link = nullptr;              // the connection's state; made at the first Open
};

long NetTransport::TakeName(const char* name) {
    NetPortName parsed;
    if (!ParseRowName(m_scheme, name, &parsed)) return kErrInvalid;
    m_name = parsed;
    m_key = ServerKey(m_name);
    return 0;
}

long NetTransport::Open(const char* name) {
    if (m_link != nullptr && m_link->sock != net::kNoSocket) return Fail(kErrBusy);
    // What a closed connection left (its refusal among it) is no part of
    // this open.
    delete m_link;
    m_link = nullptr;
    long rc = TakeName(name);
    if (rc != 0) return Fail(rc);
    // The port check of a probe has just made this connection (or found why
    // it cannot be made): it is taken over rather than made again.
    long outcome = 0;
    Link* checked = nullptr;
    if (m_notes.TakeHandoff(m_key, &outcome, &checked)) {
        if (outcome != 0) return Fail(outcome);
        if (checked != nullptr && checked->refusal.Error() == 0) {
            m_link = checked;
            return 0;
        }
        DropLink(checked);
    }
    DropLink(m_notes.TakeStaleHandoff(nullptr));
    rc = Connect();
    return rc == 0 ? 0 : Fail(rc);
}

long NetTransport::Connect() {
    const long long start = qx::GetTimeNs();
    const long long left = m_notes.LastLeaveNs(m_key);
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
        if (qx::GetTimeNs() >= retryUntil) break;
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
    l.startedNs = qx::GetTimeNs();
    long rc = net::Connect(m_name.host, m_name.port, timeoutMs, &l.sock, &connectNs);
    if (rc != 0) return rc;
    l.connectedNs = qx::GetTimeNs();
    if (m_rfc2217) {
        for (unsigned i = 0; rc == 0 && i < TelnetControl::kOffers; ++i) {
            unsigned char offer[3];
            const size_t n = TelnetControl::Offer(i, offer);
            rc = SendControl(offer, n, qx::GetTimeNs() + WriteBoundNs(n, m_baud));
        }
        if (rc == 0)
            rc = PumpUntil([this] { return m_link->control.AgreementSettled(); },
                           l.connectedNs + static_cast<long long>(kAgreementLimitMs) * kNsPerMs);
        if (rc == 0 || rc == kErrTimedOut) rc = l.control.AgreementResult(rc == kErrTimedOut);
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
        const long long watch = CloseWatchNs(connectNs, longWatch || m_notes.RefusedLateRecently(m_key));
        rc = PumpUntil([] { return false; }, qx::GetTimeNs() + watch);
        if (rc == kErrTimedOut) rc = 0;
    }
    // A close while opening is how a server turns a client away.
    if (rc == kErrIo) rc = l.refusal.RefusalByWords();
    if (rc != 0) {
        Disconnect();
        return rc;
    }
    l.refusal.Take();
    return 0;
}

long long NetTransport::HeardAfterNs() const {
    if (m_link == nullptr || m_link->heardNs == 0) return 0;
    return m_link->heardNs - m_link->startedNs;
}

long NetTransport::Judged(const Refusal::Verdict& verdict) {
    if (verdict.turnedAway) {
        m_link->pendingHead = m_link->pendingTail = 0;
        if (verdict.late) m_notes.NoteLateRefusal(m_key);
    }
    return verdict.error;
}

void NetTransport::ReadWhatWasSaid() {
    // A few receives hold whatever a server says when it turns a client
    // away; one that keeps sending is not read to its end.
    Link& l = *m_link;
    l.control.ClearReplies();
    bool received = true;
    for (int i = 0; i < kMaxReadsAfterClose && received; ++i) {
        const long rc = ReceiveOnce(0, &received);
        l.control.ClearReplies();
        if (rc != 0) break;
    }
}

void NetTransport::Disconnect() {
    if (m_link == nullptr) return;
    if (m_link->sock != net::kNoSocket) {
        net::CloseSocket(m_link->sock);
        // Leaving a connection the server served may keep it busy a while;
        // a server that turned the client away has served nobody.
        if (m_link->refusal.Served()) m_notes.NoteLeave(m_key);
    }
    m_link->sock = net::kNoSocket;
    m_link->pendingHead = m_link->pendingTail = 0;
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
    TelnetControl& control = m_link->control;
    const size_t n = control.ReplyLen();
    if (n == 0) return;
    // Sent from the control protocol's queue, emptied first: a failure reads
    // what was said with its answers dropped, and the bytes it would queue
    // land behind this send. The failure stays latched; the bytes already
    // received are handed out before it.
    control.ClearReplies();
    SendControl(control.Replies(), n, qx::GetTimeNs() + WriteBoundNs(n, m_baud));
}

long NetTransport::ReceiveOnce(long long waitNs, bool* received) {
    *received = false;
    Link& l = *m_link;
    if (l.refusal.Error() != 0) return l.refusal.Error();
    bool ready = false;
    long rc = net::WaitReadable(l.sock, waitNs, &ready);
    if (rc != 0) return Judged(l.refusal.ReceiveFailed(rc, qx::GetTimeNs() - l.connectedNs));
    if (!ready) return 0;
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
    if (l.heardNs == 0 && (rc != 0 || n > 0)) l.heardNs = qx::GetTimeNs();
    if (rc != 0) return Judged(l.refusal.ReceiveFailed(rc, qx::GetTimeNs() - l.connectedNs));
    *received = n > 0;
    const size_t before = l.pendingTail;
    if (!m_rfc2217) {
        std::memcpy(l.pending + l.pendingTail, raw, n);
        l.pendingTail += n;
    } else {
        l.pendingTail += l.control.Decode(raw, n, l.pending + l.pendingTail);
    }
    l.refusal.Heard(l.pending + before, l.pendingTail - before);
    return 0;
}

template <class Done>
long NetTransport::PumpUntil(Done done, long long deadline) {
    while (!done()) {
        const long long left = deadline - qx::GetTimeNs();
        if (left <= 0) return kErrTimedOut;
        bool received = false;
        long rc = Pump(left, &received);
        if (rc != 0) return rc;
    }
    return 0;
}

long NetTransport::SendControl(const unsigned char* bytes, size_t len, long long deadline) {
    Link& l = *m_link;
    if (l.refusal.Error() != 0) return l.refusal.Error();
    // Sent in waits of kSendSliceNs, so that a server that takes no byte for
    // kSendStallNs fails the send long before a slow line's bound.
    size_t done = 0;
    long long movedNs = qx::GetTimeNs();
    long rc = 0;
    while (done < len) {
        const long long now = qx::GetTimeNs();
        const long long left = deadline - now;
        if (left <= 0 || now - movedNs >= kSendStallNs) {
            rc = kErrTimedOut;
            break;
        }
        size_t sent = 0;
        rc = net::SendAll(l.sock, bytes + done, len - done, left < kSendSliceNs ? left : kSendSliceNs, &sent);
        done += sent;
        if (sent > 0) movedNs = qx::GetTimeNs();
        if (rc != kErrTimedOut) break;
        rc = 0;
    }
    if (rc == 0) return 0;
    // A send cut short leaves the stream in the middle of a command: the
    // connection is given up.
    if (rc == kErrTimedOut) rc = kErrIo;
    // A fresh connection the server has closed: what it said before tells
    // whether it turned the client away.
    if (l.refusal.ReadsWhatWasSaid(rc)) ReadWhatWasSaid();
    return Judged(l.refusal.SendFailed(rc));
}

long NetTransport::Setup(int baud) {
    if (m_link == nullptr || m_link->sock == net::kNoSocket) return Fail(kErrBadState);
    if (baud <= 0) return Fail(kErrInvalid);
    // A raw TCP port's line runs at the server's rate, which this transport
    // can neither read nor change: every rate is taken, and the rate given
    // only times the writes. (CanSetLineRate says so to the caller.)
    if (!m_rfc2217) {
        m_baud = baud;
        return 0;
    }

    Link& l = *m_link;
    l.lineClean = false;
    l.control.BeginSetup();
    long rc = 0;
    for (unsigned i = 0; rc == 0 && i < TelnetControl::kSetupRequests; ++i) {
        unsigned char msg[kMaxComPortMessage];
        const size_t n = TelnetControl::SetupRequest(i, baud, msg);
        rc = SendControl(msg, n, qx::GetTimeNs() + WriteBoundNs(n, m_baud));
    }
    if (rc == 0)
        rc = PumpUntil([this] { return m_link->control.SetupAnswered(); },
                       qx::GetTimeNs() + static_cast<long long>(kSetupLimitMs) * kNsPerMs);
    if (rc != 0) return Fail(rc);
    if (!l.control.SetupAgrees(baud)) return Fail(kErrInvalid);
    m_baud = baud;
    return 0;
}

long NetTransport::Purge() {
    if (m_link == nullptr || m_link->sock == net::kNoSocket) return Fail(kErrBadState);
    Link& l = *m_link;
    m_watch.Reset();
    if (l.refusal.Error() != 0) return Fail(l.refusal.Error());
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
    if (!m_rfc2217 || (l.lineClean && !dropped) || !l.control.MayPurge()) return 0;
    unsigned char msg[kMaxComPortMessage];
    const size_t n = l.control.BeginPurge(msg);
    long rc = SendControl(msg, n, qx::GetTimeNs() + WriteBoundNs(n, m_baud));
    const long long deadline = qx::GetTimeNs() + kPurgeAnswerLimitNs;
    while (rc == 0 && l.control.PurgeAwaited()) {
        const long long left = deadline - qx::GetTimeNs();
        if (left <= 0) break;
        bool received = false;
        rc = Pump(left, &received);
        l.pendingHead = l.pendingTail = 0;
    }
    if (rc != 0) return Fail(rc);
    l.control.EndPurge();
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
    const long long deadline = qx::GetTimeNs() + WriteBoundNs(len, m_baud);
    long rc;
    if (!m_rfc2217) {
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
    const long long deadline = qx::GetTimeNs() + waitNs;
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
        const long long left = deadline - qx::GetTimeNs();
        bool received = false;
        long rc = Pump(left > 0 ? left : 0, &received);
        if (rc != 0) return rc;
        // Telnet commands alone leave nothing to hand out: go on waiting.
        if (l.pendingTail == l.pendingHead && qx::GetTimeNs() >= deadline) return 0;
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
    Link& l = *m_link;
    ReadTiming timing;  // no settle: a TCP stream has no line timing of its own
    size_t have = 0;
    // A failure after bytes came in is the connection's, latched by the
    // refusal judgement: this Read hands out the bytes, the next one answers
    // the failure.
    long failedAfter = 0;
    long rc =
        ReadAnswer(*this, m_watch, timing, static_cast<unsigned char*>(buf), cap, &have, timeoutMs, &failedAfter);
    // An aborted Read ends on the shut-down connection: it was stopped, not
    // lost.
    if (m_aborted.load()) return Fail(kErrCancelled);
    if (rc != 0) {
        l.lineClean = false;
        return Fail(rc);
    }
    // A server that turned the client away after the open's watch said why
    // in the bytes this Read gathered: they are no camera's.
    if (failedAfter != 0 && l.refusal.TurnedAway()) {
        l.lineClean = false;
        return Fail(failedAfter);
    }
    l.lineClean = have > 0 && m_watch.Complete() && failedAfter == 0;
    if (l.lineClean) l.refusal.Answered();
    *got = static_cast<unsigned long>(have);
    return 0;
}

int NetTransport::Check(const char* name) {
    if (TakeName(name) != 0) return CQxSerial::EPortNotAvailable;
    DropLink(m_notes.TakeStaleHandoff(&m_key));
    // A check of the name just checked, whose connection still waits for
    // its open, answers the same without connecting again.
    if (m_notes.ConnectionWaits(m_key)) return CQxSerial::EPortAvailable;
    const long rc = Connect();
    switch (rc) {
    case 0:
        DropLink(m_notes.PutHandoff(m_key, 0, m_link));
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
        DropLink(m_notes.PutHandoff(m_key, rc, nullptr));
        return CQxSerial::EPortAvailable;
    }
}

}  // namespace

Transport* CreateNetTransport(const char* scheme) {
    bool rfc2217 = false;
    if (!NetScheme(scheme, &rfc2217)) return nullptr;
    return new (std::nothrow) NetTransport(rfc2217);
}

int CheckNetPort(const char* scheme, const char* name) {
    bool rfc2217 = false;
    if (!NetScheme(scheme, &rfc2217)) return CQxSerial::EPortNotAvailable;
    NetTransport t(rfc2217);
    return t.Check(name);
}

bool WellFormedNetName(const char* scheme, const char* name) {
    NetPortName parsed;
    return ParseRowName(scheme, name, &parsed);
}

}  // namespace qxport
