// QX_SERIAL_GetValue and QX_SERIAL_SetValue on a scripted camera: every row of
// both conversion tables, the refusals before any traffic, and the failures
// of the key transaction passed on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"
#include "qxplatform/platform.h"
#include "test_support.h"
#include "values_support.h"

using namespace qxtest;

namespace {

// Values are compared as raw memory, so that a test sees which bytes of a variable were written
// and not just what it reads as.
typedef std::vector<unsigned char> Bytes;

// Copies the n bytes at p in the host's own byte order, the order in which the library stores a
// number too.
Bytes Of(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return Bytes(b, b + n);
}
Bytes I32(int32_t v) { return Of(&v, sizeof v); }
Bytes I64(int64_t v) { return Of(&v, sizeof v); }
Bytes F32(float v) { return Of(&v, sizeof v); }
// The terminating zero is part of the bytes: "3.5" becomes four of them.
Bytes Text(const std::string& s) { return Of(s.c_str(), s.size() + 1); }

// Variables are filled with this before a call; a byte that no longer holds it has been written.
const unsigned char kFill = 0xAA;
// Wider than the 4 bytes that the longest stored number takes, so that a write beyond them lands
// in filled bytes and is seen.
const size_t kVariableSize = 16;

// The camera's value text for the key Gain; the camera also answers writes.
void ServeGain(ScriptPort& port, const std::string& text) {
    // A new responder is set on the open port, so a row can change the camera's text without
    // opening the connection again.
    port.SetResponder(CameraResponder({{"DeviceSerialNumber", "SN-CAMERA"}, {"Gain", text}}));
}

// Gives each test a newly opened camera on a scripted port. A failed ASSERT in SetUp() makes
// GoogleTest skip the test's body, so the tests can take an open handle for granted.
class TypedValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetScripts();
        m_camera.reset(new QuietCamera("script:typed", {}));
        ASSERT_TRUE(m_camera->Open());
    }
    std::unique_ptr<QuietCamera> m_camera;
    QuietCamera& camera() { return *m_camera; }
};

// One conversion: the text the camera answers, the type and size the caller declares, and the
// bytes expected in the variable. An empty stored means that the call succeeds and leaves the
// variable alone.
struct GetRow {
    const char* what;
    unsigned int type;
    unsigned int size;
    std::string text;
    Bytes stored;  // the leading bytes of the variable afterwards; the rest stays as it was
};

