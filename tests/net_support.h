// The real ser2net as a child process, for the network-port tests and the
// network benchmark (POSIX only): a YAML configuration is written for the
// lines asked for, ser2net runs in the foreground on it and is stopped by
// its process id. Also pySerial's RFC 2217 server, the same way.
#ifndef QX_TESTS_NET_SUPPORT_H
#define QX_TESTS_NET_SUPPORT_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qxtest {

// A port on host that nothing listens on now (the system picked it for a
// socket that is closed again); 0 when none can be had.
inline unsigned FreeTcpPort(const char* host = "127.0.0.1") {
    const bool v6 = strchr(host, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    unsigned port = 0;
    if (v6) {
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, host, &a.sin6_addr);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin6_port);
    } else {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host, &a.sin_addr);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

// A plain client connection to host:port; -1 when it cannot be made.
inline int ConnectPlain(const char* host, unsigned port) {
    const bool v6 = strchr(host, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (v6) {
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host, &a.sin6_addr);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &a.sin_addr);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether something listens on a TCP port of this machine, from the
// kernel's socket tables (so that looking does not take the line, as a
// connection to ser2net would).
inline bool Listening(unsigned port) {
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state;
            words >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
        }
    }
    return false;
}

// One line ser2net serves: a device reached through an accepter.
struct Ser2netLine {
    std::string device;  // the pty slave's path
    unsigned port = 0;
    bool rfc2217 = false;
    bool plainTelnet = false;  // Telnet without the COM port option
    // nodelay on the accepter and no character delay; otherwise ser2net's
    // defaults.
    bool lowLatency = true;
    std::string host = "127.0.0.1";
    // Text ser2net sends each client as it connects (its "banner" option,
    // written between double quotes: YAML's escapes such as \r\n hold);
    // none when empty.
    std::string banner;
};

class Ser2net {
public:
    Ser2net() = default;
    ~Ser2net() { Stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // The ser2net program of this machine; "" when it has none.
    static std::string Program() {
        for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
            if (access(p, X_OK) == 0) return p;
        }
        return "";
    }

    // The configuration for these lines.
    static std::string Config(const std::vector<Ser2netLine>& lines) {
        std::ostringstream yaml;
        int n = 0;
        for (const Ser2netLine& l : lines) {
            std::string host = l.host.find(':') != std::string::npos ? "[" + l.host + "]" : l.host;
            yaml << "connection: &line" << n++ << "\n"
                 << "  accepter: "
                 << (l.rfc2217       ? "telnet(rfc2217),"
                     : l.plainTelnet ? "telnet,"
                                     : "")
                 << (l.lowLatency ? "tcp(nodelay=true)," : "tcp,") << l.host << "," << l.port << "\n"
                 << "  connector: serialdev," << l.device << ",115200n81,local\n"
                 << "  enable: on\n";
            if (l.lowLatency || !l.banner.empty()) yaml << "  options:\n";
            if (l.lowLatency) yaml << "    chardelay: false\n";
            if (!l.banner.empty()) yaml << "    banner: \"" << l.banner << "\"\n";
        }
        return yaml.str();
    }

