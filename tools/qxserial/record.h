// Recording a camera: what record.cpp, timing.cpp and the per-system files
// of the byte-level work (posix/timed.cpp, posix/tap.cpp, win32/) share.
//
// The recorder reads the camera twice. First through the library, with raw
// transactions, to keep each answer's exact bytes; then, on a local serial
// port, with the port opened directly after the library has let it go, to
// see when each byte arrives. The second pass only reads keys.
#ifndef QX_TOOLS_QXSERIAL_RECORD_H
#define QX_TOOLS_QXSERIAL_RECORD_H

#include <cstddef>
#include <string>
#include <vector>

#include "profile.h"
#include "transcript.h"

namespace qxcli {

// ---- The keys to record (record.cpp).

// A key and the type its name stands for, when the name is a common
// feature name (Width is an int even when it reads 1); kText with hinted
// false when nothing is known.
struct KeyRequest {
    std::string name;
    bool hinted = false;
    qxsim::ValueKind hint = qxsim::ValueKind::kText;
};
// The keys read when no list is given.
std::vector<KeyRequest> DefaultKeys();
// Reads "KEY[:TYPE],KEY..." (--keys) or a file's lines (--keys-from: one or
// more keys a line, split at commas or blanks; '#' starts a comment). A key
// is one word of printable ASCII without ':'; TYPE is int, float, bool or
// text. Duplicates and identity keys are dropped. False with *error naming
// the fault.
bool ParseKeyList(const std::string& text, bool fileLines, std::vector<KeyRequest>* keys, std::string* error);
// How a value looks: the hint when the value fits it, else int, float or
// text, in that order (never bool without a hint: 0 and 1 are ints too).
qxsim::ValueKind ApparentKind(const KeyRequest& key, const std::string& value);

// The lines of an answer after the camera's echo line, each without its CR
// LF. *tail holds bytes after the last CR LF (an answer cut short), empty
// normally.
std::vector<std::string> AnswerLines(const std::string& answer, std::string* tail);
// Whether the first line of an answer is the status word success or ok
// followed by '!' (in any letter case), as the library accepts it.
bool AcceptedStatus(const std::vector<std::string>& lines);

// ---- Byte timing and the timing model (timing.cpp).

// One read of the port during a timed exchange: when it returned, in ms
// after the command's last byte was handed to the port, and its bytes.
struct TimedRead {
    double atMs = 0;
    std::string bytes;
};
struct TimedExchange {
    std::string command;  // as written, CR included
    std::vector<TimedRead> reads;
    bool complete = false;  // ended in '.' CR LF on a line after the echo
    bool cut = false;       // ran past kTimedAnswerBytes or kTimedAnswerReads without its end: reads dropped
};
// What one timed answer may take before it is given up (a camera that
// floods the line): the room the library pass gives an answer, and reads
// enough for such an answer a byte at a time.
constexpr size_t kTimedAnswerBytes = 64 * 1024;
constexpr size_t kTimedAnswerReads = 4096;

// What the camera's timing looks like, in the virtual camera's terms (see
// docs/profile-format.md): what the replaying camera needs to answer alike.
struct TimingModel {
    int rate = 0;
    size_t exchanges = 0;    // complete exchanges the model comes from
    double msPerByte = 0;    // fitted growth of the last byte's time with the bytes on the line
    bool paced = false;      // that growth is the line's 10 bits a byte
    double firstByteMs = 0;  // the camera's delay before answering, the line's time taken out
    double echoGapMs = 0;    // a pause between the echo line and the rest
    double trickleMs = 0;    // bytes one at a time, this far apart
    unsigned pieces = 1;     // bursts per answer
    std::vector<double> firstByte, lastByte, answerBytes, commandBytes, bursts, reads, echoGaps;
};
// The model of the exchanges at rate bits per second. Incomplete exchanges
// are left out; with none, the model has exchanges 0 and no delays.
TimingModel EstimateTiming(const std::vector<TimedExchange>& exchanges, int rate);
// The model and its raw figures into a profile's timing.
void StoreTiming(const TimingModel& model, qxsim::ProfileTiming* timing);

// Builds a tap's transcript from the two directions of the line: the
// application's bytes (a command ends at its CR) and the camera's (each
// read a piece of the answer to the last command). Times are ms from the
// start of the session.
//
// The transcript, as WriteTranscript writes it, stays within maxBytes (the
// transcript reader's limit unless told): what would take it past them is
// not logged, nor anything after it, and the transcript says from when and
// how much was left out (its cut). A command still without its CR counts
// towards the limit as it grows.
class TapLog {
public:
    explicit TapLog(int rate, size_t maxBytes = qxsim::kTranscriptMaxBytes);
    void FromHost(const std::string& bytes, double nowMs);
    void FromCamera(const std::string& bytes, double nowMs);
    // The line's rate now; the transcript keeps the one of its first command.
    void SetRate(int rate);
    const qxsim::Transcript& Transcript() const { return m_transcript; }
    size_t UnsentBytes() const { return m_partial.size(); }  // a command without its CR so far
    size_t StrayBytes() const { return m_stray; }            // camera bytes before any command
    // Whether the log stopped at the limit; the transcript's cut tells the rest.
    bool Cut() const { return m_transcript.cut; }
    size_t MaxBytes() const { return m_maxBytes; }

private:
    // Whether more bytes of the written file fit; otherwise the log stops here.
    bool Fits(size_t more, double nowMs);

    qxsim::Transcript m_transcript;
    std::string m_partial;
    size_t m_partialSize = 0;  // what m_partial adds to the file as an exchange's "sent"
    size_t m_stray = 0;
    int m_rate = 0;
    size_t m_maxBytes;
    size_t m_size = 0;  // the written file's length with what is logged, at most
};

// Writes text to path through a file beside it, renamed over path when
// complete, so that a reader never sees half a file. False with *error.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error);

namespace os {

// Opens a local serial port for the tool's own byte-level work: raw 8N1 at
// rate, exclusive (as the library opens it), USB adapters in low-latency
// mode as the library puts them. -1 with *error on failure.
int OpenRawPort(const std::string& path, int rate, std::string* error);
void CloseRawPort(int fd);

// Each command written to the port at rate and its answer read with the
// time of every read, up to the answer's end or waitMs. The port is opened
// directly (posix/timed.cpp); false with *error when it cannot be (on
// Windows, and for names that are not local ports).
bool TimeExchanges(const std::string& path, int rate, const std::vector<std::string>& commands, int waitMs,
                   std::vector<TimedExchange>* out, std::string* error);

}  // namespace os

}  // namespace qxcli

#endif
