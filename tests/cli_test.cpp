// Tests of qxserial. The text helpers and the port listing are tested
// directly; everything else runs the program as a field engineer would and
// reads its exit code, standard output and standard error. Cameras are the
// in-process virtual camera (sim:NAME, one name per test) and, where the
// program qxserial-sim is built, a virtual camera on a pseudo-terminal, which
// outlives one qxserial run and so shows what a write left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "net_support.h"
#include "os.h"
#include "qxport_transport.h"
#include "status_names.h"
#include "support/child_process.h"
#include "support/network_errors.h"

#ifndef QX_CLI_PROGRAM
#error "QX_CLI_PROGRAM must name the qxserial program"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since start, for the generous bounds of the few waits a fix cut
// from tens of seconds to one.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---------------------------------------------------------------- processes

using Process = qxtest::ChildProcess;
using qxtest::Result;
using qxtest::Show;

// With stderrOnTerminal the program's standard error is a pseudo-terminal.
Result RunCli(const std::vector<std::string>& args, bool stderrOnTerminal = false) {
    // The other ChildOptions keep their defaults, so the program runs in this process's
    // environment. ScopedEnv and CommaLocale rely on that: they call setenv here, and have to be
    // alive at the moment of the call to reach the program.
    qxtest::ChildOptions options;
    options.stderrOnTerminal = stderrOnTerminal;
    return qxtest::Run(QX_CLI_PROGRAM, args, options);
}

// A plain search that heeds upper and lower case. An empty needle is found in every text, so an
// empty part in a table row would pass without checking anything.
bool Contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// ---------------------------------------------------------------- JSON

// Just enough JSON to check the tool's output: the text must be exactly one
// value. \u escapes become the code point's UTF-8 bytes, and the lone
// surrogates \uDC80..\uDCFF the byte they stand for, as the tool writes
// bytes that are not UTF-8. Python's json checks the same output below.
struct Json {
    // One kind for each form of JSON value; it tells which of the fields below was filled. Value
    // reads true and false as one kind, with the word itself kept in boolean.
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    // The default doubles as the result for null: Value returns on that word without touching
    // *out. An item or member therefore has to be parsed into a fresh Json, as Array and Object
    // do, or it would keep the kind of an earlier value.
    Kind kind = Kind::kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    // A Json holds further Jsons by value. std::vector may be declared for a type that is not
    // complete yet since C++17, which is what lets the struct contain itself without pointers.
    std::vector<Json> items;
    // Pairs in a vector rather than a map keep the members in the order of the text, and a name
    // written twice is kept twice; Get then finds the first of the two.
    std::vector<std::pair<std::string, Json>> members;

    // Null when there is no such member. A value that is not an object has no members, so asking
    // it gives null as well, and At can walk on without looking at the kind. The pointer leads
    // into this Json and ends with it.
    const Json* Get(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

// A recursive descent over one text with a single cursor, m_i. Each method starts with the cursor
// on the first character of its construct and leaves it just behind the last one. After a failure
// neither the cursor nor *out is put back, so a parser serves for one document and what it filled
// by then is of no use.
class JsonParser {
public:
    // Keeps a reference and copies nothing, so the text has to outlive the parser. ParsesAsJson
    // meets this even for a temporary argument, which lives until the end of the calling
    // expression.
    explicit JsonParser(const std::string& text) : m_s(text) {}
    // Blanks may follow the value, anything else may not. With "{}" and a line end the cursor goes
    // from 2 to 3, the size, and the text passes; with a second "{}" after that the size is 5 and
    // it fails. That is how a command that prints two objects where one is due gets caught.
    bool ParseDocument(Json* out) {
        if (!Value(out)) return false;
        Blank();
        return m_i == m_s.size();
    }

private:
    void Blank() {
        while (m_i < m_s.size() && std::strchr(" \t\r\n", m_s[m_i]) != nullptr) ++m_i;
    }
    // Moves the cursor on a match only, so Value can try one word after another from the same
    // place. compare() stops at the end of the text, so a word cut short ("tru") is simply
    // unequal. What follows the word is left to the caller: in "truex" the cursor stops at 4 of 5
    // and ParseDocument refuses.
    bool Literal(const char* word) {
        const size_t n = std::strlen(word);
        if (m_s.compare(m_i, n, word) != 0) return false;
        m_i += n;
        return true;
    }
    // Chooses by the first character after blanks. Brackets, quotes and the three words are told
    // apart first; whatever is left has to be a number, so an unknown word or a stray bracket ends
    // as a failed number.
    bool Value(Json* out) {
        Blank();
        if (m_i >= m_s.size()) return false;
        const char c = m_s[m_i];
        if (c == '{') return Object(out);
        if (c == '[') return Array(out);
        if (c == '"') {
            out->kind = Json::Kind::kString;
            return String(&out->text);
        }
        if (Literal("true") || Literal("false")) {
            out->kind = Json::Kind::kBool;
            // The word has been passed already, so its last two letters tell which it was: "true"
            // ends in "ue", "false" in "se".
            out->boolean = m_s[m_i - 1] == 'e' && m_s[m_i - 2] == 'u';
            return true;
        }
        if (Literal("null")) return true;
        // strtod needs a terminated text, which c_str() gives, and it reads the decimal mark of
        // this process's locale. Under the "C" locale that is the full stop of JSON; while a
        // CommaLocale is alive it is not, so numbers must not be checked through this parser then.
        const char* begin = m_s.c_str() + m_i;
        char* end = nullptr;
        out->number = std::strtod(begin, &end);
        // strtod takes more than JSON does: a plus sign, ".5", "inf" and "nan" would all pass it.
        // Asking for a minus or a digit as the first character refuses those, and end == begin
        // refuses text that is no number at all.
        if (end == begin || !(c == '-' || (c >= '0' && c <= '9'))) return false;
        out->kind = Json::Kind::kNumber;
        m_i += static_cast<size_t>(end - begin);
        return true;
    }
    // Starts on the opening quote, which the callers have checked, and ends behind the closing
    // one. The bytes are appended to *out, so the string handed in has to be empty. Bytes from
    // 0x80 up are copied as they are, which is how UTF-8 in the output comes through unchanged.
    bool String(std::string* out) {
        ++m_i;  // opening quote
        while (m_i < m_s.size()) {
            const unsigned char c = static_cast<unsigned char>(m_s[m_i++]);
            if (c == '"') return true;
            // JSON demands that control characters below 0x20 are escaped inside a string.
            // Refusing a bare one makes every test that parses output also a test that the tool
            // escaped them.
            if (c < 0x20) return false;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            // A backslash as the last character has no letter to go with it; without this check
            // the next line would read past the last character of the text.
            if (m_i >= m_s.size()) return false;
            const char e = m_s[m_i++];
            // strchr also finds the terminator of its list, so a NUL after the backslash would
            // give a pointer one past the last letter. The second condition below sends that case
            // to the refusal of unknown escapes.
            const char* simple = std::strchr("\"\\/bfnrt", e);
            if (simple != nullptr && e != '\0') {
                // In the same order as the letters searched above, because the position in the one
                // list is the index in the other: n stands at 5 there, and the byte at 5 here is
                // the line feed.
                static const char kBytes[] = "\"\\/\b\f\n\r\t";
                *out += kBytes[simple - "\"\\/bfnrt"];
            } else if (e == 'u' && m_i + 4 <= m_s.size()) {
                const unsigned long cp = std::strtoul(m_s.substr(m_i, 4).c_str(), nullptr, 16);
                m_i += 4;
                if (cp >= 0xDC80 && cp <= 0xDCFF) {
                    *out += static_cast<char>(cp - 0xDC00);
                } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                    return false;  // the tool never writes other surrogates
                } else if (cp < 0x80) {
                    *out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    *out += static_cast<char>(0xC0 | (cp >> 6));
                    *out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    *out += static_cast<char>(0xE0 | (cp >> 12));
                    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    *out += static_cast<char>(0x80 | (cp & 0x3F));
                }
            } else {
                return false;
            }
        }
        // The text ended before the closing quote, as in output that was cut short.
        return false;
    }
    // Starts on the opening bracket, which Value has seen. Each round reads a value, then needs
    // either the closing bracket or a comma; the text running out in between is a failure.
    bool Array(Json* out) {
        out->kind = Json::Kind::kArray;
        ++m_i;
        Blank();
        // The empty array needs its own way out, because the loop wants a value first. For the
        // same reason "[1,]" is refused: after the comma Value meets the bracket and finds no
        // number there. The comma operator steps over the bracket and then returns true.
        if (m_i < m_s.size() && m_s[m_i] == ']') return ++m_i, true;
        for (;;) {
            // Fresh in each round: Value leaves a null's kind as it finds it, and String appends
            // to the text it is given.
            Json item;
            if (!Value(&item)) return false;
            out->items.push_back(item);
            Blank();
            if (m_i >= m_s.size()) return false;
            if (m_s[m_i] == ']') return ++m_i, true;
            // Looks at the character and steps over it in one go. The closing bracket was ruled
            // out above, so anything but a comma here means two values without one between them.
            if (m_s[m_i++] != ',') return false;
        }
    }
    // Built like Array, with a quoted name and a colon in front of each value. A trailing comma is
    // refused here too, as the next round wants the quote of a name and meets the brace.
    bool Object(Json* out) {
        out->kind = Json::Kind::kObject;
        ++m_i;
        Blank();
        if (m_i < m_s.size() && m_s[m_i] == '}') return ++m_i, true;
        for (;;) {
            Blank();
            std::string key;
            // The order of the three conditions matters: first that there is a character, then
            // that it is a quote, then String, which steps over the quote without looking at it.
            if (m_i >= m_s.size() || m_s[m_i] != '"' || !String(&key)) return false;
            Blank();
            if (m_i >= m_s.size() || m_s[m_i++] != ':') return false;
            Json value;
            if (!Value(&value)) return false;
            out->members.emplace_back(key, value);
            Blank();
            if (m_i >= m_s.size()) return false;
            if (m_s[m_i] == '}') return ++m_i, true;
            if (m_s[m_i++] != ',') return false;
        }
    }

    // The caller's text, not a copy.
    const std::string& m_s;
    // The next character to read. It can equal the size of the text, so each place that indexes
    // m_s compares it first.
    size_t m_i = 0;
};

::testing::AssertionResult ParsesAsJson(const std::string& text, Json* out) {
    // Gives an AssertionResult and no bool, so a failing test prints the text that was no JSON.
    // Most callers go on to dereference members of *out, which is why they use ASSERT_TRUE: after
    // a failure *out holds whatever was read up to there.
    JsonParser parser(text);
    if (parser.ParseDocument(out)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not one JSON value: " << text;
}

// The member at a dotted path ("error.name"), or null.
const Json* At(const Json& root, const std::string& path) {
    // Takes one name per round. For "error.name" the first dot is at 5, so Get("error") comes
    // first and pos becomes 6; no further dot is found, Get("name") follows and the loop ends. A
    // missing step makes node null and ends the loop as well. Names are looked up in objects only,
    // so a path through an array leads to null.
    const Json* node = &root;
    size_t pos = 0;
    while (node != nullptr && pos <= path.size()) {
        const size_t dot = path.find('.', pos);
        node = node->Get(path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return node;
}

// ---------------------------------------------------------------- Python's json

// The Python that reads the tool's JSON: the system's, where there is one.
std::string PythonProgram() {
    // Empty when it is absent or may not be executed, which the callers take as a reason to skip
    // their Python checks.
    if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return "";
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in: from a
// helper it would leave the helper only, and the test would run on without Python. The do-while
// makes it one statement that takes a semicolon.
#define REQUIRE_PYTHON()                                                                     \
    do {                                                                                     \
        if (PythonProgram().empty()) GTEST_SKIP() << "no /usr/bin/python3 to read the JSON"; \
    } while (0)

// Reads text with Python's json.loads and prints one line per dotted path
// ("error.name", "ports.0.path"): "s HEX" for a string (its bytes through
// the surrogateescape handler, in hex), "j JSON" for any other value,
// "missing" when the path leads nowhere. With --lines every line of text is
// a document; the paths are looked up in each. A text that is not JSON makes
// Python fail, and the answer is empty.
const char kPythonJsonScript[] = R"PY(
import json, sys
args = sys.argv[1:]
lines = bool(args) and args[0] == "--lines"
if lines:
    args = args[1:]
data = sys.stdin.buffer.read()
docs = [json.loads(l) for l in data.split(b"\n") if l] if lines else [json.loads(data)]
for doc in docs:
    for path in args:
        v = doc
        try:
            for k in path.split("."):
                v = v[int(k)] if isinstance(v, list) else v[k]
        except (KeyError, IndexError, TypeError, ValueError):
            print("missing")
            continue
        if isinstance(v, str):
            print("s " + v.encode("utf-8", "surrogateescape").hex())
        else:
            print("j " + json.dumps(v))
print("done")
)PY";

// Two lower-case digits a byte without separators, the form Python's bytes.hex() prints, so the
// two can be compared as text.
std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    // The unsigned type matters: as a negative char the byte 0x80 would be widened to ffffff80,
    // and the three-byte buffer would keep "ff" of it.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Python's answer for text and paths, one entry per line; empty when
// Python could not read the text as JSON (its error goes to *error).
std::vector<std::string> PythonRead(const std::string& text, const std::vector<std::string>& paths, std::string* error,
                                    bool lines = false) {
    // With -c the words after the script become sys.argv[1:], so --lines has to come before the
    // paths: the script looks for it in the first place only.
    std::vector<std::string> args = {"-c", kPythonJsonScript};
    if (lines) args.push_back("--lines");
    args.insert(args.end(), paths.begin(), paths.end());
    Process py(PythonProgram(), args);
    // No Python, or none that starts, gives the empty answer that a refused text gives; *error is
    // left as it was in this case.
    if (!py.Started()) return {};
    // The script reads its input to the end before it parses, so the input has to be closed after
    // the text. Left open, Python would wait for more and Finish would wait for Python.
    py.Send(text);
    py.CloseInput();
    const int code = py.Finish();
    *error = py.Err();
    std::vector<std::string> out;
    size_t pos = 0;
    // Takes the lines that end in a line feed; a last piece without one is dropped.
    for (size_t end; (end = py.Out().find('\n', pos)) != std::string::npos; pos = end + 1)
        out.push_back(py.Out().substr(pos, end - pos));
    // "done" is the script's last line, so its absence shows an answer that broke off. Any such
    // doubt gives an empty answer rather than a short one, and callers that compare the size or
    // the whole list then fail with Python's message.
    if (code != 0 || out.empty() || out.back() != "done") return {};
    out.pop_back();
    return out;
}

// The line the script prints for a string with these bytes, for example "s 6f6b" for "ok".
// Comparing in hex keeps control characters and broken UTF-8 readable in a failure.
std::string PyString(const std::string& bytes) { return "s " + Hex(bytes); }

// ---------------------------------------------------------------- a camera on a pseudo-terminal

// qxserial-sim serving a camera on a pseudo-terminal, reached through a
// symbolic link the test owns, as /dev/serial/by-id names lead to devices.
// A replug makes a new terminal; the link is moved to it.
class PtyCamera {
public:
    // Each step needs the one before: the folder, the program, its first output line, which is the
    // terminal's path, and the link to it. If one fails, m_sim stays or becomes null, and Ready()
    // reports that there is no camera, so the test can skip.
    explicit PtyCamera(const std::vector<std::string>& args) {
#ifdef QX_SIM_PROGRAM
        // An array and not a pointer to a literal, since mkdtemp writes the name it chose over the
        // six X.
        char dir[] = "/tmp/qxcli-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        m_dir = dir;
        m_link = m_dir + "/camera";
        m_sim.reset(new Process(QX_SIM_PROGRAM, args));
        std::string path;
        if (!m_sim->Started() || !m_sim->NextLine(&path) || !Relink(path)) m_sim.reset();
#else
        (void)args;
#endif
    }
    ~PtyCamera() {
        // Closing its input is the request to end that the program gets from here; Finish comes
        // after it, or there would be nothing to make the program stop.
        if (m_sim) {
            m_sim->CloseInput();
            m_sim->Finish();
        }
        // The link goes before the folder, as rmdir takes an empty folder only. The link may be
        // gone already after an unplug, which unlink merely reports.
        if (!m_link.empty()) unlink(m_link.c_str());
        if (!m_dir.empty()) rmdir(m_dir.c_str());
    }

    bool Ready() const { return m_sim != nullptr; }
    // The link's path and not the terminal's, so a test can go on using the same name after a
    // replug has given the camera another terminal.
    const std::string& Port() const { return m_link; }

    // Sends one control line; true when the program acknowledged it. An
    // unplug removes the link, as udev removes a by-id name: the terminal's
    // number is free again and another program's next terminal may get it,
    // so a link left behind would lead a reopen to somebody else's camera.
    bool Control(const std::string& line) {
        // Needs Ready(): the pointer is used unchecked. The lines up to the acknowledgement are
        // all read here, so that the reply to one control line cannot be taken for the reply to
        // the next.
        m_sim->Send(line);
        std::string reply;
        while (m_sim->NextLine(&reply)) {
            if (reply == "ok") {
                if (line == "unplug") unlink(m_link.c_str());
                return true;
            }
            if (reply.compare(0, 6, "error:") == 0) return false;
            if (reply.compare(0, 5, "/dev/") == 0 && !Relink(reply)) return false;  // replug: the new terminal
        }
        // The program's output ended without an "ok", so the order was not confirmed.
        return false;
    }

private:
    bool Relink(const std::string& path) {
        // symlink refuses a name that exists, so an old link has to go first. On the first call
        // there is none, and the failure of unlink is of no interest.
        unlink(m_link.c_str());
        return symlink(path.c_str(), m_link.c_str()) == 0;
    }

    // Both stay empty until the folder is made, which tells the destructor what there is to
    // remove.
    std::string m_dir, m_link;
    // Null means that there is no camera to use, whatever the reason.
    std::unique_ptr<Process> m_sim;
};

// Skips the calling test, so it has to stand in the test's own body, before the first use of
// Port() or Control().
#define REQUIRE_PTY_CAMERA(cam)                                                                           \
    do {                                                                                                  \
        if (!(cam).Ready()) GTEST_SKIP() << "qxserial-sim is not built or no pseudo-terminal can be had"; \
    } while (0)

// ================================================================ text helpers

TEST(CliText, EscapesBecomeBytes) {
    // The row \101\0101 shows the limit of three octal digits: \101 is 65, the letter A, then \010
    // is 8, and the last 1 stays text. In the expected value the literal is split before that 1,
    // since a C++ \x escape takes as many hex digits as follow it.
    const struct {
        const char* text;
        // A std::string and not a const char*, because one row expects a NUL byte, at which a C
        // string would end.
        std::string bytes;
    } rows[] = {
        {"r Width\\r", "r Width\r"},
        {"a\\r\\n\\t\\\\b", "a\r\n\t\\b"},
        {"\\x41\\x4a\\x4A", "AJJ"},
        {"\\x7z", "\x07z"},
        {"\\x414", "A4"},  // at most two hex digits
        {"\\0", std::string(1, '\0')},
        {"\\101\\0101",
         "A\x08"
         "1"},  // at most three octal digits
        {"\\\"\\'\\a\\b\\e\\f\\v", "\"'\a\b\x1b\f\v"},
        {"no escapes", "no escapes"},
        {"", ""},
    };
    for (const auto& row : rows) {
        std::string bytes, error;
        EXPECT_TRUE(qxcli::ParseEscapes(row.text, &bytes, &error)) << row.text << ": " << error;
        EXPECT_EQ(bytes, row.bytes) << row.text;
    }
}

TEST(CliText, MalformedEscapesAreRefusedWithTheirPosition) {
    const struct {
        const char* text;
        const char* error;
    } rows[] = {
        {"abc\\", "lone backslash"},
        {"ab\\xZ", "\\x at position 3"},
        {"\\q", "unknown escape \\q at position 1"},
        {"r\\777", "larger than \\377"},
    };
    for (const auto& row : rows) {
        // The output starts with a known word so that the last check can show that a refused text
        // leaves it alone. Positions in the messages count from 1: in ab\xZ the backslash is the
        // third character.
        std::string bytes = "untouched", error;
        EXPECT_FALSE(qxcli::ParseEscapes(row.text, &bytes, &error)) << row.text;
        EXPECT_TRUE(Contains(error, row.error)) << row.text << ": " << error;
        EXPECT_EQ(bytes, "untouched");
    }
}

TEST(CliText, VisibleEscapesShowControlBytes) {
    const struct {
        // The row that starts with a NUL gives its length of 5, without which the string would be
        // built empty.
        std::string bytes;
        const char* shown;
    } rows[] = {
        {"OK!\r\n", "OK!\\r\\n"},
        {"a\tb\\c", "a\\tb\\\\c"},
        {std::string("\x00\x01\x7f\x80\xff", 5), "\\x00\\x01\\x7F\\x80\\xFF"},
        {"Value Width:1920.", "Value Width:1920."},
    };
    for (const auto& row : rows) EXPECT_EQ(qxcli::VisibleEscapes(row.bytes), row.shown);
}

TEST(CliText, VisibleEscapesReadBackAsTheSameBytes) {
    std::string every;
    // Counted with an int: an unsigned char would wrap from 255 to 0 and the loop would not end.
    // Each of the 256 byte values takes part once, so the two functions are shown to undo each
    // other for every single byte.
    for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
    std::string back, error;
    ASSERT_TRUE(qxcli::ParseEscapes(qxcli::VisibleEscapes(every), &back, &error)) << error;
    EXPECT_EQ(back, every);
}

TEST(CliText, IntegersAreDecimalOrHex) {
    // A leading zero does not mean octal: 010 is 10, not 8. The two limits of int32_t pass and the
    // first number above them is refused. A blank in front and anything after the digits are
    // refused, which strtol would let through.
    const struct {
        const char* text;
        bool ok;
        int32_t value;
    } rows[] = {
        {"1280", true, 1280},
        {"-5", true, -5},
        {"0x10", true, 16},
        {"010", true, 10},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"12a", false, 0},
        {"", false, 0},
        {" 5", false, 0},
        {"1.5", false, 0},
    };
    for (const auto& row : rows) {
        int32_t value = 0;
        EXPECT_EQ(qxcli::ParseInt32(row.text, &value), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(value, row.value) << row.text;
        }
    }
    int rate = 0;
    EXPECT_TRUE(qxcli::ParsePositiveInt("9600", &rate));
    EXPECT_EQ(rate, 9600);
    // The plus sign is refused along with zero, negative numbers, trailing letters and an empty
    // text.
    for (const char* bad : {"0", "-9600", "+9600", "96k", ""}) EXPECT_FALSE(qxcli::ParsePositiveInt(bad, &rate)) << bad;
}

TEST(CliText, BooleansAndNumbers) {
    const struct {
        const char* text;
        bool ok;
        bool value;
    } bools[] = {{"1", true, true},   {"0", true, false},  {"TRUE", true, true}, {"off", true, false},
                 {"yes", true, true}, {"No", true, false}, {"2", false, false},  {"", false, false}};
    for (const auto& row : bools) {
        // Starts as the opposite of what is expected, so a parser that says yes without storing
        // anything fails the comparison below.
        bool value = !row.value;
        EXPECT_EQ(qxcli::ParseBoolText(row.text, &value), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(value, row.value) << row.text;
        }
    }
    // "inf", "nan", "0x1p3" and a leading blank are all numbers to strtod, so these rows show that
    // IsFloatText is stricter than the C library.
    const struct {
        const char* text;
        bool ok;
    } floats[] = {{"2500.5", true}, {"-3", true},     {"1e3", true},    {".5", true}, {"inf", false},
                  {"nan", false},   {"0x1p3", false}, {"1.2.3", false}, {"", false},  {" 1", false}};
    for (const auto& row : floats) EXPECT_EQ(qxcli::IsFloatText(row.text), row.ok) << row.text;
}

TEST(CliText, FloatsPrintShortAndExact) {
    // Short and exact at once: the text has to be the one expected and also read back as the same
    // float. 0.1f is not exactly one tenth, yet "0.1" leads back to it, so printing more digits
    // would add nothing. 16777216 is 2 to the 24th, up to which a float holds every whole number.
    const struct {
        float value;
        const char* text;
    } rows[] = {{1920.0f, "1920"}, {10000.0f, "10000"},       {2500.5f, "2500.5"}, {0.1f, "0.1"}, {42.5f, "42.5"},
                {-3.25f, "-3.25"}, {16777216.0f, "16777216"}, {1e-5f, "1e-05"},    {0.0f, "0"}};
    for (const auto& row : rows) {
        EXPECT_EQ(qxcli::FloatText(row.value), row.text);
        EXPECT_EQ(std::strtof(qxcli::FloatText(row.value).c_str(), nullptr), row.value) << row.text;
    }
}

// A locale whose decimal mark is a comma, made for the tests with localedef
// (once per test program). Empty, with the reason in *why, when none can be
// made here.
std::string CommaLocaleDir(std::string* why) {
    // Removed when the test program ends.
    static struct Made {
        // An empty reason means that the locale was made, or not yet tried; tried tells these two
        // apart.
        std::string dir, reason;
        bool tried = false;
        ~Made() {
            // The overload with an error_code reports a failure there instead of throwing it out
            // of a destructor.
            std::error_code ignored;
            if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        }
    } made;
    // A failure is remembered like a success, so localedef runs at most once in this process and
    // later callers get the same reason at once.
    if (!made.tried) {
        made.tried = true;
        char tmpl[] = "/tmp/qxcli-locale-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            made.reason = "cannot make a folder for the locale";
        } else {
            made.dir = tmpl;
            Process def("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", made.dir + "/de_DE.UTF-8"});
            // -2 stands for a program that did not start, so that the check below treats it like a
            // failed run.
            const int code = def.Started() ? def.Finish() : -2;
            if (code != 0)
                made.reason = "localedef cannot make de_DE.UTF-8 (is the locales package installed?): " + def.Err();
        }
    }
    *why = made.reason;
    // The folder to set as LOCPATH, or nothing when there is a reason against it.
    return made.reason.empty() ? made.dir : "";
}

// Sets LOCPATH and LC_ALL for the programs a test starts, and the locale of
// this process, for the life of the object.
class CommaLocale {
public:
    // False leaves the reason in *why for GTEST_SKIP. The object may be destroyed in either case,
    // as its destructor looks at what was done.
    bool Enter(std::string* why) {
        const std::string dir = CommaLocaleDir(why);
        if (dir.empty()) return false;
        // Set before setlocale, which on this platform looks in LOCPATH for the locale's files,
        // and inherited by the programs a test starts afterwards.
        setenv("LOCPATH", dir.c_str(), 1);
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        // Set before the locale is tried: if setlocale fails, the two variables are in place all
        // the same and the destructor still has to remove them.
        m_entered = true;
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr ||
            std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
            *why = "the de_DE.UTF-8 locale made with localedef does not load";
            return false;
        }
        return true;
    }
    ~CommaLocale() {
        if (!m_entered) return;
        // "C" is the locale a program starts in. Going back to it gives strtod and strtof their
        // full stop again, which the tests that follow in this process count on.
        std::setlocale(LC_ALL, "C");
        unsetenv("LC_ALL");
        unsetenv("LOCPATH");
    }

private:
    bool m_entered = false;
};

