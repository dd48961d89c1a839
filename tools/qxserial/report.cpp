// How every command of the tool ends: a success, a failed library call, a
// failure without a status code, or a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace qxcli {

namespace {

// What a check of the local path says, for a person.
std::string LocalPortHint(const std::string& port, const PathCheck& check) {
    switch (check.kind) {
    case PathKind::kMissing:
        return "The port " + port + " does not exist. Run 'qxserial list' to see the ports of this machine.";
    case PathKind::kNotSerial:
        return port + " exists but is not a serial port (" + std::strerror(check.error) +
               "). Run 'qxserial list' to see the ports of this machine.";
    case PathKind::kNoHardware:
        return "The port " + port + " has no hardware behind it (" + std::strerror(check.error) +
               "): the adapter may be unplugged, or this built-in port is not fitted.";
    case PathKind::kDenied:
        return "The port " + port +
               " refuses this user (permission denied): run as root, or add the user to the dialout group and log in "
               "again.";
    case PathKind::kBusy:
        return "The port " + port +
               " is busy: another program has it open (a terminal program, another qxserial, an application using "
               "this library). Close it and try again.";
    case PathKind::kSerialPort:
        break;
    }
    return "The port " + port + " could not be checked; it opens now: try again.";
}

JsonObject Envelope(const Invocation& inv, bool ok, const JsonObject& members) {
    JsonObject out;
    out.Str("command", inv.command).Bool("ok", ok);
    return out.Merge(members);
}

void PrintJsonLine(const JsonObject& object) {
    std::printf("%s\n", object.Render().c_str());
    std::fflush(stdout);
}

}  // namespace

JsonObject StatusJson(QX_SERIAL_STATUS status) { return StatusJson(DescribeStatus(status), status); }

JsonObject StatusJson(const StatusText& text, QX_SERIAL_STATUS status) {
    JsonObject out;
    out.Int("code", status).Str("hex", text.hex).Str("name", text.name).Str("message", text.sentence);
    return out;
}

int ReportSuccess(const Invocation& inv, const JsonObject& members) {
    if (inv.options.json) PrintJsonLine(Envelope(inv, true, members));
    return kExitOk;
}

int ReportFailure(const Invocation& inv, const JsonObject& members, const char* function, QX_SERIAL_STATUS status,
                  const std::string& what, const std::vector<std::string>& hints, const std::string& sentence) {
    // Every command that reports a status names its port first.
    StatusText text = DescribeStatusOn(status, inv.args.empty() ? std::string() : inv.args[0]);
    if (!sentence.empty()) text.sentence = sentence;
    if (inv.options.json) {
        JsonObject error = StatusJson(text, status);
        error.Str("function", function).Str("what", what).StrArr("hints", hints);
        PrintJsonLine(Envelope(inv, false, members).Obj("error", error));
        return kExitFailure;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "qxserial %s: %s: %s (%s)\n", inv.command.c_str(), what.c_str(), text.name.c_str(),
                 text.hex.c_str());
    std::fprintf(stderr, "  %s\n", text.sentence.c_str());
    for (const std::string& hint : hints) std::fprintf(stderr, "  %s\n", hint.c_str());
    return kExitFailure;
}

int ReportPlainFailure(const Invocation& inv, const JsonObject& members, const std::string& message) {
    if (inv.options.json) {
        JsonObject error;
        error.Str("message", message);
        PrintJsonLine(Envelope(inv, false, members).Obj("error", error));
        return kExitFailure;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "qxserial %s: %s\n", inv.command.c_str(), message.c_str());
    return kExitFailure;
}

int ReportUsage(const Invocation& inv, const std::string& message) {
    const std::string where = inv.command.empty() ? "qxserial" : "qxserial " + inv.command;
    if (inv.options.json) {
        JsonObject error;
        error.Str("usage", message);
        PrintJsonLine(Envelope(inv, false, JsonObject()).Obj("error", error));
    }
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for the usage.\n", where.c_str(), message.c_str(), where.c_str());
    return kExitUsage;
}

JsonObject PortMembers(const Invocation& inv, const std::string& port) {
    JsonObject members;
    members.Str("port", port);
    if (inv.options.baud == kBaudAuto)
        members.Str("baud", "auto");
    else
        members.Int("baud", inv.options.baud);
    return members;
}

void PrintIdentification(const QX_SERIAL_DEVICE_INFO& info, const char* indent) {
    const struct {
        const char* label;
        const char* value;
    } rows[] = {
        {"Model", info.DeviceModelName},
        {"Vendor", info.DeviceVendorName},
        {"Version", info.DeviceVersion},
        {"Manufacturer info", info.DeviceManufacturerInfo},
        {"Serial number", info.DeviceSerialNumber},
    };
    for (const auto& row : rows) std::printf("%s%-18s %s\n", indent, row.label, row.value);
}

JsonObject DeviceJson(const QX_SERIAL_DEVICE_INFO& info) {
    JsonObject out;
    out.Str("DeviceModelName", info.DeviceModelName)
        .Str("DeviceVendorName", info.DeviceVendorName)
        .Str("DeviceVersion", info.DeviceVersion)
        .Str("DeviceManufacturerInfo", info.DeviceManufacturerInfo)
        .Str("DeviceSerialNumber", info.DeviceSerialNumber);
    return out;
}

std::vector<std::string> ProbeHints(const std::string& port, int baud, const QX_SERIAL_DEVICE_INFO& info,
                                    QX_SERIAL_STATUS status) {
    std::vector<std::string> hints;
    switch (info.enStatus) {
    case 0:
        if (port.size() >= sizeof info.strPortName)
            hints.push_back("The port name is longer than " + std::to_string(sizeof info.strPortName - 1) +
                            " characters: use a shorter name, such as the /dev/ttyUSBn a /dev/serial/by-id link "
                            "leads to.");
        if (status == QX_SERIAL_E_NO_RESPONSE && baud == kBaudAuto) {
            hints.push_back("The port opened, but no camera answered at any of " + SearchRatesText() +
                            " bit/s: check the cable and the power, or give the rate with --baud N.");
        } else if (status == QX_SERIAL_E_NO_RESPONSE && ParseNetworkName(port).scheme == "tcp") {
            hints.push_back(
                "The server took the connection, but no camera answered. On a tcp:// port the line's "
                "rate is the server's setting (ser2net's configuration), not --baud: check that it is "
                "the camera's rate, and the cable from the server to the camera.");
        } else if (status == QX_SERIAL_E_NO_RESPONSE) {
            std::string others;
            for (int rate : {9600, 19200, 38400, 57600, 115200, 230400})
                if (rate != baud) others += (others.empty() ? "" : ", ") + std::to_string(rate);
            hints.push_back("The port opened, but no camera answered at " + std::to_string(baud) +
                            " bit/s. If its rate was changed, try --baud with one of " + others + ".");
        }
        break;
    default:
        if (const NetworkName net = ParseNetworkName(port); net.valid) {
            hints.push_back(NetworkPortCheckHint(net, info.enStatus));
            break;
        }
        if (port.compare(0, 4, "sim:") == 0) {
            hints.push_back("The virtual camera " + port + " could not be made: check its options.");
            break;
        }
        hints.push_back(LocalPortHint(port, CheckPortPath(port)));
        break;
    }
    return hints;
}

}  // namespace qxcli
