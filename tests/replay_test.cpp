// A recorded camera replayed: the profile and transcript files (their
// strict reader and their writer), the virtual camera answering as the
// recorded one through the library's public functions ("sim:" names with
// profile=), and qxserial-sim --profile / --transcript on a pseudo-terminal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QxSerialCtrl.h"
#include "json_reader.h"
#include "profile.h"
#include "replay.h"
#include "sim_camera.h"
#include "sim_program.h"
#include "sim_registry.h"
#include "support/pty_line.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "test_support.h"
#include "transcript.h"

#ifndef QX_SIM_PROGRAM
#define QX_SIM_PROGRAM ""  // the build has no qxserial-sim: its tests skip
#endif
#ifndef QX_SOURCE_DIR
#define QX_SOURCE_DIR ""
#endif

namespace {

using qxtest::OpenHost;
using qxtest::PtyExchange;
using qxtest::Visible;

// A camera unlike the built-in one in every way a host can see: other
// identity texts, "OK!" for a status word, a refusal of its own, a write
// answer of its own, and a line rate of 9600.
const char kProfile[] = R"({
  "format": "1.0",
  "identity": {
    "DeviceModelName": {"read": ["OK!", "Value DeviceModelName:ACME-9."], "type": "text", "writable": false},
    "DeviceVendorName": {"read": ["OK!", "Value DeviceVendorName:Acme Optics."], "type": "text", "writable": false},
    "DeviceVersion": {"read": ["OK!", "Value DeviceVersion:4.2.1-rc."], "type": "text", "writable": false},
    "DeviceManufacturerInfo": {"read": ["OK!", "Value DeviceManufacturerInfo:made in a shed."], "type": "text",
                               "writable": false},
    "DeviceSerialNumber": {"read": ["OK!", "Value DeviceSerialNumber:AC-77."], "type": "text", "writable": false}
  },
  "keys": {
    "Width": {"read": ["OK!", "Value Width:2448."], "type": "int", "writable": true},
    "Gain": {"read": ["Success!", "Float Gain:3.25 ."], "type": "text", "writable": true, "write": ["Done!"]},
    "Model": {"read": ["OK!", "Value Model:x."], "type": "text", "writable": false,
              "write": ["Read only!"]},
    "Secret": {"refused": ["Failed!", "Error Secret:denied."]}
  },
  "timing": {"rate": 9600, "first_byte_ms": 2, "echo_gap_ms": 3, "paced": true, "pieces": 1,
             "usb_latency_ms": 16, "raw": {"first_byte_ms": [17.5, 18.5]}}
})";

// Where a profile's Width entry takes further members.
const char kWidthWritable[] = "\"type\": \"int\", \"writable\": true";

// A folder of its own for one test's files, removed with what is in it.
class TempDir : public qxtest::TempDir {
public:
    TempDir() : qxtest::TempDir("qxrp") {}
};

