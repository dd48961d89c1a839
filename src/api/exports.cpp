// The eleven exported functions. Each one that takes a handle runs the handle
// check, does its work with the handle's entry lock held, and leaves the lock
// on every way out. Nothing is thrown across the boundary.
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

// Holds a handle's entry lock for its scope once the handle check passed.
class HandleScope {
public:
    // EnterHandle returns with the entry lock held, or null with nothing held. It writes m_pConn
    // while m_pLock is being initialised.
    explicit HandleScope(QX_SERIAL_HANDLE hHandle) : m_pConn(nullptr), m_pLock(qx::EnterHandle(hHandle, &m_pConn)) {}
    ~HandleScope() {
        if (m_pLock != nullptr) m_pLock->Leave();
    }
    // A copy would leave the same lock a second time.
    HandleScope(const HandleScope&) = delete;
    HandleScope& operator=(const HandleScope&) = delete;

    // A non-null lock also means a non-null connection, since EnterHandle sets both or neither.
    bool Valid() const { return m_pLock != nullptr; }
    CSerialConnection* Connection() const { return m_pConn; }

private:
    // Must stay declared before m_pLock: members are initialised in declaration order, and the
    // other way round the nullptr would overwrite the connection EnterHandle had just stored.
    CSerialConnection* m_pConn;
    qx::CriticalSection* m_pLock;
};

// Runs work(connection) for a registered handle.
template <class Work>
QX_SERIAL_STATUS WithHandle(void* hHandle, Work work) {
    // The scope lies inside the try, so an exception from work unwinds it and leaves the lock
    // before the catch turns it into a status.
    try {
        HandleScope scope(hHandle);
        // Covers a null or unknown handle, and one destroyed by another thread while this call
        // waited for the entry lock. Calls on one handle wait for each other; different handles
        // have different locks.
        if (!scope.Valid()) return QX_SERIAL_E_INVALID_HANDLE;
        return work(scope.Connection());
    } catch (...) {
        return QX_SERIAL_E_NO_RESOURCE;
    }
}

}  // namespace

