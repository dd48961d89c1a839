// QxSerialCtrl from C++: probe a camera, open it, read and write a value, be
// told when it is lost, close.
//
//   quickstart_cpp [PORT [SECONDS]]
//
// PORT is the built-in virtual camera sim:example unless given, so the
// program runs with no camera attached; name a real one as /dev/ttyUSB0,
// COM3 or rfc2217://camerabox:4001. With SECONDS the program then waits that
// long for the camera to be lost and stops as soon as it is. Exit status 0
// when every call succeeded.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "QxSerialCtrl.h"

namespace {

// A failed call, with its status code.
class Error : public std::runtime_error {
public:
    Error(const std::string& call, QX_SERIAL_STATUS status)
        : std::runtime_error(call + " failed: 0x" + Hex(status)), status_(status) {}
    QX_SERIAL_STATUS status() const { return status_; }

private:
    static std::string Hex(QX_SERIAL_STATUS status) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(status));
        return text;
    }
    QX_SERIAL_STATUS status_;
};

void Check(QX_SERIAL_STATUS status, const std::string& call) {
    if (status != QX_SERIAL_OK) throw Error(call, status);
}

// What the loss callback tells main. The library calls back on a thread of
// its own, so the flag is guarded and waited for.
struct LossNotice {
    std::mutex mutex;
    std::condition_variable told;
    bool lost = false;
};

void QX_SERIAL_CALL OnLost(uint32_t nMsgType, void* pUser) {
    if (nMsgType != QX_SERIAL_MSG_DEVICE_LOST) return;
    auto* notice = static_cast<LossNotice*>(pUser);
    {
        std::lock_guard<std::mutex> lock(notice->mutex);
        notice->lost = true;
    }
    notice->told.notify_all();
}

// One handle, destroyed (and so closed) when it goes out of scope.
class Camera {
public:
    explicit Camera(LossNotice* notice) {
        Check(QX_SERIAL_CreateHandle(&handle_), "QX_SERIAL_CreateHandle");
        // Registered before the open, so that a loss right after it is told.
        QX_SERIAL_RegisterExceptionCallBack(handle_, OnLost, notice);
    }
    ~Camera() { QX_SERIAL_DestroyHandle(handle_); }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    void Open(QX_SERIAL_DEVICE_INFO& info) { Check(QX_SERIAL_Open(handle_, &info), "QX_SERIAL_Open"); }

    int32_t GetInt(const char* key) {
        int32_t value = 0;
        Check(QX_SERIAL_GetValue(handle_, key, QX_SERIAL_VALUE_INT, &value, sizeof value),
              std::string("QX_SERIAL_GetValue ") + key);
        return value;
    }
    float GetFloat(const char* key) {
        float value = 0.0f;
        Check(QX_SERIAL_GetValue(handle_, key, QX_SERIAL_VALUE_FLOAT, &value, sizeof value),
              std::string("QX_SERIAL_GetValue ") + key);
        return value;
    }
    // A float is written as the text the camera is to receive.
    void SetFloat(const char* key, const std::string& text) {
        Check(QX_SERIAL_SetValue(handle_, key, QX_SERIAL_VALUE_FLOAT, text.c_str(), 0),
              std::string("QX_SERIAL_SetValue ") + key);
    }

private:
    QX_SERIAL_HANDLE handle_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "sim:example";
    const int watch_s = argc > 2 ? std::atoi(argv[2]) : 0;
    // Never destroyed: a notification found just before the handle is
    // destroyed can still arrive afterwards, even while the program exits.
    static LossNotice& notice = *new LossNotice;
    try {
        QX_SERIAL_DEVICE_INFO info{};
        Check(QX_SERIAL_EnumDevice(port, 115200, &info), "QX_SERIAL_EnumDevice");
        std::printf("found %s %s, version %s, serial %s on %s\n", info.DeviceVendorName, info.DeviceModelName,
                    info.DeviceVersion, info.DeviceSerialNumber, info.strPortName);

        Camera camera(&notice);
        camera.Open(info);
        std::printf("Width %d\n", static_cast<int>(camera.GetInt("Width")));
        camera.SetFloat("ExposureTime", "2500.5");
        const float exposure = camera.GetFloat("ExposureTime");
        std::printf("ExposureTime %.1f\n", static_cast<double>(exposure));
        if (exposure != 2500.5f) throw std::runtime_error("ExposureTime does not read back as 2500.5");

        std::unique_lock<std::mutex> lock(notice.mutex);
        if (notice.told.wait_for(lock, std::chrono::seconds(watch_s), [] { return notice.lost; }))
            std::printf("camera lost\n");
        else if (watch_s > 0)
            std::printf("camera still there after %d s\n", watch_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
