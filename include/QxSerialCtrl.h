/**
 * @file QxSerialCtrl.h
 * @brief QxSerialCtrl: control an industrial camera over a serial port.
 *
 * The camera speaks a line-based ASCII protocol: the host sends one command
 * line ending in CR; the camera answers reads with text ending in `.` CR LF
 * and writes with text ending in `!` CR LF. This library turns the protocol
 * into eleven functions:
 *
 * - QX_SERIAL_EnumDevice() probes a port and identifies the camera on it;
 * - QX_SERIAL_CreateHandle() and QX_SERIAL_DestroyHandle() make and free a
 *   handle; QX_SERIAL_Open() and QX_SERIAL_Close() bind it to a camera;
 * - QX_SERIAL_GetValue() and QX_SERIAL_SetValue() read and write the camera's
 *   named values (keys) as integers, floats, booleans or text;
 * - QX_SERIAL_ReadMem() and QX_SERIAL_WriteMem() pass raw transactions;
 * - QX_SERIAL_SetBaudrate() tells the camera a new line rate;
 * - QX_SERIAL_RegisterExceptionCallBack() names a function that is told when
 *   an open camera stops answering or another camera answers in its place.
 *
 * @par Status codes
 * Every function returns a ::QX_SERIAL_STATUS: ::QX_SERIAL_OK (0) on success,
 * otherwise one of the library's codes of ::QX_SERIAL_STATUS_TABLE (top bit
 * set), or an error number of the serial port passed on unchanged (an errno
 * value on POSIX, a Win32 error code on Windows; these have the top bit
 * clear). Tell success only by comparing with ::QX_SERIAL_OK. Each function
 * below lists the codes it can return; PORT_ERROR there stands for such a
 * passed-on number.
 *
 * @par Handles
 * A handle is an opaque pointer-sized value. Only the value that
 * QX_SERIAL_CreateHandle() stored is valid, from then until
 * QX_SERIAL_DestroyHandle(). Values are never handed out twice: a destroyed
 * handle stays refused with ::QX_SERIAL_E_INVALID_HANDLE by every function,
 * however many handles are created afterwards. NULL and made-up values are
 * refused the same way.
 *
 * @par Threads
 * - Every function may be called from any thread. Calls on one handle run one
 *   after the other (each holds the handle's lock for its whole length); calls
 *   on different handles run in parallel.
 * - QX_SERIAL_EnumDevice() calls run one at a time among themselves and never
 *   wait for calls on handles.
 * - While a handle is open, a monitor thread of the library reads
 *   `DeviceSerialNumber` when the line has been idle for a second since the
 *   camera last answered (counted from the end of that transaction, however
 *   long the answer took), at least every 5 s while the caller's
 *   transactions keep it busy (they show the camera is there), and at once
 *   after a transaction failed on the line or the port reported a hang-up. A
 *   call rarely waits for a poll: at most one in 5 s while the line is busy,
 *   also on a camera whose answers take longer than a second.
 * - The exception callback runs on a short-lived thread of the library at
 *   high priority, never on a caller's thread and never with a lock of the
 *   library held; see ::QX_SERIAL_EXCEPTION_CALLBACK for its rules.
 * - Destroy every handle before the library is unloaded: unloading stops no
 *   monitor thread and releases no port.
 *
 * @par Keys and values
 * A key is the camera's feature name, case-sensitive, passed on as given
 * (`Width`, `ExposureTime`, `DeviceSerialNumber`). A key must not be empty
 * and must not hold a blank or a control byte (below 0x20, or 0x7F); a value
 * text must not hold CR or LF. Such text is refused with
 * ::QX_SERIAL_E_INVALID_PARAM before anything is sent, so a key or value
 * taken from a user or a file can never carry a second command. Raw
 * transactions send what the caller composed, unchecked.
 *
 * @par Timing
 * A transaction waits for the camera's answer with up to eight reads of
 * 800 ms and a pause of 50 ms after each read that did not complete it: a
 * silent camera costs about 6.8 s before ::QX_SERIAL_E_NO_RESPONSE. A read
 * ends as soon as the answer has (its full stop or exclamation mark, CR, LF
 * on a line after the camera's echo of the command), so a camera that pauses
 * while it executes a command, or whose answer trickles in, costs only its
 * own time. Writing a command is bounded too: a device that stops taking
 * bytes makes the write fail with the port's I/O error (5 on Linux; on
 * Windows through the port's write time-outs) after about twice the bytes'
 * time on the wire plus 2 s.
 *
 * @par Answers
 * An answer is the camera's echo of the command line, then its text. What
 * belongs to an answer is told from what the answer says, not from the
 * echo's bytes, which plant lines garble: the first line of an answer to a
 * key read or write is skipped whatever it holds; a key read's answer ends,
 * with `.` CR LF, on the line that names its key (`Value KEY:...`, `Error
 * KEY:...`); a key write's ends with `!` CR LF on a line after the echo.
 * What belongs to another exchange is left out before the answer is handed
 * on: the rest of an answer that came after its transaction had given up,
 * another key's exchange, a terminal server's banner. Bytes that may still
 * turn out to be another exchange's are held back until that is known, so a
 * raw answer (QX_SERIAL_ReadMem(), QX_SERIAL_WriteMem()) ends in a
 * terminator only when it is complete, and is followed by zeros. A key
 * answer of one line is no answer, and a value that holds a zero byte is no
 * value: both fail with ::QX_SERIAL_E_NO_RESPONSE.
 *
 * @par Port names
 * A device path on POSIX (/dev/ttyUSB0, /dev/serial/by-id/...), COM1 ...
 * COM256 or `\\.\COMn` on Windows, tcp://HOST:PORT (a terminal server's or
 * ser2net's raw TCP port; the server sets the rate), rfc2217://HOST:PORT
 * (Telnet with COM port control; the library sets the server's rate) and
 * sim:NAME?options (the virtual camera in this process). A port that another
 * opener holds is refused with the port error 16 (EBUSY) on POSIX and 5 on
 * Windows. A network name's HOST is a name of letters, digits, '-', '.' and
 * '_', an IPv4 address or a bracketed IPv6 address; anything else is
 * malformed: QX_SERIAL_Open() answers the port error 22 (87 on Windows),
 * QX_SERIAL_EnumDevice() ::QX_SERIAL_E_INVALID_PARAM.
 */
