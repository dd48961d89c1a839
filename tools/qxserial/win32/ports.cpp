// The words of `list` for a refused port on Windows, and the errno meaning
// of the Win32 errors the companion library reports for a port.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli.h"

namespace qxcli {

// Windows answers "access denied" for a port another program holds.
int PortErrno(int32_t systemError) {
    switch (static_cast<DWORD>(systemError)) {
    case 0:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
        return ENODEV;
    case ERROR_INVALID_FUNCTION:
        return ENOTTY;
    default:
        return EIO;
    }
}

std::string RefusalText(int error) {
    if (error == EBUSY) return "busy: another program has it open (Windows says access denied)";
    return std::strerror(error);
}

}  // namespace qxcli
