// The link monitor: polling the serial number of an open camera, reporting a
// loss once on a notification thread, and stopping on close.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "connection/connection.h"
#include "core_helpers.h"
#include "sim_camera.h"
#include "sim_registry.h"

using namespace qxtest;

namespace {

Answer Serial(const std::string& serial) { return Pieces({ReadAnswer("DeviceSerialNumber", serial)}); }
Answer ReadFails() {
    Answer a;
    a.pieces.push_back(Piece{5, ""});
    return a;
}

// Answers the n-th read of the serial number (0: the open's verifying read)
// with answerFor(n).
std::function<Answer(const std::string&)> PollResponder(std::function<Answer(int)> answerFor) {
    auto count = std::make_shared<std::atomic<int>>(0);
    return [count, answerFor](const std::string& written) {
        if (written != "r DeviceSerialNumber\r") return Answer();
        return answerFor((*count)++);
    };
}

// A handle on a scripted camera with the loss recorder A registered.
struct Monitored {
    explicit Monitored(const std::string& reference = "SN1")
        : port(FreshPort("monitor")), record(RecordFor(port, reference)) {
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, RecordLossA, &losses));
    }
    ~Monitored() {
        if (!destroyed) {
            EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
        }
    }
    void Answer(std::function<qxtest::Answer(int)> answerFor) { Script(port).SetResponder(PollResponder(answerFor)); }
    bool MonitorEnded() {
        return WaitUntil([this] { return Conn(h)->m_bMonitorRunning.load() == 0; });
    }

    std::string port;
    QX_SERIAL_DEVICE_INFO record;
    QX_SERIAL_HANDLE h = nullptr;
    LossLog& losses = LastingLossLog();
    bool destroyed = false;
};

}  // namespace

// The open's own read of the serial number is the monitor's first poll: a
// program that opens the right camera and closes at once leaves no poll on
// the line (whose answer the next opener would find); a record naming
// another camera still has the loss told right after the open.
TEST(LinkMonitor, TheOpensReadIsTheFirstPoll) {
    const struct {
        const char* name;
        const char* reference;
        int reads;  // of the serial number before the close
        size_t losses;
    } rows[] = {
        {"the camera of the record", "SN1", 1, 0},
        {"another camera than the record's", "SN0", 2, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Monitored m(row.reference);
        Script(m.port).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}}));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
        if (row.losses > 0) {
            ASSERT_TRUE(m.losses.WaitCalls(row.losses));
        } else {
            // Long enough for a poll at once to be written, well inside the
            // idle second that the next one waits for.
            std::this_thread::sleep_for(milliseconds(200));
        }
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
        EXPECT_EQ(row.reads, SerialReads(m.port));
        EXPECT_EQ(row.losses, m.losses.Calls().size());
    }
}

// A camera that keeps answering with the reference is read about once a
// second and never reported, also after a close and a new open; a close
// during the pause ends the monitor without a callback.
TEST(LinkMonitor, HealthyCameraIsPolledAboutOnceASecondAndNeverReported) {
    Monitored m;
    m.Answer([](int) { return Serial("SN1"); });
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
    ASSERT_TRUE(WaitUntil([&] { return SerialReads(m.port) >= 2; })) << "first poll";
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
    int before = SerialReads(m.port);
    std::this_thread::sleep_for(milliseconds(3500));
    int polls = SerialReads(m.port) - before;
    EXPECT_GE(polls, 2);
    EXPECT_LE(polls, 6);
    EXPECT_EQ(1, Conn(m.h)->m_bMonitorRunning.load());

    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
    int atClose = SerialReads(m.port);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(atClose, SerialReads(m.port)) << "no poll after the close";
    EXPECT_TRUE(m.losses.Calls().empty());
}

