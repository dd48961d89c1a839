// End to end through the eleven public functions, against the virtual camera
// on two kinds of line:
//   Pty  qxserial-sim as a child process: the camera on a real
//        pseudo-terminal, reached through the OS serial transport; steered by
//        control lines on the program's standard input.
//   Sim  the in-process camera behind a "sim:" port, steered through its
//        control handle.
// The same cases run on both; a few that only a device path has run on the
// pseudo-terminal alone. Nothing here reaches inside the library: the camera's
// control handle only plays the part of a hand on the cable.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QxSerialCtrl.h"
#include "sim_camera.h"
#include "sim_program.h"
#include "sim_registry.h"

#ifndef QX_SIM_PROGRAM
#define QX_SIM_PROGRAM ""  // the build has no qxserial-sim: the pty cases skip
#endif

namespace qxport {
// The OS port's check, past this process's own set of open ports.
int CheckOsPort(const char* name);
}  // namespace qxport

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only catches a hang: a loss is reported after at most one pause and one
// read budget (about 8 s), and no case depends on how fast anything is.
const milliseconds kHangLimit(15000);

const char kModel[] = "QXC-1920M";
const char kVendor[] = "QxVision";
const char kVersion[] = "1.0.0";
const char kManufacturerInfo[] = "QxVision serial camera";

std::atomic<unsigned> g_cameraCount{0};

template <class Pred>
bool WaitUntil(Pred pred, milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// ---- Loss notifications.

// Counts the callback's calls. A notification may still arrive after its
// handle is gone, so recorders live as long as the process.
class LossRecorder {
public:
    static LossRecorder* Make() {
        static std::mutex mutex;
        static std::vector<std::unique_ptr<LossRecorder>> all;
        std::lock_guard<std::mutex> lock(mutex);
        all.emplace_back(new LossRecorder);
        return all.back().get();
    }

    static void QX_SERIAL_CALL OnLoss(uint32_t msg, void* user) {
        LossRecorder* self = static_cast<LossRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        ++self->m_count;
        self->m_lastMsg = msg;
        self->m_changed.notify_all();
    }

    bool WaitForCount(int n, milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_count >= n; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    uint32_t LastMsg() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastMsg;
    }

private:
    LossRecorder() = default;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    uint32_t m_lastMsg = 0;
};

// ---- The camera's two homes.

class Backend {
public:
    virtual ~Backend() = default;
    // Puts a camera with this serial number on a line; "" when it runs,
    // otherwise why it cannot run here.
    virtual std::string Start(const std::string& serial) = 0;
    // Ends the camera's program, if it has one.
    virtual ::testing::AssertionResult Stop() = 0;
    // The port the camera is on now (a replug may move it).
    virtual std::string PortName() = 0;
    virtual ::testing::AssertionResult Unplug() = 0;
    virtual ::testing::AssertionResult Replug() = 0;
    virtual ::testing::AssertionResult SetSilent(bool silent) = 0;
    virtual ::testing::AssertionResult SetSerial(const std::string& serial) = 0;
    virtual ::testing::AssertionResult SetPieces(unsigned pieces) = 0;
    virtual ::testing::AssertionResult SetLatencyMs(unsigned ms) = 0;
    // One pause after each answer's echo line (0: none), as a camera pauses
    // while it executes the command.
    virtual ::testing::AssertionResult SetPauseMs(unsigned ms) = 0;
    // Each answer byte on its own, ms apart (0: off).
    virtual ::testing::AssertionResult SetTrickleMs(unsigned ms) = 0;
    // Stores a value as the camera's maker would, read-only keys included;
    // an unknown key becomes a text key.
    virtual ::testing::AssertionResult SetKey(const std::string& key, const std::string& value) = 0;
    // Command lines the camera has heard and answered; -1 if unknown.
    virtual long CommandCount() = 0;
    // Port names of this kind that name no usable port.
    virtual std::vector<std::string> UnusablePortNames() = 0;
};

// qxserial-sim on a pseudo-terminal, a child process whose standard input
// and output are pipes of ours.
class PtyBackend : public Backend {
public:
    ~PtyBackend() override { (void)Stop(); }

    std::string Start(const std::string& serial) override { return StartWith(serial, {}); }

    // The same with more of qxserial-sim's arguments.
    std::string StartWith(const std::string& serial, std::vector<std::string> args) {
        std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
        if (!why.empty()) return why;
        args.insert(args.begin(), {"--serial", serial});
        why = m_program.Start(args);
        m_path = m_program.SlavePath();
        return why;
    }

    ::testing::AssertionResult Stop() override {
        if (!m_program.Running()) return ::testing::AssertionSuccess();
        int status = m_program.Stop(5000);  // the end of input ends the program
        if (status == qxtest::SimProgram::kKilled)
            return ::testing::AssertionFailure() << "qxserial-sim did not end at the end of its input";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return ::testing::AssertionFailure() << "qxserial-sim ended with status " << status;
        return ::testing::AssertionSuccess();
    }

    std::string PortName() override { return m_path; }
    ::testing::AssertionResult Unplug() override { return Control("unplug"); }
    ::testing::AssertionResult Replug() override {
        std::string path;
        ::testing::AssertionResult r = Control("replug", &path);
        if (r && path.compare(0, 5, "/dev/") != 0) return ::testing::AssertionFailure() << "replug printed " << path;
        if (r) m_path = path;
        return r;
    }
    ::testing::AssertionResult SetSilent(bool silent) override { return Control(silent ? "silent on" : "silent off"); }
    ::testing::AssertionResult SetSerial(const std::string& serial) override { return Control("serial " + serial); }
    ::testing::AssertionResult SetPieces(unsigned pieces) override {
        return Control("pieces " + std::to_string(pieces));
    }
    ::testing::AssertionResult SetLatencyMs(unsigned ms) override { return Control("latency " + std::to_string(ms)); }
    ::testing::AssertionResult SetPauseMs(unsigned ms) override { return Control("pause " + std::to_string(ms)); }
    ::testing::AssertionResult SetTrickleMs(unsigned ms) override { return Control("trickle " + std::to_string(ms)); }
    ::testing::AssertionResult SetKey(const std::string& key, const std::string& value) override {
        return Control("set " + key + " " + value);
    }
    long CommandCount() override {
        std::string status;
        if (!Control("status", &status)) return -1;
        size_t at = status.find("commands=");
        return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 9, nullptr, 10);
    }
    std::vector<std::string> UnusablePortNames() override { return {"/dev/qx-e2e-no-such-port", "/dev/null", "/tmp"}; }

    // Sends a control line and waits for its "ok"; a line printed before it
    // (replug's path, status's figures) goes to *before.
    ::testing::AssertionResult Control(const std::string& line, std::string* before = nullptr) {
        if (!m_program.Running())
            return ::testing::AssertionFailure() << "cannot send '" << line << "' to qxserial-sim";
        std::string reply = m_program.Send(line);
        if (before != nullptr) {
            *before = reply;
            reply = m_program.Line();
        }
        if (reply != "ok") return ::testing::AssertionFailure() << "'" << line << "' answered '" << reply << "'";
        return ::testing::AssertionSuccess();
    }

private:
    qxtest::SimProgram m_program{QX_SIM_PROGRAM};
    std::string m_path;
};

