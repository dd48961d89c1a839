// DNS messages as multicast DNS carries them (RFC 1035 wire format, RFC 6762
// for the cache-flush and unicast-response bits): a reader that takes one
// datagram apart into its questions and records, and a writer for the
// queries the browser sends. Pure functions, no sockets.
//
// The reader trusts nothing in the datagram. Every length, count and
// compression pointer is checked against the bytes that are there before it
// is followed; a message with anything wrong in it is refused as a whole,
// as a responder that gets one field wrong cannot be trusted with the rest.
// What it refuses:
//   - a message, record or name cut short, and bytes left over after the
//     last record the counts announce;
//   - counts that the data cannot hold (each question needs 5 bytes, each
//     record 11), before anything is allocated for them;
//   - label types other than plain labels and pointers (0x40, 0x80), labels
//     over 63 bytes, names over 255 bytes on the wire (expanded);
//   - compression pointers that do not point strictly backwards, past every
//     place the same name has already been read from: this refuses
//     self-pointers, forward pointers and loops, and bounds the work per name;
//     a pointer past the end of the message;
//   - record data whose length does not match what its type holds (an A
//     record of other than 4 bytes, an SRV whose target runs past its data);
//   - TXT data over kMaxTxtBytes, messages over kMaxMessageBytes.
// Record types other than A, PTR, TXT, AAAA and SRV are checked for their
// length and kept with their type only.
#ifndef QX_FIND_MDNS_DNS_MESSAGE_H
#define QX_FIND_MDNS_DNS_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qxfind {
namespace mdns {

// The largest message multicast DNS allows (RFC 6762 §17).
constexpr size_t kMaxMessageBytes = 9000;
// The most TXT data one record may have. RFC 6763 §6.2 asks for under 1300
// bytes and allows up to 8900 (a message's worth): anything larger is no
// advertisement of a serial port.
constexpr size_t kMaxTxtBytes = 8900;
constexpr size_t kMaxNameBytes = 255;  // on the wire, with the length bytes and the final zero
constexpr size_t kMaxLabelBytes = 63;

enum RecordType : uint16_t {
    kTypeA = 1,
    kTypePtr = 12,
    kTypeTxt = 16,
    kTypeAaaa = 28,
    kTypeSrv = 33,
    kTypeAny = 255,
};
constexpr uint16_t kClassIn = 1;
// The top bit of a record's class: cache flush (RFC 6762 §10.2); of a
// question's class: a unicast response is wanted (§5.4).
constexpr uint16_t kClassTopBit = 0x8000;

// A domain name as its labels, without the root's empty one. Labels are
// bytes: a DNS-SD instance name may hold dots, spaces and UTF-8.
struct Name {
    std::vector<std::string> labels;

    // The name in text, labels joined by dots; a dot or backslash inside a
    // label is written with a backslash before it, so that different names
    // never give the same text. "." for the root.
    std::string ToString() const;
    // From text as ToString writes it (backslash escapes a character).
    static Name FromString(const std::string& text);
    // Equal with ASCII letters compared without case, as DNS compares names.
    bool SameAs(const Name& other) const;
    // The name in lower-case ASCII letters, for use as a key.
    std::string Key() const;
};

struct Question {
    Name name;
    uint16_t type = 0;
    uint16_t qclass = 0;  // without the unicast-response bit
    bool unicastResponse = false;
};

enum class Section { kAnswer, kAuthority, kAdditional };

struct Record {
    Name name;
    uint16_t type = 0;
    uint16_t rclass = 0;  // without the cache-flush bit
    bool cacheFlush = false;
    uint32_t ttl = 0;
    Section section = Section::kAnswer;

    // PTR: the name pointed to; SRV: the target host.
    Name target;
    // SRV.
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    // TXT: each character-string, in order (a TXT of one empty string, as
    // DNS-SD writes "no attributes", gives one empty entry).
    std::vector<std::string> txt;
    // A: 4 bytes; AAAA: 16.
    std::vector<uint8_t> address;
};

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    bool IsResponse() const { return (flags & 0x8000) != 0; }
    bool Truncated() const { return (flags & 0x0200) != 0; }
    unsigned Opcode() const { return (flags >> 11) & 0xF; }
    unsigned Rcode() const { return flags & 0xF; }
    std::vector<Question> questions;
    std::vector<Record> records;  // answers, authority and additional records, in that order
};

enum class ReadError {
    kNone,
    kTooLarge,       // the message is over kMaxMessageBytes
    kTruncated,      // the data ends inside a header, name, question or record
    kBadCounts,      // the counts announce more than the data can hold
    kBadLabel,       // a label type other than a length or a pointer
    kNameTooLong,    // over kMaxNameBytes
    kBadPointer,     // a pointer that is not strictly backwards, or outside the message
    kBadRecordData,  // record data that does not fit its type, or over kMaxTxtBytes
    kTrailingBytes,  // data after the last record the counts announce
};
const char* ReadErrorText(ReadError e);

// Reads one message. kNone with *out filled in, or why it was refused
// (*out is then left empty).
ReadError ReadMessage(const uint8_t* data, size_t len, Message* out);

// TXT strings as DNS-SD attributes (RFC 6763 §6.3-6.4): key=value pairs in
// order, the key in lower case; an entry without '=' is a key with an empty
// value; entries with an empty key, and repeats of a key, are left out.
std::vector<std::pair<std::string, std::string>> TxtAttributes(const std::vector<std::string>& txt);

// A query: id 0, no flags (RFC 6762 §18), these questions, and these
// records as known answers (their TTLs as given). Names are compressed
// against earlier names of the message. Empty when a label or name is too
// long for the wire.
std::vector<uint8_t> WriteQuery(const std::vector<Question>& questions, const std::vector<Record>& knownAnswers);

}  // namespace mdns
}  // namespace qxfind

#endif  // QX_FIND_MDNS_DNS_MESSAGE_H
