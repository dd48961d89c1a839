// The public header on its own, as strict C++11: the declarations and the
// layout checks compile. Compiled only, never linked.
#include "QxSerialCtrl.h"

#include <type_traits>

static_assert(std::is_same<QX_SERIAL_STATUS, uint32_t>::value, "status codes are 32-bit");
static_assert(sizeof(QX_SERIAL_HANDLE) == sizeof(void*), "handles are pointer-sized");
static_assert(std::is_standard_layout<QX_SERIAL_DEVICE_INFO>::value, "the record is a plain C structure");

namespace {

void QX_SERIAL_CALL OnLost(uint32_t, void*) {}

}  // namespace

QX_SERIAL_STATUS QxHeaderCheck();
QX_SERIAL_STATUS QxHeaderCheck() {
    QX_SERIAL_EXCEPTION_CALLBACK cb = OnLost;
    QX_SERIAL_HANDLE h = nullptr;
    QX_SERIAL_DEVICE_INFO info = {};
    QX_SERIAL_STATUS rc = QX_SERIAL_CreateHandle(&h);
    rc |= QX_SERIAL_RegisterExceptionCallBack(h, cb, nullptr);
    rc |= QX_SERIAL_Open(h, &info);
    rc |= QX_SERIAL_Close(h);
    return rc | QX_SERIAL_DestroyHandle(h);
}