// A loss found by the first poll, right after the open, is reported once
// with the message and the registered user pointer. The connection stays
// marked open: Open is refused until it has been closed.
TEST(LinkMonitor, LossAtTheFirstPollIsReportedOnce) {
    struct Row {
        const char* name;
        const char* reference;
        qxtest::Answer poll;  // the monitor's first answer
    };
    const std::vector<Row> rows = {
        {"another serial number", "SN1", Serial("SN2")},
        {"empty reference", "", Serial("SN1")},
        {"letter case counts", "sn1", Serial("SN1")},
        {"refusing status word", "SN1", Pieces({ReadAnswer("DeviceSerialNumber", "SN1", "Failed")})},
        {"failed read", "SN1", ReadFails()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Monitored m(row.reference);
        qxtest::Answer poll = row.poll;
        m.Answer([poll](int n) { return n == 1 ? poll : Serial("SN1"); });
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));

        ASSERT_TRUE(m.losses.WaitCalls(1));
        ASSERT_TRUE(m.MonitorEnded());
        std::vector<LossLog::Entry> calls = m.losses.Calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(1, calls[0].nCallBack);
        EXPECT_EQ(QX_SERIAL_MSG_DEVICE_LOST, calls[0].nMsgType);
        EXPECT_EQ(0x8001u, calls[0].nMsgType);
        EXPECT_EQ(&m.losses, calls[0].pUser);
        EXPECT_EQ(2, SerialReads(m.port)) << "the verifying read and one poll";

        EXPECT_TRUE(Conn(m.h)->m_bOpened);
        EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, QX_SERIAL_Open(m.h, &m.record));
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
        EXPECT_EQ(2, SerialReads(m.port));
        EXPECT_EQ(1u, m.losses.Calls().size());

        QX_SERIAL_DEVICE_INFO good = RecordFor(m.port, "SN1");
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &good)) << "opens again after the close";
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
    }
}

// Unplugged after a healthy poll: one callback, not one per second.
TEST(LinkMonitor, UnpluggedCameraIsReportedOnce) {
    Monitored m;
    m.Answer([](int n) { return n < 2 ? Serial("SN1") : ReadFails(); });
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
    ASSERT_TRUE(m.losses.WaitCalls(1));
    ASSERT_TRUE(m.MonitorEnded());
    std::this_thread::sleep_for(milliseconds(1300));
    EXPECT_EQ(1u, m.losses.Calls().size());
    EXPECT_EQ(3, SerialReads(m.port)) << "verifying read, healthy poll, failed poll";
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
}

// A stop that comes during a poll ends it: its result no longer matters,
// so a loss that the poll would have found is not reported. (The scripted
// port's poll waits in its write here, which nothing aborts; a read in
// progress ends at once, see monitor_pty_test.)
TEST(LinkMonitor, AStopDuringAPollEndsItAndItsLossIsNotReported) {
    Monitored m;
    auto inPoll = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    m.Answer([inPoll, release](int n) {
        if (n == 0) return Serial("SN1");
        inPoll->Set();
        release->Wait();
        return ReadFails();
    });
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
    ASSERT_TRUE(inPoll->Wait());

    QX_SERIAL_HANDLE h = m.h;
    std::thread closer([h] { EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(h)); });
    ASSERT_TRUE(WaitUntil([&] { return Conn(h)->m_bMonitorRunning.load() == 0; })) << "the stop was requested";
    release->Set();
    closer.join();
    EXPECT_FALSE(Conn(m.h)->m_bOpened);
    EXPECT_FALSE(m.losses.WaitCalls(1, milliseconds(500))) << "a stopped poll reports nothing";
    EXPECT_EQ(2, SerialReads(m.port));
}

namespace {

// Reads Width back to back (a millisecond apart) until stop is set; counts
// the reads and their failures.
struct BusyCaller {
    BusyCaller(QX_SERIAL_HANDLE h)
        : thread([this, h] {
              while (!stop) {
                  int32_t width = 0;
                  QX_SERIAL_STATUS rc = QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width);
                  ++reads;
                  if (rc != QX_SERIAL_OK) ++failures;
                  std::this_thread::sleep_for(milliseconds(1));
              }
          }) {}
    ~BusyCaller() { Stop(); }
    void Stop() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, failures{0};
    std::thread thread;
};

// The position of each poll among the commands written since index from.
std::vector<size_t> PollPositions(const std::string& port, size_t from) {
    std::vector<size_t> at;
    std::vector<std::string> writes = Script(port).Writes();
    for (size_t i = from; i < writes.size(); ++i)
        if (writes[i] == "r DeviceSerialNumber\r") at.push_back(i);
    return at;
}

}  // namespace

