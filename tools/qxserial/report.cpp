// How every command of the tool ends: a success, a failed library call, a
// failure without a status code, or a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {

// Turns a path check's outcome into one sentence for the user. check.error is read as an errno
// value and used only for the kinds kNotSerial and kNoHardware; the denied and busy cases take
// their wording from the os functions, since the remedy depends on the platform. With no default
// in the switch, a kind not listed ends at the last return as well.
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
        return os::DeniedPortHint(port);
    case PathKind::kBusy:
        return os::BusyPortHint(port);
    // The check runs after the failure being explained, so a port that passes it now has changed
    // in between; the sentence after the switch therefore advises another try.
    case PathKind::kSerialPort:
        break;
    }
    return "The port " + port + " could not be checked; it opens now: try again.";
}

namespace {

// One line of plain text output, its outside text made safe (TerminalText).
void PrintLine(FILE* stream, const std::string& line) { std::fprintf(stream, "%s\n", TerminalText(line).c_str()); }

// Failure reports add their "error" object to the result, so members should not bring a key of
// that name, nor "command" or "ok".
JsonObject Envelope(const Invocation& inv, bool ok, const JsonObject& members) {
    JsonObject out;
    out.Str("command", inv.command).Bool("ok", ok);
    return out.Merge(members);
}

// Flushed at once because stdout into a pipe is block-buffered, and a program reading it would
// otherwise wait until exit.
void PrintJsonLine(const JsonObject& object) {
    std::printf("%s\n", object.Render().c_str());
    std::fflush(stdout);
}

}  // namespace

JsonObject StatusJson(QX_SERIAL_STATUS status) { return StatusJson(DescribeStatus(status), status); }

// Takes the text separately so that a caller can pass one that names the port or has its sentence
// replaced, while "code" still carries the plain status.
JsonObject StatusJson(const StatusText& text, QX_SERIAL_STATUS status) {
    JsonObject out;
    out.Int("code", status).Str("hex", text.hex).Str("name", text.name).Str("message", text.sentence);
    return out;
}

// Without --json nothing is printed and members go unused: the command has to have written its own
// text before, as RunScan does.
int ReportSuccess(const Invocation& inv, const JsonObject& members) {
    if (inv.options.json) PrintJsonLine(Envelope(inv, true, members));
    return kExitOk;
}

// function and members reach only the JSON form; the text form shows what, the status name and
// hex, the sentence and the hints. Both forms return kExitFailure.
int ReportFailure(const Invocation& inv, const JsonObject& members, const char* function, QX_SERIAL_STATUS status,
                  const std::string& what, const std::vector<std::string>& hints, const std::string& sentence) {
    // Every command that reports a status names its port first.
    StatusText text = DescribeStatusOn(status, inv.args.empty() ? std::string() : inv.args[0]);
    // Done before the two forms part, so both show the caller's sentence; name and hex still come
    // from the status.
    if (!sentence.empty()) text.sentence = sentence;
    if (inv.options.json) {
        JsonObject error = StatusJson(text, status);
        error.Str("function", function).Str("what", what).StrArr("hints", hints);
        PrintJsonLine(Envelope(inv, false, members).Obj("error", error));
        return kExitFailure;
    }
    // Sends out buffered results before the error, so the two keep their order when stdout and
    // stderr go to the same place.
    std::fflush(stdout);
    PrintLine(stderr, "qxserial " + inv.command + ": " + what + ": " + text.name + " (" + text.hex + ")");
    PrintLine(stderr, "  " + text.sentence);
    for (const std::string& hint : hints) PrintLine(stderr, "  " + hint);
    return kExitFailure;
}

// For failures with no status to show: "error" holds a message alone, without "code" or "name".
// RunScan passes its port list in members, so JSON readers still get each port's outcome when no
// camera was found.
int ReportPlainFailure(const Invocation& inv, const JsonObject& members, const std::string& message) {
    if (inv.options.json) {
        JsonObject error;
        error.Str("message", message);
        PrintJsonLine(Envelope(inv, false, members).Obj("error", error));
        return kExitFailure;
    }
    std::fflush(stdout);
    PrintLine(stderr, "qxserial " + inv.command + ": " + message);
    return kExitFailure;
}

