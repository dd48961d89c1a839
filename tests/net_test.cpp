// Network ports against the real ser2net: the virtual camera on a pseudo-
// terminal (qxserial-sim), served by ser2net on a raw TCP accepter and an
// RFC 2217 accepter, reached through the eleven public functions and
// through CQxSerial.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QxSerial.h"
#include "QxSerialCtrl.h"
#include "net/net_socket.h"
#include "net_hostile.h"
#include "net_support.h"
#include "qxplatform/platform.h"
#include "qxport_transport.h"
#include "sim_program.h"

#ifndef QX_SIM_PROGRAM
#define QX_SIM_PROGRAM ""
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kSerial[] = "NET0001";

std::atomic<int> g_losses{0};
void QX_SERIAL_CALL CountLoss(uint32_t, void*) { ++g_losses; }

// A camera, its pseudo-terminal and ser2net in front of it.
struct Site {
    std::unique_ptr<qxtest::SimProgram> sim;
    qxtest::Ser2netLine line;
    std::string Name() const {
        std::string host = line.host.find(':') != std::string::npos ? "[" + line.host + "]" : line.host;
        return std::string(line.rfc2217 ? "rfc2217://" : "tcp://") + host + ":" + std::to_string(line.port);
    }
};

// Names handed to the lookup hook: "camera.test" is this machine, every
// other name does not resolve.
bool FakeLookup(const char* host, char* out, size_t cap) {
    if (std::strcmp(host, "camera.test") != 0) return false;
    std::snprintf(out, cap, "127.0.0.1");
    return true;
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
        if (why.empty() && qxtest::Ser2net::Program().empty())
            why = "ser2net is not installed (scripts/test installs it)";
        if (!why.empty()) GTEST_SKIP() << why;
        qxport::net::SetNameLookupHook(FakeLookup);
        // One camera per accepter: ser2net gives a device to one accepter at a time.
        for (bool rfc : {false, true}) {
            Site s;
            s.sim.reset(new qxtest::SimProgram(QX_SIM_PROGRAM));
            ASSERT_EQ(s.sim->Start({"--serial", kSerial}), "");
            s.line.device = s.sim->SlavePath();
            s.line.port = qxtest::FreeTcpPort();
            s.line.rfc2217 = rfc;
            ASSERT_NE(s.line.port, 0u);
            m_sites.push_back(std::move(s));
        }
        StartServer();
    }

    void TearDown() override {
        for (QX_SERIAL_HANDLE h : m_handles) QX_SERIAL_DestroyHandle(h);
        m_server.Stop();
        qxport::net::SetNameLookupHook(nullptr);
    }

    void StartServer() {
        std::vector<qxtest::Ser2netLine> lines;
        for (const Site& s : m_sites) lines.push_back(s.line);
        ASSERT_EQ(m_server.Start(lines), "");
    }

    QX_SERIAL_HANDLE NewHandle() {
        QX_SERIAL_HANDLE h = nullptr;
        EXPECT_EQ(QX_SERIAL_CreateHandle(&h), QX_SERIAL_OK);
        m_handles.push_back(h);
        return h;
    }

    // Probes and opens the site's camera at rate.
    void Open(const Site& site, QX_SERIAL_HANDLE* h, QX_SERIAL_DEVICE_INFO* info, int rate = 115200) {
        std::memset(info, 0, sizeof *info);
        ASSERT_EQ(QX_SERIAL_EnumDevice(site.Name().c_str(), rate, info), QX_SERIAL_OK) << site.Name();
        *h = NewHandle();
        ASSERT_EQ(QX_SERIAL_Open(*h, info), QX_SERIAL_OK) << site.Name();
    }

    static std::string ReadText(QX_SERIAL_HANDLE h, const char* key) {
        char text[128] = {0};
        QX_SERIAL_STATUS rc = QX_SERIAL_GetValue(h, key, QX_SERIAL_VALUE_STRING, text, sizeof text);
        if (rc != QX_SERIAL_OK) return "status " + std::to_string(rc);
        return text;
    }

    std::vector<Site> m_sites;  // [0] raw TCP, [1] RFC 2217
    qxtest::Ser2net m_server;
    std::vector<QX_SERIAL_HANDLE> m_handles;
};

