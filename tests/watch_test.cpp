// Tests of the live watch (QxSerialFindWatch.h) on the real parts: a fake
// /dev and sysfs of pseudo-terminals, the kernel's own uevents (as root, a
// "change" written to ttyS0's uevent file makes the kernel send one, and the
// watch lists the fake tree again), the polling fallbacks, and virtual
// cameras (qxserial-sim) on pseudo-terminals for the identification.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialFindWatch.h"
#include "fake_tree.h"
#include "plant.h"
#include "sim_program.h"
#include "watch.h"

#ifdef QX_SIM_PROGRAM
#define QX_SIM_PROGRAM_PATH QX_SIM_PROGRAM
#else
#define QX_SIM_PROGRAM_PATH ""
#endif

namespace {

using Clock = std::chrono::steady_clock;

// What bounds a wait that should end long before it: only a hang reaches it.
constexpr auto kHang = std::chrono::seconds(30);

const char kUeventFile[] = "/sys/class/tty/ttyS0/uevent";

// One delivered event, copied.
struct Seen {
    uint32_t kind = 0;
    uint32_t network = 0;
    int32_t baud = 0;
    QX_SERIAL_STATUS status = QX_SERIAL_OK;
    std::string port;
    uint32_t listCount = 0;  // entries of pPort
    std::string name, bus, driver, vid, serial, latency;
    std::vector<std::string> byId;
    std::string cameraSerial;
    std::thread::id thread;
};

class Recorder {
public:
    // Runs on the watch's thread before the event is recorded; may block.
    std::function<void(const QX_FIND_WATCH_EVENT&)> before;

    static void QX_FIND_CALL Callback(const QX_FIND_WATCH_EVENT* e, void* user) {
        Recorder* r = static_cast<Recorder*>(user);
        Seen s;
        s.kind = e->nKind;
        s.network = e->nNetwork;
        s.baud = e->nBaudrate;
        s.status = e->nStatus;
        s.port = e->pszPort != nullptr ? e->pszPort : "<null>";
        s.listCount = QX_FIND_GetPortCount(e->pPort);
        if (e->pPort != nullptr) {
            s.name = QX_FIND_GetPortText(e->pPort, 0, QX_FIND_PORT_NAME);
            s.bus = QX_FIND_GetPortText(e->pPort, 0, QX_FIND_PORT_BUS);
            s.driver = QX_FIND_GetPortText(e->pPort, 0, QX_FIND_PORT_DRIVER);
            s.vid = QX_FIND_GetPortText(e->pPort, 0, QX_FIND_PORT_USB_VID);
            s.serial = QX_FIND_GetPortText(e->pPort, 0, QX_FIND_PORT_USB_SERIAL);
            s.latency = QX_FIND_GetPortText(e->pPort, 0, QX_FIND_PORT_LATENCY_TIMER);
            for (uint32_t i = 0; i < QX_FIND_GetPortAliasCount(e->pPort, 0, QX_FIND_ALIAS_BY_ID); ++i)
                s.byId.push_back(QX_FIND_GetPortAlias(e->pPort, 0, QX_FIND_ALIAS_BY_ID, i));
        }
        if (e->pstDevice != nullptr) s.cameraSerial = e->pstDevice->DeviceSerialNumber;
        s.thread = std::this_thread::get_id();
        if (r->before) r->before(*e);
        std::lock_guard<std::mutex> lock(r->m_mutex);
        r->m_seen.push_back(s);
        r->m_changed.notify_all();
    }
    // Waits until an event of kind for port has come; false on a hang.
    bool WaitFor(uint32_t kind, const std::string& port, Seen* out = nullptr) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kHang, [&] {
            for (const Seen& s : m_seen)
                if (s.kind == kind && s.port == port) {
                    if (out != nullptr) *out = s;
                    return true;
                }
            return false;
        });
    }
    bool WaitForCount(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kHang, [&] { return m_seen.size() >= n; });
    }
    std::vector<Seen> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    // The kinds delivered for port, in order.
    std::vector<uint32_t> KindsOf(const std::string& port) {
        std::vector<uint32_t> kinds;
        for (const Seen& s : Events())
            if (s.port == port) kinds.push_back(s.kind);
        return kinds;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
};

