// The watch for a machine without the kernel's device events (see
// uevent_watch.h): the serial devices of a device folder listed at an
// interval (a second by default), an add for each name that appeared since
// the listing before and a remove for each that went. It runs on one
// thread, asleep in poll() between listings, and stops by the same rules
// as the event watch (WatchThread). The first listing is made by Start()
// itself and reported as nothing: start the watch, then list the ports.
#ifndef QX_FIND_PORT_POLL_WATCH_H
#define QX_FIND_PORT_POLL_WATCH_H

#include <functional>
#include <string>
#include <vector>

#include "uevent_watch.h"

namespace qxfind {

// The names in dir that lead to a character device and look like a serial
// port's: tty and rfcomm names, but not the controlling terminal (tty) or
// the virtual consoles (tty followed by digits only). Sorted.
std::vector<std::string> ListSerialDeviceNames(const std::string& dir);

struct PortPollOptions {
    std::string devDir = "/dev";
    int intervalMs = 1000;
    // Replaces ListSerialDeviceNames(devDir) when set (the companion's own
    // listing, for one). Called on the watch's thread; returns names sorted.
    std::function<std::vector<std::string>()> list;
};

class PortPollWatch {
public:
    PortPollWatch() = default;
    ~PortPollWatch() { Stop(); }
    PortPollWatch(const PortPollWatch&) = delete;
    PortPollWatch& operator=(const PortPollWatch&) = delete;

    // 0, or EINVAL for an interval under 1 ms, or as WatchThread::Start.
    int Start(PortEventCallback callback, const PortPollOptions& options = {});
    void Stop() { m_thread.Stop(); }

private:
    WatchThread m_thread;
};

}  // namespace qxfind

#endif
