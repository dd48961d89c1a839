// Typed access to keys: the key's text converted to and from the caller's
// variable, chosen by value type and size.
#ifndef QX_PROTOCOL_TYPED_VALUE_H
#define QX_PROTOCOL_TYPED_VALUE_H

#include <cstdint>

#include "QxSerialCtrl.h"
#include "connection/connection.h"

namespace qx {

// A connection that is not open is refused first, after the value pointer
// (and for a read the float's size); the key transaction then does not look
// at the open state again. Caller holds the entry lock.
QX_SERIAL_STATUS GetValue(CSerialConnection* pConn, const char* strKeyName, unsigned int nType, void* pValue,
                          unsigned int nSize) QX_REQUIRES(pConn->m_owner);
QX_SERIAL_STATUS SetValue(CSerialConnection* pConn, const char* strKeyName, unsigned int nType, const void* pValue,
                          unsigned int nSize) QX_REQUIRES(pConn->m_owner);

// The conversions, with the Windows C runtime's behaviour on every platform:
// leading white space skipped, an optional sign, digits up to the first other
// character, 0 for text that does not begin with a number. Integers saturate
// at the 32-bit range (long is 32 bits there); floats go through double to
// the nearest 32-bit float and saturate at its largest finite value.
int32_t ParseInt32(const char* text);
float ParseFloat(const char* text);
// Decimal text of a signed 32-bit value, as _itoa with base 10 writes it.
void FormatInt32(int32_t value, char* out, unsigned int cap);

}  // namespace qx

#endif
