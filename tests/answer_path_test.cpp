// The answer path through the C interface, against cameras the test plays on
// real pseudo-terminals: echoes the line garbled, answers that arrive late or
// with pauses, answers that hold what no value may. Each camera answers every
// command at once unless its row says otherwise, so a good row answers within
// the time of its bytes; the bounds here only catch a wait for a whole read
// budget (6.8 s), the fault these rows were written for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far below a read budget of 6.8 s, far above what a loaded machine takes to
// pass a few hundred bytes through a pty.
const double kPromptBoundS = 3.0;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the camera sends for one command: pieces, each after a pause.
struct Piece {
    int pauseMs;
    std::string bytes;
};
using Pieces = std::vector<Piece>;

// A camera on a pty, played by a thread of the test. Its keys answer as a
// camera does ("ECHO\r\nSuccess!\r\nValue KEY:VALUE.\r\n", writes "OK!" or
// "Failed!"); a row changes that through Shape, which gets the command line
// (without its CR) and the camera's own answer and returns what is sent.
// Pieces marked for later (Defer) go out just before the answer to the next
// command whose line begins with the given prefix.
class PtyCamera {
public:
    using Shape = std::function<Pieces(const std::string& command, const std::string& echo, const std::string& rest)>;

    PtyCamera() {
        m_keys = {{"DeviceSerialNumber", "SN1"}, {"Width", "1920"}, {"Height", "1080"}, {"ExposureTime", "5000"}};
    }
    ~PtyCamera() { Stop(); }

    // "" when the camera runs, else why no pty can be had.
    std::string Start(Shape shape) {
        m_shape = std::move(shape);
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return "no pty here";
        char name[128];
        if (ptsname_r(m_master, name, sizeof name) != 0) return "no pty name";
        m_path = name;
        // A slave kept open for the camera's life: the master never sees a
        // hang-up between the library's close and its next open.
        m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slave < 0) return "cannot open the pty's slave";
        struct termios t;
        if (tcgetattr(m_slave, &t) != 0) return "tcgetattr";
        cfmakeraw(&t);
        if (tcsetattr(m_slave, TCSANOW, &t) != 0) return "tcsetattr";
        m_thread = std::thread([this] { Run(); });
        return "";
    }

    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_slave >= 0) close(m_slave);
        if (m_master >= 0) close(m_master);
        m_slave = m_master = -1;
    }

    // Sends pieces just before answering the next command beginning with
    // prefix.
    void Defer(const std::string& prefix, Pieces pieces) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_deferPrefix = prefix;
        m_deferred = std::move(pieces);
    }

    const std::string& path() const { return m_path; }

    // The command lines heard so far.
    std::vector<std::string> Heard() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_heard;
    }
    // Waits (at most limit) until count command lines beginning with prefix
    // have been heard; false when they were not.
    bool WaitHeard(const std::string& prefix, size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_changed.wait_for(hold, limit, [&] {
            size_t n = 0;
            for (const std::string& c : m_heard) n += c.compare(0, prefix.size(), prefix) == 0;
            return n >= count;
        });
    }

    std::string Key(const std::string& name) {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_keys[name];
    }

