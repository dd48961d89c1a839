#include "read_rule.h"

#include <cstring>

namespace qxport {

void AnswerWatch::Reset() { *this = AnswerWatch(); }

namespace {

// The terminator a command's first two bytes name: "r " a key read, "w " a
// key write; 0 lets either end the answer.
unsigned char EndingNamedBy(const unsigned char* head, size_t len) {
    if (len < 2 || head[1] != ' ') return 0;
    return head[0] == 'r' ? '.' : head[0] == 'w' ? '!' : 0;
}

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

const size_t kNotFound = static_cast<size_t>(-1);

// Where " KEY:" stands in line (len bytes), or kNotFound.
size_t FindNamedKey(const unsigned char* line, size_t len, const unsigned char* key, size_t keyLen) {
    if (keyLen == 0) return kNotFound;
    for (size_t i = 0; i + keyLen + 2 <= len; ++i)
        if (line[i] == ' ' && line[i + 1 + keyLen] == ':' && std::memcmp(line + i + 1, key, keyLen) == 0) return i;
    return kNotFound;
}

}  // namespace

void AnswerWatch::Begin(const void* command, size_t len) {
    Reset();
    const unsigned char* p = static_cast<const unsigned char*>(command);
    // The camera skips LFs at the start of a line and echoes the line it
    // heard, up to its CR.
    size_t start = 0;
    while (start < len && p[start] == '\n') ++start;
    size_t end = start;
    while (end < len && p[end] != '\r' && p[end] != '\n') ++end;
    m_commandKnown = true;
    m_commandLen = end - start;
    const size_t kept = m_commandLen < kKeptCommand ? m_commandLen : kKeptCommand;
    for (size_t i = 0; i < kept; ++i) m_command[i] = p[start + i];
    m_ending = EndingNamedBy(m_command, kept);
    m_keyCommand = m_ending != 0;
    if (m_keyCommand) {
        // A read names its key to the end of the line, a write up to the
        // blank before the value.
        m_keyAt = 2;
        size_t keyEnd = kept;
        if (m_ending == '!') {
            keyEnd = 2;
            while (keyEnd < kept && m_command[keyEnd] != ' ') ++keyEnd;
        }
        m_keyLen = keyEnd - m_keyAt;
    }
}

// Other commands ------------------------------------------------------------

void AnswerWatch::EndFirstLine() {
    m_echoEnded = true;
    if (!m_commandKnown) {
        // Without the command the first line is the echo, and it names the
        // ending.
        if (m_headCount == 2) m_ending = EndingNamedBy(m_head, 2);
        m_complete = false;
        return;
    }
    // The line's text is what came before its LF, without a CR that ends it.
    const size_t textLen = m_lineLen > 0 && m_last[1] == '\r' ? m_lineLen - 1 : m_lineLen;
    const bool echo = textLen == m_commandLen && m_repeated >= textLen;
    m_complete = !echo && m_last[1] == '\r' && (m_last[0] == '.' || m_last[0] == '!') &&
                 (m_ending == 0 || m_last[0] == m_ending) && textLen > 0;
}

// Key commands: the current line ---------------------------------------------
// Each test looks at the kept bytes of the line whose LF has just come; the
// two bytes before that LF are m_last.

bool AnswerWatch::LineBegins(char c) const {
    return m_keyLineLen >= 2 && m_line[0] == static_cast<unsigned char>(c) && m_line[1] == ' ';
}

bool AnswerWatch::LineIsEcho() const {
    const size_t textLen = m_last[1] == '\r' ? m_keyLineLen - 1 : m_keyLineLen;
    if (textLen != m_commandLen) return false;
    const size_t n = textLen < kKeptCommand ? textLen : kKeptCommand;
    return std::memcmp(m_line, m_command, n) == 0;
}

bool AnswerWatch::LineIsStatus() const {
    // "WORD!" CR: one word without a blank, ending in the exclamation mark.
    if (m_keyLineLen < 3 || m_keyLineLen > kKeptLine || m_last[1] != '\r' || m_last[0] != '!') return false;
    for (size_t i = 0; i + 2 < m_keyLineLen; ++i)
        if (m_line[i] == ' ' || m_line[i] == '!') return false;
    return true;
}

bool AnswerWatch::LineNamesKey() const {
    const size_t kept = m_keyLineLen < kKeptLine ? m_keyLineLen : kKeptLine;
    return FindNamedKey(m_line, kept, m_command + m_keyAt, m_keyLen) != kNotFound;
}

bool AnswerWatch::LineHasBangBeforeKey() const {
    const size_t kept = m_keyLineLen < kKeptLine ? m_keyLineLen : kKeptLine;
    const size_t at = FindNamedKey(m_line, kept, m_command + m_keyAt, m_keyLen);
    return at != kNotFound && std::memchr(m_line, '!', at) != nullptr;
}

bool AnswerWatch::LineIsValueLine() const {
    // "WORD KEY:...": a word, one blank, a key without a blank, a colon.
    const size_t kept = m_keyLineLen < kKeptLine ? m_keyLineLen : kKeptLine;
    size_t i = 0;
    while (i < kept && m_line[i] != ' ' && m_line[i] != ':') ++i;
    if (i == 0 || i >= kept || m_line[i] != ' ') return false;
    const size_t keyAt = ++i;
    while (i < kept && m_line[i] != ' ' && m_line[i] != ':') ++i;
    return i > keyAt && i < kept && m_line[i] == ':';
}

bool AnswerWatch::LineWritesOtherKey() const {
    if (!LineBegins('w')) return false;
    const size_t kept = m_keyLineLen < kKeptLine ? m_keyLineLen : kKeptLine;
    size_t end = 2;
    while (end < kept && m_line[end] != ' ' && m_line[end] != '\r') ++end;
    if (end - 2 != m_keyLen) return true;
    for (size_t i = 0; i < m_keyLen; ++i)
        if (Lower(m_line[2 + i]) != Lower(m_command[m_keyAt + i])) return true;
    return false;
}

// Key commands: the exchange ------------------------------------------------

void AnswerWatch::RestartExchange(size_t at) {
    if (at > m_answerBegin) m_answerBegin = at;
    m_lineIndex = 0;
    m_firstIsEcho = false;
    m_answered = false;
    m_staleEnding = 0;
    m_echoKnown = false;
    m_complete = false;
}

void AnswerWatch::KeyFirstLine() {
    m_firstIsEcho = LineIsEcho();
    if (m_firstIsEcho) return;
    const bool endsDot = m_last[1] == '\r' && m_last[0] == '.' && m_keyLineLen >= 2;
    if (m_ending == '.') {
        // A full-stop line first: the rest of another exchange.
        if (endsDot) RestartExchange(m_fed);
        return;
    }
    if (LineBegins('r')) {
        // A key read's exchange, which runs to its full stop.
        if (endsDot)
            RestartExchange(m_fed);
        else
            m_staleEnding = '.';
        return;
    }
    if (endsDot && LineIsValueLine()) {
        RestartExchange(m_fed);
        return;
    }
    if (LineWritesOtherKey()) m_staleEnding = '!';
}

void AnswerWatch::EndKeyLine() {
    const bool cr = m_last[1] == '\r' && m_keyLineLen >= 2;
    const bool endsDot = cr && m_last[0] == '.';
    const bool endsBang = cr && m_last[0] == '!';
    if (m_lineIndex >= 2 && !m_answered && (LineBegins('r') || LineBegins('w'))) {
        // An echo's form after the first line: a new exchange begins here.
        RestartExchange(m_lineStart);
        m_lineIndex = 1;
    }
    if (m_staleEnding != 0) {
        if (cr && m_last[0] == m_staleEnding) RestartExchange(m_fed);
        return;
    }
    if (m_lineIndex == 1) {
        KeyFirstLine();
        return;
    }
    if (!m_echoKnown && LineIsStatus()) {
        m_echoAt = m_prevLineStart;
        m_echoKnown = true;
    }
    bool complete = false;
    if (m_ending == '.') {
        if (!endsDot) return;
        complete = m_answered || m_firstIsEcho || (LineNamesKey() && (m_lineIndex >= 3 || LineHasBangBeforeKey()));
        if (!complete) {
            RestartExchange(m_fed);
            return;
        }
    } else {
        if (endsDot && !m_answered && LineIsValueLine()) {
            RestartExchange(m_fed);
            return;
        }
        // A refusal may say why on a line of its own ("Error KEY:...."):
        // once the write's answer came, a full-stop line ends it again.
        complete = endsBang || (m_answered && endsDot);
    }
    if (!complete) return;
    m_complete = true;
    m_answered = true;
    if (m_echoKnown && m_echoAt > m_answerBegin) m_answerBegin = m_echoAt;
}

void AnswerWatch::FeedKeyByte(unsigned char b) {
    if (b == '\n') {
        // LFs between lines belong to no line.
        if (m_keyLineLen > 0)
            EndKeyLine();
        else
            m_complete = false;
        m_keyLineLen = 0;
        return;
    }
    if (m_keyLineLen == 0) {
        m_prevLineStart = m_lineStart;
        m_lineStart = m_fed - 1;
        ++m_lineIndex;
    }
    if (m_keyLineLen < kKeptLine) m_line[m_keyLineLen] = b;
    ++m_keyLineLen;
    m_complete = false;
}

void AnswerWatch::Feed(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        ++m_fed;
        if (m_keyCommand) {
            FeedKeyByte(b);
        } else if (b != '\n') {
            // LFs before the first line's text are skipped, as the answer's
            // parser skips them.
            if (!m_echoEnded) {
                m_lineStarted = true;
                if (m_headCount < 2) m_head[m_headCount++] = b;
                const bool repeats = m_lineLen >= kKeptCommand ? m_lineLen < m_commandLen
                                                               : m_lineLen < m_commandLen && b == m_command[m_lineLen];
                if (repeats && m_repeated == m_lineLen) ++m_repeated;
                ++m_lineLen;
            }
            m_complete = false;
        } else if (!m_echoEnded) {
            if (m_lineStarted)
                EndFirstLine();
            else
                m_complete = false;
        } else {
            const bool terminator = m_last[0] == '.' || m_last[0] == '!';
            m_complete = m_last[1] == '\r' && terminator && (m_ending == 0 || m_last[0] == m_ending);
        }
        m_last[0] = m_last[1];
        m_last[1] = b;
    }
}

