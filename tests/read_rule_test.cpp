// The read rule against scripted lines: pieces of bytes and the moments they
// arrive, on a clock of the test's own, so that what one Read returns and the
// moment it returns are exact and no test waits for real.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "read_rule.h"

namespace {

using qxport::AnswerWatch;
using qxport::ByteSource;
using qxport::ReadAnswer;
using qxport::ReadTiming;

const long long kUs = 1000;
const long long kMs = 1000000;
const long kGone = 5;  // the error a hung-up line answers

// What the line does at a moment: bytes arrive, or the line hangs up.
struct Event {
    long long atNs;
    std::string bytes;  // empty: the line hangs up
};

// A line that plays its events on a clock of its own. A wait moves the
// clock to the next event or by the whole wait, whichever comes first.
class ScriptedLine : public ByteSource {
public:
    explicit ScriptedLine(std::vector<Event> events) : m_events(std::move(events)) {}

    // From then on, a byte every periodNs that never stops (after the events).
    void EndlessAfterEvents(long long periodNs, char byte) {
        m_endlessPeriod = periodNs;
        m_endlessByte = byte;
    }

    long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) override {
        *count = 0;
        ++receives;
        EXPECT_GE(waitNs, 0) << "a wait into the past";
        EXPECT_GT(cap, 0u) << "a receive of nothing";
        if (m_gone) return kGone;
        long long next = NextAt();
        if (next > m_now + waitNs) {
            m_now += waitNs;
            return 0;
        }
        if (next > m_now) m_now = next;
        while (*count < cap && NextAt() <= m_now) {
            if (m_index < m_events.size()) {
                Event& e = m_events[m_index];
                if (e.bytes.empty()) {
                    if (*count > 0) break;  // the bytes before it come first
                    m_gone = true;
                    return kGone;
                }
                size_t n = e.bytes.size() - m_offset;
                if (n > cap - *count) n = cap - *count;
                std::memcpy(buf + *count, e.bytes.data() + m_offset, n);
                *count += n;
                m_offset += n;
                if (m_offset == e.bytes.size()) {
                    ++m_index;
                    m_offset = 0;
                }
            } else {
                buf[(*count)++] = static_cast<unsigned char>(m_endlessByte);
                m_endlessNext += m_endlessPeriod;
            }
        }
        return 0;
    }

    long long NowNs() override { return m_now; }
    void Advance(long long ns) { m_now += ns; }
    // Whether every scripted byte has been handed out.
    bool Drained() const { return m_index == m_events.size(); }

    int receives = 0;

private:
    long long NextAt() {
        if (m_index < m_events.size()) return m_events[m_index].atNs;
        if (m_endlessPeriod > 0) {
            if (m_endlessNext == 0) m_endlessNext = m_now;
            return m_endlessNext;
        }
        return 1LL << 62;
    }

    std::vector<Event> m_events;
    size_t m_index = 0;
    size_t m_offset = 0;
    long long m_now = 0;
    bool m_gone = false;
    long long m_endlessPeriod = 0;
    long long m_endlessNext = 0;
    char m_endlessByte = 0;
};

// What one Read gave.
struct Outcome {
    long result;
    std::string bytes;
    long long returnedAtNs;
    long pending;
};

Outcome ReadOnce(ScriptedLine& line, AnswerWatch& watch, long long settleNs, size_t cap, unsigned long limitMs,
                 long* pending) {
    ReadTiming timing;
    timing.settleNs = settleNs;
    std::vector<unsigned char> buf(cap + 1, 0xEE);
    size_t got = 12345;
    long rc = ReadAnswer(line, watch, timing, buf.data(), cap, &got, limitMs, pending);
    EXPECT_LE(got, cap);
    EXPECT_EQ(0xEE, buf[cap]) << "a byte stored past the capacity";
    for (size_t i = got; i < cap && i < buf.size(); ++i)
        if (buf[i] != 0 && buf[i] != 0xEE) {
            ADD_FAILURE() << "a byte left behind after the answer, at " << i;
            break;
        }
    return Outcome{rc, std::string(reinterpret_cast<char*>(buf.data()), got), line.NowNs(), *pending};
}

// Pieces of an answer "time: bytes", each row read once with a fresh watch.
struct Row {
    const char* name;
    std::vector<Event> events;
    long long settleNs;
    size_t cap;
    unsigned long limitMs;
    std::string bytes;         // what the Read returns
    long long returnedAtNs;    // when, on the line's clock
    std::string written = "";  // the command written before, "" when none is known
};

// A watch for a new exchange: begun with the command when one was written.
AnswerWatch WatchFor(const std::string& written) {
    AnswerWatch watch;
    if (!written.empty()) watch.Begin(written.data(), written.size());
    return watch;
}