// Shows that the helpers do not follow the locale, by running them in one where the C library
// would want a comma and stop at the full stop.
TEST(CliText, NumbersIgnoreTheHostLocale) {
    CommaLocale locale;
    std::string why;
    if (!locale.Enter(&why)) GTEST_SKIP() << why;
    float f = 0;
    EXPECT_TRUE(qxcli::ParseFloatText("2500.5", &f));
    EXPECT_EQ(f, 2500.5f);
    EXPECT_TRUE(qxcli::ParseFloatText("+1e3", &f));
    EXPECT_EQ(f, 1000.0f);
    EXPECT_FALSE(qxcli::IsFloatText("2500,5")) << "the camera's numbers have a full stop";
    // The largest float is about 3.4e38, so this one is well formed and still refused.
    EXPECT_FALSE(qxcli::IsFloatText("1e39")) << "beyond a float";
    EXPECT_FALSE(qxcli::IsFloatText("+-1"));
    EXPECT_EQ(qxcli::FloatText(2500.5f), "2500.5");
    EXPECT_EQ(qxcli::FloatText(-0.125f), "-0.125");
    // 10000000000 is exactly a float: it is 1024 times 9765625, and the second factor fits into 24
    // bits. The digits printed are therefore all true ones.
    EXPECT_EQ(qxcli::FloatText(1e10f), "10000000000");  // plain digits for what people read
    EXPECT_EQ(qxcli::FloatText(1e30f), "1e+30");
    EXPECT_EQ(qxcli::FixedText(3.04, 1), "3.0");
    qxcli::JsonObject o;
    o.Float("v", 2500.5f);
    EXPECT_EQ(o.Render(), "{\"v\":2500.5}");
}

TEST(CliText, JsonStringsCarryEveryByte) {
    std::string every;
    for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
    Json parsed;
    ASSERT_TRUE(ParsesAsJson(qxcli::JsonQuote(every), &parsed));
    EXPECT_EQ(parsed.kind, Json::Kind::kString);
    EXPECT_EQ(parsed.text, every);

    qxcli::JsonObject inner;
    // JSON has no way to write NaN, so the member has to be there with the value null, which the
    // kind shows below.
    inner.Int("n", -7).Bool("b", true).Null("z").Float("nan", std::nanf(""));
    qxcli::JsonObject outer;
    outer.Str("s", "a\"b").Obj("o", inner).StrArr("list", {"x", "y"}).Arr("objects", {inner, inner});
    ASSERT_TRUE(ParsesAsJson(outer.Render(), &parsed));
    EXPECT_EQ(At(parsed, "s")->text, "a\"b");
    EXPECT_EQ(At(parsed, "o.n")->number, -7);
    EXPECT_TRUE(At(parsed, "o.b")->boolean);
    EXPECT_EQ(At(parsed, "o.nan")->kind, Json::Kind::kNull);
    EXPECT_EQ(At(parsed, "list")->items.size(), 2u);
    EXPECT_EQ(At(parsed, "objects")->items.size(), 2u);
}

// Text values as cameras and users hand them over: UTF-8 of every length,
// bytes that are not UTF-8 in each of its ways, and what JSON must escape.
const struct TextRow {
    const char* what;
    // No row holds a NUL, which could not be handed over in a command-line argument. Some literals
    // are split in two because a C++ \x escape takes every hex digit after it: \x01b would be read
    // as one escape.
    std::string bytes;
    bool cameraTakes = true;  // the camera refuses control characters in a text value
} kTextRows[] = {
    {"ascii", "line 3 left"},
    {"latin", "caf\xC3\xA9"},
    {"cjk", "\xE7\x9B\xB8\xE6\x9C\xBA"},
    {"emoji", "cam \xF0\x9F\x93\xB7"},
    {"stray bytes", "\xFF\xFE"},
    {"lone continuation", "a\x80z"},
    {"overlong slash", "\xC0\xAF"},
    {"overlong 3-byte", "\xE0\x80\xAF"},
    {"encoded surrogate", "\xED\xA0\x80"},
    {"above U+10FFFF", "\xF4\x90\x80\x80"},
    {"cut short", "ab\xE2\x82"},
    {"cut short at the end of 4", "\xF0\x9F\x93"},
    {"mixed", "caf\xC3\xA9\xFF!"},
    {"control",
     "a\x01"
     "b\x1F"
     "c\x7F",
     false},
    {"quotes and backslashes", "say \"hi\" C:\\dir\\"},
};

