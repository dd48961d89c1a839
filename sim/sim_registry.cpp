/*
 * Turns a port name into a PortName whose optional fields record which options were given, and
 * keeps the map from name to camera. ParsePortName splits the text and hands each option to
 * ParseOption; NewCameraKnobs turns the filled fields into settings for a new camera, while
 * ApplyReopenOptions sets some of them on an existing one. GetCamera looks up and inserts under
 * one lock, so threads opening the same name at once share one camera. The camera map and the
 * profile error text have separate mutexes.
 */
#include "sim_registry.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace qxsim {

namespace {

std::mutex g_camerasMutex;  // guards Cameras()
std::mutex g_errorMutex;    // guards g_lastProfileError
std::string g_lastProfileError;

void SetProfileError(const std::string& message) {
    std::lock_guard<std::mutex> lock(g_errorMutex);
    g_lastProfileError = message;
}

// A drive letter without a separator, as in C:file, counts as relative. The cast is needed because
// isalpha is undefined for negative char values.
bool IsAbsolutePath(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    // A drive letter: C:\ or C:/ (Windows).
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

bool ParseScale(const std::string& text, double* out) {
    // Limiting the characters keeps out signs, exponents, "inf" and "nan", which from_chars could
    // otherwise take.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    double d = 0;
    std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), d);
    // The r.ptr test refuses leftovers: "1.2.3" parses as 1.2 and stops at the second dot.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || d < 0 || d > 100) return false;
    *out = d;
    return true;
}

// The map is built on first use. Callers hold g_camerasMutex for as long as they use the reference
// or an iterator into it.
std::map<std::string, std::shared_ptr<Camera>>& Cameras() {
    static std::map<std::string, std::shared_ptr<Camera>> cameras;
    return cameras;
}

// For "sim:cam1?pieces=2", begin is 4 and end is 8, which gives "cam1"; a bare "cam1" comes back
// whole.
std::string CameraName(const std::string& name) {
    size_t begin = name.compare(0, 4, "sim:") == 0 ? 4 : 0;
    size_t end = name.find('?', begin);
    return name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool ParseSwitch(const std::string& text, std::optional<bool>* out) {
    if (text != "0" && text != "1") return false;
    *out = text == "1";
    return true;
}

// Writes a field only once its value has passed, so a refused option leaves *out as it was. An
// option given twice keeps the last value.
bool ParseOption(const std::string& key, const std::string& value, PortName* out) {
    unsigned long n = 0;
    if (key == "serial") {
        if (value.empty() || value.size() > Camera::kMaxValue) return false;
        // As unsigned char, bytes from 0x80 up pass; as signed values they would fall below 0x20
        // and be refused.
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7f) return false;
        out->serial = value;
        return true;
    }
    if (key == "baud") {
        // The limit keeps the cast to int in range.
        if (!ParseUnsigned(value, 0x7fffffff, &n) || n == 0) return false;
        out->baud = static_cast<int>(n);
        return true;
    }
    // The times, in milliseconds up to an hour.
    static const struct {
        const char* name;
        std::optional<unsigned> PortName::*field;
    } kTimes[] = {{"unplug_after_ms", &PortName::unplugAfterMs},
                  {"latency_ms", &PortName::latencyMs},
                  {"pause_ms", &PortName::pauseMs},
                  {"trickle_ms", &PortName::trickleMs}};
    for (const auto& option : kTimes) {
        if (key != option.name) continue;
        if (!ParseUnsigned(value, 3600000, &n)) return false;
        out->*option.field = static_cast<unsigned>(n);
        return true;
    }
    if (key == "pieces") {
        if (!ParseUnsigned(value, Camera::kMaxPieces, &n) || n == 0) return false;
        out->pieces = static_cast<unsigned>(n);
        return true;
    }
    if (key == "profile") {
        if (value.empty()) return false;
        out->profileFile = value;
        return true;
    }
    if (key == "time_scale") {
        double d = 0;
        if (!ParseScale(value, &d)) return false;
        out->timeScale = d;
        return true;
    }
    if (key == "timing") return ParseSwitch(value, &out->timing);
    if (key == "silent") return ParseSwitch(value, &out->silent);
    if (key == "pace") return ParseSwitch(value, &out->pace);
    return false;
}

}  // namespace

bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* out) {
    // Ten digits always fit unsigned long long, so strtoull cannot overflow before the comparison
    // with max. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    if (n > max) return false;
    *out = static_cast<unsigned long>(n);
    return true;
}