// The in-process camera of a "sim:" port, one new name per test.
class SimBackend : public Backend {
public:
    std::string Start(const std::string& serial) override {
        m_name = "e2e" + std::to_string(++g_cameraCount);
        qxsim::Knobs knobs;
        knobs.serial = serial;
        bool created = false;
        m_camera = qxsim::GetCamera(m_name, knobs, &created);
        if (!created) return "camera " + m_name + " already exists";
        return "";
    }
    ::testing::AssertionResult Stop() override { return ::testing::AssertionSuccess(); }
    std::string PortName() override { return "sim:" + m_name; }
    ::testing::AssertionResult Unplug() override {
        m_camera->Unplug();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Replug() override {
        m_camera->Replug();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult SetSilent(bool silent) override {
        m_camera->SetSilent(silent);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult SetSerial(const std::string& serial) override {
        return Result(m_camera->SetSerial(serial), "serial " + serial);
    }
    ::testing::AssertionResult SetPieces(unsigned pieces) override {
        return Result(m_camera->SetPieces(pieces), "pieces " + std::to_string(pieces));
    }
    ::testing::AssertionResult SetLatencyMs(unsigned ms) override {
        m_camera->SetLatencyMs(ms);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult SetPauseMs(unsigned ms) override {
        m_camera->SetPauseMs(ms);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult SetTrickleMs(unsigned ms) override {
        m_camera->SetTrickleMs(ms);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult SetKey(const std::string& key, const std::string& value) override {
        return Result(m_camera->SetKey(key, value), "set " + key + " " + value);
    }
    long CommandCount() override { return static_cast<long>(m_camera->CommandCount()); }
    std::vector<std::string> UnusablePortNames() override {
        return {"sim:", "sim:?serial=X", "sim:" + m_name + "-other?pieces=0", "sim:" + m_name + "-other?colour=red"};
    }

private:
    static ::testing::AssertionResult Result(bool ok, const std::string& what) {
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the camera refused " << what;
    }
    std::string m_name;
    std::shared_ptr<qxsim::Camera> m_camera;
};

enum class BackendKind { kPty, kSim };

std::unique_ptr<Backend> MakeBackend(BackendKind kind) {
    if (kind == BackendKind::kPty) return std::unique_ptr<Backend>(new PtyBackend);
    return std::unique_ptr<Backend>(new SimBackend);
}

// ---- Values as the caller's variables hold them.

std::vector<uint8_t> Int32Bytes(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// An 8-byte integer variable: the value in its first four bytes, anything
// in the other four.
std::vector<uint8_t> Int64Bytes(int32_t low, uint32_t high) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &low, 4);
    std::memcpy(b.data() + 4, &high, 4);
    return b;
}

std::vector<uint8_t> TextBytes(const std::string& s) {
    return std::vector<uint8_t>(s.c_str(), s.c_str() + s.size() + 1);
}

std::vector<uint8_t> ByteBytes(uint8_t v) { return std::vector<uint8_t>(1, v); }

QX_SERIAL_STATUS SetValue(QX_SERIAL_HANDLE h, const std::string& key, unsigned type, const std::vector<uint8_t>& v) {
    return QX_SERIAL_SetValue(h, key.c_str(), type, v.data(), static_cast<unsigned>(v.size()));
}

// The key's value as text, or the failing status in hexadecimal.
std::string ReadText(QX_SERIAL_HANDLE h, const std::string& key) {
    char buf[128];
    std::memset(buf, 0, sizeof buf);
    QX_SERIAL_STATUS rc = QX_SERIAL_GetValue(h, key.c_str(), QX_SERIAL_VALUE_STRING, buf, sizeof buf);
    if (rc != QX_SERIAL_OK) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "status 0x%08x", static_cast<unsigned>(rc));
        return hex;
    }
    return buf;
}

int32_t ReadInt(QX_SERIAL_HANDLE h, const std::string& key, QX_SERIAL_STATUS* rc) {
    int32_t v = -12345;
    *rc = QX_SERIAL_GetValue(h, key.c_str(), QX_SERIAL_VALUE_INT, &v, sizeof v);
    return v;
}

// ---- The suite.

class EndToEnd : public ::testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override {
        m_serial = "E2E-" + std::to_string(++g_cameraCount);
        m_backend = MakeBackend(GetParam());
        std::string why = m_backend->Start(m_serial);
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override {
        for (QX_SERIAL_HANDLE h : m_handles) EXPECT_EQ(QX_SERIAL_DestroyHandle(h), QX_SERIAL_OK);
        m_handles.clear();
        if (m_backend) {
            EXPECT_TRUE(m_backend->Stop());
        }
    }

    QX_SERIAL_HANDLE NewHandle() {
        QX_SERIAL_HANDLE h = nullptr;
        EXPECT_EQ(QX_SERIAL_CreateHandle(&h), QX_SERIAL_OK);
        if (h != nullptr) m_handles.push_back(h);
        return h;
    }

    // Probes the camera's port into *info.
    void Probe(QX_SERIAL_DEVICE_INFO* info, int baud = 115200) {
        std::memset(info, 0, sizeof *info);
        ASSERT_EQ(QX_SERIAL_EnumDevice(m_backend->PortName().c_str(), baud, info), QX_SERIAL_OK)
            << m_backend->PortName();
    }

    // Probes the camera and opens a new handle on the record; losses go to
    // recorder when one is given.
    void OpenCamera(QX_SERIAL_HANDLE* h, QX_SERIAL_DEVICE_INFO* info, LossRecorder* recorder = nullptr) {
        ASSERT_NO_FATAL_FAILURE(Probe(info));
        *h = NewHandle();
        ASSERT_NE(*h, nullptr);
        if (recorder != nullptr) {
            ASSERT_EQ(QX_SERIAL_RegisterExceptionCallBack(*h, LossRecorder::OnLoss, recorder), QX_SERIAL_OK);
        }
        ASSERT_EQ(QX_SERIAL_Open(*h, info), QX_SERIAL_OK);
    }

    // Waits until the camera has heard n more command lines: with an open
    // handle and nothing else on the line, n monitor polls.
    ::testing::AssertionResult WaitForCommands(long n) {
        long base = m_backend->CommandCount();
        if (base < 0) return ::testing::AssertionFailure() << "the camera's command count cannot be read";
        if (WaitUntil([&] { return m_backend->CommandCount() >= base + n; }, kHangLimit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the camera heard fewer than " << n << " more commands";
    }

    std::unique_ptr<Backend> m_backend;
    std::string m_serial;
    std::vector<QX_SERIAL_HANDLE> m_handles;
};

TEST_P(EndToEnd, ProbeFillsTheWholeRecordAndTheRecordOpens) {
    const std::string port = m_backend->PortName();
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(QX_SERIAL_EnumDevice(port.c_str(), 115200, &info), QX_SERIAL_OK);
    EXPECT_EQ(info.enStatus, 0);
    EXPECT_EQ(info.enBaudrate, 115200);
    EXPECT_STREQ(info.strPortName, port.c_str());
    EXPECT_STREQ(info.DeviceModelName, kModel);
    EXPECT_STREQ(info.DeviceVendorName, kVendor);
    EXPECT_STREQ(info.DeviceVersion, kVersion);
    EXPECT_STREQ(info.DeviceManufacturerInfo, kManufacturerInfo);
    EXPECT_STREQ(info.DeviceSerialNumber, m_serial.c_str());
    for (uint32_t r : info.nReserved) EXPECT_EQ(r, 0u);

    // The probe let the port go: a second one finds it free and the same camera.
    QX_SERIAL_DEVICE_INFO again;
    std::memset(&again, 0, sizeof again);
    ASSERT_EQ(QX_SERIAL_EnumDevice(port.c_str(), 115200, &again), QX_SERIAL_OK);
    EXPECT_EQ(std::memcmp(&info, &again, sizeof info), 0);

    QX_SERIAL_HANDLE h = NewHandle();
    ASSERT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);
    EXPECT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_E_WRONG_STATE);
    EXPECT_EQ(ReadText(h, "DeviceSerialNumber"), m_serial);
    EXPECT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);
    EXPECT_EQ(ReadText(h, "DeviceSerialNumber"), "status 0x80000003");
    // Close and open again on the same handle.
    ASSERT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);
    EXPECT_EQ(ReadText(h, "DeviceModelName"), kModel);
}

TEST_P(EndToEnd, ReadsEveryValueType) {
    ASSERT_TRUE(m_backend->SetKey("E2ENegative", "-5"));
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info));

    struct IntRow {
        const char* key;
        unsigned size;
        int32_t value;
    };
    const IntRow ints[] = {
        {"Width", 4, 1920}, {"Height", 8, 1200}, {"OffsetX", 4, 0}, {"E2ENegative", 4, -5}, {"E2ENegative", 8, -5},
    };
    for (const IntRow& row : ints) {
        uint8_t var[8];
        std::memset(var, 0x5A, sizeof var);
        ASSERT_EQ(QX_SERIAL_GetValue(h, row.key, QX_SERIAL_VALUE_INT, var, row.size), QX_SERIAL_OK) << row.key;
        int32_t low;
        std::memcpy(&low, var, 4);
        EXPECT_EQ(low, row.value) << row.key << " in " << row.size << " bytes";
        // The value takes the first four bytes only, also in an 8-byte variable.
        for (int i = 4; i < 8; ++i) EXPECT_EQ(var[i], 0x5A) << row.key << " byte " << i;
    }

    struct FloatRow {
        const char* key;
        float value;
    };
    const FloatRow floats[] = {{"ExposureTime", 10000.0f}, {"DeviceTemperature", 42.5f}, {"Gain", 0.0f}};
    for (const FloatRow& row : floats) {
        float v = -1.0f;
        ASSERT_EQ(QX_SERIAL_GetValue(h, row.key, QX_SERIAL_VALUE_FLOAT, &v, sizeof v), QX_SERIAL_OK) << row.key;
        EXPECT_EQ(v, row.value) << row.key;
    }

    struct BoolRow {
        const char* key;
        uint8_t value;
    };
    const BoolRow bools[] = {{"TriggerMode", 0}, {"Width", 1}, {"E2ENegative", 1}};
    for (const BoolRow& row : bools) {
        uint8_t v = 0x77;
        ASSERT_EQ(QX_SERIAL_GetValue(h, row.key, QX_SERIAL_VALUE_BOOL, &v, 1), QX_SERIAL_OK) << row.key;
        EXPECT_EQ(v, row.value) << row.key;
    }

    struct TextRow {
        std::string key, value;
    };
    const TextRow texts[] = {
        {"DeviceUserID", "Camera1"},
        {"PixelFormat", "Mono8"},
        {"DeviceSerialNumber", m_serial},
        {"DeviceManufacturerInfo", kManufacturerInfo},
    };
    for (const TextRow& row : texts) EXPECT_EQ(ReadText(h, row.key), row.value) << row.key;

    // A text must fit with its terminating zero; a buffer one byte short is
    // refused and left as it was.
    char exact[8];
    std::memset(exact, '#', sizeof exact);
    EXPECT_EQ(QX_SERIAL_GetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, exact, sizeof exact), QX_SERIAL_OK);
    EXPECT_STREQ(exact, "Camera1");
    char shorter[7];
    std::memset(shorter, '#', sizeof shorter);
    EXPECT_EQ(QX_SERIAL_GetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, shorter, sizeof shorter),
              QX_SERIAL_E_BUFFER_SMALL);
    EXPECT_EQ(std::string(shorter, sizeof shorter), std::string(sizeof shorter, '#'));

    // A key the camera does not have: refused, the variable untouched.
    QX_SERIAL_STATUS rc;
    EXPECT_EQ(ReadInt(h, "NoSuchKey", &rc), -12345);
    EXPECT_EQ(rc, QX_SERIAL_E_INVALID_PARAM);
    EXPECT_EQ(ReadInt(h, "width", &rc), -12345);
    EXPECT_EQ(rc, QX_SERIAL_E_INVALID_PARAM);
}

