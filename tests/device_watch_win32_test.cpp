// The live port watch of Windows, on the system's own listing: ports made to
// come and go as the machine sees them (a value of the registry's SERIALCOMM
// key, which the port drivers write; under Wine also a link in the prefix's
// dosdevices folder, made by a Unix ln that Wine starts for a Windows
// program), reported as arrivals and departures; the stop rules; watches
// that do not hold each other up. Every port made here is COM2xx and leads
// nowhere serial (no value's device exists, links go to /dev/null), so that
// no listing that opens its ports shows it to the tests running beside.
#include <windows.h>

#include <dbt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/device_watch_win32.h"

namespace {

using qxfind::ComPortAction;
using qxfind::ComPortEvent;
using qxfind::DeviceNotifier;
using qxfind::DeviceWatch;
using qxfind::DeviceWatchOptions;

// Only to catch a hang: every wait below ends as soon as its condition holds.
constexpr std::chrono::seconds kHang(30);

const char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

bool WaitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kHang;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kHang, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// The events a watch delivered for the names a test made.
class Recorder {
public:
    explicit Recorder(std::vector<std::string> names) : m_names(std::move(names)) {}

    qxfind::ComPortEventCallback Callback() {
        return [this](const ComPortEvent& e) { Add(e); };
    }
    void Add(const ComPortEvent& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (e.action == ComPortAction::kLost) m_lost = true;
        for (const std::string& name : m_names)
            if (e.name == name) m_events.push_back(e);
        m_changed.notify_all();
    }
    // Waits until the watch has told `action` of `name`.
    bool WaitFor(ComPortAction action, const std::string& name) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kHang, [&] {
            for (const ComPortEvent& e : m_events)
                if (e.action == action && e.name == name) return true;
            return false;
        });
    }
    std::vector<ComPortEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool Lost() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lost;
    }

private:
    std::vector<std::string> m_names;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ComPortEvent> m_events;
    bool m_lost = false;
};

bool Listed(const std::string& name) {
    for (const std::string& n : qxfind::ListComPortNames())
        if (n == name) return true;
    return false;
}

// Starts a Unix program from this Windows one (Wine runs it, without a
// process handle to wait on: the caller waits for what it does).
bool RunUnix(const std::string& commandLine) {
    std::string line = commandLine;
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    return true;
}

enum class Way { kRegistryValue, kDosDevicesLink };

const char* WayName(Way way) { return way == Way::kRegistryValue ? "SERIALCOMM value" : "dosdevices link"; }

// A COM port made to come and go the way the machine learns of one; gone
// again at the end, and before the start in case a run before was killed.
class TestPort {
public:
    TestPort(Way way, int number) : m_way(way), m_name("COM" + std::to_string(number)) {
        m_value = "\\Device\\QxWatchTest" + std::to_string(number);
        if (way == Way::kDosDevicesLink) m_link = qxfind::WineDosDevicesFolder() + "com" + std::to_string(number);
        Remove();
    }
    ~TestPort() { Remove(); }
    TestPort(const TestPort&) = delete;
    TestPort& operator=(const TestPort&) = delete;

    // Why this way cannot be had here; empty when it can.
    static std::string Unavailable(Way way) {
        if (way == Way::kDosDevicesLink)
            return qxfind::WineDosDevicesFolder().empty() ? "a dosdevices folder is Wine's" : "";
        HKEY key;
        const LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE,
                                        nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) return "SERIALCOMM cannot be written here (error " + std::to_string(rc) + ")";
        RegCloseKey(key);
        return "";
    }

    const std::string& Name() const { return m_name; }

    // Makes the port; true once the listing shows it.
    bool Add() {
        if (!Make()) return false;
        return WaitUntil([this] { return Listed(m_name); });
    }
    // Makes it without waiting (a link is there once ln has run).
    bool Make() {
        if (m_way == Way::kDosDevicesLink) return RunUnix("Z:\\bin\\ln -sfn /dev/null \"" + m_link + "\"");
        HKEY key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            return false;
        const LONG rc = RegSetValueExA(key, m_value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(m_name.c_str()),
                                       static_cast<DWORD>(m_name.size() + 1));
        RegCloseKey(key);
        return rc == ERROR_SUCCESS;
    }
    // Takes the port away; true once the listing no longer shows it.
    bool Remove() {
        if (m_way == Way::kDosDevicesLink) {
            if (m_link.empty() || !RunUnix("Z:\\bin\\rm -f \"" + m_link + "\"")) return false;
        } else {
            HKEY key;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
                RegDeleteValueA(key, m_value.c_str());
                RegCloseKey(key);
            }
        }
        return WaitUntil([this] { return !Listed(m_name); });
    }

