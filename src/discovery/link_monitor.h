// The link monitor: while a connection is open, checks that the camera it
// was opened with still answers, and reports a loss once.
//
// It reads the camera's serial number when the line has been idle and shown
// nothing of the camera for a period (kIdlePollMs, counted from the end of
// the last poll or of a caller's transaction that got the camera's answer;
// no period passes while a caller's transaction holds the line, however
// slowly its answer comes), at least every kBusyPollMs while callers keep
// the line busy (a replaced camera answers them too), at once after a
// caller's transaction failed on the line, and at once after the port told
// of a hang-up. So an idle line is polled once a period, and callers wait
// behind a poll about once every kBusyPollMs at most, also on a line whose
// answers take longer than the period.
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

enum { kIdlePollMs = 1000, kBusyPollMs = 5000 };

// The threads' stacks. The monitor's own work is a key transaction with
// buffers of a few hundred bytes; the notification thread runs the caller's
// callback and gets more room. (The systems' defaults, 8 MiB on Linux,
// would make each open handle cost that much address space.)
enum : unsigned { kMonitorStackBytes = 128u * 1024u, kNotifyStackBytes = 256u * 1024u };

// The monitor thread's routine; its argument is the CSerialConnection.
unsigned MonitorThreadProc(void* pConnection);
// The notification thread's routine; its argument is an ExceptionNotice.
unsigned NotifyThreadProc(void* pNotice);

}  // namespace qx

#endif
