/* QxSerialFind from C: be told of every serial port as it comes and goes,
 * and of the camera on each, instead of listing the ports again and again.
 *
 *   watch_ports_c [SECONDS]
 *
 * Prints each port present at the start, then each one plugged in or
 * pulled out, and the camera that answers on each (its model and serial
 * number) or that none does, for SECONDS (10 unless given), then stops the
 * watch. Exit status 0 when the watch started and stopped. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "QxSerialFindWatch.h"

/* Runs on the watch's own thread, one event at a time: the event and what
 * it points to are gone when this returns, so print (or copy) them here. */
static void QX_FIND_CALL on_event(const QX_FIND_WATCH_EVENT* pEvent, void* pUser) {
    (void)pUser;
    switch (pEvent->nKind) {
    case QX_FIND_WATCH_ARRIVED:
        printf("+ %s %s\n", pEvent->pszPort, QX_FIND_GetPortText(pEvent->pPort, 0, QX_FIND_PORT_DESCRIPTION));
        break;
    case QX_FIND_WATCH_DEPARTED:
        printf("- %s\n", pEvent->pszPort);
        break;
    case QX_FIND_WATCH_CAMERA:
        printf("  %s: %s, serial %s, at %d bit/s\n", pEvent->pszPort, pEvent->pstDevice->DeviceModelName,
               pEvent->pstDevice->DeviceSerialNumber, (int)pEvent->nBaudrate);
        break;
    case QX_FIND_WATCH_NO_CAMERA:
        printf("  %s: no camera (%s)\n", pEvent->pszPort, QX_FIND_StatusName(pEvent->nStatus));
        break;
    default: /* QX_FIND_WATCH_LOST: the changes follow as ARRIVED and DEPARTED */
        printf("(some notices were lost; the ports were listed again)\n");
        break;
    }
    fflush(stdout);
}

static void sleep_seconds(int seconds) {
#ifdef _WIN32
    Sleep((DWORD)seconds * 1000u);
#else
    struct timespec t;
    t.tv_sec = seconds;
    t.tv_nsec = 0;
    while (nanosleep(&t, &t) != 0) {
    }
#endif
}

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    QX_FIND_WATCH* watch = NULL;
    QX_SERIAL_STATUS rc;
    if (seconds < 0) {
        fprintf(stderr, "usage: watch_ports_c [SECONDS]\n");
        return 2;
    }
    printf("watching the serial ports for %d s\n", seconds);
    fflush(stdout);
    rc = QX_FIND_StartWatch(NULL, NULL, QX_FIND_WATCH_IDENTIFY, on_event, NULL, &watch);
    if (rc != QX_SERIAL_OK) {
        fprintf(stderr, "QX_FIND_StartWatch failed: %s\n", QX_FIND_StatusName(rc));
        return 1;
    }
    sleep_seconds(seconds);
    /* From this thread, the stop waits for a callback in progress; after it
     * no callback runs. */
    QX_FIND_StopWatch(watch);
    printf("stopped\n");
    return 0;
}
