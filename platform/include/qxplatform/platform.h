// Operating-system services of the library's lowest room, shared by the
// core (src/) and the serial-port component (port/): locks, threads, a
// sleep, a monotonic clock, number text read in the C locale, the
// debugger-output channel, and test hooks for the sleep and the channel.
// One implementation per operating system (platform/posix/,
// platform/win32/) defines these same functions; the build picks the file.
// Nothing here includes from the rooms above.
#ifndef QX_PLATFORM_PLATFORM_H
#define QX_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include "qxplatform/thread_safety.h"

namespace qx {

// A recursive lock with critical-section semantics: the owning thread may
// enter it again. Enter and Leave cannot fail; an impossible failure aborts.
// Each lock fills a cache line of its own (64 bytes), so that the locks of
// two handles, which two threads take at once, never share one; and so does
// the object a lock is a member of.
class QX_CAPABILITY("mutex") alignas(64) CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() QX_ACQUIRE();
    void Leave() QX_RELEASE();

private:
    // Room for the OS object (pthread_mutex_t or CRITICAL_SECTION); each
    // implementation checks that it fits.
    unsigned char m_storage[64];
};

// Holds a critical section for the guard's scope, on every way out of it.
class QX_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(CriticalSection& cs) QX_ACQUIRE(cs) : m_cs(cs) { m_cs.Enter(); }
    ~LockGuard() QX_RELEASE() { m_cs.Leave(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    CriticalSection& m_cs;
};

// A manual-reset event that a waiting thread can be woken by: the link
// monitor's pause ends early when a stop is requested.
class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void Set();
    void Reset();
    // Waits up to ms milliseconds; true when the event is (or becomes) set.
    bool Wait(unsigned ms);

private:
    alignas(16) unsigned char m_storage[128];
};

typedef unsigned (*ThreadRoutine)(void* arg);
typedef void* ThreadHandle;

// Starts routine(arg) on a new thread at the highest priority the process
// may set. Returns the thread's handle, which the caller owns, or nullptr:
// then the routine never runs and the caller keeps arg. nStackBytes: the
// thread's stack (address space reserved for it), rounded up to what the
// system takes; 0 for the system's default (8 MiB on Linux, 1 MiB on
// Windows).
ThreadHandle StartWorkerThread(ThreadRoutine routine, void* arg, size_t nStackBytes = 0);
// Waits without a time limit for the thread to end.
void WaitForThread(ThreadHandle thread);
// Releases the handle. A thread not waited for runs on to its end by itself.
void CloseThreadHandle(ThreadHandle thread);

// Sleeps for ms milliseconds; with a sleep hook set, calls the hook instead.
void SleepMs(unsigned ms);

// Test hook: while fn is set, SleepMs(ms) calls fn(ms) and returns without
// sleeping (the fuzz targets' scripted port answers at once, so a pause
// would only slow them down). nullptr restores the real sleep.
typedef void (*SleepHookFn)(unsigned ms);
void SetSleepHook(SleepHookFn fn);

// Monotonic clock in whole microseconds from an arbitrary start; it never
// goes back. Deadlines and durations are reckoned in it: integer ticks
// compare the same wherever the compiler keeps them.
int64_t GetTimeUs();
// The same clock in nanoseconds (the unit the serial-port component reckons
// its waits in); GetTimeUs is this divided by 1000.
int64_t GetTimeNs();

// Reads a floating-point number from text as strtod does in the "C" locale,
// whatever locale the process or the calling thread has set: the camera's
// numbers always use a full stop. Leading white space, a sign, decimal and
// hexadecimal forms, "inf", "infinity" and "nan" are taken; *end (when end is
// not null) points past the number, or at text when there is none. Out of
// range: +-HUGE_VAL or a value towards zero, with errno set to ERANGE.
double StrToDoubleC(const char* text, char** end);

// Writes one formatted line to the debugger-output channel.
void WriteDebugOutput(const char* line);

// Test hook: every line written to the channel is also given to fn.
typedef void (*DebugCaptureFn)(const char* line, void* ctx);
void SetDebugCapture(DebugCaptureFn fn, void* ctx);

}  // namespace qx

#endif
