// The eleven exported functions. Each one that takes a handle runs the handle
// check (HandleScope), does its work with the handle's entry lock held, as
// its connection's owner, and leaves the lock on every way out. Nothing is
// thrown across the boundary.
#include "QxSerialCtrl.h"
#include "api/registry.h"
#include "connection/connection.h"
#include "connection/open_close.h"
#include "discovery/probe.h"
#include "protocol/baud_switch.h"
#include "protocol/raw_transaction.h"
#include "protocol/typed_value.h"

using qx::CSerialConnection;

namespace {

// The handle check for the scope of an exported call: holds the handle's
// entry lock from the lookup to the scope's end, and with it the owner role
// of the handle's connection, *ppConn (nullptr, nothing held, when the
// handle is not registered).
class QX_SCOPED_CAPABILITY HandleScope {
public:
    HandleScope(QX_SERIAL_HANDLE hHandle, CSerialConnection** ppConn) QX_ACQUIRE((*ppConn)->m_owner)
        : m_pLock(qx::EnterHandle(hHandle, ppConn)) {}
    ~HandleScope() QX_RELEASE() {
        if (m_pLock != nullptr) m_pLock->Leave();
    }
    HandleScope(const HandleScope&) = delete;
    HandleScope& operator=(const HandleScope&) = delete;

private:
    qx::CriticalSection* m_pLock;
};

// Runs work() and turns an exception into QX_SERIAL_E_NO_RESOURCE: nothing
// is thrown across the boundary.
template <class Work>
QX_SERIAL_STATUS Guarded(Work work) {
    try {
        return work();
    } catch (...) {
        return QX_SERIAL_E_NO_RESOURCE;
    }
}

}  // namespace

extern "C" {

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_EnumDevice(const char* strPortName, int enBaudrate,
                                                                   QX_SERIAL_DEVICE_INFO* pstDeviceInfo) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        qx::LockGuard guard(qx::EnumLock());
        return qx::ProbePort(strPortName, enBaudrate, pstDeviceInfo);
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_CreateHandle(QX_SERIAL_HANDLE* phHandle) {
    if (phHandle == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
    return Guarded([=]() -> QX_SERIAL_STATUS {
        qx::HandleRegistry* pRegistry = qx::GetOrCreateRegistry();
        if (pRegistry == nullptr) return QX_SERIAL_E_NO_RESOURCE;
        QX_SERIAL_HANDLE hNew = qx::AddConnection(pRegistry);
        if (hNew == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hNew, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        QX_SERIAL_STATUS nRet = qx::InitConnection(pConn);
        if (nRet != QX_SERIAL_OK) {
            qx::RemoveHandle(hNew);
            qx::FreeConnection(pConn);
            return nRet;
        }
        *phHandle = hNew;
        return QX_SERIAL_OK;
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_DestroyHandle(QX_SERIAL_HANDLE hHandle) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hHandle, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        // Unregistered first, so that the handle is refused from here on;
        // the end of the connection may wait for the link monitor, which it
        // does with the entry lock alone.
        qx::RemoveHandle(hHandle);
        qx::FreeConnection(pConn);
        return QX_SERIAL_OK;
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Open(QX_SERIAL_HANDLE hHandle,
                                                             QX_SERIAL_DEVICE_INFO* pstDeviceInfo) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hHandle, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        return qx::OpenConnection(pConn, pstDeviceInfo);
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Close(QX_SERIAL_HANDLE hHandle) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hHandle, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        return qx::CloseConnection(pConn);
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetBaudrate(QX_SERIAL_HANDLE hHandle, int enBaudrate) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hHandle, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        return qx::SwitchBaudrate(pConn, enBaudrate);
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL
QX_SERIAL_RegisterExceptionCallBack(QX_SERIAL_HANDLE hHandle, QX_SERIAL_EXCEPTION_CALLBACK cbException, void* pUser) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hHandle, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        qx::SetExceptionCallBack(pConn, cbException, pUser);
        return QX_SERIAL_OK;
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_GetValue(QX_SERIAL_HANDLE hHandle, const char* strKeyName,
                                                                 unsigned int nType, void* pValue, unsigned int nSize) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hHandle, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        return qx::GetValue(pConn, strKeyName, nType, pValue, nSize);
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetValue(QX_SERIAL_HANDLE hHandle, const char* strKeyName,
                                                                 unsigned int nType, const void* pValue,
                                                                 unsigned int nSize) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hHandle, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        return qx::SetValue(pConn, strKeyName, nType, pValue, nSize);
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_ReadMem(QX_SERIAL_HANDLE hHandle, const void* pRequest,
                                                                unsigned int nRequestLen, void* pResponse,
                                                                unsigned int nResponseSize) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hHandle, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        return qx::RawTransaction(pConn, pRequest, nRequestLen, pResponse, nResponseSize, '.');
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_WriteMem(QX_SERIAL_HANDLE hHandle, const void* pRequest,
                                                                 unsigned int nRequestLen, void* pResponse,
                                                                 unsigned int nResponseSize) {
    return Guarded([=]() -> QX_SERIAL_STATUS {
        CSerialConnection* pConn = nullptr;
        HandleScope scope(hHandle, &pConn);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        return qx::RawTransaction(pConn, pRequest, nRequestLen, pResponse, nResponseSize, '!');
    });
}

}  // extern "C"
