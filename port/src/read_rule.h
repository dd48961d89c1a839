// The rule by which a transport's Read decides that an answer has ended.
//
// Every answer the camera gives ends in full stop CR LF (reads) or
// exclamation mark CR LF (writes), and as a rule it begins with the camera's
// echo of the command, a line of its own. A Read therefore returns as soon as
// the bytes collected end in one of the two terminators on a line that is
// not the echo (once a short settle has passed without more bytes, where the
// line needs one); while they end otherwise it keeps collecting across the
// camera's pauses, up to the read's limit. An echo whose text happens to end
// in "." or "!" does not end the read.
//
// Which first line is the echo: when the command written is known (Begin),
// a first line that repeats it (the command's text up to its CR) is the
// echo, and any other first line is already the answer, so that a camera
// that does not echo is not waited for to the limit. When no command is
// known (after a Reset alone), the first line is taken for the echo.
//
// When the command is a key read or write, a first line in the form of
// another one ("r KEY" or "w KEY VALUE", not this command's echo and not
// itself ending in a terminator) is the echo
// of an exchange the line still carried from before: the answer to a command
// whose reader gave up on it (a link monitor's poll that a close ended, in
// this program or the one before), which came after the purge. That stale
// exchange runs to its own terminator; the Read drops its bytes where it
// collected them all, and the exchange of this command begins after them.
//
// The command (or, without one, the echo) also tells which of the two the
// answer ends in: the answer to a key read ("r KEY") ends in full stop CR LF
// only, so its status line ("Success!" CR LF) does not end the read however
// long the value line takes; the answer to a key write ("w KEY VALUE") ends
// in exclamation mark CR LF only. Every other command (a raw request of
// another kind, "setbaud", an echo the line garbled) lets either terminator
// end the answer.
//
// The transports share the rule: each offers its wait-and-receive step as a
// ByteSource and keeps one AnswerWatch per line, begun with the command
// whenever one is written and reset when the line is purged, so that the
// rule sees one exchange across all the Reads that collect it.
#ifndef QX_PORT_READ_RULE_H
#define QX_PORT_READ_RULE_H

#include <cstddef>

namespace qxport {

// Follows the bytes of one exchange, from the command written to the
// answer's end.
class AnswerWatch {
public:
    // A new exchange: nothing received yet, no command known.
    void Reset();
    // A new exchange for the command just written (len bytes at command).
    void Begin(const void* command, size_t len);
    // Takes bytes in the order they arrived.
    void Feed(const unsigned char* bytes, size_t count);
    // Whether the bytes received so far end a complete answer.
    bool Complete() const { return m_complete; }
    // Whether the command (or the echo) named the answer's terminator (a key
    // read or write):
    // its complete answer is final, and nothing after it is waited for.
    bool EndingKnown() const { return m_ending != 0; }
    // Bytes fed since the exchange began (Begin or Reset).
    size_t Fed() const { return m_fed; }
    // Where the last stale exchange began and ended, in bytes fed (both 0
    // when none has ended).
    size_t StaleBegin() const { return m_staleBegin; }
    size_t StaleEnd() const { return m_staleEnd; }

private:
    // How much of a command's text is kept to compare with its echo: the
    // camera takes no longer line. Bytes past it count as repeated.
    static const size_t kKeptCommand = 256;

    // Ends the first line (its LF has come).
    void EndFirstLine();
    // Starts this command's exchange anew after a stale one ended.
    void RestartAfterStale();

    bool m_commandKnown = false;
    unsigned char m_command[kKeptCommand] = {};  // the command's text, without its CR
    size_t m_commandLen = 0;                     // the whole text's length
    size_t m_lineLen = 0;                        // bytes of the first line so far (leading LFs not counted)
    size_t m_repeated = 0;                       // how many of them repeat the command, from its start
    bool m_lineStarted = false;                  // the first line has a byte other than LF
    bool m_echoEnded = false;                    // the first line has ended
    bool m_complete = false;
    unsigned char m_last[2] = {0, 0};  // the two bytes before the next one
    unsigned char m_head[2] = {0, 0};  // the echo's first two bytes
    unsigned m_headCount = 0;
    unsigned char m_ending = 0;       // '.' or '!' when the command or echo names it, 0 for either
    unsigned char m_staleEnding = 0;  // the stale exchange's terminator while one runs, else 0
    size_t m_fed = 0;
    size_t m_exchangeBegin = 0;  // where the exchange of the current first line began
    size_t m_staleBegin = 0;
    size_t m_staleEnd = 0;
};

// Monotonic nanoseconds for the rule's deadlines.
long long MonotonicNs();

// What the rule needs of a transport.
class ByteSource {
public:
    virtual ~ByteSource() {}
    // Waits at most waitNs nanoseconds (0: only looks) for bytes, then
    // stores what is there, at most cap bytes, and sets *count (0 when the
    // wait ended with nothing). Returns 0, or an error number when the line
    // is gone; *count is then 0. May return early with nothing.
    virtual long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) = 0;
    // The clock the rule times the Read by, in nanoseconds; it must agree
    // with how Receive counts waitNs. The monotonic clock unless a source
    // keeps its own (a test's scripted line).
    virtual long long NowNs() { return MonotonicNs(); }
};

// The line's timing as the rule uses it.
struct ReadTiming {
    // After a complete answer, how long to wait for more bytes before
    // returning; 0 returns once nothing more is waiting.
    long long settleNs = 0;
};

// The settle for a line at baud bits per second: two character times of 10
// bits (8N1), rounded up to whole microseconds. A baud of 0 or less counts as
// 9600.
long long TwoCharacterTimesNs(int baud);

// One Read under the rule: collects into buf (at most cap bytes) until the
// answer is complete and the line has settled, the buffer is full, or
// timeoutMs has passed. Returns 0 with *got set, or the source's error when
// it failed before anything was collected. An error after bytes came in
// returns those bytes with 0 and leaves the error in *pendingError for the
// caller's next Read to answer.
//
// The settle applies only where the command did not name the terminator:
// the complete answer to a key read or write returns at once, and so does
// every complete answer on a line without a settle, without looking again. At the edges: a cap of 0 returns 0 at once
// without looking; a limit of 0 looks once at what is waiting and takes it; a terminator that more bytes follow counts
// no more, and the read goes on collecting; bytes that never stop coming end the read at the cap or, when the answer is
// not complete, at the limit. A Read that begins on a complete answer (the caller reads again without writing) waits
// for new bytes up to its limit: only bytes this Read collected can end it early.
long ReadAnswer(ByteSource& source, AnswerWatch& watch, const ReadTiming& timing, unsigned char* buf, size_t cap,
                size_t* got, unsigned long timeoutMs, long* pendingError);

}  // namespace qxport

#endif
