// Text handling of the command-line tool: escapes, number parsing, JSON and
// the wording of status codes. Nothing here touches a port.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli.h"
#include "json_quote.h"
#include "os.h"
#include "status_names.h"

namespace qxcli {

namespace {

// ASCII letters compared without case; a and b end with NUL.
bool EqualNoCase(const char* a, const char* b) {
    // Stops at the end of the shorter string. The casts on the next line matter because tolower is
    // undefined for a negative char, which a byte above 0x7F can be.
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    // At least one string has ended here, so this is true only when both have: "tru" against
    // "true" compares NUL with 'e' and fails.
    return *a == *b;
}

// Gives 0 to 15, or -1 for a character that is no hex digit; ParseEscapes tests for -1 before it
// uses the value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool SimpleEscape(char c, char* byte) {
    // The letters that stand for one fixed byte. 'x' and the octal digits are absent because they
    // take digits after them and ParseEscapes reads those itself; \0 goes the octal way.
    static const struct {
        char letter;
        char byte;
    } kEscapes[] = {{'r', '\r'}, {'n', '\n'}, {'t', '\t'},   {'\\', '\\'}, {'"', '"'}, {'\'', '\''},
                    {'a', '\a'}, {'b', '\b'}, {'e', '\x1b'}, {'f', '\f'},  {'v', '\v'}};
    for (const auto& e : kEscapes) {
        if (e.letter == c) {
            *byte = e.byte;
            return true;
        }
    }
    return false;
}

// A byte in the escapes of plain text output: CR, LF and TAB as \r \n \t,
// printable ASCII as it is, any other byte as \xHH; a backslash as \\ when
// backslash is true (ParseEscapes then reads the text back), as it is
// otherwise.
void AppendEscapedByte(std::string* out, unsigned char b, bool backslash) {
    // Both hex digits are written even for small bytes. ParseEscapes reads at most two, so byte
    // 0x01 followed by the letter A comes out as \x01A and reads back as those same two bytes.
    static const char kHex[] = "0123456789ABCDEF";
    if (b == '\r') {
        *out += "\\r";
    } else if (b == '\n') {
        *out += "\\n";
    } else if (b == '\t') {
        *out += "\\t";
    } else if (b == '\\' && backslash) {
        *out += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
        *out += static_cast<char>(b);
    } else {
        *out += "\\x";
        *out += kHex[b >> 4];
        *out += kHex[b & 15];
    }
}

}  // namespace

// Turns typed escapes into bytes in one pass, with i on the last character consumed at the end of
// each round. The result is built in out and handed over only on success, so a failed parse sets
// *error and leaves *bytes as it was.
bool ParseEscapes(const std::string& text, std::string* bytes, std::string* error) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Index of the backslash, kept because i moves on through the digits; the messages add 1
        // so that positions count from 1.
        const size_t at = i;
        // Steps onto the character after the backslash and checks in the same move that there is
        // one, before text[i] is read.
        if (++i == text.size()) {
            *error = "the text ends with a lone backslash (write \\\\ for a backslash)";
            return false;
        }
        const char c = text[i];
        char simple = 0;
        if (SimpleEscape(c, &simple)) {
            out += simple;
        } else if (c == 'x') {
            int value = 0, digits = 0;
            // Takes one or two hex digits and leaves the rest as plain text: \x414 is the byte
            // 0x41 and then the character 4, and \x4G is the byte 0x04 and then G.
            while (digits < 2 && i + 1 < text.size() && HexDigit(text[i + 1]) >= 0) {
                value = value * 16 + HexDigit(text[++i]);
                ++digits;
            }
            if (digits == 0) {
                *error = "\\x at position " + std::to_string(at + 1) + " needs one or two hex digits";
                return false;
            }
            out += static_cast<char>(value);
        } else if (c >= '0' && c <= '7') {
            // The digit just read counts as the first of up to three, so \0 alone is a NUL byte
            // and \101 is 1*64 + 0*8 + 1 = 65, the letter A.
            int value = c - '0', digits = 1;
            while (digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') {
                value = value * 8 + (text[++i] - '0');
                ++digits;
            }
            // Three octal digits reach \777 = 511, which no byte holds; \400 = 256 is the first
            // value refused. Without this the cast below would silently drop the high bits.
            if (value > 0xFF) {
                *error = "octal escape at position " + std::to_string(at + 1) + " is larger than \\377";
                return false;
            }
            out += static_cast<char>(value);
        } else {
            *error = std::string("unknown escape \\") + c + " at position " + std::to_string(at + 1) +
                     " (known: \\r \\n \\t \\0 \\\\ \\xHH)";
            return false;
        }
    }
    *bytes = out;
    return true;
}

