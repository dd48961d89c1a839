// CQxSerial: the serial-port component. The control library drives a line
// only through this class; what sits behind it is chosen by the port name at
// Open and CheckPort:
//   "tcp://HOST:PORT"     a line behind a terminal server's raw TCP port
//                         (ser2net's raw accepter); the server sets the rate
//   "rfc2217://HOST:PORT" a line behind an RFC 2217 server (Telnet with COM
//                         port control): Setup sets the server's line
//   "sim:NAME[?options]"  the built-in virtual camera (see sim/)
//   "script:NAME"         the scripted test double (tests only)
//   anything else         the operating system's serial port
// HOST is a name, an IPv4 address or a bracketed IPv6 address ("[::1]").
// The transports stand in one table (qxport_transport.h, qxserial.cpp).
//
// Results: every long result is 0 on success, otherwise an error number.
// For the OS transport it is the OS error (errno on POSIX, GetLastError on
// Windows); the other transports document theirs (the network ports in
// port/src/net/net_transport.h). Errors are never thrown.
#ifndef QX_SERIAL_PORT_H
#define QX_SERIAL_PORT_H

struct _QX_OVERLAPPED_;  // never used; kept so the call shapes match the original component

namespace qxport {
class Transport;
}

class CQxSerial {
public:
    // A baud rate is a plain number of bits per second.
    enum EBaudrate : int {
        EBaud19200 = 19200,
        EBaud38400 = 38400,
        EBaud57600 = 57600,
        EBaud115200 = 115200,
        EBaudMax = 0x7fffffff
    };
    enum EDataBits { EData6 = 6, EData7 = 7, EData8 = 8 };
    enum EParity { EParNone = 0, EParEven = 2 };
    enum EStopBits { EStop1 = 0, EStop2 = 2 };
    // CheckPort answers. Every transport's port check answers with these
    // names (as an int: an answer outside them is passed on as it is).
    enum EPort : int {
        EPortAvailable = 0,     // the port exists and can be opened now
        EPortNotAvailable = 1,  // no such port, or not a serial port
        EPortInUse = 2,         // present, but busy, locked by another opener or not permitted
        EPortUnknownError = -1  // the check itself failed for another reason
    };
    // GetError answers the last error number of the port (0 = none).
    enum EError : long { EErrorNone = 0 };

    CQxSerial();
    virtual ~CQxSerial();  // closes a port that is still open

    // Opens the named port. On an object whose port is open, the old port is
    // closed first and the name opened anew. A port that another object of
    // this process has open is refused (kErrBusy of qxport_transport.h). inQueue, outQueue
    // and overlapped are accepted for compatibility and ignored.
    virtual long Open(const char* portName, unsigned long inQueue = 0, unsigned long outQueue = 0,
                      bool overlapped = false);
    // Closes the port; 0 also when none was open.
    virtual long Close();
    // Configures the line: only 8 data bits, no parity, one stop bit are
    // supported; a rate the driver refuses or changes is an error.
    virtual long Setup(EBaudrate baud, EDataBits dataBits = EData8, EParity parity = EParNone,
                       EStopBits stopBits = EStop1);
    // Writes all len bytes. Bounded: a device that stops taking bytes makes
    // it fail with the port's I/O error once about twice the bytes' time on
    // the wire plus 2 s has passed; on a network port also once no byte has
    // moved for 5 s. written may be null.
    virtual long Write(const void* data, unsigned int len, unsigned long* written = nullptr,
                       _QX_OVERLAPPED_* overlapped = nullptr, unsigned long timeoutMs = 0xFFFFFFFFul);
    // Collects under the read rule (port/rule/read_rule.h): returns once the
    // camera's answer has ended (its terminator on a line after the echo of
    // the command), cap bytes are in, or at the limit; pauses inside the
    // answer do not end it. *got is set on every 0 result (0 when nothing
    // came). cap 0 returns at once. A vanished device is a non-zero result
    // at once.
    virtual long Read(void* buf, unsigned int cap, unsigned long* got, _QX_OVERLAPPED_* overlapped = nullptr,
                      unsigned long timeoutMs = 0);

    // Drops pending input and output.
    long Purge();
    // The error number of this port's last operation: 0 when it succeeded.
    EError GetError();
    // Whether Setup reaches the line's rate: false on a port whose line runs
    // at a rate someone else fixes (tcp://, the server's setting). True when
    // no port is open.
    bool CanSetLineRate() const;
    // Whether the last operation failed because a network server turned
    // the client away as busy after the open had taken the connection:
    // opening again may find the line free. False for every other failure.
    bool WasTurnedAway() const;

    // Whether the named port can be used now (EPort). Never disturbs a port
    // that is open.
    static EPort CheckPort(const char* portName);
    // Whether the name is well formed for its kind: false for a network
    // name without its port, with a port out of range, an unclosed bracket,
    // a byte a host name cannot hold, or more than 63 characters (Open
    // answers kErrInvalid for it).
    // Every name of the other kinds is. Connects nowhere.
    static bool IsWellFormedName(const char* portName);

    // Calls for a second thread (the control library's link monitor and the
    // thread that stops it) on an open port, while the owning thread may be
    // in Read, Write or Purge; never during Open or Close.
    //
    // Waits at most timeoutMs for the line to hang up (a USB adapter
    // unplugged, a pseudo-terminal whose device side closed). 0 when the time
    // has passed or WakeHangUpWait ended the wait; the port's I/O error once
    // the line has hung up; kErrNotSupported of qxport_transport.h at once
    // where the port cannot tell (network and virtual ports).
    long WaitHangUp(unsigned long timeoutMs);
    // Ends a WaitHangUp in progress at once, or the next one to begin.
    void WakeHangUpWait();
    // Ends a Read in progress at once with kErrCancelled, and every later
    // Read of this object too; the port is then only fit to be closed. Where
    // the port cannot, a Read in progress runs to its end.
    void AbortReads();

private:
    CQxSerial(const CQxSerial&) = delete;
    CQxSerial& operator=(const CQxSerial&) = delete;

    // Ends the transport: through its Close when closeFirst, else by its
    // destructor alone (which releases a line still open).
    void ReleaseTransport(bool closeFirst);
    // Runs op(transport) when the port is open; kErrBadState when it is not.
    // A non-zero result is kept as the last error.
    template <class Op>
    long WithTransport(Op op);

    qxport::Transport* m_pTransport;
    char* m_pszOpenName;  // the name this object holds in the set of open ports
    long m_nLastError;
};

#endif