TEST(CliText, Utf8SequencesAreTold) {
    const struct {
        std::string bytes;
        // 0 when no well-formed sequence starts there. The refused rows are the classes of error:
        // E0 9F BF would be U+07FF and F0 8F BF BF would be U+FFFF, both of which have a shorter
        // form; ED BF BF would be the surrogate U+DFFF; F4 90 80 80 would be U+110000, just past
        // the last code point.
        size_t length;  // of the sequence at 0
    } rows[] = {
        {"A", 1},
        {"\xC3\xA9", 2},
        {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x93\xB7", 4},
        {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the last code point
        {"\xED\x9F\xBF", 3},      // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", 3},      // U+E000, just above them
        {"\x80", 0},
        {"\xC1\xBF", 0},
        {"\xE0\x9F\xBF", 0},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xED\xBF\xBF", 0},
        {"\xF4\x90\x80\x80", 0},
        {"\xF5\x80\x80\x80", 0},
        {"\xC3", 0},
        {"\xC3"
         "A",
         0},
        {"\xE2\x82", 0},
    };
    for (const auto& row : rows) EXPECT_EQ(qxcli::Utf8SequenceLength(row.bytes, 0), row.length) << Hex(row.bytes);
}

TEST(CliText, JsonStringsReadRightInPython) {
    REQUIRE_PYTHON();
    std::string every;
    for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
    std::vector<std::string> values = {every, ""};
    for (const TextRow& row : kTextRows) values.push_back(row.bytes);
    // All values travel in one JSON array, so one start of Python checks them all, and the path of
    // each is its index as text.
    std::string array = "[";
    std::vector<std::string> paths;
    for (size_t i = 0; i < values.size(); ++i) {
        array += (i ? "," : "") + qxcli::JsonQuote(values[i]);
        paths.push_back(std::to_string(i));
    }
    array += "]";
    std::string error;
    const std::vector<std::string> got = PythonRead(array, paths, &error);
    // Stops here on an empty answer, before the loop would index it.
    ASSERT_EQ(got.size(), values.size()) << error << array;
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(got[i], PyString(values[i])) << Hex(values[i]);

    // Valid UTF-8 goes through as it is, readable in the text.
    EXPECT_EQ(qxcli::JsonQuote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(qxcli::JsonQuote("\xFF"
                               "a\x01"),
              "\"\\uDCFFa\\u0001\"");
}

TEST(CliText, StatusCodesHaveNameHexAndSentence) {
    const struct {
        QX_SERIAL_STATUS code;
        const char* name;
        // Eight upper-case digits, also for small codes, so that every status has the same width.
        const char* hex;
        const char* sentence;  // a part of it
    } rows[] = {
        {QX_SERIAL_OK, "QX_SERIAL_OK", "0x00000000", "succeeded"},
        {QX_SERIAL_E_INVALID_HANDLE, "QX_SERIAL_E_INVALID_HANDLE", "0x80000000", "handle"},
        {QX_SERIAL_E_BUFFER_SMALL, "QX_SERIAL_E_BUFFER_SMALL", "0x80000002", "longer than the room"},
        {QX_SERIAL_E_WRONG_STATE, "QX_SERIAL_E_WRONG_STATE", "0x80000003", "state"},
        {QX_SERIAL_E_INVALID_PARAM, "QX_SERIAL_E_INVALID_PARAM", "0x80000004", "refused the request"},
        {QX_SERIAL_E_NO_RESOURCE, "QX_SERIAL_E_NO_RESOURCE", "0x80000006", "port cannot be used"},
        {QX_SERIAL_E_NO_RESPONSE, "QX_SERIAL_E_NO_RESPONSE", "0x80000007", "did not answer in time"},
        {QX_SERIAL_E_OVERFLOW, "QX_SERIAL_E_OVERFLOW", "0x8000000A", "longer than the room"},
        {2, "serial port error 2 (No such file or directory)", "0x00000002", "does not exist"},
        {16, "serial port error 16 (Device or resource busy)", "0x00000010", "Another program"},
        {13, "serial port error 13 (Permission denied)", "0x0000000D", "dialout"},
        {61, "serial port error 61 (No data available)", "0x0000003D", "operating system refused"},
        {0x80000001u, "unknown library status", "0x80000001", "does not know"},
    };
    // Two families of numbers meet here: the library's own codes have the top bit set, and the
    // small ones are the system's error numbers in Linux numbering, whose text from the system
    // stands in brackets. A code with the top bit that the library does not define still gets a
    // name and a sentence.
    for (const auto& row : rows) {
        const qxcli::StatusText text = qxcli::DescribeStatus(row.code);
        EXPECT_EQ(text.name, row.name);
        EXPECT_EQ(text.hex, row.hex);
        EXPECT_TRUE(Contains(text.sentence, row.sentence)) << row.name << ": " << text.sentence;
    }
}

TEST(CliText, NetworkNamesAreRead) {
    const struct {
        const char* name;
        bool valid;
        // The parts as the tool uses them: the scheme in lower case whatever was typed, the host
        // without the brackets of an IPv6 address, and the port as text from 1 to 65535.
        const char *scheme, *host, *port;
    } rows[] = {
        {"tcp://cam-box:2000", true, "tcp", "cam-box", "2000"},
        {"rfc2217://192.0.2.7:3001", true, "rfc2217", "192.0.2.7", "3001"},
        {"tcp://[::1]:2000", true, "tcp", "::1", "2000"},
        {"RFC2217://[fe80::1]:7", true, "rfc2217", "fe80::1", "7"},
        {"tcp://::1:2000", false, "", "", ""},  // IPv6 needs brackets
        {"tcp://host", false, "", "", ""},
        {"tcp://:2000", false, "", "", ""},
        {"tcp://host:0", false, "", "", ""},
        {"tcp://host:65536", false, "", "", ""},
        {"tcp://host:20x0", false, "", "", ""},
        {"udp://host:2000", false, "", "", ""},
        {"/dev/ttyUSB0", false, "", "", ""},
        {"sim:tcp://x:1", false, "", "", ""},
    };
    for (const auto& row : rows) {
        const qxcli::NetworkName net = qxcli::ParseNetworkName(row.name);
        EXPECT_EQ(net.valid, row.valid) << row.name;
        // On a refused name only the refusal counts; its parts are not compared.
        if (!row.valid) continue;
        EXPECT_EQ(net.scheme, row.scheme) << row.name;
        EXPECT_EQ(net.host, row.host) << row.name;
        EXPECT_EQ(net.port, row.port) << row.name;
    }
}

TEST(CliText, NetworkErrorsAreExplainedForTheServer) {
    // The numbers the library passes on for network names, in this
    // platform's numbering; where a number means more on rfc2217:// (a
    // the server's device that cannot be opened), its own sentence.
    const struct {
        QX_SERIAL_STATUS status;
        const char* name;
        const char* tcpSentence;  // a part of it
        const char* rfcSentence;  // a part of it on rfc2217://
    } rows[] = {
        {ENOENT, "network error 2 (No such file or directory)", "The name cam-box does not resolve",
         "The name cam-box does not resolve"},
        {ECONNREFUSED, "network error 111 (Connection refused)", "Nothing listens at cam-box:2000",
         "Nothing listens at cam-box:2000"},
        {ETIMEDOUT, "network error 110 (Connection timed out)", "did not answer within the connect time",
         "did not answer within the connect time"},
        {ENXIO, "network error 6 (No such device or address)", "the server cannot open its serial device",
         "the server cannot open its serial device"},
        {EIO, "network error 5 (Input/output error)", "dropped the connection", "dropped the connection"},
        {EBUSY, "network error 16 (Device or resource busy)", "another client is connected to this port",
         "another client is connected to this port"},
        {QX_SERIAL_E_NO_RESOURCE, "QX_SERIAL_E_NO_RESOURCE", "The network port cannot be used",
         "The network port cannot be used"},
        {QX_SERIAL_E_NO_RESPONSE, "QX_SERIAL_E_NO_RESPONSE", "No answer to the request came back through the server",
         "No answer to the request came back through the server"},
        {EACCES, "serial port error 13 (Permission denied)", "dialout", "dialout"},  // not a network number
    };
    for (const char* port : {"tcp://cam-box:2000", "rfc2217://cam-box:2000"}) {
        // The two names differ in their first letter, which is enough to choose the column of the
        // table.
        const bool rfc = port[0] == 'r';
        for (const auto& row : rows) {
            const qxcli::StatusText text = qxcli::DescribeStatusOn(row.status, port);
            const char* sentence = rfc ? row.rfcSentence : row.tcpSentence;
            EXPECT_EQ(text.name, row.name) << port;
            EXPECT_TRUE(Contains(text.sentence, sentence)) << port << " " << row.name << ": " << text.sentence;
        }
    }
    // A server that took the connection but gave no Telnet answer means
    // something on rfc2217:// only.
    EXPECT_TRUE(Contains(qxcli::DescribeStatusOn(EPROTO, "rfc2217://cam-box:2000").sentence,
                         "took the connection but gave no Telnet answer within 3 s"));
    // Telnet without the COM port option means something on rfc2217:// only.
    EXPECT_TRUE(
        Contains(qxcli::DescribeStatusOn(ENOTTY, "rfc2217://cam-box:2000").sentence, "talks Telnet but not RFC 2217"));
    EXPECT_EQ(qxcli::DescribeStatusOn(ENOTTY, "tcp://cam-box:2000").name.compare(0, 18, "serial port error "), 0);
    // The Telnet offers left in a camera's input behind a raw accepter: how
    // to clear them, on rfc2217:// time-outs only.
    const std::vector<std::string> flush =
        qxcli::NetworkFlushHints(qxcli::ParseNetworkName("rfc2217://cam-box:2000"), EPROTO);
    // There has to be exactly one hint before it is read below. The next lines show the limits:
    // another scheme or another error number gives no hint.
    ASSERT_EQ(flush.size(), 1u);
    EXPECT_TRUE(Contains(flush[0], "power-cycle the camera")) << flush[0];
    EXPECT_TRUE(Contains(flush[0], "qxserial probe tcp://cam-box:2000' twice")) << flush[0];
    EXPECT_TRUE(qxcli::NetworkFlushHints(qxcli::ParseNetworkName("tcp://cam-box:2000"), EPROTO).empty());
    EXPECT_TRUE(qxcli::NetworkFlushHints(qxcli::ParseNetworkName("rfc2217://cam-box:2000"), ETIMEDOUT).empty());
    EXPECT_TRUE(qxcli::NetworkFlushHints(qxcli::ParseNetworkName("rfc2217://cam-box:2000"), EBUSY).empty());
    // The same numbers on a local port keep their serial-port meaning.
    EXPECT_EQ(qxcli::DescribeStatusOn(ECONNREFUSED, "/dev/ttyUSB0").name, "serial port error 111 (Connection refused)");
    EXPECT_TRUE(Contains(qxcli::DescribeStatusOn(ENOENT, "/dev/ttyUSB0").sentence, "The port does not exist"));
    // The address has to stand directly behind "Nothing listens at ", so find() must return the
    // length of that text, 19. Without the brackets the last group of the address could not be
    // told from the port.
    EXPECT_EQ(qxcli::NetworkStatusSentence(qxcli::ParseNetworkName("tcp://[::1]:9"), ECONNREFUSED).find("[::1]:9"),
              std::string("Nothing listens at ").size());

    // The port check of the probe: unreachable (by name or by address), busy.
    const qxcli::NetworkName byName = qxcli::ParseNetworkName("tcp://cam-box:2000");
    // An address is not looked up, so the hint for it must not blame a name. That is why the two
    // kinds of host get different sentences for the same result.
    const qxcli::NetworkName byAddress = qxcli::ParseNetworkName("tcp://127.0.0.1:2000");
    EXPECT_TRUE(Contains(qxcli::NetworkPortCheckHint(byName, 1),
                         "the name cam-box does not resolve, or nothing "
                         "listens on port 2000"));
    EXPECT_TRUE(Contains(qxcli::NetworkPortCheckHint(byAddress, 1), "cannot be reached: nothing listens on port 2000"));
    EXPECT_FALSE(Contains(qxcli::NetworkPortCheckHint(byAddress, 1), "resolve"));
    EXPECT_TRUE(Contains(qxcli::NetworkPortCheckHint(byName, 2), "another client is connected"));
    EXPECT_TRUE(Contains(qxcli::NetworkPortCheckHint(byName, 2), "the server cannot open its serial device"));
}

TEST(CliText, NetworkNumbersAreThoseOfThePort) {
    // The tool's reading of the numbers must be the port component's.
    qxtest::ExpectNetworkErrorsOfThePort();
}

TEST(CliText, TerminalTextShowsControlsAndKeepsTheRest) {
    const struct {
        std::string in, out;
    } rows[] = {
        {"/dev/serial/by-id/usb-FTDI_A1-if00", "/dev/serial/by-id/usb-FTDI_A1-if00"},
        {"\\\\.\\COM10", "\\\\.\\COM10"},  // backslashes stay
        {"a\rb\nc\td", "a\\rb\\nc\\td"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {std::string("n\0ul", 4), "n\\x00ul"},
        {"\x7f", "\\x7F"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 letters stay
        {"\xc2\x9b"
         "2J",
         "\\xC2\\x9B2J"},  // C1 CSI, as UTF-8
        {"\x9b"
         "2J",
         "\\x9B2J"},                          // and as a lone byte
        {"\xff\xe2\x82", "\\xFF\\xE2\\x82"},  // not UTF-8
    };
    for (const auto& row : rows) EXPECT_EQ(qxcli::TerminalText(row.in), row.out) << Hex(row.in);
    // No byte or pair of bytes comes out as a control character.
    for (int a = 0; a < 256; ++a) {
        // -1 stands for the byte a on its own. The others are two ASCII controls and continuation
        // bytes: after C2, the bytes 80 and 9B give control characters beyond ASCII, and A0 gives
        // the first character after that range.
        for (int b : {-1, 0x0a, 0x1b, 0x80, 0x9b, 0xa0}) {
            std::string in(1, static_cast<char>(a));
            if (b >= 0) in += static_cast<char>(b);
            const std::string out = qxcli::TerminalText(in);
            for (size_t i = 0; i < out.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(out[i]);
                EXPECT_FALSE(c < 0x20 || c == 0x7F) << Hex(in);
                // U+0080 to U+009F are control characters too, and in UTF-8 they are C2 followed
                // by 80 to 9F. C2 9B is U+009B, which some terminals take like ESC and a bracket,
                // so a C2 in the output may be followed by A0 or more only.
                if (c == 0xC2 && i + 1 < out.size()) {
                    EXPECT_GE(static_cast<unsigned char>(out[i + 1]), 0xA0) << Hex(in);
                }
            }
        }
    }
}

TEST(CliText, PortHintsNameThisSystemsThings) {
    const struct {
        qxcli::PathKind kind;
        const char* part;
    } rows[] = {
        {qxcli::PathKind::kMissing, "does not exist"},
        {qxcli::PathKind::kDenied, "dialout group"},
        {qxcli::PathKind::kBusy, "another program has it open"},
    };
    for (const auto& row : rows) {
        // The result of the check is handed in, so the three sentences can be tested for one name
        // without a device of that name on the machine.
        const std::string hint = qxcli::LocalPortHint("/dev/ttyUSB3", qxcli::PathCheck{row.kind, 0});
        EXPECT_TRUE(Contains(hint, row.part)) << hint;
        EXPECT_TRUE(Contains(hint, "/dev/ttyUSB3")) << hint;
    }
    // A name too long for the record: what to use instead, by kind of port.
    QX_SERIAL_DEVICE_INFO info{};
    // 70 characters are past the limit of 63 by themselves, whatever prefix is put in front.
    const std::string pad(70, 'x');
    const struct {
        std::string port;
        const char* part;
    } longNames[] = {
        {"/dev/serial/by-id/" + pad, "/dev/serial/by-id link leads to"},
        {"sim:" + pad, "a shorter NAME"},
        {"tcp://" + pad + ":4001", "the server's address"},
    };
    for (const auto& row : longNames) {
        const std::vector<std::string> hints =
            qxcli::ProbeHints(row.port, qxcli::kDefaultBaud, info, QX_SERIAL_E_INVALID_PARAM);
        // The first hint is read below, so an empty list has to end the test here.
        ASSERT_FALSE(hints.empty()) << row.port;
        EXPECT_TRUE(Contains(hints[0], "longer than 63 characters")) << hints[0];
        EXPECT_TRUE(Contains(hints[0], row.part)) << hints[0];
    }
}

TEST(CliText, NoAnswerThroughAServerNamesItsOtherClients) {
    // A server line with more than one client hands each client the answers
    // to the others: a failed read there is not only a wrong rate.
    QX_SERIAL_DEVICE_INFO info{};
    const struct {
        const char* port;
        std::vector<std::string> parts, notParts;
    } rows[] = {
        {"tcp://cam-box:2000",
         {"another client uses the same server line", "max-connections", "the line's rate is the server's setting"},
         {"no camera answered"}},
        {"rfc2217://cam-box:2000",
         {"another client uses the same server line", "max-connections", "check the rate (--baud)"},
         {"no camera answered", "the server's setting"}},
        {"/dev/ttyUSB0", {"no camera answered at 115200 bit/s"}, {"max-connections"}},
    };
    for (const auto& row : rows) {
        std::string all;
        // The hints are joined, as it does not matter which of them holds a part.
        for (const std::string& h : qxcli::ProbeHints(row.port, qxcli::kDefaultBaud, info, QX_SERIAL_E_NO_RESPONSE))
            all += h + "\n";
        for (const std::string& part : row.parts) EXPECT_TRUE(Contains(all, part)) << row.port << ": " << all;
        for (const std::string& part : row.notParts) EXPECT_FALSE(Contains(all, part)) << row.port << ": " << all;
    }
}

// ================================================================ port listing

// A device folder and a sysfs folder of the test's own: device names are
// links to pseudo-terminals (so they open), sysfs is a tree of folders,
// attribute files and relative links laid out as the kernel lays them out.
class PortListing : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qxcli-ports-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // empty m_root.
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_root = dir;
        // mkdir makes one level at a time, so a parent has to stand before its children in this
        // list.
        for (const char* sub : {"/dev", "/dev/serial", "/dev/serial/by-id", "/dev/serial/by-path", "/sys"})
            ASSERT_EQ(mkdir((m_root + sub).c_str(), 0755), 0);
    }
    void TearDown() override {
        // The masters are held until here because a terminal hangs up once its master is closed.
        // Removing the tree afterwards takes away the links and leaves what they lead to.
        for (int fd : m_masters) close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    // A pseudo-terminal's device path; its master stays open for the test.
    std::string Pty() {
        // O_NOCTTY keeps the terminal from becoming this process's controlling one. The device
        // behind the master can be opened only after grantpt and unlockpt. An empty result means
        // that the machine gives no pseudo-terminal, and the tests check for it.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
        m_masters.push_back(master);
        char name[128];
        if (ptsname_r(master, name, sizeof name) != 0) return "";
        char real[4096];
        return realpath(name, real) != nullptr ? real : name;
    }
    // The target is not looked at: it may be missing, which one test wants, or relative, in which
    // case it counts from the folder the link lies in.
    std::string Link(const std::string& rel, const std::string& target) {
        const std::string path = m_root + "/" + rel;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        return path;
    }
    std::string File(const std::string& rel, mode_t mode, const std::string& text = "") {
        const std::string path = m_root + "/" + rel;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        // The descriptor from a creating open can write even when the new file's mode forbids it,
        // so a file of mode 0 can still be given its text.
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fd);
        }
        // The mode given to open is cut by the process's umask, so it is set once more in full.
        chmod(path.c_str(), mode);
        return path;
    }
    void Dir(const std::string& rel) {
        std::error_code ignored;
        std::filesystem::create_directories(m_root + "/" + rel, ignored);
    }
    // Takes the place of /dev and /sys for the functions called directly. For the program itself
    // the tests pass the same two folders in environment variables.
    qxcli::PortSources Sources() const { return qxcli::PortSources{m_root + "/dev", m_root + "/sys"}; }

    // sysfs of a USB serial adapter: the USB device at usbPath with its
    // identity, interface 0 bound to driver (an ftdi_sio-style usb-serial
    // port when usbSerial, else a cdc_acm-style tty on the interface), and
    // class/tty/NAME leading to it.
    void UsbPort(const std::string& name, const std::string& usbPath, const std::string& vid, const std::string& pid,
                 const std::string& serial, const std::string& manufacturer, const std::string& product,
                 const std::string& driver, bool usbSerial) {
        const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/" + usbPath;
        // The attributes end in a line feed as the kernel writes them, while the tests expect the
        // values without it, so the reading code has to cut it off.
        File(usb + "/idVendor", 0644, vid + "\n");
        File(usb + "/idProduct", 0644, pid + "\n");
        File(usb + "/serial", 0644, serial + "\n");
        File(usb + "/manufacturer", 0644, manufacturer + "\n");
        File(usb + "/product", 0644, product + "\n");
        // The first interface of the device, named from the device's path: for 1-1.2 it is
        // 1-1.2:1.0.
        const std::string intf = usb + "/" + usbPath + ":1.0";
        File(intf + "/bInterfaceNumber", 0644, "00\n");
        Dir("sys/bus/usb/drivers/" + driver);
        Dir("sys/bus/usb-serial/drivers/" + driver);
        Dir("sys/bus/usb");
        Dir("sys/bus/usb-serial");
        // The two driver styles differ by one level. A usb-serial driver makes a device of its own
        // under the interface, named after the port, and that is what the tty hangs on; a cdc_acm
        // tty hangs on the interface itself.
        const std::string device = usbSerial ? intf + "/" + name : intf;
        Dir(device + "/tty/" + name);
        const std::string up = Up(device);
        Link(device + "/driver", up + (usbSerial ? "bus/usb-serial/drivers/" : "bus/usb/drivers/") + driver);
        Link(device + "/subsystem", up + (usbSerial ? "bus/usb-serial" : "bus/usb"));
        // Read from sys/class/tty, so two steps lead up to sys; substr(4) takes the leading "sys/"
        // off the device's path, which is then walked down again.
        Link("sys/class/tty/" + name, "../../" + device.substr(4) + "/tty/" + name);
        // Two steps up from DEVICE/tty/NAME lead to DEVICE, from where the driver, the subsystem
        // and the USB attributes above it are found.
        Link(device + "/tty/" + name + "/device", "../..");
        // ftdi_sio's adapters show their latency timer.
        if (usbSerial) File(device + "/latency_timer", 0644, "16\n");
    }
    // sysfs of a PC port as kernels from 6.5 on show it: the tty's device is
    // a serial-base port under a serial-base controller under the pnp
    // device bound to driver.
    void SerialBasePort(const std::string& name, const std::string& driver) {
        const std::string pnp = "sys/devices/pnp0/00:00";
        // Neither of these two inner levels names the hardware: both belong to the bus
        // serial-base. The tests expect the pnp device's bus and driver for such a port, so the
        // listing has to climb past them.
        const std::string ctrl = pnp + "/00:00:0", port = ctrl + "/00:00:0.0";
        Dir(port + "/tty/" + name);
        Dir("sys/bus/pnp/drivers/" + driver);
        Dir("sys/bus/serial-base/drivers/port");
        Dir("sys/bus/serial-base/drivers/ctrl");
        Link(pnp + "/driver", Up(pnp) + "bus/pnp/drivers/" + driver);
        Link(pnp + "/subsystem", Up(pnp) + "bus/pnp");
        Link(ctrl + "/driver", Up(ctrl) + "bus/serial-base/drivers/ctrl");
        Link(ctrl + "/subsystem", Up(ctrl) + "bus/serial-base");
        Link(port + "/driver", Up(port) + "bus/serial-base/drivers/port");
        Link(port + "/subsystem", Up(port) + "bus/serial-base");
        Link("sys/class/tty/" + name, "../../" + port.substr(4) + "/tty/" + name);
        Link(port + "/tty/" + name + "/device", "../..");
    }
    // sysfs of an on-board UART: a platform device bound to driver.
    void PlatformPort(const std::string& name, const std::string& address, const std::string& driver) {
        // There is no USB device above this one, so the USB fields of the port have to stay empty.
        const std::string device = "sys/devices/platform/soc/" + address;
        Dir(device + "/tty/" + name);
        Dir("sys/bus/platform/drivers/" + driver);
        Link(device + "/driver", Up(device) + "bus/platform/drivers/" + driver);
        Link(device + "/subsystem", Up(device) + "bus/platform");
        Link("sys/class/tty/" + name, "../../" + device.substr(4) + "/tty/" + name);
        Link(device + "/tty/" + name + "/device", "../..");
    }
    // The relative way from the folder rel (under sys/) up to sys/.
    static std::string Up(const std::string& rel) {
        // One step for each slash after "sys/", and one more for the last folder. For
        // sys/devices/pnp0/00:00 the rest has two slashes, so the result is three steps up, from
        // 00:00 through pnp0 and devices to sys.
        std::string up;
        for (char c : rel.substr(4))
            if (c == '/') up += "../";
        return up + "../";
    }

    std::string m_root;
    std::vector<int> m_masters;
};

TEST_F(PortListing, ListsOpenableSerialDevicesWithTheirStableNames) {
    const std::string usb = Pty(), s9 = Pty(), s10 = Pty(), other = Pty();
    if (usb.empty() || s9.empty() || s10.empty() || other.empty()) GTEST_SKIP() << "no pseudo-terminal can be had";
    Link("dev/ttyUSB0", usb);
    Link("dev/ttyS10", s10);
    Link("dev/ttyS9", s9);
    Link("dev/video0", other);                     // not a serial prefix
    Link("dev/ttyUSB", other);                     // the prefix alone is no device name
    File("dev/ttyUSB1", 0644);                     // opens, but is no terminal
    Link("dev/ttyACM0", m_root + "/dev/missing");  // leads nowhere
    // The alias leads to the same terminal as dev/ttyUSB0, which is how the listing can tell that
    // the two belong together.
    const std::string alias = Link("dev/serial/by-id/usb-QxVision_QXC-1920M_QX0001-if00-port0", usb);

    std::vector<qxcli::PortCandidate> usable;
    std::vector<qxcli::PortRefusal> refused;
    qxcli::CollectPorts(Sources(), &usable, &refused);

    // The three terminals by their names in the device folder, 9 before 10.
    const std::string dev = m_root + "/dev/";
    std::vector<std::string> got;
    for (const auto& p : usable) got.push_back(p.path);
    // The whole list is compared, so it also shows that the other entries made above are left out.
    EXPECT_EQ(got, (std::vector<std::string>{dev + "ttyS9", dev + "ttyS10", dev + "ttyUSB0"}));
    for (const auto& p : usable) {
        if (p.path == dev + "ttyUSB0")
            EXPECT_EQ(p.aliases, std::vector<std::string>{alias});
        else
            EXPECT_TRUE(p.aliases.empty()) << p.path;
    }
    // What is no serial device, or leads nowhere, is passed over in silence; the second list is
    // for ports that exist and refuse to open.
    EXPECT_TRUE(refused.empty());
}

TEST_F(PortListing, PortsThatRefuseTheUserAreReportedApart) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens a file of mode 000: run as another user to see a refusal";
    // Mode 0 lets nobody but root open the file, so the refusal comes before anyone can ask
    // whether it is a terminal.
    const std::string path = File("dev/ttyUSB3", 0);
    std::vector<qxcli::PortCandidate> usable;
    std::vector<qxcli::PortRefusal> refused;
    qxcli::CollectPorts(Sources(), &usable, &refused);
    EXPECT_TRUE(usable.empty());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].path, path);
    EXPECT_EQ(refused[0].error, EACCES);
}

