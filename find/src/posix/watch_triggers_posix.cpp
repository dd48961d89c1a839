// What tells a watch (watch.h) that the ports of a Linux machine may have
// changed: the kernel's tty uevents, or where the socket is refused, the
// polling of the device folder. Each of their events only wakes the
// dispatcher, which lists the ports itself. And the browse for the ports
// that terminal servers advertise.
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "posix/port_poll_watch.h"
#include "posix/uevent_watch.h"
#include "watch.h"

namespace qxfind {

namespace {

// The same calls for both sources: a lost event is a loss, every other one
// a change.
PortEventCallback Forward(const TriggerSink& sink) {
    return [sink](const PortEvent& event) {
        if (event.action == PortAction::kLost)
            sink.lost(event.error);
        else
            sink.changed();
    };
}

class UeventTriggers : public LocalTriggers {
public:
    int Start(const TriggerSink& sink) { return m_watch.Start(Forward(sink)); }
    void Stop() override { m_watch.Stop(); }

private:
    UeventWatch m_watch;
};

class PollTriggers : public LocalTriggers {
public:
    int Start(const TriggerSink& sink, const std::string& devDir, int intervalMs) {
        PortPollOptions options;
        // The folder the listing reads: the caller's, else the one the
        // environment names, else the system's.
        const char* env = std::getenv("QXSERIAL_DEV_DIR");
        options.devDir = !devDir.empty() ? devDir : env != nullptr && env[0] != '\0' ? std::string(env) : "/dev";
        options.intervalMs = intervalMs;
        return m_watch.Start(Forward(sink), options);
    }
    void Stop() override { m_watch.Stop(); }

private:
    PortPollWatch m_watch;
};

class MdnsBrowse : public NetworkBrowse {
public:
    std::string Start(const mdns::BrowseOptions& options, mdns::MdnsBrowser::Callback callback) {
        return m_browser.Start(options, std::move(callback));
    }
    void Stop() override { m_browser.Stop(); }

private:
    mdns::MdnsBrowser m_browser;
};

}  // namespace

std::unique_ptr<NetworkBrowse> StartNetworkBrowse(const mdns::BrowseOptions& options,
                                                  mdns::MdnsBrowser::Callback callback, std::string* error) {
    std::unique_ptr<MdnsBrowse> browse(new (std::nothrow) MdnsBrowse);
    if (browse == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    *error = browse->Start(options, std::move(callback));
    if (!error->empty()) return nullptr;
    return browse;
}

std::unique_ptr<LocalTriggers> StartLocalTriggers(WatchTrigger wanted, const std::string& devDir, int intervalMs,
                                                  const TriggerSink& sink, WatchTrigger* started) {
    *started = WatchTrigger::kInterval;
    if (wanted == WatchTrigger::kAuto || wanted == WatchTrigger::kSystem) {
        std::unique_ptr<UeventTriggers> uevents(new (std::nothrow) UeventTriggers);
        if (uevents != nullptr && uevents->Start(sink) == 0) {
            *started = WatchTrigger::kSystem;
            return uevents;
        }
        if (wanted == WatchTrigger::kSystem) return nullptr;
    }
    if (wanted == WatchTrigger::kAuto || wanted == WatchTrigger::kPolling) {
        std::unique_ptr<PollTriggers> poll(new (std::nothrow) PollTriggers);
        if (poll != nullptr && poll->Start(sink, devDir, intervalMs) == 0) {
            *started = WatchTrigger::kPolling;
            return poll;
        }
    }
    return nullptr;
}

}  // namespace qxfind