TEST_F(NetTest, ProbeOpenAndEveryValueTypeOnBothAccepters) {
    for (const Site& site : m_sites) {
        SCOPED_TRACE(site.Name());
        EXPECT_EQ(CQxSerial::CheckPort(site.Name().c_str()), CQxSerial::EPortAvailable);
        QX_SERIAL_HANDLE h;
        QX_SERIAL_DEVICE_INFO info;
        ASSERT_NO_FATAL_FAILURE(Open(site, &h, &info));
        EXPECT_EQ(info.enStatus, 0);
        EXPECT_STREQ(info.strPortName, site.Name().c_str());
        EXPECT_STREQ(info.DeviceModelName, "QXC-1920M");
        EXPECT_STREQ(info.DeviceSerialNumber, kSerial);

        int32_t width = 0;
        ASSERT_EQ(QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width), QX_SERIAL_OK);
        EXPECT_EQ(width, 1920);
        const int32_t newWidth = 640;
        ASSERT_EQ(QX_SERIAL_SetValue(h, "Width", QX_SERIAL_VALUE_INT, &newWidth, sizeof newWidth), QX_SERIAL_OK);
        ASSERT_EQ(QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width), QX_SERIAL_OK);
        EXPECT_EQ(width, 640);

        float temperature = 0;
        ASSERT_EQ(QX_SERIAL_GetValue(h, "DeviceTemperature", QX_SERIAL_VALUE_FLOAT, &temperature, sizeof temperature),
                  QX_SERIAL_OK);
        EXPECT_EQ(temperature, 42.5f);
        ASSERT_EQ(QX_SERIAL_SetValue(h, "Gain", QX_SERIAL_VALUE_FLOAT, "12.25", 6), QX_SERIAL_OK);
        float gain = 0;
        ASSERT_EQ(QX_SERIAL_GetValue(h, "Gain", QX_SERIAL_VALUE_FLOAT, &gain, sizeof gain), QX_SERIAL_OK);
        EXPECT_EQ(gain, 12.25f);

        uint8_t trigger = 7;
        const uint8_t on = 1;
        ASSERT_EQ(QX_SERIAL_SetValue(h, "TriggerMode", QX_SERIAL_VALUE_BOOL, &on, 1), QX_SERIAL_OK);
        ASSERT_EQ(QX_SERIAL_GetValue(h, "TriggerMode", QX_SERIAL_VALUE_BOOL, &trigger, 1), QX_SERIAL_OK);
        EXPECT_EQ(trigger, 1);

        ASSERT_EQ(QX_SERIAL_SetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, "left camera", 12), QX_SERIAL_OK);
        EXPECT_EQ(ReadText(h, "DeviceUserID"), "left camera");
        // A refusal is the camera's, as on a local line.
        EXPECT_EQ(ReadText(h, "NoSuchKey"), "status " + std::to_string(QX_SERIAL_E_INVALID_PARAM));
        EXPECT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);
    }
}

