#include "util/debug_trace.h"

#include <cstdarg>
#include <cstdio>

#include "qxplatform/platform.h"

namespace qx {

void DebugTrace(const char* format, ...) {
    char line[kDebugTraceMax + 1];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates and always terminates: a long line is cut to 511
    // characters instead of aborting, as the Windows runtime's checked
    // formatter would.
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) line[0] = '\0';
    WriteDebugOutput(line);
}

}  // namespace qx
