#include "connection/open_close.h"

#include <cstring>

#include "QxSerial.h"
#include "connection/connection.h"
#include "discovery/link_monitor.h"
#include "protocol/key_transaction.h"
#include "util/debug_trace.h"

namespace qx {

namespace {

// Opens the record's port and sets its line up for the camera: QX_SERIAL_OK
// or the port's error.
QX_SERIAL_STATUS OpenPort(const QX_SERIAL_DEVICE_INFO* pstDeviceInfo, CQxSerial& port) {
    long nRet = port.Open(pstDeviceInfo->strPortName, 0, 0, false);
    if (nRet != 0) {
        DebugTrace("[InnerOpen] Open fail, nRet(%#x) \r\n", static_cast<unsigned int>(nRet));
        return static_cast<QX_SERIAL_STATUS>(nRet);
    }
    nRet = port.Setup(static_cast<CQxSerial::EBaudrate>(pstDeviceInfo->enBaudrate), CQxSerial::EData8,
                      CQxSerial::EParNone, CQxSerial::EStop1);
    if (nRet != 0) {
        DebugTrace("[InnerOpen] Setup fail, nRet(%#x) \r\n", static_cast<unsigned int>(nRet));
        return static_cast<QX_SERIAL_STATUS>(nRet);
    }
    port.Purge();
    return QX_SERIAL_OK;
}

}  // namespace

QX_SERIAL_STATUS InnerOpen(const QX_SERIAL_DEVICE_INFO* pstDeviceInfo, CSerialConnection* pConn) {
    if (pstDeviceInfo == nullptr) return QX_SERIAL_E_INVALID_PARAM;
    if (pConn->m_bOpened) return QX_SERIAL_E_WRONG_STATE;
    // A connection is initialised by the creation that registered it; a stale
    // handle that names a record still being created must not reach it.
    if (pConn->m_pstDeviceInfo == nullptr) return QX_SERIAL_E_WRONG_STATE;
    // The port component reads the name as NUL-terminated text: a name that
    // fills its whole field would be read past the caller's record.
    if (std::memchr(pstDeviceInfo->strPortName, '\0', sizeof pstDeviceInfo->strPortName) == nullptr)
        return QX_SERIAL_E_INVALID_PARAM;

    // The creation made the port object; a close released it, and the first
    // open after the close makes it again.
    QX_SERIAL_STATUS nStatus = ProvidePort(pConn);
    if (nStatus != QX_SERIAL_OK) return nStatus;
    CQxSerial& port = *pConn->m_pSerial;
    char strSerial[64];
    // A network server may turn the client away after the port's open has
    // taken the connection (a line it frees a moment late, a refusal it
    // sends slowly): the verifying read then fails with the port saying so.
    // The port is opened once more; its open waits a while for a busy line.
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        if (nAttempt > 0) port.Close();
        pConn->m_bOpened = false;
        nStatus = OpenPort(pstDeviceInfo, port);
        if (nStatus != QX_SERIAL_OK) return nStatus;
        // Raised before the verifying read: key transactions refuse a
        // connection that is not open.
        pConn->m_bOpened = true;
        std::memset(strSerial, 0, sizeof strSerial);
        nStatus = GetStringValue(pConn, "DeviceSerialNumber", strSerial);
        if (nStatus == QX_SERIAL_OK || !port.WasTurnedAway()) break;
    }
    if (nStatus != QX_SERIAL_OK) {
        DebugTrace("[InnerOpen] GetStringValue DeviceSerialNumber fail, nRet(%#x)\r\n", nStatus);
        pConn->m_bOpened = false;
        return nStatus;
    }
    std::memcpy(pConn->m_pstDeviceInfo, pstDeviceInfo, sizeof(QX_SERIAL_DEVICE_INFO));
    // The read just made is the link monitor's first poll: another serial
    // number than the record's makes its poll due at once (it tells the loss
    // right after the open); the same one lets it wait for the line's idle
    // period, so that a program that opens, asks and closes leaves no poll
    // whose answer is still on its way when it closes.
    pConn->m_bPollDue = std::strncmp(strSerial, pstDeviceInfo->DeviceSerialNumber, sizeof strSerial) != 0 ? 1 : 0;
    return QX_SERIAL_OK;
}

QX_SERIAL_STATUS OpenConnection(CSerialConnection* pConn, const QX_SERIAL_DEVICE_INFO* pstDeviceInfo) {
    pConn->m_evMonitorWake.Reset();
    pConn->m_bPollDue = 0;
    pConn->m_nLastAnswerUs = 0;
    QX_SERIAL_STATUS nRet = InnerOpen(pstDeviceInfo, pConn);
    if (nRet != QX_SERIAL_OK) return nRet;
    // Raised before the thread starts, so the monitor never finds it lowered
    // at its start.
    pConn->m_bMonitorRunning = 1;
    pConn->m_hMonitorThread = StartWorkerThread(MonitorThreadProc, pConn, kMonitorStackBytes);
    if (pConn->m_hMonitorThread == nullptr) {
        // The connection stays open without a monitor; a close releases it.
        pConn->m_bMonitorRunning = 0;
        return QX_SERIAL_E_NO_RESOURCE;
    }
    return QX_SERIAL_OK;
}

QX_SERIAL_STATUS CloseConnection(CSerialConnection* pConn) {
    StopMonitor(pConn);
    ReleasePort(pConn);
    return QX_SERIAL_OK;
}

}  // namespace qx
