// The test aids that stand in for the host-name lookup: a hook set in the
// process, and QXSERIAL_TEST_UNRESOLVABLE for child processes.
#include <cstdlib>
#include <cstring>

#include "net_socket.h"

namespace qxport {
namespace net {

namespace {
NameLookupHook g_hook = nullptr;
}

void SetNameLookupHook(NameLookupHook hook) { g_hook = hook; }

bool TestSaysUnresolvable(const char* host) {
    const char* list = std::getenv("QXSERIAL_TEST_UNRESOLVABLE");
    if (list == nullptr || host == nullptr) return false;
    const size_t len = std::strlen(host);
    for (const char* p = list; *p != '\0';) {
        const char* comma = std::strchr(p, ',');
        const size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
        if (n == len && std::strncmp(p, host, n) == 0) return true;
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return false;
}

LookupOverride CheckLookupOverride(const char* host, char* out, size_t cap) {
    if (TestSaysUnresolvable(host)) return kLookupFails;
    if (g_hook == nullptr) return kLookupSystem;
    if (cap > 0) out[0] = '\0';
    return g_hook(host, out, cap) ? kLookupReplaced : kLookupFails;
}

}  // namespace net
}  // namespace qxport