// Reads each row once with a fresh watch: what it returns and when.
void ExpectEachRow(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        ScriptedLine line(row.events);
        AnswerWatch watch = WatchFor(row.written);
        long pending = 0;
        Outcome o = ReadOnce(line, watch, row.settleNs, row.cap, row.limitMs, &pending);
        EXPECT_EQ(0, o.result) << row.name;
        EXPECT_EQ(row.bytes, o.bytes) << row.name;
        EXPECT_EQ(row.returnedAtNs, o.returnedAtNs) << row.name;
        EXPECT_EQ(0, o.pending) << row.name;
    }
}

const char kEchoBang[] = "w DeviceUserID cam!\r\n";
const char kEchoDot[] = "w DeviceUserID v1.\r\n";
const char kReadEcho[] = "r Width\r\n";
const char kReadAnswer[] = "Success!\r\nValue Width:1920.\r\n";

std::string Trickle(const std::string& text, long long startNs, long long periodNs, std::vector<Event>* events) {
    for (size_t i = 0; i < text.size(); ++i)
        events->push_back(Event{startNs + periodNs * static_cast<long long>(i), text.substr(i, 1)});
    return text;
}

TEST(ReadRule, EndsOneReadWhereTheAnswerEnds) {
    std::vector<Event> trickle;
    const std::string trickled = Trickle(std::string(kReadEcho) + kReadAnswer, 0, 10 * kMs, &trickle);
    const long long trickleEnd = 10 * kMs * static_cast<long long>(trickled.size() - 1);
    const std::vector<Row> rows = {
        {"an answer that arrives whole returns at once",
         {{0, std::string(kReadEcho) + kReadAnswer}},
         0,
         1023,
         800,
         std::string(kReadEcho) + kReadAnswer,
         0},
        {"an echo ending in ! does not end the read; the answer after a pause does",
         {{0, kEchoBang}, {1 * kMs, "OK!\r\n"}},
         0,
         1023,
         800,
         std::string(kEchoBang) + "OK!\r\n",
         1 * kMs},
        {"an echo ending in . does not end the read either",
         {{0, kEchoDot}, {5 * kMs, "OK!\r\n"}},
         0,
         1023,
         800,
         std::string(kEchoDot) + "OK!\r\n",
         5 * kMs},
        {"a pause inside the answer costs the pause",
         {{0, kReadEcho}, {20 * kMs, kReadAnswer}},
         0,
         1023,
         800,
         std::string(kReadEcho) + kReadAnswer,
         20 * kMs},
        {"a line broken off is waited for",
         {{0, "r Width\r\nSucc"}, {30 * kMs, "ess!\r\nValue Width:1920.\r\n"}},
         0,
         1023,
         800,
         std::string(kReadEcho) + kReadAnswer,
         30 * kMs},
        {"a trickle of one byte every 10 ms comes back whole with its last byte", trickle, 0, 1023, 800, trickled,
         trickleEnd},
        {"a key read's status line does not end the read: its value line does",
         {{0, "r Width\r\nSuccess!\r\n"}, {5 * kMs, "Value Width:1920.\r\n"}},
         0,
         1023,
         800,
         std::string(kReadEcho) + kReadAnswer,
         5 * kMs},
        {"a key write's answer ends in ! only",
         {{0, "w Gain 1\r\nOK.\r\n"}, {4 * kMs, "OK!\r\n"}},
         0,
         1023,
         800,
         "w Gain 1\r\nOK.\r\nOK!\r\n",
         4 * kMs},
        {"after another echo, a status line and a line within the settle come back together",
         {{0, "q Width\r\nSuccess!\r\n"}, {150 * kUs, "Value Width:1920.\r\n"}},
         174 * kUs,
         1023,
         800,
         "q Width\r\nSuccess!\r\nValue Width:1920.\r\n",
         150 * kUs + 174 * kUs},
        {"after another echo and without a settle the status line returns on its own",
         {{0, "q Width\r\nSuccess!\r\n"}, {150 * kUs, "Value Width:1920.\r\n"}},
         0,
         1023,
         800,
         "q Width\r\nSuccess!\r\n",
         0},
        {"the echo of a key read that the line garbled lets either terminator end it",
         {{0, "rWidth\r\nFailed!\r\n"}},
         0,
         1023,
         800,
         "rWidth\r\nFailed!\r\n",
         0},
        {"a key read's complete answer is final: no settle after it",
         {{0, std::string(kReadEcho) + kReadAnswer}},
         174 * kUs,
         1023,
         800,
         std::string(kReadEcho) + kReadAnswer,
         0},
        {"a key write's complete answer is final too",
         {{0, "w Gain 1\r\nOK!\r\n"}, {100 * kUs, "late.\r\n"}},
         16 * kMs,
         1023,
         800,
         "w Gain 1\r\nOK!\r\n",
         0},
        {"after another echo a complete answer waits out its settle when nothing follows",
         {{0, "setbaud 1 9600\r\nOK!\r\n"}},
         174 * kUs,
         1023,
         800,
         "setbaud 1 9600\r\nOK!\r\n",
         174 * kUs},
        {"a terminator that more bytes follow counts no more: the read runs to its limit",
         {{0, "w Gain 1\r\nOK!\r\nX"}},
         0,
         1023,
         800,
         "w Gain 1\r\nOK!\r\nX",
         800 * kMs},
        {"a terminator that more bytes follow, then a terminator again",
         {{0, "w Gain 1\r\nOK!\r\n"}, {0, "more"}, {7 * kMs, "!\r\n"}},
         0,
         1023,
         800,
         "w Gain 1\r\nOK!\r\nmore!\r\n",
         7 * kMs},
        {"LFs before the echo are no line of their own",
         {{0, "\n\n\nw Gain 1!\r\n"}, {2 * kMs, "OK!\r\n"}},
         0,
         1023,
         800,
         "\n\n\nw Gain 1!\r\nOK!\r\n",
         2 * kMs},
        {"a terminator split over two pieces counts",
         {{0, "w Gain 1\r\nOK!\r"}, {3 * kMs, "\n"}},
         0,
         1023,
         800,
         "w Gain 1\r\nOK!\r\n",
         3 * kMs},
        {"a key write's first line is no answer, whatever it holds: the read runs to its limit and keeps it back",
         {{0, "OK!\r\n"}},
         0,
         1023,
         800,
         "",
         800 * kMs,
         "w Gain 1\r"},
        {"without a command known, the one line is taken for the echo: the read runs to its limit",
         {{0, "OK!\r\n"}},
         0,
         1023,
         800,
         "OK!\r",
         800 * kMs},
        {"silence returns nothing at the limit", {}, 0, 1023, 800, "", 800 * kMs},
        {"a limit of 0 takes what is waiting without waiting",
         {{0, "w Gain 1\r\nO"}, {1 * kMs, "K!\r\n"}},
         0,
         1023,
         0,
         "w Gain 1\r\nO",
         0},
        {"a limit of 0 on a silent line returns nothing at once", {}, 0, 1023, 0, "", 0},
        {"a full buffer ends the read at once",
         {{0, std::string(kReadEcho) + kReadAnswer}},
         0,
         12,
         800,
         "r Width\r\nSuc",
         0},
        {"the limit ends a read that the answer outlasts",
         {{0, kReadEcho}, {900 * kMs, kReadAnswer}},
         0,
         1023,
         800,
         kReadEcho,
         800 * kMs},
    };
    ExpectEachRow(rows);
}

