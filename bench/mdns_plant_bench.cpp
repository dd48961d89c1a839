// The network browse in a plant of H hosts with C cameras each (default
// 16 x 4, as root, see tests/plant.h): how long from the start of a browse
// until every camera's name is known, and from the start of a new host's
// ser2net until its cameras are known. Beside each figure the same for
// avahi-browse -rp _iostream._tcp run in the same plant through an
// avahi-daemon whose cache is empty, and the ratio.
//   qxserial_mdns_plant_bench [HOSTS [CAMERAS [ROUNDS]]]
// Browsing alone: the identity of each camera (a probe over the port) is
// not part of these figures.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mdns/mdns_browser.h"
#include "plant.h"

using qxfind::mdns::BrowseEvent;
using qxfind::mdns::BrowseOptions;
using qxfind::mdns::MdnsBrowser;
using qxfind::mdns::NetworkPort;
using qxtest::Plant;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The names one browse knows, and when each came (ms after its start).
class Known {
public:
    explicit Known(Clock::time_point t0) : m_t0(t0) {}
    void On(BrowseEvent e, const NetworkPort& p) {
        std::lock_guard<std::mutex> g(m_mutex);
        if (e == BrowseEvent::kAppeared) {
            m_names.insert(p.portName);
            m_at.emplace_back(p.portName, MsSince(m_t0));
        } else {
            m_names.erase(p.portName);
        }
        m_cv.notify_all();
    }
    // Waits until every one of want is known: when the last came (ms after
    // from), or -1 at the bound.
    double WaitAll(const std::vector<std::string>& want, Clock::time_point from) {
        std::unique_lock<std::mutex> g(m_mutex);
        bool all = m_cv.wait_for(g, kBound, [&] {
            return std::all_of(want.begin(), want.end(), [&](const std::string& n) { return m_names.count(n) != 0; });
        });
        if (!all) return -1;
        double last = 0;
        for (const auto& a : m_at) {
            if (std::find(want.begin(), want.end(), a.first) != want.end()) last = std::max(last, a.second);
        }
        return last - std::chrono::duration<double, std::milli>(from - m_t0).count();
    }

private:
    Clock::time_point m_t0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::set<std::string> m_names;
    std::vector<std::pair<std::string, double>> m_at;
};

// avahi-browse -rp (-t: until "all for now") in the observer, read on a
// thread of its own as it prints, each line timed as it comes: the names
// of its resolved lines (=;IF;IPv4;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT).
class AvahiBrowse {
public:
    AvahiBrowse(Plant* plant, bool terminate) {
        std::vector<std::string> argv = {"/usr/bin/avahi-browse", "-rp"};
        if (terminate) argv[1] += "t";
        argv.push_back("_iostream._tcp");
        m_t0 = Clock::now();
        m_pid = plant->Spawn(0, argv, &m_out, &m_error);
        if (m_pid > 0) m_reader = std::thread([this] { Read(); });
    }
    ~AvahiBrowse() {
        Plant::Stop(m_pid);
        if (m_reader.joinable()) m_reader.join();
        if (m_out >= 0) close(m_out);
    }
    const std::string& Error() const { return m_error; }
    Clock::time_point Started() const { return m_t0; }

    // Waits until every one of want is resolved: ms from `from` to the line
    // that completed them, or -1 at the bound or the program's end.
    double WaitAll(const std::vector<std::string>& want, Clock::time_point from) {
        std::unique_lock<std::mutex> g(m_mutex);
        Clock::time_point last;
        bool all = m_cv.wait_for(g, kBound, [&] {
            last = Clock::time_point();
            for (const std::string& n : want) {
                auto it = m_names.find(n);
                if (it == m_names.end()) return m_ended;
                last = std::max(last, it->second);
            }
            return true;
        });
        if (!all || last == Clock::time_point()) return -1;
        return std::chrono::duration<double, std::milli>(last - from).count();
    }

private:
    void Read() {
        std::string pending;
        for (;;) {
            struct pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
            char buf[4096];
            ssize_t n = read(m_out, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) continue;
            Clock::time_point at = Clock::now();
            pending.append(buf, static_cast<size_t>(n));
            size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                std::vector<std::string> f;
                size_t s = 0;
                for (size_t i = 0; i <= line.size(); ++i) {
                    if (i == line.size() || line[i] == ';') {
                        f.push_back(line.substr(s, i - s));
                        s = i + 1;
                    }
                }
                if (f.size() < 10 || f[0] != "=") continue;
                bool rfc2217 = f[9].find("telnet(rfc2217)") != std::string::npos;
                std::lock_guard<std::mutex> g(m_mutex);
                m_names.emplace((rfc2217 ? "rfc2217://" : "tcp://") + f[7] + ":" + f[8], at);
                m_cv.notify_all();
            }
        }
        std::lock_guard<std::mutex> g(m_mutex);
        m_ended = true;
        m_cv.notify_all();
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_error;
    Clock::time_point m_t0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, Clock::time_point> m_names;  // when each was first resolved
    bool m_ended = false;
};

struct Series {
    std::vector<double> v;
    void Add(double x) { v.push_back(x); }
    std::string Text() const {
        if (v.empty()) return "no figure";
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        char buf[128];
        std::snprintf(buf, sizeof buf, "median %7.1f ms  min %7.1f  max %7.1f  (%zu runs)", s[s.size() / 2], s.front(),
                      s.back(), s.size());
        return buf;
    }
    double Median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2];
    }
};

