// Key reads and writes: command bytes, answer collection and framing,
// parsing, status codes, and every trace line byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <thread>

#include "QxSerialCtrl.h"
#include "connection/connection.h"
#include "core_helpers.h"
#include "protocol/key_transaction.h"
#include "util/debug_trace.h"

using namespace qxtest;
using qx::CSerialConnection;

namespace {

// A connection whose port was opened by hand, without the verifying read:
// its protocol buffers do not exist yet, and no monitor runs.
class HandOpened {
public:
    HandOpened() : port(FreshPort("kt")) {
        conn = qx::CreateConnection();
        // A constructor cannot use the ASSERT forms, since a fatal failure returns from a void
        // function, so these checks only record a failure and go on.
        EXPECT_NE(nullptr, conn);
        EXPECT_EQ(QX_SERIAL_OK, qx::InitConnection(conn));
        log = InstallRecordingSerial(conn);
        EXPECT_EQ(0, conn->m_pSerial->Open(port.c_str(), 0, 0, false));
        conn->m_bOpened = true;
        // Opening the port leaves calls in the script's record. They are dropped here because the
        // tests compare the calls from the start and expect the transaction's purge as the first
        // one.
        Script(port).ClearCalls();
    }
    ~HandOpened() { qx::FreeConnection(conn); }
    // The destructor frees conn, so a copied object would free the same connection a second time.
    HandOpened(const HandOpened&) = delete;
    HandOpened& operator=(const HandOpened&) = delete;

    ScriptPort& script() { return Script(port); }

    // The next command fails to go out with writeResult, or (when it is 0)
    // is answered in these pieces.
    void ScriptNext(const std::vector<Piece>& pieces, long writeResult) {
        if (writeResult != 0) {
            script().QueueWriteResult(writeResult);  // the answer is never asked for
        } else {
            // With no pieces the queued answer is empty: the command goes out with success and the
            // reads that follow bring nothing. That is how the "nothing comes" rows use up their
            // reads.
            Answer a;
            a.pieces = pieces;
            script().QueueAnswer(a);
        }
    }

    // A read from another thread after whatever happened before: it must not
    // wait for m_csLock, must start with a purge, and must get its own
    // answer, not the remains of an earlier one.
    void ExpectNextReadWorks() {
        script().ClearCalls();
        script().QueueAnswer(Pieces({ReadAnswer("Next", "fresh")}));
        // The buffer is shared with the lambda, and conn is copied into a local, so that the call
        // captures nothing of this stack frame. A read that hangs past the time limit may still
        // finish after this function has returned, and must then find its buffer alive.
        auto value = std::make_shared<std::vector<char>>(64, '\0');
        CSerialConnection* c = conn;
        QX_SERIAL_STATUS rc = 0;
        ASSERT_TRUE(ReturnsWithin([c, value] { return qx::GetStringValue(c, "Next", value->data()); }, &rc))
            << "m_csLock was not left";
        EXPECT_EQ(QX_SERIAL_OK, rc);
        EXPECT_STREQ("fresh", value->data());
        std::vector<Call::Kind> kinds = CallKinds(port);
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(Call::kPurge, kinds.front());
    }

    std::string port;
    CSerialConnection* conn = nullptr;
    std::shared_ptr<SerialLog> log;
};

// The first member of a Piece is the result the read returns, the second the bytes it delivers.
// Zero is success, so a failing piece carries its code and no bytes.
Piece Bytes(const std::string& s) { return Piece{0, s}; }
Piece Fails(long rc) { return Piece{rc, ""}; }

// The capacities of reads that each receive one whole piece: the rest of the
// 1024-byte buffer less the byte kept for the terminating zero.
std::vector<unsigned int> CapsFor(const std::vector<Piece>& pieces, size_t silentReads = 0) {
    // For the row "three pieces, terminator split" the pieces are 12, 21 and 1 bytes long, so the
    // reads must ask for 1023, then 1011, then 990 bytes. A silent read takes up no room, and the
    // next one asks for the same number again.
    std::vector<unsigned int> caps;
    unsigned int room = 1023;
    for (const Piece& p : pieces) {
        caps.push_back(room);
        room -= static_cast<unsigned int>(p.bytes.size());
    }
    for (size_t i = 0; i < silentReads; ++i) caps.push_back(room);
    return caps;
}

const std::string kGetClosing = "[GetStringValue] GetValue strKeyName[Gain] value[";
const std::string kUnfinished = "[GetStringValue] GetValue bFinished false \r\n";
const std::string kSetClosing = "[SetStringValue] SetValue sendBuffer[w Gain 5\r] strKeyName[Gain] nRet[";

// The status is the hexadecimal text without a prefix, so a port result of 16 is expected as "10".
// The time taken differs between runs, which is why the mark {cost} stands in its place. The text
// shown is the receive buffer up to its first zero byte: once an answer has been parsed, only its
// first line without the LF is left to see.
std::string GetClosing(const std::string& shown, const std::string& status) {
    return kGetClosing + shown + "] nRet[" + status + "], cost[{cost}]\r\n";
}

// Put into the caller's buffer before a read. A read that fails has to leave this text as it was,
// so it must differ from the values the answers carry.
const char kUntouched[] = "untouched value buffer";

}  // namespace

