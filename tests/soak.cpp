// Soak: many threads make random calls of all eleven functions on a few
// shared handles, over virtual cameras that unplug, replug, go silent and
// answer in trickles; then a run of unplug cycles that must each bring
// exactly one loss callback. Open descriptors and threads must be the same
// before and after, and a watchdog turns a call that does not return within
// the bound into a failure that names the call and its arguments.
//
//   soak [--threads N] [--seconds S] [--cycles K] [--stuck-seconds T] [--seed X]
//        [--net-restarts R]
//
// With --net-restarts R (POSIX, with qxserial-sim and ser2net at hand) a
// network phase follows: two cameras on pseudo-terminals behind ser2net
// (tcp:// and rfc2217://), workers making reads, raw reads, probes, opens and
// closes on them, while ser2net is stopped and started again R times; every
// call must end within the bound with a documented status, each open handle
// sees a lost line as a loss, and both cameras answer again at the end.
//
// Exit status 0 when every check held; the figures go to standard output.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "sim_registry.h"
#if defined(QX_SIM_PROGRAM)
#include "net_support.h"
#include "sim_program.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    unsigned threads = 8;
    unsigned seconds = 20;
    unsigned cycles = 3;
    unsigned stuckSeconds = 60;
    unsigned seed = 1;
    unsigned netRestarts = 0;
};

enum Fn {
    kEnumDevice,
    kCreateHandle,
    kDestroyHandle,
    kOpen,
    kClose,
    kSetBaudrate,
    kRegister,
    kGetValue,
    kSetValue,
    kReadMem,
    kWriteMem,
    kFnCount
};
const char* const kFnNames[kFnCount] = {"QX_SERIAL_EnumDevice",
                                        "QX_SERIAL_CreateHandle",
                                        "QX_SERIAL_DestroyHandle",
                                        "QX_SERIAL_Open",
                                        "QX_SERIAL_Close",
                                        "QX_SERIAL_SetBaudrate",
                                        "QX_SERIAL_RegisterExceptionCallBack",
                                        "QX_SERIAL_GetValue",
                                        "QX_SERIAL_SetValue",
                                        "QX_SERIAL_ReadMem",
                                        "QX_SERIAL_WriteMem"};

std::atomic<unsigned long> g_calls[kFnCount];
std::atomic<unsigned long> g_ok[kFnCount];
std::atomic<unsigned long> g_callbacks{0};
// What the workers' callbacks count into: static, since a loss callback may
// still run after its handle is gone.
std::atomic<unsigned long> g_workerCallbacks{0};
std::atomic<unsigned> g_failures{0};
std::mutex g_printMutex;

void Fail(const std::string& what) {
    std::lock_guard<std::mutex> g(g_printMutex);
    std::fprintf(stderr, "soak: FAIL: %s\n", what.c_str());
    ++g_failures;
}

// The cameras: each a "sim:" port name with the options it is opened with.
struct CameraSpec {
    const char* camera;
    const char* port;
    const char* serial;
};
const CameraSpec kCameras[] = {
    {"soak0", "sim:soak0?serial=SK0", "SK0"},
    {"soak1", "sim:soak1?serial=SK1&latency_ms=3&pieces=4", "SK1"},
    {"soak2", "sim:soak2?serial=SK2&pace=1", "SK2"},
    {"soak3", "sim:soak3?serial=SK3&pieces=2", "SK3"},
};
const size_t kCameraCount = sizeof kCameras / sizeof kCameras[0];

QX_SERIAL_DEVICE_INFO RecordFor(const CameraSpec& c) {
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.enBaudrate = 115200;
    std::snprintf(info.strPortName, sizeof info.strPortName, "%s", c.port);
    std::snprintf(info.DeviceSerialNumber, sizeof info.DeviceSerialNumber, "%s", c.serial);
    return info;
}

// ---- Counting what the process holds.

size_t CountEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the one opendir holds
}
size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }
size_t Threads() { return CountEntries("/proc/self/task"); }

// ---- The watchdog: what each worker is calling, and since when.

