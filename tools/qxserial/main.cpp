// qxserial: the field engineer's command line to a camera on a serial port.
// This file reads the command line, checks which options apply to the
// command, prints the help and starts the command. What each option is and
// does stands in kOptions, what each command takes in kCommands; the
// checking and the help are built from these two tables, so a new option or
// command is a row in them.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {

namespace {

// ---- Options.

// One option: how it is written, what it does with its value, and its help.
struct Option {
    const char* name;       // "--baud"
    const char* shortName;  // "-h", or null
    const char* value;      // the value's placeholder ("N"); null for a switch
    const char* usage;      // the option in a usage line when not "name value": "--type int|float|bool|string"
    bool everyCommand;      // every command takes it
    // Stores the option in *options; false, with a sentence in *error, when
    // the value is not one the option takes. value is empty for a switch.
    bool (*take)(const std::string& value, Options* options, std::string* error);
    const char* help;  // its help, or null to leave it out; a line break continues under the first line
};
using TakeFunction = decltype(Option::take);

// An option with a value ("--baud N" or "--baud=N") that some commands take.
constexpr Option ValueOption(const char* name, const char* value, const char* usage, TakeFunction take,
                             const char* help) {
    return Option{name, nullptr, value, usage, false, take, help};
}
// A switch: everyCommand when every command takes it.
constexpr Option SwitchOption(const char* name, const char* shortName, bool everyCommand, TakeFunction take,
                              const char* help) {
    return Option{name, shortName, nullptr, nullptr, everyCommand, take, help};
}

bool ParseType(const std::string& text, ValueType* type) {
    const struct {
        const char* name;
        ValueType type;
    } kTypes[] = {{"int", ValueType::kInt},
                  {"float", ValueType::kFloat},
                  {"bool", ValueType::kBool},
                  {"string", ValueType::kString},
                  // The recorder and the profiles call the type text.
                  {"text", ValueType::kString}};
    for (const auto& t : kTypes) {
        if (text == t.name) {
            *type = t.type;
            return true;
        }
    }
    return false;
}

bool TakeBaud(const std::string& value, Options* options, std::string* error) {
    if (value == "auto") {
        options->baud = kBaudAuto;
        return true;
    }
    if (ParsePositiveInt(value, &options->baud)) return true;
    *error = "--baud needs a positive number of bit/s or auto, not '" + value + "'";
    return false;
}

// Seconds as a decimal number above 0 and up to a day: "5", "0.5".
bool TakeTimeout(const std::string& value, Options* options, std::string* error) {
    float seconds = 0.0f;
    if (ParseFloatText(value, &seconds) && seconds > 0.0f && seconds <= 86400.0f) {
        options->timeoutMs = static_cast<int>(seconds * 1000.0f + 0.5f);
        if (options->timeoutMs < 1) options->timeoutMs = 1;
        options->timeoutText = value;
        return true;
    }
    *error = "--timeout needs a number of seconds above 0 and up to 86400, not '" + value + "'";
    return false;
}

bool TakeType(const std::string& value, Options* options, std::string* error) {
    if (ParseType(value, &options->type)) return true;
    *error = "--type must be int, float, bool or string, not '" + value + "'";
    return false;
}

// The switches: each sets its flag.
template <bool Options::*flag>
bool TakeSwitch(const std::string&, Options* options, std::string*) {
    options->*flag = true;
    return true;
}

// The options with a text value: each stores it; an empty one is refused.
template <std::string Options::*field>
bool TakeText(const std::string& value, Options* options, std::string* error) {
    if (value.empty()) {
        *error = "an option's value is empty";
        return false;
    }
    options->*field = value;
    return true;
}

const Option kBaud = ValueOption("--baud", "N", nullptr, TakeBaud,
                                 "the camera's current rate in bit/s (default 115200);\n"
                                 "--baud auto tries 115200, 57600, 38400, 19200 and 9600 in turn");
const Option kType = ValueOption("--type", "T", "--type int|float|bool|string", TakeType,
                                 "the type of KEY's value: int, float, bool or string (default string;\n"
                                 "text is another name for string)");
const Option kTimeout = ValueOption("--timeout", "SECONDS", nullptr, TakeTimeout,
                                    "give up when the command has not ended after SECONDS (such as 5\n"
                                    "or 0.5): it then fails with exit status 1");
const Option kForce = SwitchOption("--force", nullptr, false, TakeSwitch<&Options::force>,
                                   "switch to a RATE that --baud auto and scan do not look for");
const Option kWrite = SwitchOption("--write", nullptr, false, TakeSwitch<&Options::write>,
                                   "TEXT is a write: collect the answer until '!' CR LF, not '.' CR LF");
const Option kJson = SwitchOption("--json", nullptr, true, TakeSwitch<&Options::json>,
                                  "print one JSON object on standard output instead of text");
const Option kTrace = SwitchOption("--trace", nullptr, true, TakeSwitch<&Options::trace>,
                                   "show the library's debug lines on standard error");
const Option kHelp = SwitchOption("--help", "-h", true, TakeSwitch<&Options::help>, "show help");
const Option kOutput =
    Option{"--output", "-o", "FILE", "-o FILE", false, TakeText<&Options::output>, "the file to write (required)"};
const Option kKeys = ValueOption("--keys", "LIST", "--keys KEY[:TYPE],...", TakeText<&Options::keys>,
                                 "the keys to record, split at commas; TYPE (int, float, bool, text)\n"
                                 "says how the value looks when the value alone cannot tell (0 of an int)");
const Option kKeysFrom = ValueOption("--keys-from", "FILE", nullptr, TakeText<&Options::keysFrom>,
                                     "the keys to record from a file: KEY[:TYPE] split at commas, blanks\n"
                                     "or lines, '#' to the line's end a comment");
const Option kLearnWritable =
    SwitchOption("--learn-writable", nullptr, false, TakeSwitch<&Options::learnWritable>,
                 "write each key back with the value just read (an int key also that value\nplus one, then the value "
                 "read), to learn which writes the camera takes");
const Option kLink = ValueOption("--link", "PATH", nullptr, TakeText<&Options::link>,
                                 "also make PATH a symlink to the pseudo-terminal while the tap runs");
const Option kWatch = SwitchOption("--watch", nullptr, false, TakeSwitch<&Options::watchPorts>,
                                   "keep going: tell each port (list) or camera (scan) as it comes or\n"
                                   "goes, until Ctrl-C or SIGTERM");
const Option kNetwork = SwitchOption("--network", nullptr, false, TakeSwitch<&Options::network>,
                                     "with --watch: also the ports that ser2net advertises on the network\n"
                                     "(multicast DNS), as rfc2217:// or tcp:// names");
// Not in the help: prints the version.
const Option kVersion = SwitchOption("--version", nullptr, true, TakeSwitch<&Options::version>, nullptr);

// Every option, in the order in which the ones that do not apply to a
// command are reported.
const Option* const kOptions[] = {&kBaud,          &kType, &kWrite, &kTimeout, &kForce, &kOutput, &kKeys, &kKeysFrom,
                                  &kLearnWritable, &kLink, &kWatch, &kNetwork, &kJson,  &kTrace,  &kHelp, &kVersion};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// ---- Commands.

// Which PORT a command's help explains.
enum class PortKind {
    kNone,   // the command takes no port
    kAny,    // a local, network or virtual port
    kLocal,  // a local serial port only
    kSim,    // the virtual camera only
};

struct Command {
    const char* name;
    const char* args;  // the usage line's arguments: "PORT KEY"
    PortKind port;
    std::vector<const Option*> options;  // the options it takes beyond every command's, in the usage line's order
    int (*run)(const Invocation&);
    const char* summary;  // one line for the global help
    const char* help;     // the command's own help, after the usage line
};

const std::vector<Command> kCommands = {
    {"list",
     "",
     PortKind::kNone,
     {&kWatch},
     RunList,
     "list the serial ports of this machine; --watch: as they come and go",
     os::ListHelp()},
    {"scan",
     "[PORT...]",
     PortKind::kAny,
     {&kWatch, &kNetwork},
     RunScan,
     "find the cameras on every port, at every usual rate; --watch: as they appear",
     "Asks every port that 'qxserial list' shows (or the PORTs given) at 115200, 57600, 38400,\n"
     "19200 and 9600 bit/s, in that order, all ports at once, and prints each camera with its port,\n"
     "rate, model and serial number the moment it is found (with --json one object a line, then the\n"
     "summary). A port where nothing answers within about 150 ms at a rate moves on to the next, so\n"
     "a port without a camera takes about a second; on a terminal, standard error shows the progress.\n"
     "Exit status 0 when at least one camera was found, 1 when none.\n"
     "With --watch (and no PORT) it asks the ports there now and then each port that arrives, prints\n"
     "each one's camera or that it has none the same way, and \"gone\" when a camera's port departs,\n"
     "until Ctrl-C or SIGTERM (exit status 0). --network adds the ports that ser2net advertises on\n"
     "the network by multicast DNS, each as it appears and goes.\n"},
    {"probe",
     "PORT",
     PortKind::kAny,
     {&kBaud, &kTimeout},
     RunProbe,
     "identify the camera on PORT",
     "Checks PORT and asks the camera for its model, vendor, version, manufacturer info and serial\n"
     "number at the baud rate given (default 115200). --baud auto first looks for an answer at each\n"
     "usual rate, as scan does, and asks at the rate where one came: a port without a camera takes\n"
     "about a second.\n"},
    {"get",
     "PORT KEY",
     PortKind::kAny,
     {&kType, &kBaud, &kTimeout},
     RunGet,
     "read a key",
     "Probes PORT, opens the camera and reads KEY as the type given (default string). Keys include\n"
     "Width, Height, OffsetX (int), ExposureTime, Gain, DeviceTemperature (float), TriggerMode (bool),\n"
     "PixelFormat, DeviceUserID and the identification keys such as DeviceSerialNumber (string).\n"
     "Keys are case-sensitive.\n"},
    {"set",
     "PORT KEY VALUE",
     PortKind::kAny,
     {&kType, &kBaud, &kTimeout},
     RunSet,
     "write a key",
     "Probes PORT, opens the camera and writes VALUE to KEY as the type given (default string: the\n"
     "text as typed). int takes decimal or 0x hexadecimal, float a decimal number, bool 1/0, true/false,\n"
     "on/off or yes/no. The camera refuses unknown and read-only keys and values out of range.\n"},
    {"raw",
     "PORT TEXT",
     PortKind::kAny,
     {&kWrite, &kBaud, &kTimeout},
     RunRaw,
     "send TEXT as is and print the answer",
     "Sends TEXT to the camera unchanged and prints the answer with its control characters made\n"
     "visible. TEXT takes C escapes: \\r \\n \\t \\0 \\\\ \\xHH and octal \\ooo; end a command with \\r\n"
     "(quote TEXT for the shell: 'r Width\\r'). Without --write the answer is collected until it ends\n"
     "in '.' CR LF (reads: r KEY); with --write until '!' CR LF (writes, w KEY VALUE, and anything\n"
     "answered with OK! or Failed!).\n"},
    {"baud",
     "PORT RATE",
     PortKind::kAny,
     {&kBaud, &kForce},
     RunBaud,
     "switch the camera to RATE bit/s",
     "Probes PORT at --baud (the camera's current rate, default 115200), opens it, tells the camera\n"
     "to use RATE from now on and closes. Reach the camera with --baud RATE afterwards. RATE is one\n"
     "of 115200, 57600, 38400, 19200 and 9600, the rates --baud auto and scan find a camera at;\n"
     "another takes --force. A tcp:// port cannot switch: its server sets the line's rate (use the\n"
     "server's rfc2217:// port).\n"},
    {"watch",
     "PORT",
     PortKind::kAny,
     {&kBaud},
     RunWatch,
     "report every loss of the camera until Ctrl-C",
     "Opens the camera and prints a timestamped line for every loss notification of the library\n"
     "(the camera unplugged, switched off or replaced). After a loss it tries to reopen PORT once a\n"
     "second and says how each attempt went. Ctrl-C stops it, and so do SIGTERM on POSIX systems and\n"
     "Ctrl-Break or closing the console on Windows. With --json it prints one object per event, one\n"
     "per line.\n"},
    {"demo",
     "[sim:PORT]",
     PortKind::kSim,
     {&kBaud},
     RunDemo,
     "a tour of the library on the virtual camera",
     "Runs on the virtual camera (default sim:demo?serial=QXDEMO01&unplug_after_ms=3000): probes it,\n"
     "prints its identification, reads, writes and reads back Width (int), ExposureTime (float),\n"
     "TriggerMode (bool) and DeviceUserID (string), shows a refused request, then waits a bounded\n"
     "time for the camera's timed unplug and prints the loss notification.\n"},
    {"record",
     "PORT",
     PortKind::kAny,
     {&kOutput, &kKeys, &kKeysFrom, &kLearnWritable, &kBaud},
     RunRecord,
     "write the camera down as a profile the virtual camera replays",
     "Probes PORT and reads the identity keys and a list of keys (default: common feature names such\n"
     "as Width, Height, OffsetX, PixelFormat, ExposureTime, Gain, TriggerMode, DeviceUserID and\n"
     "DeviceTemperature), each with a raw transaction, and writes FILE: each key's exact answer or\n"
     "refusal, its value's type, and the rate it answered at. On a local port it then reads the keys\n"
     "again with the port opened directly, to time every byte: the camera's delay before answering,\n"
     "the line's pace, answers in pieces and a pause after the echo; a short table shows the model,\n"
     "the file keeps the raw figures. Nothing is written to the camera unless --learn-writable is\n"
     "given. Replay the file with sim:NAME?profile=FILE or qxserial-sim --profile FILE.\n"},
    {"tap",
     "PORT",
     PortKind::kLocal,
     {&kOutput, &kLink, &kBaud},
     RunTap,
     "log an application's session with the camera to a transcript (Linux)",
     "Puts a pseudo-terminal in front of the local port PORT and prints its path as the first line:\n"
     "give that path to the application instead of PORT. Every byte is passed on both ways (the\n"
     "port follows the rate the application sets; --baud is the rate until then) and every exchange\n"
     "is logged with the time of each piece of its answer. Ctrl-C, SIGTERM or the port closing ends\n"
     "the tap and writes FILE, which qxserial-sim --transcript FILE replays. On Windows the command\n"
     "is not available: it would need a virtual port pair.\n"},
};

const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

bool Takes(const Command& command, const Option* option) {
    if (option->everyCommand) return true;
    for (const Option* o : command.options)
        if (o == option) return true;
    return false;
}

// ---- Help.

// After os::PortHelp(), which names the serial ports of this system.
const char kNetworkPortHelp[] =
    "a network port\n"
    "tcp://HOST:PORT (the line over plain TCP, as ser2net's raw accepter serves it; pySerial's\n"
    "socket://HOST:PORT is the same) or rfc2217://HOST:PORT (Telnet with the COM port control option,\n"
    "which can change the line's rate), HOST being a name, an IPv4 address or an IPv6 address in\n"
    "brackets, or the virtual camera\n";
const char kSimPortHelp[] =
    "sim:NAME[?opt=v&...] with the options serial=SN, baud=N (the camera's rate), latency_ms=N,\n"
    "pieces=N, silent=0|1, pace=0|1, pause_ms=N (a pause after the echo, as a camera executing the\n"
    "command), trickle_ms=N (one answer byte every N ms) and unplug_after_ms=N.\n";
const char kExitHelp[] =
    "Exit status: 0 done, 1 failed (the message names the status code and what to check),\n"
    "2 wrong command line.\n";

std::string PortHelp(PortKind kind) {
    switch (kind) {
    case PortKind::kNone:
        return "";
    case PortKind::kAny:
        return std::string(os::PortHelp()) + kNetworkPortHelp + kSimPortHelp + "\n";
    case PortKind::kLocal:
        return std::string(os::LocalPortHelp()) + "\n";
    case PortKind::kSim:
        return std::string("The camera is the virtual camera\n") + kSimPortHelp + "\n";
    }
    return "";
}

// The column where an option's help starts, in every line of it.
constexpr size_t kHelpColumn = 14;

// "  --baud N    the camera's ...", its further lines under the first; a
// label too long for the column has its help start on the next line.
std::string OptionLines(const Option& o) {
    std::string label = o.name;
    if (o.value != nullptr) label += std::string(" ") + o.value;
    if (o.shortName != nullptr) label += std::string(", ") + o.shortName;
    std::string out = "  " + label;
    if (out.size() + 2 <= kHelpColumn)
        out.append(kHelpColumn - out.size(), ' ');
    else
        out += "\n" + std::string(kHelpColumn, ' ');
    for (const char* c = o.help; *c != '\0'; ++c) {
        out += *c;
        if (*c == '\n') out.append(kHelpColumn, ' ');
    }
    return out + "\n";
}

// The Options: block for the given options and those every command takes.
std::string OptionsHelp(const std::vector<const Option*>& own) {
    std::string out = "Options:\n";
    for (const Option* o : own) out += OptionLines(*o);
    for (const Option* o : kOptions)
        if (o->everyCommand && o->help != nullptr) out += OptionLines(*o);
    return out;
}

std::string UsageLine(const Command& c) {
    std::string line = std::string("qxserial ") + c.name;
    if (*c.args != '\0') line += std::string(" ") + c.args;
    for (const Option* o : c.options) {
        std::string usage = o->name;
        if (o->usage != nullptr)
            usage = o->usage;
        else if (o->value != nullptr)
            usage += std::string(" ") + o->value;
        line += " [" + usage + "]";
    }
    return line;
}

void PrintGlobalHelp() {
    std::printf(
        "Usage: qxserial [--json] [--trace] [--baud N] COMMAND [ARGS]\n\n"
        "Controls a camera on a serial port through the QxSerialCtrl library.\n\nCommands:\n");
    for (const Command& c : kCommands) {
        const std::string head = std::string(c.name) + " " + c.args;
        std::printf("  %-22s %s\n", head.c_str(), c.summary);
    }
    std::printf("  %-22s %s\n\n", "help [COMMAND]", "this text, or the help of one command");
    std::printf("%s%s\n%s\nRun 'qxserial COMMAND --help' for the help of one command.\n",
                PortHelp(PortKind::kAny).c_str(), OptionsHelp({&kBaud}).c_str(), kExitHelp);
}

void PrintCommandHelp(const Command& c) {
    std::printf("Usage: %s\n\n%s\n%s%s\n%s", UsageLine(c).c_str(), c.help, PortHelp(c.port).c_str(),
                OptionsHelp(c.options).c_str(), kExitHelp);
}

// ---- Reading the command line.

// What the command line says, before it is checked against the command.
struct CommandLine {
    Invocation inv;
    bool given[kOptionCount] = {};  // the options of kOptions that appear
    std::string error;              // the first thing wrong with it, or empty
};

// "-5" and "-2.5" are values for set, not options.
bool LooksNumeric(const std::string& arg) {
    int32_t i = 0;
    return ParseInt32(arg, &i) || IsFloatText(arg);
}

// The option of kOptions that arg is ("--baud", "--baud=N", "-h"), or
// kOptionCount; *inlineValue is what follows the '='.
size_t FindOption(const std::string& arg, bool* hasInlineValue, std::string* inlineValue) {
    for (size_t i = 0; i < kOptionCount; ++i) {
        const Option& o = *kOptions[i];
        *hasInlineValue = false;
        if (arg == o.name || (o.shortName != nullptr && arg == o.shortName)) return i;
        const std::string prefix = std::string(o.name) + "=";
        if (o.value != nullptr && arg.compare(0, prefix.size(), prefix) == 0) {
            *hasInlineValue = true;
            *inlineValue = arg.substr(prefix.size());
            return i;
        }
    }
    return kOptionCount;
}

// Reads argv into the command, its arguments and its options. Every option
// is read wherever it stands; the first mistake is kept in error.
CommandLine ReadCommandLine(int argc, char** argv) {
    CommandLine line;
    Invocation& inv = line.inv;
    auto fail = [&](const std::string& why) {
        if (line.error.empty()) line.error = why;
    };
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-" || LooksNumeric(arg)) {
            if (inv.command.empty())
                inv.command = arg;
            else
                inv.args.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        bool hasInlineValue = false;
        std::string value;
        const size_t at = FindOption(arg, &hasInlineValue, &value);
        if (at == kOptionCount) {
            fail("unknown option '" + arg + "'");
            continue;
        }
        const Option& o = *kOptions[at];
        line.given[at] = true;
        if (o.value != nullptr && !hasInlineValue) {
            if (i + 1 >= argc) {
                fail(std::string(o.name) + " needs a value");
                continue;
            }
            value = argv[++i];
        }
        std::string why;
        if (!o.take(value, &inv.options, &why)) fail(why);
    }
    // "help COMMAND" is "COMMAND --help".
    if (inv.command == "help") {
        inv.options.help = true;
        inv.command = inv.args.empty() ? "" : inv.args[0];
        inv.args.clear();
    }
    return line;
}