TEST(KeyRead, AnswerFramingAndParsing) {
    struct Row {
        std::string name;
        std::vector<Piece> pieces;  // the answer to "r Gain\r", one per read
        QX_SERIAL_STATUS status;
        std::string value;  // on success
        std::vector<std::string> lines;
        std::vector<unsigned int> caps;  // capacities asked for, in order
        long writeResult = 0;
        bool priorRead = false;  // a successful read of Gain first
    };
    const std::string answer = ReadAnswer("Gain", "12");
    // One piece for each of the eight reads a transaction may make. Together they give "r
    // Gain\r\nOK!\r\nValue Gain:7", which at no point ends in a full stop, CR and LF, so the
    // collecting never finishes early. The eighth read still has 999 bytes of room: the number of
    // reads ends it, not the buffer.
    const std::vector<Piece> eightPieces = {Bytes("r Gain\r\n"), Bytes("OK!"), Bytes("\r\n"), Bytes("Val"),
                                            Bytes("ue "),        Bytes("Ga"),  Bytes("in:"),  Bytes("7")};
    // The ninth piece would complete the answer, but no read is left to fetch it. The read made
    // afterwards by ExpectNextReadWorks must not take it for the start of its own answer.
    std::vector<Piece> ninePieces = eightPieces;
    ninePieces.push_back(Bytes(".\r\n"));
    const std::string v63(63, 'v'), v64(64, 'v');
    // The text appended to it in the table, from the LF to the last CR LF, is 21 bytes long. With
    // 1002 letters before it the answer is exactly 1023 bytes, the most one read can ask for, and
    // it must still be accepted as complete.
    const std::string longFirstLine = std::string(1023 - 21, 'f');  // with the rest exactly 1023 bytes

    // A successful read traces nothing, and neither does an answer that has no second line.
    // Completion is judged on the bytes counted, not on the text up to a zero byte: the rows with
    // a zero byte inside still finish after one read and fail only in parsing. A port failure that
    // returns 0x80000007 gives the same status as silence, but it shows a ReadPort line and stops
    // after one read instead of eight.
    std::vector<Row> rows = {
        {"one piece", {Bytes(answer)}, QX_SERIAL_OK, "12", {}, {1023}},
        {"three pieces, terminator split",
         {Bytes("r Gain\r\nSucc"), Bytes("ess!\r\nValue Gain:12.\r"), Bytes("\n")},
         QX_SERIAL_OK,
         "12",
         {},
         CapsFor({Bytes("r Gain\r\nSucc"), Bytes("ess!\r\nValue Gain:12.\r"), Bytes("\n")})},
        {"terminator followed by more bytes does not complete",
         {Bytes("r Gain\r\nOK!\r\nValue Gain:5.\r\nX"), Bytes("Y.\r\n")},
         QX_SERIAL_OK,
         "5",
         {},
         CapsFor({Bytes("r Gain\r\nOK!\r\nValue Gain:5.\r\nX"), Bytes("Y.\r\n")})},
        {"terminator only after the eighth read",
         ninePieces,
         QX_SERIAL_E_NO_RESPONSE,
         "",
         {kUnfinished, GetClosing("r Gain\r\nOK!\r\nValue Gain:7", "80000007")},
         CapsFor(eightPieces)},
        {"nothing comes", {}, QX_SERIAL_E_NO_RESPONSE, "", {kUnfinished, GetClosing("", "80000007")}, CapsFor({}, 8)},
        {"single-line answer", {Bytes("Gain 12.\r\n")}, QX_SERIAL_E_NO_RESPONSE, "", {}, {1023}},
        {"leading LFs, then a single line", {Bytes("\n\nGain 12.\r\n")}, QX_SERIAL_E_NO_RESPONSE, "", {}, {1023}},
        {"FAILED in capitals",
         {Bytes(ReadAnswer("Gain", "12", "FAILED"))},
         QX_SERIAL_E_INVALID_PARAM,
         "",
         {"[GetStringValue] GetValue strKeyName[Gain] value[r Gain\r] pResult[failed]\r\n",
          GetClosing("r Gain\r", "80000004")},
         {1023}},
        {"key in other letter case",
         {Bytes("r Gain\r\nOK!\r\nValue gain:12.\r\n")},
         QX_SERIAL_E_NO_RESPONSE,
         "",
         {GetClosing("r Gain\r", "80000007")},
         {1023}},
        {"two blanks before the key",
         {Bytes("r Gain\r\nOK!\r\nValue  Gain:12.\r\n")},
         QX_SERIAL_E_NO_RESPONSE,
         "",
         {GetClosing("r Gain\r", "80000007")},
         {1023}},
        {"no key token",
         {Bytes("r Gain\r\nOK!\r\nValue.\r\n")},
         QX_SERIAL_E_NO_RESPONSE,
         "",
         {GetClosing("r Gain\r", "80000007")},
         {1023}},
        {"value of 63 characters", {Bytes(ReadAnswer("Gain", v63))}, QX_SERIAL_OK, v63, {}, {1023}},
        {"value of 64 characters",
         {Bytes(ReadAnswer("Gain", v64))},
         QX_SERIAL_E_OVERFLOW,
         "",
         {GetClosing("r Gain\r", "8000000a")},
         {1023}},
        {"empty value",
         {Bytes(ReadAnswer("Gain", ""))},
         QX_SERIAL_E_NO_RESPONSE,
         "",
         {GetClosing("r Gain\r", "80000007")},
         {1023}},
        {"value line not the last: its closing character goes",
         {Bytes("r Gain\r\nOK!\r\nValue Gain:12;\r\nEnd.\r\n")},
         QX_SERIAL_OK,
         "12",
         {},
         {1023}},
        {"blanks after the colon belong to the value",
         {Bytes(ReadAnswer("Gain", " 1 2 "))},
         QX_SERIAL_OK,
         " 1 2 ",
         {},
         {1023}},
        {"a zero byte ends the answer's text",
         {Bytes(std::string("r Gain\r\nOK!\r\nValue Gain:1") + '\0' + " 2.\r\n")},
         QX_SERIAL_E_NO_RESPONSE,
         "",
         {GetClosing("r Gain\r", "80000007")},
         {1023}},
        // Before, the value was cut at the zero byte, its last character
        // taken for the closing one, and "a" returned with success.
        {"a zero byte inside the value makes it no value",
         {Bytes(std::string("r Gain\r\nSuccess!\r\nValue Gain:ab") + '\0' + "cd\xff\x80" + "e.\r\n")},
         QX_SERIAL_E_NO_RESPONSE,
         "",
         {GetClosing("r Gain\r", "80000007")},
         {1023}},
        {"answer of exactly 1023 bytes",
         {Bytes(longFirstLine + "\nOK!\r\nValue Gain:9.\r\n")},
         QX_SERIAL_OK,
         "9",
         {},
         {1023}},
        // The buffer fills without a terminator: the remaining reads ask
        // for no bytes, and the closing line is cut at 511 characters.
        {"full buffer",
         {Bytes(std::string(1000, 'x')), Bytes(std::string(100, 'y'))},
         QX_SERIAL_E_NO_RESPONSE,
         "",
         {kUnfinished, kGetClosing + std::string(511 - kGetClosing.size(), 'x')},
         {1023, 23, 0, 0, 0, 0, 0, 0}},
        {"failed read",
         {Fails(5)},
         5,
         "",
         {"[GetStringValue] ReadPort strKeyName[Gain] nRet[5]\r\n", GetClosing("", "5")},
         {1023}},
        {"failed read after a piece",
         {Bytes("r Gain\r\n"), Fails(5)},
         5,
         "",
         {"[GetStringValue] ReadPort strKeyName[Gain] nRet[5]\r\n", GetClosing("r Gain\r\n", "5")},
         {1023, 1015}},
        {"failed read whose result looks like the budget's",
         {Fails(0x80000007)},
         QX_SERIAL_E_NO_RESPONSE,
         "",
         {"[GetStringValue] ReadPort strKeyName[Gain] nRet[80000007]\r\n", GetClosing("", "80000007")},
         {1023}},
        {"failed write, fresh buffers",
         {},
         16,
         "",
         {"[GetStringValue] strKeyName[Gain], Write[r Gain\r], nRet[10]\r\n", GetClosing("", "10")},
         {},
         16},
        {"failed write shows the buffer as the last read left it",
         {},
         16,
         "",
         {"[GetStringValue] strKeyName[Gain], Write[r Gain\r], nRet[10]\r\n", GetClosing("r Gain\r", "10")},
         {},
         16,
         true},
    };
    for (const char* word : {"Success", "SUCCESS", "sUcCeSs", "OK", "ok", "oK"})
        rows.push_back(Row{std::string("accepted status word ") + word,
                           {Bytes(ReadAnswer("Gain", "12", word))},
                           QX_SERIAL_OK,
                           "12",
                           {},
                           {1023}});
    // The word between the first line and the exclamation mark is compared as a whole, apart from
    // letter case. Blanks and a CR are not trimmed, and "successful" does not pass for beginning
    // with "success". Unlike "FAILED", these words add no pResult line to the trace.
    for (const char* word : {"Busy", " OK", "OK ", "\rOK", "Fail", "successful"})
        rows.push_back(Row{std::string("refused status word [") + Visible(word) + "]",
                           {Bytes(ReadAnswer("Gain", "12", word))},
                           QX_SERIAL_E_INVALID_PARAM,
                           "",
                           {GetClosing("r Gain\r", "80000004")},
                           {1023}});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a connection of its own, because the buffers keep their content between
        // transactions and a failed write traces what the last read left there.
        HandOpened t;
        char value[64];
        std::strcpy(value, kUntouched);
        if (row.priorRead) {
            // This read leaves "r Gain\r" in the receive buffer, which the failed write must then
            // show. Its own calls and read sizes are cleared from both records, since the checks
            // below compare them exactly.
            t.script().QueueAnswer(Pieces({ReadAnswer("Gain", "1")}));
            ASSERT_EQ(QX_SERIAL_OK, qx::GetStringValue(t.conn, "Gain", value));
            std::strcpy(value, kUntouched);
            t.script().ClearCalls();
            t.log->reads.clear();
        }
        t.ScriptNext(row.pieces, row.writeResult);

        TraceCapture trace;
        QX_SERIAL_STATUS status = qx::GetStringValue(t.conn, "Gain", value);
        std::vector<std::string> lines = trace.Lines();

        EXPECT_EQ(row.status, status);
        // On failure the caller's buffer must hold the old text, also when a value was found but
        // is one character too long for the 64 bytes.
        EXPECT_EQ(row.status == QX_SERIAL_OK ? row.value : std::string(kUntouched), std::string(value));
        ExpectLines(lines, row.lines);
        // Exactly one command goes out in every row: a failure or a silent port does not lead to a
        // second try.
        EXPECT_EQ(std::vector<std::string>{"r Gain\r"}, t.script().Writes());
        EXPECT_EQ(row.caps, t.log->Caps());
        // Each read gets the full limit of 800. It does not shrink by the time that earlier reads
        // of the same answer have taken.
        for (unsigned long limit : t.log->Limits()) EXPECT_EQ(800u, limit);
        std::vector<Call::Kind> kinds = CallKinds(t.port);
        ASSERT_GE(kinds.size(), 2u);
        // The purge comes before the write, so that late bytes of an earlier answer are gone
        // before the new command can be answered. The rows with a failing write expect the same
        // order.
        EXPECT_EQ(Call::kPurge, kinds[0]);
        EXPECT_EQ(Call::kWrite, kinds[1]);
        t.ExpectNextReadWorks();
    }
}

