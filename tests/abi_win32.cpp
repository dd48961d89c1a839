// The DLL's binary interface as a caller of the original DLL meets it: the
// library is loaded with LoadLibraryA, its eleven functions are found under
// their plain names and called through __stdcall pointers. On 32-bit Windows
// every call goes through a thunk that compares the stack pointer before and
// after, so a function built with another convention is caught even where
// the caller's frame would hide it (x86-64 has one convention: nothing to
// tell apart there). On x86-64 everything the caller hands over (the record,
// the key names, the value and answer buffers, the callback's pUser) lives
// above 4 GB, so a pointer cut to 32 bits anywhere on the way faults or
// misses; and a handle that differs from a live one only above bit 31 must
// be refused. The camera is a virtual one inside the DLL ("sim:").
//
//   abi_win32 [path of QxSerialCtrl.dll]
// Exit status 0 when every check passed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "QxSerialCtrl.h"

namespace {

int g_failures = 0;

bool Check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++g_failures;
    return ok;
}

typedef QX_SERIAL_STATUS(__stdcall* EnumDeviceFn)(const char*, int, QX_SERIAL_DEVICE_INFO*);
typedef QX_SERIAL_STATUS(__stdcall* CreateHandleFn)(QX_SERIAL_HANDLE*);
typedef QX_SERIAL_STATUS(__stdcall* HandleFn)(QX_SERIAL_HANDLE);
typedef QX_SERIAL_STATUS(__stdcall* OpenFn)(QX_SERIAL_HANDLE, QX_SERIAL_DEVICE_INFO*);
typedef QX_SERIAL_STATUS(__stdcall* SetBaudrateFn)(QX_SERIAL_HANDLE, int);
typedef QX_SERIAL_STATUS(__stdcall* RegisterFn)(QX_SERIAL_HANDLE, QX_SERIAL_EXCEPTION_CALLBACK, void*);
typedef QX_SERIAL_STATUS(__stdcall* GetValueFn)(QX_SERIAL_HANDLE, const char*, unsigned, void*, unsigned);
typedef QX_SERIAL_STATUS(__stdcall* SetValueFn)(QX_SERIAL_HANDLE, const char*, unsigned, const void*, unsigned);
typedef QX_SERIAL_STATUS(__stdcall* MemFn)(QX_SERIAL_HANDLE, const void*, unsigned, void*, unsigned);

#if defined(__i386__)
// Calls fn with n 32-bit arguments pushed right to left, the way a caller
// of a __stdcall function does, and stores how far the stack pointer moved
// across the call: 0 when the callee removed exactly its arguments.
uint32_t CallCounted(const void* fn, const uint32_t* args, int n, int* espMoved) {
    uint32_t result;
    int moved;
    __asm__ volatile(
        "mov %%esp, %%esi\n\t"
        "mov %[n], %%ecx\n\t"
        "1:\n\t"
        "test %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%[args],%%ecx,4)\n\t"
        "dec %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%[fn]\n\t"
        "mov %%esp, %%edx\n\t"
        "sub %%esi, %%edx\n\t"
        "mov %%esi, %%esp\n\t"
        : "=a"(result), "=d"(moved)
        : [fn] "r"(fn), [args] "r"(args), [n] "r"(n)
        : "ecx", "esi", "memory", "cc");
    *espMoved = moved;
    return result;
}

template <class T>
uint32_t Arg(T v) {
    uint32_t a = 0;
    static_assert(sizeof(T) <= sizeof a, "32-bit arguments only");
    std::memcpy(&a, &v, sizeof v);
    return a;
}
#endif

// The library through its export table; on 32-bit Windows every call
// checks the stack.
class Library {
public:
    explicit Library(HMODULE module) : m_module(module) {}

    const void* Find(const char* name) const { return reinterpret_cast<const void*>(GetProcAddress(m_module, name)); }

    template <class Fn>
    Fn Get(const char* name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }

    // Calls the export through the thunk; the arguments must suit Fn, the
    // function's pointer type (checked at compile time, never called).
    template <class Fn, class... A>
    QX_SERIAL_STATUS Call(const char* name, A... a) {
        static_assert(sizeof(std::declval<Fn>()(a...)) == sizeof(QX_SERIAL_STATUS), "arguments suit the export");
        const void* fn = Find(name);
        if (fn == nullptr) {
            Check(false, (std::string(name) + " is there to call").c_str());
            return 0xFFFFFFFFu;
        }
#if defined(__i386__)
        const uint32_t args[] = {Arg(a)..., 0};
        int moved = 0;
        uint32_t rc = CallCounted(fn, args, static_cast<int>(sizeof...(A)), &moved);
        if (moved != 0) {
            std::printf("     %s moved the stack by %d bytes\n", name, moved);
            Check(false, (std::string(name) + " removes its own arguments (__stdcall)").c_str());
        }
        return rc;
#else
        return Get<Fn>(name)(a...);
#endif
    }

private:
    HMODULE m_module;
};

