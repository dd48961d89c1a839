// The Win32 platform layer: recursive locks, the stop event, worker threads
// at raised priority, the clock and the debugger-output channel.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qxplatform/alloc.h"
#include "qxplatform/platform.h"
#include "timed_wait_win32.h"

namespace {

// Bounds that only catch a hang.
const unsigned kHangMs = 30000;

struct LockProbe {
    qx::CriticalSection* cs;
    std::atomic<int> entered{0};
};

unsigned EnterAndLeave(void* p) {
    LockProbe* probe = static_cast<LockProbe*>(p);
    probe->cs->Enter();
    probe->entered = 1;
    probe->cs->Leave();
    return 0;
}

TEST(CriticalSection, TheOwnerEntersAgainAndOthersWaitForTheLastLeave) {
    qx::CriticalSection cs;
    LockProbe probe;
    probe.cs = &cs;
    cs.Enter();
    cs.Enter();
    qx::ThreadHandle t = qx::StartWorkerThread(&EnterAndLeave, &probe);
    ASSERT_NE(nullptr, t);
    // Held twice, left once: still held.
    cs.Leave();
    qx::SleepMs(100);
    EXPECT_EQ(0, probe.entered.load());
    cs.Leave();
    qx::WaitForThread(t);
    qx::CloseThreadHandle(t);
    EXPECT_EQ(1, probe.entered.load());
}

TEST(CriticalSection, LockGuardLeavesOnScopeExit) {
    qx::CriticalSection cs;
    LockProbe probe;
    probe.cs = &cs;
    {
        qx::LockGuard guard(cs);
        qx::LockGuard again(cs);
    }
    qx::ThreadHandle t = qx::StartWorkerThread(&EnterAndLeave, &probe);
    ASSERT_NE(nullptr, t);
    qx::WaitForThread(t);
    qx::CloseThreadHandle(t);
    EXPECT_EQ(1, probe.entered.load());
}

TEST(StopEvent, ManualResetStates) {
    qx::StopEvent ev;
    struct Step {
        enum { kWait, kSet, kReset } action;
        bool expected;  // what a Wait(0) answers after the step
    };
    const Step steps[] = {
        {Step::kWait, false},  {Step::kSet, true},   {Step::kWait, true},   {Step::kSet, true},
        {Step::kReset, false}, {Step::kWait, false}, {Step::kReset, false}, {Step::kSet, true},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << i++);
        if (s.action == Step::kSet) ev.Set();
        if (s.action == Step::kReset) ev.Reset();
        EXPECT_EQ(s.expected, ev.Wait(0));
        // Manual reset: a wait does not consume the signal.
        EXPECT_EQ(s.expected, ev.Wait(0));
    }
}

TEST(StopEvent, AnUnsetEventWaitsOutItsLimit) {
    qx::StopEvent ev;
    EXPECT_FALSE(ev.Wait(20));
}

unsigned SetLater(void* p) {
    qx::SleepMs(50);
    static_cast<qx::StopEvent*>(p)->Set();
    return 0;
}

TEST(StopEvent, ASetFromAnotherThreadEndsTheWait) {
    qx::StopEvent ev;
    qx::ThreadHandle t = qx::StartWorkerThread(&SetLater, &ev);
    ASSERT_NE(nullptr, t);
    EXPECT_TRUE(ev.Wait(kHangMs));
    qx::WaitForThread(t);
    qx::CloseThreadHandle(t);
}

// The timed waits of the layer (SleepMs, StopEvent::Wait): which handle
// ends a wait, and that the timer of its limit never stands for a handle.
struct TimedWaitRow {
    const char* what;
    unsigned events;         // how many events are waited for
    unsigned long long set;  // a bit per event set before the wait
    unsigned ms;
    DWORD expected;
};

