// Network ports: a camera's serial line behind a terminal server or ser2net.
//   tcp://HOST:PORT      the line's bytes over a plain TCP connection (a
//                        raw accepter)
//   rfc2217://HOST:PORT  Telnet with the COM port control option (RFC 2217):
//                        the rate is set on the server's line
// HOST is a name, an IPv4 address or an IPv6 address in brackets
// ("rfc2217://[::1]:4001"); PORT is 1-65535.
//
// Results. Every long result is 0 on success, otherwise an error number of
// qxport_transport.h (POSIX number / Windows number):
//   Open     kErrNoDevice 2/2        the name is no network port name, or
//                                    the host name does not resolve
//            kErrRefused 111/10061   nothing listens at the address
//            kErrTimedOut 110/10060  no connection within 3 s, or (rfc2217)
//                                    no Telnet agreement within 3 s
//            kErrBusy 16/5           the server took the connection and
//                                    closed it at once: it serves another
//                                    client (ser2net says "Port already in
//                                    use" and closes)
//            kErrNotSerial 25/1      (rfc2217) the server refused the COM
//                                    port option, left it unanswered for 3 s
//                                    while agreeing to binary transmission
//                                    (a plain Telnet server): it is no RFC
//                                    2217 server
//            kErrIo 5/21             the connection broke while opening
//   Setup    kErrInvalid 22/87       a rate of 0 or less; (rfc2217) the
//                                    server answered another rate or frame
//                                    than the one asked for; (tcp) a rate
//                                    other than the one the camera answered
//                                    at through this server (see below)
//            kErrTimedOut            (rfc2217) the server did not answer
//                                    all four settings within 3 s
//   Write, Read, Purge, Setup
//            kErrIo 5/21             the server closed or reset the
//                                    connection (its stop, a broken network)
//   Every operation on an object that is not open answers kErrBadState.
// A connection lost in a Read that already collected bytes returns those
// bytes with result 0; the next Read answers kErrIo.
//
// The rate of a tcp:// line is the server's setting, which this transport
// cannot read or change. Setup answers 0 for any rate until the camera has
// answered through the server; from then on, for the process, that rate is
// taken as the server's, and a Setup of the same server at another rate
// (the reopen after the camera was told a new rate) answers kErrInvalid and
// writes a diagnostic line saying why, rather than opening a link that
// would stay silent. Use rfc2217:// where the rate must change.
//
// Blocking. Open waits for the connection (at most 3 s), then briefly for a
// server that closes at once (about twice the connection's time, at least
// 20 ms, at most 250 ms) and, for rfc2217, for the Telnet agreement (at
// most 3 s more); a busy answer is tried again for up to 0.5 s, since a
// server may still be ending the previous client's connection. Setup (rfc2217) waits for the server's
// four answers, at most 3 s. Write waits as long as the server takes the
// bytes. Read waits up to its limit and returns as soon as an answer is
// complete (the read rule, read_rule.h, with no settle time: a TCP stream
// has no line timing of its own). Purge drops what has arrived and, for
// rfc2217, has the server purge its line too (PURGE-DATA, both buffers)
// whenever the line may hold stale bytes: before the first exchange, after
// one that did not end in a complete answer, or when stale bytes had
// arrived. The request leaves with the next command and is not waited for:
// bytes that arrive before the server's answer to it are dropped as stale.
// Close does not wait. A dead server that sends nothing is found by TCP
// keep-alive (probes after 10 s of silence, 5 s apart, 3 of them).
//
// Threads. No two calls on one object may overlap.
#ifndef QX_PORT_NET_TRANSPORT_H
#define QX_PORT_NET_TRANSPORT_H

#include <cstddef>

#include "../transports.h"
#include "qxport_transport.h"

namespace qxport {

// A parsed network port name.
struct NetPortName {
    bool rfc2217 = false;
    char host[256] = {};  // without the brackets of an IPv6 address
    unsigned port = 0;
};

// Parses the part after the scheme, "HOST:PORT", into out's host and port
// (its rfc2217 is left as it was); false for anything else (no port, a port
// out of range, text after it, an unclosed bracket). The transports use it:
// the transport table has chosen the scheme.
bool ParseNetAddress(const char* address, NetPortName* out);

// Parses a whole name, "tcp://HOST:PORT" or "rfc2217://HOST:PORT", for a
// caller that holds a name the table has not chosen for; false for
// anything else.
bool ParseNetPortName(const char* name, NetPortName* out);

// The two rows' entry points are declared in transports.h. Their port
// checks answer EPortAvailable when the server is reachable;
// EPortNotAvailable when the name does not resolve, nothing listens or
// nothing answers within 2 s; EPortInUse when the server took the
// connection and closed it at once, also after 0.5 s of retries (busy);
// EPortUnknownError for another failure. They take at most about 3 s.

}  // namespace qxport

#endif