// Binary mode keeps CR and LF bytes as they are in the file. A file that cannot be opened gives an
// empty string and no failure here, so it shows up in the caller's comparison.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces the first `from` in text with `to`; the test fails when there is none.
std::string Edit(std::string text, const std::string& from, const std::string& to) {
    // Only the first match is changed, so a caller that means a later one has to give enough of
    // the text around it. The check does not stop the test: with no match the text comes back
    // unedited, after the failure has been recorded.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the profile has no " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

int LineOf(const std::string& text, const std::string& what) {
    size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    int line = 1;
    for (size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n';
    return line;
}

// ---- The file: a table of bad profiles and what the reader says.

struct BadFile {
    // Names the row in a failure message; it plays no part in the check.
    const char* what;
    std::string text;
    // The line the reader must blame, counted from 1. For an unknown or wrongly typed member it is
    // the line that member is on.
    int line;
    // The path to the value at fault, with dots between members and an index from 0 in brackets:
    // keys.Width.read[1] is the second line of Width's answer. It is empty where the error is in
    // the JSON text itself, and the message then has no field part.
    const char* field;
    const char* reason;
};

// Apart from the text that is not JSON at all, the rows are the good profile with one defect put
// in, so the error reported can only be the one meant. The file, line, field and reason are
// compared separately and then once more as the joined message.
TEST(ProfileFile, RefusesABadProfileWithItsLineAndField) {
    const std::string p = kProfile;
    // The same profile as format 1.1, the first to know "accepted" and "write_refused". Rows about
    // misuse of those members need it: under 1.0 they would be refused earlier, as unknown fields.
    // The edit adds no newline, so lines counted in p hold for p11 too.
    const std::string p11 = Edit(p, "\"1.0\"", "\"1.1\"");
    // Taken from the unedited profile. That works for the edited texts because no edit in the
    // table adds or removes a newline ahead of the place it changes; an edit that did would need
    // its line counted in the new text.
    const int widthLine = LineOf(p, "\"Width\"");
    const int timingLine = LineOf(p, "\"timing\"");
    const BadFile rows[] = {
        {"syntax: a comma before }",
         Edit(p, "\"writable\": true},\n    \"Gain\"", "\"writable\": true,},\n    \"Gain\""), widthLine, "",
         "a comma before '}'"},
        {"syntax: not JSON at all", "format: 1.0\n", 1, "", "not a JSON value"},
        {"syntax: the file ends early", p.substr(0, p.size() - 3), timingLine + 1, "", "',' or '}' expected"},
        {"a wrong type", Edit(p, "\"int\", \"writable\": true", "\"int\", \"writable\": \"yes\""), widthLine,
         "keys.Width.writable", "must be true or false, not a string"},
        {"a wrong type: a number as text", Edit(p, "\"rate\": 9600", "\"rate\": \"9600\""), timingLine, "timing.rate",
         "must be a number, not a string"},
        {"a value with CR", Edit(p, "Value Width:2448.", "Value Width:24\\r48."), widthLine, "keys.Width.read[1]",
         "holds a CR or LF: each line is a string of its own, sent with CR LF"},
        {"a value with LF", Edit(p, "\"Done!\"", "\"Done!\\nOK!\""), LineOf(p, "\"Gain\""), "keys.Gain.write[0]",
         "holds a CR or LF: each line is a string of its own, sent with CR LF"},
        {"an unknown field", Edit(p, "\"type\": \"int\",", "\"type\": \"int\", \"colour\": 1,"), widthLine,
         "keys.Width.colour", "unknown field"},
        {"an unknown top field", Edit(p, "\"format\": \"1.0\",", "\"format\": \"1.0\", \"comment\": \"x\","), 2,
         "comment", "unknown field"},
        {"a newer major version", Edit(p, "\"1.0\"", "\"2.0\""), 2, "format",
         "version 2.0 is not read here: this reader takes 1.x (the file was written by a newer program)"},
        {"a format that is no version", Edit(p, "\"1.0\"", "\"one\""), 2, "format", "\"one\" is not MAJOR.MINOR"},
        {"an identity key missing", Edit(p, "\"DeviceVersion\"", "\"DeviceVersionX\""), LineOf(p, "\"DeviceVersion\""),
         "identity.DeviceVersionX",
         "not an identity key (those are DeviceModelName, DeviceVendorName, DeviceVersion, DeviceManufacturerInfo, "
         "DeviceSerialNumber); other keys go under \"keys\""},
        {"a value that is not its type", Edit(p, "Value Width:2448.", "Value Width:24x8."), widthLine,
         "keys.Width.type", "the value \"24x8\" is not int"},
        {"a read answer without a value", Edit(p, "\"Value Width:2448.\"", "\"Width is 2448.\""), widthLine,
         "keys.Width.read", "holds no value: the answer reads STATUS!, a word, KEY:VALUE and one closing character"},
        {"read and refused both",
         Edit(p, "{\"read\": [\"OK!\", \"Value Width:2448.\"]",
              "{\"refused\": [\"Failed!\"], \"read\": [\"OK!\", \"Value Width:2448.\"]"),
         widthLine, "keys.Width", "needs either \"read\" (the answer) or \"refused\" (the refusal), not both"},
        {"a member twice", Edit(p, "\"type\": \"int\",", "\"type\": \"int\", \"type\": \"int\","), widthLine, "",
         "the member \"type\" is given twice"},
        {"pieces out of range", Edit(p, "\"pieces\": 1", "\"pieces\": 65"), timingLine, "timing.pieces",
         "must be from 1 to 64"},
        {"a type none knows", Edit(p, "\"type\": \"int\"", "\"type\": \"integer\""), widthLine, "keys.Width.type",
         "\"integer\" is none of int, float, bool, text"},
        {"a key name with a blank", Edit(p, "\"Secret\"", "\"Top Secret\""), LineOf(p, "\"Secret\""), "keys.Top Secret",
         "a key name is one word of printable characters"},
        {"a byte above 0x7F", Edit(p, "Acme Optics", "Acme \xc3\x96ptics"), LineOf(p, "Acme Optics"), "",
         "a byte above 0x7F: the file must be ASCII (write such bytes as \\u0080 to \\u00ff)"},
        {"an empty answer", Edit(p, "{\"refused\": [\"Failed!\", \"Error Secret:denied.\"]}", "{\"refused\": []}"),
         LineOf(p, "\"Secret\""), "keys.Secret.refused", "must hold at least one line"},
        // The writes seen taken came with 1.1.
        {"accepted in a file of 1.0",
         Edit(p, kWidthWritable, kWidthWritable + std::string(", \"accepted\": [\"2448\"]")), widthLine,
         "keys.Width.accepted", "unknown field"},
        {"accepted by a key that took no write",
         Edit(p11, "\"writable\": false,\n              \"write\"",
              "\"writable\": false, \"accepted\": [\"x\"],\n              \"write\""),
         LineOf(p, "\"Model\""), "keys.Model.accepted", "only a writable key has it (\"writable\": true)"},
        {"a refused write of a key that took no write",
         Edit(p11, "\"writable\": false,\n              \"write\"",
              "\"writable\": false, \"write_refused\": [\"No!\"],\n              \"write\""),
         LineOf(p, "\"Model\""), "keys.Model.write_refused", "only a writable key has it (\"writable\": true)"},
        {"an accepted value that is not its type",
         Edit(p11, kWidthWritable, kWidthWritable + std::string(", \"accepted\": [\"2448\", \"12x\"]")), widthLine,
         "keys.Width.accepted[1]", "the value \"12x\" is not int"},
        {"no accepted value", Edit(p11, kWidthWritable, kWidthWritable + std::string(", \"accepted\": []")), widthLine,
         "keys.Width.accepted", "empty: a writable key took at least one value"},
        {"a refused write of no line",
         Edit(p11, kWidthWritable, kWidthWritable + std::string(", \"accepted\": [\"1\"], \"write_refused\": []")),
         widthLine, "keys.Width.write_refused", "must hold at least one line"},
    };
    TempDir dir;
    // The checks in the loop let the test go on, so one wrong row does not hide the rows after it.
    // The profile and the error are new for each row, and nothing left by an earlier one can
    // satisfy a check.
    for (const BadFile& row : rows) {
        std::string file = dir.Write("bad.json", row.text);
        qxsim::Profile profile;
        qxsim::FileError error;
        EXPECT_FALSE(qxsim::LoadProfile(file, &profile, &error)) << row.what;
        EXPECT_EQ(error.file, file) << row.what;
        EXPECT_EQ(error.line, row.line) << row.what;
        EXPECT_EQ(error.field, row.field) << row.what;
        EXPECT_EQ(error.reason, row.reason) << row.what;
        // The message has the form FILE:LINE: FIELD: REASON, as in bad.json:12:
        // keys.Width.writable: must be true or false, not a string. With an empty field that part
        // goes together with its colon, as in bad.json:1: not a JSON value.
        std::string expected = file + ":" + std::to_string(row.line) + ": " +
                               (row.field[0] != '\0' ? std::string(row.field) + ": " : "") + row.reason;
        EXPECT_EQ(error.Message(), expected) << row.what;
    }
}

// The counterpart of the "colour" row above: a member the reader does not know is an error in a
// version it knows fully, but is passed over when the minor version is newer than its own. Only a
// newer major version makes the whole file unreadable.
TEST(ProfileFile, ReadsANewerMinorVersionAndSkipsItsNewFields) {
    std::string p =
        Edit(Edit(kProfile, "\"1.0\"", "\"1.7\""), "\"type\": \"int\",", "\"type\": \"int\", \"unit\": \"px\",");
    qxsim::Profile profile;
    qxsim::FileError error;
    ASSERT_TRUE(qxsim::ReadProfile(p, "new.json", &profile, &error)) << error.Message();
    EXPECT_EQ(profile.minor, 7u);
    // The skipped member costs no key: Width, Gain, Model and Secret are all there, in the file's
    // order. Other tests reach them by index and depend on that order.
    ASSERT_EQ(profile.keys.size(), 4u);
    EXPECT_EQ(profile.keys[0].name, "Width");
}

TEST(ProfileFile, AMissingFileIsNamed) {
    qxsim::Profile profile;
    qxsim::FileError error;
    EXPECT_FALSE(qxsim::LoadProfile("/nonexistent/cam.json", &profile, &error));
    // A file that could not be opened has no line to blame, so the message goes from the path
    // straight to the reason.
    EXPECT_EQ(error.Message(), "/nonexistent/cam.json: cannot be opened: No such file or directory");
}

// ---- Files beyond what the reader takes, read in a process of their own.

// What work wrote in a child process, or why the child gave no answer: it
// is killed after limitS seconds (only ever reached by a hang) and, where
// no sanitizer needs the room, runs with 2 GB of address space, so that a
// reader that keeps everything fails instead of taking the machine's memory.
std::string InChild(int limitS, const std::function<std::string()>& work) {
    // The pipe carries the answer from the child to the parent. Both processes hold both ends
    // after the fork, and each has to close the one it does not use.
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + strerror(errno);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A sanitizer reserves more address space than any limit on it leaves room for.
#ifndef QX_TEST_SANITIZED
        const struct rlimit room = {2ull << 30, 2ull << 30};
        // An allocation beyond the limit then throws std::bad_alloc, which the handler below turns
        // into the answer, so the test reports it as text instead of losing the child without a
        // word.
        setrlimit(RLIMIT_AS, &room);
#endif
        // A write to a pipe or fifo whose reader has gone then fails with EPIPE instead of killing
        // the child. The fifo test depends on it: its writer is still sending when the reader
        // under test stops.
        signal(SIGPIPE, SIG_IGN);
        // SIGALRM is not handled, so its default action ends the child, and the parent recognises
        // that signal below and adds the number of seconds.
        alarm(static_cast<unsigned>(limitS));
        // Nothing may return into the test program's own code from here.
        std::string out;
        // An exception that escaped would unwind into the test framework's frames, which the child
        // inherited through fork, and the child would go on running tests beside the parent.
        try {
            out = work();
        } catch (const std::exception& e) {
            out = std::string("the work threw ") + e.what();
        } catch (...) {
            out = "the work threw";
        }
        size_t done = 0;
        while (done < out.size()) {
            // write may take only part of the data, so the loop goes on from where it stopped. On
            // an error the rest is dropped, and the caller's comparison then fails on the
            // shortened answer.
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // _exit runs no exit handlers or static destructors and flushes no stdio buffers. Those
        // are copies of the parent's, and a plain exit could print buffered test output a second
        // time.
        _exit(0);
    }
    // While the parent holds a write end the pipe has no end of file, and the read loop below
    // would wait for ever after the child has finished.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::string("fork: ") + strerror(errno);
    }
    std::string out;
    char buf[4096];
    // The pipe is emptied before waitpid. The other way round, a child with more to say than the
    // pipe holds would block in write while the parent waited for it to exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        // An interrupted read is tried again; any other error ends the loop with what has arrived
        // so far.
        if (n < 0 && errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal takes precedence over whatever the child had written, since that answer
    // may be incomplete. A child that ended by itself gives its text unchanged, even when it is
    // empty.
    if (WIFSIGNALED(status))
        return "the child was ended by " + std::string(strsignal(WTERMSIG(status))) +
               (WTERMSIG(status) == SIGALRM ? " after " + std::to_string(limitS) + " s" : "");
    return out;
}

// The bytes this process has read through read() and its kind so far.
unsigned long long BytesRead() {
    // The file has lines of a name and a number, such as "rchar: 1234". rchar counts what read
    // calls returned to the whole process, cached data and all threads included, so only the
    // difference of two readings tells what one step took. Without such a file the result is 0
    // both times.
    std::ifstream io("/proc/self/io");
    std::string word;
    unsigned long long n = 0;
    while (io >> word >> n)
        if (word == "rchar:") return n;
    return 0;
}

// One object of a few hundred thousand members fills a profile up to the
// reader's limit. Each name is looked up once among those before it, so the
// file is read in a moment; the names given twice are still refused.
TEST(ProfileFile, AnObjectOfManyMembersIsReadAtOnce) {
    // A member with a six-digit name takes 12 bytes with its quotes, value, comma and newline, and
    // shorter names take less. All together they come to about 3.97 million bytes, just under the
    // limit of 4194304. More members or longer names would turn the test into one of the size
    // limit.
    const size_t kMembers = 340000;  // each on a line of its own: 4 MB
    std::string members;
    auto name = [](size_t i) { return std::to_string(i); };
    for (size_t i = 0; i < kMembers; ++i) members += (i ? ",\n\"" : "\"") + name(i) + "\":0";
    const std::string head = "{\"format\": \"1.0\",\n\"x\": {\n";
    const int lastLine = 2 + static_cast<int>(kMembers);  // the members start on line 3
    // Both texts hold the unknown top field x, yet the second must be refused for its repeated
    // name. Repeated names are thus found while the JSON is parsed, before the profile's fields
    // are looked at, and the first row gets its answer only after all 340000 members have been
    // taken in.
    const struct {
        const char* what;
        std::string text;
        int line;
        const char* field;
        std::string reason;
    } rows[] = {
        {"every name its own", head + members + "}}", 2, "x", "unknown field"},
        {"the last name given before", head + members + ",\n\"" + name(kMembers / 2) + "\":0}}", lastLine + 1, "",
         "the member \"" + name(kMembers / 2) + "\" is given twice"},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A text over the limit would be refused for its size before any name was compared, and
        // the test would no longer show what it is for.
        ASSERT_LE(row.text.size(), 4u << 20) << "the file must be one the reader takes";
        const std::string file = dir.Write("many.json", row.text);
        const std::string expected = file + ":" + std::to_string(row.line) + ": " +
                                     (*row.field ? row.field + std::string(": ") : "") + row.reason;
        // Minutes for a reader that compares each name with every one before it.
        EXPECT_EQ(InChild(20,
                          [&] {
                              qxsim::Profile profile;
                              qxsim::FileError error;
                              return qxsim::LoadProfile(file, &profile, &error) ? std::string("read") : error.Message();
                          }),
                  expected);
    }
}

// A file is read no further than one byte past the reader's limit, whatever
// it is: a regular file a byte too long or far too long, a device without
// end, or a fifo whose writer does not stop.
TEST(ProfileFile, AFileIsReadNoFurtherThanOneBytePastTheLimit) {
    // These have to equal the readers' own limits: 4194304 and 67108864 bytes, the numbers spelled
    // out in the expected reasons below.
    const size_t kProfileLimit = 4u << 20, kTranscriptLimit = 64u << 20;
    // What the reading may take beyond the limit: the stream's buffer.
    const unsigned long long kSlack = 1u << 20;
    TempDir dir;
    // Blanks are valid JSON space, so a file of exactly the limit passes the size check and fails
    // only because no value follows. That different reason shows that the limit itself is still
    // allowed and one byte more is not.
    const std::string atLimit = dir.Write("at-limit.json", std::string(kProfileLimit, ' '));
    const std::string overByOne = dir.Write("over.json", std::string(kProfileLimit + 1, ' '));
    const std::string sparse = dir.Write("sparse.json", "");
    // Extending the file by truncate gives it a length of 1073741824 bytes without writing them,
    // so the test needs neither the disk space nor the time.
    ASSERT_EQ(truncate(sparse.c_str(), 1ll << 30), 0) << strerror(errno);
    const std::string fifo = dir.Path() + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    // Each reason starts with what follows the path in the message: ":1:" where the error has a
    // line, ": " where the file as a whole is refused. The expected text is then simply path and
    // reason joined.
    const struct {
        const char* what;
        std::string path;
        bool transcript;
        std::string reason;
    } rows[] = {
        {"a regular file at the limit", atLimit, false, ":1: the file ends where a value should be"},
        {"a regular file a byte past the limit", overByOne, false, ": is larger than 4194304 bytes"},
        {"a sparse file of 1 GB", sparse, true, ": is larger than 67108864 bytes"},
        {"/dev/zero", "/dev/zero", false, ": is larger than 4194304 bytes"},
        {"a fifo fed without end", fifo, true, ": is larger than 67108864 bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t limit = row.transcript ? kTranscriptLimit : kProfileLimit;
        // The thread is started inside the child because fork copies only the calling thread; one
        // started before it would not exist there. The byte count is also the child's own, free of
        // what the test program has read.
        const std::string got = InChild(60, [&] {
            // The fifo's writer gives up at 4 times the limit, so that a
            // reader that takes everything ends too.
            std::thread writer;
            if (row.path == fifo)
                writer = std::thread([&] {
                    // Opening a fifo for writing blocks until someone opens it for reading. Done
                    // on the thread that loads the file, it would wait for itself.
                    const int fd = open(fifo.c_str(), O_WRONLY);
                    const std::string chunk(1 << 16, ' ');
                    // For the transcript limit this is at most 268435456 bytes, in 4096 chunks of
                    // 65536. With a reader that stops at its limit the loop ends much sooner, when
                    // write fails because the reading end was closed.
                    for (size_t sent = 0; fd >= 0 && sent < 4 * limit; sent += chunk.size())
                        if (write(fd, chunk.data(), chunk.size()) <= 0) break;
                    if (fd >= 0) close(fd);
                });
            // The writer may already be running here, which does no harm: it only writes, and the
            // counter measured is for reads.
            const unsigned long long before = BytesRead();
            qxsim::FileError error;
            bool read = false;
            if (row.transcript) {
                qxsim::Transcript t;
                read = qxsim::LoadTranscript(row.path, &t, &error);
            } else {
                qxsim::Profile p;
                read = qxsim::LoadProfile(row.path, &p, &error);
            }
            const unsigned long long taken = BytesRead() - before;
            // A thread object that is still joinable when destroyed ends the program, so the join
            // must come before the return. The load has returned by then, and with the fifo closed
            // by the reader the writer has nothing left to block on.
            if (writer.joinable()) writer.join();
            std::string out = read ? "read" : error.Message();
            // The count joins the answer only when it is too high, so a reader within bounds gives
            // the plain message and one that reads on fails the comparison with its figure shown.
            // For a transcript the bound is 67108864 + 1048576 = 68157440 bytes.
            if (taken > limit + kSlack) out += " after reading " + std::to_string(taken) + " bytes";
            return out;
        });
        EXPECT_EQ(got, row.path + row.reason);
    }
}

// What is written reads back the same, and Python's json reads it too.
TEST(ProfileFile, WritesWhatItReadsBack) {
    qxsim::Profile profile;
    qxsim::FileError error;
    ASSERT_TRUE(qxsim::ReadProfile(kProfile, "p.json", &profile, &error)) << error.Message();
    // A byte the file must escape, in a line of its own.
    profile.keys[0].answer[1] = "Value Width:2448\x01\xe9.";
    // The two bytes added to the value make it no int any more. Left as int, the written profile
    // would be refused on reading, as the table of bad profiles shows for 24x8.
    profile.keys[0].type = qxsim::ValueKind::kText;
    std::string written = qxsim::WriteProfile(profile);
    qxsim::Profile again;
    ASSERT_TRUE(qxsim::ReadProfile(written, "w.json", &again, &error)) << error.Message() << "\n" << written;
    // Comparing the two written texts covers whatever the writer puts out without naming it member
    // by member. It cannot notice something the writer leaves out, which is why single values are
    // checked after it.
    EXPECT_EQ(qxsim::WriteProfile(again), written);
    EXPECT_EQ(again.keys[0].answer[1], "Value Width:2448\x01\xe9.");
    EXPECT_EQ(again.identity[4].answer[1], "Value DeviceSerialNumber:AC-77.");
    EXPECT_TRUE(again.keys[3].refused);
    EXPECT_EQ(again.keys[1].writeAnswer, std::vector<std::string>{"Done!"});
    // The raw measurements are kept as pairs of a name and its numbers, here first_byte_ms with
    // 17.5 and 18.5, and they have to survive although the replay takes its delay from the plain
    // first_byte_ms.
    ASSERT_EQ(again.timing.raw.size(), 1u);
    EXPECT_EQ(again.timing.raw[0].second, (std::vector<double>{17.5, 18.5}));
    EXPECT_EQ(again.timing.usbLatencyMs, 16);

    // The skip comes after the checks that need no Python, so those have been made on a machine
    // without it too.
    if (std::system("python3 -c 'import json' 2>/dev/null") != 0) GTEST_SKIP() << "no python3 here";
    TempDir dir;
    std::string file = dir.Write("written.json", written);
    std::string out = dir.Path() + "/py.txt";
    // Encoding as latin-1 turns each character up to 0xFF into the one byte it stands for, so the
    // hex shows the bytes the camera would send. The identity names are sorted to make the output
    // independent of their order in the file.
    std::string cmd =
        "python3 -c 'import json,sys; p=json.load(open(sys.argv[1])); "
        "print(p[\"format\"], p[\"keys\"][\"Width\"][\"read\"][1].encode(\"latin-1\").hex(), "
        "p[\"timing\"][\"rate\"], sorted(p[\"identity\"]))' " +
        file + " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // In the hex, 32343438 is the text 2448, 01 and e9 are the two bytes put in above, and 2e is
    // the closing point. The format is still 1.0, since nothing in this profile needs 1.1.
    EXPECT_EQ(ReadFile(out),
              "1.0 56616c75652057696474683a3234343801e92e 9600 ['DeviceManufacturerInfo', 'DeviceModelName', "
              "'DeviceSerialNumber', 'DeviceVendorName', 'DeviceVersion']\n");
}

// The example in the documentation is a profile the reader takes, and the
// schema in the tree takes what the reader takes and refuses what it
// refuses (checked with Python's jsonschema where it is installed).
TEST(ProfileFile, TheDocumentedExampleAndTheSchemaAgreeWithTheReader) {
    const std::string source = QX_SOURCE_DIR;
    if (source.empty()) GTEST_SKIP() << "the build did not say where the sources are";
    const std::string example = source + "/docs/profile-example.json";
    const std::string schema = source + "/sim/profile.schema.json";
    qxsim::Profile profile;
    qxsim::FileError error;
    ASSERT_TRUE(qxsim::LoadProfile(example, &profile, &error)) << error.Message();
    EXPECT_EQ(profile.timing.rate, 9600);
    EXPECT_TRUE(profile.keys.back().refused);
    // The schema is also put through the strict JSON reader used for profiles, so its syntax is
    // checked even where jsonschema is missing.
    qxsim::JsonValue tree;
    qxsim::JsonError jerror;
    ASSERT_TRUE(qxsim::ParseJson(ReadFile(schema), &tree, &jerror)) << jerror.line << ": " << jerror.message;

    if (std::system("python3 -c 'import jsonschema' 2>/dev/null") != 0)
        GTEST_SKIP() << "Python's jsonschema is not installed here";
    TempDir dir;
    const std::string p = kProfile;
    // The order matters twice: the three files that must be valid come first, matching the
    // expected output line by line, and the loop at the end starts at index 3, the first bad one.
    // A new good file goes ahead of crlf.json, and both places have to follow.
    const std::string files[] = {
        example,
        dir.Write("good.json", p),
        dir.Write("learned.json", Edit(Edit(p, "\"1.0\"", "\"1.1\""), kWidthWritable,
                                       kWidthWritable + std::string(", \"accepted\": [\"2448\"], \"write_refused\": "
                                                                    "[\"Range!\"]"))),
        dir.Write("crlf.json", Edit(p, "Value Width:2448.", "Value Width:24\\r48.")),
        dir.Write("unknown.json", Edit(p, "\"type\": \"int\",", "\"type\": \"int\", \"colour\": 1,")),
        dir.Write("type.json", Edit(p, "\"int\", \"writable\": true", "\"int\", \"writable\": \"yes\"")),
        dir.Write("both.json",
                  Edit(p, "{\"refused\": [\"Failed!\"", "{\"read\": [\"OK!\"], \"refused\": [\"Failed!\"")),
        dir.Write("major.json", Edit(p, "\"1.0\"", "\"2.0\"")),
        dir.Write("learned-readonly.json",
                  Edit(Edit(p, "\"1.0\"", "\"1.1\""), "\"writable\": false,\n              \"write\"",
                       "\"writable\": false, \"accepted\": [\"x\"],\n              \"write\"")),
    };
    std::string out = dir.Path() + "/py.txt";
    // The validator prints one line for each file in the order of the arguments. The paths go to
    // the shell unquoted, so they must hold no blanks.
    std::string cmd =
        "python3 -c 'import json,sys,jsonschema; v=jsonschema.Draft202012Validator(json.load(open(sys.argv[1])));"
        " [print(\"valid\" if v.is_valid(json.load(open(f))) else \"invalid\") for f in sys.argv[2:]]' " +
        schema;
    for (const std::string& f : files) cmd += " " + f;
    ASSERT_EQ(std::system((cmd + " > " + out).c_str()), 0);
    EXPECT_EQ(ReadFile(out), "valid\nvalid\nvalid\ninvalid\ninvalid\ninvalid\ninvalid\ninvalid\ninvalid\n");
    // The same six files go to the reader, so a rule held by only one of the two, schema or
    // reader, is noticed.
    for (size_t i = 3; i < sizeof files / sizeof files[0]; ++i)
        EXPECT_FALSE(qxsim::LoadProfile(files[i], &profile, &error)) << files[i];
}

struct ValueRow {
    qxsim::ValueKind kind;
    const char* text;
    bool fits;
};

TEST(ProfileFile, TellsAValuesTypeAsTheRecorderDoes) {
    using K = qxsim::ValueKind;
    // The edges of each type: an int is an optional sign and at least one digit, without blanks; a
    // float may lack digits on one side of the point but not on both, and needs digits after its
    // e; a bool is 0 or 1, not a word; a text must not be empty or hold a CR.
    const ValueRow rows[] = {
        {K::kInt, "2448", true},   {K::kInt, "-12", true},    {K::kInt, "+7", true},     {K::kInt, "1.0", false},
        {K::kInt, "", false},      {K::kInt, "-", false},     {K::kInt, "12 ", false},   {K::kFloat, "850.25", true},
        {K::kFloat, "1e6", true},  {K::kFloat, "-.5", true},  {K::kFloat, "5.", true},   {K::kFloat, ".", false},
        {K::kFloat, "1e", false},  {K::kFloat, "nan", false}, {K::kFloat, "1,5", false}, {K::kBool, "0", true},
        {K::kBool, "1", true},     {K::kBool, "true", false}, {K::kBool, "2", false},    {K::kText, "any text", true},
        {K::kText, "a\rb", false}, {K::kText, "", false},
    };
    for (const ValueRow& row : rows)
        EXPECT_EQ(qxsim::ValueFits(row.kind, row.text), row.fits)
            << qxsim::ValueKindName(row.kind) << " " << Visible(row.text);
}

// ---- Timing: the recorded model as the camera's settings.

struct TimingRow {
    double scale;
    unsigned latencyMs, pauseMs;
    bool pace;
};

// The delay before the first byte is scaled as a sum: (2 + 16) ms times 0.5 is 9. The gap after
// the echo is 3 ms, and half of it, 1.5, becomes 2, since the settings are whole milliseconds. A
// scale of 0 also turns pacing off, while 0.5 and 2 leave it on.
TEST(ProfileTiming, ScalesTheRecordedTiming) {
    auto profile = std::make_shared<qxsim::Profile>();
    qxsim::FileError error;
    ASSERT_TRUE(qxsim::ReadProfile(kProfile, "p.json", profile.get(), &error)) << error.Message();
    const TimingRow rows[] = {
        {1, 18, 3, true},  // first byte 2 ms plus the adapter's 16 ms
        {0.5, 9, 2, true},
        {2, 36, 6, true},
        {0, 0, 0, false},
    };
    for (const TimingRow& row : rows) {
        qxsim::Knobs k = qxsim::ProfileKnobs(profile, row.scale);
        EXPECT_EQ(k.latencyMs, row.latencyMs) << row.scale;
        EXPECT_EQ(k.pauseMs, row.pauseMs) << row.scale;
        EXPECT_EQ(k.pace, row.pace) << row.scale;
        // The line rate and the number of pieces are part of what the camera is, not of how long
        // it takes, so they are the same at every scale in the table.
        EXPECT_EQ(k.rate, 9600);
        EXPECT_EQ(k.pieces, 1u);
    }
}

// ---- Replay through the library's public functions.

class Replay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        m_file = m_dir.Write("cam.json", kProfile);
        // A relative profile= name is looked up in this folder when the camera is first opened, so
        // the variable has to be set before any call that names a port.
        ASSERT_EQ(setenv(qxsim::kProfileDirVariable, m_dir.Path().c_str(), 1), 0);
    }
    void TearDown() override {
        // This runs after a failed assertion as well, when the handle may not have been created;
        // the null it starts with tells the two cases apart.
        if (m_handle != nullptr) QX_SERIAL_DestroyHandle(m_handle);
        // The folder goes away with the fixture, and the variable would otherwise point later
        // tests in the same process to a place that no longer exists.
        unsetenv(qxsim::kProfileDirVariable);
    }
    // Probes and opens port at 9600, the recorded camera's rate.
    void Open(const std::string& port) {
        // The probe comes first because it fills m_info, the description QX_SERIAL_Open is given
        // afterwards. A profile that cannot be loaded already fails here, and the message then
        // carries the loader's own error.
        ASSERT_EQ(QX_SERIAL_EnumDevice(port.c_str(), 9600, &m_info), QX_SERIAL_OK) << qxsim::LastProfileError();
        ASSERT_EQ(QX_SERIAL_CreateHandle(&m_handle), QX_SERIAL_OK);
        ASSERT_EQ(QX_SERIAL_Open(m_handle, &m_info), QX_SERIAL_OK);
    }
    // The request goes out as given, so callers include its CR. The status is expected to be OK
    // even when the camera refuses: at this level "Failed!" is just an answer, and only the typed
    // functions turn it into an error. The answer is returned as a C string and so ends at its
    // first NUL.
    std::string Raw(const std::string& request, bool write = false) {
        char answer[1024] = {0};
        QX_SERIAL_STATUS st = (write ? QX_SERIAL_WriteMem : QX_SERIAL_ReadMem)(
            m_handle, request.data(), static_cast<unsigned>(request.size()), answer, sizeof answer);
        EXPECT_EQ(st, QX_SERIAL_OK) << Visible(request);
        return answer;
    }
    // The buffer starts zeroed, so a call that fails without writing to it gives an empty string,
    // which callers can check along with the expected status.
    std::string Text(const char* key, QX_SERIAL_STATUS expected = QX_SERIAL_OK) {
        char value[64] = {0};
        EXPECT_EQ(QX_SERIAL_GetValue(m_handle, key, QX_SERIAL_VALUE_STRING, value, sizeof value), expected) << key;
        return value;
    }

    TempDir m_dir;
    std::string m_file;
    QX_SERIAL_DEVICE_INFO m_info{};
    QX_SERIAL_HANDLE m_handle = nullptr;
};

TEST_F(Replay, AnswersAsTheRecordedCameraByteForByte) {
    // A relative file, found in QXSERIAL_SIM_PROFILE_DIR.
    Open("sim:rpBytes?profile=cam.json&timing=0");
    EXPECT_EQ(Text("Gain"), "3.25 ");  // blanks before the closing character belong to the value
    EXPECT_STREQ(m_info.DeviceModelName, "ACME-9");
    EXPECT_STREQ(m_info.DeviceVendorName, "Acme Optics");
    EXPECT_STREQ(m_info.DeviceVersion, "4.2.1-rc");
    EXPECT_STREQ(m_info.DeviceManufacturerInfo, "made in a shed");
    EXPECT_STREQ(m_info.DeviceSerialNumber, "AC-77");

    struct Row {
        const char* request;
        bool write;
        const char* answer;
    };
    // The rows run in order against one camera and build on each other: Gain reads 7.5 because the
    // row before wrote it, and Width reads 0640, kept as written and not turned into 640. A key
    // the profile lacks gets an "unknown" refusal, while Secret's refusal is the recorded one.
    const Row rows[] = {
        {"r DeviceSerialNumber\r", false, "r DeviceSerialNumber\r\nOK!\r\nValue DeviceSerialNumber:AC-77.\r\n"},
        {"r Width\r", false, "r Width\r\nOK!\r\nValue Width:2448.\r\n"},
        {"r Gain\r", false, "r Gain\r\nSuccess!\r\nFloat Gain:3.25 .\r\n"},
        {"r Secret\r", false, "r Secret\r\nFailed!\r\nError Secret:denied.\r\n"},
        {"r NoSuchKey\r", false, "r NoSuchKey\r\nFailed!\r\nError NoSuchKey:unknown.\r\n"},
        {"w Model y\r", true, "w Model y\r\nRead only!\r\n"},
        {"w Gain 7.5\r", true, "w Gain 7.5\r\nDone!\r\n"},
        // The value ran up to the closing character, blank included: the
        // new value takes its place.
        {"r Gain\r", false, "r Gain\r\nSuccess!\r\nFloat Gain:7.5.\r\n"},
        {"w Width 12x\r", true, "w Width 12x\r\nFailed!\r\n"},
        {"w Width 0640\r", true, "w Width 0640\r\nOK!\r\n"},
        {"r Width\r", false, "r Width\r\nOK!\r\nValue Width:0640.\r\n"},
        {"w Secret 1\r", true, "w Secret 1\r\nFailed!\r\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(Visible(Raw(row.request, row.write)), Visible(row.answer)) << row.request;

    // The typed functions see the recorded camera as its host did.
    int32_t width = 0;
    // The assignment in the argument sets width to 1024 and yields width itself, so its address is
    // passed with the new value already in place.
    ASSERT_EQ(QX_SERIAL_SetValue(m_handle, "Width", QX_SERIAL_VALUE_INT, &(width = 1024), sizeof width), QX_SERIAL_OK);
    // Cleared so that the read has to deliver 1024; otherwise the value just written would still
    // be there and a read that stored nothing would pass.
    width = 0;
    EXPECT_EQ(QX_SERIAL_GetValue(m_handle, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width), QX_SERIAL_OK);
    EXPECT_EQ(width, 1024);
    EXPECT_EQ(Text("Gain"), "7.5");
    // The recorded "Failed!" becomes the library's invalid parameter error, and no part of the
    // refusal ends up in the value.
    EXPECT_EQ(Text("Secret", QX_SERIAL_E_INVALID_PARAM), "");
    // "Done!" is no status word the library takes, as with the recorded camera.
    EXPECT_EQ(QX_SERIAL_SetValue(m_handle, "Gain", QX_SERIAL_VALUE_STRING, "8", 2), QX_SERIAL_E_INVALID_PARAM);
    // The size of 2 counts the NUL after the one letter. The camera's "Read only!" is no success
    // to the library, and the next read shows that the value stayed x.
    EXPECT_EQ(QX_SERIAL_SetValue(m_handle, "Model", QX_SERIAL_VALUE_STRING, "y", 2), QX_SERIAL_E_INVALID_PARAM);
    EXPECT_EQ(Text("Model"), "x");
}

// A camera whose writes were learned takes only the values it was seen to
// take, and refuses the others as it refused them; a key whose writes were
// not learned takes any value of its type, as a profile of 1.0 does.
TEST_F(Replay, RefusesAWriteOfAValueTheCameraWasNotSeenToTake) {
    // The version has to be raised along with adding the members, because a profile of 1.0 that
    // holds "accepted" is refused on loading.
    const std::string learned = Edit(
        Edit(kProfile, "\"1.0\"", "\"1.1\""), kWidthWritable,
        kWidthWritable + std::string(", \"accepted\": [\"2448\", \"2464\"], \"write_refused\": [\"Out of range!\"]"));
    m_dir.Write("learned.json", learned);
    Open("sim:rpLearned?profile=learned.json&timing=0");
    struct Row {
        const char* request;
        bool write;
        const char* answer;
    };
    const char kRefused[] = "\r\nOut of range!\r\n";
    // To save repetition a refused row gives only the echo, and the loop adds the refusal to any
    // answer without a CR. The reads in between show that a refused write changes nothing: Width
    // stays 2448 at first, and stays 2464 after 99999 is tried again.
    const Row rows[] = {
        {"w Width 99999\r", true, "w Width 99999"},
        {"w Width -5\r", true, "w Width -5"},
        {"w Width 2449\r", true, "w Width 2449"},
        {"w Width 12x\r", true, "w Width 12x"},  // not an int: the same refusal
        {"r Width\r", false, "r Width\r\nOK!\r\nValue Width:2448.\r\n"},
        {"w Width 2464\r", true, "w Width 2464\r\nOK!\r\n"},
        {"r Width\r", false, "r Width\r\nOK!\r\nValue Width:2464.\r\n"},
        {"w Width 99999\r", true, "w Width 99999"},
        {"r Width\r", false, "r Width\r\nOK!\r\nValue Width:2464.\r\n"},
        // The same number in another form is a value seen taken, read back as written.
        {"w Width +2448\r", true, "w Width +2448\r\nOK!\r\n"},
        {"r Width\r", false, "r Width\r\nOK!\r\nValue Width:+2448.\r\n"},
        // Gain's writes were not learned: any value of its type, as before.
        {"w Gain 99999\r", true, "w Gain 99999\r\nDone!\r\n"},
        {"w Model y\r", true, "w Model y\r\nRead only!\r\n"},
    };
    for (const Row& row : rows) {
        std::string answer = row.answer;
        if (answer.find('\r') == std::string::npos) answer += kRefused;
        EXPECT_EQ(Visible(Raw(row.request, row.write)), Visible(answer)) << row.request;
    }
    // The same rule through the typed functions: 99999 fits an int32_t and is sent, and it is the
    // camera's "Out of range!" that the library reports as an invalid parameter.
    int32_t width = 99999;
    EXPECT_EQ(QX_SERIAL_SetValue(m_handle, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width),
              QX_SERIAL_E_INVALID_PARAM);
    width = 2464;
    EXPECT_EQ(QX_SERIAL_SetValue(m_handle, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width), QX_SERIAL_OK);
    EXPECT_EQ(Text("Width"), "2464");

    // Written as 1.1, and read back the same.
    qxsim::Profile profile, again;
    qxsim::FileError error;
    ASSERT_TRUE(qxsim::ReadProfile(learned, "l.json", &profile, &error)) << error.Message();
    EXPECT_EQ(profile.keys[0].accepted, (std::vector<std::string>{"2448", "2464"}));
    // Gain is writable but has no list of accepted values. Keeping that apart from a learned key
    // is what lets it take 99999 above.
    EXPECT_FALSE(profile.keys[1].writesLearned);
    const std::string written = qxsim::WriteProfile(profile);
    // The writer chooses the version by what the profile holds: learned writes need 1.1, while a
    // profile without them is written as 1.0.
    EXPECT_NE(written.find("\"format\": \"1.1\""), std::string::npos) << written;
    ASSERT_TRUE(qxsim::ReadProfile(written, "w.json", &again, &error)) << error.Message() << "\n" << written;
    EXPECT_EQ(qxsim::WriteProfile(again), written);
    EXPECT_TRUE(again.keys[0].writesLearned);
    EXPECT_EQ(again.keys[0].writeRefusal, std::vector<std::string>{"Out of range!"});
}

TEST(ProfileFile, NumbersAreTheSameValueInAnyOfTheirForms) {
    struct Row {
        qxsim::ValueKind kind;
        const char *a, *b;
        bool same;
    };
    // Ints and floats are compared by value, so a sign, leading zeros or an exponent make no
    // difference: 1e3 equals 1000. Text is compared as it stands, which keeps 0640 and 640 apart.
    // 5x is not an int and therefore equals no int, not even 5.
    const Row rows[] = {
        {qxsim::ValueKind::kInt, "5", "+5", true},       {qxsim::ValueKind::kInt, "0640", "640", true},
        {qxsim::ValueKind::kInt, "-0", "0", true},       {qxsim::ValueKind::kInt, "5", "6", false},
        {qxsim::ValueKind::kFloat, "2.50", "2.5", true}, {qxsim::ValueKind::kFloat, "1e3", "1000", true},
        {qxsim::ValueKind::kFloat, "2.5", "2.6", false}, {qxsim::ValueKind::kText, "0640", "640", false},
        {qxsim::ValueKind::kBool, "1", "1", true},       {qxsim::ValueKind::kInt, "5x", "5", false},
    };
    for (const Row& row : rows) EXPECT_EQ(qxsim::SameValue(row.kind, row.a, row.b), row.same) << row.a << " " << row.b;
}

TEST_F(Replay, TakesTheRecordedTimingScaledOrOff) {
    struct Row {
        const char* name;
        unsigned latencyMs, pauseMs;
        bool pace;
    };
    // The figures are those of the scaling table, now reached through the port name. In the last
    // row latency_ms replaces the recorded 18 ms, while the pause, which no option mentions, stays
    // at the recorded 3 ms. Each row has a camera name of its own, so none meets a camera already
    // set up by another.
    const Row rows[] = {
        {"sim:rpT1?profile=cam.json", 18, 3, true},
        {"sim:rpT2?profile=cam.json&time_scale=0.5", 9, 2, true},
        {"sim:rpT3?profile=cam.json&timing=0", 0, 0, false},
        // The other options win over the recorded figures.
        {"sim:rpT4?profile=cam.json&latency_ms=1&pace=0", 1, 3, false},
    };
    for (const Row& row : rows) {
        QX_SERIAL_DEVICE_INFO info;
        ASSERT_EQ(QX_SERIAL_EnumDevice(row.name, 9600, &info), QX_SERIAL_OK) << row.name;
        EXPECT_STREQ(info.DeviceSerialNumber, "AC-77") << row.name;
        // The probe has started the camera, and the registry still has it under the port name
        // afterwards; its settings can be read there without opening the port.
        std::shared_ptr<qxsim::Camera> camera = qxsim::FindCamera(row.name);
        ASSERT_TRUE(camera) << row.name;
        qxsim::Knobs k = camera->GetKnobs();
        EXPECT_EQ(k.latencyMs, row.latencyMs) << row.name;
        EXPECT_EQ(k.pauseMs, row.pauseMs) << row.name;
        EXPECT_EQ(k.pace, row.pace) << row.name;
        EXPECT_EQ(k.rate, 9600) << row.name;
    }
}

TEST_F(Replay, WhatTheVirtualCameraInjectsWorksOnARecordedCamera) {
    Open("sim:rpInject?profile=cam.json&timing=0&pieces=5&serial=SWAP-1");
    EXPECT_STREQ(m_info.DeviceSerialNumber, "SWAP-1");  // serial= wins over the recorded serial, in its answer form
    EXPECT_EQ(Visible(Raw("r DeviceSerialNumber\r")),
              Visible("r DeviceSerialNumber\r\nOK!\r\nValue DeviceSerialNumber:SWAP-1.\r\n"));
    EXPECT_EQ(Visible(Raw("r Width\r")), Visible("r Width\r\nOK!\r\nValue Width:2448.\r\n"));  // in five pieces

    // The registry also finds the camera by its bare name, without the "sim:" and the options.
    // Unplugging, replugging and changing the rate are done on this object, behind the library's
    // back.
    std::shared_ptr<qxsim::Camera> camera = qxsim::FindCamera("rpInject");
    ASSERT_TRUE(camera);
    camera->Unplug();
    char value[64];
    QX_SERIAL_STATUS st = QX_SERIAL_GetValue(m_handle, "Width", QX_SERIAL_VALUE_STRING, value, sizeof value);
    EXPECT_NE(st, QX_SERIAL_OK);
    EXPECT_NE(st, QX_SERIAL_E_NO_RESPONSE);  // the port's error, at once
    // The handle is still open on a port that has failed, and it is closed before the same handle
    // is opened again on the replugged camera.
    QX_SERIAL_Close(m_handle);
    camera->Replug();
    // The replugged camera is still the recorded one, at the recorded rate.
    ASSERT_EQ(QX_SERIAL_Open(m_handle, &m_info), QX_SERIAL_OK);
    EXPECT_EQ(Text("Width"), "2448");
    // A rate change made to the camera.
    QX_SERIAL_Close(m_handle);
    ASSERT_TRUE(camera->SetRate(19200));
    // SetRate changed only the camera's side. The host takes its rate from this field when it
    // opens, so without the change it would open at 9600 and face a camera that talks at 19200.
    m_info.enBaudrate = 19200;
    ASSERT_EQ(QX_SERIAL_Open(m_handle, &m_info), QX_SERIAL_OK);
    EXPECT_EQ(Text("DeviceModelName"), "ACME-9");
}

TEST_F(Replay, ABadProfileFailsTheOpenBeforeAnyCameraStarts) {
    m_dir.Write("bad.json", Edit(kProfile, "\"rate\": 9600", "\"rate\": -1"));
    const int line = LineOf(kProfile, "\"timing\"");
    QX_SERIAL_DEVICE_INFO info;
    EXPECT_NE(QX_SERIAL_EnumDevice("sim:rpBad?profile=bad.json", 9600, &info), QX_SERIAL_OK);
    // The profile is read before a camera is registered, so a failed open leaves no half-made
    // camera that a second attempt under the same name would find.
    EXPECT_FALSE(qxsim::FindCamera("rpBad"));
    // The library's status cannot say what is wrong with a profile. The loader keeps its last
    // error for that, with the full path even though the port name gave only bad.json.
    EXPECT_EQ(qxsim::LastProfileError(),
              m_dir.Path() + "/bad.json:" + std::to_string(line) + ": timing.rate: must be from 1 to 2147483647");
    EXPECT_NE(QX_SERIAL_EnumDevice("sim:rpBad2?profile=none.json", 9600, &info), QX_SERIAL_OK);
    EXPECT_EQ(qxsim::LastProfileError(), m_dir.Path() + "/none.json: cannot be opened: No such file or directory");
    EXPECT_FALSE(qxsim::FindCamera("rpBad2"));
}

TEST_F(Replay, AnAbsolutePathNeedsNoFolder) {
    // With the variable gone, only the absolute path can lead to the file. TearDown removes the
    // variable once more, which does nothing when it is not set.
    unsetenv(qxsim::kProfileDirVariable);
    std::string name = "sim:rpAbs?profile=" + m_file + "&timing=0";
    // The temporary folder's path is part of the port name and counts towards its length, so a
    // deep folder stops the test here with the whole name shown.
    ASSERT_LE(name.size(), 63u) << name;
    Open(name);
    EXPECT_STREQ(m_info.DeviceModelName, "ACME-9");
}

// ---- Transcripts.

const char kTranscript[] = R"({
  "format": "1.0",
  "rate": 115200,
  "exchanges": [
    {"at_ms": 0, "sent": "r DeviceSerialNumber\r", "answer": [
      {"after_ms": 0.5, "bytes": "r DeviceSerialNumber\r\n"},
      {"after_ms": 4.0, "bytes": "Success!\r\nValue DeviceSerialNumber:TAPE-1.\r\n"}]},
    {"at_ms": 10, "sent": "w Width 800\r", "answer": [{"after_ms": 1, "bytes": "w Width 800\r\nOK!\r\n"}]},
    {"at_ms": 20, "sent": "r Width\r", "answer": [{"after_ms": 1, "bytes": "r Width\r\nSuccess!\r\nValue Width:800.\r\n"}]},
    {"at_ms": 30, "sent": "r Width\r", "answer": [{"after_ms": 1, "bytes": "r Width\r\nSuccess!\r\nValue Width:801.\r\n"}]},
    {"at_ms": 40, "sent": "r Quiet\r", "answer": []}
  ]
})";

TEST(TranscriptFile, RefusesABadTranscriptWithItsLineAndField) {
    // In this raw string a \r is two characters, a JSON escape, not a CR byte. The edits below
    // therefore search for \\r, and the byte itself exists only once the reader has decoded the
    // text.
    const std::string t = kTranscript;
    // A session whose log stopped after its last exchange (format 1.1).
    const std::string cut = Edit(Edit(t, "\"1.0\"", "\"1.1\""), "\"rate\": 115200,",
                                 "\"rate\": 115200,\n  \"cut\": {\"at_ms\": 45.5, \"commands\": 2, \"bytes\": 70},");
    // Rows made from cut take their line from cut, because it has one line more than t from there
    // on. The row that puts a cut into a 1.0 file adds it to the rate's own line instead, so the
    // line counted in t is still right.
    const BadFile rows[] = {
        {"a command without its CR", Edit(t, "\"w Width 800\\r\"", "\"w Width 800\""), LineOf(t, "w Width 800"),
         "exchanges[1].sent", "must be one command line ending in its CR"},
        {"two commands in one", Edit(t, "\"w Width 800\\r\"", "\"w Width 800\\rr Width\\r\""), LineOf(t, "w Width 800"),
         "exchanges[1].sent", "must be one command line ending in its CR"},
        {"pieces out of order", Edit(t, "\"after_ms\": 4.0", "\"after_ms\": 0.25"), LineOf(t, "\"after_ms\": 4.0"),
         "exchanges[0].answer[1].after_ms", "comes before the piece ahead of it"},
        {"an unknown field", Edit(t, "\"at_ms\": 10,", "\"at_ms\": 10, \"note\": 1,"), LineOf(t, "\"at_ms\": 10"),
         "exchanges[1].note", "unknown field"},
        {"a newer major version", Edit(t, "\"1.0\"", "\"3.1\""), 2, "format",
         "version 3.1 is not read here: this reader takes 1.x (the file was written by a newer program)"},
        {"a character beyond a byte", Edit(t, "TAPE-1", "TAPE\\u0100"), LineOf(t, "TAPE-1"), "",
         "a character above \\u00ff: every character stands for one byte"},
        {"a cut in a file of 1.0", Edit(t, "\"rate\": 115200,", "\"rate\": 115200, \"cut\": {\"at_ms\": 5},"),
         LineOf(t, "\"rate\""), "cut", "unknown field"},
        {"a cut without its time", Edit(cut, "\"at_ms\": 45.5, ", ""), LineOf(cut, "\"cut\""), "cut.at_ms", "missing"},
        {"a cut of fewer than no commands", Edit(cut, "\"commands\": 2", "\"commands\": -1"), LineOf(cut, "\"cut\""),
         "cut.commands", "must be from 0 to 9007199254740992"},
        {"a cut with a field of its own", Edit(cut, "\"bytes\": 70", "\"bytes\": 70, \"why\": 1"),
         LineOf(cut, "\"cut\""), "cut.why", "unknown field"},
    };
    TempDir dir;
    for (const BadFile& row : rows) {
        std::string file = dir.Write("bad.json", row.text);
        // A transcript and an error of its own for each row, so the line, field and reason
        // compared below come from this load alone.
        qxsim::Transcript transcript;
        qxsim::FileError error;
        EXPECT_FALSE(qxsim::LoadTranscript(file, &transcript, &error)) << row.what;
        EXPECT_EQ(error.line, row.line) << row.what;
        EXPECT_EQ(error.field, row.field) << row.what;
        EXPECT_EQ(error.reason, row.reason) << row.what;
    }
    qxsim::Transcript transcript;
    qxsim::FileError error;
    ASSERT_TRUE(qxsim::ReadTranscript(t, "t.json", &transcript, &error)) << error.Message();
    std::string written = qxsim::WriteTranscript(transcript);
    qxsim::Transcript again;
    ASSERT_TRUE(qxsim::ReadTranscript(written, "w.json", &again, &error)) << error.Message();
    EXPECT_EQ(qxsim::WriteTranscript(again), written);
    ASSERT_EQ(again.exchanges.size(), 5u);
    // The escapes have become real CR and LF bytes, and one piece may hold several lines, unlike a
    // line in a profile, which may hold neither byte.
    EXPECT_EQ(again.exchanges[0].answer[1].bytes, "Success!\r\nValue DeviceSerialNumber:TAPE-1.\r\n");
    // An exchange without an answer is a fact of the session and is kept as one with no pieces; it
    // is not dropped.
    EXPECT_TRUE(again.exchanges[4].answer.empty());
    EXPECT_FALSE(again.cut);
    EXPECT_EQ(written.find("\"cut\""), std::string::npos);
    // A transcript without a cut is written as 1.0, so a reader that knows only that version can
    // still take it.
    EXPECT_NE(written.find("\"format\": \"1.0\""), std::string::npos);

    // The cut reads, and is written back (as 1.1) as it was.
    ASSERT_TRUE(qxsim::ReadTranscript(cut, "c.json", &transcript, &error)) << error.Message();
    ASSERT_TRUE(transcript.cut);
    EXPECT_DOUBLE_EQ(transcript.cutShort.atMs, 45.5);
    EXPECT_EQ(transcript.cutShort.commands, 2u);
    EXPECT_EQ(transcript.cutShort.bytes, 70u);
    written = qxsim::WriteTranscript(transcript);
    EXPECT_NE(written.find("\"format\": \"1.1\""), std::string::npos) << written;
    ASSERT_TRUE(qxsim::ReadTranscript(written, "w.json", &again, &error)) << error.Message();
    EXPECT_EQ(qxsim::WriteTranscript(again), written);
    // The cut is kept beside the exchanges and adds none: the two commands it counts are not in
    // the list.
    EXPECT_EQ(again.exchanges.size(), 5u);
}

TEST(TranscriptFile, FindsEachCommandsExchangeInTheSessionsOrder) {
    qxsim::Transcript transcript;
    qxsim::FileError error;
    ASSERT_TRUE(qxsim::ReadTranscript(kTranscript, "t.json", &transcript, &error)) << error.Message();
    // Match returns a pointer into the transcript's own list of exchanges, as the subtraction
    // below relies on, so the transcript has to outlive the results.
    qxsim::TranscriptCursor cursor(transcript);
    struct Row {
        const char* line;
        int exchange;  // -1: none
    };
    // The search goes forward from the last match and falls back to earlier exchanges when nothing
    // lies ahead. The lines carry no CR, although the recorded commands end in one. The text must
    // match exactly: "r Width " with a blank at its end is a different command and finds nothing.
    const Row rows[] = {
        {"r Width", 2},               // ahead of the place of the last match
        {"r Width", 3},               // the next one
        {"r Width", 3},               // none ahead: the last one before
        {"r DeviceSerialNumber", 0},  // behind: a poll at another moment
        {"w Width 800", 1},
        {"r Height", -1},
        {"r Width ", -1},
    };
    for (const Row& row : rows) {
        const qxsim::TranscriptExchange* e = cursor.Match(row.line);
        EXPECT_EQ(e == nullptr ? -1 : static_cast<int>(e - transcript.exchanges.data()), row.exchange) << row.line;
    }
}

// A link monitor's polls come at other moments in a replay than in the
// session: a poll heard where the session had none must not move the place
// past the exchanges between, and a poll the session's program left
// unanswered (it closed at once) must not make the poll's answer count as
// one that changed.
TEST(TranscriptFile, PollsAtOtherMomentsKeepTheSessionsPlace) {
    // Exchanges 0 and 2 ask for the serial number and get the same answer, 1 and 3 ask for the
    // user ID and get different ones, and 4 is a poll without an answer. The place in the session
    // matters only for the user ID.
    const char text[] = R"({
  "format": "1.0",
  "rate": 115200,
  "exchanges": [
    {"at_ms": 0, "sent": "r DeviceSerialNumber\r", "answer": [{"after_ms": 1, "bytes": "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:SN1.\r\n"}]},
    {"at_ms": 10, "sent": "r DeviceUserID\r", "answer": [{"after_ms": 1, "bytes": "r DeviceUserID\r\nSuccess!\r\nValue DeviceUserID:before.\r\n"}]},
    {"at_ms": 20, "sent": "r DeviceSerialNumber\r", "answer": [{"after_ms": 1, "bytes": "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:SN1.\r\n"}]},
    {"at_ms": 30, "sent": "r DeviceUserID\r", "answer": [{"after_ms": 1, "bytes": "r DeviceUserID\r\nSuccess!\r\nValue DeviceUserID:after.\r\n"}]},
    {"at_ms": 40, "sent": "r DeviceSerialNumber\r", "answer": []}
  ]
})";
    qxsim::Transcript transcript;
    qxsim::FileError error;
    ASSERT_TRUE(qxsim::ReadTranscript(text, "t.json", &transcript, &error)) << error.Message();
    qxsim::TranscriptCursor cursor(transcript);
    // The second poll gets exchange 0 again, not 2, because the answers are equal; moving to 2
    // would pass exchange 1, and the user ID would read "after" too early. For the last poll only
    // the unanswered exchange 4 lies ahead, and the cursor returns to 0, which has an answer.
    const struct {
        const char* line;
        int exchange;
    } rows[] = {
        {"r DeviceSerialNumber", 0},                               // the session's first read
        {"r DeviceSerialNumber", 0},                               // a poll the session did not have here
        {"r DeviceUserID", 1},                                     // still the first one
        {"r DeviceUserID", 3},       {"r DeviceSerialNumber", 0},  // answered, not the one left unanswered
    };
    for (const auto& row : rows) {
        const qxsim::TranscriptExchange* e = cursor.Match(row.line);
        // This one stops the test, since the next line computes with the pointer.
        ASSERT_NE(e, nullptr) << row.line;
        EXPECT_EQ(static_cast<int>(e - transcript.exchanges.data()), row.exchange) << row.line;
    }
}

