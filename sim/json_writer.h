// Writes JSON for the virtual camera's files in the form the reader takes:
// ASCII only (each byte of a string above 0x7E or below 0x20 as a \u00XX
// escape), numbers in the C form whatever the locale, two-blank indents, and
// arrays of plain values on one line.
//
// Calls must nest properly (a Key before each member of an object); the
// writer does not check, its callers are programs of this tree.
#ifndef QX_SIM_JSON_WRITER_H
#define QX_SIM_JSON_WRITER_H

#include <cstddef>
#include <string>
#include <vector>

namespace qxsim {

class JsonWriter {
public:
    // inlineItems: the container's items stay on one line.
    void BeginObject(bool inlineItems = false);
    void EndObject();
    void BeginArray(bool inlineItems = false);
    void EndArray();
    void Key(const std::string& name);
    void String(const std::string& bytes);
    void Number(double value);
    void Integer(long long value);
    void Bool(bool value);

    // The text written so far, ending in a line end once the top value is
    // complete.
    std::string Text() const;

    // A byte string as a JSON string literal: JsonQuote(bytes,
    // JsonForm::kFileBytes) of json_quote.h.
    static std::string Quote(const std::string& bytes);
    // The length of Quote(bytes), quotes included, without making it.
    static size_t QuotedSize(const std::string& bytes);

private:
    struct Level {
        bool inlineItems;
        int count;
    };
    void BeforeValue();
    void NewLine();
    void End(char close);

    std::string m_out;
    std::vector<Level> m_levels;
    bool m_afterKey = false;
};

}  // namespace qxsim

#endif
