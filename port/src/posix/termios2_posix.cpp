#include "termios2_posix.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace qxport {

int SetLineRateTermios2(int fd, unsigned baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    // An input field of B0 would mean "same as output" too, but naming the
    // rate explicitly keeps a driver from rounding it to a table rate.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

int GetLineRates(int fd, unsigned* inBaud, unsigned* outBaud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    *inBaud = t.c_ispeed;
    *outBaud = t.c_ospeed;
    return 0;
}

}  // namespace qxport
