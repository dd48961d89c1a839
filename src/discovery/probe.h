// The port probe: is the port usable, and which camera answers on it.
#ifndef QX_DISCOVERY_PROBE_H
#define QX_DISCOVERY_PROBE_H

#include "QxSerialCtrl.h"
#include "api/registry.h"

namespace qx {

// Checks the port, then identifies its camera on a temporary connection that
// never enters the registry. Only enStatus of the caller's record is written
// until identification has succeeded; then the whole record. Caller holds
// the probe lock.
QX_SERIAL_STATUS ProbePort(const char* strPortName, int enBaudrate, QX_SERIAL_DEVICE_INFO* pstDeviceInfo)
    QX_REQUIRES(EnumLock());

// Opens the record's port on a temporary connection and reads the five
// identification keys into the record. Frees everything on every path.
// Caller holds the probe lock, which makes it the temporary connection's
// owner.
QX_SERIAL_STATUS GetDeviceInfo(QX_SERIAL_DEVICE_INFO* pstDeviceInfo) QX_REQUIRES(EnumLock());

}  // namespace qx

#endif
