// `qxserial demo`: a tour of the library on the virtual camera, ending with
// an unplug. It waits for the loss on the same event channel as watch.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {

namespace {

constexpr const char* kDemoPort = "sim:demo?serial=QXDEMO01&unplug_after_ms=3000";
constexpr const char* kUnplugOption = "unplug_after_ms=";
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

// The demo's camera: the port given (a sim: one) or the default, with a
// timed unplug added when the name has none.
struct DemoCamera {
    std::string port;
    unsigned unplugMs = kDemoUnplugMs;
};

// False, with the sentence for the usage message in *error, when the
// command line names no camera the demo can run on.
bool ChooseCamera(const Invocation& inv, DemoCamera* camera, std::string* error) {
    if (inv.args.size() > 1) {
        *error = "demo takes at most one PORT";
        return false;
    }
    camera->port = inv.args.empty() ? kDemoPort : inv.args[0];
    if (camera->port.compare(0, 4, "sim:") != 0) {
        *error = "the demo writes keys and waits for an unplug: it runs on a sim: camera only";
        return false;
    }
    const size_t at = camera->port.find(kUnplugOption);
    if (at == std::string::npos) {
        camera->port += (camera->port.find('?') == std::string::npos ? "?" : "&") + std::string(kUnplugOption) +
                        std::to_string(kDemoUnplugMs);
    } else {
        camera->unplugMs = static_cast<unsigned>(
            std::strtoul(camera->port.c_str() + at + std::char_traits<char>::length(kUnplugOption), nullptr, 10));
    }
    return true;
}

// One key: read what the camera starts with (when the step says so), write,
// read back and compare. 0, or the exit code of the failure it reported.
int RunStep(const Invocation& inv, const CameraSession& camera, const DemoStep& step, JsonObject* members,
            std::vector<JsonObject>* steps) {
    TypedValue before, wanted, after;
    std::string error;
    ParseTypedValue(step.type, step.written, &wanted, &error);
    const char* tname = ValueTypeName(step.type);
    QX_SERIAL_STATUS status = QX_SERIAL_OK;
    if (step.readFirst) {
        status = ReadTypedValue(camera.Handle(), step.key, step.type, &before);
        if (status != QX_SERIAL_OK)
            return ReportFailure(inv, members->Arr("steps", *steps), "QX_SERIAL_GetValue", status,
                                 std::string("cannot read ") + step.key + " as " + tname);
        steps->push_back(StepJson("get", step.key, before));
    }
    status = WriteTypedValue(camera.Handle(), step.key, wanted);
    if (status != QX_SERIAL_OK)
        return ReportFailure(inv, members->Arr("steps", *steps), "QX_SERIAL_SetValue", status,
                             std::string("cannot write ") + step.written + " to " + step.key);
    steps->push_back(StepJson("set", step.key, wanted));
    status = ReadTypedValue(camera.Handle(), step.key, step.type, &after);
    if (status != QX_SERIAL_OK)
        return ReportFailure(inv, members->Arr("steps", *steps), "QX_SERIAL_GetValue", status,
                             std::string("cannot read ") + step.key + " back");
    steps->push_back(StepJson("get", step.key, after));
    if (!inv.options.json) {
        const std::string first = step.readFirst ? "read " + TypedValueText(before) + ", " : "";
        std::printf("   %-13s %-6s %swrote %s, read back %s\n", step.key, tname, TerminalText(first).c_str(),
                    TypedValueText(wanted).c_str(), TerminalText(TypedValueText(after)).c_str());
    }
    if (!SameValue(wanted, after))
        return ReportPlainFailure(inv, members->Arr("steps", *steps),
                                  std::string(step.key) + " reads back " + TypedValueText(after) + " after writing " +
                                      TypedValueText(wanted));
    return 0;
}

// Every step of kDemoSteps in turn; 0, or the exit code of the first failure.
int RunSteps(const Invocation& inv, const CameraSession& camera, JsonObject* members) {
    std::vector<JsonObject> steps;
    for (const DemoStep& step : kDemoSteps)
        if (int rc = RunStep(inv, camera, step, members, &steps)) return rc;
    members->Arr("steps", steps);
    return 0;
}

// A read of a key the camera does not know, to show what a failure looks
// like; 0, or the exit code when the camera did not refuse it.
int ShowRefusal(const Invocation& inv, const CameraSession& camera, JsonObject* members) {
    TypedValue ignored;
    const QX_SERIAL_STATUS status = ReadTypedValue(camera.Handle(), "NoSuchKey", ValueType::kString, &ignored);
    const StatusText text = DescribeStatus(status);
    if (!inv.options.json)
        std::printf("   %-13s %-6s refused as expected: %s (%s)\n            %s\n", "NoSuchKey", "string",
                    text.name.c_str(), text.hex.c_str(), text.sentence.c_str());
    JsonObject refused = StatusJson(status);
    refused.Str("key", "NoSuchKey");
    members->Obj("refused", refused);
    if (status != QX_SERIAL_E_INVALID_PARAM)
        return ReportPlainFailure(inv, *members, "the camera did not refuse the unknown key NoSuchKey");
    return 0;
}

// Waits, bounded, for the loss notification of the camera's timed unplug;
// 0, or the exit code when none came or the user stopped the wait.
int AwaitUnplug(const Invocation& inv, os::EventChannel* events, const DemoCamera& demo,
                std::chrono::steady_clock::time_point openedAt, JsonObject* members) {
    if (!inv.options.json) {
        std::printf(
            "\n3. Unplug\n   The camera vanishes %u ms after the probe; the link monitor checks once a "
            "second.\n   Waiting up to %d s for the loss notification...\n",
            demo.unplugMs, kDemoLossWaitMs / 1000);
        std::fflush(stdout);
    }
    char tag = 0;
    uint32_t number = 0;
    bool lost = false;
    while (!lost && events->Wait(kDemoLossWaitMs, &tag, &number)) {
        if (tag == os::kEventStop) return ReportPlainFailure(inv, *members, "interrupted while waiting for the unplug");
        lost = tag == os::kEventLoss;
    }
    if (!lost)
        return ReportPlainFailure(inv, *members,
                                  "no loss notification within " + std::to_string(kDemoLossWaitMs / 1000) +
                                      " s of the unplug; the link monitor did not notice it");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - openedAt).count();
    if (!inv.options.json)
        std::printf("   %s  loss notification: %s (%s), %s s after the open\n", Timestamp().c_str(),
                    MessageName(number), MessageHex(number).c_str(), FixedText(seconds, 1).c_str());
    JsonObject loss;
    loss.Str("message", MessageName(number)).Str("message_hex", MessageHex(number)).Str("time", Timestamp());
    members->Obj("loss", loss);
    return 0;
}

}  // namespace