#ifndef QX_SERIAL_CTRL_H
#define QX_SERIAL_CTRL_H

#include <stdint.h>

/** The major version: the binary interface stays the same within it (the
 * shared library's SONAME carries it). */
#define QX_SERIAL_VERSION_MAJOR 1
/** The minor version: grows with additions that leave the binary interface
 * as it was. */
#define QX_SERIAL_VERSION_MINOR 1
/** The patch version: grows with fixes. */
#define QX_SERIAL_VERSION_PATCH 0
/** The version as 0xMMmmpppp: major, minor, patch. */
#define QX_SERIAL_VERSION 0x01010000

/**
 * @def QX_SERIAL_CALL
 * The calling convention of the exported functions and of the callback.
 * The original binary interface is a 32-bit Windows DLL with __stdcall
 * exports; elsewhere the platform's default convention is used.
 */
#if defined(_WIN32) && !defined(_WIN64)
#define QX_SERIAL_CALL __stdcall
#else
#define QX_SERIAL_CALL
#endif

/**
 * @def QX_SERIAL_API
 * Marks the exported functions. On Windows it imports them from the DLL
 * (dllexport while the library itself is built; nothing with
 * QX_SERIAL_STATIC defined, for the static core); elsewhere it gives them
 * default visibility, the rest of the library being built hidden.
 */
#if defined(_WIN32)
#if defined(QX_SERIAL_BUILDING)
#define QX_SERIAL_API __declspec(dllexport)
#elif defined(QX_SERIAL_STATIC)
#define QX_SERIAL_API
#else
#define QX_SERIAL_API __declspec(dllimport)
#endif
#else
#define QX_SERIAL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** A 32-bit status code: ::QX_SERIAL_OK, a code of ::QX_SERIAL_STATUS_TABLE,
 * or a port error passed on. */
typedef uint32_t QX_SERIAL_STATUS;

/* clang-format off */
/* The formatter is kept off this comment: each row of the table below must
 * stay on one line to be read as a table. The markers are C comments, so
 * that the header stays C89. */
/**
 * The library's status codes, one row each: X(NAME, VALUE, MEANING). The
 * values are fixed, gaps included; every failure of the library's own has the
 * top bit set. Expand it to make a table of names or meanings:
 * @code
 * #define ROW(name, value, meaning) {value, #name, meaning},
 * static const struct { uint32_t code; const char *name, *meaning; } rows[] = {
 *     QX_SERIAL_STATUS_TABLE(ROW)};
 * @endcode
 *
 * | Name                         | Value      | Meaning |
 * |------------------------------|------------|---------|
 * | ::QX_SERIAL_OK               | 0x00000000 | success |
 * | ::QX_SERIAL_E_INVALID_HANDLE | 0x80000000 | the handle is not one that CreateHandle made, or it was destroyed; CreateHandle got a NULL pointer or could not make the handle |
 * | ::QX_SERIAL_E_BUFFER_SMALL   | 0x80000002 | a text value does not fit the caller's buffer |
 * | ::QX_SERIAL_E_WRONG_STATE    | 0x80000003 | the handle is not in the state the call needs: not open, already open, or closed |
 * | ::QX_SERIAL_E_INVALID_PARAM  | 0x80000004 | a NULL, empty, too long or unsupported argument, a key or value with forbidden characters, or the camera refused the request |
 * | ::QX_SERIAL_E_NO_RESOURCE    | 0x80000006 | memory or a thread could not be had, or the probed port cannot be used |
 * | ::QX_SERIAL_E_NO_RESPONSE    | 0x80000007 | the camera's answer was not complete in time, or could not be parsed |
 * | ::QX_SERIAL_E_OVERFLOW       | 0x8000000A | an answer is longer than the room for it: a value of more than 63 characters, or a raw answer past the caller's buffer |
 */
