#include "sim_camera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qxsim {

namespace {

// A split answer's bursts are this far apart, and at least 10 character
// times, so that a host that ends a read after a few idle character times
// sees each burst in a read of its own.
const unsigned kPieceGapMinMs = 5;

Clock::duration CharTimes(size_t chars, int rate) {
    // A character takes 10 bits on the line: 12 characters at 115200 make 120000000 / 115200, or
    // 1041 microseconds. The cast comes first so that the product is formed in 64 bits. The rate
    // must not be zero.
    return std::chrono::microseconds(static_cast<long long>(chars) * 10 * 1000000 / rate);
}

// Splits s at its first blank; false when there is none.
bool SplitAtBlank(const std::string& s, std::string* head, std::string* tail) {
    // Only the first blank splits, so the tail may hold more of them. That is what lets a host
    // write a text value with blanks in it.
    size_t blank = s.find(' ');
    if (blank == std::string::npos) {
        *head = s;
        tail->clear();
        return false;
    }
    *head = s.substr(0, blank);
    *tail = s.substr(blank + 1);
    return true;
}

// Bytes above 0x7f count as printable here.
bool IsPrintable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

unsigned ScaledMs(double ms, double scale) {
    double scaled = ms * scale;
    // Written as a negation so that NaN gives 0 as well, along with zero and negative times.
    if (!(scaled > 0)) return 0;
    // The cap comes before the rounding and keeps the result well within an unsigned.
    if (scaled > kProfileMaxMs) scaled = kProfileMaxMs;
    return static_cast<unsigned>(std::lround(scaled));
}

}  // namespace

// ProfileKnobs copies the pieces unchanged, and the constructor turns a number above kMaxPieces
// into 1. With unequal limits a number that ReadProfile accepted could be lost that way.
static_assert(Camera::kMaxPieces == kProfileMaxPieces, "a profile's pieces are the camera's");

Knobs ProfileKnobs(const std::shared_ptr<const Profile>& profile, double timeScale) {
    Knobs k;
    // An empty serial is one that Normalize refuses, so the constructor leaves the serial number
    // recorded in the profile alone.
    k.serial.clear();
    k.profile = profile;
    if (!profile) return k;
    const ProfileTiming& t = profile->timing;
    k.rate = t.rate;
    // The two times are added before they are rounded: 0.4 and 0.4 ms give 1 ms, while rounding
    // each first would give 0.
    k.latencyMs = ScaledMs(t.firstByteMs + t.usbLatencyMs, timeScale);
    k.pauseMs = ScaledMs(t.echoGapMs, timeScale);
    k.trickleMs = ScaledMs(t.trickleMs, timeScale);
    k.pieces = t.pieces;
    // Pacing follows the line rate and cannot be scaled, so a time scale of 0 has to switch it
    // off.
    k.pace = t.paced && timeScale > 0;
    return k;
}

Camera::Camera() : Camera(Knobs()) {}