// ---- Checking it against the command.

// " (did you mean 'probe'?)" for a command name one or two letters away
// from one of kCommands; empty when none is that close.
std::string CommandSuggestion(const std::string& name) {
    const Command* best = nullptr;
    size_t bestDistance = 3;
    for (const Command& c : kCommands) {
        const size_t distance = EditDistance(name, c.name);
        if (distance < bestDistance && distance < std::string(c.name).size()) {
            best = &c;
            bestDistance = distance;
        }
    }
    return best == nullptr ? "" : std::string(" (did you mean '") + best->name + "'?)";
}

// The port names of the command line as the library takes them: pySerial's
// socket://HOST:PORT is tcp://HOST:PORT.
void TakePortNames(const Command& command, Invocation* inv) {
    if (command.port != PortKind::kAny) return;
    // scan takes any number of ports; every other command one, first.
    const size_t ports = std::string(command.args) == "[PORT...]" ? inv->args.size() : 1;
    for (size_t i = 0; i < ports && i < inv->args.size(); ++i) inv->args[i] = LibraryPortName(inv->args[i]);
}

// The first option given that the command does not take, or empty.
std::string OptionThatDoesNotApply(const CommandLine& line, const Command& command) {
    for (size_t i = 0; i < kOptionCount; ++i)
        if (line.given[i] && !Takes(command, kOptions[i]))
            return std::string(kOptions[i]->name) + " does not apply to " + command.name;
    return "";
}

