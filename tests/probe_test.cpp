// QX_SERIAL_EnumDevice on scripted ports: the argument and port checks, the
// identification and its failures, the caller's record, the release of the
// port, and the probe lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "test_support.h"
#include "values_support.h"

using namespace qxtest;

namespace {

// The order matters: a test below changes the version through index 3.
const std::vector<KeyValue> kCamera = {
    {"DeviceSerialNumber", "SN-4711"},        {"DeviceModelName", "QX-200"},
    {"DeviceVendorName", "Qx Vision"},        {"DeviceVersion", "2.1.0"},
    {"DeviceManufacturerInfo", "made by qx"},
};

// The first read is the one that verifies the camera during the open; the other five fill the
// record, with the serial number read again at the end. The failure test cuts this list by
// position, so it must keep the order of the probe.
const std::vector<std::string> kSixReads = {
    "r DeviceSerialNumber\r", "r DeviceModelName\r",        "r DeviceVendorName\r",
    "r DeviceVersion\r",      "r DeviceManufacturerInfo\r", "r DeviceSerialNumber\r",
};

QX_SERIAL_DEVICE_INFO Filled(unsigned char b) {
    QX_SERIAL_DEVICE_INFO info;
    // Sets each byte of the record, including the parts of the string fields behind a terminator,
    // so that a byte comparison can show what the probe wrote.
    std::memset(&info, b, sizeof info);
    return info;
}

// The record a successful probe of kCamera gives.
QX_SERIAL_DEVICE_INFO Identified(const std::string& port, int baud) {
    QX_SERIAL_DEVICE_INFO info;
    // Zeroed first, because SameRecord compares whole fields: a probe must leave zeros behind each
    // string's terminator, not remains of the caller's fill. It also sets enStatus to 0, the
    // status of a usable port.
    std::memset(&info, 0, sizeof info);
    info.enBaudrate = baud;
    // strcpy checks no length, so the port name must fit the field. The longest one passed here
    // has 63 characters.
    std::strcpy(info.strPortName, port.c_str());
    std::strcpy(info.DeviceModelName, "QX-200");
    std::strcpy(info.DeviceVendorName, "Qx Vision");
    std::strcpy(info.DeviceVersion, "2.1.0");
    std::strcpy(info.DeviceManufacturerInfo, "made by qx");
    std::strcpy(info.DeviceSerialNumber, "SN-4711");
    return info;
}

bool SameRecord(const QX_SERIAL_DEVICE_INFO& a, const QX_SERIAL_DEVICE_INFO& b) {
    // Compares bytes rather than strings, so stray data behind a terminator counts as a
    // difference.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The caller's record, filled with 0xAA before the probe, gained only enStatus.
bool OnlyStatusWritten(const QX_SERIAL_DEVICE_INFO& info, int32_t status) {
    QX_SERIAL_DEVICE_INFO expected = Filled(0xAA);
    expected.enStatus = status;
    return SameRecord(expected, info);
}

std::string ProbeLine(const std::string& port, int baud, int status) {
    // The status is printed in decimal and with its sign, so a port with another check answer ends
    // in enStatus(-1).
    return "[QX_SERIAL_EnumDevice]EnumPort strPortName(" + port + ") enBaudrate(" + std::to_string(baud) +
           ") enStatus(" + std::to_string(status) + ")\r\n";
}

// The port is released: not open, and its port object destroyed last.
void ExpectReleased(const ScriptPort& port) {
    EXPECT_FALSE(port.IsOpen());
    std::vector<Call> calls = port.Calls();
    // A failed ASSERT leaves only this helper, not the calling test; it is here so that back() is
    // not called on an empty list.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(Call::kDestroy, calls.back().kind);
}

class ProbeTest : public ::testing::Test {
protected:
    // Scripted ports are looked up by name and outlast a single test, so each test starts by
    // clearing them.
    void SetUp() override { ResetScripts(); }
};

TEST_F(ProbeTest, BadArgumentsWriteAndTraceNothing) {
    ScriptPort& port = Script("bad-args");
    struct Row {
        const char* what;
        const char* name;
        bool record;
    };
    const Row rows[] = {
        {"null name", nullptr, true},
        {"empty name", "", true},
        {"null record", "script:bad-args", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TraceCapture trace;
        QX_SERIAL_DEVICE_INFO info = Filled(0xAA);

        // In the last row the record stays outside the call and only the null pointer goes in. In
        // the other two the record is passed, and its fill must survive unchanged.
        EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_EnumDevice(row.name, 115200, row.record ? &info : nullptr));

        EXPECT_TRUE(SameRecord(Filled(0xAA), info));
        EXPECT_TRUE(trace.Lines().empty());
        EXPECT_TRUE(port.Calls().empty());
    }
}

TEST_F(ProbeTest, AnUnusablePortGivesItsStatusAndNoResource) {
    struct Row {
        int answer;
        int status;
    };
    // Answers 1 and 2 pass through as the status, and other nonzero ones become -1. The trace line
    // carries the mapped value, so an answer of 7 shows as enStatus(-1). The port is not opened in
    // any of these cases.
    const Row rows[] = {{1, 1}, {2, 2}, {7, -1}, {-1, -1}, {3, -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE("check answer " + std::to_string(row.answer));
        ScriptPort& port = Script("x");
        port.SetCheckAnswer(row.answer);
        TraceCapture trace;
        QX_SERIAL_DEVICE_INFO info = Filled(0xAA);

        EXPECT_EQ(QX_SERIAL_E_NO_RESOURCE, QX_SERIAL_EnumDevice("script:x", 115200, &info));

        EXPECT_TRUE(OnlyStatusWritten(info, row.status));
        EXPECT_EQ(std::vector<std::string>{ProbeLine("script:x", 115200, row.status)}, trace.Lines());
        EXPECT_TRUE(port.Calls().empty());
    }
    // The line as a caller sees it on the debugger output.
    Script("x").SetCheckAnswer(1);
    TraceCapture trace;
    QX_SERIAL_DEVICE_INFO info = Filled(0);
    QX_SERIAL_EnumDevice("script:x", 115200, &info);
    // Spelled out in full instead of built by ProbeLine, so a mistake in that helper cannot hide
    // behind itself.
    EXPECT_EQ(std::vector<std::string>{"[QX_SERIAL_EnumDevice]EnumPort strPortName(script:x) enBaudrate(115200) "
                                       "enStatus(1)\r\n"},
              trace.Lines());
}

TEST_F(ProbeTest, ASuccessfulProbeFillsTheWholeRecordAndReleasesThePort) {
    ScriptPort& port = Script("ok");
    // The camera answers the verifying read with a serial number other than
    // the later one: the record takes the fifth identification read's.
    std::atomic<int> serialReads{0};
    auto camera = CameraResponder(kCamera);
    port.SetResponder([&](const std::string& written) {
        // The counter moves only on serial number reads, because && stops at the first false
        // operand. The first such read gets SN-VERIFY, so a probe that kept the verifying value
        // would fail the comparison with SN-4711.
        if (written == "r DeviceSerialNumber\r" && serialReads++ == 0)
            return Pieces({ReadAnswer("DeviceSerialNumber", "SN-VERIFY")});
        return camera(written);
    });
    TraceCapture trace;
    QX_SERIAL_DEVICE_INFO info = Filled(0xAA);

    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice("script:ok", 57600, &info));

    EXPECT_TRUE(SameRecord(Identified("script:ok", 57600), info));
    EXPECT_EQ(kSixReads, port.Writes());
    std::vector<Call> calls = port.Calls();
    ASSERT_GE(calls.size(), 2u);
    // The port is opened before it is set up, and the setup gets the caller's rate, here 57600
    // rather than the 115200 used in most tests.
    EXPECT_EQ(Call::kOpen, calls[0].kind);
    EXPECT_EQ(Call::kSetup, calls[1].kind);
    EXPECT_EQ(57600u, calls[1].arg);
    ExpectReleased(port);
    EXPECT_EQ(std::vector<std::string>{ProbeLine("script:ok", 57600, 0)}, trace.Lines());
}

TEST_F(ProbeTest, ProbingTheSamePortTwiceGivesTheSameRecord) {
    Script("twice").SetResponder(CameraResponder(kCamera));
    // The two records start from different fills, so a byte that the probe leaves unwritten would
    // differ between them.
    QX_SERIAL_DEVICE_INFO first = Filled(0x11);
    QX_SERIAL_DEVICE_INFO second = Filled(0x22);
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice("script:twice", 115200, &first));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice("script:twice", 115200, &second));
    EXPECT_TRUE(SameRecord(first, second));
    EXPECT_TRUE(SameRecord(Identified("script:twice", 115200), second));
}