int RunDemo(const Invocation& inv) {
    DemoCamera demo;
    std::string usage;
    if (!ChooseCamera(inv, &demo, &usage)) return ReportUsage(inv, usage);
    const bool human = !inv.options.json;
    JsonObject members;
    members.Str("port", demo.port).Int("baud", inv.options.baud).Int("unplug_after_ms", demo.unplugMs);
    os::EventChannel events;
    if (!events.Ready()) return ReportPlainFailure(inv, members, events.Error());

    if (human)
        std::printf("QxSerialCtrl demo on the virtual camera %s\n\n1. Probe and open\n",
                    TerminalText(demo.port).c_str());
    CameraSession camera(inv);
    if (int rc = camera.OpenOrReport(demo.port, members, PostLossNotification, nullptr)) return rc;
    const auto openedAt = std::chrono::steady_clock::now();
    members.Obj("device", DeviceJson(camera.Info()));
    if (human) {
        PrintIdentification(camera.Info(), "   ");
        std::printf("\n2. Typed reads and writes\n");
    }
    if (int rc = RunSteps(inv, camera, &members)) return rc;
    if (int rc = ShowRefusal(inv, camera, &members)) return rc;
    if (int rc = AwaitUnplug(inv, &events, demo, openedAt, &members)) return rc;

    camera.Close();
    if (human) std::printf("\n4. Closed. Demo complete.\n");
    return ReportSuccess(inv, members);
}

}  // namespace qxcli
