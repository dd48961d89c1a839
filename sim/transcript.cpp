#include "transcript.h"

#include "file_fields.h"
#include "json_writer.h"

#include <map>
#include <utility>

namespace qxsim {

namespace {

// Fills *out as it goes, so after a false return it may be half filled; the caller then drops it.
// A missing at_ms is accepted and leaves atMs at 0.
bool ReadExchange(FieldReader& r, const JsonValue& v, const std::string& field, TranscriptExchange* out) {
    if (!r.Object(v, field, {"at_ms", "sent", "answer"})) return false;
    const JsonValue* at = v.Find("at_ms");
    const JsonValue* sent = v.Find("sent");
    const JsonValue* answer = v.Find("answer");
    if (sent == nullptr) return r.Fail(v.line, FieldReader::Member(field, "sent"), "missing");
    if (answer == nullptr) return r.Fail(v.line, FieldReader::Member(field, "answer"), "missing");
    if (at != nullptr && !r.Number(*at, FieldReader::Member(field, "at_ms"), 0, 1e12, &out->atMs)) return false;
    const std::string sentField = FieldReader::Member(field, "sent");
    if (!r.String(*sent, sentField, true, &out->sent)) return false;
    // The first CR must also be the last byte: "a\rb\r" has its first CR at 1 but is 4 bytes long,
    // so it is refused. The HeardLine test refuses "\r" and "\n\r", which hold no command.
    size_t cr = out->sent.find('\r');
    if (cr == std::string::npos || cr + 1 != out->sent.size() || HeardLine(out->sent).empty())
        return r.Fail(sent->line, sentField, "must be one command line ending in its CR");
    const std::string answerField = FieldReader::Member(field, "answer");
    if (!r.Kind(*answer, answerField, JsonValue::Kind::kArray)) return false;
    // Piece times count from the command, not from the piece before, so each one is the lower
    // limit for the next: 5, 5, 12 passes, 5, 3 does not.
    double last = 0;
    for (size_t i = 0; i < answer->items.size(); ++i) {
        const JsonValue& p = answer->items[i];
        const std::string pieceField = FieldReader::Item(answerField, i);
        if (!r.Object(p, pieceField, {"after_ms", "bytes"})) return false;
        const JsonValue* after = p.Find("after_ms");
        const JsonValue* bytes = p.Find("bytes");
        if (after == nullptr) return r.Fail(p.line, FieldReader::Member(pieceField, "after_ms"), "missing");
        if (bytes == nullptr) return r.Fail(p.line, FieldReader::Member(pieceField, "bytes"), "missing");
        TranscriptPiece piece;
        if (!r.Number(*after, FieldReader::Member(pieceField, "after_ms"), last, kProfileMaxMs, &piece.afterMs)) {
            // Only a number below that limit gets the ordering message; a wrong kind or a value
            // above kProfileMaxMs returns without a second Fail.
            if (after->kind == JsonValue::Kind::kNumber && after->number < last)
                return r.Fail(after->line, FieldReader::Member(pieceField, "after_ms"),
                              "comes before the piece ahead of it");
            return false;
        }
        if (!r.String(*bytes, FieldReader::Member(pieceField, "bytes"), true, &piece.bytes)) return false;
        if (piece.bytes.empty()) return r.Fail(bytes->line, FieldReader::Member(pieceField, "bytes"), "is empty");
        last = piece.afterMs;
        out->answer.push_back(piece);
    }
    return true;
}

}  // namespace

// Drops all leading LFs but just one final CR: "\n\nab\r" gives "ab", and "\n\n" gives an empty
// string.
std::string HeardLine(const std::string& sent) {
    size_t begin = sent.find_first_not_of('\n');
    if (begin == std::string::npos) return std::string();
    std::string line = sent.substr(begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool ReadTranscript(const std::string& text, const std::string& file, Transcript* out, FileError* error) {
    *out = Transcript();
    FieldReader r(file, error);
    JsonValue top;
    if (!r.Parse(text, &top)) return false;
    if (!r.Format(top, kTranscriptMajor, &out->major, &out->minor)) return false;
    r.SkipUnknown(out->minor > kTranscriptMinor);
    if (out->minor >= 1 ? !r.Object(top, "", {"format", "rate", "exchanges", "cut"})
                        : !r.Object(top, "", {"format", "rate", "exchanges"}))
        return false;
    if (const JsonValue* rate = top.Find("rate")) {
        long long n = 0;
        if (!r.Integer(*rate, "rate", 1, 0x7fffffff, &n)) return false;
        out->rate = static_cast<int>(n);
    }
    const JsonValue* exchanges = top.Find("exchanges");
    if (exchanges == nullptr) return r.Fail(top.line, "exchanges", "missing");
    if (!r.Kind(*exchanges, "exchanges", JsonValue::Kind::kArray)) return false;
    for (size_t i = 0; i < exchanges->items.size(); ++i) {
        TranscriptExchange exchange;
        if (!ReadExchange(r, exchanges->items[i], FieldReader::Item("exchanges", i), &exchange)) return false;
        out->exchanges.push_back(exchange);
    }
    const JsonValue* cut = out->minor >= 1 ? top.Find("cut") : nullptr;
    if (cut != nullptr) {
        if (!r.Object(*cut, "cut", {"at_ms", "commands", "bytes"})) return false;
        const JsonValue* at = cut->Find("at_ms");
        if (at == nullptr) return r.Fail(cut->line, "cut.at_ms", "missing");
        if (!r.Number(*at, "cut.at_ms", 0, 1e12, &out->cutShort.atMs)) return false;
        const struct {
            const char* name;
            unsigned long long* out;
        } counts[] = {{"commands", &out->cutShort.commands}, {"bytes", &out->cutShort.bytes}};
        for (const auto& c : counts) {
            long long n = 0;
            if (const JsonValue* v = cut->Find(c.name)) {
                if (!r.Integer(*v, FieldReader::Member("cut", c.name), 0, 1ll << 53, &n)) return false;
                *c.out = static_cast<unsigned long long>(n);
            }
        }
        out->cut = true;
    }
    return true;
}

bool LoadTranscript(const std::string& path, Transcript* out, FileError* error) {
    std::string text, reason;
    if (!ReadWholeFile(path, kTranscriptMaxBytes, &text, &reason)) {
        *error = FileError{path, 0, "", reason};
        return false;
    }
    return ReadTranscript(text, path, out, error);
}

std::string WriteTranscript(const Transcript& transcript) {
    JsonWriter w;
    w.BeginObject();
    w.Key("format");
    w.String(std::to_string(kTranscriptMajor) + (transcript.cut ? ".1" : ".0"));
    w.Key("rate");
    w.Integer(transcript.rate);
    if (transcript.cut) {
        w.Key("cut");
        w.BeginObject(true);
        w.Key("at_ms");
        w.Number(transcript.cutShort.atMs);
        w.Key("commands");
        w.Integer(static_cast<long long>(transcript.cutShort.commands));
        w.Key("bytes");
        w.Integer(static_cast<long long>(transcript.cutShort.bytes));
        w.EndObject();
    }
    w.Key("exchanges");
    w.BeginArray();
    for (const TranscriptExchange& e : transcript.exchanges) {
        w.BeginObject();
        w.Key("at_ms");
        w.Number(e.atMs);
        w.Key("sent");
        w.String(e.sent);
        w.Key("answer");
        w.BeginArray();
        for (const TranscriptPiece& p : e.answer) {
            w.BeginObject(true);
            w.Key("after_ms");
            w.Number(p.afterMs);
            w.Key("bytes");
            w.String(p.bytes);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.Text();
}

namespace {

// Joins the pieces so that answers compare by content alone: "ab" then "c" equals "abc", whatever
// the timing.
std::string AnswerBytes(const TranscriptExchange& e) {
    std::string bytes;
    for (const TranscriptPiece& p : e.answer) bytes += p.bytes;
    return bytes;
}

}  // namespace

TranscriptCursor::TranscriptCursor(const Transcript& transcript) : m_transcript(transcript) {
    // Each line's first answered exchange, and whether every answered one
    // says the same. An exchange left unanswered (a program that closed the
    // port before the answer came) tells nothing about the answer.
    struct LineAnswers {
        const TranscriptExchange* first = nullptr;
        bool constant = true;
    };
    std::map<std::string, LineAnswers> answers;
    // Must iterate by reference: the address of e is kept in m_constant beyond this loop.
    for (const TranscriptExchange& e : transcript.exchanges) {
        m_lines.push_back(HeardLine(e.sent));
        if (e.answer.empty()) continue;
        LineAnswers& a = answers[m_lines.back()];
        if (a.first == nullptr)
            a.first = &e;
        else if (AnswerBytes(*a.first) != AnswerBytes(e))
            a.constant = false;
    }
    // Needs its own pass, because a later exchange can still show that a line's answers differ.
    // One entry is pushed per line, so m_constant and m_lines share their indexes.
    for (const std::string& line : m_lines) {
        auto a = answers.find(line);
        m_constant.push_back(a != answers.end() && a->second.constant ? a->second.first : nullptr);
    }
}

// With recorded lines a, p, a, where a's two answers differ, hearing a, p, a, a returns exchange
// 0, p's constant answer, exchange 2, then exchange 2 again; m_next goes 1, 1, 3, 3.
const TranscriptExchange* TranscriptCursor::Match(const std::string& line) {
    for (size_t i = m_next; i < m_lines.size(); ++i)
        if (m_lines[i] == line) {
            if (m_constant[i] != nullptr) return m_constant[i];
            m_next = i + 1;
            return &m_transcript.exchanges[i];
        }
    // Visits m_next - 1 down to 0, and nothing when m_next is 0; testing before the decrement
    // keeps the unsigned index from wrapping into the body. The place does not move.
    for (size_t i = m_next; i-- > 0;)
        if (m_lines[i] == line) return m_constant[i] != nullptr ? m_constant[i] : &m_transcript.exchanges[i];
    return nullptr;
}

}  // namespace qxsim
