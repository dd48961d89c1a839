// The fault table: each port operation failing at each step of each exported
// function, and each allocation of a call failing in turn. Every row checks
// the status the function documents for that failure, that the entry lock
// and the connection lock were both left (another thread's call on the same
// handle goes through, and a reopened handle's link monitor polls), and that
// the port was released where the function releases it (a later open of the
// same port works). Leaks show up under the sanitizer builds.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"
#include "connection/connection.h"
#include "core_helpers.h"

using namespace qxtest;

namespace {

const long kFault = 0x1F;  // a port result, passed on as it is
const char kSerial[] = "SN-FAULT";

// A camera that answers reads of its keys and acknowledges writes, each
// answer in one piece, or in two while *split is set, so that a read can fail
// before and after the first piece.
std::function<Answer(const std::string&)> FaultCamera(std::shared_ptr<std::atomic<bool>> split) {
    return [split](const std::string& written) {
        if (written.size() < 3 || written.back() != '\r') return Answer();
        const std::string command = written.substr(0, written.size() - 1);
        std::string answer;
        if (command.compare(0, 2, "r ") == 0) {
            const std::string key = command.substr(2);
            answer = ReadAnswer(key, key == "DeviceSerialNumber" ? kSerial : "64");
        } else if (command.compare(0, 2, "w ") == 0) {
            answer = WriteAnswer(command);
        } else {
            return Answer();  // setbaud: no acknowledgement
        }
        if (!split->load()) return Pieces({answer});
        const size_t half = answer.size() / 2;
        return Pieces({answer.substr(0, half), answer.substr(half)});
    };
}

enum class Op { kNone, kOpen, kSetup, kPurge, kWrite, kRead, kClose };
const char* OpName(Op op) {
    switch (op) {
    case Op::kNone:
        return "nothing";
    case Op::kOpen:
        return "Open";
    case Op::kSetup:
        return "Setup";
    case Op::kPurge:
        return "Purge";
    case Op::kWrite:
        return "Write";
    case Op::kRead:
        return "Read";
    case Op::kClose:
        return "Close";
    }
    return "?";
}

// Makes the nth call (from now) of op on the port fail with kFault.
void InjectFault(ScriptPort& port, Op op, int nth) {
    switch (op) {
    case Op::kNone:
        break;
    case Op::kOpen:
        port.SetOpenResult(kFault);
        break;
    case Op::kSetup:
        port.SetSetupResult(kFault);
        break;
    case Op::kPurge:
        port.SetPurgeResult(kFault);
        break;
    case Op::kWrite:
        for (int i = 1; i < nth; ++i) port.QueueWriteResult(0);
        port.QueueWriteResult(kFault);
        break;
    case Op::kRead:
        port.FailReadAt(nth, kFault);
        break;
    case Op::kClose:
        port.SetCloseResult(kFault);
        break;
    }
}

void ClearFaults(ScriptPort& port) {
    port.SetOpenResult(0);
    port.SetSetupResult(0);
    port.SetPurgeResult(0);
    port.SetCloseResult(0);
    port.FailReadAt(0, 0);
}

// Where a row starts from.
enum class Start {
    kNoHandle,  // the probe
    kCreated,   // a handle, never opened
    kOpen,      // an open handle whose link monitor has already ended
};

// A scripted camera and, for the handle rows, a handle on it.
class Bench {
public:
    explicit Bench(Start start) : port(FreshPort("fault")), m_script(Script(port)) {
        m_script.SetResponder(FaultCamera(split));
        if (start == Start::kNoHandle) return;
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
        if (start == Start::kOpen) {
            // A serial number the camera does not have: the monitor's first
            // poll ends it, so the port carries only the row's own traffic.
            QX_SERIAL_DEVICE_INFO other = RecordFor(port, "SN-NOT-THIS-ONE");
            EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &other));
            EXPECT_TRUE(WaitUntil([this] { return Conn(h)->m_bMonitorRunning.load() == 0; }));
        }
        m_script.ClearCalls();
    }
    ~Bench() {
        if (h != nullptr && Conn(h) != nullptr) QX_SERIAL_DestroyHandle(h);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    ScriptPort& script() { return m_script; }
    QX_SERIAL_DEVICE_INFO Record() const { return RecordFor(port, kSerial); }

    std::string port;
    QX_SERIAL_HANDLE h = nullptr;
    // The camera answers in two pieces while set.
    std::shared_ptr<std::atomic<bool>> split = std::make_shared<std::atomic<bool>>(false);

private:
    ScriptPort& m_script;
};

