// Which room serves a port name. QxSerialCtrl chooses a transport by the
// longest prefix of its table that begins the name; the companion keeps the
// same three prefixes (the serial-port component's own constants) and no
// copy of the table, so that it links none of the transports it does not
// drive itself.
#ifndef QX_FIND_PORT_NAMES_H
#define QX_FIND_PORT_NAMES_H

#include <cstdint>
#include <cstring>
#include <memory>

#include "QxSerialFind.h"
#include "qxport_transport.h"
#include "transports.h"

namespace qxfind {

enum class NameFamily {
    kOs,       // the operating system's serial port: every name no other family claims
    kTcp,      // tcp://HOST:PORT
    kRfc2217,  // rfc2217://HOST:PORT
    kSim,      // sim:NAME[?options], QxSerialCtrl's virtual camera
};

inline bool BeginsWith(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

inline NameFamily FamilyOf(const char* name) {
    if (BeginsWith(name, qxport::kSimPrefix)) return NameFamily::kSim;
    if (BeginsWith(name, qxport::kTcpPrefix)) return NameFamily::kTcp;
    if (BeginsWith(name, qxport::kRfc2217Prefix)) return NameFamily::kRfc2217;
    return NameFamily::kOs;
}

// The kind of a port (a QX_FIND_PORT_KIND) from the error of its open: the
// numbers of qxport_transport.h, which the port component reports for every
// transport and QxSerialCtrl passes on as a status.
inline uint32_t KindOfOpenError(long error) {
    switch (error) {
    case qxport::kErrNoDevice:
        return QX_FIND_KIND_MISSING;
    case qxport::kErrBusy:
        return QX_FIND_KIND_BUSY;
    case qxport::kErrNotSerial:
        return QX_FIND_KIND_NOT_SERIAL;
    default:
        return QX_FIND_KIND_UNREACHABLE;
    }
}

// A new, unopened transport of the companion's own for a name of a family
// other than kSim; nullptr when out of memory (or for kSim). Its state (a
// network port's notes about its servers) is the companion's: a check's
// connection is closed again here, never handed to an open of QxSerialCtrl.
inline std::unique_ptr<qxport::Transport> CreateOwnTransport(NameFamily family) {
    switch (family) {
    case NameFamily::kOs:
        return std::unique_ptr<qxport::Transport>(qxport::CreateOsTransport());
    case NameFamily::kTcp:
        return std::unique_ptr<qxport::Transport>(qxport::CreateTcpTransport());
    case NameFamily::kRfc2217:
        return std::unique_ptr<qxport::Transport>(qxport::CreateRfc2217Transport());
    case NameFamily::kSim:
        break;
    }
    return nullptr;
}

}  // namespace qxfind

#endif
