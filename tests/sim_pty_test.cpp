// The virtual camera: its device model, the "sim:" transport behind
// CQxSerial, and the qxserial-sim program on a real pseudo-terminal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QxSerial.h"
#include "qxport_transport.h"
#include "sim_camera.h"
#include "sim_program.h"
#include "sim_registry.h"
#include "support/pty_line.h"

#ifndef QX_SIM_PROGRAM
#define QX_SIM_PROGRAM ""  // the build has no qxserial-sim: its tests skip
#endif

namespace {

using qxtest::OpenHost;
using qxtest::PtyExchange;
using qxtest::SetHostRate;

// The camera echoes the command first, and the '\r' that ended it comes back as "\r\n". Then come
// a status line and the value, which closes with ".\r\n", the ending the reads below wait for.
// QX0001 is the serial number when no --serial is given.
const char kSerialAnswer[] = "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:QX0001.\r\n";

// ---- qxserial-sim on a pseudo-terminal.

class SimPty : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, so no test reaches Begin() without a program
    // and a pseudo-terminal.
    void SetUp() override {
        std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    // Runs before the members are destroyed, so the host's end closes first and the destructor of
    // m_program then ends the child, also after a failed assertion. m_host is still -1 when the
    // test was skipped.
    void TearDown() override {
        if (m_host >= 0) close(m_host);
    }
    // Starts the program and opens its terminal at 115200.
    void Begin(const std::vector<std::string>& args = {}) {
        ASSERT_EQ(m_program.Start(args), "");
        m_path = m_program.SlavePath();
        ASSERT_EQ(m_path.compare(0, 5, "/dev/"), 0) << "first line: " << m_path;
        m_host = OpenHost(m_path, B115200);
        ASSERT_GE(m_host, 0) << m_path << ": " << strerror(errno);
    }

    qxtest::SimProgram m_program{QX_SIM_PROGRAM};
    std::string m_path;
    int m_host = -1;
};

TEST_F(SimPty, AnswersAPlainPosixClient) {
    Begin({"--serial", "QX7777"});
    EXPECT_EQ(PtyExchange(m_host, "r DeviceSerialNumber\r", ".\r\n"),
              "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:QX7777.\r\n");
    EXPECT_EQ(PtyExchange(m_host, "w Height 600\r", "!\r\n"), "w Height 600\r\nOK!\r\n");
    EXPECT_EQ(PtyExchange(m_host, "r Height\r", ".\r\n"), "r Height\r\nSuccess!\r\nValue Height:600.\r\n");
    // Typed a character at a time, as from a terminal program, ending in CR LF.
    std::string answer;
    // Only the '\r' completes a command, so only that step waits, up to 5000 ms, for the value.
    // The pieces are joined, so it doesn't matter which step picks up which echoed character.
    for (char c : std::string("r Width\r\n"))
        answer += PtyExchange(m_host, std::string(1, c), ".\r\n", c == '\r' ? 5000 : 0);
    EXPECT_EQ(answer, "r Width\r\nSuccess!\r\nValue Width:1920.\r\n");
    // 0 is the raw wait status of a program that exited with 0 by itself at the end of its input;
    // a killed one would give kKilled (-2).
    EXPECT_EQ(m_program.Stop(), 0);
}

TEST_F(SimPty, ChecksTheHostsRateOnTheMaster) {
    Begin();
    EXPECT_EQ(PtyExchange(m_host, "setbaud 1 57600\r", "!\r\n"), "setbaud 1 57600\r\nOK!\r\n");
    // The camera is at 57600 now while the host still sends at 115200, so silence is expected and
    // the wait is kept to 300 ms.
    EXPECT_EQ(PtyExchange(m_host, "r DeviceSerialNumber\r", ".\r\n", 300), "");
    ASSERT_TRUE(SetHostRate(m_host, B57600));
    EXPECT_EQ(PtyExchange(m_host, "r DeviceSerialNumber\r", ".\r\n"), kSerialAnswer);
    // commands=2 counts setbaud and the read at 57600, not the one sent at the wrong rate. Send()
    // returns just this first line; the "ok" after it must be read with Line(), or the next Send()
    // would return it as its answer.
    EXPECT_EQ(m_program.Send("status"), "plugged=1 rate=57600 host_rate=57600 commands=2");
    EXPECT_EQ(m_program.Line(), "ok");
}

TEST_F(SimPty, UnplugHangsUpTheHostAndReplugGivesANewTerminal) {
    Begin();
    EXPECT_EQ(m_program.Send("replug"), "error: plugged in already");
    EXPECT_EQ(m_program.Send("unplug"), "ok");
    struct pollfd p = {m_host, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    // poll() reports POLLHUP even though only POLLIN was asked for.
    EXPECT_NE(p.revents & POLLHUP, 0) << "revents " << p.revents;
    char c;
    EXPECT_LE(read(m_host, &c, 1), 0);
    struct stat st;
    EXPECT_NE(stat(m_path.c_str(), &st), 0) << m_path << " is still there";
    close(m_host);
    // Keeps TearDown() from closing the same descriptor number a second time.
    m_host = -1;

    EXPECT_EQ(m_program.Send("status"), "plugged=0 rate=115200 host_rate=0 commands=0");
    EXPECT_EQ(m_program.Line(), "ok");
    // The first answer line is the new terminal's path. SlavePath() and m_path still hold the old
    // one.
    std::string path = m_program.Send("replug");
    EXPECT_EQ(m_program.Line(), "ok");
    m_host = OpenHost(path, B115200);
    ASSERT_GE(m_host, 0) << path;
    EXPECT_EQ(PtyExchange(m_host, "r DeviceSerialNumber\r", ".\r\n"), kSerialAnswer);
}

TEST_F(SimPty, TakesControlLines) {
    Begin();
    struct Row {
        const char* line;
        const char* ack;
    };
    // Refused lines come after accepted ones so that the reads below also show that a refusal
    // changes nothing: Width is still 800 after "set Width 5000", and the serial number is still
    // QX0042 after the bare "serial".
    const Row rows[] = {
        {"serial QX0042", "ok"},
        {"set Width 800", "ok"},
        {"set DeviceTemperature 61", "ok"},
        {"pieces 2", "ok"},
        {"latency 1", "ok"},
        {"pace on", "ok"},
        {"pace off", "ok"},
        {"silent off", "ok"},
        {"serial", "error: bad serial number"},
        {"set Width 5000", "error: bad key or value"},
        {"set Width", "error: bad key or value"},
        {"pieces 0", "error: unknown or malformed command: pieces 0"},
        {"silent maybe", "error: unknown or malformed command: silent maybe"},
        {"latency soon", "error: unknown or malformed command: latency soon"},
        {"unplug later", "error: unplug takes a delay in ms"},
        {"dance", "error: unknown or malformed command: dance"},
    };
    for (const Row& row : rows) EXPECT_EQ(m_program.Send(row.line), row.ack) << row.line;
    EXPECT_EQ(PtyExchange(m_host, "r DeviceSerialNumber\r", ".\r\n"),
              "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:QX0042.\r\n");
    EXPECT_EQ(PtyExchange(m_host, "r Width\r", ".\r\n"), "r Width\r\nSuccess!\r\nValue Width:800.\r\n");
    EXPECT_EQ(PtyExchange(m_host, "r DeviceTemperature\r", ".\r\n"),
              "r DeviceTemperature\r\nSuccess!\r\nValue DeviceTemperature:61.\r\n");
    // Comes last because the camera stops answering on the terminal from here on; control lines
    // are still answered.
    EXPECT_EQ(m_program.Send("silent on"), "ok");
    EXPECT_EQ(PtyExchange(m_host, "r Width\r", ".\r\n", 300), "");
    EXPECT_EQ(m_program.Send("quit"), "ok");
    EXPECT_EQ(m_program.Stop(), 0);
}

}  // namespace
