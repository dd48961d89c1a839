// The words of `list` for a refused port on POSIX systems.
#include <cerrno>
#include <cstring>
#include <string>

#include "cli.h"

namespace qxcli {

int PortErrno(int32_t systemError) { return systemError; }

std::string RefusalText(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return "permission denied: run as root or as a member of the dialout group";
    case EBUSY:
    case EWOULDBLOCK:
        return "busy: another program has it open";
    default:
        return std::strerror(error);
    }
}

}  // namespace qxcli
