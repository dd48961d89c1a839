// The network browse against a plant: hosts in network namespaces, each
// with its own avahi-daemon and a ser2net that advertises its virtual
// cameras. The browse runs in the observer's namespace, beside an
// avahi-daemon of its own there that holds port 5353 too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mdns/mdns_browser.h"
#include "plant.h"

#ifndef QX_SIM_PROGRAM
#define QX_SIM_PROGRAM ""
#endif

using qxfind::mdns::BrowseEvent;
using qxfind::mdns::BrowseOptions;
using qxfind::mdns::MdnsBrowser;
using qxfind::mdns::NetworkPort;
using qxtest::Plant;

namespace {

// A bound on every wait, to catch a hang: far above what any step takes.
constexpr auto kBound = std::chrono::seconds(30);

// The ports the browse reports, as its events leave them.
class Seen {
public:
    void On(BrowseEvent e, const NetworkPort& p) {
        std::lock_guard<std::mutex> g(m_mutex);
        if (e == BrowseEvent::kAppeared) {
            m_present[p.portName] = p;
        } else {
            m_present.erase(p.portName);
            m_gone.insert(p.portName);
        }
        ++m_events;
        m_changed.notify_all();
    }

    // Waits until pred holds for the names present; false at the bound.
    bool WaitFor(const std::function<bool(const std::set<std::string>&)>& pred) {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_changed.wait_for(g, kBound, [&] { return pred(NamesLocked()); });
    }

    std::set<std::string> Names() {
        std::lock_guard<std::mutex> g(m_mutex);
        return NamesLocked();
    }
    std::set<std::string> Gone() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_gone;
    }
    std::map<std::string, NetworkPort> Present() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_present;
    }

private:
    std::set<std::string> NamesLocked() const {
        std::set<std::string> s;
        for (const auto& p : m_present) s.insert(p.first);
        return s;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, NetworkPort> m_present;
    std::set<std::string> m_gone;
    int m_events = 0;
};

bool Contains(const std::set<std::string>& have, const std::vector<std::string>& want) {
    return std::all_of(want.begin(), want.end(), [&](const std::string& n) { return have.count(n) != 0; });
}
bool NoneOf(const std::set<std::string>& have, const std::vector<std::string>& names) {
    return std::none_of(names.begin(), names.end(), [&](const std::string& n) { return have.count(n) != 0; });
}

class MdnsPlant : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Plant::Unavailable(QX_SIM_PROGRAM);
        if (!why.empty()) GTEST_SKIP() << why;
        m_plant.reset(new Plant(QX_SIM_PROGRAM));
        ASSERT_EQ(m_plant->Create(true), "");
    }

    std::vector<std::string> AddHosts(int hosts, int cameras, std::vector<int>* numbers) {
        std::vector<std::string> names;
        for (int i = 0; i < hosts; ++i) {
            int n = 0;
            std::string e = m_plant->AddHost(cameras, true, &n);
            EXPECT_EQ(e, "");
            if (!e.empty()) return {};
            numbers->push_back(n);
            for (const std::string& name : m_plant->PortNames(n)) names.push_back(name);
        }
        return names;
    }

    std::string StartIn(MdnsBrowser* b, const BrowseOptions& o, Seen* seen) {
        std::string result;
        std::string e = m_plant->InNamespace(
            0, [&] { result = b->Start(o, [seen](BrowseEvent ev, const NetworkPort& p) { seen->On(ev, p); }); });
        return e.empty() ? result : e;
    }

    std::unique_ptr<Plant> m_plant;
};

}  // namespace

