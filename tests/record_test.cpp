// Recording a camera and replaying it, through the real programs: qxserial
// record against virtual cameras of known identity, values, refusals and
// timing (on pseudo-terminals, qxserial-sim, and in the process, sim:),
// the profile replayed by qxserial-sim --profile and sim:...?profile=, and
// recorded again; qxserial tap between the tool and a pty camera, its
// transcript replayed by qxserial-sim --transcript; both in front of a
// camera of the test's own that floods the line or goes away. Also the pure
// parts: the timing model from given exchanges, the tap's log and its limit,
// the key lists.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json_writer.h"
#include "profile.h"
#include "record.h"
#include "sim_program.h"
#include "support/child_process.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "transcript.h"

#ifndef QX_CLI_PROGRAM
#error "QX_CLI_PROGRAM must name the qxserial program"
#endif
#ifndef QX_SIM_PROGRAM
// Unlike the qxserial path above, this one may be left undefined. The pty tests hand it to
// SimProgram::Unavailable first and skip with the reason it gives.
#define QX_SIM_PROGRAM ""
#endif

namespace {

namespace fs = std::filesystem;

// How far a recorded delay (a median of at least 24 exchanges) may lie from
// the one the camera was set to: the host's scheduling and the camera's
// millisecond timer, in either recording, on a loaded machine running the
// suite under the sanitizers. The rows' delays and echo pauses (8 to 15 ms)
// stay apart from an answer at once by more than this.
constexpr double kDelayToleranceMs = 7.5;

// ------------------------------------------------------------ programs

// The programs' standard input is /dev/null.
qxtest::ChildOptions Options(const std::vector<std::string>& env = {}) {
    qxtest::ChildOptions options;
    options.env = env;
    options.inputPipe = false;
    return options;
}

using qxtest::Result;
using qxtest::Show;

Result Cli(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return qxtest::Run(QX_CLI_PROGRAM, args, Options(env));
}

// A folder of the test's own, removed at the end.
class TempDir : public qxtest::TempDir {
public:
    TempDir() : qxtest::TempDir("qxrecord-") {}
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and inside a helper
// it would leave only the helper while the test went on. The do-while makes it a single statement.
#define SKIP_WITHOUT_PTY_CAMERA()                                                \
    do {                                                                         \
        const std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM); \
        if (!why.empty()) GTEST_SKIP() << why;                                   \
    } while (0)

// A camera of the test's own on a pseudo-terminal, for the faults that
// qxserial-sim does not make. It answers a read "r KEY" with Success! and
// the value 1. A key among `faulty` misbehaves from its hearing-th read on
// (the library pass reads each key once, the timing pass again): the camera
// floods the line with bytes that end no answer until it hears the next
// command, or it goes away (the pty's master closes).
class PtyCamera {
public:
    enum class Fault { kFlood, kVanish };

    PtyCamera(Fault fault, std::set<std::string> faulty, unsigned hearing = 2)
        : m_fault(fault), m_faulty(std::move(faulty)), m_hearing(hearing) {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char path[128];
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
            ptsname_r(m_master, path, sizeof path) != 0)
            return;
        // Held open, so that the master sees no hang-up between the tool's
        // opens; raw, as the tool sets it anyway.
        m_slave = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct termios t;
        if (m_slave < 0 || tcgetattr(m_slave, &t) != 0) return;
        cfmakeraw(&t);
        if (tcsetattr(m_slave, TCSANOW, &t) != 0) return;
        m_path = path;
        m_thread = std::thread([this] { Run(); });
    }
    ~PtyCamera() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_slave >= 0) close(m_slave);
        if (m_master >= 0) close(m_master);
    }
    PtyCamera(const PtyCamera&) = delete;
    PtyCamera& operator=(const PtyCamera&) = delete;

    const std::string& SlavePath() const { return m_path; }  // "" when the pty could not be made
    unsigned long long Flooded() const { return m_flooded; }

private:
    void Run() {
        const std::string flood(4096, 'x');
        std::string line;
        bool flooding = false;
        while (!m_stop && m_master >= 0) {
            struct pollfd p = {m_master, static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (p.revents & POLLIN) {
                char buf[4096];
                const ssize_t n = read(m_master, buf, sizeof buf);
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] == '\n') continue;
                    if (buf[i] != '\r') {
                        line += buf[i];
                        continue;
                    }
                    flooding = false;
                    const std::string key = line.compare(0, 2, "r ") == 0 ? line.substr(2) : "";
                    line.clear();
                    if (m_faulty.count(key) != 0 && ++m_heard[key] >= m_hearing) {
                        if (m_fault == Fault::kVanish) {
                            close(m_slave);
                            close(m_master);
                            m_slave = m_master = -1;
                            return;
                        }
                        flooding = true;
                        continue;
                    }
                    const std::string answer = "r " + key + "\r\nSuccess!\r\nValue " + key + ":1.\r\n";
                    if (write(m_master, answer.data(), answer.size()) < 0) continue;
                }
            }
            if (flooding && (p.revents & POLLOUT)) {
                const ssize_t n = write(m_master, flood.data(), flood.size());
                if (n > 0) m_flooded += static_cast<unsigned long long>(n);
            }
        }
    }

    Fault m_fault;
    std::set<std::string> m_faulty;
    unsigned m_hearing;
    std::map<std::string, unsigned> m_heard;
    int m_master = -1, m_slave = -1;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long long> m_flooded{0};
    std::thread m_thread;
};

// Uses EXPECT because a fatal ASSERT can only stand in a function returning void. After a failed
// load the caller goes on with whatever the profile holds, and the failure is already on record.
qxsim::Profile Load(const std::string& path) {
    qxsim::Profile p;
    qxsim::FileError e;
    EXPECT_TRUE(qxsim::LoadProfile(path, &p, &e)) << e.Message();
    return p;
}