// The export list of cmake/exports.txt: each name and the bytes of its
// arguments.
struct ExportRow {
    const char* name;
    unsigned bytes;
};
const ExportRow kExports[] = {
#define QX_EXPORT_ROW(name, bytes) {#name, bytes},
#include "qx_export_rows.h"
#undef QX_EXPORT_ROW
};

// The module's PE headers, in the layout of this program's architecture (a
// DLL of the other one does not load): PE32 on 32-bit Windows, PE32+ on
// x86-64, whose optional header is longer and puts the data directories
// further on.
const IMAGE_NT_HEADERS* Headers(HMODULE module) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(module);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

#if defined(__i386__)
const WORD kMachine = IMAGE_FILE_MACHINE_I386;
const char* const kMachineName = "i386";
#else
const WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
const char* const kMachineName = "x86-64";
#endif

void CheckImage(HMODULE module) {
    const IMAGE_NT_HEADERS* nt = Headers(module);
    Check(nt->FileHeader.Machine == kMachine, (std::string("the DLL is built for ") + kMachineName).c_str());
    Check(nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR_MAGIC,
          sizeof(void*) == 8 ? "the DLL is a PE32+ image" : "the DLL is a PE32 image");
}

// The names in the module's export directory, read from its PE headers.
std::set<std::string> ExportedNames(HMODULE module) {
    std::set<std::string> names;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(module);
    const IMAGE_NT_HEADERS* nt = Headers(module);
    if (nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) return names;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0) return names;
    const IMAGE_EXPORT_DIRECTORY* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const DWORD* nameRvas = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
    for (DWORD i = 0; i < exp->NumberOfNames; ++i) names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
    return names;
}

#if defined(__i386__)
// Two functions of known convention, to show that the thunk tells them apart.
extern "C" __attribute__((noinline)) uint32_t __stdcall KnownStdcall(uint32_t a, uint32_t b) { return a + b; }
extern "C" __attribute__((noinline)) uint32_t __cdecl KnownCdecl(uint32_t a, uint32_t b) { return a + b; }

void CheckTheThunk() {
    const uint32_t args[] = {40, 2};
    int moved = 1;
    uint32_t rc = CallCounted(reinterpret_cast<const void*>(&KnownStdcall), args, 2, &moved);
    Check(rc == 42 && moved == 0, "thunk: a __stdcall callee leaves the stack balanced");
    rc = CallCounted(reinterpret_cast<const void*>(&KnownCdecl), args, 2, &moved);
    Check(rc == 42 && moved == -8, "thunk: a __cdecl callee is caught (8 bytes left on the stack)");
}
#endif

void CheckExports(HMODULE module) {
    std::set<std::string> names = ExportedNames(module);
    std::set<std::string> expected;
    for (const ExportRow& row : kExports) expected.insert(row.name);
    Check(expected.size() == 11, "the export list names eleven functions");
    Check(names == expected, "the export table holds exactly the plain names of the export list");
    for (const std::string& n : names)
        if (expected.count(n) == 0) std::printf("     unexpected export: %s\n", n.c_str());
    for (const ExportRow& row : kExports) {
        const std::string name = row.name;
        Check(GetProcAddress(module, row.name) != nullptr, ("GetProcAddress(" + name + ")").c_str());
        // The decorated forms a __stdcall export would have without the .def.
        const std::string at = name + "@" + std::to_string(row.bytes);
        for (const std::string& decorated : {at, "_" + at, "_" + name})
            Check(GetProcAddress(module, decorated.c_str()) == nullptr, ("no export " + decorated).c_str());
    }
}

void CheckRecordLayout() { Check(sizeof(QX_SERIAL_DEVICE_INFO) == 456, "sizeof(QX_SERIAL_DEVICE_INFO) == 456"); }

