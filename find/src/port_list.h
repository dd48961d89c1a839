// The companion's account of the serial ports of this machine: one record
// per port, read from the system by the file of each OS
// (posix/ports_posix.cpp: /dev and sysfs; win32/ports_win32.cpp: the
// registry and SetupAPI), and the check of one port name.
#ifndef QX_FIND_PORT_LIST_H
#define QX_FIND_PORT_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "QxSerialFind.h"

namespace qxfind {

// The number of QX_FIND_PORT_FIELD values.
constexpr uint32_t kFieldCount = QX_FIND_PORT_LATENCY_TIMER + 1;

struct PortRecord {
    std::string texts[kFieldCount];  // by QX_FIND_PORT_FIELD; "" where the system tells nothing
    bool usb = false;                // the USB fields come from a USB device
    uint32_t state = QX_FIND_STATE_USABLE;
    int32_t error = 0;              // the system's error number behind a state other than usable
    std::vector<std::string> byId;  // stable names that lead to the port, sorted
    std::vector<std::string> byPath;

    std::string& Text(QX_FIND_PORT_FIELD field) { return texts[field]; }
    const std::string& Text(QX_FIND_PORT_FIELD field) const { return texts[field]; }
};

// Every serial port that opens, or that exists and refuses this user now,
// sorted by NaturalLess of the path. devDir and sysDir replace /dev and /sys
// when not null (POSIX; ignored on Windows). May throw std::bad_alloc.
std::vector<PortRecord> ListSystemPorts(const char* devDir, const char* sysDir);

// What a name of the operating system's serial port is: a QX_FIND_PORT_KIND
// and the error number behind it (0 for a usable port). The name is opened
// without a change of setting and closed again.
void CheckLocalPort(const std::string& path, uint32_t* kind, int32_t* error);

// Port names in their natural order: "ttyS2" before "ttyS10", "COM2" before
// "COM10" (runs of digits compare by value); ignoreCase for Windows names.
bool NaturalLess(const std::string& a, const std::string& b, bool ignoreCase);

}  // namespace qxfind

// The list the interface hands out (QX_FIND_ListPorts, a watch's events).
struct QX_FIND_PORT_LIST {
    std::vector<qxfind::PortRecord> ports;
};

#endif