// A watch of the C interface, stopped at the end of the scope unless it was.
struct WatchGuard {
    QX_FIND_WATCH* watch = nullptr;
    ~WatchGuard() { QX_FIND_StopWatch(watch); }
};

bool WaitUntil(const std::function<bool()>& done) {
    const Clock::time_point deadline = Clock::now() + kHang;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every identification of every watch has ended: nothing more can come.
bool WorkersEnded() {
    return WaitUntil([] { return qxfind::Watch::RunningWorkers() == 0; });
}

// Why the kernel cannot be made to send a tty uevent here; "" when it can.
std::string NoUevents() {
    if (geteuid() != 0) return "writing a device's uevent file takes root";
    if (access(kUeventFile, W_OK) != 0) return std::string(kUeventFile) + " is absent here";
    return "";
}

// Makes the kernel send a "change" of ttyS0, which makes a watch list again.
bool Nudge() {
    const int fd = open(kUeventFile, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, "change", 6) == 6;
    close(fd);
    return ok;
}

#define REQUIRE_UEVENTS()                      \
    do {                                       \
        const std::string why = NoUevents();   \
        if (!why.empty()) GTEST_SKIP() << why; \
    } while (0)

#define REQUIRE_SIM()                                                                 \
    do {                                                                              \
        const std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM_PATH); \
        if (!why.empty()) GTEST_SKIP() << why;                                        \
    } while (0)

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tree.Made());
        if (m_tree.Pty().empty()) GTEST_SKIP() << "no pseudo-terminal can be had here";
    }
    // A port dev/NAME on a new pseudo-terminal of its own; its path.
    std::string AddPort(const std::string& name, int* master = nullptr) {
        const std::string pty = m_tree.Pty(master);
        EXPECT_FALSE(pty.empty());
        EXPECT_TRUE(m_tree.Link("dev/" + name, pty));
        return Path(name);
    }
    std::string Path(const std::string& name) const { return m_tree.Dev() + "/" + name; }
    QX_SERIAL_STATUS Start(uint32_t flags, Recorder* rec, WatchGuard* g) {
        return QX_FIND_StartWatch(m_tree.Dev().c_str(), m_tree.Sys().c_str(), flags, Recorder::Callback, rec,
                                  &g->watch);
    }

    qxtest::FakeTree m_tree;
};

// ================================================================ the ports