ParseResult ParsePortName(const char* portName, PortName* out) {
    *out = PortName();
    if (portName == nullptr || std::strncmp(portName, "sim:", 4) != 0) return ParseResult::kNoCamera;
    std::string name(portName + 4);
    size_t query = name.find('?');
    out->camera = name.substr(0, query);
    if (out->camera.empty()) return ParseResult::kNoCamera;
    if (query == std::string::npos) return ParseResult::kOk;
    std::string options = name.substr(query + 1);
    // The <= makes an empty last option visible: "pieces=2&" has size 9, pos becomes 9, and the
    // empty piece has no '=', so the name is refused. A bare "sim:NAME?" fails the same way.
    for (size_t pos = 0; pos <= options.size();) {
        size_t amp = options.find('&', pos);
        if (amp == std::string::npos) amp = options.size();
        std::string option = options.substr(pos, amp - pos);
        size_t eq = option.find('=');
        // Splits at the first '=', so a value may itself contain '='.
        if (eq == std::string::npos || !ParseOption(option.substr(0, eq), option.substr(eq + 1), out))
            return ParseResult::kBadOption;
        pos = amp + 1;
    }
    // The profile is read only for a name that makes its camera.
    if (out->profileFile && !FindCamera(out->camera)) {
        std::shared_ptr<Profile> profile = std::make_shared<Profile>();
        FileError error;
        if (!LoadProfile(ProfilePath(*out->profileFile), profile.get(), &error)) {
            std::string message = error.Message();
            SetProfileError(message);
            std::fprintf(stderr, "sim:%s: profile refused: %s\n", out->camera.c_str(), message.c_str());
            return ParseResult::kBadOption;
        }
        out->profile = profile;
    }
    return ParseResult::kOk;
}

const char kProfileDirVariable[] = "QXSERIAL_SIM_PROFILE_DIR";

std::string ProfilePath(const std::string& file) {
    const char* dir = std::getenv(kProfileDirVariable);
    // An empty variable counts as unset, which also guarantees that path.back() below has a
    // character to read.
    if (IsAbsolutePath(file) || dir == nullptr || dir[0] == '\0') return file;
    std::string path = dir;
    if (path.back() != '/' && path.back() != '\\') path += '/';
    return path + file;
}

// Returns a copy made under the lock. A later successful read does not clear the text.
std::string LastProfileError() {
    std::lock_guard<std::mutex> lock(g_errorMutex);
    return g_lastProfileError;
}

Knobs NewCameraKnobs(const PortName& name) {
    Knobs k;
    if (name.profile) {
        // timing=0 wins over time_scale: with time_scale=2 and timing=0 the scale is 0. Without a
        // profile neither has any effect.
        double scale = name.timing.value_or(true) ? name.timeScale.value_or(1) : 0;
        // Replaces every knob, so the single options must be applied after it to win.
        k = ProfileKnobs(name.profile, scale);
    }
    if (name.serial) k.serial = *name.serial;
    if (name.baud) k.rate = *name.baud;
    if (name.latencyMs) k.latencyMs = *name.latencyMs;
    if (name.pieces) k.pieces = *name.pieces;
    if (name.silent) k.silent = *name.silent;
    if (name.pace) k.pace = *name.pace;
    if (name.pauseMs) k.pauseMs = *name.pauseMs;
    if (name.trickleMs) k.trickleMs = *name.trickleMs;
    return k;
}

void ApplyReopenOptions(const PortName& name, Camera& camera) {
    if (name.latencyMs) camera.SetLatencyMs(*name.latencyMs);
    // ParseOption has already held the number to 1..kMaxPieces, so the result is not checked.
    if (name.pieces) camera.SetPieces(*name.pieces);
    if (name.silent) camera.SetSilent(*name.silent);
    if (name.pace) camera.SetPace(*name.pace);
    if (name.pauseMs) camera.SetPauseMs(*name.pauseMs);
    if (name.trickleMs) camera.SetTrickleMs(*name.trickleMs);
}

std::shared_ptr<Camera> GetCamera(const std::string& name, const Knobs& knobs, bool* created) {
    std::lock_guard<std::mutex> lock(g_camerasMutex);
    // operator[] adds a null entry for a new name, and the reference lets the new camera be stored
    // in place. For an existing camera, knobs is ignored.
    std::shared_ptr<Camera>& camera = Cameras()[CameraName(name)];
    if (created != nullptr) *created = !camera;
    if (!camera) camera = std::make_shared<Camera>(knobs);
    return camera;
}

std::shared_ptr<Camera> FindCamera(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_camerasMutex);
    // Uses find so that a lookup adds no entry.
    auto it = Cameras().find(CameraName(name));
    return it == Cameras().end() ? nullptr : it->second;
}

// The next GetCamera of a name makes a new camera, separate from an old one somebody still holds.
void ForgetCameras() {
    std::lock_guard<std::mutex> lock(g_camerasMutex);
    Cameras().clear();
}

}  // namespace qxsim
