#include "discovery/link_monitor.h"

#include <cstring>

#include "connection/connection.h"
#include "protocol/key_transaction.h"
#include "qxplatform/alloc.h"
#include "qxplatform/platform.h"

namespace qx {

namespace {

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
    ThreadHandle hThread = StartWorkerThread(NotifyThreadProc, pNotice);
    if (hThread == nullptr) {
        delete pNotice;
        return;
    }
    CloseThreadHandle(hThread);
}

}  // namespace

unsigned MonitorThreadProc(void* pConnection) {
    CSerialConnection* pConn = static_cast<CSerialConnection*>(pConnection);
    if (pConn == nullptr) return 0;
    char strSerial[64];
    std::memset(strSerial, 0, sizeof strSerial);
    if (pConn->m_bMonitorRunning == 0) return 0;
    for (;;) {
        QX_SERIAL_STATUS nRet = GetStringValue(pConn, "DeviceSerialNumber", strSerial);
        const char* pReference = pConn->m_pstDeviceInfo->DeviceSerialNumber;
        if (nRet != QX_SERIAL_OK || std::strncmp(strSerial, pReference, sizeof strSerial) != 0) break;
        // The pause ends early when a stop is requested; the flag decides.
        pConn->m_evMonitorStop.Wait(kMonitorPauseMs);
        if (pConn->m_bMonitorRunning == 0) return 0;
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