// Sets an environment variable for the programs a test starts.
class ScopedEnv {
public:
    // Keeps the pointer to the name, so the name has to be a literal or outlive the object. The
    // destructor removes the variable, so a copy would remove it while the first object still
    // counts on it; copying is switched off.
    ScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(m_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
};

TEST_F(PortListing, TellsTheHardwareBehindEachPortFromSysfs) {
    std::vector<std::string> ptys;
    // One terminal for each of the six ports that should be listed. The two names that should not
    // be listed borrow one, so that it is the name and not a failing open that keeps them out.
    for (int i = 0; i < 6; ++i) ptys.push_back(Pty());
    for (const std::string& p : ptys)
        if (p.empty()) GTEST_SKIP() << "no pseudo-terminal can be had";
    Link("dev/ttyUSB0", ptys[0]);
    Link("dev/ttyACM0", ptys[1]);
    Link("dev/ttyAMA0", ptys[2]);
    Link("dev/ttyTHS1", ptys[3]);
    Link("dev/ttymxc2", ptys[4]);
    Link("dev/ttyS0", ptys[5]);
    Link("dev/ttyprintk", ptys[4]);  // not a serial family
    Link("dev/ttyUSBx", ptys[4]);    // digits must follow the family name
    UsbPort("ttyUSB0", "1-1.2", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "ftdi_sio", true);
    UsbPort("ttyACM0", "1-3", "2e8a", "000a", "E6614C311B", "Raspberry Pi", "Pico", "cdc_acm", false);
    PlatformPort("ttyAMA0", "fe201000.serial", "uart-pl011");
    PlatformPort("ttyTHS1", "3110000.serial", "serial-tegra");
    SerialBasePort("ttyS0", "serial");
    // Relative as the real links are: two steps up from dev/serial/by-id lead to dev.
    const std::string byId = Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    const std::string byPath = Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0", "../../ttyUSB0");

    const std::vector<qxcli::PortEntry> ports = qxcli::FindPorts(Sources());
    const std::string dev = m_root + "/dev/";
    std::vector<std::string> got;
    for (const auto& p : ports) got.push_back(p.path);
    // The order is that of the bytes, in which capital letters come before small ones, so ttymxc2
    // stands last. The rows below are matched by position, hence ASSERT.
    ASSERT_EQ(got, (std::vector<std::string>{dev + "ttyACM0", dev + "ttyAMA0", dev + "ttyS0", dev + "ttyTHS1",
                                             dev + "ttyUSB0", dev + "ttymxc2"}));
    const struct {
        const char* name;
        const char* bus;
        const char* driver;
        bool usb;
        const char *vid, *pid, *serial, *manufacturer, *product, *interface, *usbPath;
    } rows[] = {
        {"ttyACM0", "usb", "cdc_acm", true, "2e8a", "000a", "E6614C311B", "Raspberry Pi", "Pico", "00", "1-3"},
        {"ttyAMA0", "platform", "uart-pl011", false, "", "", "", "", "", "", ""},
        {"ttyS0", "pnp", "serial", false, "", "", "", "", "", "", ""},
        {"ttyTHS1", "platform", "serial-tegra", false, "", "", "", "", "", "", ""},
        {"ttyUSB0", "usb-serial", "ftdi_sio", true, "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "00",
         "1-1.2"},
        {"ttymxc2", "", "", false, "", "", "", "", "", "", ""},  // nothing in sysfs
    };
    for (size_t i = 0; i < ports.size(); ++i) {
        const auto& hw = ports[i].hardware;
        const auto& row = rows[i];
        EXPECT_EQ(ports[i].name, row.name);
        EXPECT_EQ(ports[i].error, 0) << row.name;
        EXPECT_EQ(hw.bus, row.bus) << row.name;
        EXPECT_EQ(hw.driver, row.driver) << row.name;
        EXPECT_EQ(hw.usb, row.usb) << row.name;
        EXPECT_EQ(hw.vid, row.vid) << row.name;
        EXPECT_EQ(hw.pid, row.pid) << row.name;
        EXPECT_EQ(hw.serial, row.serial) << row.name;
        EXPECT_EQ(hw.manufacturer, row.manufacturer) << row.name;
        EXPECT_EQ(hw.product, row.product) << row.name;
        EXPECT_EQ(hw.interfaceNumber, row.interface) << row.name;
        EXPECT_EQ(hw.usbPath, row.usbPath) << row.name;
        // A port without the latency file reports -1. Only the ftdi_sio port has one in this tree,
        // with 16 in it.
        EXPECT_EQ(hw.latencyTimerMs, std::string(row.driver) == "ftdi_sio" ? 16 : -1) << row.name;
    }
    // Index 4 is dev/ttyUSB0 in the order checked above.
    EXPECT_EQ(ports[4].byId, std::vector<std::string>{byId});
    EXPECT_EQ(ports[4].byPath, std::vector<std::string>{byPath});

    // The program shows the same, in text and in JSON.
    ScopedEnv devDir("QXSERIAL_DEV_DIR", m_root + "/dev"), sysDir("QXSERIAL_SYS_DIR", m_root + "/sys");
    const Result text = RunCli({"list"});
    ASSERT_EQ(text.code, 0) << text.err;
    for (const std::string& part :
         {dev +
              "ttyUSB0\n    USB 0403:6001 FTDI FT232R USB UART, serial A50285BI, interface 0, at 1-1.2, driver "
              "ftdi_sio, latency timer 16 ms\n    also " +
              byId + "\n    also " + byPath + "\n",
          dev + "ttyAMA0\n    platform, driver uart-pl011\n", dev + "ttymxc2\n" + dev.substr(0, 0)})
        EXPECT_TRUE(Contains(text.out, part)) << part << "\n" << text.out;
    // A plain return and no skip: the checks made so far count as passed where there is no Python.
    if (PythonProgram().empty()) return;
    const Result json = RunCli({"--json", "list"});
    ASSERT_EQ(json.code, 0) << json.err;
    std::string error;
    const std::vector<std::string> fields =
        PythonRead(json.out,
                   {"ports.4.path", "ports.4.name", "ports.4.state", "ports.4.by_id", "ports.4.by_path", "ports.4.bus",
                    "ports.4.driver", "ports.4.usb", "ports.1.usb", "ports.1.driver", "ports.5.driver", "refused",
                    "ports.4.latency_timer_ms", "ports.0.latency_timer_ms"},
                   &error);
    // In the same order as the paths asked for. The -1 for a missing latency timer and the empty
    // driver of the port without sysfs both appear as null here, and a port that is not on USB has
    // null in place of the USB object.
    const std::vector<std::string> want = {
        PyString(dev + "ttyUSB0"),
        PyString("ttyUSB0"),
        PyString("usable"),
        "j [\"" + byId + "\"]",
        "j [\"" + byPath + "\"]",
        PyString("usb-serial"),
        PyString("ftdi_sio"),
        "j {\"vid\": \"0403\", \"pid\": \"6001\", \"serial_number\": \"A50285BI\", \"manufacturer\": \"FTDI\", "
        "\"product\": \"FT232R USB UART\", \"interface\": \"00\", \"interface_name\": \"\", \"usb_path\": \"1-1.2\"}",
        "j null",
        PyString("uart-pl011"),
        "j null",
        "j []",
        "j 16",
        "j null",
    };
    EXPECT_EQ(fields, want) << error << json.out;
}

TEST_F(PortListing, ABusyPortIsToldApartEvenForRoot) {
    // The library's exclusive lock is what stops another opener, root
    // included: a lock held on the camera's terminal makes the port busy.
    PtyCamera cam({"--serial", "CLIBUSY1"});
    REQUIRE_PTY_CAMERA(cam);
    char real[4096];
    ASSERT_NE(realpath(cam.Port().c_str(), real), nullptr);
    Link("dev/ttyUSB7", real);
    // O_NONBLOCK keeps the open from waiting for a carrier signal. The lock belongs to this open
    // descriptor and not to the process as such, so it also stands against another open of the
    // same terminal in this process.
    const int fd = open(real, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    std::vector<qxcli::PortCandidate> usable;
    std::vector<qxcli::PortRefusal> refused;
    qxcli::CollectPorts(Sources(), &usable, &refused);
    EXPECT_TRUE(usable.empty());
    ASSERT_EQ(refused.size(), 1u);
    // The error number of a lock that is held elsewhere, which differs from the EACCES of a port
    // the user may not open.
    EXPECT_EQ(refused[0].error, EWOULDBLOCK);

    ScopedEnv devDir("QXSERIAL_DEV_DIR", m_root + "/dev"), sysDir("QXSERIAL_SYS_DIR", m_root + "/sys");
    const Result r = RunCli({"list"});
    // A busy port is something to report and no failure of the listing, so the status is 0 here
    // and 1 for the probe that needs the port.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, m_root + "/dev/ttyUSB7  (cannot be opened: busy: another program has it open)"))
        << r.out;
    const std::vector<std::string> probe = {"probe", m_root + "/dev/ttyUSB7"};
    const Result p = RunCli(probe);
    EXPECT_EQ(p.code, 1) << Show(probe, p);
    EXPECT_TRUE(Contains(p.err, "is busy: another program has it open")) << Show(probe, p);
    // Closing the only descriptor gives the lock back, which is what the second half of the test
    // depends on.
    close(fd);

    // Released, it lists and probes again.
    const Result again = RunCli({"list"});
    EXPECT_TRUE(Contains(again.out, m_root + "/dev/ttyUSB7\n")) << again.out;
    const Result p2 = RunCli(probe);
    EXPECT_EQ(p2.code, 0) << Show(probe, p2);
}

TEST_F(PortListing, ScanFindsEveryCameraAtItsRate) {
    PtyCamera fast({"--serial", "CLISCAN1"});
    PtyCamera slow({"--serial", "CLISCAN2", "--baud", "57600"});
    REQUIRE_PTY_CAMERA(fast);
    REQUIRE_PTY_CAMERA(slow);
    const std::string silent = Pty();  // a terminal with nothing behind it
    ASSERT_FALSE(silent.empty());
    char real[4096];
    // Port() is a link itself; the entry in the test's folder is made to lead straight to the
    // terminal behind it.
    ASSERT_NE(realpath(fast.Port().c_str(), real), nullptr);
    Link("dev/ttyUSB0", real);
    ASSERT_NE(realpath(slow.Port().c_str(), real), nullptr);
    Link("dev/ttyUSB1", real);
    Link("dev/ttyS4", silent);
    ScopedEnv devDir("QXSERIAL_DEV_DIR", m_root + "/dev"), sysDir("QXSERIAL_SYS_DIR", m_root + "/sys");

    const std::string dev = m_root + "/dev/";
    const Result r = RunCli({"scan"});
    // Status 0, although one of the three ports is silent: cameras were found.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (const std::string& part : std::vector<std::string>{
             "Probing 3 port(s) at 115200, 57600, 38400, 19200 and 9600 bit/s", dev + "ttyUSB0",
             "115200 bit/s  QXC-1920M  serial CLISCAN1", dev + "ttyUSB1", "57600 bit/s  QXC-1920M  serial CLISCAN2",
             dev + "ttyS4 no camera answered at any rate", "2 camera(s) found."})
        EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << r.out << r.err;
    // Standard error is no terminal here: no progress line.
    EXPECT_EQ(r.err, "");

    if (PythonProgram().empty()) return;
    // With ports named, these alone are scanned. The last one does not exist, which must show up
    // in its own entry of the summary without spoiling the status.
    const Result j = RunCli({"--json", "scan", dev + "ttyUSB1", "sim:cli_scan?serial=CLISCAN3", dev + "ttyUSB9"});
    EXPECT_EQ(j.code, 0) << j.out << j.err;
    // One line per camera as it is found, then the summary.
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = j.out.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines.push_back(j.out.substr(pos, end - pos));
    ASSERT_EQ(lines.size(), 3u) << j.out;
    std::string error;
    std::vector<std::string> found =
        PythonRead(lines[0] + "\n" + lines[1] + "\n", {"command", "event", "device.DeviceSerialNumber"}, &error, true);
    // Three paths for each of two lines make six answers, so the serial numbers are the entries 2
    // and 5.
    ASSERT_EQ(found.size(), 6u) << error << j.out;
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 2),
              (std::vector<std::string>{PyString("scan"), PyString("camera")}));
    EXPECT_EQ(std::vector<std::string>(found.begin() + 3, found.begin() + 5),
              (std::vector<std::string>{PyString("scan"), PyString("camera")}));
    std::vector<std::string> serials = {found[2], found[5]};
    // The two cameras may be reported in either order, so the serial numbers are sorted before
    // they are compared.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{PyString("CLISCAN2"), PyString("CLISCAN3")}));
    // The summary lists the ports in the order they were given, unlike the camera lines.
    // "cameras.2" has to be missing, which shows that no more than two cameras are in it.
    EXPECT_EQ(PythonRead(lines[2],
                         {"rates", "ports.0.port", "ports.0.baud", "ports.1.found", "ports.2.found",
                          "ports.2.error.name", "ports.2.port_error.code", "cameras.2"},
                         &error),
              (std::vector<std::string>{"j [115200, 57600, 38400, 19200, 9600]", PyString(dev + "ttyUSB1"), "j 57600",
                                        "j true", "j false", PyString("QX_SERIAL_E_NO_RESOURCE"),
                                        "j " + std::to_string(ENOENT), "missing"}))
        << error << j.out;
}

TEST_F(PortListing, ScanShowsItsProgressOnATerminalOnly) {
    // 9600 is the last rate that scan tries, so the scan lasts long enough to show its progress at
    // every rate before.
    PtyCamera cam({"--serial", "CLIPROG1", "--baud", "9600"});
    REQUIRE_PTY_CAMERA(cam);
    const std::string silent = Pty();
    ASSERT_FALSE(silent.empty());
    const struct {
        bool terminal;
        std::string progress;  // expected in standard error; "" for none at all
    } rows[] = {
        {true, "asking " + silent + " at 9600 bit/s"},
        {false, ""},
    };
    for (const auto& row : rows) {
        const Result r = RunCli({"scan", silent, cam.Port()}, row.terminal);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "9600 bit/s  QXC-1920M  serial CLIPROG1")) << r.out;
        EXPECT_TRUE(Contains(r.out, "1 camera(s) found.")) << r.out;
        // Checked in both rows: whoever redirects the results into a file must not find progress
        // lines there.
        EXPECT_FALSE(Contains(r.out, "scanning:")) << "progress goes to standard error only: " << r.out;
        if (row.progress.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(Contains(r.err, "scanning: 0 of 2 ports done")) << r.err;
            EXPECT_TRUE(Contains(r.err, row.progress)) << r.err;
        }
    }
}

TEST_F(PortListing, PathsAreToldByWhatTheyAre) {
    const std::string pty = Pty();
    if (pty.empty()) GTEST_SKIP() << "no pseudo-terminal can be had";
    const struct {
        std::string path;
        qxcli::PathKind kind;
    } rows[] = {
        {pty, qxcli::PathKind::kSerialPort},
        {m_root + "/dev/nothing", qxcli::PathKind::kMissing},
        {"/dev/null", qxcli::PathKind::kNotSerial},
        {File("dev/plain", 0644), qxcli::PathKind::kNotSerial},
        {m_root + "/dev", qxcli::PathKind::kNotSerial},
    };
    // Compared as ints, so that a failure prints numbers that can be looked up in the enum.
    for (const auto& row : rows)
        EXPECT_EQ(static_cast<int>(qxcli::CheckPortPath(row.path).kind), static_cast<int>(row.kind)) << row.path;
}

// ---------------------------------------------------------------- ports as they come and go

// As root, a "change" written to ttyS0's uevent file makes the kernel send a
// real tty uevent, on which a watch lists the ports again.
const char kUeventFile[] = "/sys/class/tty/ttyS0/uevent";

// Why the kernel cannot be made to send a tty uevent here; "" when it can.
std::string NoUevents() {
    // Two separate reasons, checked in this order, because the second one would be misleading for
    // a user who is not root.
    if (geteuid() != 0) return "writing a device's uevent file takes root";
    if (access(kUeventFile, W_OK) != 0) return std::string(kUeventFile) + " is absent here";
    return "";
}

// To be called after NoUevents has returned "". The kernel takes the word as one write, so
// anything but all 6 bytes written counts as a failure.
bool Nudge() {
    const int fd = open(kUeventFile, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, "change", 6) == 6;
    close(fd);
    return ok;
}

// A watch of the listing's folders, run as a field engineer runs it.
class PortWatch : public PortListing {
protected:
    std::unique_ptr<Process> Start(const std::vector<std::string>& args) {
        qxtest::ChildOptions options;
        // Set for this one program through its options, so nothing has to be put back in the
        // test's own environment while the watch runs on.
        options.env = {"QXSERIAL_DEV_DIR=" + m_root + "/dev", "QXSERIAL_SYS_DIR=" + m_root + "/sys"};
        std::unique_ptr<Process> p(new Process(QX_CLI_PROGRAM, args, options));
        EXPECT_TRUE(p->Started());
        return p;
    }
    // Asks the program to stop; its exit code, which it must give within a
    // bound that only catches a hang (it stops at once).
    static int Stop(Process* p, int signo) {
        // The time counts from the signal and not from the program's start, as the watch may have
        // run for any length before.
        const Clock::time_point asked = Clock::now();
        p->Signal(signo);
        const int code = p->Finish();
        EXPECT_LT(SecondsSince(asked), 10.0) << "a stop request must end the watch at once";
        return code;
    }
    std::string Dev() const { return m_root + "/dev/"; }
};

TEST_F(PortWatch, ListWatchTellsThePortsThereThenEachArrivalAndDeparture) {
    REQUIRE_PYTHON();
    const std::string present = Pty(), later = Pty();
    if (present.empty() || later.empty()) GTEST_SKIP() << "no pseudo-terminal can be had";
    Link("dev/ttyS9", present);
    const std::string dev = Dev();
    const std::string byId = "usb-FTDI_FT232R_USB_UART_CAMLINK7-if00-port0";
    // Both forms go through the same events in the same folders, so each round has to leave the
    // tree as it found it.
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> args = {"list", "--watch"};
        if (json) args.insert(args.begin(), "--json");
        std::unique_ptr<Process> watch = Start(args);
        std::string first;
        // Waiting for the first line also makes sure that the watch is running before anything is
        // changed.
        ASSERT_TRUE(watch->NextLine(&first)) << watch->Out() << watch->Err();
        if (!json) {
            EXPECT_EQ(first, "+ " + dev + "ttyS9");
        } else {
            std::string error;
            EXPECT_EQ(PythonRead(first, {"command", "event", "port.path", "port.state"}, &error),
                      (std::vector<std::string>{PyString("list"), PyString("arrived"), PyString(dev + "ttyS9"),
                                                PyString("usable")}))
                << error << first;
        }
        const std::string why = NoUevents();
        if (!why.empty()) {
            // The program is stopped before the test skips. What was checked up to here needs no
            // uevent.
            Stop(watch.get(), SIGINT);
            GTEST_SKIP() << why;
        }

        // A USB adapter arrives, with its sysfs and its stable name.
        UsbPort("ttyUSB3", "1-4", "0403", "6001", "CAMLINK7", "FTDI", "FT232R USB UART", "ftdi_sio", true);
        // The sysfs tree and the stable name come before the device entry, and the nudge after all
        // three. The watch lists the ports anew on that event, and has to find a complete port to
        // tell everything in one line.
        Link("dev/serial/by-id/" + byId, "../../ttyUSB3");
        Link("dev/ttyUSB3", later);
        ASSERT_TRUE(Nudge());
        std::string arrived;
        ASSERT_TRUE(watch->NextLine(&arrived)) << watch->Out() << watch->Err();
        // It goes again.
        std::filesystem::remove(m_root + "/dev/ttyUSB3");
        std::filesystem::remove(m_root + "/dev/serial/by-id/" + byId);
        ASSERT_TRUE(Nudge());
        std::string departed;
        ASSERT_TRUE(watch->NextLine(&departed)) << watch->Out() << watch->Err();
        // Changes elsewhere tell nothing; the stop ends it with status 0.
        ASSERT_TRUE(Nudge());
        // The nudge before this changed no port, and the comparison of the whole output further
        // down shows that nothing was printed for it.
        EXPECT_EQ(Stop(watch.get(), SIGINT), 0) << watch->Out() << watch->Err();
        // The attributes and links of the adapter would be in the way in the second round, as
        // symlink refuses names that exist.
        std::filesystem::remove_all(m_root + "/sys");
        ASSERT_EQ(mkdir((m_root + "/sys").c_str(), 0755), 0);

        if (!json) {
            EXPECT_EQ(arrived, "+ " + dev +
                                   "ttyUSB3  USB 0403:6001 FTDI FT232R USB UART, serial CAMLINK7, interface 0, at "
                                   "1-4, driver ftdi_sio, latency timer 16 ms; also " +
                                   dev + "serial/by-id/" + byId);
            EXPECT_EQ(departed, "- " + dev + "ttyUSB3");
            EXPECT_EQ(watch->Out(), first + "\n" + arrived + "\n" + departed + "\n") << "nothing but the events";
            continue;
        }
        std::string error;
        EXPECT_EQ(
            PythonRead(arrived, {"command", "event", "port.path", "port.usb.serial_number", "port.by_id"}, &error),
            (std::vector<std::string>{PyString("list"), PyString("arrived"), PyString(dev + "ttyUSB3"),
                                      PyString("CAMLINK7"), "j [\"" + dev + "serial/by-id/" + byId + "\"]"}))
            << error << arrived;
        // A departure carries the port's last record.
        EXPECT_EQ(PythonRead(departed, {"event", "port.path", "port.usb.serial_number"}, &error),
                  (std::vector<std::string>{PyString("departed"), PyString(dev + "ttyUSB3"), PyString("CAMLINK7")}))
            << error << departed;
        // Three lines were read, each followed by a line feed that NextLine leaves out, hence the
        // 3. What is left is the last object alone.
        const std::string end = watch->Out().substr(first.size() + arrived.size() + departed.size() + 3);
        EXPECT_EQ(PythonRead(end, {"command", "ok", "event", "signal"}, &error),
                  (std::vector<std::string>{PyString("list"), "j true", PyString("stopped"), PyString("SIGINT")}))
            << error << watch->Out();
    }
}

