// Finding the serial ports of this machine for `qxserial list` on Windows:
// the ports are the values of the registry key that the serial drivers fill
// (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: device name -> COMn), and SetupAPI's
// Ports class adds what the Device Manager shows about each (its friendly
// name, maker, driver, and for USB adapters the VID, PID, serial number and
// interface from the device's instance id). Where SetupAPI tells nothing,
// the registry alone names the ports.
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli.h"

namespace qxcli {

namespace {

// "COM5" -> "\\.\COM5", which opens every port, COM10 and above too.
std::string DevicePath(const std::string& name) {
    if (name.compare(0, 4, "\\\\.\\") == 0 || name.compare(0, 4, "\\\\?\\") == 0) return name;
    return "\\\\.\\" + name;
}

// A Win32 error of opening a port, as the errno value the rest of the tool
// reads. Windows answers "access denied" for a port another program holds.
int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
        return ENODEV;
    default:
        return EIO;
    }
}

// Opens the port as the library will (exclusively), without changing a
// setting; GetCommState tells a serial port from any other device. 0, or
// the errno value of the refusal (ENOTTY: it is no serial port).
int CheckOpenable(const std::string& name) {
    HANDLE h =
        CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ErrnoOf(GetLastError());
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    const int error = GetCommState(h, &dcb) ? 0 : ENOTTY;
    CloseHandle(h);
    return error;
}

bool IsRefusal(int error) { return error == EBUSY || error == EACCES; }

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value after "TAG_" in an instance id ("USB\VID_0403&PID_6001\..."),
// up to the next '&', '+' or '\'; empty when there is none.
std::string IdField(const std::string& id, const char* tag) {
    const std::string upper = Upper(id);
    const std::string key = std::string(tag) + "_";
    size_t at = 0;
    while ((at = upper.find(key, at)) != std::string::npos) {
        if (at == 0 || std::strchr("\\&+", upper[at - 1]) != nullptr) break;
        at += key.size();
    }
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    const size_t to = upper.find_first_of("&+\\", from);
    return upper.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The device's own serial number from its instance id: the last part of
// "USB\VID_0403&PID_6001\A50285BI" (a part with '&' is one Windows made up
// for a device without a serial number), or the third '+' field of an FTDI
// bus id ("FTDIBUS\VID_0403+PID_6001+A50285BIA\0000", whose last letter
// names the chip's channel).
std::string IdSerial(const std::string& id) {
    const std::string upper = Upper(id);
    if (upper.compare(0, 8, "FTDIBUS\\") == 0) {
        const size_t first = upper.find('+');
        const size_t second = first == std::string::npos ? first : upper.find('+', first + 1);
        if (second == std::string::npos) return "";
        const size_t end = upper.find('\\', second + 1);
        std::string serial = id.substr(second + 1, end == std::string::npos ? std::string::npos : end - second - 1);
        if (serial.size() > 1 && std::isalpha(static_cast<unsigned char>(serial.back()))) serial.pop_back();
        return serial;
    }
    const size_t last = id.rfind('\\');
    if (last == std::string::npos || last + 1 >= id.size()) return "";
    const std::string tail = id.substr(last + 1);
    return tail.find('&') == std::string::npos ? tail : "";
}

std::string RegistryText(HKEY key, const char* name) {
    char value[512];
    DWORD type = 0, size = sizeof value - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return "";
    value[size] = '\0';
    return value;
}

std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    char value[512];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, property, &type, reinterpret_cast<BYTE*>(value),
                                           sizeof value - 1, nullptr) ||
        type != REG_SZ)
        return "";
    value[sizeof value - 1] = '\0';
    return value;
}

// The registry's ports: COM name -> the driver's device name (\Device\Serial0).
std::map<std::string, std::string> RegistryPorts() {
    std::map<std::string, std::string> ports;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD i = 0;; ++i) {
        char name[256];
        char data[256];
        DWORD nameSize = sizeof name, dataSize = sizeof data - 1, type = 0;
        const LONG rc =
            RegEnumValueA(key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize] = '\0';
        if (data[0] != '\0') ports[data] = name;
    }
    RegCloseKey(key);
    return ports;
}

// What the Device Manager knows of each present port, by its COM name.
std::map<std::string, PortHardware> SetupApiPorts() {
    std::map<std::string, PortHardware> found;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return found;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        const std::string port = RegistryText(key, "PortName");
        RegCloseKey(key);
        if (port.empty()) continue;
        char id[512];
        if (!SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr)) id[0] = '\0';
        PortHardware hw;
        hw.description = DeviceProperty(set, &device, SPDRP_FRIENDLYNAME);
        hw.driver = DeviceProperty(set, &device, SPDRP_SERVICE);
        ReadInstanceId(id, &hw);
        if (hw.usb) {
            hw.manufacturer = DeviceProperty(set, &device, SPDRP_MFG);
            hw.product = DeviceProperty(set, &device, SPDRP_DEVICEDESC);
            hw.usbPath = DeviceProperty(set, &device, SPDRP_LOCATION_INFORMATION);
        }
        found[Upper(port)] = hw;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

}  // namespace

void ReadInstanceId(const std::string& id, PortHardware* hw) {
    hw->bus = Lower(id.substr(0, id.find('\\')));
    hw->vid = IdField(id, "VID");
    hw->pid = IdField(id, "PID");
    hw->usb = hw->vid.size() == 4 && hw->pid.size() == 4;
    if (!hw->usb) {
        hw->vid.clear();
        hw->pid.clear();
        return;
    }
    hw->serial = IdSerial(id);
    hw->interfaceNumber = IdField(id, "MI");
}

PortSources DefaultPortSources() {
    // The registry and SetupAPI are the sources on Windows: no folders.
    return PortSources{};
}

std::vector<PortEntry> FindPorts(const PortSources& /*sources*/) {
    std::map<std::string, PortEntry> byName;  // by the upper-case COM name
    for (const auto& [port, device] : RegistryPorts()) {
        PortEntry& entry = byName[Upper(port)];
        entry.path = port;
        entry.name = device;
    }
    for (auto& [port, hw] : SetupApiPorts()) {
        PortEntry& entry = byName[port];
        if (entry.path.empty()) entry.path = entry.name = port;
        entry.hardware = hw;
    }
    std::vector<PortEntry> ports;
    for (auto& [upper, entry] : byName) {
        entry.error = CheckOpenable(entry.path);
        if (entry.error != 0 && !IsRefusal(entry.error)) continue;
        ports.push_back(entry);
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortEntry& a, const PortEntry& b) { return NaturalLess(a.path, b.path, true); });
    return ports;
}

void CollectPorts(const PortSources& sources, std::vector<PortCandidate>* usable, std::vector<PortRefusal>* refused) {
    usable->clear();
    refused->clear();
    for (const PortEntry& p : FindPorts(sources)) {
        if (p.error != 0)
            refused->push_back(PortRefusal{p.path, p.error});
        else
            usable->push_back(PortCandidate{p.path, {}});
    }
}

PathCheck CheckPortPath(const std::string& path) {
    const int error = CheckOpenable(path);
    switch (error) {
    case 0:
        return PathCheck{PathKind::kSerialPort, 0};
    case ENOENT:
        return PathCheck{PathKind::kMissing, error};
    case EBUSY:
        return PathCheck{PathKind::kBusy, error};
    case ENODEV:
        return PathCheck{PathKind::kNoHardware, error};
    default:
        return PathCheck{PathKind::kNotSerial, error};
    }
}

std::string RefusalText(int error) {
    if (error == EBUSY) return "busy: another program has it open (Windows says access denied)";
    return std::strerror(error);
}

}  // namespace qxcli