// Runs the conversion table against a variable of 16 marked bytes. The declared size decides for
// integers alone whether anything is stored; the floats here take their 4 bytes with sizes 0, 4
// and 99, and the bools their one byte with 0, 1 and 4. An unknown type still gives QX_SERIAL_OK.
TEST_F(TypedValueTest, GetValueConvertsByTypeAndSize) {
    const int32_t kMax = std::numeric_limits<int32_t>::max();
    const int32_t kMin = std::numeric_limits<int32_t>::min();
    // The numbers sit on the edges of the types. 2147483648 is one above the 32-bit range and
    // becomes 2147483647. 4294967296 is 2 to the 32nd: wrapping would make it 0 and the bool
    // false, saturating makes the bool 1. 16777217 is 2 to the 24th plus 1, which a 32-bit float
    // cannot hold, so it becomes 16777216. 1e39 is too large for a float but not for a double,
    // 1e400 for both, and either ends at FLT_MAX.
    const std::vector<GetRow> rows = {
        {"int 4", 0, 4, "1280", I32(1280)},
        {"int 4 negative", 0, 4, "-42", I32(-42)},
        {"int 4 blanks, sign, trailing letters", 0, 4, "  +17abc", I32(17)},
        {"int 4 letters", 0, 4, "abc", I32(0)},
        {"int 4 largest", 0, 4, "2147483647", I32(kMax)},
        {"int 4 one above the range saturates", 0, 4, "2147483648", I32(kMax)},
        {"int 4 smallest", 0, 4, "-2147483648", I32(kMin)},
        {"int 4 one below the range saturates", 0, 4, "-2147483649", I32(kMin)},
        {"int 4 far above the range saturates", 0, 4, "99999999999999999999", I32(kMax)},
        {"int 8 fills only the low half", 0, 8, "1280", I32(1280)},
        {"int 8 negative fills only the low half", 0, 8, "-1", I32(-1)},
        {"int 8 parses 32 bits", 0, 8, "4294967296", I32(kMax)},
        {"int 8 parses 32 bits below", 0, 8, "-99999999999", I32(kMin)},
        {"int size 2 stores nothing", 0, 2, "1280", {}},
        {"int size 0 stores nothing", 0, 0, "1280", {}},
        {"int size 1 stores nothing", 0, 1, "1280", {}},
        {"int size 16 stores nothing", 0, 16, "1280", {}},
        {"float with fraction", 1, 4, "3.5", F32(3.5f)},
        {"float nearest to one tenth", 1, 0, "0.1", F32(0.1f)},
        {"float rounds to 32 bits", 1, 4, "16777217", F32(16777216.0f)},
        {"float exponent", 1, 99, "-2.5e3", F32(-2500.0f)},
        {"float blanks and trailing letters", 1, 4, "  7.25volts", F32(7.25f)},
        {"float letters", 1, 4, "abc", F32(0.0f)},
        {"float above the range saturates", 1, 4, "1e39", F32(FLT_MAX)},
        {"float below the range saturates", 1, 4, "-1e39", F32(-FLT_MAX)},
        {"float above the double range saturates", 1, 4, "1e400", F32(FLT_MAX)},
        {"float below the double range saturates", 1, 4, "-1e400", F32(-FLT_MAX)},
        {"bool 0", 2, 1, "0", {0}},
        {"bool 1", 2, 0, "1", {1}},
        {"bool 2", 2, 4, "2", {1}},
        {"bool -1", 2, 1, "-1", {1}},
        {"bool letters", 2, 1, "abc", {0}},
        {"bool parses as an integer", 2, 1, "0.9", {0}},
        {"bool out of range saturates, not wraps", 2, 1, "4294967296", {1}},
        {"type 4 stores nothing", 4, 4, "1280", {}},
        {"type 7 stores nothing", 7, 4, "1280", {}},
        {"type 0xFFFFFFFF stores nothing", 0xFFFFFFFFu, 4, "1280", {}},
    };
    for (const GetRow& row : rows) {
        SCOPED_TRACE(row.what);
        ServeGain(camera().port, row.text);
        // Forgets the traffic of earlier rows, so that the check of Writes() below sees this row's
        // command alone.
        camera().port.ClearCalls();
        unsigned char variable[kVariableSize];
        std::memset(variable, kFill, sizeof variable);

        EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(camera().h, "Gain", row.type, variable, row.size));

        // The expected picture is the whole variable: the stored bytes in front, the marker
        // behind. For "-1" in an int of size 8 that is four bytes 0xFF followed by twelve bytes
        // 0xAA.
        Bytes expected(kVariableSize, kFill);
        std::copy(row.stored.begin(), row.stored.end(), expected.begin());
        EXPECT_EQ(expected, Of(variable, sizeof variable));
        // The key is read from the camera also when nothing is stored.
        EXPECT_EQ(std::vector<std::string>{"r Gain\r"}, camera().port.Writes());
    }
}

// A variable declared smaller than a value's bytes is never written past
// its end: a float (4 bytes) in 1 to 3 is refused before anything is sent;
// a bool takes its one byte; an int is stored only in 4 or 8 bytes. A size
// of 0 is not examined for a float: the variable holds its 4 bytes.
TEST_F(TypedValueTest, GetValueWritesNothingPastTheDeclaredSize) {
    struct Row {
        unsigned int type, size;
        QX_SERIAL_STATUS status;
        Bytes stored;  // the variable's leading bytes afterwards
    };
    // For floats the sizes 1 to 3 are refused while 0, 4 and 5 are taken. Integers of size 1 to 3
    // are no error: the key is read, the status is QX_SERIAL_OK and nothing is stored.
    const Row rows[] = {
        {1, 1, QX_SERIAL_E_INVALID_PARAM, {}},
        {1, 2, QX_SERIAL_E_INVALID_PARAM, {}},
        {1, 3, QX_SERIAL_E_INVALID_PARAM, {}},
        {1, 0, QX_SERIAL_OK, F32(1.5f)},
        {1, 4, QX_SERIAL_OK, F32(1.5f)},
        {1, 5, QX_SERIAL_OK, F32(1.5f)},
        {2, 1, QX_SERIAL_OK, {1}},
        {2, 2, QX_SERIAL_OK, {1}},
        {2, 3, QX_SERIAL_OK, {1}},
        {0, 1, QX_SERIAL_OK, {}},
        {0, 2, QX_SERIAL_OK, {}},
        {0, 3, QX_SERIAL_OK, {}},
    };
    // One text serves all three types: 1.5 as a float, and 1 as a bool, because the integer
    // reading stops at the point. The integer rows store nothing whatever the text is.
    ServeGain(camera().port, "1.5");
    for (const Row& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type) + ", size " + std::to_string(row.size));
        camera().port.ClearCalls();
        // The variable has just the declared bytes (4 for size 0), so that a
        // sanitizer sees a write past them.
        const size_t held = row.size == 0 ? 4 : row.size;
        std::unique_ptr<unsigned char[]> variable(new unsigned char[held]);
        std::memset(variable.get(), kFill, held);

        EXPECT_EQ(row.status, QX_SERIAL_GetValue(camera().h, "Gain", row.type, variable.get(), row.size));

        Bytes expected(held, kFill);
        std::copy(row.stored.begin(), row.stored.end(), expected.begin());
        EXPECT_EQ(expected, Of(variable.get(), held));
        if (row.status == QX_SERIAL_OK)
            EXPECT_EQ(std::vector<std::string>{"r Gain\r"}, camera().port.Writes());
        else
            EXPECT_TRUE(camera().port.Calls().empty()) << "not even a purge";
    }
}

