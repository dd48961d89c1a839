// The Win32 serial transport: its pure mappings as tables, its refusals on
// a port that is not open, and, when QX_TEST_COM_PORT names a COM port with
// the virtual camera behind it (scripts/test-windows maps one to
// qxserial-sim's pseudo-terminal under Wine), the read timing, the line
// operations and the second thread's calls against a real port; with a
// camera the test steers (sim_relay_win32.h), what an unplug and a camera
// that stops reading do to them.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QxSerial.h"
#include "qxplatform/platform.h"
#include "qxport_transport.h"
#include "sim_relay_win32.h"
#include "win32/os_transport_win32.h"

namespace {

using qxport::Win32Transport;

TEST(Win32DevicePath, NamesAndTheirPaths) {
    struct Row {
        const char* name;
        bool ok;
        const char* path;
    };
    const Row rows[] = {
        {"COM1", true, "\\\\.\\COM1"},
        {"COM5", true, "\\\\.\\COM5"},
        {"com5", true, "\\\\.\\com5"},
        {"Com12", true, "\\\\.\\Com12"},
        {"COM256", true, "\\\\.\\COM256"},
        {"\\\\.\\COM12", true, "\\\\.\\COM12"},
        {"\\\\.\\CNCA0", true, "\\\\.\\CNCA0"},
        // Numbers past 256 (the COM name arbiter gives them on a machine
        // that had that many ports) open only in the \\.\ form.
        {"COM257", true, "\\\\.\\COM257"},
        {"COM1000", true, "\\\\.\\COM1000"},
        {"com9999", true, "\\\\.\\com9999"},
        {"COM999999999", true, "\\\\.\\COM999999999"},
        {"COM1000000000", false, nullptr},
        {"COM0", false, nullptr},
        {"COM05", false, nullptr},
        {"COM", false, nullptr},
        {"COM1x", false, nullptr},
        {"COM-1", false, nullptr},
        {"LPT1", false, nullptr},
        {"\\\\.\\", false, nullptr},
        {"/dev/ttyS0", false, nullptr},
        {"C:\\boot.ini", false, nullptr},
        {"", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char out[64] = "untouched";
        ASSERT_EQ(row.ok, qxport::Win32DevicePath(row.name, out, sizeof out));
        if (row.ok) {
            EXPECT_STREQ(row.path, out);
        }
    }
    char out[16];
    EXPECT_FALSE(qxport::Win32DevicePath(nullptr, out, sizeof out));
}

TEST(Win32DevicePath, ThePathMustFitWithItsTerminator) {
    // "\\.\COM5" is 8 characters.
    char out[9];
    // Eight characters and the terminator need exactly 9 bytes. A buffer of 8 is refused both when
    // the prefix has to be added and when the name already carries it, and a size of 0 is refused
    // as well.
    EXPECT_TRUE(qxport::Win32DevicePath("COM5", out, 9));
    EXPECT_STREQ("\\\\.\\COM5", out);
    EXPECT_FALSE(qxport::Win32DevicePath("COM5", out, 8));
    EXPECT_FALSE(qxport::Win32DevicePath("\\\\.\\COM5", out, 8));
    EXPECT_FALSE(qxport::Win32DevicePath("COM5", out, 0));
}

TEST(LineKindForInstance, OnlyAnAcpiUartIsTheMachines) {
    struct Row {
        const char* instanceId;
        qxport::Win32LineKind kind;
    };
    const Row rows[] = {
        {"ACPI\\PNP0501\\1", qxport::kWinLineLocal},
        {"acpi\\pnp0501\\0", qxport::kWinLineLocal},
        {"ACPI\\PNP0500\\2", qxport::kWinLineLocal},
        // USB drivers whose device is \Device\SerialN (and every other one).
        {"USB\\VID_067B&PID_2303\\5&1A2B3C&0&2", qxport::kWinLineUsb},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", qxport::kWinLineUsb},
        {"USB\\VID_1A86&PID_7523\\5&2C3D&0&1", qxport::kWinLineUsb},
        {"PCI\\VEN_1415&DEV_C158\\4&1&0", qxport::kWinLineUsb},
        {"ACPI\\PNP0501\\", qxport::kWinLineUsb},
        {"ACPI\\PNP0501", qxport::kWinLineUsb},
        {"\\Device\\Serial0", qxport::kWinLineUsb},
        {"", qxport::kWinLineUnknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.instanceId);
        EXPECT_EQ(row.kind, qxport::LineKindForInstance(row.instanceId));
    }
    // No device behind the port: its kind is unknown.
    EXPECT_EQ(qxport::kWinLineUnknown, qxport::LineKindForInstance(nullptr));
}

// Here the fallback is the local line, the reverse of LineKindForTarget. /dev/ptsX shows that the
// pseudo-terminal match includes the slash after pts.
TEST(LineKindForUnixDevice, WinePortMappings) {
    struct Row {
        const char* path;
        qxport::Win32LineKind kind;
    };
    const Row rows[] = {
        {"/dev/pts/0", qxport::kWinLinePty},
        {"/dev/pts/17", qxport::kWinLinePty},
        {"/dev/ttyUSB0", qxport::kWinLineUsb},
        {"/dev/ttyACM3", qxport::kWinLineUsb},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0", qxport::kWinLineUsb},
        {"/dev/ttyS0", qxport::kWinLineLocal},
        {"/dev/ttyAMA0", qxport::kWinLineLocal},
        {"/dev/ptsX", qxport::kWinLineLocal},
        {"", qxport::kWinLineLocal},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.kind, qxport::LineKindForUnixDevice(row.path));
    }
    EXPECT_EQ(qxport::kWinLineLocal, qxport::LineKindForUnixDevice(nullptr));
}

TEST(Win32SettleNs, ByLineRateAndLatency) {
    struct Row {
        qxport::Win32LineKind kind;
        int baud;
        unsigned long latencyMs;
        long long ns;
    };
    const Row rows[] = {
        // A writer's bytes arrive together.
        {qxport::kWinLinePty, 115200, 0, 0},
        {qxport::kWinLinePty, 1200, 0, 0},
        // Two character times of 10 bits, in whole us.
        {qxport::kWinLineLocal, 115200, 0, 174000},
        {qxport::kWinLineLocal, 9600, 0, 2084000},
        {qxport::kWinLineLocal, 0, 0, 2084000},
        {qxport::kWinLineLocal, -115200, 0, 2084000},
        // The adapter's latency timer (16 ms when unknown) plus two characters.
        {qxport::kWinLineUsb, 115200, 0, 16174000},
        {qxport::kWinLineUsb, 115200, 2, 2174000},
        {qxport::kWinLineUsb, 9600, 1, 3084000},
        // A port whose device is unknown settles as a UART, latency or not.
        {qxport::kWinLineUnknown, 115200, 0, 174000},
        {qxport::kWinLineUnknown, 9600, 16, 2084000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << row.kind << " baud " << row.baud << " latency " << row.latencyMs);
        EXPECT_EQ(row.ns, qxport::Win32SettleNs(row.kind, row.baud, row.latencyMs));
    }
}

// Two bytes of 10 bits take 20000 / baud milliseconds, rounded up: 20000 baud gives exactly 1,
// 19999 just over 1 and so 2, and 9600 gives 2.08 and so 3. A rate of 0 gets the value of 9600.
// The largest int checks that the rounding does not overflow, as adding baud - 1 to 20000 in 32
// bits would.
TEST(WriteTimeoutMultiplierMs, TwiceAByteOnTheWireInWholeMs) {
    const struct {
        int baud;
        unsigned long ms;
    } rows[] = {{115200, 1}, {20000, 1}, {19999, 2}, {9600, 3}, {1200, 17}, {300, 67}, {0, 3}, {0x7fffffff, 1}};
    for (const auto& row : rows) EXPECT_EQ(row.ms, qxport::WriteTimeoutMultiplierMs(row.baud)) << row.baud;
}

TEST(WriteBoundMs, TwiceTheBytesOnTheWirePlusTwoSeconds) {
    const struct {
        size_t bytes;
        int baud;
        unsigned long ms;
    } rows[] = {
        {0, 115200, 2000}, {1, 115200, 2001}, {16384, 115200, 4845},    {21, 9600, 2044},         {21, 0, 2044},
        {21, -9600, 2044}, {100, 1200, 3667}, {4096, 0x7fffffff, 2001}, {1000000, 300, 66668667},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.ms, qxport::WriteBoundMs(row.bytes, row.baud)) << row.bytes << " bytes at " << row.baud;
    // The driver's time-outs for the same write are never the shorter.
    for (int baud : {300, 1200, 9600, 115200, 921600})
        for (size_t bytes : {1, 100, 16384})
            EXPECT_LE(qxport::WriteBoundMs(bytes, baud), qxport::WriteTimeoutMultiplierMs(baud) * bytes + 2000)
                << bytes << " bytes at " << baud;
}

TEST(CheckAnswerForWin32, ErrorsAndAnswers) {
    struct Row {
        unsigned long openError;
        bool serialPort;
        int answer;
    };
    // The answers are 0 for a usable port, 1 for none there, 2 for one in use and -1 for other
    // errors. The open error decides first; the serial flag counts only when that error is 0.
    const Row rows[] = {
        {0, true, 0},                          // opened, and a serial port
        {0, false, 1},                         // opened, but GetCommState failed
        {ERROR_FILE_NOT_FOUND, false, 1},      // 2
        {ERROR_PATH_NOT_FOUND, false, 1},      // 3
        {ERROR_INVALID_NAME, false, 1},        // 123
        {ERROR_ACCESS_DENIED, false, 2},       // 5: open in another process
        {ERROR_SHARING_VIOLATION, false, 2},   // 32
        {ERROR_BUSY, false, 2},                // 170
        {ERROR_INVALID_FUNCTION, false, -1},   // 1
        {ERROR_INVALID_HANDLE, false, -1},     // 6
        {ERROR_NOT_READY, false, -1},          // 21
        {ERROR_GEN_FAILURE, false, -1},        // 31
        {ERROR_INVALID_PARAMETER, false, -1},  // 87
        {ERROR_FILE_NOT_FOUND, true, 1},       // the flag means nothing without an open
        {ERROR_ACCESS_DENIED, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "error " << row.openError << " serial " << row.serialPort);
        EXPECT_EQ(row.answer, qxport::CheckAnswerForWin32(row.openError, row.serialPort));
    }
}

TEST(Win32Transport, EveryOperationOnAClosedObjectIsRefused) {
    Win32Transport t;
    char buf[8];
    unsigned long got = 99;
    EXPECT_EQ(ERROR_INVALID_HANDLE, t.Setup(115200));
    EXPECT_EQ(ERROR_INVALID_HANDLE, t.Purge());
    EXPECT_EQ(ERROR_INVALID_HANDLE, t.Write("x", 1));
    EXPECT_EQ(ERROR_INVALID_HANDLE, t.Read(buf, sizeof buf, &got, 10));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(ERROR_INVALID_HANDLE, t.LastError());
    EXPECT_EQ(ERROR_INVALID_HANDLE, t.WaitHangUp(10));
    // Nothing to wake or abort: the calls do nothing.
    t.WakeHangUpWait();
    t.AbortReads();
    EXPECT_EQ(0, t.Close());
}

// The refusal has to come from the name check, since Windows itself would open NUL or an existing
// file. The code is the one an absent port gives, so callers handle both cases alike.
TEST(Win32Transport, NamesThatAreNoComPortAreNotOpened) {
    const char* const names[] = {"", "LPT1", "NUL", "/dev/ttyS0", "C:\\boot.ini", "COM0", "COM257"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A new object for each name keeps the error of the previous round from satisfying the
        // LastError check.
        Win32Transport t;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, t.Open(name));
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, t.LastError());
        EXPECT_EQ(1, qxport::CheckOsPort(name));
    }
    EXPECT_EQ(1, qxport::CheckOsPort(nullptr));
}

