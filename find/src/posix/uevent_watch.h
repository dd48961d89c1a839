// The live watch of a Linux machine's serial ports: the kernel's device
// events for the tty subsystem, heard on a NETLINK_KOBJECT_UEVENT socket
// bound to the kernel's own group (1). That group is sent to by the kernel
// itself, so the watch hears arrivals and departures where no udev daemon
// runs (containers, small boards); udev's re-broadcasts (group 2, marked
// "libudev") are not needed and are ignored if they ever arrive.
//
// Each watch has one thread of its own, blocked in poll() while nothing
// happens (no thread per port), and calls back on it with a PortEvent per
// tty device that comes, goes or changes. A PortEvent whose action is kLost
// says "events were lost (the socket overran, or the watch ended on an
// error): list the ports again"; it is never dropped silently.
//
// Where the kernel's events cannot be had, Start() fails: EPROTONOSUPPORT
// or EAFNOSUPPORT (a kernel without netlink uevents, or a sandbox that
// forbids the family), EPERM or EACCES (a seccomp or security policy that
// refuses the socket). The caller should then fall back to PortPollWatch
// (port_poll_watch.h), which lists a device folder once a second and
// reports the difference between successive listings.
//
// Order of use: Start the watch, then list the ports. Events from the
// moment Start() returns are kept in the socket until the thread reads
// them, so nothing that happens between the listing and the watch is
// missed (an event may repeat what the listing showed).
//
// The stop rules, shared by both watches (WatchThread):
// - Stop() ends the watch at once: the thread is woken from poll() by an
//   eventfd and delivers nothing more.
// - From any other thread, Stop() returns once the thread has finished: a
//   callback in progress is waited for, and after Stop() returns none runs.
// - From inside the watch's own callback, Stop() returns at once (no
//   self-join): nothing more is delivered once the callback returns, and
//   the watch may even be destroyed there.
// - Watches are independent: a callback that blocks holds up its own watch
//   only.
#ifndef QX_FIND_UEVENT_WATCH_H
#define QX_FIND_UEVENT_WATCH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qxfind {

enum class PortAction { kAdd, kRemove, kChange, kMove, kLost };

// "add", "remove", "change", "move" or "lost".
const char* PortActionName(PortAction action);

struct PortEvent {
    PortAction action = PortAction::kAdd;
    std::string devName;    // DEVNAME, relative to /dev: "ttyUSB0"; "" for kLost
    std::string devPath;    // DEVPATH, relative to /sys: "/devices/.../tty/ttyUSB0"; "" from the polling watch
    uint64_t seqnum = 0;    // the kernel's SEQNUM (the polling watch counts its own events)
    std::string synthUuid;  // SYNTH_UUID of an event written to a uevent file ("0" when none was given)
    int error = 0;          // kLost: ENOBUFS (the socket overran; the watch goes on), or the error that ended it
};

using PortEventCallback = std::function<void(const PortEvent&)>;

// What one message from a uevent socket is.
enum class UeventParse {
    kEvent,           // a tty device's add, remove, change or move: *event is set
    kLibudev,         // a message of udev's monitor protocol ("libudev" magic)
    kMalformed,       // not the kernel's "ACTION@DEVPATH\0KEY=VALUE\0..." form
    kOtherSubsystem,  // well formed, but not SUBSYSTEM=tty
    kNoDevName,       // a tty device without a node in /dev
    kOtherAction,     // bind, unbind, online, offline...
};

// The largest message taken; the kernel's are under 2 KiB of keys plus the
// header (action and device path).
constexpr size_t kMaxUeventBytes = 8192;

// Reads one message of size bytes; never reads outside [data, data + size).
// Every field must end with a NUL inside the message, hold a key and '=',
// and appear once; ACTION and DEVPATH, when given, must agree with the
// header; SEQNUM must be decimal; DEVNAME must be a relative path without
// ".." (it is joined to /dev). *event is written only for kEvent.
UeventParse ParseUevent(const char* data, size_t size, PortEvent* event);

struct WatchState;

// What a watch's loop is given: the wake-up descriptor to poll beside its
// own, and the delivery of an event.
class WatchContext {
public:
    // Readable once a stop has been asked for.
    int WakeFd() const;
    bool Stopping() const;
    // Calls the callback unless a stop has been asked for; false when the
    // loop should return (stopping, before or during the callback).
    bool Deliver(const PortEvent& event);

private:
    friend class WatchThread;
    explicit WatchContext(WatchState* state) : m_state(state) {}
    WatchState* m_state;
};

// One thread that runs a watch's loop, with the stop rules above.
class WatchThread {
public:
    WatchThread() = default;
    ~WatchThread() { Stop(); }
    WatchThread(const WatchThread&) = delete;
    WatchThread& operator=(const WatchThread&) = delete;

    // Runs loop on a new thread, which calls callback through
    // WatchContext::Deliver. 0, or EALREADY while a thread runs (Stop()
    // first), or the error number of the eventfd or the thread.
    int Start(PortEventCallback callback, std::function<void(WatchContext&)> loop);
    void Stop();

private:
    std::mutex m_mutex;
    std::shared_ptr<WatchState> m_state;
    std::thread m_thread;
};

struct UeventWatchOptions {
    // The socket's receive buffer: room for a burst of events while the
    // callback is busy (4 000 of ttyS0's, unread, fit without a loss).
    // Forced past the system's limit (SO_RCVBUFFORCE) where the process
    // may, asked for (SO_RCVBUF, capped at net.core.rmem_max) where it may
    // not.
    int receiveBufferBytes = 4 << 20;
};

class UeventWatch {
public:
    UeventWatch() = default;
    ~UeventWatch() { Stop(); }
    UeventWatch(const UeventWatch&) = delete;
    UeventWatch& operator=(const UeventWatch&) = delete;

    // Opens and binds the socket, then starts the thread. 0, or an error
    // number: see above for those that mean "no kernel events here".
    int Start(PortEventCallback callback, const UeventWatchOptions& options = {});
    void Stop() { m_thread.Stop(); }
    // The receive buffer the kernel granted the last started socket, in
    // its own accounting (twice the bytes asked for); 0 before a start.
    int ReceiveBufferBytes() const { return m_receiveBuffer; }

private:
    WatchThread m_thread;
    int m_receiveBuffer = 0;
};

}  // namespace qxfind

#endif