// 0xFF is Telnet's IAC: over RFC 2217 it must be doubled going out and undone
// coming in; over raw TCP it passes as it is.
TEST_F(NetTest, RawTransactionsCarryIacBytesBothWays) {
    for (const Site& site : m_sites) {
        SCOPED_TRACE(site.Name());
        QX_SERIAL_HANDLE h;
        QX_SERIAL_DEVICE_INFO info;
        ASSERT_NO_FATAL_FAILURE(Open(site, &h, &info));
        struct Row {
            bool write;
            std::string request, answer;
        };
        const Row rows[] = {
            {false, "r Width\r", "r Width\r\nSuccess!\r\nValue Width:1920.\r\n"},
            {true,
             "w DeviceUserID a\xff\xff"
             "b\xfe\xff\r",
             "w DeviceUserID a\xff\xff"
             "b\xfe\xff\r\nOK!\r\n"},
            {false, "r DeviceUserID\r",
             "r DeviceUserID\r\nSuccess!\r\nValue DeviceUserID:a\xff\xff"
             "b\xfe\xff.\r\n"},
            {true, "w DeviceUserID \xff\r", "w DeviceUserID \xff\r\nOK!\r\n"},
            {false, "r DeviceUserID\r", "r DeviceUserID\r\nSuccess!\r\nValue DeviceUserID:\xff.\r\n"},
        };
        for (const Row& row : rows) {
            char answer[128];
            std::memset(answer, 'x', sizeof answer);
            const unsigned len = static_cast<unsigned>(row.request.size());
            QX_SERIAL_STATUS rc = row.write ? QX_SERIAL_WriteMem(h, row.request.data(), len, answer, sizeof answer)
                                            : QX_SERIAL_ReadMem(h, row.request.data(), len, answer, sizeof answer);
            EXPECT_EQ(rc, QX_SERIAL_OK) << row.request;
            EXPECT_EQ(std::string(answer), row.answer);
        }
    }
}

// The camera's status line: "plugged=P rate=R host_rate=H commands=N".
std::string SimStatus(qxtest::SimProgram& sim) {
    std::string line = sim.Send("status");
    if (sim.Line() != "ok") return "no ok after: " + line;
    return line.substr(0, line.find(" commands="));
}

// The camera answers only at its own rate, and it reads the host's rate from
// the pseudo-terminal: the reopen at the new rate works only because ser2net
// set its line to the rate asked for.
TEST_F(NetTest, BaudSwitchThroughRfc2217ChangesTheServersLine) {
    Site& site = m_sites[1];
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(Open(site, &h, &info));
    EXPECT_EQ(SimStatus(*site.sim), "plugged=1 rate=115200 host_rate=115200");
    ASSERT_EQ(QX_SERIAL_SetBaudrate(h, 57600), QX_SERIAL_OK);
    EXPECT_EQ(SimStatus(*site.sim), "plugged=1 rate=57600 host_rate=115200");
    ASSERT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);

    info.enBaudrate = 57600;
    ASSERT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);
    EXPECT_EQ(SimStatus(*site.sim), "plugged=1 rate=57600 host_rate=57600");
    EXPECT_EQ(ReadText(h, "DeviceSerialNumber"), kSerial);
    ASSERT_EQ(QX_SERIAL_SetBaudrate(h, 230400), QX_SERIAL_OK);
    ASSERT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);
    QX_SERIAL_DEVICE_INFO again;
    ASSERT_EQ(QX_SERIAL_EnumDevice(site.Name().c_str(), 230400, &again), QX_SERIAL_OK);
    // The probe's answer came at 230400. (Once its client has gone, ser2net
    // puts its line back to the configured rate.)
    EXPECT_STREQ(again.DeviceSerialNumber, kSerial);
}

// A raw TCP port's line runs at the server's rate: every rate is taken
// (the camera answers at the server's, whatever the record says), and the
// baud switch, which would strand the camera at a rate nobody could reach,
// is refused before anything is sent, with a debug line that says why.
std::mutex g_traceMutex;
std::string g_trace;
void CaptureTrace(const char* line, void*) {
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_trace += line;
}

