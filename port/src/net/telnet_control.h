// The control protocol of an rfc2217:// connection: Telnet option
// negotiation (binary transmission both ways, suppressed go-ahead, the COM
// port control option) and the COM port control commands of RFC 2217 that
// set the server's line and purge it. One object per connection; it decodes
// what is received (telnet_codec.h), keeps what the server agreed to and
// answered, and queues the answers the decode decides on for the transport
// to send once the decode has returned. It never sends or receives itself.
#ifndef QX_PORT_NET_TELNET_CONTROL_H
#define QX_PORT_NET_TELNET_CONTROL_H

#include <bitset>
#include <cstddef>

#include "telnet_codec.h"

namespace qxport {

// What one receive of a connection takes at most.
const size_t kReceiveStore = 8192;
// The longest COM port control message: IAC SB, option, command, 4 value
// bytes all doubled, IAC SE.
const size_t kMaxComPortMessage = 24;

class TelnetControl final : private net::TelnetCommands {
public:
    // The client's three offers, sent in this order as the connection
    // opens: WILL BINARY, DO BINARY, WILL COM-PORT-OPTION.
    static const unsigned kOffers = 3;
    // The offer i as a Telnet command (3 bytes) into out; its length.
    static size_t Offer(unsigned i, unsigned char* out);

    // Decodes len received bytes: the line's data bytes go to out (room for
    // len), the server's commands are taken in and their answers queued.
    // Returns the count of data bytes stored.
    size_t Decode(const unsigned char* in, size_t len, unsigned char* out);

    // The answers queued by the decodes since the last ClearReplies.
    const unsigned char* Replies() const { return m_replies; }
    size_t ReplyLen() const { return m_replyLen; }
    void ClearReplies() { m_replyLen = 0; }

    // The opening agreement. Settled: the server agreed to the COM port
    // option (its DO, or its own WILL) and to binary transmission both ways,
    // refused the option, or sent the offers back (an echo).
    bool AgreementSettled() const;
    // What the agreement came to, once settled or when its time ran out
    // (timedOut): 0; kErrNotSerial when the server refused the COM port
    // option, or agreed to binary transmission but left the option
    // unanswered (a plain Telnet server); kErrNoTelnet when our offers came
    // back (the bytes went to a raw accepter's line) or no Telnet answer
    // came at all.
    long AgreementResult(bool timedOut) const;

    // A Setup: the four requests (rate, data size 8, no parity, one stop
    // bit) for baud, and their answers.
    static const unsigned kSetupRequests = 4;
    // Forgets the answers of the last Setup.
    void BeginSetup();
    // Request i of a Setup for baud into out (kMaxComPortMessage bytes); its
    // length.
    static size_t SetupRequest(unsigned i, int baud, unsigned char* out);
    // All four answers have come.
    bool SetupAnswered() const;
    // The answers are the settings asked for.
    bool SetupAgrees(int baud) const;

    // The purge of the server's line (PURGE-DATA, both buffers). A server
    // that leaves one unanswered is not asked again on the connection.
    bool MayPurge() const { return !m_purgeUnanswered; }
    // The request into out (kMaxComPortMessage bytes), now awaited; its
    // length.
    size_t BeginPurge(unsigned char* out);
    bool PurgeAwaited() const { return m_purgesAwaited > 0; }
    // The wait for the answer is over: one that has not come marks the
    // server as one that leaves purges unanswered.
    void EndPurge();

private:
    // Room for the answers one receive's decode can decide: one three-byte
    // answer per option command, and a command needs three bytes of its own
    // except the first, which may have begun in the receive before.
    static const size_t kReplyRoom = kReceiveStore + 3;

    void OnOption(unsigned char verb, unsigned char option) override;
    void OnSubnegotiation(const unsigned char* bytes, size_t len) override;
    void QueueOption(unsigned char verb, unsigned char option);

    net::TelnetDecoder m_decoder;
    unsigned char m_replies[kReplyRoom];
    size_t m_replyLen = 0;

    bool m_weBinary = false, m_theyBinary = false;  // agreed binary transmission each way
    bool m_comPort = false, m_comPortRefused = false;
    bool m_comPortThem = false;      // the server offered the COM port option itself (its agreement)
    bool m_comPortMirrored = false;  // our own three offers came back as the first commands: an echo, no Telnet
    unsigned m_optionsHeard = 0;     // option commands received, up to 3
    unsigned m_offersMirrored = 0;   // how many of the first three were our own offers, in their order
    bool m_sgaUs = false, m_sgaThem = false;
    std::bitset<256> m_refusedThem, m_refusedUs;  // options refused once: never answered again

    bool m_purgeUnanswered = false;  // a purge request went unanswered: it is not asked again
    int m_purgesAwaited = 0;
    // Answers to the last Setup's four requests; -1 until each comes.
    long m_answerBaud = -1;
    int m_answerDatasize = -1, m_answerParity = -1, m_answerStopsize = -1;
};

}  // namespace qxport

#endif