TEST(KeyWrite, AnswerFramingAndParsing) {
    struct Row {
        std::string name;
        std::vector<Piece> pieces;  // the answer to "w Gain 5\r"
        QX_SERIAL_STATUS status;
        std::vector<std::string> lines;
        std::vector<unsigned int> caps;
        long writeResult = 0;
    };
    // A write answer is complete when it ends in an exclamation mark, CR and LF, where a read
    // answer needs a full stop. In the row with two pieces the status word therefore becomes
    // "OK.\r\nw Gain 5\r\nOK" and is refused. A leading LF does not count as a line, so
    // "\nok!\r\n" has "ok!" as its first line and no status word after it.
    std::vector<Row> rows = {
        {"OK", {Bytes(WriteAnswer("w Gain 5"))}, QX_SERIAL_OK, {}, {1023}},
        {"first line, LF, ok!", {Bytes("w Gain 5\r\nok!\r\n")}, QX_SERIAL_OK, {}, {1023}},
        {"in pieces",
         {Bytes("w Gain 5\r"), Bytes("\nSuc"), Bytes("cess!\r\n")},
         QX_SERIAL_OK,
         {},
         CapsFor({Bytes("w Gain 5\r"), Bytes("\nSuc"), Bytes("cess!\r\n")})},
        {"nothing after the status word is examined", {Bytes("w Gain 5\r\nOK!junk!\r\n")}, QX_SERIAL_OK, {}, {1023}},
        // Collected on to the second piece, and then the status word runs
        // up to the first exclamation mark.
        {"a read terminator does not end a write answer",
         {Bytes("w Gain 5\r\nOK.\r\n"), Bytes("w Gain 5\r\nOK!\r\n")},
         QX_SERIAL_E_INVALID_PARAM,
         {kSetClosing + "80000004]\r\n"},
         CapsFor({Bytes("w Gain 5\r\nOK.\r\n"), Bytes("w Gain 5\r\nOK!\r\n")})},
        {"FAILED",
         {Bytes(WriteAnswer("w Gain 5", "FAILED"))},
         QX_SERIAL_E_INVALID_PARAM,
         {kSetClosing + "80000004]\r\n"},
         {1023}},
        {"other word",
         {Bytes(WriteAnswer("w Gain 5", "Busy"))},
         QX_SERIAL_E_INVALID_PARAM,
         {kSetClosing + "80000004]\r\n"},
         {1023}},
        {"no status word", {Bytes("w Gain 5!\r\n")}, QX_SERIAL_E_NO_RESPONSE, {}, {1023}},
        {"leading LF swallowed by the first line", {Bytes("\nok!\r\n")}, QX_SERIAL_E_NO_RESPONSE, {}, {1023}},
        {"failed read", {Bytes("w Gain"), Fails(5)}, 5, {kSetClosing + "5]\r\n"}, {1023, 1017}},
        {"nothing comes", {}, QX_SERIAL_E_NO_RESPONSE, {kSetClosing + "80000007]\r\n"}, CapsFor({}, 8)},
        {"failed write",
         {},
         16,
         {"[SetStringValue] SetValue sendBuffer[w Gain 5\r] nRet[10]\r\n", kSetClosing + "10]\r\n"},
         {},
         16},
    };
    for (const char* word : {"Success", "SUCCESS", "OK", "Ok"})
        rows.push_back(
            Row{std::string("accepted ") + word, {Bytes(WriteAnswer("w Gain 5", word))}, QX_SERIAL_OK, {}, {1023}});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HandOpened t;
        t.ScriptNext(row.pieces, row.writeResult);

        TraceCapture trace;
        QX_SERIAL_STATUS status = qx::SetStringValue(t.conn, "Gain", "5");
        std::vector<std::string> lines = trace.Lines();

        EXPECT_EQ(row.status, status);
        ExpectLines(lines, row.lines);
        EXPECT_EQ(std::vector<std::string>{"w Gain 5\r"}, t.script().Writes());
        EXPECT_EQ(row.caps, t.log->Caps());
        std::vector<Call::Kind> kinds = CallKinds(t.port);
        ASSERT_GE(kinds.size(), 2u);
        EXPECT_EQ(Call::kPurge, kinds[0]);
        // Reads and writes share the connection's buffers and lock, so a read is used to show that
        // a write, failed or not, left both usable.
        t.ExpectNextReadWorks();
    }
}

