// The live watch's dispatcher and its identification workers (watch.h).
#include "watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <system_error>
#include <utility>

namespace qxfind {

namespace {

// Counts the identification threads of all watches in the process. They run detached, so this
// number is what tells whether one is still at work.
std::atomic<int> g_workers{0};

// A port the watch has reported as arrived. Its generation tells an
// identification's result for this arrival from one for an earlier arrival
// of the same name.
struct Known {
    PortRecord record;
    uint64_t generation = 0;
};

// What the workers and the browse hand the dispatcher.
struct Pending {
    enum What { kAppeared, kGone, kResult } what = kResult;
    bool network = false;
    std::string port;
    // kAppeared: the record to report.
    PortRecord record;
    // kResult: the scan's final event for the port.
    uint64_t generation = 0;
    // The paths that report a failed scan set only the status and rely on this default and on
    // kResult above.
    uint32_t kind = QX_FIND_WATCH_NO_CAMERA;
    int32_t baud = 0;
    QX_SERIAL_STATUS status = QX_SERIAL_OK;
    QX_SERIAL_DEVICE_INFO device{};
};

// A port to identify, with the arrival it belongs to.
struct Identify {
    std::string port;
    uint64_t generation;
    bool network;
};

}  // namespace

// What the dispatcher, the triggers, the browse and the workers share. The
// workers hold it too, so a stopped watch's worker still has it to look at
// until it ends.
struct WatchCore {
    WatchOptions options;
    WatchCallback callback;

    std::mutex mutex;
    std::condition_variable wake;
    // Atomic because the dispatcher and the workers read it between steps without the mutex. Stop
    // still sets it under the mutex, so that its wake-up cannot fall between the dispatcher's
    // check and its sleep.
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> listings{0};
    bool relist = false;  // guarded by mutex
    bool lost = false;
    int lostError = 0;
    std::deque<Pending> pending;

    // The dispatcher's own.
    std::map<std::string, Known> local, network;
    uint64_t generations = 0;
    std::unique_ptr<LocalTriggers> triggers;
    std::unique_ptr<NetworkBrowse> browser;
    bool atInterval = false;

    // Tests stopping under the mutex, so nothing enters the queue once Stop has cleared it. One
    // notify is enough, as the dispatcher is the only waiter. It may throw std::bad_alloc, which
    // the callers catch.
    void Post(Pending item) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        pending.push_back(std::move(item));
        wake.notify_one();
    }
};

