// The multicast DNS browser (see mdns_browser.h). POSIX sockets; the
// Windows build needs the same calls through Winsock (an event instead of
// the self-pipe), which is left for when this is part of QxSerialFind.
#include "mdns/mdns_browser.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "mdns/dns_message.h"

namespace qxfind {
namespace mdns {

namespace {

typedef long long Ms;  // milliseconds on the steady clock

// The steady clock does not jump when the system time is set, so expiry and repeat times stay
// right. The values mean something only against each other.
Ms Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr uint16_t kMdnsPort = 5353;
constexpr Ms kFirstInterval = 1000;
constexpr Ms kLongestInterval = 3600 * 1000;
constexpr Ms kGoodbyeMs = 1000;
constexpr size_t kMaxQueryBytes = 1400;  // a query stays in one Ethernet frame
// Records held at most: a network that sends more (a flood, or a hostile
// responder) cannot take the memory; the oldest give way.
constexpr size_t kMaxCachedRecords = 8192;

// Reads errno, so it has to be called before close or any other call that may change it.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + strerror(errno); }

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The record's data as a key, for telling records of the same name and
// type apart.
std::string DataKey(const Record& r) {
    // The TTL is not part of the key, so a repeated record renews its entry instead of adding one.
    // The lengths in a TXT key keep {"ab","c"} (2:ab1:c) apart from {"a","bc"} (1:a2:bc).
    switch (r.type) {
    case kTypePtr:
        return r.target.Key();
    case kTypeSrv:
        return std::to_string(r.priority) + " " + std::to_string(r.weight) + " " + std::to_string(r.port) + " " +
               r.target.Key();
    case kTypeTxt: {
        std::string k;
        for (const std::string& s : r.txt) k += std::to_string(s.size()) + ":" + s;
        return k;
    }
    default:
        return std::string(r.address.begin(), r.address.end());
    }
}

// A record held with its times. expiresAt can be brought forward by a goodbye or a cache flush, so
// it is not always receivedAt + lifeMs; the refresh points are worked out from those two instead.
struct Cached {
    Record record;
    Ms receivedAt = 0;
    Ms expiresAt = 0;
    Ms lifeMs = 0;      // the TTL it came with
    int refreshes = 0;  // how many of the 80/85/90/95% questions went
    Ms nextRefresh = 0;
    unsigned interfaceIndex = 0;
};

// A question asked again and again until its answer is held.
struct Pending {
    Question question;
    Ms nextAt = 0;
    // Doubled after each sending, up to kLongestInterval: the question goes at once, then after 1
    // s, 2 s more, 4 s more and so on.
    Ms interval = kFirstInterval;
};

// One browse from start to stop, run on a single thread, so its cache and queues need no lock.
// Records go from ReceiveAll through Take into the cache; Resolve turns the cache into ports,
// events and open questions; Deliver and SendDue hand these out. The interfaces, the callback and
// the stop flag are references and must outlive it.
class Browse {
public:
    Browse(const BrowseOptions& options, int socket, int wake, const std::vector<unsigned>& interfaces,
           const MdnsBrowser::Callback& callback, const std::atomic<bool>& stop)
        : m_service(Name::FromString(options.serviceType)),
          m_socket(socket),
          m_wake(wake),
          m_interfaces(interfaces),
          m_callback(callback),
          m_stop(stop),
          m_random(std::random_device()()) {}