// The key is the name expected in the trace line, and the status is what the probe returns.
// Position 0 is the verifying read, whose failure belongs to the open, so the rows start at 1.
struct IdentificationFailure {
    std::string key;
    size_t position;  // among the six reads
    std::function<void(ScriptPort&)> fault;
    QX_SERIAL_STATUS status;
};

TEST_F(ProbeTest, AFailedIdentificationReadStopsTheProbeWithItsStatus) {
    // Returns a function that prepares a port to refuse one key. The key is captured by value
    // because that function runs after refuse has returned.
    auto refuse = [](const std::string& key) {
        return [key](ScriptPort& port) {
            std::vector<KeyValue> keys;
            // Leaving the key out makes the camera refuse it. The serial number has to stay in, or
            // the verifying read would fail and the probe would not get as far as identification.
            for (const KeyValue& kv : kCamera)
                if (kv.key != key || key == "DeviceSerialNumber") keys.push_back(kv);
            auto camera = CameraResponder(keys);
            // The serial number is refused only on its second read.
            std::shared_ptr<int> serialReads = std::make_shared<int>(0);
            // The count sits behind a shared pointer, so copies of this responder, which
            // std::function may make, go on counting together. It rises only on serial number
            // reads when that is the key under test, and the second one is refused.
            port.SetResponder([camera, key, serialReads](const std::string& written) {
                if (key == "DeviceSerialNumber" && written == "r DeviceSerialNumber\r" && ++*serialReads == 2)
                    return Pieces({"r DeviceSerialNumber\r\nFailed!\r\nError DeviceSerialNumber:busy.\r\n"});
                return camera(written);
            });
        };
    };
    const std::vector<IdentificationFailure> rows = {
        {"DeviceModelName", 1, refuse("DeviceModelName"), QX_SERIAL_E_INVALID_PARAM},
        {"DeviceVendorName", 2,
         [](ScriptPort& port) {
             port.SetResponder(CameraResponder(kCamera));
             // The queued answers are used ahead of the responder, one for each read. The third
             // replies to the vendor read under the key Vendor, so it does not count as the
             // answer, and the probe ends with no response.
             port.QueueAnswer(Pieces({ReadAnswer("DeviceSerialNumber", "SN-4711")}));
             port.QueueAnswer(Pieces({ReadAnswer("DeviceModelName", "QX-200")}));
             port.QueueAnswer(Pieces({ReadAnswer("Vendor", "Qx Vision")}));  // another key echoed
         },
         QX_SERIAL_E_NO_RESPONSE},
        {"DeviceVersion", 3,
         [](ScriptPort& port) {
             // Index 3 is DeviceVersion. With its terminator the value needs 65 bytes, and the
             // probe reports the overflow instead of cutting the text short.
             std::vector<KeyValue> keys = kCamera;
             keys[3].value = std::string(64, 'v');  // too long for the record
             port.SetResponder(CameraResponder(keys));
         },
         QX_SERIAL_E_OVERFLOW},
        {"DeviceManufacturerInfo", 4,
         [](ScriptPort& port) {
             port.SetResponder(CameraResponder(kCamera));
             // Four good writes cover the serial number, model, vendor and version reads. The
             // fifth, for the manufacturer information, fails with 5, and the probe returns that
             // transport error unchanged.
             for (int i = 0; i < 4; ++i) port.QueueWriteResult(0);
             port.QueueWriteResult(5);
         },
         5},
        {"DeviceSerialNumber", 5, refuse("DeviceSerialNumber"), QX_SERIAL_E_INVALID_PARAM},
    };
    for (const IdentificationFailure& row : rows) {
        SCOPED_TRACE(row.key);
        ResetScripts();
        ScriptPort& port = Script("ident");
        row.fault(port);
        TraceCapture trace;
        QX_SERIAL_DEVICE_INFO info = Filled(0xAA);

        EXPECT_EQ(row.status, QX_SERIAL_EnumDevice("script:ident", 115200, &info));

        // The status is 0 although the probe failed, because it tells only the result of the port
        // check. The other fields keep the caller's fill: values already read, such as the model
        // name, are not handed over in part.
        EXPECT_TRUE(OnlyStatusWritten(info, 0));
        // The reads up to the failing one, none after it.
        EXPECT_EQ(std::vector<std::string>(kSixReads.begin(), kSixReads.begin() + row.position + 1), port.Writes());
        ExpectReleased(port);
        std::vector<std::string> lines = trace.Lines();
        // Only the first and the last line are pinned down; lines in between may vary with the
        // kind of failure.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(ProbeLine("script:ident", 115200, 0), lines.front());
        // The probe's own record holds the field still empty.
        char expectedLine[160];
        // The value between the parentheses is empty, and %#x prints the status in hex with its
        // prefix, so the failed write with 5 ends in nRet(0x5).
        std::snprintf(expectedLine, sizeof expectedLine, "[GetDeviceInfo] GetStringValue %s() fail, nRet(%#x)\r\n",
                      row.key.c_str(), row.status);
        EXPECT_EQ(expectedLine, lines.back());
    }
}

