// Successive listings of the COM ports, taken again whenever the system says
// a port's interface came or went (see device_watch_win32.h for the rules).
#include "win32/device_watch_win32.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <dbt.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <new>
#include <system_error>

namespace qxfind {

const char* ComPortActionName(ComPortAction action) {
    switch (action) {
    case ComPortAction::kArrived:
        return "arrived";
    case ComPortAction::kDeparted:
        return "departed";
    case ComPortAction::kLost:
        return "lost";
    }
    return "?";
}

const char* DeviceNotifierName(DeviceNotifier notifier) {
    switch (notifier) {
    case DeviceNotifier::kAuto:
        return "auto";
    case DeviceNotifier::kConfigManager:
        return "configuration manager";
    case DeviceNotifier::kWindowMessages:
        return "window messages";
    case DeviceNotifier::kNone:
        return "none";
    }
    return "?";
}

namespace {

// The interfaces a serial port driver registers its ports under: the
// COM-port interface (GUID_DEVINTERFACE_COMPORT, serial.sys, usbser.sys and
// most USB adapters' drivers), and the serial-enumerator interface
// (GUID_DEVINTERFACE_SERENUM_BUS_ENUMERATOR), which drivers that stack
// serenum on their ports, and many virtual port drivers, register instead.
const GUID kPortInterfaces[] = {
    {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}},
    {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}},
};
constexpr size_t kInterfaceCount = sizeof kPortInterfaces / sizeof kPortInterfaces[0];

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "COM" and a number from 1 to 999999999 without leading zeros, any case.
bool IsComName(const std::string& name) {
    if (name.size() < 4 || name.size() > 12 || Upper(name.substr(0, 3)) != "COM" || name[3] == '0') return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void AddRegistryPorts(std::vector<std::string>* names) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        char name[256];
        char data[256];
        DWORD nameSize = sizeof name, dataSize = sizeof data - 1, type = 0;
        const LONG rc =
            RegEnumValueA(key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize] = '\0';
        if (data[0] != '\0') names->push_back(Upper(data));
    }
    RegCloseKey(key);
}

