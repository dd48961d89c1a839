/*
 * Forks and runs another program, then gathers what it writes on two streams into two growing
 * strings. The constructor sets up pipes or a pseudo-terminal before the fork; afterwards reading
 * goes through Pump(), which polls both descriptors at once, so that a program filling one stream
 * is not stuck while a test waits on the other. A descriptor of -1 means closed, and the waiting
 * loops end by that or by a deadline. Finish() reaps the process, after which its pid must not be
 * signalled again.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qxtest {

namespace {

// Appends what one read of *fd gives to text; closes *fd at its end.
void Take(const pollfd& p, int* fd, std::string* text) {
    if (*fd < 0 || p.revents == 0) return;
    char buf[4096];
    const ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
        text->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        // Linux ends a pseudo-terminal master with EIO, not with a read of 0, so errors other than
        // EINTR close the stream as well.
        close(*fd);
        *fd = -1;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    int in[2] = {-1, -1}, out[2], err[2];
    if (options.inputPipe && pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (!options.stderrOnTerminal && pipe2(err, O_CLOEXEC) != 0) return;
    if (options.stderrOnTerminal) {
        err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0 || ptsname_r(err[0], name, sizeof name) != 0)
            return;
        err[1] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[1] < 0) return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        if (options.inputPipe) {
            dup2(in[0], 0);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        // dup2 clears close-on-exec on its copy, so the program keeps 0, 1 and 2 while the
        // descriptors they came from vanish at execv.
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Removed before the entries of options.env go in, so that a test can still set it.
        unsetenv("QXSERIAL_DEBUG_OUTPUT");
        // putenv keeps the pointer itself; the strings are still alive when execv copies the
        // environment.
        for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached when execv fails: Started() is true even then, and Finish() gives 127. _exit
        // leaves the stdio buffers copied from the parent unflushed.
        _exit(127);
    }
    if (options.inputPipe) close(in[0]);
    // While the parent held a write end, its reads would never come to the end of the stream.
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
}

ChildProcess::~ChildProcess() {
    CloseInput();
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
}

void ChildProcess::Send(const std::string& line) {
    const std::string data = line + "\n";
    if (m_in >= 0 && write(m_in, data.data(), data.size()) < 0) CloseInput();
}

void ChildProcess::CloseInput() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
}

void ChildProcess::Signal(int signo) {
    if (m_pid > 0 && !m_reaped) kill(m_pid, signo);
}

bool ChildProcess::WaitForOutput(const std::string& needle, size_t from) {
    const auto deadline = Clock::now() + kHangLimit;
    while (m_outText.find(needle, from) == std::string::npos) {
        if ((m_out < 0 && m_err < 0) || Clock::now() >= deadline) return false;
        Pump(deadline);
    }
    return true;
}

// Lines are cut from m_outText by position: with "ab\ncd\n" the first call gives "ab" and sets
// m_taken to 3, the second gives "cd" and sets it to 6. An unfinished last line gives false and
// stays untaken.
bool ChildProcess::NextLine(std::string* line) {
    if (!WaitForOutput("\n", m_taken)) return false;
    const size_t end = m_outText.find('\n', m_taken);
    *line = m_outText.substr(m_taken, end - m_taken);
    m_taken = end + 1;
    return true;
}

std::string ChildProcess::FirstLine() {
    const auto deadline = Clock::now() + kHangLimit;
    while (m_outText.find('\n') == std::string::npos && m_out >= 0 && Clock::now() < deadline) Pump(deadline);
    const size_t eol = m_outText.find('\n');
    return eol == std::string::npos ? "" : m_outText.substr(0, eol);
}

bool ChildProcess::AwaitErr(const std::string& text, const std::function<bool()>& more) {
    const auto deadline = Clock::now() + kHangLimit;
    while (m_errText.find(text) == std::string::npos && (m_out >= 0 || m_err >= 0) && more() && Clock::now() < deadline)
        Pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    return m_errText.find(text) != std::string::npos;
}

int ChildProcess::Finish() {
    if (!Started()) return -2;
    const auto deadline = Clock::now() + kHangLimit;
    while ((m_out >= 0 || m_err >= 0) && Clock::now() < deadline) Pump(deadline);
    // Streams still open at the deadline count as a hang; without the kill, wait4 could block on a
    // program that goes on running.
    if (m_out >= 0 || m_err >= 0) kill(m_pid, SIGKILL);
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    wait4(m_pid, &status, 0, &usage);
    m_maxRssKb = usage.ru_maxrss;
    m_reaped = true;
    if (m_out >= 0 || m_err >= 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Pump(Clock::time_point deadline) {
    struct pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already passed becomes 0, since a negative timeout would make poll wait without
    // limit. Closed descriptors are -1, which poll skips with revents 0.
    if (poll(fds, 2, static_cast<int>(left > 0 ? left : 0)) <= 0) return;
    Take(fds[0], &m_out, &m_outText);
    Take(fds[1], &m_err, &m_errText);
}

Result Run(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options) {
    ChildProcess p(program, args, options);
    if (!p.Started()) return {-2, "", "cannot start " + program};
    p.CloseInput();
    const int code = p.Finish();
    return {code, p.Out(), p.Err(), p.MaxRssKb()};
}

std::string Show(const std::vector<std::string>& args, const Result& r, const std::string& program) {
    std::string cmd = program;
    for (const std::string& a : args) cmd += " '" + a + "'";
    return cmd + "\n  exit " + std::to_string(r.code) + "\n  stdout: " + r.out + "\n  stderr: " + r.err;
}

}  // namespace qxtest
