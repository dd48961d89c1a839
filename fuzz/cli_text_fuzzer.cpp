// The command-line tool's text helpers: the escape parser and the JSON
// writer. Calls ParseEscapes, VisibleEscapes, JsonQuote and JsonObject (Str,
// Int, Float, StrArr, Render) of tools/qxserial/text.cpp. Checks: the
// visible form of any bytes parses back to the same bytes; JSON output is
// well-formed JSON in valid UTF-8; different texts give different JSON
// strings (nothing is lost); printable ASCII comes out as it went in.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "cli.h"

namespace {

// A strict reader of JSON (RFC 8259) that only says whether the text is one.
class JsonReader {
public:
    explicit JsonReader(const std::string& t) : m_t(t) {}
    bool Document() {
        Blank();
        if (!Value(0)) return false;
        Blank();
        // The whole text must be used up, so "1 2" fails with the 2 left over. String lets bytes
        // from 0x80 up pass unexamined; their UTF-8 is checked here in one go.
        return m_i == m_t.size() && ValidUtf8(m_t);
    }
    bool String() {
        if (Peek() != '"') return false;
        ++m_i;
        while (m_i < m_t.size()) {
            // Unsigned, or bytes from 0x80 up would be negative where char is signed and fail the
            // control-byte test below.
            unsigned char c = static_cast<unsigned char>(m_t[m_i++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (m_i >= m_t.size()) return false;
            char e = m_t[m_i++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k)
                    if (m_i >= m_t.size() || !std::isxdigit(static_cast<unsigned char>(m_t[m_i++]))) return false;
            } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                return false;
            }
        }
        return false;
    }

    static bool ValidUtf8(const std::string& s) {
        size_t i = 0;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            // n counts the continuation bytes the lead byte announces; 9 marks a byte that cannot
            // lead. 0xC3 >> 5 is 6, so n is 1; 0x80 matches no form and gives 9.
            size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
            // The last continuation byte, at i + n, must lie inside the text; for n = 0 the added
            // 1 keeps the test from firing.
            if (n == 9 || i + n >= s.size() + (n ? 0 : 1)) return false;
            uint32_t cp = n == 0 ? c : c & (0x3F >> n);
            for (size_t k = 1; k <= n; ++k) {
                unsigned char d = static_cast<unsigned char>(s[i + k]);
                if ((d >> 6) != 2) return false;
                cp = cp << 6 | (d & 0x3F);
            }
            // The smallest code point for each length, which refuses overlong forms: C0 80 decodes
            // to 0, below 0x80. C3 A9 gives 3 << 6 | 0x29 = 0xE9 and passes.
            static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
            if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            i += n + 1;
        }
        return true;
    }

private:
    // NUL stands for the end of the text; a real NUL byte looks the same, but no caller accepts
    // one.
    char Peek() const { return m_i < m_t.size() ? m_t[m_i] : '\0'; }
    void Blank() {
        while (m_i < m_t.size() && std::string(" \t\r\n").find(m_t[m_i]) != std::string::npos) ++m_i;
    }
    bool Literal(const char* word) {
        std::string w(word);
        if (m_t.compare(m_i, w.size(), w) != 0) return false;
        m_i += w.size();
        return true;
    }
    bool Number() {
        size_t start = m_i;
        if (Peek() == '-') ++m_i;
        if (Peek() == '0') {
            // A leading zero stands alone: of "01" only the 0 is taken, and the 1 left over makes
            // the caller fail.
            ++m_i;
        } else if (Peek() >= '1' && Peek() <= '9') {
            while (std::isdigit(static_cast<unsigned char>(Peek()))) ++m_i;
        } else {
            return false;
        }
        if (Peek() == '.') {
            ++m_i;
            if (!std::isdigit(static_cast<unsigned char>(Peek()))) return false;
            while (std::isdigit(static_cast<unsigned char>(Peek()))) ++m_i;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++m_i;
            if (Peek() == '+' || Peek() == '-') ++m_i;
            if (!std::isdigit(static_cast<unsigned char>(Peek()))) return false;
            while (std::isdigit(static_cast<unsigned char>(Peek()))) ++m_i;
        }
        return m_i > start;
    }
    bool Value(int depth) {
        // Bounds the recursion: the outermost value has depth 0, and one at depth 65 is refused.
        if (depth > 64) return false;
        Blank();
        char c = Peek();
        if (c == '"') return String();
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            ++m_i;
            Blank();
            if (Peek() == close) return ++m_i, true;
            for (;;) {
                if (c == '{') {
                    Blank();
                    if (!String()) return false;
                    Blank();
                    if (Peek() != ':') return false;
                    ++m_i;
                }
                // After a comma a closing bracket is no longer accepted: in [1,] this call reaches
                // Number, which refuses ']'.
                if (!Value(depth + 1)) return false;
                Blank();
                if (Peek() == close) return ++m_i, true;
                if (Peek() != ',') return false;
                ++m_i;
            }
        }
        if (c == 't') return Literal("true");
        if (c == 'f') return Literal("false");
        if (c == 'n') return Literal("null");
        return Number();
    }
    // A reference, so the text must outlive the reader.
    const std::string& m_t;
    size_t m_i = 0;
};

bool IsJsonString(const std::string& s) {
    JsonReader r(s);
    return r.Document() && s.size() >= 2 && s.front() == '"';
}

// Quote and backslash are left out because JSON must escape them; an empty text passes, so it must
// be quoted as "".
bool PrintableAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::string a = fdp.ConsumeRandomLengthString(200);
    std::string b = fdp.ConsumeRandomLengthString(200);
    float f = fdp.ConsumeFloatingPoint<float>();
    long long n = fdp.ConsumeIntegral<long long>();
    std::string rest = fdp.ConsumeRemainingBytesAsString();

    // Escapes: whatever the parser takes, its bytes shown visibly read back
    // as the same bytes.
    std::string bytes, error;
    if (qxcli::ParseEscapes(rest, &bytes, &error)) {
        std::string again, error2;
        QX_FUZZ_CHECK(qxcli::ParseEscapes(qxcli::VisibleEscapes(bytes), &again, &error2));
        QX_FUZZ_CHECK(again == bytes);
    } else {
        QX_FUZZ_CHECK(!error.empty());
    }
    std::string raw, error3;
    // Here the bytes come straight from the input, not from the parser, so every byte value must
    // have a visible form that parses.
    QX_FUZZ_CHECK(qxcli::ParseEscapes(qxcli::VisibleEscapes(a), &raw, &error3));
    QX_FUZZ_CHECK(raw == a);

    // JSON.
    std::string qa = qxcli::JsonQuote(a), qb = qxcli::JsonQuote(b);
    QX_FUZZ_CHECK(IsJsonString(qa));
    // Bytes that are not UTF-8 must stay distinct as well: writing 0x80 and 0x81 as the same
    // replacement character would break this.
    QX_FUZZ_CHECK(a == b || qa != qb);
    if (PrintableAscii(a)) QX_FUZZ_CHECK(qa == "\"" + a + "\"");
    qxcli::JsonObject inner;
    inner.Str(b, a).Int("n", n);
    qxcli::JsonObject obj;
    // Fuzzed text serves as keys too, and inner tests nesting. Keys may coincide, as when a is
    // "f"; the reader does not look for duplicates.
    obj.Str(a, b).Float("f", f).StrArr("list", {a, b, rest}).Obj("inner", inner);
    std::string rendered = obj.Render();
    JsonReader r2(rendered);
    QX_FUZZ_CHECK(r2.Document());
    return 0;
}