// An integer of size 8 gets 32 bits and no sign extension, so a caller who zeroed the variable
// reads a negative value as a large positive one.
TEST_F(TypedValueTest, GetValueLeavesTheUpperHalfOfAZeroFilledLongZero) {
    struct Row {
        const char* text;
        int64_t stored;
    };
    // "-1" sets the low four bytes to 0xFF and leaves the upper four at zero, which reads as
    // 4294967295. In the same way "-2147483648" reads as 2147483648, while 7 is the same in both
    // widths.
    const Row rows[] = {{"-1", 0xFFFFFFFFll}, {"-2147483648", 0x80000000ll}, {"7", 7}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        ServeGain(camera().port, row.text);
        // Zeroed and not marked, since the upper half keeps what was there before the call.
        int64_t variable = 0;
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(camera().h, "Gain", QX_SERIAL_VALUE_INT, &variable, 8));
        EXPECT_EQ(row.stored, variable);
    }
}

// size is what the caller declares; the buffer behind it is larger in all rows.
struct StringRow {
    const char* what;
    std::string text;
    unsigned int size;
    QX_SERIAL_STATUS status;
};

// Text needs its length plus one byte: 10 characters fit in 11 and are refused in 10. A refusal
// leaves the buffer as it was, with neither a shortened text nor a lone zero in it.
TEST_F(TypedValueTest, GetValueStoresTextOnlyWhenItFitsWithItsZero) {
    const std::string ten = "ABCDEFGHIJ";
    // The longest value the key read passes on; 64 characters end in QX_SERIAL_E_OVERFLOW in the
    // test of failed reads below.
    const std::string longest(63, 'x');
    const std::vector<StringRow> rows = {
        {"10 characters into 11 bytes", ten, 11, QX_SERIAL_OK},
        {"10 characters into 10 bytes", ten, 10, QX_SERIAL_E_BUFFER_SMALL},
        {"10 characters into 0 bytes", ten, 0, QX_SERIAL_E_BUFFER_SMALL},
        {"10 characters into 20 bytes", ten, 20, QX_SERIAL_OK},
        {"63 characters into 64 bytes", longest, 64, QX_SERIAL_OK},
        {"63 characters into 63 bytes", longest, 63, QX_SERIAL_E_BUFFER_SMALL},
        {"blanks belong to the text", " a b ", 6, QX_SERIAL_OK},
        {"digits stay text", "0042", 5, QX_SERIAL_OK},
    };
    for (const StringRow& row : rows) {
        SCOPED_TRACE(row.what);
        ServeGain(camera().port, row.text);
        // 80 bytes are more than the largest declared size, 64, so a write past the declared end
        // stays inside the buffer and shows up in the comparison.
        Bytes buffer(80, kFill);

        EXPECT_EQ(row.status, QX_SERIAL_GetValue(camera().h, "Gain", QX_SERIAL_VALUE_STRING, buffer.data(), row.size));

        Bytes expected(80, kFill);
        if (row.status == QX_SERIAL_OK) {
            Bytes text = Text(row.text);
            std::copy(text.begin(), text.end(), expected.begin());
        }
        EXPECT_EQ(expected, buffer);
    }
}