TEST_F(NetTest, RawTcpTakesEveryRateAndRefusesTheBaudSwitch) {
    Site& site = m_sites[0];
    QX_SERIAL_DEVICE_INFO info;
    // Probes and opens at rates other than the server's line (115200) all
    // reach the camera, in any order.
    for (int rate : {9600, 115200, 57600, 115200}) {
        SCOPED_TRACE(rate);
        std::memset(&info, 0, sizeof info);
        ASSERT_EQ(QX_SERIAL_EnumDevice(site.Name().c_str(), rate, &info), QX_SERIAL_OK);
        EXPECT_EQ(info.enBaudrate, rate);
        QX_SERIAL_HANDLE h = NewHandle();
        ASSERT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);
        EXPECT_EQ(ReadText(h, "DeviceSerialNumber"), kSerial);
        ASSERT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);
    }
    QX_SERIAL_HANDLE h;
    ASSERT_NO_FATAL_FAILURE(Open(site, &h, &info));
    qx::SetDebugCapture(CaptureTrace, nullptr);
    EXPECT_EQ(QX_SERIAL_SetBaudrate(h, 57600), QX_SERIAL_E_WRONG_STATE);
    qx::SetDebugCapture(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_traceMutex);
        EXPECT_NE(g_trace.find("cannot set its line's rate: setbaud 57600 not sent"), std::string::npos) << g_trace;
        g_trace.clear();
    }
    // Nothing reached the camera (a setbaud would have changed its rate, as
    // over rfc2217), and it still answers on the open handle.
    EXPECT_EQ(SimStatus(*site.sim), "plugged=1 rate=115200 host_rate=115200");
    EXPECT_EQ(ReadText(h, "DeviceSerialNumber"), kSerial);
    // The rate the handle has needs no switch: that is no refusal.
    EXPECT_EQ(QX_SERIAL_SetBaudrate(h, 115200), QX_SERIAL_OK);
}

// ser2net answers a second client with a line of text and closes: busy.
TEST_F(NetTest, SecondClientFindsTheLineBusy) {
    for (const Site& site : m_sites) {
        SCOPED_TRACE(site.Name());
        int first = qxtest::ConnectPlain("127.0.0.1", site.line.port);
        ASSERT_GE(first, 0);
        std::this_thread::sleep_for(milliseconds(50));  // ser2net has taken the line for it
        // The check watches its connection only briefly for the server's
        // refusal; on a loaded machine ser2net may send it later, and the
        // open that takes the connection over tells busy then.
        const CQxSerial::EPort check = CQxSerial::CheckPort(site.Name().c_str());
        EXPECT_TRUE(check == CQxSerial::EPortInUse || check == CQxSerial::EPortAvailable) << check;
        CQxSerial port;
        const long open = port.Open(site.Name().c_str());
        if (open == 0) {
            // ser2net's refusal came after the open's short watch (a loaded
            // machine): the closed connection fails the first exchange, and
            // ser2net's text is not handed out as the camera's.
            unsigned char answer[64];
            unsigned long got = 0;
            const long write = port.Write("r Width\r", 8);
            const long read = port.Read(answer, sizeof answer, &got, nullptr, 2000);
            EXPECT_TRUE(write != 0 || read != 0) << write << " " << read;
            EXPECT_EQ(got, 0u) << std::string(reinterpret_cast<const char*>(answer), got);
            port.Close();
        } else {
            EXPECT_EQ(open, qxport::kErrBusy);
        }
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0, sizeof info);
        const QX_SERIAL_STATUS probe = QX_SERIAL_EnumDevice(site.Name().c_str(), 115200, &info);
        if (probe == static_cast<QX_SERIAL_STATUS>(qxport::kErrBusy) ||
            probe == static_cast<QX_SERIAL_STATUS>(qxport::kErrIo)) {
            // The refusal came after the check's watch: the open that took
            // the connection over finds it busy, or closed under the first
            // exchange.
            EXPECT_EQ(info.enStatus, 0);
        } else {
            EXPECT_EQ(probe, QX_SERIAL_E_NO_RESOURCE);
            EXPECT_EQ(info.enStatus, 2);
        }
        close(first);
        // Once the first client has gone the line is free again.
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(port.Open(site.Name().c_str()), 0);
    }
}

