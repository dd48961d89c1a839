/* The companion's header on its own, as strict C: every declaration is
 * used, so the compiler checks each one. Compiled only, never linked. */
#include "QxSerialFind.h"
#include "QxSerialFindWatch.h"

/* The exact signature matters more than the result: it must match the scan callback type, calling
   convention included, or the assignment to cb below draws a diagnostic. */
static uint32_t QX_FIND_CALL qx_on_event(const QX_FIND_SCAN_EVENT* pEvent, void* pUser) {
    (void)pUser;
    return pEvent->nKind == QX_FIND_EVENT_CAMERA && pEvent->pstDevice != NULL ? 1u : 0u;
}

/* pUser has to point to an int, as the &n given to QX_FIND_StartWatch does; the && yields 0 or 1,
   so a camera event with a device record adds one. */
static void QX_FIND_CALL qx_on_watch(const QX_FIND_WATCH_EVENT* pEvent, void* pUser) {
    *(int*)pUser += pEvent->nKind == QX_FIND_WATCH_CAMERA && pEvent->pstDevice != NULL;
}

/* Compile-time check of the event's layout: at offset 16 the array has size 1, while any other
   offset, say 12, gives size -1, which the compiler must reject. */
typedef char qx_check_event_port[(offsetof(QX_FIND_SCAN_EVENT, pszPort) == 16) ? 1 : -1];

int qx_find_header_uses(void);
int qx_find_header_uses(void) {
    QX_FIND_PORT_LIST* list = NULL;
    uint32_t kind = QX_FIND_KIND_USABLE;
    int32_t error = 0;
    QX_SERIAL_STATUS code = 0;
    const char* name = NULL;
    const char* meaning = NULL;
    const char* ports[1] = {"sim:c"};
    const int32_t rates[1] = {115200};
    QX_FIND_SCAN_CALLBACK cb = qx_on_event;
    int n = 0;
    /* Comparisons add 0 or 1 and counts are cast to int, so each return type is checked in an
       expression. */
    n += QX_FIND_GetVersion() == QX_FIND_VERSION;
    n += QX_FIND_GetStatusEntry(0, &code, &name, &meaning) == QX_SERIAL_OK;
    n += QX_FIND_StatusName(code) != NULL;
    n += QX_FIND_StatusMeaning(code) != NULL;
    n += QX_FIND_ListPorts(NULL, NULL, &list) == QX_SERIAL_OK;
    n += (int)QX_FIND_GetPortCount(list);
    n += QX_FIND_GetPortText(list, 0, QX_FIND_PORT_PATH) != NULL;
    n += (int)QX_FIND_IsUsbPort(list, 0);
    n += QX_FIND_GetPortState(list, 0) == QX_FIND_STATE_BUSY;
    n += QX_FIND_GetPortError(list, 0);
    n += (int)QX_FIND_GetPortAliasCount(list, 0, QX_FIND_ALIAS_BY_ID);
    n += QX_FIND_GetPortAlias(list, 0, QX_FIND_ALIAS_BY_PATH, 0) != NULL;
    QX_FIND_FreePortList(list);
    n += QX_FIND_CheckPort("sim:c", &kind, &error) == QX_SERIAL_OK;
    n += QX_FIND_Scan(ports, 1, rates, 1, cb, NULL) == QX_SERIAL_OK;
    {
        /* A block of its own, since C90 allows declarations only before a block's statements. */
        QX_FIND_WATCH* watch = NULL;
        n += QX_FIND_StartWatch(NULL, NULL, QX_FIND_WATCH_IDENTIFY | QX_FIND_WATCH_NETWORK, qx_on_watch, &n, &watch) ==
             QX_SERIAL_OK;
        QX_FIND_StopWatch(watch);
    }
    return n;
}
