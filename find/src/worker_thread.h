// The scan's worker threads: small stacks, one per port, so that a scan of
// many ports costs little memory. One file per OS (posix/worker_thread_posix.cpp,
// win32/worker_thread_win32.cpp).
#ifndef QX_FIND_WORKER_THREAD_H
#define QX_FIND_WORKER_THREAD_H

#include <cstddef>

namespace qxfind {

// The stack of a worker: room for a port open (a name lookup of a network
// port included) and QxSerialCtrl's probe, which keep their buffers on the heap.
constexpr size_t kWorkerStackBytes = 256 * 1024;

typedef void* WorkerThread;

// Starts routine(arg) on a new thread with a stack of kWorkerStackBytes,
// named name where the OS lets it. The handle, or nullptr when no thread
// could be had (then routine never runs).
WorkerThread StartWorker(void (*routine)(void* arg), void* arg, const char* name);
// Waits for the thread to end and releases its handle.
void JoinWorker(WorkerThread thread);

}  // namespace qxfind

#endif