std::string StartIn(Plant* plant, MdnsBrowser* b, const BrowseOptions& o, Known* known) {
    std::string result;
    std::string e = plant->InNamespace(
        0, [&] { result = b->Start(o, [known](BrowseEvent ev, const NetworkPort& p) { known->On(ev, p); }); });
    return e.empty() ? result : e;
}

void Row(const char* what, const Series& ours, const Series& avahi) {
    std::printf("%-36s %s\n", what, ours.Text().c_str());
    std::printf("%-36s %s\n", "  avahi-browse -rp _iostream._tcp", avahi.Text().c_str());
    if (!ours.v.empty() && !avahi.v.empty() && avahi.Median() > 0)
        std::printf("%-36s %.2f\n", "  ratio (median, ours / avahi)", ours.Median() / avahi.Median());
}

}  // namespace

int main(int argc, char** argv) {
    const int hosts = argc > 1 ? std::atoi(argv[1]) : 16;
    const int cameras = argc > 2 ? std::atoi(argv[2]) : 4;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::string why = Plant::Unavailable(QX_SIM_PROGRAM);
    if (!why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    Plant plant(QX_SIM_PROGRAM);
    std::string e = plant.Create(true);
    std::vector<std::string> all;
    Clock::time_point setup = Clock::now();
    for (int i = 0; i < hosts && e.empty(); ++i) {
        int n = 0;
        e = plant.AddHost(cameras, true, &n);
        for (const std::string& name : plant.PortNames(n)) all.push_back(name);
    }
    if (!e.empty()) {
        std::fprintf(stderr, "plant: %s\n", e.c_str());
        return 1;
    }
    std::printf("plant: %d hosts x %d cameras = %zu, made in %.0f ms\n", hosts, cameras, all.size(), MsSince(setup));
    {
        // Until every advertisement is out (probing and announcing done).
        Clock::time_point t0 = Clock::now();
        Known known(t0);
        MdnsBrowser b;
        e = StartIn(&plant, &b, BrowseOptions(), &known);
        if (!e.empty() || known.WaitAll(all, t0) < 0) {
            std::fprintf(stderr, "the plant's cameras did not all appear: %s\n", e.c_str());
            return 1;
        }
    }

    // Responders send a record to the group at most once a second (RFC 6762
    // §6): each round waits that out first.
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
    Series shared, oneShot, avahi;
    for (int r = 0; r < rounds; ++r) {
        for (int mode = 0; mode < 2; ++mode) {
            pause();
            BrowseOptions o;
            o.oneShot = mode == 1;
            Clock::time_point t0 = Clock::now();
            Known known(t0);
            MdnsBrowser b;
            e = StartIn(&plant, &b, o, &known);
            double ms = e.empty() ? known.WaitAll(all, t0) : -1;
            if (ms >= 0)
                (mode == 0 ? shared : oneShot).Add(ms);
            else
                std::fprintf(stderr, "round %d: not all names known (%s)\n", r, e.c_str());
        }
        pause();
        e = plant.RestartAvahi(0);
        if (!e.empty()) {
            std::fprintf(stderr, "observer's avahi-daemon: %s\n", e.c_str());
            continue;
        }
        AvahiBrowse ab(&plant, true);
        double ms = ab.Error().empty() ? ab.WaitAll(all, ab.Started()) : -1;
        if (ms >= 0)
            avahi.Add(ms);
        else
            std::fprintf(stderr, "round %d: avahi-browse did not resolve all names %s\n", r, ab.Error().c_str());
    }
    std::printf("\nfrom the start of browsing until all %zu names are known:\n", all.size());
    Row("  browser, on port 5353 (shared)", shared, avahi);
    std::printf("%-36s %s\n", "  browser, one-shot (ephemeral port)", oneShot.Text().c_str());

    // New hosts, with every browse running: from the start of the host's
    // ser2net (its dbus and avahi-daemon up) until all its cameras are known.
    Series newShared, newOneShot, newAvahi;
    {
        Clock::time_point t0 = Clock::now();
        Known sharedKnown(t0), oneShotKnown(t0);
        MdnsBrowser sb, ob;
        BrowseOptions o;
        e = StartIn(&plant, &sb, o, &sharedKnown);
        o.oneShot = true;
        if (e.empty()) e = StartIn(&plant, &ob, o, &oneShotKnown);
        AvahiBrowse ab(&plant, false);
        if (!e.empty() || !ab.Error().empty()) {
            std::fprintf(stderr, "browse: %s %s\n", e.c_str(), ab.Error().c_str());
            return 1;
        }
        sharedKnown.WaitAll(all, t0);
        oneShotKnown.WaitAll(all, t0);
        ab.WaitAll(all, t0);
        for (int r = 0; r < rounds; ++r) {
            int n = 0;
            e = plant.AddHost(cameras, false, &n);
            if (e.empty()) {
                pause();
                Clock::time_point start = Clock::now();
                e = plant.StartSer2net(n);
                if (e.empty()) {
                    std::vector<std::string> want = plant.PortNames(n);
                    double a = sharedKnown.WaitAll(want, start);
                    double b = oneShotKnown.WaitAll(want, start);
                    double c = ab.WaitAll(want, start);
                    if (a >= 0) newShared.Add(a);
                    if (b >= 0) newOneShot.Add(b);
                    if (c >= 0) newAvahi.Add(c);
                }
            }
            if (!e.empty()) std::fprintf(stderr, "new host: %s\n", e.c_str());
        }
    }
    std::printf("\nfrom a new host's ser2net start until its %d names are known:\n", cameras);
    Row("  browser, on port 5353 (shared)", newShared, newAvahi);
    std::printf("%-36s %s\n", "  browser, one-shot (ephemeral port)", newOneShot.Text().c_str());
    return 0;
}
