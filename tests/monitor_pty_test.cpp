// The link monitor against real lines: the virtual camera on a
// pseudo-terminal (qxserial-sim), directly and through the real ser2net over
// tcp:// and rfc2217://. The bounds here only catch the waits that were
// the fault (a close that sat out a whole poll of 6.8 s); speed is measured
// by bench/monitor_bench.
#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "core_helpers.h"
#include "net_support.h"
#include "sim_program.h"

using namespace qxtest;

namespace {

// A camera on a pty, reached directly or through ser2net.
struct Line {
    const char* name;
    bool network;
    bool rfc2217;
};

struct Camera {
    std::unique_ptr<SimProgram> sim;
    Ser2net server;
    std::string port;  // the port name the library opens

    // "" when the camera runs, otherwise why this line cannot be had here.
    std::string Start(const Line& line) {
        std::string why = SimProgram::Unavailable(QX_SIM_PROGRAM);
        if (!why.empty()) return why;
        sim.reset(new SimProgram(QX_SIM_PROGRAM));
        why = sim->Start({"--serial", "SN-MON"});
        if (!why.empty()) return why;
        if (!line.network) {
            port = sim->SlavePath();
            return "";
        }
        if (Ser2net::Program().empty()) return "ser2net is not installed (scripts/test installs it)";
        Ser2netLine l;
        l.device = sim->SlavePath();
        l.port = FreeTcpPort();
        l.rfc2217 = line.rfc2217;
        why = server.Start({l});
        if (!why.empty()) return why;
        port = std::string(line.rfc2217 ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(l.port);
        return "";
    }
};

const Line kLines[] = {
    {"pseudo-terminal", false, false},
    {"tcp:// through ser2net", true, false},
    {"rfc2217:// through ser2net", true, true},
};

}  // namespace

// After a baud switch the camera answers at the new rate only, so the
// monitor's next poll (due within the idle second) meets silence at the old
// one. A close in the middle of that poll ends it at once and reports
// nothing.
TEST(MonitorOnRealLines, CloseDuringThePollAfterABaudSwitchEndsItAtOnce) {
    for (const Line& line : kLines) {
        SCOPED_TRACE(line.name);
        // A raw TCP port's rate is the server's: the switch is refused
        // there before anything is sent, and no poll meets silence.
        if (line.network && !line.rfc2217) continue;
        Camera camera;
        std::string why = camera.Start(line);
        if (!why.empty()) {
            std::printf("[ SKIPPED  ] %s: %s\n", line.name, why.c_str());
            continue;
        }
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0, sizeof info);
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice(camera.port.c_str(), 115200, &info));
        QX_SERIAL_HANDLE h = nullptr;
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
        LossLog& losses = LastingLossLog();
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, RecordLossA, &losses));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &info));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h, 57600));
        // The poll after the switch begins within the idle second and lasts
        // its whole budget (6.8 s) on the silent line.
        std::this_thread::sleep_for(milliseconds(1500));
        QX_SERIAL_STATUS rc = 0xFFFFFFFFu;
        ASSERT_TRUE(ReturnsWithin([h] { return QX_SERIAL_Close(h); }, &rc, seconds(2)))
            << "the close waited for the poll";
        EXPECT_EQ(QX_SERIAL_OK, rc);
        EXPECT_FALSE(losses.WaitCalls(1, milliseconds(300))) << "a stopped poll reports nothing";
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    }
}

// A pty camera unplugged: the hang-up ends the monitor's pause, and the
// poll that follows reports the loss, once.
TEST(MonitorOnRealLines, AnUnpluggedPtyCameraIsReportedOnce) {
    Camera camera;
    std::string why = camera.Start(kLines[0]);
    if (!why.empty()) GTEST_SKIP() << why;
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice(camera.port.c_str(), 115200, &info));
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    LossLog& losses = LastingLossLog();
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, RecordLossA, &losses));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &info));
    ASSERT_EQ("ok", camera.sim->Send("unplug"));
    ASSERT_TRUE(losses.WaitCalls(1));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(1u, losses.Calls().size());
    EXPECT_EQ(QX_SERIAL_MSG_DEVICE_LOST, losses.Calls()[0].nMsgType);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(h));
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
}

namespace {

// The process's address space in KiB (VmSize of /proc/self/status), 0 when
// it cannot be read.
long AddressSpaceKiB() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmSize:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

}  // namespace

// Every open handle has a monitor thread; its stack is small, so open
// handles cost little address space (the system's default stack would be
// 8 MiB each). Cameras on pseudo-terminals: the monitor of such a port
// allocates nothing, so no thread arena of the allocator is counted either.
TEST(MonitorThreads, OpenHandlesCostLittleAddressSpace) {
    std::string why = SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (!why.empty()) GTEST_SKIP() << why;
    const int kHandles = 8;
    std::vector<std::unique_ptr<SimProgram>> cameras;
    std::vector<QX_SERIAL_DEVICE_INFO> records(kHandles);
    for (int i = 0; i < kHandles; ++i) {
        cameras.emplace_back(new SimProgram(QX_SIM_PROGRAM));
        ASSERT_EQ("", cameras.back()->Start({}));
        std::memset(&records[i], 0, sizeof records[i]);
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice(cameras.back()->SlavePath().c_str(), 115200, &records[i]));
    }
    std::vector<QX_SERIAL_HANDLE> handles(kHandles, nullptr);
    for (QX_SERIAL_HANDLE& h : handles) ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    const long before = AddressSpaceKiB();
    ASSERT_GT(before, 0) << "no VmSize in /proc/self/status";
    for (int i = 0; i < kHandles; ++i) ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(handles[i], &records[i]));
    const long grown = AddressSpaceKiB() - before;
    for (QX_SERIAL_HANDLE h : handles) EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    EXPECT_LT(grown, kHandles * 1024L) << "KiB for " << kHandles << " open handles";
}

// The notification thread, which runs the caller's callback, has a stack of
// its own size too, and room for the callback.
TEST(MonitorThreads, TheCallbackRunsOnASmallStackWithRoomToWork) {
    static size_t stackBytes = 0;
    struct Probe {
        static void QX_SERIAL_CALL OnLoss(uint32_t, void* user) {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stackBytes);
                pthread_attr_destroy(&attr);
            }
            static_cast<Signal*>(user)->Set();
        }
    };
    Signal called;
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    // A camera of its own each run: an unplugged virtual camera stays so.
    static int run = 0;
    const std::string name = "sim:monitor-notify-" + std::to_string(++run) + "?unplug_after_ms=500";
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice(name.c_str(), 115200, &info));
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, Probe::OnLoss, &called));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &info));
    ASSERT_TRUE(called.Wait());
    EXPECT_GE(stackBytes, 128u * 1024u);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer raises every thread's stack to a minimum of its own
    // (about 900 KiB), whatever the program asked for.
#else
    EXPECT_LE(stackBytes, 512u * 1024u);
#endif
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
}
