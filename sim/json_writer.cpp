/*
 * Builds JSON text in one string, m_out, while a stack of open containers, m_levels, decides the
 * punctuation. Values and keys first pass BeforeValue, which adds the comma, blank or line break
 * due there; End pops the level and adds the closing bracket. Quoting is left to JsonQuote.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>

#include "json_quote.h"

namespace qxsim {

std::string JsonWriter::Quote(const std::string& bytes) { return JsonQuote(bytes, JsonForm::kFileBytes); }

// Must keep to the escapes of JsonQuote: 'a', LF and 0xE9 give 2 + 1 + 2 + 6 = 11.
size_t JsonWriter::QuotedSize(const std::string& bytes) {
    size_t n = 2;
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '\t')
            n += 2;
        else if (c < 0x20 || c > 0x7e)
            n += 6;
        else
            n += 1;
    }
    return n;
}

void JsonWriter::NewLine() {
    m_out += '\n';
    m_out.append(2 * m_levels.size(), ' ');
}

void JsonWriter::BeforeValue() {
    // A value after its key stays on the key's line and was counted with the key.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_levels.empty()) return;
    Level& level = m_levels.back();
    if (level.count > 0) m_out += level.inlineItems ? ", " : ",";
    if (!level.inlineItems) NewLine();
    ++level.count;
}

void JsonWriter::BeginObject(bool inlineItems) {
    BeforeValue();
    m_out += '{';
    m_levels.push_back(Level{inlineItems, 0});
}

void JsonWriter::End(char close) {
    Level level = m_levels.back();
    m_levels.pop_back();
    // An empty container closes at once, as {} or [].
    if (level.count > 0 && !level.inlineItems) NewLine();
    m_out += close;
}

void JsonWriter::EndObject() { End('}'); }

void JsonWriter::BeginArray(bool inlineItems) {
    BeforeValue();
    m_out += '[';
    m_levels.push_back(Level{inlineItems, 0});
}

void JsonWriter::EndArray() { End(']'); }

void JsonWriter::Key(const std::string& name) {
    BeforeValue();
    m_out += Quote(name);
    m_out += ": ";
    m_afterKey = true;
}

void JsonWriter::String(const std::string& bytes) {
    BeforeValue();
    m_out += Quote(bytes);
}

void JsonWriter::Number(double value) {
    BeforeValue();
    // JSON has no form for infinity or NaN, so they become 0.
    if (!std::isfinite(value)) value = 0;
    char buf[64];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
    m_out.append(buf, r.ptr);
}

void JsonWriter::Integer(long long value) {
    BeforeValue();
    m_out += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    m_out += value ? "true" : "false";
}

std::string JsonWriter::Text() const { return m_levels.empty() && !m_out.empty() ? m_out + "\n" : m_out; }

}  // namespace qxsim
