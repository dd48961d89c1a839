// qxserial: the field engineer's command line to a camera on a serial port.
// This file reads the command line, prints the help and starts a command.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {

namespace {

// Options beyond --json, --trace and --help, which every command takes.
enum : unsigned { kOptBaud = 1u, kOptType = 2u, kOptWrite = 4u };

struct Command {
    const char* name;
    unsigned options;
    int (*run)(const Invocation&);
    const char* synopsis;  // after "qxserial NAME"
    const char* summary;   // one line for the global help
    const char* help;      // the command's own help, after the usage line
};

const Command kCommands[] = {
    {"list", 0, RunList, "", "list the serial ports of this machine that can be opened", os::ListHelp()},
    {"scan", 0, RunScan, "[PORT...]", "find the cameras on every port, at every usual rate",
     "Probes every port that 'qxserial list' shows (or the PORTs given) at 115200, 57600, 38400,\n"
     "19200 and 9600 bit/s, in that order, all ports at once, and prints each camera found with its\n"
     "port, rate, model and serial number. A port without a camera takes about 7 s per rate, so the\n"
     "scan ends within about 40 s; a probe still running after 60 s is stopped and reported.\n"
     "Exit status 0 when at least one camera was found, 1 when none.\n"},
    {"probe", kOptBaud, RunProbe, "PORT [--baud N]", "identify the camera on PORT",
     "Checks PORT and asks the camera for its model, vendor, version, manufacturer info and serial\n"
     "number at the baud rate given (default 115200; --baud auto tries the usual rates in turn).\n"},
    {"get", kOptBaud | kOptType, RunGet, "PORT KEY [--type int|float|bool|string] [--baud N]", "read a key",
     "Probes PORT, opens the camera and reads KEY as the type given (default string). Keys include\n"
     "Width, Height, OffsetX (int), ExposureTime, Gain, DeviceTemperature (float), TriggerMode (bool),\n"
     "PixelFormat, DeviceUserID and the identification keys such as DeviceSerialNumber (string).\n"
     "Keys are case-sensitive.\n"},
    {"set", kOptBaud | kOptType, RunSet, "PORT KEY VALUE [--type int|float|bool|string] [--baud N]", "write a key",
     "Probes PORT, opens the camera and writes VALUE to KEY as the type given (default string: the\n"
     "text as typed). int takes decimal or 0x hexadecimal, float a decimal number, bool 1/0, true/false,\n"
     "on/off or yes/no. The camera refuses unknown and read-only keys and values out of range.\n"},
    {"raw", kOptBaud | kOptWrite, RunRaw, "PORT TEXT [--write] [--baud N]", "send TEXT as is and print the answer",
     "Sends TEXT to the camera unchanged and prints the answer with its control characters made\n"
     "visible. TEXT takes C escapes: \\r \\n \\t \\0 \\\\ \\xHH and octal \\ooo; end a command with \\r\n"
     "(quote TEXT for the shell: 'r Width\\r'). Without --write the answer is collected until it ends\n"
     "in '.' CR LF (reads: r KEY); with --write until '!' CR LF (writes, w KEY VALUE, and anything\n"
     "answered with OK! or Failed!).\n"},
    {"baud", kOptBaud, RunBaud, "PORT RATE [--baud N]", "switch the camera to RATE bit/s",
     "Probes PORT at --baud (the camera's current rate, default 115200), opens it, tells the camera\n"
     "to use RATE from now on and closes. Reach the camera with --baud RATE afterwards.\n"},
    {"watch", kOptBaud, RunWatch, "PORT [--baud N]", "report every loss of the camera until Ctrl-C",
     "Opens the camera and prints a timestamped line for every loss notification of the library\n"
     "(the camera unplugged, switched off or replaced). After a loss it tries to reopen PORT once a\n"
     "second and says how each attempt went. Ctrl-C stops it, and so do SIGTERM on POSIX systems and\n"
     "Ctrl-Break or closing the console on Windows. With --json it prints one object per event, one\n"
     "per line.\n"},
    {"demo", kOptBaud, RunDemo, "[sim:PORT]", "a tour of the library on the virtual camera",
     "Runs on the virtual camera (default sim:demo?serial=QXDEMO01&unplug_after_ms=3000): probes it,\n"
     "prints its identification, reads, writes and reads back Width (int), ExposureTime (float),\n"
     "TriggerMode (bool) and DeviceUserID (string), shows a refused request, then waits a bounded\n"
     "time for the camera's timed unplug and prints the loss notification.\n"},
};

const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// After os::PortHelp(), which names the serial ports of this system.
const char kCommonHelp[] =
    "a network port\n"
    "tcp://HOST:PORT (the line over plain TCP, as ser2net's raw accepter serves it) or\n"
    "rfc2217://HOST:PORT (Telnet with the COM port control option, which can change the line's rate),\n"
    "HOST being a name, an IPv4 address or an IPv6 address in brackets, or the virtual camera\n"
    "sim:NAME[?opt=v&...] with the options serial=SN, baud=N (the camera's rate), latency_ms=N,\n"
    "pieces=N, silent=0|1, pace=0|1 and unplug_after_ms=N.\n"
    "\n"
    "Options:\n"
    "  --baud N    the camera's current rate in bit/s (default 115200), for every command that opens;\n"
    "              --baud auto tries 115200, 57600, 38400, 19200 and 9600 in turn\n"
    "  --json      print one JSON object on standard output instead of text\n"
    "  --trace     show the library's debug lines on standard error\n"
    "  --help, -h  show help\n"
    "\n"
    "Exit status: 0 done, 1 failed (the message names the status code and what to check),\n"
    "2 wrong command line.\n";

void PrintGlobalHelp() {
    std::printf(
        "Usage: qxserial [--json] [--trace] [--baud N] COMMAND [ARGS]\n\n"
        "Controls a camera on a serial port through the QxSerialCtrl library.\n\nCommands:\n");
    for (const Command& c : kCommands) {
        const std::string head = std::string(c.name) + " " + c.synopsis;
        const std::string shortHead = head.substr(0, head.find(" [--"));
        std::printf("  %-22s %s\n", shortHead.c_str(), c.summary);
    }
    std::printf("  %-22s %s\n\n", "help [COMMAND]", "this text, or the help of one command");
    std::printf("%s%s\nRun 'qxserial COMMAND --help' for the help of one command.\n", os::PortHelp(), kCommonHelp);
}

void PrintCommandHelp(const Command& c) {
    std::printf("Usage: qxserial %s %s\n\n%s\n%s%s", c.name, c.synopsis, c.help, os::PortHelp(), kCommonHelp);
}

// "-5" and "-2.5" are values for set, not options.
bool LooksNumeric(const std::string& arg) {
    int32_t i = 0;
    return ParseInt32(arg, &i) || IsFloatText(arg);
}

bool ParseType(const std::string& text, ValueType* type) {
    const struct {
        const char* name;
        ValueType type;
    } kTypes[] = {{"int", ValueType::kInt},
                  {"float", ValueType::kFloat},
                  {"bool", ValueType::kBool},
                  {"string", ValueType::kString}};
    for (const auto& t : kTypes) {
        if (text == t.name) {
            *type = t.type;
            return true;
        }
    }
    return false;
}

int Main(int argc, char** argv) {
    int exitCode = 0;
    if (os::RunInternal(argc, argv, &exitCode) || os::RunAgainForTrace(argc, argv, &exitCode)) return exitCode;

    Invocation inv;
    unsigned given = 0;  // kOpt* bits seen
    std::string error;
    bool version = false, optionsEnded = false;
    auto takeValue = [&](int* i, const std::string& arg, const char* name, std::string* value) {
        const std::string prefix = std::string(name) + "=";
        if (arg.compare(0, prefix.size(), prefix) == 0) {
            *value = arg.substr(prefix.size());
            return true;
        }
        if (*i + 1 >= argc) {
            if (error.empty()) error = std::string(name) + " needs a value";
            return false;
        }
        *value = argv[++*i];
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-" || LooksNumeric(arg)) {
            if (inv.command.empty())
                inv.command = arg;
            else
                inv.args.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--json") {
            inv.options.json = true;
        } else if (arg == "--trace") {
            inv.options.trace = true;
        } else if (arg == "--help" || arg == "-h") {
            inv.options.help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (arg == "--write") {
            inv.options.write = true;
            given |= kOptWrite;
        } else if (arg == "--baud" || arg.compare(0, 7, "--baud=") == 0) {
            given |= kOptBaud;
            if (takeValue(&i, arg, "--baud", &value)) {
                if (value == "auto")
                    inv.options.baud = kBaudAuto;
                else if (!ParsePositiveInt(value, &inv.options.baud) && error.empty())
                    error = "--baud needs a positive number of bit/s or auto, not '" + value + "'";
            }
        } else if (arg == "--type" || arg.compare(0, 7, "--type=") == 0) {
            given |= kOptType;
            if (takeValue(&i, arg, "--type", &value) && !ParseType(value, &inv.options.type) && error.empty())
                error = "--type must be int, float, bool or string, not '" + value + "'";
        } else if (error.empty()) {
            error = "unknown option '" + arg + "'";
        }
    }

    // "help COMMAND" is "COMMAND --help".
    if (inv.command == "help") {
        inv.options.help = true;
        inv.command = inv.args.empty() ? "" : inv.args[0];
        inv.args.clear();
    }
    const Command* command = FindCommand(inv.command);
    if (command == nullptr && !inv.command.empty()) {
        error = "unknown command '" + inv.command + "'";
        inv.command.clear();
    }

    if (version && error.empty()) {
        std::printf("qxserial %d.%d.%d (QxSerialCtrl interface 0x%08X)\n", QX_SERIAL_VERSION_MAJOR,
                    QX_SERIAL_VERSION_MINOR, QX_SERIAL_VERSION_PATCH, QX_SERIAL_VERSION);
        return kExitOk;
    }
    if (inv.options.help && (error.empty() || command != nullptr)) {
        if (command != nullptr)
            PrintCommandHelp(*command);
        else
            PrintGlobalHelp();
        return kExitOk;
    }
    if (!error.empty()) return ReportUsage(inv, error);
    if (command == nullptr) return ReportUsage(inv, "no command given");

    const struct {
        unsigned bit;
        const char* name;
    } kOptionNames[] = {{kOptBaud, "--baud"}, {kOptType, "--type"}, {kOptWrite, "--write"}};
    for (const auto& o : kOptionNames)
        if ((given & o.bit) && !(command->options & o.bit))
            return ReportUsage(inv, std::string(o.name) + " does not apply to " + command->name);
    return command->run(inv);
}

}  // namespace

}  // namespace qxcli

int main(int argc, char** argv) { return qxcli::Main(argc, argv); }
