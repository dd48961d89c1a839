// A plant on one machine, for the tests and benchmarks of the network
// browse: hosts in network namespaces of their own, joined by a bridge in
// the root namespace that has no address (so nothing of the plant reaches
// or is reached from the machine's own networks), addresses in
// 10.77.0.0/16. Each host has its own mount namespace with private
// /run/dbus and /run/avahi-daemon, a dbus-daemon and an avahi-daemon of
// its own there, and a ser2net whose connections (`mdns: true`) lead to
// virtual cameras (qxserial-sim on pseudo-terminals). Host 0 is the
// observer: the browse runs in its namespace, and it may run an
// avahi-daemon of its own (for avahi-browse, and to show that the browse
// shares port 5353 with one).
//
// Everything is made by the plant and undone by its destructor (also when
// a test fails): daemons stopped by their process ids, namespaces, veths
// and the bridge removed. Needs root and the packages iproute2, dbus,
// avahi-daemon, avahi-utils and ser2net.
#ifndef QX_TESTS_PLANT_H
#define QX_TESTS_PLANT_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_program.h"

namespace qxtest {

class Plant {
public:
    // What a host's camera i is served as: even ones through
    // telnet(rfc2217), odd ones raw, on port kFirstPort + i.
    static constexpr unsigned kFirstPort = 2000;

    // "" when a plant can be made here, otherwise why not (not root, a
    // program missing, no qxserial-sim in this build).
    static std::string Unavailable(const std::string& simProgram);

    explicit Plant(std::string simProgram);
    ~Plant();
    Plant(const Plant&) = delete;
    Plant& operator=(const Plant&) = delete;

    // Makes the bridge and the observer (host 0), with an avahi-daemon of
    // its own when observerAvahi. "" or what went wrong.
    std::string Create(bool observerAvahi);

    // Adds a host with its daemons and `cameras` virtual cameras; ser2net
    // is started unless startSer2net is false. Its number (1, 2, ...) in
    // *host. "" or what went wrong.
    std::string AddHost(int cameras, bool startSer2net, int* host);
    std::string StartSer2net(int host);
    void StopSer2net(int host);

    // Stops host's avahi-daemon and starts a new one, its cache empty.
    std::string RestartAvahi(int host);

    // The names the browse is to give host's cameras (rfc2217://ADDR:PORT,
    // tcp://ADDR:PORT).
    std::vector<std::string> PortNames(int host) const;
    std::string Address(int host) const;
    int Hosts() const { return static_cast<int>(m_hosts.size()) - 1; }

    // Runs fn on a thread of its own in host's network namespace (threads
    // that fn starts are in it too) and waits for it. "" or why it could not.
    std::string InNamespace(int host, const std::function<void()>& fn);

    // Starts a program in host's network and mount namespaces with its
    // standard output on a pipe (*out, non-blocking) and its standard error
    // in the plant's log; its id, or -1 (*error says why).
    pid_t Spawn(int host, const std::vector<std::string>& argv, int* out, std::string* error);
    // Stops a process started by Spawn: SIGTERM, SIGKILL after 5 s.
    static void Stop(pid_t pid);

    // The tail of host's logs, for a failure message.
    std::string Logs(int host) const;

private:
    struct Host;
    std::string StartDaemons(Host& h, bool avahi);
    pid_t SpawnInto(Host& h, bool newMounts, const std::vector<std::string>& argv, int outFd, int errFd,
                    std::string* error);
    std::string WaitForLog(const std::string& file, const std::string& text, pid_t pid);

    std::string m_sim;
    std::string m_prefix;  // unique to this process: names of namespaces and links
    std::string m_bridge;
    std::string m_dir;  // configurations and logs
    std::vector<std::unique_ptr<Host>> m_hosts;
};

}  // namespace qxtest

#endif  // QX_TESTS_PLANT_H
