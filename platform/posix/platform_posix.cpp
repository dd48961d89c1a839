// POSIX implementation of the platform services.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "qxplatform/alloc.h"
#include "qxplatform/platform.h"

namespace qx {

namespace {

void Check(int rc) {
    // Lock and thread primitives fail only on misuse; there is no way to
    // report it to the caller that would leave the library consistent.
    if (rc != 0) abort();
}

pthread_mutex_t* AsMutex(unsigned char* storage) { return reinterpret_cast<pthread_mutex_t*>(storage); }

// A plain pthread mutex as clang's analysis sees it: it guards the state of
// an event and of a starting thread. Its owner initialises and destroys it.
class QX_CAPABILITY("mutex") PosixMutex {
public:
    int Init() { return pthread_mutex_init(&m_mutex, nullptr); }
    void Destroy() { pthread_mutex_destroy(&m_mutex); }
    void Lock() QX_ACQUIRE() { Check(pthread_mutex_lock(&m_mutex)); }
    void Unlock() QX_RELEASE() { Check(pthread_mutex_unlock(&m_mutex)); }
    // For a condition variable's wait, which gives the mutex back while it
    // waits and holds it again when it returns. Caller holds the mutex.
    pthread_mutex_t* Native() QX_REQUIRES(this) { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

struct EventState {
    PosixMutex mutex;
    pthread_cond_t cond;
    bool signalled QX_GUARDED_BY(mutex);
};

EventState* AsEvent(unsigned char* storage) { return reinterpret_cast<EventState*>(storage); }

}  // namespace

CriticalSection::CriticalSection() {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(m_storage), "mutex does not fit");
    pthread_mutexattr_t attr;
    Check(pthread_mutexattr_init(&attr));
    Check(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
    Check(pthread_mutex_init(AsMutex(m_storage), &attr));
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(AsMutex(m_storage)); }

void CriticalSection::Enter() { Check(pthread_mutex_lock(AsMutex(m_storage))); }

void CriticalSection::Leave() { Check(pthread_mutex_unlock(AsMutex(m_storage))); }

StopEvent::StopEvent() {
    static_assert(sizeof(EventState) <= sizeof(m_storage), "event does not fit");
    EventState* ev = new (m_storage) EventState;
    Check(ev->mutex.Init());
    pthread_condattr_t attr;
    Check(pthread_condattr_init(&attr));
    Check(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
    Check(pthread_cond_init(&ev->cond, &attr));
    pthread_condattr_destroy(&attr);
    ev->signalled = false;
}

StopEvent::~StopEvent() {
    EventState* ev = AsEvent(m_storage);
    pthread_cond_destroy(&ev->cond);
    ev->mutex.Destroy();
    ev->~EventState();
}

void StopEvent::Set() {
    EventState* ev = AsEvent(m_storage);
    ev->mutex.Lock();
    ev->signalled = true;
    Check(pthread_cond_broadcast(&ev->cond));
    ev->mutex.Unlock();
}

void StopEvent::Reset() {
    EventState* ev = AsEvent(m_storage);
    ev->mutex.Lock();
    ev->signalled = false;
    ev->mutex.Unlock();
}

bool StopEvent::Wait(unsigned ms) {
    EventState* ev = AsEvent(m_storage);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    ev->mutex.Lock();
    while (!ev->signalled) {
        int rc = pthread_cond_timedwait(&ev->cond, ev->mutex.Native(), &deadline);
        if (rc == ETIMEDOUT) break;
        if (rc != 0 && rc != EINTR) abort();
    }
    bool signalled = ev->signalled;
    ev->mutex.Unlock();
    return signalled;
}

// A started thread first waits for the starter's verdict on its priority:
// the routine runs only when the priority step succeeded.
namespace {

enum { kPending = 0, kRun = 1, kAbandon = 2 };

struct PosixThread {
    PosixThread(ThreadRoutine r, void* a) : routine(r), arg(a), verdict(kPending), joined(false), refs(2) {}

    pthread_t thread;
    ThreadRoutine routine;
    void* arg;
    PosixMutex mutex;
    pthread_cond_t cond;
    int verdict QX_GUARDED_BY(mutex);
    bool joined;
    // Two owners: the thread until it has read its verdict, and the handle.
    // The last one to let go frees the record.
    std::atomic<int> refs;
};

void Release(PosixThread* t) {
    if (t->refs.fetch_sub(1) != 1) return;
    pthread_cond_destroy(&t->cond);
    t->mutex.Destroy();
    delete t;
}

void* ThreadStart(void* p) {
    PosixThread* t = static_cast<PosixThread*>(p);
    t->mutex.Lock();
    while (t->verdict == kPending) Check(pthread_cond_wait(&t->cond, t->mutex.Native()));
    int verdict = t->verdict;
    ThreadRoutine routine = t->routine;
    void* arg = t->arg;
    t->mutex.Unlock();
    Release(t);
    if (verdict == kRun) routine(arg);
    return nullptr;
}

void GiveVerdict(PosixThread* t, int verdict) {
    t->mutex.Lock();
    t->verdict = verdict;
    Check(pthread_cond_signal(&t->cond));
    t->mutex.Unlock();
}

// The highest priority an unprivileged process may set: for the normal
// time-sharing policy the only static priority there is. A real-time policy
// would need privileges, and an open must never fail for want of them; a
// thread that inherited a real-time policy from its starter keeps it, since
// the time-sharing priority would lower it.
int RaisePriority(pthread_t thread) {
    int policy = SCHED_OTHER;
    struct sched_param param;
    memset(&param, 0, sizeof param);
    if (pthread_getschedparam(thread, &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR)) return 0;
    policy = SCHED_OTHER;
    memset(&param, 0, sizeof param);
    param.sched_priority = sched_get_priority_max(policy);
    if (param.sched_priority < 0) return errno;
    return pthread_setschedparam(thread, policy, &param);
}

}  // namespace

// A stack of at least nStackBytes for attr: no smaller than the system's
// least, in whole pages. False when the system refuses it.
static bool SetStackSize(pthread_attr_t* attr, size_t nStackBytes) {
    size_t size =
        nStackBytes < static_cast<size_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN) : nStackBytes;
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    return pthread_attr_setstacksize(attr, size) == 0;
}

ThreadHandle StartWorkerThread(ThreadRoutine routine, void* arg, size_t nStackBytes) {
    if (routine == nullptr) return nullptr;
    // Through the core's allocator, so tests can make a thread start fail.
    PosixThread* t = New<PosixThread>(routine, arg);
    if (t == nullptr) return nullptr;
    if (t->mutex.Init() != 0) {
        delete t;
        return nullptr;
    }
    if (pthread_cond_init(&t->cond, nullptr) != 0) {
        t->mutex.Destroy();
        delete t;
        return nullptr;
    }
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        // A stack the system refuses leaves its default.
        if (nStackBytes > 0) SetStackSize(&attr, nStackBytes);
        started = pthread_create(&t->thread, &attr, ThreadStart, t) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        pthread_cond_destroy(&t->cond);
        t->mutex.Destroy();
        delete t;
        return nullptr;
    }
    if (RaisePriority(t->thread) != 0) {
        GiveVerdict(t, kAbandon);
        pthread_join(t->thread, nullptr);
        Release(t);
        return nullptr;
    }
    GiveVerdict(t, kRun);
    return t;
}

void WaitForThread(ThreadHandle thread) {
    PosixThread* t = static_cast<PosixThread*>(thread);
    if (t == nullptr || t->joined) return;
    Check(pthread_join(t->thread, nullptr));
    t->joined = true;
}

void CloseThreadHandle(ThreadHandle thread) {
    PosixThread* t = static_cast<PosixThread*>(thread);
    if (t == nullptr) return;
    if (!t->joined) pthread_detach(t->thread);
    Release(t);
}

namespace {

std::atomic<SleepHookFn> g_sleepHook{nullptr};

}  // namespace

void SleepMs(unsigned ms) {
    SleepHookFn hook = g_sleepHook.load();
    if (hook != nullptr) {
        hook(ms);
        return;
    }
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void SetSleepHook(SleepHookFn fn) { g_sleepHook = fn; }

int64_t GetTimeNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t GetTimeUs() { return GetTimeNs() / 1000; }

// The C locale object is made once and never freed: it serves every thread
// for the library's lifetime. Should it not be made (out of memory at the
// first call), the conversion falls back to the global locale, which is the
// C locale unless the application changed it.
double StrToDoubleC(const char* text, char** end) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return strtod(text, end);
    return strtod_l(text, end, cLocale);
}

// The debugger-output channel. Like the debugger output on Windows it has no
// listener by default; QXSERIAL_DEBUG_OUTPUT, read once when the library is
// loaded, names a file that each line is appended to ("-" = standard error).
namespace {

std::atomic<int> g_debugFd{-1};
std::atomic<DebugCaptureFn> g_captureFn{nullptr};
std::atomic<void*> g_captureCtx{nullptr};

__attribute__((constructor)) void OpenDebugChannel() {
    const char* target = getenv("QXSERIAL_DEBUG_OUTPUT");
    if (target == nullptr || target[0] == '\0') return;
    if (strcmp(target, "-") == 0) {
        g_debugFd = STDERR_FILENO;
        return;
    }
    g_debugFd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

void WriteDebugOutput(const char* line) {
    DebugCaptureFn fn = g_captureFn.load();
    if (fn != nullptr) fn(line, g_captureCtx.load());
    int fd = g_debugFd.load();
    if (fd < 0) return;
    size_t len = strlen(line);
    // One write per line, so lines of concurrent threads never mix.
    ssize_t rc;
    do {
        rc = write(fd, line, len);
    } while (rc < 0 && errno == EINTR);
}

void SetDebugCapture(DebugCaptureFn fn, void* ctx) {
    g_captureCtx = ctx;
    g_captureFn = fn;
}

}  // namespace qx