TEST_P(EndToEnd, WritesEveryValueTypeAndRefusedWritesChangeNothing) {
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info));

    struct WriteRow {
        const char* key;
        unsigned type;
        std::vector<uint8_t> value;
        std::string stored;  // the camera's text afterwards
    };
    // Refused by the camera: read-only keys, values out of range or unknown.
    const WriteRow refused[] = {
        {"DeviceTemperature", QX_SERIAL_VALUE_FLOAT, TextBytes("30"), "42.5"},
        {"DeviceSerialNumber", QX_SERIAL_VALUE_STRING, TextBytes("OTHER"), m_serial},
        {"Width", QX_SERIAL_VALUE_INT, Int32Bytes(5000), "1920"},
        {"Height", QX_SERIAL_VALUE_INT, Int64Bytes(-16, 0), "1200"},
        {"TriggerMode", QX_SERIAL_VALUE_BOOL, ByteBytes(2), "0"},
        {"ExposureTime", QX_SERIAL_VALUE_FLOAT, TextBytes("fast"), "10000"},
        {"PixelFormat", QX_SERIAL_VALUE_STRING, TextBytes("Mono9"), "Mono8"},
    };
    for (const WriteRow& row : refused) {
        EXPECT_EQ(SetValue(h, row.key, row.type, row.value), QX_SERIAL_E_INVALID_PARAM) << row.key;
        EXPECT_EQ(ReadText(h, row.key), row.stored) << row.key;
    }
    EXPECT_EQ(SetValue(h, "NoSuchKey", QX_SERIAL_VALUE_INT, Int32Bytes(1)), QX_SERIAL_E_INVALID_PARAM);

    const WriteRow accepted[] = {
        {"Width", QX_SERIAL_VALUE_INT, Int32Bytes(640), "640"},
        // Only the first four bytes of an 8-byte variable are sent.
        {"OffsetX", QX_SERIAL_VALUE_INT, Int64Bytes(256, 0x7F7F7F7Fu), "256"},
        {"ExposureTime", QX_SERIAL_VALUE_FLOAT, TextBytes("2500.5"), "2500.5"},
        {"Gain", QX_SERIAL_VALUE_FLOAT, TextBytes("12.25"), "12.25"},
        {"TriggerMode", QX_SERIAL_VALUE_BOOL, ByteBytes(1), "1"},
        {"DeviceUserID", QX_SERIAL_VALUE_STRING, TextBytes("left camera"), "left camera"},
        // The longest value an answer carries.
        {"DeviceUserID", QX_SERIAL_VALUE_STRING, TextBytes(std::string(63, 'u')), std::string(63, 'u')},
        {"PixelFormat", QX_SERIAL_VALUE_STRING, TextBytes("Mono12"), "Mono12"},
        {"TriggerMode", QX_SERIAL_VALUE_BOOL, ByteBytes(0), "0"},
    };
    for (const WriteRow& row : accepted) {
        EXPECT_EQ(SetValue(h, row.key, row.type, row.value), QX_SERIAL_OK) << row.key;
        EXPECT_EQ(ReadText(h, row.key), row.stored) << row.key;
    }

    // Read back through the typed reads as well.
    float exposure = 0;
    ASSERT_EQ(QX_SERIAL_GetValue(h, "ExposureTime", QX_SERIAL_VALUE_FLOAT, &exposure, sizeof exposure), QX_SERIAL_OK);
    EXPECT_EQ(exposure, 2500.5f);
    QX_SERIAL_STATUS rc;
    EXPECT_EQ(ReadInt(h, "OffsetX", &rc), 256);
    EXPECT_EQ(rc, QX_SERIAL_OK);
}