const TimedWaitRow kTimedWaitRows[] = {
    {"a sleep", 0, 0, 2, WAIT_TIMEOUT},
    {"a look at an unset event", 1, 0, 0, WAIT_TIMEOUT},
    {"an unset event waits out its limit", 1, 0, 2, WAIT_TIMEOUT},
    {"a set event ends the wait", 1, 1, kHangMs, WAIT_OBJECT_0},
    {"a look at a set event", 1, 1, 0, WAIT_OBJECT_0},
    {"the second of two is set", 2, 2, kHangMs, WAIT_OBJECT_0 + 1},
    {"both set: the first is told", 2, 3, kHangMs, WAIT_OBJECT_0},
    {"the last of the most a wait takes", MAXIMUM_WAIT_OBJECTS - 1, 1ull << (MAXIMUM_WAIT_OBJECTS - 2), kHangMs,
     WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 2},
    {"none of the most a wait takes", MAXIMUM_WAIT_OBJECTS - 1, 0, 1, WAIT_TIMEOUT},
    {"one more than a wait takes with its timer", MAXIMUM_WAIT_OBJECTS, 0, 1, WAIT_FAILED},
};

TEST(TimedWait, EachRowEndsWithItsHandleOrItsLimit) {
    for (const TimedWaitRow& row : kTimedWaitRows) {
        SCOPED_TRACE(row.what);
        std::vector<HANDLE> events;
        for (unsigned i = 0; i < row.events; ++i) {
            events.push_back(CreateEventA(nullptr, TRUE, (row.set >> i) & 1 ? TRUE : FALSE, nullptr));
            ASSERT_NE(nullptr, events.back());
        }
        const HANDLE* handles = events.empty() ? nullptr : events.data();
        EXPECT_EQ(row.expected, qx::win32::TimedWait(handles, row.events, row.ms)) << "a timer made per wait";
        HANDLE timer = qx::win32::CreateHighResolutionTimer();
        EXPECT_EQ(row.expected, qx::win32::TimedWaitOn(timer, handles, row.events, row.ms)) << "a kept timer";
        // The kept timer is disarmed or run out: the next wait is its own.
        if (row.events > 0 && row.expected != WAIT_FAILED) {
            EXPECT_EQ(row.expected, qx::win32::TimedWaitOn(timer, handles, row.events, row.ms)) << "used again";
        }
        if (timer != nullptr) CloseHandle(timer);
        for (HANDLE h : events) CloseHandle(h);
    }
}

TEST(TimedWait, UsesAHighResolutionTimerWhereTheSystemGrantsOne) {
    // The system's own answer to the flag (Windows 10 1803 and later, and
    // Wine 8, grant it; older Windows refuses it with 87).
    HANDLE probe = CreateWaitableTimerExW(nullptr, nullptr, 0x00000002 /* HIGH_RESOLUTION */, TIMER_ALL_ACCESS);
    const bool granted = probe != nullptr;
    if (probe != nullptr) CloseHandle(probe);
    EXPECT_EQ(granted, qx::win32::HighResolutionWaits());
    HANDLE timer = qx::win32::CreateHighResolutionTimer();
    EXPECT_EQ(granted, timer != nullptr);
    if (timer != nullptr) CloseHandle(timer);
}

struct RunRecord {
    std::atomic<int> runs{0};
    std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
    std::atomic<DWORD> threadId{0};
    std::atomic<int> finished{0};
};

unsigned RecordRun(void* p) {
    RunRecord* r = static_cast<RunRecord*>(p);
    r->priority = GetThreadPriority(GetCurrentThread());
    r->threadId = GetCurrentThreadId();
    ++r->runs;
    // Ends later than the starter's next steps, so that a WaitForThread that
    // did not wait would show.
    qx::SleepMs(50);
    r->finished = 1;
    return 0;
}

TEST(WorkerThread, RunsTheRoutineOnceAtHighestPriorityAndIsWaitedFor) {
    RunRecord r;
    qx::ThreadHandle t = qx::StartWorkerThread(&RecordRun, &r);
    ASSERT_NE(nullptr, t);
    qx::WaitForThread(t);
    EXPECT_EQ(1, r.finished.load());
    EXPECT_EQ(1, r.runs.load());
    EXPECT_EQ(THREAD_PRIORITY_HIGHEST, r.priority.load());
    EXPECT_NE(GetCurrentThreadId(), r.threadId.load());
    // A second wait on an ended thread returns at once.
    qx::WaitForThread(t);
    qx::CloseThreadHandle(t);
}

TEST(WorkerThread, ManyThreadsEachRunOnce) {
    std::vector<RunRecord> records(8);
    std::vector<qx::ThreadHandle> threads;
    for (RunRecord& r : records) threads.push_back(qx::StartWorkerThread(&RecordRun, &r));
    for (qx::ThreadHandle t : threads) {
        ASSERT_NE(nullptr, t);
        qx::WaitForThread(t);
        qx::CloseThreadHandle(t);
    }
    for (const RunRecord& r : records) EXPECT_EQ(1, r.runs.load());
}

