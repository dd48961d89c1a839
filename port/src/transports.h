// The entry points of the built-in transports, one pair per row of the
// transport table in qxserial.cpp: a creator (a new, unopened transport, or
// nullptr when out of memory) and a port check (a CQxSerial::EPort answer
// for a name of that row). Each is defined in its transport's own file (the
// two network rows share one transport, whose functions take the row's
// scheme); the table refers to them, so a static link pulls every
// transport in.
//
// The table has chosen the row before either is called: a name given to a
// row's functions begins with that row's prefix.
#ifndef QX_PORT_TRANSPORTS_H
#define QX_PORT_TRANSPORTS_H

#include "qxport_transport.h"

namespace qxport {

// The prefixes of the rows that have one.
constexpr char kTcpPrefix[] = "tcp://";
constexpr char kRfc2217Prefix[] = "rfc2217://";
constexpr char kSimPrefix[] = "sim:";

// The operating system's serial port (posix/, win32/): every name no other
// row claims.
Transport* CreateOsTransport();
int CheckOsPort(const char* name);

// "tcp://HOST:PORT" and "rfc2217://HOST:PORT" (net/net_transport.cpp): one
// transport for both rows, given the row's prefix as its scheme. A scheme
// that is neither row's gets nullptr from the factory, EPortNotAvailable
// from the port check and false from the name check.
Transport* CreateNetTransport(const char* scheme);
int CheckNetPort(const char* scheme, const char* name);
bool WellFormedNetName(const char* scheme, const char* name);

// The two rows' entries: the shared functions with each row's scheme.
inline Transport* CreateTcpTransport() { return CreateNetTransport(kTcpPrefix); }
inline Transport* CreateRfc2217Transport() { return CreateNetTransport(kRfc2217Prefix); }
inline int CheckTcpPort(const char* name) { return CheckNetPort(kTcpPrefix, name); }
inline int CheckRfc2217Port(const char* name) { return CheckNetPort(kRfc2217Prefix, name); }
inline bool WellFormedTcpName(const char* name) { return WellFormedNetName(kTcpPrefix, name); }
inline bool WellFormedRfc2217Name(const char* name) { return WellFormedNetName(kRfc2217Prefix, name); }

// "sim:NAME[?options]", the virtual camera (sim_transport.cpp).
Transport* CreateSimTransport();
int CheckSimPort(const char* name);

}  // namespace qxport

#endif