// With the command known, its echo is told from an answer that has none.
TEST(ReadRule, TheCommandWrittenTellsItsEchoFromTheAnswer) {
    const std::string longCommand = "q " + std::string(298, 'a') + "\r";
    const std::string longEcho = longCommand + "\n";
    const std::vector<Row> rows = {
        {"a raw request answered without an echo returns at its full stop",
         {{0, "abc.\r\n"}},
         0,
         1023,
         800,
         "abc.\r\n",
         0,
         "q1\r"},
        {"a raw request answered without an echo returns at its exclamation mark",
         {{0, "abc!\r\n"}},
         0,
         1023,
         800,
         "abc!\r\n",
         0,
         "q1\r"},
        {"a key read answered with one line ending in a full stop: another exchange's rest, left out",
         {{0, "r Z.\r\n"}},
         0,
         1023,
         800,
         "",
         800 * kMs,
         "r Width\r"},
        {"a key read's echo is no answer: the answer after a pause is",
         {{0, kReadEcho}, {5 * kMs, kReadAnswer}},
         0,
         1023,
         800,
         std::string(kReadEcho) + kReadAnswer,
         5 * kMs,
         "r Width\r"},
        {"an echo ending in a full stop is still the echo",
         {{0, "q v1.\r\n"}, {3 * kMs, "OK!\r\n"}},
         0,
         1023,
         800,
         "q v1.\r\nOK!\r\n",
         3 * kMs,
         "q v1.\r"},
        {"a key read whose first line is its status line: a late answer's rest, left out",
         {{0, "Success!\r\n"}, {4 * kMs, "Value Width:1920.\r\n"}},
         0,
         1023,
         800,
         "",
         800 * kMs,
         "r Width\r"},
        {"a key write without an echo ends in its exclamation mark only",
         {{0, "OK.\r\n"}, {2 * kMs, "OK!\r\n"}},
         0,
         1023,
         800,
         "OK.\r\nOK!\r\n",
         2 * kMs,
         "w Gain 1\r"},
        {"a first line that differs in a byte is no echo", {{0, "q2.\r\n"}}, 0, 1023, 800, "q2.\r\n", 0, "q1\r"},
        {"a first line longer than the command is no echo", {{0, "q1x.\r\n"}}, 0, 1023, 800, "q1x.\r\n", 0, "q1\r"},
        {"a first line shorter than the command is no echo", {{0, "q.\r\n"}}, 0, 1023, 800, "q.\r\n", 0, "q1\r"},
        {"LFs before the command and before its echo do not count",
         {{0, "\n\nq v.\r\n"}, {1 * kMs, "OK!\r\n"}},
         0,
         1023,
         800,
         "\n\nq v.\r\nOK!\r\n",
         1 * kMs,
         "\nq v.\r"},
        {"an echo of a command without a CR is the command's bytes",
         {{0, "q v.\r\n"}, {1 * kMs, "OK!\r\n"}},
         0,
         1023,
         800,
         "q v.\r\nOK!\r\n",
         1 * kMs,
         "q v."},
        {"the echo of a long command is told by its length and the bytes kept",
         {{0, longEcho}, {2 * kMs, "OK.\r\n"}},
         0,
         1023,
         800,
         longEcho + "OK.\r\n",
         2 * kMs,
         longCommand},
        {"after another command a line without an echo waits out its settle",
         {{0, "abc.\r\n"}},
         174 * kUs,
         1023,
         800,
         "abc.\r\n",
         174 * kUs,
         "q1\r"},
    };
    ExpectEachRow(rows);
}

