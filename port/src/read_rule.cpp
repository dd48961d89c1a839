#include "read_rule.h"

#include <chrono>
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
}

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
    const unsigned char named = m_headCount == 2 ? EndingNamedBy(m_head, 2) : 0;
    const bool endsInTerminator = m_last[1] == '\r' && (m_last[0] == '.' || m_last[0] == '!');
    if (m_ending != 0 && !echo && named != 0 && !endsInTerminator) {
        // Another command's echo: a stale exchange, which runs to its own
        // terminator.
        m_staleEnding = named;
        m_complete = false;
        return;
    }
    m_complete = !echo && m_last[1] == '\r' && (m_last[0] == '.' || m_last[0] == '!') &&
                 (m_ending == 0 || m_last[0] == m_ending) && textLen > 0;
}

void AnswerWatch::RestartAfterStale() {
    // Stale exchanges one after the other make one run.
    if (m_staleEnd != m_exchangeBegin || m_staleEnd == 0) m_staleBegin = m_exchangeBegin;
    m_staleEnd = m_fed;
    m_exchangeBegin = m_fed;
    m_staleEnding = 0;
    m_lineLen = m_repeated = 0;
    m_lineStarted = m_echoEnded = m_complete = false;
    m_headCount = 0;
    m_last[0] = m_last[1] = 0;
}

void AnswerWatch::Feed(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        ++m_fed;
        if (m_staleEnding != 0) {
            // Inside a stale exchange: only its terminator line matters.
            if (b == '\n' && m_last[1] == '\r' && m_last[0] == m_staleEnding) {
                RestartAfterStale();
                continue;
            }
            m_last[0] = m_last[1];
            m_last[1] = b;
            continue;
        }
        if (b != '\n') {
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

long long MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long TwoCharacterTimesNs(int baud) {
    if (baud <= 0) baud = 9600;
    // 8N1 puts 10 bits on the wire per byte.
    const long long us = (2LL * 10LL * 1000000LL + baud - 1) / baud;
    return us * 1000LL;
}

namespace {

// Takes the stale exchanges that ended out of buf when this Read collected
// all of them: buf[i] holds the byte fed at fedBefore + *dropped + i, and
// what was fed before fedBefore went to an earlier Read.
void DropStale(const AnswerWatch& watch, size_t fedBefore, unsigned char* buf, size_t* have, size_t* dropped) {
    const size_t base = fedBefore + *dropped;
    if (watch.StaleEnd() <= base || watch.StaleBegin() < fedBefore) return;
    const size_t begin = watch.StaleBegin() > base ? watch.StaleBegin() : base;
    const size_t from = begin - base;
    const size_t count = watch.StaleEnd() - begin;
    std::memmove(buf + from, buf + from + count, *have - from - count);
    *have -= count;
    *dropped += count;
}

}  // namespace

long ReadAnswer(ByteSource& source, AnswerWatch& watch, const ReadTiming& timing, unsigned char* buf, size_t cap,
                size_t* got, unsigned long timeoutMs, long* pendingError) {
    *got = 0;
    if (cap == 0) return 0;
    const long long settle = timing.settleNs > 0 ? timing.settleNs : 0;
    const long long deadline = source.NowNs() + static_cast<long long>(timeoutMs) * 1000000LL;
    long long settleEnd = 0;  // when a complete answer that nothing followed has settled
    size_t have = 0;
    const size_t fedBefore = watch.Fed();
    size_t dropped = 0;  // stale bytes this Read took out of buf
    bool looked = false;
    long err = 0;
    while (have < cap) {
        const long long now = source.NowNs();
        // Only this Read's bytes can end it early: a Read that begins on a
        // complete answer waits for what comes next.
        const bool complete = have > 0 && watch.Complete();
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
        DropStale(watch, fedBefore, buf, &have, &dropped);
        if (watch.Complete()) {
            // Without a settle a complete answer ends the Read at once: there
            // is nothing to look for.
            const long long wait = watch.EndingKnown() ? 0 : settle;
            if (wait == 0) break;
            settleEnd = source.NowNs() + wait;
        }
    }
    if (err != 0) {
        if (have == 0) return err;
        *pendingError = err;
    }
    *got = have;
    return 0;
}

}  // namespace qxport
