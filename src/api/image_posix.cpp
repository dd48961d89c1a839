// The library image's load and unload steps on POSIX: they run when the
// shared object is loaded and unloaded (or, linked statically, around main).
#include "api/registry.h"

namespace {

__attribute__((constructor(101))) void QxImageLoad() { qx::OnLibraryLoad(); }
__attribute__((destructor(101))) void QxImageUnload() { qx::OnLibraryUnload(); }

}  // namespace
