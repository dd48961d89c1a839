// The DNS message reader of the network browse under any datagram. What
// must hold whatever arrives on the multicast group:
//   - the reader reads nothing outside the datagram (ASan) and ends;
//   - a message it takes has only labels of 1 to 63 bytes and names of at
//     most 255 bytes on the wire, addresses of 4 or 16 bytes, TXT data
//     within its limit, and no more questions and records than the
//     datagram could hold;
//   - a message it refuses leaves nothing behind;
//   - what it took, written again as a query with its records as known
//     answers, reads back as the same names, types and data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mdns/dns_message.h"

using namespace qxfind::mdns;

namespace {

void CheckName(const Name& n) {
    size_t wire = 1;
    for (const std::string& l : n.labels) {
        QX_FUZZ_CHECK(!l.empty() && l.size() <= kMaxLabelBytes);
        wire += 1 + l.size();
    }
    QX_FUZZ_CHECK(wire <= kMaxNameBytes);
}

bool SameRecord(const Record& a, const Record& b) {
    if (!a.name.SameAs(b.name) || a.type != b.type || a.rclass != b.rclass || a.cacheFlush != b.cacheFlush ||
        a.ttl != b.ttl)
        return false;
    switch (a.type) {
    case kTypePtr:
        return a.target.SameAs(b.target);
    case kTypeSrv:
        return a.target.SameAs(b.target) && a.port == b.port && a.priority == b.priority && a.weight == b.weight;
    case kTypeTxt:
        return a.txt == b.txt;
    case kTypeA:
    case kTypeAaaa:
        return a.address == b.address;
    default:
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Message m;
    ReadError e = ReadMessage(data, size, &m);
    if (e != ReadError::kNone) {
        QX_FUZZ_CHECK(m.questions.empty() && m.records.empty());
        QX_FUZZ_CHECK(ReadErrorText(e) != nullptr);
        return 0;
    }
    QX_FUZZ_CHECK(size <= kMaxMessageBytes);
    QX_FUZZ_CHECK(m.questions.size() * 5 + m.records.size() * 11 + 12 <= size);
    for (const Question& q : m.questions) CheckName(q.name);
    for (const Record& r : m.records) {
        CheckName(r.name);
        CheckName(r.target);
        if (r.type == kTypeA) QX_FUZZ_CHECK(r.address.size() == 4);
        if (r.type == kTypeAaaa) QX_FUZZ_CHECK(r.address.size() == 16);
        size_t txtBytes = 0;
        for (const std::string& s : r.txt) txtBytes += 1 + s.size();
        QX_FUZZ_CHECK(txtBytes <= kMaxTxtBytes);
        QX_FUZZ_CHECK(r.ttl <= 0x7FFFFFFFu);
        for (const auto& kv : TxtAttributes(r.txt)) QX_FUZZ_CHECK(!kv.first.empty());
    }

    std::vector<uint8_t> again = WriteQuery(m.questions, m.records);
    QX_FUZZ_CHECK(!again.empty());
    Message back;
    ReadError e2 = ReadMessage(again.data(), again.size(), &back);
    // Compression against bytes that are no name (inside TXT data) can make
    // the original smaller than what the writer makes of it.
    if (again.size() > kMaxMessageBytes) {
        QX_FUZZ_CHECK(e2 == ReadError::kTooLarge);
        return 0;
    }
    QX_FUZZ_CHECK(e2 == ReadError::kNone);
    QX_FUZZ_CHECK(back.questions.size() == m.questions.size() && back.records.size() == m.records.size());
    for (size_t i = 0; i < m.questions.size(); ++i) {
        const Question& a = m.questions[i];
        const Question& b = back.questions[i];
        QX_FUZZ_CHECK(a.name.SameAs(b.name) && a.type == b.type && a.qclass == b.qclass &&
                      a.unicastResponse == b.unicastResponse);
    }
    for (size_t i = 0; i < m.records.size(); ++i) QX_FUZZ_CHECK(SameRecord(m.records[i], back.records[i]));
    return 0;
}
