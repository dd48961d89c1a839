// The operating system's serial port on POSIX (Linux): a tty device path
// such as /dev/ttyUSB0, /dev/ttyS0, /dev/serial/by-id/... or a pty slave.
//
// Results. Every long result is 0 on success, otherwise the errno that
// stopped the operation. The numbers a caller meets:
//   Open     ENOENT       no such path (a pty whose master closed is gone too)
//            ENOTTY       the path is not a tty (tcgetattr refused it)
//            EWOULDBLOCK  another opener holds the port's lock (flock)
//            EBUSY        the tty is exclusive (TIOCEXCL) to another opener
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
// as long as the driver takes the bytes, without a limit. Read waits up to
// its limit for the first byte, then returns once the line has been idle for
// the line's gap (see IdleGapMicros), when the buffer is full, or at the
// limit; a hang-up ends it at once.
//
// Threads. One Read and one Write may run at the same time on one object;
// Open, Setup, Purge and Close must not overlap any other call on it.
#ifndef QX_PORT_OS_TRANSPORT_POSIX_H
#define QX_PORT_OS_TRANSPORT_POSIX_H

#include <atomic>

#include "qxport_transport.h"

namespace qxport {

// What carries the bytes; it decides how long a pause ends an answer.
enum LineKind {
    kLinePty,   // a pseudo-terminal: a writer's bytes arrive together
    kLineUart,  // an on-board UART: bytes come in FIFO bursts
    kLineUsb,   // a USB adapter (ttyUSB, ttyACM): held back by its latency timer
};

// The idle gap, in microseconds, after which a Read that has bytes returns:
// pty about 3 character times at baud, at least 200 us; UART 5 character
// times plus 1 ms of scheduling margin; USB the adapter's latency timer plus
// 2 ms. A baud of 0 or less counts as 9600.
long IdleGapMicros(LineKind kind, int baud, int usbLatencyMs);

// The CheckPort answer (CQxSerial::EPort) for the errno a check ended with:
// 0 -> 0 usable; ENOENT, ENODEV, ENXIO, ENOTTY, ENOTDIR, EISDIR, EIO -> 1 no such
// port or not a serial port; EBUSY, EWOULDBLOCK, EAGAIN, EACCES, EPERM -> 2
// present but not to be had now; anything else -> -1.
int CheckAnswerForErrno(int err);

// The built-in OS kind's entry points (see qxport_transport.h).
Transport* CreateOsTransport();
int CheckOsPort(const char* name);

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

private:
    PosixTransport(const PosixTransport&) = delete;
    PosixTransport& operator=(const PosixTransport&) = delete;

    long Fail(long err);
    // Checks that the line now runs 8N1, raw, at baud in both directions.
    long VerifyLine(int baud);
    void UpdateGap();

    int m_fd;
    LineKind m_kind;
    int m_usbLatencyMs;  // the adapter's latency timer, 0 when unknown
    bool m_lowLatency;   // the driver took ASYNC_LOW_LATENCY
    int m_baud;          // the rate set by Setup, or found at Open
    long long m_gapNs;
    long m_pendingError;  // a hang-up seen after bytes came in; the next Read answers it
    std::atomic<long> m_lastError;
};

}  // namespace qxport

#endif