// The locks of a handle were left: a call on the same handle from another
// thread returns, and so does a thread that takes the connection lock.
void ExpectHandleLocksFree(QX_SERIAL_HANDLE h) {
    QX_SERIAL_STATUS rc = 0xFFFFFFFFu;
    EXPECT_TRUE(ReturnsWithin([h] { return QX_SERIAL_RegisterExceptionCallBack(h, nullptr, nullptr); }, &rc))
        << "the entry lock was kept";
    EXPECT_EQ(QX_SERIAL_OK, rc);
    qx::CSerialConnection* pConn = Conn(h);
    ASSERT_NE(nullptr, pConn);
    EXPECT_TRUE(ReturnsWithin(
        [pConn] {
            qx::LockGuard guard(pConn->m_csLock);
            return QX_SERIAL_OK;
        },
        &rc))
        << "the connection lock was kept";
}

// The handle works as new: closed and opened again on the same port (which
// only succeeds once the earlier use released it), its monitor polls the
// camera, and a value reads back.
void ExpectHandleWorks(Bench& bench) {
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(bench.h));
    EXPECT_FALSE(bench.script().IsOpen()) << "the close released the port";
    QX_SERIAL_DEVICE_INFO rec = bench.Record();
    // The open's verifying read, then the monitor's first poll right after.
    const int before = SerialReads(bench.port);
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(bench.h, &rec));
    EXPECT_TRUE(WaitUntil([&] { return SerialReads(bench.port) >= before + 2; })) << "the monitor never polled";
    int32_t width = 0;
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(bench.h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width));
    EXPECT_EQ(64, width);
}

// No handle is left behind and the probe lock was left: another thread's
// probe of the same port returns, and succeeds.
void ExpectProbeWorks(Bench& bench) {
    EXPECT_FALSE(bench.script().IsOpen()) << "the probe released the port";
    std::string name = bench.port;
    auto record = std::make_shared<QX_SERIAL_DEVICE_INFO>();
    QX_SERIAL_STATUS rc = 0xFFFFFFFFu;
    EXPECT_TRUE(ReturnsWithin([name, record] { return QX_SERIAL_EnumDevice(name.c_str(), 115200, record.get()); }, &rc))
        << "the probe lock was kept";
    EXPECT_EQ(QX_SERIAL_OK, rc);
    EXPECT_STREQ(kSerial, record->DeviceSerialNumber);
    EXPECT_FALSE(bench.script().IsOpen());
}

// The exported functions, each called with valid other arguments.
enum class Fn { kEnum, kOpen, kClose, kDestroy, kBaud, kGet, kSet, kReadMem, kWriteMem };
const char* FnName(Fn fn) {
    switch (fn) {
    case Fn::kEnum:
        return "EnumDevice";
    case Fn::kOpen:
        return "Open";
    case Fn::kClose:
        return "Close";
    case Fn::kDestroy:
        return "DestroyHandle";
    case Fn::kBaud:
        return "SetBaudrate";
    case Fn::kGet:
        return "GetValue";
    case Fn::kSet:
        return "SetValue";
    case Fn::kReadMem:
        return "ReadMem";
    case Fn::kWriteMem:
        return "WriteMem";
    }
    return "?";
}
Start StartOf(Fn fn) {
    if (fn == Fn::kEnum) return Start::kNoHandle;
    if (fn == Fn::kOpen) return Start::kCreated;
    return Start::kOpen;
}
QX_SERIAL_STATUS CallFn(Fn fn, Bench& bench) {
    QX_SERIAL_DEVICE_INFO rec = bench.Record();
    int32_t number = 5;
    char response[128];
    switch (fn) {
    case Fn::kEnum:
        return QX_SERIAL_EnumDevice(bench.port.c_str(), 115200, &rec);
    case Fn::kOpen:
        return QX_SERIAL_Open(bench.h, &rec);
    case Fn::kClose:
        return QX_SERIAL_Close(bench.h);
    case Fn::kDestroy:
        return QX_SERIAL_DestroyHandle(bench.h);
    case Fn::kBaud:
        return QX_SERIAL_SetBaudrate(bench.h, 9600);
    case Fn::kGet:
        return QX_SERIAL_GetValue(bench.h, "Width", QX_SERIAL_VALUE_INT, &number, sizeof number);
    case Fn::kSet:
        return QX_SERIAL_SetValue(bench.h, "Width", QX_SERIAL_VALUE_INT, &number, sizeof number);
    case Fn::kReadMem:
        return QX_SERIAL_ReadMem(bench.h, "r Width\r", 8, response, sizeof response);
    case Fn::kWriteMem:
        return QX_SERIAL_WriteMem(bench.h, "w Width 5\r", 10, response, sizeof response);
    }
    return 0xFFFFFFFFu;
}