// Arguments are checked first, even on a connection that is not open; the
// longest accepted command fills the buffer with its terminating zero.
TEST(KeyTransaction, ArgumentLimits) {
    // A read command is "r ", the key and a CR. With 1020 characters that makes 1023 bytes, and
    // the terminating zero fills the 1024-byte buffer; one character more is refused.
    const std::string key1020(1020, 'k'), key1021(1021, 'k');
    // A write command adds "w ", a blank and a CR, four bytes in all, so key and value together
    // may have 1019 characters: 1000 + 19 + 4 = 1023. The row names give this sum of key and
    // value.
    const std::string key1000(1000, 'k'), value19(19, 'v'), value20(20, 'v');
    struct Row {
        const char* name;
        bool write;
        // Plain pointers, so that a row can hold null. The long ones point into the strings
        // declared above, which have to outlive the table.
        const char* key;
        const char* value;
        bool opened;
        QX_SERIAL_STATUS status;
        std::string written;  // empty: nothing reaches the port
    };
    const std::vector<Row> rows = {
        {"read, null key", false, nullptr, nullptr, true, QX_SERIAL_E_INVALID_PARAM, ""},
        {"read, empty key", false, "", nullptr, true, QX_SERIAL_E_INVALID_PARAM, ""},
        {"read, 1021 characters", false, key1021.c_str(), nullptr, true, QX_SERIAL_E_INVALID_PARAM, ""},
        {"read, null key, not open", false, nullptr, nullptr, false, QX_SERIAL_E_INVALID_PARAM, ""},
        {"read, 1020 characters", false, key1020.c_str(), nullptr, true, 5, "r " + key1020 + "\r"},
        {"write, null key", true, nullptr, "1", true, QX_SERIAL_E_INVALID_PARAM, ""},
        {"write, empty key", true, "", "1", true, QX_SERIAL_E_INVALID_PARAM, ""},
        {"write, null value", true, "Gain", nullptr, true, QX_SERIAL_E_INVALID_PARAM, ""},
        {"write, empty value", true, "Gain", "", true, QX_SERIAL_E_INVALID_PARAM, ""},
        {"write, 1020 characters", true, key1000.c_str(), value20.c_str(), true, QX_SERIAL_E_INVALID_PARAM, ""},
        {"write, empty value, not open", true, "Gain", "", false, QX_SERIAL_E_INVALID_PARAM, ""},
        {"write, 1019 characters", true, key1000.c_str(), value19.c_str(), true, 5,
         "w " + key1000 + " " + value19 + "\r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HandOpened t;
        t.conn->m_bOpened = row.opened;
        // An accepted command ends at its first read with status 5. That tells it apart from a
        // refused one, without needing a well-formed answer for a key of 1020 characters.
        Answer fails;
        fails.pieces.push_back(Fails(5));
        t.script().QueueAnswer(fails);
        char value[64] = "";
        TraceCapture trace;
        QX_SERIAL_STATUS status =
            row.write ? qx::SetStringValue(t.conn, row.key, row.value) : qx::GetStringValue(t.conn, row.key, value);
        EXPECT_EQ(row.status, status);
        if (row.written.empty()) {
            EXPECT_TRUE(t.script().Calls().empty());
            EXPECT_TRUE(trace.Lines().empty());
        } else {
            std::vector<std::string> writes = t.script().Writes();
            ASSERT_EQ(1u, writes.size());
            EXPECT_EQ(1023u, writes[0].size());
            EXPECT_EQ(row.written, writes[0]);
        }
    }
}

// A connection that is not open is refused before the lock: nothing is
// purged, written or traced, even while another thread holds m_csLock.
TEST(KeyTransaction, NotOpenIsRefusedWithoutTakingTheLock) {
    HandOpened t;
    t.conn->m_bOpened = false;
    Signal held, release;
    qx::CriticalSection& lock = t.conn->m_csLock;
    std::thread holder([&] {
        qx::LockGuard guard(lock);
        held.Set();
        release.Wait();
    });
    ASSERT_TRUE(held.Wait());
    TraceCapture trace;
    CSerialConnection* c = t.conn;
    QX_SERIAL_STATUS getStatus = 0, setStatus = 0;
    bool getReturned = ReturnsWithin(
        [c] {
            // The buffer belongs to the call itself, not to the test: should the call block on the
            // lock and return late, it writes to memory that still exists.
            char value[64];
            return qx::GetStringValue(c, "Gain", value);
        },
        &getStatus, seconds(5));
    bool setReturned = ReturnsWithin([c] { return qx::SetStringValue(c, "Gain", "5"); }, &setStatus, seconds(5));
    // The lock is released and the holder joined before the fatal checks. An ASSERT that returned
    // earlier would destroy a thread that is still joinable, which ends the whole program, and
    // calls stuck on the lock could not finish.
    release.Set();
    holder.join();
    ASSERT_TRUE(getReturned);
    ASSERT_TRUE(setReturned);
    EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, getStatus);
    EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, setStatus);
    EXPECT_TRUE(t.script().Calls().empty());
    EXPECT_TRUE(trace.Lines().empty());
}

