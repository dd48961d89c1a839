// The DNS message reader and query writer of the network browse: answers
// as avahi-daemon sends them for ser2net, hand-made answers with
// compression in every place it may be, and each kind of hostile message
// refused with its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mdns/dns_message.h"

using qxfind::mdns::Message;
using qxfind::mdns::Name;
using qxfind::mdns::Question;
using qxfind::mdns::ReadError;
using qxfind::mdns::ReadErrorText;
using qxfind::mdns::ReadMessage;
using qxfind::mdns::Record;
using qxfind::mdns::Section;
using qxfind::mdns::TxtAttributes;
using qxfind::mdns::WriteQuery;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes FromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// A message put together byte by byte, so that offsets of names are known
// and any field can be wrong.
struct Builder {
    Bytes b;
    Builder& Header(unsigned qd, unsigned an, unsigned ns, unsigned ar, unsigned flags = 0x8400) {
        for (unsigned v : {0u, flags, qd, an, ns, ar}) U16(v);
        return *this;
    }
    Builder& U16(unsigned v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Builder& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
    Builder& Label(const std::string& l) {
        b.push_back(static_cast<uint8_t>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
        return *this;
    }
    Builder& Labels(std::initializer_list<std::string> ls) {
        for (const std::string& l : ls) Label(l);
        return *this;
    }
    Builder& End() { return Raw({0}); }
    Builder& Pointer(unsigned offset) {
        return Raw({static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)});
    }
    Builder& Raw(const Bytes& bytes) {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Type, class, TTL and a data length; the data follows.
    Builder& Fixed(unsigned type, unsigned rclass, uint32_t ttl, unsigned dataLen) {
        return U16(type).U16(rclass).U32(ttl).U16(dataLen);
    }
    size_t Size() const { return b.size(); }
};

// The multicast answer of avahi-daemon for a ser2net connection with
// `mdns: true`, `mdns-name: qxh1-cam1` on telnet(rfc2217),tcp,2000, as
// captured in a plant (host qxh1, 10.77.0.2): PTR, TXT, SRV and A, all in
// the answer section, the unique ones with the cache-flush bit.
const char* kAvahiAnswer =
    "000084000000000400000000095f696f73747265616d045f746370056c6f63616c00000c000100001194000c09717868312d63616d31c0"
    "0cc02c001080010000119400311070726f76696465723d736572326e65741f67656e73696f737461636b3d74656c6e6574287266633232"
    "3137292c746370c02c0021800100000078000d0000000007d00471786831c01bc087000180010000007800040a4d0002";
// Its answer to a one-shot query from an ephemeral port (RFC 6762 §6.7):
// the question repeated, TTLs at most 10 s, no cache-flush bits.
const char* kAvahiLegacyAnswer =
    "000084000001000400000000095f696f73747265616d045f746370056c6f63616c00000c0001c00c000c00010000000a000c0971786831"
    "2d63616d31c00cc032001000010000000a00311070726f76696465723d736572326e65741f67656e73696f737461636b3d74656c6e6574"
    "2872666332323137292c746370c032002100010000000a000d0000000007d00471786831c01bc08d000100010000000a00040a4d0002";

}  // namespace

TEST(DnsMessage, ReadsAvahiAnswersForSer2net) {
    struct Case {
        const char* what;
        const char* hex;
        size_t questions;
        uint32_t ptrTtl, srvTtl;
        bool flush;
    } cases[] = {
        {"multicast", kAvahiAnswer, 0, 4500, 120, true},
        {"legacy unicast", kAvahiLegacyAnswer, 1, 10, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes in = FromHex(c.hex);
        Message m;
        ASSERT_EQ(ReadMessage(in.data(), in.size(), &m), ReadError::kNone);
        EXPECT_TRUE(m.IsResponse());
        ASSERT_EQ(m.questions.size(), c.questions);
        ASSERT_EQ(m.records.size(), 4u);
        const Record& ptr = m.records[0];
        EXPECT_EQ(ptr.type, qxfind::mdns::kTypePtr);
        EXPECT_EQ(ptr.name.ToString(), "_iostream._tcp.local");
        EXPECT_EQ(ptr.target.ToString(), "qxh1-cam1._iostream._tcp.local");
        EXPECT_EQ(ptr.ttl, c.ptrTtl);
        EXPECT_FALSE(ptr.cacheFlush);
        const Record& txt = m.records[1];
        EXPECT_EQ(txt.type, qxfind::mdns::kTypeTxt);
        EXPECT_TRUE(txt.name.SameAs(ptr.target));
        EXPECT_EQ(txt.txt, (std::vector<std::string>{"provider=ser2net", "gensiostack=telnet(rfc2217),tcp"}));
        EXPECT_EQ(txt.cacheFlush, c.flush);
        const Record& srv = m.records[2];
        EXPECT_EQ(srv.type, qxfind::mdns::kTypeSrv);
        EXPECT_EQ(srv.port, 2000);
        EXPECT_EQ(srv.target.ToString(), "qxh1.local");
        EXPECT_EQ(srv.ttl, c.srvTtl);
        const Record& a = m.records[3];
        EXPECT_EQ(a.type, qxfind::mdns::kTypeA);
        EXPECT_TRUE(a.name.SameAs(srv.target));
        EXPECT_EQ(a.address, (Bytes{10, 77, 0, 2}));
        EXPECT_EQ(a.rclass, qxfind::mdns::kClassIn);
    }
}

// Compression inside record data (PTR and SRV targets), chains of
// pointers, every section, and the details a reader gets wrong: the TTL's
// top bit, an empty TXT, AAAA, a record type it does not know.
TEST(DnsMessage, ReadsEveryRecordKindWithCompression) {
    Builder m;
    m.Header(0, 2, 1, 3);
    const size_t service = m.Size();  // _iostream._tcp.local
    m.Labels({"_iostream", "_tcp"});
    const size_t local = m.Size();
    m.Label("local").End().Fixed(12, 1, 4500, 1 + 9 + 2);
    const size_t instance = m.Size();
    m.Label("Cam 1.A\\b").Pointer(static_cast<unsigned>(service));
    // A second PTR whose target is a pointer to the first instance name.
    m.Pointer(static_cast<unsigned>(service)).Fixed(12, 1, 0x80000001u, 2).Pointer(static_cast<unsigned>(instance));
    // Authority: an NSEC-like record of a type the reader does not know.
    m.Pointer(static_cast<unsigned>(instance)).Fixed(47, 0x8001, 120, 3).Raw({1, 2, 3});
    // Additional: SRV with a target compressed into local, an empty TXT, AAAA.
    m.Pointer(static_cast<unsigned>(instance)).Fixed(33, 0x8001, 120, 6 + 6 + 2).U16(1).U16(2).U16(3001);
    const size_t host = m.Size();
    m.Label("host1").Pointer(static_cast<unsigned>(local));
    m.Pointer(static_cast<unsigned>(instance)).Fixed(16, 0x8001, 4500, 1).Raw({0});
    m.Pointer(static_cast<unsigned>(host)).Fixed(28, 0x8001, 120, 16);
    for (int i = 0; i < 16; ++i) m.Raw({static_cast<uint8_t>(i)});

    Message msg;
    ASSERT_EQ(ReadMessage(m.b.data(), m.b.size(), &msg), ReadError::kNone);
    ASSERT_EQ(msg.records.size(), 6u);
    EXPECT_EQ(msg.records[0].target.labels, (std::vector<std::string>{"Cam 1.A\\b", "_iostream", "_tcp", "local"}));
    EXPECT_EQ(msg.records[0].target.ToString(), "Cam 1\\.A\\\\b._iostream._tcp.local");
    EXPECT_TRUE(msg.records[1].target.SameAs(msg.records[0].target));
    EXPECT_EQ(msg.records[1].ttl, 0u) << "a TTL with the top bit set counts as zero";
    EXPECT_EQ(msg.records[2].type, 47);
    EXPECT_EQ(msg.records[2].section, Section::kAuthority);
    EXPECT_TRUE(msg.records[2].cacheFlush);
    const Record& srv = msg.records[3];
    EXPECT_EQ(srv.section, Section::kAdditional);
    EXPECT_EQ(srv.priority, 1);
    EXPECT_EQ(srv.weight, 2);
    EXPECT_EQ(srv.port, 3001);
    EXPECT_EQ(srv.target.ToString(), "host1.local");
    EXPECT_EQ(msg.records[4].txt, (std::vector<std::string>{""}));
    EXPECT_EQ(msg.records[5].address.size(), 16u);
    EXPECT_EQ(msg.records[5].address[15], 15);
    EXPECT_EQ(msg.records[5].name.ToString(), "host1.local");
}

// Each hostile message is refused with its reason, and leaves nothing
// behind in the result.
TEST(DnsMessage, RefusesMalformedMessages) {
    auto ptrAnswer = [](unsigned an) {
        return Builder().Header(0, an, 0, 0).Labels({"_iostream", "_tcp", "local"}).End();
    };
    std::string longLabel(64, 'x');
    std::string label63(63, 'y');
    struct Case {
        const char* what;
        Bytes bytes;
        ReadError want;
    } cases[] = {
        {"empty", {}, ReadError::kTruncated},
        {"header cut short", Bytes{0, 0, 0x84, 0, 0, 0, 0, 1}, ReadError::kTruncated},
        {"over 9000 bytes", Bytes(9001, 0), ReadError::kTooLarge},
        {"more records than the data can hold", Builder().Header(0, 0xFFFF, 0, 0).Raw(Bytes(100, 0)).b,
         ReadError::kBadCounts},
        {"more questions than the data can hold", Builder().Header(3, 0, 0, 0).Raw(Bytes(14, 0)).b,
         ReadError::kBadCounts},
        {"name cut short", Builder().Header(0, 1, 0, 0).Label("_iostream").Raw({4, '_', 't'}).Raw(Bytes(8, 0)).b,
         ReadError::kTruncated},
        {"fixed fields cut short", ptrAnswer(1).Fixed(12, 1, 120, 2).b, ReadError::kTruncated},
        {"data length past the end", ptrAnswer(1).Fixed(12, 1, 120, 40).Pointer(12).b, ReadError::kTruncated},
        {"label of 64 bytes", Builder().Header(0, 1, 0, 0).Label(longLabel).End().Fixed(1, 1, 1, 4).U32(0).b,
         ReadError::kBadLabel},
        {"label type 0x80", Builder().Header(0, 1, 0, 0).Raw({0x81, 'a', 0}).Fixed(1, 1, 1, 4).U32(0).b,
         ReadError::kBadLabel},
        {"name of 256 bytes",
         Builder()
             .Header(0, 1, 0, 0)
             .Labels({label63, label63, label63, std::string(62, 'z')})
             .End()
             .Fixed(1, 1, 1, 4)
             .U32(0)
             .b,
         ReadError::kNameTooLong},
        {"name over 255 bytes through pointers",
         [&] {
             Builder m;
             m.Header(0, 2, 0, 0).Labels({label63, label63, label63}).End().Fixed(1, 1, 1, 4).U32(0);
             m.Labels({label63}).Pointer(12).Fixed(1, 1, 1, 4).U32(0);
             return m.b;
         }(),
         ReadError::kNameTooLong},
        {"pointer to itself", Builder().Header(0, 1, 0, 0).Pointer(12).Fixed(1, 1, 1, 4).U32(0).b,
         ReadError::kBadPointer},
        {"forward pointer", Builder().Header(0, 1, 0, 0).Pointer(14).Raw({0}).Fixed(1, 1, 1, 4).U32(0).b,
         ReadError::kBadPointer},
        {"pointer past the end", Builder().Header(0, 1, 0, 0).Pointer(0x3FFF).Fixed(1, 1, 1, 4).U32(0).b,
         ReadError::kBadPointer},
        {"pointer into the header", Builder().Header(0, 1, 0, 0).Pointer(4).Fixed(1, 1, 1, 4).U32(0).b,
         ReadError::kBadPointer},
        {"loop of two names",
         // The first record's name ends in a pointer to the second's, which
         // points back to the first.
         [] {
             Builder m;
             m.Header(0, 2, 0, 0).Label("a").Pointer(30).Fixed(1, 1, 1, 4).U32(0);
             m.Label("b").Pointer(12).Fixed(1, 1, 1, 4).U32(0);
             return m.b;
         }(),
         ReadError::kBadPointer},
        {"pointer byte cut off", Builder().Header(1, 0, 0, 0).Label("abc").Raw({0xC0}).b, ReadError::kTruncated},
        {"A of 5 bytes", ptrAnswer(1).Fixed(1, 1, 1, 5).Raw({1, 2, 3, 4, 5}).b, ReadError::kBadRecordData},
        {"AAAA of 4 bytes", ptrAnswer(1).Fixed(28, 1, 1, 4).U32(1).b, ReadError::kBadRecordData},
        {"PTR target running past its data", ptrAnswer(1).Fixed(12, 1, 1, 1).Label("x").Pointer(12).b,
         ReadError::kBadRecordData},
        {"PTR data longer than its target", ptrAnswer(1).Fixed(12, 1, 1, 4).Pointer(12).U16(0).b,
         ReadError::kBadRecordData},
        {"SRV shorter than its fixed fields", ptrAnswer(1).Fixed(33, 1, 1, 5).Raw({0, 0, 0, 0, 0}).b,
         ReadError::kBadRecordData},
        {"TXT string past its data", ptrAnswer(1).Fixed(16, 1, 1, 3).Raw({5, 'a', 'b'}).b, ReadError::kBadRecordData},
        {"TXT over 8900 bytes",
         [&] {
             Builder m = ptrAnswer(1).Fixed(16, 1, 1, 8901);
             for (int i = 0; i < 8901; ++i) m.Raw({0});
             return m.b;
         }(),
         ReadError::kBadRecordData},
        {"bytes after the last record", ptrAnswer(1).Fixed(1, 1, 1, 4).U32(0).Raw({0}).b, ReadError::kTrailingBytes},
        {"a second record missing", ptrAnswer(2).Fixed(1, 1, 1, 4).U32(0).b, ReadError::kTruncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message m;
        m.records.resize(1);
        EXPECT_EQ(ReadMessage(c.bytes.data(), c.bytes.size(), &m), c.want) << ReadErrorText(c.want);
        EXPECT_TRUE(m.records.empty() && m.questions.empty());
    }
    // The longest name there may be still reads.
    Builder longest;
    longest.Header(0, 1, 0, 0).Labels({label63, label63, label63, std::string(61, 'z')}).End().Fixed(1, 1, 1, 4).U32(0);
    Message m;
    ASSERT_EQ(ReadMessage(longest.b.data(), longest.b.size(), &m), ReadError::kNone);
    EXPECT_EQ(m.records.at(0).name.labels.size(), 4u);
    // Every cut of a good answer is refused, none read out of bounds (the
    // sanitizer builds see to that).
    Bytes good = FromHex(kAvahiAnswer);
    for (size_t n = 0; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(ReadMessage(cut.data(), cut.size(), &m), ReadError::kNone) << "cut at " << n;
    }
}

// What the browser sends comes back through the reader as it was meant,
// with shared suffixes compressed.
TEST(DnsMessage, QueriesReadBack) {
    Question ptr{Name::FromString("_iostream._tcp.local"), qxfind::mdns::kTypePtr, qxfind::mdns::kClassIn, true};
    Question srv{Name::FromString("cam\\.1._iostream._tcp.local"), qxfind::mdns::kTypeSrv, qxfind::mdns::kClassIn,
                 false};
    Record known;
    known.name = ptr.name;
    known.type = qxfind::mdns::kTypePtr;
    known.rclass = qxfind::mdns::kClassIn;
    known.ttl = 4000;
    known.target = srv.name;
    Bytes q = WriteQuery({ptr, srv}, {known});
    // Header, the service name in full, then "cam.1" and pointers only.
    EXPECT_EQ(q.size(), 12u + 22 + 4 + (6 + 2) + 4 + (2 + 10 + 2));
    EXPECT_EQ(q[2], 0);  // a query: no flags
    Message m;
    ASSERT_EQ(ReadMessage(q.data(), q.size(), &m), ReadError::kNone);
    EXPECT_FALSE(m.IsResponse());
    ASSERT_EQ(m.questions.size(), 2u);
    EXPECT_TRUE(m.questions[0].name.SameAs(ptr.name));
    EXPECT_TRUE(m.questions[0].unicastResponse);
    EXPECT_EQ(m.questions[1].name.labels.front(), "cam.1");
    EXPECT_EQ(m.questions[1].type, qxfind::mdns::kTypeSrv);
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(m.records[0].ttl, 4000u);
    EXPECT_TRUE(m.records[0].target.SameAs(srv.name));

    Question tooLong{Name::FromString(std::string(64, 'a') + ".local"), qxfind::mdns::kTypePtr, 1, false};
    EXPECT_TRUE(WriteQuery({tooLong}, {}).empty());
}

TEST(DnsMessage, NamesAndAttributes) {
    EXPECT_TRUE(Name::FromString("QXH1.Local").SameAs(Name::FromString("qxh1.local")));
    EXPECT_FALSE(Name::FromString("qxh1.local").SameAs(Name::FromString("qxh1.local.x")));
    EXPECT_FALSE(Name::FromString("a\\.b.local").SameAs(Name::FromString("a.b.local")));
    EXPECT_EQ(Name::FromString("Cam\\.1.Local").Key(), "cam\\.1.local");
    EXPECT_EQ(Name().ToString(), ".");

    auto attrs = TxtAttributes({"provider=ser2net", "GensioStack=telnet(rfc2217),tcp", "flag", "=nokey", "provider=x",
                                "devicetype=serialusb", "serial=a=b"});
    std::vector<std::pair<std::string, std::string>> want = {{"provider", "ser2net"},
                                                             {"gensiostack", "telnet(rfc2217),tcp"},
                                                             {"flag", ""},
                                                             {"devicetype", "serialusb"},
                                                             {"serial", "a=b"}};
    EXPECT_EQ(attrs, want);
}
