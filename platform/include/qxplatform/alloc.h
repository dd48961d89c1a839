// Allocation for the core: failures come back as null, never as exceptions.
// Tests can make the next allocations fail to reach the out-of-memory paths.
#ifndef QX_PLATFORM_ALLOC_H
#define QX_PLATFORM_ALLOC_H

#include <atomic>
#include <cstdlib>
#include <cstring>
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

// The size of a cache line, which the objects that different threads write
// at once (the locks, the buffers of different handles) never share.
enum : std::size_t { kCacheLine = 64 };

// A zero-filled block of size bytes that begins a cache line and fills its
// last one, so that no other object shares a line with it; nullptr when out
// of memory. Released with FreeLines.
inline void* CallocLines(std::size_t size) {
    if (AllocationRefused()) return nullptr;
    size = (size + kCacheLine - 1) / kCacheLine * kCacheLine;
    void* p = ::operator new(size, std::align_val_t(kCacheLine), std::nothrow);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}
inline void FreeLines(void* p) { ::operator delete(p, std::align_val_t(kCacheLine)); }

template <class T, class... Args>
T* New(Args&&... args) {
    if (AllocationRefused()) return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

}  // namespace qx

#endif