TEST(Win32Transport, AnAbsentPortIsNotAvailable) {
    // No machine this runs on has 250 serial ports.
    Win32Transport t;
    // COM250 is within the accepted 1 to 256, so unlike the names in the test above it passes the
    // name check, and the error comes from trying to open the port.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, t.Open("COM250"));
    EXPECT_EQ(1, qxport::CheckOsPort("COM250"));
    EXPECT_EQ(1, qxport::CheckOsPort("\\\\.\\COM250"));
    EXPECT_EQ(CQxSerial::EPortNotAvailable, CQxSerial::CheckPort("COM250"));
}

// ---- Against the port QX_TEST_COM_PORT names, with qxserial-sim behind it
// (at its default rate, 115200, and its default serial number).

const unsigned long kLimitMs = 800;  // the protocol's read limit
const char kCommand[] = "r DeviceSerialNumber\r";
// The camera echoes the command, then sends a status line and the value. This is 66 bytes in all,
// and ReadAnswer uses the length to know when it is done.
const char kAnswer[] = "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:QX0001.\r\n";

class ComPort : public testing::Test {
protected:
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can rely
    // on an open line at 115200 baud. The purge comes last, so that bytes left over from earlier
    // traffic are not taken for the first answer.
    void SetUp() override {
        const char* port = std::getenv("QX_TEST_COM_PORT");
        if (port == nullptr || port[0] == '\0')
            GTEST_SKIP() << "QX_TEST_COM_PORT names no COM port with qxserial-sim behind it";
        m_port = port;
        ASSERT_EQ(0, m_t.Open(m_port.c_str()));
        ASSERT_EQ(0, m_t.Setup(115200));
        ASSERT_EQ(0, m_t.Purge());
    }

