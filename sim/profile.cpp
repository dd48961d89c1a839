/*
 * Turns profile text into a Profile and back, and holds the rules for the values inside device
 * answers. LoadProfile reads a file and passes its text to ReadProfile, which parses it, settles
 * the format version and then fills the identity keys, the other keys and the timing through one
 * FieldReader that carries the error. ReadKey checks that a read answer really holds a value of
 * the stated type, using JoinLines, FindValue and ValueFits. WriteProfile goes the other way
 * through a JsonWriter and picks the version by what the profile contains.
 */
#include "profile.h"

#include <charconv>
#include <system_error>

#include "file_fields.h"
#include "json_writer.h"

namespace qxsim {

// ReadProfile fills Profile::identity in this order, whatever order the file has. The message for
// a name that is not an identity key spells out the same five, so both must change together.
const char* const kIdentityKeys[5] = {"DeviceModelName", "DeviceVendorName", "DeviceVersion", "DeviceManufacturerInfo",
                                      "DeviceSerialNumber"};

namespace {

// 4 << 20 is 4,194,304 bytes. Only LoadProfile applies it; text given straight to ReadProfile is
// not measured.
const size_t kMaxProfileBytes = 4 << 20;
const size_t kMaxValueText = 1000;

// Covers from up to but not including to. An empty range is false, which is why a lone sign does
// not pass as an int.
bool IsDigits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

bool IsIdentityKey(const std::string& name) {
    for (const char* k : kIdentityKeys)
        if (name == k) return true;
    return false;
}

// Compares with ValueKindName, so reading and writing share one spelling of each kind. A new kind
// must also be added to this list, or files naming it are refused.
bool ReadValueKind(const std::string& text, ValueKind* out) {
    const ValueKind kinds[] = {ValueKind::kInt, ValueKind::kFloat, ValueKind::kBool, ValueKind::kText};
    for (ValueKind k : kinds)
        if (text == ValueKindName(k)) {
            *out = k;
            return true;
        }
    return false;
}

// Reads one key's entry: "read" or "refused", and the rest.
bool ReadKey(FieldReader& r, const JsonValue& v, const std::string& field, const std::string& name, unsigned minor,
             ProfileKey* key) {
    // The version decides which members are known: in a file of minor version 0, "accepted" and
    // "write_refused" are not in the list.
    if (minor >= 1 ? !r.Object(v, field,
                               {"read", "refused", "type", "writable", "write", "rates", "accepted", "write_refused"})
                   : !r.Object(v, field, {"read", "refused", "type", "writable", "write", "rates"}))
        return false;
    key->name = name;
    const JsonValue* read = v.Find("read");
    const JsonValue* refused = v.Find("refused");
    // The two tests are equal when both members are there or both are absent, so this one
    // comparison refuses both cases.
    if ((read == nullptr) == (refused == nullptr))
        return r.Fail(v.line, field, "needs either \"read\" (the answer) or \"refused\" (the refusal), not both");
    key->refused = refused != nullptr;
    const std::string answerField = FieldReader::Member(field, read ? "read" : "refused");
    if (!r.Lines(read ? *read : *refused, answerField, &key->answer)) return false;

    const JsonValue* type = v.Find("type");
    const JsonValue* writable = v.Find("writable");
    // A read answer must state its type and whether it can be written. A refused key may leave
    // both out and then keeps the defaults of ProfileKey.
    if (read != nullptr && type == nullptr) return r.Fail(v.line, FieldReader::Member(field, "type"), "missing");
    if (read != nullptr && writable == nullptr)
        return r.Fail(v.line, FieldReader::Member(field, "writable"), "missing");
    if (type != nullptr) {
        std::string text;
        if (!r.String(*type, FieldReader::Member(field, "type"), false, &text)) return false;
        if (!ReadValueKind(text, &key->type))
            return r.Fail(type->line, FieldReader::Member(field, "type"),
                          "\"" + text + "\" is none of int, float, bool, text");
    }
    if (writable != nullptr && !r.Bool(*writable, FieldReader::Member(field, "writable"), &key->writable)) return false;
    if (const JsonValue* write = v.Find("write"))
        if (!r.Lines(*write, FieldReader::Member(field, "write"), &key->writeAnswer)) return false;
    if (const JsonValue* rates = v.Find("rates")) {
        const std::string ratesField = FieldReader::Member(field, "rates");
        if (!r.Kind(*rates, ratesField, JsonValue::Kind::kArray)) return false;
        for (size_t i = 0; i < rates->items.size(); ++i) {
            long long rate = 0;
            // The upper bound is the largest 32-bit int, so the cast below loses nothing.
            if (!r.Integer(rates->items[i], FieldReader::Item(ratesField, i), 1, 0x7fffffff, &rate)) return false;
            key->rates.push_back(static_cast<int>(rate));
        }
    }
    const JsonValue* accepted = minor >= 1 ? v.Find("accepted") : nullptr;
    const JsonValue* writeRefused = minor >= 1 ? v.Find("write_refused") : nullptr;
    // Needs key->writable, so it can only run after that member has been read above. Absent
    // members are null and are passed over.
    for (const JsonValue* learned : {accepted, writeRefused})
        if (learned != nullptr && !key->writable)
            return r.Fail(learned->line, FieldReader::Member(field, learned == accepted ? "accepted" : "write_refused"),
                          "only a writable key has it (\"writable\": true)");
    if (accepted != nullptr) {
        const std::string acceptedField = FieldReader::Member(field, "accepted");
        if (!r.Kind(*accepted, acceptedField, JsonValue::Kind::kArray)) return false;
        if (accepted->items.empty())
            return r.Fail(accepted->line, acceptedField, "empty: a writable key took at least one value");
        for (size_t i = 0; i < accepted->items.size(); ++i) {
            std::string value;
            if (!r.String(accepted->items[i], FieldReader::Item(acceptedField, i), false, &value)) return false;
            // Each accepted value must be of the key's own type: with type int, "12" passes and
            // "1.5" is refused at its own line.
            if (!ValueFits(key->type, value))
                return r.Fail(accepted->items[i].line, FieldReader::Item(acceptedField, i),
                              "the value \"" + value + "\" is not " + ValueKindName(key->type));
            key->accepted.push_back(value);
        }
        // Set by "accepted" alone; a key with only "write_refused" leaves it as it was.
        key->writesLearned = true;
    }
    if (writeRefused != nullptr &&
        !r.Lines(*writeRefused, FieldReader::Member(field, "write_refused"), &key->writeRefusal))
        return false;
    // Joins the lines as they would be sent and looks for the value, so a profile whose answer
    // does not match its type is refused on loading. A refusal has no value to check. read and
    // type cannot be null here, as the checks above have already returned for a read key without a
    // type.
    if (!key->refused) {
        std::string bytes = JoinLines(key->answer);
        size_t begin = 0, end = 0;
        if (!FindValue(bytes, &begin, &end))
            return r.Fail(read->line, answerField,
                          "holds no value: the answer reads STATUS!, a word, KEY:VALUE and one closing character");
        std::string value = bytes.substr(begin, end - begin);
        if (!ValueFits(key->type, value))
            return r.Fail(type->line, FieldReader::Member(field, "type"),
                          "the value \"" + value + "\" is not " + ValueKindName(key->type));
    }
    return true;
}

// Every member is optional, and one that is absent leaves its field in *t as it was, which from
// ReadProfile means the default.
bool ReadTiming(FieldReader& r, const JsonValue& v, ProfileTiming* t) {
    if (!r.Object(v, "timing",
                  {"rate", "first_byte_ms", "echo_gap_ms", "paced", "trickle_ms", "pieces", "usb_latency_ms", "raw"}))
        return false;
    long long n = 0;
    if (const JsonValue* rate = v.Find("rate")) {
        if (!r.Integer(*rate, "timing.rate", 1, 0x7fffffff, &n)) return false;
        t->rate = static_cast<int>(n);
    }
    struct Ms {
        const char* name;
        double* out;
    };
    // Pairs each name with the field it fills, so the four share one range check. A further time
    // needs a row here, its name in the allowed list above and its lines in WriteProfile.
    const Ms times[] = {{"first_byte_ms", &t->firstByteMs},
                        {"echo_gap_ms", &t->echoGapMs},
                        {"trickle_ms", &t->trickleMs},
                        {"usb_latency_ms", &t->usbLatencyMs}};
    for (const Ms& ms : times)
        if (const JsonValue* m = v.Find(ms.name))
            if (!r.Number(*m, FieldReader::Member("timing", ms.name), 0, kProfileMaxMs, ms.out)) return false;
    if (const JsonValue* paced = v.Find("paced"))
        if (!r.Bool(*paced, "timing.paced", &t->paced)) return false;
    if (const JsonValue* pieces = v.Find("pieces")) {
        if (!r.Integer(*pieces, "timing.pieces", 1, kProfileMaxPieces, &n)) return false;
        t->pieces = static_cast<unsigned>(n);
    }
    if (const JsonValue* raw = v.Find("raw")) {
        if (!r.Kind(*raw, "timing.raw", JsonValue::Kind::kObject)) return false;
        // The member names under "raw" are free, and each holds an array of numbers, which may be
        // empty. They are kept in file order, and WriteProfile writes them back in that order.
        for (const auto& m : raw->members) {
            const std::string field = FieldReader::Member("timing.raw", m.first);
            if (!r.Kind(m.second, field, JsonValue::Kind::kArray)) return false;
            std::vector<double> figures;
            for (size_t i = 0; i < m.second.items.size(); ++i) {
                double d = 0;
                if (!r.Number(m.second.items[i], FieldReader::Item(field, i), -1e12, 1e12, &d)) return false;
                figures.push_back(d);
            }
            t->raw.emplace_back(m.first, figures);
        }
    }
    return true;
}

void WriteLines(JsonWriter& w, const std::vector<std::string>& lines) {
    w.BeginArray(true);
    for (const std::string& line : lines) w.String(line);
    w.EndArray();
}

// Writes the type and writable members for refused keys too, though ReadKey does not ask for them
// there. Empty lists are left out, as the reader wants at least one line in "write", "accepted"
// and "write_refused".
void WriteKey(JsonWriter& w, const ProfileKey& key) {
    w.Key(key.name);
    w.BeginObject();
    w.Key(key.refused ? "refused" : "read");
    WriteLines(w, key.answer);
    w.Key("type");
    w.String(ValueKindName(key.type));
    w.Key("writable");
    w.Bool(key.writable);
    if (!key.writeAnswer.empty()) {
        w.Key("write");
        WriteLines(w, key.writeAnswer);
    }
    if (!key.rates.empty()) {
        w.Key("rates");
        w.BeginArray(true);
        for (int rate : key.rates) w.Integer(rate);
        w.EndArray();
    }
    // The same conditions stand in NeedsLearnedWrites. If the two came apart, this member could
    // end up in a file marked as minor version 0, which ReadKey refuses.
    if (key.writable && key.writesLearned && !key.accepted.empty()) {
        w.Key("accepted");
        WriteLines(w, key.accepted);
    }
    if (key.writable && !key.writeRefusal.empty()) {
        w.Key("write_refused");
        WriteLines(w, key.writeRefusal);
    }
    w.EndObject();
}

// Whether the file needs 1.1: a key with its writes learned.
bool NeedsLearnedWrites(const Profile& profile) {
    // Goes through both key lists, since identity keys can be writable as well, and stops at the
    // first key that WriteKey would give one of the newer members.
    for (const std::vector<ProfileKey>* keys : {&profile.identity, &profile.keys})
        for (const ProfileKey& key : *keys)
            if (key.writable && ((key.writesLearned && !key.accepted.empty()) || !key.writeRefusal.empty()))
                return true;
    return false;
}

}  // namespace

// These words are part of the file format: WriteKey writes them and ReadValueKind matches against
// them.
const char* ValueKindName(ValueKind kind) {
    switch (kind) {
    case ValueKind::kInt:
        return "int";
    case ValueKind::kFloat:
        return "float";
    case ValueKind::kBool:
        return "bool";
    case ValueKind::kText:
        return "text";
    }
    return "text";
}

// Checks the form of the text, not its size as a number: an int of thirty digits fits. Empty text,
// more than kMaxValueText bytes, or a CR or LF is refused for every kind, text included.
bool ValueFits(ValueKind kind, const std::string& text) {
    if (text.empty() || text.size() > kMaxValueText || text.find_first_of("\r\n") != std::string::npos) return false;
    // Steps over one leading sign for the int and float cases. Bool compares the whole text, so
    // "+1" is an int but not a bool.
    size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    switch (kind) {
    case ValueKind::kText:
        return true;
    case ValueKind::kBool:
        return text == "0" || text == "1";
    case ValueKind::kInt:
        return IsDigits(text, i, text.size());
    // Walks the text once and must end exactly at its end. "-1.5e3" passes the sign, two digits
    // around the point and the exponent, and i reaches 6, the size. "5." and ".5" fit, as one
    // digit on either side is enough; "." and "1e" do not.
    case ValueKind::kFloat: {
        auto digit = [&](size_t p) { return p < text.size() && text[p] >= '0' && text[p] <= '9'; };
        size_t digits = 0;
        for (; digit(i); ++i) ++digits;
        if (i < text.size() && text[i] == '.')
            for (++i; digit(i); ++i) ++digits;
        if (digits == 0) return false;
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
            if (!digit(i)) return false;
            while (digit(i)) ++i;
        }
        return i == text.size();
    }
    }
    return false;
}