template <typename T>
T WineFunction(const char* module, const char* name) {
    HMODULE handle = GetModuleHandleA(module);
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

void AddWineLinkedPorts(std::vector<std::string>* names) {
    const std::string folder = WineDosDevicesFolder();
    if (folder.empty()) return;
    using DosName = WCHAR*(CDECL*)(LPCSTR);
    auto toDos = WineFunction<DosName>("kernel32.dll", "wine_get_dos_file_name");
    if (toDos == nullptr) return;
    WCHAR* dos = toDos(folder.c_str());
    if (dos == nullptr) return;
    const std::wstring pattern = std::wstring(dos) + L"*";
    HeapFree(GetProcessHeap(), 0, dos);
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::string name;
        for (const WCHAR* c = entry.cFileName; *c != 0; ++c) name.push_back(*c < 128 ? static_cast<char>(*c) : '?');
        if (IsComName(name)) names->push_back(Upper(name));
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

// Upper case, sorted, each once: the form two listings are compared in.
std::vector<std::string> Normalized(std::vector<std::string> names) {
    for (std::string& name : names) name = Upper(std::move(name));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace

bool RunningUnderWine() { return WineFunction<FARPROC>("ntdll.dll", "wine_get_version") != nullptr; }

std::string WineDosDevicesFolder() {
    if (!RunningUnderWine()) return "";
    using UnixName = char*(CDECL*)(LPCWSTR);
    auto toUnix = WineFunction<UnixName>("kernel32.dll", "wine_get_unix_file_name");
    if (toUnix == nullptr) return "";
    // C:\ is <prefix>/dosdevices/c:/ (the link), or the folder it leads to.
    char* drive = toUnix(L"C:\\");
    if (drive == nullptr) return "";
    std::string folder = drive;
    HeapFree(GetProcessHeap(), 0, drive);
    size_t at = folder.rfind("/dosdevices/");
    if (at != std::string::npos) return folder.substr(0, at + std::strlen("/dosdevices/"));
    if ((at = folder.rfind("/drive_c/")) != std::string::npos) return folder.substr(0, at) + "/dosdevices/";
    return "";
}

std::vector<std::string> ListComPortNames() {
    std::vector<std::string> names;
    AddRegistryPorts(&names);
    AddWineLinkedPorts(&names);
    return Normalized(std::move(names));
}

// What a watch's thread and its stoppers share; the thread holds it too, so
// that it outlives a watch destroyed inside its own callback.
struct DeviceWatchState {
    HANDLE stopEvent = nullptr;    // manual reset: set once a stop is asked for
    HANDLE changeEvent = nullptr;  // auto reset: a notification, or Relist()
    std::atomic<bool> stopping{false};
    ComPortEventCallback callback;
    DeviceWatchOptions options;

    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;  // the thread has registered and listed, or failed to
    int startError = 0;
    DeviceNotifier notifier = DeviceNotifier::kNone;
    bool atInterval = false;
    bool finished = false;

    ~DeviceWatchState() {
        if (stopEvent != nullptr) CloseHandle(stopEvent);
        if (changeEvent != nullptr) CloseHandle(changeEvent);
    }
    void RequestStop() {
        stopping.store(true);
        SetEvent(stopEvent);
    }
    bool Deliver(const ComPortEvent& event) {
        if (stopping.load()) return false;
        callback(event);
        return !stopping.load();
    }
};

namespace {

// The state of the watch whose thread this is, if any.
thread_local DeviceWatchState* tCurrentWatch = nullptr;

// The configuration manager's functions, where cfgmgr32 has them.
using RegisterNotification = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
using UnregisterNotification = CONFIGRET(WINAPI*)(HCMNOTIFICATION);
using MapError = DWORD(WINAPI*)(CONFIGRET, DWORD);

// Called on a thread of the system's pool: it only wakes the watch's thread.
DWORD CALLBACK OnConfigNotification(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA,
                                    DWORD) {
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
        SetEvent(static_cast<HANDLE>(context));
    return ERROR_SUCCESS;
}

// Runs on the watch's thread, called from its wait: wakes the loop as the
// system's callback does.
LRESULT CALLBACK WatchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
        if (HANDLE change = reinterpret_cast<HANDLE>(GetWindowLongPtrW(window, GWLP_USERDATA))) SetEvent(change);
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

const wchar_t kWindowClass[] = L"QxSerialFindDeviceWatch";

// Held while the window class is registered and a window made, and while a
// window is destroyed and the class unregistered, so that one watch's
// unregistering never falls between another's two steps.
std::mutex& WindowClassMutex() {
    static std::mutex mutex;
    return mutex;
}

HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&WatchWindowProc), &module);
    return module;
}

// The registrations of one watch, made and ended on its thread.
class Notifications {
public:
    explicit Notifications(HANDLE change) : m_change(change) {}
    ~Notifications() { End(); }
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    // 0, or the Win32 error of the notifier asked for; kAuto falls back to
    // none without an error.
    DWORD Begin(DeviceNotifier wanted) {
        if (wanted == DeviceNotifier::kNone) return 0;
        if (wanted == DeviceNotifier::kAuto || wanted == DeviceNotifier::kConfigManager) {
            const DWORD error = BeginConfigManager();
            if (error == 0 || wanted == DeviceNotifier::kConfigManager) return error;
        }
        const DWORD error = BeginWindow();
        return wanted == DeviceNotifier::kAuto ? 0 : error;
    }
    void End() {
        for (HCMNOTIFICATION& h : m_config) {
            if (h != nullptr) m_unregister(h);
            h = nullptr;
        }
        for (HDEVNOTIFY& h : m_device) {
            if (h != nullptr) UnregisterDeviceNotification(h);
            h = nullptr;
        }
        if (m_window != nullptr) {
            std::lock_guard<std::mutex> lock(WindowClassMutex());
            DestroyWindow(m_window);
            m_window = nullptr;
            // Refused while another watch's window is of the class; the last
            // one out unregisters it, so that a DLL unloaded and loaded again
            // registers its own procedure anew.
            UnregisterClassW(kWindowClass, ThisModule());
        }
        if (m_cfgmgr != nullptr) FreeLibrary(m_cfgmgr);
        m_cfgmgr = nullptr;
        m_kind = DeviceNotifier::kNone;
    }
    DeviceNotifier Kind() const { return m_kind; }
    HWND Window() const { return m_window; }

private:
    DWORD BeginConfigManager() {
        m_cfgmgr = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        // A Windows 7 without KB2533623 knows no LOAD_LIBRARY_SEARCH_SYSTEM32.
        if (m_cfgmgr == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) m_cfgmgr = LoadLibraryW(L"cfgmgr32.dll");
        if (m_cfgmgr == nullptr) return GetLastError();
        auto reg = reinterpret_cast<RegisterNotification>(
            reinterpret_cast<void*>(GetProcAddress(m_cfgmgr, "CM_Register_Notification")));
        m_unregister = reinterpret_cast<UnregisterNotification>(
            reinterpret_cast<void*>(GetProcAddress(m_cfgmgr, "CM_Unregister_Notification")));
        auto map = reinterpret_cast<MapError>(reinterpret_cast<void*>(GetProcAddress(m_cfgmgr, "CM_MapCrToWin32Err")));
        if (reg == nullptr || m_unregister == nullptr) {
            End();
            return ERROR_PROC_NOT_FOUND;
        }
        for (size_t i = 0; i < kInterfaceCount; ++i) {
            CM_NOTIFY_FILTER filter;
            std::memset(&filter, 0, sizeof filter);
            filter.cbSize = sizeof filter;
            filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
            filter.u.DeviceInterface.ClassGuid = kPortInterfaces[i];
            const CONFIGRET cr = reg(&filter, m_change, OnConfigNotification, &m_config[i]);
            if (cr != CR_SUCCESS) {
                m_config[i] = nullptr;
                End();
                return map != nullptr ? map(cr, ERROR_GEN_FAILURE) : ERROR_GEN_FAILURE;
            }
        }
        m_kind = DeviceNotifier::kConfigManager;
        return 0;
    }

    DWORD BeginWindow() {
        const HINSTANCE module = ThisModule();
        {
            std::lock_guard<std::mutex> lock(WindowClassMutex());
            WNDCLASSEXW windowClass;
            std::memset(&windowClass, 0, sizeof windowClass);
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = WatchWindowProc;
            windowClass.hInstance = module;
            windowClass.lpszClassName = kWindowClass;
            if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
                return GetLastError();
            m_window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
            if (m_window == nullptr) return GetLastError();
        }
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(m_change));
        for (size_t i = 0; i < kInterfaceCount; ++i) {
            DEV_BROADCAST_DEVICEINTERFACE_W filter;
            std::memset(&filter, 0, sizeof filter);
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = kPortInterfaces[i];
            m_device[i] = RegisterDeviceNotificationW(m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (m_device[i] == nullptr) {
                const DWORD error = GetLastError();
                End();
                return error != 0 ? error : ERROR_GEN_FAILURE;
            }
        }
        m_kind = DeviceNotifier::kWindowMessages;
        return 0;
    }

    HANDLE m_change;
    DeviceNotifier m_kind = DeviceNotifier::kNone;
    HMODULE m_cfgmgr = nullptr;
    UnregisterNotification m_unregister = nullptr;
    HCMNOTIFICATION m_config[kInterfaceCount] = {};
    HWND m_window = nullptr;
    HDEVNOTIFY m_device[kInterfaceCount] = {};
};

// Departures, then arrivals, of now against before; false once the watch is
// stopping.
bool Report(const std::vector<std::string>& before, const std::vector<std::string>& now, uint64_t* seqnum,
            DeviceWatchState& state) {
    std::vector<std::string> gone, came;
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(gone));
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(came));
    for (const auto& [action, names] :
         {std::make_pair(ComPortAction::kDeparted, &gone), std::make_pair(ComPortAction::kArrived, &came)}) {
        for (const std::string& name : *names) {
            ComPortEvent event;
            event.action = action;
            event.name = name;
            event.seqnum = ++*seqnum;
            if (!state.Deliver(event)) return false;
        }
    }
    return true;
}

