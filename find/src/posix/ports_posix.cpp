// The serial ports of a POSIX machine: the serial device families in the
// device folder and the targets of its serial/by-id and serial/by-path
// links, each opened once to see whether this user may use it, with what
// sysfs tells about the hardware behind it.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "port_list.h"

namespace qxfind {

namespace {

std::vector<std::string> DirectoryEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// Opens the device the way the library will, without configuring it: a
// non-blocking open does not wait for a carrier, tcgetattr tells a serial
// port from any other file, and the library's exclusive lock tells a port
// another program holds (root is not stopped by TIOCEXCL). 0, or the errno
// of the first refusal.
int CheckOpenable(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct termios tio;
    int error = tcgetattr(fd, &tio) == 0 ? 0 : errno;
    if (error == 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            flock(fd, LOCK_UN);
        else
            error = errno;
    }
    close(fd);
    return error;
}

// The first line of a sysfs attribute file, without its line end; empty
// when there is none.
std::string ReadAttribute(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[512];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return "";
    std::string text(buf, static_cast<size_t>(n));
    const size_t eol = text.find('\n');
    if (eol != std::string::npos) text.resize(eol);
    return text;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

// The device a path leads to, or the path itself when it cannot be resolved.
std::string Resolve(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return path;
    return buf;
}

// An error that means "this port exists but you may not use it now", as
// opposed to "there is no serial hardware behind this name".
bool IsRefusal(int error) { return error == EACCES || error == EPERM || error == EBUSY || error == EWOULDBLOCK; }

// A family name followed by one or more digits and nothing else.
bool InFamily(const std::string& name, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool digits = true;
        for (size_t i = prefix.size(); i < name.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(name[i]))) digits = false;
        if (digits) return true;
    }
    return false;
}

// sysfs's account of the tty NAME, into the record's hardware fields:
// class/tty/NAME/device leads to the port's device; its driver and
// subsystem links name both; the USB interface and device are the nearest
// folders above it with bInterfaceNumber and idVendor.
void ReadHardware(const std::string& sysDir, const std::string& name, PortRecord* port) {
    if (sysDir.empty() || name.empty()) return;
    const std::string link = sysDir + "/class/tty/" + name + "/device";
    char buf[PATH_MAX];
    if (realpath(link.c_str(), buf) == nullptr) return;
    std::string device = buf;
    char top[PATH_MAX];
    const std::string root = realpath(sysDir.c_str(), top) != nullptr ? std::string(top) : sysDir;
    std::string& driver = port->Text(QX_FIND_PORT_DRIVER);
    std::string& bus = port->Text(QX_FIND_PORT_BUS);
    // Kernels from 6.5 on put a serial-base port and controller between a
    // UART's tty and its hardware: the hardware is the first device above
    // them.
    for (;;) {
        driver.clear();
        bus.clear();
        if (realpath((device + "/driver").c_str(), buf) != nullptr) driver = BaseName(buf);
        if (realpath((device + "/subsystem").c_str(), buf) != nullptr) bus = BaseName(buf);
        const std::string parent = Parent(device);
        if (bus != "serial-base" || parent.size() <= root.size()) break;
        device = parent;
    }

    // ftdi_sio shows its adapter's latency timer on the port's device.
    const std::string latency = ReadAttribute(device + "/latency_timer");
    if (!latency.empty() && latency.size() <= 5 &&
        std::all_of(latency.begin(), latency.end(), [](char c) { return c >= '0' && c <= '9'; }))
        port->Text(QX_FIND_PORT_LATENCY_TIMER) = latency;

    std::string interfaceDir, usbDir;
    for (std::string dir = device; !dir.empty() && dir.size() > root.size(); dir = Parent(dir)) {
        if (interfaceDir.empty() && Exists(dir + "/bInterfaceNumber")) interfaceDir = dir;
        if (Exists(dir + "/idVendor")) {
            usbDir = dir;
            break;
        }
    }
    if (usbDir.empty()) return;
    port->usb = true;
    port->Text(QX_FIND_PORT_USB_VID) = ReadAttribute(usbDir + "/idVendor");
    port->Text(QX_FIND_PORT_USB_PID) = ReadAttribute(usbDir + "/idProduct");
    port->Text(QX_FIND_PORT_USB_SERIAL) = ReadAttribute(usbDir + "/serial");
    port->Text(QX_FIND_PORT_USB_MANUFACTURER) = ReadAttribute(usbDir + "/manufacturer");
    port->Text(QX_FIND_PORT_USB_PRODUCT) = ReadAttribute(usbDir + "/product");
    port->Text(QX_FIND_PORT_USB_PATH) = BaseName(usbDir);
    if (!interfaceDir.empty()) {
        port->Text(QX_FIND_PORT_USB_INTERFACE) = ReadAttribute(interfaceDir + "/bInterfaceNumber");
        port->Text(QX_FIND_PORT_USB_INTERFACE_NAME) = ReadAttribute(interfaceDir + "/interface");
    }
}

std::string EnvironmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

// The state of a port whose open was refused with error.
uint32_t StateOfRefusal(int error) {
    return error == EACCES || error == EPERM ? QX_FIND_STATE_DENIED : QX_FIND_STATE_BUSY;
}

// USB adapters (ttyUSB, ttyACM), PC ports (ttyS), and the UARTs of ARM
// boards: Raspberry Pi (ttyAMA), NVIDIA Jetson (ttyTHS, ttyTCU), NXP i.MX
// (ttymxc, ttyLP), TI (ttyO), Samsung (ttySAC), Qualcomm (ttyMSM, ttyHS),
// Amlogic (ttyAML), Xilinx Zynq (ttyPS), STM32 (ttySTM), Rockchip (ttyFIQ),
// Marvell (ttyMV), MediaTek (ttyMT), remote processors (ttyRPMSG), USB
// gadget serial (ttyGS) and Bluetooth serial (rfcomm).
const std::vector<std::string> kFamilies = {"ttyUSB", "ttyACM", "ttyS",   "ttyAMA", "ttyTHS",   "ttyTCU", "ttymxc",
                                            "ttyLP",  "ttyO",   "ttySAC", "ttyMSM", "ttyHS",    "ttyAML", "ttyPS",
                                            "ttySTM", "ttyFIQ", "ttyMV",  "ttyMT",  "ttyRPMSG", "ttyGS",  "rfcomm"};

}  // namespace