extern "C" {

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_EnumDevice(const char* strPortName, int enBaudrate,
                                                                   QX_SERIAL_DEVICE_INFO* pstDeviceInfo) {
    try {
        // There is no handle here and so no entry lock; the process-wide lock lets one probe run
        // at a time. It exists only between OnLibraryLoad and OnLibraryUnload.
        qx::LockGuard guard(qx::EnumLock());
        return qx::ProbePort(strPortName, enBaudrate, pstDeviceInfo);
    } catch (...) {
        return QX_SERIAL_E_NO_RESOURCE;
    }
}

// Registers the connection first and initialises it afterwards, undoing the registration if that
// fails. *phHandle is written only on success, so a failed call leaves the caller's variable as it
// was.
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_CreateHandle(QX_SERIAL_HANDLE* phHandle) {
    if (phHandle == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
    try {
        qx::HandleRegistry* pRegistry = qx::GetOrCreateRegistry();
        if (pRegistry == nullptr) return QX_SERIAL_E_NO_RESOURCE;
        QX_SERIAL_HANDLE hNew = nullptr;
        CSerialConnection* pConn = qx::AddConnection(pRegistry, &hNew);
        if (pConn == nullptr) return QX_SERIAL_E_INVALID_HANDLE;
        // AddConnection has already made the entry findable and released the registry lock.
        // Holding the entry lock from here keeps other calls with this handle value out until
        // initialisation is over.
        HandleScope scope(hNew);
        if (!scope.Valid()) return QX_SERIAL_E_INVALID_HANDLE;
        QX_SERIAL_STATUS nRet = qx::InitConnection(pConn);
        if (nRet != QX_SERIAL_OK) {
            // Teardown has to come first, because RemoveConnection frees the connection. The scope
            // can still leave its lock afterwards: the entry and its lock stay in the registry for
            // reuse.
            qx::TeardownConnection(pConn);
            qx::RemoveConnection(pRegistry, pConn);
            return nRet;
        }
        *phHandle = hNew;
        return QX_SERIAL_OK;
    } catch (...) {
        return QX_SERIAL_E_NO_RESOURCE;
    }
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_DestroyHandle(QX_SERIAL_HANDLE hHandle) {
    return WithHandle(hHandle, [](CSerialConnection* pConn) {
        // Teardown may wait for the link monitor: it runs with the entry lock
        // alone, before the registry lock is taken to free the entry.
        qx::TeardownConnection(pConn);
        // Clears the entry's handle and connection before freeing the latter, so a call still
        // waiting on the entry lock finds no match and returns QX_SERIAL_E_INVALID_HANDLE. pConn
        // must not be used after this.
        qx::RemoveConnection(qx::GetOrCreateRegistry(), pConn);
        return QX_SERIAL_OK;
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Open(QX_SERIAL_HANDLE hHandle,
                                                             QX_SERIAL_DEVICE_INFO* pstDeviceInfo) {
    // As in the calls below, the arguments go on unchecked; only the handle is tested at this
    // level.
    return WithHandle(hHandle, [=](CSerialConnection* pConn) { return qx::OpenConnection(pConn, pstDeviceInfo); });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Close(QX_SERIAL_HANDLE hHandle) {
    return WithHandle(hHandle, [](CSerialConnection* pConn) { return qx::CloseConnection(pConn); });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetBaudrate(QX_SERIAL_HANDLE hHandle, int enBaudrate) {
    return WithHandle(hHandle, [=](CSerialConnection* pConn) { return qx::SwitchBaudrate(pConn, enBaudrate); });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL
QX_SERIAL_RegisterExceptionCallBack(QX_SERIAL_HANDLE hHandle, QX_SERIAL_EXCEPTION_CALLBACK cbException, void* pUser) {
    // Changing the callback takes the entry lock too, so it waits for a call in progress on the
    // same handle. Callback and pUser are passed together, and the result is OK for every valid
    // handle.
    return WithHandle(hHandle, [=](CSerialConnection* pConn) {
        qx::SetExceptionCallBack(pConn, cbException, pUser);
        return QX_SERIAL_OK;
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_GetValue(QX_SERIAL_HANDLE hHandle, const char* strKeyName,
                                                                 unsigned int nType, void* pValue, unsigned int nSize) {
    return WithHandle(hHandle,
                      [=](CSerialConnection* pConn) { return qx::GetValue(pConn, strKeyName, nType, pValue, nSize); });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetValue(QX_SERIAL_HANDLE hHandle, const char* strKeyName,
                                                                 unsigned int nType, const void* pValue,
                                                                 unsigned int nSize) {
    return WithHandle(hHandle,
                      [=](CSerialConnection* pConn) { return qx::SetValue(pConn, strKeyName, nType, pValue, nSize); });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_ReadMem(QX_SERIAL_HANDLE hHandle, const void* pRequest,
                                                                unsigned int nRequestLen, void* pResponse,
                                                                unsigned int nResponseSize) {
    // The caller supplies the request bytes and their length. The last argument, '.' here and '!'
    // in QX_SERIAL_WriteMem, is all that sets the two functions apart.
    return WithHandle(hHandle, [=](CSerialConnection* pConn) {
        return qx::RawTransaction(pConn, pRequest, nRequestLen, pResponse, nResponseSize, '.');
    });
}

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_WriteMem(QX_SERIAL_HANDLE hHandle, const void* pRequest,
                                                                 unsigned int nRequestLen, void* pResponse,
                                                                 unsigned int nResponseSize) {
    // A write takes a response buffer as well, and its size is passed along just as for a read.
    return WithHandle(hHandle, [=](CSerialConnection* pConn) {
        return qx::RawTransaction(pConn, pRequest, nRequestLen, pResponse, nResponseSize, '!');
    });
}

}  // extern "C"
