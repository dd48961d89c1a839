// The Win32 serial transport: a COM port on a non-overlapped handle, timed
// with COMMTIMEOUTS {gap, 0, limit}: ReadFile then waits up to the limit for
// the first byte and returns once the line has been idle for the gap. That
// one setting behaves alike on Windows and on Wine, where MAXDWORD intervals
// and overlapped reads do not.
#include "os_transport_win32.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

namespace qxport {

namespace {

const int kDefaultBaud = 9600;
const unsigned long kDefaultUsbLatencyMs = 16;  // the latency timer USB adapters ship with
const unsigned long kFirstLimitMs = 800;        // the protocol's read limit: its first read changes nothing
const DWORD kPurgeAll = PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR;

// GetLastError after a failed call; never 0, which would read as success.
long LastWin32Error() {
    DWORD err = GetLastError();
    return err != 0 ? static_cast<long>(err) : static_cast<long>(ERROR_GEN_FAILURE);
}

HANDLE OpenPort(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// "COM" and a port number from 1 to 256 without leading zeros, any letter
// case: the names Windows gives serial ports.
bool IsComName(const char* name) {
    if (std::strlen(name) < 4) return false;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
    const char* digits = name + 3;
    if (digits[0] == '0') return false;
    unsigned n = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || p - digits >= 3) return false;
        n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    return n >= 1 && n <= 256;
}

// The DOS device name QueryDosDevice knows the port by: "COM5" for "COM5"
// and "\\.\COM5"; false for names of another form.
bool DosDeviceName(const char* name, char* out, size_t cap) {
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    int n = std::snprintf(out, cap, "%s", name);
    return n > 0 && static_cast<size_t>(n) < cap && std::strchr(out, '\\') == nullptr;
}

// The Unix device Wine maps the port's DOS name to, from Wine's own
// registry key; false where there is none (Windows, or a port mapped through
// a dosdevices link only).
bool WineUnixDevice(const char* dos, char* out, DWORD cap) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Wine\\Ports", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    DWORD size = cap - 1;
    LONG rc = RegQueryValueExA(key, dos, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    // The stored text need not end in a NUL.
    out[size < cap ? size : cap - 1] = '\0';
    return out[0] != '\0';
}

Win32LineKind FindLineKind(const char* name) {
    char dos[64];
    char target[512];
    if (!DosDeviceName(name, dos, sizeof dos)) return kWinLineUsb;
    if (WineUnixDevice(dos, target, sizeof target)) return LineKindForUnixDevice(target);
    DWORD n = QueryDosDeviceA(dos, target, sizeof target);
    return n == 0 ? kWinLineUsb : LineKindForTarget(target);
}

}  // namespace

bool Win32DevicePath(const char* name, char* out, size_t cap) {
    if (name == nullptr || out == nullptr || cap == 0) return false;
    int n;
    if (std::strncmp(name, "\\\\.\\", 4) == 0) {
        if (name[4] == '\0') return false;
        n = std::snprintf(out, cap, "%s", name);
    } else if (IsComName(name)) {
        n = std::snprintf(out, cap, "\\\\.\\%s", name);
    } else {
        return false;
    }
    return n > 0 && static_cast<size_t>(n) < cap;
}

Win32LineKind LineKindForTarget(const char* target) {
    if (target == nullptr) return kWinLineUsb;
    if (std::strncmp(target, "\\Device\\Serial", 14) == 0) return kWinLineLocal;
    return kWinLineUsb;
}

Win32LineKind LineKindForUnixDevice(const char* path) {
    if (path == nullptr) return kWinLineLocal;
    if (std::strncmp(path, "/dev/pts/", 9) == 0) return kWinLinePty;
    if (std::strncmp(path, "/dev/ttyUSB", 11) == 0 || std::strncmp(path, "/dev/ttyACM", 11) == 0 ||
        std::strncmp(path, "/dev/serial/by-id/usb-", 22) == 0)
        return kWinLineUsb;
    return kWinLineLocal;
}

unsigned long IdleGapMs(Win32LineKind kind, int baud) {
    if (baud <= 0) baud = kDefaultBaud;
    // 8N1 puts 10 bits on the wire per byte; whole milliseconds, rounded up.
    const unsigned long rate = static_cast<unsigned long>(baud);
    const unsigned long threeCharsMs = (3UL * 10UL * 1000UL + rate - 1) / rate;
    const unsigned long fiveCharsMs = (5UL * 10UL * 1000UL + rate - 1) / rate;
    switch (kind) {
    case kWinLinePty:
        return threeCharsMs;
    case kWinLineLocal:
        return fiveCharsMs + 1;
    case kWinLineUsb:
        return kDefaultUsbLatencyMs + 2;
    }
    return fiveCharsMs + 1;
}

int CheckAnswerForWin32(unsigned long openError, bool serialPort) {
    switch (openError) {
    case 0:
        return serialPort ? 0 : 1;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return 1;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return 2;
    default:
        return -1;
    }
}

Transport* CreateOsTransport() { return new (std::nothrow) Win32Transport(); }

int CheckOsPort(const char* name) {
    char path[MAX_PATH];
    if (name == nullptr || !Win32DevicePath(name, path, sizeof path)) return 1;
    // Only looks: the state is read, never set.
    HANDLE h = OpenPort(path);
    if (h == INVALID_HANDLE_VALUE) return CheckAnswerForWin32(static_cast<unsigned long>(LastWin32Error()), false);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    bool serial = GetCommState(h, &dcb) != FALSE;
    CloseHandle(h);
    return CheckAnswerForWin32(0, serial);
}

Win32Transport::Win32Transport()
    : m_handle(INVALID_HANDLE_VALUE),
      m_kind(kWinLineUsb),
      m_baud(kDefaultBaud),
      m_gapMs(IdleGapMs(kWinLineUsb, kDefaultBaud)),
      m_timeoutsKnown(false),
      m_appliedGapMs(0),
      m_appliedLimitMs(0),
      m_pendingError(0),
      m_lastError(0) {}

Win32Transport::~Win32Transport() { Close(); }

long Win32Transport::Fail(long err) {
    m_lastError.store(err, std::memory_order_relaxed);
    return err;
}

long Win32Transport::Open(const char* name) {
    if (m_handle != INVALID_HANDLE_VALUE) return Fail(ERROR_BUSY);
    char path[MAX_PATH];
    if (name == nullptr || !Win32DevicePath(name, path, sizeof path)) return Fail(ERROR_FILE_NOT_FOUND);
    HANDLE h = OpenPort(path);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastWin32Error());

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        long err = LastWin32Error();
        CloseHandle(h);
        return Fail(err);
    }
    m_handle = h;
    m_kind = FindLineKind(name);
    m_baud = dcb.BaudRate > 0 && dcb.BaudRate <= 0x7fffffffUL ? static_cast<int>(dcb.BaudRate) : kDefaultBaud;
    m_gapMs = IdleGapMs(m_kind, m_baud);
    m_timeoutsKnown = false;
    m_pendingError = 0;
    // The timeouts a previous user left could limit writes; the first write
    // comes before the first read.
    long err = UseReadTimeouts(kFirstLimitMs);
    if (err != 0) {
        Close();
        return Fail(err);
    }
    return 0;
}