// Equal text is the same value for any kind. Beyond that only numbers are compared: as floats
// "+1.50" and "1.5" are the same, and as ints "007" and "7", while text and bool need the same
// characters.
bool SameValue(ValueKind kind, const std::string& a, const std::string& b) {
    if (a == b) return true;
    if ((kind != ValueKind::kInt && kind != ValueKind::kFloat) || !ValueFits(kind, a) || !ValueFits(kind, b))
        return false;
    // Both are plain decimal numbers: the same value reads as the same
    // double (from_chars reads the C form whatever the locale; it takes no
    // '+').
    auto number = [](const std::string& text, double* out) {
        const char* first = text.data() + (text[0] == '+' ? 1 : 0);
        const char* last = text.data() + text.size();
        std::from_chars_result r = std::from_chars(first, last, *out);
        // A number that a double cannot hold fails here, so two such texts are the same only when
        // they are spelled alike.
        return r.ec == std::errc() && r.ptr == last;
    };
    double x = 0, y = 0;
    return number(a, &x) && number(b, &y) && x == y;
}

// The last line gets its CR LF too, and FindValue relies on that CR to find where the value ends.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\r\n";
    return bytes;
}

// Looks for the first '!', the first ':' after it and the first CR after that. In "OK! X K:12;"
// and CR the colon is at 7 and the CR at 11, so begin is 8 and end is 10, which gives "12" without
// the closing character. Later colons belong to the value. begin and end are set only on success.
bool FindValue(const std::string& answer, size_t* begin, size_t* end) {
    size_t bang = answer.find('!');
    if (bang == std::string::npos) return false;
    size_t colon = answer.find(':', bang + 1);
    if (colon == std::string::npos) return false;
    size_t cr = answer.find('\r', colon + 1);
    if (cr == std::string::npos || cr < colon + 3) return false;  // a value and its closing character
    *begin = colon + 1;
    *end = cr - 1;
    return true;
}

