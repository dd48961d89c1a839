// The scan's worker threads on Windows: a small reserved stack.
#include <windows.h>

#include <new>

#include "worker_thread.h"

namespace qxfind {

namespace {

// Carries both values through CreateThread's single pointer; on the heap because StartWorker may
// return before the new thread reads it.
struct Start {
    void (*routine)(void*);
    void* arg;
};

DWORD WINAPI Trampoline(LPVOID p) {
    Start* start = static_cast<Start*>(p);
    void (*routine)(void*) = start->routine;
    void* arg = start->arg;
    // Trampoline owns the block once the thread exists; the copies above let it go before a long
    // routine runs.
    delete start;
    routine(arg);
    return 0;
}

}  // namespace

WorkerThread StartWorker(void (*routine)(void* arg), void* arg, const char* /*name*/) {
    Start* start = new (std::nothrow) Start{routine, arg};
    if (start == nullptr) return nullptr;
    HANDLE thread =
        CreateThread(nullptr, kWorkerStackBytes, Trampoline, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        // No thread started, so Trampoline will never free the block.
        delete start;
        return nullptr;
    }
    return thread;
}

void JoinWorker(WorkerThread thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
    CloseHandle(static_cast<HANDLE>(thread));
}

}  // namespace qxfind