TEST_P(EndToEnd, RawTransactionsPassAnswersThroughWhole) {
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info));

    struct RawRow {
        bool write;  // WriteMem, else ReadMem
        std::string request, answer;
    };
    const RawRow rows[] = {
        {false, "r Width\r", "r Width\r\nSuccess!\r\nValue Width:1920.\r\n"},
        {true, "w Width 800\r", "w Width 800\r\nOK!\r\n"},
        {false, "r Width\r", "r Width\r\nSuccess!\r\nValue Width:800.\r\n"},
        // Refusals come back as the camera framed them, with OK.
        {true, "w DeviceTemperature 1\r", "w DeviceTemperature 1\r\nFailed!\r\n"},
        {false, "r NoSuchKey\r", "r NoSuchKey\r\nFailed!\r\nError NoSuchKey:unknown.\r\n"},
    };
    for (const RawRow& row : rows) {
        char answer[128];
        std::memset(answer, 'x', sizeof answer);
        unsigned len = static_cast<unsigned>(row.request.size());
        QX_SERIAL_STATUS rc = row.write ? QX_SERIAL_WriteMem(h, row.request.data(), len, answer, sizeof answer)
                                        : QX_SERIAL_ReadMem(h, row.request.data(), len, answer, sizeof answer);
        EXPECT_EQ(rc, QX_SERIAL_OK) << row.request;
        EXPECT_EQ(std::string(answer), row.answer) << row.request;
        // Everything after the answer is zero.
        EXPECT_EQ(std::string(answer + row.answer.size(), sizeof answer - row.answer.size()),
                  std::string(sizeof answer - row.answer.size(), '\0'))
            << row.request;
    }
    // The raw write reached the camera's key store.
    QX_SERIAL_STATUS rc;
    EXPECT_EQ(ReadInt(h, "Width", &rc), 800);

    ASSERT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);
    char untouched[16];
    std::memset(untouched, 'x', sizeof untouched);
    EXPECT_EQ(QX_SERIAL_ReadMem(h, "r Width\r", 8, untouched, sizeof untouched), QX_SERIAL_E_WRONG_STATE);
    EXPECT_EQ(QX_SERIAL_WriteMem(h, "w Width 1\r", 10, untouched, sizeof untouched), QX_SERIAL_E_WRONG_STATE);
    EXPECT_EQ(std::string(untouched, sizeof untouched), std::string(sizeof untouched, 'x'));
}

