// A strict JSON reader for the virtual camera's own files (profiles and
// transcripts). It keeps the line of every value so that a refusal can name
// where the file went wrong, and it refuses what a lenient reader would let
// through: duplicate member names, trailing commas, comments, leading zeros,
// raw control characters in strings, and any text after the top value.
//
// Strings are byte strings: each character stands for one byte, U+0000 to
// U+00FF (written "\u00e9" for the byte 0xE9). The file itself must be
// ASCII, so that a byte never depends on how an editor saved the file.
#ifndef QX_SIM_JSON_READER_H
#define QX_SIM_JSON_READER_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qxsim {

struct JsonValue {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    int line = 0;                                            // the line the value starts on, from 1
    bool boolean = false;                                    // kBool
    double number = 0;                                       // kNumber
    bool integral = false;                                   // kNumber written without fraction or exponent
    std::string text;                                        // kString: its bytes
    std::vector<JsonValue> items;                            // kArray
    std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in file order
    std::vector<int> memberLines;                            // the line of each member's name

    // The member called name, or null.
    const JsonValue* Find(const std::string& name) const;
};

// The name of a kind as a message uses it: "a string", "an object".
const char* JsonKindName(JsonValue::Kind kind);

struct JsonError {
    int line = 0;
    std::string message;
};

// The deepest nesting of arrays and objects a file may have.
const int kJsonMaxDepth = 32;

// Reads the whole of text as one JSON value. False with *error set on the
// first fault.
bool ParseJson(const std::string& text, JsonValue* out, JsonError* error);

}  // namespace qxsim

#endif
