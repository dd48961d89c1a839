// `qxserial list --watch` and `qxserial scan --watch`: the ports of this
// machine, and with --network the ports that ser2net advertises, as they come
// and go, through the companion library's watch (QX_FIND_StartWatch). The
// watch's thread only copies each event into a queue and posts a wake-up to
// the command's event channel; the main thread alone prints, and it stops
// the watch when a stop request comes.
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "QxSerialFindWatch.h"
#include "cli.h"
#include "os.h"

namespace qxcli {

namespace {

// One watch event, copied out of the callback.
struct PortEvent {
    uint32_t kind = QX_FIND_WATCH_ARRIVED;
    int32_t baud = 0;
    QX_SERIAL_STATUS status = QX_SERIAL_OK;
    std::string port;
    PortEntry entry;  // ARRIVED, DEPARTED: the port's record
    bool hasDevice = false;
    QX_SERIAL_DEVICE_INFO device{};  // CAMERA
};

// The events the watch's thread has handed over and the main thread has not
// printed yet.
class EventQueue {
public:
    // The watch's callback, on the watch's thread.
    static void QX_FIND_CALL Take(const QX_FIND_WATCH_EVENT* e, void* user) {
        static_cast<EventQueue*>(user)->Push(*e);
    }

    std::deque<PortEvent> TakeAll() {
        std::deque<PortEvent> events;
        std::lock_guard<std::mutex> hold(m_lock);
        events.swap(m_events);
        return events;
    }

private:
    void Push(const QX_FIND_WATCH_EVENT& e) {
        try {
            PortEvent copy;
            copy.kind = e.nKind;
            copy.baud = e.nBaudrate;
            copy.status = e.nStatus;
            copy.port = e.pszPort != nullptr ? e.pszPort : "";
            if (e.pPort != nullptr) copy.entry = ReadPortEntry(e.pPort, 0);
            if (e.pstDevice != nullptr) {
                copy.hasDevice = true;
                copy.device = *e.pstDevice;
            }
            bool wake = false;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                // One wake-up for the lot: the main thread takes everything
                // queued when it wakes, so the channel never fills.
                wake = m_events.empty();
                m_events.push_back(std::move(copy));
            }
            if (wake) os::PostWatch();
        } catch (const std::bad_alloc&) {
            // No room for the copy: the event is dropped rather than let the
            // exception into the companion library.
        }
    }

    std::mutex m_lock;
    std::deque<PortEvent> m_events;
};

void PrintLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void PrintJsonEvent(const char* command, const char* event, const JsonObject& members) {
    JsonObject o;
    o.Str("command", command).Str("event", event).Merge(members);
    PrintLine(o.Render());
}

// A LOST event: the system's queue overran, and the watch lists again.
void TellLost(const Invocation& inv, const PortEvent& e) {
    const long number = static_cast<long>(e.status);
    if (inv.options.json) {
        JsonObject m;
        m.Int("errno", number).Str("error", os::SystemErrorText(number));
        PrintJsonEvent(inv.command.c_str(), "lost", m);
    } else {
        PrintLine("events were lost; listing again (" + TerminalText(os::SystemErrorText(number)) + ")");
    }
}

// "/dev/ttyUSB0  USB 0403:6001 FTDI ..., driver ftdi_sio; also /dev/serial/by-id/...": what `list` shows
// of a port, on one line.
std::string PortLine(const PortEntry& p) {
    std::string line = TerminalText(p.path);
    if (p.error != 0) line += "  (cannot be opened: " + TerminalText(RefusalText(p.error)) + ")";
    const std::string hardware = HardwareText(p.hardware);
    if (!hardware.empty()) line += "  " + TerminalText(hardware);
    std::vector<std::string> aliases = p.byId;
    aliases.insert(aliases.end(), p.byPath.begin(), p.byPath.end());
    for (size_t i = 0; i < aliases.size(); ++i) line += (i == 0 ? "; also " : ", ") + TerminalText(aliases[i]);
    return line;
}

// What each command makes of the events, and of its end.
class Teller {
public:
    virtual ~Teller() = default;
    virtual void Start() {}
    virtual void Tell(const PortEvent& e) = 0;
    // Members of the end's JSON object.
    virtual JsonObject End() { return JsonObject(); }
};

class ListTeller : public Teller {
public:
    explicit ListTeller(const Invocation& inv) : m_inv(inv) {}

    // Standard output holds the events alone; a person at a terminal is told
    // what runs.
    void Start() override {
        if (m_inv.options.json || !os::StderrIsTerminal()) return;
        std::fprintf(stderr, "watching the serial ports of this machine; Ctrl-C stops\n");
        std::fflush(stderr);
    }

    void Tell(const PortEvent& e) override {
        if (e.kind == QX_FIND_WATCH_LOST) return TellLost(m_inv, e);
        const bool arrived = e.kind == QX_FIND_WATCH_ARRIVED;
        if (!arrived && e.kind != QX_FIND_WATCH_DEPARTED) return;
        if (m_inv.options.json) {
            JsonObject m;
            m.Obj("port", PortJson(e.entry));
            PrintJsonEvent("list", arrived ? "arrived" : "departed", m);
        } else {
            PrintLine(arrived ? "+ " + PortLine(e.entry) : "- " + TerminalText(e.entry.path));
        }
    }

private:
    const Invocation& m_inv;
};

class ScanTeller : public Teller {
public:
    explicit ScanTeller(const Invocation& inv) : m_inv(inv) {}