// The answer to a command whose reader gave up on it (a link monitor's poll
// that a close ended) may come after the next exchange's purge: its echo
// names another command. It is no answer to this one and is left out; an
// answer that merely begins like a command but ends in a terminator is
// still the answer.
TEST(ReadRule, AStaleExchangeBeforeTheAnswerIsLeftOut) {
    const std::string stale = "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:SN1.\r\n";
    const std::string staleWrite = "w Gain 2\r\nOK!\r\n";
    const std::vector<Row> rows = {
        {"a stale read's answer, then this read's",
         {{0, stale}, {3 * kMs, std::string(kReadEcho) + kReadAnswer}},
         0,
         1023,
         800,
         std::string(kReadEcho) + kReadAnswer,
         3 * kMs,
         "r Width\r"},
        {"both in one piece",
         {{0, stale + kReadEcho + kReadAnswer}},
         0,
         1023,
         800,
         std::string(kReadEcho) + kReadAnswer,
         0,
         "r Width\r"},
        {"a stale write's answer before a read's, the stale one in pieces",
         {{0, "w Gain 2\r\n"}, {1 * kMs, "OK!\r\n"}, {2 * kMs, std::string(kReadEcho) + kReadAnswer}},
         0,
         1023,
         800,
         std::string(kReadEcho) + kReadAnswer,
         2 * kMs,
         "r Width\r"},
        {"two stale answers before a write's",
         {{0, stale + staleWrite + "w Width 8\r\nOK!\r\n"}},
         0,
         1023,
         800,
         "w Width 8\r\nOK!\r\n",
         0,
         "w Width 8\r"},
        {"only a stale answer: the read waits to its limit with nothing",
         {{0, stale}},
         0,
         1023,
         800,
         "",
         800 * kMs,
         "r Width\r"},
        {"a raw request of another kind keeps every line", {{0, stale}}, 0, 1023, 800, stale, 0, "q1\r"},
    };
    ExpectEachRow(rows);
}

// Where nothing is to be waited for after a complete answer, the Read
// returns with the receive that completed it: no look for more bytes.
TEST(ReadRule, ACompleteAnswerWithoutSettleEndsWithTheReceiveThatCompletedIt) {
    const struct {
        const char* name;
        std::string written;
        long long settleNs;
    } cases[] = {
        {"a line without a settle", "q1\r", 0},
        {"a key read on a line with a settle", "r Width\r", 174 * kUs},
        {"no command known, no settle", "", 0},
    };
    for (const auto& c : cases) {
        ScriptedLine line({{0, std::string(kReadEcho) + kReadAnswer}});
        AnswerWatch watch = WatchFor(c.written);
        long pending = 0;
        Outcome o = ReadOnce(line, watch, c.settleNs, 1023, 800, &pending);
        EXPECT_EQ(std::string(kReadEcho) + kReadAnswer, o.bytes) << c.name;
        EXPECT_EQ(1, line.receives) << c.name;
    }
}

TEST(ReadRule, ACapOfZeroReturnsAtOnceWithoutLooking) {
    ScriptedLine line({{0, "w Gain 1\r\nOK!\r\n"}});
    AnswerWatch watch;
    long pending = 0;
    unsigned char buf[1];
    size_t got = 99;
    EXPECT_EQ(0, ReadAnswer(line, watch, ReadTiming(), buf, 0, &got, 800, &pending));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0, line.receives);
    EXPECT_EQ(0, line.NowNs());
}