// Backslashes are doubled here, so ParseEscapes gives the same bytes back. UTF-8 gets no special
// care: a two-byte character such as C3 A9 is shown as \xC3\xA9.
std::string VisibleEscapes(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) AppendEscapedByte(&out, c, true);
    return out;
}

// Meant for reading rather than for parsing back: whole UTF-8 characters stay as they are and
// backslashes are not doubled, so a line feed and a typed backslash with n look the same in the
// result.
std::string TerminalText(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A length of 0 is taken below as a byte that starts no valid sequence, 1 as a single
        // byte, and more as a whole character.
        const size_t length = Utf8SequenceLength(bytes, i);
        // U+0080 to U+009F, written C2 80 to C2 9F: terminals that take C1
        // controls act on them as on ESC sequences.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
        // Only multi-byte characters outside the C1 range are copied untouched; single bytes go on
        // to the escaping below, where printable ASCII still comes out as itself.
        if (length > 1 && !c1) {
            out.append(bytes, i, length);
            i += length;
            continue;
        }
        // A length of 0 must still count as one byte, or i would stand still and the loop would
        // not end. A C1 character has both its bytes escaped: C2 9B becomes \xC2\x9B.
        const size_t n = length == 0 ? 1 : length;
        for (size_t k = 0; k < n; ++k) AppendEscapedByte(&out, static_cast<unsigned char>(bytes[i + k]), false);
        i += n;
    }
    return out;
}

bool ParseInt32(const std::string& text, int32_t* value) {
    // strtoll would skip leading blanks without complaint, so they are refused first. The empty
    // test also guards the look at text[0].
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    // Decimal, or hexadecimal with 0x; a leading zero does not mean octal here.
    const size_t digits = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // Looks for the prefix behind an optional sign, so -0x10 is read in base 16 as -16 while 010
    // stays decimal 10.
    const bool hex = text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0;
    // strtoll sets errno on overflow but does not clear it on success; a value left by an earlier
    // call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    // The end test refuses trailing text such as "12a", and also a lone sign, where nothing is
    // converted and end stays at the start. The range test keeps 0xFFFFFFFF from turning into -1:
    // it is 4294967295 and is refused.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

bool ParsePositiveInt(const std::string& text, int* value) {
    int32_t v = 0;
    // The first character must be a digit, so "+5" is refused although ParseInt32 takes it.
    // Hexadecimal still passes: 0x1F is 31. Zero is refused, and *value is set only on success.
    if (text.empty() || text[0] < '0' || text[0] > '9' || !ParseInt32(text, &v) || v <= 0) return false;
    *value = v;
    return true;
}

bool ParseBoolText(const std::string& text, bool* value) {
    static const struct {
        const char* word;
        bool value;
    } kWords[] = {{"1", true},  {"0", false},   {"true", true}, {"false", false},
                  {"on", true}, {"off", false}, {"yes", true},  {"no", false}};
    // Whole words only, in any mix of case: "ON" is true, while "2", "y" and an empty text match
    // no row and give false.
    for (const auto& w : kWords) {
        if (EqualNoCase(text.c_str(), w.word)) {
            *value = w.value;
            return true;
        }
    }
    return false;
}

// Accepts a plain decimal or exponent number that is finite as a float. A null value means that
// only the check is wanted, which is how IsFloatText uses it.
bool ParseFloatText(const std::string& text, float* value) {
    if (text.empty()) return false;
    // Hexadecimal floats, "inf" and "nan" are numbers to the C library but
    // not to the camera.
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;
    // from_chars reads the C locale's number form whatever the host's locale
    // says; it knows no leading plus.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const char* last = text.data() + text.size();
    // The leading plus was skipped by hand, so a second sign has to be caught here: "+-5" would
    // otherwise reach from_chars as "-5" and be taken.
    if (first == last || (text[0] == '+' && (*first == '+' || *first == '-'))) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
    // from_chars stops at the first character it cannot use, so "1.5e" or "1.2.3" parses in part;
    // only a text consumed to its end counts as a number.
    if (ec != std::errc() || end != last || !std::isfinite(v)) return false;
    const float f = static_cast<float>(v);
    // Narrowing can overflow where the double did not: 1e39 is finite as a double but above the
    // largest float, about 3.4e38, and becomes infinite.
    if (!std::isfinite(f)) return false;
    if (value != nullptr) *value = f;
    return true;
}

bool IsFloatText(const std::string& text) { return ParseFloatText(text, nullptr); }

std::string FloatText(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest text that reads back as the same float, in the C
    // locale's form whatever the host's locale says. Plain digits rather
    // than an exponent for large values: a camera key is read by people.
    char buf[64];
    // Without a format to_chars picks the shorter of the two notations, so 100000 comes out as
    // 1e+05. The test below then writes it again as 100000, while 0.00001 keeps its exponent,
    // 1e-05, as do values from 1e17 up.
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    if (std::fabs(value) >= 1.0f && std::fabs(value) < 1e17f && std::find(buf, result.ptr, 'e') != result.ptr)
        result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, result.ptr);
}

