// `qxserial record`: a real camera written down as a profile that the
// virtual camera replays. It reads every key with a raw transaction, so the
// profile holds the camera's exact bytes; it writes to the camera only with
// --learn-writable: the value it has just read, and for an int key that took
// it, that value plus one, then the value read again.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "read_rule.h"
#include "record.h"

namespace qxcli {

namespace {

using qxsim::ValueKind;

// Room for a raw answer: far more than a key's answer.
constexpr unsigned kAnswerRoom = 64 * 1024;
// How long the timing pass waits for one answer.
constexpr int kTimedWaitMs = 3000;
// Timed reads at least, spread over the keys that answered.
constexpr size_t kTimedReads = 24;

struct KeyName {
    const char* name;
    ValueKind kind;
};
// Common feature names with the type the name stands for.
const KeyName kDefaultKeys[] = {
    {"Width", ValueKind::kInt},
    {"Height", ValueKind::kInt},
    {"OffsetX", ValueKind::kInt},
    {"OffsetY", ValueKind::kInt},
    {"PixelFormat", ValueKind::kText},
    {"ExposureTime", ValueKind::kFloat},
    {"ExposureAuto", ValueKind::kText},
    {"Gain", ValueKind::kFloat},
    {"GainAuto", ValueKind::kText},
    {"BlackLevel", ValueKind::kFloat},
    {"Gamma", ValueKind::kFloat},
    {"AcquisitionFrameRate", ValueKind::kFloat},
    {"BinningHorizontal", ValueKind::kInt},
    {"BinningVertical", ValueKind::kInt},
    {"ReverseX", ValueKind::kBool},
    {"ReverseY", ValueKind::kBool},
    {"TriggerMode", ValueKind::kBool},
    {"TriggerSource", ValueKind::kText},
    {"TriggerActivation", ValueKind::kText},
    {"SensorWidth", ValueKind::kInt},
    {"SensorHeight", ValueKind::kInt},
    {"DeviceUserID", ValueKind::kText},
    {"DeviceTemperature", ValueKind::kFloat},
    {"DeviceFirmwareVersion", ValueKind::kText},
};

// The type words a key list may put after the colon, as in "Gain:float".
const struct {
    const char* name;
    ValueKind kind;
} kKindNames[] = {
    {"int", ValueKind::kInt}, {"float", ValueKind::kFloat}, {"bool", ValueKind::kBool}, {"text", ValueKind::kText}};

// Identity keys are read on every run, so ParseKeyList uses this to drop them from a user's list,
// and the report uses it to leave out their write column.
bool IsIdentityKey(const std::string& name) {
    for (const char* k : qxsim::kIdentityKeys)
        if (name == k) return true;
    return false;
}

// One word of printable ASCII, as the profile and the camera take key names.
bool GoodKeyName(const std::string& name, std::string* why) {
    if (name.empty()) {
        *why = "an empty key name";
        return false;
    }
    for (char c : name) {
        // Without the cast a byte such as 0xC3 could be negative where char is signed; as 195 it
        // fails the upper bound.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) {
            *why = "the key " + VisibleEscapes(name) + " holds a blank or a control character";
            return false;
        }
    }
    return true;
}

// One key's read, as it went.
struct KeyRecord {
    // Starts as a record that is not kept. Raw then fills answer and ms, and ClassifyRead fills
    // the rest.
    explicit KeyRecord(const KeyRequest& r) : request(r) {}
    KeyRequest request;
    std::string answer;  // the raw answer, echo included
    double ms = 0;       // the whole transaction through the library
    bool kept = false;   // in the profile
    std::string note;    // why not, or what is odd
    qxsim::ProfileKey key;
    std::string value;  // the value text of a read that answered
};

// For messages and the table: the lines "OK!" and "1.5" become "OK! / 1.5", with VisibleEscapes
// applied to each.
std::string Show(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += (out.empty() ? "" : " / ") + VisibleEscapes(l);
    return out;
}

// A raw transaction: the request as it is, the answer's bytes.
QX_SERIAL_STATUS Raw(QX_SERIAL_HANDLE h, bool write, const std::string& request, std::string* answer, double* ms) {
    std::vector<char> buf(kAnswerRoom, '\0');
    const auto t0 = std::chrono::steady_clock::now();
    const QX_SERIAL_STATUS s =
        write ? QX_SERIAL_WriteMem(h, request.data(), static_cast<unsigned>(request.size()), buf.data(), kAnswerRoom)
              : QX_SERIAL_ReadMem(h, request.data(), static_cast<unsigned>(request.size()), buf.data(), kAnswerRoom);
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The text ends at the first NUL, and strnlen keeps the search inside the buffer. The buffer
    // starts zeroed, so a call that stores nothing gives an empty answer.
    answer->assign(buf.data(), strnlen(buf.data(), buf.size()));
    return s;
}

// The answer's lines after the echo, or false with *why when the answer to
// request is not complete (by the port's own rule of where an answer ends) or
// the profile cannot hold it exactly.
bool ProfileLines(const std::string& request, const std::string& answer, std::vector<std::string>* lines,
                  std::string* why) {
    if (answer.empty()) {
        *why = "no answer";
        return false;
    }
    qxport::AnswerWatch watch;
    watch.Begin(request.data(), request.size());
    watch.Feed(reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
    if (!watch.Complete()) {
        *why = "the answer is not complete: " + VisibleEscapes(answer);
        return false;
    }
    std::string tail;
    *lines = AnswerLines(answer, &tail);
    if (!tail.empty()) {
        *why = "the answer does not end in CR LF: " + VisibleEscapes(answer);
        return false;
    }
    for (const std::string& l : *lines)
        if (l.find('\r') != std::string::npos) {
            *why = "a line of the answer holds a CR of its own: " + VisibleEscapes(answer);
            return false;
        }
    if (lines->empty()) {
        *why = "nothing after the echo: " + VisibleEscapes(answer);
        return false;
    }
    return true;
}

// Fills r.key from the read's answer: the answer with its value's type, or
// the refusal.
void ClassifyRead(KeyRecord* r) {
    std::vector<std::string> lines;
    if (!ProfileLines("r " + r->request.name + "\r", r->answer, &lines, &r->note)) return;
    qxsim::ProfileKey& k = r->key;
    k.name = r->request.name;
    k.answer = lines;
    const std::string joined = qxsim::JoinLines(lines);
    size_t begin = 0, end = 0;
    if (AcceptedStatus(lines) && qxsim::FindValue(joined, &begin, &end)) {
        r->value = joined.substr(begin, end - begin);
        k.type = ApparentKind(r->request, r->value);
        k.refused = !qxsim::ValueFits(k.type, r->value);  // a value no type holds (too long)
    } else {
        k.refused = true;
    }
    if (k.refused) r->value.clear();
    r->kept = true;
}

// Writes value to the key; *lines holds the answer after the echo, empty
// with *why when the profile cannot hold it.
QX_SERIAL_STATUS WriteKey(QX_SERIAL_HANDLE h, const std::string& key, const std::string& value,
                          std::vector<std::string>* lines, std::string* why) {
    std::string answer;
    double ms = 0;
    const std::string request = "w " + key + " " + value + "\r";
    const QX_SERIAL_STATUS s = Raw(h, true, request, &answer, &ms);
    lines->clear();
    if (s == QX_SERIAL_OK && !ProfileLines(request, answer, lines, why)) lines->clear();
    return s;
}

// The value an int key is probed with beside the one read: one more, in
// the camera's plain form. False when there is none (no int, or no room).
bool NextInt(const std::string& value, std::string* next) {
    if (!qxsim::ValueFits(ValueKind::kInt, value) || value.size() > 18) return false;
    *next = std::to_string(std::strtoll(value.c_str(), nullptr, 10) + 1);
    return true;
}

// Writes the value just read back, and keeps whether the camera took it. A
// key that took it is probed once more, with an int key's value plus one,
// and given back the value read: the profile keeps the values taken
// ("accepted") and the answer to a write refused ("write_refused"), so that
// the replay refuses what the camera would.
QX_SERIAL_STATUS LearnWritable(QX_SERIAL_HANDLE h, KeyRecord* r) {
    qxsim::ProfileKey& k = r->key;
    std::vector<std::string> lines;
    std::string why;
    QX_SERIAL_STATUS s = WriteKey(h, k.name, r->value, &lines, &why);
    if (s != QX_SERIAL_OK) return s;
    if (lines.empty()) {
        r->note = "write: " + why;
        return QX_SERIAL_OK;
    }
    k.writable = AcceptedStatus(lines);
    const char* usual = k.writable ? "OK!" : "Failed!";
    if (!(lines.size() == 1 && lines[0] == usual)) k.writeAnswer = lines;
    if (!k.writable) return QX_SERIAL_OK;
    k.writesLearned = true;
    k.accepted.push_back(r->value);

    std::string probe;
    if (k.type != ValueKind::kInt || !NextInt(r->value, &probe)) return QX_SERIAL_OK;
    s = WriteKey(h, k.name, probe, &lines, &why);
    if (s != QX_SERIAL_OK) return s;
    if (lines.empty()) {
        r->note = "write " + probe + ": " + why;
    } else if (AcceptedStatus(lines)) {
        k.accepted.push_back(probe);
    } else if (!(lines.size() == 1 && lines[0] == "Failed!")) {
        k.writeRefusal = lines;
    }
    // Given back the value it had, whatever the probe did.
    s = WriteKey(h, k.name, r->value, &lines, &why);
    if (s != QX_SERIAL_OK) return s;
    if (lines.empty() || !AcceptedStatus(lines)) {
        r->note = "the value read, " + r->value + ", did not write back after the probe with " + probe +
                  (lines.empty() ? ": " + why : ": " + Show(lines)) + ": the camera may hold " + probe;
        std::fprintf(stderr, "qxserial record: %s: %s\n", k.name.c_str(), r->note.c_str());
    }
    return QX_SERIAL_OK;
}

const char* KindName(ValueKind kind) { return qxsim::ValueKindName(kind); }

JsonObject TimingJson(const TimingModel& m) {
    JsonObject o;
    o.Int("rate", m.rate)
        .Int("timed_reads", static_cast<long long>(m.exchanges))
        .Str("first_byte_ms", FixedText(m.firstByteMs, 1))
        .Bool("paced", m.paced)
        .Str("ms_per_byte", FixedText(m.msPerByte, 4))
        .Int("pieces", m.pieces)
        .Str("echo_gap_ms", FixedText(m.echoGapMs, 1))
        .Str("trickle_ms", FixedText(m.trickleMs, 1));
    return o;
}

void PrintTiming(const TimingModel& m) {
    // The line's own time per byte in ms: 8N1 sends 10 bits for a byte, so 10 * 1000 / rate. At
    // 9600 bit/s that is 1.0417 ms, printed beside the measured pace for comparison. A rate of 0
    // gives 0 instead of a division by zero.
    const double k = m.rate > 0 ? 10000.0 / m.rate : 0;
    std::printf("\nTiming at %d bit/s, from %zu timed reads:\n", m.rate, m.exchanges);
    std::printf("  %-12s %-9s %s\n", "first byte", (FixedText(m.firstByteMs, 1) + " ms").c_str(),
                "the camera's delay before answering, the line's own time taken out");
    std::printf("  %-12s %-9s %s\n", "pace", m.paced ? "paced" : "at once",
                ("the last byte comes " + FixedText(m.msPerByte, 4) +
                 " ms later per byte on the line (the line takes " + FixedText(k, 4) + ")")
                    .c_str());
    std::printf("  %-12s %-9u %s\n", "pieces", m.pieces, "bursts each answer came in");
    std::printf("  %-12s %-9s %s\n", "echo gap", (FixedText(m.echoGapMs, 1) + " ms").c_str(),
                "a pause between the echo line and the answer");
    std::printf("  %-12s %-9s %s\n", "trickle", (FixedText(m.trickleMs, 1) + " ms").c_str(),
                "bytes one at a time, this far apart");
}

}  // namespace

std::vector<KeyRequest> DefaultKeys() {
    std::vector<KeyRequest> keys;
    for (const KeyName& k : kDefaultKeys) keys.push_back(KeyRequest{k.name, true, k.kind});
    return keys;
}

// Adds to *keys without clearing it, and names already there count as duplicates. For --keys,
// "Gain:int,Foo" gives Gain with an int hint and Foo with none. In a file, "Gain # note" on one
// line and "Foo" on the next give the same two names. On false, *keys may already hold the entries
// before the faulty one.
bool ParseKeyList(const std::string& text, bool fileLines, std::vector<KeyRequest>* keys, std::string* error) {
    // --keys: split at commas, every piece a key. A file: comments taken
    // out, split at commas and white space, empty pieces skipped.
    std::vector<std::string> words;
    std::string word;
    bool comment = false;
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const char c = end ? ',' : text[i];
        if (fileLines) {
            // The newline ends the comment before the test below, so it still acts as a separator
            // and closes a word that stood directly before the '#'.
            if (c == '\n') comment = false;
            if (c == '#') comment = true;
            if (comment) continue;
        }
        const bool separator = end || c == ',' || (fileLines && std::strchr(" \t\r\n", c) != nullptr);
        if (!separator) {
            word += c;
            continue;
        }
        // An empty piece from --keys is passed on so that GoodKeyName rejects it: "Gain,,Gamma" is
        // an error, not two keys.
        if (!fileLines || !word.empty()) words.push_back(word);
        word.clear();
    }
    for (const std::string& w : words) {
        KeyRequest k;
        // Only the first colon splits. Without one, substr takes the whole word as the name;
        // "Gain:" has an empty type and is refused below.
        const size_t colon = w.find(':');
        k.name = w.substr(0, colon);
        std::string why;
        if (!GoodKeyName(k.name, &why)) {
            *error = why;
            return false;
        }
        if (colon != std::string::npos) {
            const std::string type = w.substr(colon + 1);
            bool known = false;
            for (const auto& n : kKindNames)
                if (type == n.name) {
                    k.hinted = known = true;
                    k.hint = n.kind;
                }
            if (!known) {
                *error =
                    "the type of " + k.name + " must be int, float, bool or text, not '" + VisibleEscapes(type) + "'";
                return false;
            }
        }
        // A common feature name brings its type when none is given.
        for (const KeyName& d : kDefaultKeys)
            if (!k.hinted && k.name == d.name) {
                k.hinted = true;
                k.hint = d.kind;
            }
        // Identity keys and repeats are dropped silently. The first mention wins together with its
        // type, so "Gain:int,Gain:float" leaves Gain as int.
        bool seen = IsIdentityKey(k.name);
        for (const KeyRequest& other : *keys) seen = seen || other.name == k.name;
        if (!seen) keys->push_back(k);
    }
    if (keys->empty()) {
        *error = "the key list names no key";
        return false;
    }
    return true;
}