struct Activity {
    std::mutex mutex;
    bool busy = false;
    Clock::time_point since;
    std::string call;
};

class Watchdog {
public:
    Watchdog(std::vector<std::unique_ptr<Activity>>* slots, unsigned boundSeconds)
        : m_slots(slots), m_bound(boundSeconds), m_thread([this] { Run(); }) {}
    ~Watchdog() {
        m_stop = true;
        m_thread.join();
    }
    unsigned long Stuck() const { return m_stuck; }

private:
    void Run() {
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Clock::time_point now = Clock::now();
            for (size_t i = 0; i < m_slots->size(); ++i) {
                Activity& a = *(*m_slots)[i];
                std::lock_guard<std::mutex> g(a.mutex);
                if (a.busy && now - a.since > std::chrono::seconds(m_bound)) {
                    std::fprintf(stderr, "soak: STUCK: thread %zu in %s for more than %u s\n", i, a.call.c_str(),
                                 m_bound);
                    ++m_stuck;
                    // A stuck call never returns: end the run here, with the
                    // call named, instead of hanging the suite.
                    std::fflush(stderr);
                    std::_Exit(3);
                }
            }
        }
    }
    std::vector<std::unique_ptr<Activity>>* m_slots;
    unsigned m_bound;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long> m_stuck{0};
    std::thread m_thread;
};

thread_local Clock::time_point t_callStart;

// Marks one call as running for the watchdog.
class Running {
public:
    Running(Activity& a, std::string call) : m_a(a) {
        std::lock_guard<std::mutex> g(m_a.mutex);
        m_a.busy = true;
        m_a.since = t_callStart = Clock::now();
        m_a.call = std::move(call);
    }
    ~Running() {
        std::lock_guard<std::mutex> g(m_a.mutex);
        m_a.busy = false;
    }

private:
    Activity& m_a;
};

std::string Hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// ---- Status checks: the codes each function is documented to return; a
// serial-port error number (top bit clear) where a function passes them on.

bool IsLibraryResult(QX_SERIAL_STATUS s) { return s != QX_SERIAL_OK && (s & 0x80000000u) == 0; }

bool Allowed(Fn fn, QX_SERIAL_STATUS s) {
    const QX_SERIAL_STATUS OK = QX_SERIAL_OK, IH = QX_SERIAL_E_INVALID_HANDLE, BS = QX_SERIAL_E_BUFFER_SMALL,
                           WS = QX_SERIAL_E_WRONG_STATE, IP = QX_SERIAL_E_INVALID_PARAM, NR = QX_SERIAL_E_NO_RESOURCE,
                           NP = QX_SERIAL_E_NO_RESPONSE, OV = QX_SERIAL_E_OVERFLOW;
    std::vector<QX_SERIAL_STATUS> set;
    bool lib = false;
    switch (fn) {
    case kEnumDevice:
        set = {OK, IP, NR, NP, OV}, lib = true;
        break;
    case kCreateHandle:
        set = {OK, IH, NR};
        break;
    case kDestroyHandle:
        set = {OK, IH};
        break;
    case kOpen:
        set = {OK, IH, IP, WS, NR, NP, OV}, lib = true;
        break;
    case kClose:
        set = {OK, IH};
        break;
    // The baud command goes on the line: its port error comes back too.
    case kSetBaudrate:
        set = {OK, IH, WS, IP, NP}, lib = true;
        break;
    case kRegister:
        set = {OK, IH};
        break;
    case kGetValue:
        set = {OK, IH, BS, WS, IP, NR, NP, OV}, lib = true;
        break;
    case kSetValue:
        set = {OK, IH, WS, IP, NR, NP}, lib = true;
        break;
    case kReadMem:
    case kWriteMem:
        set = {OK, IH, WS, OV}, lib = true;
        break;
    default:
        break;
    }
    for (QX_SERIAL_STATUS a : set)
        if (a == s) return true;
    return lib && IsLibraryResult(s);
}

bool g_verbose = std::getenv("QX_SOAK_VERBOSE") != nullptr;