std::string FixedText(double value, int decimals) {
    // The largest double has 309 digits before the point; with sign and point that leaves 89
    // places for decimals in any case. A result that does not fit gives "?" below.
    char buf[400];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return "?";
    return std::string(buf, result.ptr);
}

std::string Timestamp() {
    struct tm local;
    int millis = 0;
    os::LocalNow(&local, &millis);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    char out[48];
    // Milliseconds are padded to three digits: 7 is written as .007, so the stamps keep one width
    // and sort as text.
    std::snprintf(out, sizeof out, "%s.%03d", date, millis);
    return out;
}

size_t Utf8SequenceLength(const std::string& bytes, size_t at) { return qxsim::Utf8SequenceLength(bytes, at); }

std::string JsonQuote(const std::string& bytes) { return qxsim::JsonQuote(bytes, qxsim::JsonForm::kUtf8Text); }

// The other setters end here. The text in rendered must already be valid JSON, since it is stored
// and later written without quoting. Setting a key again replaces its value and keeps its place; a
// new key goes to the end, so Render follows the order of first use.
JsonObject& JsonObject::Raw(const std::string& key, std::string rendered) {
    for (auto& member : m_members) {
        if (member.first == key) {
            member.second = std::move(rendered);
            return *this;
        }
    }
    m_members.emplace_back(key, std::move(rendered));
    return *this;
}

JsonObject& JsonObject::Str(const std::string& key, const std::string& value) { return Raw(key, JsonQuote(value)); }
JsonObject& JsonObject::Int(const std::string& key, long long value) { return Raw(key, std::to_string(value)); }
JsonObject& JsonObject::Float(const std::string& key, float value) {
    // JSON has no form for infinity or NaN, so the "inf" and "nan" of FloatText must not get in
    // here.
    return Raw(key, std::isfinite(value) ? FloatText(value) : "null");
}
JsonObject& JsonObject::Bool(const std::string& key, bool value) { return Raw(key, value ? "true" : "false"); }
JsonObject& JsonObject::Null(const std::string& key) { return Raw(key, "null"); }
// The object is rendered at once and kept as text, so later changes to value do not show in this
// one.
JsonObject& JsonObject::Obj(const std::string& key, const JsonObject& value) { return Raw(key, value.Render()); }