    void Run() {
        Ms now = Now();
        // The random delay keeps browsers started at the same moment from all asking together.
        m_nextBrowse = now + std::uniform_int_distribution<Ms>(20, 120)(m_random);
        while (!m_stop.load()) {
            now = Now();
            // The order matters: Expire goes first because Resolve takes whatever is in the cache
            // as live, and SendDue goes last so that questions Resolve has just added leave in the
            // same round.
            Expire(now);
            Resolve(now);
            if (!Deliver()) return;
            SendDue(now);
            // The clock is read again because the callbacks in Deliver may have taken a while.
            Ms wait = NextDeadline() - Now();
            if (wait < 0) wait = 0;
            if (wait > 60000) wait = 60000;
            struct pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
            int ready = poll(fds, 2, static_cast<int>(wait));
            // A signal just starts another round: revents was set to 0 above, so neither test
            // below passes.
            if (ready < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (ready > 0 && (fds[0].revents & POLLIN) != 0) ReceiveAll();
        }
    }

private:
    // Takes every datagram that waits.
    void ReceiveAll() {
        // At most 64 datagrams a round, so that heavy traffic cannot hold up expiry, events or a
        // stop. What is left stays in the socket, and the next poll returns at once for it.
        for (int i = 0; i < 64; ++i) {
            // One byte over the limit: a datagram of 9001 bytes fits and is refused by
            // ReadMessage, a longer one sets MSG_TRUNC and is dropped below.
            uint8_t buf[kMaxMessageBytes + 1];
            struct sockaddr_in from;
            socklen_t fromLen = sizeof from;
            char control[256];
            struct iovec iov = {buf, sizeof buf};
            struct msghdr msg;
            std::memset(&msg, 0, sizeof msg);
            msg.msg_name = &from;
            msg.msg_namelen = fromLen;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            // The socket itself is a blocking one; without MSG_DONTWAIT the loop would hang here
            // once the queue is empty.
            ssize_t n = recvmsg(m_socket, &msg, MSG_DONTWAIT);
            if (n < 0) return;
            unsigned ifindex = 0;
#ifdef IP_PKTINFO
            // Finds the interface the datagram came in on, which Resolve needs for the scope of a
            // link-local IPv6 address. It stays 0 when the system does not tell.
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    struct in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ifindex = static_cast<unsigned>(info.ipi_ifindex);
                }
            }
#endif
            if (ntohs(from.sin_port) != kMdnsPort) continue;
            if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
            Message m;
            if (ReadMessage(buf, static_cast<size_t>(n), &m) != ReadError::kNone) continue;
            // Queries are dropped here, among them this browser's own, which multicast loopback
            // can bring back.
            if (!m.IsResponse() || m.Opcode() != 0 || m.Rcode() != 0) continue;
            Take(m, ifindex, Now());
        }
    }

    bool Wanted(const Record& r) const {
        if (r.rclass != kClassIn) return false;
        return r.type == kTypePtr || r.type == kTypeSrv || r.type == kTypeTxt || r.type == kTypeA ||
               r.type == kTypeAaaa;
    }

    void Take(const Message& m, unsigned ifindex, Ms now) {
        for (const Record& r : m.records) {
            if (!Wanted(r)) continue;
            const std::string set = r.name.Key() + "|" + std::to_string(r.type);
            // Name, type and data in this order put all records of one set side by side in the
            // map, so both the flush below and Find can walk a set as one range.
            const std::string key = set + "|" + DataKey(r);
            if (r.cacheFlush) {
                // Older records of the set that this one does not repeat
                // end a second from now (RFC 6762 §10.2).
                for (auto it = m_cache.lower_bound(set + "|");
                     it != m_cache.end() && it->first.compare(0, set.size() + 1, set + "|") == 0; ++it) {
                    // Records that came within the last second are spared, as a set may be spread
                    // over several packets. For one received at 5000, a flush at 5800 changes
                    // nothing, while a flush at 6500 ends it at 7500.
                    if (it->first != key && it->second.receivedAt < now - kGoodbyeMs)
                        it->second.expiresAt = std::min(it->second.expiresAt, now + kGoodbyeMs);
                }
            }
            auto found = m_cache.find(key);
            // TTL 0 is a goodbye. The record gets one more second, in which a new announcement can
            // still renew it. A goodbye for a record not held is not stored.
            if (r.ttl == 0) {
                if (found != m_cache.end()) {
                    found->second.expiresAt = std::min(found->second.expiresAt, now + kGoodbyeMs);
                    found->second.nextRefresh = found->second.expiresAt + 1;  // not asked again
                }
                continue;
            }
            if (found == m_cache.end()) {
                // Makes room before the insert, so the cache stays within its limit; found is set
                // anew afterwards, so the erased entry is not touched.
                if (m_cache.size() >= kMaxCachedRecords) EvictOldest();
                found = m_cache.emplace(key, Cached()).first;
            }
            Cached& c = found->second;
            c.record = r;
            c.receivedAt = now;
            c.lifeMs = static_cast<Ms>(r.ttl) * 1000;
            c.expiresAt = now + c.lifeMs;
            c.refreshes = 0;
            c.nextRefresh = RefreshTime(c);
            c.interfaceIndex = ifindex;
            // Set for a plain repeat as well. Resolve then finds the same ports as before and
            // queues no event.
            m_changed = true;
        }
    }

