/*
 * Parses JSON text into a JsonValue tree by recursive descent over a single position, m_pos, and
 * stops at the first fault. ParseJson clears the output and runs a Reader on it; Document scans
 * the bytes, then Value looks at one character to choose the method that reads the rest, and
 * Object and Array call Value again for what they hold. Faults go through Fail, which notes the
 * line and message and returns false, and callers hand that false straight up. After a fault the
 * tree may be partly filled.
 */
#include "json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

namespace qxsim {

// A linear search from the first member. The pointer goes into members, so it is good only while
// that vector is left unchanged.
const JsonValue* JsonValue::Find(const std::string& name) const {
    for (const auto& m : members)
        if (m.first == name) return &m.second;
    return nullptr;
}

const char* JsonKindName(JsonValue::Kind kind) {
    switch (kind) {
    case JsonValue::Kind::kNull:
        return "null";
    case JsonValue::Kind::kBool:
        return "true or false";
    case JsonValue::Kind::kNumber:
        return "a number";
    case JsonValue::Kind::kString:
        return "a string";
    case JsonValue::Kind::kArray:
        return "an array";
    case JsonValue::Kind::kObject:
        return "an object";
    }
    return "a value";
}

namespace {

// Keeps a reference to the text and a pointer to the error, so both must outlive it.
class Reader {
public:
    Reader(const std::string& text, JsonError* error) : m_text(text), m_error(error) {}

    bool Document(JsonValue* out) {
        // This scan comes before any parsing, so a high byte near the end of the file is reported
        // ahead of a syntax fault near its start. m_pos is moved to the byte only so that Fail can
        // work out its line.
        for (size_t i = 0; i < m_text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(m_text[i]);
            if (c >= 0x80) {
                m_pos = i;
                return Fail("a byte above 0x7F: the file must be ASCII (write such bytes as \\u0080 to \\u00ff)");
            }
        }
        SkipSpace();
        if (!Value(out, 0)) return false;
        SkipSpace();
        if (m_pos != m_text.size()) return Fail("text after the end of the top value");
        return true;
    }

private:
    // The line of the current position; counted on from the last call, as
    // the position only moves on (but for a step back to report a fault).
    int Line() {
        if (m_pos < m_linePos) {
            m_linePos = 0;
            m_line = 1;
        }
        // Only LF counts, so a CR LF pair is one line end. Going on from m_linePos keeps the cost
        // of all calls together in step with the file's length, though Value asks for a line each
        // time.
        for (; m_linePos < m_pos && m_linePos < m_text.size(); ++m_linePos)
            if (m_text[m_linePos] == '\n') ++m_line;
        return m_line;
    }

    // Takes the line from m_pos, so a caller must have the position at the fault before it calls.
    bool Fail(const std::string& message) {
        m_error->line = Line();
        m_error->message = message;
        return false;
    }

    bool AtEnd() const { return m_pos >= m_text.size(); }
    // The '\0' at the end matches no character the callers look for, so their comparisons fail
    // there without an end check of their own.
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }

    void SkipSpace() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++m_pos;
    }