TEST(WatchArguments, BadArgumentsAreRefusedAndNoWatchIsMade) {
    Recorder rec;
    const struct {
        const char* what;
        uint32_t flags;
        QX_FIND_WATCH_CALLBACK callback;
        bool out;
    } cases[] = {
        {"no callback", 0, nullptr, true},
        {"an unknown flag", 0x4u, Recorder::Callback, true},
        {"no place for the watch", 0, Recorder::Callback, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QX_FIND_WATCH* w = reinterpret_cast<QX_FIND_WATCH*>(&rec);  // must be overwritten
        EXPECT_EQ(QX_FIND_StartWatch(nullptr, nullptr, c.flags, c.callback, &rec, c.out ? &w : nullptr),
                  QX_SERIAL_E_INVALID_PARAM);
        if (c.out) {
            EXPECT_EQ(w, nullptr);
        }
    }
    QX_FIND_StopWatch(nullptr);
}

TEST_F(WatchTest, ThePortsPresentAtTheStartArriveFirstWithTheListingsRecords) {
    const std::string usb = AddPort("ttyUSB0");
    const std::string plain = AddPort("ttyS9");
    ASSERT_TRUE(m_tree.UsbSerialPort("ttyUSB0", "1-1.2", "A50285BI"));
    const std::string byId = m_tree.Dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    ASSERT_TRUE(m_tree.Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0"));

    Recorder rec;
    WatchGuard g;
    ASSERT_EQ(Start(0, &rec, &g), QX_SERIAL_OK);
    ASSERT_NE(g.watch, nullptr);
    ASSERT_TRUE(rec.WaitForCount(2));
    const std::vector<Seen> seen = rec.Events();
    ASSERT_EQ(seen.size(), 2u);
    const struct {
        std::string path, name, bus, driver, vid, serial, latency;
        std::vector<std::string> byId;
    } want[] = {
        {plain, "ttyS9", "", "", "", "", "", {}},  // the listing's order
        {usb, "ttyUSB0", "usb-serial", "ftdi_sio", "0403", "A50285BI", "16", {byId}},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(seen[i].kind, static_cast<uint32_t>(QX_FIND_WATCH_ARRIVED));
        EXPECT_EQ(seen[i].port, want[i].path);
        EXPECT_EQ(seen[i].listCount, 1u);
        EXPECT_EQ(seen[i].network, 0u);
        EXPECT_EQ(seen[i].name, want[i].name);
        EXPECT_EQ(seen[i].bus, want[i].bus);
        EXPECT_EQ(seen[i].driver, want[i].driver);
        EXPECT_EQ(seen[i].vid, want[i].vid);
        EXPECT_EQ(seen[i].serial, want[i].serial);
        EXPECT_EQ(seen[i].latency, want[i].latency);
        EXPECT_EQ(seen[i].byId, want[i].byId);
        EXPECT_NE(seen[i].thread, std::this_thread::get_id()) << "events come on the watch's own thread";
        EXPECT_EQ(seen[i].thread, seen[0].thread);
    }
}

TEST_F(WatchTest, AKernelUeventMakesTheWatchListAgainAndTellTheDifference) {
    REQUIRE_UEVENTS();
    const std::string stays = AddPort("ttyS9");
    Recorder rec;
    WatchGuard g;
    ASSERT_EQ(Start(0, &rec, &g), QX_SERIAL_OK);
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, stays));

    const std::string usb = AddPort("ttyUSB3");
    ASSERT_TRUE(m_tree.UsbSerialPort("ttyUSB3", "1-4", "CAMLINK7"));
    ASSERT_TRUE(Nudge());
    Seen arrived;
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, usb, &arrived));
    EXPECT_EQ(arrived.listCount, 1u);
    EXPECT_EQ(arrived.name, "ttyUSB3");
    EXPECT_EQ(arrived.bus, "usb-serial");
    EXPECT_EQ(arrived.serial, "CAMLINK7");

    m_tree.Remove("dev/ttyUSB3");
    ASSERT_TRUE(Nudge());
    Seen departed;
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_DEPARTED, usb, &departed));
    EXPECT_EQ(departed.serial, "CAMLINK7") << "a departure carries the port's last record";
    // Several uevents with no change tell nothing; the port that stayed
    // arrived once only.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Nudge());
    const std::string marker = AddPort("ttyS11");
    ASSERT_TRUE(Nudge());
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, marker));
    EXPECT_EQ(rec.KindsOf(stays), std::vector<uint32_t>{QX_FIND_WATCH_ARRIVED});
    EXPECT_EQ(rec.KindsOf(usb), (std::vector<uint32_t>{QX_FIND_WATCH_ARRIVED, QX_FIND_WATCH_DEPARTED}));
    EXPECT_EQ(rec.Events().size(), 4u);
}

