// The long-running commands: watch (report every loss of a camera and
// reconnect) and demo (a tour of the library on the virtual camera, ending
// with an unplug). Both wait on one event channel that the library's
// callback thread and the system's stop requests post to, so the main thread alone touches
// the handle and the terminal.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {

namespace {

void QX_SERIAL_CALL OnException(uint32_t nMsgType, void* /*pUser*/) { os::PostLoss(nMsgType); }

const char* MessageName(uint32_t message) {
    return message == QX_SERIAL_MSG_DEVICE_LOST ? "QX_SERIAL_MSG_DEVICE_LOST" : "unknown message";
}

std::string MessageHex(uint32_t message) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(message));
    return hex;
}

// ---- watch

// One line of watch's output: a timestamped sentence, or with --json one
// object per event.
void WatchEvent(const Invocation& inv, const char* event, const std::string& sentence, const JsonObject& members) {
    const std::string time = Timestamp();
    if (inv.options.json) {
        JsonObject o;
        o.Str("command", "watch").Str("event", event).Str("time", time).Merge(members);
        std::printf("%s\n", o.Render().c_str());
    } else {
        std::printf("%s  %s\n", time.c_str(), sentence.c_str());
    }
    std::fflush(stdout);
}

std::string Identity(const QX_SERIAL_DEVICE_INFO& info) {
    return std::string(info.DeviceModelName) + ", serial " + info.DeviceSerialNumber;
}

// ---- demo

constexpr const char* kDemoPort = "sim:demo?serial=QXDEMO01&unplug_after_ms=3000";
constexpr unsigned kDemoUnplugMs = 3000;
constexpr int kDemoLossWaitMs = 20000;  // the monitor polls once a second: far more than enough

struct DemoStep {
    const char* key;
    ValueType type;
    const char* written;  // the value written, then read back
    bool readFirst;       // read the value the camera starts with
};
// DeviceUserID is written before it is read: a camera whose user ID is empty
// answers with an empty value, which the library takes for a missing answer.
const DemoStep kDemoSteps[] = {
    {"Width", ValueType::kInt, "1280", true},
    {"ExposureTime", ValueType::kFloat, "2500.5", true},
    {"TriggerMode", ValueType::kBool, "true", true},
    {"DeviceUserID", ValueType::kString, "line-3-left", false},
};

bool SameValue(const TypedValue& a, const TypedValue& b) {
    switch (a.type) {
    case ValueType::kInt:
        return a.i == b.i;
    case ValueType::kFloat:
        return a.f == b.f;
    case ValueType::kBool:
        return a.b == b.b;
    case ValueType::kString:
        return a.text == b.text;
    }
    return false;
}

JsonObject StepJson(const char* op, const std::string& key, const TypedValue& value) {
    JsonObject o;
    o.Str("op", op).Str("key", key);
    AddTypedValueJson(&o, value);
    return o;
}

}  // namespace

