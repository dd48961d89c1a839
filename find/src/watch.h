// The live watch behind QX_FIND_StartWatch (QxSerialFindWatch.h): one
// dispatcher thread per watch, which lists the ports whenever something
// tells it to, compares the listing with the one before by path and calls
// back with the difference; the cameras of the ports that arrive are
// identified by a short-lived worker running a scan through the public
// QX_FIND_Scan, whose results go through the dispatcher too.
//
// What tells the dispatcher to list (the triggers) is the OS's and lives in
// posix/watch_triggers_posix.cpp and win32/watch_triggers_win32.cpp; a
// trigger only sets a flag and wakes the dispatcher, so a burst of them
// costs one listing. The network ports come from an mdns::MdnsBrowser.
#ifndef QX_FIND_WATCH_H
#define QX_FIND_WATCH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialFindWatch.h"
#include "mdns/mdns_browser.h"
#include "port_list.h"

// The opaque list of the C interface: the same class as exports.cpp's.
namespace qxfind {

// What tells a watch that its ports may have changed.
enum class WatchTrigger {
    kAuto,      // the system's notifications, else the polling of the device folder, else kInterval
    kSystem,    // the system's notifications only (Linux: uevents; Windows: device notifications)
    kPolling,   // the polling of the device folder (Linux) or the interval listing of COM names (Windows)
    kInterval,  // no trigger: the dispatcher lists again at the interval
};

// "auto", "system", "polling" or "interval".
const char* WatchTriggerName(WatchTrigger trigger);

// Where a trigger source reports: both may be called from any thread, and
// return at once.
struct TriggerSink {
    std::function<void()> changed;        // list again
    std::function<void(int error)> lost;  // notifications were lost: say so, and list again
};

// A running trigger source; Stop() (or the destructor) ends it, and after it
// returns the sink is not called any more. Not to be stopped from the sink.
class LocalTriggers {
public:
    virtual ~LocalTriggers() = default;
    virtual void Stop() = 0;
};

// Starts the OS's trigger source of the kind asked for (kAuto: the best that
// can be had). *started is written with the kind that runs; nullptr with
// kInterval when none could be had (or kInterval was asked for). devDir is
// the device folder the polling watches ("" for the system's).
std::unique_ptr<LocalTriggers> StartLocalTriggers(WatchTrigger wanted, const std::string& devDir, int intervalMs,
                                                  const TriggerSink& sink, WatchTrigger* started);

// A running browse for advertised network ports; Stop() (or the destructor)
// ends it, and after it returns its callback is not called any more. Not to
// be stopped from its callback.
class NetworkBrowse {
public:
    virtual ~NetworkBrowse() = default;
    virtual void Stop() = 0;
};

// Starts the browse of the OS's file; nullptr with *error saying why when
// it cannot be had here.
std::unique_ptr<NetworkBrowse> StartNetworkBrowse(const mdns::BrowseOptions& options,
                                                  mdns::MdnsBrowser::Callback callback, std::string* error);

// The record of an advertised network port, as a watch event carries it.
PortRecord NetworkPortRecord(const mdns::NetworkPort& port);

struct WatchOptions {
    // The folders of ListSystemPorts; unset for the system's.
    bool hasDevDir = false, hasSysDir = false;
    std::string devDir, sysDir;
    bool identify = false;
    bool network = false;
    WatchTrigger trigger = WatchTrigger::kAuto;
    // The polling's and the interval listing's period.
    int intervalMs = 1000;
    // Replaces the OS's trigger source when set (trigger is then ignored):
    // for a caller, or a test, that learns of changes some other way.
    std::function<std::unique_ptr<LocalTriggers>(const TriggerSink&)> triggers;
    // The identification's rates; empty for QX_FIND_Scan's own.
    std::vector<int32_t> rates;
    mdns::BrowseOptions browse;
};

// Called on the dispatcher's thread with each event; the event and what it
// points to are valid during the call only.
using WatchCallback = std::function<void(const QX_FIND_WATCH_EVENT&)>;

struct WatchCore;

class Watch {
public:
    Watch() = default;
    ~Watch() { Stop(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Starts the triggers (and the browse), then the dispatcher, which takes
    // the first listing and reports it. QX_SERIAL_OK, or
    // QX_SERIAL_E_NO_RESOURCE (no memory or thread); QX_SERIAL_E_INVALID_PARAM
    // while a watch runs, or for a trigger of kSystem or kPolling that cannot
    // be had.
    QX_SERIAL_STATUS Start(const WatchOptions& options, WatchCallback callback);
    // The stop rules of QX_FIND_StopWatch: from another thread it returns
    // once the dispatcher has finished; from the dispatcher's own callback it
    // returns at once, and nothing more is delivered. Identifications that
    // run are left to end on their own, their results dropped.
    void Stop();

    // The trigger that runs (or ran last).
    WatchTrigger Trigger() const { return m_trigger; }
    // What the browse's start said: "" when it browses or was not asked for.
    const std::string& BrowseError() const { return m_browseError; }
    // The identification workers running now, over every watch of the
    // process (for the tests: a stopped watch's worker ends on its own).
    static int RunningWorkers();
    // The listings the running (or last) watch has taken.
    uint64_t Listings() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<WatchCore> m_core;
    std::shared_ptr<WatchCore> m_last;  // kept for its figures once stopped
    std::thread m_thread;
    WatchTrigger m_trigger = WatchTrigger::kInterval;
    std::string m_browseError;
};

}  // namespace qxfind

#endif