/* clang-format on */
#define QX_SERIAL_STATUS_TABLE(X)                                                                                     \
    X(QX_SERIAL_OK, 0x00000000u, "success")                                                                           \
    X(QX_SERIAL_E_INVALID_HANDLE, 0x80000000u,                                                                        \
      "the handle is not one that CreateHandle made, or it was destroyed; CreateHandle got a NULL pointer or "        \
      "could not make the handle")                                                                                    \
    X(QX_SERIAL_E_BUFFER_SMALL, 0x80000002u, "a text value does not fit the caller's buffer")                         \
    X(QX_SERIAL_E_WRONG_STATE, 0x80000003u,                                                                           \
      "the handle is not in the state the call needs: not open, already open, or closed")                             \
    X(QX_SERIAL_E_INVALID_PARAM, 0x80000004u,                                                                         \
      "a NULL, empty, too long or unsupported argument, a key or value with forbidden characters, or the camera "     \
      "refused the request")                                                                                          \
    X(QX_SERIAL_E_NO_RESOURCE, 0x80000006u, "memory or a thread could not be had, or the probed port cannot be used") \
    X(QX_SERIAL_E_NO_RESPONSE, 0x80000007u, "the camera's answer was not complete in time, or could not be parsed")   \
    X(QX_SERIAL_E_OVERFLOW, 0x8000000Au,                                                                              \
      "an answer is longer than the room for it: a value of more than 63 characters, or a raw answer past the "       \
      "caller's buffer")

/* The codes as constants usable in #if and case labels. The preprocessor
 * cannot define macros from the table, and strict C allows no enumerator
 * above INT_MAX, so they are spelt out here; the checks at the end of this
 * header stop the build when one differs from its row. */
#define QX_SERIAL_OK 0x00000000u               /**< success */
#define QX_SERIAL_E_INVALID_HANDLE 0x80000000u /**< handle not made by CreateHandle, or destroyed */
#define QX_SERIAL_E_BUFFER_SMALL 0x80000002u   /**< a text value does not fit the caller's buffer */
#define QX_SERIAL_E_WRONG_STATE 0x80000003u    /**< not open, already open, or closed */
#define QX_SERIAL_E_INVALID_PARAM 0x80000004u  /**< bad argument, or the camera refused the request */
#define QX_SERIAL_E_NO_RESOURCE 0x80000006u    /**< out of memory or threads, or the port is unusable */
#define QX_SERIAL_E_NO_RESPONSE 0x80000007u    /**< no complete or parsable answer in time */
#define QX_SERIAL_E_OVERFLOW 0x8000000Au       /**< an answer is longer than the room for it */

/** @name Value types: the nType of QX_SERIAL_GetValue() and QX_SERIAL_SetValue().
 * The size rules of each are given with those two functions. @{ */
#define QX_SERIAL_VALUE_INT 0u    /**< int32_t, in a variable of 4 or 8 bytes */
#define QX_SERIAL_VALUE_FLOAT 1u  /**< read: a float; write: the number as text */
#define QX_SERIAL_VALUE_BOOL 2u   /**< one byte; read back as 0 or 1 */
#define QX_SERIAL_VALUE_STRING 3u /**< NUL-terminated text */
/** @} */

/** The one message of the exception callback: the open camera stopped
 * answering, or another camera (another serial number) answers in its place. */
#define QX_SERIAL_MSG_DEVICE_LOST 0x00008001u

/** A handle: an opaque value made by QX_SERIAL_CreateHandle(). */
typedef void* QX_SERIAL_HANDLE;