// script prepares one failing exchange on the port; status and line are what the caller and the
// trace must then get.
struct FailureRow {
    const char* what;
    std::function<void(ScriptPort&)> script;
    QX_SERIAL_STATUS status;
    std::string line;  // the last trace line
};

// Each way the key read can fail here is crossed with each kind of value: the status has to come
// back unchanged, the variable has to stay as it was, and the last trace line has to name the key
// and the code.
TEST_F(TypedValueTest, GetValuePassesOnAFailedReadAndStoresNothing) {
    // Codes set by the script, 5 and 19, pass through as they are. The trace prints them in
    // hexadecimal without leading zeros, so 19 appears as 0x13.
    const std::vector<FailureRow> rows = {
        {"the camera refuses", [](ScriptPort& p) { p.QueueAnswer(Pieces({"r Gain\r\nFailed!\r\nError Gain:x.\r\n"})); },
         QX_SERIAL_E_INVALID_PARAM, "[GetValue] GetStringValue strKeyName(Gain) fail, error code(0x80000004)"},
        {"another key is echoed", [](ScriptPort& p) { p.QueueAnswer(Pieces({ReadAnswer("Gamma", "1")})); },
         QX_SERIAL_E_NO_RESPONSE, "[GetValue] GetStringValue strKeyName(Gain) fail, error code(0x80000007)"},
        {"the value is too long",
         [](ScriptPort& p) { p.QueueAnswer(Pieces({ReadAnswer("Gain", std::string(64, '1'))})); }, QX_SERIAL_E_OVERFLOW,
         "[GetValue] GetStringValue strKeyName(Gain) fail, error code(0x8000000a)"},
        {"the command is not written", [](ScriptPort& p) { p.QueueWriteResult(5); }, 5,
         "[GetValue] GetStringValue strKeyName(Gain) fail, error code(0x5)"},
        {"a read fails",
         [](ScriptPort& p) {
             Answer a;
             // The echo line still arrives and the read after it fails with 19, so the failure
             // falls in the middle of an answer.
             a.pieces = {Piece{0, "r Gain\r\n"}, Piece{19, ""}};
             p.QueueAnswer(a);
         },
         19, "[GetValue] GetStringValue strKeyName(Gain) fail, error code(0x13)"},
    };
    struct Kind {
        unsigned int type, size;
    };
    // Every pair is one that a good read would accept, so a refusal cannot come from the type or
    // the size.
    const Kind kinds[] = {{0, 4}, {0, 8}, {1, 4}, {2, 1}, {3, 64}};
    // Without a scripted failure the read of Gain would succeed with 12, which all five kinds
    // could store.
    ServeGain(camera().port, "12");
    for (const FailureRow& row : rows) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(row.what) + ", type " + std::to_string(kind.type));
            // The failure is scripted anew before each call.
            row.script(camera().port);
            // Made inside the loop, so that the lines belong to this one call.
            TraceCapture trace;
            // 80 bytes, enough for the 64 that the string kind declares.
            Bytes variable(kVariableSize + 64, kFill);

            EXPECT_EQ(row.status, QX_SERIAL_GetValue(camera().h, "Gain", kind.type, variable.data(), kind.size));

            EXPECT_EQ(Bytes(kVariableSize + 64, kFill), variable);
            std::vector<std::string> lines = trace.Lines();
            // Stops here if there is no line, because back() on an empty vector is undefined.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(row.line, lines.back());
        }
    }
}

// A missing key is refused without any traffic, yet not silently: the refusal comes out of the key
// read, so it leaves the same trace line as a failed exchange. SetValue differs here and writes no
// line in its refusals below.
TEST_F(TypedValueTest, GetValueWithANullOrEmptyKeyFailsInTheReadWithItsLine) {
    // The cast gives both entries one type; a bare nullptr beside "" would leave the list's type
    // undeduced.
    for (const char* key : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(key == nullptr ? "null key" : "empty key");
        TraceCapture trace;
        int32_t variable = 77;

        EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_GetValue(camera().h, key, QX_SERIAL_VALUE_INT, &variable, 4));

        EXPECT_EQ(77, variable);
        EXPECT_TRUE(camera().port.Calls().empty());
        std::vector<std::string> lines = trace.Lines();
        ASSERT_EQ(1u, lines.size());
        if (key != nullptr) {
            EXPECT_EQ("[GetValue] GetStringValue strKeyName() fail, error code(0x80000004)", lines[0]);
        } else {
            // For a null key just the start and the end of the line are fixed; how the null itself
            // is printed is left open.
            EXPECT_EQ(0u, lines[0].find("[GetValue] GetStringValue strKeyName("));
            EXPECT_NE(std::string::npos, lines[0].find(") fail, error code(0x80000004)"));
        }
    }
}

