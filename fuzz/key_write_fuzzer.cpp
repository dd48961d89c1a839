// A key write, fed the camera's answer in random pieces: QX_SERIAL_SetValue
// for each value type and size on a handle opened on a scripted port.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"

using namespace qxfuzz;

namespace {

const char kPort[] = "fuzz-write";

// The value text the library sends for the caller's variable, or "" when the
// write is refused before anything is sent.
std::string ExpectedText(unsigned type, unsigned size, const unsigned char* raw, const std::string& text) {
    switch (type) {
    case QX_SERIAL_VALUE_INT: {
        if (size != 4 && size != 8) return "";
        int32_t v;
        std::memcpy(&v, raw, sizeof v);
        return std::to_string(v);
    }
    case QX_SERIAL_VALUE_BOOL:
        return std::to_string(static_cast<unsigned>(raw[0]));
    case QX_SERIAL_VALUE_FLOAT:
        return text.size() <= 63 ? text : "";
    case QX_SERIAL_VALUE_STRING:
        return text.size() <= 64 ? text : "";
    default:
        return "";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QX_SERIAL_HANDLE h = OpenedHandle(kPort);
    FuzzedDataProvider fdp(data, size);
    std::string key = PickKey(fdp).c_str();
    // The link monitor's key: the camera answers it for the monitor.
    if (key == "DeviceSerialNumber") return 0;
    unsigned type = fdp.ConsumeIntegralInRange<unsigned>(0, 4);
    unsigned size_ = fdp.ConsumeIntegralInRange<unsigned>(0, 9);
    // The caller's variable: 8 raw bytes for numbers, or a text.
    unsigned char raw[8];
    for (unsigned char& b : raw) b = fdp.ConsumeIntegral<unsigned char>();
    std::string text = fdp.ConsumeRandomLengthString(80).c_str();
    if (SkipUnsafeText() && (HasUnsafeByte(key) || HasLineBreak(text))) return 0;
    std::string answer = fdp.ConsumeRandomLengthString(1100);
    qxtest::Answer pieces = SplitAnswer(fdp, answer);
    bool readFails = !pieces.pieces.empty() && pieces.pieces.back().result != 0;
    CurrentAnswer().Set(pieces);
    TakeWrites(kPort);

    bool isText = type == QX_SERIAL_VALUE_FLOAT || type == QX_SERIAL_VALUE_STRING;
    const void* pValue = isText ? static_cast<const void*>(text.c_str()) : static_cast<const void*>(raw);
    QX_SERIAL_STATUS s = QX_SERIAL_SetValue(h, key.c_str(), type, pValue, size_);
    std::vector<std::string> writes = TakeWrites(kPort);

    QX_FUZZ_CHECK(OneOf(s, {QX_SERIAL_OK, QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_E_NO_RESPONSE}) ||
                  (readFails && s == static_cast<QX_SERIAL_STATUS>(kInjectedReadError)));

    std::string value = ExpectedText(type, size_, raw, text);
    bool sendable = IsSafeKey(key) && !value.empty() && !HasLineBreak(value) && key.size() + value.size() <= 1019;
    if (!sendable) {
        // Refused before anything reaches the line.
        QX_FUZZ_CHECK(s == QX_SERIAL_E_INVALID_PARAM);
        QX_FUZZ_CHECK(writes.empty());
        return 0;
    }
    QX_FUZZ_CHECK(writes.size() == 1 && writes[0] == "w " + key + " " + value + "\r");
    if (s == QX_SERIAL_OK) {
        // Accepted only on an answer whose status word says so (a read that
        // would have failed may never have been made).
        QX_FUZZ_CHECK(answer.find("!\r\n") != std::string::npos);
    }
    return 0;
}
