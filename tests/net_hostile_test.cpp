// Network ports against servers that misbehave (tests/net_hostile.h), over
// both schemes, through the public functions: every call ends within a
// generous bound with the status it should, a Close from another thread
// does not hang behind a call that is stuck on the server, and descriptors
// and threads are what they were once the handles are gone. Also: how many
// connections a probe and an open make, and the port's error value after
// an operation that succeeded; a far server's busy answer; port checks that
// leave no connection behind.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QxSerial.h"
#include "QxSerialCtrl.h"
#include "net/net_socket.h"
#include "net_hostile.h"
#include "net_support.h"
#include "qxport_transport.h"

namespace {

using qxtest::Hostile;
using qxtest::HostileServer;
using Clock = std::chrono::steady_clock;

// Generous: only a hang fails it.
const auto kBound = std::chrono::seconds(30);

size_t CountEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Runs fn on a thread of its own and waits at most kBound for it. When it
// does not return in time the test fails, and the server is stopped, which
// closes the connection fn is stuck on so that the thread can be joined.
bool Bounded(const char* what, HostileServer& server, std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        fn();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    bool inTime;
    {
        std::unique_lock<std::mutex> g(m);
        inTime = cv.wait_for(g, kBound, [&] { return done; });
    }
    if (!inTime) {
        ADD_FAILURE() << what << " did not return within " << kBound.count() << " s";
        server.Stop();
    }
    t.join();
    return inTime;
}

std::atomic<int> g_losses{0};
void QX_SERIAL_CALL CountLoss(uint32_t, void*) { ++g_losses; }

QX_SERIAL_DEVICE_INFO Record(const std::string& name, int rate) {
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    std::snprintf(info.strPortName, sizeof info.strPortName, "%s", name.c_str());
    std::snprintf(info.DeviceSerialNumber, sizeof info.DeviceSerialNumber, "HOST1");
    info.enBaudrate = rate;
    return info;
}

QX_SERIAL_STATUS ReadKey(QX_SERIAL_HANDLE h, const char* key) {
    char text[64] = {0};
    return QX_SERIAL_GetValue(h, key, QX_SERIAL_VALUE_STRING, text, sizeof text);
}

// What a row does after the open, on the open handle; the statuses it
// expects are the row's.
enum class Action {
    kNone,            // the open's status is the row's whole story
    kBigWrite,        // the trigger, then a 64 MB WriteMem, a Close from another thread meanwhile
    kStalledWrite,    // the trigger, then a 6 MB WriteMem at 115200 (its bound at that rate is about 18
                      // minutes), a Close from another thread meanwhile
    kReadAfter,       // the trigger, then a key read; a Close from another thread meanwhile
    kTriggerRead,     // the trigger's read itself; a Close from another thread meanwhile
    kRawReadsInTurn,  // three raw reads of Width, a pause before each for stray bytes
};

struct Row {
    Hostile behaviour;
    bool rfc2217;
    QX_SERIAL_STATUS open;  // QX_SERIAL_Open's status
    Action action;
    QX_SERIAL_STATUS after;  // the action's status
};

const QX_SERIAL_STATUS kIo = qxport::kErrIo;
const Row kRows[] = {
    {Hostile::kCamera, false, QX_SERIAL_OK, Action::kRawReadsInTurn, QX_SERIAL_OK},
    {Hostile::kCamera, true, QX_SERIAL_OK, Action::kRawReadsInTurn, QX_SERIAL_OK},
    // The server's own offer of the COM port option, before it answers the
    // client's, is its agreement.
    {Hostile::kOffersComPortFirst, true, QX_SERIAL_OK, Action::kRawReadsInTurn, QX_SERIAL_OK},
    // A server that takes no more bytes: the write fails with the I/O error
    // within its bound at the line's rate, and the line is given up.
    {Hostile::kStopsReading, false, QX_SERIAL_OK, Action::kBigWrite, kIo},
    {Hostile::kStopsReading, true, QX_SERIAL_OK, Action::kBigWrite, kIo},
    // ... and long before that bound at a slow line's rate, once no byte has
    // moved for a few seconds.
    {Hostile::kStopsReading, false, QX_SERIAL_OK, Action::kStalledWrite, kIo},
    {Hostile::kStopsReading, true, QX_SERIAL_OK, Action::kStalledWrite, kIo},
    // Offers refused once are not answered again: nothing fills the
    // connection, the read ends with its budget.
    {Hostile::kFloodsWill, true, QX_SERIAL_OK, Action::kReadAfter, QX_SERIAL_E_NO_RESPONSE},
    {Hostile::kFloodsWill, false, QX_SERIAL_OK, Action::kReadAfter, QX_SERIAL_E_NO_RESPONSE},
    // Answers that come after the command are kept, whether or not the
    // server answers the purge before it.
    {Hostile::kFirstPurgeOnly, true, QX_SERIAL_OK, Action::kRawReadsInTurn, QX_SERIAL_OK},
    {Hostile::kFirstPurgeOnly, false, QX_SERIAL_OK, Action::kRawReadsInTurn, QX_SERIAL_OK},
    // A connection taken but never answered: over rfc2217 no Telnet answer
    // (not a connect time-out), over tcp no camera.
    {Hostile::kSilent, true, static_cast<QX_SERIAL_STATUS>(qxport::kErrNoTelnet), Action::kNone, 0},
    {Hostile::kSilent, false, QX_SERIAL_E_NO_RESPONSE, Action::kNone, 0},
    // A line that echoes sends the client's own Telnet offers back: no
    // Telnet server (while a server's own offer of the COM port option is
    // its agreement, above).
    {Hostile::kEchoes, true, static_cast<QX_SERIAL_STATUS>(qxport::kErrNoTelnet), Action::kNone, 0},
    {Hostile::kResetMidAnswer, false, QX_SERIAL_OK, Action::kTriggerRead, kIo},
    {Hostile::kResetMidAnswer, true, QX_SERIAL_OK, Action::kTriggerRead, kIo},
    {Hostile::kEndlessSub, true, QX_SERIAL_OK, Action::kReadAfter, QX_SERIAL_E_NO_RESPONSE},
    {Hostile::kBusy, false, static_cast<QX_SERIAL_STATUS>(qxport::kErrBusy), Action::kNone, 0},
    {Hostile::kBusy, true, static_cast<QX_SERIAL_STATUS>(qxport::kErrBusy), Action::kNone, 0},
    {Hostile::kNoDevice, false, static_cast<QX_SERIAL_STATUS>(qxport::kErrServerNoDevice), Action::kNone, 0},
    {Hostile::kNoDevice, true, static_cast<QX_SERIAL_STATUS>(qxport::kErrServerNoDevice), Action::kNone, 0},
};

void RunRow(const Row& row) {
    HostileServer server(row.rfc2217, row.behaviour);
    ASSERT_NE(server.Port(), 0u);
    // A high rate keeps the write bound (twice the wire time plus 2 s) short
    // for the 64 MB write; the line's rate is the server's own anyway.
    const int rate = row.action == Action::kBigWrite ? 1000000000 : 115200;
    QX_SERIAL_DEVICE_INFO info = Record(server.Name(), rate);
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_CreateHandle(&h), QX_SERIAL_OK);
    g_losses = 0;
    ASSERT_EQ(QX_SERIAL_RegisterExceptionCallBack(h, CountLoss, nullptr), QX_SERIAL_OK);
    QX_SERIAL_STATUS open = 0;
    if (!Bounded("QX_SERIAL_Open", server, [&] { open = QX_SERIAL_Open(h, &info); })) {
        QX_SERIAL_DestroyHandle(h);
        return;
    }
    EXPECT_EQ(open, row.open);
    if (open == QX_SERIAL_OK && row.action != Action::kNone) {
        QX_SERIAL_STATUS after = 0;
        std::atomic<bool> closed{false}, calling{false};
        std::vector<char> big;
        if (row.action == Action::kBigWrite) big.assign(64u << 20, 'w');
        if (row.action == Action::kStalledWrite) big.assign(6u << 20, 'w');
        std::thread closer;
        if (row.action != Action::kRawReadsInTurn) {
            if (row.action != Action::kTriggerRead) {
                EXPECT_EQ(ReadKey(h, "Trigger"), QX_SERIAL_OK);
            }
            // Close from another thread while the call below is busy: it
            // waits for that call, which is bounded.
            closer = std::thread([&] {
                while (!calling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                EXPECT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);
                closed = true;
            });
        }
        const bool inTime = Bounded("the action", server, [&] {
            calling = true;
            switch (row.action) {
            case Action::kBigWrite:
            case Action::kStalledWrite: {
                char answer[64];
                after = QX_SERIAL_WriteMem(h, big.data(), static_cast<uint32_t>(big.size()), answer, sizeof answer);
                break;
            }
            case Action::kReadAfter:
                after = ReadKey(h, "Width");
                break;
            case Action::kTriggerRead:
                after = ReadKey(h, "Trigger");
                break;
            case Action::kRawReadsInTurn:
                for (int i = 0; i < 3 && after == QX_SERIAL_OK; ++i) {
                    // Lets the stray bytes some servers send after an answer
                    // arrive before the next command.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    char answer[128] = {0};
                    after = QX_SERIAL_ReadMem(h, "r Width\r", 8, answer, sizeof answer);
                    if (after == QX_SERIAL_OK) {
                        EXPECT_STREQ(answer, "r Width\r\nSuccess!\r\nValue Width:1920.\r\n") << "read " << i;
                    }
                }
                break;
            case Action::kNone:
                break;
            }
        });
        if (closer.joinable()) {
            // The Close waits only for the bounded call above.
            const Clock::time_point until = Clock::now() + kBound;
            while (!closed && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(closed) << "QX_SERIAL_Close from another thread did not return";
            if (!closed) server.Stop();
            closer.join();
        }
        if (inTime) {
            EXPECT_EQ(after, row.after);
        }
        if (row.action == Action::kRawReadsInTurn) {
            // The monitor polls once a second on the open handle: a few polls
            // must not find the camera lost.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_EQ(g_losses, 0);
        }
    }
    EXPECT_EQ(QX_SERIAL_DestroyHandle(h), QX_SERIAL_OK);
}

TEST(NetHostile, EveryBehaviourEndsInItsBoundOverBothSchemes) {
    // A thread started and joined first: a sanitizer's helper thread, which
    // starts with the first thread, is then part of the baseline.
    std::thread([] {}).join();
    const size_t fds = CountEntries("/proc/self/fd");
    const size_t threads = CountEntries("/proc/self/task");
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(qxtest::HostileName(row.behaviour)) + (row.rfc2217 ? " over rfc2217" : " over tcp"));
        RunRow(row);
    }
    // Notification threads end on their own, shortly.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    while ((CountEntries("/proc/self/fd") != fds || CountEntries("/proc/self/task") != threads) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