// While callers' transactions get the camera's answer, they show that it is
// there: the monitor does not poll for the busy period (5 s) after its last
// poll, so no read waits behind one. A transaction that fails on the line
// makes the poll due at once: it comes after the failure, not before.
TEST(LinkMonitor, CallersThatKeepTheLineBusyAreNotPolledBehindUnlessOneFails) {
    const struct {
        const char* name;
        bool failOne;  // one of the caller's reads fails on the line
        // Polls in the 2.5 s stretch. A once-a-second monitor polls at
        // least twice there; one more than the rule's count is let pass, so
        // that a scheduler stall of a second on a loaded machine (an idle
        // second seen by the monitor) does not fail the test.
        size_t minPolls, maxPolls;
    } rows[] = {
        {"every read answered", false, 0, 1},
        {"one read failed", true, 1, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Monitored m;
        Script(m.port).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}, {"Width", "640"}}));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
        ASSERT_TRUE(WaitUntil([&] { return SerialReads(m.port) >= 2; })) << "first poll";
        const size_t start = Script(m.port).Writes().size();
        size_t failedAt = 0;
        {
            BusyCaller caller(m.h);
            std::this_thread::sleep_for(milliseconds(500));
            if (row.failOne) {
                failedAt = Script(m.port).Writes().size();
                Script(m.port).FailReadAt(1, 5);
            }
            std::this_thread::sleep_for(milliseconds(2000));
            caller.Stop();
            EXPECT_GT(caller.reads.load(), 100);
            EXPECT_EQ(row.failOne ? 1 : 0, caller.failures.load());
        }
        std::vector<size_t> polls = PollPositions(m.port, start);
        EXPECT_GE(polls.size(), row.minPolls);
        EXPECT_LE(polls.size(), row.maxPolls);
        if (row.failOne && !polls.empty()) {
            EXPECT_GE(polls[0], failedAt) << "the poll follows the failure";
        }
        EXPECT_TRUE(m.losses.Calls().empty());
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
    }
}

// A camera whose answers take longer than the idle period (a pause while it
// executes the command, or answer bytes that trickle in): reads made one
// after the other, or with gaps shorter than the idle period, never leave
// the line idle for a second, so no poll comes between them before the busy
// period (5 s) is over. The idle period counts from the end of the last
// transaction on the line, not from its start. Once the reads stop, the
// idle poll comes.
TEST(LinkMonitor, SlowAnswersAreNotPolledBehindWhileCallersKeepTheLineBusy) {
    // Each row's reads take about 4 s: within the busy period that follows
    // the open. One poll among them is let pass, so that a loaded machine
    // that stretches them past the busy period (or a gap past the idle
    // period) does not fail the test; a monitor that counts the idle period
    // from a transaction's start makes every read after the first wait
    // behind a poll.
    const struct {
        const char* name;
        const char* options;  // of the virtual camera: each answer takes over a second
        int reads;
        milliseconds gap;  // from a read's return to the next read
    } rows[] = {
        {"a pause of 1.1 s in each answer", "pause_ms=1100", 4, milliseconds(0)},
        {"answer bytes 30 ms apart", "trickle_ms=30", 4, milliseconds(0)},
        {"gaps shorter than the idle period", "pause_ms=1100", 3, milliseconds(300)},
    };
    static int made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string port = "sim:monitor-slow-" + std::to_string(++made) + "?serial=SN1&" + row.options;
        QX_SERIAL_DEVICE_INFO record = RecordFor(port, "SN1");
        QX_SERIAL_HANDLE h = nullptr;
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
        LossLog& losses = LastingLossLog();
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, RecordLossA, &losses));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &record));
        std::shared_ptr<qxsim::Camera> camera = qxsim::FindCamera(port);
        ASSERT_NE(nullptr, camera);

        // The commands the camera had heard when each read returned.
        std::vector<unsigned long> heard;
        for (int i = 0; i < row.reads; ++i) {
            if (i > 0) std::this_thread::sleep_for(row.gap);
            int32_t width = 0;
            EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width));
            EXPECT_EQ(1920, width);
            heard.push_back(camera->CommandCount());
        }
        const unsigned long polls = heard.back() - heard.front() - static_cast<unsigned long>(row.reads - 1);
        EXPECT_LE(polls, 1u) << "polls among " << row.reads << " reads";

        const bool polled = WaitUntil([&] { return camera->CommandCount() > heard.back(); });
        EXPECT_TRUE(polled) << "the idle poll after the reads";
        if (polled) {
            EXPECT_EQ("r DeviceSerialNumber", camera->LastCommand());
        }
        EXPECT_TRUE(losses.Calls().empty());
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    }
}

// A camera replaced while callers keep the line busy answers their reads,
// but the poll that comes at the latest after the busy period tells it.
TEST(LinkMonitor, AReplacedCameraIsToldWhileCallersKeepTheLineBusy) {
    Monitored m;
    auto replaced = std::make_shared<std::atomic<bool>>(false);
    Script(m.port).SetResponder([replaced](const std::string& written) {
        return CameraResponder({{"DeviceSerialNumber", replaced->load() ? "SN2" : "SN1"}, {"Width", "640"}})(written);
    });
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
    ASSERT_TRUE(WaitUntil([&] { return SerialReads(m.port) >= 2; })) << "first poll";
    BusyCaller caller(m.h);
    *replaced = true;
    ASSERT_TRUE(m.losses.WaitCalls(1));
    caller.Stop();
    EXPECT_EQ(0, caller.failures.load()) << "the other camera answered the callers";
    EXPECT_EQ(1u, m.losses.Calls().size());
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
}