// Where the kernel's events cannot be had: the polling of the device folder,
// or with nothing at all, the dispatcher's own listing at the interval.
TEST_F(WatchTest, WithoutUeventsTheFallbacksSeePortsComeAndGo) {
    // Its arrival tells that the first listing has been made: a port added
    // after it is a change.
    const std::string first = AddPort("ttyS9");
    for (qxfind::WatchTrigger trigger : {qxfind::WatchTrigger::kPolling, qxfind::WatchTrigger::kInterval}) {
        SCOPED_TRACE(qxfind::WatchTriggerName(trigger));
        qxfind::WatchOptions options;
        options.hasDevDir = options.hasSysDir = true;
        options.devDir = m_tree.Dev();
        options.sysDir = m_tree.Sys();
        options.trigger = trigger;
        options.intervalMs = 20;
        Recorder rec;
        qxfind::Watch watch;
        ASSERT_EQ(watch.Start(options, [&rec](const QX_FIND_WATCH_EVENT& e) { Recorder::Callback(&e, &rec); }),
                  QX_SERIAL_OK);
        EXPECT_EQ(watch.Trigger(), trigger);
        ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, first));
        const std::string name = trigger == qxfind::WatchTrigger::kPolling ? "ttyACM0" : "ttyACM1";
        const std::string path = AddPort(name);
        ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, path));
        m_tree.Remove("dev/" + name);
        ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_DEPARTED, path));
        watch.Stop();
        EXPECT_EQ(rec.KindsOf(path), (std::vector<uint32_t>{QX_FIND_WATCH_ARRIVED, QX_FIND_WATCH_DEPARTED}));
    }
}

// A trigger source the test works by hand.
class HandTriggers : public qxfind::LocalTriggers {
public:
    void Stop() override {}
};

struct HandWatch {
    qxfind::TriggerSink sink;
    qxfind::Watch watch;
    QX_SERIAL_STATUS Start(const qxtest::FakeTree& tree, Recorder* rec) {
        qxfind::WatchOptions options;
        options.hasDevDir = options.hasSysDir = true;
        options.devDir = tree.Dev();
        options.sysDir = tree.Sys();
        options.triggers = [this](const qxfind::TriggerSink& s) {
            sink = s;
            return std::unique_ptr<qxfind::LocalTriggers>(new HandTriggers);
        };
        return watch.Start(options, [rec](const QX_FIND_WATCH_EVENT& e) { Recorder::Callback(&e, rec); });
    }
};

// The system's queue overran: the watch says so, lists again, and tells
// what changed meanwhile.
TEST_F(WatchTest, ALossIsToldAndTheListingTakenAgain) {
    const std::string before = AddPort("ttyS1");
    Recorder rec;
    HandWatch w;
    ASSERT_EQ(w.Start(m_tree, &rec), QX_SERIAL_OK);
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, before));
    m_tree.Remove("dev/ttyS1");
    const std::string after = AddPort("ttyS2");
    w.sink.lost(ENOBUFS);
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, after));
    w.watch.Stop();
    const std::vector<Seen> seen = rec.Events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].kind, static_cast<uint32_t>(QX_FIND_WATCH_LOST));
    EXPECT_EQ(seen[1].status, static_cast<QX_SERIAL_STATUS>(ENOBUFS));
    EXPECT_EQ(seen[1].port, "");
    EXPECT_EQ(seen[1].listCount, 0u);
    EXPECT_EQ(seen[2].kind, static_cast<uint32_t>(QX_FIND_WATCH_DEPARTED));
    EXPECT_EQ(seen[2].port, before);
    EXPECT_EQ(seen[3].port, after);
}

// Triggers that come while the dispatcher is busy cost one listing.
TEST_F(WatchTest, ABurstOfTriggersCostsOneListing) {
    const std::string first = AddPort("ttyS1");
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> blocked{false};
    Recorder rec;
    rec.before = [&](const QX_FIND_WATCH_EVENT&) {
        blocked = true;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
    };
    HandWatch w;
    ASSERT_EQ(w.Start(m_tree, &rec), QX_SERIAL_OK);
    // The first listing is made: its arrival holds the dispatcher.
    ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
    EXPECT_EQ(w.watch.Listings(), 1u);
    const std::string second = AddPort("ttyS2");
    for (int i = 0; i < 1000; ++i) w.sink.changed();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, second));
    w.watch.Stop();
    EXPECT_EQ(w.watch.Listings(), 2u) << "the first listing, and one for the whole burst";
    EXPECT_EQ(rec.KindsOf(first), std::vector<uint32_t>{QX_FIND_WATCH_ARRIVED});
}

