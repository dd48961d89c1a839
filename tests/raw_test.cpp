// QX_SERIAL_ReadMem and QX_SERIAL_WriteMem: the request byte for byte, the
// answer collected until its terminator or eight reads, the response size,
// and the refusals that send nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QxSerial.h"
#include "QxSerialCtrl.h"
#include "connection/connection.h"
#include "protocol/raw_transaction.h"
#include "test_support.h"
#include "values_support.h"

using namespace qxtest;

namespace {

typedef QX_SERIAL_STATUS(QX_SERIAL_CALL* RawFn)(QX_SERIAL_HANDLE, const void*, unsigned int, void*, unsigned int);

struct Export {
    const char* name;
    RawFn fn;
};
const Export kExports[] = {{"ReadMem", QX_SERIAL_ReadMem}, {"WriteMem", QX_SERIAL_WriteMem}};

const unsigned char kFill = 0xAA;
const std::string kRequest = "rd 0x10 4";  // no CR: nothing is added to it

class RawTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetScripts();
        m_camera.reset(new QuietCamera("script:raw", {{"Gain", "12"}}));
        ASSERT_TRUE(m_camera->Open());
    }
    ScriptPort& port() { return m_camera->port; }
    QX_SERIAL_HANDLE h() { return m_camera->h; }

    std::unique_ptr<QuietCamera> m_camera;
};

struct PiecesRow {
    const char* what;
    RawFn fn;
    std::vector<std::string> pieces;
    std::string answer;  // what the buffer holds, zeros after it
    size_t reads;
};

TEST_F(RawTest, TheAnswerIsCollectedUntilItEndsInTheTerminator) {
    const std::vector<PiecesRow> rows = {
        {"ReadMem, one piece", QX_SERIAL_ReadMem, {"v 12.\r\n"}, "v 12.\r\n", 1},
        {"ReadMem, pieces, terminator straddling reads", QX_SERIAL_ReadMem, {"v 1", "2.", "\r", "\n"}, "v 12.\r\n", 4},
        {"WriteMem, pieces", QX_SERIAL_WriteMem, {"ok!\r", "\n"}, "ok!\r\n", 2},
        {"empty reads count as reads", QX_SERIAL_ReadMem, {"", "", "a.\r\n"}, "a.\r\n", 3},
        {"stops at the first complete answer", QX_SERIAL_ReadMem, {"a.\r\n", "b.\r\n"}, "a.\r\n", 1},
        {"ReadMem does not stop at !\\r\\n", QX_SERIAL_ReadMem, {"done!\r\n"}, "done!\r\n", 8},
        {"WriteMem does not stop at .\\r\\n", QX_SERIAL_WriteMem, {"done.\r\n"}, "done.\r\n", 8},
        {"a terminator followed by more bytes does not count", QX_SERIAL_ReadMem, {"a.\r\nb"}, "a.\r\nb", 8},
        {"nor does one followed by more in a later read", QX_SERIAL_WriteMem, {"a!\r\nb", "c"}, "a!\r\nbc", 8},
    };
    const unsigned int kSize = 64;
    for (const PiecesRow& row : rows) {
        SCOPED_TRACE(row.what);
        Answer answer;
        for (const std::string& p : row.pieces) answer.pieces.push_back(Piece{0, p});
        port().QueueAnswer(answer);
        port().ClearCalls();
        TraceCapture trace;
        std::vector<unsigned char> buffer(kSize + 8, kFill);

        EXPECT_EQ(QX_SERIAL_OK,
                  row.fn(h(), kRequest.data(), static_cast<unsigned int>(kRequest.size()), buffer.data(), kSize));

        std::vector<unsigned char> expected(kSize, 0);
        std::copy(row.answer.begin(), row.answer.end(), expected.begin());
        expected.resize(kSize + 8, kFill);
        EXPECT_EQ(expected, buffer);
        std::vector<Call> calls = port().Calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(Call::kPurge, calls[0].kind);
        EXPECT_EQ(Call::kWrite, calls[1].kind);
        EXPECT_EQ(kRequest, calls[1].bytes);
        std::vector<Call> reads = Reads(port());
        EXPECT_EQ(row.reads, reads.size());
        EXPECT_EQ(2 + reads.size(), calls.size());
        // Each read asks for the room left but one byte, for 800 ms.
        unsigned long collected = 0;
        for (const Call& read : reads) {
            EXPECT_EQ(kSize - 1 - collected, read.arg);
            EXPECT_EQ(800u, read.limit);
            collected += static_cast<unsigned long>(read.bytes.size());
        }
        EXPECT_TRUE(trace.Lines().empty());
    }
}

