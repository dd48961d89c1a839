// What tells a watch (watch.h) that the COM ports of a Windows machine may
// have changed: the device watch's arrivals and departures (notifications,
// or its listing of COM names at an interval where none can be had). The
// watch takes the full listing itself, for the records the events carry.
// No network browse here yet.
#include <memory>
#include <new>
#include <string>

#include "watch.h"
#include "win32/device_watch_win32.h"

namespace qxfind {

namespace {

class DeviceTriggers : public LocalTriggers {
public:
    int Start(const TriggerSink& sink, DeviceNotifier notifier, int intervalMs) {
        DeviceWatchOptions options;
        options.notifier = notifier;
        options.intervalMs = intervalMs;
        return m_watch.Start(
            [sink](const ComPortEvent& event) {
                if (event.action == ComPortAction::kLost)
                    sink.lost(static_cast<int>(event.error));
                else
                    sink.changed();
            },
            options);
    }
    void Stop() override { m_watch.Stop(); }
    DeviceNotifier Notifier() const { return m_watch.Notifier(); }

private:
    DeviceWatch m_watch;
};

}  // namespace

// The browser's sockets are POSIX's so far (mdns_browser.cpp): the watch of
// a Windows machine's own ports goes on without the network's.
std::unique_ptr<NetworkBrowse> StartNetworkBrowse(const mdns::BrowseOptions& /*options*/,
                                                  mdns::MdnsBrowser::Callback /*callback*/, std::string* error) {
    *error = "the network browse is not available on Windows";
    return nullptr;
}

std::unique_ptr<LocalTriggers> StartLocalTriggers(WatchTrigger wanted, const std::string& /*devDir*/, int intervalMs,
                                                  const TriggerSink& sink, WatchTrigger* started) {
    *started = WatchTrigger::kInterval;
    if (wanted == WatchTrigger::kInterval) return nullptr;
    std::unique_ptr<DeviceTriggers> device(new (std::nothrow) DeviceTriggers);
    if (device == nullptr) return nullptr;
    const DeviceNotifier notifier = wanted == WatchTrigger::kPolling ? DeviceNotifier::kNone : DeviceNotifier::kAuto;
    if (device->Start(sink, notifier, intervalMs) != 0) return nullptr;
    if (device->Notifier() == DeviceNotifier::kNone) {
        // Only the interval listing of the COM names runs.
        if (wanted == WatchTrigger::kSystem) return nullptr;
        *started = WatchTrigger::kPolling;
    } else {
        *started = WatchTrigger::kSystem;
    }
    return device;
}

}  // namespace qxfind