void Note(Fn fn, QX_SERIAL_STATUS s, const std::string& call) {
    if (g_verbose) {
        std::lock_guard<std::mutex> g(g_printMutex);
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t_callStart).count();
        std::printf("%s -> %#x in %lld ms\n", call.c_str(), s, ms);
    }
    ++g_calls[fn];
    if (s == QX_SERIAL_OK) ++g_ok[fn];
    if (!Allowed(fn, s)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%#x", s);
        Fail(call + " returned the undocumented status " + buf);
    }
}

void QX_SERIAL_CALL CountCallback(uint32_t nMsgType, void* pUser) {
    if (nMsgType != QX_SERIAL_MSG_DEVICE_LOST) Fail("a callback with message " + std::to_string(nMsgType));
    ++g_callbacks;
    if (pUser != nullptr) ++*static_cast<std::atomic<unsigned long>*>(pUser);
}

// ---- The random phase.

const char* const kKeys[] = {"Width",           "Height",    "ExposureTime",
                             "DeviceUserID",    "ReverseX",  "DeviceSerialNumber",
                             "DeviceModelName", "NoSuchKey", ""};

struct Shared {
    std::vector<std::atomic<QX_SERIAL_HANDLE>> handles;
    std::atomic<bool> stop{false};
    explicit Shared(size_t n) : handles(n) {
        for (auto& h : handles) h = nullptr;
    }
};