// The buffers are made by the first transaction, command buffer first; a
// failed allocation is reported without a trace or a port call, and once
// they exist a transaction allocates nothing.
TEST(KeyTransaction, BuffersOutOfMemoryAndReuse) {
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        HandOpened t;
        t.script().SetResponder(CameraResponder({{"Gain", "3"}}));
        auto transact = [&] {
            char value[64];
            return write ? qx::SetStringValue(t.conn, "Gain", "5") : qx::GetStringValue(t.conn, "Gain", value);
        };
        TraceCapture trace;
        {
            // The block limits the budget to this one call. With nothing to spend, the first
            // allocation fails, and that is the command buffer, so its pointer stays null.
            AllocationBudget none(0);
            EXPECT_EQ(QX_SERIAL_E_NO_RESOURCE, transact());
        }
        EXPECT_EQ(nullptr, t.conn->m_pcSendBuffer);
        {
            // One allocation is enough for the command buffer but not for the receive buffer. The
            // call fails again, yet the buffer it did get is kept with its size for the next
            // transaction.
            AllocationBudget one(1);
            EXPECT_EQ(QX_SERIAL_E_NO_RESOURCE, transact());
        }
        char* send = t.conn->m_pcSendBuffer;
        EXPECT_NE(nullptr, send);
        EXPECT_EQ(1024u, t.conn->m_nSendBufferSize);
        EXPECT_EQ(nullptr, t.conn->m_pcRecvBuffer);
        EXPECT_TRUE(trace.Lines().empty());
        EXPECT_TRUE(t.script().Calls().empty());

        EXPECT_EQ(QX_SERIAL_OK, transact());
        // The same address as before: the transaction made only the buffer that was still absent
        // and did not replace the first one.
        EXPECT_EQ(send, t.conn->m_pcSendBuffer);
        EXPECT_EQ(1024u, t.conn->m_nRecvBufferSize);
        AllocationBudget none(0);
        EXPECT_EQ(QX_SERIAL_OK, transact());
    }
}

