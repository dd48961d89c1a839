// The handle registry: entry reuse, the two lookups, and the entry lock that
// outlives the connection it serves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "api/registry.h"
#include "connection/connection.h"
#include "core_helpers.h"

using namespace qxtest;

namespace {

QX_SERIAL_HANDLE Create() {
    QX_SERIAL_HANDLE h = nullptr;
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    return h;
}

size_t IndexOf(QX_SERIAL_HANDLE h) {
    std::vector<EntryView> entries = RegistryEntries();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].hHandle == h) return i;
    return entries.size();
}

// Both lookups, with the registry lock held by the caller.
void ExpectLookups(qx::HandleRegistry* pRegistry, QX_SERIAL_HANDLE held, qx::CriticalSection* heldLock,
                   QX_SERIAL_HANDLE gone, QX_SERIAL_HANDLE unregistered) {
    qx::HandleEntry* pEntry = qx::FindEntry(pRegistry, held);
    ASSERT_NE(nullptr, pEntry);
    EXPECT_EQ(heldLock, pEntry->pLock);
    EXPECT_EQ(Conn(held), qx::HeldConnection(pEntry, held));
    // A value no entry holds is not found, although free entries exist; nor
    // is the null handle, although a free entry holds a null value.
    EXPECT_EQ(nullptr, qx::FindEntry(pRegistry, unregistered));
    EXPECT_EQ(nullptr, qx::FindEntry(pRegistry, gone));
    EXPECT_EQ(nullptr, qx::FindEntry(pRegistry, nullptr));
    // The second lookup finds the connection only under the handle the
    // entry holds now: not under a value it held before, nor under null.
    EXPECT_EQ(nullptr, qx::HeldConnection(pEntry, gone));
    EXPECT_EQ(nullptr, qx::HeldConnection(pEntry, nullptr));
}

}  // namespace

TEST(Registry, FreedEntriesAreReusedInTheOrderFreedWithTheirLocks) {
    FreeEntriesTaken taken;
    const size_t base = RegistryEntries().size();

    QX_SERIAL_HANDLE a = Create(), b = Create(), c = Create();
    ASSERT_EQ(base + 3, RegistryEntries().size());
    ASSERT_EQ(base + 0, IndexOf(a));
    ASSERT_EQ(base + 1, IndexOf(b));
    ASSERT_EQ(base + 2, IndexOf(c));
    qx::CriticalSection* lockA = EntryLockOf(a);
    qx::CriticalSection* lockB = EntryLockOf(b);
    ASSERT_NE(lockA, lockB);

    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(a));
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(b));
    std::vector<EntryView> entries = RegistryEntries();
    ASSERT_EQ(base + 3, entries.size());
    EXPECT_EQ(nullptr, entries[base].pConnection);
    EXPECT_EQ(lockA, entries[base].pLock);
    EXPECT_EQ(nullptr, entries[base + 1].pConnection);
    EXPECT_EQ(lockB, entries[base + 1].pLock);

    QX_SERIAL_HANDLE d = Create();
    EXPECT_EQ(base + 0, IndexOf(d));
    EXPECT_EQ(lockA, EntryLockOf(d));
    EXPECT_EQ(nullptr, RegistryEntries()[base + 1].pConnection) << "B's entry stays free";

    QX_SERIAL_HANDLE e = Create();
    EXPECT_EQ(base + 1, IndexOf(e));
    EXPECT_EQ(lockB, EntryLockOf(e));
    EXPECT_EQ(base + 3, RegistryEntries().size());

    // Only with no entry free is one appended.
    QX_SERIAL_HANDLE f = Create();
    EXPECT_EQ(base + 3, IndexOf(f));
    EXPECT_EQ(base + 4, RegistryEntries().size());

    // Creating and destroying in turn reuses the one free entry and never
    // lengthens the list.
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(c));
    for (int i = 0; i < 5; ++i) {
        QX_SERIAL_HANDLE g = Create();
        EXPECT_EQ(base + 2, IndexOf(g));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(g));
    }
    EXPECT_EQ(base + 4, RegistryEntries().size());

    for (QX_SERIAL_HANDLE h : {d, e, f}) EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
}

