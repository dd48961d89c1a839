#include "QxSerial.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "qxplatform/platform.h"
#include "qxport_transport.h"

namespace qxport {

namespace {

// The table: constant-initialized, so registrars of any file may add to it
// during static initialization, whatever the order of the files. Kinds
// are never removed; the lock is a spin lock for the same reason (it needs
// no constructor) and is held only to copy or scan a few entries.
const int kMaxKinds = 16;
TransportKind g_kinds[kMaxKinds];
std::atomic<int> g_kindCount{0};
std::atomic_flag g_tableBusy = ATOMIC_FLAG_INIT;

class TableLock {
public:
    TableLock() {
        while (g_tableBusy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~TableLock() { g_tableBusy.clear(std::memory_order_release); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

int CheckNoPort(const char*) { return 1; }
const TransportKind kNoPortKind = {nullptr, nullptr, CheckNoPort};

bool HasPrefix(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

// The ports this process has open, by name. A second Open of a name in the
// set is refused on every platform: some (Wine, root on Linux) would let a
// second opener share the line.
qx::CriticalSection& OpenSetLock() {
    static qx::CriticalSection lock;
    return lock;
}

std::vector<char*>& OpenSet() {
    static std::vector<char*> names;
    return names;
}

// "COM5", "com5" and "\\.\COM5" name one port (Windows port names ignore
// letter case); a virtual camera is named without its options. Device paths
// are compared as they are.
void CanonicalName(const char* name, char* out, size_t cap) {
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    bool sim = HasPrefix(name, "sim:");
    bool com = std::strlen(name) > 3 && std::tolower(static_cast<unsigned char>(name[0])) == 'c' &&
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

bool InOpenSet(const char* canonical) {
    for (char* n : OpenSet())
        if (std::strcmp(n, canonical) == 0) return true;
    return false;
}

}  // namespace

void RegisterTransportKind(const TransportKind& kind) {
    TableLock lock;
    const int n = g_kindCount.load(std::memory_order_relaxed);
    if (n >= kMaxKinds) return;
    g_kinds[n] = kind;
    g_kindCount.store(n + 1, std::memory_order_release);
}

const TransportKind& FindTransportKind(const char* name) {
    TableLock lock;
    const int n = g_kindCount.load(std::memory_order_acquire);
    const TransportKind* best = nullptr;
    size_t bestLen = 0;
    const TransportKind* os = nullptr;
    for (int i = 0; i < n; ++i) {
        const TransportKind& k = g_kinds[i];
        if (k.prefix == nullptr) {
            if (os == nullptr) os = &k;
            continue;
        }
        const size_t len = std::strlen(k.prefix);
        if (len > bestLen && std::strncmp(name, k.prefix, len) == 0) {
            best = &k;
            bestLen = len;
        }
    }
    if (best != nullptr) return *best;
    return os != nullptr ? *os : kNoPortKind;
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
    if (portName == nullptr || portName[0] == '\0') return m_nLastError = qxport::kErrNoDevice;

    char canonical[1024];
    qxport::CanonicalName(portName, canonical, sizeof canonical);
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

    const qxport::TransportKind& kind = qxport::FindTransportKind(portName);
    if (kind.create == nullptr) {
        ReleaseTransport(true);
        return m_nLastError = qxport::kErrNoDevice;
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
    return 0;
}

long CQxSerial::Close() {
    ReleaseTransport(true);
    return 0;
}

long CQxSerial::Setup(EBaudrate baud, EDataBits dataBits, EParity parity, EStopBits stopBits) {
    if (m_pTransport == nullptr) return m_nLastError = qxport::kErrBadState;
    if (dataBits != EData8 || parity != EParNone || stopBits != EStop1) return m_nLastError = qxport::kErrInvalid;
    long rc = m_pTransport->Setup(static_cast<int>(baud));
    if (rc != 0) m_nLastError = rc;
    return rc;
}

long CQxSerial::Purge() {
    if (m_pTransport == nullptr) return m_nLastError = qxport::kErrBadState;
    long rc = m_pTransport->Purge();
    if (rc != 0) m_nLastError = rc;
    return rc;
}

long CQxSerial::Write(const void* data, unsigned int len, unsigned long* written, _QX_OVERLAPPED_*, unsigned long) {
    if (written != nullptr) *written = 0;
    if (m_pTransport == nullptr) return m_nLastError = qxport::kErrBadState;
    if (data == nullptr && len != 0) return m_nLastError = qxport::kErrInvalid;
    long rc = m_pTransport->Write(data, len);
    if (rc != 0) return m_nLastError = rc;
    if (written != nullptr) *written = len;
    return 0;
}

long CQxSerial::Read(void* buf, unsigned int cap, unsigned long* got, _QX_OVERLAPPED_*, unsigned long timeoutMs) {
    unsigned long dummy = 0;
    if (got == nullptr) got = &dummy;
    *got = 0;
    if (m_pTransport == nullptr) return m_nLastError = qxport::kErrBadState;
    if (cap == 0) return 0;
    if (buf == nullptr) return m_nLastError = qxport::kErrInvalid;
    long rc = m_pTransport->Read(buf, cap, got, timeoutMs);
    if (rc != 0) {
        *got = 0;
        m_nLastError = rc;
    }
    return rc;
}

CQxSerial::EError CQxSerial::GetError() {
    long e = m_pTransport != nullptr ? m_pTransport->LastError() : 0;
    if (e == 0) e = m_nLastError;
    return static_cast<EError>(e);
}

CQxSerial::EPort CQxSerial::CheckPort(const char* portName) {
    if (portName == nullptr || portName[0] == '\0') return EPortNotAvailable;
    char canonical[1024];
    qxport::CanonicalName(portName, canonical, sizeof canonical);
    {
        qx::LockGuard guard(qxport::OpenSetLock());
        if (qxport::InOpenSet(canonical)) return EPortInUse;
    }
    // Answers other than 0, 1 and 2 are passed on as they are; the caller
    // decides what an unknown answer means.
    return static_cast<EPort>(qxport::FindTransportKind(portName).checkPort(portName));
}
