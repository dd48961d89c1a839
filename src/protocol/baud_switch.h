// The baud-rate command: tells the camera a new line rate.
#ifndef QX_PROTOCOL_BAUD_SWITCH_H
#define QX_PROTOCOL_BAUD_SWITCH_H

#include "QxSerialCtrl.h"
#include "connection/connection.h"

namespace qx {

// Sends "setbaud 1 N" unless N is the stored rate, and stores N once the
// command went out. The host port keeps its rate. Caller holds the entry lock.
QX_SERIAL_STATUS SwitchBaudrate(CSerialConnection* pConn, int enBaudrate) QX_REQUIRES(pConn->m_owner);

}  // namespace qx

#endif
