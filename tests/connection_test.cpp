// The connection record and its release steps, and opening and closing a
// handle: what every outcome of an open leaves behind, and what a close or
// the end of a connection does to the port.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "QxSerialCtrl.h"
#include "connection/connection.h"
#include "connection/open_close.h"
#include "core_helpers.h"

using namespace qxtest;
using qx::CSerialConnection;

namespace {

// Short names for the calls that end a port's use, so that the expected lists below read as
// sequences. Order matters wherever they are compared, and the calls of an open are still written
// as Call::kOpen and so on.
const Call::Kind kPurge = Call::kPurge, kClose = Call::kClose, kDestroy = Call::kDestroy;

// Compares raw bytes, padding included, and stops at the first one that is not zero. A length of
// zero counts as all zero. The pointer must lead to n readable bytes, because it is not checked
// for null.
bool AllZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// One handle and the scripted port it is to open, made anew for each case so that nothing carries
// over. The port answers the verifying read with the serial number SN1 unless a test scripts it
// otherwise.
struct HandleOnPort {
    // Members are initialised in the order of their declaration: record is built from port and
    // spare is copied from record, so moving the fields would read one before it exists. The
    // responder is set before a test can open the handle.
    HandleOnPort() : port(FreshPort("open")), record(RecordFor(port, "SN1")), spare(record) {
        Script(port).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}}));
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    }
    // Runs on an early return from a failed ASSERT too, so a handle left open is still released.
    // It expects success, so a test may close h but must not destroy it.
    ~HandleOnPort() { EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h)); }
    CSerialConnection* conn() const { return Conn(h); }

    std::string port;
    QX_SERIAL_DEVICE_INFO record;
    QX_SERIAL_DEVICE_INFO spare;  // a second record a test may open with
    QX_SERIAL_HANDLE h = nullptr;
};

}  // namespace

