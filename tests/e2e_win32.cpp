// End to end on Windows: the DLL, linked through its import library, drives
// a camera on a real COM port. scripts/test-windows runs it under Wine with
// COM5 mapped to qxserial-sim's pseudo-terminal; the camera's defaults
// (serial QX0001, 115200 bits/s) are assumed.
//
//   e2e_win32 PORT [ITERATIONS]
// Prints "e2e: waiting for the unplug" when it is ready for the camera to
// go away, and waits for the library's notification. Exit status 0 when
// every check passed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"
#include "check_program.h"

namespace {

using qxcheck::Check;
using qxcheck::Hex;

// Ticks times 1000 over ticks per second: 25,000 ticks at 10,000,000 a second give 2.5 ms. Only
// the difference between two calls is meaningful.
double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

// Probes a port expected to be absent, then the real one under two spellings. On return info holds
// the record of the last probe, and main opens the camera from it.
void CheckProbe(const std::string& port, QX_SERIAL_DEVICE_INFO* info) {
    QX_SERIAL_DEVICE_INFO absent;
    std::memset(&absent, 0, sizeof absent);
    QX_SERIAL_STATUS s = QX_SERIAL_EnumDevice("COM250", 115200, &absent);
    Check(s == QX_SERIAL_E_NO_RESOURCE && absent.enStatus == 1, "probe COM250: not available (" + Hex(s) + ")");

    const std::string names[] = {"\\\\.\\" + port, port};
    for (const std::string& name : names) {
        // Cleared before each probe, so fields filled under the first spelling cannot satisfy the
        // checks for the second.
        std::memset(info, 0, sizeof *info);
        s = QX_SERIAL_EnumDevice(name.c_str(), 115200, info);
        Check(s == QX_SERIAL_OK, "probe " + name + " (" + Hex(s) + ")");
        Check(info->enStatus == 0 && info->enBaudrate == 115200, "probe " + name + ": status 0 at 115200");
        Check(name == info->strPortName, "probe " + name + ": the port name as given");
        Check(std::string("QX0001") == info->DeviceSerialNumber, "probe " + name + ": DeviceSerialNumber");
        Check(std::string("QXC-1920M") == info->DeviceModelName, "probe " + name + ": DeviceModelName");
        Check(std::string("QxVision") == info->DeviceVendorName, "probe " + name + ": DeviceVendorName");
    }
}

// Sets one key of each value type and reads it back. Width must be left at 1280: MeasureRoundTrip
// and SwitchAndReopen compare against it.
void CheckValues(QX_SERIAL_HANDLE h) {
    int32_t width = 1280;
    Check(QX_SERIAL_SetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, 4) == QX_SERIAL_OK, "set Width 1280");
    // Zeroed so that a read which reports success but stores nothing fails the comparison.
    width = 0;
    Check(QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, 4) == QX_SERIAL_OK && width == 1280,
          "get Width == 1280");
    // A float is set from text, length 4 being three characters and the terminator, but read back
    // as a binary float. 6.5 has an exact binary form, so comparing with == holds.
    Check(QX_SERIAL_SetValue(h, "Gain", QX_SERIAL_VALUE_FLOAT, "6.5", 4) == QX_SERIAL_OK, "set Gain 6.5");
    float gain = 0;
    Check(QX_SERIAL_GetValue(h, "Gain", QX_SERIAL_VALUE_FLOAT, &gain, 4) == QX_SERIAL_OK && gain == 6.5f,
          "get Gain == 6.5");
    const unsigned char flags[] = {1, 0};
    for (unsigned char flag : flags) {
        // 7 matches neither flag, so a byte the read leaves untouched fails in both passes.
        unsigned char back = 7;
        Check(QX_SERIAL_SetValue(h, "TriggerMode", QX_SERIAL_VALUE_BOOL, &flag, 1) == QX_SERIAL_OK,
              "set TriggerMode " + std::to_string(flag));
        Check(QX_SERIAL_GetValue(h, "TriggerMode", QX_SERIAL_VALUE_BOOL, &back, 1) == QX_SERIAL_OK && back == flag,
              "get TriggerMode == " + std::to_string(flag));
    }
    Check(QX_SERIAL_SetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, "e2e-cam", 8) == QX_SERIAL_OK,
          "set DeviceUserID");
    char text[64] = "";
    Check(QX_SERIAL_GetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, text, sizeof text) == QX_SERIAL_OK &&
              std::string("e2e-cam") == text,
          "get DeviceUserID == e2e-cam");
    // The stored name needs 8 bytes, seven characters and a terminator, so 3 cannot hold it.
    Check(QX_SERIAL_GetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, text, 3) == QX_SERIAL_E_BUFFER_SMALL,
          "get DeviceUserID into 3 bytes: buffer too small");
    int32_t none = 0;
    Check(QX_SERIAL_GetValue(h, "NoSuchKey", QX_SERIAL_VALUE_INT, &none, 4) != QX_SERIAL_OK, "get NoSuchKey fails");
    Check(QX_SERIAL_SetValue(h, "DeviceSerialNumber", QX_SERIAL_VALUE_STRING, "X", 2) != QX_SERIAL_OK,
          "set the read-only DeviceSerialNumber fails");
}