    // Reads until the answer's last byte or an empty read; the reads it took.
    int ReadAnswer(std::string* text, unsigned int cap = 1024) {
        int reads = 0;
        for (;;) {
            char buf[1024];
            unsigned long got = 0;
            // The cap goes to Read as the buffer size, so it must not exceed the 1024 bytes of
            // buf.
            long rc = m_t.Read(buf, cap, &got, kLimitMs);
            // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that
            // returns void. The check on rc below ends the loop instead.
            EXPECT_EQ(0, rc);
            ++reads;
            if (rc != 0 || got == 0) return reads;
            text->append(buf, got);
            // Counts what the caller already had in the text, so a partly read answer can be
            // completed here. Stopping at the full length spares a further read that would wait
            // out the whole limit.
            if (text->size() >= std::strlen(kAnswer)) return reads;
        }
    }

    std::string m_port;
    Win32Transport m_t;
};

TEST_F(ComPort, CheckPortSeesTheFreePortAsUsable) {
    // The fixture holds the port open, so it has to let go before the check can find the port
    // free.
    EXPECT_EQ(0, m_t.Close());
    EXPECT_EQ(0, qxport::CheckOsPort(m_port.c_str()));
    EXPECT_EQ(0, qxport::CheckOsPort(("\\\\.\\" + m_port).c_str()));
}