TEST_F(PortWatch, ScanWatchIdentifiesEachCameraAsItsPortAppears) {
    PtyCamera there({"--serial", "CLIWATCH1"});
    PtyCamera later({"--serial", "CLIWATCH2", "--baud", "57600"});
    REQUIRE_PTY_CAMERA(there);
    REQUIRE_PTY_CAMERA(later);
    const std::string silent = Pty();
    ASSERT_FALSE(silent.empty());
    char real[4096];
    ASSERT_NE(realpath(there.Port().c_str(), real), nullptr);
    Link("dev/ttyUSB0", real);
    Link("dev/ttyS4", silent);
    const std::string dev = Dev();

    std::unique_ptr<Process> watch = Start({"scan", "--watch"});
    // Waits for each port's result before the first change, so that each later line can be put
    // down to one event.
    ASSERT_TRUE(watch->WaitForOutput(dev + "ttyUSB0 115200 bit/s  QXC-1920M  serial CLIWATCH1\n"))
        << watch->Out() << watch->Err();
    ASSERT_TRUE(watch->WaitForOutput(dev + "ttyS4 no camera answered at any rate\n")) << watch->Out();
    // The announcement has to be the very start of the output; 20 is the length of the text
    // compared, with its last blank.
    EXPECT_EQ(watch->Out().compare(0, 20, "Watching every port "), 0) << watch->Out();
    const std::string why = NoUevents();
    if (!why.empty()) {
        EXPECT_EQ(Stop(watch.get(), SIGTERM), 0);
        GTEST_SKIP() << why;
    }

    // A camera at another rate arrives; the first one's port goes.
    ASSERT_NE(realpath(later.Port().c_str(), real), nullptr);
    // The new camera answers at another rate, so the watch has to go through the rates for a port
    // that arrives later just as it does for those present at the start.
    Link("dev/ttyUSB1", real);
    ASSERT_TRUE(Nudge());
    ASSERT_TRUE(watch->WaitForOutput(dev + "ttyUSB1 57600 bit/s  QXC-1920M  serial CLIWATCH2\n"))
        << watch->Out() << watch->Err();
    std::filesystem::remove(m_root + "/dev/ttyUSB0");
    ASSERT_TRUE(Nudge());
    ASSERT_TRUE(watch->WaitForOutput(dev + "ttyUSB0 gone (QXC-1920M, serial CLIWATCH1)\n")) << watch->Out();
    EXPECT_EQ(Stop(watch.get(), SIGTERM), 0) << watch->Out() << watch->Err();
    EXPECT_TRUE(Contains(watch->Out(), "\n2 camera(s) found, 1 of them still there.\n")) << watch->Out();
    // Each port was asked once: a uevent that changes nothing asks none again.
    const struct {
        const char* port;
        size_t lines;  // the camera or its lack, and the departure of a camera
    } rows[] = {{"ttyUSB0 ", 2}, {"ttyUSB1 ", 1}, {"ttyS4 ", 1}};
    // The blank at the end of each name keeps a longer port name from being counted. ttyUSB0 has
    // two lines, the camera and its departure; the silent ttyS4 stays, so it has the one that says
    // no camera answered.
    for (const auto& row : rows) {
        size_t seen = 0;
        for (size_t at = 0; (at = watch->Out().find(dev + row.port, at)) != std::string::npos; ++at) ++seen;
        EXPECT_EQ(seen, row.lines) << row.port << "\n" << watch->Out();
    }
}

TEST_F(PortWatch, ScanWatchJsonIsOneObjectALine) {
    REQUIRE_PYTHON();
    PtyCamera cam({"--serial", "CLIWATCH3", "--baud", "19200"});
    REQUIRE_PTY_CAMERA(cam);
    char real[4096];
    ASSERT_NE(realpath(cam.Port().c_str(), real), nullptr);
    Link("dev/ttyUSB2", real);
    std::unique_ptr<Process> watch = Start({"--json", "scan", "--watch"});
    // Stops once the camera is reported, so the output is that line followed by the closing one.
    ASSERT_TRUE(watch->WaitForOutput("\"event\":\"camera\"")) << watch->Out() << watch->Err();
    EXPECT_EQ(Stop(watch.get(), SIGINT), 0) << watch->Err();
    std::string error;
    // Six paths asked of two lines make twelve answers. The missing ones matter: "ok" stands only
    // in the closing object, and the port, rate and device only in the camera's.
    EXPECT_EQ(
        PythonRead(watch->Out(), {"command", "event", "port", "baud", "device.DeviceSerialNumber", "ok"}, &error, true),
        (std::vector<std::string>{PyString("scan"), PyString("camera"), PyString(Dev() + "ttyUSB2"), "j 19200",
                                  PyString("CLIWATCH3"), "missing",
                                  // the end
                                  PyString("scan"), PyString("stopped"), "missing", "missing", "missing", "j true"}))
        << error << watch->Out();
}

// ================================================================ the program: help and usage

TEST(CliProgram, HelpIsThereForEveryCommand) {
    const struct {
        std::vector<std::string> args;
        const char* usage;
    } rows[] = {
        {{"--help"}, "Usage: qxserial [--json]"},
        {{"-h"}, "Usage: qxserial [--json]"},
        {{"help"}, "Usage: qxserial [--json]"},
        {{"help", "get"}, "Usage: qxserial get PORT KEY"},
        {{"list", "--help"}, "Usage: qxserial list"},
        {{"scan", "--help"}, "Usage: qxserial scan [PORT...]"},
        {{"probe", "--help"}, "Usage: qxserial probe PORT"},
        {{"get", "-h"}, "Usage: qxserial get PORT KEY [--type int|float|bool|string]"},
        {{"set", "--help"}, "Usage: qxserial set PORT KEY VALUE"},
        {{"raw", "--help"}, "Usage: qxserial raw PORT TEXT [--write]"},
        {{"baud", "--help"}, "Usage: qxserial baud PORT RATE"},
        {{"watch", "--help"}, "Usage: qxserial watch PORT"},
        {{"demo", "--help"}, "Usage: qxserial demo [sim:PORT]"},
        {{"get", "sim:x", "Width", "--type", "nope", "--help"}, "Usage: qxserial get"},  // help wins
    };
    // Help that was asked for is a success: it goes to standard output with status 0 and leaves
    // standard error empty, even where the rest of the command line is wrong.
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        EXPECT_EQ(r.code, 0) << Show(row.args, r);
        EXPECT_TRUE(Contains(r.out, row.usage)) << Show(row.args, r);
        EXPECT_EQ(r.err, "") << Show(row.args, r);
    }
}

// The option names of an Options: block, in order ("--help, -h" gives
// "--help").
std::vector<std::string> OptionsBlock(const std::string& help) {
    std::vector<std::string> names;
    const size_t start = help.find("\nOptions:\n");
    if (start == std::string::npos) return names;
    // 10 is the length of the heading with both of its line feeds, so this is the start of the
    // first option line.
    size_t at = start + 10;
    while (at < help.size() && help.compare(at, 4, "  --") == 0) {
        // The name ends at a blank, a comma or the line end. For "  --help, -h" the search starts
        // at 2 and stops at the comma at 8, so the six characters of --help are taken.
        const size_t end = help.find_first_of(" ,\n", at + 2);
        names.push_back(help.substr(at + 2, end - at - 2));
        at = help.find('\n', at);
        // Lines that go on with the option's help are indented further.
        while (at != std::string::npos && help.compare(at + 1, 3, "   ") == 0) at = help.find('\n', at + 1);
        if (at == std::string::npos) break;
        ++at;
    }
    return names;
}

// Each command's help names the options that command takes and no other,
// and explains the PORT it takes; the command takes exactly the options its
// help names.
TEST(CliProgram, EachCommandsHelpNamesExactlyItsOwnOptions) {
    // The options some commands take, with a value each takes.
    const std::vector<std::vector<std::string>> kCommandOptions = {
        {"--baud", "9600"}, {"--type", "int"}, {"--write"}, {"--timeout", "5"}, {"--force"}};
    // The options every command's help lists after its own, in this order.
    const std::vector<std::string> kEveryCommand = {"--json", "--trace", "--help"};
    const std::vector<std::string> kSimOptions = {"serial=SN",  "baud=N",       "latency_ms=N",
                                                  "pieces=N",   "silent=0|1",   "pace=0|1",
                                                  "pause_ms=N", "trickle_ms=N", "unplug_after_ms=N"};
    // Which kinds of port a command's help has to explain: none, all of them, local devices alone,
    // or the virtual camera alone.
    enum Ports { kNone, kAny, kLocalOnly, kSimOnly };
    const struct {
        std::vector<std::string> help;  // the command line that asks for the help
        // The command with arguments it refuses (scan: with none, as it takes
        // none of kCommandOptions); none for the global help.
        std::vector<std::string> wrong;
        std::vector<std::string> options;
        Ports ports;
    } rows[] = {
        {{"--help"}, {}, {"--baud"}, kAny},
        {{"list", "--help"}, {"list", "extra"}, {"--watch"}, kNone},
        {{"scan", "--help"}, {"scan"}, {"--watch", "--network"}, kAny},
        {{"probe", "--help"}, {"probe"}, {"--baud", "--timeout"}, kAny},
        {{"get", "--help"}, {"get", "sim:a"}, {"--type", "--baud", "--timeout"}, kAny},
        {{"help", "set"}, {"set", "sim:a"}, {"--type", "--baud", "--timeout"}, kAny},
        {{"raw", "-h"}, {"raw", "sim:a"}, {"--write", "--baud", "--timeout"}, kAny},
        {{"baud", "--help"}, {"baud", "sim:a"}, {"--baud", "--force"}, kAny},
        {{"watch", "--help"}, {"watch"}, {"--baud"}, kAny},
        {{"demo", "--help"}, {"demo", "sim:a", "sim:b"}, {"--baud"}, kSimOnly},
        // tap goes in front of a local port only, and its help names no other.
        {{"tap", "--help"}, {"tap"}, {"--output", "--link", "--baud"}, kLocalOnly},
    };
    for (const auto& row : rows) {
        const Result r = RunCli(row.help);
        ASSERT_EQ(r.code, 0) << Show(row.help, r);
        // The whole block in its order is compared, so an option too many fails as much as one too
        // few.
        std::vector<std::string> block = row.options;
        block.insert(block.end(), kEveryCommand.begin(), kEveryCommand.end());
        EXPECT_EQ(OptionsBlock(r.out), block) << Show(row.help, r);
        for (const auto& option : kCommandOptions) {
            const bool takes = std::find(row.options.begin(), row.options.end(), option[0]) != row.options.end();
            EXPECT_EQ(Contains(r.out, option[0]), takes) << option[0] << "\n" << Show(row.help, r);
            // The usage line shows each option the command takes.
            if (!row.wrong.empty()) {
                // The first line of the help is the usage line. The bracket is searched along with
                // the name, because it marks an option there.
                EXPECT_EQ(Contains(r.out.substr(0, r.out.find('\n')), "[" + option[0]), takes) << option[0] << "\n"
                                                                                               << Show(row.help, r);
            }
        }
        // Each check runs in both directions: the text has to be there when the command takes such
        // a port and must be absent when it does not.
        EXPECT_EQ(Contains(r.out, "PORT"), row.ports != kNone) << Show(row.help, r);
        EXPECT_EQ(Contains(r.out, "tcp://HOST:PORT"), row.ports == kAny) << Show(row.help, r);
        for (const std::string& sim : kSimOptions)
            EXPECT_EQ(Contains(r.out, sim), row.ports == kAny || row.ports == kSimOnly) << sim << "\n"
                                                                                        << Show(row.help, r);

        // The option check: an option the help does not name is refused
        // before the arguments are looked at, one it names is not.
        if (row.wrong.empty()) continue;
        for (const auto& option : kCommandOptions) {
            const bool takes = std::find(row.options.begin(), row.options.end(), option[0]) != row.options.end();
            // Wrong arguments on purpose: whichever check refuses, no port is ever opened. The
            // status is 2 either way, so the message alone tells whether it was the option or the
            // arguments.
            std::vector<std::string> args = row.wrong;
            args.insert(args.end(), option.begin(), option.end());
            const Result refused = RunCli(args);
            EXPECT_EQ(refused.code, 2) << Show(args, refused);
            EXPECT_EQ(Contains(refused.err, option[0] + " does not apply to " + row.wrong[0]), !takes)
                << Show(args, refused);
        }
    }
}

TEST(CliProgram, WrongCommandLinesExitTwoAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        const char* message;
        const char* helpFor;
    } rows[] = {
        {{}, "no command given", "qxserial --help"},
        {{"frobnicate"}, "unknown command 'frobnicate'", "qxserial --help"},
        {{"help", "frobnicate"}, "unknown command 'frobnicate'", "qxserial --help"},
        {{"probe"}, "probe takes one PORT", "qxserial probe --help"},
        {{"probe", "sim:a", "sim:b"}, "probe takes one PORT", "qxserial probe --help"},
        {{"get", "sim:a"}, "get takes PORT and KEY", "qxserial get --help"},
        {{"set", "sim:a", "Width"}, "set takes PORT, KEY and VALUE", "qxserial set --help"},
        {{"raw", "sim:a"}, "raw takes PORT and TEXT", "qxserial raw --help"},
        {{"baud", "sim:a"}, "baud takes PORT and RATE", "qxserial baud --help"},
        {{"watch"}, "watch takes one PORT", "qxserial watch --help"},
        {{"list", "extra"}, "list takes no arguments", "qxserial list --help"},
        {{"get", "sim:a", "Width", "--type", "integer"},
         "--type must be int, float, bool or string",
         "qxserial get --help"},
        {{"get", "sim:a", "Width", "--type"}, "--type needs a value", "qxserial get --help"},
        {{"probe", "sim:a", "--baud", "fast"}, "--baud needs a positive number", "qxserial probe --help"},
        {{"probe", "sim:a", "--baud=0"}, "--baud needs a positive number", "qxserial probe --help"},
        {{"probe", "sim:a", "--frobnicate"}, "unknown option '--frobnicate'", "qxserial probe --help"},
        {{"list", "--baud", "9600"}, "--baud does not apply to list", "qxserial list --help"},
        {{"scan", "--baud", "auto"}, "--baud does not apply to scan", "qxserial scan --help"},
        {{"probe", "sim:a", "--baud", "automatic"},
         "--baud needs a positive number of bit/s or auto",
         "qxserial probe --help"},
        {{"probe", "sim:a", "--type", "int"}, "--type does not apply to probe", "qxserial probe --help"},
        {{"get", "sim:a", "Width", "--write"}, "--write does not apply to get", "qxserial get --help"},
        {{"set", "sim:a", "Width", "12a", "--type", "int"}, "'12a' is not a 32-bit integer", "qxserial set --help"},
        {{"set", "sim:a", "Width", "4294967296", "--type", "int"}, "not a 32-bit integer", "qxserial set --help"},
        {{"set", "sim:a", "Gain", "lots", "--type", "float"}, "'lots' is not a decimal number", "qxserial set --help"},
        {{"set", "sim:a", "TriggerMode", "maybe", "--type", "bool"}, "'maybe' is not a boolean", "qxserial set --help"},
        {{"raw", "sim:a", "r Width\\q"}, "unknown escape \\q", "qxserial raw --help"},
        {{"raw", "sim:a", ""}, "TEXT is empty", "qxserial raw --help"},
        {{"baud", "sim:a", "fast"}, "RATE must be a positive number", "qxserial baud --help"},
        {{"demo", "/dev/ttyUSB0"}, "sim: camera only", "qxserial demo --help"},
        {{"prob", "sim:a"}, "unknown command 'prob' (did you mean 'probe'?)", "qxserial --help"},
        {{"help", "lsit"}, "unknown command 'lsit' (did you mean 'list'?)", "qxserial --help"},
        {{"probe", "sim:a", "--timeout", "0"},
         "--timeout needs a number of seconds above 0 and up to 86400, not '0'",
         "qxserial probe --help"},
        {{"get", "sim:a", "Width", "--timeout=soon"}, "--timeout needs a number of seconds", "qxserial get --help"},
        {{"baud", "sim:a", "9600", "--timeout", "5"}, "--timeout does not apply to baud", "qxserial baud --help"},
        {{"probe", "sim:a", "--force"}, "--force does not apply to probe", "qxserial probe --help"},
        {{"probe", "sim:a", "--watch"}, "--watch does not apply to probe", "qxserial probe --help"},
        {{"list", "--watch", "--network"}, "--network does not apply to list", "qxserial list --help"},
        {{"scan", "--network"}, "--network goes with --watch", "qxserial scan --help"},
        {{"scan", "--watch", "/dev/ttyS0"}, "scan --watch takes no PORT", "qxserial scan --help"},
        // Rates where --baud auto and scan would not find the camera again.
        {{"baud", "sim:a", "12345"},
         "RATE 12345 is not one of 115200, 57600, 38400, 19200 and 9600 bit/s",
         "qxserial baud --help"},
        {{"baud", "tcp://127.0.0.1:1", "230400"}, "Give --force to switch to it", "qxserial baud --help"},
    };
    // Status 2 marks a command line that was not understood, as against 1 for a command that
    // failed. Nothing may go to standard output, since a script could take it for a result.
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        EXPECT_EQ(r.code, 2) << Show(row.args, r);
        EXPECT_TRUE(Contains(r.err, row.message)) << Show(row.args, r);
        EXPECT_TRUE(Contains(r.err, std::string("Run '") + row.helpFor + "'")) << Show(row.args, r);
        EXPECT_EQ(r.out, "") << Show(row.args, r);
    }
    // A name near no command's is not given one.
    EXPECT_FALSE(Contains(RunCli({"frobnicate"}).err, "did you mean"));
}

TEST(CliProgram, NegativeNumbersAreValuesNotOptions) {
    // OffsetX refuses -8 (below its range): the camera was asked, so the
    // value reached it rather than being taken for an option.
    const std::vector<std::string> args = {"set", "sim:cli_negative", "OffsetX", "-8", "--type", "int"};
    const Result r = RunCli(args);
    EXPECT_EQ(r.code, 1) << Show(args, r);
    EXPECT_TRUE(Contains(r.err, "cannot write -8 to OffsetX")) << Show(args, r);
}

// ================================================================ probe, get, set, raw, baud

TEST(CliProgram, ProbeReportsTheCameraOrWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> out;  // parts of standard output
        std::vector<std::string> err;  // parts of standard error
    } rows[] = {
        {{"probe", "sim:cli_probe?serial=CLIPROBE1"},
         0,
         {"sim:cli_probe?serial=CLIPROBE1 (usable)", "115200 bit/s", "Serial number      CLIPROBE1", "QXC-1920M",
          "QxVision"},
         {}},
        {{"probe", "sim:cli_probe_slow?baud=9600", "--baud", "9600"}, 0, {"9600 bit/s", "QX0001"}, {}},
        {{"probe", "sim:cli_probe_rate?baud=9600"},
         1,
         {},
         {"QX_SERIAL_E_NO_RESPONSE (0x80000007)", "The camera did not answer in time", "--baud",
          "no camera answered at 115200 bit/s"}},
        {{"probe", "/dev/nonexistent"},
         1,
         {},
         {"cannot identify the camera on /dev/nonexistent", "QX_SERIAL_E_NO_RESOURCE (0x80000006)",
          "The port cannot be used", "The port /dev/nonexistent does not exist"}},
        {{"get", "/dev/nonexistent", "Width"}, 1, {}, {"QX_SERIAL_E_NO_RESOURCE (0x80000006)"}},
    };
    // Parts and not whole outputs are compared, so further lines may be added to a report. A
    // success must leave standard error empty all the same.
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        EXPECT_EQ(r.code, row.code) << Show(row.args, r);
        for (const std::string& part : row.out) EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << Show(row.args, r);
        for (const std::string& part : row.err) EXPECT_TRUE(Contains(r.err, part)) << part << "\n" << Show(row.args, r);
        if (row.code == 0) {
            EXPECT_EQ(r.err, "") << Show(row.args, r);
        }
    }
}

