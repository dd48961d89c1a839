/**
 * @file QxSerialFind.h
 * @brief QxSerialFind: find the serial ports of a machine and the cameras on them.
 *
 * A companion of QxSerialCtrl with an interface and a version of its own:
 *
 * - QX_FIND_ListPorts() lists the serial ports with what the system knows of
 *   them (stable names, USB identity, bus, driver, and whether this user may
 *   open them now); QX_FIND_CheckPort() tells what one port name is;
 * - QX_FIND_Scan() looks for cameras on many ports at once and reports each
 *   camera the moment it has been identified;
 * - QX_FIND_GetStatusEntry(), QX_FIND_StatusName() and QX_FIND_StatusMeaning()
 *   give the name and meaning of every code of QxSerialCtrl's status table,
 *   so that no program or binding keeps a copy of it;
 * - QX_FIND_GetVersion() gives this library's version at run time.
 *
 * @par Status codes
 * Every function that can fail returns a ::QX_SERIAL_STATUS of
 * QxSerialCtrl.h: ::QX_SERIAL_OK, ::QX_SERIAL_E_INVALID_PARAM (a NULL
 * pointer or a value out of range) or ::QX_SERIAL_E_NO_RESOURCE (memory or
 * a thread could not be had). This library adds no code of its own.
 *
 * @par Port lists
 * A list is an opaque object that QX_FIND_ListPorts() allocates and
 * QX_FIND_FreePortList() frees. Its entries are read with getters by index:
 * every text is NUL-terminated UTF-8 (as the system gives it), owned by the
 * list and valid until the list is freed; a text the system does not know is
 * the empty string, never NULL. New fields may be added in a minor version
 * as new ::QX_FIND_PORT_FIELD values; an unknown field reads as NULL.
 *
 * @par Threads
 * - Every function may be called from any thread, at the same time as any
 *   other; a list may be read by many threads at once, and freed by one
 *   when no other reads it.
 * - QX_FIND_Scan() runs one worker thread per port and waits for all of
 *   them before it returns. It calls the caller's callback on the thread
 *   that called QX_FIND_Scan(), one event at a time, never with a lock of
 *   this library held: the callback may call any function of this library
 *   or of QxSerialCtrl, a nested QX_FIND_Scan() included.
 * - The identification of a camera is QX_SERIAL_EnumDevice() of
 *   QxSerialCtrl, which runs one probe at a time in a process; so is the
 *   check of a sim: name, which waits for a probe that runs.
 *
 * @par Virtual cameras and network ports
 * The virtual cameras (sim:) and the ports open in the process are
 * QxSerialCtrl's: this library asks QxSerialCtrl about sim: names through
 * its functions. A camera QxSerialCtrl unplugged or switched to another rate
 * is so here too, one it holds open is busy here, and one a check or a scan
 * made is the one QxSerialCtrl opens. Local and network ports (tcp://,
 * rfc2217://) are this library's own work, opened and connected to by
 * itself; so it keeps notes of its own about network servers, beside
 * QxSerialCtrl's: the connection of a check of a network name is closed
 * again, never handed to a QX_SERIAL_Open() that follows, which connects
 * anew.
 */
#ifndef QX_SERIAL_FIND_H
#define QX_SERIAL_FIND_H

#include <stdint.h>

#include "QxSerialCtrl.h"

/** The major version: the binary interface stays the same within it (the
 * shared library's SONAME carries it). */
#define QX_FIND_VERSION_MAJOR 1
/** The minor version: grows with additions that leave the binary interface
 * as it was. */
#define QX_FIND_VERSION_MINOR 1
/** The patch version: grows with fixes. */
#define QX_FIND_VERSION_PATCH 0
/** The version as 0xMMmmpppp: major, minor, patch. QX_FIND_GetVersion()
 * answers the same form for the library that is loaded. */
#define QX_FIND_VERSION 0x01010000u

/**
 * @def QX_FIND_CALL
 * The calling convention of the functions and of the scan callback: the same
 * as QxSerialCtrl's (__stdcall on 32-bit Windows, the platform's default
 * elsewhere), so that a caller of one library calls the other alike.
 */
#define QX_FIND_CALL QX_SERIAL_CALL

/**
 * @def QX_FIND_API
 * Marks the exported functions: dllimport on Windows (dllexport while the
 * library is built; nothing with QX_FIND_STATIC defined, for the room's
 * static archive of the tests), default visibility elsewhere.
 */
