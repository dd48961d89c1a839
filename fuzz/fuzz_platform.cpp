// The fuzz targets' pauses: the scripted port answers every read without
// waiting, so each pause of the protocol returns at once. Linked into the
// target as an object, so that the hook is set before the first input runs.
#include "qxplatform/platform.h"

namespace {

void NoPause(unsigned) {}

struct NoPauses {
    NoPauses() { qx::SetSleepHook(NoPause); }
};

const NoPauses g_noPauses;

}  // namespace
