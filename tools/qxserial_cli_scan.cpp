// `qxserial scan`: every port probed at every usual rate, all ports at once.
// The library probes one port at a time per process (its probe lock), so
// each port gets a child process of its own; each child tells its result
// through a pipe in one write, and the parent stops any child that is still
// probing at the deadline.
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

#include "qxserial_cli.h"

namespace qxcli {

namespace {

// A probe that runs longer than this is stopped: five rates of a port that
// does not answer take about 35 s.
constexpr int kScanDeadlineMs = 60000;

// What a child writes, in one write() below PIPE_BUF bytes.
struct ScanRecord {
    QX_SERIAL_STATUS status;
    int32_t baud;
    QX_SERIAL_DEVICE_INFO info;
};
static_assert(sizeof(ScanRecord) < 4096, "a record is written in one piece");

// The parent's view of one child. fd is -1 before the start and again once the pipe is closed,
// which is how the wait loop knows to leave the job out. got counts the bytes of record received
// so far.
struct ScanJob {
    std::string port;
    pid_t pid = -1;
    int fd = -1;
    // Means that reading has ended, not that a result came: a child that dies early sets it too,
    // with got short of a full record.
    bool done = false;
    bool timedOut = false;
    ScanRecord record{};
    size_t got = 0;
};

[[noreturn]] void ScanChild(const std::string& port, int fd) {
    ScanRecord record{};
    int used = 0;
    record.status = ProbeCamera(port, kBaudAuto, &record.info, &used);
    record.baud = used;
    ssize_t n;
    do {
        n = write(fd, &record, sizeof record);
    } while (n < 0 && errno == EINTR);
    // Ends the child without exit handlers or stdio flushing, which belong to the parent whose
    // state was copied by fork.
    _exit(0);
}

// On success the parent holds only the read end and the child's pid; on failure both ends are
// closed and the job keeps its initial pid and fd.
bool StartJob(ScanJob* job) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Text still buffered at the fork would be copied into the child and could be printed twice.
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
    // The parent must give up its write end, or read would never report end of file when a child
    // dies without writing. It also keeps children started later from inheriting it.
    close(fds[1]);
    job->pid = pid;
    job->fd = fds[0];
    return true;
}

// Reads what arrived for job; done once the pipe is closed.
void ReadJob(ScanJob* job) {
    // Continues behind the bytes already stored, so a record that arrives in parts is put together
    // over several calls.
    char* into = reinterpret_cast<char*>(&job->record) + job->got;
    ssize_t n;
    do {
        n = read(job->fd, into, sizeof job->record - job->got);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        job->got += static_cast<size_t>(n);
        // Keeps the pipe open while the record is incomplete. A full record, end of file or a read
        // error falls through and ends the job.
        if (job->got < sizeof job->record) return;
    }
    close(job->fd);
    job->fd = -1;
    job->done = true;
}

// Each round polls the pipes still open, with the time left as the timeout, until none remain or
// the deadline passes. All jobs share one deadline, since they run side by side. With no jobs it
// returns at once.
void WaitForJobs(std::vector<ScanJob>* jobs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScanDeadlineMs);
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
        // A hang-up is reported in revents even though only POLLIN was asked for, so a child that
        // dies silently is noticed. After a timeout or an interrupted poll the fields are still
        // zero, and the next round works out the time left again.
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0) ReadJob(owners[i]);
    }
    for (ScanJob& job : *jobs) {
        // A pid of -1 would make waitpid wait for any child at all. The others are collected here,
        // killed ones included, so that none stays behind as a zombie.
        if (job.pid <= 0) continue;
        while (waitpid(job.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

// Probes the ports named on the command line, or else those found on the machine without an error.
// One camera is enough for success; ports that failed are then only listed.
int RunScan(const Invocation& inv) {
    std::vector<ScanJob> jobs;
    if (inv.args.empty()) {
        for (const PortEntry& p : FindPorts(DefaultPortSources())) {
            if (p.error != 0) continue;
            ScanJob job;
            job.port = p.path;
            jobs.push_back(job);
        }
    } else {
        for (const std::string& port : inv.args) {
            ScanJob job;
            job.port = port;
            jobs.push_back(job);
        }
    }
    JsonObject members;
    members.IntArr("rates", std::vector<long long>(std::begin(kSearchRates), std::end(kSearchRates)));
    if (!inv.options.json) {
        std::printf("Probing %zu port(s) at %s bit/s...\n", jobs.size(), SearchRatesText().c_str());
        std::fflush(stdout);
    }
    for (ScanJob& job : jobs) {
        if (!StartJob(&job))
            return ReportPlainFailure(inv, members, "cannot start a probe of " + job.port + ": " + strerror(errno));
    }
    WaitForJobs(&jobs);

    std::vector<JsonObject> cameras, ports;
    for (ScanJob& job : jobs) {
        JsonObject port;
        port.Str("port", job.port);
        // Both tests are needed, because done is also set when a child ended before its record was
        // complete; record may be read only when this holds.
        const bool answered = job.done && job.got == sizeof job.record;
        const bool found = answered && job.record.status == QX_SERIAL_OK;
        port.Bool("found", found);
        std::string line;
        if (found) {
            const QX_SERIAL_DEVICE_INFO& info = job.record.info;
            JsonObject camera;
            camera.Str("port", job.port).Int("baud", job.record.baud).Obj("device", DeviceJson(info));
            cameras.push_back(camera);
            port.Int("baud", job.record.baud);
            line = std::to_string(job.record.baud) + " bit/s  " + info.DeviceModelName + "  serial " +
                   info.DeviceSerialNumber;
        } else if (answered) {
            const StatusText text = DescribeStatusOn(job.record.status, job.port);
            port.Null("baud").Obj("error", StatusJson(text, job.record.status));
            // The port opened and stayed silent at the rates tried, the ordinary case of a port
            // with no camera, so it gets a plain sentence in place of a status name.
            if (job.record.info.enStatus == 0 && job.record.status == QX_SERIAL_E_NO_RESPONSE)
                line = "no camera answered at any rate";
            else
                line = "no camera: " + text.name + " (" + text.hex + ")";
        } else {
            const std::string why =
                job.timedOut ? "still probing after " + std::to_string(kScanDeadlineMs / 1000) + " s; stopped"
                             : "the probe ended without a result";
            port.Null("baud").Str("note", why);
            line = why;
        }
        ports.push_back(port);
        if (!inv.options.json) std::printf("%-24s %s\n", job.port.c_str(), line.c_str());
    }
    members.Arr("cameras", cameras).Arr("ports", ports);
    if (!inv.options.json) std::printf("%zu camera(s) found.\n", cameras.size());
    // Also reached when there were no ports to probe. With --json the members, ports included,
    // still go out along with the error.
    if (cameras.empty()) {
        if (inv.options.json) return ReportPlainFailure(inv, members, "no camera found");
        std::fflush(stdout);
        std::fprintf(stderr,
                     "qxserial scan: no camera found. Check the cables and the power; 'qxserial list' shows the ports "
                     "of this machine.\n");
        return kExitFailure;
    }
    return ReportSuccess(inv, members);
}

}  // namespace qxcli