// Two profiles hold the same keys: the same answers byte for byte, the
// same refusals, types, writability and write answers.
void ExpectSameKeys(const qxsim::Profile& a, const qxsim::Profile& b) {
    auto same = [](const std::vector<qxsim::ProfileKey>& x, const std::vector<qxsim::ProfileKey>& y) {
        ASSERT_EQ(x.size(), y.size());
        for (size_t i = 0; i < x.size(); ++i) {
            SCOPED_TRACE(x[i].name);
            EXPECT_EQ(x[i].name, y[i].name);
            EXPECT_EQ(x[i].refused, y[i].refused);
            EXPECT_EQ(x[i].answer, y[i].answer);
            EXPECT_EQ(x[i].type, y[i].type);
            EXPECT_EQ(x[i].writable, y[i].writable);
            EXPECT_EQ(x[i].writeAnswer, y[i].writeAnswer);
            EXPECT_EQ(x[i].writesLearned, y[i].writesLearned);
            EXPECT_EQ(x[i].accepted, y[i].accepted);
            EXPECT_EQ(x[i].writeRefusal, y[i].writeRefusal);
        }
    };
    same(a.identity, b.identity);
    same(a.keys, b.keys);
}

// Looks through the identity keys first, then the others, and gives nullptr when the name is in
// neither. The pointer leads into p's own lists and is good only as long as p is.
const qxsim::ProfileKey* FindKey(const qxsim::Profile& p, const std::string& name) {
    for (const auto* list : {&p.identity, &p.keys})
        for (const qxsim::ProfileKey& k : *list)
            if (k.name == name) return &k;
    return nullptr;
}

// The probe's identification lines (without the Port line, which names
// the terminal).
std::string ProbeRecord(const std::string& port, const std::string& baud) {
    const Result r = Cli({"probe", port, "--baud", baud});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const size_t eol = r.out.find('\n');
    return eol == std::string::npos ? "" : r.out.substr(eol + 1);
}

// ------------------------------------------------------------ the timing model, from made-up lines

// Exchanges as a camera with these settings would give them, computed the
// way the virtual camera sends its answers: the command's and each burst's
// time on a paced line, the delay, the pieces a gap apart, the echo pause,
// and every byte of a trickle on its own.
struct LineCase {
    // The last three fields are alternatives to MakeExchanges: a trickle is looked at first, then
    // an echo pause, and the number of pieces counts only when both are zero.
    const char* name;
    int rate;
    bool paced;
    double delayMs;
    unsigned pieces;
    double echoGapMs;
    double trickleMs;
};

std::vector<qxcli::TimedExchange> MakeExchanges(const LineCase& c) {
    // Milliseconds per byte, at ten bits a byte with start and stop bit: about 1.04 at 9600 and
    // 0.087 at 115200.
    const double k = 10000.0 / c.rate;
    std::vector<qxcli::TimedExchange> out;
    // The names differ in length on purpose of the check: the time on a paced line changes with
    // the length from one exchange to the next, while the camera's delay stays the same in each.
    const char* const keys[] = {"Width",       "DeviceManufacturerInfo", "Gain", "DeviceSerialNumber", "OffsetX",
                                "ExposureTime"};
    // Three rounds of six keys make the 18 exchanges that the tests below count on.
    for (int round = 0; round < 3; ++round)
        for (const char* key : keys) {
            qxcli::TimedExchange e;
            e.command = std::string("r ") + key + "\r";
            const std::string answer = std::string("r ") + key + "\r\nSuccess!\r\nValue " + key + ":1234.\r\n";
            // A paced command must be through the line before the delay begins. "r Width\r" has 8
            // bytes, so at 9600 with a 20 ms delay the answer starts at 8.33 + 20 = 28.33 ms.
            const double start = (c.paced ? k * static_cast<double>(e.command.size()) : 0) + c.delayMs;
            struct Part {
                std::string bytes;
                double after;
            };
            std::vector<Part> parts;
            if (c.trickleMs > 0) {
                for (size_t i = 0; i < answer.size(); ++i)
                    parts.push_back(Part{answer.substr(i, 1), c.trickleMs * static_cast<double>(i)});
            } else if (c.echoGapMs > 0) {
                // The echo runs up to and including the first line feed. Everything after it comes
                // as a second part, echoGapMs later.
                const size_t echo = answer.find('\n') + 1;
                parts.push_back(Part{answer.substr(0, echo), 0});
                parts.push_back(Part{answer.substr(echo), c.echoGapMs});
            } else {
                // Pieces lie ten byte times apart but at least 5 ms: 10.4 ms at 9600, and 5 ms at
                // 115200, where ten bytes take only 0.87 ms.
                const double gap = std::max(5.0, 10 * k);
                size_t pos = 0;
                for (unsigned p = 0; p < c.pieces; ++p) {
                    // The first pieces take one byte more until the remainder is used up. The 38
                    // bytes of the Width answer in 3 pieces become 13, 13 and 12.
                    const size_t len = answer.size() / c.pieces + (p < answer.size() % c.pieces ? 1 : 0);
                    parts.push_back(Part{answer.substr(pos, len), gap * p});
                    pos += len;
                }
            }
            size_t pos = 0;
            for (const Part& p : parts) {
                pos += p.bytes.size();
                // A read is stamped when its last byte is through the line, so pos already counts
                // this part. For Width at 9600 with a 20 ms delay and 3 pieces, the first read is
                // at 28.33 + 13 * 1.04, about 41.9 ms.
                e.reads.push_back(
                    qxcli::TimedRead{start + p.after + (c.paced ? k * static_cast<double>(pos) : 0), p.bytes});
            }
            e.complete = true;
            out.push_back(e);
        }
    return out;
}

TEST(RecordTiming, TheModelOfALineIsTheSettingsItCameFrom) {
    const LineCase cases[] = {
        {"at once", 115200, false, 0, 1, 0, 0},      {"a delay", 115200, false, 12, 1, 0, 0},
        {"9600 paced", 9600, true, 0, 1, 0, 0},      {"9600 paced with a delay and pieces", 9600, true, 20, 3, 0, 0},
        {"115200 paced", 115200, true, 3, 1, 0, 0},  {"pieces", 115200, false, 0, 4, 0, 0},
        {"an echo pause", 57600, false, 2, 1, 7, 0}, {"a trickle", 115200, false, 1, 1, 0, 3},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const qxcli::TimingModel m = qxcli::EstimateTiming(MakeExchanges(c), c.rate);
        EXPECT_EQ(m.exchanges, 18u);
        EXPECT_EQ(m.paced, c.paced);
        EXPECT_NEAR(m.firstByteMs, c.delayMs, 0.11);
        EXPECT_EQ(m.pieces, c.pieces);
        EXPECT_NEAR(m.echoGapMs, c.echoGapMs, 0.11);
        EXPECT_NEAR(m.trickleMs, c.trickleMs, 0.11);
        // The stored form keeps the single measurements beside the estimate, one first-byte time
        // for each of the 18 exchanges.
        qxsim::ProfileTiming t;
        qxcli::StoreTiming(m, &t);
        EXPECT_EQ(t.rate, c.rate);
        EXPECT_EQ(t.pieces, c.pieces);
        ASSERT_FALSE(t.raw.empty());
        EXPECT_EQ(t.raw[0].first, "first_byte_ms");
        EXPECT_EQ(t.raw[0].second.size(), 18u);
    }
}