TEST_P(EndToEnd, AssemblesLateAnswersThatComeInPieces) {
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info));
    ASSERT_TRUE(m_backend->SetLatencyMs(30));
    ASSERT_TRUE(m_backend->SetPieces(5));

    EXPECT_EQ(ReadText(h, "DeviceManufacturerInfo"), kManufacturerInfo);
    EXPECT_EQ(SetValue(h, "Height", QX_SERIAL_VALUE_INT, Int32Bytes(600)), QX_SERIAL_OK);
    QX_SERIAL_STATUS rc;
    EXPECT_EQ(ReadInt(h, "Height", &rc), 600);
    EXPECT_EQ(rc, QX_SERIAL_OK);
    char answer[128] = {0};
    EXPECT_EQ(QX_SERIAL_ReadMem(h, "r Height\r", 9, answer, sizeof answer), QX_SERIAL_OK);
    EXPECT_STREQ(answer, "r Height\r\nSuccess!\r\nValue Height:600.\r\n");
    EXPECT_EQ(QX_SERIAL_WriteMem(h, "w Height 16\r", 12, answer, sizeof answer), QX_SERIAL_OK);
    EXPECT_STREQ(answer, "w Height 16\r\nOK!\r\n");
}

// A camera pauses after its echo while it executes the command, or its
// answer trickles in byte by byte: every kind of transaction still succeeds.
TEST_P(EndToEnd, PausesAndTricklesInsideTheAnswerDoNotFailTransactions) {
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info));
    const struct { unsigned pauseMs, trickleMs; } rows[] = {{1, 0}, {5, 0}, {20, 0}, {0, 10}};
    for (const auto& row : rows) {
        SCOPED_TRACE("pause " + std::to_string(row.pauseMs) + " ms, trickle " + std::to_string(row.trickleMs) + " ms");
        ASSERT_TRUE(m_backend->SetPauseMs(row.pauseMs));
        ASSERT_TRUE(m_backend->SetTrickleMs(row.trickleMs));
        const int32_t height = static_cast<int32_t>(100 + row.pauseMs + row.trickleMs);
        EXPECT_EQ(SetValue(h, "Height", QX_SERIAL_VALUE_INT, Int32Bytes(height)), QX_SERIAL_OK);
        QX_SERIAL_STATUS rc;
        EXPECT_EQ(ReadInt(h, "Height", &rc), height);
        EXPECT_EQ(rc, QX_SERIAL_OK);
        EXPECT_EQ(ReadText(h, "DeviceModelName"), kModel);
        char answer[128] = {0};
        EXPECT_EQ(QX_SERIAL_ReadMem(h, "r Width\r", 8, answer, sizeof answer), QX_SERIAL_OK);
        EXPECT_STREQ(answer, "r Width\r\nSuccess!\r\nValue Width:1920.\r\n");
        EXPECT_EQ(QX_SERIAL_WriteMem(h, "w Width 1920\r", 13, answer, sizeof answer), QX_SERIAL_OK);
        EXPECT_STREQ(answer, "w Width 1920\r\nOK!\r\n");
    }
}

// A written value that ends in "!" makes an echo that ends like a complete
// answer; the camera's "OK!" comes after a pause. Every call must succeed.
TEST_P(EndToEnd, AWrittenValueThatEndsLikeAnAnswerIsNotTakenForTheAnswer) {
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info));
    ASSERT_TRUE(m_backend->SetPauseMs(1));
    int failed = 0;
    for (int i = 0; i < 40; ++i) {
        if (SetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, TextBytes("cam!")) != QX_SERIAL_OK) ++failed;
    }
    EXPECT_EQ(failed, 0) << "of 40 writes";
    EXPECT_EQ(ReadText(h, "DeviceUserID"), "cam!");
    // A value ending in a full stop, read back through the same pause.
    EXPECT_EQ(SetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, TextBytes("cam.")), QX_SERIAL_OK);
    EXPECT_EQ(ReadText(h, "DeviceUserID"), "cam.");
}