private:
    // The camera's own answer after the echo.
    std::string Rest(const std::string& command) {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (command.compare(0, 2, "r ") == 0) {
            const std::string key = command.substr(2);
            auto it = m_keys.find(key);
            if (it == m_keys.end()) return "Failed!\r\nError " + key + ":unknown.\r\n";
            return "Success!\r\nValue " + key + ":" + it->second + ".\r\n";
        }
        if (command.compare(0, 2, "w ") == 0) {
            const size_t blank = command.find(' ', 2);
            if (blank == std::string::npos) return "Failed!\r\n";
            const std::string key = command.substr(2, blank - 2), value = command.substr(blank + 1);
            // Width takes no more than 4096.
            if (m_keys.count(key) == 0 || (key == "Width" && std::atol(value.c_str()) > 4096)) return "Failed!\r\n";
            m_keys[key] = value;
            return "OK!\r\n";
        }
        return "Failed!\r\n";
    }

    void Send(const Pieces& pieces) {
        for (const Piece& p : pieces) {
            for (int waited = 0; waited < p.pauseMs && !m_stop; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            size_t done = 0;
            while (done < p.bytes.size()) {
                const ssize_t n = write(m_master, p.bytes.data() + done, p.bytes.size() - done);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
        }
    }

    void Run() {
        std::string line;
        while (!m_stop) {
            struct pollfd pfd = {m_master, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0) continue;
            char buf[512];
            const ssize_t n = read(m_master, buf, sizeof buf);
            if (n <= 0) continue;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n' && line.empty()) continue;
                if (buf[i] != '\r') {
                    line += buf[i];
                    continue;
                }
                Pieces before;
                {
                    std::lock_guard<std::mutex> hold(m_mutex);
                    m_heard.push_back(line);
                    if (!m_deferPrefix.empty() && line.compare(0, m_deferPrefix.size(), m_deferPrefix) == 0) {
                        before.swap(m_deferred);
                        m_deferPrefix.clear();
                    }
                }
                m_changed.notify_all();
                const std::string rest = Rest(line);
                Send(before);
                Send(m_shape ? m_shape(line, line + "\r\n", rest) : Pieces{{0, line + "\r\n" + rest}});
                line.clear();
            }
        }
    }

    Shape m_shape;
    int m_master = -1, m_slave = -1;
    std::string m_path;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;  // guards the members below
    std::condition_variable m_changed;
    std::map<std::string, std::string> m_keys;
    std::vector<std::string> m_heard;
    std::string m_deferPrefix;
    Pieces m_deferred;
};

// An open handle on the camera's pty, closed and destroyed at the end.
struct Session {
    QX_SERIAL_HANDLE handle = nullptr;
    QX_SERIAL_STATUS open = QX_SERIAL_E_WRONG_STATE;
    double openS = 0;

    explicit Session(const PtyCamera& camera) {
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0, sizeof info);
        std::snprintf(info.strPortName, sizeof info.strPortName, "%s", camera.path().c_str());
        info.enBaudrate = 115200;
        std::snprintf(info.DeviceSerialNumber, sizeof info.DeviceSerialNumber, "SN1");
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&handle));
        const Clock::time_point t = Clock::now();
        open = QX_SERIAL_Open(handle, &info);
        openS = SecondsSince(t);
    }
    ~Session() {
        QX_SERIAL_Close(handle);
        QX_SERIAL_DestroyHandle(handle);
    }
};

struct EchoRow {
    const char* name;
    std::function<std::string(const std::string& command)> echo;  // the echo line, CR LF included
};

// Cameras whose echo is not byte for byte the command open at once, and
// their reads and writes answer at once.
TEST(AnswerPath, ACameraWhoseEchoIsNotByteExactIsHeard) {
    const EchoRow rows[] = {
        {"an echo with a trailing blank", [](const std::string& c) { return c + " \r\n"; }},
        {"the CR echoed", [](const std::string& c) { return c + "\r\r\n"; }},
        {"an echo in lower case",
         [](const std::string& c) {
             std::string e = c;
             for (char& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             return e + "\r\n";
         }},
        {"the echo's last byte flipped by line noise",
         [](const std::string& c) {
             std::string e = c;
             e.back() = static_cast<char>(e.back() ^ 0x80);
             return e + "\r\n";
         }},
        {"junk after the echo", [](const std::string& c) { return c + "\x13\xfe\r\n"; }},
    };
    for (const EchoRow& row : rows) {
        SCOPED_TRACE(row.name);
        PtyCamera camera;
        const std::string why =
            camera.Start([&](const std::string& command, const std::string&, const std::string& rest) {
                return Pieces{{0, row.echo(command) + rest}};
            });
        if (!why.empty()) GTEST_SKIP() << why;
        Session s(camera);
        EXPECT_EQ(QX_SERIAL_OK, s.open);
        EXPECT_LT(s.openS, kPromptBoundS);
        int32_t width = 0;
        Clock::time_point t = Clock::now();
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(s.handle, "Width", QX_SERIAL_VALUE_INT, &width, 4));
        EXPECT_EQ(1920, width);
        int32_t height = 1024;
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetValue(s.handle, "Height", QX_SERIAL_VALUE_INT, &height, 4));
        EXPECT_EQ("1024", camera.Key("Height"));
        EXPECT_LT(SecondsSince(t), kPromptBoundS);
    }
}

