// The interface every transport behind CQxSerial implements, and the table
// that chooses a transport by port name.
#ifndef QX_PORT_TRANSPORT_H
#define QX_PORT_TRANSPORT_H

namespace qxport {

// The error numbers the port component reports of its own, in the
// numbering of the operating system's errors (errno on POSIX, Win32 error
// codes on Windows), so that they read naturally beside them.
#if defined(_WIN32)
enum {
    kErrNoDevice = 2,      // ERROR_FILE_NOT_FOUND: no such port
    kErrIo = 21,           // ERROR_NOT_READY: device gone (unplugged, hung up)
    kErrBadState = 6,      // ERROR_INVALID_HANDLE: the port is not open
    kErrNoMemory = 8,      // ERROR_NOT_ENOUGH_MEMORY: allocation failed
    kErrBusy = 5,          // ERROR_ACCESS_DENIED: the port is open elsewhere, as Windows says it
    kErrInvalid = 87,      // ERROR_INVALID_PARAMETER: an argument or setting the port cannot take
    kErrNotSerial = 1,     // ERROR_INVALID_FUNCTION: the name is not a serial port
    kErrRefused = 10061,   // WSAECONNREFUSED: nothing listens at a network port's address
    kErrTimedOut = 10060,  // WSAETIMEDOUT: a network port's server did not answer in time
    kErrNoTelnet = 58,     // ERROR_BAD_NET_RESP: a network port's server took the connection but gave no Telnet answer
    kErrServerNoDevice = 55,  // ERROR_DEV_NOT_EXIST: a network port's server cannot open its serial device
};
enum {
    kErrCancelled = 995,    // ERROR_OPERATION_ABORTED: a Read ended by AbortReads
    kErrNotSupported = 50,  // ERROR_NOT_SUPPORTED: the transport cannot do what was asked
};
#else
enum {
    kErrNoDevice = 2,        // ENOENT: no such port
    kErrIo = 5,              // EIO: device gone (unplugged, hung up)
    kErrBadState = 9,        // EBADF: the port is not open
    kErrNoMemory = 12,       // ENOMEM: allocation failed
    kErrBusy = 16,           // EBUSY: the port is open elsewhere
    kErrInvalid = 22,        // EINVAL: an argument or setting the port cannot take
    kErrNotSerial = 25,      // ENOTTY: the name is not a serial port
    kErrRefused = 111,       // ECONNREFUSED: nothing listens at a network port's address
    kErrTimedOut = 110,      // ETIMEDOUT: a network port's server did not answer in time
    kErrNoTelnet = 71,       // EPROTO: a network port's server took the connection but gave no Telnet answer
    kErrServerNoDevice = 6,  // ENXIO: a network port's server cannot open its serial device
};
enum {
    kErrCancelled = 125,    // ECANCELED: a Read ended by AbortReads
    kErrNotSupported = 95,  // EOPNOTSUPP: the transport cannot do what was asked
};
#endif

// One open line. An object is made per CQxSerial::Open and destroyed by its
// Close; Open is called at most once on an object.
class Transport {
public:
    virtual ~Transport() {}
    // 0, or an error number. Does not block beyond the open itself.
    virtual long Open(const char* name) = 0;
    // 8N1 at baud bits per second; 0 or an error number.
    virtual long Setup(int baud) = 0;
    // Drops pending input and output; 0 or an error number.
    virtual long Purge() = 0;
    // Writes every byte; 0 or an error number. Bounded: fails with the
    // transport's I/O error when the device stops taking bytes.
    virtual long Write(const void* data, unsigned int len) = 0;
    // The Read contract of CQxSerial::Read: blocks at most about timeoutMs.
    virtual long Read(void* buf, unsigned int cap, unsigned long* got, unsigned long timeoutMs) = 0;
    // Releases the line; 0 or an error number. Called at most once. The
    // destructor releases a line that is still open without it.
    virtual long Close() = 0;
    // The transport's last error number, 0 when none.
    virtual long LastError() const = 0;
    // Whether Setup sets the rate of the line itself. False for a line whose
    // rate another party fixes (a raw TCP port: the server's setting), on
    // which a camera told to change its rate could not be reached again.
    // Does not block.
    virtual bool CanSetLineRate() const { return true; }
    // Whether the last operation failed because a network server turned the
    // client away as busy after the open had taken the connection: a new
    // open may find the line free. Does not block.
    virtual bool WasTurnedAway() const { return false; }

    // Calls for a second thread, which may run while the owning thread is
    // in Read, Write or Purge (never Open, Setup or Close). The defaults are
    // for transports that cannot do them.

    // Waits at most timeoutMs for the line to hang up. 0 when the time has
    // passed or WakeHangUpWait ended the wait; the transport's I/O error once
    // the line has hung up; kErrNotSupported at once when the transport
    // cannot tell.
    virtual long WaitHangUp(unsigned long timeoutMs) {
        (void)timeoutMs;
        return kErrNotSupported;
    }
    // Ends a WaitHangUp in progress at once, or the next one to begin.
    virtual void WakeHangUpWait() {}
    // Ends a Read in progress at once with kErrCancelled, and every later
    // Read too. Afterwards the line is only fit to be closed.
    virtual void AbortReads() {}
};

// A family of port names. Prefix null marks the operating system's serial
// port, which takes every name no other kind claims.
struct TransportKind {
    const char* prefix;
    Transport* (*create)();              // a new, unopened transport; nullptr when out of memory
    int (*checkPort)(const char* name);  // a CQxSerial::EPort answer for a name of this kind
    // Whether a name of this kind is well formed; nullptr: every name is.
    bool (*wellFormed)(const char* name) = nullptr;
};

// The kinds are one constant table in qxserial.cpp (the OS port, tcp://,
// rfc2217://, sim:), fixed at link time. A test double adds its own kind
// here: the scripted port (port/script/) is the one that does. At most 16 are
// added and none is removed; false when the table of added kinds is full or
// the kind lacks a prefix or a function. May be called at any time, from any
// thread, also during static initialization; a port opened at the same time
// may not see the new kind yet.
bool RegisterTransportKind(const TransportKind& kind);

// The kind that serves a name: among the built-in and the added kinds, the
// one whose prefix is the longest that begins the name; otherwise the OS
// port. The reference stays valid for the process.
const TransportKind& FindTransportKind(const char* name);

}  // namespace qxport

#endif
