// QxSerialFind and QxSerialCtrl in one process share one set of virtual
// cameras and open ports: what one library does to a sim: camera (makes it,
// switches its rate, unplugs it, holds it open) the other sees. Only the two
// libraries' exported functions are used, as a program uses them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "QxSerialFind.h"

namespace {

// The port's error numbers the checks pass on.
constexpr int32_t kNoSuchPort = 2;  // ENOENT; ERROR_FILE_NOT_FOUND on Windows
#if defined(_WIN32)
constexpr int32_t kPortBusy = 5;  // ERROR_ACCESS_DENIED
#else
constexpr int32_t kPortBusy = 16;  // EBUSY
#endif

// Bounds a wait for something that happens at once or within milliseconds:
// only a hang reaches it.
constexpr auto kHangBound = std::chrono::seconds(20);

struct Check {
    uint32_t kind = 99;
    int32_t error = -1;
};

Check CheckPort(const char* name) {
    Check c;
    EXPECT_EQ(QX_FIND_CheckPort(name, &c.kind, &c.error), QX_SERIAL_OK) << name;
    return c;
}

// A scan's events, kind, rate, status and serial number.
struct Seen {
    uint32_t kind;
    int32_t baud;
    QX_SERIAL_STATUS status;
    std::string serial;
    bool operator==(const Seen& o) const {
        return kind == o.kind && baud == o.baud && status == o.status && serial == o.serial;
    }
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{kind " << s.kind << ", " << s.baud << " bit/s, status " << s.status << ", serial \"" << s.serial << "\"}";
}

uint32_t QX_FIND_CALL Keep(const QX_FIND_SCAN_EVENT* e, void* user) {
    static_cast<std::vector<Seen>*>(user)->push_back(
        {e->nKind, e->nBaudrate, e->nStatus, e->pstDevice != nullptr ? e->pstDevice->DeviceSerialNumber : ""});
    return 0;
}

std::vector<Seen> Scan(const char* port, std::vector<int32_t> rates) {
    std::vector<Seen> seen;
    EXPECT_EQ(QX_FIND_Scan(&port, 1, rates.data(), static_cast<uint32_t>(rates.size()), Keep, &seen), QX_SERIAL_OK);
    return seen;
}

// QxSerialCtrl's probe of port at baud.
QX_SERIAL_STATUS Probe(const char* port, int baud, QX_SERIAL_DEVICE_INFO* info) {
    std::memset(info, 0, sizeof *info);
    info->enStatus = -1;
    return QX_SERIAL_EnumDevice(port, baud, info);
}

// Probes port until QxSerialCtrl's port check finds it unplugged; false when
// it never does.
bool UnpluggedForQxSerialCtrl(const char* port) {
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    QX_SERIAL_DEVICE_INFO info;
    while (std::chrono::steady_clock::now() < until) {
        if (Probe(port, 115200, &info) == QX_SERIAL_E_NO_RESOURCE && info.enStatus == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An open handle of QxSerialCtrl's on a camera it identified.
struct OpenCamera {
    QX_SERIAL_HANDLE handle = nullptr;
    QX_SERIAL_DEVICE_INFO info{};
    explicit OpenCamera(const char* port) {
        EXPECT_EQ(Probe(port, 115200, &info), QX_SERIAL_OK) << port;
        EXPECT_EQ(QX_SERIAL_CreateHandle(&handle), QX_SERIAL_OK);
        EXPECT_EQ(QX_SERIAL_Open(handle, &info), QX_SERIAL_OK) << port;
    }
    ~OpenCamera() { QX_SERIAL_DestroyHandle(handle); }
};

TEST(FindSharedState, ACameraSwitchedToAnotherRateThroughQxSerialCtrlIsFoundThereByAScan) {
    {
        OpenCamera cam("sim:shared_rate?serial=QXRATE");
        ASSERT_EQ(QX_SERIAL_SetBaudrate(cam.handle, 9600), QX_SERIAL_OK);
    }
    EXPECT_EQ(Scan("sim:shared_rate", {9600}),
              (std::vector<Seen>{{QX_FIND_EVENT_TRYING, 9600, QX_SERIAL_OK, ""},
                                 {QX_FIND_EVENT_CAMERA, 9600, QX_SERIAL_OK, "QXRATE"}}));
}

TEST(FindSharedState, ACameraUnpluggedThroughQxSerialCtrlIsMissingHere) {
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_EQ(Probe("sim:shared_gone?serial=QXGONE&unplug_after_ms=50", 115200, &info), QX_SERIAL_OK);
    ASSERT_TRUE(UnpluggedForQxSerialCtrl("sim:shared_gone"));

    const Check c = CheckPort("sim:shared_gone");
    EXPECT_EQ(c.kind, static_cast<uint32_t>(QX_FIND_KIND_MISSING));
    EXPECT_EQ(c.error, kNoSuchPort);
    // A port that does not open ends its scan at the first rate.
    EXPECT_EQ(Scan("sim:shared_gone", {115200, 9600}),
              (std::vector<Seen>{{QX_FIND_EVENT_TRYING, 115200, QX_SERIAL_OK, ""},
                                 {QX_FIND_EVENT_NO_CAMERA, 115200, static_cast<QX_SERIAL_STATUS>(kNoSuchPort), ""}}));
}

TEST(FindSharedState, ACameraMadeOrUnpluggedByACheckIsSoForQxSerialCtrl) {
    // Made by the check, with its serial number and rate.
    const Check made = CheckPort("sim:shared_made?serial=QXMADE&baud=57600");
    EXPECT_EQ(made.kind, static_cast<uint32_t>(QX_FIND_KIND_USABLE));
    EXPECT_EQ(made.error, 0);
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_EQ(Probe("sim:shared_made", 57600, &info), QX_SERIAL_OK);
    EXPECT_STREQ(info.DeviceSerialNumber, "QXMADE");

    // Made by the check with a timed unplug: the camera QxSerialCtrl asks
    // goes with it.
    const Check cut = CheckPort("sim:shared_cut?unplug_after_ms=50");
    EXPECT_EQ(cut.kind, static_cast<uint32_t>(QX_FIND_KIND_USABLE));
    EXPECT_TRUE(UnpluggedForQxSerialCtrl("sim:shared_cut"));
}

TEST(FindSharedState, APortQxSerialCtrlHoldsOpenIsBusyHere) {
    {
        OpenCamera cam("sim:shared_busy?serial=QXBUSY");
        const Check held = CheckPort("sim:shared_busy");
        EXPECT_EQ(held.kind, static_cast<uint32_t>(QX_FIND_KIND_BUSY));
        EXPECT_EQ(held.error, kPortBusy);
        EXPECT_EQ(Scan("sim:shared_busy", {115200}),
                  (std::vector<Seen>{{QX_FIND_EVENT_TRYING, 115200, QX_SERIAL_OK, ""},
                                     {QX_FIND_EVENT_NO_CAMERA, 115200, static_cast<QX_SERIAL_STATUS>(kPortBusy), ""}}));
    }
    // Closed, it is the scan's to find.
    const Check freed = CheckPort("sim:shared_busy");
    EXPECT_EQ(freed.kind, static_cast<uint32_t>(QX_FIND_KIND_USABLE));
    EXPECT_EQ(Scan("sim:shared_busy", {115200}),
              (std::vector<Seen>{{QX_FIND_EVENT_TRYING, 115200, QX_SERIAL_OK, ""},
                                 {QX_FIND_EVENT_CAMERA, 115200, QX_SERIAL_OK, "QXBUSY"}}));
}

}  // namespace
