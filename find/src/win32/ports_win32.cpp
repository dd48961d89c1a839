// The serial ports of a Windows machine: the ports are the values of the
// registry key that the serial drivers fill (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: device name -> COMn), and SetupAPI's
// Ports class adds what the Device Manager shows about each (its friendly
// name, maker, driver, and for USB adapters the VID, PID, serial number and
// interface from the device's instance id). Where SetupAPI tells nothing,
// the registry alone names the ports. Under Wine, a port mapped by hand
// through a link in the prefix's dosdevices folder (dosdevices/com6 ->
// /dev/ttyUSB0) opens as COM6, but neither that key (which Wine fills at
// start from the ports it finds itself and HKLM\Software\Wine\Ports) nor
// QueryDosDevice knows it: those links are read from the folder too.
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "port_list.h"
#include "win32/instance_id.h"

namespace qxfind {

namespace {

// "COM5" -> "\\.\COM5", which opens every port, COM10 and above too.
std::string DevicePath(const std::string& name) {
    if (name.compare(0, 4, "\\\\.\\") == 0 || name.compare(0, 4, "\\\\?\\") == 0) return name;
    return "\\\\.\\" + name;
}

// Opens the port as the library will (exclusively), without changing a
// setting; GetCommState tells a serial port from any other device. 0, or the
// Win32 error of the refusal (ERROR_INVALID_FUNCTION: it is no serial port).
DWORD CheckOpenable(const std::string& name) {
    HANDLE h =
        CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    const DWORD error = GetCommState(h, &dcb) ? 0 : ERROR_INVALID_FUNCTION;
    CloseHandle(h);
    return error;
}

// Windows answers "access denied" (or a sharing violation) for a port
// another program holds.
bool IsRefusal(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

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

// "COM" and a number from 1 to 999999999 without leading zeros, any letter
// case, as the control library takes them.
bool IsComName(const std::string& name) {
    if (name.size() < 4 || name.size() > 12 || Upper(name.substr(0, 3)) != "COM" || name[3] == '0') return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Under Wine: the COM names of the prefix's dosdevices links that
// QueryDosDevice does not know (links made by hand; Wine's own ports are in
// the registry key). Empty on Windows.
std::vector<std::string> WineLinkedPorts() {
    std::vector<std::string> ports;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (ntdll == nullptr || kernel == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return ports;
    using UnixName = char*(CDECL*)(LPCWSTR);
    using DosName = WCHAR*(CDECL*)(LPCSTR);
    auto toUnix =
        reinterpret_cast<UnixName>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    auto toDos = reinterpret_cast<DosName>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
    if (toUnix == nullptr || toDos == nullptr) return ports;
    // C:\ is <prefix>/dosdevices/c:/ (the link), or the folder it leads to.
    char* drive = toUnix(L"C:\\");
    if (drive == nullptr) return ports;
    std::string folder = drive;
    HeapFree(GetProcessHeap(), 0, drive);
    size_t at = folder.rfind("/dosdevices/");
    if (at != std::string::npos) {
        folder.resize(at + std::strlen("/dosdevices/"));
    } else if ((at = folder.rfind("/drive_c/")) != std::string::npos) {
        folder = folder.substr(0, at) + "/dosdevices/";
    } else {
        return ports;
    }
    WCHAR* dos = toDos(folder.c_str());
    if (dos == nullptr) return ports;
    std::wstring pattern = std::wstring(dos) + L"*";
    HeapFree(GetProcessHeap(), 0, dos);
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return ports;
    do {
        std::string name;
        for (const WCHAR* c = entry.cFileName; *c != 0; ++c) name.push_back(*c < 128 ? static_cast<char>(*c) : '?');
        if (!IsComName(name)) continue;
        name = Upper(name);
        char target[256];
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) ports.push_back(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return ports;
}

// What the Device Manager knows of each present port, by its COM name.
std::map<std::string, PortRecord> SetupApiPorts() {
    std::map<std::string, PortRecord> found;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return found;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        const std::string port = RegistryText(key, "PortName");
        DWORD latency = 0, type = 0, size = sizeof latency;
        const bool hasLatency = RegQueryValueExA(key, "LatencyTimer", nullptr, &type, reinterpret_cast<BYTE*>(&latency),
                                                 &size) == ERROR_SUCCESS &&
                                type == REG_DWORD;
        RegCloseKey(key);
        if (port.empty()) continue;
        char id[512];
        if (!SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr)) id[0] = '\0';
        PortRecord hw;
        hw.Text(QX_FIND_PORT_DESCRIPTION) = DeviceProperty(set, &device, SPDRP_FRIENDLYNAME);
        hw.Text(QX_FIND_PORT_DRIVER) = DeviceProperty(set, &device, SPDRP_SERVICE);
        ReadInstanceId(id, &hw);
        // The FTDI driver keeps its latency timer in the device's key, and
        // holds bytes back 16 ms where the key has none.
        if (hasLatency)
            hw.Text(QX_FIND_PORT_LATENCY_TIMER) = std::to_string(latency);
        else if (hw.Text(QX_FIND_PORT_BUS) == "ftdibus")
            hw.Text(QX_FIND_PORT_LATENCY_TIMER) = "16";
        if (hw.usb) {
            hw.Text(QX_FIND_PORT_USB_MANUFACTURER) = DeviceProperty(set, &device, SPDRP_MFG);
            hw.Text(QX_FIND_PORT_USB_PRODUCT) = DeviceProperty(set, &device, SPDRP_DEVICEDESC);
            hw.Text(QX_FIND_PORT_USB_PATH) = DeviceProperty(set, &device, SPDRP_LOCATION_INFORMATION);
        }
        found[Upper(port)] = hw;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

}  // namespace

void ReadInstanceId(const std::string& id, PortRecord* hw) {
    hw->Text(QX_FIND_PORT_BUS) = Lower(id.substr(0, id.find('\\')));
    std::string vid = IdField(id, "VID"), pid = IdField(id, "PID");
    hw->usb = vid.size() == 4 && pid.size() == 4;
    if (!hw->usb) return;
    hw->Text(QX_FIND_PORT_USB_VID) = vid;
    hw->Text(QX_FIND_PORT_USB_PID) = pid;
    hw->Text(QX_FIND_PORT_USB_SERIAL) = IdSerial(id);
    hw->Text(QX_FIND_PORT_USB_INTERFACE) = IdField(id, "MI");
}

std::vector<PortRecord> ListSystemPorts(const char* /*devDir*/, const char* /*sysDir*/) {
    std::map<std::string, PortRecord> byName;  // by the upper-case COM name
    for (const auto& [port, device] : RegistryPorts()) {
        PortRecord& entry = byName[Upper(port)];
        entry.Text(QX_FIND_PORT_PATH) = port;
        entry.Text(QX_FIND_PORT_NAME) = device;
    }
    for (const std::string& port : WineLinkedPorts()) {
        PortRecord& entry = byName[port];
        if (!entry.Text(QX_FIND_PORT_PATH).empty()) continue;
        entry.Text(QX_FIND_PORT_PATH) = port;
        entry.Text(QX_FIND_PORT_NAME) = port;
    }
    for (auto& [port, hw] : SetupApiPorts()) {
        PortRecord& entry = byName[port];
        const std::string path = entry.Text(QX_FIND_PORT_PATH).empty() ? port : entry.Text(QX_FIND_PORT_PATH);
        const std::string name = entry.Text(QX_FIND_PORT_NAME).empty() ? port : entry.Text(QX_FIND_PORT_NAME);
        entry = hw;
        entry.Text(QX_FIND_PORT_PATH) = path;
        entry.Text(QX_FIND_PORT_NAME) = name;
    }
    std::vector<PortRecord> ports;
    for (auto& [upper, entry] : byName) {
        const DWORD error = CheckOpenable(entry.Text(QX_FIND_PORT_PATH));
        if (error != 0 && !IsRefusal(error)) continue;
        entry.state = error == 0 ? QX_FIND_STATE_USABLE : QX_FIND_STATE_BUSY;
        entry.error = static_cast<int32_t>(error);
        ports.push_back(std::move(entry));
    }
    std::sort(ports.begin(), ports.end(), [](const PortRecord& a, const PortRecord& b) {
        return NaturalLess(a.Text(QX_FIND_PORT_PATH), b.Text(QX_FIND_PORT_PATH), true);
    });
    return ports;
}

void CheckLocalPort(const std::string& path, uint32_t* kind, int32_t* error) {
    const DWORD code = CheckOpenable(path);
    *error = static_cast<int32_t>(code);
    switch (code) {
    case 0:
        *kind = QX_FIND_KIND_USABLE;
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        *kind = QX_FIND_KIND_MISSING;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        *kind = QX_FIND_KIND_BUSY;
        break;
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
        *kind = QX_FIND_KIND_NO_HARDWARE;
        break;
    default:
        *kind = QX_FIND_KIND_NOT_SERIAL;
        break;
    }
}

}  // namespace qxfind
