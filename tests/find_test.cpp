// Tests of QxSerialFind through its C interface, on the real parts: the
// listing against a fake /dev and sysfs tree of real pseudo-terminals and
// symbolic links, the check of real paths, and the scan against virtual
// cameras on pseudo-terminals (qxserial-sim at two rates), terminals with
// nothing behind them and ports that do not exist.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialFind.h"
#include "sim_program.h"

namespace {

// A fake root with dev/ and sys/ folders, and pseudo-terminals whose
// masters the test holds (nothing answers on them).
class FakeTree : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal. Each test gets a root of its own, so nothing one test leaves in its
    // tree can show up in another's listing.
    void SetUp() override {
        char dir[] = "/tmp/qxfind-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_root = dir;
    }
    // remove_all deletes symbolic links without following them, so the links to real terminals go
    // while the terminals stay. The error_code overload keeps a failed removal from throwing out
    // of the teardown.
    void TearDown() override {
        for (int fd : m_masters) close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    // Returns the path of the slave side, or an empty string on failure, which callers must test
    // before linking to it. The slave is usable only while its master is open, so the master stays
    // in m_masters until TearDown.
    std::string Pty() {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
        // Stored before the name is asked for, so TearDown closes the master even if ptsname_r
        // fails.
        m_masters.push_back(master);
        char name[128];
        if (ptsname_r(master, name, sizeof name) != 0) return "";
        return name;
    }
    // rel is taken from the fake root, but target is stored as written: a relative target is
    // resolved from the folder that holds the link. The target need not exist, which the listing
    // test uses for a dangling port. The returned full path is what that test expects back as an
    // alias.
    std::string Link(const std::string& rel, const std::string& target) {
        const std::string path = m_root + "/" + rel;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        return path;
    }
    // The assertion on the descriptor returns from this helper only; the test that called it goes
    // on, already marked as failed.
    void File(const std::string& rel, const std::string& text) {
        const std::string path = m_root + "/" + rel;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    void Dir(const std::string& rel) {
        std::error_code ignored;
        std::filesystem::create_directories(m_root + "/" + rel, ignored);
    }
    // sysfs of a USB serial adapter (usb-serial driver under interface 0).
    void UsbSerialPort(const std::string& name, const std::string& usbPath, const std::string& serial) {
        // With usbPath "1-1.2" the device folder ends in usb1/1-1.2 and its interface folder in
        // 1-1.2/1-1.2:1.0. The vendor, product and serial files sit on the device, the interface
        // files one level below it, and the port below that, so a reader starting from the port
        // has to climb to collect them all.
        const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/" + usbPath;
        File(usb + "/idVendor", "0403\n");
        File(usb + "/idProduct", "6001\n");
        File(usb + "/serial", serial + "\n");
        File(usb + "/manufacturer", "FTDI\n");
        File(usb + "/product", "FT232R USB UART\n");
        const std::string intf = usb + "/" + usbPath + ":1.0";
        File(intf + "/bInterfaceNumber", "00\n");
        File(intf + "/interface", "Camera link\n");
        Dir("sys/bus/usb-serial/drivers/ftdi_sio");
        const std::string device = intf + "/" + name;
        Dir(device + "/tty/" + name);
        const std::string up = Up(device);
        // The listing test expects the last part of this target, ftdi_sio, as the driver, and the
        // last part of the subsystem target, usb-serial, as the bus.
        Link(device + "/driver", up + "bus/usb-serial/drivers/ftdi_sio");
        Link(device + "/subsystem", up + "bus/usb-serial");
        // substr(4) drops "sys/" and the two steps up lead from sys/class/tty to sys, so the link
        // reads ../../devices/... and stays inside the fake tree wherever the root is.
        Link("sys/class/tty/" + name, "../../" + device.substr(4) + "/tty/" + name);
        // Resolved from device/tty/<name>, the two steps up end at the device folder, which holds
        // the driver link and the latency timer.
        Link(device + "/tty/" + name + "/device", "../..");
        // The files end in a newline as in real sysfs, while the expected texts have none: "16\n"
        // must be listed as "16".
        File(device + "/latency_timer", "16\n");
    }
    // sysfs of an on-board UART: a platform device bound to driver.
    void PlatformPort(const std::string& name, const std::string& address, const std::string& driver) {
        // There is no USB folder anywhere above this device, so the listing has to leave each USB
        // field empty and report the port as not USB.
        const std::string device = "sys/devices/platform/soc/" + address;
        Dir(device + "/tty/" + name);
        Dir("sys/bus/platform/drivers/" + driver);
        Link(device + "/driver", Up(device) + "bus/platform/drivers/" + driver);
        Link(device + "/subsystem", Up(device) + "bus/platform");
        Link("sys/class/tty/" + name, "../../" + device.substr(4) + "/tty/" + name);
        Link(device + "/tty/" + name + "/device", "../..");
    }
    // Gives the steps from a folder under sys/ back to sys/ itself: one for each slash left after
    // "sys/" is cut off, and one more for the first folder. For sys/devices/platform/soc/x three
    // slashes are left, so the result is four times "../". rel must begin with "sys/".
    static std::string Up(const std::string& rel) {
        std::string up;
        for (char c : rel.substr(4))
            if (c == '/') up += "../";
        return up + "../";
    }
    std::string Dev() const { return m_root + "/dev"; }
    std::string Sys() const { return m_root + "/sys"; }

    std::string m_root;
    // The newest master is last; the echo test takes back() right after Pty() to get the other end
    // of its port.
    std::vector<int> m_masters;
};

// A null pointer becomes "<null>", because building a std::string from null is undefined and
// because a refused getter must not look like a field that is present but empty.
std::string Text(const QX_FIND_PORT_LIST* list, uint32_t i, uint32_t field) {
    const char* t = QX_FIND_GetPortText(list, i, field);
    return t == nullptr ? "<null>" : t;
}

std::vector<std::string> Aliases(const QX_FIND_PORT_LIST* list, uint32_t i, uint32_t kind) {
    std::vector<std::string> out;
    for (uint32_t j = 0; j < QX_FIND_GetPortAliasCount(list, i, kind); ++j)
        out.push_back(QX_FIND_GetPortAlias(list, i, kind, j));
    return out;
}

// Frees the list on every way out of a test, including the early return of a failed ASSERT. If the
// listing failed the pointer is still null, which QX_FIND_FreePortList accepts. Don't copy a
// guard: both copies would free the same list.
struct ListGuard {
    QX_FIND_PORT_LIST* list = nullptr;
    ~ListGuard() { QX_FIND_FreePortList(list); }
};

// ================================================================ version and status texts

TEST(FindVersion, TheLoadedLibraryIsTheHeadersVersion) {
    // The function answers from the library that was loaded, the constant from the header compiled
    // in, so a mismatch of the two shows here. The major number sits in the bits from 24 up and
    // the minor in bits 16 to 23.
    EXPECT_EQ(QX_FIND_GetVersion(), QX_FIND_VERSION);
    EXPECT_EQ(QX_FIND_VERSION >> 24, static_cast<uint32_t>(QX_FIND_VERSION_MAJOR));
    EXPECT_EQ((QX_FIND_VERSION >> 16) & 0xFF, static_cast<uint32_t>(QX_FIND_VERSION_MINOR));
}

TEST(FindStatus, EveryRowOfTheTableIsToldInOrder) {
    struct Row {
        QX_SERIAL_STATUS code;
        std::string name, meaning;
    };
// Expands the header's own table into the expected rows, with #name turning each identifier into
// its text. A status added to the header is therefore tested without a change here, and the
// library must keep the header's order.
#define QX_TEST_ROW(name, value, meaning) {value, #name, meaning},
    const Row header[] = {QX_SERIAL_STATUS_TABLE(QX_TEST_ROW)};
#undef QX_TEST_ROW
    const uint32_t rows = sizeof header / sizeof header[0];
    for (uint32_t i = 0; i < rows; ++i) {
        // A start value that differs from the expected codes shows that the call really wrote its
        // output.
        QX_SERIAL_STATUS code = 0x12345678u;
        const char* name = nullptr;
        const char* meaning = nullptr;
        ASSERT_EQ(QX_FIND_GetStatusEntry(i, &code, &name, &meaning), QX_SERIAL_OK) << i;
        EXPECT_EQ(code, header[i].code);
        EXPECT_EQ(std::string(name), header[i].name);
        EXPECT_EQ(std::string(meaning), header[i].meaning);
        // Looking a code up must give the same texts as walking the table, so two rows cannot
        // share a code under different names.
        EXPECT_STREQ(QX_FIND_StatusName(code), name);
        EXPECT_STREQ(QX_FIND_StatusMeaning(code), meaning);
    }
    // Past the last row nothing is written; NULL outputs are fine.
    QX_SERIAL_STATUS code = 7;
    EXPECT_EQ(QX_FIND_GetStatusEntry(rows, &code, nullptr, nullptr), QX_SERIAL_E_INVALID_PARAM);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(QX_FIND_GetStatusEntry(0, nullptr, nullptr, nullptr), QX_SERIAL_OK);
    // A port error, and a value with the top bit that is no code, have no name.
    for (QX_SERIAL_STATUS other : {2u, 16u, 0x80000001u, 0x80000005u, 0xFFFFFFFFu}) {
        EXPECT_EQ(QX_FIND_StatusName(other), nullptr) << other;
        EXPECT_EQ(QX_FIND_StatusMeaning(other), nullptr) << other;
    }
}

// ================================================================ the listing

TEST_F(FakeTree, ListsThePortsWithTheirHardwareAndStableNames) {
    // Names under dev/ are only links to these terminals. The listing must report the link's path,
    // not the /dev/pts path it leads to.
    const std::string usb = Pty(), ama = Pty(), bare = Pty(), other = Pty();
    if (usb.empty() || ama.empty() || bare.empty() || other.empty()) GTEST_SKIP() << "no pseudo-terminal can be had";
    Link("dev/ttyUSB0", usb);
    Link("dev/ttyAMA0", ama);
    Link("dev/ttyS10", bare);
    Link("dev/ttyS9", other);
    Link("dev/video0", other);                     // not a serial family
    File("dev/ttyUSB1", "");                       // opens, but is no terminal
    Link("dev/ttyACM0", m_root + "/dev/missing");  // leads nowhere
    UsbSerialPort("ttyUSB0", "1-1.2", "A50285BI");
    PlatformPort("ttyAMA0", "fe201000.serial", "uart-pl011");
    const std::string byId = Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    const std::string byPath = Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0", "../../ttyUSB0");

    ListGuard g;
    ASSERT_EQ(QX_FIND_ListPorts(Dev().c_str(), Sys().c_str(), &g.list), QX_SERIAL_OK);
    // Seven candidate names were made under dev/: the wrong family, the plain file and the
    // dangling link drop out, and four remain.
    ASSERT_EQ(QX_FIND_GetPortCount(g.list), 4u);
    const std::string dev = Dev() + "/";
    // Rows stand in the order the list must have: by name, with the trailing number compared as a
    // number. The two ttyS ports have no sysfs entry, so they must be listed with empty bus and
    // driver instead of being left out.
    const struct {
        std::string path, name, bus, driver;
        bool usb;
        std::string vid, pid, serial, manufacturer, product, interface, interfaceName, usbPath, latency;
    } rows[] = {
        {dev + "ttyAMA0", "ttyAMA0", "platform", "uart-pl011", false, "", "", "", "", "", "", "", "", ""},
        {dev + "ttyS9", "ttyS9", "", "", false, "", "", "", "", "", "", "", "", ""},  // 9 before 10
        {dev + "ttyS10", "ttyS10", "", "", false, "", "", "", "", "", "", "", "", ""},
        {dev + "ttyUSB0", "ttyUSB0", "usb-serial", "ftdi_sio", true, "0403", "6001", "A50285BI", "FTDI",
         "FT232R USB UART", "00", "Camera link", "1-1.2", "16"},
    };
    for (uint32_t i = 0; i < 4; ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.path);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_PATH), row.path);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_NAME), row.name);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_DESCRIPTION), "");
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_BUS), row.bus);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_DRIVER), row.driver);
        EXPECT_EQ(QX_FIND_IsUsbPort(g.list, i), row.usb ? 1u : 0u);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_USB_VID), row.vid);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_USB_PID), row.pid);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_USB_SERIAL), row.serial);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_USB_MANUFACTURER), row.manufacturer);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_USB_PRODUCT), row.product);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_USB_INTERFACE), row.interface);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_USB_INTERFACE_NAME), row.interfaceName);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_USB_PATH), row.usbPath);
        EXPECT_EQ(Text(g.list, i, QX_FIND_PORT_LATENCY_TIMER), row.latency);
        EXPECT_EQ(QX_FIND_GetPortState(g.list, i), static_cast<uint32_t>(QX_FIND_STATE_USABLE));
        EXPECT_EQ(QX_FIND_GetPortError(g.list, i), 0);
        // Both links under dev/serial lead to ttyUSB0 alone, so any alias on another port means
        // that a link was resolved wrongly.
        const bool hasAliases = row.name == "ttyUSB0";
        EXPECT_EQ(Aliases(g.list, i, QX_FIND_ALIAS_BY_ID),
                  hasAliases ? std::vector<std::string>{byId} : std::vector<std::string>{});
        EXPECT_EQ(Aliases(g.list, i, QX_FIND_ALIAS_BY_PATH),
                  hasAliases ? std::vector<std::string>{byPath} : std::vector<std::string>{});
    }
}