// What each outcome of an open leaves in the connection, which lines it
// traces, and what the close afterwards does to the port.
TEST(OpenOutcome, EachOutcomeLeavesItsState) {
    // The record pointer goes to arrange by reference, so a row can replace it with null or with
    // the spare. The five flags are separate because they can disagree: a failed Setup leaves a
    // port object and an open port, yet no opened connection, no monitor and no copied record.
    struct Row {
        const char* name;
        // Prepares the port and the handle; may replace the record pointer.
        std::function<void(HandleOnPort&, QX_SERIAL_DEVICE_INFO*&)> arrange;
        int allocations;  // budget of the core during the open; -1: no limit
        // Codes from the port come back unchanged: a Setup result of 22 is the status of the open
        // as well, and is traced in hex as 0x16.
        QX_SERIAL_STATUS status;
        bool opened, portObject, portOpen, monitor, recordCopied;
        std::vector<std::string> lines;
        // Just the end of the list is given, since a running monitor may add the calls of a poll
        // before the close reaches the port.
        std::vector<Call::Kind> closeCallsTail;  // empty: the close makes no port call at all
    };
    // Shared start of the line that ends a read, cut off where the received value begins. When
    // nothing arrived the row goes on with "]", which gives value[]; after a refusal it goes on
    // with the echoed command.
    const std::string closing = "[GetStringValue] GetValue strKeyName[DeviceSerialNumber] value[";
    // The five flags of a row stand in the order opened, portObject, portOpen, monitor,
    // recordCopied.
    const std::vector<Row> rows = {
        {"success",
         [](HandleOnPort&, QX_SERIAL_DEVICE_INFO*&) {},
         -1,
         QX_SERIAL_OK,
         true,
         true,
         true,
         true,
         true,
         {},
         {kPurge, kClose, kDestroy}},
        {"null record",
         [](HandleOnPort&, QX_SERIAL_DEVICE_INFO*& rec) { rec = nullptr; },
         -1,
         QX_SERIAL_E_INVALID_PARAM,
         false,
         true,
         false,
         false,
         false,
         {},
         {}},
        {"already open",
         [](HandleOnPort& t, QX_SERIAL_DEVICE_INFO*& rec) {
             // This first open must succeed with t.record. The second then gets a record with
             // another serial number, so a refused open that overwrote the stored copy would show
             // in the comparison with t.record.
             ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(t.h, &t.record));
             t.spare = RecordFor(t.port, "OTHER");
             rec = &t.spare;
         },
         -1,
         QX_SERIAL_E_WRONG_STATE,
         true,
         true,
         true,
         true,
         true,
         {},
         {kPurge, kClose, kDestroy}},
        {"Open fails",
         [](HandleOnPort& t, QX_SERIAL_DEVICE_INFO*&) { Script(t.port).SetOpenResult(2); },
         -1,
         2,
         false,
         true,
         false,
         false,
         false,
         {"[InnerOpen] Open fail, nRet(0x2) \r\n"},
         {}},
        {"Setup fails",
         [](HandleOnPort& t, QX_SERIAL_DEVICE_INFO*&) { Script(t.port).SetSetupResult(22); },
         -1,
         22,
         false,
         true,
         true,
         false,
         false,
         {"[InnerOpen] Setup fail, nRet(0x16) \r\n"},
         {kPurge, kDestroy}},
        {"verifying read refused",
         [](HandleOnPort& t, QX_SERIAL_DEVICE_INFO*&) {
             // An echo, a refusing status word and an error text: the read itself works, but the
             // answer is a refusal. The open reports it as an invalid parameter, 0x80000004 in the
             // trace.
             Script(t.port).QueueAnswer(Pieces({"r DeviceSerialNumber\r\nFAILED!\r\nError x:y.\r\n"}));
         },
         -1,
         QX_SERIAL_E_INVALID_PARAM,
         false,
         true,
         true,
         false,
         false,
         {"[GetStringValue] GetValue strKeyName[DeviceSerialNumber] value[r DeviceSerialNumber\r] "
          "pResult[failed]\r\n",
          closing + "r DeviceSerialNumber\r] nRet[80000004], cost[{cost}]\r\n",
          "[InnerOpen] GetStringValue DeviceSerialNumber fail, nRet(0x80000004)\r\n"},
         {kPurge, kDestroy}},
        {"verifying read fails on the port",
         [](HandleOnPort& t, QX_SERIAL_DEVICE_INFO*&) {
             // A piece with status 5 and no bytes makes the read itself fail. The 5 travels up
             // unchanged as the status of the open, and the traced value stays empty.
             Answer a;
             a.pieces.push_back(Piece{5, ""});
             Script(t.port).QueueAnswer(a);
         },
         -1,
         5,
         false,
         true,
         true,
         false,
         false,
         {"[GetStringValue] ReadPort strKeyName[DeviceSerialNumber] nRet[5]\r\n",
          closing + "] nRet[5], cost[{cost}]\r\n", "[InnerOpen] GetStringValue DeviceSerialNumber fail, nRet(0x5)\r\n"},
         {kPurge, kDestroy}},
        {"nothing answers",
         [](HandleOnPort& t, QX_SERIAL_DEVICE_INFO*&) { Script(t.port).SetResponder(nullptr); },
         -1,
         QX_SERIAL_E_NO_RESPONSE,
         false,
         true,
         true,
         false,
         false,
         {"[GetStringValue] GetValue bFinished false \r\n", closing + "] nRet[80000007], cost[{cost}]\r\n",
          "[InnerOpen] GetStringValue DeviceSerialNumber fail, nRet(0x80000007)\r\n"},
         {kPurge, kDestroy}},
        // The two protocol buffers are the only allocations of the first
        // open of a handle; the monitor's thread is the third.
        {"monitor cannot be started",
         [](HandleOnPort&, QX_SERIAL_DEVICE_INFO*&) {},
         2,
         QX_SERIAL_E_NO_RESOURCE,
         true,
         true,
         true,
         false,
         true,
         {},
         {kPurge, kClose, kDestroy}},
        {"port object cannot be created",
         [](HandleOnPort& t, QX_SERIAL_DEVICE_INFO*&) { ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(t.h)); },
         0,
         QX_SERIAL_E_NO_RESOURCE,
         false,
         false,
         false,
         false,
         false,
         {},
         {}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HandleOnPort t;
        QX_SERIAL_DEVICE_INFO* rec = &t.record;
        row.arrange(t, rec);
        // A failed ASSERT inside arrange leaves only the lambda, so the test has to stop here
        // itself rather than judge an open that was never prepared.
        if (HasFatalFailure()) return;
        CSerialConnection* c = t.conn();
        // Null unless arrange has already opened the handle. In the "already open" row it holds
        // the running monitor, which the refused open must neither stop nor replace.
        qx::ThreadHandle monitorBefore = c->m_hMonitorThread;

        // Capture starts after arrange, so lines traced by its own open or close are not counted
        // against the row.
        TraceCapture trace;
        QX_SERIAL_STATUS status;
        {
            // The budget covers the open alone and ends with this block, before the checks
            // allocate anything. With 2, both protocol buffers are made and the monitor's start
            // fails; with 0, the port object, released by the close in arrange, cannot be made
            // again.
            AllocationBudget budget(row.allocations);
            status = QX_SERIAL_Open(t.h, rec);
        }
        std::vector<std::string> lines = trace.Lines();
        EXPECT_EQ(row.status, status);
        ExpectLines(lines, row.lines);
        EXPECT_EQ(row.opened, c->m_bOpened);
        EXPECT_EQ(row.portObject, c->m_pSerial != nullptr);
        // Asked of the scripted port, not of the connection, so it also catches a port left open
        // behind a connection that says it is closed.
        EXPECT_EQ(row.portOpen, Script(t.port).IsOpen());
        EXPECT_EQ(row.monitor, c->m_hMonitorThread != nullptr);
        // The running flag must agree with the thread handle: an open whose monitor could not
        // start may not leave the flag at 1.
        EXPECT_EQ(row.monitor ? 1 : 0, c->m_bMonitorRunning.load());
        if (monitorBefore != nullptr) {
            EXPECT_EQ(monitorBefore, c->m_hMonitorThread) << "monitor left alone";
        }
        // Compared with t.record, not with rec, which is null in one row and the refused spare in
        // another. In the rows without a copy, the block must still hold the zeros it was created
        // with.
        if (row.recordCopied) {
            EXPECT_EQ(0, std::memcmp(&t.record, c->m_pstDeviceInfo, sizeof t.record));
        } else {
            EXPECT_TRUE(AllZero(c->m_pstDeviceInfo, sizeof(QX_SERIAL_DEVICE_INFO)));
        }

        // The entry lock was left: a close from another thread goes through
        // and releases whatever the open left behind.
        if (row.monitor) {
            // The verifying read is the first read and the monitor's poll the second, so a count
            // of two proves that the thread is really at work before the close has to stop it.
            ASSERT_TRUE(WaitUntil([&] { return SerialReads(t.port) >= 2; })) << "first poll";
        }
        // Forgets the calls of the open, so that what follows belongs to the close or to a poll
        // still under way.
        Script(t.port).ClearCalls();
        QX_SERIAL_STATUS closeStatus = 0;
        ASSERT_TRUE(ReturnsWithin([&t] { return QX_SERIAL_Close(t.h); }, &closeStatus));
        EXPECT_EQ(QX_SERIAL_OK, closeStatus);
        std::vector<Call::Kind> kinds = CallKinds(t.port);
        if (row.closeCallsTail.empty()) {
            EXPECT_TRUE(kinds.empty()) << kinds.size() << " port calls";
        } else {
            // Guards the next step: with fewer calls than expected, counting back from the end
            // would run past the start of the list.
            ASSERT_GE(kinds.size(), row.closeCallsTail.size());
            EXPECT_EQ(row.closeCallsTail,
                      std::vector<Call::Kind>(kinds.end() - static_cast<long>(row.closeCallsTail.size()), kinds.end()));
            // The tail alone would miss an additional Close earlier in the list, so the whole list
            // is counted. After a failed Setup the expected count is 0, although the port is open.
            EXPECT_EQ(Script(t.port).CountCalls(kClose), row.opened ? 1 : 0) << "Close only for an open port";
        }
        // Holds for the rows without a Close call too: there the destruction of the port object is
        // what releases the port.
        EXPECT_FALSE(Script(t.port).IsOpen());
        EXPECT_FALSE(c->m_bOpened);
        EXPECT_EQ(nullptr, c->m_pSerial);
        EXPECT_EQ(nullptr, c->m_hMonitorThread);
    }
}