Camera::Camera(const Knobs& knobs) : m_knobs(knobs) {
    // The key table: name, type, read-only for hosts, range, default.
    const double kNoLimit = 0;
    struct Row {
        const char* name;
        Type type;
        bool readOnly;
        double min, max;
        std::vector<std::string> choices;
        const char* value;
    };
    const Row rows[] = {
        {"DeviceModelName", Type::kText, true, kNoLimit, kNoLimit, {}, "QXC-1920M"},
        {"DeviceVendorName", Type::kText, true, kNoLimit, kNoLimit, {}, "QxVision"},
        {"DeviceVersion", Type::kText, true, kNoLimit, kNoLimit, {}, "1.0.0"},
        {"DeviceManufacturerInfo", Type::kText, true, kNoLimit, kNoLimit, {}, "QxVision serial camera"},
        {"DeviceSerialNumber", Type::kText, true, kNoLimit, kNoLimit, {}, "QX0001"},
        {"Width", Type::kInt, false, 16, 1920, {}, "1920"},
        {"Height", Type::kInt, false, 16, 1200, {}, "1200"},
        {"OffsetX", Type::kInt, false, 0, 1904, {}, "0"},
        {"PixelFormat", Type::kChoice, false, kNoLimit, kNoLimit, {"Mono8", "Mono10", "Mono12"}, "Mono8"},
        {"ExposureTime", Type::kFloat, false, 20, 1000000, {}, "10000"},
        {"Gain", Type::kFloat, false, 0, 24, {}, "0"},
        {"TriggerMode", Type::kInt, false, 0, 1, {}, "0"},
        {"DeviceTemperature", Type::kFloat, true, -40, 125, {}, "42.5"},
        {"DeviceUserID", Type::kText, false, kNoLimit, kNoLimit, {}, "Camera1"},
    };
    for (const Row& row : rows) {
        Key key;
        key.name = row.name;
        key.type = row.type;
        key.readOnly = row.readOnly;
        key.min = row.min;
        key.max = row.max;
        key.choices = row.choices;
        key.value = row.value;
        // The answers contain the key's name, so the name must be set before this call.
        SetUsualAnswers(&key);
        m_keys.push_back(key);
    }
    if (knobs.profile) {
        // A profile replaces the built-in table as a whole. A built-in key that was not recorded
        // is unknown to the camera then.
        m_keys.clear();
        for (const ProfileKey& k : knobs.profile->identity) AddRecordedKey(k);
        for (const ProfileKey& k : knobs.profile->keys) AddRecordedKey(k);
    }
    // A serial the camera cannot print falls back to the default.
    std::string serial;
    // The range is not checked, and read-only does not matter, as that binds hosts alone. The key
    // must be in the table; ReadProfile demands it of a profile.
    if (Normalize(*FindKey("DeviceSerialNumber"), knobs.serial, false, &serial))
        FindKey("DeviceSerialNumber")->value = serial;
    if (m_knobs.pieces < 1 || m_knobs.pieces > kMaxPieces) m_knobs.pieces = 1;
    // CharTimes divides by the rate.
    if (m_knobs.rate <= 0) m_knobs.rate = Knobs().rate;
}

void Camera::SetUsualAnswers(Key* key) {
    // A read is answered with the head, the value and the tail in a row: for Width,
    // "Success!\r\nValue Width:", then "1920", then ".\r\n".
    key->readHead = "Success!\r\nValue " + key->name + ":";
    key->readTail = ".\r\n";
    key->refusal = "Failed!\r\nError " + key->name + ":unknown.\r\n";
    key->writeTaken = "OK!\r\n";
    key->writeRefused = "Failed!\r\n";
}

void Camera::AddRecordedKey(const ProfileKey& recorded) {
    Key key;
    key.name = recorded.name;
    key.type = Type::kRecorded;
    key.readOnly = !recorded.writable;
    key.recordedKind = recorded.type;
    key.readRefused = recorded.refused;
    const std::string answer = JoinLines(recorded.answer);
    size_t begin = 0, end = 0;
    if (recorded.refused) {
        key.refusal = answer;
    } else if (FindValue(answer, &begin, &end)) {
        key.readHead = answer.substr(0, begin);
        key.value = answer.substr(begin, end - begin);
        key.readTail = answer.substr(end);
    }
    key.writesLearned = recorded.writable && recorded.writesLearned;
    key.accepted = recorded.accepted;
    const std::string write = recorded.writeAnswer.empty() ? std::string() : JoinLines(recorded.writeAnswer);
    key.writeTaken = recorded.writable && !write.empty() ? write : "OK!\r\n";
    key.writeRefused = !recorded.writable && !write.empty() ? write : "Failed!\r\n";
    if (recorded.writable && !recorded.writeRefusal.empty()) key.writeRefused = JoinLines(recorded.writeRefusal);
    m_keys.push_back(key);
}

// ---- The host's end of the line.

bool Camera::AttachHost(unsigned* generation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Clock::time_point now = Clock::now();
    ApplyTimedUnplug(now);
    if (!m_plugged) return false;
    *generation = m_generation;
    // The camera's rate is above zero, so until SetHostRate names a rate, the bytes this host
    // sends are noise to the camera. Answers that were due before the host attached are thrown
    // away below; later ones stay queued.
    m_hostRate = 0;
    while (!m_out.empty() && m_out.front().arrives <= now) m_out.pop_front();
    m_changed.notify_all();
    return true;
}