// Open, but without a port object: the write step reports the wrong state.
TEST(KeyTransaction, NoPortObject) {
    HandOpened t;
    // m_bOpened stays true, so the calls get past the check for an open connection and fail at the
    // write. That is why they leave trace lines, while a connection marked as not open is refused
    // without any.
    t.conn->m_pSerial.reset();
    TraceCapture trace;
    char value[64];
    std::strcpy(value, kUntouched);
    EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, qx::GetStringValue(t.conn, "Gain", value));
    EXPECT_STREQ(kUntouched, value);
    EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, qx::SetStringValue(t.conn, "Gain", "5"));
    ExpectLines(trace.Lines(),
                {"[GetStringValue] strKeyName[Gain], Write[r Gain\r], nRet[80000003]\r\n", GetClosing("", "80000003"),
                 "[SetStringValue] SetValue sendBuffer[w Gain 5\r] nRet[80000003]\r\n", kSetClosing + "80000003]\r\n"});
}

// Transactions of two threads on one connection never mix on the line.
TEST(KeyTransaction, ConcurrentTransactionsTakeTurns) {
    HandOpened t;
    t.script().SetResponder(CameraResponder({{"A", "alpha"}, {"B", "beta"}}));
    // The threads count their failures instead of using test macros, each in a counter of its own,
    // which the test reads only after the joins. Each round expects the first value again although
    // "1" was just written, so the test relies on a responder that does not store writes.
    auto run = [&t](const char* key, const char* expected, int* failures) {
        for (int i = 0; i < 50; ++i) {
            char value[64] = "";
            if (qx::GetStringValue(t.conn, key, value) != QX_SERIAL_OK || std::strcmp(value, expected) != 0)
                ++*failures;
            if (qx::SetStringValue(t.conn, key, "1") != QX_SERIAL_OK) ++*failures;
        }
    };
    int failuresA = 0, failuresB = 0;
    std::thread a(run, "A", "alpha", &failuresA);
    std::thread b(run, "B", "beta", &failuresB);
    a.join();
    b.join();
    EXPECT_EQ(0, failuresA);
    EXPECT_EQ(0, failuresB);
    // Two threads, 50 rounds each, with one read and one write per round: 2 * 50 * 2 = 200
    // commands.
    EXPECT_EQ(200u, t.script().Writes().size());
}

