// QxSerialFind on Windows: what its listing reads from a device instance
// id, and its calls under Wine (a listing, the check of names, a scan of
// virtual cameras).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QxSerialFind.h"
#include "port_list.h"
#include "win32/instance_id.h"

namespace qxfind {
namespace {

// One instance id and what must be read from it. An empty text means that the field has to stay
// empty.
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
    // The bus is expected in lower case and the hex digits in upper case, whatever the id uses:
    // vid_10c4 gives 10C4. In the FTDIBUS row the trailing B is dropped, so FT4ABCDEB gives
    // FT4ABCDE. A malformed VID keeps the bus but clears all USB fields, the valid PID included.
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
        // A new record for each case, so a field left unwritten reads as empty and not as the
        // value of the case before.
        PortRecord hw;
        ReadInstanceId(c.id, &hw);
        EXPECT_EQ(hw.Text(QX_FIND_PORT_BUS), c.bus);
        EXPECT_EQ(hw.usb, c.usb);
        EXPECT_EQ(hw.Text(QX_FIND_PORT_USB_VID), c.vid);
        EXPECT_EQ(hw.Text(QX_FIND_PORT_USB_PID), c.pid);
        EXPECT_EQ(hw.Text(QX_FIND_PORT_USB_SERIAL), c.serial);
        EXPECT_EQ(hw.Text(QX_FIND_PORT_USB_INTERFACE), c.interfaceNumber);
    }
}

TEST(FindWin32, ListsAndChecksUnderThisSystem) {
    QX_FIND_PORT_LIST* list = nullptr;
    ASSERT_EQ(QX_FIND_ListPorts(nullptr, nullptr, &list), QX_SERIAL_OK);
    // The system's real ports are listed, so their number is unknown; with none the loop checks
    // nothing and the test still passes.
    for (uint32_t i = 0; i < QX_FIND_GetPortCount(list); ++i) {
        const std::string path = QX_FIND_GetPortText(list, i, QX_FIND_PORT_PATH);
        EXPECT_EQ(path.compare(0, 3, "COM"), 0) << path;
    }
    QX_FIND_FreePortList(list);
    // Errors are the system's own numbers, so a missing port gives ERROR_FILE_NOT_FOUND here. The
    // first row needs a system without a COM250.
    const struct {
        const char* name;
        uint32_t kind;
        int32_t error;
    } rows[] = {
        {"COM250", QX_FIND_KIND_MISSING, ERROR_FILE_NOT_FOUND},
        {"sim:find_win32", QX_FIND_KIND_USABLE, 0},
        {"tcp://127.0.0.1:1", QX_FIND_KIND_UNREACHABLE, 10061},
    };
    for (const auto& row : rows) {
        uint32_t kind = 99;
        int32_t error = -1;
        ASSERT_EQ(QX_FIND_CheckPort(row.name, &kind, &error), QX_SERIAL_OK) << row.name;
        EXPECT_EQ(kind, row.kind) << row.name;
        EXPECT_EQ(error, row.error) << row.name;
    }
}

// Turns each final event into one line of port, rate and serial number, with "none" where no
// device came. Returning 0 lets the scan go on to the end.
uint32_t QX_FIND_CALL Collect(const QX_FIND_SCAN_EVENT* e, void* user) {
    if (e->nKind != QX_FIND_EVENT_TRYING)
        static_cast<std::vector<std::string>*>(user)->push_back(
            std::string(e->pszPort) + " " + std::to_string(e->nBaudrate) + " " +
            (e->pstDevice != nullptr ? e->pstDevice->DeviceSerialNumber : "none"));
    return 0;
}

TEST(FindWin32, ScansVirtualCamerasOnWorkerThreads) {
    // The cameras are found at the first and the second default rate. COM250 cannot be opened, so
    // it ends at 115200 without trying the others.
    const char* ports[] = {"sim:win_a?serial=QXWA", "sim:win_b?serial=QXWB&baud=57600", "COM250"};
    std::vector<std::string> ends;
    ASSERT_EQ(QX_FIND_Scan(ports, 3, nullptr, 0, Collect, &ends), QX_SERIAL_OK);
    // The order in which the ports finish is not fixed, so the lines are sorted before they are
    // compared.
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::string>{"COM250 115200 none", "sim:win_a?serial=QXWA 115200 QXWA",
                                              "sim:win_b?serial=QXWB&baud=57600 57600 QXWB"}));
}

}  // namespace
}  // namespace qxfind
