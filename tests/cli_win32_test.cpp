// qxserial's Windows port listing: what it reads from a device instance id.
#include <gtest/gtest.h>

#include <string>

#include "cli.h"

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

}  // namespace
}  // namespace qxcli