TEST(RecordTiming, IncompleteExchangesAreLeftOut) {
    std::vector<qxcli::TimedExchange> e = MakeExchanges({"delay", 115200, false, 8, 1, 0, 0});
    // Every second exchange, 0 to 16, is marked incomplete and moved 500 ms later. Nine remain,
    // and their delay must still come out as the 8 ms they were made with.
    for (size_t i = 0; i < e.size(); i += 2) {
        e[i].complete = false;
        for (qxcli::TimedRead& r : e[i].reads) r.atMs += 500;  // late, and not counted
    }
    const qxcli::TimingModel m = qxcli::EstimateTiming(e, 115200);
    EXPECT_EQ(m.exchanges, 9u);
    EXPECT_NEAR(m.firstByteMs, 8, 0.11);
    // No exchanges at all is allowed input and gives a model that counts none.
    EXPECT_EQ(qxcli::EstimateTiming({}, 9600).exchanges, 0u);
}

// ------------------------------------------------------------ the tap's log

TEST(TapLog, CommandsEndAtTheirCrAndAnswersFollowTheLastOne) {
    qxcli::TapLog log(9600);
    log.FromCamera("noise", 1);  // before any command
    log.FromHost("r Wid", 10);
    // This read ends the first command and brings a whole second one. The line feed after the
    // first CR belongs to the second command, which is why that is expected as "\nr Gain\r".
    log.FromHost("th\r\nr Gain\r", 12);
    // Width was overtaken by Gain before the camera spoke, so it keeps an empty answer. Answer
    // times count from the command: 13.5 - 12 = 1.5 ms.
    log.FromCamera("r Gain\r\n", 13.5);
    log.FromCamera("Success!\r\nValue Gain:0.\r\n", 15);
    // With no CR these six bytes never become an exchange. They are what UnsentBytes reports, as
    // the five bytes of "noise" are what StrayBytes reports.
    log.FromHost("w Gain", 20);
    log.SetRate(115200);  // after the first command: the transcript keeps the session's first rate
    const qxsim::Transcript& t = log.Transcript();
    EXPECT_EQ(t.rate, 9600);
    ASSERT_EQ(t.exchanges.size(), 2u);
    EXPECT_EQ(t.exchanges[0].sent, "r Width\r");
    EXPECT_TRUE(t.exchanges[0].answer.empty());
    EXPECT_EQ(t.exchanges[1].sent, "\nr Gain\r");
    EXPECT_DOUBLE_EQ(t.exchanges[1].atMs, 12);
    ASSERT_EQ(t.exchanges[1].answer.size(), 2u);
    EXPECT_DOUBLE_EQ(t.exchanges[1].answer[0].afterMs, 1.5);
    EXPECT_EQ(t.exchanges[1].answer[1].bytes, "Success!\r\nValue Gain:0.\r\n");
    EXPECT_EQ(log.UnsentBytes(), 6u);
    EXPECT_EQ(log.StrayBytes(), 5u);
    // What the tap writes reads back as it was.
    qxsim::Transcript back;
    qxsim::FileError e;
    ASSERT_TRUE(qxsim::ReadTranscript(qxsim::WriteTranscript(t), "t.json", &back, &e)) << e.Message();
    ASSERT_EQ(back.exchanges.size(), 2u);
    EXPECT_EQ(back.exchanges[1].answer[1].bytes, t.exchanges[1].answer[1].bytes);
}

