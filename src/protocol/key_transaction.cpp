#include "protocol/key_transaction.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "QxSerial.h"
#include "connection/connection.h"
#include "protocol/answer_tokens.h"
#include "protocol/exchange.h"
#include "qxplatform/alloc.h"
#include "util/debug_trace.h"

namespace qx {

namespace {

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

// Writes the command buffer's text, without its terminating zero.
QX_SERIAL_STATUS WriteCommand(CSerialConnection* pConn) QX_REQUIRES(pConn->m_csLock)
    QX_REQUIRES_SHARED(pConn->m_owner) {
    if (pConn->m_pSerial == nullptr) return QX_SERIAL_E_WRONG_STATE;
    unsigned int len = static_cast<unsigned int>(std::strlen(pConn->m_pcSendBuffer));
    return static_cast<QX_SERIAL_STATUS>(
        pConn->m_pSerial->Write(pConn->m_pcSendBuffer, len, nullptr, nullptr, kNoWriteLimit));
}

// Collects the answer into the response buffer. The command went out, so the
// connection has its port object.
Collected CollectKeyAnswer(CSerialConnection* pConn, char cTerminator, const PollStop* pStop = nullptr)
    QX_REQUIRES(pConn->m_csLock) QX_REQUIRES_SHARED(pConn->m_owner) {
    return CollectAnswer(*pConn->m_pSerial, reinterpret_cast<unsigned char*>(pConn->m_pcRecvBuffer),
                         pConn->m_nRecvBufferSize, cTerminator, kAnswerBudget, OverReport::kClampToCapacity, pStop);
}

// The read's closing line, with what the response buffer holds and the
// milliseconds since the transaction began; returns nRet.
QX_SERIAL_STATUS CloseRead(CSerialConnection* pConn, const char* strKeyName, QX_SERIAL_STATUS nRet, int64_t nStartUs)
    QX_REQUIRES(pConn->m_csLock) QX_REQUIRES_SHARED(pConn->m_owner) {
    DebugTrace("[GetStringValue] GetValue strKeyName[%s] value[%s] nRet[%x], cost[%f]\r\n", strKeyName,
               pConn->m_pcRecvBuffer, nRet, static_cast<double>(GetTimeUs() - nStartUs) / 1000.0);
    return nRet;
}

// The write's closing line; returns nRet.
QX_SERIAL_STATUS CloseWrite(CSerialConnection* pConn, const char* strKeyName, QX_SERIAL_STATUS nRet)
    QX_REQUIRES(pConn->m_csLock) QX_REQUIRES_SHARED(pConn->m_owner) {
    DebugTrace("[SetStringValue] SetValue sendBuffer[%s] strKeyName[%s] nRet[%x]\r\n", pConn->m_pcSendBuffer,
               strKeyName, nRet);
    return nRet;
}

}  // namespace

QX_SERIAL_STATUS ProvideBuffers(CSerialConnection* pConn) {
    if (pConn->m_pcSendBuffer == nullptr) {
        pConn->m_pcSendBuffer = static_cast<char*>(CallocLines(kProtocolBufferSize));
        if (pConn->m_pcSendBuffer == nullptr) return QX_SERIAL_E_NO_RESOURCE;
        pConn->m_nSendBufferSize = kProtocolBufferSize;
    }
    if (pConn->m_pcRecvBuffer == nullptr) {
        // Zero-filled: a read whose command is not written prints this buffer
        // as text before anything has been collected into it.
        pConn->m_pcRecvBuffer = static_cast<char*>(CallocLines(kProtocolBufferSize));
        if (pConn->m_pcRecvBuffer == nullptr) return QX_SERIAL_E_NO_RESOURCE;
        pConn->m_nRecvBufferSize = kProtocolBufferSize;
    }
    return QX_SERIAL_OK;
}

namespace {

// Whether both protocol buffers exist.
bool HasBuffers(const CSerialConnection* pConn) QX_REQUIRES_SHARED(pConn->m_owner) {
    return pConn->m_pcSendBuffer != nullptr && pConn->m_pcRecvBuffer != nullptr;
}

// The read transaction once its arguments have passed and the buffers exist:
// caller holds m_csLock. *pOutcome tells what the line showed; with pStop, a
// stop request ends it at once with *pOutcome kUntouched and no trace line.
QX_SERIAL_STATUS ReadKeyLocked(CSerialConnection* pConn, const char* strKeyName, char* strValue, const PollStop* pStop,
                               LineOutcome* pOutcome) QX_REQUIRES(pConn->m_csLock) QX_REQUIRES_SHARED(pConn->m_owner) {
    const int64_t nStartUs = GetTimeUs();
    if (pConn->m_pSerial != nullptr) pConn->m_pSerial->Purge();
    std::memset(pConn->m_pcSendBuffer, 0, pConn->m_nSendBufferSize);
    std::snprintf(pConn->m_pcSendBuffer, pConn->m_nSendBufferSize, "r %s\r", strKeyName);
    *pOutcome = LineOutcome::kFailed;
    QX_SERIAL_STATUS nRet = WriteCommand(pConn);
    if (nRet != QX_SERIAL_OK) {
        DebugTrace("[GetStringValue] strKeyName[%s], Write[%s], nRet[%x]\r\n", strKeyName, pConn->m_pcSendBuffer, nRet);
        return CloseRead(pConn, strKeyName, nRet, nStartUs);
    }

    const Collected answer = CollectKeyAnswer(pConn, '.', pStop);
    if (answer.end == AnswerEnd::kStopped) {
        *pOutcome = LineOutcome::kUntouched;
        return QX_SERIAL_E_NO_RESPONSE;
    }
    if (answer.end == AnswerEnd::kReadFailed) {
        nRet = static_cast<QX_SERIAL_STATUS>(answer.nReadResult);
        DebugTrace("[GetStringValue] ReadPort strKeyName[%s] nRet[%x]\r\n", strKeyName, nRet);
        return CloseRead(pConn, strKeyName, nRet, nStartUs);
    }
    if (answer.end != AnswerEnd::kComplete) {
        DebugTrace("[GetStringValue] GetValue bFinished false \r\n");
        return CloseRead(pConn, strKeyName, QX_SERIAL_E_NO_RESPONSE, nStartUs);
    }

    // A zero byte inside the answer ends its text early and would cut the
    // value short: such an answer is garbled, and gives no value.
    const bool bZeroInside = std::memchr(pConn->m_pcRecvBuffer, '\0', answer.nCollected) != nullptr;

    // The answer is parsed in place: first line, status word, a word, the
    // key, the value with its closing character.
    AnswerTokens tokens(pConn->m_pcRecvBuffer);
    tokens.Next('\n');  // the first line, whatever it holds
    char* pResult = tokens.Next('!');
    if (pResult == nullptr) return QX_SERIAL_E_NO_RESPONSE;  // no closing line either
    // A status word, accepted or not, is the camera's answer.
    *pOutcome = LineOutcome::kAnswered;
    LowerAscii(pResult);
    if (std::strcmp(pResult, "failed") == 0) {
        DebugTrace("[GetStringValue] GetValue strKeyName[%s] value[%s] pResult[%s]\r\n", strKeyName,
                   pConn->m_pcRecvBuffer, pResult);
        return CloseRead(pConn, strKeyName, QX_SERIAL_E_INVALID_PARAM, nStartUs);
    }
    if (!IsAccepted(pResult)) return CloseRead(pConn, strKeyName, QX_SERIAL_E_INVALID_PARAM, nStartUs);
    tokens.Next(' ');  // the word before the key
    char* pKey = tokens.Next(':');
    if (pKey == nullptr || std::strcmp(pKey, strKeyName) != 0) {
        // Another key's answer: not the exchange this line was asked for.
        *pOutcome = LineOutcome::kFailed;
        return CloseRead(pConn, strKeyName, QX_SERIAL_E_NO_RESPONSE, nStartUs);
    }
    char* pValue = tokens.Next('\r');
    const size_t nLen = pValue != nullptr ? std::strlen(pValue) : 0;
    if (nLen < 2 || bZeroInside) return CloseRead(pConn, strKeyName, QX_SERIAL_E_NO_RESPONSE, nStartUs);
    if (nLen - 1 > kMaxValueLength) return CloseRead(pConn, strKeyName, QX_SERIAL_E_OVERFLOW, nStartUs);
    pValue[nLen - 1] = '\0';  // the closing character
    std::memcpy(strValue, pValue, nLen);
    return QX_SERIAL_OK;
}

// The checks a read makes before anything is locked or sent.
QX_SERIAL_STATUS CheckReadArguments(CSerialConnection* pConn, const char* strKeyName, OpenCheck openCheck)
    QX_REQUIRES_SHARED(pConn->m_owner) {
    if (strKeyName == nullptr || strKeyName[0] == '\0' || std::strlen(strKeyName) > kMaxReadKeyLength)
        return QX_SERIAL_E_INVALID_PARAM;
    if (!IsSafeKey(strKeyName)) return QX_SERIAL_E_INVALID_PARAM;
    if (openCheck == OpenCheck::kByTransaction && !pConn->m_bOpened) return QX_SERIAL_E_WRONG_STATE;
    return QX_SERIAL_OK;
}

}  // namespace

QX_SERIAL_STATUS GetStringValue(CSerialConnection* pConn, const char* strKeyName, char* strValue, OpenCheck openCheck) {
    QX_SERIAL_STATUS nRet = CheckReadArguments(pConn, strKeyName, openCheck);
    if (nRet != QX_SERIAL_OK) return nRet;
    CallerLineLock lock(pConn);
    nRet = ProvideBuffers(pConn);
    if (nRet != QX_SERIAL_OK) return nRet;
    LineOutcome outcome = LineOutcome::kUntouched;
    nRet = ReadKeyLocked(pConn, strKeyName, strValue, nullptr, &outcome);
    NoteLineOutcome(pConn, outcome);
    return nRet;
}

QX_SERIAL_STATUS PollStringValue(CSerialConnection* pConn, const char* strKeyName, char* strValue, bool* pbStopped) {
    *pbStopped = false;
    // The monitor runs only while the connection is open.
    QX_SERIAL_STATUS nRet = CheckReadArguments(pConn, strKeyName, OpenCheck::kByTransaction);
    if (nRet != QX_SERIAL_OK) return nRet;
    MonitorLineLock lock(pConn);
    // This poll is the one that was due; its pauses end only on a stop.
    pConn->m_bPollDue = 0;
    pConn->m_evMonitorWake.Reset();
    const PollStop stop = {&pConn->m_bMonitorRunning, &pConn->m_evMonitorWake};
    if (stop.Requested()) {
        *pbStopped = true;
        return QX_SERIAL_E_NO_RESPONSE;
    }
    if (!HasBuffers(pConn)) return QX_SERIAL_E_NO_RESOURCE;
    LineOutcome outcome = LineOutcome::kUntouched;
    nRet = ReadKeyLocked(pConn, strKeyName, strValue, &stop, &outcome);
    *pbStopped = stop.Requested();
    return nRet;
}

namespace {

// The write transaction once its arguments have passed and the buffers
// exist: caller holds m_csLock; *pOutcome tells what the line showed.
QX_SERIAL_STATUS WriteKeyLocked(CSerialConnection* pConn, const char* strKeyName, const char* strValue,
                                LineOutcome* pOutcome) QX_REQUIRES(pConn->m_csLock) QX_REQUIRES_SHARED(pConn->m_owner) {
    *pOutcome = LineOutcome::kFailed;
    if (pConn->m_pSerial != nullptr) pConn->m_pSerial->Purge();
    std::memset(pConn->m_pcSendBuffer, 0, pConn->m_nSendBufferSize);
    std::snprintf(pConn->m_pcSendBuffer, pConn->m_nSendBufferSize, "w %s %s\r", strKeyName, strValue);
    QX_SERIAL_STATUS nRet = WriteCommand(pConn);
    if (nRet != QX_SERIAL_OK) {
        DebugTrace("[SetStringValue] SetValue sendBuffer[%s] nRet[%x]\r\n", pConn->m_pcSendBuffer, nRet);
        return CloseWrite(pConn, strKeyName, nRet);
    }

    // A failed read and a spent budget have no line of their own.
    const Collected answer = CollectKeyAnswer(pConn, '!');
    if (answer.end == AnswerEnd::kReadFailed)
        return CloseWrite(pConn, strKeyName, static_cast<QX_SERIAL_STATUS>(answer.nReadResult));
    if (answer.end != AnswerEnd::kComplete) return CloseWrite(pConn, strKeyName, QX_SERIAL_E_NO_RESPONSE);

    // Only the status word counts; nothing after it is examined.
    AnswerTokens tokens(pConn->m_pcRecvBuffer);
    tokens.Next('\n');
    char* pResult = tokens.Next('!');
    if (pResult == nullptr) return QX_SERIAL_E_NO_RESPONSE;  // no closing line either
    *pOutcome = LineOutcome::kAnswered;
    LowerAscii(pResult);
    if (IsAccepted(pResult)) return QX_SERIAL_OK;
    return CloseWrite(pConn, strKeyName, QX_SERIAL_E_INVALID_PARAM);
}

}  // namespace

QX_SERIAL_STATUS SetStringValue(CSerialConnection* pConn, const char* strKeyName, const char* strValue,
                                OpenCheck openCheck) {
    if (strKeyName == nullptr || strKeyName[0] == '\0') return QX_SERIAL_E_INVALID_PARAM;
    if (strValue == nullptr || strValue[0] == '\0') return QX_SERIAL_E_INVALID_PARAM;
    if (std::strlen(strKeyName) + std::strlen(strValue) > kMaxWriteTextLength) return QX_SERIAL_E_INVALID_PARAM;
    if (!IsSafeKey(strKeyName) || !IsSafeValue(strValue)) return QX_SERIAL_E_INVALID_PARAM;
    if (openCheck == OpenCheck::kByTransaction && !pConn->m_bOpened) return QX_SERIAL_E_WRONG_STATE;

    CallerLineLock lock(pConn);
    QX_SERIAL_STATUS nRet = ProvideBuffers(pConn);
    if (nRet != QX_SERIAL_OK) return nRet;
    LineOutcome outcome = LineOutcome::kUntouched;
    nRet = WriteKeyLocked(pConn, strKeyName, strValue, &outcome);
    NoteLineOutcome(pConn, outcome);
    return nRet;
}

}  // namespace qx