TEST_F(NetTest, ServerStoppedIsOneLossAndARestartedServerReopens) {
    std::vector<QX_SERIAL_HANDLE> open;
    std::vector<QX_SERIAL_DEVICE_INFO> infos(m_sites.size());
    for (size_t i = 0; i < m_sites.size(); ++i) {
        QX_SERIAL_HANDLE h;
        ASSERT_NO_FATAL_FAILURE(Open(m_sites[i], &h, &infos[i]));
        ASSERT_EQ(QX_SERIAL_RegisterExceptionCallBack(h, CountLoss, nullptr), QX_SERIAL_OK);
        open.push_back(h);
    }
    g_losses = 0;
    m_server.Stop();
    // A poll every second: both losses within a few, then no more.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
    while (g_losses < 2 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(g_losses, 2);
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(g_losses, 2);
    // A call on the lost line fails at once, as on a hung-up local line.
    EXPECT_EQ(ReadText(open[0], "Width"), "status " + std::to_string(qxport::kErrIo));

    for (size_t i = 0; i < m_sites.size(); ++i) {
        ASSERT_EQ(QX_SERIAL_Close(open[i]), QX_SERIAL_OK);
        EXPECT_EQ(QX_SERIAL_Open(open[i], &infos[i]), static_cast<QX_SERIAL_STATUS>(qxport::kErrRefused));
        EXPECT_EQ(CQxSerial::CheckPort(m_sites[i].Name().c_str()), CQxSerial::EPortNotAvailable);
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
    for (size_t i = 0; i < m_sites.size(); ++i) {
        SCOPED_TRACE(m_sites[i].Name());
        ASSERT_EQ(QX_SERIAL_Open(open[i], &infos[i]), QX_SERIAL_OK);
        EXPECT_EQ(ReadText(open[i], "DeviceSerialNumber"), kSerial);
    }
}

TEST_F(NetTest, NamesThatDoNotResolveAndPortsWithoutAListener) {
    const unsigned nobody = qxtest::FreeTcpPort();
    const std::string port = std::to_string(m_sites[0].line.port);
    struct Row {
        std::string name;
        long open;               // CQxSerial::Open's result
        int check;               // CheckPort's answer
        QX_SERIAL_STATUS probe;  // QX_SERIAL_EnumDevice's
    };
    const Row rows[] = {
        {"tcp://camera.invalid:" + port, qxport::kErrNoDevice, 1, QX_SERIAL_E_NO_RESOURCE},
        {"rfc2217://camera.invalid:4001", qxport::kErrNoDevice, 1, QX_SERIAL_E_NO_RESOURCE},
        {"tcp://127.0.0.1:" + std::to_string(nobody), qxport::kErrRefused, 1, QX_SERIAL_E_NO_RESOURCE},
        {"rfc2217://127.0.0.1:" + std::to_string(nobody), qxport::kErrRefused, 1, QX_SERIAL_E_NO_RESOURCE},
        // The lookup hook makes this name this machine: it reaches ser2net.
        {"tcp://camera.test:" + port, 0, 0, QX_SERIAL_OK},
        // No port, a bad port, an IPv6 address without brackets, a control
        // byte in the host: malformed, told apart from a port that does not
        // exist.
        {"tcp://127.0.0.1", qxport::kErrInvalid, CQxSerial::EPortNotAvailable, QX_SERIAL_E_INVALID_PARAM},
        {"tcp://127.0.0.1:0", qxport::kErrInvalid, CQxSerial::EPortNotAvailable, QX_SERIAL_E_INVALID_PARAM},
        {"tcp://127.0.0.1:65536", qxport::kErrInvalid, CQxSerial::EPortNotAvailable, QX_SERIAL_E_INVALID_PARAM},
        {"tcp://::1:" + port, qxport::kErrInvalid, CQxSerial::EPortNotAvailable, QX_SERIAL_E_INVALID_PARAM},
        {"tcp://[::1:" + port, qxport::kErrInvalid, CQxSerial::EPortNotAvailable, QX_SERIAL_E_INVALID_PARAM},
        {"rfc2217://camera.test:99999", qxport::kErrInvalid, CQxSerial::EPortNotAvailable, QX_SERIAL_E_INVALID_PARAM},
        {"tcp://camera.test\r\n:" + port, qxport::kErrInvalid, CQxSerial::EPortNotAvailable, QX_SERIAL_E_INVALID_PARAM},
        {"tcp://camera%2etest:" + port, qxport::kErrInvalid, CQxSerial::EPortNotAvailable, QX_SERIAL_E_INVALID_PARAM},
        // A name of 64 or more characters does not fit the record: malformed,
        // refused before any lookup or connection.
        {"tcp://" + std::string(60, 'a') + ":" + port, qxport::kErrInvalid, CQxSerial::EPortNotAvailable,
         QX_SERIAL_E_INVALID_PARAM},
        {"tcp://camera.test:" + port + std::string(64, '0').substr(port.size()), qxport::kErrInvalid,
         CQxSerial::EPortNotAvailable, QX_SERIAL_E_INVALID_PARAM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CQxSerial::CheckPort(row.name.c_str()), row.check);
        {
            CQxSerial serial;
            EXPECT_EQ(serial.Open(row.name.c_str()), row.open);
        }
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0x55, sizeof info);
        EXPECT_EQ(QX_SERIAL_EnumDevice(row.name.c_str(), 115200, &info), row.probe);
    }
    // Child processes get the same through the environment.
    qxport::net::SetNameLookupHook(nullptr);
    setenv("QXSERIAL_TEST_UNRESOLVABLE", "other.invalid,camera.invalid", 1);
    CQxSerial serial;
    EXPECT_EQ(serial.Open("tcp://camera.invalid:4001"), qxport::kErrNoDevice);
    EXPECT_EQ(CQxSerial::CheckPort("rfc2217://camera.invalid:4001"), CQxSerial::EPortNotAvailable);
    unsetenv("QXSERIAL_TEST_UNRESOLVABLE");
}

// A server whose accept queue is full never answers the connection: the
// open gives up after its bounded time.
TEST(NetConnect, NoAnswerWithinTheConnectTimeIsTimedOut) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    const unsigned port = ntohs(a.sin_port);
    // Fill the queue; nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(100));
    const std::string name = "tcp://127.0.0.1:" + std::to_string(port);
    Clock::time_point start = Clock::now();
    CQxSerial serial;
    EXPECT_EQ(serial.Open(name.c_str()), qxport::kErrTimedOut);
    // Generous: only a hang fails here.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(CQxSerial::CheckPort(name.c_str()), CQxSerial::EPortNotAvailable);
    for (int fd : fillers) close(fd);
    close(listener);
}

