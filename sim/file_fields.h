// The field checks that the profile and transcript readers share: each
// takes a JSON value and the field's path, and on a fault fills the
// FileError with the file, the value's line, the path and the reason.
#ifndef QX_SIM_FILE_FIELDS_H
#define QX_SIM_FILE_FIELDS_H

#include <initializer_list>
#include <string>
#include <vector>

#include "json_reader.h"
#include "profile.h"

namespace qxsim {

class FieldReader {
public:
    FieldReader(const std::string& file, FileError* error) : m_file(file), m_error(error) {}

    // Unknown members are skipped instead of refused (a file of a newer
    // minor version).
    void SkipUnknown(bool skip) { m_skipUnknown = skip; }

    bool Fail(int line, const std::string& field, const std::string& reason);
    // Parses text as JSON; a syntax fault names no field.
    bool Parse(const std::string& text, JsonValue* out);
    // The format field: "MAJOR.MINOR", of a major version this code reads.
    bool Format(const JsonValue& top, unsigned major, unsigned* gotMajor, unsigned* gotMinor);

    // An object whose members are all among allowed.
    bool Object(const JsonValue& v, const std::string& field, std::initializer_list<const char*> allowed);
    bool Kind(const JsonValue& v, const std::string& field, JsonValue::Kind kind);
    bool Bool(const JsonValue& v, const std::string& field, bool* out);
    bool Number(const JsonValue& v, const std::string& field, double min, double max, double* out);
    bool Integer(const JsonValue& v, const std::string& field, long long min, long long max, long long* out);
    // A string; a line's text unless crlf: then CR and LF may be in it.
    bool String(const JsonValue& v, const std::string& field, bool crlf, std::string* out);
    // An array of at least one line's text.
    bool Lines(const JsonValue& v, const std::string& field, std::vector<std::string>* out);

    static std::string Member(const std::string& field, const std::string& name);
    static std::string Item(const std::string& field, size_t index);

private:
    std::string m_file;
    FileError* m_error;
    bool m_skipUnknown = false;
};

}  // namespace qxsim

#endif
