// A key read, fed the camera's answer in random pieces: QX_SERIAL_GetValue
// for each value type and size on a handle opened on a scripted port.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"

using namespace qxfuzz;

namespace {

const char kPort[] = "fuzz-read";

// Whether the answer carries the value the library gave back: it follows
// "KEY:" and any CRs there (the value token skips them).
bool AnswerHoldsValue(const std::string& answer, const std::string& key, const std::string& value) {
    const std::string mark = key + ":";
    for (size_t at = answer.find(mark); at != std::string::npos; at = answer.find(mark, at + 1)) {
        size_t v = at + mark.size();
        while (v < answer.size() && answer[v] == '\r') ++v;
        if (answer.compare(v, value.size(), value) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QX_SERIAL_HANDLE h = OpenedHandle(kPort);
    FuzzedDataProvider fdp(data, size);
    std::string key = PickKey(fdp).c_str();  // the caller's text ends at a NUL
    // The link monitor's key: the camera answers it for the monitor.
    if (key == "DeviceSerialNumber") return 0;
    unsigned type = fdp.ConsumeIntegralInRange<unsigned>(0, 4);
    unsigned size_ = fdp.ConsumeIntegralInRange<unsigned>(0, 80);
    if (type == QX_SERIAL_VALUE_INT) size_ = fdp.ConsumeBool() ? 4 : 8;
    if (type == QX_SERIAL_VALUE_FLOAT || type == QX_SERIAL_VALUE_BOOL) size_ = 4;
    if (SkipUnsafeText() && HasUnsafeByte(key)) return 0;
    std::string answer = fdp.ConsumeRandomLengthString(1100);
    qxtest::Answer pieces = SplitAnswer(fdp, answer);
    bool readFails = !pieces.pieces.empty() && pieces.pieces.back().result != 0;
    CurrentAnswer().Set(pieces);
    TakeWrites(kPort);

    // The variable sits at the end of its own allocation, so a byte written
    // past it is caught; a pattern shows what was written.
    size_t room = size_ == 0 ? 1 : size_;
    std::unique_ptr<unsigned char[]> value(new unsigned char[room]);
    std::memset(value.get(), 0xA5, room);
    QX_SERIAL_STATUS s = QX_SERIAL_GetValue(h, key.c_str(), type, value.get(), size_);
    std::vector<std::string> writes = TakeWrites(kPort);

    QX_FUZZ_CHECK(OneOf(s, {QX_SERIAL_OK, QX_SERIAL_E_BUFFER_SMALL, QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_E_NO_RESPONSE,
                            QX_SERIAL_E_OVERFLOW}) ||
                  (readFails && s == static_cast<QX_SERIAL_STATUS>(kInjectedReadError)));
    // Nothing but one read command goes on the line, and only for a key that
    // cannot break the command apart.
    if (!IsSafeKey(key) || key.size() > 1020) {
        QX_FUZZ_CHECK(s == QX_SERIAL_E_INVALID_PARAM);
        QX_FUZZ_CHECK(writes.empty());
    } else {
        QX_FUZZ_CHECK(writes.size() == 1 && writes[0] == "r " + key + "\r");
    }

    bool untouched = true;
    for (size_t i = 0; i < room; ++i)
        if (value[i] != 0xA5) untouched = false;
    if (s != QX_SERIAL_OK) {
        QX_FUZZ_CHECK(untouched);
        return 0;
    }
    // Complete only at a read's end with full stop, CR, LF: the bytes are in
    // the answer, though more pieces may have waited behind them.
    QX_FUZZ_CHECK(answer.find(".\r\n") != std::string::npos);
    switch (type) {
    case QX_SERIAL_VALUE_INT:
        // Four bytes written; of an 8-byte variable the upper half untouched.
        if (size_ == 8)
            for (size_t i = 4; i < 8; ++i) QX_FUZZ_CHECK(value[i] == 0xA5);
        break;
    case QX_SERIAL_VALUE_BOOL:
        QX_FUZZ_CHECK(value[0] == 0 || value[0] == 1);
        for (size_t i = 1; i < room; ++i) QX_FUZZ_CHECK(value[i] == 0xA5);
        break;
    case QX_SERIAL_VALUE_STRING: {
        // 1 to 63 characters, NUL-terminated within the caller's buffer, and
        // found in the answer after the echoed key.
        size_t len = 0;
        while (len < size_ && value[len] != 0) ++len;
        QX_FUZZ_CHECK(len < size_);
        QX_FUZZ_CHECK(len >= 1 && len <= 63);
        std::string text(reinterpret_cast<const char*>(value.get()), len);
        QX_FUZZ_CHECK(text.find_first_of("\r") == std::string::npos);
        QX_FUZZ_CHECK(AnswerHoldsValue(answer, key, text));
        break;
    }
    case QX_SERIAL_VALUE_FLOAT:
        break;  // four bytes, the whole variable
    default:
        // Types the library does not know store nothing.
        QX_FUZZ_CHECK(untouched);
        break;
    }
    return 0;
}
