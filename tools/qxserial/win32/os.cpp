// The tool's system services on Windows.
// Winsock's headers come before windows.h, which would bring in an older one.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "os.h"
#include "status_names.h"

namespace qxcli {
namespace os {

// Gives the tool its Windows side: wording for system errors and refused ports, the local time, a
// second run of the program for --trace, and the event queue that a waiting command reads. Console
// control requests and camera losses arrive on other threads; both pass through Post into one
// queue, and EventChannel::Wait hands them out in the order posted. The queue and the stop flag
// belong to the file, not to the channel object, so constructing a channel discards what was
// queued. A channel therefore has to exist before the camera that posts losses is opened, as
// RunWatch does.
std::string SystemErrorText(long number) {
    char text[512];
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(number),
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
    // A system without the English messages fails the first call; language 0 lets Windows pick one
    // it has.
    if (n == 0)
        n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(number), 0, text, sizeof text, nullptr);
    if (n == 0) return "Windows error " + std::to_string(number);
    std::string out(text, n);
    // System messages end in a full stop and a line break, which would split the sentences this
    // text is put into: "Access is denied.\r\n" becomes "Access is denied".
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

// The cases are Win32 numbers. A Winsock number from NetworkErrors, such as WSAECONNREFUSED,
// matches none of them and gets the general advice.
const char* SystemErrorAdvice(long number) {
    switch (number) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "Windows knows no port by that name. Check the name (COM5, or \\\\.\\COM10 above COM9) with "
               "'qxserial list' or the Device Manager.";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "Another program has the port open (a terminal program, another qxserial, an application using this "
               "library). Close it and try again.";
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_OPERATION_ABORTED:
        return "The adapter stopped answering: it may have been unplugged. Plug it in again and check its driver in "
               "the Device Manager.";
    case ERROR_INVALID_PARAMETER:
        return "The port refused a line setting: check the baud rate (--baud) against what the adapter supports.";
    default:
        return kSerialErrorAdvice;
    }
}

// Network failures borrow system error numbers, so SystemErrorText can word them. PortErrno
// depends on some of these choices: busy becomes EBUSY, dropped ENODEV and notRfc2217 ENOTTY.
NetworkErrorNumbers NetworkErrors() {
    NetworkErrorNumbers n;
    n.noName = ERROR_FILE_NOT_FOUND;
    n.refused = WSAECONNREFUSED;
    n.timedOut = WSAETIMEDOUT;
    n.dropped = ERROR_NOT_READY;
    n.busy = ERROR_ACCESS_DENIED;
    n.notRfc2217 = ERROR_INVALID_FUNCTION;
    n.invalid = ERROR_INVALID_PARAMETER;
    n.noTelnetAnswer = ERROR_BAD_NET_RESP;
    n.rawAccepter = 0;
    n.serverNoDevice = ERROR_DEV_NOT_EXIST;
    return n;
}

bool IsNumericAddress(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. inet_pton only parses, so a
    // host name yields false without a lookup.
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void LocalNow(struct tm* local, int* millis) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    std::memset(local, 0, sizeof *local);
    // SYSTEMTIME has the full year and counts months from 1, struct tm counts from 1900 and from
    // 0: March 2024 is stored as 124 and 2. tm_yday is not filled in and stays 0.
    local->tm_year = st.wYear - 1900;
    local->tm_mon = st.wMonth - 1;
    local->tm_mday = st.wDay;
    local->tm_hour = st.wHour;
    local->tm_min = st.wMinute;
    local->tm_sec = st.wSecond;
    local->tm_wday = st.wDayOfWeek;
    // GetLocalTime does not tell whether daylight saving applies; a negative value means unknown.
    local->tm_isdst = -1;
    *millis = st.wMilliseconds;
}

const char* PortHelp() { return "PORT is a COM port (COM5, or \\\\.\\COM10 from COM10 on), "; }

const char* LocalPortHelp() { return "PORT is a local COM port (COM5, or \\\\.\\COM10 from COM10 on).\n"; }

// A bare name is how Windows names its ports (COM5): nothing to add.
std::string DeviceNameSuggestion(const std::string& /*name*/) { return ""; }

const char* LongPortNameHint() {
    return "use the port's COM name (COM10, or \\\\.\\COM10), which 'qxserial list' and the Device Manager show.";
}

// Windows answers access denied both when another program has the port open
// and when this user may not open it; the first is by far the more common.
std::string DeniedPortHint(const std::string& port) {
    return "Windows denies access to " + port +
           ": another program may have it open (close it), or the port needs more rights than this user has (run "
           "the command prompt as administrator).";
}

std::string BusyPortHint(const std::string& port) {
    return "The port " + port +
           " is busy: another program has it open (a terminal program, another qxserial, an application using "
           "this library; Windows says access denied). Close it and try again; if no program has it, run the "
           "command prompt as administrator.";
}

const char* SimRateHint() {
    return "For a virtual camera at another rate, give the rate in its name: sim:NAME?baud=9600, reached with "
           "--baud 9600.";
}

const char* ListHelp() {
    return "Lists the serial ports that this user can open, as the serial drivers enter them in the\n"
           "registry (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM), each with what the Device Manager tells\n"
           "about it (its name, the driver, and for a USB adapter its VID:PID, maker, product, serial\n"
           "number, interface and place on the bus). Each port is opened without changing its settings and\n"
           "closed again. Ports that another program holds are listed with the reason. The virtual camera\n"
           "sim:NAME is always there and is not listed. An FTDI adapter's latency timer above 1 ms is\n"
           "shown with how to lower it: the adapter holds each answer back that long.\n"
           "With --watch it prints the ports there now, one line each as \"+ COM5  what Windows tells\",\n"
           "then \"+ COMn ...\" for each port that arrives and \"- COMn\" for each that departs (with --json\n"
           "one object a line), as Windows' device notifications tell them, until Ctrl-C.\n";
}

// A program cannot change the FTDI driver's latency timer (it is a setting
// of the device's driver, read when the device starts); the user can.
std::string LatencyTimerNote(int ms) {
    if (ms <= 1) return "";
    return "the adapter holds what the camera sends up to " + std::to_string(ms) +
           " ms, which each answer can cost: set Latency Timer (msec) to 1 in the Device Manager, the "
           "port's Properties, Port Settings, Advanced";
}

namespace {

// The first run waits for the second and takes no stop request itself: the
// second run, on the same console, gets Ctrl-C and ends as it should.
BOOL WINAPI IgnoreStop(DWORD /*type*/) { return TRUE; }

// An inheritable copy of a standard handle, or null when there is none.
HANDLE InheritableCopy(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    // TRUE makes the copy inheritable, and DUPLICATE_SAME_ACCESS makes the access argument of 0
    // irrelevant. The caller owns the copy and must close it.
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

}  // namespace

// True means that a second run has finished and its exit code is in exitCode; false means that
// this process must do the work itself, with exitCode untouched.
bool RunAgainForTrace(int /*argc*/, char** argv, int* exitCode) {
    char current[8];
    const DWORD n = GetEnvironmentVariableA("QXSERIAL_DEBUG_OUTPUT", current, sizeof current);
    // This value marks the second run, which would otherwise see --trace again and restart without
    // end. The length excludes the terminator, so "-" gives 1; an unset variable gives 0, and one
    // too long for the buffer gives the size needed.
    if (n == 1 && current[0] == '-') return false;
    bool trace = false;
    // The search stops at "--", so a later "--trace" is an ordinary argument.
    for (char** a = argv + 1; *a != nullptr && std::strcmp(*a, "--") != 0; ++a)
        if (std::strcmp(*a, "--trace") == 0) trace = true;
    if (!trace) return false;

    wchar_t self[MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Set before the process is created, because the child receives a copy of this environment.
    SetEnvironmentVariableA("QXSERIAL_DEBUG_OUTPUT", "-");
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = InheritableCopy(STD_INPUT_HANDLE);
    si.hStdOutput = InheritableCopy(STD_OUTPUT_HANDLE);
    si.hStdError = InheritableCopy(STD_ERROR_HANDLE);
    // CreateProcessW may write into its command line, so it needs a modifiable copy.
    std::wstring commandLine = GetCommandLineW();
    PROCESS_INFORMATION pi;
    const BOOL started = len > 0 && len < MAX_PATH &&
                         CreateProcessW(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // Read before the handles are closed, since a later call can overwrite it.
    const DWORD error = GetLastError();
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
        if (h != nullptr) CloseHandle(h);
    if (!started) {
        // This process goes on by itself, so the mark of a second run is taken back.
        SetEnvironmentVariableA("QXSERIAL_DEBUG_OUTPUT", nullptr);
        std::fprintf(stderr, "qxserial: --trace: cannot restart this program (%s); going on without the debug lines\n",
                     SystemErrorText(static_cast<long>(error)).c_str());
        return false;
    }
    SetConsoleCtrlHandler(IgnoreStop, TRUE);
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Stays 1, a failure, if the exit code cannot be read.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    *exitCode = static_cast<int>(code);
    return true;
}

// Events are queued under a lock: the library's callback thread and the
// thread on which Windows runs console control handlers post, the main
// thread waits.
namespace {

// Guards both g_events and g_stopAsked.
std::mutex g_lock;
std::condition_variable g_posted;
std::deque<std::pair<char, uint32_t>> g_events;
bool g_stopAsked = false;  // a stop request has been posted

void Post(char tag, uint32_t number) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_events.emplace_back(tag, number);
    }
    // Notified after the lock is released, so that the woken thread does not block on it at once.
    g_posted.notify_one();
}

BOOL WINAPI OnConsoleControl(DWORD type) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // A second request ends the program at once (the next handler, by
        // default the system's, decides).
        if (g_stopAsked) return FALSE;
        g_stopAsked = true;
    }
    // Called outside the block above because Post takes g_lock too, and a std::mutex must not be
    // locked twice by one thread.
    Post(kEventStop, static_cast<uint32_t>(type));
    // After these, Windows ends the process once the handler returns: give
    // the main thread the time to close the camera and report.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(4000);
    return TRUE;
}

}  // namespace

