#ifndef QX_UTIL_DEBUG_TRACE_H
#define QX_UTIL_DEBUG_TRACE_H

namespace qx {

// Longest line DebugTrace writes; longer lines are cut to this length.
enum { kDebugTraceMax = 511 };

// Formats a diagnostic line printf-style and writes it to the debugger
// output. A line that does not fit 511 characters is cut, never refused.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void DebugTrace(const char* format, ...);

}  // namespace qx

#endif