// The port library reads strPortName as text: a name that fills all 64 bytes
// is refused before the port is touched, while 63 characters still go to it.
TEST(OpenOutcome, PortNameMustEndWithinItsField) {
    for (bool terminated : {true, false}) {
        SCOPED_TRACE(terminated ? "63 characters" : "64 characters, no zero");
        HandleOnPort t;
        // Padded to 63 characters, which leaves index 63 of the field for the ending zero. The
        // name from FreshPort must not be longer than 63, or the unsigned subtraction wraps round
        // to a huge length.
        std::string name = t.port + std::string(63 - t.port.size(), 'n');
        // The padded name is a different port from t.port, so it needs a responder of its own.
        Script(name).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}}));
        QX_SERIAL_DEVICE_INFO rec = RecordFor(name, "SN1");
        // Overwrites the ending zero, so that all 64 bytes are filled and the text has no end
        // within the field.
        if (!terminated) rec.strPortName[63] = 'n';
        std::shared_ptr<SerialLog> log = InstallRecordingSerial(t.conn());

        TraceCapture trace;
        EXPECT_EQ(terminated ? QX_SERIAL_OK : QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_Open(t.h, &rec));
        EXPECT_EQ(terminated ? 1 : 0, log->opens);
        EXPECT_EQ(terminated, t.conn()->m_bOpened);
        if (!terminated) {
            EXPECT_TRUE(trace.Lines().empty());
            EXPECT_TRUE(Script(name).Calls().empty());
            // Uses the handle's own short-named record, to show that the refusal left no state
            // behind that blocks a proper open.
            EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(t.h, &t.record)) << "handle still usable";
        }
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(t.h));
    }
}