TEST(ReadRule, ADeviceThatNeverStopsSendingFillsTheBufferOrMeetsTheLimit) {
    // Faster than the buffer can hold in the limit: the cap ends the read.
    {
        ScriptedLine line({{0, kReadEcho}});
        line.EndlessAfterEvents(10 * kUs, 'x');
        AnswerWatch watch;
        long pending = 0;
        Outcome o = ReadOnce(line, watch, 0, 1023, 800, &pending);
        EXPECT_EQ(0, o.result);
        ASSERT_EQ(1023u, o.bytes.size());
        EXPECT_EQ(std::string(kReadEcho) + std::string(1023 - std::strlen(kReadEcho), 'x'), o.bytes);
        EXPECT_LT(o.returnedAtNs, 800 * kMs);
    }
    // Slower: the limit ends it, and the next Read goes on from there.
    {
        ScriptedLine line({{0, kReadEcho}});
        line.EndlessAfterEvents(5 * kMs, 'y');
        AnswerWatch watch;
        long pending = 0;
        Outcome o = ReadOnce(line, watch, 0, 1023, 800, &pending);
        EXPECT_EQ(800 * kMs, o.returnedAtNs);
        EXPECT_EQ(std::strlen(kReadEcho) + 161, o.bytes.size());  // bytes at 0, 5, ..., 800 ms
        Outcome next = ReadOnce(line, watch, 0, 1023, 800, &pending);
        EXPECT_EQ(1600 * kMs, next.returnedAtNs);
        EXPECT_EQ(std::string(160, 'y'), next.bytes);
    }
    // An endless stream of complete lines: every line ends an answer, and the
    // read returns at the first that nothing follows at once.
    {
        ScriptedLine line({{0, kReadEcho}, {0, "a.\r\n"}, {0, "b.\r\n"}, {4 * kMs, "c.\r\n"}});
        AnswerWatch watch;
        long pending = 0;
        Outcome o = ReadOnce(line, watch, 0, 1023, 800, &pending);
        EXPECT_EQ(std::string(kReadEcho) + "a.\r\nb.\r\n", o.bytes);
        EXPECT_EQ(0, o.returnedAtNs);
    }
}

TEST(ReadRule, AHangUpAfterBytesReturnsThemAndTheNextReadFails) {
    ScriptedLine line({{0, kReadEcho}, {0, "Succ"}, {5 * kMs, ""}});
    AnswerWatch watch;
    long pending = 0;
    Outcome o = ReadOnce(line, watch, 0, 1023, 800, &pending);
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(std::string(kReadEcho) + "Succ", o.bytes);
    EXPECT_EQ(5 * kMs, o.returnedAtNs);  // at the hang-up, not at the limit
    EXPECT_EQ(kGone, pending);

    // The transport answers its pending error first; a line that is still
    // gone answers it again, at once and with nothing.
    pending = 0;
    unsigned char buf[64];
    size_t got = 99;
    EXPECT_EQ(kGone, ReadAnswer(line, watch, ReadTiming(), buf, sizeof buf, &got, 800, &pending));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0, pending);
    EXPECT_EQ(5 * kMs, line.NowNs());
}