private:
    Way m_way;
    std::string m_name;
    std::string m_value;
    std::string m_link;
};

constexpr Way kWays[] = {Way::kRegistryValue, Way::kDosDevicesLink};

bool ConfigManagerHere() {
    HMODULE cfgmgr = LoadLibraryW(L"cfgmgr32.dll");
    if (cfgmgr == nullptr) return false;
    const bool present = GetProcAddress(cfgmgr, "CM_Register_Notification") != nullptr;
    FreeLibrary(cfgmgr);
    return present;
}

// The notifiers that work here: the configuration manager where cfgmgr32
// has it, window messages, none.
std::vector<DeviceNotifier> Notifiers() {
    std::vector<DeviceNotifier> notifiers = {DeviceNotifier::kWindowMessages, DeviceNotifier::kNone};
    if (ConfigManagerHere()) notifiers.insert(notifiers.begin(), DeviceNotifier::kConfigManager);
    return notifiers;
}

// A registry value or a link is no device: no notification comes for either,
// on Windows or Wine, so these watches list at a short interval as well.
DeviceWatchOptions Listing(DeviceNotifier notifier) {
    DeviceWatchOptions options;
    options.notifier = notifier;
    options.intervalMs = 100;
    options.alwaysAtInterval = true;
    return options;
}

TEST(DeviceWatch, ReportsEachWayAPortComesAndGoes) {
    int number = 201;
    for (const Way way : kWays) {
        SCOPED_TRACE(WayName(way));
        const std::string unavailable = TestPort::Unavailable(way);
        if (!unavailable.empty()) {
            std::printf("not tried: %s: %s\n", WayName(way), unavailable.c_str());
            continue;
        }
        for (const DeviceNotifier notifier : Notifiers()) {
            SCOPED_TRACE(qxfind::DeviceNotifierName(notifier));
            TestPort port(way, number++);
            Recorder recorder({port.Name()});
            DeviceWatch watch;
            ASSERT_EQ(watch.Start(recorder.Callback(), Listing(notifier)), 0);
            EXPECT_EQ(watch.Notifier(), notifier);
            ASSERT_TRUE(port.Add()) << "the listing never showed " << port.Name();
            ASSERT_TRUE(recorder.WaitFor(ComPortAction::kArrived, port.Name()));
            ASSERT_TRUE(port.Remove()) << "the listing still shows " << port.Name();
            ASSERT_TRUE(recorder.WaitFor(ComPortAction::kDeparted, port.Name()));
            watch.Stop();
            // Once each, in order, and nothing lost.
            const std::vector<ComPortEvent> events = recorder.Events();
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].action, ComPortAction::kArrived);
            EXPECT_EQ(events[1].action, ComPortAction::kDeparted);
            EXPECT_LT(events[0].seqnum, events[1].seqnum);
            EXPECT_FALSE(recorder.Lost());
        }
    }
}

// The watch chooses the system's notifications where they exist, and lists
// at its interval where they tell nothing (none registered, or Wine); a
// notifier asked for by name that the system lacks is refused.
TEST(DeviceWatch, ChoosesWhatTellsItHere) {
    const bool configManager = ConfigManagerHere();
    DeviceWatch watch;
    ASSERT_EQ(watch.Start([](const ComPortEvent&) {}), 0);
    EXPECT_EQ(watch.Notifier(), configManager ? DeviceNotifier::kConfigManager : DeviceNotifier::kWindowMessages);
    EXPECT_EQ(watch.ListsAtInterval(), qxfind::RunningUnderWine());
    EXPECT_EQ(watch.Start([](const ComPortEvent&) {}), ERROR_ALREADY_INITIALIZED);
    watch.Stop();

    DeviceWatchOptions options;
    options.notifier = DeviceNotifier::kConfigManager;
    if (!configManager) {
        EXPECT_EQ(watch.Start([](const ComPortEvent&) {}, options), ERROR_PROC_NOT_FOUND);
    }
    options.notifier = DeviceNotifier::kNone;
    ASSERT_EQ(watch.Start([](const ComPortEvent&) {}, options), 0);
    EXPECT_TRUE(watch.ListsAtInterval());
    watch.Stop();
    options.intervalMs = -1;
    EXPECT_EQ(watch.Start([](const ComPortEvent&) {}, options), ERROR_INVALID_PARAMETER);
}

