// The services of the operating system that the tool's commands use, one
// file per system (posix/*.cpp, win32/*.cpp); the port listing of each
// system is in posix/ports.cpp and win32/ports.cpp.
#ifndef QX_TOOLS_QXSERIAL_OS_H
#define QX_TOOLS_QXSERIAL_OS_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"

namespace qxcli {
namespace os {

// ---- Text (posix/os.cpp, win32/os.cpp).

// The system's own words for an error number that the library passes on as
// a status (an errno value on POSIX, a Win32 error code on Windows).
std::string SystemErrorText(long number);
// What to check after that error, for a serial port.
const char* SystemErrorAdvice(long number);
// The error numbers the library passes on for network names, in this
// system's numbering (the port component's kErr numbers). This is the one
// place that says which number means what; the wording of each is in
// text.cpp (NetworkStatusSentence).
struct NetworkErrorNumbers {
    long noName;      // the host name does not resolve (also: no network port name)
    long refused;     // nothing listens at the address
    long timedOut;    // no connection within the connect time; on rfc2217://
                      // also a connection taken but no Telnet answer (see below)
    long dropped;     // the server closed or reset the connection
    long busy;        // the server took the connection and closed it at once
    long notRfc2217;  // rfc2217://: the server talks Telnet but refused or
                      // ignored the COM port option
    long invalid;     // an argument the port cannot take; for a name that is
                      // not a well-formed network port name, that name
    // rfc2217:// only: the server took the connection but gave no Telnet
    // answer within the agreement time, or echoed the offers back (a raw
    // accepter).
    long noTelnetAnswer;
    // rfc2217:// only: the server echoed the Telnet offers back, as the
    // camera behind a raw accepter does. 0 while the port component has no
    // number of its own for it (noTelnetAnswer's wording covers it then).
    long rawAccepter;
    // The server took the connection but cannot open its serial device
    // (ser2net's "Device open failure").
    long serverNoDevice;
};
NetworkErrorNumbers NetworkErrors();
// True when host is a numeric IPv4 or IPv6 address.
bool IsNumericAddress(const std::string& host);
// The local wall-clock time now, and its milliseconds.
void LocalNow(struct tm* local, int* millis);

// ---- The program (posix/os.cpp, win32/os.cpp).

// The help's start of the port names: "PORT is a device path (...), ".
const char* PortHelp();
// The help's port paragraph of a command that takes a local serial port
// only, whole.
const char* LocalPortHelp();

// ---- Hints that name this system's things (posix/os.cpp, win32/os.cpp).

// A local port name longer than the record holds: what to use instead.
const char* LongPortNameHint();
// For a name that no port has, the local port name that was likely meant
// (POSIX: /dev/ttyS0 for ttyS0); empty when none is.
std::string DeviceNameSuggestion(const std::string& name);
// The port refuses this user / another program has it open: what to do.
std::string DeniedPortHint(const std::string& port);
std::string BusyPortHint(const std::string& port);
// After a baud switch of the in-process virtual camera: where a camera at
// another rate comes from on this system.
const char* SimRateHint();
// The help of `list`.
const char* ListHelp();
// For `list`: what an adapter's latency timer of ms costs the library on
// this system, and how to lower it; empty when it costs nothing.
std::string LatencyTimerNote(int ms);

// The library reads QXSERIAL_DEBUG_OUTPUT when it is loaded, before main,
// so --trace runs this program again with the variable set ("-": standard
// error). Returns false when no second run was needed (or none could be
// made: then a sentence went to standard error); true when it ran, with its
// exit code in *exitCode.
bool RunAgainForTrace(int argc, char** argv, int* exitCode);

// ---- Events of the long-running commands (posix/os.cpp, win32/os.cpp).

// What an event is: a loss reported by the library's callback (number: the
// message type), a request to stop from the user (number: which, see
// StopName), or word from the companion's port watch that its queue holds
// events (number: 0; the events themselves wait in the command's queue).
constexpr char kEventLoss = 'L';
constexpr char kEventStop = 'S';
constexpr char kEventWatch = 'W';
// Delivers the events of one command: the library's callback thread posts
// losses, the port watch's thread posts its wake-ups, the system's stop
// requests (Ctrl-C, SIGTERM, closing the console) post stops, and the main
// thread alone waits for them. The first stop
// request is delivered; a second ends the program at once.
class EventChannel {
public:
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;
    // False, with the reason in Error(), when the channel could not be made.
    bool Ready() const { return m_ready; }
    const std::string& Error() const { return m_error; }
    // Waits up to timeoutMs (-1: no limit) for an event. False on timeout.
    bool Wait(int timeoutMs, char* tag, uint32_t* number);

private:
    bool m_ready = false;
    std::string m_error;
};
// Posts a loss from any thread, including the library's callback thread.
void PostLoss(uint32_t message);
// Posts a wake-up for the port watch's queue from any thread.
void PostWatch();
// "SIGINT", "SIGTERM", "CTRL_C_EVENT", ... for a stop event's number.
std::string StopName(uint32_t number);

// ---- The scan (posix/scan.cpp, win32/scan.cpp).

// Whether standard error is a terminal (a console on Windows), where the
// scan shows its progress.
bool StderrIsTerminal();

}  // namespace os
}  // namespace qxcli

#endif