// ---- qxserial-sim on a pseudo-terminal.

class ReplayPty : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
        // A skip here keeps the test body from running, but TearDown still runs; m_host is -1 then
        // and nothing is closed.
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_FALSE(m_dir.Path().empty());
        m_profile = m_dir.Write("cam.json", kProfile);
        m_transcript = m_dir.Write("session.json", kTranscript);
    }
    void TearDown() override {
        if (m_host >= 0) close(m_host);
    }
    void Begin(const std::vector<std::string>& args, speed_t rate) {
        // Start gives an empty string on success and the reason otherwise. The terminal's path is
        // known only once the program runs, so the host side is opened after it, at a rate the
        // caller has to match to the camera's.
        ASSERT_EQ(m_program.Start(args), "");
        m_host = OpenHost(m_program.SlavePath(), rate);
        ASSERT_GE(m_host, 0) << m_program.SlavePath() << ": " << strerror(errno);
    }

    TempDir m_dir;
    std::string m_profile, m_transcript;
    // Declared after m_dir and so destroyed before it: the program object is gone by the time the
    // folder with its files is removed.
    qxtest::SimProgram m_program{QX_SIM_PROGRAM};
    int m_host = -1;
};

TEST_F(ReplayPty, ServesTheRecordedCamera) {
    // At a tenth of the recorded times the test is quick but still goes through the delays, which
    // --no-timing would leave out.
    Begin({"--profile", m_profile, "--time-scale", "0.1"}, B9600);
    EXPECT_EQ(Visible(PtyExchange(m_host, "r DeviceModelName\r", ".\r\n")),
              Visible("r DeviceModelName\r\nOK!\r\nValue DeviceModelName:ACME-9.\r\n"));
    // The last argument is the ending that completes the exchange. A refusal of two lines already
    // has "!\r\n" after "Failed!", so waiting for that would leave the error line behind to be
    // taken for part of the next answer.
    EXPECT_EQ(Visible(PtyExchange(m_host, "r Secret\r", ".\r\n")),
              Visible("r Secret\r\nFailed!\r\nError Secret:denied.\r\n"));
    EXPECT_EQ(Visible(PtyExchange(m_host, "w Gain 9\r", "!\r\n")), Visible("w Gain 9\r\nDone!\r\n"));
    EXPECT_EQ(Visible(PtyExchange(m_host, "r Gain\r", ".\r\n")), Visible("r Gain\r\nSuccess!\r\nFloat Gain:9.\r\n"));
    // The baud command moves the recorded camera as it moves the built-in one.
    EXPECT_EQ(Visible(PtyExchange(m_host, "setbaud 1 19200\r", "!\r\n")), Visible("setbaud 1 19200\r\nOK!\r\n"));
    // The camera changes its rate after answering, and the host's terminal has to follow before
    // the next command, in both directions. The answer to r Width then shows that the two sides
    // agree again.
    struct termios t;
    ASSERT_EQ(tcgetattr(m_host, &t), 0);
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    ASSERT_EQ(tcsetattr(m_host, TCSANOW, &t), 0);
    EXPECT_EQ(Visible(PtyExchange(m_host, "r Width\r", ".\r\n")), Visible("r Width\r\nOK!\r\nValue Width:2448.\r\n"));
    // The count covers the baud command too: two reads, the write, the read of Gain, setbaud and
    // the read of Width make 6.
    EXPECT_EQ(m_program.Send("status"), "plugged=1 rate=19200 host_rate=19200 commands=6");
    EXPECT_EQ(m_program.Line(), "ok");
    EXPECT_EQ(m_program.Stop(), 0);
}

