// Raw transactions: the caller's request goes out byte for byte, the answer
// comes back unparsed.
#ifndef QX_PROTOCOL_RAW_TRANSACTION_H
#define QX_PROTOCOL_RAW_TRANSACTION_H

#include "QxSerialCtrl.h"
#include "connection/connection.h"

namespace qx {

// Writes the request and collects the answer into pResponse until its last
// three bytes are cTerminator, CR, LF, or eight reads have passed (not an
// error). At most nResponseSize - 1 bytes are collected; zeros follow them.
// Caller holds the entry lock.
QX_SERIAL_STATUS RawTransaction(CSerialConnection* pConn, const void* pRequest, unsigned int nRequestLen,
                                void* pResponse, unsigned int nResponseSize, char cTerminator)
    QX_REQUIRES(pConn->m_owner);

}  // namespace qx

#endif
