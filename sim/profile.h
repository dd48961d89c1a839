// A recorded camera: its profile, as the virtual camera replays it and as
// the recorder writes it (docs/profile-format.md describes the file). A
// profile holds what passed on the line and its timing: for each key the
// exact lines the camera answered after echoing the command, whether a
// write was taken, and the measured timing model with its raw figures.
//
// Every string of a profile is one line's bytes without its line end: the
// camera sends each line followed by CR LF, so a CR or LF inside a string
// is refused.
#ifndef QX_SIM_PROFILE_H
#define QX_SIM_PROFILE_H

#include <string>
#include <utility>
#include <vector>

namespace qxsim {

// The format this code reads and writes. A file of a newer minor version
// is read, its unknown fields skipped; a newer major version is refused.
// 1.1 added the writes a camera was seen to take ("accepted",
// "write_refused"); a profile without them is written as 1.0, which every
// reader of 1.x takes as it is.
const unsigned kProfileMajor = 1;
const unsigned kProfileMinor = 1;

const unsigned kProfileMaxPieces = 64;
const double kProfileMaxMs = 3600000;

// The five keys a probe reads, in the order it reads them.
extern const char* const kIdentityKeys[5];

enum class ValueKind { kInt, kFloat, kBool, kText };
const char* ValueKindName(ValueKind kind);  // "int", "float", "bool", "text"
// Whether text reads as a value of kind: int [+-]digits; float a decimal
// number with an optional exponent; bool 0 or 1; text anything of 1 to
// 1000 bytes without CR or LF.
bool ValueFits(ValueKind kind, const std::string& text);
// Whether two values of kind are the same value: the same number for int
// and float ("+5" is "5", "2.50" is "2.5"), the same bytes otherwise.
bool SameValue(ValueKind kind, const std::string& a, const std::string& b);

struct ProfileKey {
    std::string name;
    bool refused = false;                  // the camera refused to read the key
    std::vector<std::string> answer;       // the read's answer (or refusal), line by line, after the echo
    ValueKind type = ValueKind::kText;     // how the value looked
    bool writable = false;                 // the camera took a write of the key
    std::vector<std::string> writeAnswer;  // the answer to a write; empty: "OK!" or "Failed!"
    // A writable key's writes as they were learned (1.1): the values the
    // camera was seen to take. When learned, a replayed write of any other
    // value is refused; when not, any value of the key's type is taken.
    bool writesLearned = false;
    std::vector<std::string> accepted;
    std::vector<std::string> writeRefusal;  // a writable key's answer to a write it refused; empty: "Failed!"
    std::vector<int> rates;                 // the line rates the camera answered the key at
};

struct ProfileTiming {
    int rate = 115200;        // the camera's line rate when recorded
    double firstByteMs = 0;   // from the command's CR to the answer's first byte
    double echoGapMs = 0;     // between the echo line and the rest of the answer
    bool paced = false;       // bytes come at the line rate, 10 bits each
    double trickleMs = 0;     // bytes come one at a time, this far apart
    unsigned pieces = 1;      // the answer comes in this many bursts
    double usbLatencyMs = 0;  // a USB adapter's hold-back, added to the first byte's time
    std::vector<std::pair<std::string, std::vector<double>>> raw;  // the measured figures
};

struct Profile {
    unsigned major = kProfileMajor;
    unsigned minor = kProfileMinor;
    std::vector<ProfileKey> identity;  // the five identity keys, in kIdentityKeys order
    std::vector<ProfileKey> keys;      // the other keys, in file order
    ProfileTiming timing;
};

// Where a file went wrong: "FILE:LINE: FIELD: REASON".
struct FileError {
    std::string file;
    int line = 0;
    std::string field;  // the path of the field, e.g. keys.Width.read[1]; empty for syntax
    std::string reason;
    std::string Message() const;
};

// Reads a profile from text (file names it in errors). False with *error
// set on the first fault.
bool ReadProfile(const std::string& text, const std::string& file, Profile* out, FileError* error);
// Reads the profile file at path.
bool LoadProfile(const std::string& path, Profile* out, FileError* error);
// The profile as a file's text, which ReadProfile reads back equal.
std::string WriteProfile(const Profile& profile);

// The lines of an answer as bytes, each followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);
// Where the value sits in a read answer's bytes after the echo (as the
// host finds it): after the first ':' that follows the status word's '!',
// up to the character before the next CR. False when there is none or it
// is empty.
bool FindValue(const std::string& answer, size_t* begin, size_t* end);

// Reads a whole file of at most maxBytes; false with *reason set.
bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* text, std::string* reason);

}  // namespace qxsim

#endif
