// Probes of many ports at once on POSIX systems: each port gets a child
// process of its own, which tells its result through a pipe in one write;
// the parent stops any child that is still probing at the deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {
namespace os {

namespace {

// A child writes its record in one write() below PIPE_BUF bytes.
static_assert(sizeof(ScanRecord) < 4096, "a record is written in one piece");

struct ScanJob {
    std::string port;
    pid_t pid = -1;
    int fd = -1;
    bool timedOut = false;
    ScanRecord record{};
    size_t got = 0;
};

[[noreturn]] void ScanChild(const std::string& port, int fd) {
    const ScanRecord record = ProbeForScan(port);
    ssize_t n;
    do {
        n = write(fd, &record, sizeof record);
    } while (n < 0 && errno == EINTR);
    _exit(0);
}

bool StartJob(ScanJob* job) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        ScanChild(job->port, fds[1]);
    }
    close(fds[1]);
    job->pid = pid;
    job->fd = fds[0];
    return true;
}

// Reads what arrived for job; closes the pipe once the record is whole or
// the child has ended.
void ReadJob(ScanJob* job) {
    char* into = reinterpret_cast<char*>(&job->record) + job->got;
    ssize_t n;
    do {
        n = read(job->fd, into, sizeof job->record - job->got);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        job->got += static_cast<size_t>(n);
        if (job->got < sizeof job->record) return;
    }
    close(job->fd);
    job->fd = -1;
}

void WaitForJobs(std::vector<ScanJob>* jobs, int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        std::vector<struct pollfd> fds;
        std::vector<ScanJob*> owners;
        for (ScanJob& job : *jobs) {
            if (job.fd < 0) continue;
            fds.push_back({job.fd, POLLIN, 0});
            owners.push_back(&job);
        }
        if (fds.empty()) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            for (ScanJob* job : owners) {
                kill(job->pid, SIGKILL);
                close(job->fd);
                job->fd = -1;
                job->timedOut = true;
            }
            break;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0) ReadJob(owners[i]);
    }
    for (ScanJob& job : *jobs) {
        if (job.pid <= 0) continue;
        while (waitpid(job.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

bool ProbeInParallel(const std::vector<std::string>& ports, int deadlineMs, std::vector<ProbeOutcome>* outcomes,
                     std::string* error) {
    std::vector<ScanJob> jobs(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        jobs[i].port = ports[i];
        if (!StartJob(&jobs[i])) {
            *error = "cannot start a probe of " + ports[i] + ": " + std::strerror(errno);
            // The probes already started are stopped with the deadline at once.
            jobs.resize(i);
            WaitForJobs(&jobs, 0);
            return false;
        }
    }
    WaitForJobs(&jobs, deadlineMs);
    outcomes->clear();
    for (const ScanJob& job : jobs) outcomes->push_back(OutcomeOfProbe(job.record, job.got, job.timedOut));
    return true;
}

// The children are forks of this process: nothing to run on its own.
bool RunInternal(int /*argc*/, char** /*argv*/, int* /*exitCode*/) { return false; }

}  // namespace os
}  // namespace qxcli
