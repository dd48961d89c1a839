// The library image's load and unload steps in the DLL: DllMain runs them
// when the DLL is mapped into a process and when it leaves it. The runtime
// has constructed the DLL's static objects before the attach call and
// destroys them after the detach call.
#include <windows.h>

#include "api/registry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        qx::OnLibraryLoad();
        break;
    case DLL_PROCESS_DETACH:
        qx::OnLibraryUnload();
        break;
    default:
        break;
    }
    return TRUE;
}
