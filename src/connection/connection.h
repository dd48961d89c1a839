// CSerialConnection: everything the library keeps for one handle, who may
// change which part of it, and the release steps that closing and the end of
// a connection share.
//
// Three capabilities guard a connection (qxplatform/thread_safety.h; clang's
// -Wthread-safety checks them): m_owner, the owner's role, for what the
// owner's calls change; m_csLock for the traffic on the line; and
// m_csCallBackLock for the registration pair. Their order among the
// library's locks stands in api/registry.h.
#ifndef QX_CONNECTION_CONNECTION_H
#define QX_CONNECTION_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "QxSerialCtrl.h"
#include "qxplatform/platform.h"

class CQxSerial;

namespace qx {

enum { kProtocolBufferSize = 1024 };

// The role of a connection's owner: who may change the connection's port
// object, open state, record copy, buffers and monitor thread. A caller owns
// the connection while it holds the handle's entry lock (HandleScope in
// exports.cpp), the probe while it holds the probe lock, for the temporary
// connection it made (OwnerScope). The role is no lock of its own: the
// analysis cannot follow a handle through the registry's lookup to its entry
// lock, so the role is taken where that lock is known to be held, and the
// functions below require it.
class QX_CAPABILITY("role") OwnerRole {
public:
    // The link monitor reads what the owner keeps without the role: the
    // owner changes none of it while the monitor runs, since an open starts
    // the monitor after its changes and every later change is made after
    // StopMonitor has waited for the monitor to end. From this call to the
    // end of the calling function the analysis takes the role as held for
    // reading.
    void AssertMonitorReads() const QX_ASSERT_SHARED_CAPABILITY(this) {}
};

struct CSerialConnection {
    CSerialConnection();
    // Frees what the record still owns; the monitor has been stopped and the
    // port released (FreeConnection), or the record was never initialised.
    ~CSerialConnection();
    CSerialConnection(const CSerialConnection&) = delete;
    CSerialConnection& operator=(const CSerialConnection&) = delete;

    OwnerRole m_owner;

    // The registration: callback and user pointer, replaced and read as one
    // pair under m_csCallBackLock (never the entry lock, which the monitor
    // must not wait for).
    QX_SERIAL_EXCEPTION_CALLBACK m_pfnExceptionCallBack QX_GUARDED_BY(m_csCallBackLock);
    void* m_pUser QX_GUARDED_BY(m_csCallBackLock);
    // Owned 456-byte block; after a successful open, a copy of the record the
    // device was opened with. Its serial number is the monitor's reference.
    QX_SERIAL_DEVICE_INFO* m_pstDeviceInfo QX_GUARDED_BY(m_owner);
    // The port object: made with the connection, released by a close (and
    // made again by the next open), destroyed at the latest with the record.
    std::unique_ptr<CQxSerial> m_pSerial QX_GUARDED_BY(m_owner);
    // True while the connection is open.
    bool m_bOpened QX_GUARDED_BY(m_owner);
    // The connection lock: serialises the traffic on the port between the
    // owner's calls and the link monitor, and guards what the protocol
    // buffers hold. Taken after the entry lock or the probe lock, never
    // before; nothing else is locked while it is held.
    CriticalSection m_csLock;
    // Protocol buffers, made by the owner's first key transaction, kept until
    // the record is freed.
    char* m_pcSendBuffer QX_GUARDED_BY(m_owner) QX_PT_GUARDED_BY(m_csLock);
    uint32_t m_nSendBufferSize QX_GUARDED_BY(m_owner);
    char* m_pcRecvBuffer QX_GUARDED_BY(m_owner) QX_PT_GUARDED_BY(m_csLock);
    uint32_t m_nRecvBufferSize QX_GUARDED_BY(m_owner);
    // The link monitor may go on running (0 or 1).
    std::atomic<int32_t> m_bMonitorRunning;
    ThreadHandle m_hMonitorThread QX_GUARDED_BY(m_owner);

    // Guards the registration pair only; held for a copy or a store, never
    // while anything else is locked or called.
    CriticalSection m_csCallBackLock;
    // Wakes the monitor from its pause (a stop request, a poll due at once)
    // and ends the pauses between the reads of its poll when a stop is
    // requested. Set by any thread; reset only by the monitor.
    StopEvent m_evMonitorWake;

