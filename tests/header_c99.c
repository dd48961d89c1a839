/* The public header on its own, as strict C: every declaration is used, so
 * the compiler checks each one. Compiled only, never linked. */
#include "QxSerialCtrl.h"

/* Uses the header's types, constants, macros and functions from C, so that a changed signature,
   calling convention or field offset stops the build. The pointer type here must match
   QX_SERIAL_Open exactly, and the array types below check the record's layout. */
typedef QX_SERIAL_STATUS(QX_SERIAL_CALL* qx_open_fn)(QX_SERIAL_HANDLE, QX_SERIAL_DEVICE_INFO*);

static void QX_SERIAL_CALL qx_on_lost(uint32_t nMsgType, void* pUser) {
    (void)nMsgType;
    (void)pUser;
}

/* The record's layout, once more from C. */
typedef char qx_check_baud[(offsetof(QX_SERIAL_DEVICE_INFO, enBaudrate) == 4) ? 1 : -1];
/* A false condition gives an array of size -1, which C refuses. Offsets 8 here and 72 for the
   model name keep 64 bytes between the two fields. */
typedef char qx_check_port[(offsetof(QX_SERIAL_DEVICE_INFO, strPortName) == 8) ? 1 : -1];
typedef char qx_check_model[(offsetof(QX_SERIAL_DEVICE_INFO, DeviceModelName) == 72) ? 1 : -1];
/* sizeof does not evaluate its operand, so the null pointer is never followed. */
typedef char qx_check_reserved[(sizeof(((QX_SERIAL_DEVICE_INFO*)0)->nReserved) == 64) ? 1 : -1];

/* The status table expands into a table of the program's own. */
#define QX_ROW(name, value, meaning) {value, #name, meaning},
static const struct qx_status_row {
    QX_SERIAL_STATUS code;
    const char* name;
    const char* meaning;
} qx_rows[] = {QX_SERIAL_STATUS_TABLE(QX_ROW)};
#undef QX_ROW

/* A prototype ahead of the definition satisfies compilers that warn about external functions
   without one. */
QX_SERIAL_STATUS qx_header_check(void);
QX_SERIAL_STATUS qx_header_check(void) {
    QX_SERIAL_DEVICE_INFO info;
    QX_SERIAL_HANDLE h = NULL;
    QX_SERIAL_EXCEPTION_CALLBACK cb = qx_on_lost;
    qx_open_fn open = QX_SERIAL_Open;
    int32_t value = 0;
    char text[64];
    QX_SERIAL_STATUS rc = QX_SERIAL_OK;
    uint32_t codes[] = {QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_E_BUFFER_SMALL,  QX_SERIAL_E_WRONG_STATE,
                        QX_SERIAL_E_INVALID_PARAM,  QX_SERIAL_E_NO_RESOURCE,   QX_SERIAL_E_NO_RESPONSE,
                        QX_SERIAL_E_OVERFLOW,       QX_SERIAL_MSG_DEVICE_LOST, QX_SERIAL_VERSION};
    unsigned int types[] = {QX_SERIAL_VALUE_INT, QX_SERIAL_VALUE_FLOAT, QX_SERIAL_VALUE_BOOL, QX_SERIAL_VALUE_STRING};

    rc |= QX_SERIAL_EnumDevice("COM1", 115200, &info);
    rc |= QX_SERIAL_CreateHandle(&h);
    rc |= QX_SERIAL_RegisterExceptionCallBack(h, cb, NULL);
    rc |= open(h, &info);
    rc |= QX_SERIAL_GetValue(h, "Width", types[0], &value, sizeof value);
    rc |= QX_SERIAL_SetValue(h, "Width", QX_SERIAL_VALUE_INT, &value, sizeof value);
    /* The length counts the carriage return but not the closing zero: "r Width\r" is 8 bytes, and
       "w Width 1\r" below is 10. */
    rc |= QX_SERIAL_ReadMem(h, "r Width\r", 8, text, sizeof text);
    rc |= QX_SERIAL_WriteMem(h, "w Width 1\r", 10, text, sizeof text);
    rc |= QX_SERIAL_SetBaudrate(h, 9600);
    rc |= QX_SERIAL_Close(h);
    rc |= QX_SERIAL_DestroyHandle(h);
    return rc | codes[0] | (uint32_t)types[3] | qx_rows[sizeof qx_rows / sizeof qx_rows[0] - 1].code;
}
