// The DNS message reader and query writer (see dns_message.h).
#include "mdns/dns_message.h"

#include <map>

namespace qxfind {
namespace mdns {

namespace {

// Id, flags and four 16-bit counts. It is also the lowest offset a name pointer may go to, since
// no name starts in the header.
constexpr size_t kHeaderBytes = 12;
constexpr size_t kMinQuestionBytes = 5;  // the root name, type, class
constexpr size_t kMinRecordBytes = 11;   // the root name, type, class, TTL, data length

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Reads the name at *pos. *pos moves past the name's bytes in place (up to
// its end or its first pointer). Each pointer must point before the lowest
// offset this name has been read from so far, and past the header: the
// jumps strictly go down, so the walk ends.
ReadError ReadName(const uint8_t* msg, size_t len, size_t* pos, Name* out) {
    size_t p = *pos;
    // Plain labels do not lower this bound; a jump does. For a name starting at offset 40, the
    // first pointer may go to 12 to 39. If it goes to 20, the next one must go below 20.
    size_t lowest = *pos;
    bool jumped = false;
    // Counts the labels as expanded, those reached through pointers included, so a short chain of
    // pointers cannot build a name over the limit.
    size_t wire = 0;
    out->labels.clear();
    for (;;) {
        // Also keeps len - p - 1 further down from wrapping round, as p is below len from here on.
        if (p >= len) return ReadError::kTruncated;
        uint8_t b = msg[p];
        if (b == 0) {
            if (!jumped) *pos = p + 1;
            return ReadError::kNone;
        }
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= len) return ReadError::kTruncated;
            size_t target = (static_cast<size_t>(b & 0x3F) << 8) | msg[p + 1];
            if (target >= lowest || target < kHeaderBytes) return ReadError::kBadPointer;
            // What follows the name in the message starts after its first pointer, wherever the
            // jumps lead, so later pointers leave *pos alone.
            if (!jumped) *pos = p + 2;
            jumped = true;
            lowest = target;
            p = target;
            continue;
        }
        if ((b & 0xC0) != 0) return ReadError::kBadLabel;
        // A plain label: b is at most 63 here.
        if (len - p - 1 < b) return ReadError::kTruncated;
        wire += 1 + static_cast<size_t>(b);
        // The added 1 is the final zero, not read yet: labels adding up to 254 bytes pass, 255 are
        // refused.
        if (wire + 1 > kMaxNameBytes) return ReadError::kNameTooLong;
        out->labels.emplace_back(reinterpret_cast<const char*>(msg + p + 1), b);
        p += 1 + static_cast<size_t>(b);
    }
}

// The caller must have checked that start + dataLen lies within len. Names are read against the
// whole message, as their pointers may lead to earlier records; comparing pos with end afterwards
// is what holds the name's own bytes to this record's data.
ReadError ReadRecordData(const uint8_t* msg, size_t len, size_t start, size_t dataLen, Record* r) {
    const size_t end = start + dataLen;
    size_t pos = start;
    ReadError e = ReadError::kNone;
    switch (r->type) {
    case kTypeA:
    case kTypeAaaa:
        if (dataLen != (r->type == kTypeA ? 4u : 16u)) return ReadError::kBadRecordData;
        r->address.assign(msg + start, msg + end);
        return ReadError::kNone;
    case kTypePtr:
        e = ReadName(msg, len, &pos, &r->target);
        if (e != ReadError::kNone) return e;
        return pos == end ? ReadError::kNone : ReadError::kBadRecordData;
    case kTypeSrv:
        // Three 16-bit numbers and at least the root name's single byte.
        if (dataLen < 7) return ReadError::kBadRecordData;
        r->priority = Get16(msg + start);
        r->weight = Get16(msg + start + 2);
        r->port = Get16(msg + start + 4);
        pos = start + 6;
        e = ReadName(msg, len, &pos, &r->target);
        if (e != ReadError::kNone) return e;
        return pos == end ? ReadError::kNone : ReadError::kBadRecordData;
    case kTypeTxt:
        if (dataLen > kMaxTxtBytes) return ReadError::kBadRecordData;
        // Each string is a length byte and its bytes: 03 'a' '=' '1' 00 gives "a=1" and an empty
        // string. Data of length zero gives no entries at all.
        while (pos < end) {
            size_t n = msg[pos];
            if (end - pos - 1 < n) return ReadError::kBadRecordData;
            r->txt.emplace_back(reinterpret_cast<const char*>(msg + pos + 1), n);
            pos += 1 + n;
        }
        return ReadError::kNone;
    default:
        return ReadError::kNone;
    }
}

// Writes names with compression against the suffixes written before.
class NameWriter {
public:
    // The offsets kept for pointers are positions in *out, so *out must hold the message from its
    // first byte, and must outlive the writer.
    explicit NameWriter(std::vector<uint8_t>* out) : m_out(out) {}