// Without Close in between, the monitor of a handle whose server hangs
// reports the loss once the line is given up.
TEST(NetHostile, AServerThatStopsReadingIsOneLoss) {
    for (bool rfc2217 : {false, true}) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "tcp");
        HostileServer server(rfc2217, Hostile::kStopsReading);
        QX_SERIAL_DEVICE_INFO info = Record(server.Name(), 1000000000);
        QX_SERIAL_HANDLE h = nullptr;
        ASSERT_EQ(QX_SERIAL_CreateHandle(&h), QX_SERIAL_OK);
        g_losses = 0;
        ASSERT_EQ(QX_SERIAL_RegisterExceptionCallBack(h, CountLoss, nullptr), QX_SERIAL_OK);
        ASSERT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);
        ASSERT_EQ(ReadKey(h, "Trigger"), QX_SERIAL_OK);
        std::vector<char> big(64u << 20, 'w');
        char answer[64];
        QX_SERIAL_STATUS rc = 0;
        if (Bounded("QX_SERIAL_WriteMem", server, [&] {
                rc = QX_SERIAL_WriteMem(h, big.data(), static_cast<uint32_t>(big.size()), answer, sizeof answer);
            })) {
            EXPECT_EQ(rc, kIo);
        }
        const Clock::time_point until = Clock::now() + std::chrono::seconds(15);
        while (g_losses == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(g_losses, 1);
        // A call on the given-up line fails at once.
        EXPECT_EQ(ReadKey(h, "Width"), kIo);
        EXPECT_EQ(QX_SERIAL_DestroyHandle(h), QX_SERIAL_OK);
    }
}

