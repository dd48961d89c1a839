// The virtual camera: the device end of the serial line. It hears the
// host's bytes, assembles command lines, keeps its key store and line rate,
// and queues answer bytes with the time each becomes visible to the host.
// The in-process transport (port/src/sim_transport.cpp) and the
// pseudo-terminal program (tools/qxserial-sim/main.cpp) both drive one of these.
//
// The camera's protocol, from its side. A command is a line ending in CR;
// every answer begins with the line as heard, then LF:
//   "r KEY"           -> "r KEY\r\nSuccess!\r\nValue KEY:VALUE.\r\n"
//                        "r KEY\r\nFailed!\r\nError KEY:unknown.\r\n"
//   "w KEY VALUE"     -> "w KEY VALUE\r\nOK!\r\n"  or  "...\r\nFailed!\r\n"
//   "setbaud 1 N"     -> "setbaud 1 N\r\nOK!\r\n" sent at the old rate; the
//                        camera then listens and answers at N only
//   anything else     -> "LINE\r\nFailed!\r\n"
// VALUE of a write is the rest of the line after the second blank; values
// are 1 to 63 printable characters (the host reads an empty value as a
// missing answer). Keys are matched with their letter case. LF bytes
// at the start of a line are ignored (terminal programs send CR LF); an empty
// line, and a line longer than kMaxLine, get no answer.
//
// Threads: every member may be called from any thread; one lock guards the
// whole camera, and Take's wait is the only call that blocks.
//
// A camera made from a recorded profile (Knobs::profile, sim/profile.h)
// has the profile's keys instead of the table above and answers each with
// the recorded lines byte for byte: a read with the recorded answer (the
// current value in the recorded value's place), a refused read with the
// recorded refusal, a write with the recorded answer to a write. A key that
// took a write takes a value it was seen to take (any value of its recorded
// type when its writes were not learned) and reads it back as written; any
// other value gets the recorded refusal of a write, and a key that refused
// stays refused. Keys the profile lacks and other commands are answered as
// above. A transcript (SetTranscript) answers the command lines it holds
// with their recorded bytes and times.
#ifndef QX_SIM_CAMERA_H
#define QX_SIM_CAMERA_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "profile.h"
#include "transcript.h"

namespace qxsim {

using Clock = std::chrono::steady_clock;

// The camera's behaviour settings.
struct Knobs {
    std::string serial = "QX0001";  // DeviceSerialNumber
    unsigned latencyMs = 0;         // time between a command's CR and its answer's first byte
    unsigned pieces = 1;            // each answer is sent in this many bursts, a gap apart
    unsigned pauseMs = 0;           // a pause after the echo line, as the camera executes the command
    unsigned trickleMs = 0;         // each answer byte comes on its own, this far apart (before pieces)
    bool silent = false;            // hears nothing, answers nothing
    bool pace = false;              // answers take 10 bits a byte at the line rate to send
    int rate = 115200;              // the camera's line rate, bits per second
    // A recorded camera: its keys replace the built-in ones when the camera
    // is made. An empty serial then keeps the recorded one.
    std::shared_ptr<const Profile> profile;
};

// The knobs of a camera replaying profile, with the recorded timing times
// timeScale (0: answers at once, without the line's pace). Delays are
// rounded to the millisecond.
Knobs ProfileKnobs(const std::shared_ptr<const Profile>& profile, double timeScale);

enum class TakeResult {
    kBytes,    // answer bytes were copied
    kNothing,  // nothing arrived before the deadline
    kGone,     // the camera is unplugged, or was since the host attached
};

class Camera {
public:
    static const size_t kMaxLine = 256;  // longest command line the camera takes
    static const size_t kMaxValue = 63;  // longest value a host may write

    Camera();
    explicit Camera(const Knobs& knobs);
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // ---- The host's end of the line. A host attaches once per open and
    // passes the generation it got to every call; a generation from before an
    // unplug makes every call fail (kGone / false), as a stale handle of a
    // removed device does.

    // Attaches a host that just opened the line: its rate is unknown (0)
    // until SetHostRate, and bytes that arrived while no host had the line
    // open are lost. False when unplugged.
    bool AttachHost(unsigned* generation);
    // The host configured its line. Bytes that already arrived at the old
    // rate stay readable; bytes still on their way are heard only if sent at
    // the new rate.
    bool SetHostRate(unsigned generation, int rate);
    // Bytes the host sent. The camera hears them only when it is not silent
    // and the host's rate equals its own.
    bool Hear(unsigned generation, const char* data, size_t len);
    // Drops the answer bytes that have arrived; bytes still on their way (a
    // camera's latency) arrive later, as on a real line.
    bool DropArrived(unsigned generation);
    // Waits until answer bytes have arrived or the deadline passes, then
    // copies up to cap bytes: every burst that has arrived, except that a
    // piece of a split answer ends the copy. A deadline in the past does not
    // wait.
    TakeResult Take(unsigned generation, char* buf, size_t cap, size_t* got, Clock::time_point deadline);
    // The next moment something happens without the host doing anything (a
    // burst arrives, a timed unplug): for callers that poll. False if none.
    bool NextEvent(Clock::time_point* when);

    // ---- Plugging. An unplugged camera drops what it had queued or half
    // heard; its keys, knobs and rate survive a replug.
    bool Plugged();  // applies a timed unplug that is due
    unsigned Generation();
    void Unplug();
    void Replug();
    // Unplugs ms milliseconds from now (replaces an earlier timed unplug).
    void UnplugAfter(unsigned ms);