// Sessions far longer than the transcript may be: the file written stays
// within the limit and fills it up to the item that did not fit; it says
// when the log stopped and how much of each direction came after, and those
// counts with what was logged add up to all that passed.
TEST(TapLog, ATranscriptStopsAtItsLimitAndSaysWhatWasLeftOut) {
    const size_t kLimit = 256 * 1024;
    const struct {
        const char* what;
        std::string piece;    // what the camera sends at each step
        size_t commandEvery;  // steps from one command to the next; 0: one command, never ended
        std::string command;  // what the application sends
    } rows[] = {
        {"reads of 4096 plain bytes", std::string(4096, 'a'), 8, "r Width\r"},
        {"reads of one byte", "x", 1000, "r Width\r"},
        {"bytes written as escapes", std::string(700, '\x01') + "\xe9\"\\\r\n", 3, "r DeviceUserID\r"},
        {"commands without answers", "", 1, "\nw DeviceUserID line-3\r"},
        {"a command without end", "", 0, "A"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qxcli::TapLog log(115200, kLimit);
        unsigned long long commands = 0, cameraBytes = 0;
        double now = 1000;
        if (row.commandEvery == 0) log.FromHost("r ", now);
        for (size_t step = 0; step < 8 * kLimit && !log.Cut(); ++step) {
            now += 0.125;
            if (row.commandEvery == 0) {
                log.FromHost(row.command, now);
            } else if (step % row.commandEvery == 0) {
                log.FromHost(row.command, now);
                ++commands;
            }
            log.FromCamera(row.piece, now + 0.0625);
            cameraBytes += row.piece.size();
        }
        ASSERT_TRUE(log.Cut());
        // On after the cut: counted, not logged.
        for (int i = 0; i < 10; ++i) {
            now += 1;
            log.FromHost(row.command, now);
            commands += row.commandEvery == 0 ? 0 : 1;
            log.FromCamera(row.piece, now);
            cameraBytes += row.piece.size();
        }
        const qxsim::Transcript& t = log.Transcript();
        const std::string written = qxsim::WriteTranscript(t);
        EXPECT_LE(written.size(), kLimit);
        // Filled up to the item that did not fit (a piece or a command) and
        // the room kept for the cut's numbers; a command without end is
        // that item itself.
        const size_t itemRoom = 64 + qxsim::JsonWriter::QuotedSize(row.piece) + 6 * row.command.size();
        if (row.commandEvery > 0) {
            EXPECT_GE(written.size() + itemRoom + 112, kLimit);
        }
        size_t logged = 0;
        for (const qxsim::TranscriptExchange& e : t.exchanges)
            for (const qxsim::TranscriptPiece& p : e.answer) logged += p.bytes.size();
        EXPECT_EQ(t.exchanges.size() + t.cutShort.commands, commands);
        EXPECT_EQ(logged + t.cutShort.bytes, cameraBytes);
        EXPECT_GT(t.cutShort.atMs, 1000);
        EXPECT_LE(t.cutShort.atMs, now);
        EXPECT_EQ(log.UnsentBytes(), 0u);

        qxsim::Transcript back;
        qxsim::FileError e;
        ASSERT_TRUE(qxsim::ReadTranscript(written, "t.json", &back, &e)) << e.Message();
        EXPECT_EQ(back.minor, 1u);
        EXPECT_TRUE(back.cut);
        EXPECT_DOUBLE_EQ(back.cutShort.atMs, t.cutShort.atMs);
        EXPECT_EQ(back.cutShort.commands, t.cutShort.commands);
        EXPECT_EQ(back.cutShort.bytes, t.cutShort.bytes);
        EXPECT_EQ(back.exchanges.size(), t.exchanges.size());
    }
    // A session within the limit is written as before: format 1.0, no cut.
    qxcli::TapLog log(9600, kLimit);
    log.FromHost("r Width\r", 1);
    log.FromCamera("r Width\r\nSuccess!\r\nValue Width:1.\r\n", 2);
    EXPECT_FALSE(log.Cut());
    const std::string written = qxsim::WriteTranscript(log.Transcript());
    EXPECT_EQ(written.compare(0, 20, "{\n  \"format\": \"1.0\","), 0) << written;
    EXPECT_EQ(written.find("cut"), std::string::npos) << written;
}

// ------------------------------------------------------------ key lists and answers

TEST(RecordKeys, KeyListsAreReadStrictly) {
    const struct {
        const char* text;
        // True reads the text as a key file, where blanks and line ends separate names as commas
        // do and # starts a remark up to the end of the line. False reads it as an option's value,
        // where a blank is an error.
        bool file;
        bool ok;
        // The names expected in order. A repeated name is kept once, and DeviceSerialNumber is
        // dropped from a list, so a list holding nothing else is refused as naming no key.
        std::vector<std::string> names;
        const char* error;
    } cases[] = {
        {"Width,Gain", false, true, {"Width", "Gain"}, ""},
        {"Width,Width,DeviceSerialNumber,Height", false, true, {"Width", "Height"}, ""},
        {"Zoom:int,Mode:bool", false, true, {"Zoom", "Mode"}, ""},
        {"Width,Gai\rn", false, false, {}, "control character"},
        {"Width,,Gain", false, false, {}, "empty key name"},
        {"Width, Gain", false, false, {}, "blank"},
        {"Width:long", false, false, {}, "must be int, float, bool or text"},
        {"DeviceSerialNumber", false, false, {}, "names no key"},
        {"# the image\nWidth Height\r\nGain,  OffsetX # and more\n\n",
         true,
         true,
         {"Width", "Height", "Gain", "OffsetX"},
         ""},
        {"Wi\x01th\n", true, false, {}, "control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<qxcli::KeyRequest> keys;
        std::string error;
        ASSERT_EQ(qxcli::ParseKeyList(c.text, c.file, &keys, &error), c.ok) << error;
        // For a refused list only the error text is checked, by a part of it, and the names are
        // not looked at.
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        std::vector<std::string> names;
        for (const auto& k : keys) names.push_back(k.name);
        EXPECT_EQ(names, c.names);
    }
}

TEST(RecordKeys, TypesComeFromTheNameWhenTheValueCannotTell) {
    std::vector<qxcli::KeyRequest> keys;
    std::string error;
    ASSERT_TRUE(qxcli::ParseKeyList("OffsetX,ExposureTime,TriggerMode,Zoom,Mode:bool,Label", false, &keys, &error));
    // Entry i belongs to the i-th name in the list above. "0" and "10000" look alike, so OffsetX
    // and ExposureTime are told apart by name; Mode follows its :bool hint, and Label, with
    // neither, follows its value 2.5e3.
    const struct {
        const char* value;
        qxsim::ValueKind kind;
    } expected[] = {{"0", qxsim::ValueKind::kInt},  {"10000", qxsim::ValueKind::kFloat},
                    {"1", qxsim::ValueKind::kBool}, {"0", qxsim::ValueKind::kInt},
                    {"1", qxsim::ValueKind::kBool}, {"2.5e3", qxsim::ValueKind::kFloat}};
    ASSERT_EQ(keys.size(), 6u);
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(qxcli::ApparentKind(keys[i], expected[i].value), expected[i].kind) << keys[i].name;
    // A hint the value does not fit gives way to what the value looks like.
    EXPECT_EQ(qxcli::ApparentKind(keys[2], "On"), qxsim::ValueKind::kText);
}

TEST(RecordKeys, AnswersSplitIntoTheLinesAfterTheEcho) {
    // A line counts only when CR LF ends it. The rest goes to tail, including "Failed!\n" with its
    // lone line feed, so that answer has no status line and is not accepted.
    const struct {
        const char* answer;
        std::vector<std::string> lines;
        const char* tail;
        // Success! and OK! both count as accepted, in capitals as well. An answer without any line
        // does not.
        bool accepted;
    } cases[] = {
        {"r W\r\nSuccess!\r\nValue W:1.\r\n", {"Success!", "Value W:1."}, "", true},
        {"r W\r\nOK!\r\n", {"OK!"}, "", true},
        {"r W\r\nFailed!\r\nError W:unknown.\r\n", {"Failed!", "Error W:unknown."}, "", false},
        {"r W\r\nSUCCESS!\r\nValue W:1", {"SUCCESS!"}, "Value W:1", true},
        {"r W\r\nFailed!\n", {}, "Failed!\n", false},
        {"", {}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        std::string tail;
        const std::vector<std::string> lines = qxcli::AnswerLines(c.answer, &tail);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(tail, c.tail);
        EXPECT_EQ(qxcli::AcceptedStatus(lines), c.accepted);
    }
}

// ------------------------------------------------------------ record, replay, record again

struct CameraCase {
    // The fields after simArgs repeat the same settings as numbers, which the recorded timing is
    // compared with. A changed row must keep the two in step.
    const char* name;
    std::vector<std::string> simArgs;  // the camera's settings on qxserial-sim
    int rate;
    bool paced;
    double delayMs;
    unsigned pieces;
    double echoGapMs;
};

// Holds keys that take a write, one that can be read but not written (DeviceTemperature) and two
// the camera does not know (NoSuchKey, Zoom), so the profile has each kind of answer to replay.
const char kRecordKeys[] =
    "Width,Height,OffsetX,PixelFormat,ExposureTime,Gain,TriggerMode,DeviceUserID,"
    "DeviceTemperature,NoSuchKey,Zoom";

TEST(RecordRoundTrip, APtyCameraRecordedReplaysAsItself) {
    SKIP_WITHOUT_PTY_CAMERA();
    const CameraCase cases[] = {
        {"at once", {}, 115200, false, 0, 1, 0},
        {"a delay", {"--latency-ms", "15"}, 115200, false, 15, 1, 0},
        {"9600 paced", {"--baud", "9600", "--pace"}, 9600, true, 0, 1, 0},
        {"pieces", {"--pieces", "3"}, 115200, false, 0, 3, 0},
        {"9600 paced, a delay, pieces",
         {"--baud", "9600", "--pace", "--latency-ms", "10", "--pieces", "2"},
         9600,
         true,
         10,
         2,
         0},
        {"an echo pause", {"--pause-ms", "8"}, 115200, false, 0, 1, 8},
    };
    for (const CameraCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string rate = std::to_string(c.rate);
        std::vector<std::string> args = c.simArgs;
        args.insert(args.end(), {"--serial", "REC-0042"});
        qxtest::SimProgram camera(QX_SIM_PROGRAM);
        ASSERT_EQ(camera.Start(args), "");
        // Values of its own, so the replay cannot pass by being the built-in camera.
        for (const char* set :
             {"set Width 1600", "set DeviceUserID bay-7", "set Gain 3.5", "set DeviceTemperature 51.25"})
            ASSERT_EQ(camera.Send(set), "ok") << set;

        const std::vector<std::string> record = {
            "record", camera.SlavePath(), "--baud",          rate, "-o", dir.File("cam.json"),
            "--keys", kRecordKeys,        "--learn-writable"};
        const Result first = Cli(record);
        ASSERT_EQ(first.code, 0) << Show(record, first);
        EXPECT_NE(first.err.find("--learn-writable: every key that answers is written back"), std::string::npos);
        const qxsim::Profile recorded = Load(dir.File("cam.json"));

        // The camera as it was set.
        const qxsim::ProfileKey* serial = FindKey(recorded, "DeviceSerialNumber");
        ASSERT_NE(serial, nullptr);
        EXPECT_EQ(serial->answer, (std::vector<std::string>{"Success!", "Value DeviceSerialNumber:REC-0042."}));
        const qxsim::ProfileKey* width = FindKey(recorded, "Width");
        ASSERT_NE(width, nullptr);
        EXPECT_EQ(width->answer[1], "Value Width:1600.");
        EXPECT_EQ(width->type, qxsim::ValueKind::kInt);
        EXPECT_TRUE(width->writable);
        // The writes seen taken: the value read, and one more where the camera's range has room.
        const struct {
            const char* key;
            std::vector<std::string> accepted;
        } learned[] = {{"Width", {"1600", "1601"}},
                       {"Height", {"1200"}},
                       {"OffsetX", {"0", "1"}},
                       {"DeviceUserID", {"bay-7"}},
                       {"Gain", {"3.5"}}};
        for (const auto& l : learned) {
            const qxsim::ProfileKey* k = FindKey(recorded, l.key);
            ASSERT_NE(k, nullptr) << l.key;
            EXPECT_TRUE(k->writesLearned) << l.key;
            EXPECT_EQ(k->accepted, l.accepted) << l.key;
        }
        // Each probed key was given back the value it had.
        for (const char* given : {"Width = 1600\n", "OffsetX = 0\n"}) {
            const std::string key = std::string(given).substr(0, std::string(given).find(' '));
            EXPECT_EQ(Cli({"get", camera.SlavePath(), key, "--type", "int", "--baud", rate}).out, given);
        }
        const qxsim::ProfileKey* temperature = FindKey(recorded, "DeviceTemperature");
        ASSERT_NE(temperature, nullptr);
        EXPECT_EQ(temperature->type, qxsim::ValueKind::kFloat);
        EXPECT_FALSE(temperature->writable);
        EXPECT_FALSE(temperature->writesLearned);
        for (const char* unknown : {"NoSuchKey", "Zoom"}) {
            const qxsim::ProfileKey* k = FindKey(recorded, unknown);
            ASSERT_NE(k, nullptr) << unknown;
            EXPECT_TRUE(k->refused);
            EXPECT_EQ(k->answer, (std::vector<std::string>{"Failed!", std::string("Error ") + unknown + ":unknown."}));
        }
        // The timing as it was set.
        const qxsim::ProfileTiming& t = recorded.timing;
        EXPECT_EQ(t.rate, c.rate);
        EXPECT_EQ(t.paced, c.paced);
        EXPECT_EQ(t.pieces, c.pieces);
        EXPECT_NEAR(t.firstByteMs, c.delayMs, kDelayToleranceMs);
        EXPECT_NEAR(t.echoGapMs, c.echoGapMs, kDelayToleranceMs);
        const std::string probed = ProbeRecord(camera.SlavePath(), rate);
        camera.Stop();

        // Replayed, and recorded again: the same camera.
        qxtest::SimProgram replay(QX_SIM_PROGRAM);
        ASSERT_EQ(replay.Start({"--profile", dir.File("cam.json")}), "");
        EXPECT_EQ(ProbeRecord(replay.SlavePath(), rate), probed);
        std::vector<std::string> again = record;
        again[1] = replay.SlavePath();
        again[5] = dir.File("again.json");
        const Result second = Cli(again);
        ASSERT_EQ(second.code, 0) << Show(again, second);
        const qxsim::Profile replayed = Load(dir.File("again.json"));
        ExpectSameKeys(recorded, replayed);
        EXPECT_EQ(replayed.timing.rate, t.rate);
        EXPECT_EQ(replayed.timing.paced, t.paced);
        EXPECT_EQ(replayed.timing.pieces, t.pieces);
        EXPECT_NEAR(replayed.timing.firstByteMs, t.firstByteMs, kDelayToleranceMs);
        EXPECT_NEAR(replayed.timing.echoGapMs, t.echoGapMs, kDelayToleranceMs);

        // A key takes the values the camera was seen to take and reads them
        // back; a value it was not seen to take (out of the camera's range,
        // or never tried) is refused, and a read-only key stays as it was.
        const std::string port = replay.SlavePath();
        struct Write {
            const char* key;
            const char* value;
            const char* type;
            int code;
            const char* reads;
        };
        const Write writes[] = {
            {"Width", "1601", "int", 0, "Width = 1601\n"},
            {"Width", "99999", "int", 1, "Width = 1601\n"},
            {"Width", "-5", "int", 1, "Width = 1601\n"},
            {"Width", "1280", "int", 1, "Width = 1601\n"},
            {"Width", "1600", "int", 0, "Width = 1600\n"},
            {"Height", "1201", "int", 1, "Height = 1200\n"},  // the camera refused it
            {"OffsetX", "1", "int", 0, "OffsetX = 1\n"},
            {"DeviceTemperature", "20", "float", 1, "DeviceTemperature = 51.25\n"},
        };
        for (const Write& w : writes) {
            SCOPED_TRACE(std::string(w.key) + " " + w.value);
            EXPECT_EQ(Cli({"set", port, w.key, w.value, "--type", w.type, "--baud", rate}).code, w.code);
            EXPECT_EQ(Cli({"get", port, w.key, "--type", w.type, "--baud", rate}).out, w.reads);
        }
        EXPECT_EQ(Cli({"get", port, "Zoom", "--baud", rate}).code, 1);
    }
}

TEST(RecordRoundTrip, AnInProcessCameraRecordedReplaysInTheProcess) {
    TempDir dir;
    // The sim: address names just the file, sim.json, and this variable gives the folder it is
    // looked up in. Each run is a process of its own, so env goes with every call.
    const std::vector<std::string> env = {"QXSERIAL_SIM_PROFILE_DIR=" + dir.Path()};
    const std::string original = "sim:recorig?serial=SIM-REC-9&latency_ms=2";
    const std::vector<std::string> record = {"record", original, "-o", dir.File("sim.json"), "--keys", kRecordKeys};
    const Result first = Cli(record, env);
    ASSERT_EQ(first.code, 0) << Show(record, first);
    // Bytes are timed on a local port only, and nothing was written.
    EXPECT_NE(first.out.find("Note: timing not measured"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Note: no key was written"), std::string::npos) << first.out;
    const qxsim::Profile recorded = Load(dir.File("sim.json"));
    EXPECT_FALSE(FindKey(recorded, "Width")->writable);
    EXPECT_EQ(FindKey(recorded, "DeviceSerialNumber")->answer[1], "Value DeviceSerialNumber:SIM-REC-9.");

    const std::string replay = "sim:recreplay?profile=sim.json";
    const Result probeA = Cli({"probe", original}, env), probeB = Cli({"probe", replay}, env);
    ASSERT_EQ(probeB.code, 0) << probeB.err;
    // The first line of each output names the port, which differs between the two addresses.
    // Comparing from the end of that line leaves the identification alone.
    EXPECT_EQ(probeA.out.substr(probeA.out.find('\n')), probeB.out.substr(probeB.out.find('\n')));
    std::vector<std::string> again = record;
    again[1] = replay;
    // The output file is at index 3 here, not 5 as in the pty test, because this command has no
    // --baud.
    again[3] = dir.File("again.json");
    const Result second = Cli(again, env);
    ASSERT_EQ(second.code, 0) << Show(again, second);
    ExpectSameKeys(recorded, Load(dir.File("again.json")));
    // Not writable as recorded without --learn-writable: the replay refuses the write.
    EXPECT_EQ(Cli({"set", replay, "Width", "640", "--type", "int"}, env).code, 1);
}

// ------------------------------------------------------------ a camera that floods or goes away

// A camera that floods the line in the timing pass has those answers given
// up at a key answer's room: the recorder's memory stays near a plain
// record's, and it says on standard error, in its notes and in the file
// which timed reads it gave up.
TEST(RecordFaults, AnAnswerThatFloodsTheLineIsGivenUp) {
    TempDir dir;
    const std::vector<std::string> record = {"record", "PORT", "-o", dir.File("cam.json"), "--keys", "Width,Height"};
    long plainKb = 0;
    {
        PtyCamera camera(PtyCamera::Fault::kFlood, {});
        ASSERT_NE(camera.SlavePath(), "");
        std::vector<std::string> args = record;
        args[1] = camera.SlavePath();
        const Result plain = Cli(args);
        ASSERT_EQ(plain.code, 0) << Show(args, plain);
        EXPECT_EQ(plain.err.find("given up"), std::string::npos) << plain.err;
        plainKb = plain.maxRssKb;
    }
    PtyCamera camera(PtyCamera::Fault::kFlood, {"Width", "Height"});
    std::vector<std::string> args = record;
    args[1] = camera.SlavePath();
    const Result r = Cli(args);
    ASSERT_EQ(r.code, 0) << Show(args, r);
    // Under a sanitizer a program's memory says little about what it keeps.
#ifndef QX_TEST_SANITIZED
    // Each flooded read ends at 64 KiB instead of holding 3 s of the flood.
    EXPECT_LE(r.maxRssKb, plainKb + 64 * 1024) << "the flood sent " << camera.Flooded() << " bytes";
#else
    (void)plainKb;
#endif
    EXPECT_NE(r.err.find("timed reads ran past 65536 bytes or 4096 reads without their end and were given up (r "
                         "Width, r Height"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Note: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("were given up (r Width, r Height"), std::string::npos) << r.out;
    // Width and Height are each read three times in the timing pass (24
    // reads of 7 keys); a flood still on its way may spoil the read after.
    const qxsim::Profile p = Load(dir.File("cam.json"));
    const std::vector<double>* cut = nullptr;
    for (const auto& raw : p.timing.raw)
        if (raw.first == "cut_timed_reads") cut = &raw.second;
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(cut->size(), 1u);
    EXPECT_GE((*cut)[0], 6);
    EXPECT_EQ(FindKey(p, "Width")->answer, (std::vector<std::string>{"Success!", "Value Width:1."}));
}

// A camera that goes away during the timing pass: said on standard error;
// the record fails unless the reads made before are enough for the timing.
TEST(RecordFaults, ACameraThatGoesAwayInTheTimingPassIsToldAndFailsTheRecordUnlessEnoughWasTimed) {
    // Twenty keys besides the identity: 25 timed reads, each key once.
    std::string many;
    for (int i = 0; i < 20; ++i) many += (i ? ",Key" : "Key") + std::to_string(i);
    const struct {
        const char* what;
        std::string keys, vanishAt;
        bool json;
        int code;
        const char* said;   // once on standard error
        const char* noted;  // in the failure, or in the notes of a record that stands (standard output)
    } rows[] = {
        {"at the sixth of 24 reads", "Width", "Width", false, 1,
         "went away during the timing pass: 5 of 24 timed reads answered",
         ", fewer than the 24 the timing needs: no profile written"},
        {"at the sixth of 24 reads, --json", "Width", "Width", true, 1,
         "went away during the timing pass: 5 of 24 timed reads answered",
         ", fewer than the 24 the timing needs: no profile written"},
        {"at the last of 25 reads", many, "Key19", false, 0,
         "went away during the timing pass: 24 of 25 timed reads answered", "; the timing comes from those"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        PtyCamera camera(PtyCamera::Fault::kVanish, {row.vanishAt});
        ASSERT_NE(camera.SlavePath(), "");
        std::vector<std::string> args = {"record", camera.SlavePath(), "-o", dir.File("cam.json"), "--keys", row.keys};
        if (row.json) args.push_back("--json");
        const Result r = Cli(args);
        EXPECT_EQ(r.code, row.code) << Show(args, r);
        const std::string said = "qxserial record: " + camera.SlavePath() + " " + row.said;
        const size_t at = r.err.find(said);
        EXPECT_NE(at, std::string::npos) << Show(args, r);
        EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said twice: " << Show(args, r);
        EXPECT_NE((row.code != 0 && !row.json ? r.err : r.out).find(row.noted), std::string::npos) << Show(args, r);
        EXPECT_EQ(fs::exists(dir.File("cam.json")), row.code == 0);
        if (row.code == 0) {
            EXPECT_EQ(Load(dir.File("cam.json")).timing.raw[0].second.size(), 24u);
        }
    }
}

// ------------------------------------------------------------ bad command lines

TEST(RecordCommandLine, BadInputsAreRefusedBeforeTheCameraHearsAnything) {
    SKIP_WITHOUT_PTY_CAMERA();
    TempDir dir;
    qxtest::SimProgram camera(QX_SIM_PROGRAM);
    ASSERT_EQ(camera.Start({}), "");
    const std::string port = camera.SlavePath();
    const std::string out = dir.File("x.json");
    {
        FILE* f = std::fopen(dir.File("keys.txt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The first line is a good key and the second has a type that is not known, so the file is
        // refused for a fault behind a valid entry.
        std::fputs("Width\nGain:real\n", f);
        std::fclose(f);
    }
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"record", port}, "record needs -o FILE"},
        {{"record", port, "-o", out, "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"record", port, "-o", out, "--keys", "Width,Gai\rn"}, "holds a blank or a control character"},
        {{"record", port, "-o", out, "--keys", "Width,,Gain"}, "an empty key name"},
        {{"record", port, "-o", out, "--keys", ""}, "value is empty"},
        {{"record", port, "-o", out, "--keys", "Width", "--keys-from", dir.File("keys.txt")}, "not both"},
        {{"record", port, "-o", out, "--keys-from", dir.File("keys.txt")}, "must be int, float, bool or text"},
        {{"record", port, "-o", out, "--keys-from", dir.File("none.txt")}, "none.txt"},
        {{"record", "-o", out}, "record takes one PORT"},
        {{"record", port, "-o", out, "--link", "x"}, "--link does not apply to record"},
        {{"tap", port}, "tap needs -o FILE"},
        {{"tap", "sim:x", "-o", out}, "a local serial port"},
        {{"tap", port, "-o", out, "--baud", "auto"}, "not auto"},
        {{"tap", port, "-o", out, "--learn-writable"}, "--learn-writable does not apply to tap"},
    };
    // Exit code 2 sets a bad command line apart from a camera's refusal, which gives 1. All rows
    // share one output path, so a file left by one row would make the rows after it fail as well.
    for (const auto& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.code, 2) << Show(c.args, r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << Show(c.args, r);
        EXPECT_FALSE(fs::exists(out)) << Show(c.args, r);
    }
    // One look after the loop covers all rows, because the camera counts the commands it received
    // since its start.
    const std::string status = camera.Send("status");
    EXPECT_NE(status.find(" commands=0"), std::string::npos) << status;
}

// ------------------------------------------------------------ the tap

// The session an application has with the camera: reads, a write, a read
// back, a raw request and a refused key, each one run of the tool.
const std::vector<std::vector<std::string>> kSession = {
    {"probe", "PORT"},
    {"get", "PORT", "Width", "--type", "int"},
    {"set", "PORT", "Width", "1280", "--type", "int"},
    {"get", "PORT", "Width", "--type", "int"},
    {"raw", "PORT", "r DeviceUserID\\r"},
    {"set", "PORT", "DeviceUserID", "line-3"},
    {"get", "PORT", "DeviceUserID"},
    {"get", "PORT", "NoSuchKey"},
};

// Runs the steps in order, each in a process of its own, and keeps exit code and standard output
// as one string, such as "0 Width = 1920\n". The loop copies each row, so the PORT placeholder in
// kSession stays for the next call.
std::vector<std::string> RunSession(const std::string& port) {
    std::vector<std::string> outputs;
    for (std::vector<std::string> args : kSession) {
        args[1] = port;
        const Result r = Cli(args);
        std::string out = r.out;
        // The probe names the terminal it went through.
        if (args[0] == "probe") out = out.substr(out.find('\n') + 1);
        outputs.push_back(std::to_string(r.code) + " " + out);
    }
    return outputs;
}

TEST(Tap, ASessionThroughTheTapReplaysWithNothingUnmatched) {
    SKIP_WITHOUT_PTY_CAMERA();
    // How the tap ends: Ctrl-C, or the camera's side going away.
    const struct {
        const char* name;
        bool unplug;
        const char* ended;
    } endings[] = {{"Ctrl-C", false, "stopped by Interrupt"}, {"the port closes", true, "the port closed"}};
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        TempDir dir;
        qxtest::SimProgram camera(QX_SIM_PROGRAM);
        ASSERT_EQ(camera.Start({"--serial", "TAP-0007", "--latency-ms", "2"}), "");
        const std::string link = dir.File("camera");
        qxtest::ChildProcess tap(
            QX_CLI_PROGRAM, {"tap", camera.SlavePath(), "-o", dir.File("session.json"), "--link", link}, Options());
        const std::string pty = tap.FirstLine();
        ASSERT_EQ(pty.compare(0, 9, "/dev/pts/"), 0) << tap.Out() << tap.Err();
        ASSERT_EQ(fs::read_symlink(link).string(), pty);

        const std::vector<std::string> through = RunSession(link);
        EXPECT_EQ(through[1], "0 Width = 1920\n");
        EXPECT_EQ(through[3], "0 Width = 1280\n");
        EXPECT_EQ(through[7].compare(0, 2, "1 "), 0) << through[7];
        if (ending.unplug)
            ASSERT_EQ(camera.Send("unplug"), "ok");
        else
            tap.Signal(SIGINT);
        ASSERT_EQ(tap.Finish(), 0) << tap.Err();
        EXPECT_NE(tap.Out().find(std::string("Tap ended (") + ending.ended + ")"), std::string::npos) << tap.Out();
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        camera.Stop();

        qxsim::Transcript t;
        qxsim::FileError e;
        ASSERT_TRUE(qxsim::LoadTranscript(dir.File("session.json"), &t, &e)) << e.Message();
        // Every run probes (six reads) and opens (one more) before its own exchange.
        ASSERT_GE(t.exchanges.size(), kSession.size() * 7);
        bool sawWrite = false;
        for (const qxsim::TranscriptExchange& x : t.exchanges) {
            // A close ends the link monitor's poll in progress without
            // waiting for its answer, so a program that closes at once may
            // leave its monitor's last poll unanswered when the tap stops.
            if (x.answer.empty() && x.sent == "r DeviceSerialNumber\r") continue;
            ASSERT_FALSE(x.answer.empty()) << x.sent;
            EXPECT_EQ(x.answer[0].bytes.compare(0, x.sent.size() - 1, x.sent.substr(0, x.sent.size() - 1)), 0);
            sawWrite = sawWrite || x.sent == "w Width 1280\r";
        }
        EXPECT_TRUE(sawWrite);

        // The replay answers the same session as the camera did, and every command was in the transcript.
        qxtest::SimProgram replay(QX_SIM_PROGRAM);
        ASSERT_EQ(replay.Start({"--transcript", dir.File("session.json")}), "");
        EXPECT_EQ(RunSession(replay.SlavePath()), through);
        const std::string report = replay.Send("unmatched");
        EXPECT_NE(report.find(", 0 unmatched"), std::string::npos) << report;
    }
}

// A tap in front of a camera that floods the line: the transcript stops at
// the most the transcript reader takes, the tap says so on standard error
// when it happens and at the end, the file says it too, and the tap's
// memory stays near the transcript's size while the flood goes on.
TEST(Tap, ATapInFrontOfAFloodingCameraKeepsTheTranscriptReadable) {
    TempDir dir;
    PtyCamera camera(PtyCamera::Fault::kFlood, {"Width"}, 1);
    ASSERT_NE(camera.SlavePath(), "");
    qxtest::ChildProcess tap(QX_CLI_PROGRAM, {"tap", camera.SlavePath(), "-o", dir.File("flood.json")}, Options());
    const std::string pty = tap.FirstLine();
    ASSERT_EQ(pty.compare(0, 9, "/dev/pts/"), 0) << tap.Out() << tap.Err();
    const int host = open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0) << strerror(errno);
    ASSERT_EQ(write(host, "r Width\r", 8), 8);
    // The flood goes on to four times the limit unless the tap says it stopped logging first.
    const unsigned long long kLimit = qxsim::kTranscriptMaxBytes;
    EXPECT_TRUE(tap.AwaitErr("qxserial tap: the transcript has reached 67108864 bytes",
                             [&] { return camera.Flooded() < 4 * kLimit; }))
        << "after " << camera.Flooded() << " bytes of the flood: " << tap.Err();
    tap.Signal(SIGINT);
    ASSERT_EQ(tap.Finish(), 0) << tap.Err();
    close(host);
    // Under a sanitizer a program's memory says little about what it keeps.
#ifndef QX_TEST_SANITIZED
    // The transcript's pieces (the limit), and at the end its text as the
    // writer grows it (twice the limit at most) and the copy it hands out.
    EXPECT_LE(tap.MaxRssKb(), 5 * static_cast<long>(kLimit / 1024)) << "the flood sent " << camera.Flooded();
#endif
    EXPECT_NE(tap.Err().find("qxserial tap: the transcript stops at "), std::string::npos) << tap.Err();
    EXPECT_NE(tap.Out().find("Note: the transcript stops at "), std::string::npos) << tap.Out();

    qxsim::Transcript t;
    qxsim::FileError e;
    ASSERT_TRUE(qxsim::LoadTranscript(dir.File("flood.json"), &t, &e)) << e.Message();
    ASSERT_TRUE(t.cut);
    EXPECT_GT(t.cutShort.bytes, 0u);
    ASSERT_EQ(t.exchanges.size(), 1u);
    EXPECT_EQ(t.exchanges[0].sent, "r Width\r");
    EXPECT_GT(fs::file_size(dir.File("flood.json")), kLimit / 2);
}

}  // namespace
