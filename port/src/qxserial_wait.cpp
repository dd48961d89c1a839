// CQxSerial's calls for a second thread: the hang-up wait, its wake, and
// aborting Reads. They forward to the transport, which the owning thread
// neither makes nor destroys while they run (see QxSerial.h).
#include "QxSerial.h"
#include "qxport_transport.h"

long CQxSerial::WaitHangUp(unsigned long timeoutMs) {
    if (m_pTransport == nullptr) return qxport::kErrBadState;
    return m_pTransport->WaitHangUp(timeoutMs);
}

void CQxSerial::WakeHangUpWait() {
    if (m_pTransport != nullptr) m_pTransport->WakeHangUpWait();
}

void CQxSerial::AbortReads() {
    if (m_pTransport != nullptr) m_pTransport->AbortReads();
}