// Sends the watch's window what the system sends it for a COM port's
// arrival: WM_DEVICECHANGE with the interface's symbolic link, from a
// thread not the watch's. True once the window's procedure has taken it.
bool SendArrival() {
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"QxSerialFindDeviceWatch", nullptr);
    if (window == nullptr) return false;
    struct {
        DEV_BROADCAST_DEVICEINTERFACE_W header;
        wchar_t rest[96];
    } message;
    ZeroMemory(&message, sizeof message);
    message.header.dbcc_size = sizeof message;
    message.header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    message.header.dbcc_classguid = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
    lstrcpyW(message.header.dbcc_name, L"\\\\?\\USB#VID_0403&PID_6001#A50285BI#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&message),
                               SMTO_NORMAL, static_cast<UINT>(std::chrono::milliseconds(kHang).count()),
                               &result) != 0 &&
           result == TRUE;
}

// What a notification does, from a thread not the watch's (the system's
// pool runs CM_Register_Notification's callback, Relist() stands for it; a
// window's message is sent from another thread too): the watch's own thread
// lists. The listing after it a little later catches a name that changed
// after its notification (here taken away inside the arrival's callback).
TEST(DeviceWatch, NotifiedFromAnotherThreadAndTheListingThatFollows) {
    const std::string unavailable = TestPort::Unavailable(Way::kRegistryValue);
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    struct Case {
        const char* name;
        DeviceNotifier notifier;
        std::function<bool(DeviceWatch&)> notify;
    } cases[] = {
        {"Relist()", DeviceNotifier::kAuto,
         [](DeviceWatch& watch) {
             std::thread([&] { watch.Relist(); }).join();
             return true;
         }},
        {"WM_DEVICECHANGE", DeviceNotifier::kWindowMessages, [](DeviceWatch&) { return SendArrival(); }},
    };
    int number = 221;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPort port(Way::kRegistryValue, number++);
        Recorder recorder({port.Name()});
        DeviceWatch watch;
        DeviceWatchOptions options;
        options.notifier = c.notifier;
        options.intervalMs = 0;  // no listing but those a notification asks for
        ASSERT_EQ(watch.Start(
                      [&](const ComPortEvent& e) {
                          recorder.Add(e);
                          if (e.action == ComPortAction::kArrived && e.name == port.Name()) port.Remove();
                      },
                      options),
                  0);
        EXPECT_FALSE(watch.ListsAtInterval());
        ASSERT_TRUE(port.Add());
        ASSERT_TRUE(c.notify(watch));
        ASSERT_TRUE(recorder.WaitFor(ComPortAction::kArrived, port.Name()));
        ASSERT_TRUE(recorder.WaitFor(ComPortAction::kDeparted, port.Name()));
        watch.Stop();
        EXPECT_EQ(recorder.Events().size(), 2u);
    }
}

// Set when the callback a watch held is destroyed: the watch's thread has
// let go of it.
struct Released {
    Gate* gate;
    ~Released() { gate->Open(); }
};

// Stop(), or the watch's destruction, inside its callback: it returns at
// once, and the events of the same listing still to come are not delivered.
TEST(DeviceWatch, StopInsideTheCallback) {
    const std::string unavailable = TestPort::Unavailable(Way::kRegistryValue);
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    int number = 231;
    for (const DeviceNotifier notifier : Notifiers()) {
        for (const bool destroy : {false, true}) {
            SCOPED_TRACE(std::string(qxfind::DeviceNotifierName(notifier)) + (destroy ? ", destroyed" : ", stopped"));
            TestPort first(Way::kRegistryValue, number++), second(Way::kRegistryValue, number++);
            Gate returned, released;
            std::atomic<int> delivered{0};
            auto* watch = new DeviceWatch;
            std::shared_ptr<Released> sentinel(new Released{&released});
            DeviceWatchOptions options;
            options.notifier = notifier;
            options.intervalMs = 0;
            ASSERT_EQ(watch->Start(
                          [&, sentinel](const ComPortEvent& e) {
                              if (e.name != first.Name() && e.name != second.Name()) return;
                              ++delivered;
                              if (destroy)
                                  delete watch;
                              else
                                  watch->Stop();
                              returned.Open();
                          },
                          options),
                      0);
            sentinel.reset();
            // Both in one listing: two arrivals to deliver, of which the
            // first stops the watch.
            ASSERT_TRUE(first.Make() && second.Add());
            ASSERT_TRUE(Listed(first.Name()));
            watch->Relist();
            ASSERT_TRUE(returned.Wait()) << "the stop inside the callback did not return";
            if (!destroy) {
                watch->Stop();
                delete watch;
            }
            ASSERT_TRUE(released.Wait()) << "the watch's thread did not end";
            EXPECT_EQ(delivered.load(), 1);
        }
    }
}

