// The tool's way to a camera: probe, handle, open, and typed key access.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "QxSerialFind.h"
#include "cli.h"

namespace qxcli {

namespace {

// Text values are short on this camera; the buffer grows when the library
// says it is too small, up to this size.
constexpr unsigned kFirstTextBuffer = 256;
// The buffer is multiplied by 4 while it is below this size: 256, 1024, 4096, 16384, 65536. The
// last step lands exactly on the limit; a limit that is not 256 times a power of four would be
// overshot by the final growth.
constexpr unsigned kMaxTextBuffer = 64 * 1024;

}  // namespace

const char* ValueTypeName(ValueType type) {
    switch (type) {
    case ValueType::kInt:
        return "int";
    case ValueType::kFloat:
        return "float";
    case ValueType::kBool:
        return "bool";
    case ValueType::kString:
        return "string";
    }
    // Reached only for a value outside the enumerators. Without a default case, a compiler that
    // checks enum switches can point out an enumerator that was added but not handled.
    return "string";
}

// The text is kept for every type, not just kString: WriteTypedValue sends a float from it and
// LibraryRefusal inspects it. Type and text are stored before the parse, so after a false return
// *value is already changed and must not be used.
bool ParseTypedValue(ValueType type, const std::string& text, TypedValue* value, std::string* error) {
    value->type = type;
    value->text = text;
    switch (type) {
    case ValueType::kInt:
        if (ParseInt32(text, &value->i)) return true;
        *error = "'" + text + "' is not a 32-bit integer (decimal, or hexadecimal with 0x)";
        return false;
    case ValueType::kFloat:
        if (ParseFloatText(text, &value->f)) return true;
        *error = "'" + text + "' is not a decimal number (such as 2500 or 2500.5)";
        return false;
    case ValueType::kBool:
        if (ParseBoolText(text, &value->b)) return true;
        *error = "'" + text + "' is not a boolean (1, 0, true, false, on, off, yes, no)";
        return false;
    case ValueType::kString:
        return true;
    }
    return true;
}

// Numbers are rendered from the parsed field, not from the typed text, so an int given as 0x10
// shows as 16.
std::string TypedValueText(const TypedValue& value) {
    switch (value.type) {
    case ValueType::kInt:
        return std::to_string(value.i);
    case ValueType::kFloat:
        return FloatText(value.f);
    case ValueType::kBool:
        return value.b ? "true" : "false";
    case ValueType::kString:
        return value.text;
    }
    return value.text;
}

void AddTypedValueJson(JsonObject* members, const TypedValue& value) {
    members->Str("type", ValueTypeName(value.type));
    switch (value.type) {
    case ValueType::kInt:
        members->Int("value", value.i);
        break;
    case ValueType::kFloat:
        members->Float("value", value.f);
        break;
    case ValueType::kBool:
        members->Bool("value", value.b);
        break;
    case ValueType::kString:
        members->Str("value", value.text);
        break;
    }
}

// Only the type and the field that belongs to it are filled; the other fields keep what they held.
// After a failed text read, value->text is unchanged too, so check the status before using the
// value.
QX_SERIAL_STATUS ReadTypedValue(QX_SERIAL_HANDLE handle, const std::string& key, ValueType type, TypedValue* value) {
    value->type = type;
    const char* name = key.c_str();
    switch (type) {
    case ValueType::kInt:
        return QX_SERIAL_GetValue(handle, name, QX_SERIAL_VALUE_INT, &value->i, sizeof value->i);
    case ValueType::kFloat:
        return QX_SERIAL_GetValue(handle, name, QX_SERIAL_VALUE_FLOAT, &value->f, sizeof value->f);
    case ValueType::kBool: {
        // The library's bool is passed as one byte, while the size of a C++ bool is up to the
        // compiler and a byte other than 0 or 1 in it would be undefined to read. Going through a
        // byte makes any non-zero value true.
        unsigned char byte = 0;
        const QX_SERIAL_STATUS status = QX_SERIAL_GetValue(handle, name, QX_SERIAL_VALUE_BOOL, &byte, sizeof byte);
        value->b = byte != 0;
        return status;
    }
    case ValueType::kString:
        break;
    }
    std::vector<char> buffer(kFirstTextBuffer);
    for (;;) {
        const QX_SERIAL_STATUS status = QX_SERIAL_GetValue(handle, name, QX_SERIAL_VALUE_STRING, buffer.data(),
                                                           static_cast<unsigned>(buffer.size()));
        // Each round asks the library again with a buffer four times as large. Once the buffer has
        // reached the limit, QX_SERIAL_E_BUFFER_SMALL itself goes back to the caller, which is
        // what ends the loop for an oversized text.
        if (status == QX_SERIAL_E_BUFFER_SMALL && buffer.size() < kMaxTextBuffer) {
            buffer.assign(buffer.size() * 4, '\0');
            continue;
        }
        // The text ends at the first NUL, and strnlen keeps the scan inside the buffer even if no
        // NUL is there.
        if (status == QX_SERIAL_OK) value->text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        return status;
    }
}

namespace {

// Decimal digits with an optional sign, nothing else: the integer text the
// library reads exactly (its reading stops at the first other character).
bool IsDecimalInt32(const std::string& text, int32_t* value) {
    // Index of the first digit. An empty text gives 0 and a lone sign gives 1, both equal to the
    // size, so both are turned away by the next line.
    const size_t first = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (first == text.size()) return false;
    // This loop is stricter than ParseInt32, which also takes hexadecimal: "0x1F" stops here at
    // the x, because the library would read just its leading 0.
    for (size_t i = first; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // The range is still open at this point: "3000000000" is all digits but fails here, and the
    // caller then gets the library's saturated value instead.
    return ParseInt32(text, value);
}

const char* NumberOfType(ValueType type) {
    switch (type) {
    case ValueType::kInt:
        return "a 32-bit decimal integer";
    case ValueType::kFloat:
        return "a decimal number that fits a float";
    case ValueType::kBool:
        return "a number (0 for false, any other for true)";
    case ValueType::kString:
        break;
    }
    return "text";
}

}  // namespace

// Example for an int: "1920" is converted here after a single read, while "12abc" fails the digit
// check, is read again as an int, gives 12, and sets the warning. A warning therefore comes
// together with QX_SERIAL_OK, and callers have to look at both.
QX_SERIAL_STATUS ReadCheckedValue(QX_SERIAL_HANDLE handle, const std::string& key, ValueType type, TypedValue* value,
                                  std::string* text, std::string* warning) {
    warning->clear();
    TypedValue asText;
    // Reading into a local keeps the caller's *value and *text as they were when this first read
    // fails.
    const QX_SERIAL_STATUS status = ReadTypedValue(handle, key, ValueType::kString, &asText);
    if (status != QX_SERIAL_OK) return status;
    *text = asText.text;
    value->type = type;
    value->text = asText.text;
    // The library reads an integer as its leading decimal digits (saturated
    // at the 32-bit range), a float as strtod does in the C locale, and a
    // bool as an integer that is not zero; for the texts that are numbers of
    // the type, these are the values below.
    int32_t i = 0;
    float f = 0.0f;
    switch (type) {
    case ValueType::kString:
        return QX_SERIAL_OK;
    case ValueType::kInt:
        if (IsDecimalInt32(*text, &i)) {
            value->i = i;
            return QX_SERIAL_OK;
        }
        break;
    case ValueType::kFloat:
        if (ParseFloatText(*text, &f)) {
            value->f = f;
            return QX_SERIAL_OK;
        }
        break;
    case ValueType::kBool:
        // A bool is judged by the integer rule, not by ParseBoolText: "2" is true without a
        // warning, while the word "true" is no number and goes to the library's own conversion
        // below.
        if (IsDecimalInt32(*text, &i)) {
            value->b = i != 0;
            return QX_SERIAL_OK;
        }
        break;
    }
    // Not a number of the type: what an application gets for it is the
    // library's conversion, read through the library.
    const QX_SERIAL_STATUS again = ReadTypedValue(handle, key, type, value);
    // On this path *text already holds the camera's text although the call fails, and the warning
    // stays empty.
    if (again != QX_SERIAL_OK) return again;
    value->text = *text;
    *warning = "the camera's text for " + key + ", \"" + *text + "\", is not " + NumberOfType(type) +
               "; the library reads it as " + TypedValueText(*value) + ".";
    return QX_SERIAL_OK;
}

// A float travels as its text, so "2500.10" goes out as typed and not as a rounded float. The
// caller must fill value.text for kFloat as ParseTypedValue does; setting f alone would send an
// empty text.
QX_SERIAL_STATUS WriteTypedValue(QX_SERIAL_HANDLE handle, const std::string& key, const TypedValue& value) {
    const char* name = key.c_str();
    // Counts the terminating NUL that c_str() supplies: "Mono8" gives 6.
    const unsigned textSize = static_cast<unsigned>(value.text.size() + 1);
    switch (value.type) {
    case ValueType::kInt:
        return QX_SERIAL_SetValue(handle, name, QX_SERIAL_VALUE_INT, &value.i, sizeof value.i);
    case ValueType::kFloat:
        return QX_SERIAL_SetValue(handle, name, QX_SERIAL_VALUE_FLOAT, value.text.c_str(), textSize);
    case ValueType::kBool: {
        const unsigned char byte = value.b ? 1 : 0;
        return QX_SERIAL_SetValue(handle, name, QX_SERIAL_VALUE_BOOL, &byte, sizeof byte);
    }
    case ValueType::kString:
        return QX_SERIAL_SetValue(handle, name, QX_SERIAL_VALUE_STRING, value.text.c_str(), textSize);
    }
    return QX_SERIAL_E_INVALID_PARAM;
}

std::string LibraryRefusal(const std::string& key, const TypedValue* value) {
    const char* before = " The library refuses it before anything is sent: the camera was not asked.";
    // The unsigned type matters: where plain char is signed, the bytes of a non-ASCII letter would
    // be negative, compare as below 0x20 and be refused as control characters.
    for (unsigned char c : key)
        if (c <= 0x20 || c == 0x7F)
            return "A key name cannot hold blanks or control characters (it would change the command sent)." +
                   std::string(before);
    if (key.empty()) return "The key name is empty." + std::string(before);
    // Ints and bools are written from their binary fields, so their text never reaches the library
    // and needs no check.
    if (value == nullptr || (value->type != ValueType::kString && value->type != ValueType::kFloat)) return "";
    if (value->text.empty())
        return "An empty text cannot be written: the camera's protocol has no empty value." + std::string(before);
    if (value->text.find_first_of("\r\n") != std::string::npos)
        return "A value cannot hold a carriage return or a line feed (it would end the command sent)." +
               std::string(before);
    return "";
}

std::vector<std::string> KeyHints(const std::string& key, ValueType type, bool writing, QX_SERIAL_STATUS status) {
    std::vector<std::string> hints;
    if (status == QX_SERIAL_E_NO_RESPONSE && !writing && type == ValueType::kString)
        hints.push_back("A key whose text value is empty reads the same way: if other keys read, set " + key +
                        " first.");
    // The hints below explain a refusal of the key or value; for other statuses the list holds at
    // most the empty-value hint above.
    if (status != QX_SERIAL_E_INVALID_PARAM) return hints;
    if (writing) {
        hints.push_back("The camera did not take the value for " + key +
                        ": the key may be unknown or read-only, or the value out of its range.");
    } else {
        hints.push_back("The camera may not know a key named " + key + ": check its spelling and case.");
        if (type != ValueType::kString)
            hints.push_back(std::string("If the key exists, its value may not read as ") + ValueTypeName(type) +
                            ": try --type string.");
    }
    return hints;
}

namespace {

QX_SERIAL_STATUS ProbeAt(const std::string& port, int rate, QX_SERIAL_DEVICE_INFO* info, int* used) {
    std::memset(info, 0, sizeof *info);
    *used = rate;
    return QX_SERIAL_EnumDevice(port.c_str(), rate, info);
}

// How the quick look at one port ended: its last event.
struct QuickLook {
    bool ended = false;  // the port's end event came
    bool found = false;  // a camera was identified; device holds its record
    int32_t baud = 0;    // the camera's rate, or the last rate asked
    QX_SERIAL_STATUS status = QX_SERIAL_E_NO_RESPONSE;
    QX_SERIAL_DEVICE_INFO device{};
};

uint32_t QX_FIND_CALL OnQuickLook(const QX_FIND_SCAN_EVENT* e, void* user) {
    QuickLook* look = static_cast<QuickLook*>(user);
    if (e->nKind == QX_FIND_EVENT_TRYING) return 0;
    look->ended = true;
    look->baud = e->nBaudrate;
    look->status = e->nStatus;
    look->found = e->nKind == QX_FIND_EVENT_CAMERA && e->pstDevice != nullptr;
    if (look->found) look->device = *e->pstDevice;
    return 0;
}

}  // namespace

QX_SERIAL_STATUS ProbeCamera(const std::string& port, int baud, QX_SERIAL_DEVICE_INFO* info, int* used) {
    if (baud != kBaudAuto) return ProbeAt(port, baud, info, used);
    // A name the library refuses before it opens anything is refused at
    // any rate: the first says so at once.
    if (port.empty() || port.size() >= sizeof info->strPortName) return ProbeAt(port, kSearchRates[0], info, used);

    QuickLook look;
    const char* const names[] = {port.c_str()};
    const std::vector<int32_t> rates(std::begin(kSearchRates), std::end(kSearchRates));
    QX_FIND_Scan(names, 1, rates.data(), static_cast<uint32_t>(rates.size()), OnQuickLook, &look);
    if (!look.ended) {
        // The scan could not take the port on (no thread to be had): each
        // rate in turn with a probe of its own.
        QX_SERIAL_STATUS status = QX_SERIAL_E_NO_RESPONSE;
        for (int rate : kSearchRates) {
            status = ProbeAt(port, rate, info, used);
            if (status == QX_SERIAL_OK || info->enStatus != 0) break;
        }
        return status;
    }
    if (look.found) {
        *info = look.device;
        *used = look.baud;
        return QX_SERIAL_OK;
    }
    if (look.status == QX_SERIAL_E_NO_RESPONSE) {
        // The port opened at every rate and no camera answered at any: the
        // record a probe would have given, with no probe's wait.
        std::memset(info, 0, sizeof *info);
        std::strncpy(info->strPortName, port.c_str(), sizeof info->strPortName - 1);
        info->enBaudrate = look.baud;
        info->enStatus = 0;
        *used = look.baud;
        return QX_SERIAL_E_NO_RESPONSE;
    }
    // The port could not be opened or set up at a rate, or what answered
    // could not be identified: the library's own probe there tells why.
    return ProbeAt(port, look.baud > 0 ? look.baud : kSearchRates[0], info, used);
}

bool IsSearchRate(int rate) {
    for (int r : kSearchRates)
        if (r == rate) return true;
    return false;
}

std::string SearchRatesText() {
    std::string out;
    const size_t n = sizeof kSearchRates / sizeof kSearchRates[0];
    // The test for the first item comes before the one for the last, so a list of one rate would
    // get no separator. The parentheses are needed because + binds tighter than ?:.
    for (size_t i = 0; i < n; ++i) out += (i == 0 ? "" : i + 1 == n ? " and " : ", ") + std::to_string(kSearchRates[i]);
    return out;
}

CameraSession::~CameraSession() {
    Close();
    // Checked apart from m_open: a handle can exist without an open camera, for instance after a
    // failed registration or an explicit Close.
    if (m_handle != nullptr) {
        QX_SERIAL_DestroyHandle(m_handle);
        m_handle = nullptr;
    }
}

void CameraSession::Close() {
    if (!m_open) return;
    QX_SERIAL_Close(m_handle);
    m_open = false;
}

QX_SERIAL_STATUS CameraSession::Open(const std::string& port, QX_SERIAL_EXCEPTION_CALLBACK cb, void* user,
                                     const char** function, std::string* what, std::vector<std::string>* hints) {
    const int baud = m_inv.options.baud;
    m_sentence.clear();
    QX_SERIAL_STATUS status = ProbeCamera(port, baud, &m_info, &m_baud);
    if (status != QX_SERIAL_OK) {
        *function = "QX_SERIAL_EnumDevice";
        *what = "cannot identify the camera on " + port;
        *hints = ProbeHints(port, baud, m_info, status);
        m_sentence = ProbeSentence(port, m_info, status);
        return status;
    }
    if (m_handle == nullptr) {
        status = QX_SERIAL_CreateHandle(&m_handle);
        if (status != QX_SERIAL_OK) {
            m_handle = nullptr;
            *function = "QX_SERIAL_CreateHandle";
            *what = "cannot make a camera handle";
            return status;
        }
    }
    if (cb != nullptr) {
        status = QX_SERIAL_RegisterExceptionCallBack(m_handle, cb, user);
        if (status != QX_SERIAL_OK) {
            *function = "QX_SERIAL_RegisterExceptionCallBack";
            *what = "cannot register for loss notifications";
            return status;
        }
    }
    status = QX_SERIAL_Open(m_handle, &m_info);
    if (status != QX_SERIAL_OK) {
        // An open that fails after the line was opened (the camera did not
        // answer the check that follows) can leave the port held by this
        // handle, and every later probe of it would find it busy: release
        // it before the next attempt.
        QX_SERIAL_Close(m_handle);
        *function = "QX_SERIAL_Open";
        *what = "cannot open the camera on " + port;
        const NetworkName net = ParseNetworkName(port);
        if ((status == QX_SERIAL_E_NO_RESPONSE || status == QX_SERIAL_E_NO_RESOURCE) && net.valid)
            hints->push_back(
                "The camera answered the probe a moment ago: check that no other client took the server's line "
                "meanwhile, or shares it (ser2net's max-connections above 1, whose answers mix with these).");
        else if (status == QX_SERIAL_E_NO_RESPONSE || status == QX_SERIAL_E_NO_RESOURCE)
            hints->push_back(
                "The camera answered the probe a moment ago: check that nothing else took the port "
                "and that the cable is firm.");
        for (const std::string& hint : NetworkFlushHints(net, status)) hints->push_back(hint);
        return status;
    }
    m_open = true;
    return QX_SERIAL_OK;
}

int CameraSession::OpenOrReport(const std::string& port, const JsonObject& members, QX_SERIAL_EXCEPTION_CALLBACK cb,
                                void* user) {
    const char* function = "";
    std::string what;
    std::vector<std::string> hints;
    const QX_SERIAL_STATUS status = Open(port, cb, user, &function, &what, &hints);
    if (status == QX_SERIAL_OK) return kExitOk;
    return ReportFailure(m_inv, members, function, status, what, hints, m_sentence);
}

}  // namespace qxcli
