// Key read and write transactions: one command line, one answer, parsed.
#ifndef QX_PROTOCOL_KEY_TRANSACTION_H
#define QX_PROTOCOL_KEY_TRANSACTION_H

#include "QxSerialCtrl.h"
#include "connection/connection.h"

namespace qx {

// Longest key of a read command, and longest key plus value of a write: the
// command and its terminating zero fill the 1024-byte command buffer.
enum { kMaxReadKeyLength = 1020, kMaxWriteTextLength = 1019, kMaxValueLength = 63 };

// Who refuses a connection that is not open: the transaction, after its own
// argument checks, or its caller, which did so before anything else (the
// typed values of typed_value.h, as the C interface documents). Either way
// the open state is looked at once a call.
enum class OpenCheck { kByTransaction, kByCaller };

// Reads a key; on success strValue (at least 64 bytes) holds 1 to 63
// characters, on failure it is left as it was. A key that holds a blank or a
// control byte is refused with QX_SERIAL_E_INVALID_PARAM before anything is
// sent: it could carry a second command. Takes m_csLock itself; caller is
// the owner.
QX_SERIAL_STATUS GetStringValue(CSerialConnection* pConn, const char* strKeyName, char* strValue,
                                OpenCheck openCheck = OpenCheck::kByTransaction) QX_REQUIRES(pConn->m_owner);

// Writes a key. The key is refused as for a read, and so is a value text
// that holds CR or LF. Takes m_csLock itself; caller is the owner.
QX_SERIAL_STATUS SetStringValue(CSerialConnection* pConn, const char* strKeyName, const char* strValue,
                                OpenCheck openCheck = OpenCheck::kByTransaction) QX_REQUIRES(pConn->m_owner);

// The link monitor's read of a key: GetStringValue that goes ahead of
// callers' transactions that have not begun, and that a stop request
// (m_bMonitorRunning lowered) ends at once, with *pbStopped true, no trace
// line and the buffer as it was. It tells the callers' traffic record
// nothing, and makes no buffers (the open's verifying read made them).
QX_SERIAL_STATUS PollStringValue(CSerialConnection* pConn, const char* strKeyName, char* strValue, bool* pbStopped)
    QX_REQUIRES_SHARED(pConn->m_owner);

// Makes missing protocol buffers (command buffer first). Caller is the owner
// and holds m_csLock.
QX_SERIAL_STATUS ProvideBuffers(CSerialConnection* pConn) QX_REQUIRES(pConn->m_owner, pConn->m_csLock);

}  // namespace qx

#endif
