// The operating system's serial port on Windows: COM1, COM2 ..., or a
// device path in the \\.\ form (\\.\COM12, \\.\CNCA0), opened for
// overlapped I/O.
//
// Results. Every long result is 0 on success, otherwise the Windows error
// number (GetLastError) that stopped the operation. The numbers a caller
// meets:
//   Open     2  ERROR_FILE_NOT_FOUND   no such port, or a name that is not
//                                      COMn or \\.\NAME
//            5  ERROR_ACCESS_DENIED    another opener has the port (Windows)
//            6  ERROR_INVALID_HANDLE   the name is no serial port: the error
//                                      of its GetCommState (6 under Wine;
//                                      drivers of Windows give others)
//   Setup    87 ERROR_INVALID_PARAMETER  a rate of 0 or less, or a rate or
//                                      8N1 setting the driver refused or
//                                      changed on read-back
//   Read, Write, Purge
//            5, 22, 31, 995, 1167 ...  the device is gone (Windows reports
//                                      a removed USB adapter mostly with 5)
//            21 ERROR_NOT_READY        the device is gone (Wine, after the
//                                      pseudo-terminal behind the port
//                                      closed: its ClearCommError and
//                                      WriteFile say 21, its ReadFile 109,
//                                      which is reported as 21 too); and a
//                                      Write the device did not take within
//                                      WriteBoundMs
//   Read     995 ERROR_OPERATION_ABORTED  AbortReads ended it (kErrCancelled)
//   WaitHangUp  0 at its time, or ended by WakeHangUpWait or AbortReads;
//            21 once the device has gone; 50 when its events cannot be
//            waited for (the caller then watches without it)
//   Close    the error of CloseHandle, rarely anything
//   Every operation on an object that is not open answers 6.
// A failure in a Read that already collected bytes returns those bytes with
// result 0; the next Read answers the error.
//
// Blocking. Open, Setup, Purge and Close do not wait on the line. Write waits
// while the driver takes the bytes, up to WriteBoundMs, then cancels the
// write and fails with 21 (ERROR_NOT_READY), as for a device that is gone.
// Read collects under the read rule (read_rule.h): it returns once the
// answer has ended and the line has settled for Win32SettleNs, when the
// buffer is full, or at its limit; a device that is gone fails it at once
// where Windows or Wine reports it (a read that fails, or ClearCommError).
// Every wait is timed here with WaitForMultipleObjects, not through the
// driver's read time-outs (COMMTIMEOUTS are {0, 0, 0} for reads): Windows and
// Wine differ on those for overlapped reads.
//
// Threads. No two calls of the owning thread overlap (the control library
// makes every port call under one lock). The calls for a second thread may
// run beside them: AbortReads (a manual-reset event that every Read's wait
// watches, so that the Read in progress and every later one end with 995,
// its read cancelled with CancelIoEx), WakeHangUpWait (an auto-reset event)
// and WaitHangUp, which watches the line while it waits: an overlapped
// WaitCommEvent (EV_ERR | EV_RLSD | EV_DSR) that a driver fails when its
// device goes, and ClearCommError every kHangUpLookMs, which fails once it
// has gone (the only sign Wine gives of a pseudo-terminal's far side
// closing while nothing is read). Neither leaves an operation pending when
// it returns.
#ifndef QX_PORT_OS_TRANSPORT_WIN32_H
#define QX_PORT_OS_TRANSPORT_WIN32_H

#include <atomic>
#include <cstddef>

#include "../transports.h"
#include "qxport_transport.h"
#include "read_rule.h"

