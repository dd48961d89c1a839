// How long a write to a line may take before its transport gives it up,
// shared by the POSIX serial port (posix/) and the network ports (net/).
// The Win32 port keeps the same bound in whole milliseconds for its driver's
// time-outs (win32/os_transport_win32.h, WriteBoundMs).
#ifndef QX_PORT_WRITE_BOUND_H
#define QX_PORT_WRITE_BOUND_H

#include <cstddef>

namespace qxport {

// How long a Write of bytes may take at baud before it fails: twice their
// time on the wire (10 bits a byte) plus 2 s, in nanoseconds. A baud of 0 or
// less counts as 9600.
inline long long WriteBoundNs(size_t bytes, int baud) {
    if (baud <= 0) baud = 9600;
    const long long wireNs = static_cast<long long>(bytes) * 10LL * 1000000000LL / baud;
    return 2 * wireNs + 2000LL * 1000000LL;
}

}  // namespace qxport

#endif