// A line is cut to 511 characters, never refused.
TEST(DebugTrace, LongLinesAreCutAt511Characters) {
    // The lengths lie on both sides of the limit: 511 characters come through whole, 512 lose
    // their last one. An empty text still makes one line.
    for (size_t length : {0u, 1u, 509u, 510u, 511u, 512u, 1024u, 5000u}) {
        SCOPED_TRACE(length);
        std::string text;
        for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        TraceCapture trace;
        qx::DebugTrace("%s", text.c_str());
        ASSERT_EQ(1u, trace.Lines().size());
        EXPECT_EQ(text.substr(0, 511), trace.Lines()[0]);
    }
    TraceCapture trace;
    // "[Op] " and the 505 letters are 510 characters, so the blank after them is the 511th. The
    // number and the CR LF no longer fit.
    qx::DebugTrace("[Op] %s %d\r\n", std::string(505, 'z').c_str(), 12);
    ASSERT_EQ(1u, trace.Lines().size());
    EXPECT_EQ("[Op] " + std::string(505, 'z') + " ", trace.Lines()[0]) << "the line end is cut too";
}

namespace {

// A port object that reports more bytes than it was asked for on its first
// read, which no real port does.
class OverReportingSerial : public CQxSerial {
public:
    long Write(const void*, unsigned int, unsigned long*, _QX_OVERLAPPED_*, unsigned long) override { return 0; }
    // Fills only the bytes it was given, so the buffer itself is not overrun, but claims five more
    // on the first read: 1028 for a request of 1023. Later reads report nothing.
    long Read(void* buf, unsigned int cap, unsigned long* got, _QX_OVERLAPPED_*, unsigned long) override {
        caps.push_back(cap);
        std::memset(buf, 'x', cap);
        *got = caps.size() == 1 ? cap + 5 : 0;
        return 0;
    }
    std::vector<unsigned int> caps;
};

}  // namespace

