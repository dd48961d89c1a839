// The name of a network port: "tcp://HOST:PORT" or "rfc2217://HOST:PORT",
// parsed into the host and port a connection is made to. HOST is a name, an
// IPv4 address or an IPv6 address in brackets ("rfc2217://[::1]:4001");
// PORT is 1-65535. Only the bytes of a host name or an address ever reach
// the resolver (net_transport.h lists what is refused).
#ifndef QX_PORT_NET_PORT_NAME_H
#define QX_PORT_NET_PORT_NAME_H

#include <cstddef>
#include <string>

namespace qxport {

// A parsed network port name.
struct NetPortName {
    bool rfc2217 = false;
    char host[256] = {};  // without the brackets of an IPv6 address
    unsigned port = 0;
};

// The longest name the library's device record holds (63 characters and its
// terminating zero): a longer network name is malformed, refused before
// anything connects.
const size_t kMaxNetNameLength = 63;

// Parses the part after the scheme, "HOST:PORT", into out's host and port
// (its rfc2217 is left as it was); false for anything else (no port, a port
// out of range, text after it, an unclosed bracket, a byte a host name or
// an address cannot hold; see kErrInvalid in net_transport.h). out is
// written only on success.
bool ParseNetAddress(const char* address, NetPortName* out);

// Parses a whole name, "tcp://HOST:PORT" or "rfc2217://HOST:PORT", for a
// caller that holds a name the table has not chosen for; false for
// anything else.
bool ParseNetPortName(const char* name, NetPortName* out);

// Whether scheme is the prefix of one of the two network rows (kTcpPrefix,
// kRfc2217Prefix of transports.h); *rfc2217 says which.
bool NetScheme(const char* scheme, bool* rfc2217);

// Parses a name the transport table chose scheme's row for: at most
// kMaxNetNameLength characters, the scheme's length stepped over (the table
// has compared the prefix), then "HOST:PORT". true with *out set, its
// rfc2217 from the scheme; false for a malformed name (out untouched).
bool ParseRowName(const char* scheme, const char* name, NetPortName* out);

// The key under which the process-wide notes keep the server of name
// ("rfc2217:HOST:PORT" or "tcp:HOST:PORT", the host without brackets).
std::string ServerKey(const NetPortName& name);

}  // namespace qxport

#endif