/**
 * The exception callback, registered with QX_SERIAL_RegisterExceptionCallBack().
 *
 * @param nMsgType ::QX_SERIAL_MSG_DEVICE_LOST.
 * @param pUser    the user pointer registered with the callback.
 *
 * Rules:
 * - It is called at most once per open, when the link monitor finds the open
 *   camera gone: a poll of `DeviceSerialNumber` failed, or it answered with
 *   another serial number than the record the handle was opened with. A
 *   camera that falls silent is told within about a second of idle line (or
 *   at once after a caller's transaction failed) plus one read budget (up to
 *   6.8 s); a hang-up the port reports (an unplugged pseudo-terminal or
 *   USB adapter on POSIX, a COM port whose device went on Windows) within
 *   milliseconds; a camera replaced while
 *   callers keep the line busy within about 5 s.
 * - It runs on a short-lived thread of the library at high priority, never on
 *   a caller's thread and never with a lock of the library held.
 * - It may call any function of the library, QX_SERIAL_Close() and
 *   QX_SERIAL_DestroyHandle() on its own handle included. The handle stays
 *   marked open after a loss until it is closed.
 * - It must not block for long: it runs at high priority, on a thread of the
 *   library; hand longer work to a thread of the application.
 * - It can still run shortly after QX_SERIAL_RegisterExceptionCallBack()
 *   replaced it, or after QX_SERIAL_Close() or QX_SERIAL_DestroyHandle()
 *   returned, when the loss was found just before: nobody waits for the
 *   notification thread. Whatever pUser names must therefore outlive the
 *   handle by a margin (or be owned for good), and the callback's code must
 *   stay loaded.
 */
typedef void(QX_SERIAL_CALL* QX_SERIAL_EXCEPTION_CALLBACK)(uint32_t nMsgType, void* pUser);

/**
 * Port and camera description: filled by QX_SERIAL_EnumDevice(), passed to
 * QX_SERIAL_Open(). Owned by the caller. 456 bytes, no padding, integers in
 * the machine's byte order (little-endian), text fields NUL-terminated 8-bit
 * text of at most 63 characters.
 */
typedef struct QX_SERIAL_DEVICE_INFO {
    int32_t enStatus;                /**< port check of the probe: 0 usable, 1 or 2 not usable, -1 other */
    int32_t enBaudrate;              /**< line rate in bits per second */
    char strPortName[64];            /**< port name: /dev/ttyUSB0, COM3, sim:NAME?options */
    char DeviceModelName[64];        /**< the camera's key of the same name */
    char DeviceVendorName[64];       /**< the camera's key of the same name */
    char DeviceVersion[64];          /**< the camera's key of the same name */
    char DeviceManufacturerInfo[64]; /**< the camera's key of the same name */
    char DeviceSerialNumber[64];     /**< the camera's key of the same name; the link monitor's reference */
    uint32_t nReserved[16];          /**< reserved: the probe writes zeros, nothing reads them */
} QX_SERIAL_DEVICE_INFO;