// A local TCP port where nothing listens: bound for a moment, then closed.
int FreeLocalPort() {
    // With port 0 in the address the kernel chooses a free port, and getsockname tells which. The
    // socket never listens, so a connection to that port is refused once it is closed. -1 on
    // failure, which the callers catch before they build a name from it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

TEST(CliProgram, MessagesSayWhatTheyKnow) {
    const int free = FreeLocalPort();
    ASSERT_GT(free, 0);
    const std::string nobody = "tcp://127.0.0.1:" + std::to_string(free);
    const struct {
        std::vector<std::string> args;
        int code;
        // Looked for in both streams joined, as the rows hold successes, which speak on standard
        // output, and failures, which speak on standard error.
        std::vector<std::string> parts;     // of standard output and standard error
        // A sentence that would send the user the wrong way, such as looking for a missing device
        // when the path exists, is a failure even next to the right one.
        std::vector<std::string> notParts;  // nowhere in them
    } rows[] = {
        {{"probe", "/dev/null"}, 1, {"/dev/null exists but is not a serial port"}, {"does not exist"}},
        {{"probe", "/tmp"}, 1, {"/tmp exists but is not a serial port"}, {"does not exist"}},
        {{"probe", "/dev/nonexistent"}, 1, {"The port /dev/nonexistent does not exist"}, {}},
        {{"set", "sim:cli_empty", "DeviceUserID", ""},
         1,
         {"cannot write an empty text to DeviceUserID", "QX_SERIAL_E_INVALID_PARAM",
          "The library refuses it before anything is sent: the camera was not asked"},
         {"The camera refused", "The camera did not take"}},
        {{"baud", "sim:cli_baud_note", "9600"},
         0,
         {"now talks at 9600 bit/s", "The virtual camera sim:cli_baud_note lives only in this process"},
         {}},
        {{"baud", "/dev/nonexistent", "9600"}, 1, {"does not exist"}, {"lives only in this process"}},
        {{"probe", nobody},
         1,
         {"cannot identify the camera on " + nobody, "The network port cannot be used",
          "cannot be reached: nothing listens on port " + std::to_string(free)},
         {"resolve", "adapter"}},
    };
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        EXPECT_EQ(r.code, row.code) << Show(row.args, r);
        for (const std::string& part : row.parts)
            EXPECT_TRUE(Contains(r.out + r.err, part)) << part << "\n" << Show(row.args, r);
        for (const std::string& part : row.notParts)
            EXPECT_FALSE(Contains(r.out + r.err, part)) << part << "\n" << Show(row.args, r);
    }
    const Result j = RunCli({"--json", "baud", "sim:cli_baud_note_json", "9600"});
    Json doc;
    ASSERT_TRUE(ParsesAsJson(j.out, &doc)) << j.out;
    // The same note has to be a member of its own in JSON, where a program can read it.
    ASSERT_NE(doc.Get("note"), nullptr) << j.out;
    EXPECT_TRUE(Contains(doc.Get("note")->text, "lives only in this process"));
}

TEST(CliProgram, OutsideTextCannotRewriteTheTerminal) {
    // A name, a value and a camera's text holding CR, LF and ESC: every
    // command shows them as escapes, so no line of its output is moved,
    // split or cleared.
    const std::string evil = "x\r\n\x1b[2Jy";
    const std::string shown = "x\\r\\n\\x1B[2Jy";
    const struct {
        std::vector<std::string> args;
        int code;
    } rows[] = {
        {{"probe", "sim:" + evil}, 0},
        {{"probe", "/dev/tty" + evil}, 1},
        {{"probe", "tcp://127.0.0.1:1" + evil}, 1},
        {{"get", "sim:" + evil, "NoSuchKey"}, 1},
        {{"get", "/dev/tty" + evil, "Width"}, 1},
        {{"set", "sim:cli_evil_set", "DeviceUserID", "x\x1b[2Jy"}, 1},  // the camera refuses it
        {{"set", "/dev/tty" + evil, "Width", "5", "--type", "int"}, 1},
        {{"raw", "/dev/tty" + evil, "r Width\\r"}, 1},
        {{"baud", "sim:" + evil, "9600"}, 0},
        {{"watch", "/dev/tty" + evil}, 1},
        {{"demo", "sim:" + evil + "?unplug_after_ms=200"}, 0},
        {{"probe", "sim:a", "--x" + evil}, 2},
        {{"bogus" + evil}, 2},
    };
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.code, row.code) << Show(row.args, r);
        EXPECT_EQ(all.find('\r'), std::string::npos) << Show(row.args, r);
        EXPECT_EQ(all.find('\x1b'), std::string::npos) << Show(row.args, r);
        // This would show if the line feed had come through and the escape sequence after it had
        // been dropped.
        EXPECT_FALSE(Contains(all, "\ny")) << Show(row.args, r);
        // The value in this row has no line end in it, so its escaped form is a shorter one than
        // that of the others.
        const bool valueOnly = row.args[0] == "set" && row.args[1] == "sim:cli_evil_set";
        EXPECT_TRUE(Contains(all, valueOnly ? "x\\x1B[2Jy" : shown)) << Show(row.args, r);
    }
}

TEST(CliProgram, MalformedNetworkNamesAreToldAsSuch) {
    const char* const names[] = {"tcp://127.0.0.1",   "tcp://[::1:4000", "rfc2217://h:99999",
                                 "TCP://127.0.0.1:0", "tcp://[::1]",     "rfc2217://:4001"};
    const struct {
        const char* command;
        std::vector<std::string> after;  // arguments after the port
    } commands[] = {{"probe", {}}, {"get", {"Width"}}, {"watch", {}}, {"baud", {"9600"}}};
    // Every name is tried with each command, since a command could otherwise report such a name in
    // its own, misleading way.
    for (const char* name : names) {
        for (const auto& c : commands) {
            std::vector<std::string> args = {c.command, name};
            args.insert(args.end(), c.after.begin(), c.after.end());
            const Result r = RunCli(args);
            EXPECT_EQ(r.code, 1) << Show(args, r);
            EXPECT_TRUE(Contains(r.err, std::string(name) + " is not a well-formed network port name"))
                << Show(args, r);
            EXPECT_TRUE(Contains(r.err, "write tcp://HOST:PORT or rfc2217://HOST:PORT")) << Show(args, r);
            // Advice for other faults: the name itself is wrong here, so neither a device, nor a
            // server, nor an adapter is to be looked for.
            for (const char* wrong : {"does not exist", "qxserial list", "cannot be reached", "adapter"})
                EXPECT_FALSE(Contains(r.err, wrong)) << wrong << "\n" << Show(args, r);
        }
        const Result j = RunCli({"--json", "probe", name});
        Json doc;
        ASSERT_TRUE(ParsesAsJson(j.out, &doc)) << j.out;
        const Json* message = At(doc, "error.message");
        ASSERT_NE(message, nullptr) << j.out;
        EXPECT_TRUE(Contains(message->text, "is not a well-formed network port name")) << j.out;
    }
}

// The lines a failure starts with: what failed on which port and its
// status, then the sentence for what happened there, then what to try.
// Returns the line after the one that starts "qxserial COMMAND: " (the
// library may write a line of its own before it), or "".
std::string LineAfterFirst(const std::string& err, const std::string& command, std::string* first = nullptr) {
    // Finds the head at the very start or at the start of a later line, so a command name in the
    // middle of a sentence is not taken for it.
    const std::string head = "qxserial " + command + ": ";
    size_t at = err.compare(0, head.size(), head) == 0 ? 0 : err.find("\n" + head);
    if (at == std::string::npos) return "";
    // The search matched the line feed in front of the head, so the line begins one further on.
    if (at != 0) ++at;
    const size_t end = err.find('\n', at);
    if (end == std::string::npos) return "";
    if (first != nullptr) *first = err.substr(at, end - at);
    const size_t next = err.find('\n', end + 1);
    // The last line may lack its line feed; then the rest of the text is taken. Otherwise the
    // length leaves out both line feeds, the one at end and the one at next.
    return err.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
}

TEST(CliProgram, FirstLinesSayWhatHappenedToWhat) {
    const int free = FreeLocalPort();
    ASSERT_GT(free, 0);
    const std::string where = "127.0.0.1:" + std::to_string(free);
    // 4 and 70 characters make the 74 that the message has to name. The device below has a prefix
    // of 18, which makes its 88.
    const std::string longSim = "sim:" + std::string(70, 'a');
    const std::string longDevice = "/dev/serial/by-id/" + std::string(70, 'x');
    const std::string missingProfile = "/tmp/qxcli-no-such-dir/nope.json";
    const struct {
        std::vector<std::string> args;
        std::string first;                  // a part of the first line
        std::vector<std::string> second;    // parts of the second: what happened
        std::vector<std::string> rest;      // parts of the lines after it: what to try
        std::vector<std::string> notParts;  // nowhere in standard error
    } rows[] = {
        {{"probe", longSim},
         "cannot identify the camera on " + longSim + ": QX_SERIAL_E_INVALID_PARAM",
         {"The port name is too long: it has 74 characters, and a port name has 63 at most"},
         {"use a shorter NAME, or fewer options"},
         {"refused the request", "key name"}},
        {{"get", longDevice, "Width"},
         "cannot identify the camera on " + longDevice,
         {"The port name is too long: it has 88 characters"},
         {"the /dev/ttyUSBn a /dev/serial/by-id link leads to"},
         {"does not exist", "refused the request"}},
        {{"probe", "sim:cli_first?serail=A"},
         "QX_SERIAL_E_NO_RESOURCE",
         {"The virtual camera sim:cli_first?serail=A could not be made: it has no option 'serail'"},
         {"Did you mean serial?",
          "serial, baud, latency_ms, pieces, silent, pace, pause_ms, trickle_ms, unplug_after_ms, profile, time_scale, "
          "timing"},
         {"adapter", "qxserial list", "check its options"}},
        {{"probe", "sim:cli_first?pieces=0"},
         "QX_SERIAL_E_NO_RESOURCE",
         {"could not be made: its option pieces does not take '0'"},
         {"The option pieces takes 1 to 64"},
         {"adapter"}},
        {{"probe", "sim:cli_first?profile=" + missingProfile},
         "QX_SERIAL_E_NO_RESOURCE",
         {"its profile " + missingProfile + " cannot be opened (No such file or directory)"},
         {"Give a profile that qxserial record wrote"},
         {"adapter"}},
        {{"probe", "telnet://" + where},
         "cannot identify the camera on telnet://" + where,
         {"There is no port named telnet://" + where, "rfc2217://" + where, "tcp://" + where},
         {},
         {"does not exist", "qxserial list"}},
        {{"probe", "tcp:/" + where},
         "cannot identify the camera on tcp:/" + where,
         {"did you mean tcp://" + where + "?"},
         {},
         {"does not exist"}},
        {{"get", "ttyS0", "Width"},
         "cannot identify the camera on ttyS0",
         {"There is no port named ttyS0: did you mean /dev/ttyS0?"},
         {},
         {"does not exist"}},
        // pySerial's name of a raw TCP port is tcp://: it reaches the server.
        {{"probe", "socket://" + where},
         "cannot identify the camera on tcp://" + where,
         {"The network port cannot be used"},
         {"nothing listens on port " + std::to_string(free)},
         {"does not exist"}},
    };
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        EXPECT_EQ(r.code, 1) << Show(row.args, r);
        std::string first;
        const std::string second = LineAfterFirst(r.err, row.args[0], &first);
        EXPECT_TRUE(Contains(first, row.first)) << Show(row.args, r);
        for (const std::string& part : row.second)
            EXPECT_TRUE(Contains(second, part)) << part << "\n" << Show(row.args, r);
        // What comes after the second line, so advice that stood in the wrong place would not be
        // found.
        const std::string rest = r.err.substr(r.err.find(second) + second.size());
        for (const std::string& part : row.rest) EXPECT_TRUE(Contains(rest, part)) << part << "\n" << Show(row.args, r);
        for (const std::string& part : row.notParts)
            EXPECT_FALSE(Contains(r.err, part)) << part << "\n" << Show(row.args, r);

        // The same sentence is the JSON error's message.
        std::vector<std::string> json = row.args;
        // A global option, so it can stand in front of the command. The first text expected on the
        // second line has to be in the JSON message too, which ties the two forms of output
        // together.
        json.insert(json.begin(), "--json");
        const Result j = RunCli(json);
        Json doc;
        ASSERT_TRUE(ParsesAsJson(j.out, &doc)) << Show(json, j);
        const Json* message = At(doc, "error.message");
        ASSERT_NE(message, nullptr) << j.out;
        EXPECT_TRUE(Contains(message->text, row.second[0])) << j.out;
    }
}

TEST(CliProgram, TimeoutEndsACommandThatWaitsTooLong) {
    // A silent camera keeps each probe waiting for the library's whole read
    // budget; --timeout ends the command well before.
    const struct {
        std::vector<std::string> args;
    } rows[] = {
        {{"probe", "sim:cli_timeout_probe?silent=1", "--timeout", "0.5"}},
        {{"get", "sim:cli_timeout_get?silent=1", "Width", "--timeout=0.5"}},
        {{"set", "sim:cli_timeout_set?silent=1", "Width", "640", "--timeout", "0.5"}},
        {{"raw", "sim:cli_timeout_raw?silent=1", "r Width\\r", "--timeout", "0.5"}},
    };
    // The first line is compared in full, since these failures come from the tool's own clock and
    // not from a status of the library.
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        EXPECT_EQ(r.code, 1) << Show(row.args, r);
        EXPECT_EQ(r.out, "") << Show(row.args, r);
        std::string first;
        const std::string second = LineAfterFirst(r.err, row.args[0], &first);
        EXPECT_EQ(first, "qxserial " + row.args[0] + ": gave up on " + row.args[1] +
                             " after --timeout 0.5 s: the command had not ended by then")
            << Show(row.args, r);
        EXPECT_TRUE(Contains(second, "or give a longer --timeout")) << Show(row.args, r);
    }
    const std::vector<std::string> json = {"--json", "probe", "sim:cli_timeout_json?silent=1", "--timeout", "0.5"};
    const Result j = RunCli(json);
    EXPECT_EQ(j.code, 1) << Show(json, j);
    Json doc;
    ASSERT_TRUE(ParsesAsJson(j.out, &doc)) << Show(json, j);
    ASSERT_NE(doc.Get("ok"), nullptr) << j.out;
    EXPECT_FALSE(doc.Get("ok")->boolean) << j.out;
    ASSERT_NE(doc.Get("timeout_s"), nullptr) << j.out;
    // 0.5 is exact in binary, so the numbers can be compared without a tolerance.
    EXPECT_EQ(doc.Get("timeout_s")->number, 0.5) << j.out;
    const Json* message = At(doc, "error.message");
    ASSERT_NE(message, nullptr) << j.out;
    EXPECT_TRUE(Contains(message->text, "gave up on sim:cli_timeout_json?silent=1")) << j.out;
    EXPECT_EQ(j.err, "") << Show(json, j);

    // A command that ends in time is not touched.
    const std::vector<std::string> quick = {"get", "sim:cli_timeout_quick", "Width", "--timeout", "60"};
    // The limit is far beyond what the command needs: it shows that a running --timeout changes
    // neither the output nor the status.
    const Result q = RunCli(quick);
    EXPECT_EQ(q.code, 0) << Show(quick, q);
    EXPECT_EQ(q.out, "Width = 1920\n") << Show(quick, q);
    EXPECT_EQ(q.err, "") << Show(quick, q);
}

// --baud auto on a port where nothing answers costs about what scan costs:
// each rate's quick look, not a probe's read budget at every rate (34 s on
// a silent port before). The quick look is the companion's own on a local
// port, as here; a silent sim: camera is asked through QxSerialCtrl's open,
// and costs that open's read budget at each rate, the 34 s again.
TEST(CliProgram, BaudAutoOnASilentPortEndsInTheScansTime) {
    // Well above the quick looks and well below a full read budget at each of the five rates, so a
    // slow machine passes and a return to the full budgets does not.
    const double kBoundSeconds = 10;
    PtyCamera cam({"--serial", "CLIAUTOSILENT", "--silent"});
    REQUIRE_PTY_CAMERA(cam);
    const std::vector<std::vector<std::string>> rows = {
        {"probe", cam.Port(), "--baud", "auto"},
        {"--json", "get", cam.Port(), "Width", "--baud=auto"},
    };
    for (const auto& args : rows) {
        const auto start = Clock::now();
        const Result r = RunCli(args);
        EXPECT_LT(SecondsSince(start), kBoundSeconds) << Show(args, r);
        EXPECT_EQ(r.code, 1) << Show(args, r);
        EXPECT_TRUE(Contains(r.out + r.err, "QX_SERIAL_E_NO_RESPONSE")) << Show(args, r);
        // Both streams are searched because the second row uses --json, which puts its failure on
        // standard output.
        EXPECT_TRUE(Contains(r.out + r.err, "no camera answered at any of 115200, 57600, 38400, 19200 and 9600 bit/s"))
            << Show(args, r);
    }
}

TEST(CliProgram, GetWarnsWhenTheTextIsNoNumberOfTheType) {
    const struct {
        const char* key;
        const char* type;
        const char* line;     // standard output
        const char* warning;  // a part of standard error; null: none
    } rows[] = {
        {"PixelFormat", "int", "PixelFormat = 0\n",
         "\"Mono8\", is not a 32-bit decimal integer; the library reads it as 0"},
        {"PixelFormat", "float", "PixelFormat = 0\n", "\"Mono8\", is not a decimal number"},
        {"PixelFormat", "bool", "PixelFormat = false\n", "\"Mono8\", is not a number"},
        {"DeviceTemperature", "int", "DeviceTemperature = 42\n", "\"42.5\", is not a 32-bit decimal integer"},
        {"DeviceModelName", "int", "DeviceModelName = 0\n", "\"QXC-1920M\""},
        {"Width", "int", "Width = 1920\n", nullptr},
        {"Width", "float", "Width = 1920\n", nullptr},
        {"ExposureTime", "float", "ExposureTime = 10000\n", nullptr},
        {"TriggerMode", "bool", "TriggerMode = false\n", nullptr},
        {"PixelFormat", "string", "PixelFormat = Mono8\n", nullptr},
    };
    // The command succeeds with the value the library gave, and the warning goes to standard
    // error. So a script still gets its line, and a reader learns that the 0 is not what the
    // camera said.
    for (const auto& row : rows) {
        const std::vector<std::string> args = {"get", "sim:cli_warn", row.key, "--type", row.type};
        const Result r = RunCli(args);
        EXPECT_EQ(r.code, 0) << Show(args, r);
        EXPECT_EQ(r.out, row.line) << Show(args, r);
        if (row.warning == nullptr) {
            EXPECT_EQ(r.err, "") << Show(args, r);
        } else {
            EXPECT_TRUE(Contains(r.err, "qxserial get: warning: ")) << Show(args, r);
            EXPECT_TRUE(Contains(r.err, row.warning)) << Show(args, r);
        }
        std::vector<std::string> json = args;
        json.push_back("--json");
        const Result j = RunCli(json);
        EXPECT_EQ(j.code, 0) << Show(json, j);
        Json doc;
        ASSERT_TRUE(ParsesAsJson(j.out, &doc)) << Show(json, j);
        const Json* warning = doc.Get("warning");
        // Compares presence with presence: a warning too many fails like a missing one. The text
        // is compared only if both are there.
        EXPECT_EQ(warning != nullptr, row.warning != nullptr) << j.out;
        if (warning != nullptr && row.warning != nullptr) {
            EXPECT_TRUE(Contains(warning->text, row.warning)) << j.out;
        }
    }
}

