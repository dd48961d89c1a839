// The answer framer: the one rule by which the port's Read, the scan's quick
// read and the tools decide where the camera's answer ends and which bytes
// belong to it.
//
// Every answer ends in full stop CR LF (key reads) or exclamation mark CR LF
// (key writes) on a line after the first, and as a rule its first line is the
// camera's echo of the command. A Read returns as soon as the answer is
// complete (once a short settle has passed without more bytes, where the
// command does not name its terminator); while it is not, the Read keeps
// collecting across the camera's pauses, up to its limit.
//
// Key reads and writes ("r KEY", "w KEY VALUE"). The answer's first line is
// skipped whatever it holds: the echo is the camera's and plant lines garble
// it, so what belongs to this exchange is told from what the answer says:
//   - A key read's answer ends in full stop CR LF only, on the line that
//     names the key asked for (" KEY:", as in "Value KEY:1920." or
//     "Error KEY:unknown."). Its status line ("Success!") does not end it,
//     however long the value line takes.
//   - A full-stop line that names another key, or that is the first line,
//     ends another command's exchange: one whose reader gave up on it (a
//     link monitor's poll that a close ended, a read whose budget ran out)
//     and whose rest came after the purge. Those bytes are left out, and this
//     exchange begins after them. The same goes for a line naming the key
//     that comes right after a first line that is not the echo: the first
//     line was the rest of a late answer of the same key ("Success!"), not
//     this exchange's echo. When the first line is byte for byte the echo, a
//     full-stop line that names no key is this answer all the same (the
//     answer's parser then tells what is wrong with it).
//   - A key write's answer ends in exclamation mark CR LF, on a line after
//     the first (and again on a full-stop line after that: a refusal may say
//     why on a line of its own, "Error KEY:..."). A first line in the form of a key read's echo
//     ("r ..."), or of another key's write ("w OTHER ..."; keys compared
//     without letter case), begins another command's exchange, which runs to
//     its own terminator and is left out; so is a value line ("WORD KEY:...",
//     ending in a full stop) before the write's terminator, the rest of a
//     late read.
//   - A line after the first that begins with "r " or "w " begins a new
//     exchange: what came before it (a late status line, a server's banner)
//     is left out.
//   - Once complete, the answer begins at its echo: the line before its
//     status line ("WORD!" alone on a line); lines before that are left out.
// An echo that ends in "." or "!" never ends a key answer.
//
// Other commands (a raw request of another kind, "setbaud"). When the command
// written is known, a first line that repeats it byte for byte is the echo,
// and any other first line is already the answer, so that a camera that does
// not echo is not waited for to the limit; either terminator ends the answer.
// When no command is known (after a Reset alone), the first line is taken for
// the echo and names the terminator as a command would. Nothing is left out.
//
// What a Read hands out: the bytes of this exchange in the order they came,
// less those left out. Bytes that may yet be left out are kept back until it
// is known: for a key command, everything from the start of an exchange whose
// first line is not byte for byte the echo (or has not ended yet), until the
// answer is complete or the bytes are left out (at most kKeptBack bytes, and
// never when they fill the caller's buffer: then they are handed out). The bytes handed out in one exchange end in a
// terminator (". CR LF" or "! CR LF") only when the answer is complete: where
// they would end so otherwise (an echo ending in "!", a key read's status
// line), the last LF waits for the next Read. A reader that looks only at the
// end of what it collected therefore agrees with this rule. When the line
// fails, everything kept back is handed out.
//
// The transports share the rule: each offers its wait-and-receive step as a
// ByteSource and keeps one AnswerWatch per line, begun with the command
// whenever one is written and reset when the line is purged, so that the
// rule sees one exchange across all the Reads that collect it. Readers that
// hold whole answers (the scan, the tools) feed them to an AnswerWatch of
// their own and ask Complete().
#ifndef QX_PORT_READ_RULE_H
#define QX_PORT_READ_RULE_H

#include <cstddef>

namespace qxport {

class ByteSource;
struct ReadTiming;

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
    // read or write): its complete answer is final, and nothing after it is
    // waited for.
    bool EndingKnown() const { return m_ending != 0; }
    // Where this exchange's answer begins, in bytes fed: the bytes before it
    // are no part of it (another exchange's, a server's banner). 0 unless a
    // key command's rule left bytes out.
    size_t AnswerBegin() const { return m_answerBegin; }

private:
    friend long ReadAnswer(ByteSource&, AnswerWatch&, const ReadTiming&, unsigned char*, size_t, size_t*, unsigned long,
                           long*);