constexpr ULONGLONG kNever = ~0ULL;

// The watch's loop: wait for a stop, a notification, a message for the
// window, or the next listing due; list and report.
void Watch(DeviceWatchState& state, HWND window, std::vector<std::string> before) {
    const DeviceWatchOptions& options = state.options;
    const HANDLE handles[2] = {state.stopEvent, state.changeEvent};
    uint64_t seqnum = 0;
    const ULONGLONG interval = state.atInterval ? static_cast<ULONGLONG>(options.intervalMs) : 0;
    ULONGLONG nextInterval = interval != 0 ? GetTickCount64() + interval : kNever;
    ULONGLONG settleAt = kNever;
    while (!state.stopping.load()) {
        const ULONGLONG due = std::min(nextInterval, settleAt);
        const ULONGLONG now = GetTickCount64();
        DWORD timeout = INFINITE;
        if (due != kNever) timeout = due <= now ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(due - now, INFINITE - 1));
        const DWORD woke = window != nullptr
                               ? MsgWaitForMultipleObjectsEx(2, handles, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE)
                               : WaitForMultipleObjects(2, handles, FALSE, timeout);
        if (woke == WAIT_OBJECT_0) return;
        if (woke == WAIT_OBJECT_0 + 2 && window != nullptr) {
            // Sent messages (WM_DEVICECHANGE among them) reach the window's
            // procedure here, which sets the change event.
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            continue;
        }
        const ULONGLONG then = GetTickCount64();
        if (woke == WAIT_OBJECT_0 + 1) {
            settleAt = options.settleMs > 0 ? then + static_cast<ULONGLONG>(options.settleMs) : kNever;
        } else if (woke == WAIT_TIMEOUT) {
            if (then >= settleAt) settleAt = kNever;
        } else {
            ComPortEvent lost;
            lost.action = ComPortAction::kLost;
            lost.error = GetLastError();
            lost.seqnum = ++seqnum;
            state.Deliver(lost);
            return;
        }
        if (interval != 0) nextInterval = then + interval;
        std::vector<std::string> listed;
        try {
            listed = Normalized(options.list());
        } catch (const std::bad_alloc&) {
            // This round is skipped; the next listing is compared with the
            // last one made.
            continue;
        }
        if (!Report(before, listed, &seqnum, state)) return;
        before = std::move(listed);
    }
}