    // A walk over the whole cache, done only when it is full. m_changed is left to Take, which
    // sets it right after the insert.
    void EvictOldest() {
        auto oldest = m_cache.begin();
        for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
            if (it->second.receivedAt < oldest->second.receivedAt) oldest = it;
        }
        if (oldest != m_cache.end()) m_cache.erase(oldest);
    }

    // The next of the 80, 85, 90, 95% points of the record's life, with up
    // to 2% more at random (RFC 6762 §5.2).
    Ms RefreshTime(const Cached& c) {
        // After four questions the next time lies past the expiry, so Expire removes the record
        // before it could be asked for again.
        if (c.refreshes >= 4) return c.expiresAt + 1;
        // A record with a TTL of 120 s is asked for at 96, 102, 108 and 114 s after it came, each
        // time up to 2.4 s later.
        Ms percent = 80 + 5 * c.refreshes;
        Ms jitter = std::uniform_int_distribution<Ms>(0, c.lifeMs / 50)(m_random);
        return c.receivedAt + c.lifeMs * percent / 100 + jitter;
    }

    void Expire(Ms now) {
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            if (it->second.expiresAt <= now) {
                it = m_cache.erase(it);
                // A port disappears by this route: the flag makes Resolve run, and what it can no
                // longer build is reported as gone.
                m_changed = true;
            } else {
                ++it;
            }
        }
    }

    // The live records of a name and type.
    std::vector<const Cached*> Find(const Name& name, uint16_t type) const {
        std::vector<const Cached*> out;
        // The closing bar keeps type 1 from matching type 12. Expiry is not tested here; it rests
        // on Expire having run earlier in the round. The pointers lead into m_cache and hold until
        // their entry is erased.
        const std::string set = name.Key() + "|" + std::to_string(type) + "|";
        for (auto it = m_cache.lower_bound(set); it != m_cache.end() && it->first.compare(0, set.size(), set) == 0;
             ++it)
            out.push_back(&it->second);
        return out;
    }

    void Ask(const Name& name, uint16_t type, Ms now) {
        const std::string key = name.Key() + "|" + std::to_string(type);
        // A question already open keeps its own schedule; starting it anew on each call would undo
        // the growing interval.
        if (m_pending.count(key) != 0) return;
        Pending p;
        p.question.name = name;
        p.question.type = type;
        p.question.qclass = kClassIn;
        p.nextAt = now;
        m_pending.emplace(key, p);
    }

    void Answered(const Name& name, uint16_t type) { m_pending.erase(name.Key() + "|" + std::to_string(type)); }

