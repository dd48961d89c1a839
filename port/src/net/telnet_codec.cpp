#include "telnet_codec.h"

namespace qxport {
namespace net {

size_t TelnetEscape(const unsigned char* in, size_t len, unsigned char* out) {
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        out[n++] = in[i];
        if (in[i] == kTelnetIac) out[n++] = kTelnetIac;
    }
    return n;
}

size_t TelnetDecoder::Feed(const unsigned char* in, size_t len, unsigned char* out, TelnetCommands& handler) {
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char b = in[i];
        switch (m_state) {
        case kData:
            if (b == kTelnetIac)
                m_state = kIac;
            else
                out[n++] = b;
            break;
        case kIac:
            if (b == kTelnetIac) {
                out[n++] = b;
                m_state = kData;
            } else if (b >= kTelnetWill) {
                m_verb = b;
                m_state = kOption;
            } else if (b == kTelnetSb) {
                m_subLen = 0;
                m_state = kSub;
            } else {
                // NOP, GA, a stray SE and the other two-byte commands carry
                // nothing for a serial line.
                m_state = kData;
            }
            break;
        case kOption:
            handler.OnOption(m_verb, b);
            m_state = kData;
            break;
        case kSub:
            if (b == kTelnetIac)
                m_state = kSubIac;
            else if (m_subLen < kMaxSubnegotiation)
                m_sub[m_subLen++] = b;
            break;
        case kSubIac:
            if (b == kTelnetIac) {
                if (m_subLen < kMaxSubnegotiation) m_sub[m_subLen++] = b;
                m_state = kSub;
            } else if (b == kTelnetSe) {
                handler.OnSubnegotiation(m_sub, m_subLen);
                m_state = kData;
            } else {
                // A command inside a subnegotiation ends it unfinished
                // (RFC 854 allows no other); the command is taken as such.
                m_state = kIac;
                --i;
            }
            break;
        }
    }
    return n;
}

}  // namespace net
}  // namespace qxport