TEST_F(FakeTree, GettersRefuseWhatIsNotThere) {
    const std::string pty = Pty();
    if (pty.empty()) GTEST_SKIP() << "no pseudo-terminal can be had";
    Link("dev/ttyUSB0", pty);
    ListGuard g;
    ASSERT_EQ(QX_FIND_ListPorts(Dev().c_str(), Sys().c_str(), &g.list), QX_SERIAL_OK);
    ASSERT_EQ(QX_FIND_GetPortCount(g.list), 1u);
    // In turn: no list, an index one past the only port, a field one past the last, and the
    // largest index, which would slip through a check that adds one and wraps to 0.
    const struct {
        const QX_FIND_PORT_LIST* list;
        uint32_t index, field;
    } bad[] = {{nullptr, 0, QX_FIND_PORT_PATH},
               {g.list, 1, QX_FIND_PORT_PATH},
               {g.list, 0, QX_FIND_PORT_LATENCY_TIMER + 1},
               {g.list, 0xFFFFFFFFu, 0}};
    for (const auto& b : bad) {
        EXPECT_EQ(QX_FIND_GetPortText(b.list, b.index, b.field), nullptr) << b.index << " " << b.field;
        // This row's index is valid and only its field is wrong; the calls below take no text
        // field and would rightly answer for the real port.
        if (b.field > QX_FIND_PORT_LATENCY_TIMER) continue;
        EXPECT_EQ(QX_FIND_IsUsbPort(b.list, b.index), 0u);
        // An index that is not there reads as DENIED with error 0, so a caller that forgets the
        // bounds check does not take it for a usable port.
        EXPECT_EQ(QX_FIND_GetPortState(b.list, b.index), static_cast<uint32_t>(QX_FIND_STATE_DENIED));
        EXPECT_EQ(QX_FIND_GetPortError(b.list, b.index), 0);
        EXPECT_EQ(QX_FIND_GetPortAliasCount(b.list, b.index, QX_FIND_ALIAS_BY_ID), 0u);
        EXPECT_EQ(QX_FIND_GetPortAlias(b.list, b.index, QX_FIND_ALIAS_BY_ID, 0), nullptr);
    }
    EXPECT_EQ(QX_FIND_GetPortAliasCount(g.list, 0, 2), 0u);
    EXPECT_EQ(QX_FIND_GetPortAlias(g.list, 0, QX_FIND_ALIAS_BY_PATH, 0), nullptr);
    EXPECT_EQ(QX_FIND_GetPortCount(nullptr), 0u);
    EXPECT_EQ(QX_FIND_ListPorts(Dev().c_str(), Sys().c_str(), nullptr), QX_SERIAL_E_INVALID_PARAM);
    QX_FIND_FreePortList(nullptr);

    // A folder with no port gives an empty list, not a failure.
    ListGuard empty;
    // The folder does not exist at all, and still a list object comes back that has to be freed.
    ASSERT_EQ(QX_FIND_ListPorts((m_root + "/nothing").c_str(), Sys().c_str(), &empty.list), QX_SERIAL_OK);
    ASSERT_NE(empty.list, nullptr);
    EXPECT_EQ(QX_FIND_GetPortCount(empty.list), 0u);
}