    // Works out from the records held which ports are known now, and asks
    // for what an instance still lacks.
    void Resolve(Ms now) {
        // Nothing depends on the time alone here: as long as no record came or went, the result
        // would be the same.
        if (!m_changed) return;
        m_changed = false;
        std::map<std::string, NetworkPort> known;
        // Follows the chain of records: the service's PTR names an instance, its SRV gives host
        // and port, its TXT the attributes, and the host's A or AAAA the address. Where a link is
        // missing, the question for it is opened and the instance waits for a later round.
        for (const Cached* ptr : Find(m_service, kTypePtr)) {
            const Name& instance = ptr->record.target;
            std::vector<const Cached*> srv = Find(instance, kTypeSrv);
            std::vector<const Cached*> txt = Find(instance, kTypeTxt);
            if (srv.empty()) Ask(instance, kTypeSrv, now);
            if (txt.empty()) Ask(instance, kTypeTxt, now);
            if (!srv.empty()) Answered(instance, kTypeSrv);
            if (!txt.empty()) Answered(instance, kTypeTxt);
            if (srv.empty() || txt.empty()) continue;
            const Record& s = srv.front()->record;
            std::string address;
            std::vector<const Cached*> a = Find(s.target, kTypeA);
            // IPv4 goes first. AAAA is used when it is held but is not asked for. ReadMessage has
            // made sure of the 4 or 16 bytes that inet_ntop and the test on b read.
            if (!a.empty()) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, a.front()->record.address.data(), text, sizeof text);
                address = text;
            } else {
                std::vector<const Cached*> aaaa = Find(s.target, kTypeAaaa);
                if (!aaaa.empty()) {
                    char text[INET6_ADDRSTRLEN];
                    inet_ntop(AF_INET6, aaaa.front()->record.address.data(), text, sizeof text);
                    address = text;
                    const std::vector<uint8_t>& b = aaaa.front()->record.address;
                    char ifname[IF_NAMESIZE];
                    // True when the first ten bits are 1111111010, an IPv6 link-local address.
                    // Such an address is valid on one link only, so the interface name is added
                    // after a percent sign.
                    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80 &&
                        if_indextoname(aaaa.front()->interfaceIndex, ifname) != nullptr)
                        address += std::string("%") + ifname;
                }
            }
            if (address.empty()) {
                Ask(s.target, kTypeA, now);
                continue;
            }
            // An AAAA record settles the open question for A too, since one address is enough.
            Answered(s.target, kTypeA);
            NetworkPort port;
            port.attributes = TxtAttributes(txt.front()->record.txt);
            port.instance = instance.labels.empty() ? std::string() : instance.labels.front();
            port.host = s.target.ToString();
            port.address = address;
            port.port = s.port;
            port.portName = PortNameFor(port.Attribute("gensiostack"), address, s.port, &port.rfc2217);
            // An empty name means that PortNameFor does not support the stack; such an instance is
            // not reported.
            if (port.portName.empty()) continue;
            known.emplace(instance.Key(), port);
        }
        // Questions whose instance went are dropped.
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            // A question stays while its name is an instance some PTR names, or the host in such
            // an instance's SRV. Without this, questions about a device that has left would be
            // repeated for as long as the browse runs.
            bool live = false;
            for (const Cached* ptr : Find(m_service, kTypePtr)) {
                const Name& instance = ptr->record.target;
                live = live || it->second.question.name.SameAs(instance);
                for (const Cached* s : Find(instance, kTypeSrv))
                    live = live || it->second.question.name.SameAs(s->record.target);
            }
            it = live ? std::next(it) : m_pending.erase(it);
        }
        // Gone events are queued before appeared ones. A port whose details changed is in both
        // maps and so gives two events: gone with the old details, then appeared with the new.
        for (const auto& k : m_reported) {
            auto still = known.find(k.first);
            if (still == known.end() || !Same(still->second, k.second))
                m_events.emplace_back(BrowseEvent::kGone, k.second);
        }
        for (const auto& k : known) {
            auto before = m_reported.find(k.first);
            if (before == m_reported.end() || !Same(before->second, k.second))
                m_events.emplace_back(BrowseEvent::kAppeared, k.second);
        }
        m_reported = std::move(known);
    }

    // The address, the port number and the RFC 2217 choice are not compared on their own because
    // portName contains all three.
    static bool Same(const NetworkPort& a, const NetworkPort& b) {
        return a.portName == b.portName && a.host == b.host && a.attributes == b.attributes && a.instance == b.instance;
    }

    // Hands the events out; false once the browse is stopped.
    bool Deliver() {
        while (!m_events.empty()) {
            // Tested before each event, as the callback may itself have called Stop; the events
            // still queued are then not delivered.
            if (m_stop.load()) return false;
            std::pair<BrowseEvent, NetworkPort> e = std::move(m_events.front());
            m_events.erase(m_events.begin());
            if (m_callback) m_callback(e.first, e.second);
        }
        return !m_stop.load();
    }

    void SendDue(Ms now) {
        std::vector<Question> questions;
        std::vector<Record> known;
        if (now >= m_nextBrowse) {
            Question q;
            q.name = m_service;
            q.type = kTypePtr;
            q.qclass = kClassIn;
            questions.push_back(q);
            for (const Cached* c : Find(m_service, kTypePtr)) {
                // Known answers tell responders what need not be sent again. They are listed while
                // over half their life is left: with a life of 120 s, a record with 70 s to go is
                // listed, one with 50 s is not.
                if ((c->expiresAt - now) * 2 > c->lifeMs) {
                    Record r = c->record;
                    // The TTL left, not the one it came with, so that responders can judge how
                    // fresh this copy is.
                    r.ttl = static_cast<uint32_t>((c->expiresAt - now) / 1000);
                    r.cacheFlush = false;
                    known.push_back(r);
                }
            }
            m_nextBrowse = now + m_browseInterval;
            m_browseInterval = std::min(m_browseInterval * 2, kLongestInterval);
        }
        for (auto& p : m_pending) {
            if (now < p.second.nextAt) continue;
            questions.push_back(p.second.question);
            p.second.nextAt = now + p.second.interval;
            p.second.interval = std::min(p.second.interval * 2, kLongestInterval);
        }
        for (auto& c : m_cache) {
            if (now < c.second.nextRefresh) continue;
            Question q;
            q.name = c.second.record.name;
            q.type = c.second.record.type;
            q.qclass = kClassIn;
            bool asked = false;
            // Several records of one set can fall due together, or a pending question may already
            // cover them; one question serves them all. Each record still counts it as one of its
            // four.
            for (const Question& have : questions) asked = asked || (have.type == q.type && have.name.SameAs(q.name));
            if (!asked) questions.push_back(q);
            ++c.second.refreshes;
            c.second.nextRefresh = RefreshTime(c.second);
        }
        if (questions.empty()) return;
        // As many questions and known answers as one frame holds; the rest
        // go in the next ones.
        size_t q0 = 0;
        while (q0 < questions.size()) {
            size_t take = std::min<size_t>(questions.size() - q0, 32);
            std::vector<Question> part(questions.begin() + static_cast<std::ptrdiff_t>(q0),
                                       questions.begin() + static_cast<std::ptrdiff_t>(q0 + take));
            // The known answers belong to the browse question, which is first in the list whenever
            // it is due, so they go with the first packet.
            std::vector<Record> answers = q0 == 0 ? known : std::vector<Record>();
            std::vector<uint8_t> packet = WriteQuery(part, answers);
            // Halving drops the later answers, 40 to 20 to 10, and ends at the latest with none.
            // An answer left out here may merely be sent to us once more.
            while (packet.size() > kMaxQueryBytes && !answers.empty()) {
                answers.resize(answers.size() / 2);
                packet = WriteQuery(part, answers);
            }
            Send(packet);
            q0 += take;
        }
    }

    void Send(const std::vector<uint8_t>& packet) {
        // WriteQuery returns nothing when a name cannot be written, and then there is nothing to
        // send.
        if (packet.empty()) return;
        struct sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(kMdnsPort);
        to.sin_addr.s_addr = inet_addr("224.0.0.251");
        // One socket serves all interfaces, so the outgoing one has to be set before each sendto.
        // Results are not looked at: a packet lost on one interface does not stop the others, and
        // questions are repeated on their schedule.
        for (unsigned index : m_interfaces) {
            struct ip_mreqn via;
            std::memset(&via, 0, sizeof via);
            via.imr_ifindex = static_cast<int>(index);
            setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
            sendto(m_socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }

    Ms NextDeadline() const {
        Ms next = m_nextBrowse;
        for (const auto& p : m_pending) next = std::min(next, p.second.nextAt);
        // Expiry counts as well as refresh, so that a record ended early by a goodbye is removed,
        // and its port reported, on time.
        for (const auto& c : m_cache) next = std::min(next, std::min(c.second.expiresAt, c.second.nextRefresh));
        return next;
    }

    const Name m_service;
    const int m_socket;
    const int m_wake;
    const std::vector<unsigned>& m_interfaces;
    const MdnsBrowser::Callback& m_callback;
    const std::atomic<bool>& m_stop;
    std::minstd_rand m_random;

    std::map<std::string, Cached> m_cache;  // by name key | type | data key
    std::map<std::string, Pending> m_pending;
    std::map<std::string, NetworkPort> m_reported;  // by instance key
    std::vector<std::pair<BrowseEvent, NetworkPort>> m_events;
    bool m_changed = false;
    Ms m_nextBrowse = 0;
    Ms m_browseInterval = kFirstInterval;
};

// Splits a gensio stack at its top-level commas, options in parentheses
// kept with their layer.
std::vector<std::string> Layers(const std::string& stack) {
    std::vector<std::string> layers;
    std::string layer;
    // A comma splits only at depth 0: "telnet(rfc2217,x),tcp" gives "telnet(rfc2217,x)" and "tcp".
    int depth = 0;
    for (char c : stack) {
        if (c == ' ') continue;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            layers.push_back(layer);
            layer.clear();
        } else {
            layer += c;
        }
    }
    // Added without a test, so the result has at least one layer; an empty stack gives one empty
    // layer.
    layers.push_back(layer);
    return layers;
}

}  // namespace