// The last field is the exact line expected from the inner open; the line that follows it is built
// from the status.
struct OpenFailure {
    const char* what;
    std::function<void(ScriptPort&)> fault;
    QX_SERIAL_STATUS status;
    std::string innerOpenLine;
};

TEST_F(ProbeTest, AFailedOpenGivesItsStatusAndTheOpenLines) {
    // One row for each stage of the open, in order: the port's own open, its setup and the
    // verifying read. Transport errors come back unchanged, and the trace shows them in hex, so 22
    // appears as 0x16.
    const std::vector<OpenFailure> rows = {
        {"Open fails", [](ScriptPort& p) { p.SetOpenResult(5); }, 5, "[InnerOpen] Open fail, nRet(0x5) \r\n"},
        {"Setup fails", [](ScriptPort& p) { p.SetSetupResult(22); }, 22, "[InnerOpen] Setup fail, nRet(0x16) \r\n"},
        {"the verifying read is refused", [](ScriptPort& p) { p.SetResponder(CameraResponder({})); },
         QX_SERIAL_E_INVALID_PARAM, "[InnerOpen] GetStringValue DeviceSerialNumber fail, nRet(0x80000004)\r\n"},
    };
    for (const OpenFailure& row : rows) {
        SCOPED_TRACE(row.what);
        ResetScripts();
        ScriptPort& port = Script("noopen");
        row.fault(port);
        TraceCapture trace;
        QX_SERIAL_DEVICE_INFO info = Filled(0xAA);

        EXPECT_EQ(row.status, QX_SERIAL_EnumDevice("script:noopen", 115200, &info));

        EXPECT_TRUE(OnlyStatusWritten(info, 0));
        ExpectReleased(port);
        std::vector<std::string> lines = trace.Lines();
        // The probe line and the two error lines make at least three, which also keeps the index
        // size() - 2 in range and off the first line.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(ProbeLine("script:noopen", 115200, 0), lines.front());
        EXPECT_EQ(row.innerOpenLine, lines[lines.size() - 2]);
        char getDeviceInfoLine[80];
        std::snprintf(getDeviceInfoLine, sizeof getDeviceInfoLine, "[GetDeviceInfo] InnerOpen fail, nRet(%#x)\r\n",
                      row.status);
        EXPECT_EQ(getDeviceInfoLine, lines.back());
    }
}

