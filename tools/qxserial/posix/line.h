// The terminal line work of record and tap. Reading the rate, setting the
// line raw and changing its rate are term_line.h's, which qxserial-sim uses
// too; dropping the input is the tool's own. Neither <termios.h> nor
// <asm/termbits.h> comes with this header (the two clash), so a file that
// includes it may have either.
#ifndef QX_TOOLS_QXSERIAL_POSIX_LINE_H
#define QX_TOOLS_QXSERIAL_POSIX_LINE_H

#include "term_line.h"

namespace qxcli {
namespace os {

// LineRate(fd): the output rate, -1 when it cannot be read. SetRawLine(fd,
// rate): raw 8N1, no flow control. SetLineRate(fd, rate): only the rate.
using qxsim::LineRate;
using qxsim::SetLineRate;
using qxsim::SetRawLine;
// Discards what has arrived and not been read.
void DropInput(int fd);

}  // namespace os
}  // namespace qxcli

#endif
