// The ports of this machine for `list`, `scan` and the hints of a failed
// probe, read through the companion library QxSerialFind; ReadPortEntry
// also reads the port of a watch event (port_watch.cpp).
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "QxSerialFind.h"
#include "cli.h"

namespace qxcli {

namespace {

// A null text from the library becomes an empty string, since a std::string must not be built from
// a null pointer. The result is a copy, so it outlives the list.
std::string Text(const QX_FIND_PORT_LIST* list, uint32_t i, QX_FIND_PORT_FIELD field) {
    const char* text = QX_FIND_GetPortText(list, i, field);
    return text != nullptr ? text : "";
}

std::vector<std::string> Aliases(const QX_FIND_PORT_LIST* list, uint32_t i, QX_FIND_ALIAS_KIND kind) {
    std::vector<std::string> names;
    const uint32_t n = QX_FIND_GetPortAliasCount(list, i, kind);
    for (uint32_t j = 0; j < n; ++j) names.push_back(QX_FIND_GetPortAlias(list, i, kind, j));
    return names;
}

// An empty folder name is handed to the library as null. Otherwise the pointer borrows dir's own
// buffer, so it holds only while that string lives unchanged.
const char* Folder(const std::string& dir) { return dir.empty() ? nullptr : dir.c_str(); }

}  // namespace

PortSources DefaultPortSources() { return PortSources{}; }

PortEntry ReadPortEntry(const QX_FIND_PORT_LIST* list, uint32_t i) {
    PortEntry p;
    p.path = Text(list, i, QX_FIND_PORT_PATH);
    p.name = Text(list, i, QX_FIND_PORT_NAME);
    p.byId = Aliases(list, i, QX_FIND_ALIAS_BY_ID);
    p.byPath = Aliases(list, i, QX_FIND_ALIAS_BY_PATH);
    p.error = QX_FIND_GetPortState(list, i) == QX_FIND_STATE_USABLE ? 0 : PortErrno(QX_FIND_GetPortError(list, i));
    PortHardware& hw = p.hardware;
    hw.description = Text(list, i, QX_FIND_PORT_DESCRIPTION);
    hw.bus = Text(list, i, QX_FIND_PORT_BUS);
    hw.driver = Text(list, i, QX_FIND_PORT_DRIVER);
    hw.usb = QX_FIND_IsUsbPort(list, i) != 0;
    hw.vid = Text(list, i, QX_FIND_PORT_USB_VID);
    hw.pid = Text(list, i, QX_FIND_PORT_USB_PID);
    hw.serial = Text(list, i, QX_FIND_PORT_USB_SERIAL);
    hw.manufacturer = Text(list, i, QX_FIND_PORT_USB_MANUFACTURER);
    hw.product = Text(list, i, QX_FIND_PORT_USB_PRODUCT);
    hw.interfaceNumber = Text(list, i, QX_FIND_PORT_USB_INTERFACE);
    hw.interfaceName = Text(list, i, QX_FIND_PORT_USB_INTERFACE_NAME);
    hw.usbPath = Text(list, i, QX_FIND_PORT_USB_PATH);
    // Digits only, or empty (also from an older companion library).
    const std::string latency = Text(list, i, QX_FIND_PORT_LATENCY_TIMER);
    if (!latency.empty() && latency.size() <= 5) hw.latencyTimerMs = std::atoi(latency.c_str());
    return p;
}

std::vector<PortEntry> FindPorts(const PortSources& sources) {
    std::vector<PortEntry> ports;
    QX_FIND_PORT_LIST* list = nullptr;
    if (QX_FIND_ListPorts(Folder(sources.devDir), Folder(sources.sysDir), &list) != QX_SERIAL_OK) return ports;
    const uint32_t count = QX_FIND_GetPortCount(list);
    for (uint32_t i = 0; i < count; ++i) ports.push_back(ReadPortEntry(list, i));
    QX_FIND_FreePortList(list);
    return ports;
}

// Replaces the contents of both vectors: ports with error 0 go to usable, the others to refused
// with their error number.
void CollectPorts(const PortSources& sources, std::vector<PortCandidate>* usable, std::vector<PortRefusal>* refused) {
    usable->clear();
    refused->clear();
    for (const PortEntry& p : FindPorts(sources)) {
        if (p.error != 0) {
            refused->push_back(PortRefusal{p.path, p.error});
            continue;
        }
        // By-id names come before by-path names: one by-id and two by-path aliases give three, the
        // by-id one first.
        std::vector<std::string> aliases = p.byId;
        aliases.insert(aliases.end(), p.byPath.begin(), p.byPath.end());
        usable->push_back(PortCandidate{p.path, aliases});
    }
}

PathCheck CheckPortPath(const std::string& path) {
    uint32_t kind = QX_FIND_KIND_USABLE;
    int32_t error = 0;
    // When the check itself fails, kind and error are not used and the path counts as missing.
    if (QX_FIND_CheckPort(path.c_str(), &kind, &error) != QX_SERIAL_OK) return PathCheck{PathKind::kMissing, ENOENT};
    const int number = PortErrno(error);
    switch (kind) {
    case QX_FIND_KIND_USABLE:
        return PathCheck{PathKind::kSerialPort, 0};
    case QX_FIND_KIND_MISSING:
        return PathCheck{PathKind::kMissing, number};
    case QX_FIND_KIND_NO_HARDWARE:
        return PathCheck{PathKind::kNoHardware, number};
    case QX_FIND_KIND_DENIED:
        return PathCheck{PathKind::kDenied, number};
    case QX_FIND_KIND_BUSY:
        return PathCheck{PathKind::kBusy, number};
    // Also takes any kind not listed above, so an unfamiliar value is never reported as a usable
    // port.
    default:
        return PathCheck{PathKind::kNotSerial, number};
    }
}

}  // namespace qxcli
