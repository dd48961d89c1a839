// The pseudo-terminal's line settings, read and set through termios2 so that
// any rate can be seen and set. Kept apart: <asm/termbits.h>, which has
// termios2, clashes with <termios.h>.
#ifndef QX_TOOLS_SIM_LINE_H
#define QX_TOOLS_SIM_LINE_H

namespace qxsimtool {

// The output rate the terminal of fd is set to, in bits per second; on a
// pty master, the rate its slave is set to. -1 when it cannot be read.
long GetLineRate(int fd);

// Makes the terminal of fd raw 8N1 at rate bits per second: no echo, no
// line editing, no translation of line ends, no flow control. False on
// failure (errno set).
bool SetRawLine(int fd, int rate);

}  // namespace qxsimtool

#endif
