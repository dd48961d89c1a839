/**
 * @file QxSerialFindWatch.h
 * @brief QxSerialFind's live watch: the ports that come and go, as they do,
 * and the cameras on them.
 *
 * QX_FIND_StartWatch() starts a watch that reports every port present at
 * its start and then every port that arrives or departs, with the same
 * record QX_FIND_ListPorts() gives; asked to, it identifies the camera on
 * each port that arrives, at the scan's rates, and it also watches the
 * cameras that terminal servers (ser2net) advertise on the network by
 * multicast DNS. QX_FIND_StopWatch() ends it.
 *
 * @par What tells the watch
 * On Linux, the kernel's device events for ttys (no udev daemon needed);
 * where they cannot be had (a sandbox that refuses the netlink socket) the
 * device folder is looked at once a second. On Windows, the system's
 * notifications of COM ports, with a listing at an interval where none can
 * be had. Each time it is told, the watch lists the ports again and reports
 * the difference from the listing before, by path: a burst of notifications
 * costs one listing, and the events always agree with what a listing shows.
 *
 * @par Threads and stop rules
 * - Each watch has one thread of its own that calls its callback, one event
 *   at a time, in order, never with a lock of this library held: the
 *   callback may call any function of this library or of QxSerialCtrl
 *   (QX_FIND_StopWatch() of its own watch included). A callback that blocks
 *   holds up its own watch only: other watches go on.
 * - The first events may come before QX_FIND_StartWatch() has returned
 *   (and written its watch).
 * - The identification of a port runs on a short-lived worker of the watch
 *   (none while nothing is to be identified); its result is delivered on the
 *   watch's thread like any other event.
 * - QX_FIND_StopWatch() may be called from any thread. From another thread
 *   it returns once the watch's thread has finished: a callback in progress
 *   is waited for, and after it returns no callback runs. From inside the
 *   watch's own callback it returns at once, and no further callback follows
 *   the one in progress. Either way the watch is freed. An identification
 *   that is running is not waited for: it ends on its own (within about a
 *   second, or the end of QxSerialCtrl's probe that runs) and its result is
 *   dropped.
 */
#ifndef QX_SERIAL_FIND_WATCH_H
#define QX_SERIAL_FIND_WATCH_H

#include <stdint.h>

#include "QxSerialFind.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A running watch, made by QX_FIND_StartWatch(). */
typedef struct QX_FIND_WATCH QX_FIND_WATCH;

/** QX_FIND_StartWatch()'s flags, or'ed. */
/** Identify the camera on each port that arrives (and on each present at the
 *  start), at the rates of QX_FIND_Scan(): a CAMERA or NO_CAMERA event
 *  follows the port's ARRIVED. */
#define QX_FIND_WATCH_IDENTIFY 0x1u
/** Also watch the ports that ser2net advertises over multicast DNS
 *  (rfc2217:// and tcp:// names). */
#define QX_FIND_WATCH_NETWORK 0x2u

/** What a watch event tells (QX_FIND_WATCH_EVENT::nKind). */
typedef enum QX_FIND_WATCH_EVENT_KIND {
    QX_FIND_WATCH_ARRIVED = 0,   /**< a port is there: present at the start, or new; pPort describes it */
    QX_FIND_WATCH_DEPARTED = 1,  /**< a port went; pPort is its last record */
    QX_FIND_WATCH_CAMERA = 2,    /**< a camera was identified on the port at nBaudrate; pstDevice describes it */
    QX_FIND_WATCH_NO_CAMERA = 3, /**< no camera answered on the port; nStatus says why */
    /** The system's queue of notifications overran, and some were lost: the
     *  watch listed the ports again, and the ARRIVED and DEPARTED events of
     *  what changed follow. pszPort is empty; nStatus is the system's error
     *  number (ENOBUFS on Linux). */
    QX_FIND_WATCH_LOST = 4
} QX_FIND_WATCH_EVENT_KIND;

/** One event of a watch. It and what it points to are valid only during the
 * callback: copy what is to be kept. */
