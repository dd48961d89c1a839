// The library image's load and unload steps in the static core on Windows,
// which has no DllMain of its own: they run before and after the program's
// other static objects, as the ELF constructor does on POSIX. Only the
// static library is built with this file; the DLL runs the steps from
// DllMain (image_win32.cpp).
#include "api/registry.h"

namespace {

__attribute__((constructor(101))) void QxImageLoad() { qx::OnLibraryLoad(); }
__attribute__((destructor(101))) void QxImageUnload() { qx::OnLibraryUnload(); }

}  // namespace
