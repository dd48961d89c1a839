// Tests of the tool's way to a camera (CameraSession, ProbeCamera) against a
// scripted stand-in for the library: each exported function logs its call
// and answers from a script, so the order of calls after a failure and the
// rates of a search show exactly. The companion library's quick look of
// --baud auto runs for real (its own virtual camera answers it) and calls
// the stand-in's EnumDevice where it heard an answer.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cli.h"

namespace {

struct Probe {
    QX_SERIAL_STATUS status;
    int32_t enStatus;
};

struct Script {
    std::vector<std::string> log;
    std::deque<Probe> probes;            // EnumDevice answers, in turn; then OK
    std::deque<QX_SERIAL_STATUS> opens;  // Open answers, in turn; then OK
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
    QX_SERIAL_STATUS status = QX_SERIAL_OK;
    if (!g_script.opens.empty()) {
        status = g_script.opens.front();
        g_script.opens.pop_front();
    }
    return status;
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
        qxcli::CameraSession camera(inv);
        const char* function = "";
        std::string what;
        std::vector<std::string> hints;
        EXPECT_EQ(camera.Open("/dev/ttyUSB0", nullptr, nullptr, &function, &what, &hints), QX_SERIAL_E_NO_RESPONSE);
        EXPECT_STREQ(function, "QX_SERIAL_Open");
        EXPECT_EQ(g_script.log, (std::vector<std::string>{"EnumDevice 57600", "CreateHandle", "Open 57600", "Close"}));

        g_script.log.clear();
        EXPECT_EQ(camera.Open("/dev/ttyUSB0", nullptr, nullptr, &function, &what, &hints), QX_SERIAL_OK);
        EXPECT_EQ(g_script.log, (std::vector<std::string>{"EnumDevice 57600", "Open 57600"}));
        g_script.log.clear();
    }
    EXPECT_EQ(g_script.log, (std::vector<std::string>{"Close", "DestroyHandle"}));
}

TEST_F(Session, BaudAutoProbesOnlyWhereTheQuickLookHeardAnAnswer) {
    // The quick look (QxSerialFind's scan of the one port) asks the virtual
    // camera of its own at each rate in turn; only at the rate where that
    // camera answers is EnumDevice (here the script) called, once.
    const std::string noPort = "/dev/qxcli-session-no-such-port";
    const std::string tooLong = "sim:" + std::string(70, 'n');
    const struct {
        const char* what;
        std::string port;
        std::deque<Probe> probes;
        QX_SERIAL_STATUS status;
        int used;
        int32_t enStatus;
        std::vector<std::string> log;
    } rows[] = {
        {"a camera at the first rate", "sim:session_first", {}, QX_SERIAL_OK, 115200, 0, {"EnumDevice 115200"}},
        {"a camera at the third rate",
         "sim:session_third?baud=38400",
         {},
         QX_SERIAL_OK,
         38400,
         0,
         {"EnumDevice 38400"}},
        {"a camera at the last rate", "sim:session_last?baud=9600", {}, QX_SERIAL_OK, 9600, 0, {"EnumDevice 9600"}},
        {"nothing answers at any rate: no probe's wait at all",
         "sim:session_silent?silent=1",
         {},
         QX_SERIAL_E_NO_RESPONSE,
         9600,
         0,
         {}},
        {"what answered is no camera, and the rates after it are silent",
         "sim:session_noise?baud=57600",
         {{QX_SERIAL_E_OVERFLOW, 0}},
         QX_SERIAL_E_NO_RESPONSE,
         9600,
         0,
         {"EnumDevice 57600"}},
        {"what answered at the last rate is no camera: the probe there says why",
         "sim:session_overflow?baud=9600",
         {{QX_SERIAL_E_OVERFLOW, 0}, {QX_SERIAL_E_OVERFLOW, 0}},
         QX_SERIAL_E_OVERFLOW,
         9600,
         0,
         {"EnumDevice 9600", "EnumDevice 9600"}},
        {"no such port: the probe says so at the first rate",
         noPort,
         {{QX_SERIAL_E_NO_RESOURCE, 1}},
         QX_SERIAL_E_NO_RESOURCE,
         115200,
         1,
         {"EnumDevice 115200"}},
        {"a name the library refuses outright",
         tooLong,
         {{QX_SERIAL_E_INVALID_PARAM, 0}},
         QX_SERIAL_E_INVALID_PARAM,
         115200,
         0,
         {"EnumDevice 115200"}},
    };
    for (const auto& row : rows) {
        g_script = Script();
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
    EXPECT_EQ(qxcli::ProbeCamera("sim:session_given?baud=9600", 19200, &info, &used), QX_SERIAL_E_NO_RESPONSE);
    EXPECT_EQ(used, 19200);
    EXPECT_EQ(g_script.log, std::vector<std::string>{"EnumDevice 19200"});

    // The session opens at the rate it found.
    g_script = Script();
    qxcli::Invocation inv = Inv(qxcli::kBaudAuto);
    inv.args[0] = "sim:session_open?baud=57600";
    qxcli::CameraSession camera(inv);
    const char* function = "";
    std::string what;
    std::vector<std::string> hints;
    ASSERT_EQ(camera.Open(inv.args[0], nullptr, nullptr, &function, &what, &hints), QX_SERIAL_OK);
    EXPECT_EQ(camera.Baud(), 57600);
    EXPECT_EQ(camera.Info().enBaudrate, 57600);
    EXPECT_EQ(g_script.log, (std::vector<std::string>{"EnumDevice 57600", "CreateHandle", "Open 57600"}));
}

}  // namespace