bool Camera::SetHostRate(unsigned generation, int rate) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Clock::time_point now = Clock::now();
    ApplyTimedUnplug(now);
    if (!Attached(generation)) return false;
    if (rate == m_hostRate) return true;
    // What arrived before the change was received at the old rate.
    DropMisheard(now);
    // What is left among the due bursts was heard correctly at the old rate. The mark keeps
    // DropMisheard from discarding it once m_hostRate has changed, so this must come after the
    // call above and before the assignment below.
    for (Burst& b : m_out) {
        // Stopping here relies on m_out being in order of arrival, which Send and SendRecorded
        // keep up through m_lastArrival.
        if (b.arrives > now) break;
        b.arrived = true;
    }
    m_hostRate = rate;
    // This outlives the return of m_hostRate to 0 on an unplug or a new attach.
    if (rate > 0) m_lastHostRate = rate;
    m_changed.notify_all();
    return true;
}

bool Camera::Hear(unsigned generation, const char* data, size_t len) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ApplyTimedUnplug(Clock::now());
    if (!Attached(generation)) return false;
    // A silent camera swallows the bytes, yet the call succeeds, as the line itself is still
    // there.
    if (m_knobs.silent) return true;
    // The rate is compared for each byte because a setbaud line in this very buffer can change the
    // camera's rate inside HearLine. What follows it in the buffer is then lost.
    for (size_t i = 0; i < len; ++i) {
        // Bytes sent at another rate than the camera's are noise to it; a
        // line it half heard cannot be trusted after them.
        if (m_hostRate != m_knobs.rate) {
            m_line.clear();
            m_lineTooLong = false;
            return true;
        }
        char c = data[i];
        if (c == '\r') {
            // A line that grew too long is dropped whole at its CR, without an answer and without
            // being counted.
            if (!m_lineTooLong) HearLine(m_line);
            m_line.clear();
            m_lineTooLong = false;
        } else if (c == '\n' && m_line.empty() && !m_lineTooLong) {
            // The LF of a CR LF line end.
        } else if (m_line.size() >= kMaxLine) {
            // The flag stays up until the next CR, so the rest of the long line is not taken for a
            // new command.
            m_lineTooLong = true;
        } else {
            m_line += c;
        }
    }
    return true;
}

bool Camera::DropArrived(unsigned generation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Clock::time_point now = Clock::now();
    ApplyTimedUnplug(now);
    // Bursts still on their way are kept; only those already due are dropped.
    if (!Attached(generation)) return false;
    while (!m_out.empty() && m_out.front().arrives <= now) m_out.pop_front();
    return true;
}

TakeResult Camera::Take(unsigned generation, char* buf, size_t cap, size_t* got, Clock::time_point deadline) {
    *got = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each round looks at the whole state afresh, since anything may have changed while the lock
    // was released: an unplug, a new answer, another host rate.
    for (;;) {
        Clock::time_point now = Clock::now();
        ApplyTimedUnplug(now);
        if (!Attached(generation)) return TakeResult::kGone;
        DropMisheard(now);
        if (!m_out.empty() && m_out.front().arrives <= now && cap > 0) {
            size_t n = 0;
            // Due bursts are run together into one read until the buffer is full or a burst ends
            // the read. The bursts of a split answer do, so the host sees them one at a time.
            while (n < cap && !m_out.empty() && m_out.front().arrives <= now) {
                Burst& b = m_out.front();
                size_t part = std::min(cap - n, b.bytes.size());
                std::memcpy(buf + n, b.bytes.data(), part);
                n += part;
                if (part < b.bytes.size()) {
                    // The rest of the burst stays at the front for the next call.
                    b.bytes.erase(0, part);
                    break;
                }
                // The flag is copied because b refers to the burst that pop_front destroys.
                bool endsRead = b.endsRead;
                m_out.pop_front();
                if (endsRead) break;
                DropMisheard(now);
            }
            *got = n;
            return TakeResult::kBytes;
        }
        // The deadline is tested after the bytes, so a call whose deadline has already passed
        // still collects what is due.
        if (now >= deadline) return TakeResult::kNothing;
        // Sleeps until the deadline, the next arrival or the timed unplug, whichever comes first.
        // An event that is added meanwhile signals m_changed, and the loop works out a new time.
        Clock::time_point wake = deadline;
        if (!m_out.empty()) wake = std::min(wake, m_out.front().arrives);
        if (m_unplugTimed) wake = std::min(wake, m_unplugAt);
        m_changed.wait_until(lock, wake);
    }
}

