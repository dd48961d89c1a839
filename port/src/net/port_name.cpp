// Network port names: the scheme, then "HOST:PORT" checked byte by byte
// before anything reaches the resolver.
#include "port_name.h"

#include <cstring>

#include "../transports.h"

namespace qxport {

namespace {

bool ParseUnsigned(const char* s, unsigned max, unsigned* out) {
    if (*s == '\0') return false;
    unsigned long v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + static_cast<unsigned long>(*s - '0');
        if (v > max) return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

// The address part of a name the table chose scheme's row for: the text
// after the scheme. Only the scheme's length is stepped over (the table has
// compared the prefix); nullptr for a name shorter than the scheme.
const char* AfterScheme(const char* name, const char* scheme) {
    if (name == nullptr) return nullptr;
    for (const char* s = scheme; *s != '\0'; ++s, ++name)
        if (*name == '\0') return nullptr;
    return name;
}

// A byte a host name may hold: letters, digits, '-', '.', '_'. Everything
// else (control bytes, blanks, '%', '/', bytes above 0x7F) would reach the
// resolver as it is.
bool HostNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The text of a bracketed IPv6 address: hex digits, ':' (at least one) and
// '.' (an embedded IPv4 address), and after one '%' a zone of host-name
// bytes.
bool Ipv6Text(const char* s, size_t len) {
    bool zone = false, colon = false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (zone) {
            if (!HostNameByte(c)) return false;
        } else if (c == '%') {
            if (!colon || i + 1 == len) return false;
            zone = true;
        } else if (c == ':') {
            colon = true;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.')) {
            return false;
        }
    }
    return colon;
}

}  // namespace

bool ParseNetAddress(const char* address, NetPortName* out) {
    const char* rest = address;
    const char* hostEnd;
    const char* colon;
    bool bracketed = false;
    if (*rest == '[') {
        ++rest;
        hostEnd = std::strchr(rest, ']');
        if (hostEnd == nullptr || hostEnd[1] != ':') return false;
        colon = hostEnd + 1;
        bracketed = true;
    } else {
        colon = std::strrchr(rest, ':');
        if (colon == nullptr) return false;
        hostEnd = colon;
        // An IPv6 address needs its brackets: its colons would be ambiguous.
        if (std::memchr(rest, ':', static_cast<size_t>(hostEnd - rest)) != nullptr) return false;
    }
    const size_t hostLen = static_cast<size_t>(hostEnd - rest);
    unsigned port = 0;
    if (hostLen == 0 || hostLen >= sizeof out->host) return false;
    // Only the bytes of a host name or an address reach the resolver.
    if (bracketed) {
        if (!Ipv6Text(rest, hostLen)) return false;
    } else {
        for (size_t i = 0; i < hostLen; ++i)
            if (!HostNameByte(static_cast<unsigned char>(rest[i]))) return false;
    }
    if (!ParseUnsigned(colon + 1, 65535, &port) || port == 0) return false;
    std::memcpy(out->host, rest, hostLen);
    out->host[hostLen] = '\0';
    out->port = port;
    return true;
}

bool ParseNetPortName(const char* name, NetPortName* out) {
    NetPortName parsed;
    if (std::strncmp(name, kTcpPrefix, sizeof kTcpPrefix - 1) == 0) {
        name += sizeof kTcpPrefix - 1;
    } else if (std::strncmp(name, kRfc2217Prefix, sizeof kRfc2217Prefix - 1) == 0) {
        name += sizeof kRfc2217Prefix - 1;
        parsed.rfc2217 = true;
    } else {
        return false;
    }
    if (!ParseNetAddress(name, &parsed)) return false;
    *out = parsed;
    return true;
}

bool NetScheme(const char* scheme, bool* rfc2217) {
    if (scheme == nullptr) return false;
    if (std::strcmp(scheme, kTcpPrefix) == 0) {
        *rfc2217 = false;
        return true;
    }
    if (std::strcmp(scheme, kRfc2217Prefix) == 0) {
        *rfc2217 = true;
        return true;
    }
    return false;
}

bool ParseRowName(const char* scheme, const char* name, NetPortName* out) {
    bool rfc2217 = false;
    if (!NetScheme(scheme, &rfc2217)) return false;
    const char* address = AfterScheme(name, scheme);
    if (address == nullptr || std::strlen(name) > kMaxNetNameLength) return false;
    NetPortName parsed;
    if (!ParseNetAddress(address, &parsed)) return false;
    parsed.rfc2217 = rfc2217;
    *out = parsed;
    return true;
}

std::string ServerKey(const NetPortName& name) {
    return std::string(name.rfc2217 ? "rfc2217:" : "tcp:") + name.host + ":" + std::to_string(name.port);
}

}  // namespace qxport
