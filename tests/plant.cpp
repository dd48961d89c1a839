// The plant of hosts in network namespaces (see plant.h).
#include "plant.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace qxtest {

namespace {

// Unavailable looks for these by full path. StartDaemons, RestartAvahi and StartSer2net spell the
// paths of the three daemons out again, so a changed path has to change there too.
const char* const kPrograms[] = {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon", "/usr/sbin/ser2net",
                                 "/usr/bin/avahi-browse"};

// The first executable candidate wins. Nothing is cached, and an empty result is how Unavailable
// learns that the program is missing.
std::string FindIp() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

// Runs a command to its end with its output in log; its exit status, or
// -1 when it could not start.
int Run(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must come after the open of standard output: the copy then leads to the log, and errors land
    // there for Tail to quote.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn wants writable char pointers, so argv is copied. args points into words, which
    // must stay unchanged until the spawn has returned.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(&w[0]);
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command ended by a signal has no exit status and also gives -1, so callers need only
    // compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole file and keeps its last bytes. A file that cannot be opened gives an empty
// string, so error messages can quote a log that was never written.
std::string Tail(const std::string& file, size_t bytes = 1500) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

// The look also reaps a child that has ended, so its exit status cannot be had afterwards. Works
// only for children of this process; for others waitpid answers -1, which counts as not alive.
bool Alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

std::atomic<int> g_plants{0};

}  // namespace

// A process id of -1 means not started, which Stop ignores. The index of a camera decides its port
// and protocol in both StartSer2net and PortNames, so the order of cameras must not change.
struct Plant::Host {
    int number = 0;
    std::string ns;    // the network namespace's name
    std::string veth;  // the end on the bridge
    std::string address;
    std::string dir;
    pid_t dbus = -1;  // its mount namespace is the host's
    pid_t avahi = -1;
    pid_t ser2net = -1;
    std::vector<std::unique_ptr<SimProgram>> cameras;
};

std::string Plant::Unavailable(const std::string& simProgram) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang tells of the thread sanitizer through __has_feature, GCC through __SANITIZE_THREAD__. The
// test is nested because a preprocessor without __has_feature could not parse both conditions in
// one line.
#define QX_PLANT_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QX_PLANT_UNDER_TSAN)
    // The daemons are started from the forked test process; under the
    // thread sanitizer avahi-daemon so started never reports its start.
    // The native and ASan builds run these cases.
    return "the plant's avahi-daemon does not start from a process under the thread sanitizer";
#endif
    if (geteuid() != 0) return "the plant needs root (network and mount namespaces)";
    if (simProgram.empty()) return "qxserial-sim is not part of this build";
    if (FindIp().empty()) return "no ip program (package iproute2)";
    for (const char* p : kPrograms) {
        if (access(p, X_OK) != 0)
            return std::string("no ") + p + " (packages dbus, avahi-daemon, avahi-utils, ser2net)";
    }
    return SimProgram::Unavailable(simProgram);
}

// Only chooses names; nothing is made on the system before Create. In process 12345 the first
// plant gets the prefix qp12345, the bridge qp12345br, and host 3 the namespace qp12345n3 and the
// link qp12345v3.
Plant::Plant(std::string simProgram) : m_sim(std::move(simProgram)) {
    // Interface names have at most 15 characters: "qp" + pid + a letter + a number.
    m_prefix = "qp" + std::to_string(getpid() % 10000000) + (g_plants.fetch_add(1) == 0 ? "" : "x");
    m_bridge = m_prefix + "br";
}

// Also runs after a Create or AddHost that failed halfway: removing what was never made just
// fails, and the results of Run are not looked at.
Plant::~Plant() {
    const std::string ip = FindIp();
    for (auto& h : m_hosts) {
        // Users go before what they use: ser2net and avahi-daemon live in the mount namespace that
        // dbus-daemon made, and ser2net has the cameras' terminals in its configuration.
        Stop(h->ser2net);
        Stop(h->avahi);
        Stop(h->dbus);
        h->cameras.clear();
    }
    const std::string log = m_dir.empty() ? "/dev/null" : m_dir + "/plant.log";
    for (auto& h : m_hosts) {
        // Removing one end of a veth pair removes its peer too, so eth0 inside the namespace needs
        // no command of its own.
        Run({ip, "link", "del", h->veth}, log);
        Run({ip, "netns", "del", h->ns}, log);
    }
    if (!m_bridge.empty()) Run({ip, "link", "del", m_bridge}, log);
    // The output goes to /dev/null because plant.log lies in the directory being removed. Setting
    // QX_PLANT_KEEP_LOGS, even to nothing, keeps the directory.
    if (!m_dir.empty() && getenv("QX_PLANT_KEEP_LOGS") == nullptr) Run({"/bin/rm", "-rf", m_dir}, "/dev/null");
}

