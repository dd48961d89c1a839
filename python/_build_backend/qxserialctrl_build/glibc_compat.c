/* Linked into each native file of a Linux wheel built against an older C
 * library (native.py, with a sysroot): the static libstdc++ of g++ 12 was
 * compiled against glibc 2.36 and asks for two names that glibc 2.31 does
 * not have. Each is given here, hidden, so that the file defines it for its
 * own copy of the C++ runtime and exports nothing more.
 *
 * __libc_single_threaded (glibc 2.32): libstdc++ skips the atomic
 * instructions of its reference counts while it reads non-zero. Zero is
 * always right: the counts stay atomic, as they do with older C libraries.
 *
 * arc4random (glibc 2.36): random bytes for std::random_device, from the
 * kernel through getrandom (glibc 2.25). */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
    uint32_t value = 0;
    unsigned char *bytes = (unsigned char *)&value;
    size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0) {
            got += (size_t)n;
        } else if (n < 0 && errno != EINTR) {
            abort(); /* no randomness: better no number than a guessable one */
        }
    }
    return value;
}
