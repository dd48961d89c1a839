// What `qxserial scan` asks of a POSIX system: whether its progress line
// has a terminal to go to.
#include <unistd.h>

#include "os.h"

namespace qxcli {
namespace os {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace os
}  // namespace qxcli