// *out is cleared first and filled as the checks pass, so after a false return it may hold part of
// a profile.
bool ReadProfile(const std::string& text, const std::string& file, Profile* out, FileError* error) {
    *out = Profile();
    FieldReader r(file, error);
    JsonValue top;
    if (!r.Parse(text, &top)) return false;
    // Comes before the other fields, because the minor version decides which members they may
    // have.
    if (!r.Format(top, kProfileMajor, &out->major, &out->minor)) return false;
    // Must stand between Format, which sets the minor version, and the first Object check. For a
    // minor version up to kProfileMinor an unknown member stays a fault.
    r.SkipUnknown(out->minor > kProfileMinor);
    if (!r.Object(top, "", {"format", "identity", "keys", "timing"})) return false;

    const JsonValue* identity = top.Find("identity");
    if (identity == nullptr) return r.Fail(top.line, "identity", "missing (the five identity keys)");
    if (!r.Kind(*identity, "identity", JsonValue::Kind::kObject)) return false;
    // Runs before the search for missing keys, so a misspelled name is reported at its own line
    // and not as the absence of the right one.
    for (size_t i = 0; i < identity->members.size(); ++i)
        if (!IsIdentityKey(identity->members[i].first))
            return r.Fail(identity->memberLines[i], FieldReader::Member("identity", identity->members[i].first),
                          "not an identity key (those are DeviceModelName, DeviceVendorName, DeviceVersion, "
                          "DeviceManufacturerInfo, DeviceSerialNumber); other keys go under \"keys\"");
    // Goes by the table, not the file, so a successful read leaves exactly five entries in a fixed
    // order.
    for (const char* name : kIdentityKeys) {
        const std::string field = FieldReader::Member("identity", name);
        const JsonValue* entry = identity->Find(name);
        if (entry == nullptr) return r.Fail(identity->line, field, "missing");
        ProfileKey key;
        if (!ReadKey(r, *entry, field, name, out->minor, &key)) return false;
        out->identity.push_back(key);
    }

    if (const JsonValue* keys = top.Find("keys")) {
        if (!r.Kind(*keys, "keys", JsonValue::Kind::kObject)) return false;
        for (size_t i = 0; i < keys->members.size(); ++i) {
            const std::string& name = keys->members[i].first;
            const std::string field = FieldReader::Member("keys", name);
            bool plain = !name.empty();
            // Read as unsigned char so that bytes from 0x80 up count as large values and pass.
            // Blanks, control characters and DEL do not, nor does an empty name.
            for (unsigned char c : name) plain = plain && c > 0x20 && c != 0x7f;
            if (!plain) return r.Fail(keys->memberLines[i], field, "a key name is one word of printable characters");
            // Keeps a name from standing in both lists; a name given twice within one object was
            // already refused by the parser.
            if (IsIdentityKey(name))
                return r.Fail(keys->memberLines[i], field, "an identity key belongs under \"identity\"");
            ProfileKey key;
            if (!ReadKey(r, keys->members[i].second, field, name, out->minor, &key)) return false;
            out->keys.push_back(key);
        }
    }
    if (const JsonValue* timing = top.Find("timing"))
        if (!ReadTiming(r, *timing, &out->timing)) return false;
    return true;
}

