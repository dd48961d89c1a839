// Linked into QxSerialCtrl.dll only (cmake/WindowsDll.cmake). The C++
// runtime of the posix thread model carries winpthreads, whose objects hold
// pthread_cancel (SuspendThread, GetThreadContext, SetThreadContext),
// clock_settime (SetSystemTime) and the affinity calls
// (SetProcessAffinityMask) beside the functions the runtime does use; the
// library calls none of those five, but their imports would sit in the
// DLL's import table, where scanners take them for a program that suspends
// threads or sets the clock. The import slots (__imp_NAME) are defined here,
// so the linker takes no entry for them from kernel32; each one points at a
// function that changes nothing and fails with ERROR_CALL_NOT_IMPLEMENTED.
// scripts/test-windows checks that the names are not imported.
#include <windows.h>

#ifdef _WIN64
#define QX_IMPORT_SLOT(name, bytes) "__imp_" #name
#else
#define QX_IMPORT_SLOT(name, bytes) "__imp__" #name "@" #bytes
#endif

namespace {

DWORD WINAPI NoSuspendThread(HANDLE /*thread*/) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return static_cast<DWORD>(-1);
}

BOOL WINAPI NoGetThreadContext(HANDLE /*thread*/, LPCONTEXT /*context*/) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WINAPI NoSetThreadContext(HANDLE /*thread*/, const CONTEXT* /*context*/) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WINAPI NoSetSystemTime(const SYSTEMTIME* /*time*/) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WINAPI NoSetProcessAffinityMask(HANDLE /*process*/, DWORD_PTR /*mask*/) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

}  // namespace

extern "C" {
extern DWORD(WINAPI* const g_impSuspendThread)(HANDLE) __asm__(QX_IMPORT_SLOT(SuspendThread, 4));
extern BOOL(WINAPI* const g_impGetThreadContext)(HANDLE, LPCONTEXT) __asm__(QX_IMPORT_SLOT(GetThreadContext, 8));
extern BOOL(WINAPI* const g_impSetThreadContext)(HANDLE, const CONTEXT*) __asm__(QX_IMPORT_SLOT(SetThreadContext, 8));
extern BOOL(WINAPI* const g_impSetSystemTime)(const SYSTEMTIME*) __asm__(QX_IMPORT_SLOT(SetSystemTime, 4));
extern BOOL(WINAPI* const g_impSetProcessAffinityMask)(HANDLE,
                                                       DWORD_PTR) __asm__(QX_IMPORT_SLOT(SetProcessAffinityMask, 8));

DWORD(WINAPI* const g_impSuspendThread)(HANDLE) = NoSuspendThread;
BOOL(WINAPI* const g_impGetThreadContext)(HANDLE, LPCONTEXT) = NoGetThreadContext;
BOOL(WINAPI* const g_impSetThreadContext)(HANDLE, const CONTEXT*) = NoSetThreadContext;
BOOL(WINAPI* const g_impSetSystemTime)(const SYSTEMTIME*) = NoSetSystemTime;
BOOL(WINAPI* const g_impSetProcessAffinityMask)(HANDLE, DWORD_PTR) = NoSetProcessAffinityMask;
}