// Plain calls through the typedefs, as a caller's code makes them; a wrong
// convention would leave this frame's stack off by the arguments' size.
void CheckHandles(const Library& lib) {
    CreateHandleFn create = lib.Get<CreateHandleFn>("QX_SERIAL_CreateHandle");
    HandleFn destroy = lib.Get<HandleFn>("QX_SERIAL_DestroyHandle");
    if (create == nullptr || destroy == nullptr) {
        Check(false, "CreateHandle and DestroyHandle are there to call");
        return;
    }
    QX_SERIAL_HANDLE h = nullptr;
    Check(create(&h) == QX_SERIAL_OK && h != nullptr, "CreateHandle");
    Check(destroy(h) == QX_SERIAL_OK, "DestroyHandle");
    Check(destroy(h) == QX_SERIAL_E_INVALID_HANDLE, "DestroyHandle again is refused");
    Check(create(nullptr) == QX_SERIAL_E_INVALID_HANDLE, "CreateHandle(NULL) is refused");
}

// The caller's memory for the calls that pass pointers. On x86-64 it is
// one block placed as high as the system gives (top-down), which is above
// 4 GB: the library must carry every pointer at its full width. On 32-bit
// Windows it is an ordinary block.
class CallerMemory {
public:
    CallerMemory()
        : m_base(static_cast<unsigned char*>(
              VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE))) {}
    ~CallerMemory() {
        if (m_base != nullptr) VirtualFree(m_base, 0, MEM_RELEASE);
    }
    CallerMemory(const CallerMemory&) = delete;
    CallerMemory& operator=(const CallerMemory&) = delete;

    bool Ready() const { return m_base != nullptr; }
    uintptr_t Address() const { return reinterpret_cast<uintptr_t>(m_base); }

    // A zeroed piece of n bytes, aligned for any type; nullptr when the
    // block is used up.
    void* Take(size_t n) {
        const size_t at = (m_used + 15) & ~static_cast<size_t>(15);
        if (m_base == nullptr || at + n > kSize) return nullptr;
        m_used = at + n;
        std::memset(m_base + at, 0, n);
        return m_base + at;
    }
    template <class T>
    T* Take() {
        return static_cast<T*>(Take(sizeof(T)));
    }
    // A copy of text in the block, with its terminating NUL.
    char* Text(const char* text) {
        const size_t n = std::strlen(text) + 1;
        char* p = static_cast<char*>(Take(n));
        if (p != nullptr) std::memcpy(p, text, n);
        return p;
    }

private:
    static const size_t kSize = 1 << 16;
    unsigned char* m_base;
    size_t m_used = 0;
};

bool CheckCallerMemory(const CallerMemory& mem) {
    if (!Check(mem.Ready(), "the caller's memory block")) return false;
#if !defined(__i386__)
    if (!Check(mem.Address() > 0xFFFFFFFFull, "the caller's memory lies above 4 GB")) {
        std::printf("     VirtualAlloc(MEM_TOP_DOWN) gave %#llx\n", static_cast<unsigned long long>(mem.Address()));
        return false;
    }
#endif
    return true;
}

#if !defined(__i386__)
// A handle is a full-width value: one that equals a live handle in its low
// 32 bits only is a different handle, refused by every function, and
// leaves the live one as it was.
void CheckWideHandles(Library& lib) {
    QX_SERIAL_HANDLE h = nullptr;
    if (!Check(lib.Call<CreateHandleFn>("QX_SERIAL_CreateHandle", &h) == QX_SERIAL_OK, "CreateHandle (wide)")) return;
    const uintptr_t high[] = {uintptr_t(1) << 32, uintptr_t(1) << 63, ~uintptr_t(0) << 32};
    for (uintptr_t bits : high) {
        QX_SERIAL_HANDLE alias = reinterpret_cast<QX_SERIAL_HANDLE>(reinterpret_cast<uintptr_t>(h) ^ bits);
        char what[96];
        std::snprintf(what, sizeof what, "the handle with bits %#llx flipped", static_cast<unsigned long long>(bits));
        int32_t width = 0;
        Check(lib.Call<GetValueFn>("QX_SERIAL_GetValue", alias, "Width", QX_SERIAL_VALUE_INT, &width, 4u) ==
                  QX_SERIAL_E_INVALID_HANDLE,
              (std::string(what) + ": GetValue is refused as no handle").c_str());
        Check(lib.Call<HandleFn>("QX_SERIAL_Close", alias) == QX_SERIAL_E_INVALID_HANDLE,
              (std::string(what) + ": Close is refused").c_str());
        Check(lib.Call<HandleFn>("QX_SERIAL_DestroyHandle", alias) == QX_SERIAL_E_INVALID_HANDLE,
              (std::string(what) + ": DestroyHandle is refused").c_str());
    }
    // Still live: not open, but known.
    int32_t width = 0;
    Check(lib.Call<GetValueFn>("QX_SERIAL_GetValue", h, "Width", QX_SERIAL_VALUE_INT, &width, 4u) ==
              QX_SERIAL_E_WRONG_STATE,
          "the live handle is still known after its aliases were refused");
    Check(lib.Call<HandleFn>("QX_SERIAL_DestroyHandle", h) == QX_SERIAL_OK, "DestroyHandle (wide)");
}
#endif

