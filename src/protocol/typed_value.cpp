#include "protocol/typed_value.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connection/connection.h"
#include "protocol/key_transaction.h"
#include "qxplatform/platform.h"
#include "util/debug_trace.h"

namespace qx {

namespace {

enum { kTextBufferSize = 128, kMaxFloatText = 63, kMaxStringText = 64 };

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of text, counting no further than limit + 1 characters.
size_t BoundedLength(const char* text, size_t limit) {
    size_t n = 0;
    while (n <= limit && text[n] != '\0') ++n;
    return n;
}

}  // namespace

int32_t ParseInt32(const char* text) {
    while (IsSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t magnitude = 0;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit) {
            magnitude = limit;
            break;
        }
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

float ParseFloat(const char* text) {
    errno = 0;
    // atof's rule, with the C locale's full stop whatever the host's locale:
    // the camera's number text never changes with the host.
    double d = StrToDoubleC(text, nullptr);
    // Text beyond even the double range comes back as an infinity with
    // ERANGE: it saturates like any other out-of-range number. Only a spelt
    // infinity or NaN stays what it is.
    if (errno == ERANGE && std::isinf(d)) return d > 0 ? FLT_MAX : -FLT_MAX;
    if (std::isnan(d) || std::isinf(d)) return static_cast<float>(d);
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

void FormatInt32(int32_t value, char* out, unsigned int cap) { std::snprintf(out, cap, "%d", static_cast<int>(value)); }

QX_SERIAL_STATUS GetValue(CSerialConnection* pConn, const char* strKeyName, unsigned int nType, void* pValue,
                          unsigned int nSize) {
    if (pValue == nullptr) return QX_SERIAL_E_INVALID_PARAM;
    // A float takes four bytes: a variable declared as 1 to 3 bytes would be
    // written past its end, so the call is refused before anything is sent.
    // A size of 0 is not examined (the variable must hold the four bytes).
    // An int is stored only in a variable of 4 or 8 bytes, a bool in one
    // byte, so no size overruns those.
    if (nType == QX_SERIAL_VALUE_FLOAT && nSize != 0 && nSize < sizeof(float)) return QX_SERIAL_E_INVALID_PARAM;
    if (!pConn->m_bOpened) return QX_SERIAL_E_WRONG_STATE;

    char text[kTextBufferSize];
    std::memset(text, 0, sizeof text);
    QX_SERIAL_STATUS nRet = GetStringValue(pConn, strKeyName, text, OpenCheck::kByCaller);
    if (nRet != QX_SERIAL_OK) {
        DebugTrace("[GetValue] GetStringValue strKeyName(%s) fail, error code(%#x)",
                   strKeyName != nullptr ? strKeyName : "(null)", nRet);
        return nRet;
    }

    switch (nType) {
    case QX_SERIAL_VALUE_INT:
        if (nSize == 4 || nSize == 8) {
            // An 8-byte variable takes the 32-bit value in its first four
            // bytes; the other four are left as they are.
            int32_t v = ParseInt32(text);
            std::memcpy(pValue, &v, sizeof v);
        }
        break;
    case QX_SERIAL_VALUE_FLOAT: {
        float f = ParseFloat(text);
        std::memcpy(pValue, &f, sizeof f);
        break;
    }
    case QX_SERIAL_VALUE_BOOL:
        *static_cast<unsigned char*>(pValue) = ParseInt32(text) != 0 ? 1 : 0;
        break;
    case QX_SERIAL_VALUE_STRING: {
        size_t len = std::strlen(text);
        if (nSize <= len) return QX_SERIAL_E_BUFFER_SMALL;
        std::memcpy(pValue, text, len + 1);
        break;
    }
    default:
        break;
    }
    return QX_SERIAL_OK;
}

QX_SERIAL_STATUS SetValue(CSerialConnection* pConn, const char* strKeyName, unsigned int nType, const void* pValue,
                          unsigned int nSize) {
    if (pValue == nullptr) return QX_SERIAL_E_INVALID_PARAM;
    if (!pConn->m_bOpened) return QX_SERIAL_E_WRONG_STATE;

    const char* callerText = static_cast<const char*>(pValue);
    if (nType == QX_SERIAL_VALUE_FLOAT && BoundedLength(callerText, kMaxFloatText) > kMaxFloatText)
        return QX_SERIAL_E_INVALID_PARAM;
    if (nType == QX_SERIAL_VALUE_STRING && BoundedLength(callerText, kMaxStringText) > kMaxStringText)
        return QX_SERIAL_E_INVALID_PARAM;

    char text[kTextBufferSize];
    std::memset(text, 0, sizeof text);
    switch (nType) {
    case QX_SERIAL_VALUE_INT:
        if (nSize == 4 || nSize == 8) {
            int32_t v;
            std::memcpy(&v, pValue, sizeof v);
            FormatInt32(v, text, sizeof text);
        }
        break;
    case QX_SERIAL_VALUE_FLOAT:
    case QX_SERIAL_VALUE_STRING:
        std::memcpy(text, callerText, std::strlen(callerText) + 1);
        break;
    case QX_SERIAL_VALUE_BOOL:
        FormatInt32(*static_cast<const unsigned char*>(pValue), text, sizeof text);
        break;
    default:
        break;
    }

    if (strKeyName == nullptr) return QX_SERIAL_E_INVALID_PARAM;
    // An empty text (unsupported size or type, or an empty caller text) is
    // refused by the transaction before anything is sent.
    return SetStringValue(pConn, strKeyName, text, OpenCheck::kByCaller);
}

}  // namespace qx