bool Camera::NextEvent(Clock::time_point* when) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool any = false;
    if (!m_out.empty()) {
        *when = m_out.front().arrives;
        any = true;
    }
    // The test of any comes first because *when holds nothing of ours until an arrival was stored.
    // If neither event exists, *when is left untouched.
    if (m_unplugTimed && (!any || m_unplugAt < *when)) {
        *when = m_unplugAt;
        any = true;
    }
    return any;
}

// ---- Plugging.

bool Camera::Plugged() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ApplyTimedUnplug(Clock::now());
    return m_plugged;
}

unsigned Camera::Generation() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_generation;
}

void Camera::Unplug() {
    std::lock_guard<std::mutex> lock(m_mutex);
    DoUnplug();
}

void Camera::Replug() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unplug that is overdue has to happen before the camera is plugged in again. Left pending,
    // it would strike at the next call and undo the replug. One that lies in the future stays set.
    ApplyTimedUnplug(Clock::now());
    m_plugged = true;
    m_changed.notify_all();
}

void Camera::UnplugAfter(unsigned ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second call replaces the time of the first.
    m_unplugTimed = true;
    m_unplugAt = Clock::now() + std::chrono::milliseconds(ms);
    // A Take that is already waiting must shorten its sleep to the new time.
    m_changed.notify_all();
}

void Camera::ApplyTimedUnplug(Clock::time_point now) {
    if (m_unplugTimed && now >= m_unplugAt) DoUnplug();
}

void Camera::DoUnplug() {
    // The timer is cleared even if the camera is already unplugged, so a pending unplug is spent
    // either way.
    m_unplugTimed = false;
    if (!m_plugged) return;
    m_plugged = false;
    // Hosts attached until now hold a stale generation from here on.
    ++m_generation;
    m_out.clear();
    // Otherwise the first answer after a replug would wait for the arrival time of bursts that no
    // longer exist. Key values, knobs and the place in the transcript survive the unplug.
    m_lastArrival = Clock::time_point();
    m_line.clear();
    m_lineTooLong = false;
    m_hostRate = 0;
    m_changed.notify_all();
}

bool Camera::Attached(unsigned generation) const { return m_plugged && generation == m_generation; }

// ---- Knobs.

Knobs Camera::GetKnobs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Knobs k = m_knobs;
    // The serial in use lives in the key table. The one in m_knobs is what the constructor was
    // given and may have been refused or replaced since.
    k.serial = FindKey("DeviceSerialNumber")->value;
    return k;
}

bool Camera::SetSerial(const std::string& serial) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Key* key = FindKey("DeviceSerialNumber");
    std::string value;
    // The key is read-only for hosts, but this call comes from the program, so that is not asked.
    if (!Normalize(*key, serial, false, &value)) return false;
    key->value = value;
    return true;
}

template <typename T>
void Camera::SetKnob(T Knobs::*knob, T value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_knobs.*knob = value;
}

void Camera::SetLatencyMs(unsigned ms) { SetKnob(&Knobs::latencyMs, ms); }

bool Camera::SetPieces(unsigned pieces) {
    if (pieces < 1 || pieces > kMaxPieces) return false;
    SetKnob(&Knobs::pieces, pieces);
    return true;
}

void Camera::SetSilent(bool silent) { SetKnob(&Knobs::silent, silent); }

void Camera::SetPace(bool pace) { SetKnob(&Knobs::pace, pace); }

void Camera::SetPauseMs(unsigned ms) { SetKnob(&Knobs::pauseMs, ms); }

void Camera::SetTrickleMs(unsigned ms) { SetKnob(&Knobs::trickleMs, ms); }

bool Camera::SetRate(int rate) {
    if (rate <= 0) return false;
    SetKnob(&Knobs::rate, rate);
    return true;
}

// ---- Keys.