TEST_F(ComPort, AnAnswerComesWholeInOneRead) {
    ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
    char buf[1024];
    unsigned long got = 0;
    const int64_t t0Us = qx::GetTimeUs();
    ASSERT_EQ(0, m_t.Read(buf, sizeof buf, &got, kLimitMs));
    double took = static_cast<double>(qx::GetTimeUs() - t0Us) / 1000.0;
    EXPECT_EQ(kAnswer, std::string(buf, got));
    RecordProperty("answer_read_ms", std::to_string(took));
    std::printf("figure: a whole answer took %.2f ms to read (limit %lu ms)\n", took, kLimitMs);
}

// scripts/test-windows has the camera pause 5 ms after each echo, as real
// cameras do while they execute a command: an echo that ends like an answer
// must not end the read, and the answer after the pause comes in the same one.
TEST_F(ComPort, AnEchoThatEndsLikeAnAnswerDoesNotEndTheRead) {
    // The echo ends in !\r\n, just as the status line OK!\r\n does, so the last bytes alone cannot
    // tell them apart. The failure would depend on timing, hence ten rounds, each purged first so
    // that a late answer cannot spill into the next.
    const char command[] = "w DeviceUserID cam!\r";
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(testing::Message() << "write " << i);
        ASSERT_EQ(0, m_t.Purge());
        ASSERT_EQ(0, m_t.Write(command, std::strlen(command)));
        char buf[256];
        unsigned long got = 0;
        ASSERT_EQ(0, m_t.Read(buf, sizeof buf, &got, kLimitMs));
        EXPECT_EQ("w DeviceUserID cam!\r\nOK!\r\n", std::string(buf, got));
    }
}

TEST_F(ComPort, SilenceEndsTheReadEmptyAndWithoutError) {
    const unsigned long limits[] = {0, 1, 50, 300};
    for (unsigned long limit : limits) {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        char buf[64];
        unsigned long got = 99;
        const int64_t t0Us = qx::GetTimeUs();
        EXPECT_EQ(0, m_t.Read(buf, sizeof buf, &got, limit));
        double took = static_cast<double>(qx::GetTimeUs() - t0Us) / 1000.0;
        EXPECT_EQ(0u, got);
        std::printf("figure: an empty read with limit %lu ms returned after %.2f ms\n", limit, took);
    }
}

