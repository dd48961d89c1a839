/*
 * Reads a whole file under a size limit, and checks parsed JSON values field by field, recording
 * where and why a check failed. ReadWholeFile hands its text or a bare reason back through
 * pointers. The FieldReader checks share one error object: a failing check fills it through Fail
 * and returns false, so a caller stops at the first false and the error still describes that
 * failure. Field paths such as "a.b[2]" are passed in by the caller and only label errors; the
 * value itself is always passed beside them.
 */
#include "file_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <utility>

namespace qxsim {

std::string FileError::Message() const {
    // Line 0: the file as a whole (it cannot be opened, it is too large).
    std::string m = line > 0 ? file + ":" + std::to_string(line) + ": " : file + ": ";
    if (!field.empty()) m += field + ": ";
    return m + reason;
}

namespace {

// An output buffer that takes at most cap bytes into *text and refuses the
// rest. Copying a file into it stops at the first refused byte, so a file
// far larger than the limit (or an endless one: /dev/zero, a fifo) is read
// no further than the cap.
class CappedText : public std::streambuf {
public:
    // No put area is set up, so single characters go straight to overflow and blocks to xsputn.
    // Nothing stays buffered here, and *m_text is complete without a flush. The string must
    // outlive this object.
    CappedText(std::string* text, size_t cap) : m_text(text), m_cap(cap) {}

protected:
    int_type overflow(int_type c) override {
        // An eof argument carries no character to store; not_eof answers with a value that means
        // success.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (m_text->size() >= m_cap) return traits_type::eof();
        *m_text += traits_type::to_char_type(c);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // Neither write path lets the text grow past m_cap, so this subtraction cannot wrap,
        // provided the string starts within the cap.
        const size_t room = m_cap - m_text->size();
        const size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
        m_text->append(s, take);
        // A count below n tells the copying stream that the rest was refused, which ends the copy.
        return static_cast<std::streamsize>(take);
    }

private:
    std::string* m_text;
    size_t m_cap;
};

}  // namespace

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* text, std::string* reason) {
    // Cleared first so that an error number left by an earlier call is not reported as the cause
    // of this open.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        *reason = error != 0 ? std::string("cannot be opened: ") + std::strerror(error) : "cannot be opened";
        return false;
    }
    // One byte past the limit is enough to know the file is too large.
    const size_t cap = maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
    std::string all;
    // Room for a regular file at once, up to the cap; a fifo or a device has
    // no size to tell and grows the text as it comes.
    const std::streamoff size = in.seekg(0, std::ios::end).tellg();
    // tellg answers -1 when the seek failed, so the test for a positive size must precede the cast
    // to an unsigned type.
    if (size > 0) all.reserve(static_cast<unsigned long long>(size) < cap ? static_cast<size_t>(size) : cap);
    // seekg does nothing on a stream in a failed state, so a failed seek to the end has to be
    // cleared before the rewind.
    in.clear();
    in.seekg(0, std::ios::beg);
    in.clear();
    CappedText capped(&all, cap);
    std::ostream sink(&capped);
    // Copying an empty file sets failbit on sink, which is not looked at: an empty file succeeds
    // with empty text.
    sink << in.rdbuf();
    if (in.bad()) {
        *reason = "cannot be read";
        return false;
    }
    // With maxBytes 10 the cap is 11: a file of 10 bytes passes, while one of 11 or 5000 bytes
    // stops at 11 and is refused.
    if (all.size() > maxBytes) {
        *reason = "is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    *text = std::move(all);
    return true;
}

// Always returns false, so that a check can record its error and leave in one return statement.
bool FieldReader::Fail(int line, const std::string& field, const std::string& reason) {
    m_error->file = m_file;
    m_error->line = line;
    m_error->field = field;
    m_error->reason = reason;
    return false;
}

bool FieldReader::Parse(const std::string& text, JsonValue* out) {
    JsonError e;
    if (ParseJson(text, out, &e)) return true;
    // A syntax error belongs to no field, so the empty name keeps Message from printing one.
    return Fail(e.line, "", e.message);
}