// value holds the bytes the pointer will lead to: a number for types 0 and 2, text with its zero
// for types 1 and 3.
struct SetRow {
    const char* what;
    unsigned int type;
    unsigned int size;
    Bytes value;
    QX_SERIAL_STATUS status;
    std::string written;  // empty: nothing may be sent
};

// Checks the command line made from each kind of value. Integers and bools are printed in decimal,
// while a float is handed over as text and sent as it stands. The size matters for integers alone,
// where it must be 4 or 8; the other types are accepted with a size of 0.
TEST_F(TypedValueTest, SetValueSendsTheConvertedText) {
    const std::string floatText63(63, '9');
    const std::string text64(64, 's');
    // Of an 8-byte integer the low 32 bits are sent as a signed number: 0x00000000FFFFFFFF gives
    // -1 and 0x7FFFFFFF00000005 gives 5. A bool sends its byte, so 255 stays 255. The text limits
    // differ by one: float text may have 63 characters, a string 64. The text " -1.5e3x" leaves
    // two blanks after Gain, the separator and its own.
    const std::vector<SetRow> rows = {
        {"int 4", 0, 4, I32(3), QX_SERIAL_OK, "w Gain 3\r"},
        {"int 4 negative", 0, 4, I32(-7), QX_SERIAL_OK, "w Gain -7\r"},
        {"int 4 smallest", 0, 4, I32(std::numeric_limits<int32_t>::min()), QX_SERIAL_OK, "w Gain -2147483648\r"},
        {"int 4 largest", 0, 4, I32(std::numeric_limits<int32_t>::max()), QX_SERIAL_OK, "w Gain 2147483647\r"},
        {"int 8 low half all ones", 0, 8, I64(0x00000000FFFFFFFFll), QX_SERIAL_OK, "w Gain -1\r"},
        {"int 8 upper half ignored", 0, 8, I64(0x7FFFFFFF00000005ll), QX_SERIAL_OK, "w Gain 5\r"},
        {"int size 2", 0, 2, I32(3), QX_SERIAL_E_INVALID_PARAM, ""},
        {"int size 0", 0, 0, I32(3), QX_SERIAL_E_INVALID_PARAM, ""},
        {"int size 16", 0, 16, I64(3), QX_SERIAL_E_INVALID_PARAM, ""},
        {"bool 1", 2, 1, {1}, QX_SERIAL_OK, "w Gain 1\r"},
        {"bool 255", 2, 1, {255}, QX_SERIAL_OK, "w Gain 255\r"},
        {"bool 0, size not examined", 2, 0, {0}, QX_SERIAL_OK, "w Gain 0\r"},
        {"float text unchanged", 1, 0, Text("3.5"), QX_SERIAL_OK, "w Gain 3.5\r"},
        {"float text not parsed", 1, 4, Text(" -1.5e3x"), QX_SERIAL_OK, "w Gain  -1.5e3x\r"},
        {"float text of 63 characters", 1, 0, Text(floatText63), QX_SERIAL_OK, "w Gain " + floatText63 + "\r"},
        {"float text of 64 characters", 1, 0, Text(std::string(64, '9')), QX_SERIAL_E_INVALID_PARAM, ""},
        {"empty float text", 1, 0, Text(""), QX_SERIAL_E_INVALID_PARAM, ""},
        {"string", 3, 0, Text("hello world"), QX_SERIAL_OK, "w Gain hello world\r"},
        {"string of 64 characters", 3, 0, Text(text64), QX_SERIAL_OK, "w Gain " + text64 + "\r"},
        {"string of 65 characters", 3, 0, Text(std::string(65, 's')), QX_SERIAL_E_INVALID_PARAM, ""},
        {"empty string", 3, 0, Text(""), QX_SERIAL_E_INVALID_PARAM, ""},
        {"type 4", 4, 4, I32(3), QX_SERIAL_E_INVALID_PARAM, ""},
        {"type 7", 7, 4, I32(3), QX_SERIAL_E_INVALID_PARAM, ""},
    };
    for (const SetRow& row : rows) {
        SCOPED_TRACE(row.what);
        camera().port.ClearCalls();
        TraceCapture trace;

        EXPECT_EQ(row.status, QX_SERIAL_SetValue(camera().h, "Gain", row.type, row.value.data(), row.size));

        if (row.written.empty()) {
            // Refused before the connection lock: not even a purge.
            EXPECT_TRUE(camera().port.Calls().empty());
        } else {
            // Comparing the whole list also proves that the command went out once and nothing else
            // with it.
            EXPECT_EQ(std::vector<std::string>{row.written}, camera().port.Writes());
        }
        // Neither a success nor a refusal in this table leaves a trace line.
        EXPECT_TRUE(trace.Lines().empty());
    }
}

