// The rule by which a transport's Read decides that an answer has ended.
//
// Every answer the camera gives ends in full stop CR LF (reads) or
// exclamation mark CR LF (writes), and it begins with the camera's echo of
// the command, a line of its own. A Read therefore returns as soon as the
// bytes collected end in one of the two terminators on a line after the
// first one and nothing more is waiting (or once a short settle has passed
// without more bytes); while they end otherwise it keeps collecting across
// the camera's pauses, up to the read's limit. An echo whose text happens to
// end in "." or "!" does not end the read.
//
// The transports share the rule: each offers its wait-and-receive step as a
// ByteSource and keeps one AnswerWatch per line, reset whenever a command is
// written or the line is purged, so that the rule sees one exchange across
// all the Reads that collect it.
#ifndef QX_PORT_READ_RULE_H
#define QX_PORT_READ_RULE_H

#include <cstddef>

namespace qxport {

// Follows the bytes of one exchange, from the command written to the
// answer's end.
class AnswerWatch {
public:
    // A new exchange: nothing received yet.
    void Reset();
    // Takes bytes in the order they arrived.
    void Feed(const unsigned char* bytes, size_t count);
    // Whether the bytes received so far end a complete answer.
    bool Complete() const { return m_complete; }

private:
    bool m_lineStarted = false;  // the first line has a byte other than LF
    bool m_echoEnded = false;    // the first line has ended
    bool m_complete = false;
    unsigned char m_last[2] = {0, 0};  // the two bytes before the next one
};

// What the rule needs of a transport.
class ByteSource {
public:
    virtual ~ByteSource() {}
    // Waits at most waitNs nanoseconds (0: only looks) for bytes, then
    // stores what is there, at most cap bytes, and sets *count (0 when the
    // wait ended with nothing). Returns 0, or an error number when the line
    // is gone; *count is then 0. May return early with nothing.
    virtual long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) = 0;
};

// The line's timing as the rule uses it.
struct ReadTiming {
    // After a complete answer, how long to wait for more bytes before
    // returning; 0 returns once nothing more is waiting.
    long long settleNs = 0;
};

// Monotonic nanoseconds for the rule's deadlines.
long long MonotonicNs();

// One Read under the rule: collects into buf (at most cap bytes) until the
// answer is complete and the line has settled, the buffer is full, or
// timeoutMs has passed. Returns 0 with *got set, or the source's error when
// it failed before anything was collected. An error after bytes came in
// returns those bytes with 0 and leaves the error in *pendingError for the
// caller's next Read to answer.
long ReadAnswer(ByteSource& source, AnswerWatch& watch, const ReadTiming& timing, unsigned char* buf, size_t cap,
                size_t* got, unsigned long timeoutMs, long* pendingError);

}  // namespace qxport

#endif
