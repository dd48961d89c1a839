#include "protocol/raw_transaction.h"

#include <cstring>

#include "QxSerial.h"
#include "connection/connection.h"

namespace qx {

namespace {
const unsigned long kReadLimitMs = 800;
const unsigned kPauseMs = 50;
const int kMaxReads = 8;
}  // namespace

QX_SERIAL_STATUS RawTransaction(CSerialConnection* pConn, const void* pRequest, unsigned int nRequestLen,
                                void* pResponse, unsigned int nResponseSize, char cTerminator) {
    if (pRequest == nullptr || pResponse == nullptr || nResponseSize == 0) return QX_SERIAL_E_INVALID_PARAM;

    LockGuard guard(pConn->m_csLock);
    if (pConn->m_pSerial == nullptr) return QX_SERIAL_E_WRONG_STATE;
    pConn->m_pSerial->Purge();
    long rc = pConn->m_pSerial->Write(pRequest, nRequestLen, nullptr, nullptr, 0xFFFFFFFFul);
    if (rc != 0) return static_cast<QX_SERIAL_STATUS>(rc);

    unsigned char* buf = static_cast<unsigned char*>(pResponse);
    std::memset(buf, 0, nResponseSize);
    unsigned long collected = 0;
    for (int reads = 0;;) {
        unsigned int cap = collected + 1 < nResponseSize ? static_cast<unsigned int>(nResponseSize - collected - 1) : 0;
        unsigned long count = 0;
        rc = pConn->m_pSerial->Read(buf + collected, cap, &count, nullptr, kReadLimitMs);
        if (rc != 0) return static_cast<QX_SERIAL_STATUS>(rc);
        collected += count;
        // A port that reports more bytes than it was asked for has written
        // past what it was given; stop before looking at those bytes.
        if (collected > nResponseSize) return QX_SERIAL_E_OVERFLOW;
        if (collected >= 3 && buf[collected - 3] == static_cast<unsigned char>(cTerminator) &&
            buf[collected - 2] == '\r' && buf[collected - 1] == '\n')
            return QX_SERIAL_OK;
        ++reads;
        SleepMs(kPauseMs);
        if (reads == kMaxReads) return QX_SERIAL_OK;
    }
}

}  // namespace qx