// A Telnet accepter without the COM port option drops the connection when
// offered it: an rfc2217:// name there is no serial port.
TEST(NetPlainTelnet, IsNoRfc2217Port) {
    std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (why.empty() && qxtest::Ser2net::Program().empty()) why = "ser2net is not installed";
    if (!why.empty()) GTEST_SKIP() << why;
    qxtest::SimProgram sim(QX_SIM_PROGRAM);
    ASSERT_EQ(sim.Start({}), "");
    qxtest::Ser2netLine line;
    line.device = sim.SlavePath();
    line.port = qxtest::FreeTcpPort();
    line.plainTelnet = true;
    line.lowLatency = false;
    qxtest::Ser2net server;
    ASSERT_EQ(server.Start({line}), "");
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(line.port);
    CQxSerial serial;
    EXPECT_EQ(serial.Open(name.c_str()), qxport::kErrNotSerial);
}

// ser2net greets each client of a line with its banner: the text comes
// before the first exchange of every connection and is no part of any
// answer. Through a proxy that delays each direction by 30 ms (a server
// across a network), the banner is still on its way when the open's first
// command goes out, and arrives inside that exchange every time. Ten
// connections, each an open (which reads the serial number) and a key read,
// over both accepters.
TEST(NetBanner, AServersBannerIsNoPartOfTheAnswers) {
    std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (why.empty() && qxtest::Ser2net::Program().empty()) why = "ser2net is not installed";
    if (!why.empty()) GTEST_SKIP() << why;
    for (bool rfc2217 : {false, true}) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "tcp");
        qxtest::SimProgram sim(QX_SIM_PROGRAM);
        ASSERT_EQ(sim.Start({"--serial", kSerial}), "");
        qxtest::Ser2netLine line;
        line.device = sim.SlavePath();
        line.port = qxtest::FreeTcpPort();
        line.rfc2217 = rfc2217;
        line.banner =
            "\\r\\nser2net port " + std::to_string(line.port) + " device camera (Debian GNU/Linux)\\r\\n\\r\\n";
        qxtest::Ser2net server;
        ASSERT_EQ(server.Start({line}), "");
        qxtest::DelayProxy proxy(line.port, 30);
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0, sizeof info);
        std::snprintf(info.strPortName, sizeof info.strPortName, "%s://127.0.0.1:%u", rfc2217 ? "rfc2217" : "tcp",
                      proxy.Port());
        std::snprintf(info.DeviceSerialNumber, sizeof info.DeviceSerialNumber, "%s", kSerial);
        info.enBaudrate = 115200;
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE("connection " + std::to_string(i + 1));
            QX_SERIAL_HANDLE h = nullptr;
            ASSERT_EQ(QX_SERIAL_CreateHandle(&h), QX_SERIAL_OK);
            EXPECT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);
            int32_t width = 0;
            EXPECT_EQ(QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width), QX_SERIAL_OK);
            EXPECT_EQ(width, 1920);
            EXPECT_EQ(QX_SERIAL_DestroyHandle(h), QX_SERIAL_OK);
        }
    }
}