TEST(CliProgram, GetReadsEachType) {
    const struct {
        const char* port;
        const char* key;
        const char* type;
        const char* line;
    } rows[] = {
        {"sim:cli_get_int", "Width", "int", "Width = 1920\n"},
        {"sim:cli_get_offset", "OffsetX", "int", "OffsetX = 0\n"},
        {"sim:cli_get_float", "ExposureTime", "float", "ExposureTime = 10000\n"},
        {"sim:cli_get_temp", "DeviceTemperature", "float", "DeviceTemperature = 42.5\n"},
        {"sim:cli_get_bool", "TriggerMode", "bool", "TriggerMode = false\n"},
        {"sim:cli_get_text", "PixelFormat", "string", "PixelFormat = Mono8\n"},
        {"sim:cli_get_sn?serial=CLIGET7", "DeviceSerialNumber", "string", "DeviceSerialNumber = CLIGET7\n"},
        {"sim:cli_get_plain", "Height", nullptr, "Height = 1200\n"},  // string unless told
        // text: the word of record and the profiles for string.
        {"sim:cli_get_textword", "PixelFormat", "text", "PixelFormat = Mono8\n"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {"get", row.port, row.key};
        // Without a type the option is left out altogether, which tests the default.
        if (row.type != nullptr) args.insert(args.end(), {"--type", row.type});
        const Result r = RunCli(args);
        EXPECT_EQ(r.code, 0) << Show(args, r);
        EXPECT_EQ(r.out, row.line) << Show(args, r);
    }
}

TEST(CliProgram, UnknownKeyIsRefusedByTheCamera) {
    const std::vector<std::string> args = {"get", "sim:cli_unknown_key", "NoSuchKey", "--type", "int"};
    const Result r = RunCli(args);
    EXPECT_EQ(r.code, 1) << Show(args, r);
    EXPECT_EQ(r.out, "");
    // The message names the key, the type and the port, then the status, then what to try, so each
    // part is searched on its own.
    for (const char* part :
         {"cannot read NoSuchKey as int from sim:cli_unknown_key", "QX_SERIAL_E_INVALID_PARAM (0x80000004)",
          "The camera refused the request", "may not know a key named NoSuchKey", "try --type string"})
        EXPECT_TRUE(Contains(r.err, part)) << part << "\n" << Show(args, r);
}

TEST(CliProgram, SetWritesOrSaysWhyTheCameraRefused) {
    const struct {
        const char* port;
        // Key and value, then the type where there is one; a row of two entries leaves --type out.
        std::vector<std::string> keyValueType;
        int code;
        const char* text;  // standard output on success, a part of standard error on failure
    } rows[] = {
        {"sim:cli_set_int", {"Width", "1280", "int"}, 0, "Width = 1280 (written)\n"},
        {"sim:cli_set_hex", {"Width", "0x100", "int"}, 0, "Width = 256 (written)\n"},
        {"sim:cli_set_float", {"ExposureTime", "2500.5", "float"}, 0, "ExposureTime = 2500.5 (written)\n"},
        {"sim:cli_set_bool", {"TriggerMode", "on", "bool"}, 0, "TriggerMode = true (written)\n"},
        {"sim:cli_set_text", {"DeviceUserID", "bench 4", "string"}, 0, "DeviceUserID = bench 4 (written)\n"},
        {"sim:cli_set_choice", {"PixelFormat", "Mono12"}, 0, "PixelFormat = Mono12 (written)\n"},
        {"sim:cli_set_textword", {"DeviceUserID", "bench 5", "text"}, 0, "DeviceUserID = bench 5 (written)\n"},
        {"sim:cli_set_range", {"Width", "99999", "int"}, 1, "cannot write 99999 to Width"},
        {"sim:cli_set_readonly", {"DeviceTemperature", "3", "float"}, 1, "QX_SERIAL_E_INVALID_PARAM (0x80000004)"},
        {"sim:cli_set_badchoice", {"PixelFormat", "RGB8"}, 1, "the key may be unknown or read-only"},
    };
    for (const auto& row : rows) {
        // The written value is printed as it was understood and not as it was typed: 0x100 comes
        // back as 256 and "on" as true.
        std::vector<std::string> args = {"set", row.port, row.keyValueType[0], row.keyValueType[1]};
        if (row.keyValueType.size() > 2) args.insert(args.end(), {"--type", row.keyValueType[2]});
        const Result r = RunCli(args);
        EXPECT_EQ(r.code, row.code) << Show(args, r);
        if (row.code == 0)
            EXPECT_EQ(r.out, row.text) << Show(args, r);
        else
            EXPECT_TRUE(Contains(r.err, row.text)) << Show(args, r);
    }
}

TEST(CliProgram, RawShowsTheAnswerWithItsControlCharacters) {
    const struct {
        std::vector<std::string> args;
        const char* answer;
    } rows[] = {
        {{"raw", "sim:cli_raw_read", "r Width\\r"}, "answer: r Width\\r\\nSuccess!\\r\\nValue Width:1920.\\r\\n\n"},
        {{"raw", "sim:cli_raw_hex", "r \\x57idth\\x0d"},
         "answer: r Width\\r\\nSuccess!\\r\\nValue Width:1920.\\r\\n\n"},
        {{"raw", "sim:cli_raw_unknown", "r NoSuchKey\\r"},
         "answer: r NoSuchKey\\r\\nFailed!\\r\\nError NoSuchKey:unknown.\\r\\n\n"},
        {{"raw", "sim:cli_raw_write", "w Width 640\\r", "--write"}, "answer: w Width 640\\r\\nOK!\\r\\n\n"},
        {{"raw", "sim:cli_raw_bogus", "bogus\\r", "--write"}, "answer: bogus\\r\\nFailed!\\r\\n\n"},
    };
    // Status 0 also where the camera answers "Failed!": raw reports what came back, and an answer
    // that arrived whole is a success whatever it says.
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        EXPECT_EQ(r.code, 0) << Show(row.args, r);
        EXPECT_TRUE(Contains(r.out, "sent:   ")) << Show(row.args, r);
        EXPECT_TRUE(Contains(r.out, row.answer)) << Show(row.args, r);
        EXPECT_EQ(r.err, "") << Show(row.args, r);
    }
}

TEST(CliProgram, RawSaysWhenTheAnswerIsNotWhole) {
    // A write's answer ends in '!': read without --write it is handed over
    // as it is, with a note, and the command fails: it got no whole answer.
    const std::vector<std::string> args = {"raw", "sim:cli_raw_partial", "w Width 640\\r"};
    // The read ends without the mark it waits for, yet the bytes that came must still be shown:
    // they are what the user needs to see that --write was left out.
    const Result r = RunCli(args);
    EXPECT_EQ(r.code, 1) << Show(args, r);
    EXPECT_TRUE(Contains(r.out, "answer: w Width 640\\r\\nOK!\\r\\n")) << Show(args, r);
    EXPECT_TRUE(Contains(r.err, "does not end in '.' CR LF")) << Show(args, r);

    const std::vector<std::string> json = {"--json", "raw", "sim:cli_raw_partial_json", "w Width 640\\r"};
    const Result j = RunCli(json);
    EXPECT_EQ(j.code, 1) << Show(json, j);
    Json doc;
    ASSERT_TRUE(ParsesAsJson(j.out, &doc)) << Show(json, j);
    ASSERT_NE(doc.Get("ok"), nullptr);
    EXPECT_FALSE(doc.Get("ok")->boolean) << j.out;
    ASSERT_NE(doc.Get("complete"), nullptr);
    EXPECT_FALSE(doc.Get("complete")->boolean) << j.out;
    // The escapes in the JSON have been decoded by the parser, so these are the camera's real
    // bytes.
    EXPECT_EQ(doc.Get("answer")->text, "w Width 640\r\nOK!\r\n") << j.out;
    const Json* message = At(doc, "error.message");
    ASSERT_NE(message, nullptr) << j.out;
    EXPECT_TRUE(Contains(message->text, "does not end in '.' CR LF")) << j.out;
}

TEST(CliProgram, BaudTellsTheCameraItsNewRate) {
    const std::vector<std::string> args = {"baud", "sim:cli_baud", "9600"};
    const Result r = RunCli(args);
    EXPECT_EQ(r.code, 0) << Show(args, r);
    EXPECT_TRUE(Contains(r.out, "now talks at 9600 bit/s (it was 115200)")) << Show(args, r);
    EXPECT_TRUE(Contains(r.out, "--baud 9600")) << Show(args, r);

    // A rate that --baud auto does not look for, on purpose.
    const std::vector<std::string> forced = {"baud", "sim:cli_baud_forced", "12345", "--force"};
    const Result f = RunCli(forced);
    EXPECT_EQ(f.code, 0) << Show(forced, f);
    EXPECT_TRUE(Contains(f.out, "now talks at 12345 bit/s (it was 115200)")) << Show(forced, f);

    const std::vector<std::string> wrong = {"baud", "sim:cli_baud_wrong?baud=57600", "9600"};
    // The camera talks at 57600 and the command asks at the default rate, so it gets no answer to
    // begin with.
    const Result w = RunCli(wrong);
    EXPECT_EQ(w.code, 1) << Show(wrong, w);
    EXPECT_TRUE(Contains(w.err, "QX_SERIAL_E_NO_RESPONSE (0x80000007)")) << Show(wrong, w);
}

// ================================================================ --json and --trace

TEST(CliProgram, JsonOutputIsOneObjectWithTheFacts) {
    const struct {
        std::vector<std::string> args;
        int code;
        // Dotted paths as At walks them. They cannot lead into arrays, so lists are checked in
        // other tests.
        std::vector<std::pair<std::string, std::string>> strings;  // path, value
        std::vector<std::pair<std::string, double>> numbers;
        std::vector<std::pair<std::string, bool>> bools;
    } rows[] = {
        {{"--json", "probe", "sim:cli_json_probe?serial=CLIJSON1"},
         0,
         {{"command", "probe"},
          {"port", "sim:cli_json_probe?serial=CLIJSON1"},
          {"device.DeviceSerialNumber", "CLIJSON1"},
          {"device.DeviceModelName", "QXC-1920M"},
          {"port_status_text", "usable"}},
         {{"baud", 115200}, {"port_status", 0}},
         {{"ok", true}}},
        {{"get", "sim:cli_json_int", "Width", "--type", "int", "--json"},
         0,
         {{"command", "get"}, {"key", "Width"}, {"type", "int"}},
         {{"value", 1920}},
         {{"ok", true}}},
        {{"get", "sim:cli_json_float", "DeviceTemperature", "--type=float", "--json"},
         0,
         {{"type", "float"}},
         {{"value", 42.5}},
         {{"ok", true}}},
        {{"get", "sim:cli_json_bool", "TriggerMode", "--type", "bool", "--json"},
         0,
         {{"type", "bool"}},
         {},
         {{"ok", true}, {"value", false}}},
        {{"--json", "set", "sim:cli_json_set", "DeviceUserID", "cell 7"},
         0,
         {{"command", "set"}, {"type", "string"}, {"value", "cell 7"}},
         {},
         {{"ok", true}}},
        {{"--json", "raw", "sim:cli_json_raw", "r Width\\r"},
         0,
         {{"mode", "read"}, {"request", "r Width\r"}, {"answer", "r Width\r\nSuccess!\r\nValue Width:1920.\r\n"}},
         {},
         {{"ok", true}, {"complete", true}}},
        {{"--json", "probe", "/dev/nonexistent"},
         1,
         {{"error.name", "QX_SERIAL_E_NO_RESOURCE"},
          {"error.hex", "0x80000006"},
          {"error.function", "QX_SERIAL_EnumDevice"},
          {"port_status_text", "no such port"}},
         {{"error.code", 2147483654.0}, {"port_status", 1}},
         {{"ok", false}}},
        {{"--json", "get", "sim:cli_json_unknown", "NoSuchKey"},
         1,
         {{"error.name", "QX_SERIAL_E_INVALID_PARAM"},
          {"error.hex", "0x80000004"},
          {"error.function", "QX_SERIAL_GetValue"}},
         {},
         {{"ok", false}}},
        {{"--json", "get", "sim:a"},
         2,
         {{"command", "get"}, {"error.usage", "get takes PORT and KEY"}},
         {},
         {{"ok", false}}},
        {{"--json", "list"}, 0, {{"command", "list"}}, {}, {{"ok", true}}},
    };
    // Checks the kind as well as the value, since a number written in quotes would have the right
    // text and the wrong kind. The code 2147483654 is 0x80000006 as an unsigned number, which a
    // double holds exactly.
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        EXPECT_EQ(r.code, row.code) << Show(row.args, r);
        Json doc;
        ASSERT_TRUE(ParsesAsJson(r.out, &doc)) << Show(row.args, r);
        ASSERT_EQ(doc.kind, Json::Kind::kObject) << Show(row.args, r);
        for (const auto& [path, value] : row.strings) {
            const Json* node = At(doc, path);
            ASSERT_NE(node, nullptr) << path << "\n" << Show(row.args, r);
            EXPECT_EQ(node->kind, Json::Kind::kString) << path;
            EXPECT_EQ(node->text, value) << path;
        }
        for (const auto& [path, value] : row.numbers) {
            const Json* node = At(doc, path);
            ASSERT_NE(node, nullptr) << path << "\n" << Show(row.args, r);
            EXPECT_EQ(node->kind, Json::Kind::kNumber) << path;
            EXPECT_EQ(node->number, value) << path;
        }
        for (const auto& [path, value] : row.bools) {
            const Json* node = At(doc, path);
            ASSERT_NE(node, nullptr) << path << "\n" << Show(row.args, r);
            EXPECT_EQ(node->kind, Json::Kind::kBool) << path;
            EXPECT_EQ(node->boolean, value) << path;
        }
        // Status 1 is a failure with an error message. A wrong command line has status 2 and
        // carries its sentence in error.usage instead.
        if (row.code == 1) {
            const Json* message = At(doc, "error.message");
            ASSERT_NE(message, nullptr) << Show(row.args, r);
            EXPECT_FALSE(message->text.empty());
            EXPECT_EQ(r.err, "") << "--json failures are told on standard output only\n" << Show(row.args, r);
        }
    }
}

TEST(CliProgram, JsonOfTextReadsRightInPython) {
    REQUIRE_PYTHON();
    for (const TextRow& row : kTextRows) {
        const std::string& v = row.bytes;
        const struct {
            std::vector<std::string> args;
            std::string path;
            std::string bytes;
        } commands[] = {
            {{"--json", "set", "sim:cli_u8_set", "DeviceUserID", v}, "value", v},
            {{"--json", "raw", "sim:cli_u8_raw", "w DeviceUserID " + qxcli::VisibleEscapes(v) + "\\r", "--write"},
             "request",
             "w DeviceUserID " + v + "\r"},
            {{"--json", "probe", "sim:u8?serial=" + v}, "port", "sim:u8?serial=" + v},
            {{"--json", "get", "sim:cli_u8_usage", "Width", "--type", v},
             "error.usage",
             "--type must be int, float, bool or string, not '" + v + "'"},
        };
        for (const auto& c : commands) {
            // The status is not looked at: the camera refuses the row with control characters, and
            // the last command is a usage error for every row. The text has to come back unharmed
            // in the JSON of each.
            const Result r = RunCli(c.args);
            std::string error;
            const std::vector<std::string> got = PythonRead(r.out, {c.path}, &error);
            ASSERT_EQ(got.size(), 1u) << row.what << ": " << error << "\n" << Show(c.args, r);
            EXPECT_EQ(got[0], PyString(c.bytes)) << row.what << "\n" << Show(c.args, r);
        }
    }
}

TEST(CliProgram, EveryJsonCommandReadsInPython) {
    REQUIRE_PYTHON();
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> paths;
        std::vector<std::string> values;
    } rows[] = {
        {{"--json", "list"}, {"command", "ok"}, {PyString("list"), "j true"}},
        {{"--json", "baud", "sim:cli_py_baud", "9600"}, {"command", "new_baud"}, {PyString("baud"), "j 9600"}},
        {{"--json", "demo", "sim:cli_py_demo?unplug_after_ms=300"},
         {"ok", "loss.message"},
         {"j true", PyString("QX_SERIAL_MSG_DEVICE_LOST")}},
        {{"--json", "probe", "/dev/nonexistent"},
         {"ok", "error.name"},
         {"j false", PyString("QX_SERIAL_E_NO_RESOURCE")}},
    };
    for (const auto& row : rows) {
        const Result r = RunCli(row.args);
        std::string error;
        EXPECT_EQ(PythonRead(r.out, row.paths, &error), row.values) << error << "\n" << Show(row.args, r);
    }

    // watch: one document a line.
    Process watch(QX_CLI_PROGRAM, {"--json", "watch", "sim:cli_py_watch?unplug_after_ms=300"});
    // By then four events are out: watching, lost, reconnecting and the first failed attempt. With
    // the closing one that makes the five asked for below; more attempts may have failed in the
    // meantime.
    ASSERT_TRUE(watch.WaitForOutput("\"event\":\"reopen_failed\"")) << watch.Out() << watch.Err();
    watch.Signal(SIGINT);
    ASSERT_EQ(watch.Finish(), 0) << watch.Err();
    std::string error;
    const std::vector<std::string> events = PythonRead(watch.Out(), {"event"}, &error, true);
    ASSERT_GE(events.size(), 5u) << error << watch.Out();
    EXPECT_EQ(events.front(), PyString("watching"));
    EXPECT_EQ(events.back(), PyString("stopped"));
}

