// The platform services as the core names them; they live in the room below
// both the core and the serial-port component (platform/).
#ifndef QX_UTIL_PLATFORM_H
#define QX_UTIL_PLATFORM_H

#include "qxplatform/platform.h"

#endif