// A watch with nothing to list waits without end; Stop() wakes it, from
// this thread or any other, and the watch starts again.
TEST(DeviceWatch, StopWhileIdleReturns) {
    for (const DeviceNotifier notifier : Notifiers()) {
        SCOPED_TRACE(qxfind::DeviceNotifierName(notifier));
        DeviceWatch watch;
        DeviceWatchOptions options;
        options.notifier = notifier;
        options.intervalMs = 0;
        ASSERT_EQ(watch.Start([](const ComPortEvent&) {}, options), 0);
        ASSERT_FALSE(watch.ListsAtInterval());
        auto stopped = std::async(std::launch::async, [&] { watch.Stop(); });
        ASSERT_EQ(stopped.wait_for(kHang), std::future_status::ready);
        // Again, stopped twice at once from two threads.
        ASSERT_EQ(watch.Start([](const ComPortEvent&) {}, options), 0);
        auto one = std::async(std::launch::async, [&] { watch.Stop(); });
        auto two = std::async(std::launch::async, [&] { watch.Stop(); });
        ASSERT_EQ(one.wait_for(kHang), std::future_status::ready);
        ASSERT_EQ(two.wait_for(kHang), std::future_status::ready);
        // And it still watches once started again.
        const std::string unavailable = TestPort::Unavailable(Way::kRegistryValue);
        if (!unavailable.empty()) continue;
        TestPort port(Way::kRegistryValue, 241 + static_cast<int>(notifier));
        Recorder recorder({port.Name()});
        ASSERT_EQ(watch.Start(recorder.Callback(), options), 0);
        ASSERT_TRUE(port.Add());
        watch.Relist();
        EXPECT_TRUE(recorder.WaitFor(ComPortAction::kArrived, port.Name()));
    }
}

// One watch's callback blocked holds up its own watch only.
TEST(DeviceWatch, BlockedCallbackHoldsUpNoOtherWatch) {
    for (const Way way : kWays) {
        SCOPED_TRACE(WayName(way));
        const std::string unavailable = TestPort::Unavailable(way);
        if (!unavailable.empty()) {
            std::printf("not tried: %s: %s\n", WayName(way), unavailable.c_str());
            continue;
        }
        const int base = way == Way::kRegistryValue ? 251 : 253;
        TestPort first(way, base), second(way, base + 1);
        Gate entered, release;
        Recorder recorder({first.Name(), second.Name()});
        DeviceWatch blocked, other;
        ASSERT_EQ(blocked.Start(
                      [&](const ComPortEvent& e) {
                          if (e.name != first.Name()) return;
                          entered.Open();
                          release.Wait();
                      },
                      Listing(DeviceNotifier::kAuto)),
                  0);
        ASSERT_EQ(other.Start(recorder.Callback(), Listing(DeviceNotifier::kAuto)), 0);
        ASSERT_TRUE(first.Add());
        ASSERT_TRUE(entered.Wait());
        // The other watch goes on listing while the first is held.
        EXPECT_TRUE(recorder.WaitFor(ComPortAction::kArrived, first.Name()));
        ASSERT_TRUE(second.Add());
        EXPECT_TRUE(recorder.WaitFor(ComPortAction::kArrived, second.Name()));
        ASSERT_TRUE(first.Remove());
        EXPECT_TRUE(recorder.WaitFor(ComPortAction::kDeparted, first.Name()));
        release.Open();
        blocked.Stop();
        other.Stop();
    }
}

}  // namespace