std::string Field(const QX_SERIAL_DEVICE_INFO& info, size_t offset) {
    const char* p = reinterpret_cast<const char*>(&info) + offset;
    return std::string(p, strnlen(p, 64));
}

// The caller's data for one camera's calls, all in the caller's memory.
struct CameraCall {
    QX_SERIAL_DEVICE_INFO info;
    QX_SERIAL_HANDLE handle;
    int32_t width;
    float temperature;
    char response[128];
};

void CheckCamera(Library& lib, CallerMemory& mem) {
    CameraCall* c = mem.Take<CameraCall>();
    char* port = mem.Text("sim:abi");
    char* widthKey = mem.Text("Width");
    char* tempKey = mem.Text("DeviceTemperature");
    char* readReq = mem.Text("r Height\r");
    char* writeReq = mem.Text("w OffsetX 16\r");
    if (!Check(c != nullptr && writeReq != nullptr, "room for the camera's calls")) return;

    std::memset(&c->info, 0x5a, sizeof c->info);
    Check(lib.Call<EnumDeviceFn>("QX_SERIAL_EnumDevice", port, 115200, &c->info) == QX_SERIAL_OK,
          "EnumDevice(sim:abi)");
    // Read at the byte offsets the original record has, not through the
    // struct: the DLL and this program must agree on them.
    int32_t status = -2, baud = 0;
    std::memcpy(&status, reinterpret_cast<const char*>(&c->info) + 0, 4);
    std::memcpy(&baud, reinterpret_cast<const char*>(&c->info) + 4, 4);
    Check(status == 0, "record: enStatus 0 at offset 0");
    Check(baud == 115200, "record: enBaudrate at offset 4");
    Check(Field(c->info, 8) == "sim:abi", "record: strPortName at offset 8");
    Check(Field(c->info, 72) == "QXC-1920M", "record: DeviceModelName at offset 72");
    Check(Field(c->info, 136) == "QxVision", "record: DeviceVendorName at offset 136");
    Check(Field(c->info, 328) == "QX0001", "record: DeviceSerialNumber at offset 328");

    Check(lib.Call<CreateHandleFn>("QX_SERIAL_CreateHandle", &c->handle) == QX_SERIAL_OK,
          "CreateHandle for the camera");
    QX_SERIAL_HANDLE h = c->handle;
    Check(lib.Call<OpenFn>("QX_SERIAL_Open", h, &c->info) == QX_SERIAL_OK, "Open(sim:abi)");

    Check(lib.Call<GetValueFn>("QX_SERIAL_GetValue", h, widthKey, QX_SERIAL_VALUE_INT, &c->width, 4u) == QX_SERIAL_OK &&
              c->width == 1920,
          "GetValue(Width) == 1920");
    c->width = 640;
    Check(lib.Call<SetValueFn>("QX_SERIAL_SetValue", h, widthKey, QX_SERIAL_VALUE_INT, &c->width, 4u) == QX_SERIAL_OK,
          "SetValue(Width, 640)");
    c->width = 0;
    Check(lib.Call<GetValueFn>("QX_SERIAL_GetValue", h, widthKey, QX_SERIAL_VALUE_INT, &c->width, 4u) == QX_SERIAL_OK &&
              c->width == 640,
          "GetValue(Width) == 640 after the write");
    Check(lib.Call<GetValueFn>("QX_SERIAL_GetValue", h, tempKey, QX_SERIAL_VALUE_FLOAT, &c->temperature, 4u) ==
                  QX_SERIAL_OK &&
              c->temperature == 42.5f,
          "GetValue(DeviceTemperature) == 42.5 as float");

    Check(lib.Call<MemFn>("QX_SERIAL_ReadMem", h, readReq, 9u, c->response, 128u) == QX_SERIAL_OK &&
              std::strstr(c->response, "Value Height:1200.\r\n") != nullptr,
          "ReadMem(r Height)");
    Check(lib.Call<MemFn>("QX_SERIAL_WriteMem", h, writeReq, 13u, c->response, 128u) == QX_SERIAL_OK &&
              std::strstr(c->response, "OK!\r\n") != nullptr,
          "WriteMem(w OffsetX 16)");
    Check(lib.Call<SetBaudrateFn>("QX_SERIAL_SetBaudrate", h, 115200) == QX_SERIAL_OK,
          "SetBaudrate to the rate in use");
    Check(lib.Call<HandleFn>("QX_SERIAL_Close", h) == QX_SERIAL_OK, "Close");
    Check(lib.Call<HandleFn>("QX_SERIAL_DestroyHandle", h) == QX_SERIAL_OK, "DestroyHandle after Close");
}

