// qxserial's Windows port listing: what it reads from a device instance id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "os.h"
#include "qxport_transport.h"

namespace qxcli {
namespace {

struct InstanceCase {
    const char* id;
    const char* bus;
    bool usb;
    const char* vid;
    const char* pid;
    const char* serial;
    const char* interfaceNumber;
};

TEST(InstanceId, GivesTheBusAndTheUsbIdentity) {
    const InstanceCase kCases[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", "usb", true, "0403", "6001", "A50285BI", ""},
        // A composite device's interface; the last part is Windows' own.
        {"USB\\VID_2341&PID_0043&MI_02\\6&1A2B3C&0&0002", "usb", true, "2341", "0043", "", "02"},
        {"usb\\vid_10c4&pid_ea60\\0001", "usb", true, "10C4", "EA60", "0001", ""},
        {"USB\\VID_0403&PID_6001", "usb", true, "0403", "6001", "", ""},
        // FTDI's own bus: the serial number carries the channel letter.
        {"FTDIBUS\\VID_0403+PID_6010+FT4ABCDEB\\0000", "ftdibus", true, "0403", "6010", "FT4ABCDE", ""},
        {"ACPI\\PNP0501\\1", "acpi", false, "", "", "", ""},
        {"ROOT\\PORTS\\0000", "root", false, "", "", "", ""},
        // A VID that is not four digits is no USB identity.
        {"USB\\VID_04&PID_6001\\X", "usb", false, "", "", "", ""},
        {"", "", false, "", "", "", ""},
    };
    for (const InstanceCase& c : kCases) {
        SCOPED_TRACE(c.id);
        PortHardware hw;
        ReadInstanceId(c.id, &hw);
        EXPECT_EQ(hw.bus, c.bus);
        EXPECT_EQ(hw.usb, c.usb);
        EXPECT_EQ(hw.vid, c.vid);
        EXPECT_EQ(hw.pid, c.pid);
        EXPECT_EQ(hw.serial, c.serial);
        EXPECT_EQ(hw.interfaceNumber, c.interfaceNumber);
    }
}

// The tool's reading of the network error numbers is the port component's,
// in Windows' numbering.
TEST(NetworkErrors, AreThoseOfThePort) {
    const os::NetworkErrorNumbers n = os::NetworkErrors();
    const struct {
        const char* what;
        long tool, port;
    } rows[] = {
        {"noName", n.noName, qxport::kErrNoDevice},
        {"refused", n.refused, qxport::kErrRefused},
        {"timedOut", n.timedOut, qxport::kErrTimedOut},
        {"dropped", n.dropped, qxport::kErrIo},
        {"busy", n.busy, qxport::kErrBusy},
        {"notRfc2217", n.notRfc2217, qxport::kErrNotSerial},
        {"invalid", n.invalid, qxport::kErrInvalid},
        {"noTelnetAnswer", n.noTelnetAnswer, qxport::kErrTimedOut},
    };
    for (const auto& row : rows) EXPECT_EQ(row.tool, row.port) << row.what;
    // A dropped connection reads as one, not as a serial-port error.
    EXPECT_TRUE(DescribeStatusOn(qxport::kErrIo, "tcp://cam-box:2000").sentence.find("dropped the connection") !=
                std::string::npos);
}

// The hints name Windows' things: no dialout group, no /dev, no qxserial-sim.
TEST(Hints, NameWindowsThings) {
    std::vector<std::string> hints;
    for (PathKind kind : {PathKind::kMissing, PathKind::kDenied, PathKind::kBusy})
        hints.push_back(LocalPortHint("COM7", PathCheck{kind, 0}));
    EXPECT_NE(hints[1].find("administrator"), std::string::npos) << hints[1];
    EXPECT_NE(hints[2].find("another program has it open"), std::string::npos) << hints[2];
    QX_SERIAL_DEVICE_INFO info{};
    const std::string longName = "\\\\?\\usb#vid_0403&pid_6001#a50285bi#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    const std::vector<std::string> longHints = ProbeHints(longName, kDefaultBaud, info, QX_SERIAL_E_INVALID_PARAM);
    ASSERT_FALSE(longHints.empty());
    EXPECT_NE(longHints[0].find("\\\\.\\COM10"), std::string::npos) << longHints[0];
    hints.insert(hints.end(), longHints.begin(), longHints.end());
    hints.push_back(os::SimRateHint());
    EXPECT_NE(hints.back().find("sim:NAME?baud="), std::string::npos) << hints.back();
    for (const std::string& hint : hints)
        for (const char* posix : {"dialout", "/dev/", "qxserial-sim", "run as root"})
            EXPECT_EQ(hint.find(posix), std::string::npos) << posix << " in: " << hint;
}

}  // namespace
}  // namespace qxcli
