// Timed waits of the Win32 platform layer that end when asked, not at the
// next tick of Windows' timer (15.6 ms unless a program asks for less): on a
// high-resolution waitable timer (CreateWaitableTimerExW with
// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, Windows 10 1803 and later), or,
// where the system refuses that flag, the plain timed wait.
#pragma once

#include <windows.h>

namespace qx {
namespace win32 {

// Waits up to ms milliseconds for any of the count handles (none with count
// 0: a sleep); at most MAXIMUM_WAIT_OBJECTS - 1 of them. Returns as
// WaitForMultipleObjects does: WAIT_OBJECT_0 + i for the lowest signalled
// handle, WAIT_TIMEOUT, or WAIT_FAILED. ms 0 only looks; INFINITE waits
// without a limit.
DWORD TimedWait(const HANDLE* handles, DWORD count, unsigned ms);

// A high-resolution timer for TimedWait, or null where the system refuses
// the flag. The caller closes it.
HANDLE CreateHighResolutionTimer();

// Whether TimedWait runs on a high-resolution timer in this process (the
// first use decides).
bool HighResolutionWaits();

// TimedWait on a timer the caller keeps (null: the plain wait).
DWORD TimedWaitOn(HANDLE timer, const HANDLE* handles, DWORD count, unsigned ms);

}  // namespace win32
}  // namespace qx
