// QX_SERIAL_SetBaudrate: the stored rate, the command bytes and their trace
// line, the one acknowledgement read, and the states that send nothing.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"
#include "test_support.h"
#include "values_support.h"

using namespace qxtest;

namespace {

// The write's result is passed as text because the trace prints it as bare hex: the failure queued
// further down as 0x1a has to appear as nRet[1a], while the serial error beside it is decimal. The
// command goes in raw, with its CR.
std::string BaudLine(int rate, const std::string& command, size_t len, const std::string& nRet, long error) {
    return "Setup enBaudrate[" + std::to_string(rate) + "], m_pcSendBuffer(" + command + ") len(" +
           std::to_string(len) + ") nRet[" + nRet + "] SerialError[" + std::to_string(error) + "]\r\n";
}

// A test starts with a camera opened at 115200, so that is the stored rate its first SetBaudrate
// call is compared with. The tests also count on a call log that is empty once Open has returned.
class BaudTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetScripts();
        m_camera.reset(new QuietCamera("script:baud", {{"Gain", "12"}}, 115200));
        ASSERT_TRUE(m_camera->Open());
    }
    ScriptPort& port() { return m_camera->port; }
    QX_SERIAL_HANDLE h() { return m_camera->h; }

    std::unique_ptr<QuietCamera> m_camera;
};

TEST_F(BaudTest, ASwitchSendsTheCommandAndStoresTheRate) {
    TraceCapture trace;
    // The rate of the open: nothing sent, nothing traced.
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), 115200));
    EXPECT_TRUE(port().Calls().empty());
    EXPECT_TRUE(trace.Lines().empty());

    // One acknowledgement read, whatever it brings and however it comes.
    port().QueueAnswer(Pieces({"set", "baud ok\r\n"}));
    // 9600 differs from the stored 115200, so the command goes out. The two queued pieces would
    // need two reads to arrive whole, and just one is expected: the acknowledgement is neither put
    // together nor judged.
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), 9600));
    EXPECT_EQ((std::vector<Call::Kind>{Call::kPurge, Call::kWrite, Call::kRead}), Kinds(port()));
    EXPECT_EQ(std::vector<std::string>{"setbaud 1 9600\r"}, port().Writes());
    std::vector<Call> reads = Reads(port());
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(1023u, reads[0].arg);  // one byte of the buffer stays for a zero
    EXPECT_EQ(500u, reads[0].limit);
    // The length counts the CR: "setbaud 1 " is 10 characters, "9600" is 4 and the CR is 1, which
    // gives len(15).
    EXPECT_EQ(std::vector<std::string>{"Setup enBaudrate[9600], m_pcSendBuffer(setbaud 1 9600\r) len(15) nRet[0] "
                                       "SerialError[0]\r\n"},
              trace.Lines());

    // The same rate again sends nothing.
    port().ClearCalls();
    trace.Clear();
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), 9600));
    EXPECT_TRUE(port().Calls().empty());
    EXPECT_TRUE(trace.Lines().empty());

    // Back to the rate of the open sends again.
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), 115200));
    EXPECT_EQ(std::vector<std::string>{"setbaud 1 115200\r"}, port().Writes());
}

// Each row sets a new rate with its acknowledgement and then sets the same rate again. The empty
// call log after the second call is the proof that the first one stored the rate.
TEST_F(BaudTest, TheRateIsStoredWhateverTheAcknowledgementRead) {
    struct Row {
        const char* what;
        Answer ack;
    };
    Answer failing;
    failing.pieces = {Piece{19, ""}};
    const Row rows[] = {
        {"silence", Answer()},
        {"a failed read", failing},
        {"an answer of the wrong kind", Pieces({"Failed!\r\n"})},
    };
    // The rows use 1200, 2400 and 4800. Doubling keeps a row's rate different from the one stored
    // before it; with equal rates the first call would send nothing and the queued acknowledgement
    // would stay unread.
    int rate = 1200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        port().QueueAnswer(row.ack);
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), rate));
        port().ClearCalls();
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), rate));
        EXPECT_TRUE(port().Calls().empty());
        rate *= 2;
    }
}

// The stored rate carries over from row to row, so no two neighbours may be equal. Zero is sent
// here like the other rates because 7 is stored when its turn comes.
TEST_F(BaudTest, TheCommandCarriesTheRateInDecimal) {
    struct Row {
        int rate;
        std::string command;
        size_t digits;
        bool negative;
    };
    const Row rows[] = {
        {7, "setbaud 1 7\r", 1, false},
        {0, "setbaud 1 0\r", 1, false},
        {9600, "setbaud 1 9600\r", 4, false},
        {115201, "setbaud 1 115201\r", 6, false},
        {INT_MAX, "setbaud 1 2147483647\r", 10, false},
        {-1, "setbaud 1 -1\r", 1, true},
        {-9600, "setbaud 1 -9600\r", 4, true},
        {INT_MIN, "setbaud 1 -2147483648\r", 10, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        port().ClearCalls();
        TraceCapture trace;

        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), row.rate));

        // "setbaud 1 " and the CR make the 11, and digits leaves out the sign. For -9600 that is
        // 11 + 4 + 1 = 16, for INT_MIN 11 + 10 + 1 = 22.
        const size_t len = 11 + row.digits + (row.negative ? 1 : 0);
        ASSERT_EQ(std::vector<std::string>{row.command}, port().Writes());
        EXPECT_EQ(len, port().Writes()[0].size());
        EXPECT_EQ(std::vector<std::string>{BaudLine(row.rate, row.command, len, "0", 0)}, trace.Lines());
    }
}