namespace {

const char* DirOf(bool has, const std::string& dir) { return has ? dir.c_str() : nullptr; }

// One worker's scan: its ports, and the generation of each.
struct ScanJob {
    std::shared_ptr<WatchCore> core;
    std::vector<Identify> ports;
    // One flag per entry of ports, by the same index. It needs no lock: RunScan calls back on the
    // thread that called it, which also reads the flags afterwards.
    std::vector<bool> ended;
};

// Turns a port's final event into a kResult for the dispatcher. A non-zero return makes RunScan
// drop its queue and end its workers at their next step.
uint32_t QX_FIND_CALL OnScanEvent(const QX_FIND_SCAN_EVENT* e, void* user) {
    ScanJob* job = static_cast<ScanJob*>(user);
    if (job->core->stopping) return 1;
    if (e->nKind == QX_FIND_EVENT_TRYING || e->nPortIndex >= job->ports.size()) return 0;
    const Identify& port = job->ports[e->nPortIndex];
    job->ended[e->nPortIndex] = true;
    try {
        Pending result;
        result.what = Pending::kResult;
        result.network = port.network;
        result.port = port.port;
        result.generation = port.generation;
        result.kind = e->nKind == QX_FIND_EVENT_CAMERA ? QX_FIND_WATCH_CAMERA : QX_FIND_WATCH_NO_CAMERA;
        result.baud = e->nBaudrate;
        result.status = e->nStatus;
        // Copied by value because the pointer leads into an event that RunScan keeps only for the
        // length of this call.
        if (e->pstDevice != nullptr) result.device = *e->pstDevice;
        job->core->Post(std::move(result));
    } catch (const std::bad_alloc&) {
        // The result is lost with the memory; the port stays reported as arrived.
    }
    return job->core->stopping ? 1u : 0u;
}

// Runs one blocking scan over the job's ports. names points into job.ports, so that vector must
// not change until the scan returns.
void RunScanJob(ScanJob& job) {
    std::vector<const char*> names;
    for (const Identify& port : job.ports) names.push_back(port.port.c_str());
    const std::vector<int32_t>& rates = job.core->options.rates;
    const QX_SERIAL_STATUS rc =
        QX_FIND_Scan(names.data(), static_cast<uint32_t>(names.size()), rates.empty() ? nullptr : rates.data(),
                     static_cast<uint32_t>(rates.size()), OnScanEvent, &job);
    if (rc == QX_SERIAL_OK || job.core->stopping) return;
    // Ports the scan could not take: no camera, and why.
    for (size_t i = 0; i < job.ports.size(); ++i) {
        // RunScan goes on with the other ports when one cannot get a thread. With three ports and
        // no thread for the second, ended is {true, false, true} and only index 1 is posted here,
        // with QX_SERIAL_E_NO_RESOURCE.
        if (job.ended[i]) continue;
        Pending result;
        result.network = job.ports[i].network;
        result.port = job.ports[i].port;
        result.generation = job.ports[i].generation;
        result.status = rc;
        job.core->Post(std::move(result));
    }
}

// Starts a worker for ports; it ends once they are identified, or soon after
// the watch stops. A worker that cannot be had reports the ports as no
// camera for want of resources.
void StartIdentify(const std::shared_ptr<WatchCore>& core, std::vector<Identify> ports) {
    if (ports.empty() || core->stopping) return;
    try {
        std::shared_ptr<ScanJob> job = std::make_shared<ScanJob>();
        job->core = core;
        job->ports = std::move(ports);
        job->ended.assign(job->ports.size(), false);
        // Raised before the thread starts, so a worker that ends at once cannot bring the count
        // below zero.
        ++g_workers;
        try {
            // The thread holds the job and the job holds the core, so both outlive a watch that is
            // stopped meanwhile; nobody joins the thread.
            std::thread([job] {
                try {
                    RunScanJob(*job);
                } catch (const std::bad_alloc&) {
                }
                --g_workers;
            }).detach();
        } catch (const std::system_error&) {
            --g_workers;
            for (const Identify& port : job->ports) {
                Pending result;
                result.network = port.network;
                result.port = port.port;
                result.generation = port.generation;
                result.status = QX_SERIAL_E_NO_RESOURCE;
                core->Post(std::move(result));
            }
        }
    } catch (const std::bad_alloc&) {
    }
}

// Runs on one thread, which alone changes the maps of known ports and calls the user's callback.
// Events therefore come one at a time, and the maps need no lock.
class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<WatchCore> core) : m_core(std::move(core)) {}

    // The first listing comes before any wait, so ports already present are reported as arrivals.
    // Each later round takes what was posted under the lock and handles it without: a loss, then a
    // listing, then the queue, so a result for a local port that has just gone finds no entry.
    void Run() {
        WatchCore& c = *m_core;
        if (!Relist()) return Finish();
        while (!c.stopping) {
            bool relist = false, lost = false;
            int lostError = 0;
            std::deque<Pending> pending;
            {
                std::unique_lock<std::mutex> lock(c.mutex);
                auto ready = [&c] { return c.stopping || c.relist || c.lost || !c.pending.empty(); };
                if (c.atInterval) {
                    // wait_for gives false when the interval passed with nothing to do, which is
                    // the moment to list again.
                    if (!c.wake.wait_for(lock, std::chrono::milliseconds(c.options.intervalMs), ready)) c.relist = true;
                } else {
                    c.wake.wait(lock, ready);
                }
                if (c.stopping) break;
                // The swap takes the flag and clears it in one hold of the lock. Many triggers
                // before this point cost one listing; one that fires during the listing sets the
                // flag anew and brings another.
                std::swap(relist, c.relist);
                std::swap(lost, c.lost);
                lostError = c.lostError;
                pending.swap(c.pending);
            }
            if (lost && !Lost(lostError)) break;
            if ((relist || lost) && !Relist()) break;
            // The break leaves only this loop. Apply gives false only when stopping is set, so the
            // outer loop ends as well.
            for (Pending& item : pending)
                if (!Apply(item)) break;
        }
        Finish();
    }

