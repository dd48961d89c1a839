// The qxserial command-line tool: what its files share. The tool uses the
// library only through QxSerialCtrl.h.
#ifndef QX_TOOLS_QXSERIAL_CLI_H
#define QX_TOOLS_QXSERIAL_CLI_H

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "QxSerialCtrl.h"

// The companion library's port list (QxSerialFind.h), read by ReadPortEntry.
struct QX_FIND_PORT_LIST;

namespace qxcli {

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the camera, the port or the library failed
constexpr int kExitUsage = 2;    // the command line is wrong

constexpr int kDefaultBaud = 115200;
// --baud auto: search the usual rates, in this order.
constexpr int kBaudAuto = 0;
constexpr int kSearchRates[] = {115200, 57600, 38400, 19200, 9600};

// ---- Text: escapes, numbers, JSON (text.cpp).

// Turns C escapes (\r \n \t \0 \\ \" \' \a \b \e \f \v, \xH or \xHH, octal
// \ooo) into bytes. False, with a sentence in *error, on a malformed escape.
bool ParseEscapes(const std::string& text, std::string* bytes, std::string* error);
// The bytes with CR, LF, TAB, backslash and every byte outside printable
// ASCII written as escapes, so that the whole answer shows on one line.
std::string VisibleEscapes(const std::string& bytes);

// Text that came from outside the tool (port names, keys, values, camera
// answers, the system's error texts), made safe to print on a terminal: CR,
// LF and TAB as \r \n \t, every other control character (C0, DEL, and the
// C1 controls U+0080 to U+009F) and every byte that is not part of
// well-formed UTF-8 as \xHH, one per byte. Everything else, backslashes and
// non-ASCII letters included, is kept, so that ordinary names print as they
// are and a crafted one cannot move the cursor or rewrite a line. Every
// line of plain text output that holds outside text goes through it; the
// JSON output keeps the bytes (JsonQuote escapes them there).
std::string TerminalText(const std::string& bytes);

// Whole-string parsers: no blanks, no trailing characters.
bool ParseInt32(const std::string& text, int32_t* value);
bool ParsePositiveInt(const std::string& text, int* value);
bool ParseBoolText(const std::string& text, bool* value);  // 1/0, true/false, on/off, yes/no
// A finite decimal number (such as 2500.5, -3, 1e3) that fits a float, read
// in the same way under every locale of the host; value may be null.
bool ParseFloatText(const std::string& text, float* value);
bool IsFloatText(const std::string& text);
// The shortest decimal text that reads back as the same float, with a full
// stop as the decimal mark under every locale of the host.
std::string FloatText(float value);
// value with the given number of decimals and a full stop as the decimal mark.
std::string FixedText(double value, int decimals);

// The number of single-letter edits (a letter added, left out or changed,
// or two neighbours swapped) that make a into b: how close a misspelt name
// is to one that was meant.
size_t EditDistance(const std::string& a, const std::string& b);

// Local wall-clock time with milliseconds: "2024-05-01 13:02:03.045".
std::string Timestamp();

// The length of the well-formed UTF-8 sequence at bytes[at] (1 for ASCII),
// or 0 when the bytes there are not UTF-8: a stray continuation byte, an
// overlong form, an encoded UTF-16 surrogate, a code point above U+10FFFF or
// a sequence cut short.
size_t Utf8SequenceLength(const std::string& bytes, size_t at);

// A JSON string literal, quotes included, that loses no byte. Well-formed
// UTF-8 is written as it is; '"', '\\' and control characters (below 0x20,
// and 0x7F) are escaped; every byte that is not part of well-formed UTF-8 is
// written as the lone surrogate \uDC80..\uDCFF (0xDC00 + the byte), as
// Python's "surrogateescape" error handler does, so
// json.loads(text).encode("utf-8", "surrogateescape") gives the bytes back.
std::string JsonQuote(const std::string& bytes);

// A JSON object built member by member, in order; a member set again keeps
// its place and takes the new value.
class JsonObject {
public:
    JsonObject& Str(const std::string& key, const std::string& value);
    JsonObject& Int(const std::string& key, long long value);
    JsonObject& Float(const std::string& key, float value);  // null when not finite
    JsonObject& Bool(const std::string& key, bool value);
    JsonObject& Null(const std::string& key);
    JsonObject& Obj(const std::string& key, const JsonObject& value);
    JsonObject& Arr(const std::string& key, const std::vector<JsonObject>& values);
    JsonObject& StrArr(const std::string& key, const std::vector<std::string>& values);
    JsonObject& IntArr(const std::string& key, const std::vector<long long>& values);
    JsonObject& Merge(const JsonObject& other);  // appends other's members
    std::string Render() const;
    bool Empty() const { return m_members.empty(); }

private:
    JsonObject& Raw(const std::string& key, std::string rendered);
    std::vector<std::pair<std::string, std::string>> m_members;  // key, rendered value
};

// How a status code reads to a person.
struct StatusText {
    std::string name;      // "QX_SERIAL_E_NO_RESPONSE", or "serial port error 2 (No such file or directory)"
    std::string hex;       // "0x80000007"
    std::string sentence;  // what to check
};
StatusText DescribeStatus(QX_SERIAL_STATUS status);

// A network port name: tcp://HOST:PORT (the line's bytes over plain TCP) or
// rfc2217://HOST:PORT (Telnet with the COM port control option). HOST is a
// name, an IPv4 address or an IPv6 address in brackets.
struct NetworkName {
    bool prefixed = false;  // the name starts with tcp:// or rfc2217:// (any case)
    bool valid = false;     // and is well-formed
    std::string scheme;     // "tcp" or "rfc2217"
    std::string host;       // without the brackets of an IPv6 address
    std::string port;
};
// HOST holds no blank or control character, PORT is 1-65535.
NetworkName ParseNetworkName(const std::string& name);
// The name as the library takes it: pySerial's socket://HOST:PORT (any
// case) is tcp://HOST:PORT; every other name is returned as it is.
std::string LibraryPortName(const std::string& name);
// For a name with a network prefix that is not well-formed: what is wrong
// and how such a name is written.
std::string MalformedNetworkNameSentence(const std::string& name);

// For a network port, the sentence that explains one of the error numbers
// the library passes on for network names (the name does not resolve,
// nothing listens, no answer within the connect time, the server dropped
// the connection, the server refuses another client); empty for any other
// status.
std::string NetworkStatusSentence(const NetworkName& net, QX_SERIAL_STATUS status);
// For the errors that leave the Telnet offers in the input of a camera
// behind a raw accepter, how to clear them; empty for any other.
std::vector<std::string> NetworkFlushHints(const NetworkName& net, QX_SERIAL_STATUS status);
// DescribeStatus, worded for the port the status came from: a network
// error is named as one and explained for the server.
StatusText DescribeStatusOn(QX_SERIAL_STATUS status, const std::string& port);
// The hint for EnumDevice's port check of a network port (1: the server
// cannot be reached, 2: it refuses the line now).
std::string NetworkPortCheckHint(const NetworkName& net, int32_t enStatus);

// What EnumDevice's enStatus says about a port, for a person.
const char* PortCheckText(int32_t enStatus);

// ---- Ports of this machine (ports.cpp, through the companion library
// QxSerialFind; the per-system words in posix/ports.cpp and win32/ports.cpp).

// Where to look for serial ports on POSIX systems: the device folder (its
// serial/by-id and serial/by-path folders hold the stable names) and the
// sysfs folder that describes the devices; empty for the library's own
// choice (/dev and /sys, or the folders that QXSERIAL_DEV_DIR and
// QXSERIAL_SYS_DIR name, a test aid). Windows reads the registry and SetupAPI.
struct PortSources {
    std::string devDir;
    std::string sysDir;
};
PortSources DefaultPortSources();

// What the system tells about the hardware behind a port; empty texts where
// it tells nothing.
struct PortHardware {
    std::string bus;       // the subsystem of the port's device: usb-serial, usb, platform, pnp, pci, ...
    std::string driver;    // the port's driver: ftdi_sio, cdc_acm, uart-pl011, serial8250, ...
    bool usb = false;      // the fields below come from a USB device
    std::string vid, pid;  // four hex digits each
    std::string serial, manufacturer, product;
    std::string interfaceNumber;  // "00", as sysfs writes bInterfaceNumber
    std::string interfaceName;    // the interface's own name, when the device gives one
    std::string usbPath;          // the device's place on the buses: "1-1.2" ("Port_#0002.Hub_#0001" on Windows)
    std::string description;      // the name the system shows for the port (Windows' friendly name)
    // The adapter's latency timer in ms (FTDI adapters), -1 where the system
    // tells none.
    int latencyTimerMs = -1;
};

struct PortEntry {
    std::string path;                 // the device as named in the device folder, or where a stable name leads
    std::string name;                 // its kernel name (ttyUSB0), by which sysfs knows it
    std::vector<std::string> byId;    // stable names in serial/by-id that lead to it, sorted
    std::vector<std::string> byPath;  // and in serial/by-path
    int error = 0;                    // 0: it opens; else the errno of the refusal (on Windows: EBUSY)
    PortHardware hardware;
};

// Every serial device that opens and answers tcgetattr, or that exists but
// refuses this user (busy, access denied), sorted by name ("ttyS2" before
// "ttyS10"). The open is non-blocking and changes no setting.
std::vector<PortEntry> FindPorts(const PortSources& sources);

struct PortCandidate {
    std::string path;                  // the device as named in devDir, or where a stable name leads
    std::vector<std::string> aliases;  // the stable names that lead to it (by-id, then by-path)
};
struct PortRefusal {
    std::string path;
    int error;  // errno of the open, of tcgetattr or of the lock
};
// FindPorts, split into the ports that open and those that refuse the user.
void CollectPorts(const PortSources& sources, std::vector<PortCandidate>* usable, std::vector<PortRefusal>* refused);
// Entry index of a list of the companion library (a listing's, or the one
// entry of a watch event).
PortEntry ReadPortEntry(const QX_FIND_PORT_LIST* list, uint32_t index);

// How `list` shows a port (commands.cpp): the hardware line ("USB
// 0403:6001 FTDI FT232R USB UART, serial A50285BI, ..., driver ftdi_sio";
// empty when the system tells nothing) and the JSON object.
std::string HardwareText(const PortHardware& hw);
JsonObject PortJson(const PortEntry& p);

// What a local path is, as far as a serial port goes.
enum class PathKind {
    kSerialPort,  // opens and answers tcgetattr, and nobody holds its lock
    kMissing,     // nothing by that name
    kNotSerial,   // exists, but is no terminal (a file, /dev/null, a folder)
    kNoHardware,  // a serial device name without hardware behind it (EIO, ENXIO, ENODEV)
    kDenied,      // the user may not open it
    kBusy,        // another program holds it
};
struct PathCheck {
    PathKind kind;
    int error;  // the errno behind the kind; 0 for a usable port
};
PathCheck CheckPortPath(const std::string& path);
// What a check of a local path says, for a person (report.cpp).
std::string LocalPortHint(const std::string& port, const PathCheck& check);
// "busy: another program has it open", "permission denied", ... for a refusal.
std::string RefusalText(int error);
// The errno value the tool reads for an error number the companion library
// reports for a port (POSIX: the same number; Windows: its errno meaning).
int PortErrno(int32_t systemError);

// ---- Commands.

enum class ValueType { kInt, kFloat, kBool, kString };
const char* ValueTypeName(ValueType type);

struct Options {
    bool json = false;
    bool trace = false;
    bool help = false;
    bool version = false;
    bool write = false;
    bool force = false;  // baud: a RATE that --baud auto does not try
    int baud = kDefaultBaud;
    int timeoutMs = 0;        // --timeout: 0 for none
    std::string timeoutText;  // as given: "5", "0.5"
    ValueType type = ValueType::kString;
    // record and tap (record.cpp, posix/tap.cpp).
    std::string output;    // -o FILE
    std::string keys;      // --keys KEY[:TYPE],...
    std::string keysFrom;  // --keys-from FILE
    bool learnWritable = false;
    std::string link;  // --link PATH
    // list and scan (port_watch.cpp): --watch runs until a stop request,
    // telling the ports (cameras) as they come and go; scan --network adds
    // the ports that ser2net advertises.
    bool watchPorts = false;
    bool network = false;
};

struct Invocation {
    std::string command;            // subcommand name
    std::vector<std::string> args;  // positional arguments after it
    Options options;
};

// One function per subcommand; each returns the process exit code and prints
// exactly one JSON object with --json (watch, scan, list --watch print one
// per event, then the end's).
int RunList(const Invocation& inv);
int RunProbe(const Invocation& inv);
int RunGet(const Invocation& inv);
int RunSet(const Invocation& inv);
int RunRaw(const Invocation& inv);
int RunBaud(const Invocation& inv);
int RunWatch(const Invocation& inv);
int RunDemo(const Invocation& inv);
int RunScan(const Invocation& inv);
int RunRecord(const Invocation& inv);  // record.cpp
int RunTap(const Invocation& inv);     // posix/tap.cpp, win32/tap.cpp
// list --watch and scan --watch (port_watch.cpp); RunList and RunScan hand
// over to them.
int RunListWatch(const Invocation& inv);
int RunScanWatch(const Invocation& inv);

// How `scan` tells the end of one port (scan.cpp): the text after the port's
// name ("115200 bit/s  QXC-1920M  serial QX0001", "no camera answered at any
// rate", ...) and, in *port, its member of the summary's "ports". device is
// the camera found at baud, or null; status is then why none was.
std::string ScanResultText(const std::string& name, const QX_SERIAL_DEVICE_INFO* device, int32_t baud,
                           QX_SERIAL_STATUS status, JsonObject* port);
// A camera found, as scan's "cameras" hold it: port, baud, device.
JsonObject ScanCameraJson(const std::string& name, int32_t baud, const QX_SERIAL_DEVICE_INFO& device);

// ---- The camera through the library (camera.cpp).

// A value of a key in one of the four types.
struct TypedValue {
    ValueType type = ValueType::kString;
    int32_t i = 0;
    float f = 0.0f;
    bool b = false;
    std::string text;  // kString; for kFloat the text written, when writing
};
// Reads the command line's VALUE as type; false with a sentence in *error.
bool ParseTypedValue(ValueType type, const std::string& text, TypedValue* value, std::string* error);
// The value as a person reads it: 1920, 2500.5, true, "Mono8" (text unquoted).
std::string TypedValueText(const TypedValue& value);
// Adds "type" and "value" members.
void AddTypedValueJson(JsonObject* members, const TypedValue& value);

QX_SERIAL_STATUS ReadTypedValue(QX_SERIAL_HANDLE handle, const std::string& key, ValueType type, TypedValue* value);
// A read for `get`: the camera's text is read once; *text holds it. For
// int, float and bool, text that is a number of the type is converted here
// as the library converts it; other text is read again through the
// library's own conversion, so that *value is what an application gets,
// and *warning says that the text is no number of the type. *warning is
// empty otherwise.
QX_SERIAL_STATUS ReadCheckedValue(QX_SERIAL_HANDLE handle, const std::string& key, ValueType type, TypedValue* value,
                                  std::string* text, std::string* warning);
QX_SERIAL_STATUS WriteTypedValue(QX_SERIAL_HANDLE handle, const std::string& key, const TypedValue& value);

// When the library refuses a key or a value by itself, without asking the
// camera (a key with blanks or control characters, an empty value text, a
// value with CR or LF), the sentence that says so; empty otherwise. value is
// null for a read.
std::string LibraryRefusal(const std::string& key, const TypedValue* value);

// The hints for a failed read or write of a key.
std::vector<std::string> KeyHints(const std::string& key, ValueType type, bool writing, QX_SERIAL_STATUS status);

// EnumDevice at baud. With kBaudAuto, QxSerialFind's quick look (a scan of
// this one port) first asks the port at each of kSearchRates in turn, and
// EnumDevice runs only at the first rate where an answer came: a silent
// port costs the scan's time, not a probe's read budget at every rate.
// *used is the rate of the answer (for a port where nothing answered, the
// last rate asked). A port that cannot be used, or a name the library
// refuses outright, is told by EnumDevice at the rate where the look ended.
QX_SERIAL_STATUS ProbeCamera(const std::string& port, int baud, QX_SERIAL_DEVICE_INFO* info, int* used);
// "115200, 57600, 38400, 19200 and 9600".
std::string SearchRatesText();
// Whether rate is one of kSearchRates, where --baud auto and scan find a camera.
bool IsSearchRate(int rate);

// One camera of a command: probed, a handle made and opened, in that order.
// Closing and destroying happen when it goes out of scope.
class CameraSession {
public:
    explicit CameraSession(const Invocation& inv) : m_inv(inv) {}
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;
    ~CameraSession();

