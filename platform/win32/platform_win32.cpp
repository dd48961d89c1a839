// Win32 implementation of the platform services.
#include <locale.h>
#include <process.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qxplatform/alloc.h"
#include "qxplatform/platform.h"
#include "timed_wait_win32.h"

namespace qx {

namespace {

CRITICAL_SECTION* AsCriticalSection(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }

HANDLE* AsEventHandle(unsigned char* storage) { return reinterpret_cast<HANDLE*>(storage); }

}  // namespace

// A CRITICAL_SECTION is recursive by nature; since Windows Vista its
// initialisation cannot fail.
CriticalSection::CriticalSection() {
    static_assert(sizeof(CRITICAL_SECTION) <= sizeof(m_storage), "critical section does not fit");
    InitializeCriticalSection(AsCriticalSection(m_storage));
}

CriticalSection::~CriticalSection() { DeleteCriticalSection(AsCriticalSection(m_storage)); }

void CriticalSection::Enter() { EnterCriticalSection(AsCriticalSection(m_storage)); }

void CriticalSection::Leave() { LeaveCriticalSection(AsCriticalSection(m_storage)); }

// The storage holds the event and the high-resolution timer of its waits
// (null where the system refuses one).
StopEvent::StopEvent() {
    static_assert(2 * sizeof(HANDLE) <= sizeof(m_storage), "event does not fit");
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Without the event the link monitor could not be stopped; there is no
    // way to report that from a constructor that would leave things sound.
    if (ev == nullptr) abort();
    AsEventHandle(m_storage)[0] = ev;
    AsEventHandle(m_storage)[1] = win32::CreateHighResolutionTimer();
}

StopEvent::~StopEvent() {
    CloseHandle(AsEventHandle(m_storage)[0]);
    if (AsEventHandle(m_storage)[1] != nullptr) CloseHandle(AsEventHandle(m_storage)[1]);
}

void StopEvent::Set() {
    if (!SetEvent(*AsEventHandle(m_storage))) abort();
}

void StopEvent::Reset() {
    if (!ResetEvent(*AsEventHandle(m_storage))) abort();
}

bool StopEvent::Wait(unsigned ms) {
    // INFINITE is 0xFFFFFFFF: a wait that long is kept just under it, so that
    // it stays a wait with a limit, as on POSIX.
    DWORD limit = ms == INFINITE ? INFINITE - 1 : ms;
    DWORD rc = win32::TimedWaitOn(AsEventHandle(m_storage)[1], AsEventHandle(m_storage), 1, limit);
    if (rc == WAIT_OBJECT_0) return true;
    if (rc == WAIT_TIMEOUT) return false;
    abort();
}

// A thread is created suspended; the starter records its verdict on the
// priority before it lets the thread run, and the routine runs only when
// the priority step succeeded. Once resumed, the thread owns the record.
namespace {

struct Win32Thread {
    ThreadRoutine routine;
    void* arg;
    bool run;
};

unsigned __stdcall ThreadStart(void* p) {
    Win32Thread* t = static_cast<Win32Thread*>(p);
    ThreadRoutine routine = t->routine;
    void* arg = t->arg;
    bool run = t->run;
    delete t;
    return run ? routine(arg) : 0;
}

}  // namespace

ThreadHandle StartWorkerThread(ThreadRoutine routine, void* arg, size_t nStackBytes) {
    if (routine == nullptr) return nullptr;
    // Through the core's allocator, so tests can make a thread start fail.
    Win32Thread* t = New<Win32Thread>();
    if (t == nullptr) return nullptr;
    t->routine = routine;
    t->arg = arg;
    t->run = false;
    // The size is the stack's reservation, not its first commit.
    const unsigned stack = static_cast<unsigned>(nStackBytes);
    const unsigned flags = CREATE_SUSPENDED | (stack > 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0);
    uintptr_t h = _beginthreadex(nullptr, stack, ThreadStart, t, flags, nullptr);
    if (h == 0) {
        delete t;
        return nullptr;
    }
    HANDLE thread = reinterpret_cast<HANDLE>(h);
    // A thread that is refused its priority is not killed (TerminateThread
    // would leave the runtime's state behind it inconsistent): it is let go
    // with the verdict to return at once, and waited for.
    t->run = SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST) != FALSE;
    bool run = t->run;
    // Resuming a thread this process just created with full access cannot
    // fail; if it did, the thread could neither run nor end.
    if (ResumeThread(thread) == static_cast<DWORD>(-1)) abort();
    if (!run) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        return nullptr;
    }
    return thread;
}

