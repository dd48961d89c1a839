// The tool's system services on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os.h"
#include "status_names.h"

namespace qxcli {
namespace os {

std::string SystemErrorText(long number) { return std::strerror(static_cast<int>(number)); }

const char* SystemErrorAdvice(long number) { return ErrnoAdviceFor(static_cast<int>(number)); }

NetworkErrorNumbers NetworkErrors() {
    NetworkErrorNumbers n;
    n.noName = ENOENT;
    n.refused = ECONNREFUSED;
    n.timedOut = ETIMEDOUT;
    n.dropped = EIO;
    n.busy = EBUSY;
    n.notRfc2217 = ENOTTY;
    n.invalid = EINVAL;
    n.noTelnetAnswer = EPROTO;
    n.rawAccepter = 0;
    n.serverNoDevice = ENXIO;
    return n;
}

bool IsNumericAddress(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Both results come from one clock reading, so the milliseconds belong to the second in *local.
// They are cut, not rounded: 999999999 ns gives 999, never 1000.
void LocalNow(struct tm* local, int* millis) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, local);
    *millis = static_cast<int>(now.tv_nsec / 1000000L);
}

const char* PortHelp() { return "PORT is a device path (/dev/ttyUSB0, /dev/ttyACM0, /dev/serial/by-id/...), "; }

const char* LocalPortHelp() {
    return "PORT is the device path of a local serial port (/dev/ttyUSB0, /dev/ttyACM0, /dev/serial/by-id/...),\n"
           "not a network port or the virtual camera.\n";
}

std::string DeviceNameSuggestion(const std::string& name) {
    // A device name as the kernel and pySerial's list show it (ttyS0,
    // ttyUSB0), written without its folder.
    if (name.empty() || name.find_first_of("/:?") != std::string::npos) return "";
    const std::string device = "/dev/" + name;
    if (name.compare(0, 3, "tty") == 0 || access(device.c_str(), F_OK) == 0) return device;
    return "";
}

const char* LongPortNameHint() {
    return "use a shorter name, such as the /dev/ttyUSBn a /dev/serial/by-id link leads to ('qxserial list' shows "
           "both).";
}

std::string DeniedPortHint(const std::string& port) {
    return "The port " + port +
           " refuses this user (permission denied): run as root, or add the user to the dialout group and log in "
           "again.";
}

std::string BusyPortHint(const std::string& port) {
    return "The port " + port +
           " is busy: another program has it open (a terminal program, another qxserial, an application using "
           "this library). Close it and try again.";
}

const char* SimRateHint() {
    return "For a virtual camera that keeps the new rate, run qxserial-sim and use the terminal it prints.";
}

const char* ListHelp() {
    return "Lists the serial ports that this user can open: USB adapters (/dev/ttyUSB*, /dev/ttyACM*), PC\n"
           "ports (/dev/ttyS*) and the on-board UARTs of ARM boards (ttyAMA*, ttyTHS*, ttymxc*, ttyO*,\n"
           "ttySAC*, ttyMSM*, ttyLP*, ttyRPMSG*, ...), each with what sysfs tells about it (a USB adapter's\n"
           "VID:PID, manufacturer, product, serial number, interface, place on the bus, and the driver) and\n"
           "the stable names in /dev/serial/by-id and /dev/serial/by-path that lead to it (\"also\"). Each\n"
           "port is opened without changing its settings and closed again. Ports that exist but are busy or\n"
           "denied are listed with the reason. The virtual camera sim:NAME is always there and is not listed.\n"
           "An FTDI adapter's latency timer is shown as sysfs has it; the library puts the adapter into\n"
           "low-latency mode (1 ms) while it has the port open.\n"
           "With --watch it prints the ports there now, one line each as \"+ PATH  what sysfs tells\", then\n"
           "\"+ PATH ...\" for each port that arrives and \"- PATH\" for each that departs (with --json one\n"
           "object a line), as the kernel tells them, until Ctrl-C or SIGTERM; no udev daemon is needed.\n"
           "As a test aid, QXSERIAL_DEV_DIR and QXSERIAL_SYS_DIR name folders to read instead of /dev and /sys.\n";
}

// The library asks the driver for low latency at open, which sets the
// adapter's timer to 1 ms while the port is open.
std::string LatencyTimerNote(int /*ms*/) { return ""; }

// Restarts the program with the debug variable set when --trace is among the options. On success
// it does not return. False means the caller goes on in this process: the variable is "-" already,
// --trace is absent, or both exec calls failed. The first test also stops the second run, which
// still has --trace in its arguments, from restarting again.
bool RunAgainForTrace(int /*argc*/, char** argv, int* /*exitCode*/) {
    const char* current = std::getenv("QXSERIAL_DEBUG_OUTPUT");
    if (current != nullptr && std::strcmp(current, "-") == 0) return false;
    bool trace = false;
    // Arguments after "--" are operands, so a "--trace" there does not count.
    for (char** a = argv + 1; *a != nullptr && std::strcmp(*a, "--") != 0; ++a)
        if (std::strcmp(*a, "--trace") == 0) trace = true;
    if (!trace) return false;
    setenv("QXSERIAL_DEBUG_OUTPUT", "-", 1);
    // The program becomes its second run: exec returns only on failure.
    execv("/proc/self/exe", argv);
    // Reached when /proc/self/exe could not be executed, for instance without /proc; this looks
    // for the program by the name it was called with.
    execvp(argv[0], argv);
    std::fprintf(stderr, "qxserial: --trace: cannot restart this program (%s); going on without the debug lines\n",
                 std::strerror(errno));
    return false;
}

// Events arrive on one pipe, written by the library's callback thread and by
// the signal handler: a tag byte and a 32-bit number in one write() of less
// than PIPE_BUF bytes, so that records never interleave.
namespace {

// One tag byte and the four bytes of a uint32_t. PostRecord and Wait must agree on this layout;
// the number keeps the machine's byte order, as both ends are in one process.
constexpr size_t kRecordSize = 5;
int g_pipe[2] = {-1, -1};  // read end, write end
// The handlers found at construction: SIGINT in 0, SIGTERM in 1.
struct sigaction g_old[2];

void PostRecord(char tag, uint32_t number) {
    char record[kRecordSize];
    record[0] = tag;
    std::memcpy(record + 1, &number, sizeof number);
    // A full pipe already holds a wake-up; losing this one changes nothing.
    ssize_t n;
    // This also runs inside the signal handler, so it may use only calls that are allowed there,
    // such as write(). The pipe is non-blocking: a full one fails with EAGAIN and ends the loop
    // instead of stopping the handler.
    do {
        n = write(g_pipe[1], record, sizeof record);
    } while (n < 0 && errno == EINTR);
}

void OnSignal(int signo) {
    // The write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    PostRecord(kEventStop, static_cast<uint32_t>(signo));
    errno = saved;
}

}  // namespace

EventChannel::EventChannel() {
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        m_error = std::string("cannot make the event pipe: ") + std::strerror(errno);
        return;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    // The first signal asks the loop to stop, which may wait for a
    // transaction on the line; a second one ends the program at once.
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    // The handlers go in after the pipe exists, so the first signal already has somewhere to
    // write.
    for (int signo : {SIGINT, SIGTERM}) sigaction(signo, &sa, &g_old[signo == SIGINT ? 0 : 1]);
    m_ready = true;
}

// The old handlers come back before the pipe closes; otherwise a signal in between would write to
// a closed descriptor. The pipe is global to the process, so PostLoss must not be running in
// another thread by now.
EventChannel::~EventChannel() {
    if (!m_ready) return;
    sigaction(SIGINT, &g_old[0], nullptr);
    sigaction(SIGTERM, &g_old[1], nullptr);
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

// Takes one record off the pipe, waiting up to timeoutMs for it; a negative value waits without
// limit. The read comes before the clock is looked at, so a record already there is delivered even
// with a timeout of 0. False means the time ran out, and *tag and *number are then untouched.
bool EventChannel::Wait(int timeoutMs, char* tag, uint32_t* number) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        char record[kRecordSize];
        const ssize_t n = read(g_pipe[0], record, sizeof record);
        if (n == static_cast<ssize_t>(kRecordSize)) {
            *tag = record[0];
            std::memcpy(number, record + 1, sizeof *number);
            return true;
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The rest is worked out anew on each round, so interruptions do not lengthen the
            // wait. It is cut to whole milliseconds: with 0.6 ms left the count is 0 and the wait
            // ends.
            if (left.count() <= 0) return false;
            wait = static_cast<int>(left.count());
        }
        struct pollfd pfd = {g_pipe[0], POLLIN, 0};
        poll(&pfd, 1, wait);  // EINTR: the handler has written a record, read it above
    }
}

void PostLoss(uint32_t message) { PostRecord(kEventLoss, message); }

void PostWatch() { PostRecord(kEventWatch, 0); }

std::string StopName(uint32_t number) {
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "signal " + std::to_string(number);
    }
}

}  // namespace os
}  // namespace qxcli
