// The virtual camera's names (sim:), which are QxSerialCtrl's alone: what
// such a port is and says is asked of QxSerialCtrl through its exported
// functions, never of a copy of its parts. The virtual cameras and the ports
// open in the process exist once, in QxSerialCtrl, so a camera unplugged or
// switched to another rate through QxSerialCtrl is so here too, a camera
// QxSerialCtrl holds open is busy here, and one a check or a scan made is
// the one QX_SERIAL_Open reaches.
#ifndef QX_FIND_SIM_PORT_H
#define QX_FIND_SIM_PORT_H

#include <cstdint>
#include <string>

#include "QxSerialCtrl.h"
#include "quick_look.h"

namespace qxfind {

// What a sim: name is: a QX_FIND_PORT_KIND and the port's error number
// behind it (0 for a usable port), as an open of QxSerialCtrl finds them.
// Nothing is sent to the camera; a name that would make a virtual camera
// makes it, as the open would. QX_SERIAL_OK, or QX_SERIAL_E_NO_RESOURCE when
// QxSerialCtrl could not make a handle or ran out of memory (nothing is
// written then). It runs QxSerialCtrl's probe (at a rate no line takes), so
// it waits for a probe of another thread that runs.
QX_SERIAL_STATUS CheckSimPort(const std::string& name, uint32_t* kind, int32_t* error);

// The quick look of quick_look.h on a sim: name: QxSerialCtrl opens the
// camera at rate, reads DeviceSerialNumber and closes it again. Its read has
// QxSerialCtrl's whole budget, not kFirstAnswerMs: a rate at which the
// camera keeps silent (a silent camera, or one at another rate) costs about
// 6.8 s here.
QuickAnswer AskSimPort(const std::string& name, int32_t rate, long* error);

}  // namespace qxfind

#endif