TEST_F(ProbeTest, APortNameMustFitTheRecord) {
    // The prefix has 7 characters, so 56 more make 63, which with the terminator take 64 bytes.
    // One more no longer fits. The different fill letters keep the two scripts apart.
    const std::string name63 = "script:" + std::string(56, 'n');
    const std::string name64 = "script:" + std::string(57, 'm');
    ASSERT_EQ(63u, name63.size());
    ASSERT_EQ(64u, name64.size());
    Script(name63).SetResponder(CameraResponder(kCamera));
    Script(name64).SetResponder(CameraResponder(kCamera));

    QX_SERIAL_DEVICE_INFO info = Filled(0xAA);
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice(name63.c_str(), 115200, &info));
    EXPECT_TRUE(SameRecord(Identified(name63, 115200), info));

    // Too long: checked after the port check and its line; only enStatus is
    // written and the port is never opened.
    TraceCapture trace;
    // Filled again because the successful probe has overwritten the record. The trace starts only
    // after that probe, so it holds the line of the second one alone.
    info = Filled(0xAA);
    EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_EnumDevice(name64.c_str(), 115200, &info));
    EXPECT_TRUE(OnlyStatusWritten(info, 0));
    EXPECT_EQ(std::vector<std::string>{ProbeLine(name64, 115200, 0)}, trace.Lines());
    EXPECT_TRUE(Script(name64).Calls().empty());
}

