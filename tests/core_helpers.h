// Helpers of the core's tests: fresh scripted ports, bounded waits, a port
// object that records what the library asks of it, trace comparison with the
// duration field, the registry's entries and a recorder for loss callbacks.
#ifndef QX_TESTS_CORE_HELPERS_H
#define QX_TESTS_CORE_HELPERS_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QxSerial.h"
#include "QxSerialCtrl.h"
#include "api/registry.h"
#include "connection/connection.h"
#include "qxplatform/alloc.h"
#include "test_support.h"

namespace qxtest {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous bound for anything that must merely not hang.
constexpr seconds kHang{15};

// A port name no other test uses: scripts and the set of open ports persist
// for the whole process.
inline std::string FreshPort(const std::string& stem) {
    static std::atomic<int> n{0};
    return "script:" + stem + "-" + std::to_string(++n);
}

// The connection of a registered handle (handle values are not addresses),
// or nullptr.
inline qx::CSerialConnection* Conn(QX_SERIAL_HANDLE h) {
    if (h == nullptr) return nullptr;
    qx::LockGuard guard(qx::RegistryLock());
    qx::HandleRegistry* pRegistry = qx::CurrentRegistry();
    if (pRegistry == nullptr) return nullptr;
    qx::HandleEntry* pEntry = qx::FindEntry(pRegistry, h);
    return pEntry != nullptr ? pEntry->pConnection : nullptr;
}

// Runs fn on a thread of its own. True when it returned within the limit,
// with its result in *pResult, and the thread has ended; a call that hangs is
// left behind. A thread that returned is waited for, not left to end on its
// own: under Wine a thread still ending while the next one starts can keep
// that one from ever running (CreateHandle.OutOfMemoryLeavesNothingBehind
// starts one per row).
inline bool ReturnsWithin(std::function<QX_SERIAL_STATUS()> fn, QX_SERIAL_STATUS* pResult, seconds limit = kHang) {
    auto promise = std::make_shared<std::promise<QX_SERIAL_STATUS>>();
    std::future<QX_SERIAL_STATUS> done = promise->get_future();
    std::thread caller([promise, fn] { promise->set_value(fn()); });
    // Short waits in turn rather than one long one, so that a missed wakeup
    // of this thread cannot pass a call that has finished off as hung.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (done.wait_for(milliseconds(10)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > end) {
            caller.detach();
            return false;
        }
    }
    caller.join();
    *pResult = done.get();
    return true;
}

// Polls pred until it holds or the limit has passed.
inline bool WaitUntil(const std::function<bool()>& pred, milliseconds limit = kHang) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// A one-shot signal between threads.
class Signal {
public:
    void Set() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_set = true;
        m_cv.notify_all();
    }
    bool Wait(milliseconds limit = kHang) {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, limit, [this] { return m_set; });
    }
    bool IsSet() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_set;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

// Makes the next n allocations of the core succeed and the rest fail, for
// the lifetime of the object.
class AllocationBudget {
public:
    explicit AllocationBudget(int n) { qx::g_nAllocationsBeforeFailure = n; }
    ~AllocationBudget() { qx::g_nAllocationsBeforeFailure = -1; }
    AllocationBudget(const AllocationBudget&) = delete;
    AllocationBudget& operator=(const AllocationBudget&) = delete;
};

// What a RecordingSerial was asked; it outlives the object.
struct SerialLog {
    struct ReadCall {
        unsigned int cap;
        unsigned long limit;
    };
    std::mutex mutex;
    int opens = 0, closes = 0, destroyed = 0;
    std::vector<ReadCall> reads;

    std::vector<unsigned int> Caps() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<unsigned int> caps;
        for (const ReadCall& r : reads) caps.push_back(r.cap);
        return caps;
    }
    std::vector<unsigned long> Limits() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<unsigned long> limits;
        for (const ReadCall& r : reads) limits.push_back(r.limit);
        return limits;
    }
};

