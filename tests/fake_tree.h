// A fake root with dev/ and sys/ folders for the companion's listing, and
// pseudo-terminals whose masters it holds (nothing answers on them unless
// the caller makes something do so). POSIX only.
#ifndef QX_TESTS_FAKE_TREE_H
#define QX_TESTS_FAKE_TREE_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qxtest {

class FakeTree {
public:
    FakeTree() {
        char dir[] = "/tmp/qxwatch-XXXXXX";
        if (mkdtemp(dir) != nullptr) m_root = dir;
    }
    ~FakeTree() {
        for (int fd : m_masters) close(fd);
        std::error_code ignored;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
    }
    FakeTree(const FakeTree&) = delete;
    FakeTree& operator=(const FakeTree&) = delete;

    bool Made() const { return !m_root.empty(); }
    const std::string& Root() const { return m_root; }
    std::string Dev() const { return m_root + "/dev"; }
    std::string Sys() const { return m_root + "/sys"; }

    // A new pseudo-terminal's slave path ("" when none can be had); *master,
    // when given, is written with its master, which the tree closes.
    std::string Pty(int* master = nullptr) {
        const int fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd < 0) return "";
        m_masters.push_back(fd);
        char name[128];
        if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) return "";
        if (master != nullptr) *master = fd;
        return name;
    }
    // A symbolic link at rel (under the root) to target; false when it
    // could not be made.
    bool Link(const std::string& rel, const std::string& target) {
        const std::string path = m_root + "/" + rel;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        return symlink(target.c_str(), path.c_str()) == 0;
    }
    bool File(const std::string& rel, const std::string& text) {
        const std::string path = m_root + "/" + rel;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) return false;
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }
    void Dir(const std::string& rel) {
        std::error_code ignored;
        std::filesystem::create_directories(m_root + "/" + rel, ignored);
    }
    void Remove(const std::string& rel) {
        std::error_code ignored;
        std::filesystem::remove_all(m_root + "/" + rel, ignored);
    }
    // sysfs of a USB serial adapter (ftdi_sio under interface 0) for a port
    // named name, plugged in at usbPath ("1-1.2").
    bool UsbSerialPort(const std::string& name, const std::string& usbPath, const std::string& serial) {
        const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/" + usbPath;
        bool ok = File(usb + "/idVendor", "0403\n") && File(usb + "/idProduct", "6001\n") &&
                  File(usb + "/serial", serial + "\n") && File(usb + "/manufacturer", "FTDI\n") &&
                  File(usb + "/product", "FT232R USB UART\n");
        const std::string intf = usb + "/" + usbPath + ":1.0";
        ok = ok && File(intf + "/bInterfaceNumber", "00\n") && File(intf + "/interface", "Camera link\n");
        Dir("sys/bus/usb-serial/drivers/ftdi_sio");
        const std::string device = intf + "/" + name;
        Dir(device + "/tty/" + name);
        const std::string up = Up(device);
        ok = ok && Link(device + "/driver", up + "bus/usb-serial/drivers/ftdi_sio");
        ok = ok && Link(device + "/subsystem", up + "bus/usb-serial");
        ok = ok && Link("sys/class/tty/" + name, "../../" + device.substr(4) + "/tty/" + name);
        ok = ok && Link(device + "/tty/" + name + "/device", "../..");
        return ok && File(device + "/latency_timer", "16\n");
    }

private:
    static std::string Up(const std::string& rel) {
        std::string up;
        for (char c : rel.substr(4))
            if (c == '/') up += "../";
        return up + "../";
    }

    std::string m_root;
    std::vector<int> m_masters;
};

}  // namespace qxtest

#endif  // QX_TESTS_FAKE_TREE_H