TEST_F(RawTest, ASilentCameraGivesOkAndZeros) {
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        port().ClearCalls();
        std::vector<unsigned char> buffer(32, kFill);

        EXPECT_EQ(QX_SERIAL_OK, e.fn(h(), "ping", 4, buffer.data(), 32));

        EXPECT_EQ(std::vector<unsigned char>(32, 0), buffer);
        EXPECT_EQ(8u, Reads(port()).size());
    }
}

TEST_F(RawTest, SmallResponseSizesCollectAtMostSizeLessOneBytes) {
    for (unsigned int size = 1; size <= 3; ++size) {
        const Export& e = kExports[size % 2];  // the two exports in turn
        SCOPED_TRACE(std::string(e.name) + ", size " + std::to_string(size));
        port().QueueAnswer(Pieces({"abcdef!.\r\n"}));
        port().ClearCalls();
        std::vector<unsigned char> buffer(8, kFill);

        EXPECT_EQ(QX_SERIAL_OK, e.fn(h(), "peek", 4, buffer.data(), size));

        // The answer's first size - 1 bytes, one zero, and nothing
        // written past the response size.
        std::vector<unsigned char> expected(buffer.size(), kFill);
        std::memcpy(expected.data(), "ab", size - 1);
        expected[size - 1] = 0;
        EXPECT_EQ(expected, buffer);
        // Reads that ask for nothing do not reach the transport; no read
        // ever asks for more than the room left.
        unsigned long collected = 0;
        for (const Call& read : Reads(port())) {
            EXPECT_EQ(size - 1 - collected, read.arg);
            collected += static_cast<unsigned long>(read.bytes.size());
        }
        EXPECT_EQ(size - 1, collected);
    }
}

TEST_F(RawTest, NullPointersAndAZeroSizeAreRefusedWithNothingSent) {
    for (const Export& e : kExports) {
        struct Row {
            const char* what;
            const void* request;
            bool response;
            unsigned int size;
        };
        const Row rows[] = {
            {"null request", nullptr, true, 16},
            {"null response", "peek", false, 16},
            {"response size 0", "peek", true, 0},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(e.name) + ", " + row.what);
            std::vector<unsigned char> buffer(16, kFill);

            EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM,
                      e.fn(h(), row.request, 4, row.response ? buffer.data() : nullptr, row.size));

            EXPECT_EQ(std::vector<unsigned char>(16, kFill), buffer);
            EXPECT_TRUE(port().Calls().empty());
        }
    }
}

TEST_F(RawTest, PortFailuresArePassedOn) {
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        // The request is not written: the buffer stays as it was, nothing is read.
        port().ClearCalls();
        port().QueueWriteResult(5);
        std::vector<unsigned char> buffer(16, kFill);
        EXPECT_EQ(5u, e.fn(h(), "peek", 4, buffer.data(), 16));
        EXPECT_EQ(std::vector<unsigned char>(16, kFill), buffer);
        EXPECT_TRUE(Reads(port()).empty());

        // A read fails: what came before it, then zeros.
        Answer answer;
        answer.pieces = {Piece{0, "ab"}, Piece{19, ""}};
        port().QueueAnswer(answer);
        EXPECT_EQ(19u, e.fn(h(), "peek", 4, buffer.data(), 16));
        std::vector<unsigned char> expected(16, 0);
        expected[0] = 'a';
        expected[1] = 'b';
        EXPECT_EQ(expected, buffer);
    }
}

TEST_F(RawTest, AfterCloseNothingIsSentAndTheBufferIsUntouched) {
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(h()));
    port().ClearCalls();
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        std::vector<unsigned char> buffer(16, kFill);
        EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, e.fn(h(), "peek", 4, buffer.data(), 16));
        EXPECT_EQ(std::vector<unsigned char>(16, kFill), buffer);
    }
    EXPECT_TRUE(port().Calls().empty());
}