void Worker(Shared& shared, Activity& act, unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    while (!shared.stop) {
        unsigned index = pick(static_cast<unsigned>(shared.handles.size()));
        std::atomic<QX_SERIAL_HANDLE>& slot = shared.handles[index];
        QX_SERIAL_HANDLE h = slot.load();
        // Each handle mostly opens a camera of its own; now and then another
        // handle's, which is then busy.
        const CameraSpec& cam = kCameras[pick(10) == 0 ? pick(kCameraCount) : index % kCameraCount];
        const char* key = kKeys[pick(sizeof kKeys / sizeof kKeys[0])];
        unsigned op = 5 + pick(95);
        // An empty slot is mostly filled first; sometimes the call goes to
        // the null handle (or a destroyed one a moment ago), to be refused.
        if (h == nullptr && pick(50) != 0) op = 0;
        if (op == 0) {
            if (h != nullptr) continue;
            QX_SERIAL_HANDLE fresh = nullptr;
            QX_SERIAL_STATUS s;
            {
                Running r(act, "QX_SERIAL_CreateHandle(&h)");
                s = QX_SERIAL_CreateHandle(&fresh);
            }
            Note(kCreateHandle, s, "QX_SERIAL_CreateHandle");
            if (s != QX_SERIAL_OK) continue;
            QX_SERIAL_HANDLE expected = nullptr;
            if (!slot.compare_exchange_strong(expected, fresh)) {
                Running r(act, "QX_SERIAL_DestroyHandle(" + Hex(fresh) + ")");
                Note(kDestroyHandle, QX_SERIAL_DestroyHandle(fresh), "QX_SERIAL_DestroyHandle");
            }
        } else if (op == 5) {
            // Destroy: the slot is emptied first; other threads may still
            // call with the old value and must be refused.
            QX_SERIAL_HANDLE old = slot.exchange(nullptr);
            if (old == nullptr) continue;
            Running r(act, "QX_SERIAL_DestroyHandle(" + Hex(old) + ")");
            Note(kDestroyHandle, QX_SERIAL_DestroyHandle(old), "QX_SERIAL_DestroyHandle");
        } else if (op < 18) {
            QX_SERIAL_DEVICE_INFO info = RecordFor(cam);
            std::string call = "QX_SERIAL_Open(" + Hex(h) + ", " + cam.port + ")";
            Running r(act, call);
            Note(kOpen, QX_SERIAL_Open(h, &info), call);
        } else if (op < 21) {
            std::string call = "QX_SERIAL_Close(" + Hex(h) + ")";
            Running r(act, call);
            Note(kClose, QX_SERIAL_Close(h), call);
        } else if (op < 22) {
            int rate = pick(4) == 0 ? 0 : 115200;
            std::string call = "QX_SERIAL_SetBaudrate(" + Hex(h) + ", " + std::to_string(rate) + ")";
            Running r(act, call);
            Note(kSetBaudrate, QX_SERIAL_SetBaudrate(h, rate), call);
        } else if (op < 26) {
            bool none = pick(3) == 0;
            std::string call = "QX_SERIAL_RegisterExceptionCallBack(" + Hex(h) + (none ? ", NULL)" : ", cb)");
            Running r(act, call);
            Note(kRegister,
                 QX_SERIAL_RegisterExceptionCallBack(h, none ? nullptr : CountCallback,
                                                     none ? nullptr : &g_workerCallbacks),
                 call);
        } else if (op < 55) {
            unsigned type = pick(5), size = pick(4) == 0 ? pick(80)
                                                         : (type == 3   ? 64
                                                            : type == 0 ? 4 + 4 * pick(2)
                                                                        : 4);
            // The buffer holds the declared size; a size of 0 is not examined,
            // so its buffer holds the largest value stored then (a float's 4
            // bytes). A float declared in 1 to 3 bytes is refused.
            const unsigned held = size == 0 ? 4 : size;
            std::unique_ptr<unsigned char[]> buf(new unsigned char[held]);
            std::memset(buf.get(), 0xA5, held);
            std::string call = "QX_SERIAL_GetValue(" + Hex(h) + ", \"" + key + "\", " + std::to_string(type) +
                               ", buf, " + std::to_string(size) + ")";
            QX_SERIAL_STATUS s;
            {
                Running r(act, call);
                s = QX_SERIAL_GetValue(h, key, type, buf.get(), size);
            }
            Note(kGetValue, s, call);
            if (type == QX_SERIAL_VALUE_FLOAT && size >= 1 && size <= 3 && s != QX_SERIAL_E_INVALID_PARAM &&
                s != QX_SERIAL_E_INVALID_HANDLE)
                Fail(call + " took a float into fewer than 4 bytes");
            if (s == QX_SERIAL_OK && type == QX_SERIAL_VALUE_STRING) {
                size_t len = 0;
                while (len < size && buf[len] != 0) ++len;
                if (len >= size || len == 0 || len > 63) Fail(call + " gave a text that breaks its rules");
            }
        } else if (op < 75) {
            unsigned type = pick(5), size = type == 0 ? 4 + 4 * pick(2) : 4;
            static const char* const kTexts[] = {"1", "640", "12.5", "Line 3", "x", ""};
            int32_t number[2] = {static_cast<int32_t>(pick(2000)), 0};
            unsigned char byte = static_cast<unsigned char>(pick(256));
            const void* value = type == 0   ? static_cast<const void*>(number)
                                : type == 2 ? static_cast<const void*>(&byte)
                                            : static_cast<const void*>(kTexts[pick(6)]);
            std::string call = "QX_SERIAL_SetValue(" + Hex(h) + ", \"" + key + "\", " + std::to_string(type) +
                               ", ..., " + std::to_string(size) + ")";
            Running r(act, call);
            Note(kSetValue, QX_SERIAL_SetValue(h, key, type, value, size), call);
        } else if (op < 90) {
            bool read = pick(2) == 0;
            // Mostly a request whose answer ends as the call expects; one that
            // does not costs the whole answer budget, as it should.
            std::string request = read ? std::string("r ") + key + "\r" : std::string("w DeviceUserID soak\r");
            if (pick(10) == 0) request = pick(2) ? "garbage\r" : "r Width";
            unsigned size = pick(3) == 0 ? 1 + pick(4) : 1 + pick(300);
            std::unique_ptr<unsigned char[]> resp(new unsigned char[size]);
            std::string call = std::string(read ? "QX_SERIAL_ReadMem(" : "QX_SERIAL_WriteMem(") + Hex(h) + ", \"" +
                               request + "\", " + std::to_string(size) + ")";
            QX_SERIAL_STATUS s;
            {
                Running r(act, call);
                s = read ? QX_SERIAL_ReadMem(h, request.data(), static_cast<unsigned>(request.size()), resp.get(), size)
                         : QX_SERIAL_WriteMem(h, request.data(), static_cast<unsigned>(request.size()), resp.get(),
                                              size);
            }
            Note(read ? kReadMem : kWriteMem, s, call);
            if (s == QX_SERIAL_OK && resp[size - 1] != 0) Fail(call + " left its answer without a closing zero");
        } else {
            QX_SERIAL_DEVICE_INFO info;
            std::memset(&info, 0xFF, sizeof info);
            std::string call = std::string("QX_SERIAL_EnumDevice(") + cam.port + ", 115200)";
            QX_SERIAL_STATUS s;
            {
                Running r(act, call);
                s = QX_SERIAL_EnumDevice(cam.port, 115200, &info);
            }
            Note(kEnumDevice, s, call);
            if (s == QX_SERIAL_OK) {
                const char* fields[] = {info.strPortName,   info.DeviceModelName,        info.DeviceVendorName,
                                        info.DeviceVersion, info.DeviceManufacturerInfo, info.DeviceSerialNumber};
                for (const char* f : fields)
                    if (std::memchr(f, 0, 64) == nullptr) Fail(call + " filled a field without a closing zero");
            }
        }
    }
}

