// `qxserial scan`: every port asked at every usual rate, all ports at once,
// through the companion library's scan (QX_FIND_Scan). Each camera is
// printed the moment it has been identified (a JSON object of its own with
// --json), each port without a camera when it is done, and the summary at
// the end; on a terminal, standard error shows what is being asked. scan
// --watch is in port_watch.cpp.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "QxSerialFind.h"
#include "cli.h"
#include "os.h"

namespace qxcli {

namespace {

// What the scan has found so far; the callback's user data.
struct ScanState {
    const Invocation* inv = nullptr;
    const std::vector<std::string>* targets = nullptr;
    bool progress = false;            // standard error is a terminal
    std::vector<JsonObject> cameras;  // in the order they were found
    std::vector<JsonObject> ports;    // one per port, in the order of targets
    std::vector<bool> done;
    size_t finished = 0;
    std::string shown;  // the progress line on the terminal now, "" when none
};

void ClearProgress(ScanState* s) {
    if (s->shown.empty()) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(s->shown.size()), "");
    std::fflush(stderr);
    s->shown.clear();
}

void ShowProgress(ScanState* s, const std::string& port, int32_t baud) {
    if (!s->progress) return;
    ClearProgress(s);
    s->shown = "scanning: " + std::to_string(s->finished) + " of " + std::to_string(s->targets->size()) +
               " ports done; asking " + port + " at " + std::to_string(baud) + " bit/s";
    std::fprintf(stderr, "%s", s->shown.c_str());
    std::fflush(stderr);
}

}  // namespace

std::string ScanResultText(const std::string& name, const QX_SERIAL_DEVICE_INFO* device, int32_t baud,
                           QX_SERIAL_STATUS status, JsonObject* port) {
    port->Str("port", name);
    if (device != nullptr) {
        port->Bool("found", true).Int("baud", baud);
        return std::to_string(baud) + " bit/s  " + device->DeviceModelName + "  serial " + device->DeviceSerialNumber;
    }
    port->Bool("found", false).Null("baud");
    if (status == QX_SERIAL_E_NO_RESPONSE) {
        port->Obj("error", StatusJson(DescribeStatusOn(status, name), status));
        return "no camera answered at any rate";
    }
    // A port that could not be used is told as the probe tells it
    // (QX_SERIAL_E_NO_RESOURCE), with the port's own error beside it.
    const bool portError = (status & 0x80000000u) == 0;
    const QX_SERIAL_STATUS told = portError ? QX_SERIAL_E_NO_RESOURCE : status;
    const StatusText text = DescribeStatusOn(told, name);
    port->Obj("error", StatusJson(text, told));
    if (portError) port->Obj("port_error", StatusJson(DescribeStatusOn(status, name), status));
    return "no camera: " + text.name + " (" + text.hex + ")";
}

JsonObject ScanCameraJson(const std::string& name, int32_t baud, const QX_SERIAL_DEVICE_INFO& device) {
    JsonObject camera;
    camera.Str("port", name).Int("baud", baud).Obj("device", DeviceJson(device));
    return camera;
}

namespace {

uint32_t QX_FIND_CALL OnScanEvent(const QX_FIND_SCAN_EVENT* e, void* user) {
    ScanState* s = static_cast<ScanState*>(user);
    if (e->nKind == QX_FIND_EVENT_TRYING) {
        ShowProgress(s, e->pszPort, e->nBaudrate);
        return 0;
    }
    if (e->nPortIndex >= s->done.size() || s->done[e->nPortIndex]) return 0;
    s->done[e->nPortIndex] = true;
    ++s->finished;
    JsonObject port;
    const bool found = e->nKind == QX_FIND_EVENT_CAMERA;
    const std::string line =
        ScanResultText(e->pszPort, found ? e->pstDevice : nullptr, e->nBaudrate, e->nStatus, &port);
    s->ports[e->nPortIndex] = port;
    ClearProgress(s);
    if (found) {
        const JsonObject camera = ScanCameraJson(e->pszPort, e->nBaudrate, *e->pstDevice);
        s->cameras.push_back(camera);
        if (s->inv->options.json) {
            JsonObject event;
            event.Str("command", "scan").Str("event", "camera").Merge(camera);
            std::printf("%s\n", event.Render().c_str());
        }
    }
    if (!s->inv->options.json) std::printf("%-24s %s\n", e->pszPort, line.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int RunScan(const Invocation& inv) {
    if (inv.options.watchPorts) {
        if (!inv.args.empty())
            return ReportUsage(inv, "scan --watch takes no PORT: it watches every port of this machine");
        return RunScanWatch(inv);
    }
    if (inv.options.network) return ReportUsage(inv, "--network goes with --watch: scan --watch --network");
    std::vector<std::string> targets;
    if (inv.args.empty()) {
        for (const PortEntry& p : FindPorts(DefaultPortSources()))
            if (p.error == 0) targets.push_back(p.path);
    } else {
        targets = inv.args;
    }
    JsonObject members;
    members.IntArr("rates", std::vector<long long>(std::begin(kSearchRates), std::end(kSearchRates)));
    if (!inv.options.json) {
        std::printf("Probing %zu port(s) at %s bit/s...\n", targets.size(), SearchRatesText().c_str());
        std::fflush(stdout);
    }

    ScanState state;
    state.inv = &inv;
    state.targets = &targets;
    state.progress = os::StderrIsTerminal();
    state.ports.resize(targets.size());
    state.done.assign(targets.size(), false);
    std::vector<const char*> names;
    for (const std::string& t : targets) names.push_back(t.c_str());
    const std::vector<int32_t> rates(std::begin(kSearchRates), std::end(kSearchRates));
    QX_SERIAL_STATUS status = QX_SERIAL_OK;
    if (!targets.empty())
        status = QX_FIND_Scan(names.data(), static_cast<uint32_t>(names.size()), rates.data(),
                              static_cast<uint32_t>(rates.size()), OnScanEvent, &state);
    ClearProgress(&state);
    // A port the scan could not take on (no thread to be had) is named as such.
    for (size_t i = 0; i < targets.size(); ++i) {
        if (state.done[i]) continue;
        const StatusText text = DescribeStatus(status == QX_SERIAL_OK ? QX_SERIAL_E_NO_RESOURCE : status);
        state.ports[i].Str("port", targets[i]).Bool("found", false).Null("baud").Str("note", "not scanned");
        if (!inv.options.json) std::printf("%-24s not scanned: %s\n", targets[i].c_str(), text.name.c_str());
    }

    members.Arr("cameras", state.cameras).Arr("ports", state.ports);
    if (!inv.options.json) std::printf("%zu camera(s) found.\n", state.cameras.size());
    if (state.cameras.empty()) {
        if (inv.options.json) return ReportPlainFailure(inv, members, "no camera found");
        std::fflush(stdout);
        std::fprintf(stderr,
                     "qxserial scan: no camera found. Check the cables and the power; 'qxserial list' shows the ports "
                     "of this machine.\n");
        return kExitFailure;
    }
    return ReportSuccess(inv, members);
}

}  // namespace qxcli
