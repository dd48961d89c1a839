#include "line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qxcli {
namespace os {

void DropInput(int fd) { ioctl(fd, TCFLSH, TCIFLUSH); }

}  // namespace os
}  // namespace qxcli