// Unplugs, replugs, silences and slows the cameras while the workers run.
void Weather(Shared& shared, unsigned seed) {
    std::mt19937 rng(seed);
    while (!shared.stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 1000));
        const CameraSpec& c = kCameras[rng() % kCameraCount];
        std::shared_ptr<qxsim::Camera> cam = qxsim::FindCamera(c.camera);
        if (!cam) continue;
        switch (rng() % 8) {
        case 0:
            // Unplugged for a while, then back.
            cam->Unplug();
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1300));
            cam->Replug();
            break;
        case 1:
            // Silent for a moment: a command heard by nobody waits out the
            // whole answer budget.
            cam->SetSilent(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
            cam->SetSilent(false);
            break;
        case 2:
        case 3:
        case 4:
            cam->SetLatencyMs(rng() % 20);
            break;
        default:
            cam->SetPieces(1 + rng() % 8);
            break;
        }
    }
    for (const CameraSpec& c : kCameras)
        if (std::shared_ptr<qxsim::Camera> cam = qxsim::FindCamera(c.camera)) {
            cam->SetSilent(false);
            cam->Replug();
        }
}

// Every function once, in the order of a handle's life, before the random
// phase: each is then called in even the shortest run.
void RoundOfAll(Activity& act) {
    const CameraSpec& cam = kCameras[0];
    QX_SERIAL_DEVICE_INFO info = RecordFor(cam);
    Running r(act, "the first round of all functions");
    Note(kEnumDevice, QX_SERIAL_EnumDevice(cam.port, 115200, &info), "QX_SERIAL_EnumDevice (first round)");
    QX_SERIAL_HANDLE h = nullptr;
    Note(kCreateHandle, QX_SERIAL_CreateHandle(&h), "QX_SERIAL_CreateHandle (first round)");
    Note(kRegister, QX_SERIAL_RegisterExceptionCallBack(h, CountCallback, &g_workerCallbacks),
         "QX_SERIAL_RegisterExceptionCallBack (first round)");
    info = RecordFor(cam);
    Note(kOpen, QX_SERIAL_Open(h, &info), "QX_SERIAL_Open (first round)");
    char text[64];
    Note(kGetValue, QX_SERIAL_GetValue(h, "DeviceSerialNumber", QX_SERIAL_VALUE_STRING, text, sizeof text),
         "QX_SERIAL_GetValue (first round)");
    Note(kSetValue, QX_SERIAL_SetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, "soak", 0),
         "QX_SERIAL_SetValue (first round)");
    char answer[128];
    Note(kReadMem, QX_SERIAL_ReadMem(h, "r DeviceUserID\r", 15, answer, sizeof answer),
         "QX_SERIAL_ReadMem (first round)");
    Note(kWriteMem, QX_SERIAL_WriteMem(h, "w DeviceUserID soak\r", 20, answer, sizeof answer),
         "QX_SERIAL_WriteMem (first round)");
    Note(kSetBaudrate, QX_SERIAL_SetBaudrate(h, 115200), "QX_SERIAL_SetBaudrate (first round)");
    Note(kClose, QX_SERIAL_Close(h), "QX_SERIAL_Close (first round)");
    Note(kDestroyHandle, QX_SERIAL_DestroyHandle(h), "QX_SERIAL_DestroyHandle (first round)");
}

