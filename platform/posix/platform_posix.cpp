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

struct EventState {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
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
    Check(pthread_mutex_init(&ev->mutex, nullptr));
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
    pthread_mutex_destroy(&ev->mutex);
    ev->~EventState();
}

void StopEvent::Set() {
    EventState* ev = AsEvent(m_storage);
    Check(pthread_mutex_lock(&ev->mutex));
    ev->signalled = true;
    Check(pthread_cond_broadcast(&ev->cond));
    Check(pthread_mutex_unlock(&ev->mutex));
}

void StopEvent::Reset() {
    EventState* ev = AsEvent(m_storage);
    Check(pthread_mutex_lock(&ev->mutex));
    ev->signalled = false;
    Check(pthread_mutex_unlock(&ev->mutex));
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
    Check(pthread_mutex_lock(&ev->mutex));
    while (!ev->signalled) {
        int rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, &deadline);
        if (rc == ETIMEDOUT) break;
        if (rc != 0 && rc != EINTR) abort();
    }
    bool signalled = ev->signalled;
    Check(pthread_mutex_unlock(&ev->mutex));
    return signalled;
}

// A started thread first waits for the starter's verdict on its priority:
// the routine runs only when the priority step succeeded.
namespace {

enum { kPending = 0, kRun = 1, kAbandon = 2 };

struct PosixThread {
    pthread_t thread;
    ThreadRoutine routine;
    void* arg;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int verdict;
    bool joined;
    // Two owners: the thread until it has read its verdict, and the handle.
    // The last one to let go frees the record.
    std::atomic<int> refs;
};

void Release(PosixThread* t) {
    if (t->refs.fetch_sub(1) != 1) return;
    pthread_cond_destroy(&t->cond);
    pthread_mutex_destroy(&t->mutex);
    delete t;
}

void* ThreadStart(void* p) {
    PosixThread* t = static_cast<PosixThread*>(p);
    Check(pthread_mutex_lock(&t->mutex));
    while (t->verdict == kPending) Check(pthread_cond_wait(&t->cond, &t->mutex));
    int verdict = t->verdict;
    ThreadRoutine routine = t->routine;
    void* arg = t->arg;
    Check(pthread_mutex_unlock(&t->mutex));
    Release(t);
    if (verdict == kRun) routine(arg);
    return nullptr;
}

void GiveVerdict(PosixThread* t, int verdict) {
    Check(pthread_mutex_lock(&t->mutex));
    t->verdict = verdict;
    Check(pthread_cond_signal(&t->cond));
    Check(pthread_mutex_unlock(&t->mutex));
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
    PosixThread* t = New<PosixThread>();
    if (t == nullptr) return nullptr;
    t->routine = routine;
    t->arg = arg;
    t->verdict = kPending;
    t->joined = false;
    t->refs = 2;
    if (pthread_mutex_init(&t->mutex, nullptr) != 0) {
        delete t;
        return nullptr;
    }
    if (pthread_cond_init(&t->cond, nullptr) != 0) {
        pthread_mutex_destroy(&t->mutex);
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
        pthread_mutex_destroy(&t->mutex);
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

double GetTimeMs() { return static_cast<double>(GetTimeUs()) / 1000.0; }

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