TEST_F(ComPort, ACapOfZeroReturnsAtOnce) {
    char buf[4];
    unsigned long got = 99;
    // The limit is ten minutes, so a read that waited for data despite having no room for it would
    // be plain to see.
    EXPECT_EQ(0, m_t.Read(buf, 0, &got, 600000));
    EXPECT_EQ(0u, got);
}

TEST_F(ComPort, AFullBufferEndsTheReadAndTheRestFollows) {
    struct Row {
        unsigned int cap;
    };
    // Each first read must stop at exactly its cap and leave the rest on the line: with a cap of
    // 5, the other 61 bytes come through ReadAnswer. With the full length as cap nothing is left,
    // and ReadAnswer ends on one empty read after kLimitMs.
    const Row rows[] = {{1}, {5}, {20}, {static_cast<unsigned int>(std::strlen(kAnswer))}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "cap " << row.cap);
        ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
        char buf[1024];
        unsigned long got = 0;
        ASSERT_EQ(0, m_t.Read(buf, row.cap, &got, kLimitMs));
        EXPECT_EQ(row.cap, got);
        std::string text(buf, got);
        ReadAnswer(&text);
        EXPECT_EQ(kAnswer, text);
    }
}

TEST_F(ComPort, PurgeDropsAnAnswerThatArrived) {
    ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
    // The camera answers at once; this leaves it ample time to.
    qx::SleepMs(300);
    EXPECT_EQ(0, m_t.Purge());
    char buf[256];
    unsigned long got = 99;
    EXPECT_EQ(0, m_t.Read(buf, sizeof buf, &got, 300));
    EXPECT_EQ(0u, got);
    // The line still works after the purge.
    ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
    std::string text;
    ReadAnswer(&text);
    EXPECT_EQ(kAnswer, text);
}

TEST_F(ComPort, SetupTakesRatesAndRefusesNonsense) {
    struct Row {
        int baud;
        long rc;
    };
    // 115200 must stay last, because the exchange after the loop needs the line at the camera's
    // rate. The refused rates in between must not leave the object unusable.
    const Row rows[] = {
        {9600, 0}, {57600, 0}, {0, ERROR_INVALID_PARAMETER}, {-115200, ERROR_INVALID_PARAMETER}, {115200, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "baud " << row.baud);
        EXPECT_EQ(row.rc, m_t.Setup(row.baud));
    }
    // Back at the camera's rate, it answers again.
    ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
    std::string text;
    ReadAnswer(&text);
    EXPECT_EQ(kAnswer, text);
}

TEST_F(ComPort, AnObjectOpensOnceAndReopensAfterClose) {
    // SetUp has already opened this object, so a second Open is refused even for the same port.
    // Closing twice is allowed.
    EXPECT_EQ(ERROR_BUSY, m_t.Open(m_port.c_str()));
    EXPECT_EQ(0, m_t.Close());
    EXPECT_EQ(0, m_t.Close());
    const std::string names[] = {"\\\\.\\" + m_port, m_port};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(0, m_t.Open(name.c_str()));
        // The rate is set again after each reopening, as SetUp does, before anything is written.
        ASSERT_EQ(0, m_t.Setup(115200));
        ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
        std::string text;
        ReadAnswer(&text);
        EXPECT_EQ(kAnswer, text);
        EXPECT_EQ(0, m_t.Close());
    }
}

TEST_F(ComPort, ASecondOpenInThisProcessIsRefusedByThePortComponent) {
    // Wine would let a second CreateFile share the line; CQxSerial's set of
    // open ports refuses it on every platform.
    EXPECT_EQ(0, m_t.Close());
    // The fixture's transport has released the port, so only these two objects compete for it. The
    // second is refused under the prefixed spelling as well, so both spellings must count as the
    // same port, and closing the first makes it available again.
    CQxSerial first, second;
    ASSERT_EQ(0, first.Open(m_port.c_str()));
    EXPECT_EQ(qxport::kErrBusy, second.Open(m_port.c_str()));
    EXPECT_EQ(qxport::kErrBusy, second.Open(("\\\\.\\" + m_port).c_str()));
    EXPECT_EQ(CQxSerial::EPortInUse, CQxSerial::CheckPort(m_port.c_str()));
    EXPECT_EQ(0, first.Close());
    EXPECT_EQ(CQxSerial::EPortAvailable, CQxSerial::CheckPort(m_port.c_str()));
}