#if defined(_WIN32)
#if defined(QX_FIND_BUILDING)
#define QX_FIND_API __declspec(dllexport)
#elif defined(QX_FIND_STATIC)
#define QX_FIND_API
#else
#define QX_FIND_API __declspec(dllimport)
#endif
#else
#define QX_FIND_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The version of the library that is loaded, which may be later than the
 * header a program was built with.
 * @return the version as ::QX_FIND_VERSION writes it: 0xMMmmpppp.
 */
QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_GetVersion(void);

/**
 * One row of QxSerialCtrl's ::QX_SERIAL_STATUS_TABLE, in the table's order.
 * @param nIndex     0 up to the number of rows less one.
 * @param pnCode     written with the row's code (may be NULL).
 * @param ppszName   written with its name, "QX_SERIAL_OK" ... (may be NULL).
 * @param ppszMeaning written with what it means to a caller (may be NULL).
 * The texts are static. Walk the rows from 0 until the call fails.
 * @retval QX_SERIAL_OK              the row was written.
 * @retval QX_SERIAL_E_INVALID_PARAM @p nIndex is past the last row; nothing
 *                                   is written.
 */
QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_GetStatusEntry(uint32_t nIndex, QX_SERIAL_STATUS* pnCode,
                                                                 const char** ppszName, const char** ppszMeaning);
/**
 * The name of a code of the status table.
 * @param nStatus a status a function of QxSerialCtrl or of this library returned.
 * @return the code's name ("QX_SERIAL_E_NO_RESPONSE"), static text; NULL for
 *         any other value (a port error number passed on).
 */
QX_FIND_API const char* QX_FIND_CALL QX_FIND_StatusName(QX_SERIAL_STATUS nStatus);
/**
 * What a code of the status table means to a caller.
 * @param nStatus a status a function of QxSerialCtrl or of this library returned.
 * @return the code's meaning, static text; NULL for any other value (a port
 *         error number passed on).
 */
QX_FIND_API const char* QX_FIND_CALL QX_FIND_StatusMeaning(QX_SERIAL_STATUS nStatus);

/* ---- Ports of this machine. */

/** A list of ports made by QX_FIND_ListPorts(). */
typedef struct QX_FIND_PORT_LIST QX_FIND_PORT_LIST;

/** The texts of a listed port, read with QX_FIND_GetPortText(). */
typedef enum QX_FIND_PORT_FIELD {
    QX_FIND_PORT_PATH = 0, /**< the name to open: /dev/ttyUSB0, COM5 */
    QX_FIND_PORT_NAME = 1, /**< the kernel's name (ttyUSB0); on Windows the driver's device (\\Device\\Serial0) */
    QX_FIND_PORT_DESCRIPTION = 2,         /**< the name the system shows (Windows' friendly name); empty on Linux */
    QX_FIND_PORT_BUS = 3,                 /**< usb-serial, usb, platform, pnp, pci ...; on Windows the enumerator */
    QX_FIND_PORT_DRIVER = 4,              /**< ftdi_sio, cdc_acm, uart-pl011 ...; on Windows the service */
    QX_FIND_PORT_USB_VID = 5,             /**< four hex digits; empty when the port is no USB device */
    QX_FIND_PORT_USB_PID = 6,             /**< four hex digits */
    QX_FIND_PORT_USB_SERIAL = 7,          /**< the USB device's serial number */
    QX_FIND_PORT_USB_MANUFACTURER = 8,    /**< the manufacturer the USB device names */
    QX_FIND_PORT_USB_PRODUCT = 9,         /**< the product the USB device names */
    QX_FIND_PORT_USB_INTERFACE = 10,      /**< the interface number as the system writes it ("00") */
    QX_FIND_PORT_USB_INTERFACE_NAME = 11, /**< the interface's own name, when the device gives one */
    QX_FIND_PORT_USB_PATH = 12,           /**< the device's place on the buses: "1-1.2" (a location text on Windows) */
    /** The USB adapter's latency timer in milliseconds, as decimal digits
     *  ("16"), where its driver has one: ftdi_sio's latency_timer on Linux,
     *  the FTDI driver's LatencyTimer on Windows (16 where the driver keeps
     *  its default). The adapter holds received bytes back up to this long.
     *  Empty for every other port. Since 1.1. */
    QX_FIND_PORT_LATENCY_TIMER = 13
} QX_FIND_PORT_FIELD;

/** Whether a listed port opens for this user now (QX_FIND_GetPortState()). */
typedef enum QX_FIND_PORT_STATE {
    QX_FIND_STATE_USABLE = 0, /**< it opens */
    QX_FIND_STATE_BUSY = 1,   /**< another program holds it */
    QX_FIND_STATE_DENIED = 2  /**< this user may not open it */
} QX_FIND_PORT_STATE;

