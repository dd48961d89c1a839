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
//   Open     kErrInvalid 22/87       the name is malformed: longer than 63
//                                    characters (the device record's field),
//                                    no port, a port out of range, an unclosed
//                                    bracket, an IPv6 address without
//                                    brackets, or a host holding anything but
//                                    letters, digits, '-', '.' and '_'
//                                    (control bytes, blanks and '%' never
//                                    reach the resolver; a bracketed address
//                                    holds hex digits, ':' and '.', and may
//                                    end in a '%' zone)
//            kErrNoDevice 2/2        the host name does not resolve
//            kErrRefused 111/10061   nothing listens at the address
//            kErrTimedOut 110/10060  no connection within 3 s
//            kErrNoTelnet 71/58      (rfc2217) the server took the connection
//                                    but gave no Telnet answer within 3 s, or
//                                    sent the client's own three offers back
//                                    as its first commands (an echo): a raw
//                                    TCP port (whose line has received the 9
//                                    bytes of the Telnet offer: flush the
//                                    camera's input, e.g. by a tcp:// exchange
//                                    or a power cycle), or a server that
//                                    hangs. A debug line says so.
//            kErrBusy 16/5           the server took the connection and
//                                    closed it at once: it serves another
//                                    client (ser2net says "Port already in
//                                    use" and closes)
//            kErrServerNoDevice 6/55 the server took the connection and
//                                    closed it saying it cannot open its
//                                    serial device (ser2net: "Device open
//                                    failure")
//            kErrNotSerial 25/1      (rfc2217) the server refused the COM
//                                    port option, left it unanswered for 3 s
//                                    while agreeing to binary transmission
//                                    (a plain Telnet server): it is no RFC
//                                    2217 server
//            kErrIo 5/21             the connection broke while opening
//   Setup    kErrInvalid 22/87       a rate of 0 or less; (rfc2217) the
//                                    server answered another rate or frame
//                                    than the one asked for
//            kErrTimedOut            (rfc2217) the server did not answer
//                                    all four settings within 3 s
//   Write, Read, Purge, Setup
//            kErrIo 5/21             the server closed or reset the
//                                    connection (its stop, a broken
//                                    network), or did not take what was sent
//                                    within its bound (below); the
//                                    connection is given up then
//            kErrBusy, kErrServerNoDevice
//                                    the server closed the connection before
//                                    the first answer came through it, within
//                                    250 ms of the connection, as it turns a
//                                    client away (a close later than Open's
//                                    watch)
//   Every operation on an object that is not open answers kErrBadState.
// A connection lost in a Read that already collected bytes returns those
// bytes with result 0; the next Read answers kErrIo. A connection's first
// failure is kept (the system's own error number too, when waiting on the
// socket failed): every later Write, Read, Purge and (rfc2217) Setup on it
// answers the same.
//
// The rate of a tcp:// line is the server's setting, which this transport
// cannot read or change: Setup takes every rate above 0, and the rate only
// bounds the writes. CanSetLineRate answers false for tcp://, so that the
// baud switch is refused before a camera is told a rate nobody could reach
// it at; rfc2217:// sets the server's line at each Setup.
//
// Blocking. Open waits for the connection (at most 3 s), then briefly for a
// server that closes at once (twice the connection's time plus 1 ms, at
// most 250 ms) and, for rfc2217, for the Telnet agreement (at most 3 s
// more); a busy answer is tried again for up to 0.5 s plus twice the time
// the server's answer took to come (a server far away learns late that the
// previous client has gone), since a server may still be ending the
// previous client's connection, and up to 2 s after this process last left
// the same server (some free a line a second late). Setup (rfc2217) waits
// for the server's four answers, at most 3 s. Every send is bounded: a
// write by twice its bytes' time on the line at the Setup's rate plus 2 s,
// as a serial port's write; a Telnet answer or COM port request by 2 s; and
// any send once no byte of it has moved for 5 s (a server that stopped
// reading). A send the server does not take in time fails with kErrIo. Read
// waits up to its limit and returns as soon as an answer is complete (the
// read rule, read_rule.h, with no settle time: a TCP stream has no line
// timing of its own). Purge drops what has arrived and, for rfc2217, has the
// server purge its line too (PURGE-DATA, both buffers) whenever the line may
// hold stale bytes: before the first exchange, after one that did not end in
// a complete answer, or when stale bytes had arrived. It waits for the
// server's answer (at most 0.5 s) before the command goes out, dropping only
// the bytes that come before that answer; nothing that arrives after the
// command was written is ever dropped. A server that leaves a purge
// unanswered is not asked again on that connection. Refused Telnet options
// are answered once per connection; the answers to the commands of a
// receive go out after it has been decoded, never from inside the decode.
// The server may offer the COM port option itself, before or after it
// answers the client's offer: its offer is its agreement. Close does not
// wait. A dead server that sends nothing is found by TCP keep-alive (probes
// after 10 s of silence, 5 s apart, 3 of them).
//
// One connection per operation. The port check makes the connection an
// open would (the same steps and answers) and leaves it, or the reason it
// failed, for the open of the same name that follows within 1 s: a probe
// connects once. A check's connection that no open takes is closed when
// that second has passed, by a thread of its own that ends then (or, when
// no thread can be had, by the next network port check or open of the
// process): until then the server counts it as a client. A name too long
// for the device record is refused before anything connects.
//
// Threads. No two calls on one object may overlap.
#ifndef QX_PORT_NET_TRANSPORT_H
#define QX_PORT_NET_TRANSPORT_H

#include "../transports.h"
#include "port_name.h"
#include "qxport_transport.h"

// The room's files, one job each:
//   port_name.h       the name: scheme, host and port
//   server_notes.h    what the process notes about servers: the port
//                     check's handoff, the leaves
//   telnet_control.h  the control protocol: Telnet negotiation and RFC 2217
//   refusal.h         whether the server turned the client away, and the
//                     connection's one error latch
//   net_transport.cpp the transport, on the socket calls of net_socket.h
//
// The rows' entry points (CreateNetTransport, CheckNetPort,
// WellFormedNetName, each given the row's scheme) are declared in
// transports.h. The port checks answer EPortNotAvailable for a malformed
// name (without connecting; IsWellFormedName tells it apart), when the name
// does not resolve, nothing listens or no connection comes within 3 s;
// EPortInUse when the server took the connection and closed it at once,
// also after the retries of a busy answer; EPortUnknownError when memory
// ran out; otherwise EPortAvailable: the connection was made, or the server
// is there but the line cannot be had through it (no Telnet answer, no COM
// port option, no device behind it), which the open that follows answers
// (kErrNoTelnet, kErrNotSerial, kErrServerNoDevice) without connecting
// again. They take at most about 6.5 s (rfc2217: the connection and the
// Telnet agreement).

#endif