void WaitForThread(ThreadHandle thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
}

void CloseThreadHandle(ThreadHandle thread) {
    if (thread == nullptr) return;
    CloseHandle(static_cast<HANDLE>(thread));
}

namespace win32 {

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// -1 not yet known, 0 refused, 1 granted.
std::atomic<int> g_highResolution{-1};

}  // namespace

HANDLE CreateHighResolutionTimer() {
    if (g_highResolution.load() == 0) return nullptr;
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_MODIFY_STATE | SYNCHRONIZE);
    // Before Windows 10 1803 the flag is refused (ERROR_INVALID_PARAMETER):
    // the plain waits are used from then on.
    g_highResolution = timer != nullptr ? 1 : 0;
    return timer;
}

bool HighResolutionWaits() {
    if (g_highResolution.load() < 0) {
        HANDLE timer = CreateHighResolutionTimer();
        if (timer != nullptr) CloseHandle(timer);
    }
    return g_highResolution.load() == 1;
}

DWORD TimedWaitOn(HANDLE timer, const HANDLE* handles, DWORD count, unsigned ms) {
    if (count >= MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;
    if (timer != nullptr && ms != 0 && ms != INFINITE) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, in 100 ns
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            HANDLE all[MAXIMUM_WAIT_OBJECTS];
            for (DWORD i = 0; i < count; ++i) all[i] = handles[i];
            all[count] = timer;
            // The handles come first: one signalled with the timer is reported.
            const DWORD rc = WaitForMultipleObjects(count + 1, all, FALSE, INFINITE);
            if (rc == WAIT_OBJECT_0 + count) return WAIT_TIMEOUT;
            CancelWaitableTimer(timer);
            return rc;
        }
    }
    if (count == 0) {
        Sleep(ms);
        return WAIT_TIMEOUT;
    }
    return WaitForMultipleObjects(count, handles, FALSE, ms);
}

DWORD TimedWait(const HANDLE* handles, DWORD count, unsigned ms) {
    if (ms == 0 || ms == INFINITE) return TimedWaitOn(nullptr, handles, count, ms);
    HANDLE timer = CreateHighResolutionTimer();
    const DWORD rc = TimedWaitOn(timer, handles, count, ms);
    if (timer != nullptr) CloseHandle(timer);
    return rc;
}

}  // namespace win32

namespace {

std::atomic<SleepHookFn> g_sleepHook{nullptr};

}  // namespace

void SleepMs(unsigned ms) {
    SleepHookFn hook = g_sleepHook.load();
    if (hook != nullptr) {
        hook(ms);
        return;
    }
    if (win32::TimedWait(nullptr, 0, ms) == WAIT_FAILED) Sleep(ms);
}

void SetSleepHook(SleepHookFn fn) { g_sleepHook = fn; }

// The counter converted with integer arithmetic only: whole seconds and the
// rest apart, so that neither product can overflow for any counter rate.
int64_t GetTimeNs() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t count = now.QuadPart;
    return count / frequency * 1000000000 + count % frequency * 1000000000 / frequency;
}

int64_t GetTimeUs() { return GetTimeNs() / 1000; }

// Number text in the C locale. The system runtime's _strtod_l takes a locale
// of its own but reads only the decimal form; the hexadecimal form and the
// spelt infinities and NaNs, which strtod reads elsewhere, are read here.
namespace {

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Case-insensitive prefix match against a lower-case word.
bool StartsWithWord(const char* p, const char* word) {
    for (; *word != '\0'; ++p, ++word)
        if (*p == '\0' || (*p | 0x20) != *word) return false;
    return true;
}

bool IsNanTagChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// p is past the sign and at "0x" followed by a digit (or a point and a
// digit). The first 60 bits of the digits are kept exactly; any further
// non-zero digit is noted in the lowest bit, so the one conversion to double
// rounds to nearest as strtod does.
double ReadHex(const char* p, const char** end) {
    p += 2;
    uint64_t mantissa = 0;
    long exponent = 0;
    bool sticky = false;
    bool afterPoint = false;
    for (;; ++p) {
        if (*p == '.' && !afterPoint) {
            afterPoint = true;
            continue;
        }
        int d = HexDigit(*p);
        if (d < 0) break;
        if (mantissa < (uint64_t(1) << 60)) {
            mantissa = mantissa * 16 + static_cast<unsigned>(d);
            if (afterPoint) exponent -= 4;
        } else {
            sticky = sticky || d != 0;
            if (!afterPoint) exponent += 4;
        }
    }
    if ((*p == 'p' || *p == 'P')) {
        const char* q = p + 1;
        bool negative = false;
        if (*q == '+' || *q == '-') negative = *q++ == '-';
        if (*q >= '0' && *q <= '9') {
            long e = 0;
            for (; *q >= '0' && *q <= '9'; ++q)
                if (e < 100000) e = e * 10 + (*q - '0');
            exponent += negative ? -e : e;
            p = q;
        }
    }
    *end = p;
    if (mantissa == 0) return 0.0;
    if (sticky) mantissa |= 1;
    const double whole = static_cast<double>(mantissa);
    const double value = std::ldexp(whole, static_cast<int>(exponent));
    // As strtod: an overflow, and an underflow that lost bits, are range
    // errors; a tiny number that is exact is not.
    if (std::isinf(value)) {
        errno = ERANGE;
    } else if (value < DBL_MIN) {
        const bool exact = !sticky && whole < 18446744073709551616.0 && static_cast<uint64_t>(whole) == mantissa &&
                           std::ldexp(value, static_cast<int>(-exponent)) == whole;
        if (!exact) errno = ERANGE;
    }
    return value;
}

}  // namespace

