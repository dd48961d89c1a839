// A tap's transcript: every exchange of an application's session with a
// camera, as it passed on the line, with its timing (docs/profile-format.md
// describes the file). The virtual camera replays it: a command line it
// hears gets the answer recorded for that line, piece by piece at the
// recorded times; a line the transcript does not have is answered by the
// camera's own keys and kept as unmatched.
//
// Strings here are the raw bytes of the line, CR and LF included.
#ifndef QX_SIM_TRANSCRIPT_H
#define QX_SIM_TRANSCRIPT_H

#include <cstddef>
#include <string>
#include <vector>

#include "profile.h"

namespace qxsim {

// The format this code reads and writes. 1.1 added "cut"; a transcript
// without one is written as 1.0, which every reader of 1.x takes as it is.
const unsigned kTranscriptMajor = 1;
const unsigned kTranscriptMinor = 1;

// The largest transcript file the reader takes.
const size_t kTranscriptMaxBytes = 64 << 20;

struct TranscriptPiece {
    double afterMs = 0;  // after the command's last byte was written
    std::string bytes;
};

struct TranscriptExchange {
    double atMs = 0;                      // when the command's last byte was written, from the start of the session
    std::string sent;                     // the command as written: one line ending in CR
    std::vector<TranscriptPiece> answer;  // in order of arrival; none when the camera kept silent
};

// Where the log of a session stopped short of its end (a tap whose
// transcript reached the reader's limit): what came after is not in it.
struct TranscriptCut {
    double atMs = 0;                  // when the log stopped, from the start of the session
    unsigned long long commands = 0;  // commands the application sent after that
    unsigned long long bytes = 0;     // bytes the camera sent after that
};

struct Transcript {
    unsigned major = kTranscriptMajor;
    unsigned minor = kTranscriptMinor;
    int rate = 115200;  // the line's rate when the session began
    std::vector<TranscriptExchange> exchanges;
    bool cut = false;  // the session went on past the last exchange: cutShort says how far
    TranscriptCut cutShort;
};

bool ReadTranscript(const std::string& text, const std::string& file, Transcript* out, FileError* error);
bool LoadTranscript(const std::string& path, Transcript* out, FileError* error);
std::string WriteTranscript(const Transcript& transcript);

// The command line of a sent text as the camera hears it: without the LFs
// before it and the CR that ends it.
std::string HeardLine(const std::string& sent);

// Finds the recorded exchange for each command line heard, in the order of
// the session: the first exchange with that line at or after the place of
// the last match, or else the last one before it (a command the
// application repeats). A line whose every recorded answer is the same (an
// identity read, or a link monitor's poll, which may come at another moment
// in the replay) gets that answer without moving the place, so that a poll
// heard where the session had none does not skip the exchanges between; an
// exchange left unanswered (a program that closed before the answer came)
// does not count. Null when the transcript has no exchange for the line at
// all.
class TranscriptCursor {
public:
    explicit TranscriptCursor(const Transcript& transcript);
    const TranscriptExchange* Match(const std::string& line);

private:
    const Transcript& m_transcript;
    std::vector<std::string> m_lines;  // HeardLine of each exchange
    // Per exchange: the line's one recorded answer when every answered
    // exchange of the line says the same, else null.
    std::vector<const TranscriptExchange*> m_constant;
    size_t m_next = 0;  // where the search begins
};

}  // namespace qxsim

#endif
