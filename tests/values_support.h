// Helpers of the typed-value, probe, raw and baud-rate tests.
#ifndef QX_TESTS_VALUES_SUPPORT_H
#define QX_TESTS_VALUES_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QxSerialCtrl.h"
#include "test_support.h"

namespace qxtest {

// Polls cond until it holds or the bound has passed; the bound only catches
// a hang.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void QX_SERIAL_CALL NoteLoss(uint32_t /*nMsgType*/, void* pUser) {
    static_cast<std::atomic<bool>*>(pUser)->store(true);
}

// An open handle on a scripted camera whose link monitor has already ended:
// the record names a serial number the camera does not have, so the
// monitor's first poll reports a loss and stops. From then on the port
// carries only the test's own traffic; the call log starts empty. The
// connection stays open, so value calls go on the line.
class QuietCamera {
public:
    QuietCamera(const std::string& name, std::vector<KeyValue> keys, int baud = 115200)
        : port(Script(name)), m_name(name), m_baud(baud) {
        keys.push_back({"DeviceSerialNumber", "SN-CAMERA"});
        port.SetResponder(CameraResponder(keys));
    }
    ~QuietCamera() {
        if (h != nullptr) QX_SERIAL_DestroyHandle(h);
    }
    QuietCamera(const QuietCamera&) = delete;
    QuietCamera& operator=(const QuietCamera&) = delete;

    ::testing::AssertionResult Open() {
        if (QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK) return ::testing::AssertionFailure() << "CreateHandle";
        QX_SERIAL_RegisterExceptionCallBack(h, NoteLoss, &m_lost);
        QX_SERIAL_DEVICE_INFO info = RecordFor(m_name, "SN-NOT-THIS-ONE", m_baud);
        QX_SERIAL_STATUS rc = QX_SERIAL_Open(h, &info);
        if (rc != QX_SERIAL_OK) return ::testing::AssertionFailure() << "Open returned " << std::hex << rc;
        if (!WaitUntil([this] { return m_lost.load(); }))
            return ::testing::AssertionFailure() << "the link monitor never stopped";
        port.ClearCalls();
        return ::testing::AssertionSuccess();
    }

    ScriptPort& port;
    QX_SERIAL_HANDLE h = nullptr;

private:
    std::string m_name;
    int m_baud;
    std::atomic<bool> m_lost{false};
};

// The kinds of the calls in the log, in order.
inline std::vector<Call::Kind> Kinds(const ScriptPort& port) {
    std::vector<Call::Kind> kinds;
    for (const Call& c : port.Calls()) kinds.push_back(c.kind);
    return kinds;
}

// The read calls of the log.
inline std::vector<Call> Reads(const ScriptPort& port) {
    std::vector<Call> reads;
    for (const Call& c : port.Calls())
        if (c.kind == Call::kRead) reads.push_back(c);
    return reads;
}

}  // namespace qxtest

#endif
