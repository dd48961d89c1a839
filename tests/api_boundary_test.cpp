// The exported boundary: the handle check of every function, creating and
// destroying handles, the registration, and calls on one handle serialised
// by its entry lock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "QxSerialCtrl.h"
#include "connection/connection.h"
#include "core_helpers.h"

using namespace qxtest;

TEST(HandleCheck, NullMadeUpAndDestroyedHandlesAreRefusedByEveryFunction) {
    QX_SERIAL_HANDLE live = nullptr, destroyed = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&live));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&destroyed));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(destroyed));
    ASSERT_GE(FreeEntryCount(), 1u) << "a free entry holds null";
    int somewhere = 0;
    const std::vector<std::pair<const char*, QX_SERIAL_HANDLE>> bad = {
        {"null", nullptr},
        {"made up", &somewhere},
        {"destroyed", destroyed},
        {"a live handle's value plus 8", reinterpret_cast<char*>(live) + 8},
        {"a live handle's record address", Conn(live)},
    };
    for (const HandleFunction& f : HandleFunctions()) {
        for (const auto& handle : bad) {
            SCOPED_TRACE(std::string(f.name) + ", " + handle.first);
            EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, f.call(handle.second));
        }
    }
    // Nothing of that reached the live handle.
    EXPECT_FALSE(Conn(live)->m_bOpened);
    EXPECT_NE(nullptr, Conn(live)->m_pSerial);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(live));
    EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_DestroyHandle(live)) << "destroyed twice";
}

// A destroyed handle stays refused after its entry, its lock and its
// record's memory went to a new connection: the new handle has a value of
// its own, and the stale one reaches neither the new connection nor its
// camera.
TEST(HandleCheck, ADestroyedHandleStaysRefusedWhenItsEntryServesANewOne) {
    FreeEntriesTaken taken;
    QX_SERIAL_HANDLE stale = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&stale));
    qx::CriticalSection* lock = EntryLockOf(stale);
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(stale));

    std::string port = FreshPort("stale");
    Script(port).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}, {"Width", "64"}}));
    QX_SERIAL_HANDLE fresh = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&fresh));
    EXPECT_NE(stale, fresh);
    EXPECT_EQ(lock, EntryLockOf(fresh)) << "the freed entry and its lock serve the new handle";
    QX_SERIAL_DEVICE_INFO rec = RecordFor(port, "SN1");
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(fresh, &rec));
    LossLog& log = LastingLossLog();
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(fresh, RecordLossA, &log));

    // The stale value is refused by every function; whatever the link
    // monitor polls meanwhile, none of the refused calls writes a byte.
    for (const HandleFunction& f : HandleFunctions()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, f.call(stale));
        for (const std::string& w : Script(port).Writes())
            if (w != "r DeviceSerialNumber\r") ADD_FAILURE() << "written: " << Visible(w);
    }
    EXPECT_EQ(&RecordLossA, Conn(fresh)->m_pfnExceptionCallBack);
    EXPECT_TRUE(Conn(fresh)->m_bOpened);
    int32_t width = 0;
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(fresh, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width));
    EXPECT_EQ(64, width);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(fresh));
    EXPECT_TRUE(log.Calls().empty());
}

// Handle values are not reused: over many creations, each destroyed right
// away so that one entry (and mostly one address) serves them all, no value
// comes twice, and none is null.
TEST(HandleCheck, ValuesDoNotRepeatOverManyCreations) {
    FreeEntriesTaken taken;
    const size_t entries = RegistryEntries().size();
    std::set<QX_SERIAL_HANDLE> seen;
    const int kCycles = 100000;
    for (int i = 0; i < kCycles; ++i) {
        QX_SERIAL_HANDLE h = nullptr;
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
        ASSERT_NE(nullptr, h);
        ASSERT_TRUE(seen.insert(h).second) << "value repeated after " << i << " creations";
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    }
    EXPECT_EQ(entries + 1, RegistryEntries().size());
    // Each earlier value is refused now.
    for (QX_SERIAL_HANDLE h : {*seen.begin(), *seen.rbegin()})
        EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_Close(h));
}

TEST(CreateHandle, NullOutputPointerIsAnInvalidHandle) {
    size_t entries = RegistryEntries().size();
    EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_CreateHandle(nullptr));
    EXPECT_EQ(entries, RegistryEntries().size());
}