    bool Write(const Name& name) {
        // The whole name is measured before a byte is written, so a refused name leaves the output
        // as it was. The 1 is the final zero.
        size_t wire = 1;
        for (const std::string& l : name.labels) {
            if (l.empty() || l.size() > kMaxLabelBytes) return false;
            wire += 1 + l.size();
        }
        if (wire > kMaxNameBytes) return false;
        // Looks for the longest suffix already written, one label shorter each round. With
        // "_a._tcp.local" written at 12, "_tcp.local" is held at 15 and "local" at 20;
        // "x._tcp.local" then becomes 01 'x' C0 0F. Keys are in lower case, so a name differing in
        // case points to the earlier spelling.
        for (size_t i = 0; i < name.labels.size(); ++i) {
            Name suffix;
            suffix.labels.assign(name.labels.begin() + static_cast<std::ptrdiff_t>(i), name.labels.end());
            std::string key = suffix.Key();
            auto found = m_suffixes.find(key);
            if (found != m_suffixes.end()) {
                m_out->push_back(static_cast<uint8_t>(0xC0 | (found->second >> 8)));
                m_out->push_back(static_cast<uint8_t>(found->second & 0xFF));
                return true;
            }
            // A pointer has 14 bits for its offset, so a suffix starting at 0x4000 or later is
            // written out but not remembered.
            if (m_out->size() < 0x4000) m_suffixes[key] = m_out->size();
            m_out->push_back(static_cast<uint8_t>(name.labels[i].size()));
            m_out->insert(m_out->end(), name.labels[i].begin(), name.labels[i].end());
        }
        // Reached when no suffix matched; the root name, having no labels, is this byte alone.
        m_out->push_back(0);
        return true;
    }

private:
    std::vector<uint8_t>* m_out;
    std::map<std::string, size_t> m_suffixes;
};

void Put16(std::vector<uint8_t>* out, unsigned v) {
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::string Name::ToString() const {
    if (labels.empty()) return ".";
    std::string text;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) text += '.';
        for (char c : labels[i]) {
            if (c == '.' || c == '\\') text += '\\';
            text += c;
        }
    }
    return text;
}

// A final dot adds no label, so "local." and "local" give the same name. An empty label in the
// middle, as in "a..b", is kept, and NameWriter later refuses it.
Name Name::FromString(const std::string& text) {
    Name n;
    if (text.empty() || text == ".") return n;
    std::string label;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash that is the last character has nothing to escape and is taken as itself.
        if (c == '\\' && i + 1 < text.size()) {
            label += text[++i];
        } else if (c == '.') {
            n.labels.push_back(label);
            label.clear();
        } else {
            label += c;
        }
    }
    if (!label.empty()) n.labels.push_back(label);
    return n;
}

bool Name::SameAs(const Name& other) const {
    if (labels.size() != other.labels.size()) return false;
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string& a = labels[i];
        const std::string& b = other.labels[i];
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k) {
            if (Lower(a[k]) != Lower(b[k])) return false;
        }
    }
    return true;
}

