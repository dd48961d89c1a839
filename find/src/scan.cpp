// The scan for cameras. Each port has a worker thread of its own, which asks
// the port at each rate in turn and posts what it found to the scan's queue;
// the thread that called QX_FIND_Scan takes the events from the queue one at
// a time and hands each to the caller's callback with no lock held.
#include "scan.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "quick_look.h"
#include "qxplatform/platform.h"

// A sanitizer's runtime needs more stack than the worker itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_FIND_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_FIND_SANITIZED 1
#endif
#endif

namespace qxfind {

namespace {

// The stack of a worker, small so that a scan of many ports costs little
// memory: room for a port's open (a name lookup of a network port included)
// and QxSerialCtrl's calls, which keep their buffers on the heap.
#if defined(QX_FIND_SANITIZED)
constexpr size_t kWorkerStackBytes = 8 * 256 * 1024;
#else
constexpr size_t kWorkerStackBytes = 256 * 1024;
#endif

// One event as a worker posts it; the device record travels by value.
struct Event {
    uint32_t kind = QX_FIND_EVENT_TRYING;
    uint32_t index = 0;
    int32_t baud = 0;
    QX_SERIAL_STATUS status = QX_SERIAL_OK;
    bool hasDevice = false;
    QX_SERIAL_DEVICE_INFO device{};
};

// What the workers and the delivering thread share. mutex guards every other
// member; it is the only lock of the scan, never held while a port is used
// or the callback runs.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;  // an event was posted, or a worker ended
    std::deque<Event> queue;
    size_t running = 0;  // workers that have not ended
    bool stop = false;   // the callback asked to stop: workers end at their next step
};

struct Worker {
    Shared* shared = nullptr;
    uint32_t index = 0;
    const std::string* port = nullptr;
    const std::vector<int32_t>* rates = nullptr;
    qx::ThreadHandle thread = nullptr;
};

bool Stopped(Shared* shared) {
    std::lock_guard<std::mutex> hold(shared->mutex);
    return shared->stop;
}

// Posts an event; a scan that was stopped takes no more.
void Post(Shared* shared, const Event& event) {
    try {
        std::lock_guard<std::mutex> hold(shared->mutex);
        if (shared->stop) return;
        shared->queue.push_back(event);
    } catch (const std::bad_alloc&) {
        return;  // the event is lost; the port's end still counts below
    }
    shared->changed.notify_all();
}

// The port's work: each rate in turn until a camera is identified, then one
// final event. A port that does not open ends at once: no rate would help.
void ScanPort(Worker* w) {
    Event last;
    last.kind = QX_FIND_EVENT_NO_CAMERA;
    last.index = w->index;
    last.status = QX_SERIAL_E_NO_RESPONSE;
    for (int32_t rate : *w->rates) {
        if (Stopped(w->shared)) return;
        Event trying;
        trying.index = w->index;
        trying.baud = rate;
        Post(w->shared, trying);
        last.baud = rate;
        long error = 0;
        const QuickAnswer answer = AskAtRate(*w->port, rate, &error);
        if (answer == QuickAnswer::kCannotOpen) {
            last.status = static_cast<QX_SERIAL_STATUS>(error);
            break;
        }
        if (answer == QuickAnswer::kNoRate) {
            last.status = static_cast<QX_SERIAL_STATUS>(error);
            continue;
        }
        if (answer != QuickAnswer::kAnswered) {
            last.status = QX_SERIAL_E_NO_RESPONSE;
            continue;
        }
        Event found;
        found.kind = QX_FIND_EVENT_CAMERA;
        found.index = w->index;
        found.baud = rate;
        found.status = QX_SERIAL_EnumDevice(w->port->c_str(), rate, &found.device);
        if (found.status == QX_SERIAL_OK) {
            found.hasDevice = true;
            Post(w->shared, found);
            return;
        }
        last.status = found.status;
    }
    Post(w->shared, last);
}

unsigned WorkerMain(void* arg) {
    Worker* w = static_cast<Worker*>(arg);
    ScanPort(w);
    {
        std::lock_guard<std::mutex> hold(w->shared->mutex);
        --w->shared->running;
    }
    w->shared->changed.notify_all();
    return 0;
}

}  // namespace

QX_SERIAL_STATUS RunScan(const std::vector<std::string>& ports, const std::vector<int32_t>& rates,
                         QX_FIND_SCAN_CALLBACK callback, void* user) {
    Shared shared;
    std::vector<std::unique_ptr<Worker>> workers;
    workers.reserve(ports.size());
    QX_SERIAL_STATUS result = QX_SERIAL_OK;
    for (uint32_t i = 0; i < ports.size(); ++i) {
        // Nothing below throws once a worker runs: the shared state must
        // outlive every worker, so the loop never unwinds past them.
        std::unique_ptr<Worker> w(new (std::nothrow) Worker);
        if (w != nullptr) {
            w->shared = &shared;
            w->index = i;
            w->port = &ports[i];
            w->rates = &rates;
            std::lock_guard<std::mutex> hold(shared.mutex);
            ++shared.running;
        }
        if (w != nullptr) w->thread = qx::StartWorkerThread(WorkerMain, w.get(), kWorkerStackBytes);
        if (w == nullptr || w->thread == nullptr) {
            result = QX_SERIAL_E_NO_RESOURCE;
            std::lock_guard<std::mutex> hold(shared.mutex);
            if (w != nullptr) --shared.running;
            continue;
        }
        workers.push_back(std::move(w));
    }

    // Delivery: one event at a time, the lock left before the callback runs.
    for (;;) {
        Event event;
        {
            std::unique_lock<std::mutex> hold(shared.mutex);
            shared.changed.wait(hold, [&] { return !shared.queue.empty() || shared.running == 0; });
            if (shared.queue.empty()) break;
            event = shared.queue.front();
            shared.queue.pop_front();
        }
        if (callback == nullptr) continue;
        QX_FIND_SCAN_EVENT out;
        std::memset(&out, 0, sizeof out);
        out.nKind = event.kind;
        out.nPortIndex = event.index;
        out.nBaudrate = event.baud;
        out.nStatus = event.status;
        out.pszPort = ports[event.index].c_str();
        out.pstDevice = event.hasDevice ? &event.device : nullptr;
        if (callback(&out, user) != 0) {
            std::lock_guard<std::mutex> hold(shared.mutex);
            shared.stop = true;
            shared.queue.clear();
        }
    }
    for (const std::unique_ptr<Worker>& w : workers) {
        qx::WaitForThread(w->thread);
        qx::CloseThreadHandle(w->thread);
    }
    return result;
}

}  // namespace qxfind
