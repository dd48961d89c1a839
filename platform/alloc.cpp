/*
 * Holds the countdown that Malloc, Calloc and New share.
 */
#include "qxplatform/alloc.h"

namespace qx {

// Stays at 0 once there, refusing until stored anew.
std::atomic<int> g_nAllocationsBeforeFailure{-1};

}  // namespace qx
