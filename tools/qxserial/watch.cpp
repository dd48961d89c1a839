// `qxserial watch`: report every loss of a camera and reconnect. It waits on
// one event channel that the library's callback thread and the system's stop
// requests post to, so the main thread alone touches the handle and the
// terminal.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {

namespace {

// One line of watch's output: a timestamped sentence (and, indented under
// it, advice when given), or with --json one object per event.
void WatchEvent(const Invocation& inv, const char* event, const std::string& sentence, const JsonObject& members,
                const std::string& advice = std::string()) {
    const std::string time = Timestamp();
    if (inv.options.json) {
        JsonObject o;
        o.Str("command", "watch").Str("event", event).Str("time", time).Merge(members);
        std::printf("%s\n", o.Render().c_str());
    } else {
        std::printf("%s  %s\n", time.c_str(), TerminalText(sentence).c_str());
        if (!advice.empty()) std::printf("    %s\n", TerminalText(advice).c_str());
    }
    std::fflush(stdout);
}

std::string Identity(const QX_SERIAL_DEVICE_INFO& info) {
    return std::string(info.DeviceModelName) + ", serial " + info.DeviceSerialNumber;
}

// The watch of one port after the first open: what happened so far, and the
// camera, open or waiting for its next reopen attempt.
struct Watch {
    const Invocation& inv;
    const std::string& port;
    CameraSession& camera;
    std::string firstSerial;  // the camera first watched
    bool open = true;
    unsigned long losses = 0, attempts = 0, reopens = 0;

    // A loss notification while the camera is open: close it and start the
    // reopen attempts.
    void Lost(uint32_t message) {
        ++losses;
        JsonObject m;
        m.Str("message", MessageName(message)).Str("message_hex", MessageHex(message));
        WatchEvent(inv, "lost", std::string("camera lost: ") + MessageName(message) + " (" + MessageHex(message) + ")",
                   m);
        camera.Close();
        open = false;
        attempts = 0;
        WatchEvent(inv, "reconnecting", "trying to reopen " + port + " once a second", JsonObject());
    }

    // One more attempt to reopen, a second after the last.
    void TryReopen() {
        ++attempts;
        const char* function = "";
        std::string what;
        std::vector<std::string> hints;
        const QX_SERIAL_STATUS status = camera.Open(port, PostLossNotification, nullptr, &function, &what, &hints);
        if (status != QX_SERIAL_OK) {
            const StatusText text = DescribeStatusOn(status, port);
            JsonObject m;
            m.Int("attempt", static_cast<long long>(attempts))
                .Str("function", function)
                .Obj("error", StatusJson(text, status));
            // The advice once per outage, then one short line a second.
            std::string sentence = "reopen attempt " + std::to_string(attempts) + " failed: " + text.name + " (" +
                                   text.hex + "); trying again in 1 s";
            WatchEvent(inv, "reopen_failed", sentence, m, attempts == 1 ? text.sentence : std::string());
            return;
        }
        open = true;
        ++reopens;
        const bool other = firstSerial != camera.Info().DeviceSerialNumber;
        JsonObject m;
        m.Int("attempt", static_cast<long long>(attempts))
            .Bool("other_camera", other)
            .Obj("device", DeviceJson(camera.Info()));
        WatchEvent(inv, "reopened",
                   "reopened " + port + " (" + Identity(camera.Info()) + ")" +
                       (other ? "; this is not the camera first watched (serial " + firstSerial + ")" : ""),
                   m);
    }

    // Until a stop request: losses and reopen attempts. Returns the request.
    uint32_t Run(os::EventChannel* events) {
        for (;;) {
            char tag = 0;
            uint32_t number = 0;
            if (!events->Wait(open ? -1 : 1000, &tag, &number)) {
                TryReopen();  // a second passed without the camera
            } else if (tag == os::kEventStop) {
                return number;
            } else if (tag == os::kEventLoss && open) {
                Lost(number);
            }
        }
    }
};

}  // namespace

int RunWatch(const Invocation& inv) {
    if (inv.args.size() != 1) return ReportUsage(inv, "watch takes one PORT");
    const std::string& port = inv.args[0];
    JsonObject members = PortMembers(inv, port);
    os::EventChannel events;
    if (!events.Ready()) return ReportPlainFailure(inv, members, events.Error());

    CameraSession camera(inv);
    if (int rc = camera.OpenOrReport(port, members, PostLossNotification, nullptr)) return rc;
    members.Int("baud", camera.Baud());
    {
        JsonObject m = members;
        m.Obj("device", DeviceJson(camera.Info()));
        WatchEvent(inv, "watching",
                   "watching " + port + " (" + Identity(camera.Info()) + ") at " + std::to_string(camera.Baud()) +
                       " bit/s; Ctrl-C stops",
                   m);
    }

    Watch watch{inv, port, camera, camera.Info().DeviceSerialNumber};
    const uint32_t stopRequest = watch.Run(&events);

    camera.Close();
    const std::string signame = os::StopName(stopRequest);
    if (!inv.options.json)
        std::printf("%s  stopped by %s after %lu loss(es) and %lu reopen(s)\n", Timestamp().c_str(),
                    TerminalText(signame).c_str(), watch.losses, watch.reopens);
    members.Str("event", "stopped").Str("time", Timestamp()).Str("signal", signame);
    members.Int("losses", static_cast<long long>(watch.losses)).Int("reopens", static_cast<long long>(watch.reopens));
    return ReportSuccess(inv, members);
}

}  // namespace qxcli