// One connection per operation: the probe's port check hands its
// connection to the probe's open, and the handle's open makes one more. A
// server that keeps a line busy for a second after its client left still
// lets the open right after a probe in, also when it says so only after
// the open's short watch.
TEST(NetHostile, ProbeAndOpenMakeOneConnectionEach) {
    const struct {
        Hostile behaviour;
        int refusalDelayMs;
        int probeAccepts, openServed;
    } rows[] = {
        {Hostile::kCamera, 0, 1, 1},
        {Hostile::kLateFree, 0, 1, 1},
        {Hostile::kLateFree, 50, 1, 1},
    };
    for (const auto& row : rows) {
        for (bool rfc2217 : {false, true}) {
            SCOPED_TRACE(std::string(qxtest::HostileName(row.behaviour)) + (rfc2217 ? " rfc2217" : " tcp") +
                         " refusal after " + std::to_string(row.refusalDelayMs) + " ms");
            HostileServer server(rfc2217, row.behaviour);
            server.SetRefusalDelayMs(row.refusalDelayMs);
            QX_SERIAL_DEVICE_INFO info;
            std::memset(&info, 0, sizeof info);
            ASSERT_EQ(QX_SERIAL_EnumDevice(server.Name().c_str(), 115200, &info), QX_SERIAL_OK);
            EXPECT_STREQ(info.DeviceSerialNumber, "HOST1");
            EXPECT_EQ(server.Accepts(), row.probeAccepts);
            const int servedBefore = server.Served();
            QX_SERIAL_HANDLE h = nullptr;
            ASSERT_EQ(QX_SERIAL_CreateHandle(&h), QX_SERIAL_OK);
            EXPECT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);
            EXPECT_EQ(server.Served() - servedBefore, row.openServed);
            EXPECT_EQ(ReadKey(h, "Width"), QX_SERIAL_OK);
            EXPECT_EQ(QX_SERIAL_DestroyHandle(h), QX_SERIAL_OK);
        }
    }
}