TEST_F(FakeTree, TheEnvironmentNamesTheFoldersWhenTheCallerDoesNot) {
    const std::string pty = Pty();
    if (pty.empty()) GTEST_SKIP() << "no pseudo-terminal can be had";
    Link("dev/ttyACM3", pty);
    // Only the device folder is redirected. The sysfs folder is left to the library's default, so
    // the test checks the path and no hardware field.
    setenv("QXSERIAL_DEV_DIR", Dev().c_str(), 1);
    ListGuard g;
    const QX_SERIAL_STATUS status = QX_FIND_ListPorts(nullptr, nullptr, &g.list);
    // The variable belongs to the whole process. It is removed before the first ASSERT, since a
    // failed one returns at once and would leave later tests pointed at this tree.
    unsetenv("QXSERIAL_DEV_DIR");
    ASSERT_EQ(status, QX_SERIAL_OK);
    ASSERT_EQ(QX_FIND_GetPortCount(g.list), 1u);
    EXPECT_EQ(Text(g.list, 0, QX_FIND_PORT_PATH), Dev() + "/ttyACM3");
}

TEST_F(FakeTree, APortAnotherProgramHoldsIsListedBusyWithItsErrorNumber) {
    const std::string pty = Pty();
    if (pty.empty()) GTEST_SKIP() << "no pseudo-terminal can be had";
    Link("dev/ttyUSB7", pty);
    // The exclusive lock every opener of this library takes stops root too.
    const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ListGuard held;
    ASSERT_EQ(QX_FIND_ListPorts(Dev().c_str(), Sys().c_str(), &held.list), QX_SERIAL_OK);
    ASSERT_EQ(QX_FIND_GetPortCount(held.list), 1u);
    EXPECT_EQ(QX_FIND_GetPortState(held.list, 0), static_cast<uint32_t>(QX_FIND_STATE_BUSY));
    // EWOULDBLOCK is what flock reports when LOCK_NB meets a held lock. The listing passes it on,
    // and the check of the single name below must agree with it in both state and number.
    EXPECT_EQ(QX_FIND_GetPortError(held.list, 0), EWOULDBLOCK);
    uint32_t kind = 99;
    int32_t error = 0;
    ASSERT_EQ(QX_FIND_CheckPort(pty.c_str(), &kind, &error), QX_SERIAL_OK);
    EXPECT_EQ(kind, static_cast<uint32_t>(QX_FIND_KIND_BUSY));
    EXPECT_EQ(error, EWOULDBLOCK);
    // Closing the only descriptor drops the lock, so this has to come before the second listing,
    // which expects the port to be usable again.
    close(fd);

    ListGuard released;
    ASSERT_EQ(QX_FIND_ListPorts(Dev().c_str(), Sys().c_str(), &released.list), QX_SERIAL_OK);
    ASSERT_EQ(QX_FIND_GetPortCount(released.list), 1u);
    EXPECT_EQ(QX_FIND_GetPortState(released.list, 0), static_cast<uint32_t>(QX_FIND_STATE_USABLE));
}