// Both numbers are stored before the major is compared, so a caller can still read them after a
// version mismatch. Failures before that leave them untouched.
bool FieldReader::Format(const JsonValue& top, unsigned major, unsigned* gotMajor, unsigned* gotMinor) {
    if (!Kind(top, "", JsonValue::Kind::kObject)) return false;
    const JsonValue* format = top.Find("format");
    if (format == nullptr) return Fail(top.line, "format", "missing (the file's format version, \"1.0\")");
    std::string text;
    if (!String(*format, "format", false, &text)) return false;
    size_t dot = text.find('.');
    auto digits = [](const std::string& s) {
        // Four digits at most keep std::stoul from throwing on overflow. The digit test also
        // refuses signs, spaces and a second dot: "1.0.2" splits into "1" and "0.2", and the
        // latter fails.
        return !s.empty() && s.size() <= 4 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dot == std::string::npos || !digits(text.substr(0, dot)) || !digits(text.substr(dot + 1)))
        return Fail(format->line, "format", "\"" + text + "\" is not MAJOR.MINOR");
    *gotMajor = static_cast<unsigned>(std::stoul(text.substr(0, dot)));
    *gotMinor = static_cast<unsigned>(std::stoul(text.substr(dot + 1)));
    // Only the major decides; any minor is accepted and left to the caller.
    if (*gotMajor != major)
        return Fail(format->line, "format",
                    "version " + text + " is not read here: this reader takes " + std::to_string(major) + ".x" +
                        (*gotMajor > major ? " (the file was written by a newer program)" : ""));
    return true;
}

bool FieldReader::Object(const JsonValue& v, const std::string& field, std::initializer_list<const char*> allowed) {
    if (!Kind(v, field, JsonValue::Kind::kObject)) return false;
    // Skipping unknown names still requires v to be an object.
    if (m_skipUnknown) return true;
    for (size_t i = 0; i < v.members.size(); ++i) {
        bool known = false;
        for (const char* name : allowed) known = known || v.members[i].first == name;
        // memberLines runs parallel to members, so the error points at the unknown member's own
        // line and not at the start of the object.
        if (!known) return Fail(v.memberLines[i], Member(field, v.members[i].first), "unknown field");
    }
    return true;
}

bool FieldReader::Kind(const JsonValue& v, const std::string& field, JsonValue::Kind kind) {
    if (v.kind == kind) return true;
    return Fail(v.line, field, std::string("must be ") + JsonKindName(kind) + ", not " + JsonKindName(v.kind));
}

bool FieldReader::Bool(const JsonValue& v, const std::string& field, bool* out) {
    if (!Kind(v, field, JsonValue::Kind::kBool)) return false;
    *out = v.boolean;
    return true;
}

bool FieldReader::Number(const JsonValue& v, const std::string& field, double min, double max, double* out) {
    if (!Kind(v, field, JsonValue::Kind::kNumber)) return false;
    // Both limits are inclusive, and *out is written only once the value has passed.
    if (v.number < min || v.number > max) {
        std::ostringstream range;
        range << "must be from " << min << " to " << max;
        return Fail(v.line, field, range.str());
    }
    *out = v.number;
    return true;
}

bool FieldReader::Integer(const JsonValue& v, const std::string& field, long long min, long long max, long long* out) {
    if (!Kind(v, field, JsonValue::Kind::kNumber)) return false;
    if (!v.integral) return Fail(v.line, field, "must be a whole number");
    if (v.number < static_cast<double>(min) || v.number > static_cast<double>(max))
        return Fail(v.line, field, "must be from " + std::to_string(min) + " to " + std::to_string(max));
    *out = static_cast<long long>(v.number);
    return true;
}

bool FieldReader::String(const JsonValue& v, const std::string& field, bool crlf, std::string* out) {
    if (!Kind(v, field, JsonValue::Kind::kString)) return false;
    // Only a caller that passes crlf as true gets text with line breaks in it.
    if (!crlf && v.text.find_first_of("\r\n") != std::string::npos)
        return Fail(v.line, field, "holds a CR or LF: each line is a string of its own, sent with CR LF");
    *out = v.text;
    return true;
}

bool FieldReader::Lines(const JsonValue& v, const std::string& field, std::vector<std::string>* out) {
    if (!Kind(v, field, JsonValue::Kind::kArray)) return false;
    if (v.items.empty()) return Fail(v.line, field, "must hold at least one line");
    // Cleared only after the checks above, so a wrong kind or an empty array leaves the caller's
    // list as it was. A bad item further on leaves the lines before it in the list.
    out->clear();
    for (size_t i = 0; i < v.items.size(); ++i) {
        std::string line;
        if (!String(v.items[i], Item(field, i), false, &line)) return false;
        out->push_back(line);
    }
    return true;
}

std::string FieldReader::Member(const std::string& field, const std::string& name) {
    // Members of the top-level object have an empty parent path and get no leading dot.
    return field.empty() ? name : field + "." + name;
}

std::string FieldReader::Item(const std::string& field, size_t index) {
    // Indexes count from 0: the third item of "lines" is "lines[2]".
    return field + "[" + std::to_string(index) + "]";
}

}  // namespace qxsim
