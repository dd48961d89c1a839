#include "QxSerial.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "qxplatform/platform.h"
#include "qxport_transport.h"
#include "transports.h"

namespace qxport {

// Locks of the port component. Three process-wide locks, each a leaf: none
// is taken while another of them is held, none is held while waiting on a
// line, a socket, a thread or user code, and none calls out of the component
// while held. Callers of CQxSerial may hold their own locks (the control
// library makes every port call under its connection lock); these are always
// taken after those.
//   AddedKindsLock (here)            the kinds a test double added
//   OpenSetLock (here)               the names of the ports open in this process
//   ServerNotes' lock (net/server_notes.h) a port check's connection waiting
//                                    for its open, and when this process
//                                    last left each network server
// The test double's locks (script/) are leaves too. What each lock guards
// is marked where it is declared (QX_GUARDED_BY, QX_REQUIRES), for clang's
// -Wthread-safety to check.

namespace {

// The transport table: one row per family of port names, chosen by the
// longest prefix that begins a name; the row without a prefix (the OS port)
// takes every other name. Fixed at link time.
const TransportKind kBuiltInKinds[] = {
    {kTcpPrefix, CreateTcpTransport, CheckTcpPort, WellFormedTcpName},
    {kRfc2217Prefix, CreateRfc2217Transport, CheckRfc2217Port, WellFormedRfc2217Name},
    {kSimPrefix, CreateSimTransport, CheckSimPort},
    {nullptr, CreateOsTransport, CheckOsPort},
};
const TransportKind& kOsKind = kBuiltInKinds[3];
const TransportKind& kSimKind = kBuiltInKinds[2];

qx::CriticalSection& AddedKindsLock() {
    static qx::CriticalSection lock;
    return lock;
}

// The kinds test doubles added (RegisterTransportKind), in the order they
// came. Guarded by AddedKindsLock: g_addedCount, and each entry while it is
// written. An entry below g_addedCount never changes again, so a reference
// to it may be kept after the lock is left. Taken only to add or scan a few
// entries.
const int kMaxAddedKinds = 16;
TransportKind g_addedKinds[kMaxAddedKinds] QX_GUARDED_BY(AddedKindsLock());
int g_addedCount QX_GUARDED_BY(AddedKindsLock()) = 0;

// Keeps the better of best and candidate for name: candidate when its prefix
// begins name and is longer than best's.
void KeepLongerMatch(const char* name, const TransportKind& candidate, const TransportKind** best, size_t* bestLen) {
    if (candidate.prefix == nullptr) return;
    const size_t len = std::strlen(candidate.prefix);
    if (len > *bestLen && std::strncmp(name, candidate.prefix, len) == 0) {
        *best = &candidate;
        *bestLen = len;
    }
}

// The ports this process has open, by name. A second Open of a name in the
// set is refused on every platform: some (Wine, root on Linux) would let a
// second opener share the line. Guarded by OpenSetLock, which is held only
// to look up, add or remove a name.
qx::CriticalSection& OpenSetLock() {
    static qx::CriticalSection lock;
    return lock;
}

std::vector<char*>& OpenSet() QX_REQUIRES(OpenSetLock()) {
    static std::vector<char*> names;
    return names;
}

// The name under which a port of kind is kept in the open set. An OS port
// named "COM5", "com5" or "\\.\COM5" is one port (Windows port names ignore
// letter case); a virtual camera is named without its options. Other names
// and device paths are compared as they are.
void CanonicalName(const char* name, const TransportKind& kind, char* out, size_t cap) {
    const bool os = &kind == &kOsKind;
    const bool sim = &kind == &kSimKind;
    if (os && std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    const bool com = os && std::strlen(name) > 3 && std::tolower(static_cast<unsigned char>(name[0])) == 'c' &&
                     std::tolower(static_cast<unsigned char>(name[1])) == 'o' &&
                     std::tolower(static_cast<unsigned char>(name[2])) == 'm';
    size_t n = 0;
    for (; name[n] != '\0' && n + 1 < cap; ++n) {
        if (sim && name[n] == '?') break;
        unsigned char c = static_cast<unsigned char>(name[n]);
        out[n] = com ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    }
    out[n] = '\0';
}

// Caller holds OpenSetLock.
bool InOpenSet(const char* canonical) QX_REQUIRES(OpenSetLock()) {
    for (char* n : OpenSet())
        if (std::strcmp(n, canonical) == 0) return true;
    return false;
}

}  // namespace

bool RegisterTransportKind(const TransportKind& kind) {
    if (kind.prefix == nullptr || kind.prefix[0] == '\0' || kind.create == nullptr || kind.checkPort == nullptr)
        return false;
    qx::LockGuard guard(AddedKindsLock());
    if (g_addedCount >= kMaxAddedKinds) return false;
    g_addedKinds[g_addedCount] = kind;
    ++g_addedCount;
    return true;
}

const TransportKind& FindTransportKind(const char* name) {
    const TransportKind* best = &kOsKind;
    size_t bestLen = 0;
    for (const TransportKind& k : kBuiltInKinds) KeepLongerMatch(name, k, &best, &bestLen);
    qx::LockGuard guard(AddedKindsLock());
    for (int i = 0; i < g_addedCount; ++i) KeepLongerMatch(name, g_addedKinds[i], &best, &bestLen);
    return *best;
}

}  // namespace qxport

using qxport::Transport;

CQxSerial::CQxSerial() : m_pTransport(nullptr), m_pszOpenName(nullptr), m_nLastError(0) {}

CQxSerial::~CQxSerial() { ReleaseTransport(false); }

void CQxSerial::ReleaseTransport(bool closeFirst) {
    if (m_pTransport != nullptr) {
        if (closeFirst) {
            long rc = m_pTransport->Close();
            if (rc != 0) m_nLastError = rc;
        }
        delete m_pTransport;
        m_pTransport = nullptr;
    }
    if (m_pszOpenName != nullptr) {
        qx::LockGuard guard(qxport::OpenSetLock());
        std::vector<char*>& set = qxport::OpenSet();
        for (size_t i = 0; i < set.size(); ++i) {
            if (set[i] == m_pszOpenName) {
                set.erase(set.begin() + static_cast<long>(i));
                break;
            }
        }
        std::free(m_pszOpenName);
        m_pszOpenName = nullptr;
    }
}

long CQxSerial::Open(const char* portName, unsigned long, unsigned long, bool) {
    ReleaseTransport(true);
    m_nLastError = 0;
    if (portName == nullptr || portName[0] == '\0') return m_nLastError = qxport::kErrNoDevice;

    const qxport::TransportKind& kind = qxport::FindTransportKind(portName);
    char canonical[1024];
    qxport::CanonicalName(portName, kind, canonical, sizeof canonical);
    {
        qx::LockGuard guard(qxport::OpenSetLock());
        if (qxport::InOpenSet(canonical)) return m_nLastError = qxport::kErrBusy;
        char* copy = static_cast<char*>(std::malloc(std::strlen(canonical) + 1));
        if (copy == nullptr) return m_nLastError = qxport::kErrNoMemory;
        std::strcpy(copy, canonical);
        try {
            qxport::OpenSet().push_back(copy);
        } catch (...) {
            std::free(copy);
            return m_nLastError = qxport::kErrNoMemory;
        }
        m_pszOpenName = copy;
    }

    Transport* t = kind.create();
    if (t == nullptr) {
        ReleaseTransport(true);
        return m_nLastError = qxport::kErrNoMemory;
    }
    long rc = t->Open(portName);
    if (rc != 0) {
        delete t;
        ReleaseTransport(true);
        return m_nLastError = rc;
    }
    m_pTransport = t;
    return m_nLastError = 0;
}

long CQxSerial::Close() {
    m_nLastError = 0;
    ReleaseTransport(true);
    return 0;
}

// Runs op on the open transport and keeps its result as the last error, so
// that GetError tells of the last operation only; a port that is not open
// answers kErrBadState without running it.
template <class Op>
long CQxSerial::WithTransport(Op op) {
    if (m_pTransport == nullptr) return m_nLastError = qxport::kErrBadState;
    return m_nLastError = op(*m_pTransport);
}

long CQxSerial::Setup(EBaudrate baud, EDataBits dataBits, EParity parity, EStopBits stopBits) {
    return WithTransport([&](Transport& t) -> long {
        if (dataBits != EData8 || parity != EParNone || stopBits != EStop1) return qxport::kErrInvalid;
        return t.Setup(static_cast<int>(baud));
    });
}

long CQxSerial::Purge() {
    return WithTransport([](Transport& t) { return t.Purge(); });
}

long CQxSerial::Write(const void* data, unsigned int len, unsigned long* written, _QX_OVERLAPPED_*, unsigned long) {
    if (written != nullptr) *written = 0;
    return WithTransport([&](Transport& t) -> long {
        if (data == nullptr && len != 0) return qxport::kErrInvalid;
        const long rc = t.Write(data, len);
        if (rc == 0 && written != nullptr) *written = len;
        return rc;
    });
}

long CQxSerial::Read(void* buf, unsigned int cap, unsigned long* got, _QX_OVERLAPPED_*, unsigned long timeoutMs) {
    unsigned long dummy = 0;
    if (got == nullptr) got = &dummy;
    *got = 0;
    return WithTransport([&](Transport& t) -> long {
        if (cap == 0) return 0;
        if (buf == nullptr) return qxport::kErrInvalid;
        const long rc = t.Read(buf, cap, got, timeoutMs);
        if (rc != 0) *got = 0;
        return rc;
    });
}

// After a failed operation, the transport's own error number where it keeps
// one (it may say more than the result), else the result; after one that
// succeeded, 0: an earlier failure (a failed open of the same object) is not
// reported again.
CQxSerial::EError CQxSerial::GetError() {
    if (m_nLastError == 0) return EErrorNone;
    const long e = m_pTransport != nullptr ? m_pTransport->LastError() : 0;
    return static_cast<EError>(e != 0 ? e : m_nLastError);
}

bool CQxSerial::IsWellFormedName(const char* portName) {
    if (portName == nullptr) return false;
    const qxport::TransportKind& kind = qxport::FindTransportKind(portName);
    return kind.wellFormed == nullptr || kind.wellFormed(portName);
}

bool CQxSerial::CanSetLineRate() const { return m_pTransport == nullptr || m_pTransport->CanSetLineRate(); }
bool CQxSerial::WasTurnedAway() const { return m_pTransport != nullptr && m_pTransport->WasTurnedAway(); }

CQxSerial::EPort CQxSerial::CheckPort(const char* portName) {
    if (portName == nullptr || portName[0] == '\0') return EPortNotAvailable;
    const qxport::TransportKind& kind = qxport::FindTransportKind(portName);
    char canonical[1024];
    qxport::CanonicalName(portName, kind, canonical, sizeof canonical);
    {
        qx::LockGuard guard(qxport::OpenSetLock());
        if (qxport::InOpenSet(canonical)) return EPortInUse;
    }
    // Answers other than the four of EPort are passed on as they are; the
    // caller decides what an unknown answer means.
    return static_cast<EPort>(kind.checkPort(portName));
}
