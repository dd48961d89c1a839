// Tests of the tool's way to a camera (CameraSession, ProbeCamera) against a
// scripted stand-in for the library: each exported function logs its call
// and answers from a script, so the order of calls after a failure and the
// rates of a search show exactly. The companion library's quick look of
// --baud auto runs for real: a sim: name it asks of the stand-in (an open at
// each rate, as of QxSerialCtrl, whose virtual cameras are the process's
// only ones), a local or network name of the port itself; it calls the
// stand-in's EnumDevice where it heard an answer.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli.h"

namespace {

// One scripted answer of EnumDevice: the status it returns and the port status it leaves in the
// record, which is filled in for failures too.
struct Probe {
    QX_SERIAL_STATUS status;
    int32_t enStatus;
};

struct Script {
    std::vector<std::string> log;
    std::deque<Probe> probes;            // EnumDevice answers, in turn; then OK
    std::deque<QX_SERIAL_STATUS> opens;  // Open answers, in turn; then the camera's
    // The camera behind every name, as Open finds it once opens is used up:
    // it answers at cameraRate (0: at every rate), and not at all when silent.
    int cameraRate = 0;
    bool silent = false;
} g_script;

int g_handle;  // its address is the one handle

}  // namespace

extern "C" {

QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_EnumDevice(const char* strPortName, int enBaudrate,
                                                     QX_SERIAL_DEVICE_INFO* pstDeviceInfo) {
    g_script.log.push_back("EnumDevice " + std::to_string(enBaudrate));
    Probe probe{QX_SERIAL_OK, 0};
    if (!g_script.probes.empty()) {
        probe = g_script.probes.front();
        g_script.probes.pop_front();
    }
    pstDeviceInfo->enStatus = probe.enStatus;
    if (probe.status == QX_SERIAL_OK) {
        std::strncpy(pstDeviceInfo->strPortName, strPortName, sizeof pstDeviceInfo->strPortName - 1);
        pstDeviceInfo->enBaudrate = enBaudrate;
        std::strcpy(pstDeviceInfo->DeviceSerialNumber, "SCRIPT1");
    }
    return probe.status;
}
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_CreateHandle(QX_SERIAL_HANDLE* phHandle) {
    g_script.log.push_back("CreateHandle");
    *phHandle = &g_handle;
    return QX_SERIAL_OK;
}
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_DestroyHandle(QX_SERIAL_HANDLE) {
    g_script.log.push_back("DestroyHandle");
    return QX_SERIAL_OK;
}
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Open(QX_SERIAL_HANDLE, QX_SERIAL_DEVICE_INFO* pstDeviceInfo) {
    g_script.log.push_back("Open " + std::to_string(pstDeviceInfo->enBaudrate));
    if (!g_script.opens.empty()) {
        const QX_SERIAL_STATUS status = g_script.opens.front();
        g_script.opens.pop_front();
        return status;
    }
    const bool answers =
        !g_script.silent && (g_script.cameraRate == 0 || g_script.cameraRate == pstDeviceInfo->enBaudrate);
    return answers ? QX_SERIAL_OK : QX_SERIAL_E_NO_RESPONSE;
}
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Close(QX_SERIAL_HANDLE) {
    g_script.log.push_back("Close");
    return QX_SERIAL_OK;
}
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetBaudrate(QX_SERIAL_HANDLE, int) { return QX_SERIAL_E_WRONG_STATE; }
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_RegisterExceptionCallBack(QX_SERIAL_HANDLE, QX_SERIAL_EXCEPTION_CALLBACK,
                                                                    void*) {
    g_script.log.push_back("RegisterExceptionCallBack");
    return QX_SERIAL_OK;
}
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_GetValue(QX_SERIAL_HANDLE, const char*, unsigned int, void*, unsigned int) {
    return QX_SERIAL_E_WRONG_STATE;
}
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetValue(QX_SERIAL_HANDLE, const char*, unsigned int, const void*,
                                                   unsigned int) {
    return QX_SERIAL_E_WRONG_STATE;
}

}  // extern "C"