// A key answer is told by what it says, not by its echo's bytes: the echo
// is the camera's, and line noise garbles it. Each row is one Read of a
// fresh exchange; what it hands out is this exchange's answer alone.
TEST(ReadRule, AKeyAnswerIsToldByWhatItSaysNotByItsEcho) {
    const std::string dsnAnswer = "Success!\r\nValue DeviceSerialNumber:SN1.\r\n";
    const std::string dsn = "r DeviceSerialNumber\r";
    const std::string refused = "w Width 99999\r\nFailed!\r\n";
    const std::string banner = "ser2net port tcp(1) device /dev/ttyUSB0 [115200N81]\r\n";
    const std::vector<Row> rows = {
        // Echoes that are not byte for byte the command: still the echo.
        {"an echo with a trailing blank",
         {{0, "r DeviceSerialNumber \r\n" + dsnAnswer}},
         0,
         1023,
         800,
         "r DeviceSerialNumber \r\n" + dsnAnswer,
         0,
         dsn},
        {"an echo with its CR echoed",
         {{0, "r DeviceSerialNumber\r\r\n" + dsnAnswer}},
         0,
         1023,
         800,
         "r DeviceSerialNumber\r\r\n" + dsnAnswer,
         0,
         dsn},
        {"an echo in lower case",
         {{0, "r deviceserialnumber\r\n" + dsnAnswer}},
         0,
         1023,
         800,
         "r deviceserialnumber\r\n" + dsnAnswer,
         0,
         dsn},
        {"an echo whose last byte the line flipped",
         {{0, "r DeviceSerialNumbe\xf2\r\n" + dsnAnswer}},
         0,
         1023,
         800,
         "r DeviceSerialNumbe\xf2\r\n" + dsnAnswer,
         0,
         dsn},
        {"junk after the echo",
         {{0, "r DeviceSerialNumber\x13\xfe\r\n" + dsnAnswer}},
         0,
         1023,
         800,
         "r DeviceSerialNumber\x13\xfe\r\n" + dsnAnswer,
         0,
         dsn},
        {"a write echoed with its value normalised",
         {{0, "w ExposureTime 10000\r\nOK!\r\n"}},
         0,
         1023,
         800,
         "w ExposureTime 10000\r\nOK!\r\n",
         0,
         "w ExposureTime 1e4\r"},
        {"a garbled echo naming another key, the value line naming the one asked",
         {{0, "r Heigth\r\nSuccess!\r\nValue Width:1920.\r\n"}},
         0,
         1023,
         800,
         "r Heigth\r\nSuccess!\r\nValue Width:1920.\r\n",
         0,
         "r Width\r"},
        {"an echo that names the key, the value line garbled: the answer all the same",
         {{0, "r Width\r\nSuccess!\r\nValue Wid?h:1920.\r\n"}},
         0,
         1023,
         800,
         "r Width\r\nSuccess!\r\nValue Wid?h:1920.\r\n",
         0,
         "r Width\r"},
        // What is not this exchange's is left out.
        {"a server's banner before a read's echo",
         {{0, banner + "r Width\r\n" + kReadAnswer}},
         0,
         1023,
         800,
         std::string("r Width\r\n") + kReadAnswer,
         0,
         "r Width\r"},
        {"a server's banner before a write's echo",
         {{0, banner + "w Gain 1\r\nOK!\r\n"}},
         0,
         1023,
         800,
         "w Gain 1\r\nOK!\r\n",
         0,
         "w Gain 1\r"},
        {"a late read's value line before a write's answer",
         {{0, "Value Height:1080.\r\n" + refused}},
         0,
         1023,
         800,
         refused,
         0,
         "w Width 99999\r"},
        {"a late read's status and value lines before a write's answer",
         {{0, "Success!\r\n"}, {2 * kMs, "Value Height:1080.\r\n" + refused}},
         0,
         1023,
         800,
         refused,
         2 * kMs,
         "w Width 99999\r"},
        {"a late read with its echo before a write's answer",
         {{0, "r Height\r\nSuccess!\r\n"}, {5 * kMs, "Value Height:1080.\r\n" + refused}},
         0,
         1023,
         800,
         refused,
         5 * kMs,
         "w Width 99999\r"},
        {"a late poll's rest before the poll's own answer",
         {{0, dsnAnswer}, {1 * kMs, "r DeviceSerialNumber\r\n" + dsnAnswer}},
         0,
         1023,
         800,
         "r DeviceSerialNumber\r\n" + dsnAnswer,
         1 * kMs,
         dsn},
        {"a late write's refusal before a write taken",
         {{0, "Failed!\r\nw Width 9\r\nOK!\r\n"}},
         0,
         1023,
         800,
         "w Width 9\r\nOK!\r\n",
         0,
         "w Width 9\r"},
        {"a late write's acknowledgement before a write refused",
         {{0, "OK!\r\nw Width 9\r\nFailed!\r\n"}},
         0,
         1023,
         800,
         "w Width 9\r\nFailed!\r\n",
         0,
         "w Width 9\r"},
        {"another key's whole write exchange before a write refused",
         {{0, "w Gain 2\r\nOK!\r\n" + refused}},
         0,
         1023,
         800,
         refused,
         0,
         "w Width 99999\r"},
        {"a late write's acknowledgement before a read",
         {{0, std::string("OK!\r\nr Width\r\n") + kReadAnswer}},
         0,
         1023,
         800,
         std::string("r Width\r\n") + kReadAnswer,
         0,
         "r Width\r"},
        {"a value line that is not the last, after an exact echo",
         {{0, "r Gain\r\nOK!\r\nValue Gain:12;\r\nEnd.\r\n"}},
         0,
         1023,
         800,
         "r Gain\r\nOK!\r\nValue Gain:12;\r\nEnd.\r\n",
         0,
         "r Gain\r"},
        {"a write refused with its reason on a line of its own comes whole",
         {{0, "w Width 99999\r\nFailed!\r\nError Width:out of range.\r\n"}},
         0,
         1023,
         800,
         "w Width 99999\r\nFailed!\r\nError Width:out of range.\r\n",
         0,
         "w Width 99999\r"},
        {"status and value on one line",
         {{0, "r Width\r\nSuccess! Value Width:1920.\r\n"}},
         0,
         1023,
         800,
         "r Width\r\nSuccess! Value Width:1920.\r\n",
         0,
         "r Width\r"},
    };
    ExpectEachRow(rows);
}