    // ---- Knobs. Setters return false for a value the camera cannot take.
    Knobs GetKnobs();
    bool SetSerial(const std::string& serial);
    void SetLatencyMs(unsigned ms);
    bool SetPieces(unsigned pieces);  // 1..kMaxPieces
    void SetSilent(bool silent);
    void SetPace(bool pace);
    void SetPauseMs(unsigned ms);
    void SetTrickleMs(unsigned ms);
    bool SetRate(int rate);  // as if a setbaud had been heard; > 0
    static const unsigned kMaxPieces = 64;

    // ---- Keys. SetKey stores a value as a host write would, but may also set
    // read-only keys, and adds an unknown key as a read-write text key.
    bool SetKey(const std::string& key, const std::string& value);
    bool GetKey(const std::string& key, std::string* value);

    // ---- Transcript replay. From now on a command line the transcript
    // holds is answered with its recorded pieces at their recorded times
    // (times timeScale); the camera's keys still take what the command does
    // (a write changes the key, a setbaud the rate). Every other line is
    // answered by the camera and kept as unmatched: its line with the CR,
    // and the answer given as one piece. Strict: every other line is
    // refused as a camera refuses a command it does not know (its echo and
    // "Failed!") and changes nothing, and is kept as unmatched all the same.
    void SetTranscript(std::shared_ptr<const Transcript> transcript, double timeScale, bool strict = false);
    unsigned long TranscriptMatches();
    std::vector<TranscriptExchange> Unmatched();

    // ---- Observation.
    unsigned long CommandCount();  // command lines heard and answered
    std::string LastCommand();     // the last of them, without its CR
    int HostRate();                // the attached host's rate: 0 after an open until it sets one
    int LastHostRate();            // the last rate any host set, kept over closes and unplugs

private:
    enum class Type { kText, kInt, kFloat, kChoice, kRecorded };
    struct Key {
        std::string name;
        Type type = Type::kText;
        bool readOnly = false;
        double min = 0, max = 0;                    // kInt, kFloat
        std::vector<std::string> choices;           // kChoice
        std::string value;                          // as the camera prints it
        ValueKind recordedKind = ValueKind::kText;  // kRecorded: what a write must look like
        bool writesLearned = false;                 // kRecorded: a host write must be one of accepted
        std::vector<std::string> accepted;          // the values the recorded camera was seen to take
        // The answers after the echo line.
        bool readRefused = false;
        std::string readHead, readTail;  // a read's answer: readHead + value + readTail
        std::string refusal;             // the answer to a read when readRefused
        std::string writeTaken;          // a write that changed the key
        std::string writeRefused;        // a write that did not
    };
    struct Burst {
        std::string bytes;
        Clock::time_point arrives;
        int rate;       // the camera's rate when it sent these bytes
        bool arrived;   // already in the host's input when the host changed its rate
        bool endsRead;  // a piece of a split answer: a read stops after it
    };

    // Sets one knob, taking m_mutex.
    template <typename T>
    void SetKnob(T Knobs::*knob, T value);
    // Caller holds m_mutex for every helper below.
    void ApplyTimedUnplug(Clock::time_point now);
    void DoUnplug();
    bool Attached(unsigned generation) const;
    void HearLine(std::string line);
    std::string Answer(const std::string& line, int* newRate);
    std::string AnswerRead(const std::string& echo, const std::string& key);
    std::string AnswerWrite(const std::string& echo, const std::string& rest);
    std::string AnswerSetBaud(const std::string& echo, const std::string& rest, int* newRate);
    Key* FindKey(const std::string& name);
    void AddRecordedKey(const ProfileKey& recorded);
    static void SetUsualAnswers(Key* key);
    // Queues a transcript's recorded answer.
    void SendRecorded(const TranscriptExchange& exchange);
    static bool Normalize(const Key& key, const std::string& text, bool checkRange, std::string* value);
    // Queues an answer to a command of heardBytes bytes.
    void Send(const std::string& answer, size_t heardBytes);
    void DropMisheard(Clock::time_point now);

    std::mutex m_mutex;                 // guards every member below
    std::condition_variable m_changed;  // bursts queued, dropped, host rate changed, unplugged
    std::vector<Key> m_keys;
    Knobs m_knobs;  // serial lives in m_keys, not here
    bool m_plugged = true;
    unsigned m_generation = 1;
    bool m_unplugTimed = false;
    Clock::time_point m_unplugAt;
    int m_hostRate = 0;
    int m_lastHostRate = 0;
    std::string m_line;  // the command line heard so far
    bool m_lineTooLong = false;
    std::deque<Burst> m_out;  // answer bytes on their way, in order of arrival
    Clock::time_point m_lastArrival;
    unsigned long m_commands = 0;
    std::string m_lastCommand;
    std::shared_ptr<const Transcript> m_transcript;
    std::unique_ptr<TranscriptCursor> m_cursor;  // over m_transcript
    double m_transcriptScale = 1;
    bool m_transcriptStrict = false;
    Clock::time_point m_transcriptStart;
    unsigned long m_transcriptMatches = 0;
    std::vector<TranscriptExchange> m_unmatched;
};

}  // namespace qxsim

#endif