// The hint holds only if the value fits it. After that int is tried before float, so a value that
// fits both becomes int. Bool is never guessed: it comes only from a hint. Text is the last resort
// and is returned unchecked.
ValueKind ApparentKind(const KeyRequest& key, const std::string& value) {
    if (key.hinted && qxsim::ValueFits(key.hint, value)) return key.hint;
    for (ValueKind kind : {ValueKind::kInt, ValueKind::kFloat})
        if (qxsim::ValueFits(kind, value)) return kind;
    return ValueKind::kText;
}

// Splits the answer into lines without their CR LF, leaving out the echo, which is everything up
// to the first LF. From "r Gain\r\nOK!\r\n1.5\r\n" the echo ends at index 7, and the lines are
// "OK!" and "1.5" with an empty tail. An answer with no LF at all is taken as echo only and gives
// no lines and no tail.
std::vector<std::string> AnswerLines(const std::string& answer, std::string* tail) {
    std::vector<std::string> lines;
    const size_t echo = answer.find('\n');
    size_t at = echo == std::string::npos ? answer.size() : echo + 1;
    tail->clear();
    while (at < answer.size()) {
        const size_t lf = answer.find('\n', at);
        if (lf == std::string::npos) {
            *tail = answer.substr(at);
            break;
        }
        // The test for lf == at comes first so that the byte before the line is never looked at.
        // Everything from this line on goes to the tail, well-formed lines included.
        if (lf == at || answer[lf - 1] != '\r') {  // a bare LF ends no line of the camera's
            *tail = answer.substr(at);
            break;
        }
        lines.push_back(answer.substr(at, lf - 1 - at));
        at = lf + 1;
    }
    return lines;
}