// A reader that looks only at the end of what it collected (the control
// library's transactions) agrees with the rule: what the Reads of one
// exchange hand out ends in a terminator only when the answer is complete.
TEST(ReadRule, WhatIsHandedOutEndsInATerminatorOnlyWhenTheAnswerIsComplete) {
    const struct {
        const char* name;
        std::vector<Event> events;
        std::string written;
        std::vector<std::string> reads;  // what each Read of 800 ms hands out
    } rows[] = {
        {"a write whose value ends in ! on a camera that pauses",
         {{0, "w DeviceUserID Hi!\r\n"}, {1000 * kMs, "OK!\r\n"}},
         "w DeviceUserID Hi!\r",
         {"w DeviceUserID Hi!\r", "\nOK!\r\n"}},
        {"a key read's status line before a pause",
         {{0, "r Width\r\nSuccess!\r\n"}, {1200 * kMs, "Value Width:1920.\r\n"}},
         "r Width\r",
         {"r Width\r\nSuccess!\r", "\nValue Width:1920.\r\n"}},
        {"a raw request's exact echo ending in ! before a pause",
         {{0, "hello!\r\n"}, {900 * kMs, "abc.\r\n"}},
         "hello!\r",
         {"hello!\r", "\nabc.\r\n"}},
        {"a late status line is kept back, then left out with its exchange",
         {{0, "Success!\r\n"}, {900 * kMs, "Value Height:1.\r\nw Width 9\r\nOK!\r\n"}},
         "w Width 9\r",
         {"", "w Width 9\r\nOK!\r\n"}},
        {"a late read's whole answer with a pause, before a write refused",
         {{0, "r Height\r\nSuccess!\r\n"}, {1000 * kMs, "Value Height:1080.\r\nw Width 9\r\nFailed!\r\n"}},
         "w Width 9\r",
         {"", "w Width 9\r\nFailed!\r\n"}},
        {"a garbled echo before a pause: the answer comes out whole once complete",
         {{0, "r Widt\xe8\r\nSuccess!\r\n"}, {1000 * kMs, "Value Width:1920.\r\n"}},
         "r Width\r",
         {"", "r Widt\xe8\r\nSuccess!\r\nValue Width:1920.\r\n"}},
    };
    for (const auto& row : rows) {
        ScriptedLine line(row.events);
        AnswerWatch watch = WatchFor(row.written);
        long pending = 0;
        for (size_t i = 0; i < row.reads.size(); ++i) {
            Outcome o = ReadOnce(line, watch, 0, 1023, 800, &pending);
            EXPECT_EQ(row.reads[i], o.bytes) << row.name << ", read " << i;
        }
    }
}

TEST(ReadRule, OneWatchFollowsTheExchangeAcrossReads) {
    // A buffer that takes the answer in parts: the second Read ends at the
    // terminator because the first one saw the echo.
    {
        ScriptedLine line({{0, std::string(kEchoBang) + "OK!\r\n"}});
        AnswerWatch watch;
        long pending = 0;
        Outcome a = ReadOnce(line, watch, 0, 10, 800, &pending);
        Outcome b = ReadOnce(line, watch, 0, 1023, 800, &pending);
        EXPECT_EQ(std::string(kEchoBang) + "OK!\r\n", a.bytes + b.bytes);
        EXPECT_EQ(0, b.returnedAtNs);
    }
    // The caller reads again after a complete answer (a raw read that waits
    // for the other terminator): the Read waits for new bytes to its limit.
    {
        ScriptedLine line({{0, "w Gain 1\r\nOK!\r\n"}});
        AnswerWatch watch;
        long pending = 0;
        Outcome a = ReadOnce(line, watch, 0, 1023, 800, &pending);
        EXPECT_EQ("w Gain 1\r\nOK!\r\n", a.bytes);
        Outcome b = ReadOnce(line, watch, 0, 1023, 800, &pending);
        EXPECT_EQ("", b.bytes);
        EXPECT_EQ(800 * kMs, b.returnedAtNs);
    }
    // A reset starts a new exchange: its first line is an echo again.
    {
        ScriptedLine line({{0, "w Gain 1\r\nOK!\r\n"}, {1 * kMs, "w Gain 2!\r\n"}, {3 * kMs, "OK!\r\n"}});
        AnswerWatch watch;
        long pending = 0;
        Outcome a = ReadOnce(line, watch, 0, 1023, 800, &pending);
        EXPECT_EQ("w Gain 1\r\nOK!\r\n", a.bytes);
        watch.Reset();
        Outcome b = ReadOnce(line, watch, 0, 1023, 800, &pending);
        EXPECT_EQ("w Gain 2!\r\nOK!\r\n", b.bytes);
        EXPECT_EQ(3 * kMs, b.returnedAtNs);
    }
}

