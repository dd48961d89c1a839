// The POSIX serial transport: a tty opened non-blocking and timed with
// ppoll, so that one Read collects a whole answer under the read rule and
// returns as soon as the answer has ended.
#include "os_transport_posix.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "QxSerial.h"
#include "qxplatform/platform.h"
#include "read_rule.h"
#include "termios2_posix.h"

namespace qxport {

namespace {

const int kDefaultBaud = 9600;
const int kDefaultUsbLatencyMs = 16;  // ftdi_sio's latency timer unless told otherwise
const long long kNsPerMs = 1000000;
const long long kLockWaitMs = 50;  // how long a refused lock is asked for again

// Rates <termios.h> has a constant for; every other rate goes through termios2.
struct TableRate {
    int baud;
    speed_t code;
};
const TableRate kTableRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

const TableRate* FindTableRate(int baud) {
    for (const TableRate& r : kTableRates)
        if (r.baud == baud) return &r;
    return nullptr;
}

int OpenTty(const char* name) {
    int fd;
    do {
        fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

std::string& SysfsRoot() {
    static std::string root = "/sys";
    return root;
}

// The kernel's name of the tty behind fd ("ttyUSB0"), found through sysfs by
// device number so that /dev/serial/by-id links resolve; failing that, the
// name the path resolves to. False when neither can be had or it does not
// fit.
bool KernelTtyName(dev_t rdev, const char* path, char* out, size_t cap) {
    char link[PATH_MAX];
    std::snprintf(link, sizeof link, "%s/dev/char/%u:%u", SysfsRoot().c_str(), major(rdev), minor(rdev));
    char resolved[PATH_MAX];
    if (realpath(link, resolved) == nullptr && realpath(path, resolved) == nullptr) return false;
    int n = std::snprintf(out, cap, "%s", BaseName(resolved));
    return n > 0 && static_cast<size_t>(n) < cap;
}

// Whether the tty's driver sits on USB (ftdi_sio, cp210x, cdc_acm, ...):
// those drivers live under /sys/bus/usb or /sys/bus/usb-serial.
bool DriverIsUsb(const char* ttyName) {
    char link[PATH_MAX];
    std::snprintf(link, sizeof link, "%s/class/tty/%s/device/driver", SysfsRoot().c_str(), ttyName);
    char resolved[PATH_MAX];
    if (realpath(link, resolved) == nullptr) return false;
    return std::strstr(resolved, "/bus/usb") != nullptr;
}

// Asks the driver to deliver received bytes at once (ftdi_sio then runs its
// latency timer at 1 ms). True when it took the request; *changed tells
// whether the flag was off before, so that Close can put it back. Drivers
// without the ioctl answer ENOTTY, which only means no.
bool RequestLowLatency(int fd, bool* changed) {
    *changed = false;
    struct serial_struct ss;
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return false;
    if ((ss.flags & ASYNC_LOW_LATENCY) != 0) return true;
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &ss) != 0) return false;
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) == 0) return false;
    *changed = true;
    return true;
}

void DropLowLatency(int fd) {
    struct serial_struct ss;
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
}

// The line's wait-and-receive step for the read rule. With VMIN = VTIME = 0
// a read of an empty tty answers 0 bytes, as it does on a hung-up one, so
// every read follows a poll that said bytes or a hang-up are there.
class TtySource final : public ByteSource {
public:
    // abortFd: an event descriptor that ends the wait with ECANCELED once
    // written to (-1: none).
    TtySource(int fd, int abortFd) : m_fd(fd), m_abortFd(abortFd) {}

    long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) override {
        *count = 0;
        if (waitNs < 0) waitNs = 0;
        struct timespec wait = {static_cast<time_t>(waitNs / 1000000000LL), static_cast<long>(waitNs % 1000000000LL)};
        struct pollfd pfd[2] = {{m_fd, POLLIN, 0}, {m_abortFd, POLLIN, 0}};
        int rc = ppoll(pfd, m_abortFd >= 0 ? 2 : 1, &wait, nullptr);
        if (rc < 0) return errno == EINTR ? 0 : errno;
        if (rc == 0) return 0;
        if (m_abortFd >= 0 && (pfd[1].revents & POLLIN) != 0) return ECANCELED;
        return Take(pfd[0].revents, buf, cap, count);
    }
    // ppoll's waits are relative: any monotonic clock agrees with them.
    long long NowNs() override { return qx::GetTimeNs(); }

