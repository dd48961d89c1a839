// Telnet framing for the RFC 2217 transport: doubling IAC in what is sent,
// and splitting what is received into the line's data bytes and the
// server's commands, with a command cut across two receives kept whole.
#ifndef QX_PORT_NET_TELNET_CODEC_H
#define QX_PORT_NET_TELNET_CODEC_H

#include <cstddef>

namespace qxport {
namespace net {

enum : unsigned char {
    kTelnetSe = 240,
    kTelnetSb = 250,
    kTelnetWill = 251,
    kTelnetWont = 252,
    kTelnetDo = 253,
    kTelnetDont = 254,
    kTelnetIac = 255,
    kOptBinary = 0,
    kOptSuppressGoAhead = 3,
    kOptComPort = 44,
};

// Copies len bytes to out with every IAC doubled; out has room for 2 * len.
// Returns the count stored.
size_t TelnetEscape(const unsigned char* in, size_t len, unsigned char* out);

// Takes the server's commands as they are decoded.
class TelnetCommands {
public:
    virtual ~TelnetCommands() {}
    // WILL, WONT, DO or DONT with its option.
    virtual void OnOption(unsigned char verb, unsigned char option) = 0;
    // A subnegotiation's bytes between IAC SB and IAC SE, IAC undone; the
    // first byte is the option. Longer ones arrive cut to kMaxSubnegotiation.
    virtual void OnSubnegotiation(const unsigned char* bytes, size_t len) = 0;
};

class TelnetDecoder {
public:
    static const size_t kMaxSubnegotiation = 64;

    void Reset() { *this = TelnetDecoder(); }
    // Decodes len received bytes: data bytes go to out (which has room for
    // len), commands to the handler. Returns the count of data bytes stored.
    size_t Feed(const unsigned char* in, size_t len, unsigned char* out, TelnetCommands& handler);

private:
    enum State { kData, kIac, kOption, kSub, kSubIac };
    State m_state = kData;
    unsigned char m_verb = 0;
    unsigned char m_sub[kMaxSubnegotiation] = {};
    size_t m_subLen = 0;
};

}  // namespace net
}  // namespace qxport

#endif
