// The scan's worker threads on POSIX systems: pthreads with a small stack.
#include <pthread.h>

#include <cstring>
#include <new>

#include "worker_thread.h"

// A sanitizer's runtime needs more stack than the worker itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_FIND_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_FIND_SANITIZED 1
#endif
#endif

namespace qxfind {

namespace {

#if defined(QX_FIND_SANITIZED)
constexpr size_t kStackBytes = 8 * kWorkerStackBytes;
#else
constexpr size_t kStackBytes = kWorkerStackBytes;
#endif

// Lives on the heap because the new thread may read it after StartWorker has returned. StartWorker
// owns it until pthread_create succeeds, Trampoline from then on.
struct Start {
    void (*routine)(void*);
    void* arg;
    char name[16];  // what pthread_setname_np takes, with its NUL
};

void* Trampoline(void* p) {
    Start* start = static_cast<Start*>(p);
    void (*routine)(void*) = start->routine;
    void* arg = start->arg;
#if defined(__linux__)
    pthread_setname_np(pthread_self(), start->name);
#endif
    // The routine may run for long and needs only the two copies taken above.
    delete start;
    routine(arg);
    return nullptr;
}

}  // namespace

WorkerThread StartWorker(void (*routine)(void* arg), void* arg, const char* name) {
    Start* start = new (std::nothrow) Start{routine, arg, {}};
    if (start == nullptr) return nullptr;
    // Copies at most 15 characters; the array was zeroed by its initializer, so a longer name is
    // cut but still ends in NUL.
    std::strncpy(start->name, name, sizeof start->name - 1);
    pthread_t* thread = new (std::nothrow) pthread_t;
    pthread_attr_t attr;
    if (thread == nullptr || pthread_attr_init(&attr) != 0) {
        delete thread;
        delete start;
        return nullptr;
    }
    pthread_attr_setstacksize(&attr, kStackBytes);
    const int rc = pthread_create(thread, &attr, Trampoline, start);
    pthread_attr_destroy(&attr);
    // No thread runs Trampoline in this case, so start has to be freed here.
    if (rc != 0) {
        delete thread;
        delete start;
        return nullptr;
    }
    return thread;
}

// Waits for the routine to return, then frees the pthread_t that StartWorker allocated, so a
// handle can be joined only once. Null, StartWorker's result on failure, is ignored.
void JoinWorker(WorkerThread handle) {
    pthread_t* thread = static_cast<pthread_t*>(handle);
    if (thread == nullptr) return;
    pthread_join(*thread, nullptr);
    delete thread;
}

}  // namespace qxfind