private:
    // Reads what the tty's poll (revents) said is there.
    long Take(short revents, unsigned char* buf, size_t cap, size_t* count) {
        if ((revents & POLLNVAL) != 0) return EBADF;
        // Bytes still queued are taken before a hang-up is believed.
        if ((revents & POLLIN) == 0) return EIO;
        for (;;) {
            ssize_t n = read(m_fd, buf, cap);
            if (n > 0) {
                *count = static_cast<size_t>(n);
                return 0;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            // Ready but empty is how a tty reports that its device is gone.
            return n == 0 ? EIO : errno;
        }
    }

    int m_fd;
    int m_abortFd;
};

}  // namespace

long SettleMicros(LineKind kind, int baud, int usbLatencyMs) {
    const long twoChars = static_cast<long>(TwoCharacterTimesNs(baud) / 1000);
    switch (kind) {
    case kLinePty:
        return 0;
    case kLineUart:
        return twoChars;
    case kLineUsb:
        return static_cast<long>(usbLatencyMs > 0 ? usbLatencyMs : kDefaultUsbLatencyMs) * 1000 + twoChars;
    }
    return twoChars;
}

void SetSysfsRoot(const char* root) { SysfsRoot() = root != nullptr ? root : "/sys"; }

int ReadLatencyTimerMs(const char* ttyName) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/class/tty/%s/device/latency_timer", SysfsRoot().c_str(), ttyName);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return 0;
    int ms = 0;
    if (std::fscanf(f, "%d", &ms) != 1 || ms < 0) ms = 0;
    std::fclose(f);
    return ms;
}

bool WriteLatencyTimerMs(const char* ttyName, int ms) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/class/tty/%s/device/latency_timer", SysfsRoot().c_str(), ttyName);
    int fd = open(path, O_WRONLY | O_CLOEXEC | O_TRUNC);
    if (fd < 0) return false;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d\n", ms);
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    if (close(fd) != 0) ok = false;
    return ok;
}

int LowerLatencyTimer(const char* ttyName, int* restoreMs) {
    *restoreMs = 0;
    const int before = ReadLatencyTimerMs(ttyName);
    if (before > 1 && WriteLatencyTimerMs(ttyName, 1)) {
        const int now = ReadLatencyTimerMs(ttyName);
        if (now != before) *restoreMs = before;
        return now;
    }
    return before;
}

int CheckAnswerForErrno(int err) {
    switch (err) {
    case 0:
        return CQxSerial::EPortAvailable;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTTY:
    case ENOTDIR:
    case EISDIR:
    // A serial device node without hardware behind it (a ttyS with no UART)
    // opens but fails tcgetattr with EIO; so does a line that has hung up.
    case EIO:
        return CQxSerial::EPortNotAvailable;
    case EBUSY:
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EACCES:
    case EPERM:
        return CQxSerial::EPortInUse;
    default:
        return CQxSerial::EPortUnknownError;
    }
}

Transport* CreateOsTransport() { return new (std::nothrow) PosixTransport(); }

// Takes the port's lock, waiting a short bounded time while someone else
// has it: a check (of this or another process) holds it for microseconds,
// and an open must not fail because somebody only looked. 0, EBUSY when it
// stays taken, or the errno of flock.
static int TakePortLock(int fd) {
    const long long giveUp = qx::GetTimeNs() + kLockWaitMs * kNsPerMs;
    long long pauseNs = 100 * 1000;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (qx::GetTimeNs() >= giveUp) return EBUSY;
        struct timespec pause = {0, static_cast<long>(pauseNs)};
        nanosleep(&pause, nullptr);
        if (pauseNs < kNsPerMs) pauseNs *= 2;
    }
}