    // How much of a command's text is kept to compare with its echo: the
    // camera takes no longer line. Bytes past it count as repeated.
    static const size_t kKeptCommand = 256;
    // How much of a line a key command's rule keeps to look at: room for the
    // longest key the library sends and the words around it.
    static const size_t kKeptLine = 1100;

    // Other commands: ends the first line (its LF has come).
    void EndFirstLine();
    // Key commands: one byte, and the end of a line.
    void FeedKeyByte(unsigned char b);
    void EndKeyLine();
    // Key commands: the current line as the first of an exchange.
    void KeyFirstLine();
    // Key commands: a new exchange begins at fed position at.
    void RestartExchange(size_t at);
    // Tests on the current line (key commands).
    bool LineBegins(char c) const;
    bool LineIsEcho() const;
    bool LineIsStatus() const;
    bool LineNamesKey() const;
    bool LineIsValueLine() const;
    bool LineWritesOtherKey() const;
    bool LineHasBangBeforeKey() const;
    // Whether what was received may be handed out before the answer is
    // complete: nothing of it can be left out any more.
    bool MayHandOut() const;

    // The command.
    bool m_commandKnown = false;
    unsigned char m_command[kKeptCommand] = {};  // the command's text, without its CR
    size_t m_commandLen = 0;                     // the whole text's length
    unsigned char m_ending = 0;                  // '.' or '!' when the command or echo names it, 0 for either
    bool m_keyCommand = false;                   // "r KEY" or "w KEY VALUE" was written
    size_t m_keyAt = 0, m_keyLen = 0;            // the key in m_command

    // Other commands: the first line.
    size_t m_lineLen = 0;              // bytes of the first line so far (leading LFs not counted)
    size_t m_repeated = 0;             // how many of them repeat the command, from its start
    bool m_lineStarted = false;        // the first line has a byte other than LF
    bool m_echoEnded = false;          // the first line has ended
    unsigned char m_head[2] = {0, 0};  // the echo's first two bytes
    unsigned m_headCount = 0;

    // Key commands: the current line and the exchange it is in.
    unsigned char m_line[kKeptLine] = {};
    size_t m_keyLineLen = 0;          // bytes of the current line (0: none begun since the last LF)
    size_t m_lineStart = 0;           // where it began, in bytes fed
    size_t m_prevLineStart = 0;       // where the line before it began
    size_t m_lineIndex = 0;           // its place in the exchange, from 1
    bool m_firstIsEcho = false;       // the exchange's first line repeats the command
    bool m_answered = false;          // this exchange has completed once
    unsigned char m_staleEnding = 0;  // another exchange's terminator while one runs, else 0
    size_t m_echoAt = 0;              // where the echo before the status line began
    bool m_echoKnown = false;

    bool m_complete = false;
    unsigned char m_last[2] = {0, 0};  // the two bytes before the next one
    size_t m_fed = 0;
    size_t m_answerBegin = 0;

public:
    // How many received bytes a watch keeps back at most.
    static const size_t kKeptBack = 4096;

private:
    // What the Reads of this exchange handed out: the position of the next
    // byte to hand out, the last two bytes handed out, and the bytes
    // received but kept back (they come first in the next Read).
    size_t m_out = 0;
    unsigned char m_tail[2] = {0, 0};
    size_t m_tailCount = 0;
    unsigned char m_kept[kKeptBack] = {};
    size_t m_keptLen = 0;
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
    // The clock the rule times the Read by, in nanoseconds; it must agree
    // with how Receive counts waitNs. The transports' sources answer the
    // platform's monotonic clock (qx::GetTimeNs); a test's scripted line
    // keeps its own. The rule has no clock of its own, so that a reader
    // that only feeds an AnswerWatch (the tools) needs none.
    virtual long long NowNs() = 0;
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
// caller's next Read to answer. Bytes the rule leaves out are taken out of
// buf, and buf[*got] up to where they stood is zero.
//
// The settle applies only where the command did not name the terminator:
// the complete answer to a key read or write returns at once, and so does
// every complete answer on a line without a settle, without looking again.
// At the edges: a cap of 0 returns 0 at once without looking; a limit of 0
// looks once at what is waiting and takes it; a terminator that more bytes
// follow counts no more, and the read goes on collecting; bytes that never
// stop coming end the read at the cap or, when the answer is not complete,
// at the limit. A Read that begins on a complete answer (the caller reads
// again without writing) waits for new bytes up to its limit: only bytes
// this Read collected can end it early.
long ReadAnswer(ByteSource& source, AnswerWatch& watch, const ReadTiming& timing, unsigned char* buf, size_t cap,
                size_t* got, unsigned long timeoutMs, long* pendingError);

}  // namespace qxport

#endif