double StrToDoubleC(const char* text, char** end) {
    static _locale_t cLocale = _create_locale(LC_ALL, "C");
    const char* p = text;
    while (IsCSpace(*p)) ++p;
    double sign = 1.0;
    if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1.0 : 1.0;
    const char* stop = nullptr;
    double value = 0.0;
    if (StartsWithWord(p, "inf")) {
        stop = p + (StartsWithWord(p, "infinity") ? 8 : 3);
        value = HUGE_VAL;
    } else if (StartsWithWord(p, "nan")) {
        stop = p + 3;
        if (*stop == '(') {
            const char* q = stop + 1;
            while (IsNanTagChar(*q)) ++q;
            if (*q == ')') stop = q + 1;
        }
        value = NAN;
    } else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
               (HexDigit(p[2]) >= 0 || (p[2] == '.' && HexDigit(p[3]) >= 0))) {
        value = ReadHex(p, &stop);
    } else if (cLocale != nullptr) {
        return _strtod_l(text, end, cLocale);
    } else {
        // Without the locale object (out of memory at the first call) the
        // global locale decides, which is the C locale unless the
        // application changed it.
        return strtod(text, end);
    }
    if (end != nullptr) *end = const_cast<char*>(stop);
    return std::copysign(value, sign);
}

// The debugger-output channel: every line goes to OutputDebugStringA. As on
// POSIX, QXSERIAL_DEBUG_OUTPUT, read once when the library is loaded, names
// a file that each line is also appended to ("-" = standard error).
namespace {

std::atomic<HANDLE> g_debugFile{INVALID_HANDLE_VALUE};
std::atomic<DebugCaptureFn> g_captureFn{nullptr};
std::atomic<void*> g_captureCtx{nullptr};

__attribute__((constructor)) void OpenDebugChannel() {
    char target[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("QXSERIAL_DEBUG_OUTPUT", target, sizeof target);
    if (n == 0 || n >= sizeof target) return;
    if (std::strcmp(target, "-") == 0) {
        g_debugFile = GetStdHandle(STD_ERROR_HANDLE);
        return;
    }
    // Append-only access makes each WriteFile land whole at the end, as
    // O_APPEND does.
    HANDLE f = CreateFileA(target, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    g_debugFile = f;
}

// A DLL can be loaded and unloaded many times in one process; each load
// opens the file anew.
__attribute__((destructor)) void CloseDebugChannel() {
    HANDLE f = g_debugFile.exchange(INVALID_HANDLE_VALUE);
    if (f != INVALID_HANDLE_VALUE && f != nullptr && f != GetStdHandle(STD_ERROR_HANDLE)) CloseHandle(f);
}

}  // namespace

void WriteDebugOutput(const char* line) {
    DebugCaptureFn fn = g_captureFn.load();
    if (fn != nullptr) fn(line, g_captureCtx.load());
    OutputDebugStringA(line);
    HANDLE f = g_debugFile.load();
    if (f == INVALID_HANDLE_VALUE || f == nullptr) return;
    DWORD written = 0;
    WriteFile(f, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
}

void SetDebugCapture(DebugCaptureFn fn, void* ctx) {
    g_captureCtx = ctx;
    g_captureFn = fn;
}

}  // namespace qx
