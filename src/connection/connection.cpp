#include "connection/connection.h"

#include <cstdlib>
#include <cstring>

#include "QxSerial.h"
#include "qxplatform/alloc.h"

namespace qx {

CSerialConnection::CSerialConnection()
    : m_pfnExceptionCallBack(nullptr),
      m_pUser(nullptr),
      m_pstDeviceInfo(nullptr),
      m_bOpened(false),
      m_pcSendBuffer(nullptr),
      m_nSendBufferSize(0),
      m_pcRecvBuffer(nullptr),
      m_nRecvBufferSize(0),
      m_bMonitorRunning(0),
      m_hMonitorThread(nullptr),
      m_nLastAnswerUs(0),
      m_bPollDue(0),
      m_bCallerOnLine(0),
      m_bPollWaiting(0) {
    m_evLineFree.Set();
}

CSerialConnection::~CSerialConnection() {
    FreeLines(m_pcSendBuffer);
    FreeLines(m_pcRecvBuffer);
    std::free(m_pstDeviceInfo);
}

CSerialConnection* CreateConnection() { return New<CSerialConnection>(); }

QX_SERIAL_STATUS ProvidePort(CSerialConnection* pConn) {
    if (pConn->m_pSerial != nullptr) return QX_SERIAL_OK;
    pConn->m_pSerial.reset(New<CQxSerial>());
    return pConn->m_pSerial != nullptr ? QX_SERIAL_OK : QX_SERIAL_E_NO_RESOURCE;
}

QX_SERIAL_STATUS InitConnection(CSerialConnection* pConn) {
    QX_SERIAL_STATUS nRet = ProvidePort(pConn);
    if (nRet != QX_SERIAL_OK) return nRet;
    if (pConn->m_pstDeviceInfo == nullptr) {
        pConn->m_pstDeviceInfo = static_cast<QX_SERIAL_DEVICE_INFO*>(Malloc(sizeof(QX_SERIAL_DEVICE_INFO)));
        // The port object made above stays; the record's end releases it.
        if (pConn->m_pstDeviceInfo == nullptr) return QX_SERIAL_E_NO_RESOURCE;
    }
    std::memset(pConn->m_pstDeviceInfo, 0, sizeof(QX_SERIAL_DEVICE_INFO));
    return QX_SERIAL_OK;
}

void StopMonitor(CSerialConnection* pConn) {
    pConn->m_bMonitorRunning = 0;
    pConn->m_evMonitorWake.Set();
    if (pConn->m_hMonitorThread != nullptr) {
        // The monitor may be in its pause (a wait on the port) or in a read
        // of its poll; both end now. The port object cannot go away: it is
        // released only after this returns.
        if (pConn->m_pSerial != nullptr) {
            pConn->m_pSerial->AbortReads();
            pConn->m_pSerial->WakeHangUpWait();
        }
        WaitForThread(pConn->m_hMonitorThread);
        CloseThreadHandle(pConn->m_hMonitorThread);
        pConn->m_hMonitorThread = nullptr;
    }
}

void ReleasePort(CSerialConnection* pConn) {
    bool bWasOpen = pConn->m_bOpened;
    pConn->m_bOpened = false;
    if (pConn->m_pSerial == nullptr) return;
    pConn->m_pSerial->Purge();
    if (bWasOpen) pConn->m_pSerial->Close();
    // Destroying the object also releases a port that is still open (after
    // a failed configuration or verifying read).
    pConn->m_pSerial.reset();
}

void FreeConnection(CSerialConnection* pConn) {
    if (pConn == nullptr) return;
    StopMonitor(pConn);
    ReleasePort(pConn);
    delete pConn;
}

void NoteLineOutcome(CSerialConnection* pConn, LineOutcome outcome) {
    switch (outcome) {
    case LineOutcome::kUntouched:
        return;
    case LineOutcome::kAnswered:
        pConn->m_nLastAnswerUs = GetTimeUs();
        return;
    case LineOutcome::kFailed:
        // The monitor's poll is due at once, wherever its pause stands.
        pConn->m_bPollDue = 1;
        pConn->m_evMonitorWake.Set();
        if (pConn->m_pSerial != nullptr) pConn->m_pSerial->WakeHangUpWait();
        return;
    }
}

// How long a caller waits for a poll to take the line at most: the poll
// takes it as soon as the transaction in progress has let it go, so this
// only keeps a caller from waiting for good on a monitor that is gone.
enum { kLineGateLimitMs = 10000 };

CallerLineLock::CallerLineLock(CSerialConnection* pConn) : m_pConn(pConn) {
    if (pConn->m_bPollWaiting.load() != 0) pConn->m_evLineFree.Wait(kLineGateLimitMs);
    pConn->m_csLock.Enter();
    pConn->m_bCallerOnLine = 1;
}

CallerLineLock::~CallerLineLock() {
    // Lowered after the transaction noted its outcome (its answer's time is
    // in m_nLastAnswerUs before the monitor can see the line free).
    m_pConn->m_bCallerOnLine = 0;
    m_pConn->m_csLock.Leave();
}

MonitorLineLock::MonitorLineLock(CSerialConnection* pConn) : m_pConn(pConn) {
    // Reset before the flag is raised: a caller that sees the flag finds
    // the event reset and waits until the poll holds the lock.
    pConn->m_evLineFree.Reset();
    pConn->m_bPollWaiting = 1;
    pConn->m_csLock.Enter();
    pConn->m_bPollWaiting = 0;
    pConn->m_evLineFree.Set();
}

MonitorLineLock::~MonitorLineLock() { m_pConn->m_csLock.Leave(); }

void SetExceptionCallBack(CSerialConnection* pConn, QX_SERIAL_EXCEPTION_CALLBACK pfn, void* pUser) {
    LockGuard guard(pConn->m_csCallBackLock);
    pConn->m_pfnExceptionCallBack = pfn;
    pConn->m_pUser = pUser;
}

void GetExceptionCallBack(CSerialConnection* pConn, QX_SERIAL_EXCEPTION_CALLBACK* ppfn, void** ppUser) {
    LockGuard guard(pConn->m_csCallBackLock);
    *ppfn = pConn->m_pfnExceptionCallBack;
    *ppUser = pConn->m_pUser;
}

}  // namespace qx