// A missing key stops the call before the port is touched; with a good key, the camera's refusal
// and a failed write both reach the caller as the status.
TEST_F(TypedValueTest, SetValueRefusesAMissingKeyAndPassesOnFailures) {
    const int32_t value = 3;
    EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_SetValue(camera().h, nullptr, QX_SERIAL_VALUE_INT, &value, 4));
    EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_SetValue(camera().h, "", QX_SERIAL_VALUE_INT, &value, 4));
    EXPECT_TRUE(camera().port.Calls().empty());

    // The camera echoes the command but answers Failed!, which becomes QX_SERIAL_E_INVALID_PARAM,
    // the same status as for a bad argument.
    camera().port.QueueAnswer(Pieces({WriteAnswer("w Gain 3", "Failed")}));
    EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_SetValue(camera().h, "Gain", QX_SERIAL_VALUE_INT, &value, 4));
    // The port's own code for a failed write is returned as it is, not mapped to a library status.
    camera().port.QueueWriteResult(5);
    EXPECT_EQ(5u, QX_SERIAL_SetValue(camera().h, "Gain", QX_SERIAL_VALUE_INT, &value, 4));
    // Two entries, one for the command the camera refused and one for the write that failed; the
    // calls without a key add none.
    EXPECT_EQ(std::vector<std::string>(2, "w Gain 3\r"), camera().port.Writes());
}

// Key and value text become one command line: text that would end the line
// early, start another one or move the split between key and value is
// refused before the connection lock is taken, on every type, and the
// camera hears nothing of it. Bytes from 0x80 up are ordinary key bytes.
TEST_F(TypedValueTest, TextThatWouldCarryAnotherCommandIsRefusedBeforeAnyTraffic) {
    ServeGain(camera().port, "7");
    // A blank counts as much as a line end: "w Ga in 1" would be read as key Ga with the value "in
    // 1". The control bytes include both edges, 0x1f just below the blank and 0x7f, the last byte
    // below 0x80.
    const std::vector<std::string> badKeys = {
        "Width\rw DeviceUserID INJECTED",  // the read that wrote a key
        "Gain\r",
        "Gain\n",
        "Ga in",
        "Gain ",
        " Gain",
        "Gain\t",
        std::string("Ga\x01in"),
        std::string("Gain\x1f"),
        std::string("Gain\x7f"),
        std::string("\x1b[2J"),
    };
    // In a value the line ends are what is refused, at its end as well as in the middle; blanks
    // are allowed, as the last part of this test shows.
    const std::vector<std::string> badValues = {
        "x\rw Width 64",  // the write that changed Width
        "x\nw Width 64", "x\r", "\n", "1.5\r\n",
    };
    for (const std::string& key : badKeys) {
        for (unsigned int type : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE("key \"" + Visible(key) + "\", type " + std::to_string(type));
            camera().port.ClearCalls();
            unsigned char variable[kVariableSize];
            std::memset(variable, kFill, sizeof variable);
            char text[8] = "1";
            int32_t number = 1;
            // Types 1 and 3 take text and the others a number, so the value suits its type and the
            // key is the one reason for a refusal.
            const void* setValue = (type == 1 || type == 3) ? static_cast<const void*>(text) : &number;

            // The served text "7" would fit in 4 bytes for all four types, with its zero as a
            // string too.
            EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_GetValue(camera().h, key.c_str(), type, variable, 4));
            EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_SetValue(camera().h, key.c_str(), type, setValue, 4));

            EXPECT_EQ(Bytes(kVariableSize, kFill), Of(variable, sizeof variable));
            EXPECT_TRUE(camera().port.Calls().empty()) << "not even a purge";
        }
    }
    for (const std::string& value : badValues) {
        // Just the types that send the caller's text as it stands; types 0 and 2 print a number,
        // which cannot contain a line end.
        for (unsigned int type : {1u, 3u}) {
            SCOPED_TRACE("value \"" + Visible(value) + "\", type " + std::to_string(type));
            camera().port.ClearCalls();
            EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM,
                      QX_SERIAL_SetValue(camera().h, "DeviceUserID", type, value.c_str(), 0));
            EXPECT_TRUE(camera().port.Calls().empty()) << "not even a purge";
        }
    }

    // What stays allowed: blanks inside a value, and 8-bit key bytes.
    camera().port.ClearCalls();
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetValue(camera().h, "DeviceUserID", 3, "line one two", 0));
    EXPECT_EQ(std::vector<std::string>{"w DeviceUserID line one two\r"}, camera().port.Writes());
    camera().port.ClearCalls();
    int32_t number = 0;
    // The key is written as two literals because a hexadecimal escape takes every hex digit that
    // follows: with the e joined on, \x9f would be read as \x9fe.
    EXPECT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_GetValue(camera().h,
                                                            "Gr\xc3\xb6\xc3\x9f"
                                                            "e",
                                                            0, &number, 4))
        << "the camera answers Failed! for a key it does not have";
    // The same status as a refusal before traffic, but here the command did go out, so the answer
    // came from the camera.
    EXPECT_EQ(std::vector<std::string>{"r Gr\xc3\xb6\xc3\x9f"
                                       "e\r"},
              camera().port.Writes());
    // The handle is unharmed by the refusals.
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(camera().h, "Gain", 0, &number, 4));
    EXPECT_EQ(7, number);
}