// ================================================================ identification

TEST_F(WatchTest, ACameraIsIdentifiedAfterItsArrivalAndASilentPortIsNoCamera) {
    REQUIRE_SIM();
    qxtest::SimProgram before(QX_SIM_PROGRAM_PATH), later(QX_SIM_PROGRAM_PATH);
    ASSERT_EQ(before.Start({"--serial", "QXWATCH1", "--baud", "57600"}), "");
    ASSERT_TRUE(m_tree.Link("dev/ttyUSB0", before.SlavePath()));
    const std::string silent = AddPort("ttyS4");
    const std::string present = Path("ttyUSB0");

    // A camera that arrives once the watch runs: told by the kernel as
    // root, by the polling of the folder otherwise.
    const bool uevents = NoUevents().empty();
    qxfind::WatchOptions options;
    options.hasDevDir = options.hasSysDir = true;
    options.devDir = m_tree.Dev();
    options.sysDir = m_tree.Sys();
    options.identify = true;
    options.trigger = uevents ? qxfind::WatchTrigger::kSystem : qxfind::WatchTrigger::kPolling;
    options.intervalMs = 50;
    Recorder rec;
    qxfind::Watch watch;
    ASSERT_EQ(watch.Start(options, [&rec](const QX_FIND_WATCH_EVENT& e) { Recorder::Callback(&e, &rec); }),
              QX_SERIAL_OK);
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, present));

    ASSERT_EQ(later.Start({"--serial", "QXWATCH2", "--baud", "115200"}), "");
    ASSERT_TRUE(m_tree.Link("dev/ttyUSB1", later.SlavePath()));
    const std::string arrived = Path("ttyUSB1");
    if (uevents) {
        ASSERT_TRUE(Nudge());
    }

    const struct {
        std::string port;
        uint32_t kind;
        int32_t baud;
        QX_SERIAL_STATUS status;
        const char* serial;
    } want[] = {
        {present, QX_FIND_WATCH_CAMERA, 57600, QX_SERIAL_OK, "QXWATCH1"},
        {arrived, QX_FIND_WATCH_CAMERA, 115200, QX_SERIAL_OK, "QXWATCH2"},
        {silent, QX_FIND_WATCH_NO_CAMERA, 9600, QX_SERIAL_E_NO_RESPONSE, ""},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.port);
        Seen result;
        ASSERT_TRUE(rec.WaitFor(w.kind, w.port, &result));
        EXPECT_EQ(result.baud, w.baud);
        EXPECT_EQ(result.status, w.status);
        EXPECT_EQ(result.cameraSerial, w.serial);
        EXPECT_EQ(result.listCount, 0u);
    }
    watch.Stop();
    for (const auto& w : want) EXPECT_EQ(rec.KindsOf(w.port), (std::vector<uint32_t>{QX_FIND_WATCH_ARRIVED, w.kind}));
}

// ================================================================ stopping

