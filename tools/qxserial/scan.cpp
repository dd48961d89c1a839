// `qxserial scan`: every port probed at every usual rate, all ports at once
// (os::ProbeInParallel), and the cameras found. The probe each port's process
// runs and the reading of what it sent back are here, for both systems.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {

namespace {

// A probe that runs longer than this is stopped: five rates of a port that
// does not answer take about 35 s.
constexpr int kScanDeadlineMs = 60000;

// What the probe of the port name found: its line in the text output, its
// member of "ports" in *port, and the camera, when one answered, added to
// *cameras.
std::string DescribeOutcome(const std::string& name, const os::ProbeOutcome& job, JsonObject* port,
                            std::vector<JsonObject>* cameras) {
    port->Str("port", name);
    const bool found = job.answered && job.status == QX_SERIAL_OK;
    port->Bool("found", found);
    if (found) {
        const QX_SERIAL_DEVICE_INFO& info = job.info;
        JsonObject camera;
        camera.Str("port", name).Int("baud", job.baud).Obj("device", DeviceJson(info));
        cameras->push_back(camera);
        port->Int("baud", job.baud);
        return std::to_string(job.baud) + " bit/s  " + info.DeviceModelName + "  serial " + info.DeviceSerialNumber;
    }
    if (job.answered) {
        const StatusText text = DescribeStatusOn(job.status, name);
        port->Null("baud").Obj("error", StatusJson(text, job.status));
        if (job.info.enStatus == 0 && job.status == QX_SERIAL_E_NO_RESPONSE) return "no camera answered at any rate";
        return "no camera: " + text.name + " (" + text.hex + ")";
    }
    const std::string why = job.timedOut
                                ? "still probing after " + std::to_string(kScanDeadlineMs / 1000) + " s; stopped"
                                : "the probe ended without a result";
    port->Null("baud").Str("note", why);
    return why;
}

}  // namespace

namespace os {

ScanRecord ProbeForScan(const std::string& port) {
    ScanRecord record{};
    int used = 0;
    record.status = ProbeCamera(port, kBaudAuto, &record.info, &used);
    record.baud = used;
    return record;
}

ProbeOutcome OutcomeOfProbe(const ScanRecord& record, size_t got, bool timedOut) {
    ProbeOutcome out;
    out.answered = got == sizeof record;
    out.timedOut = timedOut;
    if (!out.answered) return out;
    out.status = record.status;
    out.baud = record.baud;
    out.info = record.info;
    return out;
}

}  // namespace os

int RunScan(const Invocation& inv) {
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
    std::vector<os::ProbeOutcome> outcomes;
    std::string error;
    if (!os::ProbeInParallel(targets, kScanDeadlineMs, &outcomes, &error))
        return ReportPlainFailure(inv, members, error);

    std::vector<JsonObject> cameras, ports;
    for (size_t i = 0; i < targets.size(); ++i) {
        const std::string& name = targets[i];
        JsonObject port;
        const std::string line = DescribeOutcome(name, outcomes[i], &port, &cameras);
        ports.push_back(port);
        if (!inv.options.json) std::printf("%-24s %s\n", name.c_str(), line.c_str());
    }
    members.Arr("cameras", cameras).Arr("ports", ports);
    if (!inv.options.json) std::printf("%zu camera(s) found.\n", cameras.size());
    if (cameras.empty()) {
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
