// Placeholder until the virtual camera transport lands.
#include "qxport_transport.h"
namespace qxport {
Transport* CreateSimTransport() { return nullptr; }
int CheckSimPort(const char*) { return 1; }
}  // namespace qxport