/**
 * Probe a port and identify the camera on it. Needs no handle; may be called
 * at any time, also before any handle exists.
 *
 * Checks that the port can be used, opens it at @p enBaudrate (8N1), reads
 * DeviceSerialNumber to prove a camera answers, then reads DeviceModelName,
 * DeviceVendorName, DeviceVersion, DeviceManufacturerInfo and
 * DeviceSerialNumber, and closes the port again. No handle, thread or open
 * port stays behind. Probes run one at a time in the process; a probe of a
 * silent port takes about 6.8 s.
 *
 * @param strPortName   port name, 1 to 63 characters: a device path on POSIX
 *                      (`/dev/ttyUSB0`), `COM1`... on Windows, or
 *                      `sim:NAME?options` for the built-in virtual camera.
 * @param enBaudrate    line rate in bits per second (115200, 9600, ...).
 * @param pstDeviceInfo out: on success the whole record is written: enStatus
 *                      0, the rate and port name given, the five values, zeros
 *                      in nReserved. On a failure after the port check only
 *                      enStatus is written (0 then means: the port is usable,
 *                      but no camera was identified at this rate).
 * @retval QX_SERIAL_OK               the camera was identified.
 * @retval QX_SERIAL_E_INVALID_PARAM  @p strPortName NULL or empty, or
 *                                    @p pstDeviceInfo NULL (nothing is
 *                                    written); a port name of 64 or more
 *                                    characters, or a malformed network name
 *                                    (`tcp://host` without its port, a port
 *                                    above 65535, an unclosed bracket, a
 *                                    control byte, blank or `%` in the host;
 *                                    enStatus 1), whatever the port check
 *                                    found (only enStatus is written); or the
 *                                    camera refused a read.
 * @retval QX_SERIAL_E_NO_RESOURCE    the port check found the port unusable
 *                                    (enStatus 1, 2 or -1), or memory ran out.
 * @retval QX_SERIAL_E_NO_RESPONSE    no complete answer (wrong rate, no camera).
 * @retval QX_SERIAL_E_OVERFLOW       a value of more than 63 characters.
 * @retval PORT_ERROR                 the port could not be opened or set up.
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_EnumDevice(const char* strPortName, int enBaudrate,
                                                                   QX_SERIAL_DEVICE_INFO* pstDeviceInfo);

/**
 * Make a handle, not open yet.
 *
 * @param phHandle out: the new handle. Left untouched on failure.
 * @retval QX_SERIAL_OK               made.
 * @retval QX_SERIAL_E_INVALID_HANDLE @p phHandle NULL, or the handle could not
 *                                    be registered.
 * @retval QX_SERIAL_E_NO_RESOURCE    memory ran out.
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_CreateHandle(QX_SERIAL_HANDLE* phHandle);

/**
 * Destroy a handle; an open handle is closed first (no QX_SERIAL_Close()
 * needed). Stops the link monitor; a poll in progress is ended at once (on
 * Windows serial ports it is waited for). Afterwards the value is refused by every function for good. A loss
 * callback found just before may still run after this returns.
 *
 * @param hHandle the handle.
 * @retval QX_SERIAL_OK               destroyed.
 * @retval QX_SERIAL_E_INVALID_HANDLE not a handle, or destroyed already.
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_DestroyHandle(QX_SERIAL_HANDLE hHandle);

/**
 * Open the camera a record describes: open the record's strPortName at its
 * enBaudrate (8N1), read DeviceSerialNumber to prove a camera answers, keep a
 * copy of the whole record, and start the link monitor, which from then on
 * compares DeviceSerialNumber with the record's (see Threads) and tells
 * a difference or silence through the exception callback. Pass a record that
 * QX_SERIAL_EnumDevice() filled: with an empty or wrong DeviceSerialNumber the
 * open succeeds and the first poll, right after it, reports the camera lost.
 *
 * @param hHandle       the handle, not open.
 * @param pstDeviceInfo in: the record; only strPortName, enBaudrate and
 *                      DeviceSerialNumber matter. Copied; the caller keeps it.
 * @retval QX_SERIAL_OK               open, monitor running.
 * @retval QX_SERIAL_E_INVALID_HANDLE not a handle, or destroyed.
 * @retval QX_SERIAL_E_INVALID_PARAM  @p pstDeviceInfo NULL, a strPortName with
 *                                    no terminating zero in its 64 bytes, or
 *                                    the camera refused the read.
 * @retval QX_SERIAL_E_WRONG_STATE    the handle is open already (also after a
 *                                    loss, until it is closed).
 * @retval QX_SERIAL_E_NO_RESOURCE    memory or the monitor thread could not be
 *                                    had. Without a monitor the handle is
 *                                    still open: close it.
 * @retval QX_SERIAL_E_NO_RESPONSE    no complete answer (wrong rate, no camera).
 * @retval QX_SERIAL_E_OVERFLOW       a serial number of more than 63 characters.
 * @retval PORT_ERROR                 the port could not be opened or set up
 *                                    (missing, busy, access denied, rate not
 *                                    supported).
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Open(QX_SERIAL_HANDLE hHandle,
                                                             QX_SERIAL_DEVICE_INFO* pstDeviceInfo);

/**
 * Close: stop the link monitor (a poll in progress is ended at once; on
 * Windows serial ports it is waited for) and release the port. Closing a handle that is not open, or twice,
 * is fine. The handle can be opened again. A loss callback found just before
 * may still run after this returns.
 *
 * @param hHandle the handle.
 * @retval QX_SERIAL_OK               closed.
 * @retval QX_SERIAL_E_INVALID_HANDLE not a handle, or destroyed.
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Close(QX_SERIAL_HANDLE hHandle);

/**
 * Tell the camera to switch its line to another rate ("setbaud 1 RATE") and
 * note the rate. The host's port keeps its rate: to talk to the camera again,
 * close the handle and open it with a record whose enBaudrate is the new
 * rate. Until then transactions fail, and the link monitor's next poll
 * reports the camera lost. The rate is sent as given, unchecked; asking for
 * the rate noted already sends nothing. The camera's acknowledgement is not
 * examined, and a failed write is not reported (the rate noted stays).
 *
 * @param hHandle    the handle, open (or after an open that failed at its
 *                   verifying read).
 * @param enBaudrate the new rate in bits per second.
 * @retval QX_SERIAL_OK               sent, or nothing to send.
 * @retval QX_SERIAL_E_INVALID_HANDLE not a handle, or destroyed.
 * @retval QX_SERIAL_E_WRONG_STATE    closed, or not opened yet (a rate of 0
 *                                    then gives ::QX_SERIAL_OK: it equals the
 *                                    rate noted at creation); or a port whose
 *                                    line rate the host cannot set (tcp://:
 *                                    the server's setting), where the camera
 *                                    would be left at a rate nobody could
 *                                    reach: nothing is sent, the rate noted
 *                                    stays (use rfc2217:// to switch rates).
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetBaudrate(QX_SERIAL_HANDLE hHandle, int enBaudrate);

/**
 * Register the exception callback and its user pointer, replacing any earlier
 * pair as one unit. Allowed at any time between creation and destruction,
 * open or not, also while the monitor runs; it lasts across close and reopen.
 * A NULL callback means: tell no loss. A loss told already is not told again
 * to a callback registered later. See ::QX_SERIAL_EXCEPTION_CALLBACK for the
 * callback's thread and rules, in particular that the previous callback can
 * still run shortly after this returns.
 *
 * @param hHandle     the handle.
 * @param cbException the callback, or NULL.
 * @param pUser       passed to the callback as it is; not looked at.
 * @retval QX_SERIAL_OK               registered.
 * @retval QX_SERIAL_E_INVALID_HANDLE not a handle, or destroyed.
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL
QX_SERIAL_RegisterExceptionCallBack(QX_SERIAL_HANDLE hHandle, QX_SERIAL_EXCEPTION_CALLBACK cbException, void* pUser);

/**
 * Read a key ("r KEY") and convert its value text into the caller's variable.
 * The camera's value text has 1 to 63 characters. Numbers are read in the
 * camera's notation (a full stop as decimal point), whatever the locale:
 * leading blanks are skipped, a sign is taken, reading stops at the first
 * character that does not continue the number, and text that does not begin
 * with a number gives 0; no parse error is reported.
 *
 * What @p pValue must point to, by @p nType, and what @p nSize does:
 * - ::QX_SERIAL_VALUE_INT: an int32_t (@p nSize 4) or a 64-bit variable
 *   (@p nSize 8), whose first four bytes get the int32_t in the machine's
 *   byte order (on little-endian machines the low half) and whose other four
 *   are left as they were: zero-fill it first. Numbers beyond the 32-bit range
 *   saturate at INT32_MIN or INT32_MAX. Any other @p nSize: the key is read,
 *   nothing is stored, and ::QX_SERIAL_OK is returned.
 * - ::QX_SERIAL_VALUE_FLOAT: a float (4 bytes), the nearest float to the text;
 *   beyond the float range it saturates at -FLT_MAX or FLT_MAX. @p nSize 0 is
 *   not looked at (the variable must hold 4 bytes); an @p nSize of 1 to 3 is
 *   refused with ::QX_SERIAL_E_INVALID_PARAM before anything is sent; a
 *   larger one takes the float in its first 4 bytes.
 * - ::QX_SERIAL_VALUE_BOOL: one byte, 1 if the text reads as a non-zero
 *   integer, else 0. @p nSize is not looked at.
 * - ::QX_SERIAL_VALUE_STRING: a buffer of @p nSize bytes, which gets the text
 *   and its terminating zero. @p nSize must be larger than the text's length;
 *   otherwise ::QX_SERIAL_E_BUFFER_SMALL and the buffer is untouched. A buffer
 *   of 64 bytes takes every value.
 * - any other type: the key is read, nothing is stored, ::QX_SERIAL_OK.
 *
 * A failed call leaves the variable untouched.
 *
 * @param hHandle    the handle, open.
 * @param strKeyName the key: not empty, no blank or control byte.
 * @param nType      the value type.
 * @param pValue     out: the variable, as above; not NULL.
 * @param nSize      the variable's size in bytes, as above.
 * @retval QX_SERIAL_OK               stored (or nothing to store, as above).
 * @retval QX_SERIAL_E_INVALID_HANDLE not a handle, or destroyed.
 * @retval QX_SERIAL_E_BUFFER_SMALL   the text does not fit @p nSize bytes.
 * @retval QX_SERIAL_E_WRONG_STATE    the handle is not open.
 * @retval QX_SERIAL_E_INVALID_PARAM  @p pValue NULL, or @p nSize 1 to 3 for
 *                                    ::QX_SERIAL_VALUE_FLOAT (nothing is sent);
 *                                    the key NULL, empty, longer than 1020
 *                                    characters, or holding a blank or control
 *                                    byte (nothing is sent); or the camera
 *                                    refused (unknown key).
 * @retval QX_SERIAL_E_NO_RESOURCE    memory ran out.
 * @retval QX_SERIAL_E_NO_RESPONSE    no complete answer in time, an answer that
 *                                    cannot be parsed, an empty value, or a
 *                                    value holding a zero byte.
 * @retval QX_SERIAL_E_OVERFLOW       a value of more than 63 characters.
 * @retval PORT_ERROR                 the port failed (unplugged, for example).
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_GetValue(QX_SERIAL_HANDLE hHandle, const char* strKeyName,
                                                                 unsigned int nType, void* pValue, unsigned int nSize);

/**
 * Convert the caller's variable into a value text and write the key
 * ("w KEY TEXT"); the camera answers OK or refuses.
 *
 * What @p pValue must point to, by @p nType, and what @p nSize does:
 * - ::QX_SERIAL_VALUE_INT: an int32_t (@p nSize 4) or a 64-bit variable
 *   (@p nSize 8) of which only the first four bytes are read, as an int32_t in
 *   the machine's byte order; sent in decimal. Any other @p nSize:
 *   ::QX_SERIAL_E_INVALID_PARAM, nothing sent.
 * - ::QX_SERIAL_VALUE_FLOAT: NUL-terminated text of 1 to 63 characters, the
 *   number as the camera is to receive it ("2500.5"), sent unchanged. @p nSize
 *   is not looked at.
 * - ::QX_SERIAL_VALUE_BOOL: one byte, sent as its unsigned decimal value
 *   (0 to 255). @p nSize is not looked at.
 * - ::QX_SERIAL_VALUE_STRING: NUL-terminated text of 1 to 64 characters, sent
 *   unchanged. @p nSize is not looked at.
 * - any other type: ::QX_SERIAL_E_INVALID_PARAM, nothing sent.
 *
 * Text longer than its limit, empty text, and text holding CR or LF are
 * refused with ::QX_SERIAL_E_INVALID_PARAM before anything is sent.
 *
 * @param hHandle    the handle, open.
 * @param strKeyName the key: not empty, no blank or control byte; key and
 *                   value text together at most 1019 characters.
 * @param nType      the value type.
 * @param pValue     in: the variable or text, as above; not NULL.
 * @param nSize      the variable's size in bytes for ::QX_SERIAL_VALUE_INT.
 * @retval QX_SERIAL_OK               the camera took the value.
 * @retval QX_SERIAL_E_INVALID_HANDLE not a handle, or destroyed.
 * @retval QX_SERIAL_E_WRONG_STATE    the handle is not open.
 * @retval QX_SERIAL_E_INVALID_PARAM  a bad argument as above (nothing is sent),
 *                                    or the camera refused: unknown or
 *                                    read-only key, value out of range.
 * @retval QX_SERIAL_E_NO_RESOURCE    memory ran out.
 * @retval QX_SERIAL_E_NO_RESPONSE    no complete answer in time, or one that
 *                                    cannot be parsed.
 * @retval PORT_ERROR                 the port failed (unplugged, for example).
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetValue(QX_SERIAL_HANDLE hHandle, const char* strKeyName,
                                                                 unsigned int nType, const void* pValue,
                                                                 unsigned int nSize);

/**
 * Raw read transaction: send @p nRequestLen bytes as they are (nothing is
 * added, not even the CR that ends a command) and collect the answer,
 * unparsed, until its last three bytes are `.` CR LF, the ending of the
 * camera's answers to reads.
 *
 * The buffer is zero-filled first; at most @p nResponseSize - 1 bytes are
 * collected, so the answer is always followed by at least one zero byte
 * (answers may hold NULs: tell the length from the terminator). The number of
 * bytes is not returned. An answer that does not end in the terminator comes
 * back with ::QX_SERIAL_OK after eight reads (about 6.8 s): check its end. The
 * handle need not be open: a raw transaction needs only the handle's port,
 * which exists from creation until the first close and again from each open.
 *
 * @param hHandle       the handle.
 * @param pRequest      in: the bytes to send; not NULL.
 * @param nRequestLen   the number of bytes to send.
 * @param pResponse     out: the answer, then zeros; not NULL.
 * @param nResponseSize the buffer's size in bytes, at least 1 (4 or more to
 *                      hold any terminated answer).
 * @retval QX_SERIAL_OK               the answer, complete or as far as it came.
 * @retval QX_SERIAL_E_INVALID_HANDLE not a handle, or destroyed.
 * @retval QX_SERIAL_E_WRONG_STATE    closed: nothing sent, buffer untouched.
 * @retval QX_SERIAL_E_INVALID_PARAM  a NULL pointer or @p nResponseSize 0.
 * @retval QX_SERIAL_E_OVERFLOW       the port reported more bytes than asked.
 * @retval PORT_ERROR                 the write or a read failed; the buffer
 *                                    holds what came before, then zeros.
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_ReadMem(QX_SERIAL_HANDLE hHandle, const void* pRequest,
                                                                unsigned int nRequestLen, void* pResponse,
                                                                unsigned int nResponseSize);

/**
 * Raw write transaction: send @p nRequestLen bytes as they are (nothing is
 * added, not even the CR that ends a command) and collect the answer,
 * unparsed, until its last three bytes are `!` CR LF, the ending of the
 * camera's answers to writes ("OK!" or "Failed!" after the echo). Otherwise
 * it works as QX_SERIAL_ReadMem().
 *
 * The buffer is zero-filled first; at most @p nResponseSize - 1 bytes are
 * collected, so the answer is always followed by at least one zero byte
 * (answers may hold NULs: tell the length from the terminator). The number of
 * bytes is not returned. An answer that does not end in the terminator comes
 * back with ::QX_SERIAL_OK after eight reads (about 6.8 s): check its end. The
 * handle need not be open: a raw transaction needs only the handle's port,
 * which exists from creation until the first close and again from each open.
 *
 * @param hHandle       the handle.
 * @param pRequest      in: the bytes to send; not NULL.
 * @param nRequestLen   the number of bytes to send.
 * @param pResponse     out: the answer, then zeros; not NULL.
 * @param nResponseSize the buffer's size in bytes, at least 1 (4 or more to
 *                      hold any terminated answer).
 * @retval QX_SERIAL_OK               the answer, complete or as far as it came.
 * @retval QX_SERIAL_E_INVALID_HANDLE not a handle, or destroyed.
 * @retval QX_SERIAL_E_WRONG_STATE    closed: nothing sent, buffer untouched.
 * @retval QX_SERIAL_E_INVALID_PARAM  a NULL pointer or @p nResponseSize 0.
 * @retval QX_SERIAL_E_OVERFLOW       the port reported more bytes than asked.
 * @retval PORT_ERROR                 the write or a read failed; the buffer
 *                                    holds what came before, then zeros.
 */
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_WriteMem(QX_SERIAL_HANDLE hHandle, const void* pRequest,
                                                                 unsigned int nRequestLen, void* pResponse,
                                                                 unsigned int nResponseSize);

