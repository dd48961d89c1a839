// A terminal's line settings through termios2, so that any rate can be read
// and set: the camera's end of qxserial-sim's pseudo-terminal, and the
// terminals of the command-line tool (the port its timed reads open, the
// pseudo-terminal of its tap). Not part of the library's image; kept in a
// file of its own, as <asm/termbits.h>, which has termios2, clashes with
// <termios.h>. Linux only.
#ifndef QX_SIM_TERM_LINE_H
#define QX_SIM_TERM_LINE_H

namespace qxsim {

// The output rate the terminal of fd is set to, in bits per second; on a
// pty master, the rate its slave is set to. -1 when it cannot be read.
long LineRate(int fd);
// Makes the terminal of fd raw 8N1 at rate bits per second: no echo, no
// line editing, no translation of line ends, no flow control. False with
// errno set.
bool SetRawLine(int fd, int rate);
// Changes only the rate. False with errno set.
bool SetLineRate(int fd, int rate);

}  // namespace qxsim

#endif
