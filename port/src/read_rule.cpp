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
            if (!m_echoEnded) m_lineStarted = true;
            m_complete = false;
        } else if (!m_echoEnded) {
            // The first line's LF never ends the answer, whatever precedes it.
            if (m_lineStarted) m_echoEnded = true;
            m_complete = false;
        } else {
            m_complete = m_last[1] == '\r' && (m_last[0] == '.' || m_last[0] == '!');
        }
        m_last[0] = m_last[1];
        m_last[1] = b;
    }
}

long long MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long ReadAnswer(ByteSource& source, AnswerWatch& watch, const ReadTiming& timing, unsigned char* buf, size_t cap,
                size_t* got, unsigned long timeoutMs, long* pendingError) {
    *got = 0;
    if (cap == 0) return 0;
    const long long deadline = MonotonicNs() + static_cast<long long>(timeoutMs) * 1000000LL;
    size_t have = 0;
    bool looked = false;
    long err = 0;
    while (have < cap) {
        const long long now = MonotonicNs();
        const bool complete = have > 0 && watch.Complete();
        long long wait = deadline - now;
        if (complete && timing.settleNs < wait) wait = timing.settleNs;
        if (wait < 0) wait = 0;
        // A limit of 0 still looks once at what is there.
        if (wait == 0 && looked && !complete) break;
        size_t n = 0;
        err = source.Receive(buf + have, cap - have, wait, &n);
        looked = true;
        if (err != 0) break;
        if (n == 0) {
            // Nothing came: a complete answer has settled; otherwise go on
            // waiting until the limit (a wait may end early).
            if (complete || MonotonicNs() >= deadline) break;
            continue;
        }
        if (n > cap - have) n = cap - have;
        watch.Feed(buf + have, n);
        have += n;
    }
    if (err != 0) {
        if (have == 0) return err;
        *pendingError = err;
    }
    *got = have;
    return 0;
}

}  // namespace qxport