int RunWatch(const Invocation& inv) {
    if (inv.args.size() != 1) return ReportUsage(inv, "watch takes one PORT");
    const std::string& port = inv.args[0];
    JsonObject members;
    members.Str("port", port);
    if (inv.options.baud == kBaudAuto)
        members.Str("baud", "auto");
    else
        members.Int("baud", inv.options.baud);
    os::EventChannel events;
    if (!events.Ready()) return ReportPlainFailure(inv, members, events.Error());

    CameraSession camera(inv);
    if (int rc = camera.OpenOrReport(port, members, OnException, nullptr)) return rc;
    members.Int("baud", camera.Baud());
    const std::string firstSerial = camera.Info().DeviceSerialNumber;
    {
        JsonObject m = members;
        m.Obj("device", DeviceJson(camera.Info()));
        WatchEvent(inv, "watching",
                   "watching " + port + " (" + Identity(camera.Info()) + ") at " + std::to_string(camera.Baud()) +
                       " bit/s; Ctrl-C stops",
                   m);
    }

    bool open = true;
    unsigned long losses = 0, attempts = 0, reopens = 0;
    bool stopped = false;
    uint32_t stopRequest = 0;
    while (!stopped) {
        char tag = 0;
        uint32_t number = 0;
        if (events.Wait(open ? -1 : 1000, &tag, &number)) {
            if (tag == os::kEventStop) {
                stopped = true;
                stopRequest = number;
            } else if (tag == os::kEventLoss && open) {
                ++losses;
                JsonObject m;
                m.Str("message", MessageName(number)).Str("message_hex", MessageHex(number));
                WatchEvent(inv, "lost",
                           std::string("camera lost: ") + MessageName(number) + " (" + MessageHex(number) + ")", m);
                camera.Close();
                open = false;
                attempts = 0;
                WatchEvent(inv, "reconnecting", "trying to reopen " + port + " once a second", JsonObject());
            }
            continue;
        }
        // A second passed without the camera: one more attempt.
        ++attempts;
        const char* function = "";
        std::string what;
        std::vector<std::string> hints;
        const QX_SERIAL_STATUS status = camera.Open(port, OnException, nullptr, &function, &what, &hints);
        if (status != QX_SERIAL_OK) {
            const StatusText text = DescribeStatusOn(status, port);
            JsonObject m;
            m.Int("attempt", static_cast<long long>(attempts))
                .Str("function", function)
                .Obj("error", StatusJson(text, status));
            // The advice once per outage, then one short line a second.
            std::string sentence = "reopen attempt " + std::to_string(attempts) + " failed: " + text.name + " (" +
                                   text.hex + "); trying again in 1 s";
            if (attempts == 1) sentence += "\n    " + text.sentence;
            WatchEvent(inv, "reopen_failed", sentence, m);
            continue;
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

    camera.Close();
    const std::string signame = os::StopName(stopRequest);
    if (!inv.options.json)
        std::printf("%s  stopped by %s after %lu loss(es) and %lu reopen(s)\n", Timestamp().c_str(), signame.c_str(),
                    losses, reopens);
    members.Str("event", "stopped").Str("time", Timestamp()).Str("signal", signame);
    members.Int("losses", static_cast<long long>(losses)).Int("reopens", static_cast<long long>(reopens));
    return ReportSuccess(inv, members);
}

int RunDemo(const Invocation& inv) {
    if (inv.args.size() > 1) return ReportUsage(inv, "demo takes at most one PORT");
    std::string port = inv.args.empty() ? kDemoPort : inv.args[0];
    if (port.compare(0, 4, "sim:") != 0)
        return ReportUsage(inv, "the demo writes keys and waits for an unplug: it runs on a sim: camera only");
    unsigned unplugMs = kDemoUnplugMs;
    const size_t at = port.find("unplug_after_ms=");
    if (at == std::string::npos) {
        port += (port.find('?') == std::string::npos ? "?" : "&") + std::string("unplug_after_ms=") +
                std::to_string(kDemoUnplugMs);
    } else {
        unplugMs = static_cast<unsigned>(std::strtoul(port.c_str() + at + 16, nullptr, 10));
    }
    const bool human = !inv.options.json;
    JsonObject members;
    members.Str("port", port).Int("baud", inv.options.baud).Int("unplug_after_ms", unplugMs);
    os::EventChannel events;
    if (!events.Ready()) return ReportPlainFailure(inv, members, events.Error());

    if (human) std::printf("QxSerialCtrl demo on the virtual camera %s\n\n1. Probe and open\n", port.c_str());
    CameraSession camera(inv);
    if (int rc = camera.OpenOrReport(port, members, OnException, nullptr)) return rc;
    const auto openedAt = std::chrono::steady_clock::now();
    members.Obj("device", DeviceJson(camera.Info()));
    if (human) {
        const QX_SERIAL_DEVICE_INFO& info = camera.Info();
        const struct {
            const char* label;
            const char* value;
        } rows[] = {{"Model", info.DeviceModelName},
                    {"Vendor", info.DeviceVendorName},
                    {"Version", info.DeviceVersion},
                    {"Manufacturer info", info.DeviceManufacturerInfo},
                    {"Serial number", info.DeviceSerialNumber}};
        for (const auto& row : rows) std::printf("   %-18s %s\n", row.label, row.value);
        std::printf("\n2. Typed reads and writes\n");
    }

    std::vector<JsonObject> steps;
    for (const DemoStep& step : kDemoSteps) {
        TypedValue before, wanted, after;
        std::string error;
        ParseTypedValue(step.type, step.written, &wanted, &error);
        const char* tname = ValueTypeName(step.type);
        QX_SERIAL_STATUS status = QX_SERIAL_OK;
        if (step.readFirst) {
            status = ReadTypedValue(camera.Handle(), step.key, step.type, &before);
            if (status != QX_SERIAL_OK)
                return ReportFailure(inv, members.Arr("steps", steps), "QX_SERIAL_GetValue", status,
                                     std::string("cannot read ") + step.key + " as " + tname);
            steps.push_back(StepJson("get", step.key, before));
        }
        status = WriteTypedValue(camera.Handle(), step.key, wanted);
        if (status != QX_SERIAL_OK)
            return ReportFailure(inv, members.Arr("steps", steps), "QX_SERIAL_SetValue", status,
                                 std::string("cannot write ") + step.written + " to " + step.key);
        steps.push_back(StepJson("set", step.key, wanted));
        status = ReadTypedValue(camera.Handle(), step.key, step.type, &after);
        if (status != QX_SERIAL_OK)
            return ReportFailure(inv, members.Arr("steps", steps), "QX_SERIAL_GetValue", status,
                                 std::string("cannot read ") + step.key + " back");
        steps.push_back(StepJson("get", step.key, after));
        if (human) {
            const std::string first = step.readFirst ? "read " + TypedValueText(before) + ", " : "";
            std::printf("   %-13s %-6s %swrote %s, read back %s\n", step.key, tname, first.c_str(),
                        TypedValueText(wanted).c_str(), TypedValueText(after).c_str());
        }
        if (!SameValue(wanted, after))
            return ReportPlainFailure(inv, members.Arr("steps", steps),
                                      std::string(step.key) + " reads back " + TypedValueText(after) +
                                          " after writing " + TypedValueText(wanted));
    }
    members.Arr("steps", steps);

    // A refused request, to show what a failure looks like.
    {
        TypedValue ignored;
        const QX_SERIAL_STATUS status = ReadTypedValue(camera.Handle(), "NoSuchKey", ValueType::kString, &ignored);
        const StatusText text = DescribeStatus(status);
        if (human)
            std::printf("   %-13s %-6s refused as expected: %s (%s)\n            %s\n", "NoSuchKey", "string",
                        text.name.c_str(), text.hex.c_str(), text.sentence.c_str());
        JsonObject refused = StatusJson(status);
        refused.Str("key", "NoSuchKey");
        members.Obj("refused", refused);
        if (status != QX_SERIAL_E_INVALID_PARAM)
            return ReportPlainFailure(inv, members, "the camera did not refuse the unknown key NoSuchKey");
    }

    if (human) {
        std::printf(
            "\n3. Unplug\n   The camera vanishes %u ms after the probe; the link monitor checks once a "
            "second.\n   Waiting up to %d s for the loss notification...\n",
            unplugMs, kDemoLossWaitMs / 1000);
        std::fflush(stdout);
    }
    char tag = 0;
    uint32_t number = 0;
    bool lost = false;
    while (!lost && events.Wait(kDemoLossWaitMs, &tag, &number)) {
        if (tag == os::kEventStop) return ReportPlainFailure(inv, members, "interrupted while waiting for the unplug");
        lost = tag == os::kEventLoss;
    }
    if (!lost)
        return ReportPlainFailure(inv, members,
                                  "no loss notification within " + std::to_string(kDemoLossWaitMs / 1000) +
                                      " s of the unplug; the link monitor did not notice it");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - openedAt).count();
    if (human)
        std::printf("   %s  loss notification: %s (%s), %s s after the open\n", Timestamp().c_str(),
                    MessageName(number), MessageHex(number).c_str(), FixedText(seconds, 1).c_str());
    JsonObject loss;
    loss.Str("message", MessageName(number)).Str("message_hex", MessageHex(number)).Str("time", Timestamp());
    members.Obj("loss", loss);

    camera.Close();
    if (human) std::printf("\n4. Closed. Demo complete.\n");
    return ReportSuccess(inv, members);
}

}  // namespace qxcli
