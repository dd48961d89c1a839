// The live watch of a Windows machine's serial ports: told by the system
// that a COM port's device interface came or went, it takes the port
// listing again and reports the difference from the listing before, one
// event per COM name that arrived or departed.
//
// What tells it, in order of preference:
// - CM_Register_Notification (cfgmgr32, Windows 8 and later), for the
//   COM-port interface (GUID_DEVINTERFACE_COMPORT) and the serial-enumerator
//   interface that many virtual and USB port drivers register instead. It is
//   looked up at run time, so the library still loads where it is missing
//   (Windows 7, Wine 8).
// - RegisterDeviceNotification on a message-only window of the watch's own
//   thread, for the same two interfaces, where the first is missing or
//   refused.
// - Neither: the listing is taken again at an interval (a second by
//   default).
//
// Why a listing rather than the notification itself: a notification carries
// the interface's symbolic link (\\?\USB#VID_0403&PID_6001#...#{86e0d1e0-...}),
// not the COM name, which lives in the device's registry key and in
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, written by the port driver on its own
// schedule. The names are read from where the listing reads them, so the
// events always agree with what a listing shows; several notifications that
// come together need one listing only, and one that is missed or merged
// with another loses nothing, as the next listing is compared with the last.
// A driver may send the notification before it has written (or removed) the
// name, so each notification is followed by one listing more a little later
// (settleMs).
//
// The system calls CM_Register_Notification's callback on a thread of its
// pool, which must not block (a slow callback holds up the notifications of
// every registration in the process, and unregistering waits for it): the
// callback only sets an event that the watch's own thread waits on. That
// thread lists, compares and calls back; it unregisters itself, never from
// inside the system's callback.
//
// What Wine cannot show: no device arrives there. Wine 8 has no
// CM_Register_Notification, and registers RegisterDeviceNotification
// without ever sending a COM port's arrival or removal: its ports are the
// links in the prefix's dosdevices folder and the SERIALCOMM values it
// writes at start. Under Wine the watch therefore lists at the interval as
// well as registering, and its tests make ports come and go as Wine sees
// them (a dosdevices link, a SERIALCOMM value) and send the watch's window
// the WM_DEVICECHANGE the system would. The system's own notifications, the
// path through CM_Register_Notification's callback, and the delay between a
// real driver's notification and its registry value are seen on real
// Windows only.
//
// Each watch has one thread of its own, blocked in a wait while nothing
// happens (no thread per port, no timer unless it lists at an interval).
// Order of use: Start() registers for the notifications first and then takes
// the first listing, which it reports as nothing; start the watch, then
// list the ports. The stop rules are those of the Linux watches:
// - Stop() ends the watch at once: the thread is woken from its wait and
//   delivers nothing more.
// - From any other thread, Stop() returns once the thread has finished: a
//   callback in progress is waited for, and after Stop() returns none runs.
// - From inside the watch's own callback, Stop() returns at once (no
//   self-join): nothing more is delivered once the callback returns, and the
//   watch may even be destroyed there.
// - Watches are independent: a callback that blocks holds up its own watch
//   only.
#ifndef QX_FIND_WIN32_DEVICE_WATCH_H
#define QX_FIND_WIN32_DEVICE_WATCH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxfind {

enum class ComPortAction { kArrived, kDeparted, kLost };

// "arrived", "departed" or "lost".
const char* ComPortActionName(ComPortAction action);

struct ComPortEvent {
    ComPortAction action = ComPortAction::kArrived;
    std::string name;         // the COM name in upper case: "COM5"; "" for kLost
    uint64_t seqnum = 0;      // this watch's events, counted from 1
    unsigned long error = 0;  // kLost: the Win32 error that ended the watch
};

using ComPortEventCallback = std::function<void(const ComPortEvent&)>;

// The COM names this machine has now, upper case, sorted, each once: the
// values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, and under Wine the COM links
// of the prefix's dosdevices folder (a link made by hand, dosdevices/com6 ->
// /dev/ttyUSB0, opens as COM6 though the key does not name it). No port is
// opened. May throw std::bad_alloc.
std::vector<std::string> ListComPortNames();

// Under Wine: the Unix path of the prefix's dosdevices folder, with its
// final '/'. Empty on Windows.
std::string WineDosDevicesFolder();

// True under Wine.
bool RunningUnderWine();

enum class DeviceNotifier {
    kAuto,            // the configuration manager, else window messages, else none
    kConfigManager,   // CM_Register_Notification only
    kWindowMessages,  // RegisterDeviceNotification only
    kNone,            // no notification: the interval listing (and Relist()) only
};

// "auto", "configuration manager", "window messages" or "none".
const char* DeviceNotifierName(DeviceNotifier notifier);

struct DeviceWatchOptions {
    // Replaces ListComPortNames when set. Called on the watch's thread;
    // names are compared without regard to case.
    std::function<std::vector<std::string>()> list;
    DeviceNotifier notifier = DeviceNotifier::kAuto;
    // The listing is taken again at this interval where no notification is
    // to be had: none registered, or under Wine. 0: never (notifications
    // and Relist() only).
    int intervalMs = 1000;
    // At the interval even where notifications are registered, for ports
    // whose drivers register neither interface.
    bool alwaysAtInterval = false;
    // After a notification or Relist(): one listing more this much later,
    // for a name the driver writes after its notification. 0: none.
    int settleMs = 500;
};

struct DeviceWatchState;

class DeviceWatch {
public:
    DeviceWatch() = default;
    ~DeviceWatch() { Stop(); }
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Starts the thread, which registers the notifications and takes the
    // first listing; returns once that is done. 0, or a Win32 error:
    // ERROR_INVALID_PARAMETER (an interval or settle time under 0),
    // ERROR_ALREADY_INITIALIZED (running: Stop() first), ERROR_PROC_NOT_FOUND
    // (the notifier asked for does not exist here), the system's refusal of
    // the notifier asked for, ERROR_NOT_ENOUGH_MEMORY (no memory, or no
    // thread to be had), or the error of an event.
    int Start(ComPortEventCallback callback, const DeviceWatchOptions& options = {});
    void Stop();
    // Takes the listing again now on the watch's thread, as a notification
    // does; for a caller that learnt of a change some other way. Returns at
    // once; nothing when the watch is not running.
    void Relist();
    // What the running (or last) watch is told by; kNone before a start.
    DeviceNotifier Notifier() const { return m_notifier; }
    // Whether it lists at its interval.
    bool ListsAtInterval() const { return m_atInterval; }

private:
    std::mutex m_mutex;
    std::shared_ptr<DeviceWatchState> m_state;
    std::thread m_thread;
    DeviceNotifier m_notifier = DeviceNotifier::kNone;
    bool m_atInterval = false;
};

}  // namespace qxfind

#endif