JsonObject& JsonObject::Arr(const std::string& key, const std::vector<JsonObject>& values) {
    std::string out = "[";
    // The comma goes before each element but the first, which leaves none at the end; an empty
    // vector gives [].
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i].Render();
    return Raw(key, out + "]");
}

JsonObject& JsonObject::StrArr(const std::string& key, const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + JsonQuote(values[i]);
    return Raw(key, out + "]");
}

JsonObject& JsonObject::IntArr(const std::string& key, const std::vector<long long>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
    return Raw(key, out + "]");
}

JsonObject& JsonObject::Merge(const JsonObject& other) {
    // Appends without the search for an equal key that Raw does: a key present in both objects is
    // rendered twice.
    m_members.insert(m_members.end(), other.m_members.begin(), other.m_members.end());
    return *this;
}

std::string JsonObject::Render() const {
    std::string out = "{";
    // Keys are stored raw and quoted here, while values are already JSON and go out as stored:
    // members a = 1 and b = null give {"a":1,"b":null}.
    for (size_t i = 0; i < m_members.size(); ++i)
        out += (i ? "," : "") + JsonQuote(m_members[i].first) + ":" + m_members[i].second;
    return out + "}";
}

// The least number of single-byte insertions, deletions, replacements and swaps of neighbours that
// turn a into b. Case counts, and a multi-byte character counts by its bytes. The table takes (a +
// 1) * (b + 1) cells, so this suits short words.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    // d[i][j] is the distance between the first i bytes of a and the first j of b. Against an
    // empty prefix it is the length of the other, which fills the borders that the loops below
    // build on.
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // In order: drop a byte of a, add a byte of b, or replace one, which is free when the
            // two are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours swapped cost 1 instead of 2, so "buad" is one step from "baud". The
            // test on i and j keeps the indexes i - 2 and j - 2 from running below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

StatusText DescribeStatus(QX_SERIAL_STATUS status) {
    StatusText text;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08" PRIX32, status);
    text.hex = hex;
    // The table is asked first, so a status listed there gets its own words whatever its high bit.
    // Of the rest, a set high bit marks a library code and a clear one a system error number.
    if (const StatusEntry* entry = FindStatus(status)) {
        text.name = entry->name;
        text.sentence = entry->sentence;
    } else if (status & 0x80000000u) {
        text.name = "unknown library status";
        text.sentence =
            "The library reported a code this tool does not know. Use a qxserial built with the same library "
            "version.";
    } else {
        // The high bit is clear in this branch, so the value fits an int and stays positive or
        // zero.
        const int number = static_cast<int>(status);
        text.name = "serial port error " + std::to_string(number) + " (" + os::SystemErrorText(number) + ")";
        text.sentence = os::SystemErrorAdvice(number);
    }
    return text;
}

namespace {

// The scheme of a network port name ("tcp", "rfc2217", lower case) and what
// follows "://"; false when the name has no network prefix.
bool SplitNetworkPrefix(const std::string& name, std::string* scheme, std::string* rest) {
    const size_t sep = name.find("://");
    if (sep == std::string::npos) return false;
    const std::string given = name.substr(0, sep);
    if (!EqualNoCase(given.c_str(), "tcp") && !EqualNoCase(given.c_str(), "rfc2217")) return false;
    *scheme = given;
    // Lower case is needed later: ClassifyNetworkError compares the scheme exactly with "rfc2217".
    for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    *rest = name.substr(sep + 3);
    return true;
}

// What is wrong with HOST:PORT after a network prefix; empty when nothing.
std::string NetworkNameFault(const std::string& rest, std::string* host, std::string* port) {
    size_t colon;
    // In [::1]:4001 the closing bracket is at index 4, so the host is ::1 without brackets, the
    // colon at 5 parts off the port, and 4001 is left.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return "the [ of an IPv6 address is not closed";
        if (close + 1 >= rest.size() || rest[close + 1] != ':') return "no :PORT after the address";
        *host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon parts host and port. For ::1:4001 that leaves ::1 as host, and the colons
        // still in it show that the brackets are missing.
        colon = rest.rfind(':');
        if (colon == std::string::npos) return "no :PORT after the host";
        *host = rest.substr(0, colon);
        if (host->find(':') != std::string::npos) return "an IPv6 address needs brackets";
    }
    *port = rest.substr(colon + 1);
    if (host->empty()) return "no HOST";
    for (unsigned char c : *host)
        if (c <= 0x20 || c == 0x7F) return "HOST holds a blank or a control character";
    int number = 0;
    // Zero, signs and trailing text fail in ParsePositiveInt, the upper end here. The number
    // serves the check alone; the port is passed on as the text given.
    if (!ParsePositiveInt(*port, &number) || number > 65535) return "PORT '" + *port + "' is not 1-65535";
    return "";
}

}  // namespace