// Accepts two shapes: tcp alone, or telnet with RFC 2217 turned on over tcp. Anything else gives
// an empty name, such as a third layer in between or plain telnet. *rfc2217 is written on success
// only.
std::string PortNameFor(const std::string& gensiostack, const std::string& address, uint16_t port, bool* rfc2217) {
    std::vector<std::string> layers = Layers(Lower(gensiostack));
    bool isTcp = !layers.empty() && (layers.back() == "tcp" || layers.back().compare(0, 4, "tcp(") == 0);
    bool comPort = false;
    if (layers.size() == 2) {
        const std::string& t = layers[0];
        // The option may stand alone or with a value, so "telnet(rfc2217)" and
        // "telnet(rfc2217=true)" both count, while "=false" and "=0" turn it off.
        comPort = t.compare(0, 7, "telnet(") == 0 && t.find("rfc2217") != std::string::npos &&
                  t.find("rfc2217=false") == std::string::npos && t.find("rfc2217=0") == std::string::npos;
    }
    if (address.empty() || port == 0 || !isTcp || (layers.size() != 1 && !comPort)) return "";
    if (rfc2217 != nullptr) *rfc2217 = comPort;
    // A colon means IPv6; the brackets keep its colons apart from the one before the port.
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return std::string(comPort ? "rfc2217://" : "tcp://") + host + ":" + std::to_string(port);
}