long long TwoCharacterTimesNs(int baud) {
    if (baud <= 0) baud = 9600;
    // 8N1 puts 10 bits on the wire per byte.
    const long long us = (2LL * 10LL * 1000000LL + baud - 1) / baud;
    return us * 1000LL;
}

namespace {

// Takes out of buf the bytes the rule left out that this Read still holds:
// buf[i] holds the byte fed at *out + i, and everything before *out went to
// an earlier Read (or was taken out already). What they vacate is zeroed.
void LeaveOut(const AnswerWatch& watch, size_t* out, unsigned char* buf, size_t* have) {
    if (watch.AnswerBegin() <= *out) return;
    size_t count = watch.AnswerBegin() - *out;
    if (count > *have) count = *have;
    std::memmove(buf, buf + count, *have - count);
    std::memset(buf + *have - count, 0, count);
    *have -= count;
    *out += count;
}

bool IsTerminatorTriple(unsigned char a, unsigned char b, unsigned char c) {
    return (a == '.' || a == '!') && b == '\r' && c == '\n';
}

}  // namespace

bool AnswerWatch::MayHandOut() const {
    if (!m_keyCommand) return true;
    const bool firstEnded = m_lineIndex >= 2 || (m_lineIndex == 1 && m_keyLineLen == 0);
    return firstEnded && m_firstIsEcho && m_staleEnding == 0;
}