// Sends whole command lines and looks for the expected answer inside the raw response text.
void CheckRaw(QX_SERIAL_HANDLE h) {
    char response[256];
    const char readReq[] = "r Height\r";
    // The length leaves out the literal's terminating null, so the request ends at the carriage
    // return: 9 bytes here.
    QX_SERIAL_STATUS s = QX_SERIAL_ReadMem(h, readReq, sizeof readReq - 1, response, sizeof response);
    Check(s == QX_SERIAL_OK && std::strstr(response, "Value Height:1200.\r\n") != nullptr, "raw read r Height");
    const char writeReq[] = "w OffsetX 32\r";
    s = QX_SERIAL_WriteMem(h, writeReq, sizeof writeReq - 1, response, sizeof response);
    Check(s == QX_SERIAL_OK && std::strstr(response, "OK!\r\n") != nullptr, "raw write w OffsetX 32");
    // The typed read shows that the raw write changed the camera's value, beyond being
    // acknowledged.
    int32_t x = 0;
    Check(QX_SERIAL_GetValue(h, "OffsetX", QX_SERIAL_VALUE_INT, &x, 4) == QX_SERIAL_OK && x == 32,
          "get OffsetX == 32 after the raw write");
}

// Needs iterations of at least 1, since the figures index into the samples; main clamps the
// argument for this.
void MeasureRoundTrip(QX_SERIAL_HANDLE h, const std::string& port, int iterations) {
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(iterations));
    int failed = 0;
    for (int i = 0; i < iterations; ++i) {
        int32_t width = 0;
        double t0 = NowMs();
        QX_SERIAL_STATUS s = QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, 4);
        // Failed reads are timed too, so their durations count in the figures.
        ms.push_back(NowMs() - t0);
        if (s != QX_SERIAL_OK || width != 1280) ++failed;
    }
    Check(failed == 0, std::to_string(iterations) + " key reads, " + std::to_string(failed) + " failed");
    // Sorting turns positions into percentiles: of 500 samples the median is ms[250] and p90 is
    // ms[450], with the minimum and maximum at the ends.
    std::sort(ms.begin(), ms.end());
    std::printf(
        "figure: key read round trip on %s over %d reads: median %.3f ms, p90 %.3f ms, min %.3f ms, max %.3f ms\n",
        port.c_str(), iterations, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), ms.back());
}

// Reopens the handle at rate after the camera was told to switch to it.
void SwitchAndReopen(QX_SERIAL_HANDLE h, QX_SERIAL_DEVICE_INFO* info, int rate) {
    std::string r = std::to_string(rate);
    Check(QX_SERIAL_SetBaudrate(h, rate) == QX_SERIAL_OK, "SetBaudrate " + r);
    Check(QX_SERIAL_Close(h) == QX_SERIAL_OK, "close after the switch to " + r);
    // Changed before the open, which takes its rate from this record. The caller's record keeps
    // the new rate afterwards.
    info->enBaudrate = rate;
    QX_SERIAL_STATUS s = QX_SERIAL_Open(h, info);
    Check(s == QX_SERIAL_OK, "open at " + r + " (" + Hex(s) + ")");
    int32_t width = 0;
    Check(QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, 4) == QX_SERIAL_OK && width == 1280,
          "get Width at " + r);
}