// Refusals that come before any traffic: a null value pointer, and a
// connection that is not open although its port is (the verifying read of
// its open was refused).
TEST(TypedValueRefusals, NullValueAndNotOpenComeBeforeAnyTraffic) {
    ResetScripts();
    QuietCamera open("script:typed-open", {{"Gain", "1"}});
    ASSERT_TRUE(open.Open());

    ScriptPort& refused = Script("typed-refused");
    // With no keys listed, the camera answers Failed! to every read, the verifying one of the open
    // included.
    refused.SetResponder(CameraResponder({}));
    QX_SERIAL_HANDLE notOpen = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&notOpen));
    QX_SERIAL_DEVICE_INFO info = RecordFor("script:typed-refused", "SN");
    // The open fails, but the port underneath remains open, so the calls below have a port they
    // could write to by mistake.
    ASSERT_EQ(QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_Open(notOpen, &info));
    ASSERT_TRUE(refused.IsOpen());
    // Drops the traffic of the failed open; whatever is recorded from here on comes from the calls
    // under test.
    refused.ClearCalls();

    // The third kind of handle: opened successfully and closed again, to be treated like one whose
    // open failed.
    QX_SERIAL_HANDLE closed = nullptr;
    {
        ScriptPort& port = Script("typed-closed");
        port.SetResponder(CameraResponder({{"DeviceSerialNumber", "SN"}, {"Gain", "1"}}));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&closed));
        QX_SERIAL_DEVICE_INFO closedInfo = RecordFor("script:typed-closed", "SN");
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(closed, &closedInfo));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(closed));
    }

    // Must still be 5 after each call, also when it is passed as the place for a result.
    int32_t variable = 5;
    struct Row {
        const char* what;
        QX_SERIAL_HANDLE h;
        void* value;
        QX_SERIAL_STATUS status;
    };
    // The pointer is examined before the state: a null value on a connection that is not open
    // gives QX_SERIAL_E_INVALID_PARAM, not QX_SERIAL_E_WRONG_STATE.
    const Row rows[] = {
        {"null value, open", open.h, nullptr, QX_SERIAL_E_INVALID_PARAM},
        {"null value, not open", notOpen, nullptr, QX_SERIAL_E_INVALID_PARAM},
        {"not open", notOpen, &variable, QX_SERIAL_E_WRONG_STATE},
        {"closed", closed, &variable, QX_SERIAL_E_WRONG_STATE},
    };
    for (const Row& row : rows) {
        for (unsigned int type : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(row.what) + ", type " + std::to_string(type));
            TraceCapture trace;
            // A text value for the write, so that every type would have
            // something to send.
            char text[8] = "1";
            // A null row stays null for the write too, so that both functions are tried with the
            // same fault.
            void* setValue = row.value == nullptr ? nullptr : (type == 1 || type == 3 ? text : row.value);

            EXPECT_EQ(row.status, QX_SERIAL_GetValue(row.h, "Gain", type, row.value, 4));
            EXPECT_EQ(row.status, QX_SERIAL_SetValue(row.h, "Gain", type, setValue, 4));

            EXPECT_EQ(5, variable);
            EXPECT_TRUE(open.port.Calls().empty());
            EXPECT_TRUE(refused.Calls().empty());
            // Unlike a missing key, these refusals leave no trace line from GetValue either.
            EXPECT_TRUE(trace.Lines().empty());
        }
    }
    // Both handles can be destroyed without being closed first, although the port of this one is
    // still open.
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(notOpen));
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(closed));
}

}  // namespace