long ReadAnswer(ByteSource& source, AnswerWatch& watch, const ReadTiming& timing, unsigned char* buf, size_t cap,
                size_t* got, unsigned long timeoutMs, long* pendingError) {
    *got = 0;
    if (cap == 0) return 0;
    const long long settle = timing.settleNs > 0 ? timing.settleNs : 0;
    const long long deadline = source.NowNs() + static_cast<long long>(timeoutMs) * 1000000LL;
    long long settleEnd = 0;  // when a complete answer that nothing followed has settled
    // What an earlier Read kept back comes first.
    size_t have = watch.m_keptLen < cap ? watch.m_keptLen : cap;
    std::memcpy(buf, watch.m_kept, have);
    std::memmove(watch.m_kept, watch.m_kept + have, watch.m_keptLen - have);
    watch.m_keptLen -= have;
    bool looked = false;
    long err = 0;
    bool fresh = false;  // bytes came in this Read
    while (have < cap) {
        const long long now = source.NowNs();
        // Only this Read's bytes can end it early: a Read that begins on a
        // complete answer waits for what comes next.
        const bool complete = fresh && have > 0 && watch.Complete();
        const long long until = complete && settleEnd < deadline ? settleEnd : deadline;
        long long wait = until - now;
        if (wait < 0) wait = 0;
        // The limit ends the Read, complete or not, but a limit of 0 still
        // looks once at what is waiting.
        if (looked && now >= deadline) break;
        size_t n = 0;
        err = source.Receive(buf + have, cap - have, wait, &n);
        looked = true;
        if (err != 0) break;
        if (n == 0) {
            // Nothing came: a complete answer has settled once its settle is
            // over; otherwise go on until the limit (a wait may end early).
            const long long after = source.NowNs();
            if (complete ? after >= settleEnd || after >= deadline : after >= deadline) break;
            continue;
        }
        if (n > cap - have) n = cap - have;
        watch.Feed(buf + have, n);
        have += n;
        fresh = true;
        LeaveOut(watch, &watch.m_out, buf, &have);
        if (watch.Complete() && have > 0) {
            // Without a settle a complete answer ends the Read at once: there
            // is nothing to look for.
            const long long wait = watch.EndingKnown() ? 0 : settle;
            if (wait == 0) break;
            settleEnd = source.NowNs() + wait;
        }
    }
    LeaveOut(watch, &watch.m_out, buf, &have);
    // How much of it goes out now.
    size_t out = have;
    if (err == 0 && !watch.Complete()) {
        // Kept back while the caller's buffer has room: a buffer that this
        // Read filled gets what it holds, or it would never move on.
        if (!watch.MayHandOut() && have < cap) out = 0;
        if (have - out + watch.m_keptLen > AnswerWatch::kKeptBack) out = have;
        if (out > 0) {
            // What is handed out ends in a terminator only where the answer
            // is complete: otherwise its last LF waits for the next Read.
            unsigned char all[5];
            size_t m = 0;
            for (size_t i = 0; i < watch.m_tailCount; ++i) all[m++] = watch.m_tail[i];
            for (size_t i = out >= 3 ? out - 3 : 0; i < out; ++i) all[m++] = buf[i];
            if (m >= 3 && IsTerminatorTriple(all[m - 3], all[m - 2], all[m - 1]) &&
                have - out + 1 + watch.m_keptLen <= AnswerWatch::kKeptBack)
                --out;
        }
    }
    if (out < have) {
        // Kept back, ahead of what an earlier Read kept back and this one
        // had no room for.
        const size_t back = have - out;
        std::memmove(watch.m_kept + back, watch.m_kept, watch.m_keptLen);
        std::memcpy(watch.m_kept, buf + out, back);
        watch.m_keptLen += back;
        std::memset(buf + out, 0, back);
        have = out;
    }
    // The last two bytes handed out, for the next Read's look at the end.
    for (size_t i = have >= 2 ? have - 2 : 0; i < have; ++i) {
        if (watch.m_tailCount == 2) {
            watch.m_tail[0] = watch.m_tail[1];
            watch.m_tailCount = 1;
        }
        watch.m_tail[watch.m_tailCount++] = buf[i];
    }
    watch.m_out += have;
    if (err != 0) {
        if (have == 0) return err;
        *pendingError = err;
    }
    *got = have;
    return 0;
}

}  // namespace qxport