// A port object that notes every Open, Close, Read and its own destruction,
// and otherwise behaves as the real one. Reads that ask for no bytes never
// reach the transport, so only this object sees them.
class RecordingSerial : public CQxSerial {
public:
    explicit RecordingSerial(std::shared_ptr<SerialLog> log) : m_log(std::move(log)) {}
    ~RecordingSerial() override {
        std::lock_guard<std::mutex> g(m_log->mutex);
        ++m_log->destroyed;
    }
    long Open(const char* portName, unsigned long inQueue, unsigned long outQueue, bool overlapped) override {
        {
            std::lock_guard<std::mutex> g(m_log->mutex);
            ++m_log->opens;
        }
        return CQxSerial::Open(portName, inQueue, outQueue, overlapped);
    }
    long Close() override {
        {
            std::lock_guard<std::mutex> g(m_log->mutex);
            ++m_log->closes;
        }
        return CQxSerial::Close();
    }
    long Read(void* buf, unsigned int cap, unsigned long* got, _QX_OVERLAPPED_* overlapped,
              unsigned long timeoutMs) override {
        {
            std::lock_guard<std::mutex> g(m_log->mutex);
            m_log->reads.push_back(SerialLog::ReadCall{cap, timeoutMs});
        }
        return CQxSerial::Read(buf, cap, got, overlapped, timeoutMs);
    }

private:
    std::shared_ptr<SerialLog> m_log;
};

// Puts a RecordingSerial in place of the connection's port object.
inline std::shared_ptr<SerialLog> InstallRecordingSerial(qx::CSerialConnection* pConn) {
    auto log = std::make_shared<SerialLog>();
    pConn->m_pSerial.reset(new RecordingSerial(log));
    return log;
}

// Compares trace lines byte for byte. An expected line may hold "{cost}"
// where a duration in milliseconds is printed with %f.
inline void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    std::string all;
    for (const std::string& l : actual) all += "  [" + Visible(l) + "]\n";
    ASSERT_EQ(expected.size(), actual.size()) << "lines written:\n" << all;
    static const std::regex kDuration("[0-9]+\\.[0-9]{6}");
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& e = expected[i];
        const std::string& a = actual[i];
        size_t at = e.find("{cost}");
        if (at == std::string::npos) {
            EXPECT_EQ(Visible(e), Visible(a)) << "line " << i;
            continue;
        }
        std::string head = e.substr(0, at), tail = e.substr(at + 6);
        bool shapeOk = a.size() >= head.size() + tail.size() && a.compare(0, head.size(), head) == 0 &&
                       a.compare(a.size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_TRUE(shapeOk) << "line " << i << "\n  expected " << Visible(e) << "\n  actual   " << Visible(a);
        if (shapeOk) {
            EXPECT_TRUE(std::regex_match(a.substr(head.size(), a.size() - head.size() - tail.size()), kDuration))
                << "duration in " << Visible(a);
        }
    }
}

// A copy of the registry's entries, front to back.
struct EntryView {
    qx::CSerialConnection* pConnection;
    QX_SERIAL_HANDLE hHandle;
    qx::CriticalSection* pLock;
};
inline std::vector<EntryView> RegistryEntries() {
    std::vector<EntryView> out;
    qx::LockGuard guard(qx::RegistryLock());
    qx::HandleRegistry* pRegistry = qx::CurrentRegistry();
    if (pRegistry == nullptr) return out;
    for (qx::HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext)
        out.push_back(EntryView{e->pConnection, e->hHandle, e->pLock});
    return out;
}
inline size_t FreeEntryCount() {
    size_t n = 0;
    for (const EntryView& e : RegistryEntries()) n += e.pConnection == nullptr ? 1 : 0;
    return n;
}
inline qx::CriticalSection* EntryLockOf(QX_SERIAL_HANDLE h) {
    for (const EntryView& e : RegistryEntries())
        if (e.hHandle == h) return e.pLock;
    return nullptr;
}

// Fills every free entry with a handle, so the next creations append.
class FreeEntriesTaken {
public:
    FreeEntriesTaken() {
        while (FreeEntryCount() > 0) {
            QX_SERIAL_HANDLE h = nullptr;
            if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) break;
            m_handles.push_back(h);
        }
    }
    ~FreeEntriesTaken() {
        for (QX_SERIAL_HANDLE h : m_handles) QX_SERIAL_DestroyHandle(h);
    }
    FreeEntriesTaken(const FreeEntriesTaken&) = delete;
    FreeEntriesTaken& operator=(const FreeEntriesTaken&) = delete;

private:
    std::vector<QX_SERIAL_HANDLE> m_handles;
};