TEST(AnswerWatch, TellsCompleteAnswersByteByByte) {
    const struct {
        const char* bytes;
        bool complete;
    } cases[] = {
        {"", false},
        {"r Width.\r\n", false},  // an echo is never an answer
        {"w Id cam!\r\n", false},
        {"\n\nr Width.\r\n", false},
        {"r Width\r\n.\r\n", true},
        {"r Width\r\nSuccess!\r\n", false},  // a key read ends in a full stop only
        {"r Width\r\nFailed!\r\nError Width:unknown.\r\n", true},
        {"w Id x\r\nOK!\r\n", true},
        {"w Id x\r\nOK.\r\n", false},  // a key write ends in ! only
        {"\n\nw Id x\r\nOK!\r\n", true},
        {"setbaud 1 9600\r\nOK!\r\n", true},  // other echoes: either terminator
        {"setbaud 1 9600\r\nOK.\r\n", true},
        {"x\r\nOK!\r\n", true},
        {"x Width\r\nOK!\r\n\r\n", false},
        {"x Width\r\nOK!\n", false},
        {"x Width\r\nOK?\r\n", false},
        {"x Width\r\nOK!\r\nX", false},
        {"x Width\r\nOK!\r\nX.\r\n", true},
        {"\n\r\nOK!\r\n", true},  // a first line of a lone CR is a line
    };
    for (const auto& c : cases) {
        AnswerWatch whole, split;
        const size_t n = std::strlen(c.bytes);
        whole.Feed(reinterpret_cast<const unsigned char*>(c.bytes), n);
        for (size_t i = 0; i < n; ++i) split.Feed(reinterpret_cast<const unsigned char*>(c.bytes) + i, 1);
        EXPECT_EQ(c.complete, whole.Complete()) << '"' << c.bytes << '"';
        EXPECT_EQ(c.complete, split.Complete()) << '"' << c.bytes << "\" byte by byte";
    }
}

TEST(AnswerWatch, WithTheCommandKnownTellsEchoFromAnswer) {
    const struct {
        const char* written;
        const char* bytes;
        bool complete;
    } cases[] = {
        {"r Width\r", "r Width\r\n", false},   // the echo
        {"r Width\r", "r Width.\r\n", false},  // a first line never ends a key answer
        {"r Width\r", "r Z.\r\n", false},
        {"r Width\r", "Success!\r\n", false},  // a key read ends in a full stop only
        {"r Width\r", "r Width\r\nSuccess!\r\nValue Width:1920.\r\n", true},
        {"w Id x\r", "OK!\r\n", false},
        {"w Id x\r", "x\r\nOK!\r\n", true},
        {"w Id x\r", "OK.\r\n", false},
        {"w Id x.\r", "w Id x.\r\n", false},  // an echo ending in a full stop
        {"q1\r", "abc.\r\n", true},
        {"q1\r", "abc!\r\n", true},
        {"q1\r", "abc.\r\nX", false},
        {"q1\r", "\n\nabc.\r\n", true},
        {"q1\r", "q1\r\n", false},
        {"q1\r", "q1\n", false},  // an echo without its CR is still the echo
        {"q1\r", "\r\n", false},
    };
    for (const auto& c : cases) {
        AnswerWatch whole, split;
        whole.Begin(c.written, std::strlen(c.written));
        split.Begin(c.written, std::strlen(c.written));
        const size_t n = std::strlen(c.bytes);
        whole.Feed(reinterpret_cast<const unsigned char*>(c.bytes), n);
        for (size_t i = 0; i < n; ++i) split.Feed(reinterpret_cast<const unsigned char*>(c.bytes) + i, 1);
        EXPECT_EQ(c.complete, whole.Complete()) << '"' << c.written << "\" then \"" << c.bytes << '"';
        EXPECT_EQ(c.complete, split.Complete()) << '"' << c.written << "\" then \"" << c.bytes << "\" byte by byte";
    }
}

TEST(ReadTiming, TwoCharacterTimes) {
    EXPECT_EQ(174 * kUs, qxport::TwoCharacterTimesNs(115200));
    EXPECT_EQ(2084 * kUs, qxport::TwoCharacterTimesNs(9600));
    EXPECT_EQ(2084 * kUs, qxport::TwoCharacterTimesNs(0));
    EXPECT_EQ(5 * kUs, qxport::TwoCharacterTimesNs(4000000));
}

}  // namespace
