#include "discovery/link_monitor.h"

#include <cstring>

#include "QxSerial.h"
#include "connection/connection.h"
#include "protocol/key_transaction.h"
#include "qxplatform/alloc.h"
#include "qxplatform/platform.h"
#include "qxport_transport.h"

namespace qx {

namespace {

enum { kSerialSize = 64 };  // the serial number's field of the record

// Hands the loss to a notification thread of its own, so the caller's
// callback never runs on the monitor (which a close waits for) and never with
// a lock of the library held.
void ReportLoss(CSerialConnection* pConn) {
    QX_SERIAL_EXCEPTION_CALLBACK pfn = nullptr;
    void* pUser = nullptr;
    GetExceptionCallBack(pConn, &pfn, &pUser);
    if (pfn == nullptr) return;
    ExceptionNotice* pNotice = New<ExceptionNotice>();
    if (pNotice == nullptr) return;
    pNotice->pfnCallBack = pfn;
    pNotice->pUser = pUser;
    pNotice->nMsgType = QX_SERIAL_MSG_DEVICE_LOST;
    ThreadHandle hThread = StartWorkerThread(NotifyThreadProc, pNotice, kNotifyStackBytes);
    if (hThread == nullptr) {
        delete pNotice;
        return;
    }
    CloseThreadHandle(hThread);
}

enum class PollResult { kHealthy, kLost, kStopped };

// One poll: the serial number read and compared with the record's.
PollResult PollSerialNumber(CSerialConnection* pConn, char* strSerial) QX_REQUIRES_SHARED(pConn->m_owner) {
    bool bStopped = false;
    QX_SERIAL_STATUS nRet = PollStringValue(pConn, "DeviceSerialNumber", strSerial, &bStopped);
    if (bStopped) return PollResult::kStopped;
    const char* pReference = pConn->m_pstDeviceInfo->DeviceSerialNumber;
    if (nRet != QX_SERIAL_OK || std::strncmp(strSerial, pReference, kSerialSize) != 0) return PollResult::kLost;
    return PollResult::kHealthy;
}

// When the idle poll falls due, GetTimeUs, or -1 while a caller's
// transaction holds the line. The idle period runs from the end of the last
// transaction that showed the camera: the last poll's, or a caller's that
// got its answer. A transaction in progress keeps the line busy however
// long its answer takes, so the period cannot begin before it ends.
int64_t IdleDueUs(CSerialConnection* pConn, int64_t nPolledUs) {
    // The flag first: a transaction notes its answer's time before it
    // lowers the flag, so a line seen free comes with that time.
    if (pConn->m_bCallerOnLine.load() != 0) return -1;
    const int64_t nAnswerUs = pConn->m_nLastAnswerUs.load();
    const int64_t nShownUs = nAnswerUs > nPolledUs ? nAnswerUs : nPolledUs;
    return nShownUs + kIdlePollMs * 1000LL;
}

// Waits until the next poll is due (true) or a stop is requested (false).
// nPolledUs: when the last poll ended. *pbWatchHangUp: the port is asked to
// end the wait at a hang-up, until it says it cannot or has told one.
bool PauseUntilDue(CSerialConnection* pConn, int64_t nPolledUs, bool* pbWatchHangUp)
    QX_REQUIRES_SHARED(pConn->m_owner) {
    for (;;) {
        if (pConn->m_bMonitorRunning == 0) return false;
        if (pConn->m_bPollDue != 0) return true;
        const int64_t nBusyDueUs = nPolledUs + kBusyPollMs * 1000LL;
        const int64_t nIdleDueUs = IdleDueUs(pConn, nPolledUs);
        const int64_t nNowUs = GetTimeUs();
        if (nNowUs >= nBusyDueUs) return true;
        if (nIdleDueUs >= 0 && nNowUs >= nIdleDueUs) return true;
        // While a caller's transaction holds the line, the earliest the idle
        // period can end is a period from now (the transaction ending at
        // once): the loop looks again then, without a wake from the caller.
        int64_t nLookUs = nIdleDueUs >= 0 ? nIdleDueUs : nNowUs + kIdlePollMs * 1000LL;
        if (nLookUs > nBusyDueUs) nLookUs = nBusyDueUs;
        const unsigned nWaitMs = static_cast<unsigned>((nLookUs - nNowUs + 999) / 1000);
        if (*pbWatchHangUp) {
            // Woken by a stop or a failed transaction, or the time passed:
            // the loop looks again. A hang-up makes the poll due now.
            const long rc = pConn->m_pSerial->WaitHangUp(nWaitMs);
            if (rc == 0) continue;
            *pbWatchHangUp = false;
            if (rc == qxport::kErrNotSupported) continue;
            return true;
        }
        pConn->m_evMonitorWake.Wait(nWaitMs);
        // Reset before the loop looks at the flags again, so that a wake set
        // after this point is not lost.
        pConn->m_evMonitorWake.Reset();
    }
}

}  // namespace

unsigned MonitorThreadProc(void* pConnection) {
    CSerialConnection* pConn = static_cast<CSerialConnection*>(pConnection);
    if (pConn == nullptr) return 0;
    // What the owner keeps stays as it is while this thread runs.
    pConn->m_owner.AssertMonitorReads();
    char strSerial[kSerialSize];
    std::memset(strSerial, 0, sizeof strSerial);
    if (pConn->m_bMonitorRunning == 0) return 0;
    bool bWatchHangUp = pConn->m_pSerial != nullptr;
    // The open's own read of the serial number counts as the first poll; it
    // left the next one due at once when it read another camera's.
    int64_t nPolledUs = GetTimeUs();
    for (;;) {
        if (!PauseUntilDue(pConn, nPolledUs, &bWatchHangUp)) return 0;
        const PollResult result = PollSerialNumber(pConn, strSerial);
        if (result == PollResult::kStopped) return 0;
        if (result == PollResult::kLost) break;
        nPolledUs = GetTimeUs();
    }
    ReportLoss(pConn);
    pConn->m_bMonitorRunning = 0;
    return 0;
}

unsigned NotifyThreadProc(void* pNotice) {
    ExceptionNotice* p = static_cast<ExceptionNotice*>(pNotice);
    if (p == nullptr) return 0;
    QX_SERIAL_EXCEPTION_CALLBACK pfn = p->pfnCallBack;
    void* pUser = p->pUser;
    uint32_t nMsgType = p->nMsgType;
    delete p;
    pfn(nMsgType, pUser);
    return 0;
}

}  // namespace qx