void Run(const std::shared_ptr<DeviceWatchState>& state) {
    tCurrentWatch = state.get();
    {
        Notifications notifications(state->changeEvent);
        DWORD error = notifications.Begin(state->options.notifier);
        std::vector<std::string> first;
        if (error == 0) {
            try {
                first = Normalized(state->options.list());
            } catch (const std::bad_alloc&) {
                error = ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        const bool atInterval =
            state->options.intervalMs > 0 &&
            (notifications.Kind() == DeviceNotifier::kNone || RunningUnderWine() || state->options.alwaysAtInterval);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->ready = true;
            state->startError = static_cast<int>(error);
            state->notifier = notifications.Kind();
            state->atInterval = atInterval;
            state->changed.notify_all();
        }
        if (error == 0) Watch(*state, notifications.Window(), std::move(first));
        // The registrations end here, on this thread, before the state they
        // point at can go.
    }
    tCurrentWatch = nullptr;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->changed.notify_all();
}

}  // namespace

int DeviceWatch::Start(ComPortEventCallback callback, const DeviceWatchOptions& options) {
    if (options.intervalMs < 0 || options.settleMs < 0) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable()) return ERROR_ALREADY_INITIALIZED;
    try {
        auto state = std::make_shared<DeviceWatchState>();
        state->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (state->stopEvent == nullptr) return static_cast<int>(GetLastError());
        state->changeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (state->changeEvent == nullptr) return static_cast<int>(GetLastError());
        state->callback = std::move(callback);
        state->options = options;
        if (!state->options.list) state->options.list = ListComPortNames;
        std::thread thread([state] { Run(state); });
        std::unique_lock<std::mutex> wait(state->mutex);
        state->changed.wait(wait, [&] { return state->ready; });
        if (state->startError != 0) {
            wait.unlock();
            thread.join();
            return state->startError;
        }
        m_notifier = state->notifier;
        m_atInterval = state->atInterval;
        m_thread = std::move(thread);
        m_state = std::move(state);
    } catch (const std::system_error&) {
        // No thread to be had.
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

void DeviceWatch::Stop() {
    std::shared_ptr<DeviceWatchState> state;
    std::thread thread;
    {
        // Held only to take the thread: a stopper that waits for it does so
        // without the lock, so a Stop() from the callback never waits on it.
        std::lock_guard<std::mutex> lock(m_mutex);
        state = m_state;
        thread = std::move(m_thread);
    }
    if (!state) return;
    state->RequestStop();
    const bool onOwnThread = tCurrentWatch == state.get();
    if (thread.joinable()) {
        if (onOwnThread)
            thread.detach();
        else
            thread.join();
        return;
    }
    // Another stopper took the thread: wait as it does.
    if (!onOwnThread) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->finished; });
    }
}

void DeviceWatch::Relist() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state && !m_state->stopping.load()) SetEvent(m_state->changeEvent);
}

}  // namespace qxfind
