#include "api/registry.h"

#include <cstdint>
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
bool g_bReleaseRegistryAtUnload = false;

HandleRegistry* g_pRegistry = nullptr;

// The last handle value handed out; guarded by g_csRegistryLock.
uintptr_t g_nLastHandleValue = 0;

bool HandleValueHeld(const HandleRegistry* pRegistry, QX_SERIAL_HANDLE hHandle) {
    for (const HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext)
        if (e->hHandle == hHandle) return true;
    return false;
}

// The next value of the counter that is neither null nor held by a handle
// that still exists (which matters only once the counter has wrapped).
// Caller holds g_csRegistryLock.
QX_SERIAL_HANDLE NextHandleValue(const HandleRegistry* pRegistry) {
    for (;;) {
        ++g_nLastHandleValue;
        QX_SERIAL_HANDLE hHandle = reinterpret_cast<QX_SERIAL_HANDLE>(g_nLastHandleValue);
        if (hHandle != nullptr && !HandleValueHeld(pRegistry, hHandle)) return hHandle;
    }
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
        p->nEntries = 0;
        g_pRegistry = p;
    }
    return g_pRegistry;
}

HandleRegistry* CurrentRegistry() { return g_pRegistry; }

CSerialConnection* AddConnection(HandleRegistry* pRegistry, QX_SERIAL_HANDLE* phHandle) {
    LockGuard guard(RegistryLock());
    CSerialConnection* pConn = CreateConnection();
    if (pConn == nullptr) return nullptr;
    for (HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext) {
        if (e->pConnection == nullptr) {
            e->pConnection = pConn;
            e->hHandle = NextHandleValue(pRegistry);
            *phHandle = e->hHandle;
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
    pEntry->hHandle = NextHandleValue(pRegistry);
    pEntry->pLock = pLock;
    pEntry->pNext = nullptr;
    if (pRegistry->pTail != nullptr)
        pRegistry->pTail->pNext = pEntry;
    else
        pRegistry->pHead = pEntry;
    pRegistry->pTail = pEntry;
    ++pRegistry->nEntries;
    *phHandle = pEntry->hHandle;
    return pConn;
}

CriticalSection* FindLockByHandle(HandleRegistry* pRegistry, QX_SERIAL_HANDLE hHandle) {
    for (HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext)
        if (e->hHandle == hHandle) return e->pLock;
    return nullptr;
}

CSerialConnection* FindConnectionByLock(HandleRegistry* pRegistry, const CriticalSection* pLock,
                                        QX_SERIAL_HANDLE* phHandle) {
    *phHandle = nullptr;
    for (HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext) {
        if (e->pLock == pLock) {
            *phHandle = e->hHandle;
            return e->pConnection;
        }
    }
    return nullptr;
}

void RemoveConnection(HandleRegistry* pRegistry, CSerialConnection* pConn) {
    LockGuard guard(RegistryLock());
    if (pConn == nullptr) return;
    for (HandleEntry* e = pRegistry->pHead; e != nullptr; e = e->pNext) {
        if (e->pConnection == pConn) {
            e->pConnection = nullptr;
            e->hHandle = nullptr;
            break;
        }
    }
    FreeConnection(pConn);
}

CriticalSection* EnterHandle(QX_SERIAL_HANDLE hHandle, CSerialConnection** ppConn) {
    *ppConn = nullptr;
    CriticalSection* pLock = nullptr;
    {
        LockGuard guard(RegistryLock());
        if (g_pRegistry == nullptr) return nullptr;
        pLock = FindLockByHandle(g_pRegistry, hHandle);
    }
    if (pLock == nullptr) return nullptr;
    // Entered with the registry lock released: an entry lock is never
    // entered while the registry lock is held.
    pLock->Enter();
    CSerialConnection* pNow = nullptr;
    QX_SERIAL_HANDLE hNow = nullptr;
    {
        LockGuard guard(RegistryLock());
        // A null handle may have matched a free entry above; it never
        // matches here, since a free entry holds no connection.
        pNow = FindConnectionByLock(g_pRegistry, pLock, &hNow);
    }
    if (pNow == nullptr || hNow != hHandle) {
        // Destroyed while this call waited; the entry may serve another
        // connection by now, under another handle value.
        pLock->Leave();
        return nullptr;
    }
    *ppConn = pNow;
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