TEST_P(EndToEnd, BaudSwitchLosesTheCameraUntilReopenedAtTheNewRate) {
    LossRecorder* lost = LossRecorder::Make();
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info, lost));

    EXPECT_EQ(QX_SERIAL_SetBaudrate(h, 9600), QX_SERIAL_OK);
    // The camera now talks at 9600 only; the host line still runs at 115200,
    // so the monitor's next poll goes unanswered.
    ASSERT_TRUE(lost->WaitForCount(1, kHangLimit)) << "no loss reported after the switch";
    EXPECT_EQ(lost->LastMsg(), QX_SERIAL_MSG_DEVICE_LOST);
    // Still marked open until closed.
    EXPECT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_E_WRONG_STATE);
    ASSERT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);

    QX_SERIAL_DEVICE_INFO slow;
    ASSERT_NO_FATAL_FAILURE(Probe(&slow, 9600));
    EXPECT_EQ(slow.enBaudrate, 9600);
    EXPECT_STREQ(slow.DeviceSerialNumber, m_serial.c_str());
    ASSERT_EQ(QX_SERIAL_Open(h, &slow), QX_SERIAL_OK);
    QX_SERIAL_STATUS rc;
    EXPECT_EQ(ReadInt(h, "Width", &rc), 1920);
    EXPECT_EQ(rc, QX_SERIAL_OK);
    EXPECT_EQ(SetValue(h, "Width", QX_SERIAL_VALUE_INT, Int32Bytes(1024)), QX_SERIAL_OK);
    EXPECT_EQ(ReadText(h, "Width"), "1024");
    EXPECT_EQ(lost->Count(), 1);
}

TEST_P(EndToEnd, UnplugIsReportedExactlyOnce) {
    LossRecorder* lost = LossRecorder::Make();
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info, lost));
    // The monitor polls a camera that keeps answering and reports nothing.
    ASSERT_TRUE(WaitForCommands(2));
    EXPECT_EQ(lost->Count(), 0);

    ASSERT_TRUE(m_backend->Unplug());
    ASSERT_TRUE(lost->WaitForCount(1, kHangLimit)) << "no loss reported after the unplug";
    EXPECT_EQ(lost->LastMsg(), QX_SERIAL_MSG_DEVICE_LOST);
    // One report, not one a second.
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(lost->Count(), 1);

    QX_SERIAL_STATUS rc;
    ReadInt(h, "Width", &rc);
    EXPECT_NE(rc, QX_SERIAL_OK);
    EXPECT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);
    EXPECT_EQ(lost->Count(), 1);
}

TEST_P(EndToEnd, ReplugAndReopen) {
    LossRecorder* lost = LossRecorder::Make();
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info, lost));
    EXPECT_EQ(SetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, TextBytes("kept")), QX_SERIAL_OK);

    ASSERT_TRUE(m_backend->Unplug());
    ASSERT_TRUE(lost->WaitForCount(1, kHangLimit));
    ASSERT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);
    EXPECT_NE(QX_SERIAL_Open(h, &info), QX_SERIAL_OK) << "opened an unplugged camera";

    ASSERT_TRUE(m_backend->Replug());
    QX_SERIAL_DEVICE_INFO back;
    ASSERT_NO_FATAL_FAILURE(Probe(&back));
    EXPECT_STREQ(back.strPortName, m_backend->PortName().c_str());
    EXPECT_STREQ(back.DeviceSerialNumber, m_serial.c_str());
    // The handle whose open failed opens the camera again.
    ASSERT_EQ(QX_SERIAL_Open(h, &back), QX_SERIAL_OK);
    EXPECT_EQ(ReadText(h, "DeviceUserID"), "kept");
    ASSERT_TRUE(WaitForCommands(2));
    EXPECT_EQ(lost->Count(), 1);
}

TEST_P(EndToEnd, AnotherCameraOnTheLineIsReported) {
    LossRecorder* lost = LossRecorder::Make();
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info, lost));
    ASSERT_TRUE(m_backend->SetSerial("SWAPPED-1"));
    ASSERT_TRUE(lost->WaitForCount(1, kHangLimit)) << "no loss reported after the serial number changed";
    EXPECT_EQ(lost->LastMsg(), QX_SERIAL_MSG_DEVICE_LOST);
    // The line itself still works.
    EXPECT_EQ(ReadText(h, "DeviceSerialNumber"), "SWAPPED-1");
}

// An unplug while a caller's read waits for a late answer ends that read
// with the line's error, not with the silent camera's status after the
// whole read budget.
TEST_P(EndToEnd, UnplugEndsAWaitingReadWithAnError) {
    QX_SERIAL_HANDLE h;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&h, &info));
    ASSERT_TRUE(m_backend->SetLatencyMs(3000));
    std::thread unplug([&] {
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_TRUE(m_backend->Unplug());
    });
    QX_SERIAL_STATUS rc;
    ReadInt(h, "Width", &rc);
    unplug.join();
    EXPECT_NE(rc, QX_SERIAL_OK);
    EXPECT_NE(rc, QX_SERIAL_E_NO_RESPONSE);
}

// The one case that waits out a whole read budget (eight reads of 800 ms).
TEST_P(EndToEnd, SilentCameraFailsTheOpenWithNoResponse) {
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(Probe(&info));
    QX_SERIAL_HANDLE h = NewHandle();
    ASSERT_TRUE(m_backend->SetSilent(true));
    EXPECT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_E_NO_RESPONSE);
    QX_SERIAL_STATUS rc;
    ReadInt(h, "Width", &rc);
    EXPECT_EQ(rc, QX_SERIAL_E_WRONG_STATE);

    // The same handle opens once the camera answers again.
    ASSERT_TRUE(m_backend->SetSilent(false));
    ASSERT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);
    EXPECT_EQ(ReadInt(h, "Width", &rc), 1920);
    EXPECT_EQ(rc, QX_SERIAL_OK);
}

TEST_P(EndToEnd, SecondOpenerIsRefused) {
    LossRecorder* lost = LossRecorder::Make();
    QX_SERIAL_HANDLE first;
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(&first, &info, lost));

    QX_SERIAL_HANDLE second = NewHandle();
    EXPECT_NE(QX_SERIAL_Open(second, &info), QX_SERIAL_OK);
    EXPECT_EQ(ReadText(second, "Width"), "status 0x80000003");

    // The first handle keeps its line.
    EXPECT_EQ(SetValue(first, "Width", QX_SERIAL_VALUE_INT, Int32Bytes(320)), QX_SERIAL_OK);
    EXPECT_EQ(ReadText(first, "Width"), "320");
    ASSERT_TRUE(WaitForCommands(2));
    EXPECT_EQ(lost->Count(), 0);

    // Once the first lets go, the second opens.
    ASSERT_EQ(QX_SERIAL_Close(first), QX_SERIAL_OK);
    ASSERT_EQ(QX_SERIAL_Open(second, &info), QX_SERIAL_OK);
    EXPECT_EQ(ReadText(second, "Width"), "320");
}

