#include "api/registry.h"

#include <new>

#include "connection/connection.h"
#include "util/alloc.h"

namespace qx {

namespace {

// The two process-wide locks live from the load steps to the unload steps,
// so they are placed into static storage there instead of being constructed
// by the C++ runtime in an order it chooses.
alignas(CriticalSection) unsigned char g_csRegistryLockStorage[sizeof(CriticalSection)];
alignas(CriticalSection) unsigned char g_csEnumLockStorage[sizeof(CriticalSection)];
bool g_bReleaseRegistryAtUnload = false;

HandleRegistry* g_pRegistry = nullptr;

}  // namespace

CriticalSection& RegistryLock() { return *reinterpret_cast<CriticalSection*>(g_csRegistryLockStorage); }
CriticalSection& EnumLock() { return *reinterpret_cast<CriticalSection*>(g_csEnumLockStorage); }

HandleRegistry* GetOrCreateRegistry() {
    LockGuard guard(RegistryLock());
    if (g_pRegistry == nullptr) {
        HandleRegistry* p = New<HandleRegistry>();
        if (p == nullptr) return nullptr;
        p->pHead = p->pTail = nullptr;
        p->nEntries = 0;
        g_pRegistry = p;
    }
    return g_pRegistry;
}

HandleRegistry* CurrentRegistry() { return g_pRegistry; }

CSerialConnection* AddConnection(HandleRegistry* pRegistry) {
    LockGuard guard(RegistryLock());
    CSerialConnection* pConn = CreateConnection();
    if (pConn == nullptr) return nullptr;
    for (HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext) {
        if (e->pConnection == nullptr) {
            e->pConnection = pConn;
            return pConn;
        }
    }
    CriticalSection* pLock = New<CriticalSection>();
    HandleEntry* pEntry = pLock != nullptr ? New<HandleEntry>() : nullptr;
    if (pEntry == nullptr) {
        delete pLock;
        FreeConnection(pConn);
        return nullptr;
    }
    pEntry->pConnection = pConn;
    pEntry->pLock = pLock;
    pEntry->pNext = nullptr;
    if (pRegistry->pTail != nullptr)
        pRegistry->pTail->pNext = pEntry;
    else
        pRegistry->pHead = pEntry;
    pRegistry->pTail = pEntry;
    ++pRegistry->nEntries;
    return pConn;
}

CriticalSection* FindLockByConnection(HandleRegistry* pRegistry, const CSerialConnection* pConn) {
    for (HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext)
        if (e->pConnection == pConn) return e->pLock;
    return nullptr;
}

CSerialConnection* FindConnectionByLock(HandleRegistry* pRegistry, const CriticalSection* pLock) {
    for (HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext)
        if (e->pLock == pLock) return e->pConnection;
    return nullptr;
}

void RemoveConnection(HandleRegistry* pRegistry, CSerialConnection* pConn) {
    LockGuard guard(RegistryLock());
    if (pConn == nullptr) return;
    for (HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext) {
        if (e->pConnection == pConn) {
            e->pConnection = nullptr;
            break;
        }
    }
    FreeConnection(pConn);
}

CriticalSection* EnterHandle(const void* hHandle) {
    CriticalSection* pLock = nullptr;
    {
        LockGuard guard(RegistryLock());
        if (g_pRegistry == nullptr) return nullptr;
        pLock = FindLockByConnection(g_pRegistry, static_cast<const CSerialConnection*>(hHandle));
    }
    if (pLock == nullptr) return nullptr;
    // Entered with the registry lock released: an entry lock is never
    // entered while the registry lock is held.
    pLock->Enter();
    bool bStillHeld;
    {
        LockGuard guard(RegistryLock());
        // A null handle may have matched a free entry above; it never
        // matches here, since a free entry holds no connection.
        CSerialConnection* pNow = FindConnectionByLock(g_pRegistry, pLock);
        bStillHeld = pNow != nullptr && pNow == hHandle;
    }
    if (!bStillHeld) {
        // Destroyed while this call waited; the entry may serve another
        // connection by now.
        pLock->Leave();
        return nullptr;
    }
    return pLock;
}

void OnLibraryLoad() {
    new (g_csEnumLockStorage) CriticalSection;
    g_bReleaseRegistryAtUnload = true;
    new (g_csRegistryLockStorage) CriticalSection;
}

void OnLibraryUnload() {
    RegistryLock().~CriticalSection();
    if (g_bReleaseRegistryAtUnload && g_pRegistry != nullptr) {
        // Entry locks and any connections still held are left alone: the
        // caller was to destroy every handle before unloading.
        HandleEntry* e = g_pRegistry->pHead;
        while (e != nullptr) {
            HandleEntry* next = e->pNext;
            delete e;
            e = next;
        }
        delete g_pRegistry;
        g_pRegistry = nullptr;
    }
    EnumLock().~CriticalSection();
}

}  // namespace qx