    // Probes port at --baud, makes a handle, registers cb when given, and
    // opens. QX_SERIAL_OK, or the failed step's status with *function and
    // *what naming it and *hints saying what to check.
    QX_SERIAL_STATUS Open(const std::string& port, QX_SERIAL_EXCEPTION_CALLBACK cb, void* user, const char** function,
                          std::string* what, std::vector<std::string>* hints);
    // Open, then reports a failure as the command's end; 0 or the exit code.
    int OpenOrReport(const std::string& port, const JsonObject& members, QX_SERIAL_EXCEPTION_CALLBACK cb = nullptr,
                     void* user = nullptr);
    // Closes the camera, keeping the handle for a later Open.
    void Close();

    QX_SERIAL_HANDLE Handle() const { return m_handle; }
    // The rate the camera was found at (the one given, or the one --baud
    // auto found).
    int Baud() const { return m_baud; }
    const QX_SERIAL_DEVICE_INFO& Info() const { return m_info; }

private:
    const Invocation& m_inv;
    QX_SERIAL_HANDLE m_handle = nullptr;
    // After a failed probe: what OpenOrReport says in place of the status's
    // own sentence (ProbeSentence), or empty.
    std::string m_sentence;
    bool m_open = false;
    int m_baud = kDefaultBaud;
    QX_SERIAL_DEVICE_INFO m_info{};
};

// ---- Loss notifications of the long-running commands (loss.cpp).

// The library's loss callback for watch and demo: it runs on the library's
// thread and only posts the message to the command's os::EventChannel, so
// the main thread alone touches the handle and the terminal.
void QX_SERIAL_CALL PostLossNotification(uint32_t nMsgType, void* pUser);
// "QX_SERIAL_MSG_DEVICE_LOST" (or "unknown message") and "0x00000001".
const char* MessageName(uint32_t message);
std::string MessageHex(uint32_t message);

// ---- Reporting, shared by the commands (report.cpp). With
// --json each prints one object {"command", "ok", members..., "error"} on
// standard output; without, the command prints its own lines and these print
// failures on standard error.

// Ends a command that succeeded; returns 0.
int ReportSuccess(const Invocation& inv, const JsonObject& members);
// Ends a command whose library call failed: the status name, its hex value,
// the sentence and the hints; returns 1.
// The status is worded for the command's port (DescribeStatusOn); sentence,
// when given, replaces what the status alone would say.
int ReportFailure(const Invocation& inv, const JsonObject& members, const char* function, QX_SERIAL_STATUS status,
                  const std::string& what, const std::vector<std::string>& hints = {},
                  const std::string& sentence = std::string());
// Ends a command that failed without a status code (a wait that ran out).
int ReportPlainFailure(const Invocation& inv, const JsonObject& members, const std::string& message);
// Ends a command whose command line is wrong, pointing to its help; returns 2.
int ReportUsage(const Invocation& inv, const std::string& message);

// Called by a command before it prints the first line of its end (each
// Report function calls it too): from then on --timeout no longer ends the
// command. A command whose --timeout has run out already never returns
// from here; the deadline's report ends the program.
void ClaimOutput();
// --timeout: while it lives, a thread of its own waits for inv's timeout;
// when that runs out before the command claimed its output, it reports the
// command as failed and ends the program with exit status 1, whatever the
// library is still waiting for. Nothing when no timeout was given.
class Deadline {
public:
    explicit Deadline(const Invocation& inv);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    struct Watch;
    Watch* m_watch = nullptr;
};
// The JSON form of a status code: code, hex, name, message.
JsonObject StatusJson(QX_SERIAL_STATUS status);
JsonObject StatusJson(const StatusText& text, QX_SERIAL_STATUS status);

// The members every command on a port starts with: "port" and "baud" (the
// rate given, or "auto").
JsonObject PortMembers(const Invocation& inv, const std::string& port);
// The camera's identification, one labelled line per field, each after indent.
void PrintIdentification(const QX_SERIAL_DEVICE_INFO& info, const char* indent);
// The camera's identification from an EnumDevice record, as JSON.
JsonObject DeviceJson(const QX_SERIAL_DEVICE_INFO& info);
// The hints that EnumDevice's port check adds to a failure.
std::vector<std::string> ProbeHints(const std::string& port, int baud, const QX_SERIAL_DEVICE_INFO& info,
                                    QX_SERIAL_STATUS status);
// What a failed probe says in place of the status's own sentence, where
// that would point the wrong way: a port name too long for the record, a
// virtual camera that could not be made (the option it does not take, a
// profile that cannot be read), a name in another program's form (telnet://,
// tcp:/x, a device without /dev/), a server that answered with no camera
// behind it. Empty where the status's sentence is right.
std::string ProbeSentence(const std::string& port, const QX_SERIAL_DEVICE_INFO& info, QX_SERIAL_STATUS status);

}  // namespace qxcli

#endif