TEST_P(EndToEnd, ProbeReportsThePortCheckInEnStatus) {
    const std::string port = m_backend->PortName();
    QX_SERIAL_DEVICE_INFO info;
    ASSERT_NO_FATAL_FAILURE(Probe(&info));
    EXPECT_EQ(info.enStatus, 0);

    // Busy: a handle has it open. Only enStatus is written, and the open
    // handle is not disturbed.
    QX_SERIAL_HANDLE h = NewHandle();
    ASSERT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);
    QX_SERIAL_DEVICE_INFO busy;
    std::memset(&busy, 0x5A, sizeof busy);
    EXPECT_EQ(QX_SERIAL_EnumDevice(port.c_str(), 115200, &busy), QX_SERIAL_E_NO_RESOURCE);
    EXPECT_EQ(busy.enStatus, 2);
    EXPECT_EQ(static_cast<uint8_t>(busy.strPortName[0]), 0x5A);
    EXPECT_EQ(ReadText(h, "DeviceSerialNumber"), m_serial);

    for (const std::string& name : m_backend->UnusablePortNames()) {
        QX_SERIAL_DEVICE_INFO none;
        std::memset(&none, 0, sizeof none);
        EXPECT_EQ(QX_SERIAL_EnumDevice(name.c_str(), 115200, &none), QX_SERIAL_E_NO_RESOURCE) << name;
        EXPECT_EQ(none.enStatus, 1) << name;
    }

    // Gone: the camera unplugged after its handle let go.
    ASSERT_EQ(QX_SERIAL_Close(h), QX_SERIAL_OK);
    ASSERT_TRUE(m_backend->Unplug());
    QX_SERIAL_DEVICE_INFO gone;
    std::memset(&gone, 0, sizeof gone);
    EXPECT_EQ(QX_SERIAL_EnumDevice(port.c_str(), 115200, &gone), QX_SERIAL_E_NO_RESOURCE);
    EXPECT_EQ(gone.enStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, EndToEnd, ::testing::Values(BackendKind::kPty, BackendKind::kSim),
                         [](const ::testing::TestParamInfo<BackendKind>& p) {
                             return p.param == BackendKind::kPty ? "Pty" : "Sim";
                         });

// ---- What only a device path has.

class EndToEndPty : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = m_backend.Start("E2E-PTY");
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (m_handle != nullptr) {
            EXPECT_EQ(QX_SERIAL_DestroyHandle(m_handle), QX_SERIAL_OK);
        }
        EXPECT_TRUE(m_backend.Stop());
    }
    PtyBackend m_backend;
    QX_SERIAL_HANDLE m_handle = nullptr;
};

// Another program holds the line (as a second process of this library does,
// through its lock): probe and open are refused until it lets go.
TEST_F(EndToEndPty, PortHeldByAnotherOpenerIsRefused) {
    const std::string port = m_backend.PortName();
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(QX_SERIAL_EnumDevice(port.c_str(), 115200, &info), QX_SERIAL_OK);

    int other = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0) << port << ": " << strerror(errno);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << strerror(errno);

    QX_SERIAL_DEVICE_INFO busy;
    std::memset(&busy, 0, sizeof busy);
    EXPECT_EQ(QX_SERIAL_EnumDevice(port.c_str(), 115200, &busy), QX_SERIAL_E_NO_RESOURCE);
    EXPECT_EQ(busy.enStatus, 2);
    ASSERT_EQ(QX_SERIAL_CreateHandle(&m_handle), QX_SERIAL_OK);
    EXPECT_NE(QX_SERIAL_Open(m_handle, &info), QX_SERIAL_OK);

    close(other);
    ASSERT_EQ(QX_SERIAL_Open(m_handle, &info), QX_SERIAL_OK);
    EXPECT_EQ(ReadText(m_handle, "DeviceVendorName"), kVendor);
}

// The camera stops reading what the host writes: a large raw request fills
// the terminal's queue. The write gives up with a failure instead of holding
// the handle for good, a close from another thread gets through, and the
// handle works again once the camera reads.
TEST(EndToEndPtyWrite, AWriteTheDeviceNeverTakesFailsAndTheHandleRecovers) {
    PtyBackend backend;
    // At 3 Mbit/s the write's bound (twice the wire time plus 2 s) is short.
    std::string why = backend.StartWith("E2E-DEAF", {"--baud", "3000000"});
    if (!why.empty()) GTEST_SKIP() << why;
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(QX_SERIAL_EnumDevice(backend.PortName().c_str(), 3000000, &info), QX_SERIAL_OK);
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_CreateHandle(&h), QX_SERIAL_OK);
    ASSERT_EQ(QX_SERIAL_Open(h, &info), QX_SERIAL_OK);

    // CRs only: what part of it reaches the camera later is empty lines,
    // which it ignores.
    const std::vector<char> request(200 * 1024, '\r');
    char answer[64];
    auto writeMem = [&] {
        return QX_SERIAL_WriteMem(h, request.data(), static_cast<uint32_t>(request.size()), answer, sizeof answer);
    };
    ASSERT_TRUE(backend.Control("deaf on"));
    std::future<QX_SERIAL_STATUS> blocked = std::async(std::launch::async, writeMem);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the write never ended";
    EXPECT_NE(blocked.get(), QX_SERIAL_OK);

    ASSERT_TRUE(backend.Control("deaf off"));
    EXPECT_TRUE(WaitUntil([&] { return ReadText(h, "DeviceVendorName") == kVendor; }, kHangLimit))
        << "the handle did not work again";

    // Once more, with a close from another thread while the write waits.
    ASSERT_TRUE(backend.Control("deaf on"));
    blocked = std::async(std::launch::async, writeMem);
    std::this_thread::sleep_for(milliseconds(200));
    std::future<QX_SERIAL_STATUS> closed = std::async(std::launch::async, [&] { return QX_SERIAL_Close(h); });
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the write never ended";
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the close never returned";
    EXPECT_NE(blocked.get(), QX_SERIAL_OK);
    EXPECT_EQ(closed.get(), QX_SERIAL_OK);
    ASSERT_TRUE(backend.Control("deaf off"));
    ASSERT_TRUE(WaitUntil([&] { return QX_SERIAL_Open(h, &info) == QX_SERIAL_OK; }, kHangLimit));
    // The link monitor's poll that the camera did not read while it was deaf
    // may still be answered now, after the purge of a transaction of the
    // reopened handle: that one transaction reads an answer to another
    // request and fails with QX_SERIAL_E_NO_RESPONSE. So, as after the first
    // write, the handle has to work again, not its first read.
    EXPECT_TRUE(WaitUntil([&] { return ReadText(h, "DeviceVendorName") == kVendor; }, kHangLimit))
        << "the reopened handle did not work again";
    EXPECT_EQ(QX_SERIAL_DestroyHandle(h), QX_SERIAL_OK);
    EXPECT_TRUE(backend.Stop());
}

