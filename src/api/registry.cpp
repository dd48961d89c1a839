#include "api/registry.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "connection/connection.h"
#include "qxplatform/alloc.h"

namespace qx {

namespace {

// The two process-wide locks live from the load steps to the unload steps,
// so they are placed into static storage there instead of being constructed
// by the C++ runtime in an order it chooses.
alignas(CriticalSection) unsigned char g_csRegistryLockStorage[sizeof(CriticalSection)];
alignas(CriticalSection) unsigned char g_csEnumLockStorage[sizeof(CriticalSection)];

HandleRegistry* g_pRegistry QX_GUARDED_BY(RegistryLock()) = nullptr;

// The last handle value handed out.
uintptr_t g_nLastHandleValue QX_GUARDED_BY(RegistryLock()) = 0;

// The index chain of a handle value among nChains. The values are counts, one
// after the other, so they spread over the chains as they are.
size_t ChainOf(QX_SERIAL_HANDLE hHandle, size_t nChains) {
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(hHandle)) & (nChains - 1);
}

// Doubles the index once it holds as many entries as it has chains. The new
// chains come from the C runtime, not through the core's counted allocator:
// a growth that fails leaves the index as it was, with longer chains, so it
// is no failure of the creation, and a creation's allocations stay the
// record, the entry lock and the entry.
void GrowIndex(HandleRegistry* pRegistry) QX_REQUIRES(RegistryLock()) {
    if (pRegistry->nHeld < pRegistry->nChains) return;
    const size_t nChains = pRegistry->nChains * 2;
    HandleEntry** ppChains = static_cast<HandleEntry**>(std::calloc(nChains, sizeof(HandleEntry*)));
    if (ppChains == nullptr) return;
    for (size_t i = 0; i < pRegistry->nChains; ++i) {
        HandleEntry* e = pRegistry->ppChains[i];
        while (e != nullptr) {
            HandleEntry* next = e->pLink;
            const size_t chain = ChainOf(e->hHandle, nChains);
            e->pLink = ppChains[chain];
            ppChains[chain] = e;
            e = next;
        }
    }
    if (pRegistry->ppChains != pRegistry->aFirstChains) std::free(pRegistry->ppChains);
    pRegistry->ppChains = ppChains;
    pRegistry->nChains = nChains;
}

// Puts an entry that has just been given a connection and a handle value
// into the index.
void AddToIndex(HandleRegistry* pRegistry, HandleEntry* pEntry) QX_REQUIRES(RegistryLock()) {
    HandleEntry*& chain = pRegistry->ppChains[ChainOf(pEntry->hHandle, pRegistry->nChains)];
    pEntry->pLink = chain;
    chain = pEntry;
    ++pRegistry->nHeld;
    GrowIndex(pRegistry);
}

void RemoveFromIndex(HandleRegistry* pRegistry, HandleEntry* pEntry) QX_REQUIRES(RegistryLock()) {
    HandleEntry** pp = &pRegistry->ppChains[ChainOf(pEntry->hHandle, pRegistry->nChains)];
    while (*pp != pEntry) pp = &(*pp)->pLink;
    *pp = pEntry->pLink;
    pEntry->pLink = nullptr;
    --pRegistry->nHeld;
}

// The entry freed longest ago, taken off the free entries; nullptr when none
// is free.
HandleEntry* TakeFreeEntry(HandleRegistry* pRegistry) QX_REQUIRES(RegistryLock()) {
    HandleEntry* pEntry = pRegistry->pFreeHead;
    if (pEntry == nullptr) return nullptr;
    pRegistry->pFreeHead = pEntry->pLink;
    if (pRegistry->pFreeHead == nullptr) pRegistry->pFreeTail = nullptr;
    pEntry->pLink = nullptr;
    return pEntry;
}

void AddFreeEntry(HandleRegistry* pRegistry, HandleEntry* pEntry) QX_REQUIRES(RegistryLock()) {
    pEntry->pLink = nullptr;
    if (pRegistry->pFreeTail != nullptr)
        pRegistry->pFreeTail->pLink = pEntry;
    else
        pRegistry->pFreeHead = pEntry;
    pRegistry->pFreeTail = pEntry;
}

// A new entry with a lock of its own, appended; nullptr (nothing left
// behind) when out of memory.
HandleEntry* AppendEntry(HandleRegistry* pRegistry) QX_REQUIRES(RegistryLock()) {
    CriticalSection* pLock = New<CriticalSection>();
    HandleEntry* pEntry = pLock != nullptr ? New<HandleEntry>() : nullptr;
    if (pEntry == nullptr) {
        delete pLock;
        return nullptr;
    }
    pEntry->pConnection = nullptr;
    pEntry->hHandle = nullptr;
    pEntry->pLock = pLock;
    pEntry->pNext = nullptr;
    pEntry->pLink = nullptr;
    if (pRegistry->pTail != nullptr)
        pRegistry->pTail->pNext = pEntry;
    else
        pRegistry->pHead = pEntry;
    pRegistry->pTail = pEntry;
    return pEntry;
}

// The next value of the counter that is neither null nor held by a handle
// that still exists (which matters only once the counter has wrapped).
QX_SERIAL_HANDLE NextHandleValue(const HandleRegistry* pRegistry) QX_REQUIRES(RegistryLock()) {
    for (;;) {
        ++g_nLastHandleValue;
        QX_SERIAL_HANDLE hHandle = reinterpret_cast<QX_SERIAL_HANDLE>(g_nLastHandleValue);
        if (hHandle != nullptr && FindEntry(pRegistry, hHandle) == nullptr) return hHandle;
    }
}

// The two lookups of the handle check, each under the registry lock.
HandleEntry* LookUpEntry(QX_SERIAL_HANDLE hHandle) QX_EXCLUDES(RegistryLock()) {
    LockGuard guard(RegistryLock());
    return g_pRegistry != nullptr ? FindEntry(g_pRegistry, hHandle) : nullptr;
}

CSerialConnection* LookUpAgain(const HandleEntry* pEntry, QX_SERIAL_HANDLE hHandle) QX_EXCLUDES(RegistryLock()) {
    LockGuard guard(RegistryLock());
    return HeldConnection(pEntry, hHandle);
}

}  // namespace

