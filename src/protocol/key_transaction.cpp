#include "protocol/key_transaction.h"

#include <cstdio>
#include <cstring>

#include "QxSerial.h"
#include "connection/connection.h"
#include "protocol/answer_tokens.h"
#include "util/alloc.h"
#include "util/debug_trace.h"

namespace qx {

namespace {

const unsigned long kReadLimitMs = 800;
const unsigned kPauseMs = 50;
const int kMaxReads = 8;
const unsigned long kNoWriteLimit = 0xFFFFFFFFul;

// A key travels as one word of a command line: a blank would move the split
// between key and value of a write, and a control byte (CR above all) would
// end the line early and let the rest run as a command of its own.
bool IsSafeKey(const char* strKeyName) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(strKeyName); *p != 0; ++p)
        if (*p <= 0x20 || *p == 0x7F) return false;
    return true;
}

// A value text may hold blanks, but no line end: CR ends the command at the
// camera, and LF would start another one.
bool IsSafeValue(const char* strValue) { return std::strpbrk(strValue, "\r\n") == nullptr; }

bool IsAccepted(const char* status) { return std::strcmp(status, "success") == 0 || std::strcmp(status, "ok") == 0; }

QX_SERIAL_STATUS WriteCommand(CSerialConnection* pConn) {
    if (pConn->m_pSerial == nullptr) return QX_SERIAL_E_WRONG_STATE;
    unsigned int len = static_cast<unsigned int>(std::strlen(pConn->m_pcSendBuffer));
    return static_cast<QX_SERIAL_STATUS>(
        pConn->m_pSerial->Write(pConn->m_pcSendBuffer, len, nullptr, nullptr, kNoWriteLimit));
}

}  // namespace

QX_SERIAL_STATUS ProvideBuffers(CSerialConnection* pConn) {
    if (pConn->m_pcSendBuffer == nullptr) {
        pConn->m_pcSendBuffer = static_cast<char*>(Calloc(kProtocolBufferSize));
        if (pConn->m_pcSendBuffer == nullptr) return QX_SERIAL_E_NO_RESOURCE;
        pConn->m_nSendBufferSize = kProtocolBufferSize;
    }
    if (pConn->m_pcRecvBuffer == nullptr) {
        // Zero-filled: a read whose command is not written prints this buffer
        // as text before anything has been collected into it.
        pConn->m_pcRecvBuffer = static_cast<char*>(Calloc(kProtocolBufferSize));
        if (pConn->m_pcRecvBuffer == nullptr) return QX_SERIAL_E_NO_RESOURCE;
        pConn->m_nRecvBufferSize = kProtocolBufferSize;
    }
    return QX_SERIAL_OK;
}

QX_SERIAL_STATUS CollectAnswer(CSerialConnection* pConn, char cTerminator, bool* pbReadFailed) {
    *pbReadFailed = false;
    char* buf = pConn->m_pcRecvBuffer;
    const uint32_t size = pConn->m_nRecvBufferSize;
    std::memset(buf, 0, size);
    uint32_t collected = 0;
    for (int reads = 0; reads < kMaxReads;) {
        if (pConn->m_pSerial == nullptr) {
            *pbReadFailed = true;
            return QX_SERIAL_E_WRONG_STATE;
        }
        // One byte always stays free, so the answer is NUL-terminated text.
        unsigned int cap = collected + 1 < size ? size - collected - 1 : 0;
        unsigned long count = 0;
        long rc = pConn->m_pSerial->Read(buf + collected, cap, &count, nullptr, kReadLimitMs);
        if (rc != 0) {
            *pbReadFailed = true;
            return static_cast<QX_SERIAL_STATUS>(rc);
        }
        collected += static_cast<uint32_t>(count < cap ? count : cap);
        if (collected >= 3 && buf[collected - 3] == cTerminator && buf[collected - 2] == '\r' &&
            buf[collected - 1] == '\n')
            return QX_SERIAL_OK;
        ++reads;
        SleepMs(kPauseMs);
    }
    return QX_SERIAL_E_NO_RESPONSE;
}

