// Shared helpers of the unit tests: trace capture and scripted camera answers.
#ifndef QX_TESTS_TEST_SUPPORT_H
#define QX_TESTS_TEST_SUPPORT_H

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"
#include "qxplatform/platform.h"
#include "qxport_script.h"

namespace qxtest {

// CR and LF made visible, for failure messages.
inline std::string Visible(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Collects every debug line written while it lives.
class TraceCapture {
public:
    TraceCapture() { qx::SetDebugCapture(&TraceCapture::Hook, this); }
    ~TraceCapture() { qx::SetDebugCapture(nullptr, nullptr); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.clear();
    }

private:
    static void Hook(const char* line, void* ctx) {
        TraceCapture* self = static_cast<TraceCapture*>(ctx);
        std::lock_guard<std::mutex> g(self->m_mutex);
        self->m_lines.push_back(line);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The camera's answer to "r KEY": echo line, status line, value line.
inline std::string ReadAnswer(const std::string& key, const std::string& value, const std::string& status = "Success") {
    return "r " + key + "\r\n" + status + "!\r\nValue " + key + ":" + value + ".\r\n";
}

// The camera's answer to "w KEY VALUE".
inline std::string WriteAnswer(const std::string& command, const std::string& status = "OK") {
    return command + "\r\n" + status + "!\r\n";
}

// A responder for a camera that answers reads of its keys and acknowledges
// writes: keys not listed answer Failed!.
struct KeyValue {
    std::string key, value;
};
inline std::function<Answer(const std::string&)> CameraResponder(std::vector<KeyValue> keys) {
    return [keys](const std::string& written) {
        Answer a;
        if (written.size() > 3 && written.compare(0, 2, "r ") == 0) {
            std::string key = written.substr(2, written.size() - 3);
            for (const KeyValue& kv : keys)
                if (kv.key == key) return Pieces({ReadAnswer(key, kv.value)});
            return Pieces({"r " + key + "\r\nFailed!\r\nError " + key + ":unknown.\r\n"});
        }
        if (written.size() > 3 && written.compare(0, 2, "w ") == 0)
            return Pieces({WriteAnswer(written.substr(0, written.size() - 1))});
        return a;
    };
}

// A record for a scripted port.
inline QX_SERIAL_DEVICE_INFO RecordFor(const std::string& port, const std::string& serial, int baud = 115200) {
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.enBaudrate = baud;
    std::strncpy(info.strPortName, port.c_str(), sizeof info.strPortName - 1);
    std::strncpy(info.DeviceSerialNumber, serial.c_str(), sizeof info.DeviceSerialNumber - 1);
    return info;
}

}  // namespace qxtest

#endif
