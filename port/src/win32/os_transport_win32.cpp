// The Win32 serial transport: a COM port on an overlapped handle, read under
// the read rule. ClearCommError tells the bytes waiting, which a ReadFile of
// that many takes at once; when none are, a one-byte ReadFile waits for the
// first to come. The driver's read time-outs are {0, 0, 0} ("none": a read
// completes when its bytes are in), and every wait is timed here: the read's
// event and the abort event are waited for together for the time the read
// rule gives, and a read still pending then is cancelled (CancelIoEx) and
// waited for (GetOverlappedResult), keeping what it took. Windows and Wine
// agree on that; they disagree on the time-outs that would do it in the
// driver (Wine 8 fails an overlapped {0, 0, T} read that timed out with 1460
// where Windows completes it with 0 bytes, never completes one with
// {MAXDWORD, 0, 0} on a silent line, and treats a MAXDWORD interval as
// none), and Wine does not have a WaitCommEvent(EV_RXCHAR) on a
// pseudo-terminal. Writes wait the same way, bounded by WriteBoundMs.
#include "os_transport_win32.h"

#include <windows.h>

#include "QxSerial.h"
#include "qxplatform/platform.h"
#include "read_rule.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

namespace qxport {

namespace {

const int kDefaultBaud = 9600;
const unsigned long kDefaultUsbLatencyMs = 16;  // the latency timer USB adapters ship with
const unsigned long kWriteConstantMs = 2000;    // a write may take this long beyond its bytes' time
const DWORD kPurgeAll = PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR;

// GetLastError after a failed call; never 0, which would read as success.
long LastWin32Error() {
    DWORD err = GetLastError();
    return err != 0 ? static_cast<long>(err) : static_cast<long>(ERROR_GEN_FAILURE);
}

// The events of the line watch (WaitHangUp): rare on a working line, so that
// the wait stays pending, and failed by a driver whose device goes.
const DWORD kWatchMask = EV_ERR | EV_RLSD | EV_DSR;
// A read of bytes ClearCommError said are waiting completes at once; this
// only bounds a driver that would not.
const DWORD kQueuedReadMs = 100;

HANDLE OpenPort(const char* path, DWORD flags) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// How an overlapped operation ended (see Finish).
enum class Ended { kDone, kTimedOut, kAborted };

// Ends the overlapped operation that ReadFile or WriteFile began on ov
// (started: what the call returned): waits at most waitMs for it, and for
// abort too when it is not null. What is still pending then is cancelled
// and waited for, so nothing is left pending on return. *n: the bytes it
// moved, also when it was cancelled. 0, or the operation's error; a cancel
// of its own is no error (*how tells it).
long Finish(HANDLE h, OVERLAPPED* ov, BOOL started, DWORD waitMs, HANDLE abort, DWORD* n, Ended* how) {
    *n = 0;
    *how = Ended::kDone;
    if (!started) {
        const DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) return err != 0 ? static_cast<long>(err) : static_cast<long>(ERROR_GEN_FAILURE);
        HANDLE events[2] = {ov->hEvent, abort};
        const DWORD w = WaitForMultipleObjects(abort != nullptr ? 2 : 1, events, FALSE, waitMs);
        if (w != WAIT_OBJECT_0) {
            *how = w == WAIT_OBJECT_0 + 1 ? Ended::kAborted : Ended::kTimedOut;
            // Fails with ERROR_NOT_FOUND when the operation has just ended:
            // the wait below then gives its result.
            CancelIoEx(h, ov);
        }
    }
    if (GetOverlappedResult(h, ov, n, TRUE)) return 0;
    const long err = LastWin32Error();
    return err == ERROR_OPERATION_ABORTED && *how != Ended::kDone ? 0 : err;
}

// A failed read's or write's error as the port reports it: Wine's ReadFile
// fails with ERROR_BROKEN_PIPE once the pseudo-terminal's far side has
// closed, where its ClearCommError and WriteFile say ERROR_NOT_READY; both
// are the device gone.
long GoneError(long err) { return err == ERROR_BROKEN_PIPE ? static_cast<long>(kErrIo) : err; }

// The wait for a Receive step in whole ms, rounded up; never INFINITE.
DWORD WaitMs(long long waitNs) {
    if (waitNs <= 0) return 0;
    const long long ms = (waitNs + 999999) / 1000000;
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// "COM" and a port number from 1 to 999999999 without leading zeros, any
// letter case: the names Windows gives serial ports (the COM name arbiter
// hands out numbers past 256 where that many ports were installed).
bool IsComName(const char* name) {
    if (std::strlen(name) < 4) return false;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
    const char* digits = name + 3;
    if (digits[0] == '0') return false;
    for (const char* p = digits; *p != '\0'; ++p)
        if (*p < '0' || *p > '9' || p - digits >= 9) return false;
    return true;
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

// Whether the instance (a subkey of dev) names the port dos in its "Device
// Parameters" (value PortName).
bool InstanceNamesPort(HKEY dev, const char* instance, const char* dos) {
    char sub[320];
    std::snprintf(sub, sizeof sub, "%s\\Device Parameters", instance);
    HKEY params;
    if (RegOpenKeyExA(dev, sub, 0, KEY_QUERY_VALUE, &params) != ERROR_SUCCESS) return false;
    char port[64];
    DWORD type = 0, size = sizeof port - 1;
    bool named = false;
    if (RegQueryValueExA(params, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        port[size < sizeof port ? size : sizeof port - 1] = '\0';
        named = _stricmp(port, dos) == 0;
    }
    RegCloseKey(params);
    return named;
}

// The instance id of the machine's serial device (a UART that ACPI
// enumerates: HKLM\SYSTEM\CurrentControlSet\Enum\ACPI\PNP0500 or PNP0501,
// value PortName of each instance's "Device Parameters") whose port is dos;
// false where none is.
bool MachineUartInstance(const char* dos, char* out, size_t cap) {
    const char* const kUartIds[] = {"PNP0501", "PNP0500"};
    bool found = false;
    for (const char* id : kUartIds) {
        char path[128];
        std::snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Enum\\ACPI\\%s", id);
        HKEY dev;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ENUMERATE_SUB_KEYS, &dev) != ERROR_SUCCESS) continue;
        char instance[256];
        for (DWORD j = 0; !found; ++j) {
            DWORD ilen = sizeof instance;
            if (RegEnumKeyExA(dev, j, instance, &ilen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            if (InstanceNamesPort(dev, instance, dos)) {
                std::snprintf(out, cap, "ACPI\\%s\\%s", id, instance);
                found = true;
            }
        }
        RegCloseKey(dev);
        if (found) break;
    }
    return found;
}

// The instance id ("USB\VID_...\...") of a device under the enumerator
// HKLM\SYSTEM\CurrentControlSet\Enum\<bus> whose "Device Parameters" name
// the port dos (value PortName); false where none does.
bool BusInstanceForPort(const char* bus, const char* dos, char* out, size_t cap) {
    char path[96];
    std::snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Enum\\%s", bus);
    HKEY root;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ENUMERATE_SUB_KEYS, &root) != ERROR_SUCCESS) return false;
    bool found = false;
    char device[256];
    for (DWORD i = 0; !found; ++i) {
        DWORD len = sizeof device;
        if (RegEnumKeyExA(root, i, device, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY dev;
        if (RegOpenKeyExA(root, device, 0, KEY_ENUMERATE_SUB_KEYS, &dev) != ERROR_SUCCESS) continue;
        char instance[256];
        for (DWORD j = 0; !found; ++j) {
            DWORD ilen = sizeof instance;
            if (RegEnumKeyExA(dev, j, instance, &ilen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            if (InstanceNamesPort(dev, instance, dos)) {
                std::snprintf(out, cap, "%s\\%s\\%s", bus, device, instance);
                found = true;
            }
        }
        RegCloseKey(dev);
    }
    RegCloseKey(root);
    return found;
}

// The line kind of the port name, and in instance the id of the device
// found behind it (empty where none is).
Win32LineKind FindLineKind(const char* name, char* instance, size_t cap) {
    char dos[64];
    instance[0] = '\0';
    if (!DosDeviceName(name, dos, sizeof dos)) return kWinLineUsb;
    char target[512];
    if (WineUnixDevice(dos, target, sizeof target)) return LineKindForUnixDevice(target);
    // USB drivers name their devices \Device\SerialN too: only the device
    // behind the port tells what it is. A port no known device names (a
    // virtual port, a dosdevices link under Wine) settles as a UART: the
    // adapter's 16 ms would be paid by every answer without a named ending.
    if (MachineUartInstance(dos, instance, cap) || BusInstanceForPort("FTDIBUS", dos, instance, cap) ||
        BusInstanceForPort("USB", dos, instance, cap))
        return LineKindForInstance(instance);
    instance[0] = '\0';
    return LineKindForInstance(nullptr);
}

// The FTDI driver's latency timer for the device instance, from its
// "Device Parameters" (value LatencyTimer; the driver holds bytes back
// 16 ms where there is none); 0 for a device of another driver.
unsigned long FtdiLatencyMs(const char* instance) {
    if (_strnicmp(instance, "FTDIBUS\\", 8) != 0) return 0;
    char path[600];
    std::snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Enum\\%s\\Device Parameters", instance);
    HKEY params;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &params) != ERROR_SUCCESS)
        return kDefaultUsbLatencyMs;
    DWORD ms = 0, type = 0, size = sizeof ms;
    const bool read = RegQueryValueExA(params, "LatencyTimer", nullptr, &type, reinterpret_cast<BYTE*>(&ms), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_DWORD && ms > 0;
    RegCloseKey(params);
    return read ? ms : kDefaultUsbLatencyMs;
}

// Tells, on the trace, what an FTDI adapter's latency timer above 1 ms
// costs and how to lower it: a program cannot change it (the driver reads
// it when the device starts), and an answer can wait that long for the
// adapter's last bytes.
void TraceLatencyTimer(const char* name, unsigned long ms) {
    if (ms <= 1) return;
    char line[400];
    std::snprintf(line, sizeof line,
                  "[QxSerial] %s: the FTDI adapter's latency timer is %lu ms: it holds what the camera sends up "
                  "to %lu ms, which each answer can cost; set Latency Timer (msec) to 1 in the Device Manager, "
                  "the port's Properties, Port Settings, Advanced\r\n",
                  name, ms, ms);
    qx::WriteDebugOutput(line);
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

Win32LineKind LineKindForInstance(const char* instanceId) {
    if (instanceId == nullptr || instanceId[0] == '\0') return kWinLineUnknown;
    const char* const kUarts[] = {"ACPI\\PNP0500\\", "ACPI\\PNP0501\\"};
    for (const char* prefix : kUarts)
        if (_strnicmp(instanceId, prefix, std::strlen(prefix)) == 0 && instanceId[std::strlen(prefix)] != '\0')
            return kWinLineLocal;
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
    case kWinLineUnknown:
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

unsigned long WriteBoundMs(size_t bytes, int baud) {
    if (baud <= 0) baud = kDefaultBaud;
    // Twice the bytes' 10 bits on the wire, plus 2 s.
    const unsigned long long wireMs2 = (2ULL * 10ULL * 1000ULL * bytes + static_cast<unsigned>(baud) - 1) / baud;
    const unsigned long long ms = wireMs2 + kWriteConstantMs;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<unsigned long>(ms);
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
    HANDLE h = OpenPort(path, 0);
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
      m_ioEvent(nullptr),
      m_abortEvent(nullptr),
      m_wakeEvent(nullptr),
      m_watchEvent(nullptr),
      m_aborted(false),
      m_watchCommEvents(false),
      m_kind(kWinLineUsb),
      m_baud(kDefaultBaud),
      m_usbLatencyMs(0),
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
    HANDLE h = OpenPort(path, FILE_FLAG_OVERLAPPED);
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
    m_ioEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_abortEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_watchEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_ioEvent == nullptr || m_abortEvent == nullptr || m_wakeEvent == nullptr || m_watchEvent == nullptr) {
        long err = LastWin32Error();
        Close();
        return Fail(err);
    }
    m_aborted = false;
    // A driver without the mask's events only loses the watch's quick
    // notice; ClearCommError still tells a device that has gone.
    m_watchCommEvents = SetCommMask(h, kWatchMask) != FALSE;
    char instance[512];
    m_kind = FindLineKind(name, instance, sizeof instance);
    m_usbLatencyMs = m_kind == kWinLineUsb ? FtdiLatencyMs(instance) : 0;
    TraceLatencyTimer(name, m_usbLatencyMs);
    m_baud = dcb.BaudRate > 0 && dcb.BaudRate <= 0x7fffffffUL ? static_cast<int>(dcb.BaudRate) : kDefaultBaud;
    UpdateTiming();
    m_pendingError = 0;
    m_watch.Reset();
    // The time-outs a previous user left could make reads return early or
    // end writes before their bound.
    long err = UseTimeouts();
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
    // The driver's write time-outs follow the rate.
    long err = UseTimeouts();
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
    // A driver that took less than everything within the bound has a device
    // that stopped taking bytes, and the write fails rather than wait again.
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = m_ioEvent;
    ResetEvent(m_ioEvent);
    const BOOL started = WriteFile(m_handle, data, len, nullptr, &ov);
    DWORD n = 0;
    Ended how;
    const long err = Finish(m_handle, &ov, started, WriteBoundMs(len, m_baud), nullptr, &n, &how);
    if (err != 0) return Fail(GoneError(err));
    if (n != len) return Fail(kErrIo);
    return 0;
}

long Win32Transport::UseTimeouts() {
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = WriteTimeoutMultiplierMs(m_baud);
    t.WriteTotalTimeoutConstant = kWriteConstantMs;
    return SetCommTimeouts(m_handle, &t) ? 0 : LastWin32Error();
}

bool Win32Transport::LineGone() {
    DWORD errors = 0;
    COMSTAT stat;
    return ClearCommError(m_handle, &errors, &stat) == FALSE;
}

long Win32Transport::Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) {
    *count = 0;
    if (m_aborted.load()) return kErrCancelled;
    // A device that is gone shows here under Wine also between reads.
    DWORD errors = 0;
    COMSTAT stat;
    if (!ClearCommError(m_handle, &errors, &stat)) return LastWin32Error();
    DWORD want = 0;
    DWORD waitMs = 0;
    if (stat.cbInQue > 0) {
        // Bytes waiting: a read of that many completes at once.
        want = stat.cbInQue < cap ? stat.cbInQue : static_cast<DWORD>(cap);
        waitMs = WaitMs(waitNs) > kQueuedReadMs ? WaitMs(waitNs) : kQueuedReadMs;
    } else {
        if (waitNs <= 0) return 0;
        want = 1;
        waitMs = WaitMs(waitNs);
    }
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = m_ioEvent;
    ResetEvent(m_ioEvent);
    const BOOL started = ReadFile(m_handle, buf, want, nullptr, &ov);
    DWORD n = 0;
    Ended how;
    const long err = Finish(m_handle, &ov, started, waitMs, m_abortEvent, &n, &how);
    if (how == Ended::kAborted) return kErrCancelled;
    if (err != 0) return GoneError(err);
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
        long long NowNs() override { return qx::GetTimeNs(); }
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
    if (m_handle == INVALID_HANDLE_VALUE) {
        CloseEvents();
        return 0;
    }
    BOOL ok = CloseHandle(m_handle);
    long err = ok ? 0 : LastWin32Error();
    m_handle = INVALID_HANDLE_VALUE;
    m_pendingError = 0;
    CloseEvents();
    if (!ok) return Fail(err);
    return 0;
}

void Win32Transport::CloseEvents() {
    void** events[] = {&m_ioEvent, &m_abortEvent, &m_wakeEvent, &m_watchEvent};
    for (void** e : events) {
        if (*e != nullptr) CloseHandle(*e);
        *e = nullptr;
    }
}

// The line watch of a second thread; see the header for what ends it.
long Win32Transport::WaitHangUp(unsigned long timeoutMs) {
    if (m_handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    const long long deadline = qx::GetTimeNs() + static_cast<long long>(timeoutMs) * 1000000LL;
    OVERLAPPED ov;
    DWORD events = 0;
    bool armed = false;  // the comm-event wait is pending on ov
    long result = 0;
    for (;;) {
        if (!armed && m_watchCommEvents) {
            std::memset(&ov, 0, sizeof ov);
            ov.hEvent = m_watchEvent;
            ResetEvent(m_watchEvent);
            if (WaitCommEvent(m_handle, &events, &ov)) {
                // An event at once: only what the device does now says more.
            } else if (GetLastError() == ERROR_IO_PENDING) {
                armed = true;
            } else if (!LineGone()) {
                // Refused on a line that is there (Wine: 50 for the modem
                // lines of a pseudo-terminal): ClearCommError alone watches.
                m_watchCommEvents = false;
            }
        }
        if (LineGone()) {
            result = kErrIo;
            break;
        }
        const long long left = deadline - qx::GetTimeNs();
        if (left <= 0) break;
        const DWORD leftMs = WaitMs(left);
        HANDLE waits[3] = {m_wakeEvent, m_abortEvent, m_watchEvent};
        const DWORD w =
            WaitForMultipleObjects(armed ? 3 : 2, waits, FALSE, leftMs < kHangUpLookMs ? leftMs : kHangUpLookMs);
        if (w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1) break;  // woken, or Reads aborted
        if (w == WAIT_FAILED) {
            // Events that cannot be waited for: the caller watches without.
            result = kErrNotSupported;
            break;
        }
        if (w == WAIT_OBJECT_0 + 2) {
            armed = false;
            DWORD n = 0;
            // An event (a modem line changed, a line error) is no hang-up:
            // the wait is begun again. A failed wait on a line that is still
            // there (Wine ends EV_ERR at once with 995) leaves ClearCommError
            // alone to watch.
            if (!GetOverlappedResult(m_handle, &ov, &n, FALSE) && !LineGone()) m_watchCommEvents = false;
        }
    }
    if (armed) {
        DWORD n = 0;
        CancelIoEx(m_handle, &ov);
        GetOverlappedResult(m_handle, &ov, &n, TRUE);
    }
    return result;
}

void Win32Transport::WakeHangUpWait() {
    if (m_wakeEvent != nullptr) SetEvent(m_wakeEvent);
}

void Win32Transport::AbortReads() {
    if (m_abortEvent == nullptr) return;
    m_aborted = true;
    SetEvent(m_abortEvent);
}

}  // namespace qxport