// A call on a second thread, and whether it has returned: a wait that
// should end at once is given far more time than it needs, and a wait that
// never ends fails the check rather than the whole program.
class Beside {
public:
    template <class Op>
    explicit Beside(Op op)
        : m_thread([this, op] {
              m_result = op();
              m_done = true;
          }) {}
    ~Beside() {
        if (m_thread.joinable()) m_thread.join();
    }
    bool Done() const { return m_done; }
    // Whether it returned within ms.
    bool Ended(unsigned long ms) {
        for (unsigned long waited = 0; !m_done && waited < ms; waited += 10) qx::SleepMs(10);
        return m_done;
    }
    long Result() {
        m_thread.join();
        return m_result;
    }

private:
    std::atomic<bool> m_done{false};
    long m_result = -1;
    std::thread m_thread;
};

const unsigned long kLongMs = 30000;    // a limit the call must not run to
const unsigned long kPromptMs = 15000;  // what a call that should end at once is given

TEST_F(ComPort, AbortReadsEndsTheReadInProgressAndEveryLaterOne) {
    // Nothing was written: the camera says nothing, and the Read waits.
    char buf[64];
    unsigned long got = 99;
    Beside read([&] { return m_t.Read(buf, sizeof buf, &got, kLongMs); });
    qx::SleepMs(300);
    ASSERT_FALSE(read.Done()) << "the Read returned before anything ended it";
    m_t.AbortReads();
    ASSERT_TRUE(read.Ended(kPromptMs)) << "AbortReads left the Read to its limit";
    EXPECT_EQ(qxport::kErrCancelled, read.Result());
    EXPECT_EQ(0u, got);
    // Later Reads end at once, also on an answer that is waiting.
    ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
    qx::SleepMs(100);
    Beside again([&] { return m_t.Read(buf, sizeof buf, &got, kLongMs); });
    ASSERT_TRUE(again.Ended(kPromptMs)) << "a Read after AbortReads waited";
    EXPECT_EQ(qxport::kErrCancelled, again.Result());
    // The line can still be purged and closed, and opens anew.
    EXPECT_EQ(0, m_t.Purge());
    EXPECT_EQ(0, m_t.Close());
    ASSERT_EQ(0, m_t.Open(m_port.c_str()));
    ASSERT_EQ(0, m_t.Setup(115200));
    ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
    std::string text;
    ReadAnswer(&text);
    EXPECT_EQ(kAnswer, text);
}

TEST_F(ComPort, AReadOfTheOwnerGoesOnBesideTheHangUpWait) {
    // The line watch of a second thread takes none of the owner's bytes.
    Beside watch([&] { return m_t.WaitHangUp(kLongMs); });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(testing::Message() << "read " << i);
        ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
        std::string text;
        ReadAnswer(&text);
        EXPECT_EQ(kAnswer, text);
    }
    EXPECT_FALSE(watch.Done());
    m_t.WakeHangUpWait();
    ASSERT_TRUE(watch.Ended(kPromptMs));
    EXPECT_EQ(0, watch.Result());
}

TEST_F(ComPort, OneWakeEndsOneHangUpWait) {
    // Two wakes before any wait count as one: the second wait is not ended
    // by them (a wake that stayed set would end every wait, and the link
    // monitor would spin).
    m_t.WakeHangUpWait();
    m_t.WakeHangUpWait();
    EXPECT_EQ(0, m_t.WaitHangUp(kLongMs));
    Beside second([&] { return m_t.WaitHangUp(kLongMs); });
    qx::SleepMs(300);
    EXPECT_FALSE(second.Done()) << "an old wake ended a later wait";
    m_t.WakeHangUpWait();
    ASSERT_TRUE(second.Ended(kPromptMs));
    EXPECT_EQ(0, second.Result());
}