/** The kinds of stable name of QX_FIND_GetPortAlias(). */
typedef enum QX_FIND_ALIAS_KIND {
    QX_FIND_ALIAS_BY_ID = 0,  /**< /dev/serial/by-id: names that follow the device */
    QX_FIND_ALIAS_BY_PATH = 1 /**< /dev/serial/by-path: names that follow the socket it is plugged into */
} QX_FIND_ALIAS_KIND;

/**
 * Lists the serial ports of this machine: every one that opens, and every
 * one that exists but refuses this user now (busy, permission denied), in
 * natural order of their paths ("ttyS2" before "ttyS10"). On Linux they come
 * from /dev (the families ttyUSB, ttyACM, ttyS and the UARTs of ARM boards,
 * and the targets of /dev/serial/by-id and by-path) and /sys; on Windows from
 * the registry's SERIALCOMM key and SetupAPI's Ports class. Each port is
 * opened without a change of setting to see whether it may be used; a port
 * another program has open is not disturbed.
 * @param pszDevDir  the device folder to read instead of /dev (for tests),
 *                   or NULL; when NULL, the environment variable
 *                   QXSERIAL_DEV_DIR, when set, names it. Ignored on Windows.
 * @param pszSysDir  the same for /sys (QXSERIAL_SYS_DIR). Ignored on Windows.
 * @param ppList     written with the new list, which the caller frees with
 *                   QX_FIND_FreePortList(); an empty list when there is no port.
 * @retval QX_SERIAL_OK              *ppList holds the list.
 * @retval QX_SERIAL_E_INVALID_PARAM @p ppList is NULL.
 * @retval QX_SERIAL_E_NO_RESOURCE   out of memory; *ppList is NULL.
 */
QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_ListPorts(const char* pszDevDir, const char* pszSysDir,
                                                            QX_FIND_PORT_LIST** ppList);
/**
 * Frees a list. Every text read from it is gone with it.
 * @param pList a list of QX_FIND_ListPorts(), or NULL (nothing is done).
 * @return nothing: the function cannot fail.
 */
QX_FIND_API void QX_FIND_CALL QX_FIND_FreePortList(QX_FIND_PORT_LIST* pList);
/**
 * The number of ports in a list.
 * @param pList the list, or NULL.
 * @return the number of ports; 0 for NULL.
 */
QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_GetPortCount(const QX_FIND_PORT_LIST* pList);
/**
 * A text of a listed port.
 * @param pList  the list.
 * @param nIndex the port's place in the list, from 0.
 * @param nField which text: a ::QX_FIND_PORT_FIELD.
 * @return the text, owned by the list; "" where the system tells nothing;
 *         NULL for a NULL list, an index past the end or an unknown field.
 */
QX_FIND_API const char* QX_FIND_CALL QX_FIND_GetPortText(const QX_FIND_PORT_LIST* pList, uint32_t nIndex,
                                                         uint32_t nField);
/**
 * Whether a listed port is a USB device.
 * @param pList  the list.
 * @param nIndex the port's place in the list, from 0.
 * @return 1 when the port is a USB device (its USB fields are known), else 0
 *         (also for a NULL list or an index past the end).
 */
QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_IsUsbPort(const QX_FIND_PORT_LIST* pList, uint32_t nIndex);
/**
 * Whether a listed port opens for this user now.
 * @param pList  the list.
 * @param nIndex the port's place in the list, from 0.
 * @return a ::QX_FIND_PORT_STATE; ::QX_FIND_STATE_DENIED for a NULL list or
 *         an index past the end.
 */
QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_GetPortState(const QX_FIND_PORT_LIST* pList, uint32_t nIndex);
/**
 * The system's error number behind a port's state.
 * @param pList  the list.
 * @param nIndex the port's place in the list, from 0.
 * @return for a state other than usable, errno on POSIX (EBUSY, EWOULDBLOCK
 *         for a lock another program holds, EACCES, EPERM) or a Win32 error
 *         code on Windows (5, 32); 0 for a usable port, a NULL list or an
 *         index past the end.
 */
QX_FIND_API int32_t QX_FIND_CALL QX_FIND_GetPortError(const QX_FIND_PORT_LIST* pList, uint32_t nIndex);
/**
 * How many stable names of a kind lead to a listed port.
 * @param pList  the list.
 * @param nIndex the port's place in the list, from 0.
 * @param nKind  a ::QX_FIND_ALIAS_KIND.
 * @return the number of names; 0 on Windows, or for a NULL list, an index
 *         past the end or an unknown kind.
 */
QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_GetPortAliasCount(const QX_FIND_PORT_LIST* pList, uint32_t nIndex,
                                                            uint32_t nKind);