TEST_F(WatchTest, StoppedFromItsCallbackTheWatchDeliversNothingMore) {
    for (int i = 0; i < 3; ++i) AddPort("ttyS" + std::to_string(i + 1));
    Recorder rec;
    // The first event may come before QX_FIND_StartWatch has returned.
    std::atomic<QX_FIND_WATCH*> watch{nullptr};
    std::atomic<bool> stopReturned{false};
    rec.before = [&](const QX_FIND_WATCH_EVENT&) {
        if (!WaitUntil([&] { return watch.load() != nullptr; })) return;
        QX_FIND_StopWatch(watch.load());
        stopReturned = true;
    };
    QX_FIND_WATCH* made = nullptr;
    ASSERT_EQ(QX_FIND_StartWatch(m_tree.Dev().c_str(), m_tree.Sys().c_str(), QX_FIND_WATCH_IDENTIFY, Recorder::Callback,
                                 &rec, &made),
              QX_SERIAL_OK);
    watch = made;
    ASSERT_TRUE(rec.WaitForCount(1));
    EXPECT_TRUE(stopReturned);
    // Once every identification has ended, nothing can come any more.
    ASSERT_TRUE(WorkersEnded());
    EXPECT_EQ(rec.Events().size(), 1u);
}

// A pseudo-terminal that answers the quick look's read as a camera would,
// then keeps silent: QxSerialCtrl's probe that follows waits out its read
// budget (several seconds) unless it is left behind.
class HalfCamera {
public:
    explicit HalfCamera(int master) : m_master(master), m_thread([this] { Run(); }) {}
    ~HalfCamera() {
        m_stop = true;
        m_thread.join();
    }
    // Bytes came after the quick look was answered: the probe runs.
    bool ProbeStarted() const { return m_probing; }

private:
    void Run() {
        std::string got;
        bool answered = false;
        while (!m_stop) {
            struct pollfd p = {m_master, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[256];
            const ssize_t n = read(m_master, buf, sizeof buf);
            if (n <= 0) continue;
            if (answered) {
                m_probing = true;
                continue;
            }
            got.append(buf, static_cast<size_t>(n));
            if (got.find('\r') == std::string::npos) continue;
            const std::string answer = "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:QXHALF.\r\n";
            if (write(m_master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())) answered = true;
        }
    }
    int m_master;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_probing{false};
    std::thread m_thread;
};

TEST_F(WatchTest, AStopDuringAnIdentificationDoesNotWaitForTheProbe) {
    int master = -1;
    const std::string port = AddPort("ttyUSB5", &master);
    HalfCamera camera(master);
    Recorder rec;
    WatchGuard g;
    ASSERT_EQ(Start(QX_FIND_WATCH_IDENTIFY, &rec, &g), QX_SERIAL_OK);
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, port));
    ASSERT_TRUE(WaitUntil([&] { return camera.ProbeStarted(); }));
    const Clock::time_point start = Clock::now();
    QX_FIND_StopWatch(g.watch);
    g.watch = nullptr;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The probe's budget is several seconds; the stop does not wait for it.
    EXPECT_LT(ms, 2000.0);
    ASSERT_TRUE(WorkersEnded());
    EXPECT_EQ(rec.KindsOf(port), std::vector<uint32_t>{QX_FIND_WATCH_ARRIVED}) << "the result was dropped";
}

// A port that goes while it is identified: its departure is told, and the
// result of the identification that ran (the probe's failure, seconds
// later) is dropped.
TEST_F(WatchTest, TheResultForAPortThatWentIsDropped) {
    int master = -1;
    const std::string port = AddPort("ttyUSB6", &master);
    HalfCamera camera(master);
    qxfind::WatchOptions options;
    options.hasDevDir = options.hasSysDir = true;
    options.devDir = m_tree.Dev();
    options.sysDir = m_tree.Sys();
    options.identify = true;
    options.trigger = qxfind::WatchTrigger::kInterval;
    options.intervalMs = 10;
    Recorder rec;
    qxfind::Watch watch;
    ASSERT_EQ(watch.Start(options, [&rec](const QX_FIND_WATCH_EVENT& e) { Recorder::Callback(&e, &rec); }),
              QX_SERIAL_OK);
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, port));
    ASSERT_TRUE(WaitUntil([&] { return camera.ProbeStarted(); }));
    m_tree.Remove("dev/ttyUSB6");
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_DEPARTED, port));
    ASSERT_TRUE(WorkersEnded());
    watch.Stop();
    EXPECT_EQ(rec.KindsOf(port), (std::vector<uint32_t>{QX_FIND_WATCH_ARRIVED, QX_FIND_WATCH_DEPARTED}));
}

