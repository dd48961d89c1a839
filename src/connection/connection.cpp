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
      m_pSerial(nullptr),
      m_bOpened(false),
      m_pcSendBuffer(nullptr),
      m_nSendBufferSize(0),
      m_pcRecvBuffer(nullptr),
      m_nRecvBufferSize(0),
      m_bMonitorRunning(0),
      m_hMonitorThread(nullptr) {}

CSerialConnection* CreateConnection() { return New<CSerialConnection>(); }

QX_SERIAL_STATUS InitConnection(CSerialConnection* pConn) {
    if (pConn->m_pSerial == nullptr) {
        pConn->m_pSerial = New<CQxSerial>();
        if (pConn->m_pSerial == nullptr) return QX_SERIAL_E_NO_RESOURCE;
    }
    if (pConn->m_pstDeviceInfo == nullptr) {
        pConn->m_pstDeviceInfo = static_cast<QX_SERIAL_DEVICE_INFO*>(Malloc(sizeof(QX_SERIAL_DEVICE_INFO)));
        // The port object made above stays; teardown releases it.
        if (pConn->m_pstDeviceInfo == nullptr) return QX_SERIAL_E_NO_RESOURCE;
    }
    std::memset(pConn->m_pstDeviceInfo, 0, sizeof(QX_SERIAL_DEVICE_INFO));
    return QX_SERIAL_OK;
}

void StopMonitor(CSerialConnection* pConn) {
    pConn->m_bMonitorRunning = 0;
    pConn->m_evMonitorStop.Set();
    if (pConn->m_hMonitorThread != nullptr) {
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
    delete pConn->m_pSerial;
    pConn->m_pSerial = nullptr;
}

QX_SERIAL_STATUS TeardownConnection(CSerialConnection* pConn) {
    StopMonitor(pConn);
    ReleasePort(pConn);
    std::free(pConn->m_pcSendBuffer);
    pConn->m_pcSendBuffer = nullptr;
    pConn->m_nSendBufferSize = 0;
    std::free(pConn->m_pcRecvBuffer);
    pConn->m_pcRecvBuffer = nullptr;
    pConn->m_nRecvBufferSize = 0;
    std::free(pConn->m_pstDeviceInfo);
    pConn->m_pstDeviceInfo = nullptr;
    SetExceptionCallBack(pConn, nullptr, nullptr);
    return QX_SERIAL_OK;
}

void FreeConnection(CSerialConnection* pConn) {
    if (pConn == nullptr) return;
    TeardownConnection(pConn);
    delete pConn;
}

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