private:
    // Each returns false once the watch is stopping.

    bool Deliver(const QX_FIND_WATCH_EVENT& event) {
        // Checked on both sides of the callback, since the callback itself may call Stop. No lock
        // is held during the call, which is what lets it do so.
        if (m_core->stopping) return false;
        m_core->callback(event);
        return !m_core->stopping;
    }

    // The event points into a one-entry list on this stack, so its path and record are good only
    // until the callback returns.
    bool DeliverPort(uint32_t kind, bool network, const PortRecord& record) {
        QX_FIND_PORT_LIST one;
        one.ports.push_back(record);
        QX_FIND_WATCH_EVENT event;
        std::memset(&event, 0, sizeof event);
        event.nKind = kind;
        event.nNetwork = network ? 1u : 0u;
        event.nStatus = QX_SERIAL_OK;
        event.pszPort = one.ports[0].Text(QX_FIND_PORT_PATH).c_str();
        event.pPort = &one;
        return Deliver(event);
    }

    bool Lost(int error) {
        QX_FIND_WATCH_EVENT event;
        std::memset(&event, 0, sizeof event);
        event.nKind = QX_FIND_WATCH_LOST;
        event.nStatus = static_cast<QX_SERIAL_STATUS>(error);
        event.pszPort = "";
        return Deliver(event);
    }

    // Lists the ports and reports the difference from the listing before:
    // departures first, then arrivals, each in the listing's order.
    bool Relist() {
        WatchCore& c = *m_core;
        std::vector<PortRecord> now;
        ++c.listings;
        try {
            now = ListSystemPorts(DirOf(c.options.hasDevDir, c.options.devDir),
                                  DirOf(c.options.hasSysDir, c.options.sysDir));
        } catch (const std::bad_alloc&) {
            return !c.stopping;  // the next trigger lists again
        }
        std::map<std::string, const PortRecord*> byPath;
        for (const PortRecord& r : now) byPath.emplace(r.Text(QX_FIND_PORT_PATH), &r);
        // The paths are collected first because erasing from c.local inside the loop over it would
        // invalidate the iterator in use.
        std::vector<std::string> gone;
        for (const auto& k : c.local)
            if (byPath.count(k.first) == 0) gone.push_back(k.first);
        for (const std::string& path : gone) {
            Known last = std::move(c.local[path]);
            c.local.erase(path);
            if (!DeliverPort(QX_FIND_WATCH_DEPARTED, false, last.record)) return false;
        }
        std::vector<Identify> identify;
        bool going = true;
        for (const PortRecord& r : now) {
            const std::string& path = r.Text(QX_FIND_PORT_PATH);
            auto it = c.local.find(path);
            if (it != c.local.end()) {
                // The generation stays, so an identification already running for this arrival
                // still counts.
                it->second.record = r;  // a change of state or alias is no arrival
                continue;
            }
            Known& k = c.local[path];
            k.record = r;
            k.generation = ++c.generations;
            if (c.options.identify) identify.push_back(Identify{path, k.generation, false});
            if (!DeliverPort(QX_FIND_WATCH_ARRIVED, false, r)) {
                going = false;
                break;
            }
        }
        if (!going) return false;
        // Started after the loop, so each arrival is reported before its own result, and the new
        // ports share one worker and one scan.
        StartIdentify(m_core, std::move(identify));
        return !c.stopping;
    }

    bool Apply(Pending& item) {
        WatchCore& c = *m_core;
        std::map<std::string, Known>& known = item.network ? c.network : c.local;
        switch (item.what) {
        // Only the browse posts kAppeared and kGone, with network set, hence the fixed true below.
        // A name heard again only refreshes its record.
        case Pending::kAppeared: {
            auto it = known.find(item.port);
            if (it != known.end()) {
                it->second.record = item.record;
                return true;
            }
            Known& k = known[item.port];
            k.record = item.record;
            k.generation = ++c.generations;
            if (!DeliverPort(QX_FIND_WATCH_ARRIVED, true, k.record)) return false;
            if (c.options.identify) StartIdentify(m_core, {Identify{item.port, k.generation, true}});
            return true;
        }
        case Pending::kGone: {
            auto it = known.find(item.port);
            if (it == known.end()) return true;
            Known last = std::move(it->second);
            known.erase(it);
            return DeliverPort(QX_FIND_WATCH_DEPARTED, true, last.record);
        }
        // Suppose a port arrives as generation 3, goes, and returns as 4: the first worker's
        // result still carries 3, does not match the entry, and is dropped.
        case Pending::kResult: {
            auto it = known.find(item.port);
            // A result for a port that went, or for an earlier arrival of it.
            if (it == known.end() || it->second.generation != item.generation) return true;
            QX_FIND_WATCH_EVENT event;
            std::memset(&event, 0, sizeof event);
            event.nKind = item.kind;
            event.nNetwork = item.network ? 1u : 0u;
            event.nBaudrate = item.baud;
            event.nStatus = item.status;
            event.pszPort = item.port.c_str();
            event.pstDevice = item.kind == QX_FIND_WATCH_CAMERA ? &item.device : nullptr;
            return Deliver(event);
        }
        }
        return true;
    }

    // Ends the sources on the dispatcher's own thread, which none of their
    // callbacks waits for.
    void Finish() {
        WatchCore& c = *m_core;
        c.stopping = true;
        // Both sources are stopped without the core's mutex held, since their callbacks take it.
        // They are destroyed here and not with the core, which a worker may keep alive for longer.
        if (c.triggers != nullptr) c.triggers->Stop();
        if (c.browser != nullptr) c.browser->Stop();
        c.triggers.reset();
        c.browser.reset();
    }

    std::shared_ptr<WatchCore> m_core;
};

}  // namespace

