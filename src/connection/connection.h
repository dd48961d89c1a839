// CSerialConnection: everything the library keeps for one handle, and the
// release steps that closing and teardown share.
#ifndef QX_CONNECTION_CONNECTION_H
#define QX_CONNECTION_CONNECTION_H

#include <atomic>
#include <cstdint>

#include "QxSerialCtrl.h"
#include "qxplatform/platform.h"

class CQxSerial;

namespace qx {

enum { kProtocolBufferSize = 1024 };

struct CSerialConnection {
    CSerialConnection();
    CSerialConnection(const CSerialConnection&) = delete;
    CSerialConnection& operator=(const CSerialConnection&) = delete;

    // The registration: callback and user pointer, replaced and read as one
    // pair under m_csCallBackLock (never the entry lock, which the monitor
    // must not wait for).
    QX_SERIAL_EXCEPTION_CALLBACK m_pfnExceptionCallBack;
    void* m_pUser;
    // Owned 456-byte block; after a successful open, a copy of the record the
    // device was opened with. Its serial number is the monitor's reference.
    QX_SERIAL_DEVICE_INFO* m_pstDeviceInfo;
    // Owned port object.
    CQxSerial* m_pSerial;
    // True while the connection is open.
    bool m_bOpened;
    // The connection lock: serialises the traffic on the port between the
    // caller's calls and the link monitor. Taken after the entry lock or the
    // probe lock, never before; nothing else is locked while it is held.
    CriticalSection m_csLock;
    // Protocol buffers, made by the first key transaction, kept until teardown.
    char* m_pcSendBuffer;
    uint32_t m_nSendBufferSize;
    char* m_pcRecvBuffer;
    uint32_t m_nRecvBufferSize;
    // The link monitor may go on running (0 or 1).
    std::atomic<int32_t> m_bMonitorRunning;
    ThreadHandle m_hMonitorThread;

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

// How a transaction made for a caller ended, for the monitor.
enum class LineOutcome {
    kUntouched,  // nothing went on the line (refused before it, or no buffers)
    kAnswered,   // the camera's complete answer came: the camera is there
    kFailed,     // the request or the answer failed: the monitor polls at once
};

// Notes what a caller's transaction showed. Caller holds m_csLock.
void NoteLineOutcome(CSerialConnection* pConn, LineOutcome outcome);

// m_csLock for a transaction made for a caller: waits first while the
// monitor's poll is waiting for the line, and marks the line busy
// (m_bCallerOnLine) while it holds the lock. Never taken with m_csLock held.
class CallerLineLock {
public:
    explicit CallerLineLock(CSerialConnection* pConn);
    ~CallerLineLock();
    CallerLineLock(const CallerLineLock&) = delete;
    CallerLineLock& operator=(const CallerLineLock&) = delete;

private:
    CSerialConnection* m_pConn;
};

// m_csLock for the monitor's poll, ahead of callers that have not begun.
class MonitorLineLock {
public:
    explicit MonitorLineLock(CSerialConnection* pConn);
    ~MonitorLineLock();
    MonitorLineLock(const MonitorLineLock&) = delete;
    MonitorLineLock& operator=(const MonitorLineLock&) = delete;

private:
    CSerialConnection* m_pConn;
};

// A new record with its creation defaults, or nullptr when out of memory.
CSerialConnection* CreateConnection();

// Makes the port object and the zero-filled device-information block.
// Caller holds the entry lock (or the probe lock).
QX_SERIAL_STATUS InitConnection(CSerialConnection* pConn);

// Lowers the monitor flag, ends a poll in progress at once (its result no
// longer matters: the port is released next) and waits for the monitor
// thread to end. Caller holds the entry lock, never m_csLock.
void StopMonitor(CSerialConnection* pConn);

// Closes (when open) and destroys the port object; the connection ends not
// open. Caller holds the entry lock (or the probe lock).
void ReleasePort(CSerialConnection* pConn);

// Releases everything the record owns but its lock; may run twice.
QX_SERIAL_STATUS TeardownConnection(CSerialConnection* pConn);

// Teardown, then the record itself.
void FreeConnection(CSerialConnection* pConn);

// The registration, as one pair.
void SetExceptionCallBack(CSerialConnection* pConn, QX_SERIAL_EXCEPTION_CALLBACK pfn, void* pUser);
void GetExceptionCallBack(CSerialConnection* pConn, QX_SERIAL_EXCEPTION_CALLBACK* ppfn, void** ppUser);

}  // namespace qx

#endif