// The port check of a busy server or one without its device answers with
// the probe's port check; the probe of a malformed name is a bad argument.
TEST(NetHostile, ProbeStatusesSayWhatHappened) {
    const struct {
        Hostile behaviour;
        bool rfc2217;
        QX_SERIAL_STATUS probe;
        int32_t enStatus;
    } rows[] = {
        {Hostile::kBusy, false, QX_SERIAL_E_NO_RESOURCE, CQxSerial::EPortInUse},
        {Hostile::kBusy, true, QX_SERIAL_E_NO_RESOURCE, CQxSerial::EPortInUse},
        {Hostile::kNoDevice, false, static_cast<QX_SERIAL_STATUS>(qxport::kErrServerNoDevice), 0},
        {Hostile::kNoDevice, true, static_cast<QX_SERIAL_STATUS>(qxport::kErrServerNoDevice), 0},
        {Hostile::kSilent, true, static_cast<QX_SERIAL_STATUS>(qxport::kErrNoTelnet), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(qxtest::HostileName(row.behaviour)) + (row.rfc2217 ? " rfc2217" : " tcp"));
        HostileServer server(row.rfc2217, row.behaviour);
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0x55, sizeof info);
        const QX_SERIAL_STATUS probe = QX_SERIAL_EnumDevice(server.Name().c_str(), 115200, &info);
        if (row.behaviour == Hostile::kBusy && (probe == static_cast<QX_SERIAL_STATUS>(qxport::kErrBusy) ||
                                                probe == static_cast<QX_SERIAL_STATUS>(qxport::kErrIo))) {
            // The server's close came after the check's short watch (a
            // loaded machine): the open that took the connection over tells
            // the same, as the port's busy number.
            EXPECT_EQ(info.enStatus, 0);
        } else {
            EXPECT_EQ(probe, row.probe);
            EXPECT_EQ(info.enStatus, row.enStatus);
        }
        // The check's outcome served the probe's open: one connection (a
        // busy answer is tried again for a moment).
        if (row.behaviour != Hostile::kBusy) {
            EXPECT_EQ(server.Accepts(), 1);
        }
    }
}

