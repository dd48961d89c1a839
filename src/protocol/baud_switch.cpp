#include "protocol/baud_switch.h"

#include <cstdio>
#include <cstring>

#include "QxSerial.h"
#include "connection/connection.h"
#include "protocol/exchange.h"
#include "util/debug_trace.h"

namespace qx {

QX_SERIAL_STATUS SwitchBaudrate(CSerialConnection* pConn, int enBaudrate) {
    // The port object, the stored rate and the buffers change only under the
    // entry lock, which the caller holds: they can be looked at before m_csLock.
    if (pConn->m_pSerial == nullptr) return QX_SERIAL_E_WRONG_STATE;
    if (pConn->m_pstDeviceInfo != nullptr && enBaudrate == pConn->m_pstDeviceInfo->enBaudrate) return QX_SERIAL_OK;
    if (pConn->m_pcSendBuffer == nullptr || pConn->m_pcRecvBuffer == nullptr) return QX_SERIAL_E_WRONG_STATE;
    // On a port whose line rate the host cannot set (a raw TCP port: the
    // server's setting), a camera told another rate could never be reached
    // again: nothing is sent.
    if (!pConn->m_pSerial->CanSetLineRate()) {
        DebugTrace("[QX_SERIAL_SetBaudrate] the port cannot set its line's rate: setbaud %d not sent\r\n", enBaudrate);
        return QX_SERIAL_E_WRONG_STATE;
    }

    // The switch tells the monitor nothing: the acknowledgement comes at the
    // old rate, after which the camera is expected to fall silent.
    CallerLineLock lock(pConn);
    std::memset(pConn->m_pcSendBuffer, 0, pConn->m_nSendBufferSize);
    std::snprintf(pConn->m_pcSendBuffer, pConn->m_nSendBufferSize, "setbaud 1 %d\r", enBaudrate);
    const int nLen = static_cast<int>(std::strlen(pConn->m_pcSendBuffer));
    CQxSerial& port = *pConn->m_pSerial;
    port.Purge();
    const long nRet =
        port.Write(pConn->m_pcSendBuffer, static_cast<unsigned int>(nLen), nullptr, nullptr, kNoWriteLimit);
    DebugTrace("Setup enBaudrate[%d], m_pcSendBuffer(%s) len(%d) nRet[%x] SerialError[%d]\r\n", enBaudrate,
               pConn->m_pcSendBuffer, nLen, static_cast<unsigned int>(nRet), static_cast<int>(port.GetError()));
    if (nRet == 0) {
        // The acknowledgement is not examined. One byte of the buffer stays
        // free so that it always holds NUL-terminated text: a later read
        // transaction whose command fails prints it.
        unsigned long nCount = 0;
        port.Read(pConn->m_pcRecvBuffer, pConn->m_nRecvBufferSize - 1, &nCount, nullptr, kBaudAckReadLimitMs);
        if (pConn->m_pstDeviceInfo != nullptr) pConn->m_pstDeviceInfo->enBaudrate = enBaudrate;
    }
    return QX_SERIAL_OK;
}

}  // namespace qx