namespace qxport {

// What carries the bytes; it decides how long a pause ends an answer.
enum Win32LineKind {
    kWinLineLocal,  // a UART of the machine (ACPI\PNP0501): FIFO bursts
    kWinLineUsb,    // a USB adapter or any other driver: its latency timer holds bytes back
    kWinLinePty,    // a pseudo-terminal behind Wine: a writer's bytes arrive together
    // No device is known behind the port (neither an ACPI UART nor a USB or
    // FTDI bus device names it: a virtual port, a card's own driver, a
    // dosdevices link under Wine): it settles as a UART does.
    kWinLineUnknown,
};

// The Win32 path CreateFileA is given for a port name: "COMn" (any letter
// case, n from 1 to 999999999 without leading zeros: COM257 and above open
// only in the \\.\ form, which this gives) becomes "\\.\COMn"; a name
// already in the \\.\ form is kept as given. False for every other name and
// when the result does not fit cap bytes.
bool Win32DevicePath(const char* name, char* out, size_t cap);

// The line kind for the instance id of the device behind a port: a UART
// that ACPI enumerates (ACPI\PNP0501\..., ACPI\PNP0500\...) is the
// machine's; every other device (USB\..., FTDIBUS\..., a PCI card) a USB
// adapter, the cautious choice; none (null or empty) kWinLineUnknown. The
// port's DOS device target tells nothing: USB drivers name their devices
// \Device\SerialN too.
Win32LineKind LineKindForInstance(const char* instanceId);

// The line kind for the Unix device Wine maps a port to (the port's value
// under HKLM\Software\Wine\Ports): /dev/pts/N a pseudo-terminal; ttyUSB,
// ttyACM and /dev/serial/by-id/usb-... links a USB adapter; any other path
// a UART. Wine names every port \Device\SerialN, so its mapping is asked
// first.
Win32LineKind LineKindForUnixDevice(const char* path);

// How long a Read that holds a complete answer waits for more bytes, in
// ns: 0 on a pseudo-terminal behind Wine; two character times of 10 bits on
// a UART and on a port whose device is unknown; on a USB adapter its latency
// timer (the FTDI driver's LatencyTimer where the registry has it, else
// 16 ms) plus two character times. A baud of 0 or less counts as 9600.
long long Win32SettleNs(Win32LineKind kind, int baud, unsigned long usbLatencyMs);

// WriteTotalTimeoutMultiplier for a line at baud: twice a byte's 10 bits on
// the wire in whole ms, at least 1. A baud of 0 or less counts as 9600. With
// the constant of 2 s, the driver's write time-outs (where a driver honours
// them: Wine does not) never end a write before WriteBoundMs.
unsigned long WriteTimeoutMultiplierMs(int baud);

// How long a Write of bytes at baud waits for the driver to take them:
// twice their time on the wire (10 bits a byte) plus 2 s, rounded up to whole
// ms, as on POSIX. A baud of 0 or less counts as 9600.
unsigned long WriteBoundMs(size_t bytes, int baud);

// How often WaitHangUp asks ClearCommError whether the device is still there.
const unsigned long kHangUpLookMs = 20;

// The CheckPort answer (CQxSerial::EPort) for how a check went: openError is
// CreateFileA's error (0 when it opened), serialPort whether GetCommState
// then succeeded. 0 -> EPortAvailable when serial, else EPortNotAvailable;
// 2, 3, 123 -> EPortNotAvailable (no such port); 5, 32, 170 -> EPortInUse
// (present but busy or denied); anything else -> EPortUnknownError.
int CheckAnswerForWin32(unsigned long openError, bool serialPort);

// CreateOsTransport and CheckOsPort, this file's row of the transport
// table, are declared in transports.h.

class Win32Transport final : public Transport {
public:
    Win32Transport();
    ~Win32Transport() override;  // closes a port that is still open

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

    // What Open found the port to be, and how long a complete answer waits
    // for more bytes at the present rate (Win32SettleNs).
    Win32LineKind LineKind() const { return m_kind; }
    long long SettleNs() const { return m_timing.settleNs; }

private:
    Win32Transport(const Win32Transport&) = delete;
    Win32Transport& operator=(const Win32Transport&) = delete;

    long Fail(long err);
    void UpdateTiming();
    // Applies reads {0, 0, 0} (no driver time-out: the waits are timed here)
    // and the driver's write time-outs for the rate.
    long UseTimeouts();
    // The read rule's wait-and-receive step (ByteSource::Receive).
    long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count);
    // Whether ClearCommError fails: the device has gone.
    bool LineGone();
    void CloseEvents();

    void* m_handle;  // the port's HANDLE, INVALID_HANDLE_VALUE when closed
    // Events, made at Open and closed at Close (null while closed): the
    // owning thread's reads and writes; AbortReads (manual reset, set for
    // good); WakeHangUpWait (auto reset); WaitHangUp's comm-event wait.
    void* m_ioEvent;
    void* m_abortEvent;
    void* m_wakeEvent;
    void* m_watchEvent;
    std::atomic<bool> m_aborted;  // AbortReads was called since Open
    bool m_watchCommEvents;       // WaitHangUp's thread only: the driver keeps a comm-event wait pending
    Win32LineKind m_kind;
    int m_baud;                    // the rate set by Setup, or found at Open
    unsigned long m_usbLatencyMs;  // the FTDI driver's latency timer, 0 when unknown
    ReadTiming m_timing;
    AnswerWatch m_watch;  // the exchange since the last Write or Purge
    long m_pendingError;  // a failure after bytes came in; the next Read answers it
    std::atomic<long> m_lastError;
};

}  // namespace qxport

#endif