typedef struct QX_FIND_WATCH_EVENT {
    uint32_t nKind;           /**< a ::QX_FIND_WATCH_EVENT_KIND */
    uint32_t nNetwork;        /**< 1 for a port advertised on the network, 0 for one of this machine */
    int32_t nBaudrate;        /**< CAMERA: the rate; NO_CAMERA: the last rate asked (0 when none was); else 0 */
    QX_SERIAL_STATUS nStatus; /**< NO_CAMERA: as QX_FIND_SCAN_EVENT's; LOST: the system's error
                                   number; otherwise QX_SERIAL_OK */
    const char* pszPort;      /**< the port's name (its path); "" for LOST */
    /** ARRIVED, DEPARTED: a list of one entry, read with the getters of
     *  QX_FIND_ListPorts()'s lists; never freed by the caller. For a network
     *  port the path is the rfc2217:// or tcp:// name, the description the
     *  advertised instance's name, the bus "network", the driver the server
     *  (ser2net), and the USB fields those the advertisement gives; the
     *  others are empty. NULL for the other kinds. */
    const QX_FIND_PORT_LIST* pPort;
    const QX_SERIAL_DEVICE_INFO* pstDevice; /**< CAMERA: QX_SERIAL_EnumDevice's record; otherwise NULL */
} QX_FIND_WATCH_EVENT;

/**
 * A watch's callback: called on the watch's own thread, one event at a time,
 * with no lock held.
 * @param pEvent the event; it and what it points to are valid only during
 *               the call.
 * @param pUser  the pUser of QX_FIND_StartWatch(), as it was passed.
 * @return nothing: the watch goes on until QX_FIND_StopWatch().
 */
typedef void(QX_FIND_CALL* QX_FIND_WATCH_CALLBACK)(const QX_FIND_WATCH_EVENT* pEvent, void* pUser);

/**
 * Starts a watch of this machine's ports. Its first events are one ARRIVED
 * per port present at the start (so that no separate listing is needed),
 * in the listing's order, then the changes as they come.
 * @param pszDevDir   the device folder, as for QX_FIND_ListPorts() (NULL for
 *                    the system's, or QXSERIAL_DEV_DIR). Ignored on Windows.
 * @param pszSysDir   the same for /sys. Ignored on Windows.
 * @param nFlags      ::QX_FIND_WATCH_IDENTIFY, ::QX_FIND_WATCH_NETWORK, or'ed; 0 for neither.
 * @param pfnCallback called with every event; not NULL.
 * @param pUser       passed to the callback.
 * @param ppWatch     written with the watch, which QX_FIND_StopWatch() ends and frees.
 * @retval QX_SERIAL_OK              *ppWatch runs.
 * @retval QX_SERIAL_E_INVALID_PARAM @p pfnCallback or @p ppWatch is NULL, or
 *                                   @p nFlags has an unknown bit.
 * @retval QX_SERIAL_E_NO_RESOURCE   memory or a thread could not be had;
 *                                   *ppWatch is NULL.
 */
QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_StartWatch(const char* pszDevDir, const char* pszSysDir,
                                                             uint32_t nFlags, QX_FIND_WATCH_CALLBACK pfnCallback,
                                                             void* pUser, QX_FIND_WATCH** ppWatch);
/**
 * Ends a watch at once and frees it (see the stop rules above).
 * @param pWatch a watch of QX_FIND_StartWatch(), or NULL (nothing is done).
 * @return nothing: the function cannot fail.
 */
QX_FIND_API void QX_FIND_CALL QX_FIND_StopWatch(QX_FIND_WATCH* pWatch);

#ifdef __cplusplus
}
#endif

/* The event record crosses the module boundary: its layout is fixed. */
/** @cond */
#if defined(__cplusplus)
#include <cstddef>
static_assert(offsetof(QX_FIND_WATCH_EVENT, nBaudrate) == 8, "nBaudrate offset");
static_assert(offsetof(QX_FIND_WATCH_EVENT, pszPort) == 16, "pszPort offset");
static_assert(offsetof(QX_FIND_WATCH_EVENT, pstDevice) == 16 + 2 * sizeof(void*), "pstDevice offset");
static_assert(sizeof(QX_FIND_WATCH_EVENT) == 16 + 3 * sizeof(void*), "QX_FIND_WATCH_EVENT size");
#else
#include <stddef.h>
typedef char qx_find_watch_event_port_check[(offsetof(QX_FIND_WATCH_EVENT, pszPort) == 16) ? 1 : -1];
typedef char qx_find_watch_event_size_check[(sizeof(QX_FIND_WATCH_EVENT) == 16 + 3 * sizeof(void*)) ? 1 : -1];
#endif
/** @endcond */

#endif /* QX_SERIAL_FIND_WATCH_H */