int CheckOsPort(const char* name) {
    if (name == nullptr || name[0] == '\0') return CQxSerial::EPortNotAvailable;
    // Only looks: no termios change, no flush, and the lock is let go at once,
    // so a handle that has the port open keeps it as it was.
    int fd = OpenTty(name);
    if (fd < 0) return CheckAnswerForErrno(errno);
    int err = 0;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        err = errno;
    } else if ((err = TakePortLock(fd)) == 0) {
        flock(fd, LOCK_UN);
    }
    close(fd);
    return CheckAnswerForErrno(err);
}

PosixTransport::PosixTransport()
    : m_fd(-1),
      m_kind(kLineUart),
      m_usbLatencyMs(0),
      m_lowLatency(false),
      m_lowLatencySet(false),
      m_latencyRestoreMs(0),
      m_baud(kDefaultBaud),
      m_pendingError(0),
      m_lastError(0),
      m_wakeFd(-1),
      m_abortFd(-1) {
    UpdateGap();
}

PosixTransport::~PosixTransport() { Close(); }

long PosixTransport::Fail(long err) {
    m_lastError.store(err, std::memory_order_relaxed);
    return err;
}

// Raw 8N1, no flow control, CLOCAL | CREAD; the rate is left as it is.
// Timing is done with ppoll, so read(2) only takes what is there.
static void MakeRawLine(struct termios* tio) {
    cfmakeraw(tio);
    tio->c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio->c_cflag |= CS8 | CLOCAL | CREAD;
    tio->c_iflag &= ~(IXON | IXOFF | IXANY);
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 0;
}

void PosixTransport::UpdateGap() {
    int latencyMs = m_usbLatencyMs > 0 ? m_usbLatencyMs : (m_lowLatency ? 1 : kDefaultUsbLatencyMs);
    m_timing.settleNs = static_cast<long long>(SettleMicros(m_kind, m_baud, latencyMs)) * 1000;
}

long PosixTransport::Open(const char* name) {
    if (m_fd >= 0) return Fail(EBUSY);
    if (name == nullptr || name[0] == '\0') return Fail(ENOENT);
    int fd = OpenTty(name);
    if (fd < 0) return Fail(errno);

    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        int err = errno;
        close(fd);
        return Fail(err);
    }
    // The lock keeps out every opener that asks for it, root included. A
    // port another opener holds answers EBUSY, as TIOCEXCL does.
    if (int err = TakePortLock(fd)) {
        close(fd);
        return Fail(err);
    }
    // TIOCEXCL also keeps out openers that do not lock (except root); the
    // port works without it, so a refusal is no reason to fail.
    ioctl(fd, TIOCEXCL);
    // Raw from the start, so nothing is echoed or translated before Setup
    // picks the rate.
    MakeRawLine(&tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        int err = errno;
        ioctl(fd, TIOCNXCL);
        close(fd);
        return Fail(err);
    }

    struct stat st;
    m_kind = kLineUart;
    m_ttyName.clear();
    m_lowLatency = m_lowLatencySet = false;
    m_usbLatencyMs = m_latencyRestoreMs = 0;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        unsigned maj = major(st.st_rdev);
        char ttyName[256];
        if (maj >= 136 && maj <= 143) {
            m_kind = kLinePty;
        } else if (KernelTtyName(st.st_rdev, name, ttyName, sizeof ttyName)) {
            if (StartsWith(ttyName, "ttyUSB") || StartsWith(ttyName, "ttyACM") || DriverIsUsb(ttyName)) {
                m_kind = kLineUsb;
                m_ttyName = ttyName;
                // Low latency through the driver's flag, and through the
                // adapter's timer where sysfs has one; the timer in force is
                // read afterwards, since either may have changed it.
                m_lowLatency = RequestLowLatency(fd, &m_lowLatencySet);
                m_usbLatencyMs = LowerLatencyTimer(ttyName, &m_latencyRestoreMs);
            }
        }
    }

    unsigned inBaud = 0, outBaud = 0;
    if (GetLineRates(fd, &inBaud, &outBaud) == 0 && outBaud > 0 && outBaud <= INT_MAX)
        m_baud = static_cast<int>(outBaud);
    m_fd = fd;
    m_pendingError = 0;
    m_watch.Reset();
    UpdateGap();
    OpenEvents();
    return 0;
}

