// Tests of the tool's way to a camera (CameraSession, ProbeCamera) against a
// scripted stand-in for the library: each exported function logs its call
// and answers from a script, so the order of calls after a failure and the
// rates of a search show exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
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

// Each queue is used from the front, one entry per call, and an empty queue means success, so a
// test lists only the answers up to the last one that matters. One silent probe with nothing
// behind it fails the first rate of a search and succeeds at the second.
struct Script {
    std::vector<std::string> log;
    std::deque<Probe> probes;            // EnumDevice answers, in turn; then OK
    std::deque<QX_SERIAL_STATUS> opens;  // Open answers, in turn; then OK
} g_script;

int g_handle;  // its address is the one handle

}  // namespace

extern "C" {

// Answers in place of the library for the tool code under test. The log entry carries the rate, as
// the order of rates is what the search test compares.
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
// Returns a fixed error and leaves no log entry, like GetValue and SetValue below: the tests here
// go no further than opening and closing.
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetBaudrate(QX_SERIAL_HANDLE, int) { return QX_SERIAL_E_WRONG_STATE; }
QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_RegisterExceptionCallBack(QX_SERIAL_HANDLE, QX_SERIAL_EXCEPTION_CALLBACK,
                                                                    void*) {
    // The tests open with null for the second and third arguments and expect no such entry in the
    // log.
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

// The search goes on after an answer that may come from a wrong rate (no response, overflow) and
// ends at one about the port itself (no resource). used is the rate of the last probe, found or
// not: 9600 when all five were silent, 57600 when the port was busy at the second.
TEST_F(Session, BaudAutoTriesTheUsualRatesInTurn) {
    const struct {
        const char* what;
        std::deque<Probe> probes;
        QX_SERIAL_STATUS status;
        int used;
        std::vector<std::string> log;
    } rows[] = {
        {"found at the first rate", {}, QX_SERIAL_OK, 115200, {"EnumDevice 115200"}},
        {"found at the third rate",
         {{QX_SERIAL_E_NO_RESPONSE, 0}, {QX_SERIAL_E_OVERFLOW, 0}},
         QX_SERIAL_OK,
         38400,
         {"EnumDevice 115200", "EnumDevice 57600", "EnumDevice 38400"}},
        {"silent at every rate",
         {{QX_SERIAL_E_NO_RESPONSE, 0},
          {QX_SERIAL_E_NO_RESPONSE, 0},
          {QX_SERIAL_E_NO_RESPONSE, 0},
          {QX_SERIAL_E_NO_RESPONSE, 0},
          {QX_SERIAL_E_NO_RESPONSE, 0}},
         QX_SERIAL_E_NO_RESPONSE,
         9600,
         {"EnumDevice 115200", "EnumDevice 57600", "EnumDevice 38400", "EnumDevice 19200", "EnumDevice 9600"}},
        {"no such port: no other rate helps",
         {{QX_SERIAL_E_NO_RESOURCE, 1}},
         QX_SERIAL_E_NO_RESOURCE,
         115200,
         {"EnumDevice 115200"}},
        {"busy after the first rate",
         {{QX_SERIAL_E_NO_RESPONSE, 0}, {QX_SERIAL_E_NO_RESOURCE, 2}},
         QX_SERIAL_E_NO_RESOURCE,
         57600,
         {"EnumDevice 115200", "EnumDevice 57600"}},
    };
    for (const auto& row : rows) {
        g_script = Script();
        g_script.probes = row.probes;
        QX_SERIAL_DEVICE_INFO info;
        int used = 0;
        EXPECT_EQ(qxcli::ProbeCamera("/dev/ttyUSB0", qxcli::kBaudAuto, &info, &used), row.status) << row.what;
        EXPECT_EQ(used, row.used) << row.what;
        EXPECT_EQ(g_script.log, row.log) << row.what;
    }

    // A rate given is the only one tried.
    g_script = Script();
    // With one failure scripted, a second probe would succeed; getting the failure back shows that
    // no other rate was tried.
    g_script.probes = {{QX_SERIAL_E_NO_RESPONSE, 0}};
    QX_SERIAL_DEVICE_INFO info;
    int used = 0;
    EXPECT_EQ(qxcli::ProbeCamera("/dev/ttyUSB0", 19200, &info, &used), QX_SERIAL_E_NO_RESPONSE);
    EXPECT_EQ(used, 19200);
    EXPECT_EQ(g_script.log, std::vector<std::string>{"EnumDevice 19200"});

    // The session reports the rate it found.
    g_script = Script();
    // Silence at 115200 uses up the queue, so the probe at 57600 gets the default answer OK.
    g_script.probes = {{QX_SERIAL_E_NO_RESPONSE, 0}};
    const qxcli::Invocation inv = Inv(qxcli::kBaudAuto);
    qxcli::CameraSession camera(inv);
    const char* function = "";
    std::string what;
    std::vector<std::string> hints;
    ASSERT_EQ(camera.Open("/dev/ttyUSB0", nullptr, nullptr, &function, &what, &hints), QX_SERIAL_OK);
    EXPECT_EQ(camera.Baud(), 57600);
    EXPECT_EQ(camera.Info().enBaudrate, 57600);
}

}  // namespace