CriticalSection& RegistryLock() { return *reinterpret_cast<CriticalSection*>(g_csRegistryLockStorage); }
CriticalSection& EnumLock() { return *reinterpret_cast<CriticalSection*>(g_csEnumLockStorage); }

HandleRegistry* GetOrCreateRegistry() {
    LockGuard guard(RegistryLock());
    if (g_pRegistry == nullptr) {
        HandleRegistry* p = New<HandleRegistry>();
        if (p == nullptr) return nullptr;
        p->pHead = p->pTail = nullptr;
        p->pFreeHead = p->pFreeTail = nullptr;
        for (HandleEntry*& chain : p->aFirstChains) chain = nullptr;
        p->ppChains = p->aFirstChains;
        p->nChains = kFirstIndexChains;
        p->nHeld = 0;
        g_pRegistry = p;
    }
    return g_pRegistry;
}

HandleRegistry* CurrentRegistry() { return g_pRegistry; }

QX_SERIAL_HANDLE AddConnection(HandleRegistry* pRegistry) {
    LockGuard guard(RegistryLock());
    CSerialConnection* pConn = CreateConnection();
    if (pConn == nullptr) return nullptr;
    HandleEntry* pEntry = TakeFreeEntry(pRegistry);
    if (pEntry == nullptr) pEntry = AppendEntry(pRegistry);
    if (pEntry == nullptr) {
        // Made above and never initialised: there is nothing to tear down.
        delete pConn;
        return nullptr;
    }
    pEntry->pConnection = pConn;
    pEntry->hHandle = NextHandleValue(pRegistry);
    AddToIndex(pRegistry, pEntry);
    return pEntry->hHandle;
}

HandleEntry* FindEntry(const HandleRegistry* pRegistry, QX_SERIAL_HANDLE hHandle) {
    if (hHandle == nullptr) return nullptr;
    HandleEntry* e = pRegistry->ppChains[ChainOf(hHandle, pRegistry->nChains)];
    while (e != nullptr && e->hHandle != hHandle) e = e->pLink;
    return e;
}

CSerialConnection* HeldConnection(const HandleEntry* pEntry, QX_SERIAL_HANDLE hHandle) {
    // A free entry holds no handle value, and hHandle is never null here.
    return pEntry->hHandle == hHandle ? pEntry->pConnection : nullptr;
}

void RemoveHandle(QX_SERIAL_HANDLE hHandle) {
    LockGuard guard(RegistryLock());
    if (g_pRegistry == nullptr) return;
    HandleEntry* pEntry = FindEntry(g_pRegistry, hHandle);
    if (pEntry == nullptr) return;
    RemoveFromIndex(g_pRegistry, pEntry);
    pEntry->pConnection = nullptr;
    pEntry->hHandle = nullptr;
    AddFreeEntry(g_pRegistry, pEntry);
}

// Returns holding an entry lock that it found through the lookup, and the
// handle scope that called it leaves that lock: the analysis cannot name a
// lock found so (the scope tells it instead that the connection's owner role
// is held). The lookups themselves are checked (LookUpEntry, LookUpAgain).
CriticalSection* EnterHandle(QX_SERIAL_HANDLE hHandle, CSerialConnection** ppConn) QX_NO_THREAD_SAFETY_ANALYSIS {
    *ppConn = nullptr;
    HandleEntry* pEntry = LookUpEntry(hHandle);
    if (pEntry == nullptr) return nullptr;
    // Entered with the registry lock released: an entry lock is never
    // entered while the registry lock is held. The entry and its lock
    // outlive any wait here.
    pEntry->pLock->Enter();
    CSerialConnection* pNow = LookUpAgain(pEntry, hHandle);
    if (pNow == nullptr) {
        // Destroyed while this call waited; the entry may serve another
        // connection by now, under another handle value.
        pEntry->pLock->Leave();
        return nullptr;
    }
    *ppConn = pNow;
    return pEntry->pLock;
}

void OnLibraryLoad() {
    new (g_csEnumLockStorage) CriticalSection;
    new (g_csRegistryLockStorage) CriticalSection;
}

// The unload step runs when no call into the library is left (the caller's
// rule, as for destroying every handle first), so it takes no lock: at a
// process's exit another thread may have been ended holding one. The
// analysis is told so.
void OnLibraryUnload() QX_NO_THREAD_SAFETY_ANALYSIS {
    RegistryLock().~CriticalSection();
    if (g_pRegistry != nullptr) {
        // Entry locks and any connections still held are left alone: the
        // caller was to destroy every handle before unloading.
        HandleEntry* e = g_pRegistry->pHead;
        while (e != nullptr) {
            HandleEntry* next = e->pNext;
            delete e;
            e = next;
        }
        if (g_pRegistry->ppChains != g_pRegistry->aFirstChains) std::free(g_pRegistry->ppChains);
        delete g_pRegistry;
        g_pRegistry = nullptr;
    }
    EnumLock().~CriticalSection();
}

}  // namespace qx