bool Camera::SetKey(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Key* key = FindKey(name);
    if (key == nullptr) {
        // A w command ends the name at the first blank, so a name with a blank in it could not be
        // written by a host.
        if (name.empty() || name.find(' ') != std::string::npos || !IsPrintable(name)) return false;
        Key added;
        added.name = name;
        SetUsualAnswers(&added);
        if (!Normalize(added, value, true, &added.value)) return false;
        m_keys.push_back(added);
        return true;
    }
    std::string normalized;
    // Read-only is not asked here either, but the key's range is, as for a write by a host.
    if (!Normalize(*key, value, true, &normalized)) return false;
    key->value = normalized;
    return true;
}

bool Camera::GetKey(const std::string& name, std::string* value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Key* key = FindKey(name);
    // A key whose reading the camera refuses is reported like one that does not exist.
    if (key == nullptr || key->readRefused) return false;
    *value = key->value;
    return true;
}

Camera::Key* Camera::FindKey(const std::string& name) {
    for (Key& k : m_keys)
        if (k.name == name) return &k;
    return nullptr;
}

// Checks text against the key's type and puts it into the form the key stores. *value is left
// alone when the text is refused. Ranges exist for int and float keys only, so checkRange has no
// effect on the others.
bool Camera::Normalize(const Key& key, const std::string& text, bool checkRange, std::string* value) {
    // Every value must fit the answer line: printable, and short enough
    // for the host's value field. An empty value is refused: the host takes
    // "Value KEY:." for a missing answer.
    if (text.empty() || text.size() > kMaxValue || !IsPrintable(text)) return false;
    switch (key.type) {
    case Type::kText:
        *value = text;
        return true;
    case Type::kRecorded:
        // The recorded camera's ranges are not known: any value that looks
        // like the recorded one is taken, as written.
        if (!ValueFits(key.recordedKind, text)) return false;
        *value = text;
        return true;
    case Type::kChoice:
        if (std::find(key.choices.begin(), key.choices.end(), text) == key.choices.end()) return false;
        *value = text;
        return true;
    case Type::kInt: {
        size_t digits = (text[0] == '-' || text[0] == '+') ? 1 : 0;
        // A sign without digits is refused. At most ten digits are let through, which strtoll
        // cannot overflow on.
        if (text.size() == digits || text.size() - digits > 10) return false;
        for (size_t i = digits; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        long long n = std::strtoll(text.c_str(), nullptr, 10);
        if (checkRange && (n < key.min || n > key.max)) return false;
        char buf[32];
        // The number is printed anew, so "+007" is stored as "7".
        std::snprintf(buf, sizeof buf, "%lld", n);
        *value = buf;
        return true;
    }
    case Type::kFloat: {
        // Plain decimal numbers only: no blanks, hex, "inf" or "nan".
        if (text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        // The characters allowed above can still form "1-2", where strtod stops after the "1" and
        // end shows it. A number such as 1e999 overflows to infinity and is refused too.
        if (end != text.c_str() + text.size() || !std::isfinite(d)) return false;
        if (checkRange && (d < key.min || d > key.max)) return false;
        char buf[40];
        // Nine significant digits are kept in the shortest common form: "1e4" is stored as "10000"
        // and "0.50" as "0.5".
        std::snprintf(buf, sizeof buf, "%.9g", d);
        *value = buf;
        return true;
    }
    }
    return false;
}

// ---- Commands.

unsigned long Camera::CommandCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

std::string Camera::LastCommand() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastCommand;
}

int Camera::HostRate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hostRate;
}

int Camera::LastHostRate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastHostRate;
}

void Camera::SetTranscript(std::shared_ptr<const Transcript> transcript, double timeScale, bool strict) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transcriptStrict = strict;
    m_cursor.reset();
    m_transcript = std::move(transcript);
    if (m_transcript) m_cursor.reset(new TranscriptCursor(*m_transcript));
    m_transcriptScale = timeScale > 0 ? timeScale : 0;
    m_transcriptStart = Clock::now();
    m_transcriptMatches = 0;
    m_unmatched.clear();
}

unsigned long Camera::TranscriptMatches() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transcriptMatches;
}

std::vector<TranscriptExchange> Camera::Unmatched() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unmatched;
}