// The write's result 0x1a is 26 and the last error is 27: two different numbers, so the trace line
// shows which field each of them lands in.
TEST_F(BaudTest, AWriteFailureIsTracedAndLeavesTheStoredRate) {
    port().QueueWriteResult(0x1a);
    port().SetLastError(27);
    TraceCapture trace;

    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), 9600));

    // The caller still gets QX_SERIAL_OK; the failure shows in the trace line and in the
    // acknowledgement read that does not follow.
    EXPECT_EQ((std::vector<Call::Kind>{Call::kPurge, Call::kWrite}), Kinds(port()));
    EXPECT_EQ(std::vector<std::string>{BaudLine(9600, "setbaud 1 9600\r", 15, "1a", 27)}, trace.Lines());
    // Still the rate of the open: that sends nothing, the new one goes out again.
    port().ClearCalls();
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), 115200));
    EXPECT_TRUE(port().Calls().empty());
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), 9600));
    EXPECT_EQ(std::vector<std::string>{"setbaud 1 9600\r"}, port().Writes());
}

// 115200 is the rate of the open, and 0 is the value the BaudState tests see accepted by a handle
// without a camera. After Close both are refused like a new rate.
TEST_F(BaudTest, AfterCloseEveryRateIsRefused) {
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(h()));
    port().ClearCalls();
    TraceCapture trace;
    for (int rate : {115200, 9600, 0}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, QX_SERIAL_SetBaudrate(h(), rate));
    }
    EXPECT_TRUE(port().Calls().empty());
    EXPECT_TRUE(trace.Lines().empty());
}

// The acknowledgement read leaves a zero at the buffer's end: a later key
// read whose command fails prints the buffer as text, and a full-size
// acknowledgement must not run that print past it.
TEST_F(BaudTest, AFullAcknowledgementLeavesTheResponseBufferTerminated) {
    port().QueueAnswer(Pieces({std::string(1024, 'A')}));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h(), 9600));
    std::vector<Call> reads = Reads(port());
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(std::string(1023, 'A'), reads[0].bytes);

    // The failing write ends GetValue before an answer is read, so the buffer it prints still
    // holds the acknowledgement. The 5 comes back as the function's own result.
    port().QueueWriteResult(5);
    TraceCapture trace;
    int32_t gain = 0;
    EXPECT_EQ(5u, QX_SERIAL_GetValue(h(), "Gain", QX_SERIAL_VALUE_INT, &gain, 4));
    std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(3u, lines.size());
    // The printed buffer: the acknowledgement, cut with the line at 511 characters.
    const std::string prefix = "[GetStringValue] GetValue strKeyName[Gain] value[";
    // The prefix is 49 characters long, so 462 of the 1023 letters fit before the cut at 511.
    EXPECT_EQ(prefix + std::string(511 - prefix.size(), 'A'), lines[1]);
}

// States without the protocol buffers or the port object.
struct StateRow {
    const char* what;
    std::function<QX_SERIAL_STATUS(ScriptPort&, QX_SERIAL_HANDLE)> make;
};

// In these states the stored rate is 0, so a request for 0 counts as no change and returns
// QX_SERIAL_OK without touching the port. The other rates would have to be sent and are refused.
TEST(BaudState, WithoutBuffersOnlyTheStoredRateOfZeroIsAccepted) {
    auto openWith = [](std::function<void(ScriptPort&)> fault) {
        // fault is captured by copy because the returned function runs after openWith has ended.
        return [fault](ScriptPort& port, QX_SERIAL_HANDLE h) {
            fault(port);
            QX_SERIAL_DEVICE_INFO info = RecordFor("script:baud-state", "SN", 115200);
            return QX_SERIAL_Open(h, &info);
        };
    };
    const std::vector<StateRow> rows = {
        {"never opened", [](ScriptPort&, QX_SERIAL_HANDLE) { return QX_SERIAL_OK; }},
        {"Open failed", openWith([](ScriptPort& p) { p.SetOpenResult(2); })},
        {"Setup failed, port left open", openWith([](ScriptPort& p) { p.SetSetupResult(22); })},
    };
    for (const StateRow& row : rows) {
        SCOPED_TRACE(row.what);
        ResetScripts();
        ScriptPort& port = Script("baud-state");
        QX_SERIAL_HANDLE h = nullptr;
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
        row.make(port, h);
        port.ClearCalls();
        TraceCapture trace;

        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h, 0));
        EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, QX_SERIAL_SetBaudrate(h, 115200));
        EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, QX_SERIAL_SetBaudrate(h, -5));

        EXPECT_TRUE(port.Calls().empty());
        EXPECT_TRUE(trace.Lines().empty());
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    }
}

// Open got far enough here to have the port and the buffers, so unlike in the states above the
// command can be sent, although Open itself returned an error.
TEST(BaudState, AfterARefusedVerifyingReadTheCommandGoesOut) {
    ResetScripts();
    ScriptPort& port = Script("baud-refused");
    port.SetResponder(CameraResponder({}));
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    QX_SERIAL_DEVICE_INFO info = RecordFor("script:baud-refused", "SN", 115200);
    ASSERT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_Open(h, &info));
    port.ClearCalls();

    // The record was not kept: the stored rate is still 0.
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h, 0));
    EXPECT_TRUE(port.Calls().empty());
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h, 115200));
    EXPECT_EQ(std::vector<std::string>{"setbaud 1 115200\r"}, port.Writes());
    // Stored although the connection is not open.
    port.ClearCalls();
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(h, 115200));
    EXPECT_TRUE(port.Calls().empty());
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
}

}  // namespace
