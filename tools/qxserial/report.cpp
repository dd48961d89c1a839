// How every command of the tool ends: a success, a failed library call, a
// failure without a status code, a wrong command line, or a --timeout that
// ran out; and what a failed probe says about its port.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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

// ---- Who writes the command's end: the command, or its --timeout.

namespace {

enum class Speaker { kNobody, kCommand, kDeadline };
std::mutex g_speakerMutex;  // guards g_speaker and every Deadline::Watch
std::condition_variable g_speakerChanged;
Speaker g_speaker = Speaker::kNobody;

}  // namespace

struct Deadline::Watch {
    const Invocation* inv = nullptr;
    bool ended = false;  // the command returned: the thread has nothing to wait for
    std::thread thread;
};

void ClaimOutput() {
    std::unique_lock<std::mutex> hold(g_speakerMutex);
    // The deadline's report is being written, and ends the program.
    while (g_speaker == Speaker::kDeadline) g_speakerChanged.wait(hold);
    g_speaker = Speaker::kCommand;
    g_speakerChanged.notify_all();
}

namespace {

// The end of a command whose --timeout ran out: exit status 1.
[[noreturn]] void ReportDeadline(const Invocation& inv) {
    const std::string port = inv.args.empty() ? std::string() : inv.args[0];
    const std::string message =
        "gave up on " + port + " after --timeout " + inv.options.timeoutText + " s: the command had not ended by then";
    const std::string hint =
        "The port or the camera had not answered in that time. Check the cable, the power and the rate (--baud), "
        "or give a longer --timeout.";
    if (inv.options.json) {
        JsonObject members = PortMembers(inv, port);
        members.Float("timeout_s", static_cast<float>(inv.options.timeoutMs) / 1000.0f);
        JsonObject error;
        error.Str("message", message).StrArr("hints", {hint});
        PrintJsonLine(Envelope(inv, false, members).Obj("error", error));
    } else {
        std::fflush(stdout);
        PrintLine(stderr, "qxserial " + inv.command + ": " + message);
        PrintLine(stderr, "  " + hint);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The library may still wait on the line: the process ends around it.
    std::_Exit(kExitFailure);
}

}  // namespace

Deadline::Deadline(const Invocation& inv) {
    if (inv.options.timeoutMs <= 0) return;
    m_watch = new Watch;
    m_watch->inv = &inv;
    m_watch->thread = std::thread([watch = m_watch] {
        std::unique_lock<std::mutex> hold(g_speakerMutex);
        const bool spoken =
            g_speakerChanged.wait_for(hold, std::chrono::milliseconds(watch->inv->options.timeoutMs),
                                      [watch] { return g_speaker != Speaker::kNobody || watch->ended; });
        if (spoken) return;
        g_speaker = Speaker::kDeadline;
        hold.unlock();
        ReportDeadline(*watch->inv);
    });
}

Deadline::~Deadline() {
    if (m_watch == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(g_speakerMutex);
        m_watch->ended = true;
    }
    g_speakerChanged.notify_all();
    m_watch->thread.join();
    delete m_watch;
}

// ---- The ends of a command.

int ReportSuccess(const Invocation& inv, const JsonObject& members) {
    ClaimOutput();
    if (inv.options.json) PrintJsonLine(Envelope(inv, true, members));
    return kExitOk;
}

int ReportFailure(const Invocation& inv, const JsonObject& members, const char* function, QX_SERIAL_STATUS status,
                  const std::string& what, const std::vector<std::string>& hints, const std::string& sentence) {
    ClaimOutput();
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
    PrintLine(stderr, "qxserial " + inv.command + ": " + what + ": " + text.name + " (" + text.hex + ")");
    PrintLine(stderr, "  " + text.sentence);
    for (const std::string& hint : hints) PrintLine(stderr, "  " + hint);
    return kExitFailure;
}

int ReportPlainFailure(const Invocation& inv, const JsonObject& members, const std::string& message) {
    ClaimOutput();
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

int ReportUsage(const Invocation& inv, const std::string& message) {
    ClaimOutput();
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

namespace {

// The longest port name the record holds.
constexpr size_t kMaxPortName = sizeof(QX_SERIAL_DEVICE_INFO::strPortName) - 1;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Decimal digits only, from min to max.
bool WholeNumber(const std::string& text, unsigned long min, unsigned long max) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    return n >= min && n <= max;
}
bool TakesSerial(const std::string& v) {
    if (v.empty() || v.size() > 63) return false;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}
bool TakesRate(const std::string& v) { return WholeNumber(v, 1, 0x7fffffff); }
bool TakesMs(const std::string& v) { return WholeNumber(v, 0, 3600000); }
bool TakesPieces(const std::string& v) { return WholeNumber(v, 1, 64); }
bool TakesSwitch(const std::string& v) { return v == "0" || v == "1"; }
bool TakesFile(const std::string& v) { return !v.empty(); }
bool TakesScale(const std::string& v) {
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789.") != std::string::npos) return false;
    float f = 0.0f;
    return ParseFloatText(v, &f) && f <= 100.0f;
}

// The options of the virtual camera's port name (sim:NAME?opt=v&...), in
// the order the help names them, with the values each takes.
const struct SimOption {
    const char* name;
    const char* value;  // what it takes, for a person
    bool (*takes)(const std::string& value);
} kSimOptions[] = {
    {"serial", "a serial number of 1 to 63 characters, no control characters", TakesSerial},
    {"baud", "the camera's rate in bit/s, above 0", TakesRate},
    {"latency_ms", "0 to 3600000 (milliseconds)", TakesMs},
    {"pieces", "1 to 64", TakesPieces},
    {"silent", "0 or 1", TakesSwitch},
    {"pace", "0 or 1", TakesSwitch},
    {"pause_ms", "0 to 3600000 (milliseconds)", TakesMs},
    {"trickle_ms", "0 to 3600000 (milliseconds)", TakesMs},
    {"unplug_after_ms", "0 to 3600000 (milliseconds)", TakesMs},
    {"profile", "a profile file, as qxserial record writes it", TakesFile},
    {"time_scale", "a factor from 0 to 100", TakesScale},
    {"timing", "0 or 1", TakesSwitch},
};

std::string SimOptionNames() {
    std::string out;
    for (const SimOption& o : kSimOptions) out += (out.empty() ? "" : ", ") + std::string(o.name);
    return out;
}

// Where the library reads a profile: a relative path from the folder
// QXSERIAL_SIM_PROFILE_DIR names, when it is set.
std::string SimProfilePath(const std::string& file) {
    const char* dir = std::getenv("QXSERIAL_SIM_PROFILE_DIR");
    const bool absolute = (!file.empty() && (file[0] == '/' || file[0] == '\\')) ||
                          (file.size() >= 3 && std::isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':' &&
                           (file[2] == '\\' || file[2] == '/'));
    if (absolute || dir == nullptr || dir[0] == '\0') return file;
    std::string path = dir;
    if (path.back() != '/' && path.back() != '\\') path += '/';
    return path + file;
}

// Why the virtual camera of a sim: name could not be made, as the first
// sentence, and what to write instead as *hint; empty when its options all
// look right.
std::string SimNameFault(const std::string& port, std::string* hint) {
    const std::string name = port.substr(4);
    const size_t query = name.find('?');
    const std::string made = "The virtual camera " + port + " could not be made: ";
    if (name.substr(0, query).empty()) {
        *hint = "Write sim:NAME, or sim:NAME?opt=v&... with options (sim:bench?serial=QX7).";
        return made + "it has no NAME.";
    }
    if (query == std::string::npos) return "";
    const std::string options = name.substr(query + 1);
    for (size_t pos = 0; pos <= options.size();) {
        size_t amp = options.find('&', pos);
        if (amp == std::string::npos) amp = options.size();
        const std::string option = options.substr(pos, amp - pos);
        pos = amp + 1;
        const size_t eq = option.find('=');
        if (eq == std::string::npos) {
            *hint = "Write each option as opt=v, the options split at '&': sim:cam?serial=QX7&baud=9600.";
            return made + "its option '" + option + "' has no value.";
        }
        const std::string key = option.substr(0, eq), value = option.substr(eq + 1);
        const SimOption* known = nullptr;
        const SimOption* near = nullptr;
        size_t nearEdits = 3;  // a name one or two letters away was likely meant
        for (const SimOption& o : kSimOptions) {
            if (key == o.name) known = &o;
            const size_t edits = EditDistance(key, o.name);
            if (edits < nearEdits) {
                near = &o;
                nearEdits = edits;
            }
        }
        if (known == nullptr) {
            *hint = (near != nullptr ? "Did you mean " + std::string(near->name) + "? " : std::string()) +
                    "The options are " + SimOptionNames() + ".";
            return made + "it has no option '" + key + "'.";
        }
        if (!known->takes(value)) {
            *hint = "The option " + key + " takes " + known->value + ".";
            return made + "its option " + key + " does not take '" + value + "'.";
        }
        if (key == "profile") {
            const std::string path = SimProfilePath(value);
            FILE* file = std::fopen(path.c_str(), "rb");
            if (file == nullptr) {
                const int error = errno;
                *hint = "Give a profile that qxserial record wrote (a relative path is read from " +
                        std::string(path == value ? "the current folder" : "QXSERIAL_SIM_PROFILE_DIR") + ").";
                return made + "its profile " + path + " cannot be opened (" + std::strerror(error) + ").";
            }
            std::fclose(file);
            *hint = "The library's line on standard error (\"profile refused\") says where the file is wrong.";
            return made + "its profile " + path + " was refused.";
        }
    }
    return "";
}

// For a name that no port has, written the way another program writes port
// names: the sentence that gives this tool's form; empty otherwise.
std::string OtherFormSentence(const std::string& port) {
    const std::string none = "There is no port named " + port + ": ";
    const size_t colon = port.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : Lower(port.substr(0, colon));
    if (scheme == "telnet" && port.compare(colon, 3, "://") == 0) {
        const std::string rest = port.substr(colon + 3);
        return none +
               "a Telnet server that can set the line (RFC 2217, ser2net's telnet(rfc2217) accepter) is "
               "rfc2217://" +
               rest + ", a raw TCP port tcp://" + rest + ".";
    }
    if ((scheme == "tcp" || scheme == "rfc2217" || scheme == "socket") && port.compare(colon, 3, "://") != 0) {
        size_t at = colon + 1;
        while (at < port.size() && port[at] == '/') ++at;
        const std::string meant = (scheme == "rfc2217" ? "rfc2217://" : "tcp://") + port.substr(at);
        return none + "did you mean " + meant + "? A network port is written with two slashes after its scheme.";
    }
    const std::string device = os::DeviceNameSuggestion(port);
    if (!device.empty()) return none + "did you mean " + device + "? A local port is named by its device path.";
    return "";
}

std::string ServerWhere(const NetworkName& net) {
    return (net.host.find(':') != std::string::npos ? "[" + net.host + "]" : net.host) + ":" + net.port;
}

}  // namespace

std::vector<std::string> ProbeHints(const std::string& port, int baud, const QX_SERIAL_DEVICE_INFO& info,
                                    QX_SERIAL_STATUS status) {
    std::vector<std::string> hints;
    const bool tooLong = port.size() > kMaxPortName;
    if (tooLong && (info.enStatus == 0 || status == QX_SERIAL_E_INVALID_PARAM)) {
        // The library refused the name itself: nothing about the port behind
        // it is known.
        const NetworkName net = ParseNetworkName(port);
        const std::string instead = net.valid ? "use the server's address, or a shorter name for it."
                                    : port.compare(0, 4, "sim:") == 0 ? "use a shorter NAME, or fewer options."
                                                                      : os::LongPortNameHint();
        hints.push_back("The port name is longer than " + std::to_string(kMaxPortName) + " characters: " + instead);
        if (status == QX_SERIAL_E_INVALID_PARAM) return hints;
    }
    switch (info.enStatus) {
    case 0:
        if (const NetworkName net = ParseNetworkName(port); net.prefixed && !net.valid) break;
        for (const std::string& hint : NetworkFlushHints(ParseNetworkName(port), status)) hints.push_back(hint);
        if (status == QX_SERIAL_E_NO_RESPONSE && baud == kBaudAuto) {
            hints.push_back("The port opened, but no camera answered at any of " + SearchRatesText() +
                            " bit/s: check the cable and the power, or give the rate with --baud N.");
        } else if (status == QX_SERIAL_E_NO_RESPONSE && ParseNetworkName(port).valid) {
            // A server line with more than one client (ser2net's
            // max-connections) sends every client the camera's answers to
            // all of them: an answer to another client's request is no
            // answer to this one.
            hints.push_back(
                "If another client uses the same server line (ser2net's max-connections above 1), the camera may "
                "have answered its request instead: the answers of both reach both, and mix. Stop the other "
                "client, or give each its own line.");
            if (ParseNetworkName(port).scheme == "tcp")
                hints.push_back(
                    "Otherwise check the rate: on a tcp:// port the line's rate is the server's setting "
                    "(ser2net's configuration), not --baud; it must be the camera's. Check also the cable from "
                    "the server to the camera.");
            else
                hints.push_back("Otherwise check the rate (--baud) and the cable from the server to the camera.");
        } else if (status == QX_SERIAL_E_NO_RESPONSE) {
            std::string others;
            for (int rate : {9600, 19200, 38400, 57600, 115200, 230400})
                if (rate != baud) others += (others.empty() ? "" : ", ") + std::to_string(rate);
            hints.push_back("The port opened, but no camera answered at " + std::to_string(baud) +
                            " bit/s. If its rate was changed, try --baud with one of " + others + ".");
        }
        break;
    default:
        if (const NetworkName net = ParseNetworkName(port); net.prefixed && !net.valid) {
            // DescribeStatusOn's sentence says what is wrong with the name.
            break;
        } else if (net.valid) {
            hints.push_back(NetworkPortCheckHint(net, info.enStatus));
            break;
        }
        if (port.compare(0, 4, "sim:") == 0) {
            std::string hint;
            if (SimNameFault(port, &hint).empty())
                hints.push_back("The virtual camera " + port + " could not be made: check its options.");
            else if (!hint.empty())
                hints.push_back(hint);
            break;
        }
        // A name in another program's form: the sentence gives this tool's.
        if (info.enStatus == 1 && !OtherFormSentence(port).empty()) break;
        hints.push_back(LocalPortHint(port, CheckPortPath(port)));
        break;
    }
    return hints;
}

std::string ProbeSentence(const std::string& port, const QX_SERIAL_DEVICE_INFO& info, QX_SERIAL_STATUS status) {
    const NetworkName net = ParseNetworkName(port);
    // DescribeStatusOn says what is wrong with a malformed network name.
    if (net.prefixed && !net.valid) return "";
    if (port.size() > kMaxPortName && status == QX_SERIAL_E_INVALID_PARAM)
        return "The port name is too long: it has " + std::to_string(port.size()) + " characters, and a port name " +
               "has " + std::to_string(kMaxPortName) + " at most. The library refused it before opening anything.";
    if (info.enStatus == 0 && status == QX_SERIAL_E_NO_RESPONSE && net.valid)
        return "The server at " + ServerWhere(net) +
               " answered, but no camera answered behind it: check that the camera is powered and cabled to the "
               "server's serial port.";
    if (info.enStatus == 0 || status != QX_SERIAL_E_NO_RESOURCE) return "";
    if (port.compare(0, 4, "sim:") == 0) {
        std::string hint;
        return SimNameFault(port, &hint);
    }
    if (info.enStatus == 1 && !net.valid) return OtherFormSentence(port);
    return "";
}

}  // namespace qxcli