// ---- Unplug cycles: each loss is reported exactly once.

bool UnplugCycles(unsigned cycles, Activity& act) {
    const CameraSpec cycleCamera = {"cycle", "sim:cycle?serial=CY1", "CY1"};
    QX_SERIAL_HANDLE h = nullptr;
    if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) {
        Fail("unplug cycles: no handle");
        return false;
    }
    std::atomic<unsigned long> count{0};
    QX_SERIAL_RegisterExceptionCallBack(h, CountCallback, &count);
    bool ok = true;
    for (unsigned i = 0; i < cycles && ok; ++i) {
        QX_SERIAL_DEVICE_INFO info = RecordFor(cycleCamera);
        QX_SERIAL_STATUS s;
        {
            Running r(act, "QX_SERIAL_Open(cycle handle, sim:cycle) in cycle " + std::to_string(i));
            s = QX_SERIAL_Open(h, &info);
        }
        if (s != QX_SERIAL_OK) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "unplug cycle %u: open gave %#x", i, s);
            Fail(buf);
            ok = false;
            break;
        }
        unsigned long before = count.load();
        qxsim::FindCamera("cycle")->Unplug();
        // The monitor polls once a second: the loss shows within a few.
        Clock::time_point until = Clock::now() + std::chrono::seconds(10);
        while (count.load() == before && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // room for a second, wrong one
        unsigned long got = count.load() - before;
        if (got != 1) {
            Fail("unplug cycle " + std::to_string(i) + ": " + std::to_string(got) + " callbacks");
            ok = false;
        }
        {
            Running r(act, "QX_SERIAL_Close(cycle handle) in cycle " + std::to_string(i));
            QX_SERIAL_Close(h);
        }
        qxsim::FindCamera("cycle")->Replug();
    }
    QX_SERIAL_DestroyHandle(h);
    return ok;
}

#if defined(QX_SIM_PROGRAM)
// ---- The network phase: ser2net restarted under calls on its lines.

