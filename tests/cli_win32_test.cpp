// qxserial on Windows: its reading of the port component's error numbers, and
// hints that name Windows' things.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "os.h"
#include "qxport_transport.h"
#include "support/network_errors.h"

namespace qxcli {
namespace {

// The tool's reading of the network error numbers is the port component's,
// in Windows' numbering.
TEST(NetworkErrors, AreThoseOfThePort) {
    qxtest::ExpectNetworkErrorsOfThePort();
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