TEST(WorkerThread, ClosingWithoutWaitingLetsTheThreadRunToItsEnd) {
    RunRecord r;
    qx::ThreadHandle t = qx::StartWorkerThread(&RecordRun, &r);
    ASSERT_NE(nullptr, t);
    qx::CloseThreadHandle(t);
    for (unsigned waited = 0; r.finished.load() == 0 && waited < kHangMs; waited += 10) qx::SleepMs(10);
    EXPECT_EQ(1, r.finished.load());
}

TEST(WorkerThread, NothingStartsWithoutARoutineOrMemory) {
    EXPECT_EQ(nullptr, qx::StartWorkerThread(nullptr, nullptr));
    RunRecord r;
    qx::g_nAllocationsBeforeFailure = 0;
    qx::ThreadHandle t = qx::StartWorkerThread(&RecordRun, &r);
    qx::g_nAllocationsBeforeFailure = -1;
    EXPECT_EQ(nullptr, t);
    qx::SleepMs(100);
    EXPECT_EQ(0, r.runs.load());
    qx::WaitForThread(nullptr);
    qx::CloseThreadHandle(nullptr);
}

// Enough reads, in tight runs and across many short sleeps, that a clock
// whose value depended on where the compiler kept an intermediate (an x87
// register against a stored double) would be caught stepping back in one
// run, without repeating the test.
TEST(Clock, NeverGoesBackAndCountsMilliseconds) {
    int64_t lastUs = qx::GetTimeUs();
    for (int i = 0; i < 2000000; ++i) {
        int64_t nowUs = qx::GetTimeUs();
        ASSERT_GE(nowUs, lastUs) << "after " << i << " reads";
        lastUs = nowUs;
    }
    for (int i = 0; i < 200; ++i) {
        int64_t beforeUs = qx::GetTimeUs();
        qx::SleepMs(1);
        for (int k = 0; k < 1000; ++k) {
            int64_t nowUs = qx::GetTimeUs();
            ASSERT_GE(nowUs, beforeUs) << "after sleep " << i;
            beforeUs = nowUs;
        }
    }
    // Against the tick count, over one interval: the same unit, whatever
    // the interval turns out to be.
    ULONGLONG tick0 = GetTickCount64();
    int64_t t0Us = qx::GetTimeUs();
    qx::SleepMs(300);
    int64_t t1Us = qx::GetTimeUs();
    ULONGLONG tick1 = GetTickCount64();
    double ticks = static_cast<double>(tick1 - tick0);
    EXPECT_NEAR(ticks, static_cast<double>(t1Us - t0Us) / 1000.0, 100.0);
    EXPECT_GT(t1Us, t0Us);
}

struct Captured {
    std::vector<std::string> lines;
};

void Capture(const char* line, void* ctx) { static_cast<Captured*>(ctx)->lines.push_back(line); }

TEST(DebugOutput, TheCaptureSeesEveryLineUntilRemoved) {
    Captured c;
    qx::SetDebugCapture(&Capture, &c);
    qx::WriteDebugOutput("first line\r\n");
    qx::WriteDebugOutput("");
    qx::WriteDebugOutput("[QX_SERIAL_Open] third\r\n");
    qx::SetDebugCapture(nullptr, nullptr);
    qx::WriteDebugOutput("not captured\r\n");
    const std::vector<std::string> expected = {"first line\r\n", "", "[QX_SERIAL_Open] third\r\n"};
    EXPECT_EQ(expected, c.lines);
}

TEST(DebugOutput, TheFileNamedAtLoadGetsEachLine) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("QXSERIAL_DEBUG_OUTPUT", path, sizeof path);
    if (n == 0 || n >= sizeof path || std::string(path) == "-")
        GTEST_SKIP() << "QXSERIAL_DEBUG_OUTPUT names no file for this run";
    std::ostringstream unique;
    unique << "[platform_win32_test] line of process " << GetCurrentProcessId() << " at " << GetTickCount64() << "\r\n";
    qx::WriteDebugOutput(unique.str().c_str());
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(std::string::npos, content.str().find(unique.str()));
}

}  // namespace