// The number reader behind float values, the same on every platform: the C
// locale's forms, where the number ends, and out-of-range results.
TEST(NumberText, ReadsTheCLocaleFormsAndTellsWhereTheNumberEnds) {
    // used counts from the start of the text, leading blanks and sign included; 0 means that no
    // number was found and the end is the start of the text. range tells whether errno became
    // ERANGE.
    struct Row {
        const char* text;
        double value;
        int used;  // characters taken
        bool range;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Broken tails are given back: "0x1p" has no exponent digits, so 3 characters count, and "0x"
    // is just the number 0 with 1 character. 0x1p-1074 is the smallest double and exact, whereas
    // 0x1.8p-1074 lies halfway between one and two of those steps, goes to the even two and
    // reports a range error. Infinity written out is no range error, but 1e400 is. The 16-digit
    // hexadecimal number has more bits than a double holds and is rounded to the nearest without
    // an error.
    const Row rows[] = {
        {"1234.75", 1234.75, 7, false},
        {" \t\n-2.5e3x", -2500.0, 9, false},
        {"+.5", 0.5, 3, false},
        {"1,5", 1.0, 1, false},
        {"abc", 0.0, 0, false},
        {"-", 0.0, 0, false},
        {"0x1.8p1", 3.0, 7, false},
        {"-0X10", -16.0, 5, false},
        {"0x.8", 0.5, 4, false},
        {"0x1p", 1.0, 3, false},
        {"0x", 0.0, 1, false},
        {"0xg", 0.0, 1, false},
        {"0x1p-1074", 4.9406564584124654e-324, 9, false},
        {"0x1.8p-1074", 9.8813129168249309e-324, 11, true},
        {"0x1p-1080", 0.0, 9, true},
        {"0x1.fffffffffffff8p1023", inf, 23, true},
        {"0x123456789abcdef1p0", 1311768467463790320.0, 20, false},
        {"inf", inf, 3, false},
        {"-Infinity!", -inf, 9, false},
        {"infin", inf, 3, false},
        {"1e400", inf, 5, true},
        {"-1e400", -inf, 6, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        char* end = nullptr;
        // errno is cleared by hand because a successful call need not reset it; otherwise the
        // ERANGE of one row could be seen in the next.
        errno = 0;
        const double value = qx::StrToDoubleC(row.text, &end);
        // Compared exactly, not within a tolerance: the reader has to give the nearest double down
        // to its last bit.
        EXPECT_EQ(row.value, value);
        EXPECT_EQ(row.used, end - row.text);
        EXPECT_EQ(row.range, errno == ERANGE);
    }
    // A tag in brackets belongs to the number if the bracket is closed: "-NaN(tag_1)" takes all 11
    // characters, "nan(" just the first 3, and "nan()x" stops before the x at 5.
    const std::pair<const char*, int> nans[] = {{"nan", 3}, {"-NaN(tag_1)", 11}, {"nan(", 3}, {"nan()x", 5}};
    for (const auto& row : nans) {
        SCOPED_TRACE(row.first);
        char* end = nullptr;
        // Asked with isnan, since a NaN is not equal even to itself and EXPECT_EQ would fail.
        EXPECT_TRUE(std::isnan(qx::StrToDoubleC(row.first, &end)));
        EXPECT_EQ(row.second, end - row.first);
    }
}
