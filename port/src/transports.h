// The entry points of the built-in transports, one pair per row of the
// transport table in qxserial.cpp: a creator (a new, unopened transport, or
// nullptr when out of memory) and a port check (a CQxSerial::EPort answer
// for a name of that row). Each is defined in its transport's own file; the
// table refers to them, so a static link pulls every transport in.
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

// "tcp://HOST:PORT" and "rfc2217://HOST:PORT" (net/net_transport.cpp).
Transport* CreateTcpTransport();
Transport* CreateRfc2217Transport();
int CheckTcpPort(const char* name);
int CheckRfc2217Port(const char* name);
bool WellFormedTcpName(const char* name);
bool WellFormedRfc2217Name(const char* name);

// "sim:NAME[?options]", the virtual camera (sim_transport.cpp).
Transport* CreateSimTransport();
int CheckSimPort(const char* name);

}  // namespace qxport

#endif