// ================================================================ the check of one name

TEST_F(FakeTree, EachNameIsToldByWhatItIs) {
    const std::string pty = Pty();
    if (pty.empty()) GTEST_SKIP() << "no pseudo-terminal can be had";
    File("dev/plain", "");
    // Nothing listens on this port of the loopback: the listener is closed
    // before the check.
    const struct {
        std::string name;
        uint32_t kind;
        int32_t error;
    } rows[] = {
        {pty, QX_FIND_KIND_USABLE, 0},
        {m_root + "/dev/nothing", QX_FIND_KIND_MISSING, ENOENT},
        {"/dev/null", QX_FIND_KIND_NOT_SERIAL, ENOTTY},
        {m_root + "/dev/plain", QX_FIND_KIND_NOT_SERIAL, ENOTTY},
        {m_root + "/dev", QX_FIND_KIND_NOT_SERIAL, ENOTTY},
        {"sim:find_check?serial=QXCHECK", QX_FIND_KIND_USABLE, 0},
        {"tcp://127.0.0.1:1", QX_FIND_KIND_UNREACHABLE, ECONNREFUSED},
        {"rfc2217://127.0.0.1:1", QX_FIND_KIND_UNREACHABLE, ECONNREFUSED},
    };
    for (const auto& row : rows) {
        // Neither start value is a valid answer here, so a success that leaves the error unwritten
        // fails the test: a usable port must set it to 0.
        uint32_t kind = 99;
        int32_t error = -1;
        ASSERT_EQ(QX_FIND_CheckPort(row.name.c_str(), &kind, &error), QX_SERIAL_OK) << row.name;
        EXPECT_EQ(kind, row.kind) << row.name;
        EXPECT_EQ(error, row.error) << row.name;
    }
    uint32_t kind = 0;
    // The name and the kind are required, and an empty name counts as none. The error output is
    // optional, as the last call shows.
    EXPECT_EQ(QX_FIND_CheckPort(nullptr, &kind, nullptr), QX_SERIAL_E_INVALID_PARAM);
    EXPECT_EQ(QX_FIND_CheckPort("", &kind, nullptr), QX_SERIAL_E_INVALID_PARAM);
    EXPECT_EQ(QX_FIND_CheckPort(pty.c_str(), nullptr, nullptr), QX_SERIAL_E_INVALID_PARAM);
    EXPECT_EQ(QX_FIND_CheckPort(pty.c_str(), &kind, nullptr), QX_SERIAL_OK);
}

