// The core's allocation helpers; they live in the platform room (platform/)
// so that the serial-port component may use them too.
#ifndef QX_UTIL_ALLOC_H
#define QX_UTIL_ALLOC_H

#include "qxplatform/alloc.h"

#endif