/**
 * One stable name of a listed port; the names of a kind are sorted.
 * @param pList  the list.
 * @param nIndex the port's place in the list, from 0.
 * @param nKind  a ::QX_FIND_ALIAS_KIND.
 * @param nAlias the name's place among those of @p nKind, from 0 up to
 *               QX_FIND_GetPortAliasCount() less one.
 * @return the name (/dev/serial/by-id/...), owned by the list; NULL for
 *         @p nAlias past the end, a NULL list, an index past the end or an
 *         unknown kind.
 */
QX_FIND_API const char* QX_FIND_CALL QX_FIND_GetPortAlias(const QX_FIND_PORT_LIST* pList, uint32_t nIndex,
                                                          uint32_t nKind, uint32_t nAlias);

/** What a port name is (QX_FIND_CheckPort()). */
typedef enum QX_FIND_PORT_KIND {
    QX_FIND_KIND_USABLE = 0,      /**< a port that opens now (a serial device, a reachable server, sim:) */
    QX_FIND_KIND_MISSING = 1,     /**< nothing by that name; a network name that does not resolve */
    QX_FIND_KIND_NOT_SERIAL = 2,  /**< it exists but is no serial port (a file, /dev/null, a folder) */
    QX_FIND_KIND_NO_HARDWARE = 3, /**< a serial device name without hardware behind it (unplugged, not fitted) */
    QX_FIND_KIND_DENIED = 4,      /**< this user may not open it */
    QX_FIND_KIND_BUSY = 5,        /**< another program holds it; a server that refuses another client */
    QX_FIND_KIND_UNREACHABLE = 6  /**< a network port whose server does not take the connection */
} QX_FIND_PORT_KIND;

/**
 * Tells what a port name is, and the system's error number behind it. A
 * local name is opened without a change of setting and closed again (a port
 * another program holds is not disturbed); a network name (tcp://,
 * rfc2217://) is connected to and disconnected. A sim: name is opened and
 * closed by QxSerialCtrl, with nothing sent: a virtual camera QxSerialCtrl
 * has open is busy, an unplugged one missing, and a name that would make a
 * virtual camera makes it. A sim: name of 64 characters or more, which
 * QxSerialCtrl takes for no port, is unreachable (the error of a malformed
 * name).
 * @param pszPort  the port name, as QxSerialCtrl takes it.
 * @param pnKind   written with a ::QX_FIND_PORT_KIND.
 * @param pnError  written with the error number (errno on POSIX, a Win32 or
 *                 Winsock code on Windows; the network numbers as
 *                 QxSerialCtrl passes them on); 0 for a usable port (may be NULL).
 * @retval QX_SERIAL_OK              *pnKind and *pnError are written.
 * @retval QX_SERIAL_E_INVALID_PARAM @p pszPort or @p pnKind is NULL, or the
 *                                   name is empty.
 * @retval QX_SERIAL_E_NO_RESOURCE   out of memory; nothing is written.
 */
QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_CheckPort(const char* pszPort, uint32_t* pnKind, int32_t* pnError);

/* ---- Scanning for cameras. */

/** What a scan event tells (QX_FIND_SCAN_EVENT::nKind). Each port of a scan
 * ends with exactly one CAMERA or NO_CAMERA event (unless the callback
 * stopped the scan, or its worker could not be started); TRYING events come
 * before it. */
typedef enum QX_FIND_EVENT_KIND {
    QX_FIND_EVENT_TRYING = 0,   /**< the port is being asked at nBaudrate */
    QX_FIND_EVENT_CAMERA = 1,   /**< a camera was identified at nBaudrate; pstDevice describes it */
    QX_FIND_EVENT_NO_CAMERA = 2 /**< no camera answered on the port; nStatus says why */
} QX_FIND_EVENT_KIND;

/** One event of a scan. It and what it points to are valid only during the
 * callback: copy what is to be kept. */
typedef struct QX_FIND_SCAN_EVENT {
    uint32_t nKind;           /**< a ::QX_FIND_EVENT_KIND */
    uint32_t nPortIndex;      /**< the port's place in the scan's list of ports */
    int32_t nBaudrate;        /**< TRYING, CAMERA: the rate; NO_CAMERA: the last rate asked (0 when none was) */
    QX_SERIAL_STATUS nStatus; /**< CAMERA: QX_SERIAL_OK; NO_CAMERA: QX_SERIAL_E_NO_RESPONSE when the port
                                   opened and nothing answered at any rate, the port's error number when it
                                   could not be opened, or the failed identification's status */
    const char* pszPort;      /**< the port's name */
    const QX_SERIAL_DEVICE_INFO* pstDevice; /**< CAMERA: QX_SERIAL_EnumDevice's record; otherwise NULL */
} QX_FIND_SCAN_EVENT;