// One worker on the network lines: a handle of its own on one line, opened,
// read and closed at random, and probes now and then.
void NetWorker(const std::vector<std::string>& names, std::atomic<bool>& stop, Activity& act, unsigned seed) {
    std::mt19937 rng(seed);
    QX_SERIAL_HANDLE h = nullptr;
    {
        Running r(act, "QX_SERIAL_CreateHandle (network)");
        Note(kCreateHandle, QX_SERIAL_CreateHandle(&h), "QX_SERIAL_CreateHandle");
    }
    QX_SERIAL_RegisterExceptionCallBack(h, CountCallback, nullptr);
    while (!stop) {
        const std::string& name = names[rng() % names.size()];
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0, sizeof info);
        std::snprintf(info.strPortName, sizeof info.strPortName, "%s", name.c_str());
        std::snprintf(info.DeviceSerialNumber, sizeof info.DeviceSerialNumber, "NETSOAK");
        info.enBaudrate = 115200;
        const unsigned what = rng() % 8;
        if (what == 0) {
            Running r(act, "QX_SERIAL_EnumDevice(" + name + ")");
            Note(kEnumDevice, QX_SERIAL_EnumDevice(name.c_str(), 115200, &info), "QX_SERIAL_EnumDevice(" + name + ")");
            continue;
        }
        {
            Running r(act, "QX_SERIAL_Open(" + name + ")");
            const QX_SERIAL_STATUS rc = QX_SERIAL_Open(h, &info);
            Note(kOpen, rc, "QX_SERIAL_Open(" + name + ")");
            if (rc != QX_SERIAL_OK) {
                // The server is away: try again in a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
        }
        for (unsigned i = 0, n = 1 + rng() % 20; i < n && !stop; ++i) {
            if (rng() % 2 == 0) {
                int32_t width = 0;
                Running r(act, "QX_SERIAL_GetValue(" + name + ", Width)");
                Note(kGetValue, QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width),
                     "QX_SERIAL_GetValue(" + name + ", Width)");
            } else {
                char answer[128];
                Running r(act, "QX_SERIAL_ReadMem(" + name + ")");
                Note(kReadMem, QX_SERIAL_ReadMem(h, "r Width\r", 8, answer, sizeof answer),
                     "QX_SERIAL_ReadMem(" + name + ")");
            }
        }
        Running r(act, "QX_SERIAL_Close(" + name + ")");
        Note(kClose, QX_SERIAL_Close(h), "QX_SERIAL_Close(" + name + ")");
    }
    Running r(act, "QX_SERIAL_DestroyHandle (network)");
    Note(kDestroyHandle, QX_SERIAL_DestroyHandle(h), "QX_SERIAL_DestroyHandle");
}