TEST_F(RawTest, ARawTransactionLeavesTheKeyBuffersAlone) {
    // After this read the response buffer reads "r Gain\r" as text: the
    // parse ended the first line with a zero.
    int32_t gain = 0;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(h(), "Gain", QX_SERIAL_VALUE_INT, &gain, 4));
    port().QueueAnswer(Pieces({"RAW ANSWER.\r\n"}));
    char answer[32];
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_ReadMem(h(), "peek", 4, answer, sizeof answer));

    // A read whose command fails prints the response buffer as it was left.
    port().QueueWriteResult(5);
    TraceCapture trace;
    EXPECT_EQ(5u, QX_SERIAL_GetValue(h(), "Gain", QX_SERIAL_VALUE_INT, &gain, 4));
    std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(0u, lines[1].find("[GetStringValue] GetValue strKeyName[Gain] value[r Gain\r] nRet[5], cost["));
}

TEST(RawState, ARawTransactionNeedsOnlyThePortObject) {
    ResetScripts();
    // Never opened: the request goes to a port that is not open, whose
    // result comes back.
    QX_SERIAL_HANDLE fresh = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&fresh));
    std::vector<unsigned char> buffer(16, kFill);
    const QX_SERIAL_STATUS notOpen = QX_SERIAL_ReadMem(fresh, "peek", 4, buffer.data(), 16);
    EXPECT_NE(QX_SERIAL_OK, notOpen);
    EXPECT_NE(QX_SERIAL_E_WRONG_STATE, notOpen);  // the port's own result, not a refusal of the library
    EXPECT_EQ(std::vector<unsigned char>(16, kFill), buffer);

    // Refused verifying read: not open, but the port is, and the request
    // goes on the line.
    ScriptPort& port = Script("raw-refused");
    port.SetResponder(CameraResponder({}));
    QX_SERIAL_HANDLE refused = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&refused));
    QX_SERIAL_DEVICE_INFO info = RecordFor("script:raw-refused", "SN");
    ASSERT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_Open(refused, &info));
    port.QueueAnswer(Pieces({"ok!\r\n"}));
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_WriteMem(refused, "poke", 4, buffer.data(), 16));
    EXPECT_EQ(0, std::memcmp(buffer.data(), "ok!\r\n\0", 6));
    EXPECT_EQ("poke", port.Writes().back());

    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(fresh));
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(refused));
}

// A port object that reports more bytes than it was asked for, which no real
// port does: the scripted transport cannot, so this one stands in for it.
class OverReportingSerial : public CQxSerial {
public:
    explicit OverReportingSerial(unsigned long extra) : m_extra(extra) {}
    long Write(const void*, unsigned int, unsigned long*, _QX_OVERLAPPED_*, unsigned long) override { return 0; }
    long Read(void* buf, unsigned int cap, unsigned long* got, _QX_OVERLAPPED_*, unsigned long) override {
        caps.push_back(cap);
        std::memset(buf, 'x', cap);
        *got = caps.size() == 1 ? cap + m_extra : 0;
        return 0;
    }
    std::vector<unsigned int> caps;

private:
    unsigned long m_extra;
};

TEST(RawOverReport, TheReadSizeNeverGoesBelowZeroAndOverrunIsAnOverflow) {
    struct Row {
        unsigned long extra;
        QX_SERIAL_STATUS status;
        std::vector<unsigned int> caps;
    };
    // Size 8: the first read may take 7 bytes.
    const Row rows[] = {
        // Reports 8: the buffer is full, every later read asks for nothing.
        {1, QX_SERIAL_OK, {7, 0, 0, 0, 0, 0, 0, 0}},
        // Reports 9: more than the buffer holds.
        {2, QX_SERIAL_E_OVERFLOW, {7}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("extra " + std::to_string(row.extra));
        qx::CSerialConnection conn;
        OverReportingSerial* serial = new OverReportingSerial(row.extra);
        conn.m_pSerial.reset(serial);
        unsigned char buffer[8];

        EXPECT_EQ(row.status, qx::RawTransaction(&conn, "peek", 4, buffer, sizeof buffer, '.'));
        EXPECT_EQ(row.caps, serial->caps);
    }
}

}  // namespace