std::vector<PortRecord> ListSystemPorts(const char* devDirArg, const char* sysDirArg) {
    // As a test aid, QXSERIAL_DEV_DIR and QXSERIAL_SYS_DIR name other
    // folders to read instead of /dev and /sys.
    const std::string devDir = devDirArg != nullptr ? devDirArg : EnvironmentOr("QXSERIAL_DEV_DIR", "/dev");
    const std::string sysDir = sysDirArg != nullptr ? sysDirArg : EnvironmentOr("QXSERIAL_SYS_DIR", "/sys");
    // Keyed by the resolved device, so that a stable name and the device it
    // leads to are one port; shown by the device folder's name when it has one.
    std::map<std::string, PortRecord> devices;
    for (const std::string& name : DirectoryEntries(devDir)) {
        if (!InFamily(name, kFamilies)) continue;
        const std::string path = devDir + "/" + name;
        PortRecord& entry = devices[Resolve(path)];
        entry.Text(QX_FIND_PORT_PATH) = path;
        entry.Text(QX_FIND_PORT_NAME) = name;
    }
    const struct {
        const char* folder;
        std::vector<std::string> PortRecord::*names;
    } kStable[] = {{"/serial/by-id", &PortRecord::byId}, {"/serial/by-path", &PortRecord::byPath}};
    for (const auto& stable : kStable) {
        const std::string dir = devDir + stable.folder;
        for (const std::string& name : DirectoryEntries(dir)) {
            const std::string link = dir + "/" + name;
            const std::string target = Resolve(link);
            PortRecord& entry = devices[target];
            if (entry.Text(QX_FIND_PORT_PATH).empty()) {
                entry.Text(QX_FIND_PORT_PATH) = target;
                entry.Text(QX_FIND_PORT_NAME) = BaseName(target);
            }
            (entry.*stable.names).push_back(link);
        }
    }

    std::vector<PortRecord> ports;
    for (auto& [device, entry] : devices) {
        const int error = CheckOpenable(device);
        if (error != 0 && !IsRefusal(error)) continue;
        entry.state = error == 0 ? static_cast<uint32_t>(QX_FIND_STATE_USABLE) : StateOfRefusal(error);
        entry.error = error;
        std::sort(entry.byId.begin(), entry.byId.end());
        std::sort(entry.byPath.begin(), entry.byPath.end());
        ReadHardware(sysDir, entry.Text(QX_FIND_PORT_NAME), &entry);
        ports.push_back(std::move(entry));
    }
    std::sort(ports.begin(), ports.end(), [](const PortRecord& a, const PortRecord& b) {
        return NaturalLess(a.Text(QX_FIND_PORT_PATH), b.Text(QX_FIND_PORT_PATH), false);
    });
    return ports;
}

void CheckLocalPort(const std::string& path, uint32_t* kind, int32_t* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = errno;
        *kind = errno == ENOENT || errno == ENOTDIR ? QX_FIND_KIND_MISSING : QX_FIND_KIND_DENIED;
        return;
    }
    if (!S_ISCHR(st.st_mode)) {
        *kind = QX_FIND_KIND_NOT_SERIAL;
        *error = ENOTTY;
        return;
    }
    *error = CheckOpenable(path);
    switch (*error) {
    case 0:
        *kind = QX_FIND_KIND_USABLE;
        break;
    case EACCES:
    case EPERM:
        *kind = QX_FIND_KIND_DENIED;
        break;
    case EBUSY:
    case EWOULDBLOCK:
        *kind = QX_FIND_KIND_BUSY;
        break;
    case EIO:
    case ENXIO:
    case ENODEV:
        *kind = QX_FIND_KIND_NO_HARDWARE;
        break;
    case ENOENT:
        *kind = QX_FIND_KIND_MISSING;
        break;
    default:
        *kind = QX_FIND_KIND_NOT_SERIAL;
        break;
    }
}

}  // namespace qxfind