TEST_F(ReplayPty, RefusesABadProfileBeforeTheCameraStarts) {
    // The first match is Width's entry, since the identity keys before it are not writable. A
    // number in place of true or false is a wrong type, not a loose form of true.
    std::string bad = m_dir.Write("bad.json", Edit(kProfile, "\"writable\": true}", "\"writable\": 1}"));
    EXPECT_NE(m_program.Start({"--profile", bad}), "");
    // Stop returns the status as waitpid gives it, so the exit code has to be taken out of it.
    // Where other tests compare it with 0, that means a normal exit with code 0.
    int status = m_program.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(ReplayPty, ReplaysATranscriptAndReportsWhatItLacks) {
    std::string unmatched = m_dir.Path() + "/unmatched.json";
    // No profile is given, so commands the transcript lacks go to the built-in camera, which is
    // where the height of 1200 below comes from.
    Begin({"--transcript", m_transcript, "--unmatched", unmatched}, B115200);
    // Recorded answers, in their recorded pieces: not the built-in camera's.
    EXPECT_EQ(Visible(PtyExchange(m_host, "r DeviceSerialNumber\r", ".\r\n")),
              Visible("r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:TAPE-1.\r\n"));
    EXPECT_EQ(Visible(PtyExchange(m_host, "w Width 800\r", "!\r\n")), Visible("w Width 800\r\nOK!\r\n"));
    EXPECT_EQ(Visible(PtyExchange(m_host, "r Width\r", ".\r\n")),
              Visible("r Width\r\nSuccess!\r\nValue Width:800.\r\n"));
    // A changed application: commands the session did not have are answered
    // by the camera, whose keys followed the session's write.
    EXPECT_EQ(Visible(PtyExchange(m_host, "r Height\r", ".\r\n")),
              Visible("r Height\r\nSuccess!\r\nValue Height:1200.\r\n"));
    // The session wrote 800 but not 640, and the whole command has to match, so this write counts
    // as unmatched although the key is known.
    EXPECT_EQ(Visible(PtyExchange(m_host, "w Width 640\r", "!\r\n")), Visible("w Width 640\r\nOK!\r\n"));

    EXPECT_EQ(m_program.Send("unmatched"),
              "transcript " + m_transcript + ": 3 commands answered from it, 2 unmatched:");
    EXPECT_EQ(m_program.Line(), "  r Height");
    EXPECT_EQ(m_program.Line(), "  w Width 640");
    EXPECT_EQ(m_program.Line(), "ok");
    EXPECT_EQ(m_program.Stop(), 0);

    qxsim::Transcript report;
    qxsim::FileError error;
    // The report is read after the program has ended. It has the format of a transcript, so the
    // ordinary reader takes it, and it holds the answers the camera gave along with the commands.
    ASSERT_TRUE(qxsim::LoadTranscript(unmatched, &report, &error)) << error.Message();
    ASSERT_EQ(report.exchanges.size(), 2u);
    EXPECT_EQ(report.exchanges[0].sent, "r Height\r");
    ASSERT_EQ(report.exchanges[0].answer.size(), 1u);
    EXPECT_EQ(report.exchanges[0].answer[0].bytes, "r Height\r\nSuccess!\r\nValue Height:1200.\r\n");
    EXPECT_EQ(report.exchanges[1].sent, "w Width 640\r");
}

// --strict: a command the session did not have is refused as a camera
// refuses a command it does not know, changes nothing, and fails the run
// with the list on standard error; the session as recorded passes.
TEST_F(ReplayPty, AStrictReplayRefusesWhatTheSessionLacksAndFails) {
    struct Exchange {
        const char* command;
        const char* answer;
    };
    // A row is a whole run of the program, because the exit code and the list on standard error
    // exist only at its end.
    struct Row {
        const char* name;
        std::vector<Exchange> exchanges;
        int exitCode;
        std::vector<std::string> errLines;  // what standard error must hold, in order
    };
    const std::string report = "qxserial-sim: transcript " + m_transcript + ": ";
    const Row rows[] = {
        {"the session as recorded",
         {{"r DeviceSerialNumber\r", "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:TAPE-1.\r\n"},
          {"w Width 800\r", "w Width 800\r\nOK!\r\n"}},
         0,
         {report + "2 commands answered from it, 0 unmatched"}},
        {"a changed application",
         {{"r DeviceSerialNumber\r", "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:TAPE-1.\r\n"},
          {"r Height\r", "r Height\r\nFailed!\r\n"},
          {"setbaud 1 19200\r", "setbaud 1 19200\r\nFailed!\r\n"},
          {"w Width 800\r", "w Width 800\r\nOK!\r\n"}},
         1,
         {report + "2 commands answered from it, 2 unmatched:", "qxserial-sim:   r Height",
          "qxserial-sim:   setbaud 1 19200",
          "qxserial-sim: --strict: 2 commands the transcript does not have were refused: the replay fails"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string err = m_dir.Path() + "/err.txt";
        // The shell is there only to send standard error to a file. In the command below, $0 is
        // the simulator and $@ its options, and exec puts the simulator in the shell's place, so
        // the process being stopped and the exit status are the simulator's own.
        qxtest::SimProgram program("/bin/sh");
        ASSERT_EQ(program.Start({"-c", "exec \"$0\" \"$@\" 2>" + err, QX_SIM_PROGRAM, "--transcript", m_transcript,
                                 "--strict", "--no-timing"}),
                  "");
        int host = OpenHost(program.SlavePath(), B115200);
        ASSERT_GE(host, 0) << strerror(errno);
        for (const Exchange& e : row.exchanges) {
            const std::string answer = e.answer;
            // The last three characters of the expected answer serve as the ending to wait for:
            // "!\r\n" for a bare status word, ".\r\n" for an answer with a value. Refused commands
            // are answered as well, so they need no waiting time of their own.
            EXPECT_EQ(Visible(PtyExchange(host, e.command, answer.substr(answer.size() - 3))), Visible(answer))
                << e.command;
        }
        // The refused setbaud left the camera at its rate.
        EXPECT_EQ(program.Send("status"),
                  "plugged=1 rate=115200 host_rate=115200 commands=" + std::to_string(row.exchanges.size()));
        EXPECT_EQ(program.Line(), "ok");
        close(host);
        const int status = program.Stop();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // Refused commands do not stop the replay: the write after them is still answered from the
        // session, and the failure shows only in the exit code.
        EXPECT_EQ(WEXITSTATUS(status), row.exitCode);
        std::istringstream lines(ReadFile(err));
        std::vector<std::string> got;
        for (std::string line; std::getline(lines, line);) got.push_back(line);
        // The whole list is compared, so an extra line on standard error fails the test just as a
        // missing one does.
        EXPECT_EQ(got, row.errLines);
    }
    // Strict is for a transcript.
    EXPECT_NE(m_program.Start({"--strict"}), "");
    const int status = m_program.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Code 2 stands for arguments or files with which the program will not start, as for the bad
    // profile above; 1 is kept for a strict replay that ran and failed.
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(ReplayPty, AnEmptyReportWhenTheSessionIsTheSame) {
    // With both files given, the transcript answers first and the profile only describes the
    // camera behind it. The serial number read is therefore TAPE-1 and not AC-77, and the host
    // opens at the session's 115200, not at the profile's 9600.
    Begin({"--transcript", m_transcript, "--profile", m_profile, "--no-timing"}, B115200);
    EXPECT_EQ(Visible(PtyExchange(m_host, "r DeviceSerialNumber\r", ".\r\n")),
              Visible("r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:TAPE-1.\r\n"));
    // A command the camera leaves unanswered in the session stays silent.
    EXPECT_EQ(PtyExchange(m_host, "r Quiet\r", ".\r\n", 300), "");
    // The silent command counts as answered from the transcript: the session had it, and its
    // silence is what was recorded.
    EXPECT_EQ(m_program.Send("unmatched"), "transcript " + m_transcript + ": 2 commands answered from it, 0 unmatched");
    EXPECT_EQ(m_program.Line(), "ok");
    EXPECT_EQ(m_program.Stop(), 0);
}

}  // namespace