void Camera::HearLine(std::string line) {
    if (line.empty()) return;
    ++m_commands;
    m_lastCommand = line;
    int newRate = 0;
    const TranscriptExchange* recorded = m_cursor ? m_cursor->Match(line) : nullptr;
    // The camera's own answer: its keys follow the command even when the
    // transcript answers it. A strict replay refuses a command the
    // transcript lacks, as a camera refuses one it does not know, and the
    // keys stay as they were.
    std::string answer =
        recorded == nullptr && m_cursor && m_transcriptStrict ? line + "\r\nFailed!\r\n" : Answer(line, &newRate);
    if (recorded != nullptr) {
        ++m_transcriptMatches;
        SendRecorded(*recorded);
    } else {
        Clock::time_point now = Clock::now();
        Send(answer, line.size() + 1);  // the line and its CR
        if (m_cursor) {
            TranscriptExchange unmatched;
            unmatched.atMs = std::chrono::duration<double, std::milli>(now - m_transcriptStart).count();
            unmatched.sent = line + "\r";
            // As one piece, at the time its last byte arrives.
            if (!answer.empty())
                unmatched.answer.push_back(
                    TranscriptPiece{std::chrono::duration<double, std::milli>(m_lastArrival - now).count(), answer});
            m_unmatched.push_back(unmatched);
        }
    }
    // The acknowledgement went out at the old rate; what follows is at the new.
    if (newRate > 0) m_knobs.rate = newRate;
}

std::string Camera::Answer(const std::string& line, int* newRate) {
    std::string echo = line + "\r\n";
    std::string command, rest;
    // "r Width" gives "r" and "Width". A command without a blank leaves rest empty, and a lone "r"
    // then fails as a read of an unknown key.
    SplitAtBlank(line, &command, &rest);
    if (command == "r") return AnswerRead(echo, rest);
    if (command == "w") return AnswerWrite(echo, rest);
    if (command == "setbaud") return AnswerSetBaud(echo, rest, newRate);
    return echo + "Failed!\r\n";
}

std::string Camera::AnswerRead(const std::string& echo, const std::string& name) {
    Key* key = FindKey(name);
    if (key == nullptr) return echo + "Failed!\r\nError " + name + ":unknown.\r\n";
    if (key->readRefused) return echo + key->refusal;
    return echo + key->readHead + key->value + key->readTail;
}

std::string Camera::AnswerWrite(const std::string& echo, const std::string& rest) {
    std::string name, text, value;
    if (!SplitAtBlank(rest, &name, &text)) return echo + "Failed!\r\n";
    Key* key = FindKey(name);
    if (key == nullptr) return echo + "Failed!\r\n";
    if (key->readOnly || !Normalize(*key, text, true, &value)) return echo + key->writeRefused;
    // A recorded camera whose writes were learned takes only what it was
    // seen to take: its ranges are not known beyond that.
    if (key->type == Type::kRecorded && key->writesLearned &&
        std::none_of(key->accepted.begin(), key->accepted.end(),
                     [&](const std::string& a) { return SameValue(key->recordedKind, a, value); }))
        return echo + key->writeRefused;
    key->value = value;
    return echo + key->writeTaken;
}

std::string Camera::AnswerSetBaud(const std::string& echo, const std::string& rest, int* newRate) {
    std::string port, rate;
    if (!SplitAtBlank(rest, &port, &rate) || port != "1") return echo + "Failed!\r\n";
    // Nine digits at most, up to 999999999, fit an int, so atoi cannot overflow.
    if (rate.empty() || rate.size() > 9 || rate.find_first_not_of("0123456789") != std::string::npos)
        return echo + "Failed!\r\n";
    int n = std::atoi(rate.c_str());
    // Zero passes the digit test and is caught here. *newRate is set on success alone, and
    // HearLine applies it after the acknowledgement has been queued at the old rate.
    if (n <= 0) return echo + "Failed!\r\n";
    *newRate = n;
    return echo + "OK!\r\n";
}

// ---- Answers on the line.