// ================================================================ the scan

// Everything a scan delivered, in order, with the thread it came on.
struct Recorded {
    uint32_t kind;
    uint32_t index;
    int32_t baud;
    QX_SERIAL_STATUS status;
    std::string port;
    std::string serial;  // a camera's
    std::thread::id thread;
};
struct Recorder {
    std::vector<Recorded> events;
    size_t stopAfterCameras = 0;  // 0: never stop
    size_t cameras = 0;
};

// Keeps each event and returns 1 to stop the scan, 0 to go on. It takes no lock: that holds only
// because events come on the thread that called the scan, which the scan test checks.
uint32_t QX_FIND_CALL Record(const QX_FIND_SCAN_EVENT* e, void* user) {
    Recorder* r = static_cast<Recorder*>(user);
    Recorded x{e->nKind, e->nPortIndex, e->nBaudrate, e->nStatus, e->pszPort, "", std::this_thread::get_id()};
    // Events without a device leave the serial empty, and the scan test compares against that for
    // ports with no camera.
    if (e->pstDevice != nullptr) x.serial = e->pstDevice->DeviceSerialNumber;
    r->events.push_back(x);
    if (e->nKind == QX_FIND_EVENT_CAMERA) ++r->cameras;
    // With a limit of 1 the first camera event already returns 1; a limit of 0 makes the condition
    // false at any count.
    return r->stopAfterCameras != 0 && r->cameras >= r->stopAfterCameras ? 1u : 0u;
}