    // Writes the configuration, starts ser2net on it and waits until every
    // port listens: "" then, otherwise what went wrong.
    std::string Start(const std::vector<Ser2netLine>& lines) {
        if (m_pid > 0) return "ser2net runs already";
        std::string program = Program();
        if (program.empty()) return "ser2net is not installed";
        char dir[] = "/tmp/qxnet-XXXXXX";
        if (m_dir.empty()) {
            if (mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + strerror(errno);
            m_dir = dir;
        }
        const std::string config = m_dir + "/ser2net.yaml";
        {
            std::ofstream out(config);
            out << Config(lines);
            if (!out) return "cannot write " + config;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string log = m_dir + "/ser2net.log";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> words = {program, "-n", "-d", "-c", config, "-P", m_dir + "/ser2net.pid"};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return "cannot start ser2net: " + std::string(strerror(rc));
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const Ser2netLine& l : lines) {
            while (!Listening(l.port)) {
                int status = 0;
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    return "ser2net ended at start: " + Log();
                }
                if (std::chrono::steady_clock::now() >= deadline)
                    return "ser2net does not listen on port " + std::to_string(l.port) + ": " + Log();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return "";
    }

    bool Running() const { return m_pid > 0; }

    // Stops ser2net (SIGTERM, then SIGKILL after 5 s) and waits for it.
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_pid = -1;
    }

    std::string Log() const {
        std::ifstream in(m_dir + "/ser2net.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t m_pid = -1;
    std::string m_dir;
};

// pySerial's RFC 2217 server (serial.rfc2217.PortManager, from Debian's
// python3-serial) in front of a line, as a child process: a small script,
// written next to its log, that serves one client at a time on
// 127.0.0.1:PORT. A pseudo-terminal has no modem lines, so the script reads
// them as off (PortManager asks for them once a client agrees to the COM
// port option). Stopped by its process id.
class PySerialServer {
public:
    PySerialServer() = default;
    ~PySerialServer() { Stop(); }
    PySerialServer(const PySerialServer&) = delete;
    PySerialServer& operator=(const PySerialServer&) = delete;

    // An interpreter of this machine that has pySerial's RFC 2217 module;
    // "" when none has.
    static std::string Python() {
        for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
            if (access(p, X_OK) != 0) continue;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            std::vector<std::string> words = {p, "-c", "import serial.rfc2217"};
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(&w[0]);
            argv.push_back(nullptr);
            pid_t pid = -1;
            const int rc = posix_spawn(&pid, p, &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            int status = 0;
            if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return p;
        }
        return "";
    }

    // Starts the server for device on port and waits until it listens: ""
    // then, otherwise what went wrong.
    std::string Start(const std::string& device, unsigned port) {
        if (m_pid > 0) return "the server runs already";
        const std::string python = Python();
        if (python.empty()) return "no Python with serial.rfc2217 (Debian: python3-serial)";
        char dir[] = "/tmp/qxpyserial-XXXXXX";
        if (mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + strerror(errno);
        m_dir = dir;
        const std::string script = m_dir + "/server.py";
        {
            std::ofstream out(script);
            out << kScript;
            if (!out) return "cannot write " + script;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string log = m_dir + "/server.log";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> words = {python, script, device, std::to_string(port)};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return "cannot start " + python + ": " + strerror(rc);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Listening(port)) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return "the server ended at start: " + Log();
            }
            if (std::chrono::steady_clock::now() >= deadline) return "the server does not listen: " + Log();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    // Stops the server (SIGTERM, then SIGKILL after 5 s) and waits for it.
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_pid = -1;
    }

    std::string Log() const {
        std::ifstream in(m_dir + "/server.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static constexpr const char* kScript = R"PY(import socket
import sys
import threading

import serial.rfc2217
from serial.serialposix import Serial


class PtyLine(Serial):
    # A pseudo-terminal has no modem lines: they read as off.
    cts = property(lambda self: False)
    dsr = property(lambda self: False)
    ri = property(lambda self: False)
    cd = property(lambda self: False)


line = PtyLine(sys.argv[1], 115200, timeout=0.05)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[2])))
listener.listen(1)
while True:
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lock = threading.Lock()

    class Network:
        def write(self, data):
            with lock:
                conn.sendall(data)

    network = Network()
    manager = serial.rfc2217.PortManager(line, network)
    alive = [True]

    def line_to_network():
        while alive[0]:
            data = line.read(line.in_waiting or 1)
            if data:
                try:
                    network.write(b"".join(manager.escape(data)))
                except OSError:
                    break

    reader = threading.Thread(target=line_to_network, daemon=True)
    reader.start()
    try:
        while True:
            data = conn.recv(1024)
            if not data:
                break
            line.write(b"".join(manager.filter(data)))
    except OSError:
        pass
    alive[0] = False
    reader.join()
    conn.close()
)PY";

    pid_t m_pid = -1;
    std::string m_dir;
};

}  // namespace qxtest

#endif  // QX_TESTS_NET_SUPPORT_H
