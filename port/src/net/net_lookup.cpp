// The systems' shared part of a network connection: the host-name lookup
// with its test aids (a hook set in the process, and
// QXSERIAL_TEST_UNRESOLVABLE for child processes) and the walk over the
// addresses a lookup gives. Connecting to one address is each system's
// (posix/net_socket_posix.cpp, win32/net_socket_win32.cpp).
#include <cstdlib>
#include <cstring>

#include "net_socket.h"
#include "qxplatform/platform.h"
#include "qxport_transport.h"

namespace qxport {
namespace net {

namespace {

const long long kNsPerMs = 1000000;

NameLookupHook g_hook = nullptr;

// Whether QXSERIAL_TEST_UNRESOLVABLE (a comma-separated list of host names)
// says that host does not resolve. Lets tests of programs that use the
// library (the command-line tool) produce a failed lookup without asking a
// name server.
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

// The addresses of host: a numeric address as it is; for a name, what the
// test aids say, else the system's lookup. 0 with *first set, kErrNoDevice
// or kErrNoMemory.
long Resolve(const char* host, unsigned port, const Address** first) {
    if (LookUp(host, port, true, first) == 0) return 0;
    if (TestSaysUnresolvable(host)) return kErrNoDevice;
    if (g_hook == nullptr) return LookUp(host, port, false, first);
    char replaced[64] = {};
    if (!g_hook(host, replaced, sizeof replaced)) return kErrNoDevice;
    return LookUp(replaced, port, true, first);
}

}  // namespace

void SetNameLookupHook(NameLookupHook hook) { g_hook = hook; }

long Connect(const char* host, unsigned port, unsigned long timeoutMs, Socket* out, long long* connectNs) {
    *out = kNoSocket;
    if (!StartSockets()) return kErrNoMemory;
    const long long start = qx::GetTimeNs();
    const long long deadline = start + static_cast<long long>(timeoutMs) * kNsPerMs;
    const Address* first = nullptr;
    long err = Resolve(host, port, &first);
    if (err != 0) return err;

    // Each address in turn, within the one time limit; the last attempt's
    // error is the answer.
    err = kErrNoDevice;
    for (const Address* a = first; a != nullptr; a = NextAddress(a)) {
        Socket s = kNoSocket;
        err = ConnectAddress(a, deadline - qx::GetTimeNs(), &s);
        if (err == 0) {
            *out = s;
            break;
        }
        if (qx::GetTimeNs() >= deadline) {
            err = kErrTimedOut;
            break;
        }
    }
    FreeAddresses(first);
    if (connectNs != nullptr) *connectNs = qx::GetTimeNs() - start;
    return err;
}

}  // namespace net
}  // namespace qxport