TEST_F(ComPort, TheHangUpWaitEndsAtItsTimeOrWhenWokenOrAborted) {
    struct Row {
        const char* what;
        unsigned long waitMs;
        bool wakeFirst;  // WakeHangUpWait before the wait begins
        int endBeside;   // 0 nothing, 1 WakeHangUpWait, 2 AbortReads, while it waits
    };
    const Row rows[] = {
        {"its time passes", 300, false, 0},
        {"no time at all", 0, false, 0},
        {"woken before it begins", kLongMs, true, 0},
        {"woken while it waits", kLongMs, false, 1},
        {"Reads aborted while it waits", kLongMs, false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.wakeFirst) m_t.WakeHangUpWait();
        Beside wait([&] { return m_t.WaitHangUp(row.waitMs); });
        if (row.endBeside != 0) {
            qx::SleepMs(200);
            EXPECT_FALSE(wait.Done()) << "the wait ended before anything ended it";
            if (row.endBeside == 1) m_t.WakeHangUpWait();
            if (row.endBeside == 2) m_t.AbortReads();
        }
        ASSERT_TRUE(wait.Ended(kPromptMs)) << "the wait ran on";
        EXPECT_EQ(0, wait.Result());
    }
    EXPECT_EQ(0, m_t.Close());
}

// ---- Against the camera the test steers (QX_TEST_RELAY_PORT).

class RelayPort : public testing::Test {
protected:
    void SetUp() override {
        if (!m_relay.Available()) GTEST_SKIP() << "QX_TEST_RELAY_PORT names no camera this test can steer";
        ASSERT_EQ(0, m_t.Open(m_relay.Port().c_str()));
        ASSERT_EQ(0, m_t.Setup(115200));
        ASSERT_EQ(0, m_t.Purge());
    }
    void TearDown() override {
        if (!m_relay.Available()) return;
        m_t.Close();
        // A fresh line for the next case: whatever it left in the camera's
        // line goes with the old pseudo-terminal.
        if (m_plugged) {
            EXPECT_EQ("ok", m_relay.Send("unplug"));
        }
        EXPECT_EQ("ok", m_relay.Send("deaf off"));
        EXPECT_EQ("ok", m_relay.Send("replug"));
    }

    qxtest::SimRelay m_relay;
    Win32Transport m_t;
    bool m_plugged = true;
};

TEST_F(RelayPort, APortOnlyADosdevicesLinkMapsSettlesAsAUart) {
    // No registry key names COM6's device (Wine resolves the link at each
    // open): an answer without a named ending waits two character times,
    // not a USB adapter's 16 ms latency timer.
    EXPECT_EQ(qxport::kWinLineUnknown, m_t.LineKind());
    EXPECT_EQ(qxport::Win32SettleNs(qxport::kWinLineLocal, 115200, 0), m_t.SettleNs());
    ASSERT_EQ(0, m_t.Setup(9600));
    EXPECT_EQ(qxport::Win32SettleNs(qxport::kWinLineLocal, 9600, 0), m_t.SettleNs());
}

// The FTDI driver's entry for a device behind port, as its installer makes
// it (HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\...\Device Parameters,
// with PortName and, when latencyMs is not 0, LatencyTimer); taken away
// again at the end.
class FtdiDeviceEntry {
public:
    FtdiDeviceEntry(const std::string& port, DWORD latencyMs) {
        const std::string params = std::string(kDevice) + "\\0000\\Device Parameters";
        HKEY key;
        m_made = RegCreateKeyExA(HKEY_LOCAL_MACHINE, params.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                 nullptr) == ERROR_SUCCESS;
        if (!m_made) return;
        m_made = RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                                static_cast<DWORD>(port.size() + 1)) == ERROR_SUCCESS;
        if (latencyMs != 0)
            m_made =
                m_made && RegSetValueExA(key, "LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&latencyMs),
                                         sizeof latencyMs) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    ~FtdiDeviceEntry() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, kDevice); }
    FtdiDeviceEntry(const FtdiDeviceEntry&) = delete;
    FtdiDeviceEntry& operator=(const FtdiDeviceEntry&) = delete;
    bool Made() const { return m_made; }

private:
    static constexpr const char* kDevice = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+QXTEST01A";
    bool m_made = false;
};

void CaptureLine(const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }

