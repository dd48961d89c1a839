// What the fuzz targets share: a handle opened on a scripted port whose
// camera answers the link monitor's serial-number polls correctly and every
// other command with the answer the current input describes.
#ifndef QX_FUZZ_SUPPORT_H
#define QX_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"
#include "fuzz_check.h"
#include "qxport_script.h"

namespace qxfuzz {

constexpr long kInjectedReadError = 5;  // the port's I/O error number, for a read that fails

// The answer of the current input, in pieces. Guarded: the link monitor's
// thread reaches the responder too.
class AnswerBox {
public:
    void Set(const qxtest::Answer& a) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_answer = a;
    }
    qxtest::Answer Get() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_answer;
    }

private:
    std::mutex m_mutex;
    qxtest::Answer m_answer;
};

inline AnswerBox& CurrentAnswer() {
    static AnswerBox box;
    return box;
}

inline const char* kSerial = "FZ0001";

inline std::string SerialAnswer() {
    return std::string("r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:") + kSerial + ".\r\n";
}

// Splits bytes into pieces, one per Read call, as the input says: up to 8
// cuts, and optionally a read that fails instead of the last piece.
inline qxtest::Answer SplitAnswer(FuzzedDataProvider& fdp, const std::string& bytes) {
    qxtest::Answer a;
    unsigned cuts = fdp.ConsumeIntegralInRange<unsigned>(0, 8);
    bool failLast = fdp.ConsumeIntegralInRange<unsigned>(0, 15) == 0;
    size_t pos = 0;
    for (unsigned i = 0; i < cuts && pos < bytes.size(); ++i) {
        size_t n = fdp.ConsumeIntegralInRange<size_t>(0, bytes.size() - pos);
        a.pieces.push_back(qxtest::Piece{0, bytes.substr(pos, n)});
        pos += n;
    }
    a.pieces.push_back(qxtest::Piece{0, bytes.substr(pos)});
    if (failLast) a.pieces.back() = qxtest::Piece{kInjectedReadError, std::string()};
    return a;
}

// One handle, opened once for the whole run, on "script:NAME".
inline QX_SERIAL_HANDLE OpenedHandle(const std::string& name) {
    static QX_SERIAL_HANDLE handle = nullptr;
    if (handle != nullptr) return handle;
    qxtest::InstallScriptTransport();
    qxtest::ScriptPort& port = qxtest::Script(name);
    port.SetResponder([](const std::string& written) {
        if (written == "r DeviceSerialNumber\r") return qxtest::Pieces({SerialAnswer()});
        return CurrentAnswer().Get();
    });
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.enBaudrate = 115200;
    std::snprintf(info.strPortName, sizeof info.strPortName, "script:%s", name.c_str());
    std::snprintf(info.DeviceSerialNumber, sizeof info.DeviceSerialNumber, "%s", kSerial);
    if (QX_SERIAL_CreateHandle(&handle) != QX_SERIAL_OK || QX_SERIAL_Open(handle, &info) != QX_SERIAL_OK) {
        std::fprintf(stderr, "cannot open the scripted camera\n");
        std::abort();
    }
    return handle;
}

// The commands written since the last call, the link monitor's polls left out.
inline std::vector<std::string> TakeWrites(const std::string& name) {
    qxtest::ScriptPort& port = qxtest::Script(name);
    std::vector<std::string> out;
    for (const std::string& w : port.Writes())
        if (w != "r DeviceSerialNumber\r") out.push_back(w);
    port.ClearCalls();
    return out;
}

inline bool OneOf(QX_SERIAL_STATUS s, std::initializer_list<QX_SERIAL_STATUS> allowed) {
    for (QX_SERIAL_STATUS a : allowed)
        if (s == a) return true;
    return false;
}

// A key or value text may reach the line only as one command line: no byte
// that would end the line or start another one.
inline bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }
inline bool IsSafeKey(const std::string& key) {
    if (key.empty()) return false;
    for (unsigned char c : key)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

// A key that holds a blank or a control byte.
inline bool HasUnsafeByte(const std::string& key) {
    for (unsigned char c : key)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

// QX_FUZZ_SKIP_UNSAFE_TEXT set: inputs whose key or value text could break a
// command apart are skipped, so that a long campaign searches the rest of
// the transaction while a fault there is known and not yet mended (its
// reproducers stay in fuzz/regressions, which CI runs without this).
inline bool SkipUnsafeText() {
    static const bool skip = std::getenv("QX_FUZZ_SKIP_UNSAFE_TEXT") != nullptr;
    return skip;
}

// The keys a caller names, and now and then one from the input.
inline std::string PickKey(FuzzedDataProvider& fdp) {
    static const char* const kKeys[] = {"Width", "ExposureTime", "DeviceUserID", "ReverseX", "A"};
    unsigned pick = fdp.ConsumeIntegralInRange<unsigned>(0, 7);
    if (pick < 5) return kKeys[pick];
    return fdp.ConsumeRandomLengthString(40);
}

}  // namespace qxfuzz

#endif
