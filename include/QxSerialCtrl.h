/*
 * QxSerialCtrl: control an industrial camera over a serial port.
 *
 * The camera speaks a line-based ASCII protocol; this library turns it into
 * eleven functions. Every function returns a status code: QX_SERIAL_OK (0) on
 * success, otherwise one of the codes below or a non-zero error number of the
 * serial-port layer passed on unchanged. Compare with QX_SERIAL_OK only.
 *
 * Threads
 * - Every function may be called from any thread. Calls on one handle run one
 *   after the other; calls on different handles run in parallel.
 * - QX_SERIAL_EnumDevice calls run one at a time among themselves and never
 *   wait for calls on handles.
 * - The exception callback runs on a thread of the library, never on a
 *   caller's thread and never with a lock of the library held. It may call any
 *   function of the library, QX_SERIAL_Close and QX_SERIAL_DestroyHandle on its
 *   own handle included.
 * - Destroy every handle before the library is unloaded.
 */
#ifndef QX_SERIAL_CTRL_H
#define QX_SERIAL_CTRL_H

#include <stdint.h>

#define QX_SERIAL_VERSION_MAJOR 1
#define QX_SERIAL_VERSION_MINOR 0
#define QX_SERIAL_VERSION_PATCH 0
/* 0xMMmmpppp: major, minor, patch. */
#define QX_SERIAL_VERSION 0x01000000

/* The original binary interface is a 32-bit Windows DLL with __stdcall
 * exports; elsewhere the platform's default convention is used. */
#if defined(_WIN32) && !defined(_WIN64)
#define QX_SERIAL_CALL __stdcall
#else
#define QX_SERIAL_CALL
#endif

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

/* A 32-bit status code. */
typedef uint32_t QX_SERIAL_STATUS;

/* Status codes. The library's own failures have the top bit set. */
#define QX_SERIAL_OK 0x00000000u               /* success */
#define QX_SERIAL_E_INVALID_HANDLE 0x80000000u /* handle not registered, or CreateHandle failed */
#define QX_SERIAL_E_BUFFER_SMALL 0x80000002u   /* a text value does not fit the caller's buffer */
#define QX_SERIAL_E_WRONG_STATE 0x80000003u    /* not open, already open, or closed */
#define QX_SERIAL_E_INVALID_PARAM 0x80000004u  /* bad argument, or the camera refused the request */
#define QX_SERIAL_E_NO_RESOURCE 0x80000006u    /* out of memory or threads, or the port is unusable */
#define QX_SERIAL_E_NO_RESPONSE 0x80000007u    /* no complete or parsable answer in time */
#define QX_SERIAL_E_OVERFLOW 0x8000000Au       /* an answer is longer than the room for it */

/* Value types for QX_SERIAL_GetValue and QX_SERIAL_SetValue. */
#define QX_SERIAL_VALUE_INT 0u    /* int32_t, in a variable of 4 or 8 bytes (low half) */
#define QX_SERIAL_VALUE_FLOAT 1u  /* read: float; write: the number as text */
#define QX_SERIAL_VALUE_BOOL 2u   /* one byte; read back as 0 or 1 */
#define QX_SERIAL_VALUE_STRING 3u /* NUL-terminated text */

/* The one message of the exception callback: the open camera stopped
 * answering, or another camera answers in its place. */
#define QX_SERIAL_MSG_DEVICE_LOST 0x00008001u

typedef void* QX_SERIAL_HANDLE;

typedef void(QX_SERIAL_CALL* QX_SERIAL_EXCEPTION_CALLBACK)(uint32_t nMsgType, void* pUser);

/* Port and camera description: filled by QX_SERIAL_EnumDevice, passed to
 * QX_SERIAL_Open. 456 bytes, no padding, text fields NUL-terminated. */
typedef struct QX_SERIAL_DEVICE_INFO {
    int32_t enStatus;   /* port check: 0 usable, 1 or 2 not usable, -1 other */
    int32_t enBaudrate; /* bits per second */
    char strPortName[64];
    char DeviceModelName[64];
    char DeviceVendorName[64];
    char DeviceVersion[64];
    char DeviceManufacturerInfo[64];
    char DeviceSerialNumber[64];
    uint32_t nReserved[16];
} QX_SERIAL_DEVICE_INFO;

QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_EnumDevice(const char* strPortName, int enBaudrate,
                                                                   QX_SERIAL_DEVICE_INFO* pstDeviceInfo);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_CreateHandle(QX_SERIAL_HANDLE* phHandle);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_DestroyHandle(QX_SERIAL_HANDLE hHandle);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Open(QX_SERIAL_HANDLE hHandle,
                                                             QX_SERIAL_DEVICE_INFO* pstDeviceInfo);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_Close(QX_SERIAL_HANDLE hHandle);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetBaudrate(QX_SERIAL_HANDLE hHandle, int enBaudrate);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL
QX_SERIAL_RegisterExceptionCallBack(QX_SERIAL_HANDLE hHandle, QX_SERIAL_EXCEPTION_CALLBACK cbException, void* pUser);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_GetValue(QX_SERIAL_HANDLE hHandle, const char* strKeyName,
                                                                 unsigned int nType, void* pValue, unsigned int nSize);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_SetValue(QX_SERIAL_HANDLE hHandle, const char* strKeyName,
                                                                 unsigned int nType, const void* pValue,
                                                                 unsigned int nSize);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_ReadMem(QX_SERIAL_HANDLE hHandle, const void* pRequest,
                                                                unsigned int nRequestLen, void* pResponse,
                                                                unsigned int nResponseSize);
QX_SERIAL_API QX_SERIAL_STATUS QX_SERIAL_CALL QX_SERIAL_WriteMem(QX_SERIAL_HANDLE hHandle, const void* pRequest,
                                                                 unsigned int nRequestLen, void* pResponse,
                                                                 unsigned int nResponseSize);

#ifdef __cplusplus
}
#endif

/* The record crosses the module boundary: its layout is fixed. */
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
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <stddef.h>
_Static_assert(sizeof(QX_SERIAL_DEVICE_INFO) == 456, "QX_SERIAL_DEVICE_INFO must be 456 bytes");
_Static_assert(offsetof(QX_SERIAL_DEVICE_INFO, DeviceSerialNumber) == 328, "DeviceSerialNumber offset");
_Static_assert(offsetof(QX_SERIAL_DEVICE_INFO, nReserved) == 392, "nReserved offset");
#else
/* C99: a negative array size stops the build if the layout is wrong. */
#include <stddef.h>
typedef char qx_serial_device_info_size_check[(sizeof(QX_SERIAL_DEVICE_INFO) == 456) ? 1 : -1];
typedef char qx_serial_device_info_sn_check[(offsetof(QX_SERIAL_DEVICE_INFO, DeviceSerialNumber) == 328) ? 1 : -1];
#endif

#endif /* QX_SERIAL_CTRL_H */