TEST_F(ProbeTest, TwoThreadsProbingAtOnceRunOneAfterTheOther) {
    std::mutex mutex;
    std::vector<char> order;  // which probe wrote each command
    // Counts the responders running at this moment and the highest number seen. Probes that
    // exclude each other keep the peak at 1.
    int inside = 0, mostInside = 0;
    auto noting = [&](char who) {
        auto camera = CameraResponder(kCamera);
        // The letter and the camera are locals of noting and are copied; the mutex, the list and
        // the counters belong to the test and are shared by both responders.
        return [&, who, camera](const std::string& written) {
            {
                // This lock must end before the sleep. Held across it, the mutex would itself keep
                // the two probes apart, and the peak could not rise above 1 even without a probe
                // lock.
                std::lock_guard<std::mutex> g(mutex);
                order.push_back(who);
                mostInside = std::max(mostInside, ++inside);
            }
            // Widens the window a probe running alongside would fall into.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Answer a = camera(written);
            std::lock_guard<std::mutex> g(mutex);
            --inside;
            return a;
        };
    };
    Script("left").SetResponder(noting('L'));
    Script("right").SetResponder(noting('R'));

    std::atomic<bool> go{false};
    QX_SERIAL_DEVICE_INFO left = Filled(0), right = Filled(0);
    QX_SERIAL_STATUS leftStatus = 1, rightStatus = 1;
    std::thread a([&] {
        while (!go) std::this_thread::yield();
        leftStatus = QX_SERIAL_EnumDevice("script:left", 115200, &left);
    });
    std::thread b([&] {
        while (!go) std::this_thread::yield();
        rightStatus = QX_SERIAL_EnumDevice("script:right", 115200, &right);
    });
    // Both threads spin until this is set, so that they enter the probe at nearly the same time.
    go = true;
    // The results are plain variables written by the threads, so they may be read only after both
    // joins.
    a.join();
    b.join();

    EXPECT_EQ(QX_SERIAL_OK, leftStatus);
    EXPECT_EQ(QX_SERIAL_OK, rightStatus);
    EXPECT_TRUE(SameRecord(Identified("script:left", 115200), left));
    EXPECT_TRUE(SameRecord(Identified("script:right", 115200), right));
    EXPECT_EQ(1, mostInside);
    ASSERT_EQ(12u, order.size());
    // Six transactions of one probe, then six of the other.
    EXPECT_EQ(std::vector<char>(6, order.front()), std::vector<char>(order.begin(), order.begin() + 6));
    EXPECT_EQ(std::vector<char>(6, order.back()), std::vector<char>(order.begin() + 6, order.end()));
    EXPECT_NE(order.front(), order.back());
}

