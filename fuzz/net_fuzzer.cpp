// The network ports' pure parts: the Telnet decoder and the network
// port-name parser, on inputs in buffers of their exact size.
//   - The input, decoded whole and decoded cut at a point the input chooses,
//     gives the same data bytes and the same commands; data never outgrows
//     the input, and no subnegotiation outgrows the decoder's cut.
//   - Data escaped for sending decodes back to itself, with no command.
//   - A name the parser takes has a host of host-name or address bytes only
//     and a port of 1 to 65535, and the name written back from what was
//     parsed parses to the same.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "net/net_transport.h"
#include "net/telnet_codec.h"

namespace {

using qxport::net::TelnetDecoder;

class Record : public qxport::net::TelnetCommands {
public:
    void OnOption(unsigned char verb, unsigned char option) override {
        QX_FUZZ_CHECK(verb >= qxport::net::kTelnetWill && verb <= qxport::net::kTelnetDont);
        events += 'O';
        events += static_cast<char>(verb);
        events += static_cast<char>(option);
    }
    void OnSubnegotiation(const unsigned char* bytes, size_t len) override {
        QX_FUZZ_CHECK(len <= TelnetDecoder::kMaxSubnegotiation);
        events += 'S';
        events += std::to_string(len);
        events.append(reinterpret_cast<const char*>(bytes), len);
    }
    std::string events;
};

std::string Decode(const uint8_t* data, size_t size, size_t cut, Record* record) {
    TelnetDecoder decoder;
    std::string out;
    for (size_t from = 0, to = cut; from < size; from = to, to = size) {
        std::unique_ptr<unsigned char[]> piece(new unsigned char[to - from]);
        std::memcpy(piece.get(), data + from, to - from);
        std::vector<unsigned char> got(to - from);
        const size_t n = decoder.Feed(piece.get(), to - from, got.data(), *record);
        QX_FUZZ_CHECK(n <= to - from);
        out.append(reinterpret_cast<const char*>(got.data()), n);
    }
    return out;
}

bool HostByte(unsigned char c, bool bracketed) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
        return true;
    return bracketed && (c == ':' || c == '%');
}

void CheckName(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> name(new char[size + 1]);
    std::memcpy(name.get(), data, size);
    name[size] = '\0';
    qxport::NetPortName parsed;
    if (!qxport::ParseNetPortName(name.get(), &parsed)) return;
    const size_t hostLen = std::strlen(parsed.host);
    QX_FUZZ_CHECK(hostLen > 0 && hostLen < sizeof parsed.host);
    const bool bracketed = std::strchr(parsed.host, ':') != nullptr;
    for (size_t i = 0; i < hostLen; ++i) QX_FUZZ_CHECK(HostByte(static_cast<unsigned char>(parsed.host[i]), bracketed));
    QX_FUZZ_CHECK(parsed.port >= 1 && parsed.port <= 65535);
    const std::string again = std::string(parsed.rfc2217 ? "rfc2217://" : "tcp://") +
                              (bracketed ? "[" + std::string(parsed.host) + "]" : std::string(parsed.host)) + ":" +
                              std::to_string(parsed.port);
    qxport::NetPortName reparsed;
    QX_FUZZ_CHECK(qxport::ParseNetPortName(again.c_str(), &reparsed));
    QX_FUZZ_CHECK(reparsed.rfc2217 == parsed.rfc2217 && reparsed.port == parsed.port &&
                  std::strcmp(reparsed.host, parsed.host) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    Record whole, split;
    const std::string a = Decode(data, size, size, &whole);
    const std::string b = Decode(data, size, cut, &split);
    QX_FUZZ_CHECK(a == b);
    QX_FUZZ_CHECK(whole.events == split.events);

    std::vector<unsigned char> escaped(2 * size + 1);
    const size_t n = qxport::net::TelnetEscape(data, size, escaped.data());
    QX_FUZZ_CHECK(n >= size && n <= 2 * size);
    Record none;
    const std::string back = Decode(escaped.data(), n, n, &none);
    QX_FUZZ_CHECK(back == std::string(reinterpret_cast<const char*>(data), size));
    QX_FUZZ_CHECK(none.events.empty());

    CheckName(data, size);
    return 0;
}