// What is left for the checks after the call.
void ExpectAfter(Fn fn, Bench& bench) {
    switch (fn) {
    case Fn::kEnum:
        ExpectProbeWorks(bench);
        break;
    case Fn::kDestroy: {
        EXPECT_FALSE(bench.script().IsOpen()) << "destroying released the port";
        EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_Close(bench.h));
        Bench fresh(Start::kCreated);
        QX_SERIAL_DEVICE_INFO rec = bench.Record();
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(fresh.h, &rec)) << "the port opens again";
        break;
    }
    case Fn::kClose:
        EXPECT_FALSE(bench.script().IsOpen()) << "the close released the port";
        ExpectHandleLocksFree(bench.h);
        ExpectHandleWorks(bench);
        break;
    default:
        ExpectHandleLocksFree(bench.h);
        ExpectHandleWorks(bench);
        break;
    }
}

}  // namespace

TEST(FaultTable, EachPortOperationFailingAtEachStep) {
    struct Row {
        Fn fn;
        Op op;
        int nth;  // which call of op fails, counted from the call's start
        QX_SERIAL_STATUS status;
        const char* step;
        bool pieces = false;  // answers come in two pieces
    };
    const QX_SERIAL_STATUS kPassedOn = static_cast<QX_SERIAL_STATUS>(kFault);
    const std::vector<Row> rows = {
        // The probe: open, configuration, the verifying read, five
        // identification reads (the fifth write or read is DeviceManufacturerInfo's),
        // and the release; purge and close results are not examined.
        {Fn::kEnum, Op::kNone, 0, QX_SERIAL_OK, "no fault"},
        {Fn::kEnum, Op::kOpen, 1, kPassedOn, "open"},
        {Fn::kEnum, Op::kSetup, 1, kPassedOn, "configuration"},
        {Fn::kEnum, Op::kPurge, 1, QX_SERIAL_OK, "every purge"},
        {Fn::kEnum, Op::kWrite, 1, kPassedOn, "verifying read's command"},
        {Fn::kEnum, Op::kRead, 1, kPassedOn, "verifying read, first piece"},
        {Fn::kEnum, Op::kRead, 2, kPassedOn, "verifying read, second piece", true},
        {Fn::kEnum, Op::kWrite, 2, kPassedOn, "DeviceModelName's command"},
        {Fn::kEnum, Op::kRead, 4, kPassedOn, "DeviceModelName, second piece", true},
        {Fn::kEnum, Op::kWrite, 5, kPassedOn, "DeviceManufacturerInfo's command"},
        {Fn::kEnum, Op::kRead, 12, kPassedOn, "DeviceSerialNumber, second piece", true},
        {Fn::kEnum, Op::kRead, 6, kPassedOn, "DeviceSerialNumber, whole"},
        {Fn::kEnum, Op::kClose, 1, QX_SERIAL_OK, "release"},
        // The open of a created handle.
        {Fn::kOpen, Op::kOpen, 1, kPassedOn, "open"},
        {Fn::kOpen, Op::kSetup, 1, kPassedOn, "configuration"},
        {Fn::kOpen, Op::kPurge, 1, QX_SERIAL_OK, "every purge"},
        {Fn::kOpen, Op::kWrite, 1, kPassedOn, "verifying read's command"},
        {Fn::kOpen, Op::kRead, 1, kPassedOn, "verifying read, first piece"},
        {Fn::kOpen, Op::kRead, 2, kPassedOn, "verifying read, second piece", true},
        // Close and destroy release the port whatever it answers.
        {Fn::kClose, Op::kPurge, 1, QX_SERIAL_OK, "purge"},
        {Fn::kClose, Op::kClose, 1, QX_SERIAL_OK, "close"},
        {Fn::kDestroy, Op::kPurge, 1, QX_SERIAL_OK, "purge"},
        {Fn::kDestroy, Op::kClose, 1, QX_SERIAL_OK, "close"},
        // The baud-rate command succeeds whatever the port answers.
        {Fn::kBaud, Op::kPurge, 1, QX_SERIAL_OK, "purge"},
        {Fn::kBaud, Op::kWrite, 1, QX_SERIAL_OK, "command"},
        {Fn::kBaud, Op::kRead, 1, QX_SERIAL_OK, "acknowledgement"},
        // Key reads and writes pass on the port's result.
        {Fn::kGet, Op::kPurge, 1, QX_SERIAL_OK, "purge"},
        {Fn::kGet, Op::kWrite, 1, kPassedOn, "command"},
        {Fn::kGet, Op::kRead, 1, kPassedOn, "first piece"},
        {Fn::kGet, Op::kRead, 2, kPassedOn, "second piece", true},
        {Fn::kSet, Op::kPurge, 1, QX_SERIAL_OK, "purge"},
        {Fn::kSet, Op::kWrite, 1, kPassedOn, "command"},
        {Fn::kSet, Op::kRead, 1, kPassedOn, "first piece"},
        {Fn::kSet, Op::kRead, 2, kPassedOn, "second piece", true},
        // Raw transactions likewise.
        {Fn::kReadMem, Op::kPurge, 1, QX_SERIAL_OK, "purge"},
        {Fn::kReadMem, Op::kWrite, 1, kPassedOn, "request"},
        {Fn::kReadMem, Op::kRead, 1, kPassedOn, "first piece"},
        {Fn::kReadMem, Op::kRead, 2, kPassedOn, "second piece", true},
        {Fn::kWriteMem, Op::kPurge, 1, QX_SERIAL_OK, "purge"},
        {Fn::kWriteMem, Op::kWrite, 1, kPassedOn, "request"},
        {Fn::kWriteMem, Op::kRead, 1, kPassedOn, "first piece"},
        {Fn::kWriteMem, Op::kRead, 2, kPassedOn, "second piece", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(FnName(row.fn)) + ": " + OpName(row.op) + " fails at the " + row.step);
        Bench bench(StartOf(row.fn));
        bench.split->store(row.pieces);
        InjectFault(bench.script(), row.op, row.nth);
        const QX_SERIAL_STATUS status = CallFn(row.fn, bench);
        ClearFaults(bench.script());
        bench.split->store(false);
        EXPECT_EQ(row.status, status);
        if (row.op != Op::kNone) {
            // The fault was met: the scripted call is in the log with it.
            bool met = false;
            for (const Call& c : bench.script().Calls()) met = met || c.result == kFault;
            EXPECT_TRUE(met) << "the failing call never came";
        }
        ExpectAfter(row.fn, bench);
    }
}

