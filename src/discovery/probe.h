// The port probe: is the port usable, and which camera answers on it.
#ifndef QX_DISCOVERY_PROBE_H
#define QX_DISCOVERY_PROBE_H

#include "QxSerialCtrl.h"

namespace qx {

// Checks the port, then identifies its camera on a temporary connection that
// never enters the registry. Only enStatus of the caller's record is written
// until identification has succeeded; then the whole record. Caller holds
// g_csEnumLock.
QX_SERIAL_STATUS ProbePort(const char* strPortName, int enBaudrate, QX_SERIAL_DEVICE_INFO* pstDeviceInfo);

// Opens the record's port on a temporary connection and reads the five
// identification keys into the record. Frees everything on every path.
QX_SERIAL_STATUS GetDeviceInfo(QX_SERIAL_DEVICE_INFO* pstDeviceInfo);

}  // namespace qx

#endif