#ifdef QX_SIM_PROGRAM
#define QX_SIM_PROGRAM_PATH QX_SIM_PROGRAM
#else
#define QX_SIM_PROGRAM_PATH ""
#endif

// A virtual camera on a pseudo-terminal (qxserial-sim).
struct SimCamera {
    qxtest::SimProgram sim{QX_SIM_PROGRAM_PATH};
    std::string error;
    // A constructor cannot return a result, so the outcome of Start is kept in error. Each test
    // has to compare it with an empty text before using the camera.
    explicit SimCamera(const std::vector<std::string>& args) { error = sim.Start(args); }
};

// This has to be a macro, because GTEST_SKIP returns from the function it stands in and would only
// leave a helper. The do/while makes it a single statement.
#define REQUIRE_SIM()                                                                 \
    do {                                                                              \
        const std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM_PATH); \
        if (!why.empty()) GTEST_SKIP() << why;                                        \
    } while (0)

TEST_F(FakeTree, ScanFindsCamerasAtTheirRatesAndTellsThePortsWithout) {
    REQUIRE_SIM();
    // One camera listens at the last of the default rates and one at the first, so the scan has to
    // both walk the whole list and stop early.
    SimCamera slow({"--serial", "QXSLOW", "--baud", "9600"});
    SimCamera fast({"--serial", "QXFAST", "--baud", "115200"});
    ASSERT_EQ(slow.error, "");
    ASSERT_EQ(fast.error, "");
    const std::string silent1 = Pty(), silent2 = Pty();
    ASSERT_FALSE(silent1.empty());
    ASSERT_FALSE(silent2.empty());
    // The position in this list is the port index each event carries. Cameras, silent terminals, a
    // missing path and a simulated port are mixed so that a confused index shows up.
    const std::vector<std::string> names = {slow.sim.SlavePath(),    silent1,
                                            fast.sim.SlavePath(),    silent2,
                                            m_root + "/dev/ttyUSB9", "sim:find_scan?serial=QXSIM&baud=57600"};
    // These pointers lead into the strings of names, which must stay unchanged until the scan has
    // returned.
    std::vector<const char*> ports;
    for (const std::string& n : names) ports.push_back(n.c_str());

    Recorder rec;
    // No rates with a count of 0 asks for the default rates, listed next.
    ASSERT_EQ(QX_FIND_Scan(ports.data(), static_cast<uint32_t>(ports.size()), nullptr, 0, Record, &rec), QX_SERIAL_OK);

    // Each port: TRYING events at the rates in order, then one final event.
    const int32_t kRates[] = {115200, 57600, 38400, 19200, 9600};
    // The rate of a final event is the last one tried. A silent port goes through all five and
    // ends at 9600 with NO_RESPONSE; a path that cannot be opened ends after its first try at
    // 115200 with the errno as status; the simulated camera at 57600 is found on the second.
    const struct {
        uint32_t kind;
        int32_t baud;
        QX_SERIAL_STATUS status;
        const char* serial;
        size_t tried;  // how many rates were asked
    } want[] = {
        {QX_FIND_EVENT_CAMERA, 9600, QX_SERIAL_OK, "QXSLOW", 5},
        {QX_FIND_EVENT_NO_CAMERA, 9600, QX_SERIAL_E_NO_RESPONSE, "", 5},
        {QX_FIND_EVENT_CAMERA, 115200, QX_SERIAL_OK, "QXFAST", 1},
        {QX_FIND_EVENT_NO_CAMERA, 9600, QX_SERIAL_E_NO_RESPONSE, "", 5},
        {QX_FIND_EVENT_NO_CAMERA, 115200, static_cast<QX_SERIAL_STATUS>(ENOENT), "", 1},
        {QX_FIND_EVENT_CAMERA, 57600, QX_SERIAL_OK, "QXSIM", 2},
    };
    for (uint32_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::vector<int32_t> tried;
        std::vector<Recorded> finals;
        // Events of different ports may be mixed, so the order is checked within one port only.
        for (const Recorded& e : rec.events) {
            if (e.index != i) continue;
            EXPECT_EQ(e.port, names[i]);
            EXPECT_EQ(e.thread, std::this_thread::get_id()) << "events come on the caller's thread";
            if (e.kind == QX_FIND_EVENT_TRYING) {
                EXPECT_TRUE(finals.empty()) << "a rate tried after the port's end";
                tried.push_back(e.baud);
            } else {
                finals.push_back(e);
            }
        }
        // The rates tried must be the first entries of the default list: a count of 2 stands for
        // 115200, 57600.
        EXPECT_EQ(tried, std::vector<int32_t>(kRates, kRates + want[i].tried));
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].kind, want[i].kind);
        EXPECT_EQ(finals[0].baud, want[i].baud);
        EXPECT_EQ(finals[0].status, want[i].status);
        EXPECT_EQ(finals[0].serial, want[i].serial);
    }
}