// The callback may close or destroy its own handle; the call returns, and a
// closed handle opens again.
TEST(LinkMonitor, CallbackThatClosesOrDestroysItsOwnHandle) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "close");
        Monitored m;
        m.Answer([](int n) { return n == 1 ? Serial("OTHER") : Serial("SN1"); });
        auto result = std::make_shared<std::atomic<QX_SERIAL_STATUS>>(0xFFFFFFFFu);
        QX_SERIAL_HANDLE h = m.h;
        m.losses.onCall = [h, destroy, result] { *result = destroy ? QX_SERIAL_DestroyHandle(h) : QX_SERIAL_Close(h); };
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
        ASSERT_TRUE(m.losses.WaitCalls(1));
        EXPECT_EQ(QX_SERIAL_OK, result->load());
        if (destroy) {
            m.destroyed = true;
            EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_Close(m.h));
            EXPECT_FALSE(Script(m.port).IsOpen());
        } else {
            EXPECT_FALSE(Conn(m.h)->m_bOpened);
            EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
            EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
        }
        EXPECT_EQ(1u, m.losses.Calls().size());
    }
}

// A registration replaced while the monitor runs: the loss goes to the new
// callback with the new user pointer.
TEST(LinkMonitor, ReplacedRegistrationGetsTheLoss) {
    Monitored m;
    auto unplugged = std::make_shared<std::atomic<bool>>(false);
    m.Answer([unplugged](int) { return unplugged->load() ? ReadFails() : Serial("SN1"); });
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
    ASSERT_TRUE(WaitUntil([&] { return SerialReads(m.port) >= 2; })) << "first poll";
    LossLog& replacement = LastingLossLog();
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(m.h, RecordLossB, &replacement));
    *unplugged = true;
    ASSERT_TRUE(replacement.WaitCalls(1));
    std::vector<LossLog::Entry> calls = replacement.Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(2, calls[0].nCallBack);
    EXPECT_EQ(&replacement, calls[0].pUser);
    EXPECT_TRUE(m.losses.Calls().empty());
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
}

// Without a callback a loss only ends the monitor; a callback registered
// afterwards is not told about it.
TEST(LinkMonitor, LossWithoutCallbackStaysUnreported) {
    Monitored m;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(m.h, nullptr, nullptr));
    EXPECT_EQ(nullptr, Conn(m.h)->m_pfnExceptionCallBack);
    m.Answer([](int n) { return n == 1 ? Serial("OTHER") : Serial("SN1"); });
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
    ASSERT_TRUE(m.MonitorEnded());
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(m.h, RecordLossA, &m.losses));
    EXPECT_EQ(QX_SERIAL_E_WRONG_STATE, QX_SERIAL_Open(m.h, &m.record));
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(m.losses.Calls().empty());
    EXPECT_EQ(2, SerialReads(m.port));
}

// When the notice or its thread cannot be made, the loss ends the monitor
// without a notification. A first open makes three allocations: the two
// protocol buffers and the monitor's thread.
TEST(LinkMonitor, NotificationOutOfMemoryEndsTheMonitorSilently) {
    for (int budget : {3, 4}) {
        SCOPED_TRACE(budget == 3 ? "notice not allocated" : "notification thread not started");
        Monitored m;
        m.Answer([](int n) { return n == 1 ? Serial("OTHER") : Serial("SN1"); });
        {
            AllocationBudget limit(budget);
            ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m.h, &m.record));
            ASSERT_TRUE(m.MonitorEnded());
        }
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m.h));
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_TRUE(m.losses.Calls().empty());
        EXPECT_EQ(2, SerialReads(m.port));
    }
}

// A loss found just before a close is told on a thread nobody waits for, so
// its callback can run after the handle is gone; what its user pointer names
// must outlive the handle. The tests' loss recorders therefore outlive their
// handles: one made after another never takes the earlier one's place, where
// a late call meant for the earlier handle would be counted as the later
// one's (two calls for one open).
TEST(LossRecorders, ALaterHandlesRecorderNeverTakesAnEarlierOnesPlace) {
    std::vector<const void*> made;
    for (int i = 0; i < 3; ++i) {
        LossLog& losses = LastingLossLog();
        for (const void* earlier : made) EXPECT_NE(earlier, static_cast<const void*>(&losses)) << "recorder " << i;
        made.push_back(&losses);
    }
}