#ifdef __cplusplus
}
#endif

/* The record crosses the module boundary: its layout is fixed. The status
 * constants must match their rows of QX_SERIAL_STATUS_TABLE. These checks
 * are not part of the reference pages. */
/** @cond */
#if defined(__cplusplus)
#include <cstddef>
static_assert(sizeof(QX_SERIAL_DEVICE_INFO) == 456, "QX_SERIAL_DEVICE_INFO must be 456 bytes");
static_assert(offsetof(QX_SERIAL_DEVICE_INFO, enBaudrate) == 4, "enBaudrate offset");
static_assert(offsetof(QX_SERIAL_DEVICE_INFO, strPortName) == 8, "strPortName offset");
static_assert(offsetof(QX_SERIAL_DEVICE_INFO, DeviceModelName) == 72, "DeviceModelName offset");
static_assert(offsetof(QX_SERIAL_DEVICE_INFO, DeviceVendorName) == 136, "DeviceVendorName offset");
static_assert(offsetof(QX_SERIAL_DEVICE_INFO, DeviceVersion) == 200, "DeviceVersion offset");
static_assert(offsetof(QX_SERIAL_DEVICE_INFO, DeviceManufacturerInfo) == 264, "DeviceManufacturerInfo offset");
static_assert(offsetof(QX_SERIAL_DEVICE_INFO, DeviceSerialNumber) == 328, "DeviceSerialNumber offset");
static_assert(offsetof(QX_SERIAL_DEVICE_INFO, nReserved) == 392, "nReserved offset");
#define QX_SERIAL_CHECK_STATUS_ROW_(name, value, meaning) \
    static_assert((name) == (value), #name " differs from its row");
QX_SERIAL_STATUS_TABLE(QX_SERIAL_CHECK_STATUS_ROW_)
#undef QX_SERIAL_CHECK_STATUS_ROW_
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <stddef.h>
_Static_assert(sizeof(QX_SERIAL_DEVICE_INFO) == 456, "QX_SERIAL_DEVICE_INFO must be 456 bytes");
_Static_assert(offsetof(QX_SERIAL_DEVICE_INFO, DeviceSerialNumber) == 328, "DeviceSerialNumber offset");
_Static_assert(offsetof(QX_SERIAL_DEVICE_INFO, nReserved) == 392, "nReserved offset");
#define QX_SERIAL_CHECK_STATUS_ROW_(name, value, meaning) \
    _Static_assert((name) == (value), #name " differs from its row");
QX_SERIAL_STATUS_TABLE(QX_SERIAL_CHECK_STATUS_ROW_)
#undef QX_SERIAL_CHECK_STATUS_ROW_
#else
/* C89 and C99: a negative array size stops the build if the layout is
 * wrong. */
#include <stddef.h>
typedef char qx_serial_device_info_size_check[(sizeof(QX_SERIAL_DEVICE_INFO) == 456) ? 1 : -1];
typedef char qx_serial_device_info_sn_check[(offsetof(QX_SERIAL_DEVICE_INFO, DeviceSerialNumber) == 328) ? 1 : -1];
/* One member per row: a struct of array members, each of size 1 when the
 * constant equals its row and of size -1 (an error) when not. */
#define QX_SERIAL_CHECK_STATUS_ROW_(name, value, meaning) char qx_row_##name[((name) == (value)) ? 1 : -1];
struct qx_serial_status_table_check {
    QX_SERIAL_STATUS_TABLE(QX_SERIAL_CHECK_STATUS_ROW_)
};
#undef QX_SERIAL_CHECK_STATUS_ROW_
#endif
/** @endcond */

#endif /* QX_SERIAL_CTRL_H */