// A port that only echoes (a loopback plug, a cable whose far end is a
// terminal) is no camera: its echo is no answer, and the probe is not run on
// it at any rate (each probe would cost a whole read budget).
TEST_F(FakeTree, APortThatOnlyEchoesIsNoCameraAndIsNotProbed) {
    const std::string echoing = Pty();
    ASSERT_FALSE(echoing.empty());
    const int master = m_masters.back();
    // Shared between the test's thread and the echo thread, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> commands{0};
    std::thread echo([&] {
        while (!stop) {
            // The 20 ms limit lets the loop look at stop regularly even when nothing arrives, so
            // the join below cannot hang on a quiet port.
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) {
                // Between the scan's opens nobody holds the slave: the
                // master hangs up until the next open.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            char buf[256];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) continue;
            std::string echoed;
            for (ssize_t i = 0; i < n; ++i) {
                echoed += buf[i];
                // Commands are counted by their carriage returns and not by reads, as one read can
                // bring a part of a command or several. The added line feed makes the echo look
                // like that of a terminal.
                if (buf[i] == '\r') {
                    echoed += '\n';
                    ++commands;
                }
            }
            if (write(master, echoed.data(), echoed.size()) < 0) break;
        }
    });
    const char* ports[] = {echoing.c_str()};
    Recorder rec;
    // EXPECT and not ASSERT: an early return here would destroy a thread that was not joined,
    // which ends the whole program. The thread must be stopped and joined before anything below
    // can leave the test.
    EXPECT_EQ(QX_FIND_Scan(ports, 1, nullptr, 0, Record, &rec), QX_SERIAL_OK);
    stop = true;
    echo.join();
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.back().kind, QX_FIND_EVENT_NO_CAMERA);
    EXPECT_EQ(rec.events.back().status, QX_SERIAL_E_NO_RESPONSE);
    // One quick read at each of the five rates, and no probe's read after it.
    EXPECT_EQ(commands.load(), 5);
}

TEST_F(FakeTree, ACameraIsReportedBeforeTheSilentPortsEnd) {
    REQUIRE_SIM();
    SimCamera cam({"--serial", "QXFIRST"});
    ASSERT_EQ(cam.error, "");
    std::vector<std::string> names;
    // The camera goes last, at index 4, so list order cannot explain its being first. A scan that
    // took the ports one after another would end port 0 first and fail.
    for (int i = 0; i < 4; ++i) names.push_back(Pty());
    names.push_back(cam.sim.SlavePath());
    std::vector<const char*> ports;
    for (const std::string& n : names) {
        ASSERT_FALSE(n.empty());
        ports.push_back(n.c_str());
    }
    Recorder rec;
    ASSERT_EQ(QX_FIND_Scan(ports.data(), static_cast<uint32_t>(ports.size()), nullptr, 0, Record, &rec), QX_SERIAL_OK);
    // The camera answers at the first rate; each silent port is asked at
    // all five: the camera's event comes before any silent port has ended.
    std::vector<uint32_t> finals;
    for (const Recorded& e : rec.events)
        if (e.kind != QX_FIND_EVENT_TRYING) finals.push_back(e.index);
    ASSERT_EQ(finals.size(), 5u);
    EXPECT_EQ(finals.front(), 4u);
}