TEST(CliProgram, ListJsonHasThePortArrays) {
    const Result r = RunCli({"list", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    Json doc;
    ASSERT_TRUE(ParsesAsJson(r.out, &doc));
    ASSERT_NE(doc.Get("ports"), nullptr);
    ASSERT_NE(doc.Get("refused"), nullptr);
    EXPECT_EQ(doc.Get("ports")->kind, Json::Kind::kArray);
    EXPECT_EQ(doc.Get("refused")->kind, Json::Kind::kArray);
    // The ports are those of the machine the test runs on, so the loop may have nothing to look
    // at; the two arrays have to be there all the same.
    for (const Json& port : doc.Get("ports")->items) {
        ASSERT_NE(port.Get("path"), nullptr);
        EXPECT_EQ(port.Get("path")->text.compare(0, 5, "/dev/"), 0) << port.Get("path")->text;
        ASSERT_NE(port.Get("aliases"), nullptr);
    }
}

TEST(CliProgram, TraceShowsTheLibraryDebugLines) {
    const std::vector<std::string> plain = {"probe", "sim:cli_trace_off"};
    const Result quiet = RunCli(plain);
    EXPECT_EQ(quiet.code, 0) << Show(plain, quiet);
    EXPECT_EQ(quiet.err, "") << Show(plain, quiet);

    const std::vector<std::string> traced = {"--trace", "probe", "sim:cli_trace_on"};
    const Result loud = RunCli(traced);
    EXPECT_EQ(loud.code, 0) << Show(traced, loud);
    EXPECT_TRUE(Contains(loud.err, "EnumDevice")) << Show(traced, loud);
    EXPECT_TRUE(Contains(loud.err, "sim:cli_trace_on")) << Show(traced, loud);
    EXPECT_FALSE(Contains(loud.out, "EnumDevice")) << "debug lines belong on standard error";
    // The same report but for the port line.
    EXPECT_EQ(loud.out.substr(loud.out.find('\n')), quiet.out.substr(quiet.out.find('\n')));
}

// ================================================================ watch and demo

TEST(CliProgram, WatchReportsTheLossAndRetriesUntilStopped) {
    const struct {
        int signo;
        const char* name;
    } rows[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
    for (const auto& row : rows) {
        // A name of its own for each signal, and a camera that unplugs itself after half a second,
        // so the loss needs no help from outside.
        const std::string port = std::string("sim:cli_watch_") + row.name + "?serial=CLIWATCH&unplug_after_ms=500";
        Process watch(QX_CLI_PROGRAM, {"watch", port});
        ASSERT_TRUE(watch.Started());
        ASSERT_TRUE(watch.WaitForOutput("watching " + port + " (QXC-1920M, serial CLIWATCH)"))
            << watch.Out() << watch.Err();
        ASSERT_TRUE(watch.WaitForOutput("camera lost: QX_SERIAL_MSG_DEVICE_LOST (0x00008001)"))
            << watch.Out() << watch.Err();
        ASSERT_TRUE(watch.WaitForOutput("trying to reopen " + port + " once a second")) << watch.Out();
        // The unplugged camera stays away: every attempt fails with its code.
        ASSERT_TRUE(watch.WaitForOutput("reopen attempt 2 failed: QX_SERIAL_E_")) << watch.Out();
        watch.Signal(row.signo);
        EXPECT_EQ(watch.Finish(), 0) << row.name << "\n" << watch.Out() << watch.Err();
        EXPECT_TRUE(Contains(watch.Out(), std::string("stopped by ") + row.name + " after 1 loss(es) and 0 reopen(s)"))
            << watch.Out();
    }
}

TEST(CliProgram, WatchJsonPrintsOneObjectPerEvent) {
    const std::string port = "sim:cli_watch_json?unplug_after_ms=300";
    Process watch(QX_CLI_PROGRAM, {"--json", "watch", port});
    ASSERT_TRUE(watch.Started());
    ASSERT_TRUE(watch.WaitForOutput("\"event\":\"reopen_failed\"")) << watch.Out() << watch.Err();
    watch.Signal(SIGINT);
    ASSERT_EQ(watch.Finish(), 0) << watch.Err();

    std::vector<std::string> events;
    size_t pos = 0;
    // Each line has to be a JSON document by itself, which is what lets a reader handle an event
    // as soon as it comes.
    for (size_t end; (end = watch.Out().find('\n', pos)) != std::string::npos; pos = end + 1) {
        Json doc;
        ASSERT_TRUE(ParsesAsJson(watch.Out().substr(pos, end - pos), &doc));
        ASSERT_NE(doc.Get("event"), nullptr);
        EXPECT_EQ(doc.Get("command")->text, "watch");
        events.push_back(doc.Get("event")->text);
        if (events.back() == "lost") {
            EXPECT_EQ(doc.Get("message")->text, "QX_SERIAL_MSG_DEVICE_LOST");
        } else if (events.back() == "reopen_failed") {
            EXPECT_NE(At(doc, "error.name"), nullptr);
        } else if (events.back() == "stopped") {
            ASSERT_NE(doc.Get("ok"), nullptr);
            EXPECT_TRUE(doc.Get("ok")->boolean);
        }
    }
    // The order of the first four and the last one is fixed; between them there may be any number
    // of failed attempts.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0], "watching");
    EXPECT_EQ(events[1], "lost");
    EXPECT_EQ(events[2], "reconnecting");
    EXPECT_EQ(events[3], "reopen_failed");
    EXPECT_EQ(events.back(), "stopped");
}

TEST(CliProgram, WatchFailsAtOnceWhenThePortIsMissing) {
    const std::vector<std::string> args = {"watch", "/dev/nonexistent"};
    const Result r = RunCli(args);
    // A port that is missing from the start ends the command. Retrying is for a camera that was
    // there once.
    EXPECT_EQ(r.code, 1) << Show(args, r);
    EXPECT_TRUE(Contains(r.err, "QX_SERIAL_E_NO_RESOURCE (0x80000006)")) << Show(args, r);
}

TEST(CliProgram, DemoTakesTheCameraThroughEveryTypeAndTheUnplug) {
    const std::vector<std::string> args = {"demo"};
    const Result r = RunCli(args);
    EXPECT_EQ(r.code, 0) << Show(args, r);
    for (const char* part :
         {"Serial number      QXDEMO01", "read 1920, wrote 1280, read back 1280",
          "read 10000, wrote 2500.5, read back 2500.5", "read false, wrote true, read back true",
          "DeviceUserID  string wrote line-3-left, read back line-3-left", "QX_SERIAL_E_INVALID_PARAM (0x80000004)",
          "loss notification: QX_SERIAL_MSG_DEVICE_LOST (0x00008001)", "Demo complete"})
        EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << Show(args, r);
    EXPECT_EQ(r.err, "") << Show(args, r);
}

TEST(CliProgram, DemoJsonListsItsSteps) {
    const std::vector<std::string> args = {"--json", "demo", "sim:cli_demo_json?serial=CLIDEMO2&unplug_after_ms=500"};
    const Result r = RunCli(args);
    ASSERT_EQ(r.code, 0) << Show(args, r);
    Json doc;
    ASSERT_TRUE(ParsesAsJson(r.out, &doc)) << r.out;
    EXPECT_EQ(At(doc, "device.DeviceSerialNumber")->text, "CLIDEMO2");
    EXPECT_EQ(At(doc, "unplug_after_ms")->number, 500);
    ASSERT_NE(doc.Get("steps"), nullptr);
    const std::vector<Json>& steps = doc.Get("steps")->items;
    // Three types with three steps each and two for the text make 11. Index 2 is the read after
    // the first write, and 10 the last read.
    ASSERT_EQ(steps.size(), 11u);  // get, set, get for three types; set, get for the text
    EXPECT_EQ(steps[2].Get("key")->text, "Width");
    EXPECT_EQ(steps[2].Get("value")->number, 1280);
    EXPECT_EQ(steps[10].Get("value")->text, "line-3-left");
    EXPECT_EQ(At(doc, "refused.name")->text, "QX_SERIAL_E_INVALID_PARAM");
    EXPECT_EQ(At(doc, "loss.message")->text, "QX_SERIAL_MSG_DEVICE_LOST");
}

// ================================================================ a camera that outlives one run

TEST(CliPtyCamera, WhatSetWritesGetReadsBack) {
    PtyCamera cam({"--serial", "CLIPTY01"});
    REQUIRE_PTY_CAMERA(cam);
    const struct {
        const char* key;
        const char* type;
        const char* written;
        const char* readBack;
    } rows[] = {
        {"Width", "int", "1024", "Width = 1024\n"},
        {"ExposureTime", "float", "777.25", "ExposureTime = 777.25\n"},
        {"TriggerMode", "bool", "yes", "TriggerMode = true\n"},
        {"DeviceUserID", "string", "dock 2", "DeviceUserID = dock 2\n"},
    };
    // Set and get are two runs of the program, so the value read can come from the camera alone
    // and not from anything the first run remembered.
    for (const auto& row : rows) {
        const std::vector<std::string> set = {"set", cam.Port(), row.key, row.written, "--type", row.type};
        const Result s = RunCli(set);
        ASSERT_EQ(s.code, 0) << Show(set, s);
        const std::vector<std::string> get = {"get", cam.Port(), row.key, "--type", row.type};
        const Result g = RunCli(get);
        EXPECT_EQ(g.code, 0) << Show(get, g);
        EXPECT_EQ(g.out, row.readBack) << Show(get, g);
    }
}

TEST(CliPtyCamera, TextReadBackReadsRightInPython) {
    REQUIRE_PYTHON();
    PtyCamera cam({"--serial", "CLIPTYU8"});
    REQUIRE_PTY_CAMERA(cam);
    for (const TextRow& row : kTextRows) {
        // Writing such a value would fail by design, so there would be nothing to read back.
        if (!row.cameraTakes) continue;
        const std::vector<std::string> set = {"set", cam.Port(), "DeviceUserID", row.bytes};
        const Result s = RunCli(set);
        ASSERT_EQ(s.code, 0) << row.what << "\n" << Show(set, s);
        const std::vector<std::string> get = {"--json", "get", cam.Port(), "DeviceUserID"};
        const Result g = RunCli(get);
        EXPECT_EQ(g.code, 0) << row.what << "\n" << Show(get, g);
        std::string error;
        const std::vector<std::string> got = PythonRead(g.out, {"value", "ok"}, &error);
        ASSERT_EQ(got.size(), 2u) << row.what << ": " << error << "\n" << Show(get, g);
        EXPECT_EQ(got[0], PyString(row.bytes)) << row.what << "\n" << Show(get, g);
        EXPECT_EQ(got[1], "j true");
    }
}

TEST(CliPtyCamera, FloatsReadTheSameUnderACommaLocale) {
    PtyCamera cam({"--serial", "CLIPTYDE"});
    REQUIRE_PTY_CAMERA(cam);
    CommaLocale locale;
    std::string why;
    // The camera's program was started before this, so it keeps the plain locale. The comma
    // reaches the runs of qxserial below and this process.
    if (!locale.Enter(&why)) GTEST_SKIP() << why;
    const std::vector<std::string> set = {"set", cam.Port(), "ExposureTime", "2500.5", "--type", "float"};
    const Result s = RunCli(set);
    ASSERT_EQ(s.code, 0) << Show(set, s);
    EXPECT_EQ(s.out, "ExposureTime = 2500.5 (written)\n") << Show(set, s);
    const std::vector<std::string> get = {"get", cam.Port(), "ExposureTime", "--type", "float"};
    const Result g = RunCli(get);
    EXPECT_EQ(g.code, 0) << Show(get, g);
    EXPECT_EQ(g.out, "ExposureTime = 2500.5\n") << Show(get, g);
    const std::vector<std::string> json = {"--json", "get", cam.Port(), "ExposureTime", "--type", "float"};
    const Result j = RunCli(json);
    EXPECT_EQ(j.code, 0) << Show(json, j);
    // Searched as text and not parsed: strtod in the parser above follows this process's locale,
    // which wants a comma now, and would stop at the full stop of 2500.5.
    EXPECT_TRUE(Contains(j.out, "\"value\":2500.5}")) << Show(json, j);
}

TEST(CliPtyCamera, BaudAutoFindsTheCameraAtItsRate) {
    PtyCamera cam({"--serial", "CLIAUTO1", "--baud", "57600"});
    REQUIRE_PTY_CAMERA(cam);
    const std::vector<std::string> probe = {"probe", cam.Port(), "--baud", "auto"};
    const Result p = RunCli(probe);
    EXPECT_EQ(p.code, 0) << Show(probe, p);
    EXPECT_TRUE(Contains(p.out, "Baud rate          57600 bit/s")) << Show(probe, p);
    EXPECT_TRUE(Contains(p.out, "CLIAUTO1")) << Show(probe, p);
    const std::vector<std::string> get = {"--json", "get", cam.Port(), "Width", "--type", "int", "--baud=auto"};
    const Result g = RunCli(get);
    EXPECT_EQ(g.code, 0) << Show(get, g);
    Json doc;
    ASSERT_TRUE(ParsesAsJson(g.out, &doc)) << Show(get, g);
    ASSERT_NE(doc.Get("baud"), nullptr) << g.out;
    // The rate that was found has to be reported, since the user gave none and will want to name
    // it next time.
    EXPECT_EQ(doc.Get("baud")->number, 57600) << g.out;
    EXPECT_EQ(doc.Get("value")->number, 1920) << g.out;
}

TEST(CliPtyCamera, AfterBaudTheCameraAnswersAtTheNewRateOnly) {
    PtyCamera cam({"--serial", "CLIPTY02"});
    REQUIRE_PTY_CAMERA(cam);
    const Result b = RunCli({"baud", cam.Port(), "57600"});
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    // Without --baud the probe asks at 115200, the rate the camera has just left, so silence is
    // the right result here.
    const Result old = RunCli({"probe", cam.Port()});
    EXPECT_EQ(old.code, 1) << old.out;
    EXPECT_TRUE(Contains(old.err, "QX_SERIAL_E_NO_RESPONSE (0x80000007)")) << old.err;
    const Result now = RunCli({"probe", cam.Port(), "--baud", "57600"});
    EXPECT_EQ(now.code, 0) << now.err;
    EXPECT_TRUE(Contains(now.out, "CLIPTY02")) << now.out;
}

TEST(CliPtyCamera, WatchReopensAfterAReplugAndNamesAReplacement) {
    PtyCamera cam({"--serial", "CLIPTY03"});
    REQUIRE_PTY_CAMERA(cam);
    Process watch(QX_CLI_PROGRAM, {"watch", cam.Port()});
    ASSERT_TRUE(watch.WaitForOutput("serial CLIPTY03")) << watch.Out() << watch.Err();

    // Another camera answers in place of the first.
    ASSERT_TRUE(cam.Control("serial CLIPTY04"));
    ASSERT_TRUE(watch.WaitForOutput("camera lost: QX_SERIAL_MSG_DEVICE_LOST")) << watch.Out() << watch.Err();
    ASSERT_TRUE(watch.WaitForOutput("serial CLIPTY04); this is not the camera first watched (serial CLIPTY03)"))
        << watch.Out() << watch.Err();

    // Unplugged: attempts fail until it is back, then one succeeds.
    const size_t before = watch.Out().size();
    ASSERT_TRUE(cam.Control("unplug"));
    ASSERT_TRUE(watch.WaitForOutput("camera lost", before)) << watch.Out() << watch.Err();
    ASSERT_TRUE(watch.WaitForOutput("reopen attempt 1 failed", before)) << watch.Out();
    ASSERT_TRUE(cam.Control("replug"));
    ASSERT_TRUE(watch.WaitForOutput("reopened " + cam.Port(), before)) << watch.Out() << watch.Err();
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Finish(), 0) << watch.Err();
    // One loss and one reopening for the exchanged camera, and one of each for the unplug.
    EXPECT_TRUE(Contains(watch.Out(), "after 2 loss(es) and 2 reopen(s)")) << watch.Out();
}

// ================================================================ through the real ser2net

#define REQUIRE_SER2NET()                                                                   \
    do {                                                                                    \
        if (qxtest::Ser2net::Program().empty()) GTEST_SKIP() << "ser2net is not installed"; \
    } while (0)

TEST(CliSer2net, AServerWhoseDeviceIsMissingIsNotCalledBusyAlone) {
    REQUIRE_SER2NET();
    // ser2net takes the connection, says "Device open failure" and closes:
    // to the library that is the same as a server serving another client.
    qxtest::Ser2netLine raw, rfc;
    raw.device = rfc.device = "/dev/qxcli-no-such-device";
    raw.port = qxtest::FreeTcpPort();
    rfc.port = qxtest::FreeTcpPort();
    rfc.rfc2217 = true;
    qxtest::Ser2net server;
    const std::string started = server.Start({raw, rfc});
    // Start gives its reason as text, and an empty one when the server is up.
    ASSERT_EQ(started, "");
    for (const std::string& port :
         {"tcp://127.0.0.1:" + std::to_string(raw.port), "rfc2217://127.0.0.1:" + std::to_string(rfc.port)}) {
        const std::vector<std::string> args = {"probe", port};
        const Result r = RunCli(args);
        EXPECT_EQ(r.code, 1) << Show(args, r);
        EXPECT_TRUE(Contains(r.err, "took the connection and closed it at once")) << Show(args, r);
        // The tool cannot know which of the two causes it met, so it has to name this one beside
        // the other client.
        EXPECT_TRUE(Contains(r.err, "the server cannot open its serial device")) << Show(args, r);
        EXPECT_TRUE(Contains(r.err, "a device path that does not exist")) << Show(args, r);
    }
}

TEST(CliSer2net, Rfc2217AtARawAccepterIsToldWithTheWayToClearTheCamera) {
    REQUIRE_SER2NET();
    PtyCamera cam({"--serial", "CLINET01"});
    REQUIRE_PTY_CAMERA(cam);
    qxtest::Ser2netLine line;
    // Left without rfc2217, so the server passes each byte of the connection on to the camera, the
    // Telnet offers included.
    line.device = cam.Port();
    line.port = qxtest::FreeTcpPort();
    qxtest::Ser2net server;
    ASSERT_EQ(server.Start({line}), "");
    const std::string where = "127.0.0.1:" + std::to_string(line.port);

    const std::vector<std::string> args = {"probe", "rfc2217://" + where};
    const Result r = RunCli(args);
    EXPECT_EQ(r.code, 1) << Show(args, r);
    const std::vector<std::string> parts = {"took the connection but gave no Telnet answer", "use tcp://" + where,
                                            "9 bytes of the Telnet offers", "power-cycle the camera",
                                            "run 'qxserial probe tcp://" + where + "' twice"};
    for (const std::string& part : parts) EXPECT_TRUE(Contains(r.err, part)) << part << "\n" << Show(args, r);
    EXPECT_FALSE(Contains(r.err, "did not answer within the connect time")) << Show(args, r);

    // The advice holds: the first request through the raw port fails on the
    // bytes left behind, the second reads the camera.
    const Result first = RunCli({"probe", "tcp://" + where});
    EXPECT_EQ(first.code, 1) << first.out << first.err;
    const Result second = RunCli({"probe", "tcp://" + where});
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_TRUE(Contains(second.out, "CLINET01")) << second.out;
}

TEST(CliSer2net, APortWithoutACameraIsToldInTheScansTimeAndAsTheServersAnswer) {
    REQUIRE_SER2NET();
    // A camera that is powered off: its line stays silent behind the server.
    PtyCamera off({"--serial", "CLINETOFF", "--silent"});
    REQUIRE_PTY_CAMERA(off);
    // And one at another rate than the server's line starts at.
    PtyCamera slow({"--serial", "CLINET38", "--baud", "38400"});
    REQUIRE_PTY_CAMERA(slow);
    qxtest::Ser2netLine offRaw, offRfc, slowRfc;
    // One silent camera behind two server lines, so both kinds of network name meet the same
    // silence. They are probed one after the other.
    offRaw.device = offRfc.device = off.Port();
    slowRfc.device = slow.Port();
    offRfc.rfc2217 = slowRfc.rfc2217 = true;
    // Each line needs a port of its own before the server starts, as all three are served by one
    // process.
    for (qxtest::Ser2netLine* l : {&offRaw, &offRfc, &slowRfc}) l->port = qxtest::FreeTcpPort();
    qxtest::Ser2net server;
    ASSERT_EQ(server.Start({offRaw, offRfc, slowRfc}), "");

    const double kBoundSeconds = 10;  // 34 s before: a probe's read budget at each of five rates
    // Runs the same search through both protocols; the expected sentences do not depend on which
    // of them is used.
    for (const qxtest::Ser2netLine* l : {&offRaw, &offRfc}) {
        const std::string where = "127.0.0.1:" + std::to_string(l->port);
        const std::vector<std::string> args = {"probe", (l->rfc2217 ? "rfc2217://" : "tcp://") + where, "--baud",
                                               "auto"};
        const auto start = Clock::now();
        const Result r = RunCli(args);
        EXPECT_LT(SecondsSince(start), kBoundSeconds) << Show(args, r);
        EXPECT_EQ(r.code, 1) << Show(args, r);
        // The server answered; the camera behind it did not, which is said
        // before the other clients a shared line would have.
        EXPECT_TRUE(Contains(LineAfterFirst(r.err, "probe"),
                             "The server at " + where + " answered, but no camera answered behind it"))
            << Show(args, r);
        EXPECT_TRUE(Contains(r.err, "no camera answered at any of 115200, 57600, 38400, 19200 and 9600 bit/s"))
            << Show(args, r);
    }

    const std::vector<std::string> found = {"probe", "rfc2217://127.0.0.1:" + std::to_string(slowRfc.port), "--baud",
                                            "auto"};
    const auto start = Clock::now();
    const Result f = RunCli(found);
    EXPECT_LT(SecondsSince(start), kBoundSeconds) << Show(found, f);
    EXPECT_EQ(f.code, 0) << Show(found, f);
    EXPECT_TRUE(Contains(f.out, "Baud rate          38400 bit/s")) << Show(found, f);
    EXPECT_TRUE(Contains(f.out, "CLINET38")) << Show(found, f);
}

TEST(CliSer2net, ARawPortIsReachedByPySerialsNameAndCannotSwitchTheRate) {
    REQUIRE_SER2NET();
    PtyCamera cam({"--serial", "CLINETRAW"});
    REQUIRE_PTY_CAMERA(cam);
    qxtest::Ser2netLine line;
    line.device = cam.Port();
    line.port = qxtest::FreeTcpPort();
    qxtest::Ser2net server;
    ASSERT_EQ(server.Start({line}), "");
    const std::string where = "127.0.0.1:" + std::to_string(line.port);

    const std::vector<std::string> probe = {"probe", "socket://" + where};
    const Result p = RunCli(probe);
    EXPECT_EQ(p.code, 0) << Show(probe, p);
    EXPECT_TRUE(Contains(p.out, "CLINETRAW")) << Show(probe, p);

    const std::vector<std::string> baud = {"baud", "tcp://" + where, "57600"};
    const Result b = RunCli(baud);
    EXPECT_EQ(b.code, 1) << Show(baud, b);
    std::string first;
    const std::string second = LineAfterFirst(b.err, "baud", &first);
    // The refusal has to name the camera's port and the rate asked for, and the next line the
    // reason and the scheme that could do it.
    EXPECT_TRUE(Contains(first, "cannot switch the camera on tcp://" + where + " to 57600 bit/s")) << Show(baud, b);
    EXPECT_TRUE(Contains(second, "A tcp:// port cannot change the line's rate: the server sets it")) << Show(baud, b);
    EXPECT_TRUE(Contains(second, "rfc2217://")) << Show(baud, b);
    // Nothing has happened to the camera, so advice to replug it would be wrong.
    EXPECT_FALSE(Contains(b.err, "replug")) << Show(baud, b);
    // Nothing was sent: the camera still answers at its rate.
    const Result again = RunCli({"probe", "tcp://" + where});
    // Had the camera been told the new rate, it would no longer answer through this line, whose
    // own rate has not changed.
    EXPECT_EQ(again.code, 0) << again.out << again.err;
}

}  // namespace
