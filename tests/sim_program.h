// qxserial-sim as a child process, for the tests and the benchmarks that
// put the virtual camera on a real pseudo-terminal (POSIX only).
//
// The program's standard input and output are pipes of ours. Its first
// output line is the slave's path; after that, each control line sent to it
// is answered on lines of its own, ending in "ok" or "error: REASON" (see
// tools/qxserial-sim/main.cpp). The end of its input ends it.
#ifndef QX_TESTS_SIM_PROGRAM_H
#define QX_TESTS_SIM_PROGRAM_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qxtest {

class SimProgram {
public:
    // How long a line or the program's end is waited for unless told.
    static constexpr int kWaitMs = 10000;
    // What Stop() returns when no program runs, and when the program did not
    // end at the end of its input and had to be killed.
    static constexpr int kNotRunning = -1;
    static constexpr int kKilled = -2;

    // program: the path of the qxserial-sim executable.
    explicit SimProgram(std::string program) : m_program(std::move(program)) {}
    ~SimProgram() { Stop(); }
    SimProgram(const SimProgram&) = delete;
    SimProgram& operator=(const SimProgram&) = delete;

    // "" when the program can run here, otherwise why not: the build has
    // none (program is empty), or the system has no pseudo-terminals.
    static std::string Unavailable(const std::string& program) {
        if (program.empty()) return "qxserial-sim is not part of this build";
        int probe = posix_openpt(O_RDWR | O_NOCTTY);
        if (probe < 0) return std::string("no pseudo-terminal can be had here: ") + strerror(errno);
        close(probe);
        return "";
    }

    // Starts the program with these arguments and reads its first line, the
    // slave's path; "" when it runs and printed one, otherwise what went
    // wrong. A program that started runs until Stop() either way.
    std::string Start(const std::vector<std::string>& args) {
        if (Running()) return "qxserial-sim runs already";
        m_slave.clear();
        // A program that died must not end the caller through SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
        if (pipe2(out, O_CLOEXEC) != 0) {
            int e = errno;
            close(in[0]);
            close(in[1]);
            return std::string("pipe: ") + strerror(e);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> words;
        words.push_back(m_program);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, m_program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            m_pid = -1;
            return "cannot start " + m_program + ": " + strerror(rc);
        }
        m_control = in[1];
        m_output = out[0];
        m_pending.clear();
        m_slave = Line();
        if (m_slave.compare(0, 5, "/dev/") != 0) return "qxserial-sim did not print a terminal path: '" + m_slave + "'";
        return "";
    }

    bool Running() const { return m_pid > 0; }

    // The slave's path the program printed first ("" before Start). A replug
    // prints a new one in answer to its control line.
    const std::string& SlavePath() const { return m_slave; }

    // The program's next output line, without its '\n'; "" when none
    // comes within timeoutMs or at the end of its output.
    std::string Line(int timeoutMs = kWaitMs) {
        std::chrono::steady_clock::time_point deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t eol = m_pending.find('\n');
            if (eol != std::string::npos) {
                std::string line = m_pending.substr(0, eol);
                m_pending.erase(0, eol + 1);
                return line;
            }
            if (m_output < 0) return "";
            long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left < 0) left = 0;
            struct pollfd p = {m_output, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return "";
            char buf[256];
            ssize_t n = read(m_output, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return "";
            m_pending.append(buf, static_cast<size_t>(n));
        }
    }

    // Sends one control line and returns the first line of the program's
    // answer: "ok", "error: REASON", or what comes before the "ok" of replug
    // and status (read that "ok" with Line()). "" when the line cannot be
    // sent or no answer comes within timeoutMs.
    std::string Send(const std::string& controlLine, int timeoutMs = kWaitMs) {
        std::string text = controlLine + "\n";
        if (m_control < 0 || write(m_control, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
        return Line(timeoutMs);
    }

    // Ends the program by closing its input and waits up to waitMs for it,
    // then kills it. Its wait status (0: it exited with 0), kKilled when it
    // had to be killed, kNotRunning when none ran.
    int Stop(int waitMs = kWaitMs) {
        if (m_control >= 0) close(m_control);
        m_control = -1;
        int result = kNotRunning;
        if (m_pid > 0) {
            int status = 0;
            pid_t ended = 0;
            std::chrono::steady_clock::time_point deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
            for (;;) {
                ended = waitpid(m_pid, &status, WNOHANG);
                if (ended < 0 && errno == EINTR) continue;
                if (ended != 0 || std::chrono::steady_clock::now() >= deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (ended == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                result = kKilled;
            } else {
                result = ended == m_pid ? status : kNotRunning;
            }
        }
        if (m_output >= 0) close(m_output);
        m_output = -1;
        m_pid = -1;
        m_pending.clear();
        return result;
    }

private:
    std::string m_program;
    pid_t m_pid = -1;
    int m_control = -1;  // the program's standard input
    int m_output = -1;   // the program's standard output
    std::string m_pending;
    std::string m_slave;
};

}  // namespace qxtest

#endif  // QX_TESTS_SIM_PROGRAM_H