// A server that says why it turns the client away only after the open's
// short watch, soon or long after the connection was made, while the first
// exchange waits or before it begins: the open may succeed, but what the
// server said never reaches the caller as the camera's answer; the first
// operation that meets the closed connection fails with the reason.
TEST(NetHostile, ARefusalAfterTheOpensWatchIsNoCamerasAnswer) {
    const struct {
        Hostile behaviour;
        bool rfc2217;
        long error;
    } rows[] = {
        {Hostile::kBusy, false, qxport::kErrBusy},
        {Hostile::kBusy, true, qxport::kErrBusy},
        {Hostile::kNoDevice, false, qxport::kErrServerNoDevice},
        {Hostile::kNoDevice, true, qxport::kErrServerNoDevice},
    };
    for (int delayMs : {50, 400}) {
        for (bool beforeTheExchange : {false, true}) {
            for (const auto& row : rows) {
                SCOPED_TRACE(std::string(qxtest::HostileName(row.behaviour)) + (row.rfc2217 ? " rfc2217" : " tcp") +
                             ", said after " + std::to_string(delayMs) + " ms" +
                             (beforeTheExchange ? ", before the exchange" : ", while it waits"));
                HostileServer server(row.rfc2217, row.behaviour);
                server.SetRefusalDelayMs(delayMs);
                CQxSerial port;
                long rc = port.Open(server.Name().c_str());
                if (rc != 0) {
                    // Told at the open (rfc2217's agreement was still waiting).
                    EXPECT_EQ(rc, row.error);
                    continue;
                }
                if (beforeTheExchange) {
                    const auto until = Clock::now() + kBound;
                    while (server.TurnedAway() == 0 && Clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                unsigned char answer[64];
                unsigned long got = 0;
                rc = port.Setup(CQxSerial::EBaud115200);
                if (rc == 0) rc = port.Write("r Width\r", 8);
                if (rc == 0) rc = port.Read(answer, sizeof answer, &got, nullptr, 2000);
                EXPECT_EQ(rc, row.error);
                EXPECT_EQ(got, 0u) << std::string(reinterpret_cast<const char*>(answer), got);
            }
        }
    }
}

// A server far away (600 ms each way, through a proxy) that serves one
// client at a time is still ending the previous client's connection when the
// next one reaches it, and its busy answer comes back after longer than the
// half second a busy server is tried again for. The window stretches with
// the time that answer took, and the open gets the line once the previous
// close has reached the server. Each proxy is a server of its own to this
// process, as it would be to a second program: no note of this process's own
// leave lengthens the window.
TEST(NetHostile, AFarServersBusyAnswerIsTriedAgainForItsRoundTrip) {
    HostileServer server(true, Hostile::kOneClient);
    qxtest::DelayProxy first(server.Port(), 600), second(server.Port(), 600);
    const std::string before = "rfc2217://127.0.0.1:" + std::to_string(first.Port());
    const std::string after = "rfc2217://127.0.0.1:" + std::to_string(second.Port());
    {
        CQxSerial port;
        ASSERT_EQ(port.Open(before.c_str()), 0);
    }
    CQxSerial port;
    EXPECT_EQ(port.Open(after.c_str()), 0);
    EXPECT_GE(server.TurnedAway(), 1) << "the second open never found the line busy";
    EXPECT_EQ(port.Setup(CQxSerial::EBaud115200), 0);
    EXPECT_EQ(port.Write("r Width\r", 8), 0);
    char answer[128] = {0};
    unsigned long got = 0;
    EXPECT_EQ(port.Read(answer, sizeof answer - 1, &got, nullptr, 5000), 0);
    EXPECT_STREQ(answer, "r Width\r\nSuccess!\r\nValue Width:1920.\r\n");
}

// Every name that ends in ".test" is this machine.
bool LoopbackLookup(const char* host, char* out, size_t cap) {
    const size_t n = std::strlen(host);
    if (n < 5 || std::strcmp(host + n - 5, ".test") != 0) return false;
    std::snprintf(out, cap, "127.0.0.1");
    return true;
}

// A network name of len characters for the server, made of a host name that
// resolves to this machine.
std::string NameOfLength(const HostileServer& server, bool rfc2217, size_t len) {
    const std::string scheme = rfc2217 ? "rfc2217://" : "tcp://";
    const std::string tail = ".test:" + std::to_string(server.Port());
    return scheme + std::string(len - scheme.size() - tail.size(), 'c') + tail;
}

// A port check connects only for a name an open could take (the device
// record holds 63 characters), and the connection it leaves for the open is
// closed about a second later when no open takes it.
TEST(NetHostile, NoPortCheckLeavesAConnectionBehind) {
    qxport::net::SetNameLookupHook(LoopbackLookup);
    for (bool rfc2217 : {false, true}) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "tcp");
        const struct {
            size_t length;
            bool probe;  // QX_SERIAL_EnumDevice, else CQxSerial::CheckPort alone
            QX_SERIAL_STATUS result;
            int accepts;
        } rows[] = {
            {63, true, QX_SERIAL_OK, 1},
            {64, true, QX_SERIAL_E_INVALID_PARAM, 0},
            {64, false, CQxSerial::EPortNotAvailable, 0},
            {90, true, QX_SERIAL_E_INVALID_PARAM, 0},
            {40, false, CQxSerial::EPortAvailable, 1},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::to_string(row.length) + " characters, " + (row.probe ? "probe" : "check alone"));
            HostileServer server(rfc2217, Hostile::kCamera);
            const std::string name = NameOfLength(server, rfc2217, row.length);
            ASSERT_EQ(name.size(), row.length);
            if (row.probe) {
                QX_SERIAL_DEVICE_INFO info;
                std::memset(&info, 0, sizeof info);
                EXPECT_EQ(QX_SERIAL_EnumDevice(name.c_str(), 115200, &info), row.result);
            } else {
                EXPECT_EQ(CQxSerial::CheckPort(name.c_str()), row.result);
            }
            // The server's thread counts a connection when it accepts it,
            // which may be after the check's connect has returned.
            const Clock::time_point acceptBy = Clock::now() + std::chrono::seconds(10);
            while (server.Accepts() < row.accepts && Clock::now() < acceptBy)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(server.Accepts(), row.accepts);
            // Generous: the connection a check leaves goes after about a
            // second.
            const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
            while (server.Live() != 0 && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(server.Live(), 0) << "a connection is still open";
        }
    }
    qxport::net::SetNameLookupHook(nullptr);
}

