// What a Windows device instance id tells about the hardware behind a port
// (win32/ports_win32.cpp); declared apart for its test.
#ifndef QX_FIND_WIN32_INSTANCE_ID_H
#define QX_FIND_WIN32_INSTANCE_ID_H

#include <string>

#include "port_list.h"

namespace qxfind {

// The bus (the id's enumerator: "usb", "ftdibus", "acpi"), and for a USB
// device the VID and PID, the interface of a composite device (MI_xx) and
// the serial number: the last part of "USB\VID_0403&PID_6001\A50285BI",
// none when Windows made that part up ("6&1A2B3C&0&0000"), and the third
// field of an FTDI bus id ("FTDIBUS\VID_0403+PID_6001+A50285BIA\0000")
// without its channel letter.
void ReadInstanceId(const std::string& id, PortRecord* hw);

}  // namespace qxfind

#endif
