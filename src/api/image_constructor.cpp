// The library image's load and unload steps where no DllMain runs them: a
// constructor and a destructor of the toolchain, which run when the shared
// object is loaded and unloaded on POSIX, and before and after the
// program's other static objects wherever the static core is linked
// (Windows included). The Windows DLL runs the steps from DllMain
// (image_win32.cpp) and is built without this file.
#include "api/registry.h"

namespace {

__attribute__((constructor(101))) void QxImageLoad() { qx::OnLibraryLoad(); }
__attribute__((destructor(101))) void QxImageUnload() { qx::OnLibraryUnload(); }

}  // namespace
