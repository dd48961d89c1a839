// The link monitor: while a connection is open, checks once a second that the
// camera it was opened with still answers, and reports a loss once.
#ifndef QX_DISCOVERY_LINK_MONITOR_H
#define QX_DISCOVERY_LINK_MONITOR_H

#include <cstdint>

#include "QxSerialCtrl.h"

namespace qx {

// One notification, owned by the notification thread once it has started.
struct ExceptionNotice {
    QX_SERIAL_EXCEPTION_CALLBACK pfnCallBack;  // never null
    void* pUser;
    uint32_t nMsgType;
};

enum { kMonitorPauseMs = 1000 };

// The monitor thread's routine; its argument is the CSerialConnection.
unsigned MonitorThreadProc(void* pConnection);
// The notification thread's routine; its argument is an ExceptionNotice.
unsigned NotifyThreadProc(void* pNotice);

}  // namespace qx

#endif