long PosixTransport::Setup(int baud) {
    if (m_fd < 0) return Fail(EBADF);
    if (baud <= 0) return Fail(EINVAL);

    struct termios tio;
    if (tcgetattr(m_fd, &tio) != 0) return Fail(errno);
    MakeRawLine(&tio);
    const TableRate* table = FindTableRate(baud);
    if (table != nullptr) {
        if (cfsetispeed(&tio, table->code) != 0 || cfsetospeed(&tio, table->code) != 0) return Fail(EINVAL);
        // An input rate left in CIBAUD by an earlier termios2 setting would
        // outlive the new one; cleared, input follows output.
        tio.c_cflag &= ~CIBAUD;
    }
    if (tcsetattr(m_fd, TCSANOW, &tio) != 0) return Fail(errno);
    if (table == nullptr) {
        int err = SetLineRateTermios2(m_fd, static_cast<unsigned>(baud));
        if (err != 0) return Fail(err);
    }
    // tcsetattr succeeds when any one change applied, and a driver may round
    // a rate it cannot make: only the read-back says what the line does now.
    long err = VerifyLine(baud);
    if (err != 0) return Fail(err);
    m_baud = baud;
    UpdateGap();
    return 0;
}

long PosixTransport::VerifyLine(int baud) {
    struct termios now;
    if (tcgetattr(m_fd, &now) != 0) return errno;
    if ((now.c_cflag & CSIZE) != CS8 || (now.c_cflag & (CSTOPB | PARENB | CRTSCTS)) != 0) return EINVAL;
    if ((now.c_iflag & (IXON | IXOFF)) != 0 || (now.c_lflag & (ICANON | ECHO | ISIG)) != 0) return EINVAL;
    unsigned inBaud = 0, outBaud = 0;
    int err = GetLineRates(m_fd, &inBaud, &outBaud);
    if (err != 0) return err;
    if (inBaud != static_cast<unsigned>(baud) || outBaud != static_cast<unsigned>(baud)) return EINVAL;
    return 0;
}

long PosixTransport::Purge() {
    if (m_fd < 0) return Fail(EBADF);
    m_watch.Reset();
    if (tcflush(m_fd, TCIOFLUSH) != 0) return Fail(errno);
    return 0;
}