TEST_F(RelayPort, AnFtdiAdaptersLatencyTimerSetsTheSettleAndAboveOneMsIsToldAtOpen) {
    const struct {
        DWORD registryMs;  // 0: the entry has no LatencyTimer
        unsigned long settleMs;
        bool told;
    } rows[] = {
        {16, 16, true},
        {0, 16, true},  // the driver's default
        {4, 4, true},
        {1, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.registryMs);
        ASSERT_EQ(0, m_t.Close());
        FtdiDeviceEntry entry(m_relay.Port(), row.registryMs);
        ASSERT_TRUE(entry.Made()) << "the registry took no FTDI device entry";
        std::vector<std::string> lines;
        qx::SetDebugCapture(CaptureLine, &lines);
        const long rc = m_t.Open(m_relay.Port().c_str());
        qx::SetDebugCapture(nullptr, nullptr);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, m_t.Setup(115200));
        EXPECT_EQ(qxport::kWinLineUsb, m_t.LineKind());
        EXPECT_EQ(qxport::Win32SettleNs(qxport::kWinLineUsb, 115200, row.settleMs), m_t.SettleNs());
        std::string told;
        for (const std::string& line : lines)
            if (line.find("latency timer") != std::string::npos) told += line;
        if (!row.told) {
            EXPECT_EQ("", told);
            continue;
        }
        const std::string expected = "[QxSerial] " + m_relay.Port() + ": the FTDI adapter's latency timer is " +
                                     std::to_string(row.settleMs) + " ms: it holds what the camera sends up to " +
                                     std::to_string(row.settleMs) +
                                     " ms, which each answer can cost; set Latency Timer (msec) to 1 in the Device "
                                     "Manager, the port's Properties, Port Settings, Advanced\r\n";
        EXPECT_EQ(expected, told);
    }
    // Without the entry the port is unknown again, as before.
    ASSERT_EQ(0, m_t.Close());
    ASSERT_EQ(0, m_t.Open(m_relay.Port().c_str()));
    EXPECT_EQ(qxport::kWinLineUnknown, m_t.LineKind());
}

TEST_F(RelayPort, AnUnplugEndsTheHangUpWaitWithTheIoError) {
    // The camera answers before it goes.
    ASSERT_EQ(0, m_t.Write(kCommand, std::strlen(kCommand)));
    char buf[256];
    unsigned long got = 0;
    ASSERT_EQ(0, m_t.Read(buf, sizeof buf, &got, kLimitMs));
    EXPECT_EQ(kAnswer, std::string(buf, got));

    Beside watch([&] { return m_t.WaitHangUp(kLongMs); });
    qx::SleepMs(200);
    ASSERT_FALSE(watch.Done()) << "the wait ended on a line that is there";
    ASSERT_EQ("ok", m_relay.Send("unplug"));
    m_plugged = false;
    ASSERT_TRUE(watch.Ended(kPromptMs)) << "the unplug was not told";
    EXPECT_EQ(qxport::kErrIo, watch.Result());
    // The line is gone for the owner too, and says so as the same error.
    got = 99;
    EXPECT_EQ(qxport::kErrIo, m_t.Read(buf, sizeof buf, &got, kLimitMs));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(qxport::kErrIo, m_t.WaitHangUp(kLongMs));
}

TEST_F(RelayPort, AWriteTheCameraDoesNotTakeFailsAtItsBound) {
    ASSERT_EQ("ok", m_relay.Send("deaf on"));
    // More than the pseudo-terminal holds (about 14 KB here): the rest
    // waits for a reader that never comes, until the write's bound.
    std::vector<char> bytes(32768, ' ');
    bytes.back() = '\r';
    const unsigned long boundMs = qxport::WriteBoundMs(bytes.size(), 115200);
    Beside write([&] { return m_t.Write(bytes.data(), static_cast<unsigned int>(bytes.size())); });
    const bool ended = write.Ended(boundMs + kPromptMs);
    if (!ended) {
        EXPECT_EQ("ok", m_relay.Send("deaf off")) << "lets the write go";
    }
    ASSERT_TRUE(ended) << "the write waited past its bound of " << boundMs << " ms";
    EXPECT_EQ(qxport::kErrIo, write.Result());
    EXPECT_EQ(qxport::kErrIo, m_t.LastError());
    // The line stays usable once the camera reads again.
    ASSERT_EQ("ok", m_relay.Send("deaf off"));
    ASSERT_EQ(0, m_t.Purge());
}

}  // namespace
