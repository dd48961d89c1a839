// Finding the serial ports of this machine for `qxserial list`.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "qxserial_cli.h"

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

// The device a path leads to, or the path itself when it cannot be resolved.
std::string Resolve(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return path;
    return buf;
}

// "ttyS2" before "ttyS10": runs of digits compare by value.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            const size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            const std::string va = za == std::string::npos ? "" : na.substr(za);
            const std::string vb = zb == std::string::npos ? "" : nb.substr(zb);
            if (va.size() != vb.size()) return va.size() < vb.size();
            if (va != vb) return va < vb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// An error that means "this port exists but you may not use it now", as
// opposed to "there is no serial hardware behind this name".
bool IsRefusal(int error) { return error == EACCES || error == EPERM || error == EBUSY || error == EWOULDBLOCK; }

}  // namespace

PortSources DefaultPortSources() { return PortSources{"/dev/serial/by-id", "/dev", {"ttyUSB", "ttyACM", "ttyS"}}; }

void CollectPorts(const PortSources& sources, std::vector<PortCandidate>* usable, std::vector<PortRefusal>* refused) {
    // Keyed by the resolved device, so that a stable name and the device it
    // leads to are one port; shown by the device folder's name when it has one.
    struct Found {
        std::string path;
        std::vector<std::string> aliases;
    };
    std::map<std::string, Found> devices;
    for (const std::string& name : DirectoryEntries(sources.devDir)) {
        for (const std::string& prefix : sources.prefixes) {
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
                const std::string path = sources.devDir + "/" + name;
                devices[Resolve(path)].path = path;
                break;
            }
        }
    }
    if (!sources.byIdDir.empty()) {
        for (const std::string& name : DirectoryEntries(sources.byIdDir)) {
            const std::string link = sources.byIdDir + "/" + name;
            const std::string target = Resolve(link);
            Found& found = devices[target];
            if (found.path.empty()) found.path = target;
            found.aliases.push_back(link);
        }
    }

    usable->clear();
    refused->clear();
    for (auto& [device, found] : devices) {
        const int error = CheckOpenable(device);
        if (error == 0) {
            std::sort(found.aliases.begin(), found.aliases.end());
            usable->push_back(PortCandidate{found.path, found.aliases});
        } else if (IsRefusal(error)) {
            refused->push_back(PortRefusal{found.path, error});
        }
    }
    std::sort(usable->begin(), usable->end(),
              [](const PortCandidate& a, const PortCandidate& b) { return NaturalLess(a.path, b.path); });
    std::sort(refused->begin(), refused->end(),
              [](const PortRefusal& a, const PortRefusal& b) { return NaturalLess(a.path, b.path); });
}

}  // namespace qxcli
