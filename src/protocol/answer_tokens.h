// The answer tokeniser: strtok's rule with a single delimiter, but with the
// position owned by the one parse, so parses on other threads never share it.
#ifndef QX_PROTOCOL_ANSWER_TOKENS_H
#define QX_PROTOCOL_ANSWER_TOKENS_H

namespace qx {

class AnswerTokens {
public:
    explicit AnswerTokens(char* text) : m_pos(text) {}

    // Skips delimiters; returns the token up to the next delimiter (which is
    // overwritten with a zero) or the end of the text; nullptr when the text
    // has ended.
    char* Next(char delimiter) {
        while (*m_pos == delimiter) ++m_pos;
        if (*m_pos == '\0') return nullptr;
        char* token = m_pos;
        while (*m_pos != '\0' && *m_pos != delimiter) ++m_pos;
        if (*m_pos == delimiter) *m_pos++ = '\0';
        return token;
    }

private:
    char* m_pos;
};

// Lower-cases ASCII letters in place; other bytes stay as they are.
inline void LowerAscii(char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

}  // namespace qx

#endif