struct Notice {
    HANDLE event;
    uint32_t msg;
    void* user;
};

void QX_SERIAL_CALL OnException(uint32_t nMsgType, void* pUser) {
    Notice* n = static_cast<Notice*>(pUser);
    n->msg = nMsgType;
    n->user = pUser;
    SetEvent(n->event);
}

// The library's thread calls the callback through the header's __stdcall
// type, with both arguments where this side expects them; pUser comes back
// at its full width.
void CheckCallback(Library& lib, CallerMemory& mem) {
    QX_SERIAL_DEVICE_INFO* info = mem.Take<QX_SERIAL_DEVICE_INFO>();
    QX_SERIAL_HANDLE* ph = mem.Take<QX_SERIAL_HANDLE>();
    Notice* notice = mem.Take<Notice>();
    char* port = mem.Text("sim:abilost?unplug_after_ms=3000");
    if (!Check(port != nullptr, "room for the callback's calls")) return;
    Check(lib.Call<EnumDeviceFn>("QX_SERIAL_EnumDevice", port, 115200, info) == QX_SERIAL_OK,
          "EnumDevice(sim:abilost)");
    notice->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Check(lib.Call<CreateHandleFn>("QX_SERIAL_CreateHandle", ph) == QX_SERIAL_OK, "CreateHandle for the lost camera");
    QX_SERIAL_HANDLE h = *ph;
    Check(lib.Call<RegisterFn>("QX_SERIAL_RegisterExceptionCallBack", h, &OnException, static_cast<void*>(notice)) ==
              QX_SERIAL_OK,
          "RegisterExceptionCallBack");
    Check(lib.Call<OpenFn>("QX_SERIAL_Open", h, info) == QX_SERIAL_OK, "Open(sim:abilost)");
    // Generous: the camera goes 3 s after the probe, the monitor notices
    // within a few of its rounds.
    bool called = WaitForSingleObject(notice->event, 60000) == WAIT_OBJECT_0;
    Check(called, "the callback ran after the camera was unplugged");
    Check(called && notice->msg == QX_SERIAL_MSG_DEVICE_LOST, "callback: nMsgType == QX_SERIAL_MSG_DEVICE_LOST");
    Check(called && notice->user == notice, "callback: pUser as registered");
    Check(lib.Call<HandleFn>("QX_SERIAL_Close", h) == QX_SERIAL_OK, "Close the lost camera");
    Check(lib.Call<HandleFn>("QX_SERIAL_DestroyHandle", h) == QX_SERIAL_OK, "DestroyHandle the lost camera");
    CloseHandle(notice->event);
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "QxSerialCtrl.dll";
#if defined(__i386__)
    CheckTheThunk();
#endif
    CheckRecordLayout();

    HMODULE module = LoadLibraryA(path);
    Check(module != nullptr, "LoadLibraryA");
    if (module == nullptr) {
        std::printf("     LoadLibraryA(%s) failed, error %lu\n", path, GetLastError());
        return 1;
    }
    CheckImage(module);
    CheckExports(module);
    Library lib(module);
    CheckHandles(lib);
#if !defined(__i386__)
    CheckWideHandles(lib);
#endif
    CallerMemory mem;
    if (CheckCallerMemory(mem)) {
        CheckCamera(lib, mem);
        CheckCallback(lib, mem);
    }
    Check(FreeLibrary(module) != FALSE, "FreeLibrary");

    // A second load runs the load steps again on a fresh image.
    module = LoadLibraryA(path);
    Check(module != nullptr, "LoadLibraryA again");
    if (module != nullptr) {
        Library again(module);
        CheckHandles(again);
        Check(FreeLibrary(module) != FALSE, "FreeLibrary again");
    }

    std::printf("%s: %d check(s) failed\n", g_failures == 0 ? "PASS" : "FAIL", g_failures);
    return g_failures == 0 ? 0 : 1;
}