// The port's error value is that of its last operation: a failed open of
// the same object is not reported after one that succeeded.
TEST(PortError, IsThatOfTheLastOperation) {
    const unsigned nobody = qxtest::FreeTcpPort();
    HostileServer server(false, Hostile::kCamera);
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(nobody);
    CQxSerial port;
    const struct {
        const char* step;
        std::function<long()> op;
        long result, error;  // the step's result, then GetError
    } steps[] = {
        {"open, refused", [&] { return port.Open(refused.c_str()); }, qxport::kErrRefused, qxport::kErrRefused},
        {"open", [&] { return port.Open(server.Name().c_str()); }, 0, 0},
        {"setup", [&] { return port.Setup(CQxSerial::EBaud115200); }, 0, 0},
        {"setup, 7 data bits", [&] { return port.Setup(CQxSerial::EBaud115200, CQxSerial::EData7); },
         qxport::kErrInvalid, qxport::kErrInvalid},
        {"write", [&] { return port.Write("r Width\r", 8); }, 0, 0},
        {"read of nothing",
         [&] {
             unsigned long got = 0;
             char buf[8];
             return port.Read(buf, 0, &got, nullptr, 10);
         },
         0, 0},
        {"close", [&] { return port.Close(); }, 0, 0},
        {"write, closed", [&] { return port.Write("x", 1); }, qxport::kErrBadState, qxport::kErrBadState},
        {"close again", [&] { return port.Close(); }, 0, 0},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.op(), s.result) << s.step;
        EXPECT_EQ(static_cast<long>(port.GetError()), s.error) << s.step;
    }
}

}  // namespace
