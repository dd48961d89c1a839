// The operating system's serial port on POSIX (Linux): a tty device path
// such as /dev/ttyUSB0, /dev/ttyS0, /dev/serial/by-id/... or a pty slave.
//
// Results. Every long result is 0 on success, otherwise the errno that
// stopped the operation. The numbers a caller meets:
//   Open     ENOENT       no such path (a pty whose master closed is gone too)
//            ENOTTY       the path is not a tty (tcgetattr refused it)
//            EBUSY        another opener has the port: it holds the port's
//                         lock (flock; asked for again for up to 50 ms, since
//                         a port check holds it for a moment), or the tty is
//                         exclusive (TIOCEXCL) to it
//            EACCES       no permission for the device
//            ENXIO, ENODEV  the device node has no device behind it
//   Setup    EINVAL       a rate of 0 or less, or a rate or 8N1 setting the
//                         driver refused or silently changed on read-back
//            EIO          the device is gone
//   Purge    EIO          the device is gone
//   Write    EIO          the device is gone (hang-up, unplug)
//   Read     EIO          hang-up: poll reported POLLHUP/POLLERR, or a read
//                         on a ready descriptor gave 0 bytes
//            ENXIO, ENODEV, EIO  as read(2) reported them
//   Close    the errno of close(2), rarely anything
//   Every operation on an object that is not open answers EBADF.
// A hang-up in a Read that already collected bytes returns those bytes with
// result 0; the next Read answers the error.
//
// Blocking. Open, Setup, Purge and Close do not wait on the line. Write waits
// while the driver takes the bytes, up to WriteBoundNs for their count and
// the line's rate, then fails with EIO. Read collects under the read rule
// (read_rule.h): it returns once the answer has ended and the line has
// settled for SettleMicros, when the buffer is full, or at its limit; a
// hang-up ends it at once.
//
// USB adapters run in low-latency mode while open: the driver's
// ASYNC_LOW_LATENCY flag, and the adapter's latency_timer in sysfs set to
// 1 ms where there is one; Close puts back what Open changed. The settle is
// sized from the timer in force.
//
// Threads. No two calls on one object may overlap (the control library
// makes every call on a port under one lock): a Write or Purge starts a new
// exchange for the read rule that a Read collects. The exceptions are the
// calls for a second thread: WaitHangUp (a poll for the tty's hang-up,
// which ends early when WakeHangUpWait writes to an event descriptor of its
// own) and AbortReads (a second event descriptor in every Read's poll, never
// emptied, so that the Read in progress and every later one end with
// ECANCELED). Without event descriptors (none to be had at Open) WaitHangUp
// answers EOPNOTSUPP and AbortReads does nothing.
#ifndef QX_PORT_OS_TRANSPORT_POSIX_H
#define QX_PORT_OS_TRANSPORT_POSIX_H

#include <atomic>
#include <cstddef>
#include <string>

#include "../transports.h"
#include "../write_bound.h"
#include "qxport_transport.h"
#include "read_rule.h"

namespace qxport {

// What carries the bytes; it decides how long a pause ends an answer.
enum LineKind {
    kLinePty,   // a pseudo-terminal: a writer's bytes arrive together
    kLineUart,  // an on-board UART: bytes come in FIFO bursts
    kLineUsb,   // a USB adapter (ttyUSB, ttyACM): held back by its latency timer
};

// How long, in microseconds, a Read that holds a complete answer waits for
// more bytes before it returns: 0 on a pty (a writer's bytes arrive
// together); two character times at baud on a UART; on a USB adapter its
// latency timer (usbLatencyMs, 16 when 0 = unknown) plus two character
// times, since the adapter holds bytes back that long. A baud of 0 or less
// counts as 9600.
long SettleMicros(LineKind kind, int baud, int usbLatencyMs);

// WriteBoundNs, the bound of a Write, is the network ports' too
// (../write_bound.h).

// The adapter's latency timer in ms from SYSFS/class/tty/TTY/device/
// latency_timer, 0 when it has none or it cannot be read.
int ReadLatencyTimerMs(const char* ttyName);
bool WriteLatencyTimerMs(const char* ttyName, int ms);
// Sets the adapter's timer to 1 ms where it is longer; returns the timer in
// force afterwards (0 when unknown) and sets *restoreMs to the value to put
// back at close, 0 when nothing changed.
int LowerLatencyTimer(const char* ttyName, int* restoreMs);
// Where sysfs is mounted ("/sys"); tests point it at a tree of their own.
// null puts back /sys.
void SetSysfsRoot(const char* root);

// The CheckPort answer (CQxSerial::EPort) for the errno a check ended with:
// 0 -> EPortAvailable; ENOENT, ENODEV, ENXIO, ENOTTY, ENOTDIR, EISDIR, EIO ->
// EPortNotAvailable (no such port, or not a serial port); EBUSY,
// EWOULDBLOCK, EAGAIN, EACCES, EPERM -> EPortInUse (present but not to be
// had now); anything else -> EPortUnknownError.
int CheckAnswerForErrno(int err);

// CreateOsTransport and CheckOsPort, this file's row of the transport
// table, are declared in transports.h.

class PosixTransport final : public Transport {
public:
    PosixTransport();
    ~PosixTransport() override;  // closes a port that is still open

    long Open(const char* name) override;
    long Setup(int baud) override;
    long Purge() override;
    long Write(const void* data, unsigned int len) override;
    long Read(void* buf, unsigned int cap, unsigned long* got, unsigned long timeoutMs) override;
    long Close() override;
    long LastError() const override { return m_lastError.load(std::memory_order_relaxed); }
    long WaitHangUp(unsigned long timeoutMs) override;
    void WakeHangUpWait() override;
    void AbortReads() override;

private:
    PosixTransport(const PosixTransport&) = delete;
    PosixTransport& operator=(const PosixTransport&) = delete;

    long Fail(long err);
    // Checks that the line now runs 8N1, raw, at baud in both directions.
    long VerifyLine(int baud);
    void UpdateGap();
    // The event descriptors of the second thread's calls.
    void OpenEvents();
    void CloseEvents();

    int m_fd;
    LineKind m_kind;
    std::string m_ttyName;   // the kernel's name of a USB adapter's tty
    int m_usbLatencyMs;      // the adapter's latency timer in force, 0 when unknown
    bool m_lowLatency;       // the driver runs with ASYNC_LOW_LATENCY
    bool m_lowLatencySet;    // ... because Open set it
    int m_latencyRestoreMs;  // the timer Open found, to put back; 0 when unchanged
    int m_baud;              // the rate set by Setup, or found at Open
    ReadTiming m_timing;
    AnswerWatch m_watch;  // the exchange since the last Write or Purge
    long m_pendingError;  // a hang-up seen after bytes came in; the next Read answers it
    std::atomic<long> m_lastError;
    int m_wakeFd;   // event descriptor that ends a WaitHangUp; -1 when none
    int m_abortFd;  // event descriptor that aborts Reads; -1 when none
};

}  // namespace qxport

#endif
