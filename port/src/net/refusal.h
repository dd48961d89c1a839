// Whether a network server turned this client away, and the connection's
// error once it broke: one state machine per connection, with its one latch.
//
// A server that will not serve a client (ser2net: another client has the
// line, or its serial device cannot be opened) says why and closes the
// connection, soon after it was made or later, before any answer came
// through it. Its close is then no broken line but a refusal: kErrBusy, or
// kErrServerNoDevice when its words name a device it could not open. The
// judgement reads the first data bytes of the connection for those words
// (ser2net's "Port already in use" and "Device open failure") and the time
// of the close.
//
// Phases:
//   kOpening        made, being agreed and watched; not yet taken
//   kTaken          the open (or a port check) took it; no complete answer
//                   has come through it yet
//   kAnswered       a complete answer came: a close now is a broken line
//   kTurnedAway     the server turned the client away before it was taken
//   kTurnedAwayLate ... after it was taken (a close later than the open's
//                   watch, or a refusal sent slowly)
// Opening -> Taken -> Answered as the connection is used; Opening and Taken
// end in one of the turned-away phases when the server closes as it
// refuses. The latch is 0 while the connection holds and its error from
// the failure on (a turn-away's kErrBusy or kErrServerNoDevice, or the
// failure itself; a failed send's own error stands over what the reads of
// what was said found, unless they found a turn-away); every receive and
// send of the connection answers it from then on.
#ifndef QX_PORT_NET_REFUSAL_H
#define QX_PORT_NET_REFUSAL_H

#include <cstddef>

namespace qxport {

// How long a new connection is watched for the server closing it at once
// (the way ser2net turns away a second client): twice the connection's time
// plus kMinCloseWatchNs, at most kMaxCloseWatchNs; the full kMaxCloseWatchNs
// when full (a retry after a busy answer, or a server that refused late
// recently). A close that comes later, before the first answer, is still
// judged a refusal when its words say so.
const long long kMinCloseWatchNs = 1 * 1000000LL;
const long long kMaxCloseWatchNs = 250 * 1000000LL;
long long CloseWatchNs(long long connectNs, bool full);

class Refusal {
public:
    enum Phase { kOpening, kTaken, kAnswered, kTurnedAway, kTurnedAwayLate };

    // What a failure came to: the latched error, and whether the failure
    // was the server turning the client away just now (the bytes it sent
    // are its words, no camera's) and, if so, whether the open had taken the
    // connection (a server to note as one that refuses late).
    struct Verdict {
        long error;
        bool turnedAway;
        bool late;
    };

    // The open, or a port check whose connection an open takes over, has
    // the connection. Only from kOpening.
    void Take();
    // A complete answer came through the connection.
    void Answered();
    // Data bytes as they arrive: the first of a connection that no answer
    // has come through yet are kept for their words.
    void Heard(const unsigned char* data, size_t len);

    // A receive failed with rc, ageNs after the connection was made: a close
    // (kErrIo) of a connection no answer has come through, within
    // kMaxCloseWatchNs of its making or with the words of a refusal, turns
    // the client away; anything else is the failure itself.
    Verdict ReceiveFailed(long rc, long long ageNs);
    // Whether a send that failed with rc is to have what the server said
    // read first (SendFailed judges by it): a close of a connection no
    // answer has come through. A server that said why and closed before the
    // client's bytes went out answers them with a reset, while the reason
    // still waits unread.
    bool ReadsWhatWasSaid(long rc) const;
    // A send failed with rc (not 0), after what was said was read where
    // ReadsWhatWasSaid asked for it: a turn-away that reading found stands;
    // the words of a refusal turn the client away; anything else is the
    // failure itself.
    Verdict SendFailed(long rc);

    // The latch: 0 while the connection holds, else its error.
    long Error() const { return m_error; }
    Phase phase() const { return m_phase; }
    // No complete answer has come through the connection yet.
    bool Fresh() const { return m_phase != kAnswered; }
    // The connection was taken and not refused since: closing it is this
    // process leaving the server, which may keep it busy a while.
    bool Served() const { return m_phase == kTaken || m_phase == kAnswered; }
    // The server turned the client away (the latch is kErrBusy or
    // kErrServerNoDevice).
    bool TurnedAway() const { return m_phase == kTurnedAway || m_phase == kTurnedAwayLate; }
    // ... as busy after the open had taken the connection: a new open may
    // find the line free.
    bool TurnedAwayLateAsBusy() const;
    // What a close of the connection while opening means: the server turned
    // the client away, busy or without its device by its words. (The text
    // itself may be lost to the reset that follows, and busy is what a
    // close without it has always meant.)
    long RefusalByWords() const;

private:
    // Whether the first bytes name a refusal: the device's failure, or a
    // line another client has.
    bool SaysRefusal() const;
    Verdict TurnAway();
    Verdict Fail(long rc);

    Phase m_phase = kOpening;
    long m_error = 0;  // the latch
    unsigned char m_first[128] = {};  // the first data bytes while fresh
    size_t m_firstLen = 0;
};

}  // namespace qxport

#endif
