// Opening a connection to a camera, and closing it.
#ifndef QX_CONNECTION_OPEN_CLOSE_H
#define QX_CONNECTION_OPEN_CLOSE_H

#include "QxSerialCtrl.h"
#include "connection/connection.h"

namespace qx {

// Opens and configures the record's port, proves that a camera answers by
// reading its serial number, and keeps a copy of the record. Caller is the
// owner: it holds the entry lock (or the probe lock for a temporary
// connection).
QX_SERIAL_STATUS InnerOpen(const QX_SERIAL_DEVICE_INFO* pstDeviceInfo, CSerialConnection* pConn)
    QX_REQUIRES(pConn->m_owner);

// InnerOpen, then the start of the link monitor. Caller holds the entry lock.
QX_SERIAL_STATUS OpenConnection(CSerialConnection* pConn, const QX_SERIAL_DEVICE_INFO* pstDeviceInfo)
    QX_REQUIRES(pConn->m_owner);

// Stops the monitor and releases the port; always QX_SERIAL_OK. Caller holds
// the entry lock.
QX_SERIAL_STATUS CloseConnection(CSerialConnection* pConn) QX_REQUIRES(pConn->m_owner);

}  // namespace qx

#endif
