// How every command of the tool ends: a success, a failed library call, a
// failure without a status code, or a wrong command line.
#include <cstdio>
#include <string>
#include <vector>

#include "qxserial_cli.h"

namespace qxcli {

namespace {

// Puts the command and the ok flag in front of whatever the command gathered, so the JSON reports
// here share one shape. It returns a new object, which lets the failure paths chain an error
// object onto the result.
JsonObject Envelope(const Invocation& inv, bool ok, const JsonObject& members) {
    JsonObject out;
    out.Str("command", inv.command).Bool("ok", ok);
    return out.Merge(members);
}

// One object takes one line, so a reader can split the output at newlines. The flush hands the
// line over at once even when stdout is a pipe and therefore fully buffered.
void PrintJsonLine(const JsonObject& object) {
    std::printf("%s\n", object.Render().c_str());
    std::fflush(stdout);
}

}  // namespace

JsonObject StatusJson(QX_SERIAL_STATUS status) {
    const StatusText text = DescribeStatus(status);
    JsonObject out;
    out.Int("code", status).Str("hex", text.hex).Str("name", text.name).Str("message", text.sentence);
    return out;
}

// Without --json nothing is printed here: a command must have written its own text before it calls
// this, and only the exit code is left to give.
int ReportSuccess(const Invocation& inv, const JsonObject& members) {
    if (inv.options.json) PrintJsonLine(Envelope(inv, true, members));
    return kExitOk;
}

// With --json the failure goes to stdout as an object with ok false, and function and members are
// part of it. In text mode those two are dropped, and what, the status and the hints go to stderr.
// The exit code is the same either way.
int ReportFailure(const Invocation& inv, const JsonObject& members, const char* function, QX_SERIAL_STATUS status,
                  const std::string& what, const std::vector<std::string>& hints) {
    const StatusText text = DescribeStatus(status);
    if (inv.options.json) {
        JsonObject error = StatusJson(status);
        error.Str("function", function).Str("what", what).StrArr("hints", hints);
        PrintJsonLine(Envelope(inv, false, members).Obj("error", error));
        return kExitFailure;
    }
    // stdout may be buffered while stderr is not, so without this flush the error could appear
    // ahead of text the command printed earlier.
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

// Unlike the failure reports, the JSON branch does not return: the usage text goes to stderr in
// both modes. An empty command means none was recognised, so the text then names the bare tool;
// for scan it reads "Run 'qxserial scan --help' for the usage."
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

JsonObject DeviceJson(const QX_SERIAL_DEVICE_INFO& info) {
    JsonObject out;
    out.Str("DeviceModelName", info.DeviceModelName)
        .Str("DeviceVendorName", info.DeviceVendorName)
        .Str("DeviceVersion", info.DeviceVersion)
        .Str("DeviceManufacturerInfo", info.DeviceManufacturerInfo)
        .Str("DeviceSerialNumber", info.DeviceSerialNumber);
    return out;
}

// The port check in info.enStatus picks the hint; status matters only in case 0, where the port
// itself opened. The result can be empty, for example when the port opened and the failure was
// something other than a missing answer.
std::vector<std::string> ProbeHints(const std::string& port, int baud, const QX_SERIAL_DEVICE_INFO& info,
                                    QX_SERIAL_STATUS status) {
    std::vector<std::string> hints;
    switch (info.enStatus) {
    case 0:
        // The last byte of the array is for the terminating zero, hence >= here and the minus one
        // in the text: an array of 64 bytes would hold a name of 63 characters.
        if (port.size() >= sizeof info.strPortName)
            hints.push_back("The port name is longer than " + std::to_string(sizeof info.strPortName - 1) +
                            " characters: use a shorter name, such as the /dev/ttyUSBn a /dev/serial/by-id link "
                            "leads to.");
        if (status == QX_SERIAL_E_NO_RESPONSE) {
            std::string others;
            // Lists the rates other than the one just tried. The comma goes in only once the list
            // has an entry, so after a try at 9600 it starts with "19200, 38400" and no stray
            // comma.
            for (int rate : {9600, 19200, 38400, 57600, 115200, 230400})
                if (rate != baud) others += (others.empty() ? "" : ", ") + std::to_string(rate);
            hints.push_back("The port opened, but no camera answered at " + std::to_string(baud) +
                            " bit/s. If its rate was changed, try --baud with one of " + others + ".");
        }
        break;
    case 1:
        hints.push_back("The port " + port + " does not exist. Run 'qxserial list' to see the ports of this machine.");
        break;
    case 2:
        hints.push_back("The port " + port +
                        " is busy or access is denied: close other programs that use it, or run as a member of "
                        "the dialout group.");
        break;
    default:
        hints.push_back("The port " + port + " could not be checked: it may not be a serial port.");
        break;
    }
    return hints;
}

}  // namespace qxcli
