// Placeholder until the termios transport lands.
#include "qxport_transport.h"
namespace qxport {
Transport* CreateOsTransport() { return nullptr; }
int CheckOsPort(const char*) { return 1; }
}  // namespace qxport