// Unlike the other failures, this one writes to stderr even with --json, after the JSON object.
// The command is empty when the command line failed before one was known; the help line then names
// plain qxserial.
int ReportUsage(const Invocation& inv, const std::string& message) {
    const std::string where = inv.command.empty() ? "qxserial" : "qxserial " + inv.command;
    if (inv.options.json) {
        JsonObject error;
        error.Str("usage", message);
        PrintJsonLine(Envelope(inv, false, JsonObject()).Obj("error", error));
    }
    PrintLine(stderr, where + ": " + message);
    PrintLine(stderr, "Run '" + where + " --help' for the usage.");
    return kExitUsage;
}

JsonObject PortMembers(const Invocation& inv, const std::string& port) {
    JsonObject members;
    members.Str("port", port);
    // "baud" is thus a string or a number, and readers of the JSON must accept both.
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
    // The width 18 leaves room for the longest label, "Manufacturer info" with 17 characters, so
    // the values line up.
    for (const auto& row : rows) std::printf("%s%-18s %s\n", indent, row.label, TerminalText(row.value).c_str());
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

// Two results steer the hints: info.enStatus is the port's own error, 0 when it has none, and
// status is what the library call returned. The list may come back empty.
std::vector<std::string> ProbeHints(const std::string& port, int baud, const QX_SERIAL_DEVICE_INFO& info,
                                    QX_SERIAL_STATUS status) {
    std::vector<std::string> hints;
    switch (info.enStatus) {
    case 0:
        // One byte of the field is for the terminating NUL, hence >=: were it 64 bytes, a name of
        // 63 characters would fit and one of 64 would not. Further hints may follow this one.
        if (port.size() >= sizeof info.strPortName) {
            const NetworkName net = ParseNetworkName(port);
            const std::string instead = net.valid ? "use the server's address, or a shorter name for it."
                                        : port.compare(0, 4, "sim:") == 0 ? "use a shorter NAME, or fewer options."
                                                                          : os::LongPortNameHint();
            hints.push_back("The port name is longer than " + std::to_string(sizeof info.strPortName - 1) +
                            " characters: " + instead);
        }
        if (const NetworkName net = ParseNetworkName(port); net.prefixed && !net.valid) break;
        for (const std::string& hint : NetworkFlushHints(ParseNetworkName(port), status)) hints.push_back(hint);
        // Tested before the network and fixed-rate branches, so an automatic search gets this
        // advice on network ports too, and the last branch can print baud as a real rate.
        if (status == QX_SERIAL_E_NO_RESPONSE && baud == kBaudAuto) {
            hints.push_back("The port opened, but no camera answered at any of " + SearchRatesText() +
                            " bit/s: check the cable and the power, or give the rate with --baud N.");
        } else if (status == QX_SERIAL_E_NO_RESPONSE && ParseNetworkName(port).valid) {
            // A server line with more than one client (ser2net's
            // max-connections) sends every client the camera's answers to
            // all of them: an answer to another client's request is no
            // answer to this one.
            hints.push_back(
                "The server took the connection, but no answer to this request came back. If another client "
                "uses the same server line (ser2net's max-connections above 1), the camera may have answered "
                "its request instead: the answers of both reach both, and mix. Stop the other client, or give "
                "each its own line.");
            if (ParseNetworkName(port).scheme == "tcp")
                hints.push_back(
                    "Otherwise check the rate: on a tcp:// port the line's rate is the server's setting "
                    "(ser2net's configuration), not --baud; it must be the camera's. Check also the cable from "
                    "the server to the camera.");
            else
                hints.push_back("Otherwise check the rate (--baud) and the cable from the server to the camera.");
        } else if (status == QX_SERIAL_E_NO_RESPONSE) {
            // Lists the other rates to try: with baud 19200 it becomes "9600, 38400, 57600,
            // 115200, 230400", and a rate outside the list leaves all six. This list is kept apart
            // from the one behind SearchRatesText(), so a new rate must be added here by hand.
            std::string others;
            for (int rate : {9600, 19200, 38400, 57600, 115200, 230400})
                if (rate != baud) others += (others.empty() ? "" : ", ") + std::to_string(rate);
            hints.push_back("The port opened, but no camera answered at " + std::to_string(baud) +
                            " bit/s. If its rate was changed, try --baud with one of " + others + ".");
        }
        break;
    // The port itself failed, so at most one hint is given. Network and sim: names are sorted out
    // first because CheckPortPath examines a local path, which they are not.
    default:
        if (const NetworkName net = ParseNetworkName(port); net.prefixed && !net.valid) {
            // DescribeStatusOn's sentence says what is wrong with the name.
            break;
        } else if (net.valid) {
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
