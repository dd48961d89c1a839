// The answer framer under random lines: a command (a key read or write, a
// raw request, or none), then bytes that arrive in random pieces at random
// moments, read by Reads of random capacity and limit on a clock of the
// target's own. What must hold whatever the camera sends:
//   - a Read stores nothing past its capacity, and after what it hands out
//     the buffer holds only zeros or what was there before;
//   - a Read returns by its limit;
//   - what the Reads of the exchange hand out, taken together, is the bytes
//     received with some left out, in their order;
//   - it ends in a terminator (". CR LF" or "! CR LF") after a Read that
//     handed something out only when the watch calls the answer complete
//     (unless the line failed, which hands out all there is);
//   - the watch's verdicts do not depend on how the bytes were split.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "read_rule.h"

namespace {

struct Event {
    long long atNs;
    std::string bytes;  // empty: the line fails
};

// The line: events on a clock of its own; a wait moves the clock to the next
// event or by the whole wait.
class Line : public qxport::ByteSource {
public:
    explicit Line(std::vector<Event> events) : m_events(std::move(events)) {}
    long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) override {
        *count = 0;
        if (m_index < m_events.size() && m_events[m_index].atNs > m_now) {
            const long long next = m_events[m_index].atNs;
            m_now = next <= m_now + waitNs ? next : m_now + waitNs;
        }
        if (m_index == m_events.size() && waitNs > 0) m_now += waitNs;
        while (*count < cap && m_index < m_events.size() && m_events[m_index].atNs <= m_now) {
            const Event& e = m_events[m_index];
            if (e.bytes.empty()) {
                if (*count > 0) return 0;
                ++m_index;
                return 5;
            }
            const size_t n = e.bytes.size() - m_offset < cap - *count ? e.bytes.size() - m_offset : cap - *count;
            std::memcpy(buf + *count, e.bytes.data() + m_offset, n);
            *count += n;
            m_offset += n;
            m_received.append(e.bytes, m_offset - n, n);
            if (m_offset == e.bytes.size()) {
                ++m_index;
                m_offset = 0;
            }
        }
        return 0;
    }
    long long NowNs() override { return m_now; }
    const std::string& Received() const { return m_received; }
    bool Failed() const { return m_index > 0 && m_events[m_index - 1].bytes.empty(); }

private:
    std::vector<Event> m_events;
    size_t m_index = 0, m_offset = 0;
    long long m_now = 0;
    std::string m_received;
};

const char* const kCommands[] = {"r Width\r", "w Width 99999\r", "r DeviceSerialNumber\r", "w DeviceUserID Hi!\r",
                                 "q1\r",      "setbaud 1 9600\r"};

bool IsSubsequence(const std::string& part, const std::string& whole) {
    size_t j = 0;
    for (size_t i = 0; i < whole.size() && j < part.size(); ++i)
        if (whole[i] == part[j]) ++j;
    return j == part.size();
}

bool EndsInTerminator(const std::string& s) {
    const size_t n = s.size();
    return n >= 3 && (s[n - 3] == '.' || s[n - 3] == '!') && s[n - 2] == '\r' && s[n - 1] == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const uint8_t which = fdp.ConsumeIntegralInRange<uint8_t>(0, 7);
    std::string command;
    if (which < 6) command = kCommands[which];
    if (which == 6) command = fdp.ConsumeRandomLengthString(40);
    const bool known = which != 7;
    std::vector<Event> events;
    long long at = 0;
    const size_t count = fdp.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < count; ++i) {
        at += fdp.ConsumeIntegralInRange<long long>(0, 1200) * 1000000LL;
        std::string bytes = fdp.ConsumeRandomLengthString(300);
        if (bytes.empty() && !fdp.ConsumeBool()) continue;  // a failure now and then, not every time
        events.push_back(Event{at, bytes});
    }
    Line line(events);
    qxport::AnswerWatch watch;
    if (known) watch.Begin(command.data(), command.size());
    std::string handed;
    long pending = 0;
    for (int r = 0; r < 10; ++r) {
        const size_t cap = fdp.ConsumeIntegralInRange<size_t>(0, 1100);
        const unsigned long limitMs = fdp.ConsumeIntegralInRange<unsigned long>(0, 900);
        const long long settleNs = fdp.ConsumeBool() ? 0 : fdp.ConsumeIntegralInRange<long long>(0, 3000000);
        qxport::ReadTiming timing;
        timing.settleNs = settleNs;
        std::unique_ptr<unsigned char[]> buf(new unsigned char[cap + 1]);
        std::memset(buf.get(), 0xA5, cap + 1);
        size_t got = 0;
        const long long before = line.NowNs();
        const long rc = qxport::ReadAnswer(line, watch, timing, buf.get(), cap, &got, limitMs, &pending);
        QX_FUZZ_CHECK(got <= cap);
        QX_FUZZ_CHECK(buf[cap] == 0xA5);
        for (size_t i = got; i < cap; ++i) QX_FUZZ_CHECK(buf[i] == 0 || buf[i] == 0xA5);
        QX_FUZZ_CHECK(line.NowNs() <= before + static_cast<long long>(limitMs) * 1000000LL);
        if (rc != 0) break;
        handed.append(reinterpret_cast<const char*>(buf.get()), got);
        if (got > 0 && pending == 0 && !line.Failed() && EndsInTerminator(handed)) QX_FUZZ_CHECK(watch.Complete());
        pending = 0;
    }
    QX_FUZZ_CHECK(IsSubsequence(handed, line.Received()));

    // The same bytes fed whole and one by one: the same verdicts.
    qxport::AnswerWatch whole, split;
    if (known) {
        whole.Begin(command.data(), command.size());
        split.Begin(command.data(), command.size());
    }
    const std::string& all = line.Received();
    whole.Feed(reinterpret_cast<const unsigned char*>(all.data()), all.size());
    for (size_t i = 0; i < all.size(); ++i) split.Feed(reinterpret_cast<const unsigned char*>(all.data()) + i, 1);
    QX_FUZZ_CHECK(whole.Complete() == split.Complete());
    QX_FUZZ_CHECK(whole.AnswerBegin() == split.AnswerBegin());
    QX_FUZZ_CHECK(whole.Complete() == watch.Complete());
    return 0;
}