// After a failed verifying read the port stays open inside the same port
// object; the next open calls Open on that object again and succeeds.
TEST(OpenOutcome, RetryAfterFailedVerifyingReadUsesTheSamePortObject) {
    HandleOnPort t;
    Answer readFails;
    readFails.pieces.push_back(Piece{5, ""});
    // Answers are used up in order, one per open: first a read that fails with 5, then a refusing
    // "Busy!" although the right value follows it. The third open finds none queued and gets the
    // responder's good answer.
    Script(t.port).QueueAnswer(readFails);
    Script(t.port).QueueAnswer(Pieces({"r DeviceSerialNumber\r\nBusy!\r\nValue DeviceSerialNumber:SN1.\r\n"}));
    ASSERT_EQ(5u, QX_SERIAL_Open(t.h, &t.record)) << "failed read";
    // Borrowed for comparing addresses only; the connection still owns the object.
    CQxSerial* first = t.conn()->m_pSerial.get();
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(Script(t.port).IsOpen());
    EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_Open(t.h, &t.record)) << "refusing status word";
    EXPECT_EQ(first, t.conn()->m_pSerial.get());

    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(t.h, &t.record));
    EXPECT_EQ(first, t.conn()->m_pSerial.get());
    // Three opens give three Open calls, even though the port was still open from the attempt
    // before and no close came between.
    EXPECT_EQ(3, Script(t.port).CountCalls(Call::kOpen));
    EXPECT_TRUE(t.conn()->m_bOpened);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(t.h));
}

TEST(CloseWork, NeverOpenedTwiceAndReopen) {
    HandleOnPort t;
    // Swaps in a port object that counts its closes and its destruction, so that the first close
    // can be judged without any open.
    std::shared_ptr<SerialLog> log = InstallRecordingSerial(t.conn());
    // The port object made at creation is destroyed without a Close.
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(t.h));
    EXPECT_EQ(nullptr, t.conn()->m_pSerial);
    EXPECT_EQ(1, log->destroyed);
    EXPECT_EQ(0, log->closes);
    // With no port object left, a second close still succeeds and destroys nothing more.
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(t.h));
    EXPECT_EQ(1, log->destroyed);

    // Open makes a new port object; open, close and open again reuse the
    // buffers the first verifying read made.
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(t.h, &t.record));
    EXPECT_NE(nullptr, t.conn()->m_pSerial);
    // Kept to compare addresses after the close and the reopen; equal pointers show that the
    // buffers were neither freed nor made again.
    char* send = t.conn()->m_pcSendBuffer;
    char* recv = t.conn()->m_pcRecvBuffer;
    ASSERT_NE(nullptr, send);
    ASSERT_NE(nullptr, recv);
    EXPECT_EQ(1024u, t.conn()->m_nSendBufferSize);
    EXPECT_EQ(1024u, t.conn()->m_nRecvBufferSize);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(t.h));
    EXPECT_EQ(send, t.conn()->m_pcSendBuffer) << "close keeps the buffers";
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(t.h, &t.record));
    EXPECT_EQ(send, t.conn()->m_pcSendBuffer);
    EXPECT_EQ(recv, t.conn()->m_pcRecvBuffer);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(t.h));
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(t.h));
    EXPECT_FALSE(Script(t.port).IsOpen());
}

