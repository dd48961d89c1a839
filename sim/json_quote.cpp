#include "json_quote.h"

namespace qxsim {

namespace {

// \u and the four hex digits of a UTF-16 code unit.
void AppendEscape(std::string* out, unsigned unit, const char* hex) {
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) *out += hex[(unit >> shift) & 15];
}

}  // namespace

size_t Utf8SequenceLength(const std::string& bytes, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    // The lead byte gives the length and the smallest code point that needs
    // it (shorter, "overlong" forms are not UTF-8); the first continuation
    // byte's range keeps out overlong forms, UTF-16 surrogates (U+D800 to
    // U+DFFF) and code points above U+10FFFF.
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > bytes.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

std::string JsonQuote(const std::string& bytes, JsonForm form) {
    const char* hex = form == JsonForm::kFileBytes ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            const size_t length = form == JsonForm::kUtf8Text ? Utf8SequenceLength(bytes, i) : 0;
            if (length > 0) {
                out.append(bytes, i, length);
                i += length;
            } else {
                // In the files the character that stands for the byte; in
                // the tool's output, a byte outside UTF-8, its surrogate.
                AppendEscape(&out, form == JsonForm::kFileBytes ? c : 0xDC00u + c, hex);
                ++i;
            }
            continue;
        }
        ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                AppendEscape(&out, c, hex);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace qxsim