// Checks of the port (as QX_SERIAL_EnumDevice makes them, here or in another
// process) go on while another thread opens and closes it: no open fails
// because somebody only looked.
TEST_F(EndToEndPty, ChecksOfAPortNeverMakeItsOpenFail) {
    const std::string port = m_backend.PortName();
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(QX_SERIAL_EnumDevice(port.c_str(), 115200, &info), QX_SERIAL_OK);
    ASSERT_EQ(QX_SERIAL_CreateHandle(&m_handle), QX_SERIAL_OK);

    std::atomic<bool> stop{false};
    std::atomic<long> checks{0};
    std::thread checker([&] {
        // Past this process's own set of open ports: the lock, as another
        // process meets it.
        while (!stop.load()) {
            (void)qxport::CheckOsPort(port.c_str());
            ++checks;
        }
    });
    int opens = 0, failures = 0;
    QX_SERIAL_STATUS firstFailure = QX_SERIAL_OK;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
        QX_SERIAL_STATUS rc = QX_SERIAL_Open(m_handle, &info);
        ++opens;
        if (rc != QX_SERIAL_OK) {
            if (failures++ == 0) firstFailure = rc;
            continue;
        }
        EXPECT_EQ(QX_SERIAL_Close(m_handle), QX_SERIAL_OK);
    }
    stop = true;
    checker.join();
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(failures, 0) << "of " << opens << " opens; the first failed with 0x" << std::hex << firstFailure;
}

// A raw request whose answer ends in the other terminator: the read rule
// ends each read at the answer's end, but the transaction still waits for
// its own terminator and gives the answer back whole after eight reads
// (once, on the pseudo-terminal: it waits out seven read limits).
TEST_F(EndToEndPty, ARawAnswerWithTheOtherTerminatorComesBackAfterEightReads) {
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(QX_SERIAL_EnumDevice(m_backend.PortName().c_str(), 115200, &info), QX_SERIAL_OK);
    ASSERT_EQ(QX_SERIAL_CreateHandle(&m_handle), QX_SERIAL_OK);
    ASSERT_EQ(QX_SERIAL_Open(m_handle, &info), QX_SERIAL_OK);
    char answer[128];
    std::memset(answer, 'x', sizeof answer);
    EXPECT_EQ(QX_SERIAL_ReadMem(m_handle, "w Width 1920\r", 13, answer, sizeof answer), QX_SERIAL_OK);
    EXPECT_STREQ(answer, "w Width 1920\r\nOK!\r\n");
    // The line is in step afterwards.
    EXPECT_EQ(ReadText(m_handle, "DeviceModelName"), kModel);
}

// Two names of one device, as /dev/serial/by-id links give: the second
// opener is refused under the other name too.
TEST_F(EndToEndPty, SecondOpenerUnderAnotherNameIsRefused) {
    char dir[] = "/tmp/qx-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << strerror(errno);
    const std::string link = std::string(dir) + "/camera";
    ASSERT_EQ(symlink(m_backend.PortName().c_str(), link.c_str()), 0) << strerror(errno);

    QX_SERIAL_DEVICE_INFO direct, linked;
    std::memset(&direct, 0, sizeof direct);
    std::memset(&linked, 0, sizeof linked);
    ASSERT_EQ(QX_SERIAL_EnumDevice(m_backend.PortName().c_str(), 115200, &direct), QX_SERIAL_OK);
    ASSERT_EQ(QX_SERIAL_EnumDevice(link.c_str(), 115200, &linked), QX_SERIAL_OK);
    EXPECT_STREQ(linked.DeviceSerialNumber, direct.DeviceSerialNumber);

    ASSERT_EQ(QX_SERIAL_CreateHandle(&m_handle), QX_SERIAL_OK);
    ASSERT_EQ(QX_SERIAL_Open(m_handle, &direct), QX_SERIAL_OK);
    QX_SERIAL_HANDLE second = nullptr;
    ASSERT_EQ(QX_SERIAL_CreateHandle(&second), QX_SERIAL_OK);
    EXPECT_NE(QX_SERIAL_Open(second, &linked), QX_SERIAL_OK);
    QX_SERIAL_DEVICE_INFO busy;
    std::memset(&busy, 0, sizeof busy);
    EXPECT_EQ(QX_SERIAL_EnumDevice(link.c_str(), 115200, &busy), QX_SERIAL_E_NO_RESOURCE);
    EXPECT_EQ(busy.enStatus, 2);
    EXPECT_EQ(ReadText(m_handle, "DeviceSerialNumber"), "E2E-PTY");
    EXPECT_EQ(QX_SERIAL_DestroyHandle(second), QX_SERIAL_OK);

    unlink(link.c_str());
    rmdir(dir);
}

}  // namespace