int Main(int argc, char** argv) {
    int exitCode = 0;
    if (os::RunAgainForTrace(argc, argv, &exitCode)) return exitCode;

    CommandLine line = ReadCommandLine(argc, argv);
    Invocation& inv = line.inv;
    const Command* command = FindCommand(inv.command);
    if (command == nullptr && !inv.command.empty()) {
        line.error = "unknown command '" + inv.command + "'" + CommandSuggestion(inv.command);
        inv.command.clear();
    }
    if (inv.options.version && line.error.empty()) {
        std::printf("qxserial %d.%d.%d (QxSerialCtrl interface 0x%08X)\n", QX_SERIAL_VERSION_MAJOR,
                    QX_SERIAL_VERSION_MINOR, QX_SERIAL_VERSION_PATCH, QX_SERIAL_VERSION);
        return kExitOk;
    }
    // Help wins over a mistake in the rest of a command's line.
    if (inv.options.help && (line.error.empty() || command != nullptr)) {
        if (command != nullptr)
            PrintCommandHelp(*command);
        else
            PrintGlobalHelp();
        return kExitOk;
    }
    if (!line.error.empty()) return ReportUsage(inv, line.error);
    if (command == nullptr) return ReportUsage(inv, "no command given");
    const std::string notApplying = OptionThatDoesNotApply(line, *command);
    if (!notApplying.empty()) return ReportUsage(inv, notApplying);
    TakePortNames(*command, &inv);
    Deadline deadline(inv);
    return command->run(inv);
}

}  // namespace

}  // namespace qxcli

int main(int argc, char** argv) { return qxcli::Main(argc, argv); }