// Three results: no network prefix (prefixed not set), a prefix with a faulty rest (prefixed but
// not valid), and a good name. Scheme, host and port are filled in only for the last, so callers
// look at valid before they use them.
NetworkName ParseNetworkName(const std::string& name) {
    NetworkName net;
    std::string scheme, rest, host, port;
    if (!SplitNetworkPrefix(name, &scheme, &rest)) return net;
    net.prefixed = true;
    // The fault's wording is dropped here; MalformedNetworkNameSentence works it out again from
    // the same name when it is needed.
    if (!NetworkNameFault(rest, &host, &port).empty()) return net;
    net.scheme = scheme;
    net.host = host;
    net.port = port;
    net.valid = true;
    return net;
}

std::string LibraryPortName(const std::string& name) {
    const size_t sep = name.find("://");
    if (sep == std::string::npos || !EqualNoCase(name.substr(0, sep).c_str(), "socket")) return name;
    return "tcp://" + name.substr(sep + 3);
}

std::string MalformedNetworkNameSentence(const std::string& name) {
    std::string scheme, rest, host, port;
    if (!SplitNetworkPrefix(name, &scheme, &rest)) return "";
    const std::string fault = NetworkNameFault(rest, &host, &port);
    return name + " is not a well-formed network port name" + (fault.empty() ? "" : " (" + fault + ")") +
           ": write tcp://HOST:PORT or rfc2217://HOST:PORT, HOST being a name, an IPv4 address or an IPv6 address "
           "in brackets (rfc2217://[::1]:4001) and PORT 1-65535.";
}

namespace {

// What the error numbers the library passes on for network names mean.
enum class NetError {
    kNoName,
    kRefused,
    kTimedOut,
    kNoTelnetAnswer,
    kRawAccepter,
    kNotRfc2217,
    kDropped,
    kBusy,
    kServerNoDevice
};

// Which meaning status has on a well-formed network name: the rows of the
// one scheme come before those of both, so a number that means more on
// rfc2217:// (a time-out there comes after the connection was taken) is
// read so there. False when the number means nothing on a network port.
bool ClassifyNetworkError(const NetworkName& net, QX_SERIAL_STATUS status, NetError* what) {
    // The numbers are asked of the os layer because they differ between systems.
    const os::NetworkErrorNumbers n = os::NetworkErrors();
    const struct {
        long number;
        const char* scheme;  // null: both
        NetError what;
    } rows[] = {
        {n.rawAccepter, "rfc2217", NetError::kRawAccepter},
        {n.noTelnetAnswer, "rfc2217", NetError::kNoTelnetAnswer},
        {n.notRfc2217, "rfc2217", NetError::kNotRfc2217},
        {n.noName, nullptr, NetError::kNoName},
        {n.refused, nullptr, NetError::kRefused},
        {n.timedOut, nullptr, NetError::kTimedOut},
        {n.dropped, nullptr, NetError::kDropped},
        {n.busy, nullptr, NetError::kBusy},
        {n.serverNoDevice, nullptr, NetError::kServerNoDevice},
    };
    // System error numbers have the high bit clear; a library code must not be matched against
    // them, nor a name that did not parse.
    if (!net.valid || (status & 0x80000000u) != 0) return false;
    for (const auto& row : rows) {
        // A row with number 0 is skipped, as it would otherwise match status 0, which reports no
        // error.
        if (row.number == 0 || static_cast<QX_SERIAL_STATUS>(row.number) != status) continue;
        if (row.scheme != nullptr && net.scheme != row.scheme) continue;
        *what = row.what;
        return true;
    }
    return false;
}

std::string Where(const NetworkName& net) {
    // The host is stored without brackets, and a colon in it can only come from an IPv6 address;
    // they are put back so that ::1 and 4001 read [::1]:4001 and can be typed again as a port
    // name.
    const bool v6 = net.host.find(':') != std::string::npos;
    return (v6 ? "[" + net.host + "]" : net.host) + ":" + net.port;
}

// The Telnet offers the library sends first on rfc2217:// (WILL and DO
// BINARY, WILL COM-PORT-OPTION, three bytes each): behind a raw accepter
// they reach the camera's input as they are.
constexpr int kTelnetOfferBytes = 9;

}  // namespace