// Many more handles than the index has chains at first: every one is found
// by its value while the index grows, none after its destruction, and no
// value is handed out twice.
TEST(Registry, EveryHandleIsFoundAsTheIndexGrowsAndNoValueComesTwice) {
    const size_t kHandles = 4 * qx::kFirstIndexChains + 3;
    std::set<QX_SERIAL_HANDLE> seen;
    std::vector<QX_SERIAL_HANDLE> live;
    for (size_t i = 0; i < kHandles; ++i) {
        QX_SERIAL_HANDLE h = Create();
        ASSERT_NE(nullptr, h);
        EXPECT_TRUE(seen.insert(h).second);
        live.push_back(h);
    }
    std::vector<QX_SERIAL_HANDLE> destroyed;
    for (size_t i = 0; i < live.size(); ++i) {
        if (i % 3 != 0) continue;
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(live[i]));
        destroyed.push_back(live[i]);
        live[i] = nullptr;
    }
    // The freed entries serve new handles under new values.
    for (size_t i = 0; i < destroyed.size(); ++i) {
        QX_SERIAL_HANDLE h = Create();
        EXPECT_TRUE(seen.insert(h).second);
        live.push_back(h);
    }
    for (QX_SERIAL_HANDLE h : live) {
        if (h == nullptr) continue;
        EXPECT_NE(nullptr, Conn(h));
        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_RegisterExceptionCallBack(h, nullptr, nullptr));
    }
    for (QX_SERIAL_HANDLE h : destroyed) {
        EXPECT_EQ(nullptr, Conn(h));
        EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_RegisterExceptionCallBack(h, nullptr, nullptr));
    }
    for (QX_SERIAL_HANDLE h : live) {
        if (h != nullptr) {
            EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
        }
    }
}

TEST(Registry, LookupsFindOnlyWhatAnEntryHoldsNow) {
    FreeEntriesTaken taken;
    QX_SERIAL_HANDLE held = Create();
    QX_SERIAL_HANDLE gone = Create();
    qx::CriticalSection* goneLock = EntryLockOf(gone);
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(gone));
    ASSERT_GE(FreeEntryCount(), 1u);

    // The address of a record is no handle value.
    qx::CSerialConnection unregistered;
    qx::CriticalSection* heldLock = EntryLockOf(held);
    {
        qx::LockGuard guard(qx::RegistryLock());
        qx::HandleRegistry* pRegistry = qx::CurrentRegistry();
        ASSERT_NE(nullptr, pRegistry);
        ExpectLookups(pRegistry, held, heldLock, gone, &unregistered);
        EXPECT_EQ(nullptr, qx::FindEntry(pRegistry, Conn(held))) << "an address is no handle";
        // The freed entry, which keeps its lock, holds no handle.
        for (qx::HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext) {
            if (e->pLock == goneLock) {
                EXPECT_EQ(nullptr, e->hHandle);
                EXPECT_EQ(nullptr, qx::HeldConnection(e, gone));
            }
        }
    }
    qx::CSerialConnection* pConn = nullptr;
    EXPECT_EQ(nullptr, qx::EnterHandle(nullptr, &pConn));
    EXPECT_EQ(nullptr, qx::EnterHandle(gone, &pConn));
    EXPECT_EQ(nullptr, qx::EnterHandle(&unregistered, &pConn));
    EXPECT_EQ(nullptr, pConn);
    qx::CriticalSection* entered = qx::EnterHandle(held, &pConn);
    EXPECT_EQ(heldLock, entered);
    EXPECT_EQ(Conn(held), pConn);
    if (entered != nullptr) entered->Leave();
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(held));
}

// A call that waits on the entry lock while its handle is destroyed wakes on
// the lock, which still exists, and refuses the handle: both when the entry
// is left free and when a new connection has taken it meanwhile.
TEST(Registry, CallBlockedOnEntryLockWhileHandleIsDestroyedIsRefused) {
    for (bool retaken : {false, true}) {
        SCOPED_TRACE(retaken ? "entry retaken by a new handle" : "entry left free");
        FreeEntriesTaken taken;
        QX_SERIAL_HANDLE h = Create();
        qx::CriticalSection* lock = EntryLockOf(h);
        ASSERT_NE(nullptr, lock);

        lock->Enter();  // the call below has to wait for this
        Signal started;
        QX_SERIAL_STATUS blocked = QX_SERIAL_OK;
        std::thread waiter([&] {
            started.Set();
            blocked = QX_SERIAL_RegisterExceptionCallBack(h, nullptr, nullptr);
        });
        ASSERT_TRUE(started.Wait());
        std::this_thread::sleep_for(milliseconds(100));  // let it reach the lock

        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));  // the lock is recursive
        QX_SERIAL_HANDLE d = nullptr;
        if (retaken) {
            // The new connection may well get the freed record's memory; its
            // handle value is another one all the same.
            d = Create();
            ASSERT_NE(h, d);
            ASSERT_EQ(lock, EntryLockOf(d));
        }
        lock->Leave();
        waiter.join();
        EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, blocked);

        if (retaken) {
            // The new connection is untouched and its lock is free.
            QX_SERIAL_STATUS rc = 0;
            ASSERT_TRUE(ReturnsWithin([d] { return QX_SERIAL_Close(d); }, &rc));
            EXPECT_EQ(QX_SERIAL_OK, rc);
            EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(d));
        }
    }
}