    // Looks only at the word itself: "truex" passes here and is refused by the caller, which finds
    // 'x' where a comma, a closing bracket or the end should be.
    bool Literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (m_text.compare(m_pos, n, word) != 0) return Fail("not a JSON value");
        m_pos += n;
        return true;
    }

    // The caller has skipped blanks already. depth is the number of containers around this value:
    // 0 for the top value, so a top array runs at depth 1, and the 33rd nested container is the
    // first refused.
    bool Value(JsonValue* out, int depth) {
        out->line = Line();
        if (AtEnd()) return Fail("the file ends where a value should be");
        char c = Peek();
        if (c == '{') return Object(out, depth + 1);
        if (c == '[') return Array(out, depth + 1);
        if (c == '"') {
            out->kind = JsonValue::Kind::kString;
            return String(&out->text);
        }
        if (c == 't' || c == 'f') {
            out->kind = JsonValue::Kind::kBool;
            out->boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out->kind = JsonValue::Kind::kNull;
            return Literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Fail(std::string("not a JSON value (starts with '") + c + "')");
    }

    bool Object(JsonValue* out, int depth) {
        // Bounds the recursion through Value, so that deep nesting ends in a message and not in an
        // exhausted stack.
        if (depth > kJsonMaxDepth) return Fail("nested deeper than the reader takes");
        out->kind = JsonValue::Kind::kObject;
        ++m_pos;  // {
        SkipSpace();
        if (Peek() == '}') {
            ++m_pos;
            return true;
        }
        // The names seen so far: a name given twice is found in a look-up of
        // log(members) comparisons, however many members the object has. A
        // tree rather than a hash table, so that no choice of names can make
        // the look-ups slow.
        std::set<std::string> names;
        for (;;) {
            SkipSpace();
            if (Peek() != '"') return Fail("a member name (a string) expected");
            // Taken before the name and the blanks after it are read, as the value may start on a
            // later line than its name.
            int nameLine = Line();
            std::string name;
            if (!String(&name)) return false;
            if (!names.insert(name).second) return Fail("the member \"" + name + "\" is given twice");
            SkipSpace();
            if (Peek() != ':') return Fail("':' expected after the member name");
            ++m_pos;
            SkipSpace();
            JsonValue value;
            if (!Value(&value, depth)) return false;
            out->members.emplace_back(name, std::move(value));
            // Pushed together with the member, so memberLines[i] belongs to members[i].
            out->memberLines.push_back(nameLine);
            SkipSpace();
            if (Peek() == ',') {
                ++m_pos;
                SkipSpace();
                // The loop would refuse this anyway for want of a name; the check here gives the
                // clearer message.
                if (Peek() == '}') return Fail("a comma before '}'");
                continue;
            }
            if (Peek() == '}') {
                ++m_pos;
                return true;
            }
            return Fail("',' or '}' expected");
        }
    }

    bool Array(JsonValue* out, int depth) {
        if (depth > kJsonMaxDepth) return Fail("nested deeper than the reader takes");
        out->kind = JsonValue::Kind::kArray;
        ++m_pos;  // [
        SkipSpace();
        if (Peek() == ']') {
            ++m_pos;
            return true;
        }
        for (;;) {
            SkipSpace();
            JsonValue item;
            if (!Value(&item, depth)) return false;
            out->items.push_back(std::move(item));
            SkipSpace();
            if (Peek() == ',') {
                ++m_pos;
                SkipSpace();
                if (Peek() == ']') return Fail("a comma before ']'");
                continue;
            }
            if (Peek() == ']') {
                ++m_pos;
                return true;
            }
            return Fail("',' or ']' expected");
        }
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Starts on the opening quote and on success leaves m_pos just past the closing one. It reads
    // member names as well as values.
    bool String(std::string* out) {
        ++m_pos;  // "
        out->clear();
        for (;;) {
            if (AtEnd()) return Fail("the file ends inside a string");
            unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                ++m_pos;
                return true;
            }
            // This takes in a raw line end, so a string never runs over more than one line of the
            // file.
            if (c < 0x20) return Fail("a control character inside a string (write it as an escape, e.g. \\r)");
            if (c != '\\') {
                *out += static_cast<char>(c);
                ++m_pos;
                continue;
            }
            ++m_pos;
            if (AtEnd()) return Fail("the file ends inside a string");
            char e = m_text[m_pos++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                *out += e;
                break;
            case 'b':
                *out += '\b';
                break;
            case 'f':
                *out += '\f';
                break;
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            case 't':
                *out += '\t';
                break;
            case 'u': {
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    int d = AtEnd() ? -1 : HexDigit(m_text[m_pos]);
                    if (d < 0) return Fail("\\u needs four hexadecimal digits");
                    code = code * 16 + static_cast<unsigned>(d);
                    ++m_pos;
                }
                if (code > 0xFF) return Fail("a character above \\u00ff: every character stands for one byte");
                *out += static_cast<char>(code);
                break;
            }
            default:
                // Back onto the letter after the backslash; if that is a raw line end, the fault
                // keeps the backslash's line.
                --m_pos;
                return Fail(std::string("an unknown escape \\") + e);
            }
        }
    }

    // Checks the JSON grammar by hand and leaves only the conversion to from_chars, which by
    // itself would also take "-inf", "1." or "007". For -0.5e3 the steps pass '-', '0', ".5" and
    // "e3", and the value is -500 with integral false.
    bool Number(JsonValue* out) {
        out->kind = JsonValue::Kind::kNumber;
        size_t start = m_pos;
        if (Peek() == '-') ++m_pos;
        if (Peek() == '0') {
            ++m_pos;
            if (Peek() >= '0' && Peek() <= '9') return Fail("a number with a leading zero");
        } else if (Peek() >= '1' && Peek() <= '9') {
            while (Peek() >= '0' && Peek() <= '9') ++m_pos;
        } else {
            return Fail("a digit expected");
        }
        // Tells how the number is written, not its value: 1.0 and 1e3 are whole but not integral.
        bool integral = true;
        if (Peek() == '.') {
            integral = false;
            ++m_pos;
            if (!(Peek() >= '0' && Peek() <= '9')) return Fail("a digit expected after '.'");
            while (Peek() >= '0' && Peek() <= '9') ++m_pos;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            integral = false;
            ++m_pos;
            if (Peek() == '+' || Peek() == '-') ++m_pos;
            if (!(Peek() >= '0' && Peek() <= '9')) return Fail("a digit expected in the exponent");
            while (Peek() >= '0' && Peek() <= '9') ++m_pos;
        }
        // from_chars reads the C form whatever locale the process has set.
        const char* first = m_text.data() + start;
        const char* last = m_text.data() + m_pos;
        double value = 0;
        std::from_chars_result r = std::from_chars(first, last, value);
        // 1e999 fits the grammar but no double, so it ends here, with the position put back to the
        // number's start.
        if (r.ec != std::errc() || r.ptr != last || !std::isfinite(value)) {
            m_pos = start;
            return Fail("a number out of range");
        }
        out->number = value;
        out->integral = integral;
        return true;
    }

    const std::string& m_text;
    JsonError* m_error;
    size_t m_pos = 0;
    size_t m_linePos = 0;  // Line() has counted the lines before this position
    int m_line = 1;
};

}  // namespace

bool ParseJson(const std::string& text, JsonValue* out, JsonError* error) {
    *out = JsonValue();
    Reader reader(text, error);
    return reader.Document(out);
}

}  // namespace qxsim
