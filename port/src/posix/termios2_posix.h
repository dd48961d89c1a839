// Line rates through the kernel's termios2 interface, which takes any number
// of bits per second where <termios.h> knows only its B-constants. Kept in a
// file of its own because <asm/termbits.h> and <termios.h> define the same
// names and cannot meet in one translation unit.
#ifndef QX_PORT_TERMIOS2_POSIX_H
#define QX_PORT_TERMIOS2_POSIX_H

namespace qxport {

// Sets both directions of the tty on fd to baud bits per second (BOTHER),
// leaving every other setting as it is. 0 or an errno. Success means only
// that the driver took the request: read the rates back to see what it made
// of them.
int SetLineRateTermios2(int fd, unsigned baud);

// The rates the tty on fd runs at now, as the kernel reports them, in bits
// per second. 0 or an errno.
int GetLineRates(int fd, unsigned* inBaud, unsigned* outBaud);

}  // namespace qxport

#endif