    void Start() override {
        if (m_inv.options.json) return;
        PrintLine(std::string("Watching every port") +
                  (m_inv.options.network ? " and the ports ser2net advertises on the network" : "") + " at " +
                  SearchRatesText() + " bit/s; Ctrl-C stops.");
    }

    void Tell(const PortEvent& e) override {
        switch (e.kind) {
        case QX_FIND_WATCH_CAMERA:
        case QX_FIND_WATCH_NO_CAMERA:
            return Result(e);
        case QX_FIND_WATCH_DEPARTED:
            return Gone(e);
        case QX_FIND_WATCH_LOST:
            return TellLost(m_inv, e);
        default:
            return;  // an arrival is told by its camera, or its lack of one
        }
    }

    JsonObject End() override {
        if (!m_inv.options.json)
            PrintLine(std::to_string(m_cameras) + " camera(s) found, " + std::to_string(m_told.size()) +
                      " of them still there.");
        JsonObject m;
        m.Int("cameras_found", static_cast<long long>(m_cameras));
        return m;
    }

private:
    void Result(const PortEvent& e) {
        const QX_SERIAL_DEVICE_INFO* device = e.kind == QX_FIND_WATCH_CAMERA && e.hasDevice ? &e.device : nullptr;
        JsonObject port;
        const std::string line = ScanResultText(e.port, device, e.baud, e.status, &port);
        if (device != nullptr) {
            ++m_cameras;
            m_told[e.port] = std::string(device->DeviceModelName) + ", serial " + device->DeviceSerialNumber;
        }
        if (m_inv.options.json) {
            if (device != nullptr)
                PrintJsonEvent("scan", "camera", ScanCameraJson(e.port, e.baud, *device));
            else
                PrintJsonEvent("scan", "no_camera", port);
        } else {
            PrintPortLine(e.port, line);
        }
    }

    // A port that departs is told when its camera was: the camera goes with it.
    void Gone(const PortEvent& e) {
        const auto told = m_told.find(e.port);
        if (told == m_told.end()) return;
        if (m_inv.options.json) {
            JsonObject m;
            m.Str("port", e.port);
            PrintJsonEvent("scan", "departed", m);
        } else {
            PrintPortLine(e.port, "gone (" + told->second + ")");
        }
        m_told.erase(told);
    }

    void PrintPortLine(const std::string& port, const std::string& text) {
        std::printf("%-24s %s\n", TerminalText(port).c_str(), TerminalText(text).c_str());
        std::fflush(stdout);
    }

    const Invocation& m_inv;
    size_t m_cameras = 0;
    std::map<std::string, std::string> m_told;  // port: the camera on it, for the ports whose camera was told
};

const char* Folder(const std::string& dir) { return dir.empty() ? nullptr : dir.c_str(); }

// The watch with flags, its events told by teller, until a stop request.
int RunPortWatch(const Invocation& inv, uint32_t flags, Teller* teller) {
    os::EventChannel channel;
    if (!channel.Ready()) return ReportPlainFailure(inv, JsonObject(), channel.Error());
    EventQueue queue;
    const PortSources sources = DefaultPortSources();
    QX_FIND_WATCH* watch = nullptr;
    const QX_SERIAL_STATUS status =
        QX_FIND_StartWatch(Folder(sources.devDir), Folder(sources.sysDir), flags, EventQueue::Take, &queue, &watch);
    if (status != QX_SERIAL_OK)
        return ReportFailure(inv, JsonObject(), "QX_FIND_StartWatch", status, "cannot watch the ports of this machine");
    teller->Start();
    uint32_t stopRequest = 0;
    for (;;) {
        char tag = 0;
        uint32_t number = 0;
        if (!channel.Wait(-1, &tag, &number)) continue;
        if (tag == os::kEventStop) {
            stopRequest = number;
            break;
        }
        if (tag != os::kEventWatch) continue;
        for (const PortEvent& e : queue.TakeAll()) teller->Tell(e);
    }
    // Here, on the main thread: once it returns no callback runs, and what
    // is still queued is not told.
    QX_FIND_StopWatch(watch);
    JsonObject members = teller->End();
    members.Str("event", "stopped").Str("signal", os::StopName(stopRequest));
    return ReportSuccess(inv, members);
}

}  // namespace

int RunListWatch(const Invocation& inv) {
    ListTeller teller(inv);
    return RunPortWatch(inv, 0, &teller);
}

int RunScanWatch(const Invocation& inv) {
    ScanTeller teller(inv);
    return RunPortWatch(inv, QX_FIND_WATCH_IDENTIFY | (inv.options.network ? QX_FIND_WATCH_NETWORK : 0u), &teller);
}

}  // namespace qxcli
