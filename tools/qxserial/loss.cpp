// The loss notification of the long-running commands (watch, demo): the
// callback that hands it to the command's event channel, and its names.
#include <cstdio>
#include <string>

#include "cli.h"
#include "os.h"

namespace qxcli {

void QX_SERIAL_CALL PostLossNotification(uint32_t nMsgType, void* /*pUser*/) { os::PostLoss(nMsgType); }

const char* MessageName(uint32_t message) {
    return message == QX_SERIAL_MSG_DEVICE_LOST ? "QX_SERIAL_MSG_DEVICE_LOST" : "unknown message";
}

std::string MessageHex(uint32_t message) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(message));
    return hex;
}

}  // namespace qxcli