// 4 hosts with 2 cameras each: every camera appears with its rfc2217:// or
// tcp:// name and its attributes; a host whose ser2net stops loses its
// cameras (avahi sends their goodbyes) and only those; a host that comes
// later has its cameras appear.
TEST_F(MdnsPlant, CamerasAppearGoAndComeWithTheirHosts) {
    std::vector<int> hosts;
    std::vector<std::string> names = AddHosts(4, 2, &hosts);
    ASSERT_EQ(names.size(), 8u);
    Seen seen;
    MdnsBrowser browser;
    ASSERT_EQ(StartIn(&browser, BrowseOptions(), &seen), "");

    ASSERT_TRUE(seen.WaitFor([&](const std::set<std::string>& s) {
        return s.size() == names.size() && Contains(s, names);
    })) << ::testing::PrintToString(seen.Names())
        << "\n"
        << m_plant->Logs(hosts[0]);
    for (const auto& p : seen.Present()) {
        SCOPED_TRACE(p.first);
        const NetworkPort& port = p.second;
        EXPECT_EQ(port.Attribute("provider"), "ser2net");
        EXPECT_EQ(port.Attribute("gensiostack"), port.rfc2217 ? "telnet(rfc2217),tcp" : "tcp");
        EXPECT_EQ(port.portName.compare(0, port.rfc2217 ? 10 : 6, port.rfc2217 ? "rfc2217://" : "tcp://"), 0);
        // qxhostN-camI on qxhostN.local, at that host's address and port.
        std::string host = port.host.substr(0, port.host.find('.'));
        EXPECT_EQ(port.instance.compare(0, host.size() + 4, host + "-cam"), 0) << port.instance;
        int number = std::stoi(host.substr(6));
        unsigned camera = static_cast<unsigned>(std::stoi(port.instance.substr(host.size() + 4)));
        EXPECT_EQ(port.address, m_plant->Address(number));
        EXPECT_EQ(port.port, Plant::kFirstPort + camera);
        EXPECT_EQ(port.rfc2217, camera % 2 == 0);
    }

    const std::vector<std::string> stopped = m_plant->PortNames(hosts[1]);
    m_plant->StopSer2net(hosts[1]);
    std::vector<std::string> rest;
    for (const std::string& n : names) {
        if (std::find(stopped.begin(), stopped.end(), n) == stopped.end()) rest.push_back(n);
    }
    ASSERT_TRUE(seen.WaitFor([&](const std::set<std::string>& s) { return NoneOf(s, stopped); }))
        << ::testing::PrintToString(seen.Names());
    EXPECT_EQ(seen.Names(), std::set<std::string>(rest.begin(), rest.end()));
    EXPECT_EQ(seen.Gone(), std::set<std::string>(stopped.begin(), stopped.end()));

    int late = 0;
    ASSERT_EQ(m_plant->AddHost(2, true, &late), "");
    const std::vector<std::string> added = m_plant->PortNames(late);
    ASSERT_TRUE(seen.WaitFor([&](const std::set<std::string>& s) { return Contains(s, added); }))
        << ::testing::PrintToString(seen.Names()) << "\n"
        << m_plant->Logs(late);
    rest.insert(rest.end(), added.begin(), added.end());
    EXPECT_EQ(seen.Names(), std::set<std::string>(rest.begin(), rest.end()));
}

// The one-shot querier on a named interface: the same cameras from the
// answers to its own port; it is in no group and hears no goodbye, so the
// cameras of a stopped ser2net go when their 10 s TTLs run out unanswered.
TEST_F(MdnsPlant, OneShotQuerierFindsCamerasAndLetsTheirTtlsRunOut) {
    std::vector<int> hosts;
    std::vector<std::string> names = AddHosts(2, 2, &hosts);
    ASSERT_EQ(names.size(), 4u);
    Seen seen;
    MdnsBrowser browser;
    BrowseOptions o;
    o.oneShot = true;
    o.interfaceName = "eth0";
    ASSERT_EQ(StartIn(&browser, o, &seen), "");
    ASSERT_TRUE(seen.WaitFor([&](const std::set<std::string>& s) {
        return s.size() == names.size() && Contains(s, names);
    })) << ::testing::PrintToString(seen.Names());

    const std::vector<std::string> stopped = m_plant->PortNames(hosts[0]);
    m_plant->StopSer2net(hosts[0]);
    ASSERT_TRUE(seen.WaitFor([&](const std::set<std::string>& s) { return NoneOf(s, stopped); }))
        << ::testing::PrintToString(seen.Names());
    EXPECT_EQ(seen.Names(), std::set<std::string>(names.begin() + 2, names.end()));
}

// Stop from the callback ends the browse there: of the ports it knows, the
// first event is the last. Stop from another thread returns with the thread
// ended: no callback runs after it.
TEST_F(MdnsPlant, StopEndsTheBrowseFromAnyThread) {
    std::vector<int> hosts;
    std::vector<std::string> names = AddHosts(2, 2, &hosts);
    ASSERT_EQ(names.size(), 4u);

    Seen all;
    MdnsBrowser watcher;
    ASSERT_EQ(StartIn(&watcher, BrowseOptions(), &all), "");
    ASSERT_TRUE(all.WaitFor([&](const std::set<std::string>& s) { return s.size() == names.size(); }));

    std::mutex m;
    std::condition_variable cv;
    int events = 0;
    {
        MdnsBrowser inside;
        std::string e = m_plant->InNamespace(0, [&] {
            e = inside.Start(BrowseOptions(), [&](BrowseEvent, const NetworkPort&) {
                inside.Stop();
                std::lock_guard<std::mutex> g(m);
                ++events;
                cv.notify_all();
            });
        });
        ASSERT_EQ(e, "");
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, kBound, [&] { return events > 0; }));
    }  // the destructor joins the thread that stopped itself
    EXPECT_EQ(events, 1);

    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    MdnsBrowser outside;
    std::string e = m_plant->InNamespace(0, [&] {
        e = outside.Start(BrowseOptions(), [&](BrowseEvent, const NetworkPort&) {
            if (stopped.load()) ++late;
        });
    });
    ASSERT_EQ(e, "");
    outside.Stop();
    stopped.store(true);
    // A new host's announcements would be events, were the browse alive.
    int n = 0;
    ASSERT_EQ(m_plant->AddHost(1, true, &n), "");
    ASSERT_TRUE(all.WaitFor([&](const std::set<std::string>& s) { return Contains(s, m_plant->PortNames(n)); }));
    EXPECT_EQ(late.load(), 0);
}