// Built on the escaped text, so a label "a.b" and the two labels "a" and "b" keep different keys.
// Bytes outside A to Z, UTF-8 among them, stay as they are.
std::string Name::Key() const {
    std::string k = ToString();
    for (char& c : k) c = Lower(c);
    return k;
}

const char* ReadErrorText(ReadError e) {
    switch (e) {
    case ReadError::kNone:
        return "no error";
    case ReadError::kTooLarge:
        return "message too large";
    case ReadError::kTruncated:
        return "message cut short";
    case ReadError::kBadCounts:
        return "counts exceed the data";
    case ReadError::kBadLabel:
        return "unknown label type";
    case ReadError::kNameTooLong:
        return "name over 255 bytes";
    case ReadError::kBadPointer:
        return "compression pointer not strictly backwards";
    case ReadError::kBadRecordData:
        return "record data does not fit its type";
    case ReadError::kTrailingBytes:
        return "bytes after the last record";
    }
    return "unknown error";
}

ReadError ReadMessage(const uint8_t* data, size_t len, Message* out) {
    *out = Message();
    if (len > kMaxMessageBytes) return ReadError::kTooLarge;
    if (len < kHeaderBytes) return ReadError::kTruncated;
    // Filled apart from *out and moved there once everything has passed, so no early return leaves
    // a half-read message behind.
    Message m;
    m.id = Get16(data);
    m.flags = Get16(data + 2);
    const size_t qd = Get16(data + 4);
    const size_t an = Get16(data + 6);
    const size_t ns = Get16(data + 8);
    const size_t ar = Get16(data + 10);
    // A lower bound worked out from the smallest sizes: with 28 bytes after the header, one
    // question and two records (5 + 22) pass, three questions and two records (15 + 22) do not. It
    // limits the reserves below; the real sizes are still checked one by one.
    if (qd * kMinQuestionBytes + (an + ns + ar) * kMinRecordBytes > len - kHeaderBytes) return ReadError::kBadCounts;
    size_t pos = kHeaderBytes;
    m.questions.reserve(qd);
    for (size_t i = 0; i < qd; ++i) {
        Question q;
        ReadError e = ReadName(data, len, &pos, &q.name);
        if (e != ReadError::kNone) return e;
        // ReadName leaves pos at len or before it, so the subtraction cannot wrap.
        if (len - pos < 4) return ReadError::kTruncated;
        q.type = Get16(data + pos);
        uint16_t c = Get16(data + pos + 2);
        q.unicastResponse = (c & kClassTopBit) != 0;
        q.qclass = c & static_cast<uint16_t>(~kClassTopBit);
        pos += 4;
        m.questions.push_back(std::move(q));
    }
    m.records.reserve(an + ns + ar);
    for (size_t i = 0; i < an + ns + ar; ++i) {
        Record r;
        // The three sections follow one another without a mark, so the index decides: with an = 2
        // and ns = 1, records 0 and 1 are answers, 2 is authority and the rest are additional.
        r.section = i < an ? Section::kAnswer : i < an + ns ? Section::kAuthority : Section::kAdditional;
        ReadError e = ReadName(data, len, &pos, &r.name);
        if (e != ReadError::kNone) return e;
        if (len - pos < 10) return ReadError::kTruncated;
        r.type = Get16(data + pos);
        uint16_t c = Get16(data + pos + 2);
        r.cacheFlush = (c & kClassTopBit) != 0;
        r.rclass = c & static_cast<uint16_t>(~kClassTopBit);
        r.ttl = Get32(data + pos + 4);
        if (r.ttl > 0x7FFFFFFFu) r.ttl = 0;  // RFC 2181 §8: a TTL with the top bit set counts as zero
        size_t dataLen = Get16(data + pos + 8);
        pos += 10;
        // Has to come before ReadRecordData, which takes the range as given.
        if (len - pos < dataLen) return ReadError::kTruncated;
        e = ReadRecordData(data, len, pos, dataLen, &r);
        if (e != ReadError::kNone) return e;
        // Moves on by the announced length, which also skips the data of types that are not
        // decoded.
        pos += dataLen;
        m.records.push_back(std::move(r));
    }
    if (pos != len) return ReadError::kTrailingBytes;
    *out = std::move(m);
    return ReadError::kNone;
}