// Runs the network phase; false (with the reason printed) when ser2net or
// the camera program cannot be had, which is no failure of the library.
bool NetPhase(const Options& opt, std::vector<std::unique_ptr<Activity>>& activity) {
    std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (why.empty() && qxtest::Ser2net::Program().empty()) why = "ser2net is not installed";
    if (!why.empty()) {
        std::printf("soak: network phase skipped: %s\n", why.c_str());
        return false;
    }
    std::vector<std::unique_ptr<qxtest::SimProgram>> sims;
    std::vector<qxtest::Ser2netLine> lines;
    std::vector<std::string> names;
    for (bool rfc2217 : {false, true}) {
        sims.emplace_back(new qxtest::SimProgram(QX_SIM_PROGRAM));
        const std::string err = sims.back()->Start({"--serial", "NETSOAK"});
        if (!err.empty()) {
            Fail("qxserial-sim: " + err);
            return true;
        }
        qxtest::Ser2netLine l;
        l.device = sims.back()->SlavePath();
        l.port = qxtest::FreeTcpPort();
        l.rfc2217 = rfc2217;
        lines.push_back(l);
        names.push_back(std::string(rfc2217 ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(l.port));
    }
    qxtest::Ser2net server;
    std::string err = server.Start(lines);
    if (!err.empty()) {
        Fail("ser2net: " + err);
        return true;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < opt.threads && i < activity.size(); ++i)
        workers.emplace_back(NetWorker, std::cref(names), std::ref(stop), std::ref(*activity[i]), opt.seed * 31 + i);
    const unsigned long callsBefore = g_calls[kGetValue] + g_calls[kReadMem];
    for (unsigned r = 0; r < opt.netRestarts; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        server.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        err = server.Start(lines);
        if (!err.empty()) Fail("ser2net restart " + std::to_string(r + 1) + ": " + err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (std::thread& t : workers) t.join();
    std::printf("soak: network phase: %u restarts of ser2net, %lu reads\n", opt.netRestarts,
                g_calls[kGetValue] + g_calls[kReadMem] - callsBefore);
    // Both lines answer once more after the last restart.
    for (const std::string& name : names) {
        QX_SERIAL_DEVICE_INFO info;
        std::memset(&info, 0, sizeof info);
        QX_SERIAL_STATUS rc = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            rc = QX_SERIAL_EnumDevice(name.c_str(), 115200, &info);
            if (rc == QX_SERIAL_OK) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (rc != QX_SERIAL_OK || std::strcmp(info.DeviceSerialNumber, "NETSOAK") != 0)
            Fail(name + " does not answer after the last restart");
    }
    server.Stop();
    return true;
}
#endif

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        unsigned* target = a == "--threads"         ? &o->threads
                           : a == "--seconds"       ? &o->seconds
                           : a == "--cycles"        ? &o->cycles
                           : a == "--stuck-seconds" ? &o->stuckSeconds
                           : a == "--seed"          ? &o->seed
                           : a == "--net-restarts"  ? &o->netRestarts
                                                    : nullptr;
        if (target == nullptr || i + 1 >= argc) return false;
        char* end = nullptr;
        unsigned long v = std::strtoul(argv[++i], &end, 10);
        if (end == argv[i] || *end != '\0') return false;
        *target = static_cast<unsigned>(v);
    }
    return o->threads > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!ParseOptions(argc, argv, &opt)) {
        std::fprintf(stderr,
                     "usage: soak [--threads N] [--seconds S] [--cycles K] [--stuck-seconds T] [--seed X] "
                     "[--net-restarts R]\n");
        return 2;
    }
    // A thread started and joined first: a sanitizer's helper thread, which
    // starts with the first thread, is then part of the baseline.
    std::thread([] {}).join();
    const size_t fdsBefore = OpenDescriptors(), threadsBefore = Threads();

    std::vector<std::unique_ptr<Activity>> activity;
    for (unsigned i = 0; i <= opt.threads; ++i) activity.emplace_back(new Activity);
    unsigned long stuck = 0;
    {
        Watchdog watchdog(&activity, opt.stuckSeconds);
        Shared shared(opt.threads / 2 + 2);
        RoundOfAll(*activity[0]);
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < opt.threads; ++i)
            workers.emplace_back(Worker, std::ref(shared), std::ref(*activity[i]), opt.seed * 7919 + i);
        std::thread weather(Weather, std::ref(shared), opt.seed);
        std::this_thread::sleep_for(std::chrono::seconds(opt.seconds));
        shared.stop = true;
        for (std::thread& t : workers) t.join();
        weather.join();
        for (auto& slot : shared.handles)
            if (QX_SERIAL_HANDLE h = slot.exchange(nullptr)) {
                Running r(*activity[0], "QX_SERIAL_DestroyHandle(" + Hex(h) + ") at the end");
                QX_SERIAL_DestroyHandle(h);
            }
        UnplugCycles(opt.cycles, *activity[opt.threads]);
#if defined(QX_SIM_PROGRAM)
        if (opt.netRestarts > 0) NetPhase(opt, activity);
#endif
        stuck = watchdog.Stuck();
    }

    // Notification threads end by themselves: give them a moment.
    Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    while ((Threads() > threadsBefore || OpenDescriptors() > fdsBefore) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t fdsAfter = OpenDescriptors(), threadsAfter = Threads();

    unsigned long total = 0;
    std::printf("soak: %u threads, %u s, seed %u\n", opt.threads, opt.seconds, opt.seed);
    std::printf("%-38s %12s %12s\n", "function", "calls", "ok");
    for (int f = 0; f < kFnCount; ++f) {
        std::printf("%-38s %12lu %12lu\n", kFnNames[f], g_calls[f].load(), g_ok[f].load());
        total += g_calls[f];
    }
    std::printf("%-38s %12lu\n", "all", total);
    std::printf("callbacks %lu, unplug cycles %u\n", g_callbacks.load(), opt.cycles);
    std::printf("descriptors %zu before, %zu after; threads %zu before, %zu after; stuck calls %lu\n", fdsBefore,
                fdsAfter, threadsBefore, threadsAfter, stuck);
    if (fdsAfter != fdsBefore) Fail("open descriptors changed");
    if (threadsAfter != threadsBefore) Fail("thread count changed");
    for (int f = 0; f < kFnCount; ++f)
        if (g_calls[f] == 0) Fail(std::string(kFnNames[f]) + " was never called");
    if (g_failures != 0) {
        std::printf("soak: %u failures\n", g_failures.load());
        return 1;
    }
    std::printf("soak: ok\n");
    return 0;
}