// What the answer says decides, not the echo: a write echoed with its value
// normalised, a read whose echo the line garbled into another key's name.
TEST(AnswerPath, TheAnswerNotTheEchoTellsWhoseItIs) {
    {
        SCOPED_TRACE("a write whose echo gives the value normalised");
        PtyCamera camera;
        const std::string why =
            camera.Start([](const std::string& command, const std::string& echo, const std::string& rest) {
                if (command == "w ExposureTime 1e4") return Pieces{{0, "w ExposureTime 10000\r\n" + rest}};
                return Pieces{{0, echo + rest}};
            });
        if (!why.empty()) GTEST_SKIP() << why;
        Session s(camera);
        ASSERT_EQ(QX_SERIAL_OK, s.open);
        const Clock::time_point t = Clock::now();
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetValue(s.handle, "ExposureTime", QX_SERIAL_VALUE_FLOAT, "1e4", 0));
        EXPECT_LT(SecondsSince(t), kPromptBoundS);
        EXPECT_EQ("1e4", camera.Key("ExposureTime"));
    }
    {
        SCOPED_TRACE("a garbled echo naming another key, the value line naming the one asked");
        PtyCamera camera;
        const std::string why =
            camera.Start([](const std::string& command, const std::string& echo, const std::string& rest) {
                if (command == "r Width") return Pieces{{0, "r Heigth\r\n" + rest}};
                return Pieces{{0, echo + rest}};
            });
        if (!why.empty()) GTEST_SKIP() << why;
        Session s(camera);
        ASSERT_EQ(QX_SERIAL_OK, s.open);
        int32_t width = 0;
        const Clock::time_point t = Clock::now();
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(s.handle, "Width", QX_SERIAL_VALUE_INT, &width, 4));
        EXPECT_LT(SecondsSince(t), kPromptBoundS);
        EXPECT_EQ(1920, width);
    }
    {
        SCOPED_TRACE("a server's banner before the first answer");
        PtyCamera camera;
        bool first = true;
        const std::string why =
            camera.Start([&first](const std::string&, const std::string& echo, const std::string& rest) {
                const std::string banner = first ? "ser2net port tcp(1) device /dev/ttyS0 [115200N81]\r\n" : "";
                first = false;
                return Pieces{{0, banner + echo + rest}};
            });
        if (!why.empty()) GTEST_SKIP() << why;
        Session s(camera);
        EXPECT_EQ(QX_SERIAL_OK, s.open);
        EXPECT_LT(s.openS, kPromptBoundS);
    }
}