std::vector<std::pair<std::string, std::string>> TxtAttributes(const std::vector<std::string>& txt) {
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const std::string& entry : txt) {
        size_t eq = entry.find('=');
        // Without '=' eq is npos, and substr then takes the whole entry as the key.
        std::string key = entry.substr(0, eq);
        if (key.empty()) continue;
        for (char& c : key) c = Lower(c);
        bool seen = false;
        // The first entry of a key wins, and the order of the entries is kept.
        for (const auto& a : attrs) seen = seen || a.first == key;
        if (seen) continue;
        // Split at the first '=', so "Path=a=b" gives "path" and "a=b". The npos test is needed
        // because npos + 1 wraps to 0 and would return the whole entry as its value.
        attrs.emplace_back(key, eq == std::string::npos ? std::string() : entry.substr(eq + 1));
    }
    return attrs;
}

std::vector<uint8_t> WriteQuery(const std::vector<Question>& questions, const std::vector<Record>& knownAnswers) {
    std::vector<uint8_t> out;
    // The counts are 16-bit fields. An empty result stands for every failure here, also for an
    // empty label or a TXT string over 255 bytes.
    if (questions.size() > 0xFFFF || knownAnswers.size() > 0xFFFF) return {};
    Put16(&out, 0);
    Put16(&out, 0);
    Put16(&out, static_cast<unsigned>(questions.size()));
    Put16(&out, static_cast<unsigned>(knownAnswers.size()));
    Put16(&out, 0);
    Put16(&out, 0);
    // Created once and used for all names, so questions, record names and targets can point to
    // each other's suffixes.
    NameWriter names(&out);
    for (const Question& q : questions) {
        if (!names.Write(q.name)) return {};
        Put16(&out, q.type);
        Put16(&out, static_cast<unsigned>(q.qclass | (q.unicastResponse ? kClassTopBit : 0)));
    }
    for (const Record& r : knownAnswers) {
        if (!names.Write(r.name)) return {};
        Put16(&out, r.type);
        Put16(&out, static_cast<unsigned>(r.rclass | (r.cacheFlush ? kClassTopBit : 0)));
        Put16(&out, r.ttl >> 16);
        Put16(&out, r.ttl & 0xFFFF);
        // The length is known only after the data is written, since a target may shrink to a
        // pointer. Two bytes are held here and filled in below: a target written as 01 'x' C0 0F
        // gives 00 04.
        const size_t lengthAt = out.size();
        Put16(&out, 0);
        switch (r.type) {
        case kTypePtr:
            if (!names.Write(r.target)) return {};
            break;
        case kTypeSrv:
            Put16(&out, r.priority);
            Put16(&out, r.weight);
            Put16(&out, r.port);
            if (!names.Write(r.target)) return {};
            break;
        case kTypeTxt:
            for (const std::string& s : r.txt) {
                if (s.size() > 255) return {};
                out.push_back(static_cast<uint8_t>(s.size()));
                out.insert(out.end(), s.begin(), s.end());
            }
            break;
        // A and AAAA carry their address bytes; a record of another type with no address goes out
        // with length zero.
        default:
            out.insert(out.end(), r.address.begin(), r.address.end());
            break;
        }
        const size_t dataLen = out.size() - lengthAt - 2;
        if (dataLen > 0xFFFF) return {};
        out[lengthAt] = static_cast<uint8_t>(dataLen >> 8);
        out[lengthAt + 1] = static_cast<uint8_t>(dataLen);
    }
    return out;
}

}  // namespace mdns
}  // namespace qxfind