// pySerial's RFC 2217 server offers its own options, the COM port option
// among them, before it answers the client's: its offer is its agreement,
// and the camera is reached through it, the line set up by each open.
TEST(NetPySerial, ItsRfc2217ServerServesTheCamera) {
    std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (why.empty() && qxtest::PySerialServer::Python().empty())
        why = "no Python with pySerial's serial.rfc2217 here (Debian: python3-serial)";
    if (!why.empty()) GTEST_SKIP() << why;
    qxtest::SimProgram sim(QX_SIM_PROGRAM);
    ASSERT_EQ(sim.Start({"--serial", kSerial}), "");
    const unsigned port = qxtest::FreeTcpPort();
    qxtest::PySerialServer server;
    ASSERT_EQ(server.Start(sim.SlavePath(), port), "");
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(port);
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(QX_SERIAL_EnumDevice(name.c_str(), 115200, &info), QX_SERIAL_OK) << server.Log();
    EXPECT_STREQ(info.DeviceSerialNumber, kSerial);
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_CreateHandle(&h), QX_SERIAL_OK);
    ASSERT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK) << server.Log();
    int32_t width = 0;
    EXPECT_EQ(QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width), QX_SERIAL_OK);
    EXPECT_EQ(width, 1920);
    ASSERT_EQ(QX_SERIAL_SetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, "py\xffpeer", 8), QX_SERIAL_OK);
    char text[64] = {0};
    EXPECT_EQ(QX_SERIAL_GetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, text, sizeof text), QX_SERIAL_OK);
    EXPECT_STREQ(text, "py\xffpeer");
    EXPECT_EQ(QX_SERIAL_DestroyHandle(h), QX_SERIAL_OK);
}

TEST(NetIpv6, BracketedAddressReachesSer2net) {
    std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (why.empty() && qxtest::Ser2net::Program().empty()) why = "ser2net is not installed";
    const unsigned port = qxtest::FreeTcpPort("::1");
    if (why.empty() && port == 0) why = "no IPv6 loopback here";
    if (!why.empty()) GTEST_SKIP() << why;
    qxtest::SimProgram sim(QX_SIM_PROGRAM);
    ASSERT_EQ(sim.Start({"--serial", kSerial}), "");
    qxtest::Ser2netLine line;
    line.device = sim.SlavePath();
    line.port = port;
    line.rfc2217 = true;
    line.host = "::1";
    qxtest::Ser2net server;
    ASSERT_EQ(server.Start({line}), "");
    const std::string name = "rfc2217://[::1]:" + std::to_string(port);
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_EQ(QX_SERIAL_EnumDevice(name.c_str(), 115200, &info), QX_SERIAL_OK);
    EXPECT_STREQ(info.DeviceSerialNumber, kSerial);
}

}  // namespace
