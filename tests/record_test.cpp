// Recording a camera and replaying it, through the real programs: qxserial
// record against virtual cameras of known identity, values, refusals and
// timing (on pseudo-terminals, qxserial-sim, and in the process, sim:),
// the profile replayed by qxserial-sim --profile and sim:...?profile=, and
// recorded again; qxserial tap between the tool and a pty camera, its
// transcript replayed by qxserial-sim --transcript. Also the pure parts:
// the timing model from given exchanges, the tap's log, the key lists.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "profile.h"
#include "record.h"
#include "sim_program.h"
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

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Only catches a hung program.
constexpr std::chrono::seconds kHangLimit{120};

// How far a recorded delay (a median of at least 24 exchanges) may lie from
// the one the camera was set to: the host's scheduling and the camera's
// millisecond timer, in either recording, on a loaded machine running the
// suite under the sanitizers. The rows' delays and echo pauses (8 to 15 ms)
// stay apart from an answer at once by more than this.
constexpr double kDelayToleranceMs = 7.5;

// ------------------------------------------------------------ programs

// A program with standard output and error on pipes, read as it runs.
class Child {
public:
    // Forks and execs argv[0] as a path, with no PATH search. The entries of env are NAME=value
    // strings added to the inherited environment. The parent returns at once, and the output is
    // collected only while FirstLine or Finish runs.
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        int out[2], err[2];
        // O_CLOEXEC closes all four pipe ends in the program at exec, while the dup2 copies on 1
        // and 2 stay open, because dup2 does not carry the flag over. Programs started later do
        // not inherit these ends either, so none of them can hold a stream open past its end.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            // Standard input is at its end from the start, so a program that reads it cannot wait
            // on the terminal the tests run in.
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            // A value inherited from the shell that runs the tests is dropped. This comes before
            // the env entries, so a caller can still set the variable itself.
            unsetenv("QXSERIAL_DEBUG_OUTPUT");
            // putenv keeps the pointer instead of copying the text. That holds here because env
            // lives in the child's copy of memory until execv replaces it.
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            // execv wants a null-terminated array of char pointers. They point into argv's
            // strings, which outlive the call.
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, which would otherwise run or be written twice. 127 is
            // the shell's code for a command not found.
            _exit(127);
        }
        // The parent must give up its write ends, or read would never report the end of the stream
        // and Finish would run to the hang limit.
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    // A test that leaves early through a failed ASSERT may still have its program running. It is
    // killed and then waited for, so neither a process nor a zombie outlives the object.
    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
        if (m_err >= 0) close(m_err);
    }
    // The object owns a process and two descriptors. A copy would kill and close them a second
    // time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    const std::string& Out() const { return m_outText; }
    const std::string& Err() const { return m_errText; }
    // Nothing is sent after the process was reaped, since the system may have given its number to
    // another process by then.
    void Signal(int signo) {
        if (m_pid > 0 && !m_reaped) kill(m_pid, signo);
    }
    // The first line of standard output, "" if none comes.
    std::string FirstLine() {
        // The loop also stops when standard output closes, so a program that dies at once does not
        // cost the whole limit. The line stays in m_outText, and Out() still returns everything.
        const auto deadline = Clock::now() + kHangLimit;
        while (m_outText.find('\n') == std::string::npos && m_out >= 0 && Clock::now() < deadline) Pump(deadline);
        const size_t eol = m_outText.find('\n');
        return eol == std::string::npos ? "" : m_outText.substr(0, eol);
    }
    // Reads both streams to their end; the exit code, 128 + N for signal N,
    // -1 when it hung.
    int Finish() {
        // Both streams are drained before waiting for the exit. With waitpid first, a program that
        // fills a pipe would block on its write and never exit.
        const auto deadline = Clock::now() + kHangLimit;
        while ((m_out >= 0 || m_err >= 0) && Clock::now() < deadline) Pump(deadline);
        // A stream still open here means the deadline passed. The kill makes sure that the waitpid
        // below returns.
        if (m_out >= 0 || m_err >= 0) kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reaped = true;
        if (m_out >= 0 || m_err >= 0) return -1;
        // WEXITSTATUS has a meaning only after WIFEXITED. A program ended by SIGINT (2) gives 130,
        // as it would in a shell.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // Waits for either stream and takes at most one read from each, so the callers loop around it.
    // poll skips a negative descriptor, which lets one stream go on after the other has closed.
    void Pump(Clock::time_point deadline) {
        struct pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The time left is held at zero or more because poll takes a negative timeout as no limit.
        // A timeout or an interrupted poll just returns, and the caller checks its deadline again.
        if (poll(fds, 2, static_cast<int>(left > 0 ? left : 0)) <= 0) return;
        Take(fds[0], &m_out, &m_outText);
        Take(fds[1], &m_err, &m_errText);
    }
    static void Take(const pollfd& p, int* fd, std::string* text) {
        // Any event leads to a read, not only POLLIN: when the writer has gone, poll may report
        // just POLLHUP, and the read then returns 0 and closes the stream.
        if (*fd < 0 || p.revents == 0) return;
        char buf[4096];
        const ssize_t n = read(*fd, buf, sizeof buf);
        if (n > 0) {
            text->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // The -1 stored after closing is what the loops in FirstLine and Finish take as the
            // end of the stream. An interrupted read (EINTR) leaves the stream open for the next
            // round.
            close(*fd);
            *fd = -1;
        }
    }
    pid_t m_pid = -1;
    // Set by Finish. From then on neither Signal nor the destructor touches the process number.
    bool m_reaped = false;
    // -1 stands for a stream that was never opened or has reached its end.
    int m_out = -1, m_err = -1;
    std::string m_outText, m_errText;
};