struct Notice {
    HANDLE event;
    LONG calls;
    uint32_t msg;
};

// Stores the message before setting the event, so a thread released by the event finds msg already
// filled in.
void QX_SERIAL_CALL OnException(uint32_t nMsgType, void* pUser) {
    Notice* n = static_cast<Notice*>(pUser);
    n->msg = nMsgType;
    InterlockedIncrement(&n->calls);
    SetEvent(n->event);
}

void CheckUnplug(QX_SERIAL_HANDLE h) {
    // A manual-reset event, initially unset: a notification that arrives before the wait begins
    // still ends it.
    Notice notice = {CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, 0};
    Check(QX_SERIAL_RegisterExceptionCallBack(h, &OnException, &notice) == QX_SERIAL_OK, "register the callback");
    std::printf("e2e: waiting for the unplug\n");
    // Output to a pipe or file is buffered; without the flush, a script watching for this line
    // might not see it before the wait runs out.
    std::fflush(stdout);
    double t0 = NowMs();
    // Waits up to 120 seconds. On a timeout called is false and the message is not examined.
    bool called = WaitForSingleObject(notice.event, 120000) == WAIT_OBJECT_0;
    double took = NowMs() - t0;
    Check(called && notice.msg == QX_SERIAL_MSG_DEVICE_LOST, "the unplug is notified as DEVICE_LOST");
    // Includes the time until the camera is actually removed, so it is not the detection delay
    // alone.
    if (called) std::printf("figure: the notification came %.0f ms after the ready line\n", took);
    int32_t width = 0;
    Check(QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, 4) != QX_SERIAL_OK,
          "a key read after the unplug fails");
    CloseHandle(notice.event);
}

}  // namespace

// Exits with 2 on wrong usage and 1 on a failed check. The unplug comes last because the earlier
// steps need a camera that answers.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: e2e_win32 PORT [ITERATIONS]\n");
        return 2;
    }
    const std::string port = argv[1];
    // atoi gives 0 for text that is no number, so "abc" and "0" both become 1; without the
    // argument it is 500.
    const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;

    QX_SERIAL_DEVICE_INFO info;
    CheckProbe(port, &info);

    QX_SERIAL_HANDLE h = nullptr, other = nullptr;
    Check(QX_SERIAL_CreateHandle(&h) == QX_SERIAL_OK, "create a handle");
    Check(QX_SERIAL_CreateHandle(&other) == QX_SERIAL_OK, "create a second handle");
    QX_SERIAL_STATUS s = QX_SERIAL_Open(h, &info);
    // A failed open ends the run at once, as the later steps depend on it; other failures are
    // counted and the run goes on.
    if (!Check(s == QX_SERIAL_OK, "open " + port + " (" + Hex(s) + ")")) return 1;

    // The port is this process's now: a second open and a probe see it busy.
    Check(QX_SERIAL_Open(other, &info) != QX_SERIAL_OK, "a second handle cannot open the same port");
    QX_SERIAL_DEVICE_INFO busy;
    std::memset(&busy, 0, sizeof busy);
    s = QX_SERIAL_EnumDevice(port.c_str(), 115200, &busy);
    // The expected status differs by case: 0 for a port that answers, 1 for the absent COM250, 2
    // for one already open.
    Check(s != QX_SERIAL_OK && busy.enStatus == 2, "probe of the open port: in use (" + Hex(s) + ")");

    CheckValues(h);
    CheckRaw(h);
    MeasureRoundTrip(h, port, iterations);
    // Switches away and back, so both the camera and info end at the 115200 the run began with.
    SwitchAndReopen(h, &info, 57600);
    SwitchAndReopen(h, &info, 115200);
    CheckUnplug(h);

    Check(QX_SERIAL_Close(h) == QX_SERIAL_OK, "close after the unplug");
    Check(QX_SERIAL_DestroyHandle(h) == QX_SERIAL_OK, "destroy the handle");
    Check(QX_SERIAL_DestroyHandle(other) == QX_SERIAL_OK, "destroy the second handle");

    std::printf("%s: %d check(s) failed\n", qxcheck::Failures() == 0 ? "PASS" : "FAIL", qxcheck::Failures());
    return qxcheck::Failures() == 0 ? 0 : 1;
}
