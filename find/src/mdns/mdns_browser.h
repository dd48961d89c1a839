// The browse for serial ports that terminal servers advertise by DNS-SD
// over multicast DNS (RFC 6762, 6763): ser2net, with `mdns: true` on a
// connection, has the host's mDNS responder advertise it as _iostream._tcp
// with TXT attributes provider=ser2net and gensiostack=telnet(rfc2217),tcp
// (a raw port: gensiostack=tcp), plus devicetype and the USB attributes
// that mdns-sysattrs adds.
//
// A querier of its own rather than a daemon's client library (Avahi's on
// Linux, Bonjour's dns_sd on Windows and macOS): it needs no daemon running
// on the machine that browses, the same code serves every system (Windows
// has no DNS-SD service unless Bonjour is installed), and its reader of
// untrusted datagrams is ours to fuzz (dns_message.h). It shares UDP port
// 5353 with a responder or daemon on the same machine (SO_REUSEADDR, and
// SO_REUSEPORT where there is one), so it runs beside avahi-daemon.
//
// What it does of RFC 6762: continuous querying for PTR records of the
// service type (the first query 20-120 ms after the start, then at
// intervals that double from 1 s up to an hour), with the PTR records it
// holds as known answers while they have more than half their TTL left
// (§7.1); questions for the SRV, TXT and address records of an instance
// that came without them, repeated with backoff; the records it holds asked
// again at 80, 85, 90 and 95% of their TTL (§5.2); TTLs honoured, a goodbye
// (TTL 0) ends a record one second later (§10.1); the cache-flush bit ends
// older records of the same name and type a second later (§10.2).
// Responses not from port 5353 and responses with an error code are
// ignored (§6, §18.11). Announcements that responders send unasked (a new
// ser2net) are heard on the group like any response. IPv4 only: the
// records may give AAAA addresses, which are used (with the scope of the
// interface for a link-local one) when a host has no A record.
//
// The one-shot mode instead sends from an ephemeral port (a "legacy
// unicast" querier, §6.7): responders answer it directly with TTLs of at
// most 10 s, which it asks again before they run out. It needs no port
// shared with anyone, but hears no announcements: a new port is known only
// at the next query.
#ifndef QX_FIND_MDNS_MDNS_BROWSER_H
#define QX_FIND_MDNS_MDNS_BROWSER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qxfind {
namespace mdns {

// One advertised port, resolved.
struct NetworkPort {
    std::string portName;  // rfc2217://10.77.0.2:2000, tcp://10.77.0.2:2001, tcp://[fe80::1%eth0]:2002
    bool rfc2217 = false;
    std::string instance;  // the instance's own label, e.g. "qxh1-cam1"
    std::string host;      // the SRV target, e.g. "qxh1.local"
    std::string address;   // the address of host the name uses
    uint16_t port = 0;
    // The TXT attributes (keys in lower case, in their order): provider,
    // gensiostack, devicetype, and the USB attributes of mdns-sysattrs.
    std::vector<std::pair<std::string, std::string>> attributes;

    // The value of a TXT attribute; "" when it has none. Defined here: the
    // watch reads it on every system, the browser is built only on POSIX.
    std::string Attribute(const std::string& key) const {
        for (const auto& a : attributes)
            if (a.first == key) return a.second;
        return "";
    }
};

enum class BrowseEvent { kAppeared, kGone };

struct BrowseOptions {
    // The interface to browse on by name; "" for every IPv4 interface that
    // is up and has multicast, the loopback left out.
    std::string interfaceName;
    // The service type, as a domain name.
    std::string serviceType = "_iostream._tcp.local";
    // The legacy-unicast querier from an ephemeral port (see above) instead
    // of a member of the group on port 5353.
    bool oneShot = false;
};

// The port name a gensiostack attribute gives for address and port:
// telnet(rfc2217) over tcp gives rfc2217://, tcp alone tcp://; "" for any
// other stack (plain Telnet, TLS, UDP), which this library cannot open.
// address is numeric; an IPv6 one is put in brackets.
std::string PortNameFor(const std::string& gensiostack, const std::string& address, uint16_t port, bool* rfc2217);

class MdnsBrowser {
public:
    // Called on the browser's own thread, one event at a time. A port that
    // changes (another address, port or attributes) goes and appears again.
    typedef std::function<void(BrowseEvent, const NetworkPort&)> Callback;

    MdnsBrowser() = default;
    // Stops the browse. Not to be destroyed from within its own callback.
    ~MdnsBrowser();
    MdnsBrowser(const MdnsBrowser&) = delete;
    MdnsBrowser& operator=(const MdnsBrowser&) = delete;

    // Opens the socket, joins the group on the interfaces and starts the
    // thread. "" when it browses, otherwise what went wrong. Sockets and
    // interfaces are those of the calling thread's network namespace.
    std::string Start(const BrowseOptions& options, Callback callback);

    // Ends the browse at once, from any thread, the callback's own
    // included: once it returns (or, called from the callback, once the
    // callback returns) no event is delivered any more. No kGone events are
    // sent for the ports known at the time.
    void Stop();

private:
    void Run();

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    int m_wake[2] = {-1, -1};  // the self-pipe that ends the thread's wait
    int m_socket = -1;
    std::vector<unsigned> m_interfaces;  // the indexes of the interfaces queried on
    BrowseOptions m_options;
    Callback m_callback;
};

}  // namespace mdns
}  // namespace qxfind

#endif  // QX_FIND_MDNS_MDNS_BROWSER_H