// Every allocation of a creation failing in turn: the status names the step,
// *phHandle is untouched, no connection stays registered, and the entry lock
// of an undone creation is free for the next one.
TEST(CreateHandle, OutOfMemoryLeavesNothingBehind) {
    struct Row {
        const char* name;
        bool freeEntry;  // an entry is free before the creation
        int allocations;
        QX_SERIAL_STATUS status;
    };
    // With no entry free: record, entry lock, entry, port object, block.
    // With one free: record, port object, block.
    const std::vector<Row> rows = {
        {"record", false, 0, QX_SERIAL_E_INVALID_HANDLE},
        {"entry lock", false, 1, QX_SERIAL_E_INVALID_HANDLE},
        {"entry", false, 2, QX_SERIAL_E_INVALID_HANDLE},
        {"port object, new entry", false, 3, QX_SERIAL_E_NO_RESOURCE},
        {"information block, new entry", false, 4, QX_SERIAL_E_NO_RESOURCE},
        {"record, free entry", true, 0, QX_SERIAL_E_INVALID_HANDLE},
        {"port object, free entry", true, 1, QX_SERIAL_E_NO_RESOURCE},
        {"information block, free entry", true, 2, QX_SERIAL_E_NO_RESOURCE},
        {"enough, free entry", true, 3, QX_SERIAL_OK},
        {"enough, new entry", false, 5, QX_SERIAL_OK},
    };
    // The registry exists before the rows, also when this test runs alone:
    // its own allocation is not one of those counted.
    QX_SERIAL_HANDLE first = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&first));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(first));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FreeEntriesTaken taken;
        QX_SERIAL_HANDLE spare = nullptr;
        if (row.freeEntry) {
            ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&spare));
            ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(spare));
        }
        std::vector<EntryView> before = RegistryEntries();
        int marker = 0;
        QX_SERIAL_HANDLE h = &marker;
        QX_SERIAL_STATUS status;
        {
            AllocationBudget budget(row.allocations);
            status = QX_SERIAL_CreateHandle(&h);
        }
        EXPECT_EQ(row.status, status);
        std::vector<EntryView> after = RegistryEntries();
        if (status != QX_SERIAL_OK) {
            EXPECT_EQ(&marker, h) << "*phHandle untouched";
            size_t held = 0;
            for (const EntryView& e : after) held += e.pConnection != nullptr ? 1 : 0;
            size_t heldBefore = 0;
            for (const EntryView& e : before) heldBefore += e.pConnection != nullptr ? 1 : 0;
            EXPECT_EQ(heldBefore, held);
            EXPECT_LE(after.size(), before.size() + 1);
        } else {
            EXPECT_NE(&marker, h);
            EXPECT_EQ(row.freeEntry ? before.size() : before.size() + 1, after.size());
        }
        // The next creation, from another thread, is not held up by a lock
        // the failed one kept.
        QX_SERIAL_STATUS next = 0;
        QX_SERIAL_HANDLE other = nullptr;
        ASSERT_TRUE(ReturnsWithin([&other] { return QX_SERIAL_CreateHandle(&other); }, &next));
        EXPECT_EQ(QX_SERIAL_OK, next);
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(other));
        if (status == QX_SERIAL_OK) {
            EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
        }
    }
}

// The registration is one pair, replaced as a unit, kept across close and
// reopen, cleared only by teardown.
TEST(Registration, ReplacedAsOnePairAndKeptAcrossCloseAndReopen) {
    std::string port = FreshPort("registration");
    Script(port).SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}}));
    QX_SERIAL_DEVICE_INFO rec = RecordFor(port, "SN1");
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    LossLog& log = LastingLossLog();
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, RecordLossA, &log)) << "not open";
    EXPECT_EQ(&RecordLossA, Conn(h)->m_pfnExceptionCallBack);
    EXPECT_EQ(&log, Conn(h)->m_pUser);
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &rec));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(h));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &rec));
    EXPECT_EQ(&RecordLossA, Conn(h)->m_pfnExceptionCallBack);
    EXPECT_EQ(&log, Conn(h)->m_pUser);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, nullptr, nullptr));
    EXPECT_EQ(nullptr, Conn(h)->m_pfnExceptionCallBack);
    EXPECT_EQ(nullptr, Conn(h)->m_pUser);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    EXPECT_TRUE(log.Calls().empty());
}

// A call on a handle waits while another thread's call on the same handle
// runs; a call on another handle does not.
TEST(EntryLock, CallsOnOneHandleRunOneAfterTheOther) {
    std::string port = FreshPort("serialised");
    auto inOpen = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    Script(port).SetResponder([inOpen, release](const std::string&) {
        inOpen->Set();
        release->Wait();
        return Pieces({ReadAnswer("DeviceSerialNumber", "SN1")});
    });
    QX_SERIAL_DEVICE_INFO rec = RecordFor(port, "SN1");
    QX_SERIAL_HANDLE h = nullptr, other = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&other));

    std::atomic<QX_SERIAL_STATUS> openStatus{0xFFFFFFFFu};
    std::thread opener([&] { openStatus = QX_SERIAL_Open(h, &rec); });
    ASSERT_TRUE(inOpen->Wait());

    QX_SERIAL_STATUS rc = 0;
    EXPECT_TRUE(ReturnsWithin([other] { return QX_SERIAL_Close(other); }, &rc)) << "another handle runs in parallel";
    EXPECT_EQ(QX_SERIAL_OK, rc);
    auto registered = std::make_shared<Signal>();
    std::thread second([h, registered] {
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, nullptr, nullptr));
        registered->Set();
    });
    EXPECT_FALSE(registered->Wait(milliseconds(300))) << "ran while the open held the handle";
    release->Set();
    opener.join();
    second.join();
    EXPECT_EQ(QX_SERIAL_OK, openStatus.load());
    EXPECT_TRUE(registered->IsSet());

    // Once the monitor has started it polls through the same responder.
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(other));
}
