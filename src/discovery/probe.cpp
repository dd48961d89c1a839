#include "discovery/probe.h"

#include <cstring>

#include "QxSerial.h"
#include "connection/connection.h"
#include "connection/open_close.h"
#include "protocol/key_transaction.h"
#include "util/debug_trace.h"

namespace qx {

QX_SERIAL_STATUS GetDeviceInfo(QX_SERIAL_DEVICE_INFO* pstDeviceInfo) {
    if (pstDeviceInfo == nullptr) return QX_SERIAL_E_INVALID_PARAM;
    CSerialConnection* pConn = CreateConnection();
    if (pConn == nullptr) return QX_SERIAL_E_NO_RESOURCE;
    OwnerScope owner(pConn);

    QX_SERIAL_STATUS nRet = InitConnection(pConn);
    if (nRet != QX_SERIAL_OK) {
        DebugTrace("[GetDeviceInfo] Init fail, nRet(%#x)\r\n", nRet);
        FreeConnection(pConn);
        return nRet;
    }
    nRet = InnerOpen(pstDeviceInfo, pConn);
    if (nRet != QX_SERIAL_OK) {
        DebugTrace("[GetDeviceInfo] InnerOpen fail, nRet(%#x)\r\n", nRet);
        FreeConnection(pConn);
        return nRet;
    }

    struct IdentificationKey {
        const char* name;
        char* field;
    };
    const IdentificationKey keys[] = {
        {"DeviceModelName", pstDeviceInfo->DeviceModelName},
        {"DeviceVendorName", pstDeviceInfo->DeviceVendorName},
        {"DeviceVersion", pstDeviceInfo->DeviceVersion},
        {"DeviceManufacturerInfo", pstDeviceInfo->DeviceManufacturerInfo},
        {"DeviceSerialNumber", pstDeviceInfo->DeviceSerialNumber},
    };
    for (const IdentificationKey& key : keys) {
        nRet = GetStringValue(pConn, key.name, key.field);
        if (nRet != QX_SERIAL_OK) {
            // A failed read leaves its field as it was: the line shows it so.
            DebugTrace("[GetDeviceInfo] GetStringValue %s(%s) fail, nRet(%#x)\r\n", key.name, key.field, nRet);
            FreeConnection(pConn);
            return nRet;
        }
    }
    FreeConnection(pConn);
    return QX_SERIAL_OK;
}

QX_SERIAL_STATUS ProbePort(const char* strPortName, int enBaudrate, QX_SERIAL_DEVICE_INFO* pstDeviceInfo) {
    if (strPortName == nullptr || strPortName[0] == '\0' || pstDeviceInfo == nullptr) return QX_SERIAL_E_INVALID_PARAM;

    int nAnswer = CQxSerial::CheckPort(strPortName);
    // Written before the name is checked, so the caller gets a status even when the name is then
    // refused.
    pstDeviceInfo->enStatus = (nAnswer == CQxSerial::EPortAvailable || nAnswer == CQxSerial::EPortNotAvailable ||
                               nAnswer == CQxSerial::EPortInUse)
                                  ? nAnswer
                                  : CQxSerial::EPortUnknownError;
    DebugTrace("[QX_SERIAL_EnumDevice]EnumPort strPortName(%s) enBaudrate(%d) enStatus(%d)\r\n", strPortName,
               enBaudrate, static_cast<int>(pstDeviceInfo->enStatus));
    // A name that does not fit the record's field with its terminating zero,
    // or that is no well-formed name of its kind, is a bad argument whatever
    // the check found.
    const size_t nNameLen = std::strlen(strPortName);
    // A name exactly as long as the field is refused too, since its terminating zero would not
    // fit.
    if (nNameLen >= sizeof pstDeviceInfo->strPortName || !CQxSerial::IsWellFormedName(strPortName))
        return QX_SERIAL_E_INVALID_PARAM;
    if (pstDeviceInfo->enStatus != CQxSerial::EPortAvailable) return QX_SERIAL_E_NO_RESOURCE;

    QX_SERIAL_DEVICE_INFO stLocal;
    std::memset(&stLocal, 0, sizeof stLocal);
    // The extra byte is the terminating zero, which InnerOpen insists on finding inside the field.
    std::memcpy(stLocal.strPortName, strPortName, nNameLen + 1);
    stLocal.enBaudrate = enBaudrate;
    QX_SERIAL_STATUS nRet = GetDeviceInfo(&stLocal);
    if (nRet != QX_SERIAL_OK) return nRet;
    std::memcpy(pstDeviceInfo, &stLocal, sizeof stLocal);
    return QX_SERIAL_OK;
}

}  // namespace qx
