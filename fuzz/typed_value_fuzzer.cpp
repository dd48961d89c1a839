// The typed conversions of QX_SERIAL_GetValue, checked against references:
// integers against strtoll clamped to 32 bits (atoi's rule, saturating),
// floats against strtod in the "C" locale rounded to the nearest float
// (saturating at the float range), booleans against the integer rule.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

using namespace qxfuzz;

namespace {

const char kPort[] = "fuzz-typed";

int32_t ReferenceInt(const std::string& text) {
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool SameFloat(float got, const std::string& text) {
    errno = 0;
    double d = std::strtod(text.c_str(), nullptr);  // the process keeps the "C" locale
    bool overflow = errno == ERANGE && std::isinf(d);
    if (std::isnan(d)) return std::isnan(got);
    if (std::isinf(d) && !overflow) return got == static_cast<float>(d);  // a spelt infinity
    if (overflow || std::fabs(d) > FLT_MAX) return got == (d > 0 ? FLT_MAX : -FLT_MAX);
    return got == static_cast<float>(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QX_SERIAL_HANDLE h = OpenedHandle(kPort);
    // The value text as the camera may send it: 1 to 63 characters without
    // CR or NUL (a value cannot hold them).
    std::string text;
    for (size_t i = 0; i < size && text.size() < 63; ++i)
        if (data[i] != '\r' && data[i] != '\0') text.push_back(static_cast<char>(data[i]));
    if (text.empty()) return 0;
    CurrentAnswer().Set(qxtest::Pieces({"r Value\r\nSuccess!\r\nValue Value:" + text + ".\r\n"}));

    int32_t i4 = 0x5A5A5A5A;
    QX_FUZZ_CHECK(QX_SERIAL_GetValue(h, "Value", QX_SERIAL_VALUE_INT, &i4, 4) == QX_SERIAL_OK);
    QX_FUZZ_CHECK(i4 == ReferenceInt(text));

    int64_t i8 = -1;
    QX_FUZZ_CHECK(QX_SERIAL_GetValue(h, "Value", QX_SERIAL_VALUE_INT, &i8, 8) == QX_SERIAL_OK);
    int32_t low;
    std::memcpy(&low, &i8, sizeof low);
    QX_FUZZ_CHECK(low == ReferenceInt(text));
    QX_FUZZ_CHECK(static_cast<uint64_t>(i8) >> 32 == 0xFFFFFFFFu);

    float f = 0;
    QX_FUZZ_CHECK(QX_SERIAL_GetValue(h, "Value", QX_SERIAL_VALUE_FLOAT, &f, 4) == QX_SERIAL_OK);
    QX_FUZZ_CHECK(SameFloat(f, text));

    unsigned char b = 7;
    QX_FUZZ_CHECK(QX_SERIAL_GetValue(h, "Value", QX_SERIAL_VALUE_BOOL, &b, 1) == QX_SERIAL_OK);
    QX_FUZZ_CHECK(b == (ReferenceInt(text) != 0 ? 1 : 0));

    char s[64];
    QX_FUZZ_CHECK(QX_SERIAL_GetValue(h, "Value", QX_SERIAL_VALUE_STRING, s, sizeof s) == QX_SERIAL_OK);
    QX_FUZZ_CHECK(text == std::string(s));
    TakeWrites(kPort);
    return 0;
}
