// The Win32 serial transport: a COM port on a non-overlapped handle, read
// under the read rule. ClearCommError tells the bytes waiting, which
// ReadFile takes without waiting; when none are, a one-byte ReadFile with
// COMMTIMEOUTS {0, 0, wait} waits for the first to come. That setting
// behaves alike on Windows and on Wine, where MAXDWORD intervals and
// overlapped reads do not. Writes are bounded through the write time-outs.
#include "os_transport_win32.h"

#include <windows.h>

#include "../read_rule.h"
#include "QxSerial.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

namespace qxport {

namespace {

const int kDefaultBaud = 9600;
const unsigned long kDefaultUsbLatencyMs = 16;  // the latency timer USB adapters ship with
const unsigned long kFirstLimitMs = 800;        // the protocol's read limit: its first wait changes nothing
const unsigned long kWriteConstantMs = 2000;    // a write may take this long beyond its bytes' time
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

// The FTDI driver's latency timer for the port, from its device parameters
// in the registry (the key "Device Parameters" of each device instance under
// HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS, values PortName and
// LatencyTimer); 0 where there is none (another driver, Wine).
unsigned long FtdiLatencyMs(const char* dos) {
    HKEY bus;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS", 0, KEY_ENUMERATE_SUB_KEYS,
                      &bus) != ERROR_SUCCESS)
        return 0;
    unsigned long found = 0;
    char device[256];
    for (DWORD i = 0; found == 0; ++i) {
        DWORD len = sizeof device;
        if (RegEnumKeyExA(bus, i, device, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY dev;
        if (RegOpenKeyExA(bus, device, 0, KEY_ENUMERATE_SUB_KEYS, &dev) != ERROR_SUCCESS) continue;
        char instance[256];
        for (DWORD j = 0; found == 0; ++j) {
            DWORD ilen = sizeof instance;
            if (RegEnumKeyExA(dev, j, instance, &ilen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            char sub[320];
            std::snprintf(sub, sizeof sub, "%s\\Device Parameters", instance);
            HKEY params;
            if (RegOpenKeyExA(dev, sub, 0, KEY_QUERY_VALUE, &params) != ERROR_SUCCESS) continue;
            char portName[64];
            DWORD type = 0, size = sizeof portName - 1;
            if (RegQueryValueExA(params, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(portName), &size) ==
                    ERROR_SUCCESS &&
                type == REG_SZ) {
                portName[size < sizeof portName ? size : sizeof portName - 1] = '\0';
                if (lstrcmpiA(portName, dos) == 0) {
                    DWORD ms = 0;
                    size = sizeof ms;
                    if (RegQueryValueExA(params, "LatencyTimer", nullptr, &type, reinterpret_cast<BYTE*>(&ms), &size) ==
                            ERROR_SUCCESS &&
                        type == REG_DWORD && ms > 0)
                        found = ms;
                }
            }
            RegCloseKey(params);
        }
        RegCloseKey(dev);
    }
    RegCloseKey(bus);
    return found;
}

unsigned long PortLatencyMs(const char* name) {
    char dos[64];
    return DosDeviceName(name, dos, sizeof dos) ? FtdiLatencyMs(dos) : 0;
}

// Waits below a second are asked for in steps, so that the time-outs change
// now and then rather than at every wait; a wait may end early, and the
// read rule then waits again.
unsigned long WaitStepMs(long long waitNs) {
    static const unsigned long kSteps[] = {1, 2, 5, 10, 20, 50, 100, 200, 500};
    unsigned long ms = static_cast<unsigned long>((waitNs + 999999) / 1000000);
    if (ms >= 1000) return ms > MAXDWORD - 1 ? MAXDWORD - 1 : ms;
    unsigned long step = 1;
    for (unsigned long s : kSteps)
        if (s <= ms) step = s;
    return step;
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

long long Win32SettleNs(Win32LineKind kind, int baud, unsigned long usbLatencyMs) {
    const long long twoChars = TwoCharacterTimesNs(baud);
    switch (kind) {
    case kWinLinePty:
        return 0;
    case kWinLineLocal:
        return twoChars;
    case kWinLineUsb:
        return static_cast<long long>(usbLatencyMs > 0 ? usbLatencyMs : kDefaultUsbLatencyMs) * 1000000LL + twoChars;
    }
    return twoChars;
}

unsigned long WriteTimeoutMultiplierMs(int baud) {
    if (baud <= 0) baud = kDefaultBaud;
    // Twice a byte's 10 bits on the wire, in whole ms, at least 1.
    const unsigned long rate = static_cast<unsigned long>(baud);
    return (2UL * 10UL * 1000UL + rate - 1) / rate;
}

int CheckAnswerForWin32(unsigned long openError, bool serialPort) {
    switch (openError) {
    case 0:
        return serialPort ? CQxSerial::EPortAvailable : CQxSerial::EPortNotAvailable;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return CQxSerial::EPortNotAvailable;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return CQxSerial::EPortInUse;
    default:
        return CQxSerial::EPortUnknownError;
    }
}

Transport* CreateOsTransport() { return new (std::nothrow) Win32Transport(); }

int CheckOsPort(const char* name) {
    char path[MAX_PATH];
    if (name == nullptr || !Win32DevicePath(name, path, sizeof path)) return CQxSerial::EPortNotAvailable;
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
      m_usbLatencyMs(0),
      m_timeoutsKnown(false),
      m_appliedWaitMs(0),
      m_appliedWriteMultiplierMs(0),
      m_pendingError(0),
      m_lastError(0) {
    UpdateTiming();
}

Win32Transport::~Win32Transport() { Close(); }

long Win32Transport::Fail(long err) {
    m_lastError.store(err, std::memory_order_relaxed);
    return err;
}

void Win32Transport::UpdateTiming() { m_timing.settleNs = Win32SettleNs(m_kind, m_baud, m_usbLatencyMs); }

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
    m_usbLatencyMs = m_kind == kWinLineUsb ? PortLatencyMs(name) : 0;
    m_baud = dcb.BaudRate > 0 && dcb.BaudRate <= 0x7fffffffUL ? static_cast<int>(dcb.BaudRate) : kDefaultBaud;
    UpdateTiming();
    m_timeoutsKnown = false;
    m_pendingError = 0;
    m_watch.Reset();
    // The timeouts a previous user left could leave writes unbounded; the
    // first write comes before the first read.
    long err = UseTimeouts(kFirstLimitMs);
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
    UpdateTiming();
    // The write bound follows the rate.
    long err = UseTimeouts(m_timeoutsKnown ? m_appliedWaitMs : kFirstLimitMs);
    if (err != 0) return Fail(err);
    return 0;
}

long Win32Transport::Purge() {
    if (m_handle == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    m_watch.Reset();
    if (!PurgeComm(m_handle, kPurgeAll)) return Fail(LastWin32Error());
    return 0;
}

long Win32Transport::Write(const void* data, unsigned int len) {
    if (m_handle == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
    if (len == 0) return 0;
    if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // A command written starts a new exchange for the read rule.
    m_watch.Begin(data, len);
    // The write time-outs (see UseTimeouts) bound the whole write: a driver
    // that took less than everything by then has a device that stopped
    // taking bytes, and the write fails rather than wait again.
    DWORD n = 0;
    if (!WriteFile(m_handle, data, len, &n, nullptr)) return Fail(LastWin32Error());
    if (n != len) return Fail(kErrIo);
    return 0;
}

long Win32Transport::UseTimeouts(unsigned long waitMs) {
    // {0, 0, 0} would wait for the first byte without a limit.
    if (waitMs == 0) waitMs = 1;
    // MAXDWORD has a meaning of its own in each field; Wine keeps the values
    // in an int.
    if (waitMs >= MAXDWORD) waitMs = MAXDWORD - 1;
    const unsigned long multiplier = WriteTimeoutMultiplierMs(m_baud);
    if (m_timeoutsKnown && m_appliedWaitMs == waitMs && m_appliedWriteMultiplierMs == multiplier) return 0;
    COMMTIMEOUTS t;
    // Reads ask for the bytes waiting or for one byte: the total time-out
    // alone bounds the wait for the first.
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = waitMs;
    t.WriteTotalTimeoutMultiplier = multiplier;
    t.WriteTotalTimeoutConstant = kWriteConstantMs;
    if (!SetCommTimeouts(m_handle, &t)) {
        m_timeoutsKnown = false;
        return LastWin32Error();
    }
    m_timeoutsKnown = true;
    m_appliedWaitMs = waitMs;
    m_appliedWriteMultiplierMs = multiplier;
    return 0;
}

long Win32Transport::Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) {
    *count = 0;
    // A device that is gone shows here under Wine, whose ReadFile on a
    // closed pseudo-terminal only times out.
    DWORD errors = 0;
    COMSTAT stat;
    if (!ClearCommError(m_handle, &errors, &stat)) return LastWin32Error();
    DWORD want = 0;
    if (stat.cbInQue > 0) {
        // Bytes waiting: ReadFile takes them without waiting.
        want = stat.cbInQue < cap ? stat.cbInQue : static_cast<DWORD>(cap);
    } else {
        if (waitNs <= 0) return 0;
        long err = UseTimeouts(WaitStepMs(waitNs));
        if (err != 0) return err;
        want = 1;
    }
    DWORD n = 0;
    if (!ReadFile(m_handle, buf, want, &n, nullptr)) return LastWin32Error();
    *count = n;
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
    struct Source final : ByteSource {
        explicit Source(Win32Transport& t) : transport(t) {}
        long Receive(unsigned char* b, size_t c, long long waitNs, size_t* count) override {
            return transport.Receive(b, c, waitNs, count);
        }
        Win32Transport& transport;
    } source(*this);
    size_t have = 0;
    long err =
        ReadAnswer(source, m_watch, m_timing, static_cast<unsigned char*>(buf), cap, &have, timeoutMs, &m_pendingError);
    if (err != 0) return Fail(err);
    *got = static_cast<unsigned long>(have);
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
