#include "read_rule.h"

#include <chrono>

namespace qxport {

void AnswerWatch::Reset() { *this = AnswerWatch(); }

void AnswerWatch::Feed(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        if (b != '\n') {
            // LFs before the first line's text are skipped, as the answer's
            // parser skips them.
            if (!m_echoEnded) {
                m_lineStarted = true;
                if (m_headCount < 2) m_head[m_headCount++] = b;
            }
            m_complete = false;
        } else if (!m_echoEnded) {
            // The first line's LF never ends the answer, whatever precedes it.
            if (m_lineStarted) {
                m_echoEnded = true;
                if (m_headCount == 2 && m_head[1] == ' ')
                    m_ending = m_head[0] == 'r' ? '.' : m_head[0] == 'w' ? '!' : 0;
            }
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

long ReadAnswer(ByteSource& source, AnswerWatch& watch, const ReadTiming& timing, unsigned char* buf, size_t cap,
                size_t* got, unsigned long timeoutMs, long* pendingError) {
    *got = 0;
    if (cap == 0) return 0;
    const long long settle = timing.settleNs > 0 ? timing.settleNs : 0;
    const long long deadline = source.NowNs() + static_cast<long long>(timeoutMs) * 1000000LL;
    long long settleEnd = 0;  // when a complete answer that nothing followed has settled
    size_t have = 0;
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
        if (watch.Complete()) settleEnd = source.NowNs() + (watch.EndingKnown() ? 0 : settle);
    }
    if (err != 0) {
        if (have == 0) return err;
        *pendingError = err;
    }
    *got = have;
    return 0;
}

}  // namespace qxport