EventChannel::EventChannel() {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_events.clear();
        g_stopAsked = false;
    }
    // Registered only after the queue is cleared; the other way round, a Ctrl-C in between would
    // be wiped out and lost.
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        m_error = "cannot take Ctrl-C: " + SystemErrorText(static_cast<long>(GetLastError()));
        return;
    }
    m_ready = true;
}

EventChannel::~EventChannel() {
    if (m_ready) SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

// A negative timeout waits without limit; false means that the time ran out, with tag and number
// untouched. An event already queued returns at once. In Watch::Run, a second loss queued during
// an outage is taken and ignored, and the next call waits its full 1000 ms again.
bool EventChannel::Wait(int timeoutMs, char* tag, uint32_t* number) {
    std::unique_lock<std::mutex> hold(g_lock);
    if (timeoutMs < 0)
        g_posted.wait(hold, [] { return !g_events.empty(); });
    else if (!g_posted.wait_for(hold, std::chrono::milliseconds(timeoutMs), [] { return !g_events.empty(); }))
        return false;
    *tag = g_events.front().first;
    *number = g_events.front().second;
    g_events.pop_front();
    return true;
}

void PostLoss(uint32_t message) { Post(kEventLoss, message); }

void PostWatch() { Post(kEventWatch, 0); }

// Takes the control type that OnConsoleControl posted as the number of a stop event.
std::string StopName(uint32_t number) {
    switch (number) {
    case CTRL_C_EVENT:
        return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
        return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
        return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
        return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
        return "CTRL_SHUTDOWN_EVENT";
    default:
        return "console event " + std::to_string(number);
    }
}

}  // namespace os
}  // namespace qxcli