// Records the loss callbacks it is registered for; pUser is the log itself.
struct LossLog {
    struct Entry {
        int nCallBack;  // 1 for RecordLossA, 2 for RecordLossB
        uint32_t nMsgType;
        void* pUser;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Entry> calls;
    // Runs inside the callback, on the notification thread.
    std::function<void()> onCall;

    void Note(int which, uint32_t msg, void* user) {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> g(mutex);
            action = onCall;
        }
        if (action) action();
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(Entry{which, msg, user});
        cv.notify_all();
    }
    bool WaitCalls(size_t n, milliseconds limit = kHang) {
        std::unique_lock<std::mutex> g(mutex);
        return cv.wait_for(g, limit, [&] { return calls.size() >= n; });
    }
    std::vector<Entry> Calls() {
        std::lock_guard<std::mutex> g(mutex);
        return calls;
    }
};
inline void QX_SERIAL_CALL RecordLossA(uint32_t nMsgType, void* pUser) {
    static_cast<LossLog*>(pUser)->Note(1, nMsgType, pUser);
}
inline void QX_SERIAL_CALL RecordLossB(uint32_t nMsgType, void* pUser) {
    static_cast<LossLog*>(pUser)->Note(2, nMsgType, pUser);
}

// A loss recorder that lives until the process ends. A loss found just
// before a close is told on a thread nobody waits for, so the callback can
// run after QX_SERIAL_Close() or QX_SERIAL_DestroyHandle() returned: a
// recorder on a test's stack may be gone by then, and the next test's
// recorder, made at the same address, would count that call as its own.
inline LossLog& LastingLossLog() {
    static std::mutex* mutex = new std::mutex;
    // Reachable for good, so leak checkers do not count it.
    static std::vector<std::unique_ptr<LossLog>>* logs = new std::vector<std::unique_ptr<LossLog>>;
    std::lock_guard<std::mutex> g(*mutex);
    logs->emplace_back(new LossLog);
    return *logs->back();
}

// How many times the serial number was asked for on a scripted port.
inline int SerialReads(const std::string& port) {
    int n = 0;
    for (const std::string& w : Script(port).Writes()) n += w == "r DeviceSerialNumber\r" ? 1 : 0;
    return n;
}

// The kinds of the port calls logged, in order.
inline std::vector<Call::Kind> CallKinds(const std::string& port) {
    std::vector<Call::Kind> kinds;
    for (const Call& c : Script(port).Calls()) kinds.push_back(c.kind);
    return kinds;
}

// Every exported function that takes a handle, called with valid other
// arguments.
struct HandleFunction {
    const char* name;
    std::function<QX_SERIAL_STATUS(QX_SERIAL_HANDLE)> call;
};
inline std::vector<HandleFunction> HandleFunctions() {
    static QX_SERIAL_DEVICE_INFO record = RecordFor("script:handle-functions", "SN1");
    static char buffer[64];
    static int32_t value;
    return {
        {"DestroyHandle", [](QX_SERIAL_HANDLE h) { return QX_SERIAL_DestroyHandle(h); }},
        {"Open", [](QX_SERIAL_HANDLE h) { return QX_SERIAL_Open(h, &record); }},
        {"Close", [](QX_SERIAL_HANDLE h) { return QX_SERIAL_Close(h); }},
        {"SetBaudrate", [](QX_SERIAL_HANDLE h) { return QX_SERIAL_SetBaudrate(h, 9600); }},
        {"RegisterExceptionCallBack",
         [](QX_SERIAL_HANDLE h) { return QX_SERIAL_RegisterExceptionCallBack(h, nullptr, nullptr); }},
        {"GetValue",
         [](QX_SERIAL_HANDLE h) { return QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &value, sizeof value); }},
        {"SetValue",
         [](QX_SERIAL_HANDLE h) { return QX_SERIAL_SetValue(h, "Width", QX_SERIAL_VALUE_INT, &value, sizeof value); }},
        {"ReadMem", [](QX_SERIAL_HANDLE h) { return QX_SERIAL_ReadMem(h, "r Width\r", 8, buffer, sizeof buffer); }},
        {"WriteMem",
         [](QX_SERIAL_HANDLE h) { return QX_SERIAL_WriteMem(h, "w Width 1\r", 10, buffer, sizeof buffer); }},
    };
}

}  // namespace qxtest

#endif
