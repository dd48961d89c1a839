// The handle registry: turns a caller's handle into its connection and gives
// every handle an entry lock of its own that outlives the connection.
//
// A handle value is not the connection's address but a number from a
// process-wide counter, handed out once per creation: never null, never the
// value of a handle that exists, and not handed out again until the counter
// wraps (after 2^32 creations where a pointer has 32 bits). So a destroyed
// handle stays refused however many handles are created after it, although
// its entry, its lock and even its record's memory serve new connections.
//
// Finding a handle walks nothing: an index from handle value to entry (a
// hash table whose chains run through the entries that hold a connection)
// gives the first lookup, the entry it found the second, and a creation
// takes the entry freed longest ago or appends one. So no call costs more
// with more handles.
//
// Lock order, for the whole library:
//   entry lock -> m_csLock            (every transaction made for a caller)
//   entry lock -> RegistryLock()      (lookups, destroying, undoing a creation)
//   EnumLock() -> temporary m_csLock  (probing)
// An entry lock is never entered while RegistryLock(), EnumLock() or any
// m_csLock is held, and RegistryLock() is never held while waiting for a
// thread. The link monitor takes only m_csLock (and a connection's
// m_csCallBackLock, which is always taken alone). Whoever holds a handle's
// entry lock, or EnumLock() for the probe's temporary connection, is that
// connection's owner (CSerialConnection::m_owner in connection/connection.h).
#ifndef QX_API_REGISTRY_H
#define QX_API_REGISTRY_H

#include <cstddef>

#include "QxSerialCtrl.h"
#include "qxplatform/platform.h"

namespace qx {

struct CSerialConnection;

// The registry lock: guards the registry pointer, the handle counter, and
// every field of the registry and of its entries but the entry locks.
CriticalSection& RegistryLock();
// The probe lock: serialises probes.
CriticalSection& EnumLock();

struct HandleEntry {
    CSerialConnection* pConnection QX_GUARDED_BY(RegistryLock());  // null while the entry is free
    QX_SERIAL_HANDLE hHandle QX_GUARDED_BY(RegistryLock());        // pConnection's handle value; null while free
    // The entry lock; never null, never changes, and so read without the
    // registry lock.
    CriticalSection* pLock;
    HandleEntry* pNext QX_GUARDED_BY(RegistryLock());  // the next entry in the order appended
    // While the entry holds a connection, the next one in its index chain;
    // while it is free, the next free entry.
    HandleEntry* pLink QX_GUARDED_BY(RegistryLock());
};

enum { kFirstIndexChains = 64 };

struct HandleRegistry {
    // Every entry, in the order appended; none is removed while the library
    // is loaded.
    HandleEntry* pHead QX_GUARDED_BY(RegistryLock());
    HandleEntry* pTail QX_GUARDED_BY(RegistryLock());
    // The free entries, in the order freed: a creation takes the first.
    HandleEntry* pFreeHead QX_GUARDED_BY(RegistryLock());
    HandleEntry* pFreeTail QX_GUARDED_BY(RegistryLock());
    // The index: nChains chains (a power of two) of the entries that hold a
    // connection, nHeld of them, chosen by handle value. The chains are
    // aFirstChains until the index grows.
    HandleEntry** ppChains QX_GUARDED_BY(RegistryLock());
    size_t nChains QX_GUARDED_BY(RegistryLock());
    size_t nHeld QX_GUARDED_BY(RegistryLock());
    HandleEntry* aFirstChains[kFirstIndexChains] QX_GUARDED_BY(RegistryLock());
};

// The registry, made on first use; nullptr when it cannot be allocated.
HandleRegistry* GetOrCreateRegistry() QX_EXCLUDES(RegistryLock());
// The registry if it exists. Caller holds the registry lock.
HandleRegistry* CurrentRegistry() QX_REQUIRES(RegistryLock());

// A new connection with its creation defaults under a new handle value,
// bound to the entry freed longest ago or to a new one at the back. Returns
// the handle value, or nullptr (nothing left behind) when out of memory.
QX_SERIAL_HANDLE AddConnection(HandleRegistry* pRegistry) QX_EXCLUDES(RegistryLock());

// The first lookup: the entry that holds hHandle, or nullptr (also for a
// null handle). Caller holds the registry lock.
HandleEntry* FindEntry(const HandleRegistry* pRegistry, QX_SERIAL_HANDLE hHandle) QX_REQUIRES(RegistryLock());
// The second lookup, made with the entry lock held: the connection pEntry
// holds now if it still holds hHandle, else nullptr (the handle was destroyed
// meanwhile, and the entry may serve another one). Caller holds the registry
// lock.
CSerialConnection* HeldConnection(const HandleEntry* pEntry, QX_SERIAL_HANDLE hHandle) QX_REQUIRES(RegistryLock());

// Unregisters the handle: it is refused from now on, and its entry and entry
// lock serve the next creation. The record is the caller's to free
// (FreeConnection). Caller holds the handle's entry lock.
void RemoveHandle(QX_SERIAL_HANDLE hHandle) QX_EXCLUDES(RegistryLock());

// The handle check: finds the handle, enters its entry lock and checks that
// the entry still holds it. Returns the entered lock and the handle's
// connection in *ppConn, or nullptr when the handle is not registered
// (nothing held then).
CriticalSection* EnterHandle(QX_SERIAL_HANDLE hHandle, CSerialConnection** ppConn) QX_EXCLUDES(RegistryLock());

// Library image load and unload steps.
void OnLibraryLoad();
void OnLibraryUnload();

}  // namespace qx

#endif
