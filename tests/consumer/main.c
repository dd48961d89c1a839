/* A program that uses QxSerialCtrl as its users do: probe the in-process
 * virtual camera, open it, read a key, close. Exit status 0 when every step
 * gave the expected result. */
#include <stdio.h>
#include <string.h>

#include "QxSerialCtrl.h"

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "sim:consumer?serial=CONSUMER1";
    QX_SERIAL_DEVICE_INFO info;
    QX_SERIAL_HANDLE h = NULL;
    int32_t width = 0;
    QX_SERIAL_STATUS rc;

    memset(&info, 0, sizeof info);
    rc = QX_SERIAL_EnumDevice(port, 115200, &info);
    if (rc != QX_SERIAL_OK) {
        fprintf(stderr, "probe %s: 0x%08x\n", port, (unsigned)rc);
        return 1;
    }
    if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) return 1;
    rc = QX_SERIAL_Open(h, &info);
    if (rc == QX_SERIAL_OK) rc = QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width);
    QX_SERIAL_DestroyHandle(h);
    if (rc != QX_SERIAL_OK || width != 1920) {
        fprintf(stderr, "open and read Width on %s: 0x%08x, Width %d\n", port, (unsigned)rc, (int)width);
        return 1;
    }
    printf("%s %s serial %s, Width %d (QxSerialCtrl %d.%d.%d)\n", info.DeviceVendorName, info.DeviceModelName,
           info.DeviceSerialNumber, (int)width, QX_SERIAL_VERSION_MAJOR, QX_SERIAL_VERSION_MINOR,
           QX_SERIAL_VERSION_PATCH);
    return 0;
}