namespace {

class Session : public ::testing::Test {
protected:
    // Replacing the whole script drops the log and the unused answers of the test before.
    void SetUp() override { g_script = Script(); }
    qxcli::Invocation Inv(int baud) {
        qxcli::Invocation inv;
        inv.command = "get";
        inv.args = {"/dev/ttyUSB0", "Width"};
        inv.options.baud = baud;
        return inv;
    }
};

TEST_F(Session, AFailedOpenReleasesThePortBeforeTheNextAttempt) {
    // The camera answered the probe, then not the open's check: the handle
    // may hold the port, and the next probe would find it busy.
    g_script.opens = {QX_SERIAL_E_NO_RESPONSE, QX_SERIAL_OK};
    const qxcli::Invocation inv = Inv(57600);
    {
        // The inner block ends the session before the last check, which needs the calls made by
        // its destructor.
        qxcli::CameraSession camera(inv);
        const char* function = "";
        std::string what;
        std::vector<std::string> hints;
        EXPECT_EQ(camera.Open("/dev/ttyUSB0", nullptr, nullptr, &function, &what, &hints), QX_SERIAL_E_NO_RESPONSE);
        EXPECT_STREQ(function, "QX_SERIAL_Open");
        // Close follows the failed Open, but the handle is kept: the second attempt logs no
        // CreateHandle, and DestroyHandle comes when the session ends.
        EXPECT_EQ(g_script.log, (std::vector<std::string>{"EnumDevice 57600", "CreateHandle", "Open 57600", "Close"}));

        g_script.log.clear();
        EXPECT_EQ(camera.Open("/dev/ttyUSB0", nullptr, nullptr, &function, &what, &hints), QX_SERIAL_OK);
        EXPECT_EQ(g_script.log, (std::vector<std::string>{"EnumDevice 57600", "Open 57600"}));
        g_script.log.clear();
    }
    EXPECT_EQ(g_script.log, (std::vector<std::string>{"Close", "DestroyHandle"}));
}

// The companion's quick look of a sim: name at each rate: an open of the
// stand-in on a handle of its own.
std::vector<std::string> Looks(std::initializer_list<int> rates) {
    std::vector<std::string> log;
    for (int rate : rates) {
        log.push_back("CreateHandle");
        log.push_back("Open " + std::to_string(rate));
        log.push_back("DestroyHandle");
    }
    return log;
}

std::vector<std::string> Then(std::vector<std::string> log, const std::vector<std::string>& more) {
    log.insert(log.end(), more.begin(), more.end());
    return log;
}

TEST_F(Session, BaudAutoProbesOnlyWhereTheQuickLookHeardAnAnswer) {
    // The quick look (QxSerialFind's scan of the one port) asks the camera
    // at each rate in turn; only at the rate where it answered is
    // EnumDevice (here the script) called, once. A local or network name
    // is looked at by the companion itself: the stand-in hears nothing of
    // it but the probe that tells why it could not be opened.
    const std::string noPort = "/dev/qxcli-session-no-such-port";
    const std::string tooLong = "sim:" + std::string(70, 'n');
    const std::initializer_list<int> all = {115200, 57600, 38400, 19200, 9600};
    const QX_SERIAL_STATUS kNoSuchPort = 2;  // ENOENT, as the port passes it on
    const struct {
        const char* what;
        std::string port;
        int cameraRate;
        bool silent;
        std::deque<QX_SERIAL_STATUS> opens;
        std::deque<Probe> probes;
        QX_SERIAL_STATUS status;
        int used;
        int32_t enStatus;
        std::vector<std::string> log;
    } rows[] = {
        {"a camera at the first rate",
         "sim:session_first",
         115200,
         false,
         {},
         {},
         QX_SERIAL_OK,
         115200,
         0,
         Then(Looks({115200}), {"EnumDevice 115200"})},
        {"a camera at the third rate",
         "sim:session_third",
         38400,
         false,
         {},
         {},
         QX_SERIAL_OK,
         38400,
         0,
         Then(Looks({115200, 57600, 38400}), {"EnumDevice 38400"})},
        {"a camera at the last rate",
         "sim:session_last",
         9600,
         false,
         {},
         {},
         QX_SERIAL_OK,
         9600,
         0,
         Then(Looks(all), {"EnumDevice 9600"})},
        {"nothing answers at any rate: no probe at all",
         "sim:session_silent",
         0,
         true,
         {},
         {},
         QX_SERIAL_E_NO_RESPONSE,
         9600,
         0,
         Looks(all)},
        {"what answered is no camera, and the rates after it are silent",
         "sim:session_noise",
         57600,
         false,
         {},
         {{QX_SERIAL_E_OVERFLOW, 0}},
         QX_SERIAL_E_NO_RESPONSE,
         9600,
         0,
         Then(Then(Looks({115200, 57600}), {"EnumDevice 57600"}), Looks({38400, 19200, 9600}))},
        {"what answered at the last rate is no camera: the probe there says why",
         "sim:session_overflow",
         9600,
         false,
         {},
         {{QX_SERIAL_E_OVERFLOW, 0}, {QX_SERIAL_E_OVERFLOW, 0}},
         QX_SERIAL_E_OVERFLOW,
         9600,
         0,
         Then(Looks(all), {"EnumDevice 9600", "EnumDevice 9600"})},
        {"a virtual camera that does not open: the companion asks QxSerialCtrl's check and an open at no rate "
         "why, and ends; the probe says so at the first rate",
         "sim:session_gone",
         0,
         false,
         {kNoSuchPort, kNoSuchPort},
         {{QX_SERIAL_E_NO_RESOURCE, 1}, {QX_SERIAL_E_NO_RESOURCE, 1}},
         QX_SERIAL_E_NO_RESOURCE,
         115200,
         1,
         Then(Then(Then(Looks({115200}), {"EnumDevice 0"}), Looks({0})), {"EnumDevice 115200"})},
        {"no such port: the probe says so at the first rate",
         noPort,
         0,
         false,
         {},
         {{QX_SERIAL_E_NO_RESOURCE, 1}},
         QX_SERIAL_E_NO_RESOURCE,
         115200,
         1,
         {"EnumDevice 115200"}},
        {"a network port where nothing listens: the probe says so at the first rate",
         "tcp://127.0.0.1:1",
         0,
         false,
         {},
         {{QX_SERIAL_E_NO_RESOURCE, 1}},
         QX_SERIAL_E_NO_RESOURCE,
         115200,
         1,
         {"EnumDevice 115200"}},
        {"a name the library refuses outright",
         tooLong,
         0,
         false,
         {},
         {{QX_SERIAL_E_INVALID_PARAM, 0}},
         QX_SERIAL_E_INVALID_PARAM,
         115200,
         0,
         {"EnumDevice 115200"}},
    };
    for (const auto& row : rows) {
        g_script = Script();
        g_script.cameraRate = row.cameraRate;
        g_script.silent = row.silent;
        g_script.opens = row.opens;
        g_script.probes = row.probes;
        QX_SERIAL_DEVICE_INFO info;
        int used = 0;
        EXPECT_EQ(qxcli::ProbeCamera(row.port, qxcli::kBaudAuto, &info, &used), row.status) << row.what;
        EXPECT_EQ(used, row.used) << row.what;
        EXPECT_EQ(info.enStatus, row.enStatus) << row.what;
        EXPECT_EQ(g_script.log, row.log) << row.what;
        if (row.status == QX_SERIAL_OK) {
            EXPECT_STREQ(info.DeviceSerialNumber, "SCRIPT1") << row.what;
            EXPECT_EQ(info.enBaudrate, row.used) << row.what;
        }
    }

    // A rate given is the only one tried.
    g_script = Script();
    g_script.probes = {{QX_SERIAL_E_NO_RESPONSE, 0}};
    QX_SERIAL_DEVICE_INFO info;
    int used = 0;
    EXPECT_EQ(qxcli::ProbeCamera("sim:session_given", 19200, &info, &used), QX_SERIAL_E_NO_RESPONSE);
    EXPECT_EQ(used, 19200);
    EXPECT_EQ(g_script.log, std::vector<std::string>{"EnumDevice 19200"});

    // The session opens at the rate it found.
    g_script = Script();
    g_script.cameraRate = 57600;
    qxcli::Invocation inv = Inv(qxcli::kBaudAuto);
    inv.args[0] = "sim:session_open";
    qxcli::CameraSession camera(inv);
    const char* function = "";
    std::string what;
    std::vector<std::string> hints;
    ASSERT_EQ(camera.Open(inv.args[0], nullptr, nullptr, &function, &what, &hints), QX_SERIAL_OK);
    EXPECT_EQ(camera.Baud(), 57600);
    EXPECT_EQ(camera.Info().enBaudrate, 57600);
    EXPECT_EQ(g_script.log, Then(Looks({115200, 57600}), {"EnumDevice 57600", "CreateHandle", "Open 57600"}));
}

}  // namespace
