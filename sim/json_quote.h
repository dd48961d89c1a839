// A byte string as a JSON string literal, in the two forms this tree
// writes: the virtual camera's files, which hold only ASCII (the form
// json_reader.h reads back), and the command-line tool's output, which
// keeps UTF-8 as it is. One function writes both, so that the escapes they
// share stay the same:
//   '"', '\\', CR, LF, TAB         \" \\ \r \n \t
//   any other byte below 0x20, DEL  \u00XX
//   any other ASCII byte            as it is
// They differ in what is not ASCII, and in the case of the hex digits,
// which each has always written as it does here.
#ifndef QX_SIM_JSON_QUOTE_H
#define QX_SIM_JSON_QUOTE_H

#include <cstddef>
#include <string>

namespace qxsim {

enum class JsonForm {
    // The virtual camera's files: every byte from 0x80 up, UTF-8 or not, is
    // \u0080..\u00ff, the character that stands for the byte; lower-case
    // hex ("\u001b", "\u00e9").
    kFileBytes,
    // The command-line tool's output, which loses no byte: well-formed UTF-8
    // stays as it is; every byte that is not part of well-formed UTF-8 is
    // the lone surrogate \uDC80..\uDCFF (0xDC00 + the byte), as Python's
    // "surrogateescape" error handler writes it, so that
    // json.loads(text).encode("utf-8", "surrogateescape") gives the bytes
    // back; upper-case hex ("\u001B", "\uDCFF").
    kUtf8Text,
};

// bytes as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& bytes, JsonForm form);

// The length of the well-formed UTF-8 sequence at bytes[at] (1 for ASCII),
// or 0 when the bytes there are not UTF-8: a stray continuation byte, an
// overlong form, an encoded UTF-16 surrogate, a code point above U+10FFFF or
// a sequence cut short.
size_t Utf8SequenceLength(const std::string& bytes, size_t at);

}  // namespace qxsim

#endif