void Camera::Send(const std::string& answer, size_t heardBytes) {
    Clock::time_point now = Clock::now();
    // With pacing, the command itself took line time to arrive: the bytes
    // handed over at once would have trickled in at the line rate.
    if (m_knobs.pace) now += CharTimes(heardBytes, m_knobs.rate);
    // An answer does not start before the last queued burst has arrived, so the answers to
    // commands sent in quick succession stay in order.
    Clock::time_point start = std::max(now + std::chrono::milliseconds(m_knobs.latencyMs), m_lastArrival);

    // The answer's bursts: their bytes and how long after the start each
    // leaves the camera.
    struct Part {
        std::string bytes;
        Clock::duration after;
    };
    std::vector<Part> parts;
    // The knobs exclude one another in this order: a trickle beats a pause after the echo, and a
    // pause beats pieces.
    if (m_knobs.trickleMs > 0) {
        for (size_t i = 0; i < answer.size(); ++i)
            parts.push_back(
                Part{answer.substr(i, 1), std::chrono::milliseconds(m_knobs.trickleMs) * static_cast<int>(i)});
    } else if (m_knobs.pauseMs > 0 && answer.find('\n') + 1 < answer.size()) {
        // The echo is the first line of the answer, so its LF marks where the pause belongs.
        const size_t echo = answer.find('\n') + 1;
        parts.push_back(Part{answer.substr(0, echo), Clock::duration::zero()});
        parts.push_back(Part{answer.substr(echo), std::chrono::milliseconds(m_knobs.pauseMs)});
    } else {
        // No more pieces than bytes, so none is empty.
        size_t pieces = std::min<size_t>(m_knobs.pieces, answer.size());
        // Ten characters take about 10.4 ms at 9600, which then is the gap; at 115200 they take
        // under 1 ms and the 5 ms minimum holds.
        Clock::duration gap =
            std::max<Clock::duration>(std::chrono::milliseconds(kPieceGapMinMs), CharTimes(10, m_knobs.rate));
        size_t pos = 0;
        for (size_t k = 0; k < pieces; ++k) {
            // The first pieces take the bytes left over by the division: 26 bytes in 4 pieces make
            // 7, 7, 6 and 6.
            size_t len = answer.size() / pieces + (k < answer.size() % pieces ? 1 : 0);
            parts.push_back(Part{answer.substr(pos, len), gap * static_cast<int>(k)});
            pos += len;
        }
    }
    size_t pos = 0;
    for (const Part& part : parts) {
        // The position is advanced first, so with pacing a burst arrives when its last byte would
        // have come in at the line rate.
        pos += part.bytes.size();
        Clock::time_point arrives = start + part.after;
        if (m_knobs.pace) arrives += CharTimes(pos, m_knobs.rate);
        // The burst remembers the rate it is sent at for DropMisheard, and the last value makes
        // Take end a read after it if the answer has several parts.
        m_out.push_back(Burst{part.bytes, arrives, m_knobs.rate, false, parts.size() > 1});
        m_lastArrival = arrives;
    }
    m_changed.notify_all();
}

void Camera::SendRecorded(const TranscriptExchange& exchange) {
    Clock::time_point now = Clock::now();
    // The latency, pause and pacing knobs play no part for a recorded answer: its times count from
    // the command, multiplied by the transcript's scale. An exchange without pieces queues
    // nothing.
    const bool split = exchange.answer.size() > 1;
    for (const TranscriptPiece& piece : exchange.answer) {
        Clock::time_point arrives =
            now + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double, std::milli>(piece.afterMs * m_transcriptScale));
        // Answers arrive in the order they were sent.
        arrives = std::max(arrives, m_lastArrival);
        m_out.push_back(Burst{piece.bytes, arrives, m_knobs.rate, false, split});
        m_lastArrival = arrives;
    }
    m_changed.notify_all();
}

void Camera::DropMisheard(Clock::time_point now) {
    // Discards due bursts that were sent at a rate other than the host's, except those SetHostRate
    // marked as received. The index stays put after an erase because the next burst has moved into
    // its place. The walk ends at the first burst still on its way, as the host may change its
    // rate before that arrives.
    for (size_t i = 0; i < m_out.size() && m_out[i].arrives <= now;) {
        const Burst& b = m_out[i];
        if (!b.arrived && b.rate != m_hostRate)
            m_out.erase(m_out.begin() + static_cast<long>(i));
        else
            ++i;
    }
}

}  // namespace qxsim