const char* WatchTriggerName(WatchTrigger trigger) {
    switch (trigger) {
    case WatchTrigger::kAuto:
        return "auto";
    case WatchTrigger::kSystem:
        return "system";
    case WatchTrigger::kPolling:
        return "polling";
    case WatchTrigger::kInterval:
        return "interval";
    }
    return "?";
}

PortRecord NetworkPortRecord(const mdns::NetworkPort& port) {
    PortRecord r;
    r.Text(QX_FIND_PORT_PATH) = port.portName;
    r.Text(QX_FIND_PORT_DESCRIPTION) = port.instance;
    r.Text(QX_FIND_PORT_BUS) = "network";
    r.Text(QX_FIND_PORT_DRIVER) = port.Attribute("provider");
    // What mdns-sysattrs tells of a USB adapter behind the server.
    static const struct {
        QX_FIND_PORT_FIELD field;
        const char* key;
    } kUsb[] = {
        {QX_FIND_PORT_USB_VID, "idvendor"},
        {QX_FIND_PORT_USB_PID, "idproduct"},
        {QX_FIND_PORT_USB_SERIAL, "serial"},
        {QX_FIND_PORT_USB_MANUFACTURER, "manufacturer"},
        {QX_FIND_PORT_USB_PRODUCT, "product"},
        {QX_FIND_PORT_USB_INTERFACE, "binterfacenumber"},
        {QX_FIND_PORT_USB_INTERFACE_NAME, "interface"},
    };
    for (const auto& u : kUsb) r.Text(u.field) = port.Attribute(u.key);
    r.usb = !r.Text(QX_FIND_PORT_USB_VID).empty();
    return r;
}

int Watch::RunningWorkers() { return g_workers.load(); }

// Stop leaves m_last in place, so the count can still be read after the watch has ended; before
// the first successful Start it is 0.
uint64_t Watch::Listings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last != nullptr ? m_last->listings.load() : 0;
}