TEST_F(WatchTest, AWatchWhoseCallbackBlocksHoldsUpNoOther) {
    const std::vector<std::string> ports = {AddPort("ttyS1"), AddPort("ttyS2"), AddPort("ttyS3")};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    Recorder blocked, other;
    blocked.before = [&](const QX_FIND_WATCH_EVENT&) {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
    };
    WatchGuard a, b;
    ASSERT_EQ(Start(0, &blocked, &a), QX_SERIAL_OK);
    ASSERT_EQ(Start(0, &other, &b), QX_SERIAL_OK);
    for (const std::string& p : ports) EXPECT_TRUE(other.WaitFor(QX_FIND_WATCH_ARRIVED, p));
    EXPECT_TRUE(blocked.Events().empty());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    for (const std::string& p : ports) EXPECT_TRUE(blocked.WaitFor(QX_FIND_WATCH_ARRIVED, p));
}

// ================================================================ the network

// Two hosts with one camera each, behind ser2net: the watch, run in the
// plant's observer namespace, tells each advertised port with its network
// record and identifies the camera behind it; a host whose ser2net stops
// has its port depart.
TEST_F(WatchTest, CamerasAdvertisedOnTheNetworkArriveAreIdentifiedAndGo) {
    const std::string why = qxtest::Plant::Unavailable(QX_SIM_PROGRAM_PATH);
    if (!why.empty()) GTEST_SKIP() << why;
    qxtest::Plant plant(QX_SIM_PROGRAM_PATH);
    ASSERT_EQ(plant.Create(false), "");
    std::vector<int> hosts;
    for (int i = 0; i < 2; ++i) {
        int host = 0;
        ASSERT_EQ(plant.AddHost(1, true, &host), "");
        hosts.push_back(host);
    }
    Recorder rec;
    WatchGuard g;
    QX_SERIAL_STATUS started = QX_SERIAL_E_NO_RESOURCE;
    ASSERT_EQ(plant.InNamespace(0, [&] { started = Start(QX_FIND_WATCH_NETWORK | QX_FIND_WATCH_IDENTIFY, &rec, &g); }),
              "");
    ASSERT_EQ(started, QX_SERIAL_OK);
    for (size_t i = 0; i < hosts.size(); ++i) {
        const std::string name = plant.PortNames(hosts[i]).at(0);
        SCOPED_TRACE(name);
        Seen arrived, camera;
        ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_ARRIVED, name, &arrived)) << plant.Logs(hosts[i]);
        EXPECT_EQ(arrived.network, 1u);
        EXPECT_EQ(arrived.listCount, 1u);
        EXPECT_EQ(arrived.bus, "network");
        EXPECT_EQ(arrived.driver, "ser2net");
        EXPECT_EQ(name.compare(0, 10, "rfc2217://"), 0) << "camera 0 of a host is served through RFC 2217";
        ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_CAMERA, name, &camera)) << plant.Logs(hosts[i]);
        EXPECT_EQ(camera.network, 1u);
        EXPECT_EQ(camera.cameraSerial, "QXP" + std::to_string(hosts[i] * 100));
    }
    const std::string leaving = plant.PortNames(hosts[1]).at(0);
    plant.StopSer2net(hosts[1]);
    ASSERT_TRUE(rec.WaitFor(QX_FIND_WATCH_DEPARTED, leaving));
    EXPECT_EQ(rec.KindsOf(plant.PortNames(hosts[0]).at(0)),
              (std::vector<uint32_t>{QX_FIND_WATCH_ARRIVED, QX_FIND_WATCH_CAMERA}));
    QX_FIND_StopWatch(g.watch);
    g.watch = nullptr;
    EXPECT_TRUE(WorkersEnded());
}

}  // namespace