bool LoadProfile(const std::string& path, Profile* out, FileError* error) {
    std::string text, reason;
    if (!ReadWholeFile(path, kMaxProfileBytes, &text, &reason)) {
        *error = FileError{path, 0, "", reason};
        return false;
    }
    return ReadProfile(text, path, out, error);
}

// Writes the keys in the order the profile holds them and checks nothing: a profile without all
// five identity keys gives text that ReadProfile refuses.
std::string WriteProfile(const Profile& profile) {
    JsonWriter w;
    w.BeginObject();
    w.Key("format");
    // The version comes from the content, not from profile.major and profile.minor, so a profile
    // read from a newer file may be written with a lower minor version.
    w.String(std::to_string(kProfileMajor) + (NeedsLearnedWrites(profile) ? ".1" : ".0"));
    w.Key("identity");
    w.BeginObject();
    for (const ProfileKey& key : profile.identity) WriteKey(w, key);
    w.EndObject();
    w.Key("keys");
    w.BeginObject();
    for (const ProfileKey& key : profile.keys) WriteKey(w, key);
    w.EndObject();
    const ProfileTiming& t = profile.timing;
    w.Key("timing");
    w.BeginObject();
    w.Key("rate");
    w.Integer(t.rate);
    w.Key("first_byte_ms");
    w.Number(t.firstByteMs);
    w.Key("echo_gap_ms");
    w.Number(t.echoGapMs);
    w.Key("paced");
    w.Bool(t.paced);
    w.Key("trickle_ms");
    w.Number(t.trickleMs);
    w.Key("pieces");
    w.Integer(t.pieces);
    w.Key("usb_latency_ms");
    w.Number(t.usbLatencyMs);
    w.Key("raw");
    w.BeginObject();
    for (const auto& figures : t.raw) {
        w.Key(figures.first);
        w.BeginArray(true);
        for (double d : figures.second) w.Number(d);
        w.EndArray();
    }
    w.EndObject();
    w.EndObject();
    w.EndObject();
    return w.Text();
}

}  // namespace qxsim
