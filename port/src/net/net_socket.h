// The socket calls the network transports need, one file per operating
// system (posix/net_socket_posix.cpp, win32/net_socket_win32.cpp): a TCP
// connection made within a time limit, sending, waiting and receiving.
//
// Results are 0 or an error number in the numbering of qxport_transport.h:
//   kErrNoDevice  the host name does not resolve
//   kErrRefused   nothing listens at the address
//   kErrTimedOut  the connection could not be made within the limit
//   kErrIo        the peer closed or reset the connection, or it broke
//   kErrNoMemory  no socket or memory could be had
// and otherwise the system's own error number (errno, WSAGetLastError).
#ifndef QX_PORT_NET_SOCKET_H
#define QX_PORT_NET_SOCKET_H

#include <cstddef>
#include <cstdint>

namespace qxport {
namespace net {

typedef std::intptr_t Socket;
const Socket kNoSocket = -1;

// Replaces the host-name lookup, for tests: given a host, stores a numeric
// address (IPv4 or IPv6 text) in out and returns true, or returns false for
// a name that does not resolve. nullptr restores the system's lookup.
// Numeric addresses are never given to it. Not thread-safe: set it before
// any port is opened.
typedef bool (*NameLookupHook)(const char* host, char* out, size_t cap);
void SetNameLookupHook(NameLookupHook hook);

// Whether the test aid QXSERIAL_TEST_UNRESOLVABLE (a comma-separated list of
// host names) says that host does not resolve. Lets tests of programs that
// use the library (the command-line tool) produce a failed lookup without
// asking a name server.
bool TestSaysUnresolvable(const char* host);

// What the test aids say of host, for the socket files: kLookupSystem (ask
// the system), kLookupReplaced (use the numeric address now in out) or
// kLookupFails (the name does not resolve).
enum LookupOverride { kLookupSystem, kLookupReplaced, kLookupFails };
LookupOverride CheckLookupOverride(const char* host, char* out, size_t cap);

// Connects to host:port (host a name or a numeric IPv4/IPv6 address without
// brackets) with every address the lookup gives, in turn, within timeoutMs
// in all. The connection has TCP_NODELAY and keep-alive on and is
// non-blocking; *connectNs (when not null) is how long the connection took.
long Connect(const char* host, unsigned port, unsigned long timeoutMs, Socket* out, long long* connectNs);

// Sends every byte, waiting as long as the peer takes them.
long SendAll(Socket s, const void* data, size_t len);

// Waits at most waitNs (0: only looks) until bytes or the end of the
// connection can be received; *ready says which came first.
long WaitReadable(Socket s, long long waitNs, bool* ready);

// Takes what has arrived, at most cap bytes; *got is 0 when nothing was
// there. The peer's end of the connection is kErrIo.
long Receive(Socket s, void* buf, size_t cap, size_t* got);

void CloseSocket(Socket s);

// Shuts the connection down both ways, from any thread: a wait or a receive
// in progress on another thread ends (the receive answers kErrIo). The
// socket stays to be closed.
void ShutdownSocket(Socket s);

}  // namespace net
}  // namespace qxport

#endif