TEST_F(ProbeTest, AProbeDoesNotWaitForACallOnAHandle) {
    // A handle whose port is open (its verifying read was refused), busy with
    // a raw transaction that the camera holds up until the probe is done.
    ScriptPort& busy = Script("busy");
    // A camera with no keys refuses the verifying read, so the Open below fails with the refusal.
    busy.SetResponder(CameraResponder({}));
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    QX_SERIAL_DEVICE_INFO busyRecord = RecordFor("script:busy", "SN");
    ASSERT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_Open(h, &busyRecord));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> writing{false};
    // Installed only after the open, so that the verifying read is not held up. The wait is
    // limited to 10 seconds: if the probe did block on the handle's call, that call would finish
    // first and the check on handleCallStillRunning would fail, instead of the test hanging.
    busy.SetResponder([&, released](const std::string&) {
        writing = true;
        released.wait_for(std::chrono::seconds(10));
        return Answer();
    });
    std::atomic<bool> rawDone{false};
    std::thread caller([&] {
        char answer[16];
        QX_SERIAL_ReadMem(h, "peek", 4, answer, sizeof answer);
        rawDone = true;
    });
    // The probe may start only once the raw call is inside its write; earlier, the two might not
    // overlap and the test would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return writing.load(); }));

    Script("free").SetResponder(CameraResponder(kCamera));
    QX_SERIAL_DEVICE_INFO info = Filled(0);
    QX_SERIAL_STATUS status = QX_SERIAL_EnumDevice("script:free", 115200, &info);
    // Read before the release, since afterwards the raw call may finish at any time.
    const bool handleCallStillRunning = !rawDone;
    release.set_value();
    caller.join();

    EXPECT_EQ(QX_SERIAL_OK, status);
    EXPECT_TRUE(handleCallStillRunning);
    EXPECT_TRUE(SameRecord(Identified("script:free", 115200), info));
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
}

TEST_F(ProbeTest, TheRecordOfAProbeOpensAHandle) {
    ScriptPort& port = Script("to-open");
    port.SetResponder(CameraResponder(kCamera));
    QX_SERIAL_DEVICE_INFO info = Filled(0);
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice("script:to-open", 115200, &info));
    // Drops the probe's own six reads, two of them of the serial number, so that the count below
    // covers only what the handle sends.
    port.ClearCalls();

    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    std::atomic<bool> lost{false};
    // Registered before the open, so that a loss found by the very first poll is noted too. The
    // flag is a local of the test, so the handle is destroyed before the test returns.
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, NoteLoss, &lost));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &info));
    // The verifying read, the monitor's first poll right after the open, and
    // its second a second later: the serial number matched.
    auto serialReads = [&] {
        std::vector<std::string> w = port.Writes();
        return std::count(w.begin(), w.end(), "r DeviceSerialNumber\r");
    };
    // Three reads are the verifying one and two polls. The second poll shows that the monitor went
    // on after comparing the first answer with the record. Testing for a loss as well ends the
    // wait at once when the comparison fails.
    EXPECT_TRUE(WaitUntil([&] { return lost || serialReads() >= 3; }));
    EXPECT_FALSE(lost);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    EXPECT_FALSE(port.IsOpen());
}

}  // namespace
