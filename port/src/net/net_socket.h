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

// Connects to host:port (host a name or a numeric IPv4/IPv6 address without
// brackets) with every address the lookup gives, in turn, within timeoutMs
// in all. The connection has TCP_NODELAY and keep-alive on and is
// non-blocking; *connectNs (when not null) is how long the connection took.
// The lookup and the walk over the addresses are shared (net_lookup.cpp): a
// numeric address is taken as it is; a name goes to the test aids first
// (QXSERIAL_TEST_UNRESOLVABLE, a comma-separated list of host names that do
// not resolve, for tests of programs that use the library; then the hook
// above), then to the system's lookup.
long Connect(const char* host, unsigned port, unsigned long timeoutMs, Socket* out, long long* connectNs);

// What each system's file gives the shared Connect:

// Starts the system's sockets once for the process (Winsock); false when
// they cannot be had. Thread-safe.
bool StartSockets();

// One address of a lookup, in the system's own form (its struct addrinfo),
// opaque to the shared code.
struct Address;

// Looks host up for a TCP connection to port: numericHost takes host only
// as a numeric address and asks no name server. 0 with *first set (the
// list is freed with FreeAddresses), kErrNoDevice when it does not resolve,
// kErrNoMemory.
long LookUp(const char* host, unsigned port, bool numericHost, const Address** first);
const Address* NextAddress(const Address* address);
void FreeAddresses(const Address* first);

// Connects to one address, waiting at most waitNs for the connection (0 or
// less: it must complete at once). 0 with *out set; kErrRefused when nothing
// listens there, kErrTimedOut when the wait ran out, kErrNoMemory, or the
// system's error number of the attempt.
long ConnectAddress(const Address* address, long long waitNs, Socket* out);

// Sends every byte, waiting at most waitNs in all for the peer to take
// them. kErrTimedOut when the time ran out first (*sent, when not null, says
// how many went), kErrIo when the peer closed or reset the connection.
long SendAll(Socket s, const void* data, size_t len, long long waitNs, size_t* sent);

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