// Sets up the core, the triggers, the browse and last the dispatcher's thread, all under m_mutex.
// A callback that calls Stop at once waits there until Start is done.
QX_SERIAL_STATUS Watch::Start(const WatchOptions& options, WatchCallback callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_core != nullptr || !callback || options.intervalMs < 1) return QX_SERIAL_E_INVALID_PARAM;
    try {
        std::shared_ptr<WatchCore> core = std::make_shared<WatchCore>();
        core->options = options;
        core->callback = std::move(callback);
        // The sinks hold the core weakly: a trigger that outlives nothing of
        // it needs nothing more than the flag.
        WatchCore* raw = core.get();
        // The sinks capture a plain pointer: the core owns the triggers that are given them, and a
        // shared pointer kept there would hold the core alive in a ring. They only set flags, so
        // the listing itself runs on the dispatcher's thread.
        TriggerSink sink;
        sink.changed = [raw] {
            std::lock_guard<std::mutex> guard(raw->mutex);
            raw->relist = true;
            raw->wake.notify_one();
        };
        sink.lost = [raw](int error) {
            std::lock_guard<std::mutex> guard(raw->mutex);
            raw->lost = true;
            raw->lostError = error;
            raw->wake.notify_one();
        };
        WatchTrigger started = WatchTrigger::kInterval;
        if (options.triggers) {
            core->triggers = options.triggers(sink);
            if (core->triggers == nullptr) return QX_SERIAL_E_NO_RESOURCE;
            started = WatchTrigger::kSystem;
        } else {
            core->triggers = StartLocalTriggers(options.trigger, options.hasDevDir ? options.devDir : std::string(),
                                                options.intervalMs, sink, &started);
            // For these two triggers null is a refusal; for kAuto and kInterval it means that the
            // dispatcher lists at the interval.
            if (core->triggers == nullptr &&
                (options.trigger == WatchTrigger::kSystem || options.trigger == WatchTrigger::kPolling))
                return QX_SERIAL_E_INVALID_PARAM;
        }
        core->atInterval = core->triggers == nullptr;
        m_browseError.clear();
        if (options.network) {
            mdns::MdnsBrowser::Callback heard = [raw](mdns::BrowseEvent what, const mdns::NetworkPort& port) {
                try {
                    Pending item;
                    item.what = what == mdns::BrowseEvent::kAppeared ? Pending::kAppeared : Pending::kGone;
                    item.network = true;
                    item.port = port.portName;
                    if (what == mdns::BrowseEvent::kAppeared) item.record = NetworkPortRecord(port);
                    raw->Post(std::move(item));
                } catch (const std::bad_alloc&) {
                }
            };
            // Without the network the watch of the local ports goes on.
            core->browser = StartNetworkBrowse(options.browse, std::move(heard), &m_browseError);
        }
        try {
            // The lambda's copy keeps the core alive until Run returns, which matters when Stop
            // detaches the thread.
            m_thread = std::thread([core] { Dispatcher(core).Run(); });
        } catch (const std::system_error&) {
            if (core->triggers != nullptr) core->triggers->Stop();
            if (core->browser != nullptr) core->browser->Stop();
            return QX_SERIAL_E_NO_RESOURCE;
        }
        // The members are set only now, so a Start that failed leaves m_core null and may be tried
        // again.
        m_trigger = started;
        m_last = core;
        m_core = std::move(core);
    } catch (const std::bad_alloc&) {
        return QX_SERIAL_E_NO_RESOURCE;
    }
    return QX_SERIAL_OK;
}

// Ends the dispatcher but does not wait for identification workers, which may run on for a while
// with their own hold on the core.
void Watch::Stop() {
    std::shared_ptr<WatchCore> core;
    std::thread thread;
    {
        // Both are taken out and the lock let go before the join, because a callback still running
        // may call Listings or Stop, which need m_mutex. A second Stop finds null and returns.
        std::lock_guard<std::mutex> lock(m_mutex);
        core = std::move(m_core);
        thread = std::move(m_thread);
    }
    if (core == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->stopping = true;
        core->pending.clear();
        core->wake.notify_all();
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();  // from the callback: the dispatcher ends once it returns
    else
        thread.join();
}

}  // namespace qxfind