// Answers that are wrong are not taken for right.
TEST(AnswerPath, AWrongAnswerIsNotTakenForRight) {
    {
        SCOPED_TRACE("a zero byte inside the value");
        PtyCamera camera;
        const std::string why =
            camera.Start([](const std::string& command, const std::string& echo, const std::string& rest) {
                if (command == "r DeviceUserID")
                    return Pieces{{0, echo + "Success!\r\nValue DeviceUserID:ab" + std::string(1, '\0') + "cd\xff\x80" +
                                          "e.\r\n"}};
                return Pieces{{0, echo + rest}};
            });
        if (!why.empty()) GTEST_SKIP() << why;
        Session s(camera);
        ASSERT_EQ(QX_SERIAL_OK, s.open);
        char text[64] = "untouched";
        EXPECT_EQ(QX_SERIAL_E_NO_RESPONSE,
                  QX_SERIAL_GetValue(s.handle, "DeviceUserID", QX_SERIAL_VALUE_STRING, text, sizeof text));
        EXPECT_STREQ("untouched", text);
    }
    {
        // The read's whole answer, with a pause after its status line, comes
        // only once the read has given up; the write after it is refused.
        SCOPED_TRACE("a late read's answer before a refused write");
        PtyCamera camera;
        const std::string why =
            camera.Start([&camera](const std::string& command, const std::string& echo, const std::string& rest) {
                if (command == "r Height") {
                    camera.Defer("w ", {{0, echo + "Success!\r\n"}, {1000, "Value Height:1080.\r\n"}});
                    return Pieces{};
                }
                return Pieces{{0, echo + rest}};
            });
        if (!why.empty()) GTEST_SKIP() << why;
        Session s(camera);
        ASSERT_EQ(QX_SERIAL_OK, s.open);
        int32_t height = 0;
        EXPECT_EQ(QX_SERIAL_E_NO_RESPONSE, QX_SERIAL_GetValue(s.handle, "Height", QX_SERIAL_VALUE_INT, &height, 4));
        const int32_t width = 99999;
        EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_SetValue(s.handle, "Width", QX_SERIAL_VALUE_INT, &width, 4));
        EXPECT_EQ("1920", camera.Key("Width"));
    }
    {
        // The rest of a late answer, its echo already gone, comes before the
        // next read's own answer.
        SCOPED_TRACE("a late answer's rest before a read");
        PtyCamera camera;
        const std::string why =
            camera.Start([&camera](const std::string& command, const std::string& echo, const std::string& rest) {
                if (command == "r Height") {
                    camera.Defer("r Width", {{0, rest}});
                    return Pieces{{0, echo}};
                }
                return Pieces{{0, echo + rest}};
            });
        if (!why.empty()) GTEST_SKIP() << why;
        Session s(camera);
        ASSERT_EQ(QX_SERIAL_OK, s.open);
        int32_t value = 0;
        EXPECT_EQ(QX_SERIAL_E_NO_RESPONSE, QX_SERIAL_GetValue(s.handle, "Height", QX_SERIAL_VALUE_INT, &value, 4));
        const Clock::time_point t = Clock::now();
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(s.handle, "Width", QX_SERIAL_VALUE_INT, &value, 4));
        EXPECT_LT(SecondsSince(t), kPromptBoundS);
        EXPECT_EQ(1920, value);
    }
    {
        // A write whose value ends in "!": its echo line ends like an
        // acknowledgement, and the camera pauses longer than a read's limit
        // before the real one.
        SCOPED_TRACE("a write whose value ends in ! on a camera that pauses");
        PtyCamera camera;
        const std::string why =
            camera.Start([](const std::string& command, const std::string& echo, const std::string& rest) {
                if (command.compare(0, 2, "w ") == 0) return Pieces{{0, echo}, {1000, rest}};
                return Pieces{{0, echo + rest}};
            });
        if (!why.empty()) GTEST_SKIP() << why;
        Session s(camera);
        ASSERT_EQ(QX_SERIAL_OK, s.open);
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetValue(s.handle, "Width", QX_SERIAL_VALUE_STRING, "Hi!", 0));
        EXPECT_EQ("Hi!", camera.Key("Width"));
    }
}

std::atomic<int> g_losses{0};
void QX_SERIAL_CALL CountLoss(uint32_t, void*) { ++g_losses; }

// A late answer's rest that reaches the link monitor's poll is no loss.
TEST(AnswerPath, ALateAnswerBeforeAPollIsNoLoss) {
    PtyCamera camera;
    const std::string why =
        camera.Start([&camera](const std::string& command, const std::string& echo, const std::string& rest) {
            if (command == "r Height") {
                camera.Defer("r DeviceSerialNumber", {{0, rest}});
                return Pieces{{0, echo}};
            }
            return Pieces{{0, echo + rest}};
        });
    if (!why.empty()) GTEST_SKIP() << why;
    g_losses = 0;
    Session s(camera);
    ASSERT_EQ(QX_SERIAL_OK, s.open);
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(s.handle, CountLoss, nullptr));
    int32_t value = 0;
    EXPECT_EQ(QX_SERIAL_E_NO_RESPONSE, QX_SERIAL_GetValue(s.handle, "Height", QX_SERIAL_VALUE_INT, &value, 4));
    const size_t polls = [&] {
        size_t n = 0;
        for (const std::string& c : camera.Heard()) n += c == "r DeviceSerialNumber";
        return n;
    }();
    // The poll that gets the rest, and one after it: the monitor still runs.
    ASSERT_TRUE(camera.WaitHeard("r DeviceSerialNumber", polls + 2, std::chrono::seconds(20)));
    EXPECT_EQ(0, g_losses.load());
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(s.handle, "Width", QX_SERIAL_VALUE_INT, &value, 4));
}

}  // namespace