TEST(CloseWork, DestroyingAnOpenHandleStopsTheMonitorAndReleasesThePort) {
    std::string port = FreshPort("destroy-open");
    Script(port).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}}));
    QX_SERIAL_DEVICE_INFO rec = RecordFor(port, "SN1");
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    // The log has to outlast the handle, because the monitor's thread may use it until the
    // destruction has stopped that thread.
    LossLog& losses = LastingLossLog();
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, RecordLossA, &losses));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &rec));
    ASSERT_TRUE(WaitUntil([&] { return SerialReads(port) >= 2; }));
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    EXPECT_FALSE(Script(port).IsOpen());
    EXPECT_EQ(1, Script(port).CountCalls(Call::kClose));
    // Ending the connection on purpose must not be reported to the callback as a loss.
    EXPECT_TRUE(losses.Calls().empty());
    // h still holds its old value, since the destroy call got it by value; the stale handle must
    // be refused, not followed.
    EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_Open(h, &rec));
}

// Connection records outside the registry.
class ConnectionRecord : public ::testing::Test {
protected:
    // Makes the record but does not initialise it, so that tests can look at the state before
    // InitConnection, or let that call fail.
    void SetUp() override {
        conn = qx::CreateConnection();
        ASSERT_NE(nullptr, conn);
    }
    void TearDown() override { qx::FreeConnection(conn); }
    CSerialConnection* conn = nullptr;
};

TEST_F(ConnectionRecord, InitKeepsWhatExistsAndZeroFillsTheBlock) {
    EXPECT_EQ(nullptr, conn->m_pSerial);
    EXPECT_EQ(nullptr, conn->m_pstDeviceInfo);
    ASSERT_EQ(QX_SERIAL_OK, qx::InitConnection(conn));
    CQxSerial* serial = conn->m_pSerial.get();
    QX_SERIAL_DEVICE_INFO* info = conn->m_pstDeviceInfo;
    ASSERT_NE(nullptr, serial);
    ASSERT_NE(nullptr, info);
    EXPECT_TRUE(AllZero(info, sizeof *info));
    // Fills the block with a non-zero pattern; without it the zeros of the first call would hide a
    // second call that cleared nothing.
    std::memset(info, 0xAB, sizeof *info);
    ASSERT_EQ(QX_SERIAL_OK, qx::InitConnection(conn));
    EXPECT_EQ(serial, conn->m_pSerial.get());
    EXPECT_EQ(info, conn->m_pstDeviceInfo);
    EXPECT_TRUE(AllZero(info, sizeof *info));
}

TEST_F(ConnectionRecord, InitOutOfMemoryKeepsWhatWasMadeForTheEnd) {
    {
        // With no allocation allowed, the port object, which is made first, already fails.
        AllocationBudget none(0);
        EXPECT_EQ(QX_SERIAL_E_NO_RESOURCE, qx::InitConnection(conn));
    }
    EXPECT_EQ(nullptr, conn->m_pSerial);
    {
        // One allocation is enough for the port object but not for the record block. The object
        // stays with the connection, whose end must then release it.
        AllocationBudget one(1);
        EXPECT_EQ(QX_SERIAL_E_NO_RESOURCE, qx::InitConnection(conn));
    }
    EXPECT_NE(nullptr, conn->m_pSerial);
    EXPECT_EQ(nullptr, conn->m_pstDeviceInfo);
    // The record's end releases the port object (here one that counts it).
    std::shared_ptr<SerialLog> log = InstallRecordingSerial(conn);
    qx::FreeConnection(conn);
    // TearDown frees conn again, so it must find null here and not the record just freed.
    conn = nullptr;
    EXPECT_EQ(1, log->destroyed);
}

// The end of a record releases the port once, in the order Purge, Close
// (only for an open port), destruction.
TEST_F(ConnectionRecord, FreeConnectionReleasesThePortOnce) {
    struct Row {
        const char* name;
        // Zero lets the open run through; 22 stops it at Setup.
        long setupResult;  // the open stops after a failed Setup, port left open in the object
        bool openPort;
        std::vector<Call::Kind> calls;
        int closes;
    };
    const std::vector<Row> rows = {
        {"open", 0, true, {kPurge, kClose, kDestroy}, 1},
        {"port open, connection not open", 22, true, {kPurge, kDestroy}, 0},
        {"never opened", 0, false, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSerialConnection* c = qx::CreateConnection();
        ASSERT_NE(nullptr, c);
        ASSERT_EQ(QX_SERIAL_OK, qx::InitConnection(c));
        // Must come after InitConnection, which makes the port object that this one replaces, and
        // before the open, so that the open goes through the counting object.
        std::shared_ptr<SerialLog> log = InstallRecordingSerial(c);
        std::string port = FreshPort("teardown");
        Script(port).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}}));
        Script(port).SetSetupResult(row.setupResult);
        QX_SERIAL_DEVICE_INFO rec = RecordFor(port, "SN1");
        if (row.openPort) {
            EXPECT_EQ(static_cast<QX_SERIAL_STATUS>(row.setupResult), qx::InnerOpen(&rec, c));
        }
        qx::SetExceptionCallBack(c, RecordLossA, &rec);
        Script(port).ClearCalls();

        qx::FreeConnection(c);
        // Compared as a whole, not just its tail, so one more Purge or Close would fail the row.
        EXPECT_EQ(row.calls, CallKinds(port));
        EXPECT_EQ(row.closes, log->closes);
        // The object is destroyed once in the "never opened" row too, where the port itself sees
        // no call.
        EXPECT_EQ(1, log->destroyed);
        EXPECT_FALSE(Script(port).IsOpen());
    }
}

