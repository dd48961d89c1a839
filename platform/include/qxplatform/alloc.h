// Allocation for the core: failures come back as null, never as exceptions.
// Tests can make the next allocations fail to reach the out-of-memory paths.
#ifndef QX_PLATFORM_ALLOC_H
#define QX_PLATFORM_ALLOC_H

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

namespace qx {

// Number of further allocations that succeed before they start failing; a
// negative value (the default) never fails. Test use only.
extern std::atomic<int> g_nAllocationsBeforeFailure;

inline bool AllocationRefused() {
    int n = g_nAllocationsBeforeFailure.load();
    while (n >= 0) {
        if (n == 0) return true;
        if (g_nAllocationsBeforeFailure.compare_exchange_weak(n, n - 1)) return false;
    }
    return false;
}

inline void* Malloc(std::size_t size) { return AllocationRefused() ? nullptr : std::malloc(size); }
inline void* Calloc(std::size_t size) { return AllocationRefused() ? nullptr : std::calloc(1, size); }

template <class T, class... Args>
T* New(Args&&... args) {
    if (AllocationRefused()) return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

}  // namespace qx

#endif