MdnsBrowser::~MdnsBrowser() {
    Stop();
    if (m_thread.joinable()) {
        // Stop does not join when called on the browse thread itself, as a thread cannot wait for
        // its own end. The handle must still be released, since destroying a joinable std::thread
        // ends the program.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    if (m_socket >= 0) close(m_socket);
    for (int& fd : m_wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void MdnsBrowser::Stop() {
    // The flag and the byte work together: the flag is seen between callbacks and at the top of
    // the loop, the byte ends a poll that could otherwise last up to a minute.
    m_stop.store(true);
    if (m_wake[1] >= 0) {
        char b = 1;
        // The pipe does not block, so a full one cannot hold up Stop; a byte already waiting in it
        // wakes the poll just as well.
        ssize_t n = write(m_wake[1], &b, 1);
        (void)n;
    }
    // Called from the callback, Stop returns at once, and the thread ends after the callback has
    // returned.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

std::string MdnsBrowser::Start(const BrowseOptions& options, Callback callback) {
    // The running thread uses the options, callback, interfaces and descriptors without a lock, so
    // it has to end before any of them is replaced. From here on, a Start that fails leaves no
    // browse running.
    Stop();
    if (m_thread.joinable()) return "the browse cannot start again from its own callback";
    if (m_socket >= 0) close(m_socket);
    m_socket = -1;
    for (int& fd : m_wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    m_options = options;
    m_callback = std::move(callback);
    m_interfaces.clear();
    if (Name::FromString(options.serviceType).labels.empty()) return "no service type";

    // The interfaces: IPv4, up, with multicast (a named one may be the
    // loopback).
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return ErrnoText("getifaddrs");
    std::vector<std::pair<unsigned, struct in_addr>> ifs;
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
        if (!options.interfaceName.empty()) {
            if (options.interfaceName != i->ifa_name) continue;
        } else if ((i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_MULTICAST) == 0) {
            continue;
        }
        unsigned index = if_nametoindex(i->ifa_name);
        bool seen = false;
        // An interface with several IPv4 addresses is listed once for each; the first is kept, so
        // each query goes out once per interface.
        for (const auto& have : ifs) seen = seen || have.first == index;
        if (index != 0 && !seen) ifs.emplace_back(index, reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr);
    }
    freeifaddrs(list);
    if (ifs.empty())
        return options.interfaceName.empty() ? "no IPv4 interface with multicast is up"
                                             : "no IPv4 interface " + options.interfaceName + " is up";

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return ErrnoText("socket");
    int on = 1;
    int ttl = 255;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Lets responders on this same machine hear the queries.
    unsigned char loop = 1;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
#ifdef IP_PKTINFO
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
#endif
    struct sockaddr_in bindTo;
    std::memset(&bindTo, 0, sizeof bindTo);
    bindTo.sin_family = AF_INET;
    bindTo.sin_addr.s_addr = htonl(INADDR_ANY);
    // A continuous browse shares port 5353 with other mDNS programs on the machine, so the reuse
    // options must be set before bind. A one-shot browse leaves the port at 0 for the system to
    // choose and joins no group; responders answer a query from such a port by unicast.
    if (!options.oneShot) {
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#ifdef SO_REUSEPORT
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
        bindTo.sin_port = htons(kMdnsPort);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0) {
        std::string e = ErrnoText(options.oneShot ? "bind" : "bind to port 5353");
        close(s);
        return e;
    }
    for (const auto& i : ifs) {
        if (!options.oneShot) {
            struct ip_mreqn join;
            std::memset(&join, 0, sizeof join);
            join.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
            join.imr_address = i.second;
            join.imr_ifindex = static_cast<int>(i.first);
            // EADDRINUSE means that the socket is already in the group on this interface, which is
            // just what is wanted.
            if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 && errno != EADDRINUSE) {
                std::string e = ErrnoText("joining 224.0.0.251");
                close(s);
                return e;
            }
        }
        m_interfaces.push_back(i.first);
    }
    // The last step that can return an error. Up to here the socket is held in s alone, so each
    // failure closes it itself and m_socket stays at -1.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::string e = ErrnoText("pipe");
        close(s);
        return e;
    }
    m_socket = s;
    // Stop above has set the flag, so it must be cleared before the thread starts, or the loop
    // would end at once.
    m_stop.store(false);
    m_thread = std::thread([this] { Run(); });
    return "";
}

void MdnsBrowser::Run() {
    // Lives on the thread's own stack, so the cache, open questions and reported ports go with it,
    // and the next Start begins with none.
    Browse browse(m_options, m_socket, m_wake[0], m_interfaces, m_callback, m_stop);
    browse.Run();
}

}  // namespace mdns
}  // namespace qxfind
