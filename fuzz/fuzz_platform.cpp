// The platform layer of the fuzz targets: the real POSIX one, except that the
// protocol's pauses between reads return at once. The scripted port answers
// every read without waiting, so a pause would only slow the search down.
#define SleepMs QxFuzzRealSleepMs
#include "posix/platform_posix.cpp"
#undef SleepMs

namespace qx {
void SleepMs(unsigned ms);
void SleepMs(unsigned) {}
}  // namespace qx
