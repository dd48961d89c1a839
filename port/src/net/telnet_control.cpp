// Telnet negotiation and RFC 2217 COM port control for rfc2217:// ports.
#include "telnet_control.h"

#include <cstring>

#include "qxport_transport.h"

namespace qxport {

namespace {

// COM port control commands (client to server; the server answers each with
// the command plus 100).
enum : unsigned char {
    kCpcSetBaudrate = 1,
    kCpcSetDatasize = 2,
    kCpcSetParity = 3,
    kCpcSetStopsize = 4,
    kCpcPurgeData = 12,
    kCpcServerOffset = 100,
    kParityNone = 1,
    kStopsizeOne = 1,
    kPurgeBoth = 3,
};

const unsigned char kOfferCommands[TelnetControl::kOffers][2] = {
    {net::kTelnetWill, net::kOptBinary}, {net::kTelnetDo, net::kOptBinary}, {net::kTelnetWill, net::kOptComPort}};

// A COM port control message (at most kMaxComPortMessage bytes) into out;
// its length.
size_t ComPortMessage(unsigned char command, const unsigned char* value, size_t len, unsigned char* out) {
    unsigned char body[8];
    body[0] = net::kOptComPort;
    body[1] = command;
    std::memcpy(body + 2, value, len);
    size_t n = 0;
    out[n++] = net::kTelnetIac;
    out[n++] = net::kTelnetSb;
    n += net::TelnetEscape(body, 2 + len, out + n);
    out[n++] = net::kTelnetIac;
    out[n++] = net::kTelnetSe;
    return n;
}

}  // namespace

size_t TelnetControl::Offer(unsigned i, unsigned char* out) {
    out[0] = net::kTelnetIac;
    out[1] = kOfferCommands[i][0];
    out[2] = kOfferCommands[i][1];
    return 3;
}

size_t TelnetControl::Decode(const unsigned char* in, size_t len, unsigned char* out) {
    return m_decoder.Feed(in, len, out, *this);
}

bool TelnetControl::AgreementSettled() const {
    return ((m_comPort || m_comPortThem) && m_weBinary && m_theyBinary) || m_comPortRefused || m_comPortMirrored;
}

long TelnetControl::AgreementResult(bool timedOut) const {
    if (timedOut) {
        // A Telnet server that agreed to binary transmission but never
        // answered the COM port option (ser2net's plain Telnet accepter)
        // talks Telnet, not RFC 2217. One that gave no Telnet answer at all
        // accepted the connection and said nothing: a raw accepter (whose
        // line has now received the offers) or a server that hangs.
        return m_weBinary && m_theyBinary && !m_comPort && !m_comPortThem ? kErrNotSerial : kErrNoTelnet;
    }
    if (m_comPortRefused) return kErrNotSerial;
    // Our own offer coming back is an echo: the bytes went to a raw
    // accepter's line, not to a Telnet server.
    if (m_comPortMirrored) return kErrNoTelnet;
    return 0;
}

void TelnetControl::BeginSetup() {
    m_answerBaud = -1;
    m_answerDatasize = m_answerParity = m_answerStopsize = -1;
}

size_t TelnetControl::SetupRequest(unsigned i, int baud, unsigned char* out) {
    const unsigned long rate = static_cast<unsigned long>(baud);
    const unsigned char rateBytes[4] = {static_cast<unsigned char>(rate >> 24), static_cast<unsigned char>(rate >> 16),
                                        static_cast<unsigned char>(rate >> 8), static_cast<unsigned char>(rate)};
    const unsigned char eight = 8, none = kParityNone, one = kStopsizeOne;
    switch (i) {
    case 0:
        return ComPortMessage(kCpcSetBaudrate, rateBytes, sizeof rateBytes, out);
    case 1:
        return ComPortMessage(kCpcSetDatasize, &eight, 1, out);
    case 2:
        return ComPortMessage(kCpcSetParity, &none, 1, out);
    default:
        return ComPortMessage(kCpcSetStopsize, &one, 1, out);
    }
}

bool TelnetControl::SetupAnswered() const {
    return m_answerBaud >= 0 && m_answerDatasize >= 0 && m_answerParity >= 0 && m_answerStopsize >= 0;
}

bool TelnetControl::SetupAgrees(int baud) const {
    return m_answerBaud == baud && m_answerDatasize == 8 && m_answerParity == kParityNone &&
           m_answerStopsize == kStopsizeOne;
}

size_t TelnetControl::BeginPurge(unsigned char* out) {
    const unsigned char both = kPurgeBoth;
    m_purgesAwaited = 1;
    return ComPortMessage(kCpcPurgeData, &both, 1, out);
}

void TelnetControl::EndPurge() {
    if (m_purgesAwaited > 0) {
        m_purgeUnanswered = true;
        m_purgesAwaited = 0;
    }
}

// The options this client takes: binary transmission, suppressed go-ahead
// and the COM port option, both ways. Everything else is refused, once per
// connection: a server that repeats an offer is
// not answered again, so that one that floods offers and reads nothing
// cannot fill the connection with refusals. A request answers only a
// change, so agreements do not echo back and forth (RFC 854).
void TelnetControl::OnOption(unsigned char verb, unsigned char option) {
    // Our own three offers coming back as the first commands, in the order
    // they went, are an echo: the bytes reached a raw accepter's line, not a
    // Telnet server. The echo is not answered.
    if (m_optionsHeard < kOffers) {
        const unsigned i = m_optionsHeard++;
        if (verb == kOfferCommands[i][0] && option == kOfferCommands[i][1]) ++m_offersMirrored;
        if (i == kOffers - 1 && m_offersMirrored == kOffers) {
            m_comPortMirrored = true;
            return;
        }
    }
    const bool them = verb == net::kTelnetWill || verb == net::kTelnetWont;
    const bool on = verb == net::kTelnetWill || verb == net::kTelnetDo;
    bool* state = nullptr;
    if (option == net::kOptBinary) state = them ? &m_theyBinary : &m_weBinary;
    if (option == net::kOptSuppressGoAhead) state = them ? &m_sgaThem : &m_sgaUs;
    // The server may offer the COM port option itself before it answers
    // ours (either order is Telnet's): its WILL is its agreement, and is
    // accepted.
    if (option == net::kOptComPort) state = them ? &m_comPortThem : &m_comPort;
    if (state == nullptr) {
        if (!on) return;
        std::bitset<256>& refused = them ? m_refusedThem : m_refusedUs;
        if (refused.test(option)) return;
        refused.set(option);
        QueueOption(them ? net::kTelnetDont : net::kTelnetWont, option);
        return;
    }
    if (*state == on) return;
    *state = on;
    if (option == net::kOptComPort && !them) {
        // We offered it at the start: a DO agrees, a DONT refuses.
        if (!on) m_comPortRefused = true;
        return;
    }
    if (option == net::kOptBinary && on) return;  // we asked for it at the start
    if (them)
        QueueOption(on ? net::kTelnetDo : net::kTelnetDont, option);
    else
        QueueOption(on ? net::kTelnetWill : net::kTelnetWont, option);
}

void TelnetControl::QueueOption(unsigned char verb, unsigned char option) {
    // kReplyRoom holds the answers of a whole receive; a full queue cannot
    // happen, and would only drop the answer.
    if (m_replyLen + 3 > sizeof m_replies) return;
    m_replies[m_replyLen++] = net::kTelnetIac;
    m_replies[m_replyLen++] = verb;
    m_replies[m_replyLen++] = option;
}

void TelnetControl::OnSubnegotiation(const unsigned char* bytes, size_t len) {
    if (len < 2 || bytes[0] != net::kOptComPort) return;
    const unsigned char command = bytes[1];
    const unsigned char* value = bytes + 2;
    const size_t valueLen = len - 2;
    switch (command) {
    case kCpcServerOffset + kCpcSetBaudrate:
        if (valueLen >= 4)
            m_answerBaud = static_cast<long>((static_cast<unsigned long>(value[0]) << 24) |
                                             (static_cast<unsigned long>(value[1]) << 16) |
                                             (static_cast<unsigned long>(value[2]) << 8) | value[3]);
        break;
    case kCpcServerOffset + kCpcSetDatasize:
        if (valueLen >= 1) m_answerDatasize = value[0];
        break;
    case kCpcServerOffset + kCpcSetParity:
        if (valueLen >= 1) m_answerParity = value[0];
        break;
    case kCpcServerOffset + kCpcSetStopsize:
        if (valueLen >= 1) m_answerStopsize = value[0];
        break;
    case kCpcServerOffset + kCpcPurgeData:
        if (m_purgesAwaited > 0) --m_purgesAwaited;
        break;
    default:
        // Line and modem state notices: this client asked for none and
        // needs none.
        break;
    }
}

}  // namespace qxport