    // What the monitor learns from the callers' traffic, so that it polls
    // only when the line has not shown the camera lately:
    // when a caller's transaction last got the camera's answer (GetTimeUs at
    // the transaction's end; 0 none since the open), whether one has failed
    // on the line since the monitor's last poll began (it polls at once
    // then), and whether a caller's transaction holds the line now (1 from
    // CallerLineLock's taking of m_csLock to its leaving it): the line is
    // not idle then, however long the transaction takes, so the idle period
    // starts only at its end.
    std::atomic<int64_t> m_nLastAnswerUs;
    std::atomic<int32_t> m_bPollDue;
    std::atomic<int32_t> m_bCallerOnLine;
    // The monitor's poll goes first: while it waits for m_csLock
    // (m_bPollWaiting 1), callers' transactions that have not begun wait for
    // m_evLineFree, which is set again once the poll holds the lock.
    std::atomic<int32_t> m_bPollWaiting;
    StopEvent m_evLineFree;
};

// Holds the owner's role of a connection for its scope: made where the lock
// that makes its maker the owner is held (the probe lock, for the probe's
// temporary connection).
class QX_SCOPED_CAPABILITY OwnerScope {
public:
    explicit OwnerScope(CSerialConnection* pConn) QX_ACQUIRE(pConn->m_owner) { static_cast<void>(pConn); }
    ~OwnerScope() QX_RELEASE() {}
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;
};

// How a transaction made for a caller ended, for the monitor.
enum class LineOutcome {
    kUntouched,  // nothing went on the line (refused before it, or no buffers)
    kAnswered,   // the camera's complete answer came: the camera is there
    kFailed,     // the request or the answer failed: the monitor polls at once
};

// Notes what a caller's transaction showed. Caller holds m_csLock.
void NoteLineOutcome(CSerialConnection* pConn, LineOutcome outcome) QX_REQUIRES(pConn->m_csLock)
    QX_REQUIRES_SHARED(pConn->m_owner);

// m_csLock for a transaction made for a caller: waits first while the
// monitor's poll is waiting for the line, and marks the line busy
// (m_bCallerOnLine) while it holds the lock. Never taken with m_csLock held.
class QX_SCOPED_CAPABILITY CallerLineLock {
public:
    explicit CallerLineLock(CSerialConnection* pConn) QX_ACQUIRE(pConn->m_csLock);
    ~CallerLineLock() QX_RELEASE();
    CallerLineLock(const CallerLineLock&) = delete;
    CallerLineLock& operator=(const CallerLineLock&) = delete;

private:
    CSerialConnection* m_pConn;
};

// m_csLock for the monitor's poll, ahead of callers that have not begun.
class QX_SCOPED_CAPABILITY MonitorLineLock {
public:
    explicit MonitorLineLock(CSerialConnection* pConn) QX_ACQUIRE(pConn->m_csLock);
    ~MonitorLineLock() QX_RELEASE();
    MonitorLineLock(const MonitorLineLock&) = delete;
    MonitorLineLock& operator=(const MonitorLineLock&) = delete;

private:
    CSerialConnection* m_pConn;
};

// A new record with its creation defaults, or nullptr when out of memory.
CSerialConnection* CreateConnection();

// Makes the port object and the zero-filled device-information block. Caller
// is the owner.
QX_SERIAL_STATUS InitConnection(CSerialConnection* pConn) QX_REQUIRES(pConn->m_owner);

// Makes the port object unless the connection has one: the one place a port
// object is made (at the creation, and at the first open after a close).
// QX_SERIAL_E_NO_RESOURCE when out of memory. Caller is the owner.
QX_SERIAL_STATUS ProvidePort(CSerialConnection* pConn) QX_REQUIRES(pConn->m_owner);

// Lowers the monitor flag, ends a poll in progress at once (its result no
// longer matters: the port is released next) and waits for the monitor
// thread to end. Caller is the owner and holds no m_csLock.
void StopMonitor(CSerialConnection* pConn) QX_REQUIRES(pConn->m_owner) QX_EXCLUDES(pConn->m_csLock);

// Closes (when open) and destroys the port object; the connection ends not
// open. Caller is the owner.
void ReleasePort(CSerialConnection* pConn) QX_REQUIRES(pConn->m_owner);

// Ends a connection, the one way every record ends: stops the monitor,
// releases the port and frees the record with everything it owns. Caller is
// the owner, with the handle already unregistered; never with the registry
// lock held, since the monitor may be waited for.
void FreeConnection(CSerialConnection* pConn) QX_REQUIRES(pConn->m_owner);

// The registration, as one pair.
void SetExceptionCallBack(CSerialConnection* pConn, QX_SERIAL_EXCEPTION_CALLBACK pfn, void* pUser)
    QX_EXCLUDES(pConn->m_csCallBackLock);
void GetExceptionCallBack(CSerialConnection* pConn, QX_SERIAL_EXCEPTION_CALLBACK* ppfn, void** ppUser)
    QX_EXCLUDES(pConn->m_csCallBackLock);

}  // namespace qx

#endif