std::string Plant::Create(bool observerAvahi) {
    // mkdtemp writes the chosen name over the X characters, so this has to be an array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qxplant-XXXXXX";
    if (mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + strerror(errno);
    // Set before anything else can fail, so that the destructor finds the directory to remove.
    m_dir = dir;
    const std::string ip = FindIp();
    const std::string log = m_dir + "/plant.log";
    if (Run({ip, "link", "add", m_bridge, "type", "bridge"}, log) != 0) return "cannot make the bridge: " + Tail(log);
    // No snooping: without a querier on the bridge, it could hold back the
    // group's traffic.
    Run({ip, "link", "set", m_bridge, "type", "bridge", "mcast_snooping", "0"}, log);
    if (Run({ip, "link", "set", m_bridge, "up"}, log) != 0) return "cannot bring the bridge up: " + Tail(log);
    // A mount needs an existing directory to cover. The result is ignored, as the directory is
    // often there already.
    mkdir("/run/avahi-daemon", 0755);  // where each host mounts its own
    // Listed before its daemons start, so that the destructor cleans up a half-made host. The
    // reference taken next stays good when m_hosts grows, since the vector holds pointers.
    m_hosts.push_back(std::unique_ptr<Host>(new Host));
    Host& h = *m_hosts.back();
    h.number = 0;
    h.ns = m_prefix + "n0";
    h.veth = m_prefix + "v0";
    h.address = "10.77.0.1";
    h.dir = m_dir + "/h0";
    mkdir(h.dir.c_str(), 0755);
    std::string e = StartDaemons(h, observerAvahi);
    return e;
}

// at() throws std::out_of_range for an unknown number; a negative one becomes a huge size_t and
// throws as well. The other methods that take a host number do the same.
std::string Plant::Address(int host) const { return m_hosts.at(static_cast<size_t>(host))->address; }

std::string Plant::StartDaemons(Host& h, bool avahi) {
    const std::string ip = FindIp();
    const std::string log = m_dir + "/plant.log";
    const std::string cidr = h.address + "/16";
    // The order matters: the namespace must exist before the veth's peer is created in it, and
    // eth0 before it gets an address. Each namespace has its own eth0, so the name does not clash
    // between hosts.
    std::vector<std::vector<std::string>> steps = {
        {ip, "netns", "add", h.ns},
        {ip, "link", "add", h.veth, "type", "veth", "peer", "name", "eth0", "netns", h.ns},
        {ip, "link", "set", h.veth, "master", m_bridge},
        {ip, "link", "set", h.veth, "multicast", "on", "up"},
        {ip, "-n", h.ns, "addr", "add", cidr, "dev", "eth0"},
        {ip, "-n", h.ns, "link", "set", "eth0", "multicast", "on", "up"},
        {ip, "-n", h.ns, "link", "set", "lo", "up"},
    };
    for (const auto& s : steps) {
        if (Run(s, log) != 0) return "cannot make host " + std::to_string(h.number) + ": " + Tail(log);
    }
    std::string error;
    int errFd = open((h.dir + "/dbus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The one start with newMounts: it creates the mount namespace that the host's later programs
    // join through h.dbus, so it has to come first.
    h.dbus = SpawnInto(h, true, {"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"}, -1, errFd, &error);
    close(errFd);
    if (h.dbus < 0) return error;
    // The tmpfs on /run/dbus is private to the daemon's mount namespace; the /proc/<pid>/root
    // prefix looks at the path from there.
    const std::string socket = "/proc/" + std::to_string(h.dbus) + "/root/run/dbus/system_bus_socket";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access(socket.c_str(), F_OK) != 0) {
        // Gives up as soon as the daemon has ended, not only after 20 seconds, so a broken
        // configuration fails fast.
        if (!Alive(h.dbus) || std::chrono::steady_clock::now() >= deadline)
            return "dbus-daemon of host " + std::to_string(h.number) + " did not start: " + Tail(h.dir + "/dbus.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!avahi) return "";
    const std::string conf = h.dir + "/avahi-daemon.conf";
    {
        // The enclosing block closes the stream, so the file is complete on disk before
        // avahi-daemon reads it.
        std::ofstream out(conf);
        out << "[server]\nhost-name=qxhost" << h.number
            << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=eth0\nenable-dbus=yes\n"
               "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
               "[wide-area]\nenable-wide-area=no\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-aaaa-on-ipv4=no\n";
        if (!out) return "cannot write " + conf;
    }
    const std::string avahiLog = h.dir + "/avahi.log";
    errFd = open(avahiLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    h.avahi =
        SpawnInto(h, false, {"/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", conf},
                  errFd, errFd, &error);
    close(errFd);
    if (h.avahi < 0) return error;
    return WaitForLog(avahiLog, "Server startup complete", h.avahi);
}

// Reuses the avahi-daemon.conf that StartDaemons wrote, so the host must have been made with an
// avahi-daemon; an observer created without one has no such file.
std::string Plant::RestartAvahi(int host) {
    Host& h = *m_hosts.at(static_cast<size_t>(host));
    Stop(h.avahi);
    h.avahi = -1;
    const std::string log = h.dir + "/avahi.log";
    // Without this, WaitForLog would find the startup line of the previous daemon and return
    // before the new one is ready.
    unlink(log.c_str());
    int errFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string error;
    h.avahi = SpawnInto(
        h, false,
        {"/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", h.dir + "/avahi-daemon.conf"},
        errFd, errFd, &error);
    close(errFd);
    if (h.avahi < 0) return error;
    return WaitForLog(log, "Server startup complete", h.avahi);
}

// Polls the last 100000 bytes of the log every 5 ms. The text is looked for before the process, so
// a daemon that wrote it and then ended still counts as started.
std::string Plant::WaitForLog(const std::string& file, const std::string& text, pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (Tail(file, 100000).find(text) != std::string::npos) return "";
        if (!Alive(pid) || std::chrono::steady_clock::now() >= deadline)
            return "no '" + text + "' in " + file + ": " + Tail(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns once the fork is done. A failure in the child, such as a refused mount or a missing
// program, shows only as an early end of the process, so callers that need a running daemon must
// wait for a sign of it.
pid_t Plant::SpawnInto(Host& h, bool newMounts, const std::vector<std::string>& argv, int outFd, int errFd,
                       std::string* error) {
    // Everything the child needs is made before the fork: after it, only
    // system calls.
    const std::string netPath = "/run/netns/" + h.ns;
    // Without newMounts the host's dbus-daemon must be running, since its entry in /proc is the
    // way into the mount namespace.
    const std::string mntPath = h.dbus > 0 ? "/proc/" + std::to_string(h.dbus) + "/ns/mnt" : "";
    // Opened in the parent so that a failure can be described in *error. O_CLOEXEC keeps the
    // descriptors from the started program, which stays in the namespaces without them.
    int netFd = open(netPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (netFd < 0) {
        *error = "open " + netPath + ": " + strerror(errno);
        return -1;
    }
    int mntFd = -1;
    if (!newMounts) {
        mntFd = open(mntPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (mntFd < 0) {
            *error = "open " + mntPath + ": " + strerror(errno);
            close(netFd);
            return -1;
        }
    }
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(&w[0]);
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(outFd >= 0 ? outFd : devnull, STDOUT_FILENO);
        dup2(errFd >= 0 ? errFd : devnull, STDERR_FILENO);
        // An ignored signal stays ignored across execve; this gives the program the default again
        // if the test process ignores SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        if (setns(netFd, CLONE_NEWNET) != 0) _exit(120);
        if (newMounts) {
            if (unshare(CLONE_NEWNS) != 0) _exit(121);
            // Must precede the tmpfs mounts: where the root mount is shared, they would otherwise
            // spread to the machine's own /run.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(122);
            if (mount("tmpfs", "/run/dbus", "tmpfs", 0, "mode=0755") != 0) _exit(123);
            if (mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755") != 0) _exit(124);
        } else if (setns(mntFd, CLONE_NEWNS) != 0) {
            _exit(125);
        }
        // No search through PATH takes place, so argv[0] must be a full path. Each failing step
        // above has its own exit status, from 120 to 125.
        execve(args[0], args.data(), environ);
        _exit(127);
    }
    close(netFd);
    if (mntFd >= 0) close(mntFd);
    if (pid < 0) *error = std::string("fork: ") + strerror(errno);
    return pid;
}

// The caller owns the result: it closes *out and ends the process with Stop. The plant keeps no
// record of it, so the destructor does not stop it.
pid_t Plant::Spawn(int host, const std::vector<std::string>& argv, int* out, std::string* error) {
    Host& h = *m_hosts.at(static_cast<size_t>(host));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    int errFd = open((h.dir + "/spawned.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = SpawnInto(h, false, argv, p[1], errFd, error);
    // The parent's copy of the write end must go, or the reader would never see the end of the
    // output when the program exits.
    close(p[1]);
    if (errFd >= 0) close(errFd);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    // Set on the read end alone; the program's writes still block when the pipe is full.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    *out = p[0];
    return pid;
}

void Plant::Stop(pid_t pid) {
    // More than a shortcut: kill with -1 would signal every process it may reach, and with 0 the
    // caller's own process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Also reaps the child. The loop ends on an error too, as when Alive has already reaped it.
    // The caller's variable keeps the old id and must be reset if it is used again.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A host that fails halfway stays in the list and keeps its number, so the next call gets a new
// one and the destructor still cleans up.
std::string Plant::AddHost(int cameras, bool startSer2net, int* host) {
    if (m_hosts.empty()) return "the plant is not made";
    const int n = static_cast<int>(m_hosts.size());
    // Keeps the third part of the address within a byte: the largest n, 50000, gives 10.77.200.1.
    if (n > 250 * 200) return "too many hosts";
    m_hosts.push_back(std::unique_ptr<Host>(new Host));
    Host& h = *m_hosts.back();
    h.number = n;
    h.ns = m_prefix + "n" + std::to_string(n);
    h.veth = m_prefix + "v" + std::to_string(n);
    h.address = "10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    h.dir = m_dir + "/h" + std::to_string(n);
    mkdir(h.dir.c_str(), 0755);
    for (int i = 0; i < cameras; ++i) {
        h.cameras.push_back(std::unique_ptr<SimProgram>(new SimProgram(m_sim)));
        // Host 3's camera 2 becomes QXP302. The numbers stay distinct across hosts while each has
        // at most 100 cameras.
        std::string e = h.cameras.back()->Start({"--serial", "QXP" + std::to_string(n * 100 + i)});
        if (!e.empty()) return e;
    }
    std::string e = StartDaemons(h, true);
    if (!e.empty()) return e;
    *host = n;
    return startSer2net ? StartSer2net(n) : "";
}

// Does not wait for the ports to open, so a caller must allow for a short delay. The cameras must
// have been started, as their terminal paths go into the configuration.
std::string Plant::StartSer2net(int host) {
    Host& h = *m_hosts.at(static_cast<size_t>(host));
    if (h.ser2net > 0) return "ser2net runs already";
    const std::string conf = h.dir + "/ser2net.yaml";
    {
        std::ofstream out(conf);
        for (size_t i = 0; i < h.cameras.size(); ++i) {
            // Camera 0 is served with rfc2217 on port 2000, camera 1 as plain tcp on 2001.
            // PortNames repeats this rule and has to change with it. Hosts can share port numbers
            // because each has its own network namespace.
            out << "connection: &cam" << i << "\n"
                << "  accepter: " << (i % 2 == 0 ? "telnet(rfc2217)," : "") << "tcp(nodelay=true)," << kFirstPort + i
                << "\n"
                << "  connector: serialdev," << h.cameras[i]->SlavePath() << ",115200n81,local\n"
                << "  enable: on\n"
                << "  options:\n"
                << "    chardelay: false\n"
                << "    mdns: true\n"
                << "    mdns-name: qxhost" << h.number << "-cam" << i << "\n";
        }
        if (!out) return "cannot write " + conf;
    }
    const std::string log = h.dir + "/ser2net.log";
    int errFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string error;
    h.ser2net = SpawnInto(h, false, {"/usr/sbin/ser2net", "-n", "-c", conf, "-P", h.dir + "/ser2net.pid"}, errFd, errFd,
                          &error);
    close(errFd);
    return h.ser2net < 0 ? error : "";
}

void Plant::StopSer2net(int host) {
    Host& h = *m_hosts.at(static_cast<size_t>(host));
    Stop(h.ser2net);
    // Lets StartSer2net run again and keeps the destructor from signalling an id that may by then
    // belong to another process.
    h.ser2net = -1;
}

// Derived from the number of cameras alone; the names are the same whether or not ser2net is
// running.
std::vector<std::string> Plant::PortNames(int host) const {
    const Host& h = *m_hosts.at(static_cast<size_t>(host));
    std::vector<std::string> names;
    for (size_t i = 0; i < h.cameras.size(); ++i) {
        names.push_back(std::string(i % 2 == 0 ? "rfc2217://" : "tcp://") + h.address + ":" +
                        std::to_string(kFirstPort + i));
    }
    return names;
}

std::string Plant::InNamespace(int host, const std::function<void()>& fn) {
    const std::string path = "/run/netns/" + m_hosts.at(static_cast<size_t>(host))->ns;
    std::string error;
    // setns changes the network namespace of the calling thread only, so a throwaway thread leaves
    // the caller where it was. The mount namespace is not entered: fn sees the machine's own /run.
    // An exception leaving fn would end the process.
    std::thread t([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            error = "cannot enter " + path + ": " + strerror(errno);
            if (fd >= 0) close(fd);
            return;
        }
        close(fd);
        fn();
    });
    // The thread uses path, error and fn by reference; the join keeps them alive long enough and
    // makes error readable here.
    t.join();
    return error;
}

std::string Plant::Logs(int host) const {
    const Host& h = *m_hosts.at(static_cast<size_t>(host));
    return "avahi: " + Tail(h.dir + "/avahi.log", 600) + "\nser2net: " + Tail(h.dir + "/ser2net.log", 600) +
           "\ndbus: " + Tail(h.dir + "/dbus.log", 300);
}

}  // namespace qxtest