// A key read counts no more than it asked for (a raw transaction ends with
// an overflow instead): the buffer is full, the later reads ask for nothing,
// and the answer stays incomplete.
TEST(KeyTransaction, AnOverReportedCountIsCutToTheCapacity) {
    CSerialConnection* conn = qx::CreateConnection();
    ASSERT_NE(nullptr, conn);
    ASSERT_EQ(QX_SERIAL_OK, qx::InitConnection(conn));
    OverReportingSerial* serial = new OverReportingSerial;
    // The connection owns the port object from here on. The plain pointer is kept to look at the
    // recorded sizes and is valid only until FreeConnection.
    conn->m_pSerial.reset(serial);
    conn->m_bOpened = true;
    char value[64] = "untouched";

    EXPECT_EQ(QX_SERIAL_E_NO_RESPONSE, qx::GetStringValue(conn, "Gain", value));
    // Eight reads in all: the first asks for the whole room of 1023 bytes, the other seven for
    // none, since the count was cut to 1023 and the buffer is full.
    std::vector<unsigned int> caps(8, 0);
    caps[0] = 1023;
    EXPECT_EQ(caps, serial->caps);
    // Index 1023 is the last byte of the 1024. Were the reported 1028 taken as it is, the end of
    // the text would lie beyond the buffer.
    EXPECT_EQ('\0', conn->m_pcRecvBuffer[1023]) << "the closing zero stays";
    EXPECT_STREQ("untouched", value);
    conn->m_bOpened = false;
    qx::FreeConnection(conn);
}
