// The host's side of a camera on a pseudo-terminal (POSIX): the slave opened
// as a plain serial client opens a port, and one exchange on it.
#ifndef QX_TESTS_SUPPORT_PTY_LINE_H
#define QX_TESTS_SUPPORT_PTY_LINE_H

#include <termios.h>

#include <string>

namespace qxtest {

// Opens a pty slave as a plain POSIX serial client does: raw, 8N1, at rate,
// without blocking. The descriptor, -1 (errno set) when it cannot.
int OpenHost(const std::string& path, speed_t rate);

// Moves an open line to another rate; whether it took.
bool SetHostRate(int fd, speed_t rate);

// Writes sent, then reads until the bytes end with ending or limitMs passes;
// what came, or "write failed".
std::string PtyExchange(int fd, const std::string& sent, const std::string& ending, int limitMs = 5000);

}  // namespace qxtest

#endif  // QX_TESTS_SUPPORT_PTY_LINE_H
