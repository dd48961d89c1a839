/* QxSerialCtrl from C: probe a camera, open it, read and write a value, be
 * told when it is lost, close.
 *
 *   quickstart_c [PORT [SECONDS]]
 *
 * PORT is the built-in virtual camera sim:example unless given, so the
 * program runs with no camera attached; name a real one as /dev/ttyUSB0,
 * COM3 or rfc2217://camerabox:4001. With SECONDS the program then watches the
 * camera for that long and stops as soon as it is lost (unplugged, switched
 * off, or another camera answering in its place). Exit status 0 when every
 * call succeeded. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "QxSerialCtrl.h"

/* Set by the loss callback, read by main: the callback runs on a thread of
 * the library. A static object outlives every handle, as the callback's user
 * data must (a notification can arrive just after the handle is gone). */
static atomic_int camera_lost;

/* Runs on a thread of the library: note the news and return at once. */
static void QX_SERIAL_CALL on_lost(uint32_t nMsgType, void* pUser) {
    (void)pUser;
    if (nMsgType == QX_SERIAL_MSG_DEVICE_LOST) atomic_store(&camera_lost, 1);
}

/* The name of a status code, from the header's table of codes. */
static const char* status_name(QX_SERIAL_STATUS rc) {
#define NAME_ROW(name, value, meaning) \
    if (rc == (value)) return #name;
    QX_SERIAL_STATUS_TABLE(NAME_ROW)
#undef NAME_ROW
    return "an error of the port";
}

static void sleep_ms(unsigned ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
#endif
}

static int failed(const char* call, QX_SERIAL_STATUS rc) {
    fprintf(stderr, "%s failed: 0x%08X %s\n", call, (unsigned)rc, status_name(rc));
    return 1;
}

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "sim:example";
    int watch_s = argc > 2 ? atoi(argv[2]) : 0;
    QX_SERIAL_DEVICE_INFO info;
    QX_SERIAL_HANDLE h = NULL;
    QX_SERIAL_STATUS rc;
    int32_t width = 0;
    float exposure = 0.0f;
    int exit_status = 1;
    int waited_ms;

    rc = QX_SERIAL_EnumDevice(port, 115200, &info);
    if (rc != QX_SERIAL_OK) return failed("QX_SERIAL_EnumDevice", rc);
    printf("found %s %s, version %s, serial %s on %s\n", info.DeviceVendorName, info.DeviceModelName,
           info.DeviceVersion, info.DeviceSerialNumber, info.strPortName);

    rc = QX_SERIAL_CreateHandle(&h);
    if (rc != QX_SERIAL_OK) return failed("QX_SERIAL_CreateHandle", rc);
    /* Registered before the open, so that a loss right after it is told. */
    QX_SERIAL_RegisterExceptionCallBack(h, on_lost, NULL);

    rc = QX_SERIAL_Open(h, &info);
    if (rc != QX_SERIAL_OK) {
        failed("QX_SERIAL_Open", rc);
        goto done;
    }
    rc = QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width);
    if (rc != QX_SERIAL_OK) {
        failed("QX_SERIAL_GetValue Width", rc);
        goto done;
    }
    printf("Width %d\n", (int)width);

    /* A float is written as the text the camera is to receive. */
    rc = QX_SERIAL_SetValue(h, "ExposureTime", QX_SERIAL_VALUE_FLOAT, "2500.5", 0);
    if (rc != QX_SERIAL_OK) {
        failed("QX_SERIAL_SetValue ExposureTime", rc);
        goto done;
    }
    rc = QX_SERIAL_GetValue(h, "ExposureTime", QX_SERIAL_VALUE_FLOAT, &exposure, sizeof exposure);
    if (rc != QX_SERIAL_OK) {
        failed("QX_SERIAL_GetValue ExposureTime", rc);
        goto done;
    }
    printf("ExposureTime %.1f\n", (double)exposure);
    if (exposure != 2500.5f) {
        fprintf(stderr, "ExposureTime reads back as %g, not 2500.5\n", (double)exposure);
        goto done;
    }

    for (waited_ms = 0; waited_ms < watch_s * 1000 && !atomic_load(&camera_lost); waited_ms += 100) sleep_ms(100);
    if (atomic_load(&camera_lost))
        printf("camera lost\n");
    else if (watch_s > 0)
        printf("camera still there after %d s\n", watch_s);
    exit_status = 0;

done:
    /* Destroying the handle closes it too; QX_SERIAL_Close alone would keep
     * the handle for another open. */
    QX_SERIAL_Close(h);
    QX_SERIAL_DestroyHandle(h);
    return exit_status;
}