std::string NetworkStatusSentence(const NetworkName& net, QX_SERIAL_STATUS status) {
    NetError what;
    // what has no value until the call returns true, so this test must stay ahead of the switch.
    // The empty text tells DescribeStatusOn to keep its general wording.
    if (!ClassifyNetworkError(net, status, &what)) return "";
    // There is no default on purpose of the checks: a compiler that warns about unhandled
    // enumerators can then point out a new NetError without a sentence.
    switch (what) {
    case NetError::kNoName:
        return "The name " + net.host +
               " does not resolve: check its spelling and the name service (DNS, /etc/hosts), or use the "
               "server's address.";
    case NetError::kRefused:
        return "Nothing listens at " + Where(net) +
               ": the connection was refused. Check that the server (ser2net, the terminal server) runs and that " +
               net.port + " is the port of its accepter for this camera.";
    case NetError::kTimedOut:
        return "The server " + net.host +
               " did not answer within the connect time. Check that it is switched on and reachable from here "
               "(address, network cable, firewall).";
    case NetError::kNoTelnetAnswer:
        return "The server at " + Where(net) +
               " took the connection but gave no Telnet answer within 3 s: it is no RFC 2217 server. If it is a "
               "raw accepter (ser2net's tcp accepter, a terminal server's raw port), use tcp://" +
               Where(net) + "; its camera got the " + std::to_string(kTelnetOfferBytes) +
               " bytes of the Telnet offers in its input, which make its next command fail.";
    case NetError::kRawAccepter:
        return "The server at " + Where(net) +
               " is a raw accepter, not an RFC 2217 server: its camera echoed the Telnet offers back. Use tcp://" +
               Where(net) + "; the camera got the " + std::to_string(kTelnetOfferBytes) +
               " bytes of the Telnet offers in its input, which make its next command fail.";
    case NetError::kNotRfc2217:
        return "The server at " + Where(net) +
               " talks Telnet but not RFC 2217 (it refused or ignored the COM port option): enable RFC 2217 on its "
               "accepter (ser2net: telnet(rfc2217)), or use its raw port with tcp://.";
    case NetError::kDropped:
        return "The server at " + Where(net) +
               " dropped the connection: it was stopped or restarted, or it gave up the serial line. Check the "
               "server and try again.";
    case NetError::kBusy:
        return "The server at " + Where(net) +
               " took the connection and closed it at once: another client is connected to this port (ser2net "
               "serves one client per port unless told more), or the server cannot open its serial device (a "
               "device path that does not exist, an adapter unplugged, a line another program holds). Close the "
               "other client, or check the server's serial device and its log.";
    case NetError::kServerNoDevice:
        return "The server at " + Where(net) +
               " took the connection and closed it at once: the server cannot open its serial device (a device "
               "path that does not exist, an adapter unplugged, a line another program holds). Check the server's "
               "serial device and its log.";
    }
    return "";
}