TEST_F(FakeTree, TheCallbackStopsTheScan) {
    REQUIRE_SIM();
    SimCamera cam({"--serial", "QXSTOP"});
    ASSERT_EQ(cam.error, "");
    const std::string silent = Pty();
    ASSERT_FALSE(silent.empty());
    const char* ports[] = {"sim:find_stop?serial=QXSTOP1", cam.sim.SlavePath().c_str(), silent.c_str()};
    Recorder rec;
    // Two of the three ports have a camera, and whichever is reported first stops the scan. The
    // test leaves open which one that is.
    rec.stopAfterCameras = 1;
    // A stop asked for by the callback is a normal end, so the status is still OK.
    ASSERT_EQ(QX_FIND_Scan(ports, 3, nullptr, 0, Record, &rec), QX_SERIAL_OK);
    ASSERT_FALSE(rec.events.empty());
    // Nothing is delivered after the callback said stop.
    EXPECT_EQ(rec.events.back().kind, static_cast<uint32_t>(QX_FIND_EVENT_CAMERA));
    EXPECT_EQ(rec.cameras, 1u);
}

TEST_F(FakeTree, TheRatesGivenAreTheOnesAsked) {
    REQUIRE_SIM();
    SimCamera cam({"--serial", "QXRATE", "--baud", "19200"});
    ASSERT_EQ(cam.error, "");
    const char* ports[] = {cam.sim.SlavePath().c_str()};
    // Given rates are asked in the caller's order, not from fast to slow: 9600 comes first here.
    // Neither is the camera's 19200, so the events are two tries and one NO_CAMERA.
    const int32_t wrong[] = {9600, 115200};
    Recorder none;
    ASSERT_EQ(QX_FIND_Scan(ports, 1, wrong, 2, Record, &none), QX_SERIAL_OK);
    ASSERT_EQ(none.events.size(), 3u);
    EXPECT_EQ(none.events[0].baud, 9600);
    EXPECT_EQ(none.events[1].baud, 115200);
    EXPECT_EQ(none.events[2].kind, static_cast<uint32_t>(QX_FIND_EVENT_NO_CAMERA));

    const int32_t right[] = {19200};
    Recorder one;
    // The same port is scanned again, so the first scan must have let go of it. One rate gives one
    // try and then the camera, two events in all.
    ASSERT_EQ(QX_FIND_Scan(ports, 1, right, 1, Record, &one), QX_SERIAL_OK);
    ASSERT_EQ(one.events.size(), 2u);
    EXPECT_EQ(one.events[1].kind, static_cast<uint32_t>(QX_FIND_EVENT_CAMERA));
    EXPECT_EQ(one.events[1].serial, "QXRATE");
}

TEST(FindScan, BadArgumentsAreRefusedBeforeAnythingIsScanned) {
    const char* good[] = {"sim:find_args"};
    const char* withNull[] = {"sim:find_args", nullptr};
    const char* withEmpty[] = {""};
    const int32_t zero[] = {0};
    const int32_t negative[] = {115200, -9600};
    // The arrays behind the counts 4097 and 65 hold only one and two entries, so the count has to
    // be refused before the entries are walked. Null rates are an error only with a count above 0;
    // with 0 they mean the defaults.
    const struct {
        const char* what;
        const char* const* ports;
        uint32_t count;
        const int32_t* rates;
        uint32_t rateCount;
    } rows[] = {
        {"no list with a count", nullptr, 1, nullptr, 0}, {"a NULL name", withNull, 2, nullptr, 0},
        {"an empty name", withEmpty, 1, nullptr, 0},      {"too many ports", good, 4097, nullptr, 0},
        {"no rates with a count", good, 1, nullptr, 2},   {"a rate of 0", good, 1, zero, 1},
        {"a negative rate", good, 1, negative, 2},        {"too many rates", good, 1, negative, 65},
    };
    for (const auto& row : rows) {
        Recorder rec;
        EXPECT_EQ(QX_FIND_Scan(row.ports, row.count, row.rates, row.rateCount, Record, &rec), QX_SERIAL_E_INVALID_PARAM)
            << row.what;
        // A bad entry behind a good one must be found before the scan starts, or the good port
        // would already have delivered an event.
        EXPECT_TRUE(rec.events.empty()) << row.what;
    }
    // Without a callback the scan runs and only ends.
    EXPECT_EQ(QX_FIND_Scan(good, 1, nullptr, 0, nullptr, nullptr), QX_SERIAL_OK);
}

}  // namespace