/**
 * The scan's callback: called on the thread of QX_FIND_Scan(), one event at
 * a time, with no lock held.
 * @param pEvent the event; it and what it points to are valid only during
 *               the call.
 * @param pUser  the pUser of QX_FIND_Scan(), as it was passed.
 * @return 0 to go on, anything else to stop the scan: no further event is
 *         delivered, and the scan returns once its workers have ended (each
 *         within about a second, or the end of a probe that is running).
 */
typedef uint32_t(QX_FIND_CALL* QX_FIND_SCAN_CALLBACK)(const QX_FIND_SCAN_EVENT* pEvent, void* pUser);

/**
 * Looks for a camera on each port, all ports at once, and reports each
 * camera the moment it has been identified. On each port, each rate in turn:
 * the port is opened at the rate, a read of DeviceSerialNumber is sent, and
 * if no answer starts within about 150 ms the next rate is tried; only at a
 * rate where an answer came is the camera identified with
 * QX_SERIAL_EnumDevice(). So a port without a camera costs about 150 ms a
 * rate, and a port that cannot be opened ends at once. A sim: name is opened
 * at the rate by QxSerialCtrl (QX_SERIAL_Open), whose read of
 * DeviceSerialNumber is the ask: there a rate at which nothing answers (a
 * silent virtual camera, or one at another rate) costs QxSerialCtrl's read
 * budget, about 6.8 s.
 * @param ppszPorts   the port names; NULL (with @p nPortCount 0) for every
 *                    usable port of QX_FIND_ListPorts(NULL, NULL).
 * @param nPortCount  the number of names (at most 4096).
 * @param pnRates     the rates to try, in order; NULL (with @p nRateCount 0)
 *                    for 115200, 57600, 38400, 19200, 9600.
 * @param nRateCount  the number of rates (at most 64; each above 0).
 * @param pfnCallback called with every event (may be NULL: the scan then
 *                    only ends; nothing is reported).
 * @param pUser       passed to the callback.
 * @retval QX_SERIAL_OK              every port was scanned, or the callback stopped the scan.
 * @retval QX_SERIAL_E_INVALID_PARAM a NULL list with a count, a NULL or empty
 *                                   name, a rate of 0 or less, too many ports
 *                                   or rates; nothing is scanned.
 * @retval QX_SERIAL_E_NO_RESOURCE   memory or a thread could not be had: the
 *                                   ports whose workers started were scanned
 *                                   and reported, the others have no event.
 */
QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_Scan(const char* const* ppszPorts, uint32_t nPortCount,
                                                       const int32_t* pnRates, uint32_t nRateCount,
                                                       QX_FIND_SCAN_CALLBACK pfnCallback, void* pUser);

#ifdef __cplusplus
}
#endif

/* The event record crosses the module boundary: its layout is fixed. */
/** @cond */
#if defined(__cplusplus)
#include <cstddef>
static_assert(offsetof(QX_FIND_SCAN_EVENT, nPortIndex) == 4, "nPortIndex offset");
static_assert(offsetof(QX_FIND_SCAN_EVENT, nBaudrate) == 8, "nBaudrate offset");
static_assert(offsetof(QX_FIND_SCAN_EVENT, nStatus) == 12, "nStatus offset");
static_assert(offsetof(QX_FIND_SCAN_EVENT, pszPort) == 16, "pszPort offset");
static_assert(offsetof(QX_FIND_SCAN_EVENT, pstDevice) == 16 + sizeof(void*), "pstDevice offset");
static_assert(sizeof(QX_FIND_SCAN_EVENT) == 16 + 2 * sizeof(void*), "QX_FIND_SCAN_EVENT size");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <stddef.h>
_Static_assert(offsetof(QX_FIND_SCAN_EVENT, pszPort) == 16, "pszPort offset");
_Static_assert(sizeof(QX_FIND_SCAN_EVENT) == 16 + 2 * sizeof(void*), "QX_FIND_SCAN_EVENT size");
#else
#include <stddef.h>
typedef char qx_find_scan_event_port_check[(offsetof(QX_FIND_SCAN_EVENT, pszPort) == 16) ? 1 : -1];
typedef char qx_find_scan_event_size_check[(sizeof(QX_FIND_SCAN_EVENT) == 16 + 2 * sizeof(void*)) ? 1 : -1];
#endif
/** @endcond */

#endif /* QX_SERIAL_FIND_H */
