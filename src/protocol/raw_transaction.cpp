#include "protocol/raw_transaction.h"

#include "QxSerial.h"
#include "connection/connection.h"
#include "protocol/exchange.h"

namespace qx {

QX_SERIAL_STATUS RawTransaction(CSerialConnection* pConn, const void* pRequest, unsigned int nRequestLen,
                                void* pResponse, unsigned int nResponseSize, char cTerminator) {
    if (pRequest == nullptr || pResponse == nullptr || nResponseSize == 0) return QX_SERIAL_E_INVALID_PARAM;

    CallerLineLock lock(pConn);
    if (pConn->m_pSerial == nullptr) return QX_SERIAL_E_WRONG_STATE;
    CQxSerial& port = *pConn->m_pSerial;
    port.Purge();
    const long rc = port.Write(pRequest, nRequestLen, nullptr, nullptr, kNoWriteLimit);
    if (rc != 0) {
        NoteLineOutcome(pConn, LineOutcome::kFailed);
        return static_cast<QX_SERIAL_STATUS>(rc);
    }

    // A spent budget is no failure: the caller tells a complete answer from
    // a partial one by its end. For the monitor only a complete answer shows
    // the camera.
    const Collected answer = CollectAnswer(port, static_cast<unsigned char*>(pResponse), nResponseSize, cTerminator,
                                           kAnswerBudget, OverReport::kEndCollection);
    NoteLineOutcome(pConn, answer.end == AnswerEnd::kComplete ? LineOutcome::kAnswered : LineOutcome::kFailed);
    switch (answer.end) {
    case AnswerEnd::kReadFailed:
        return static_cast<QX_SERIAL_STATUS>(answer.nReadResult);
    case AnswerEnd::kOverReported:
        return QX_SERIAL_E_OVERFLOW;
    case AnswerEnd::kComplete:
    case AnswerEnd::kBudgetSpent:
    case AnswerEnd::kStopped:  // only the monitor's collections stop
        break;
    }
    return QX_SERIAL_OK;
}

}  // namespace qx