struct Result {
    int code;
    std::string out, err;
};

// Runs the tool to its end and returns all it printed. args is taken by value because the
// program's path is put in front of it, while callers go on using their own list for messages and
// further runs.
Result Cli(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), QX_CLI_PROGRAM);
    Child c(args, env);
    // Finish has to come before Out and Err are read, because the texts are complete only once
    // both streams have ended.
    const int code = c.Finish();
    return {code, c.Out(), c.Err()};
}

// Builds the text for a failed check. Each argument stands in quotes, so an empty one or one with
// a blank can be seen.
std::string Show(const std::vector<std::string>& args, const Result& r) {
    std::string cmd = "qxserial";
    for (const std::string& a : args) cmd += " '" + a + "'";
    return cmd + "\n  exit " + std::to_string(r.code) + "\n  stdout: " + r.out + "\n  stderr: " + r.err;
}

// A folder of the test's own, removed at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qxrecord-XXXXXX";
        // mkdtemp replaces the X's in tmpl itself, so tmpl must be a writable array and holds the
        // real path afterwards.
        m_path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        // With an error_code remove_all reports a failure there instead of throwing, which a
        // destructor must not do.
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and inside a helper
// it would leave only the helper while the test went on. The do-while makes it a single statement.
#define SKIP_WITHOUT_PTY_CAMERA()                                                \
    do {                                                                         \
        const std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM); \
        if (!why.empty()) GTEST_SKIP() << why;                                   \
    } while (0)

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
    // The order of the keys counts too, as entries are compared by index. A failed ASSERT_EQ
    // leaves only this lambda, so a different number of identity keys still lets the other list be
    // compared.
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

        // Positions 1 (the port) and 5 (the output file) are replaced for the second recording
        // below, so new options belong at the end.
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
        // The camera answers a read of this key but refuses the write-back, so learning must leave
        // it read-only, in contrast to Width.
        const qxsim::ProfileKey* temperature = FindKey(recorded, "DeviceTemperature");
        ASSERT_NE(temperature, nullptr);
        EXPECT_EQ(temperature->type, qxsim::ValueKind::kFloat);
        EXPECT_FALSE(temperature->writable);
        // A refusal is part of the recording too: the key is kept with the camera's own error
        // lines, ready to be given again.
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
        // Must be taken before Stop, while the first camera is there to answer. It is held against
        // the same probe of the replay.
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
        // Keys must match exactly, while the delays below are measured afresh in each recording
        // and only have to agree within the tolerance.
        ExpectSameKeys(recorded, replayed);
        EXPECT_EQ(replayed.timing.rate, t.rate);
        EXPECT_EQ(replayed.timing.paced, t.paced);
        EXPECT_EQ(replayed.timing.pieces, t.pieces);
        EXPECT_NEAR(replayed.timing.firstByteMs, t.firstByteMs, kDelayToleranceMs);
        EXPECT_NEAR(replayed.timing.echoGapMs, t.echoGapMs, kDelayToleranceMs);

        // A key that took a write takes another and reads it back; a read-only key stays as it was.
        const std::string port = replay.SlavePath();
        // These writes change the replaying camera, so they come after the second recording has
        // been compared. Exit code 1 below marks a request that the camera refused.
        EXPECT_EQ(Cli({"set", port, "Width", "1280", "--type", "int", "--baud", rate}).code, 0);
        EXPECT_EQ(Cli({"get", port, "Width", "--type", "int", "--baud", rate}).out, "Width = 1280\n");
        EXPECT_EQ(Cli({"set", port, "DeviceTemperature", "20", "--type", "float", "--baud", rate}).code, 1);
        EXPECT_EQ(Cli({"get", port, "DeviceTemperature", "--baud", rate}).out, "DeviceTemperature = 51.25\n");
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
        Child tap({QX_CLI_PROGRAM, "tap", camera.SlavePath(), "-o", dir.File("session.json"), "--link", link});
        // Waiting for this line also makes sure that the tap has opened its terminal before the
        // session starts to use the link.
        const std::string pty = tap.FirstLine();
        ASSERT_EQ(pty.compare(0, 9, "/dev/pts/"), 0) << tap.Out() << tap.Err();
        ASSERT_EQ(fs::read_symlink(link).string(), pty);

        // The session goes through the link instead of the terminal's own path, so the link is
        // tested with it. The indexes below follow the rows of kSession: 1 and 3 read Width before
        // and after the write, and 7 is the unknown key.
        const std::vector<std::string> through = RunSession(link);
        EXPECT_EQ(through[1], "0 Width = 1920\n");
        EXPECT_EQ(through[3], "0 Width = 1280\n");
        EXPECT_EQ(through[7].compare(0, 2, "1 "), 0) << through[7];
        if (ending.unplug)
            ASSERT_EQ(camera.Send("unplug"), "ok");
        else
            tap.Signal(SIGINT);
        // Both endings must be an orderly exit. A tap that died of the SIGINT would give 130 here.
        ASSERT_EQ(tap.Finish(), 0) << tap.Err();
        EXPECT_NE(tap.Out().find(std::string("Tap ended (") + ending.ended + ")"), std::string::npos) << tap.Out();
        // symlink_status looks at the link itself. A plain exists would follow it and also say
        // false for a link left behind that points to a terminal already gone.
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
            // The camera echoes the command, so the first piece of the answer must begin with it.
            // The CR at the end of the command is left out of the comparison.
            EXPECT_EQ(x.answer[0].bytes.compare(0, x.sent.size() - 1, x.sent.substr(0, x.sent.size() - 1)), 0);
            sawWrite = sawWrite || x.sent == "w Width 1280\r";
        }
        EXPECT_TRUE(sawWrite);

        // The replay answers the same session as the camera did, and every command was in the transcript.
        qxtest::SimProgram replay(QX_SIM_PROGRAM);
        ASSERT_EQ(replay.Start({"--transcript", dir.File("session.json")}), "");
        // The same read of Width has to give 1920 at first and 1280 after the write, so the replay
        // must follow the order of the transcript and not just look up a command's text.
        EXPECT_EQ(RunSession(replay.SlavePath()), through);
        const std::string report = replay.Send("unmatched");
        // The comma and blank before the 0 keep a count such as 10 from passing as none.
        EXPECT_NE(report.find(", 0 unmatched"), std::string::npos) << report;
    }
}

}  // namespace
