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
// Lock order, for the whole library:
//   entry lock -> m_csLock              (every transaction made for a caller)
//   entry lock -> g_csRegistryLock      (lookups, destroying, undoing a creation)
//   g_csEnumLock -> temporary m_csLock  (probing)
// An entry lock is never entered while g_csRegistryLock, g_csEnumLock or any
// m_csLock is held, and g_csRegistryLock is never held while waiting for a
// thread. The link monitor takes only m_csLock.
#ifndef QX_API_REGISTRY_H
#define QX_API_REGISTRY_H

#include <cstddef>

#include "QxSerialCtrl.h"
#include "qxplatform/platform.h"

namespace qx {

struct CSerialConnection;

struct HandleEntry {
    CSerialConnection* pConnection;  // null while the entry is free
    QX_SERIAL_HANDLE hHandle;        // the handle value of pConnection; null while free
    CriticalSection* pLock;          // the entry lock; never null, never changes
    HandleEntry* pNext;
};

// Entries in the order appended; never removed while the library is loaded.
struct HandleRegistry {
    HandleEntry* pHead;
    HandleEntry* pTail;
    size_t nEntries;
};

// Guards the registry pointer and the list.
CriticalSection& RegistryLock();
// Serialises probes.
CriticalSection& EnumLock();

// The registry, made on first use; nullptr when it cannot be allocated.
HandleRegistry* GetOrCreateRegistry();
// The registry if it exists. Caller holds g_csRegistryLock.
HandleRegistry* CurrentRegistry();

// A new connection with its creation defaults and a new handle value
// (*phHandle), bound to the first free entry or to a new one at the back;
// nullptr (nothing left behind, *phHandle untouched) when out of memory.
CSerialConnection* AddConnection(HandleRegistry* pRegistry, QX_SERIAL_HANDLE* phHandle);
// Caller holds g_csRegistryLock for both walks. The lock of the first entry
// whose handle value is hHandle (a null value matches a free entry).
CriticalSection* FindLockByHandle(HandleRegistry* pRegistry, QX_SERIAL_HANDLE hHandle);
// The connection that the entry owning pLock holds now, with its handle
// value in *phHandle; nullptr (and a null value) for a free entry or a lock
// that belongs to no entry.
CSerialConnection* FindConnectionByLock(HandleRegistry* pRegistry, const CriticalSection* pLock,
                                        QX_SERIAL_HANDLE* phHandle);
// Frees the connection's entry for reuse and frees the record. The caller has
// torn the connection down already, so nothing here waits.
void RemoveConnection(HandleRegistry* pRegistry, CSerialConnection* pConn);

// The handle check: finds the handle, enters its entry lock and checks that
// the entry still holds it. Returns the entered lock and the handle's
// connection in *ppConn, or nullptr when the handle is not registered
// (nothing held then).
CriticalSection* EnterHandle(QX_SERIAL_HANDLE hHandle, CSerialConnection** ppConn);

// Library image load and unload steps.
void OnLibraryLoad();
void OnLibraryUnload();

}  // namespace qx

#endif
