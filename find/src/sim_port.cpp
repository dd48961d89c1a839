// The virtual camera, checked and looked at through QxSerialCtrl's exported
// functions.
//
// Those functions know two steps short of an exchange with a camera: the
// probe's port check (QX_SERIAL_EnumDevice writes its verdict to enStatus
// whatever follows), and an open at a rate no line can be set to, which
// stops at the port's set-up with the port's kErrInvalid once the port has
// opened. Together they tell what an open of the name tells, in the port's
// error numbers, with QxSerialCtrl's cameras and open ports behind them.
#include "sim_port.h"

#include <cstring>

#include "QxSerialFind.h"
#include "port_names.h"
#include "qxport_transport.h"

namespace qxfind {

namespace {

// The room for a port name in QxSerialCtrl's record, its terminating zero
// included: QxSerialCtrl takes no longer name.
constexpr size_t kNameRoom = sizeof(QX_SERIAL_DEVICE_INFO{}.strPortName);
// A rate no line can be set to (see the file's head).
constexpr int32_t kNoRate = 0;
// The probe's verdict on a port that may be opened (enStatus).
constexpr int32_t kCheckAvailable = 0;

// A number of the port passed on by QxSerialCtrl, as opposed to one of its
// own codes (the top bit set) and success.
bool IsPortError(QX_SERIAL_STATUS status) { return status != QX_SERIAL_OK && (status & 0x80000000u) == 0; }

// QX_SERIAL_Open of name at rate on a handle of its own, which is destroyed
// again (closing what the open left open): false when no handle could be
// made; otherwise *status is the open's.
bool OpenOnce(const std::string& name, int32_t rate, QX_SERIAL_STATUS* status) {
    QX_SERIAL_HANDLE handle = nullptr;
    if (QX_SERIAL_CreateHandle(&handle) != QX_SERIAL_OK) return false;
    QX_SERIAL_DEVICE_INFO record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.strPortName, name.c_str(), name.size() + 1);
    record.enBaudrate = rate;
    // An open that succeeds starts the link monitor; the destruction ends it.
    *status = QX_SERIAL_Open(handle, &record);
    QX_SERIAL_DestroyHandle(handle);
    return true;
}

}  // namespace

QX_SERIAL_STATUS CheckSimPort(const std::string& name, uint32_t* kind, int32_t* error) {
    // A name longer than the record is refused by every function of
    // QxSerialCtrl, as its open refuses a malformed one.
    if (name.size() >= kNameRoom) {
        *kind = QX_FIND_KIND_UNREACHABLE;
        *error = qxport::kErrInvalid;
        return QX_SERIAL_OK;
    }
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.enStatus = -1;
    const QX_SERIAL_STATUS probe = QX_SERIAL_EnumDevice(name.c_str(), kNoRate, &info);
    if (probe == QX_SERIAL_E_INVALID_PARAM) {
        *kind = QX_FIND_KIND_UNREACHABLE;  // a name QxSerialCtrl does not take
        *error = qxport::kErrInvalid;
        return QX_SERIAL_OK;
    }
    if (info.enStatus == kCheckAvailable) {
        // The check let the probe open the port: the probe's result is the
        // open's error, or the set-up's refusal of kNoRate after the open.
        if (probe == QX_SERIAL_E_NO_RESOURCE) return QX_SERIAL_E_NO_RESOURCE;  // out of memory
        if (IsPortError(probe) && probe != static_cast<QX_SERIAL_STATUS>(qxport::kErrInvalid)) {
            *kind = KindOfOpenError(static_cast<long>(probe));
            *error = static_cast<int32_t>(probe);
        } else {
            *kind = QX_FIND_KIND_USABLE;
            *error = 0;
        }
        return QX_SERIAL_OK;
    }
    // The check refused the port (held open, unplugged) and tells no more:
    // an open tells why, in the port's number.
    QX_SERIAL_STATUS open = QX_SERIAL_OK;
    if (!OpenOnce(name, kNoRate, &open)) return QX_SERIAL_E_NO_RESOURCE;
    if (open == QX_SERIAL_E_NO_RESOURCE) return QX_SERIAL_E_NO_RESOURCE;
    if (IsPortError(open) && open != static_cast<QX_SERIAL_STATUS>(qxport::kErrInvalid)) {
        *kind = KindOfOpenError(static_cast<long>(open));
        *error = static_cast<int32_t>(open);
    } else {
        // Opened after all (it was let go a moment after the check).
        *kind = QX_FIND_KIND_USABLE;
        *error = 0;
    }
    return QX_SERIAL_OK;
}

QuickAnswer AskSimPort(const std::string& name, int32_t rate, long* error) {
    if (name.size() >= kNameRoom) {
        *error = qxport::kErrInvalid;
        return QuickAnswer::kCannotOpen;
    }
    // QxSerialCtrl's open at the rate reads DeviceSerialNumber to prove a
    // camera answers: that read is the look.
    QX_SERIAL_STATUS open = QX_SERIAL_OK;
    if (!OpenOnce(name, rate, &open)) {
        *error = qxport::kErrNoMemory;
        return QuickAnswer::kCannotOpen;
    }
    *error = 0;
    if (open == QX_SERIAL_E_NO_RESPONSE) return QuickAnswer::kSilent;
    if (!IsPortError(open)) {
        // A serial number, or an answer the probe will tell about (a refused
        // read, a value too long): something answered at this rate.
        return QuickAnswer::kAnswered;
    }
    // The port's error came from its open, from its set-up at the rate or
    // from the read: whether the camera opens at all tells which.
    uint32_t kind = QX_FIND_KIND_USABLE;
    int32_t openError = 0;
    if (CheckSimPort(name, &kind, &openError) != QX_SERIAL_OK) {
        *error = qxport::kErrNoMemory;
        return QuickAnswer::kCannotOpen;
    }
    if (kind != QX_FIND_KIND_USABLE) {
        *error = openError;
        return QuickAnswer::kCannotOpen;
    }
    *error = static_cast<long>(open);
    return QuickAnswer::kNoRate;
}

}  // namespace qxfind