// Each allocation a call makes failing in turn, until the call has all it
// needs: until then it returns QX_SERIAL_E_NO_RESOURCE, and afterwards both
// locks are free, the port is released where it should be, and the handle
// (or the probe) works.
TEST(FaultTable, EachAllocationFailingInTurn) {
    struct Row {
        Fn fn;
        bool closedFirst;  // close the open handle first, so the port object must be made again
        const char* what;
    };
    const Row rows[] = {
        {Fn::kEnum, false, "the probe's record, port object, block and buffers"},
        {Fn::kOpen, false, "the protocol buffers and the monitor's thread"},
        {Fn::kOpen, true, "a new port object"},
        {Fn::kGet, false, "nothing once the buffers exist"},
        {Fn::kSet, false, "nothing once the buffers exist"},
        {Fn::kBaud, false, "nothing"},
        {Fn::kReadMem, false, "nothing"},
        {Fn::kClose, false, "nothing"},
        {Fn::kDestroy, false, "nothing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(FnName(row.fn)) + ", " + row.what);
        bool succeeded = false;
        for (int n = 0; n < 16 && !succeeded; ++n) {
            SCOPED_TRACE("allocations allowed: " + std::to_string(n));
            Bench bench(row.closedFirst ? Start::kOpen : StartOf(row.fn));
            if (row.closedFirst) {
                ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(bench.h));
            }
            QX_SERIAL_STATUS status;
            {
                AllocationBudget budget(n);
                status = CallFn(row.fn, bench);
            }
            succeeded = status == QX_SERIAL_OK;
            if (!succeeded) {
                EXPECT_EQ(QX_SERIAL_E_NO_RESOURCE, status);
            }
            if (!succeeded && row.fn == Fn::kOpen && Conn(bench.h)->m_bOpened) {
                // The monitor's thread could not be started: the connection
                // stays open without one, and a second open is refused.
                QX_SERIAL_DEVICE_INFO rec = bench.Record();
                EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, QX_SERIAL_Open(bench.h, &rec));
            }
            ExpectAfter(row.fn, bench);
        }
        EXPECT_TRUE(succeeded) << "never succeeded";
    }
}
