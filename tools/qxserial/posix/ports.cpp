// Finding the serial ports of this machine for `qxserial list`.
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

#include "cli.h"

namespace qxcli {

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

// sysfs's account of the tty NAME: class/tty/NAME/device leads to the
// port's device; its driver and subsystem links name both; the USB
// interface and device are the nearest folders above it with
// bInterfaceNumber and idVendor.
PortHardware ReadHardware(const std::string& sysDir, const std::string& name) {
    PortHardware hw;
    if (sysDir.empty() || name.empty()) return hw;
    const std::string link = sysDir + "/class/tty/" + name + "/device";
    char buf[PATH_MAX];
    if (realpath(link.c_str(), buf) == nullptr) return hw;
    std::string device = buf;
    char top[PATH_MAX];
    const std::string root = realpath(sysDir.c_str(), top) != nullptr ? std::string(top) : sysDir;
    // Kernels from 6.5 on put a serial-base port and controller between a
    // UART's tty and its hardware: the hardware is the first device above
    // them.
    for (;;) {
        hw.driver.clear();
        hw.bus.clear();
        if (realpath((device + "/driver").c_str(), buf) != nullptr) hw.driver = BaseName(buf);
        if (realpath((device + "/subsystem").c_str(), buf) != nullptr) hw.bus = BaseName(buf);
        const std::string parent = Parent(device);
        if (hw.bus != "serial-base" || parent.size() <= root.size()) break;
        device = parent;
    }

    std::string interfaceDir, usbDir;
    for (std::string dir = device; !dir.empty() && dir.size() > root.size(); dir = Parent(dir)) {
        if (interfaceDir.empty() && Exists(dir + "/bInterfaceNumber")) interfaceDir = dir;
        if (Exists(dir + "/idVendor")) {
            usbDir = dir;
            break;
        }
    }
    if (usbDir.empty()) return hw;
    hw.usb = true;
    hw.vid = ReadAttribute(usbDir + "/idVendor");
    hw.pid = ReadAttribute(usbDir + "/idProduct");
    hw.serial = ReadAttribute(usbDir + "/serial");
    hw.manufacturer = ReadAttribute(usbDir + "/manufacturer");
    hw.product = ReadAttribute(usbDir + "/product");
    hw.usbPath = BaseName(usbDir);
    if (!interfaceDir.empty()) {
        hw.interfaceNumber = ReadAttribute(interfaceDir + "/bInterfaceNumber");
        hw.interfaceName = ReadAttribute(interfaceDir + "/interface");
    }
    return hw;
}

std::string EnvironmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

PortSources DefaultPortSources() {
    // USB adapters (ttyUSB, ttyACM), PC ports (ttyS), and the UARTs of ARM
    // boards: Raspberry Pi (ttyAMA), NVIDIA Jetson (ttyTHS, ttyTCU), NXP
    // i.MX (ttymxc, ttyLP), TI (ttyO), Samsung (ttySAC), Qualcomm (ttyMSM,
    // ttyHS), Amlogic (ttyAML), Xilinx Zynq (ttyPS), STM32 (ttySTM),
    // Rockchip (ttyFIQ), Marvell (ttyMV), MediaTek (ttyMT), remote
    // processors (ttyRPMSG), USB gadget serial (ttyGS) and Bluetooth serial
    // (rfcomm).
    return PortSources{
        EnvironmentOr("QXSERIAL_DEV_DIR", "/dev"),
        EnvironmentOr("QXSERIAL_SYS_DIR", "/sys"),
        {"ttyUSB", "ttyACM", "ttyS",  "ttyAMA", "ttyTHS", "ttyTCU", "ttymxc", "ttyLP",    "ttyO",  "ttySAC", "ttyMSM",
         "ttyHS",  "ttyAML", "ttyPS", "ttySTM", "ttyFIQ", "ttyMV",  "ttyMT",  "ttyRPMSG", "ttyGS", "rfcomm"}};
}

std::vector<PortEntry> FindPorts(const PortSources& sources) {
    // Keyed by the resolved device, so that a stable name and the device it
    // leads to are one port; shown by the device folder's name when it has one.
    std::map<std::string, PortEntry> devices;
    for (const std::string& name : DirectoryEntries(sources.devDir)) {
        if (!InFamily(name, sources.prefixes)) continue;
        const std::string path = sources.devDir + "/" + name;
        PortEntry& entry = devices[Resolve(path)];
        entry.path = path;
        entry.name = name;
    }
    const struct {
        const char* folder;
        std::vector<std::string> PortEntry::*names;
    } kStable[] = {{"/serial/by-id", &PortEntry::byId}, {"/serial/by-path", &PortEntry::byPath}};
    for (const auto& stable : kStable) {
        const std::string dir = sources.devDir + stable.folder;
        for (const std::string& name : DirectoryEntries(dir)) {
            const std::string link = dir + "/" + name;
            const std::string target = Resolve(link);
            PortEntry& entry = devices[target];
            if (entry.path.empty()) {
                entry.path = target;
                entry.name = BaseName(target);
            }
            (entry.*stable.names).push_back(link);
        }
    }

    std::vector<PortEntry> ports;
    for (auto& [device, entry] : devices) {
        entry.error = CheckOpenable(device);
        if (entry.error != 0 && !IsRefusal(entry.error)) continue;
        std::sort(entry.byId.begin(), entry.byId.end());
        std::sort(entry.byPath.begin(), entry.byPath.end());
        entry.hardware = ReadHardware(sources.sysDir, entry.name);
        ports.push_back(entry);
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortEntry& a, const PortEntry& b) { return NaturalLess(a.path, b.path, false); });
    return ports;
}

void CollectPorts(const PortSources& sources, std::vector<PortCandidate>* usable, std::vector<PortRefusal>* refused) {
    usable->clear();
    refused->clear();
    for (const PortEntry& p : FindPorts(sources)) {
        if (p.error != 0) {
            refused->push_back(PortRefusal{p.path, p.error});
            continue;
        }
        std::vector<std::string> aliases = p.byId;
        aliases.insert(aliases.end(), p.byPath.begin(), p.byPath.end());
        usable->push_back(PortCandidate{p.path, aliases});
    }
}

PathCheck CheckPortPath(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return PathCheck{errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kDenied, errno};
    if (!S_ISCHR(st.st_mode)) return PathCheck{PathKind::kNotSerial, ENOTTY};
    const int error = CheckOpenable(path);
    switch (error) {
    case 0:
        return PathCheck{PathKind::kSerialPort, 0};
    case EACCES:
    case EPERM:
        return PathCheck{PathKind::kDenied, error};
    case EBUSY:
    case EWOULDBLOCK:
        return PathCheck{PathKind::kBusy, error};
    case EIO:
    case ENXIO:
    case ENODEV:
        return PathCheck{PathKind::kNoHardware, error};
    case ENOENT:
        return PathCheck{PathKind::kMissing, error};
    default:
        return PathCheck{PathKind::kNotSerial, error};
    }
}

std::string RefusalText(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return "permission denied: run as root or as a member of the dialout group";
    case EBUSY:
    case EWOULDBLOCK:
        return "busy: another program has it open";
    default:
        return std::strerror(error);
    }
}

}  // namespace qxcli