long PosixTransport::Write(const void* data, unsigned int len) {
    if (m_fd < 0) return Fail(EBADF);
    if (len == 0) return 0;
    if (data == nullptr) return Fail(EINVAL);
    // A command written starts a new exchange for the read rule.
    m_watch.Begin(data, len);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t left = len;
    // A device that stops taking bytes (flow control, a hung adapter, a far
    // end that does not read) must not hold the line for good.
    const long long deadline = qx::GetTimeNs() + WriteBoundNs(len, m_baud);
    while (left > 0) {
        ssize_t n = write(m_fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return Fail(EIO);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
        // The driver's queue is full: wait until it drains, up to the bound.
        const long long waitNs = deadline - qx::GetTimeNs();
        if (waitNs <= 0) return Fail(EIO);
        struct timespec wait = {static_cast<time_t>(waitNs / 1000000000LL), static_cast<long>(waitNs % 1000000000LL)};
        struct pollfd pfd = {m_fd, POLLOUT, 0};
        int rc = ppoll(&pfd, 1, &wait, nullptr);
        if (rc < 0 && errno != EINTR) return Fail(errno);
        if (rc > 0 && (pfd.revents & POLLOUT) == 0) return Fail(EIO);
    }
    return 0;
}

long PosixTransport::Read(void* buf, unsigned int cap, unsigned long* got, unsigned long timeoutMs) {
    unsigned long unused = 0;
    if (got == nullptr) got = &unused;
    *got = 0;
    if (m_fd < 0) return Fail(EBADF);
    if (cap == 0) return 0;
    if (buf == nullptr) return Fail(EINVAL);
    if (m_pendingError != 0) {
        long err = m_pendingError;
        m_pendingError = 0;
        return Fail(err);
    }
    TtySource source(m_fd, m_abortFd);
    size_t have = 0;
    long err =
        ReadAnswer(source, m_watch, m_timing, static_cast<unsigned char*>(buf), cap, &have, timeoutMs, &m_pendingError);
    if (err != 0) return Fail(err);
    *got = have;
    return 0;
}

long PosixTransport::Close() {
    if (m_fd < 0) return 0;
    // The exclusive flag belongs to the tty, not to this descriptor: left
    // set, it would refuse the next opener while any other descriptor (a
    // simulator's, another program's) keeps the tty open.
    ioctl(m_fd, TIOCNXCL);
    // What Open changed on a USB adapter goes back as it was: the driver's
    // flag first (ftdi_sio resets its timer when the flag drops), then the
    // timer.
    if (m_lowLatencySet) DropLowLatency(m_fd);
    if (m_latencyRestoreMs > 0) WriteLatencyTimerMs(m_ttyName.c_str(), m_latencyRestoreMs);
    m_lowLatencySet = false;
    m_latencyRestoreMs = 0;
    flock(m_fd, LOCK_UN);
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    int rc = close(m_fd);
    m_fd = -1;
    m_pendingError = 0;
    CloseEvents();
    if (rc != 0 && errno != EINTR) return Fail(errno);
    return 0;
}

void PosixTransport::OpenEvents() {
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_abortFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Both or neither: without them the port only cannot be waited on.
    if (m_wakeFd < 0 || m_abortFd < 0) CloseEvents();
}

void PosixTransport::CloseEvents() {
    if (m_wakeFd >= 0) close(m_wakeFd);
    if (m_abortFd >= 0) close(m_abortFd);
    m_wakeFd = m_abortFd = -1;
}

long PosixTransport::WaitHangUp(unsigned long timeoutMs) {
    if (m_fd < 0) return EBADF;
    if (m_wakeFd < 0) return kErrNotSupported;
    const long long deadline = qx::GetTimeNs() + static_cast<long long>(timeoutMs) * kNsPerMs;
    for (;;) {
        long long left = deadline - qx::GetTimeNs();
        if (left < 0) left = 0;
        struct timespec wait = {static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
        // No events asked of the tty: a hang-up and an error are reported
        // whatever is asked, and bytes arriving are the owner's.
        struct pollfd pfd[3] = {{m_fd, 0, 0}, {m_wakeFd, POLLIN, 0}, {m_abortFd, POLLIN, 0}};
        int rc = ppoll(pfd, 3, &wait, nullptr);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return errno;
        if (rc == 0) return 0;
        if ((pfd[0].revents & POLLNVAL) != 0) return EBADF;
        if ((pfd[0].revents & (POLLHUP | POLLERR)) != 0) return EIO;
        if ((pfd[1].revents & POLLIN) != 0) {
            uint64_t wakes = 0;
            if (read(m_wakeFd, &wakes, sizeof wakes) < 0) {
                // Emptied by nobody else; a failure leaves it readable, and
                // the next wait ends at once, which is harmless.
            }
        }
        return 0;
    }
}

void PosixTransport::WakeHangUpWait() {
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    if (write(m_wakeFd, &one, sizeof one) < 0) {
        // Only when the count would overflow: the wait ends anyway.
    }
}

void PosixTransport::AbortReads() {
    if (m_abortFd < 0) return;
    const uint64_t one = 1;
    if (write(m_abortFd, &one, sizeof one) < 0) {
        // The descriptor is never emptied: it is readable already.
    }
}

}  // namespace qxport
