// The operating system's serial port on Windows: COM1 ... COM256, or a
// device path in the \\.\ form (\\.\COM12, \\.\CNCA0), opened through a
// non-overlapped handle.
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
//            5, 22, 995, 1167 ...      the device is gone (Windows reports
//                                      a removed USB adapter mostly with 5)
//            21 ERROR_NOT_READY        the device is gone (Wine, after the
//                                      pseudo-terminal behind the port closed)
//   Close    the error of CloseHandle, rarely anything
//   Every operation on an object that is not open answers 6.
// A failure in a Read that already collected bytes returns those bytes with
// result 0; the next Read answers the error.
//
// Blocking. Open, Setup, Purge and Close do not wait on the line. Write waits
// while the driver takes the bytes, up to its write time-outs (twice a
// byte's time on the wire, in whole ms, per byte, plus 2 s), then fails with
// 21 (ERROR_NOT_READY), as for a device that is gone. Read collects under
// the read rule (read_rule.h): it returns once the answer has ended and the
// line has settled for Win32SettleNs, when the buffer is full, or at its
// limit. A device that is gone fails the Read at once where Windows or
// ClearCommError reports it.
//
// Threads. The handle is synchronous: Windows runs its I/O one call at a
// time, so a Write waits for a Read in progress. No two calls on one object
// may overlap.
#ifndef QX_PORT_OS_TRANSPORT_WIN32_H
#define QX_PORT_OS_TRANSPORT_WIN32_H

#include <atomic>
#include <cstddef>

#include "../read_rule.h"
#include "../transports.h"
#include "qxport_transport.h"

namespace qxport {

// What carries the bytes; it decides how long a pause ends an answer.
enum Win32LineKind {
    kWinLineLocal,  // a UART of the machine (\Device\Serial0): FIFO bursts
    kWinLineUsb,    // a USB adapter or any other driver: its latency timer holds bytes back
    kWinLinePty,    // a pseudo-terminal behind Wine: a writer's bytes arrive together
};

// The Win32 path CreateFileA is given for a port name: "COMn" (any letter
// case, n from 1 to 256 without leading zeros) becomes "\\.\COMn"; a name
// already in the \\.\ form is kept as given. False for every other name and
// when the result does not fit cap bytes.
bool Win32DevicePath(const char* name, char* out, size_t cap);

// The line kind for the target QueryDosDevice gives for the port's DOS name:
// "\Device\Serial..." is a machine UART; every other target
// (\Device\VCP0, \Device\USBSER000, \Device\Silabser0 ...) or none a USB
// adapter, the cautious choice.
Win32LineKind LineKindForTarget(const char* target);

// The line kind for the Unix device Wine maps a port to (the port's value
// under HKLM\Software\Wine\Ports): /dev/pts/N a pseudo-terminal; ttyUSB,
// ttyACM and /dev/serial/by-id/usb-... links a USB adapter; any other path
// a UART. Wine names every port \Device\SerialN, so its mapping is asked
// first.
Win32LineKind LineKindForUnixDevice(const char* path);

// How long a Read that holds a complete answer waits for more bytes, in
// ns: 0 on a pseudo-terminal behind Wine; two character times of 10 bits on
// a UART; on a USB adapter its latency timer (the FTDI driver's LatencyTimer
// where the registry has it, else 16 ms) plus two character times. A baud of
// 0 or less counts as 9600.
long long Win32SettleNs(Win32LineKind kind, int baud, unsigned long usbLatencyMs);

// WriteTotalTimeoutMultiplier for a line at baud: twice a byte's 10 bits on
// the wire in whole ms, at least 1. A baud of 0 or less counts as 9600.
unsigned long WriteTimeoutMultiplierMs(int baud);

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

private:
    Win32Transport(const Win32Transport&) = delete;
    Win32Transport& operator=(const Win32Transport&) = delete;

    long Fail(long err);
    void UpdateTiming();
    // Applies reads {0, 0, waitMs} and the write bound for the rate unless
    // the port has them already.
    long UseTimeouts(unsigned long waitMs);
    // The read rule's wait-and-receive step (ByteSource::Receive).
    long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count);

    void* m_handle;  // the port's HANDLE, INVALID_HANDLE_VALUE when closed
    Win32LineKind m_kind;
    int m_baud;                    // the rate set by Setup, or found at Open
    unsigned long m_usbLatencyMs;  // the FTDI driver's latency timer, 0 when unknown
    ReadTiming m_timing;
    AnswerWatch m_watch;   // the exchange since the last Write or Purge
    bool m_timeoutsKnown;  // the two values below are what the port has
    unsigned long m_appliedWaitMs;
    unsigned long m_appliedWriteMultiplierMs;
    long m_pendingError;  // a failure after bytes came in; the next Read answers it
    std::atomic<long> m_lastError;
};

}  // namespace qxport

#endif
