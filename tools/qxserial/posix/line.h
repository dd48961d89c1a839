// A terminal's line settings through termios2, so that any rate can be read
// and set. Kept in a file of its own: <asm/termbits.h>, which has termios2,
// clashes with <termios.h>.
#ifndef QX_TOOLS_QXSERIAL_POSIX_LINE_H
#define QX_TOOLS_QXSERIAL_POSIX_LINE_H

namespace qxcli {
namespace os {

// The output rate the terminal of fd is set to, in bits per second; on a
// pty master, the rate its slave is set to. -1 when it cannot be read.
long LineRate(int fd);
// Makes the terminal of fd raw 8N1 at rate: no echo, no line editing, no
// translation of line ends, no flow control. False with errno set.
bool SetRawLine(int fd, int rate);
// Changes only the rate. False with errno set.
bool SetLineRate(int fd, int rate);
// Discards what has arrived and not been read.
void DropInput(int fd);
// Waits until what was written has left (tcdrain).
void DrainOutput(int fd);

}  // namespace os
}  // namespace qxcli

#endif