QX_SERIAL_STATUS GetStringValue(CSerialConnection* pConn, const char* strKeyName, char* strValue) {
    if (strKeyName == nullptr || strKeyName[0] == '\0' || std::strlen(strKeyName) > kMaxReadKeyLength)
        return QX_SERIAL_E_INVALID_PARAM;
    if (!IsSafeKey(strKeyName)) return QX_SERIAL_E_INVALID_PARAM;
    if (!pConn->m_bOpened) return QX_SERIAL_E_WRONG_STATE;

    LockGuard guard(pConn->m_csLock);
    QX_SERIAL_STATUS nRet = ProvideBuffers(pConn);
    if (nRet != QX_SERIAL_OK) return nRet;

    const int64_t nStartUs = GetTimeUs();
    if (pConn->m_pSerial != nullptr) pConn->m_pSerial->Purge();
    std::memset(pConn->m_pcSendBuffer, 0, pConn->m_nSendBufferSize);
    std::snprintf(pConn->m_pcSendBuffer, pConn->m_nSendBufferSize, "r %s\r", strKeyName);

    nRet = WriteCommand(pConn);
    if (nRet != QX_SERIAL_OK) {
        DebugTrace("[GetStringValue] strKeyName[%s], Write[%s], nRet[%x]\r\n", strKeyName, pConn->m_pcSendBuffer, nRet);
    } else {
        bool bReadFailed = false;
        nRet = CollectAnswer(pConn, '.', &bReadFailed);
        if (nRet != QX_SERIAL_OK && !bReadFailed) {
            DebugTrace("[GetStringValue] GetValue bFinished false \r\n");
        } else if (nRet != QX_SERIAL_OK) {
            DebugTrace("[GetStringValue] ReadPort strKeyName[%s] nRet[%x]\r\n", strKeyName, nRet);
        } else {
            AnswerTokens tokens(pConn->m_pcRecvBuffer);
            tokens.Next('\n');  // the first line, whatever it holds
            char* pResult = tokens.Next('!');
            if (pResult == nullptr) return QX_SERIAL_E_NO_RESPONSE;
            LowerAscii(pResult);
            if (!IsAccepted(pResult)) {
                if (std::strcmp(pResult, "failed") == 0)
                    DebugTrace("[GetStringValue] GetValue strKeyName[%s] value[%s] pResult[%s]\r\n", strKeyName,
                               pConn->m_pcRecvBuffer, pResult);
                nRet = QX_SERIAL_E_INVALID_PARAM;
            } else {
                tokens.Next(' ');  // the word before the key
                char* pKey = tokens.Next(':');
                char* pValue = pKey != nullptr && std::strcmp(pKey, strKeyName) == 0 ? tokens.Next('\r') : nullptr;
                size_t nLen = pValue != nullptr ? std::strlen(pValue) : 0;
                if (nLen < 2) {
                    nRet = QX_SERIAL_E_NO_RESPONSE;
                } else if (nLen - 1 > kMaxValueLength) {
                    nRet = QX_SERIAL_E_OVERFLOW;
                } else {
                    pValue[nLen - 1] = '\0';  // the closing character
                    std::memcpy(strValue, pValue, nLen);
                    return QX_SERIAL_OK;
                }
            }
        }
    }
    DebugTrace("[GetStringValue] GetValue strKeyName[%s] value[%s] nRet[%x], cost[%f]\r\n", strKeyName,
               pConn->m_pcRecvBuffer, nRet, static_cast<double>(GetTimeUs() - nStartUs) / 1000.0);
    return nRet;
}

QX_SERIAL_STATUS SetStringValue(CSerialConnection* pConn, const char* strKeyName, const char* strValue) {
    if (strKeyName == nullptr || strKeyName[0] == '\0') return QX_SERIAL_E_INVALID_PARAM;
    if (strValue == nullptr || strValue[0] == '\0') return QX_SERIAL_E_INVALID_PARAM;
    if (std::strlen(strKeyName) + std::strlen(strValue) > kMaxWriteTextLength) return QX_SERIAL_E_INVALID_PARAM;
    if (!IsSafeKey(strKeyName) || !IsSafeValue(strValue)) return QX_SERIAL_E_INVALID_PARAM;
    if (!pConn->m_bOpened) return QX_SERIAL_E_WRONG_STATE;

    LockGuard guard(pConn->m_csLock);
    QX_SERIAL_STATUS nRet = ProvideBuffers(pConn);
    if (nRet != QX_SERIAL_OK) return nRet;

    if (pConn->m_pSerial != nullptr) pConn->m_pSerial->Purge();
    std::memset(pConn->m_pcSendBuffer, 0, pConn->m_nSendBufferSize);
    std::snprintf(pConn->m_pcSendBuffer, pConn->m_nSendBufferSize, "w %s %s\r", strKeyName, strValue);

    nRet = WriteCommand(pConn);
    if (nRet != QX_SERIAL_OK) {
        DebugTrace("[SetStringValue] SetValue sendBuffer[%s] nRet[%x]\r\n", pConn->m_pcSendBuffer, nRet);
    } else {
        bool bReadFailed = false;
        nRet = CollectAnswer(pConn, '!', &bReadFailed);
        if (nRet == QX_SERIAL_OK) {
            AnswerTokens tokens(pConn->m_pcRecvBuffer);
            tokens.Next('\n');
            char* pResult = tokens.Next('!');
            if (pResult == nullptr) return QX_SERIAL_E_NO_RESPONSE;
            LowerAscii(pResult);
            if (IsAccepted(pResult)) return QX_SERIAL_OK;
            nRet = QX_SERIAL_E_INVALID_PARAM;
        }
    }
    DebugTrace("[SetStringValue] SetValue sendBuffer[%s] strKeyName[%s] nRet[%x]\r\n", pConn->m_pcSendBuffer,
               strKeyName, nRet);
    return nRet;
}

}  // namespace qx