long Win32Transport::Setup(int baud) {
    if (m_handle == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    if (baud <= 0) return Fail(ERROR_INVALID_PARAMETER);

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(m_handle, &dcb)) return Fail(LastWin32Error());
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // With fAbortOnError a line error would fail every later read and write
    // until ClearCommError; the protocol above recovers from a garbled
    // answer by itself.
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(m_handle, &dcb)) return Fail(LastWin32Error());

    // A driver may round a rate it cannot make: only the read-back says what
    // the line does now.
    DCB now;
    std::memset(&now, 0, sizeof now);
    now.DCBlength = sizeof now;
    if (!GetCommState(m_handle, &now)) return Fail(LastWin32Error());
    if (now.BaudRate != static_cast<DWORD>(baud) || now.ByteSize != 8 || now.Parity != NOPARITY ||
        now.StopBits != ONESTOPBIT || now.fOutxCtsFlow || now.fOutxDsrFlow || now.fOutX || now.fInX ||
        now.fRtsControl == RTS_CONTROL_HANDSHAKE)
        return Fail(ERROR_INVALID_PARAMETER);
    m_baud = baud;
    m_gapMs = IdleGapMs(m_kind, m_baud);
    return 0;
}

long Win32Transport::Purge() {
    if (m_handle == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    if (!PurgeComm(m_handle, kPurgeAll)) return Fail(LastWin32Error());
    return 0;
}

long Win32Transport::Write(const void* data, unsigned int len) {
    if (m_handle == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    if (len == 0) return 0;
    if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // The write timeouts are zero (see UseReadTimeouts), so WriteFile waits
    // until the driver took everything; the loop is for a driver that
    // reports a short count all the same.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    DWORD left = len;
    while (left > 0) {
        DWORD n = 0;
        if (!WriteFile(m_handle, p, left, &n, nullptr)) return Fail(LastWin32Error());
        if (n == 0) return Fail(ERROR_WRITE_FAULT);
        p += n;
        left -= n;
    }
    return 0;
}

long Win32Transport::UseReadTimeouts(unsigned long limitMs) {
    // {gap, 0, 0} would wait for the first byte without a limit: a limit of
    // 0 still waits 1 ms for what is under way.
    if (limitMs == 0) limitMs = 1;
    // MAXDWORD has a meaning of its own in each field; Wine keeps the values
    // in an int.
    if (limitMs >= MAXDWORD) limitMs = MAXDWORD - 1;
    if (m_timeoutsKnown && m_appliedGapMs == m_gapMs && m_appliedLimitMs == limitMs) return 0;
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = m_gapMs;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = limitMs;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(m_handle, &t)) {
        m_timeoutsKnown = false;
        return LastWin32Error();
    }
    m_timeoutsKnown = true;
    m_appliedGapMs = m_gapMs;
    m_appliedLimitMs = limitMs;
    return 0;
}

long Win32Transport::Read(void* buf, unsigned int cap, unsigned long* got, unsigned long timeoutMs) {
    unsigned long unused = 0;
    if (got == nullptr) got = &unused;
    *got = 0;
    if (m_handle == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    if (cap == 0) return 0;
    if (buf == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (m_pendingError != 0) {
        long err = m_pendingError;
        m_pendingError = 0;
        return Fail(err);
    }
    long err = UseReadTimeouts(timeoutMs);
    if (err != 0) return Fail(err);

    DWORD n = 0;
    if (!ReadFile(m_handle, buf, cap, &n, nullptr)) {
        err = LastWin32Error();
        if (n == 0) return Fail(err);
        m_pendingError = err;
    } else if (n == 0) {
        // A timed-out read and a device that is gone look alike to ReadFile
        // under Wine; the line's status tells them apart.
        DWORD errors = 0;
        COMSTAT stat;
        if (!ClearCommError(m_handle, &errors, &stat)) return Fail(LastWin32Error());
    }
    *got = n;
    return 0;
}

long Win32Transport::Close() {
    if (m_handle == INVALID_HANDLE_VALUE) return 0;
    BOOL ok = CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
    m_timeoutsKnown = false;
    m_pendingError = 0;
    if (!ok) return Fail(LastWin32Error());
    return 0;
}

}  // namespace qxport