// Looks at the first line only, ignoring case: "Success!" and "OK!" pass, while "OK" without the
// mark and "Failed!" do not. Reads and learned writes are both judged by it.
bool AcceptedStatus(const std::vector<std::string>& lines) {
    if (lines.empty() || lines[0].empty() || lines[0].back() != '!') return false;
    std::string word = lines[0].substr(0, lines[0].size() - 1);
    // tolower is defined only for unsigned char values and EOF, hence the cast before it.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "success" || word == "ok";
}

int RunRecord(const Invocation& inv) {
    const Options& o = inv.options;
    if (inv.args.size() != 1) return ReportUsage(inv, "record takes one PORT");
    if (o.output.empty()) return ReportUsage(inv, "record needs -o FILE, the profile to write");
    if (!o.keys.empty() && !o.keysFrom.empty()) return ReportUsage(inv, "give --keys or --keys-from, not both");
    const std::string& port = inv.args[0];

    std::vector<KeyRequest> requests = DefaultKeys();
    std::string error;
    if (!o.keys.empty() || !o.keysFrom.empty()) {
        requests.clear();
        std::string text = o.keys;
        if (!o.keysFrom.empty() && !qxsim::ReadWholeFile(o.keysFrom, 1 << 20, &text, &error))
            return ReportUsage(inv, "--keys-from " + o.keysFrom + ": " + error);
        if (!ParseKeyList(text, !o.keysFrom.empty(), &requests, &error))
            return ReportUsage(inv, (o.keysFrom.empty() ? "--keys: " : "--keys-from " + o.keysFrom + ": ") + error);
    }

    JsonObject members = PortMembers(inv, port);
    members.Str("file", o.output);
    if (o.learnWritable)
        std::fprintf(stderr,
                     "qxserial record: --learn-writable: every key that answers is written back with the value just "
                     "read (w KEY VALUE), to learn which keys take a write; an int key that takes it is then written "
                     "that value plus one, to learn whether the camera takes another value, and given back the value "
                     "read.\n");
    CameraSession camera(inv);
    if (int rc = camera.OpenOrReport(port, members)) return rc;
    const int baud = camera.Baud();
    members.Int("baud", baud).Obj("device", DeviceJson(camera.Info()));
    const bool human = !o.json;
    if (human) {
        std::printf("Recording the camera on %s at %d bit/s\n", port.c_str(), baud);
        PrintIdentification(camera.Info(), "  ");
    }

    // The library pass: every key's exact answer.
    std::vector<KeyRecord> records;
    for (const char* id : qxsim::kIdentityKeys) records.emplace_back(KeyRequest{id, true, ValueKind::kText});
    for (const KeyRequest& k : requests) records.emplace_back(k);
    for (KeyRecord& r : records) {
        const QX_SERIAL_STATUS s = Raw(camera.Handle(), false, "r " + r.request.name + "\r", &r.answer, &r.ms);
        if (s != QX_SERIAL_OK)
            return ReportFailure(inv, members, "QX_SERIAL_ReadMem", s, "cannot read " + r.request.name + " on " + port);
        ClassifyRead(&r);
        if (r.kept && !r.key.refused) r.key.rates.push_back(baud);
    }
    for (size_t i = 0; i < 5; ++i)
        if (!records[i].kept || records[i].key.refused)
            return ReportPlainFailure(inv, members,
                                      "the identity key " + records[i].request.name + " did not answer as a value (" +
                                          (records[i].note.empty() ? Show(records[i].key.answer) : records[i].note) +
                                          ")");
    if (o.learnWritable)
        for (size_t i = 5; i < records.size(); ++i) {
            if (!records[i].kept || records[i].key.refused) continue;
            const QX_SERIAL_STATUS s = LearnWritable(camera.Handle(), &records[i]);
            if (s != QX_SERIAL_OK)
                return ReportFailure(inv, members, "QX_SERIAL_WriteMem", s,
                                     "cannot write " + records[i].key.name + " back on " + port);
        }
    camera.Close();

    // The timing pass: reads of the keys that answered, on the port itself.
    std::vector<std::string> commands, answered;
    for (const KeyRecord& r : records)
        if (r.kept && !r.key.refused) answered.push_back("r " + r.key.name + "\r");
    for (size_t i = 0; i < std::max(kTimedReads, answered.size()); ++i)
        commands.push_back(answered[i % answered.size()]);
    std::vector<TimedExchange> timed;
    std::string timingNote, passError;
    const bool timedAll = os::TimeExchanges(port, baud, commands, kTimedWaitMs, &timed, &passError);
    const TimingModel model = EstimateTiming(timed, baud);
    if (!timedAll && timed.empty()) {
        // The pass did not begin: the port cannot be timed here.
        timingNote = "timing not measured: " + passError + "; the profile answers without delays";
    } else if (!timedAll) {
        // The camera went away during the pass: the timing would come from
        // fewer reads than it needs.
        const std::string made = passError + ": " + std::to_string(model.exchanges) + " of " +
                                 std::to_string(commands.size()) + " timed reads answered";
        // Said on standard error once: there the failure says it too, but
        // for --json, whose failure goes to standard output.
        const bool enough = model.exchanges >= kTimedReads;
        if (enough || o.json) std::fprintf(stderr, "qxserial record: %s\n", made.c_str());
        if (!enough)
            return ReportPlainFailure(inv, members,
                                      made + ", fewer than the " + std::to_string(kTimedReads) +
                                          " the timing needs: no profile written (record again with the camera "
                                          "on the line)");
        timingNote = made + "; the timing comes from those";
    }
    if (timingNote.empty() && model.exchanges == 0)
        timingNote = "timing not measured: no timed read got a whole answer; the profile answers without delays";
    // Answers that flooded the line were given up: say which.
    std::vector<std::string> cutCommands;
    size_t cut = 0;
    for (const TimedExchange& e : timed) {
        if (!e.cut) continue;
        ++cut;
        const std::string shown = VisibleEscapes(e.command.substr(0, e.command.find('\r')));
        if (std::find(cutCommands.begin(), cutCommands.end(), shown) == cutCommands.end()) cutCommands.push_back(shown);
    }
    std::string cutNote;
    if (cut > 0) {
        std::string which;
        for (const std::string& c : cutCommands) which += (which.empty() ? "" : ", ") + c;
        cutNote = std::to_string(cut) + " timed reads ran past " + std::to_string(kTimedAnswerBytes) + " bytes or " +
                  std::to_string(kTimedAnswerReads) + " reads without their end and were given up (" + which +
                  "): left out of the timing (timing.raw.cut_timed_reads)";
        std::fprintf(stderr, "qxserial record: %s\n", cutNote.c_str());
    }

    qxsim::Profile profile;
    for (size_t i = 0; i < records.size(); ++i) {
        if (!records[i].kept) continue;
        (i < 5 ? profile.identity : profile.keys).push_back(records[i].key);
    }
    profile.timing.rate = baud;
    if (model.exchanges > 0) StoreTiming(model, &profile.timing);
    std::vector<double> answerMs;
    for (const KeyRecord& r : records) answerMs.push_back(std::round(r.ms * 1000) / 1000);
    profile.timing.raw.emplace_back("library_read_ms", answerMs);
    if (cut > 0) profile.timing.raw.emplace_back("cut_timed_reads", std::vector<double>{static_cast<double>(cut)});

    // What is written must read back: the replay takes nothing else.
    const std::string text = qxsim::WriteProfile(profile);
    qxsim::Profile check;
    qxsim::FileError fault;
    if (!qxsim::ReadProfile(text, o.output, &check, &fault))
        return ReportPlainFailure(inv, members, "the profile made does not read back: " + fault.Message());
    if (!WriteFileWhole(o.output, text, &error)) return ReportPlainFailure(inv, members, error);

    std::vector<JsonObject> keyJson;
    std::vector<std::string> notes;
    size_t kept = 0, refused = 0;
    if (human) std::printf("\n%-24s %-6s %-6s %s\n", "Key", "Type", "Write", "Answer");
    for (const KeyRecord& r : records) {
        JsonObject k;
        k.Str("key", r.request.name).Str("answer", r.answer).Bool("kept", r.kept);
        if (!r.kept) {
            notes.push_back(r.request.name + ": not in the profile: " + r.note);
            if (human)
                std::printf("%-24s %-6s %-6s (left out: %s)\n", r.request.name.c_str(), "-", "-", r.note.c_str());
            keyJson.push_back(k.Str("note", r.note));
            continue;
        }
        ++kept;
        const qxsim::ProfileKey& p = r.key;
        refused += p.refused ? 1 : 0;
        const bool identity = IsIdentityKey(p.name);
        const char* write = p.refused || identity || !o.learnWritable ? "-" : p.writable ? "yes" : "no";
        if (human)
            std::printf("%-24s %-6s %-6s %s%s\n", p.name.c_str(), p.refused ? "-" : KindName(p.type), write,
                        p.refused ? "refused: " : "", Show(p.answer).c_str());
        k.Bool("refused", p.refused);
        if (!p.refused) {
            k.Str("type", KindName(p.type)).Str("value", r.value);
            if (o.learnWritable && !identity) k.Bool("writable", p.writable);
            if (p.writesLearned) k.StrArr("accepted", p.accepted);
        }
        if (!r.note.empty()) notes.push_back(r.request.name + ": " + r.note);
        keyJson.push_back(k);
    }
    if (!o.learnWritable)
        notes.push_back(
            "no key was written: every key is recorded as not taking a write (run with --learn-writable to learn "
            "which do, or edit \"writable\" in the file)");
    if (!timingNote.empty()) notes.push_back(timingNote);
    if (!cutNote.empty()) notes.push_back(cutNote);
    if (human) {
        if (model.exchanges > 0) PrintTiming(model);
        std::printf("\nWrote %s: 5 identity keys, %zu keys (%zu refused).\n", o.output.c_str(), kept - 5, refused);
        for (const std::string& n : notes) std::printf("Note: %s\n", n.c_str());
    }
    members.Arr("keys", keyJson).StrArr("notes", notes);
    if (model.exchanges > 0) members.Obj("timing", TimingJson(model));
    return ReportSuccess(inv, members);
}

}  // namespace qxcli
