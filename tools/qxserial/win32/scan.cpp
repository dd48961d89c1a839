// What `qxserial scan` asks of Windows: whether its progress line has a
// console to go to.
#include <io.h>

#include <cstdio>

#include "os.h"

namespace qxcli {
namespace os {

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace os
}  // namespace qxcli