// The port gets the record's name and rate as they are, then the verifying
// read; the whole record is copied on success only, whatever its other
// fields hold, and a later failed open leaves that copy in place.
TEST_F(ConnectionRecord, InnerOpenUsesTheRecordAndCopiesItWhole) {
    ASSERT_EQ(QX_SERIAL_OK, qx::InitConnection(conn));
    std::string port = FreshPort("inner-open");
    Script(port).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN-device"}}));
    // The record's serial number differs from the device's on purpose, and the rate is not the
    // usual 115200, so a fixed rate or a comparison of serial numbers would show.
    QX_SERIAL_DEVICE_INFO rec = RecordFor(port, "SN-record", 57600);
    rec.enStatus = 2;
    // Leaves the model name without an ending zero; a copy made as text would run past the field
    // or stop elsewhere, and the byte comparison below would fail.
    std::memset(rec.DeviceModelName, 'm', sizeof rec.DeviceModelName);
    // Gives each reserved word its own value, from 0xA5A50000 to 0xA5A5000F, so a dropped or
    // swapped word is noticed.
    for (unsigned i = 0; i < 16; ++i) rec.nReserved[i] = 0xA5A50000u + i;

    ASSERT_EQ(QX_SERIAL_OK, qx::InnerOpen(&rec, conn)) << "the serial number is not compared";
    std::vector<Call> calls = Script(port).Calls();
    // An ASSERT, because the checks below index the calls by position: 0 is Open, 1 Setup, 4 the
    // Write and 5 the Read, with two purges before the command.
    ASSERT_EQ((std::vector<Call::Kind>{Call::kOpen, Call::kSetup, kPurge, kPurge, Call::kWrite, Call::kRead}),
              CallKinds(port));
    EXPECT_EQ(port, calls[0].bytes);
    EXPECT_EQ(57600u, calls[1].arg);
    EXPECT_EQ("r DeviceSerialNumber\r", calls[4].bytes);
    EXPECT_EQ(800u, calls[5].limit);
    EXPECT_TRUE(conn->m_bOpened);
    EXPECT_EQ(0, std::memcmp(&rec, conn->m_pstDeviceInfo, sizeof rec));

    EXPECT_EQ(QX_SERIAL_OK, qx::CloseConnection(conn));
    EXPECT_EQ(0, std::memcmp(&rec, conn->m_pstDeviceInfo, sizeof rec)) << "a close keeps the copy";
    Script(port).SetSetupResult(22);
    QX_SERIAL_DEVICE_INFO other = RecordFor(port, "other", 9600);
    // Setup fails after the port has opened, so a copy taken before the verifying read had passed
    // would already have replaced the first record.
    EXPECT_EQ(22u, qx::InnerOpen(&other, conn));
    EXPECT_EQ(0, std::memcmp(&rec, conn->m_pstDeviceInfo, sizeof rec)) << "a failed open keeps the copy";
    EXPECT_EQ(QX_SERIAL_OK, qx::CloseConnection(conn));
}

TEST_F(ConnectionRecord, InnerOpenRefusesARecordNotYetInitialised) {
    // A stale handle may name a record between its registration and its
    // initialisation; opening it then touches neither the port nor memory.
    std::string port = FreshPort("uninitialised");
    Script(port).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}}));
    QX_SERIAL_DEVICE_INFO rec = RecordFor(port, "SN1");
    // InitConnection is deliberately not called on conn, so it has neither a port object nor a
    // record block; the open must refuse before it uses either of them.
    EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, qx::InnerOpen(&rec, conn));
    EXPECT_TRUE(Script(port).Calls().empty());
    EXPECT_EQ(nullptr, conn->m_pSerial);
    EXPECT_FALSE(conn->m_bOpened);
}