// Gives a hint just for the two outcomes in which the Telnet offers went into a camera's input,
// and an empty list otherwise. The || skips the look at what when nothing was classified.
std::vector<std::string> NetworkFlushHints(const NetworkName& net, QX_SERIAL_STATUS status) {
    NetError what;
    if (!ClassifyNetworkError(net, status, &what) ||
        (what != NetError::kNoTelnetAnswer && what != NetError::kRawAccepter))
        return {};
    return {"To clear those bytes, power-cycle the camera, or run 'qxserial probe tcp://" + Where(net) +
            "' twice: the first request ends those bytes and fails, the second identifies the camera."};
}

// Starts from the general text and replaces parts of it; hex stays as DescribeStatus set it. The
// order counts: a malformed name outranks any status, then come two library codes with their own
// wording for network ports, then the system's numbers.
StatusText DescribeStatusOn(QX_SERIAL_STATUS status, const std::string& port) {
    StatusText text = DescribeStatus(status);
    const NetworkName net = ParseNetworkName(port);
    if (net.prefixed && !net.valid) {
        // Whatever the library made of it, the name itself is what is wrong.
        if ((status & 0x80000000u) == 0)
            text.name = "network error " + std::to_string(static_cast<long>(status)) + " (" +
                        os::SystemErrorText(static_cast<long>(status)) + ")";
        // A library code keeps its name from DescribeStatus; the sentence is replaced in both
        // cases.
        text.sentence = MalformedNetworkNameSentence(port);
        return text;
    }
    // For this code and the next only the sentence changes, as the general one does not speak of a
    // server.
    if (net.valid && status == QX_SERIAL_E_NO_RESOURCE) {
        text.sentence = "The network port cannot be used: the server cannot be reached, or it refuses the line now.";
        return text;
    }
    if (net.valid && status == QX_SERIAL_E_NO_RESPONSE) {
        text.sentence =
            "No answer to the request came back through the server: none within the read time, or one that did not "
            "fit the request.";
        return text;
    }
    const std::string sentence = NetworkStatusSentence(net, status);
    // No network meaning was found, or the port is a local one: the general text stands.
    if (sentence.empty()) return text;
    text.name = "network error " + std::to_string(static_cast<long>(status)) + " (" +
                os::SystemErrorText(static_cast<long>(status)) + ")";
    text.sentence = sentence;
    return text;
}

std::string NetworkPortCheckHint(const NetworkName& net, int32_t enStatus) {
    // An address in digits needs no name lookup, so the wording for status 1 then leaves out the
    // name as a possible cause.
    const bool numeric = os::IsNumericAddress(net.host);
    switch (enStatus) {
    case 1:
        if (numeric)
            return "The server at " + Where(net) + " cannot be reached: nothing listens on port " + net.port +
                   ", or the address does not answer. Check that the server (ser2net, the terminal server) runs, "
                   "and its port.";
        return "The server at " + Where(net) + " cannot be reached: the name " + net.host +
               " does not resolve, or nothing listens on port " + net.port +
               ". Check the name, that the server (ser2net, the terminal server) runs, and its port.";
    case 2:
        return "The server at " + Where(net) +
               " took the connection and closed it at once: another client is connected to it (ser2net serves one "
               "client per port unless told more), or the server cannot open its serial device (a device path that "
               "does not exist, an adapter unplugged, a line another program holds). Close the other client, or "
               "check the server's serial device and its log.";
    // Takes in 0 as well, which PortCheckText calls usable: this function has words of its own
    // only for 1 and 2.
    default:
        return "The server at " + Where(net) + " could not be checked.";
    }
}

// Short words for the same codes that NetworkPortCheckHint explains at length; the two must agree
// on what 1 and 2 mean. The results are string literals, so the caller frees nothing.
const char* PortCheckText(int32_t enStatus) {
    switch (enStatus) {
    case 0:
        return "usable";
    case 1:
        return "no such port";
    case 2:
        return "busy or access denied";
    default:
        return "not usable";
    }
}

}  // namespace qxcli
