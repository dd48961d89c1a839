// `qxserial tap` (Linux): a pseudo-terminal in front of a local serial port.
// The application opens the pty instead of the port; every byte is passed
// on both ways, the port follows the rate the application sets on the pty,
// and every exchange is logged with its timing to a transcript that
// qxserial-sim --transcript replays.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "line.h"
#include "record.h"

namespace qxcli {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes kept for an application that does not read its pty.
constexpr size_t kMaxQueued = 1 << 16;

// The pty pair: the master is the tap's end; the slave is held open too, so
// that the master sees no hang-up while the application closes and opens
// the pty again (a probe, then an open).
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

bool OpenPty(int rate, Pty* pty, std::string* error) {
    pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char path[128];
    if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0 ||
        ptsname_r(pty->master, path, sizeof path) != 0) {
        *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    pty->path = path;
    // Raw before anyone can see its path: a fresh pty echoes and translates line ends.
    pty->slave = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty->slave < 0 || !os::SetRawLine(pty->slave, rate)) {
        *error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A symlink at link to the pty; an old symlink there is replaced, anything
// else is left alone.
bool MakeLink(const std::string& link, const std::string& target, std::string* error) {
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = "--link " + link + " exists and is no symlink: it is left as it is";
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        *error = "cannot make the link " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes what it can of *queue to fd; false when fd is gone.
bool Flush(int fd, std::string* queue) {
    while (!queue->empty()) {
        const ssize_t n = write(fd, queue->data(), queue->size());
        if (n > 0) {
            queue->erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && errno == EAGAIN;
        }
    }
    return true;
}

}  // namespace

int RunTap(const Invocation& inv) {
    const Options& o = inv.options;
    if (inv.args.size() != 1) return ReportUsage(inv, "tap takes one PORT");
    if (o.output.empty()) return ReportUsage(inv, "tap needs -o FILE, the transcript to write");
    const std::string& port = inv.args[0];
    if (port.empty() || port[0] != '/')
        return ReportUsage(inv, "tap goes in front of a local serial port (a /dev path), not " + port);
    if (o.baud == kBaudAuto)
        return ReportUsage(inv,
                           "tap follows the rate the application sets; --baud gives the rate until then, not auto");
    JsonObject members = PortMembers(inv, port);
    members.Str("file", o.output);

    std::string error;
    const int fd = os::OpenRawPort(port, o.baud, &error);
    if (fd < 0) return ReportPlainFailure(inv, members, error);
    Pty pty;
    if (!OpenPty(o.baud, &pty, &error)) {
        os::CloseRawPort(fd);
        return ReportPlainFailure(inv, members, error);
    }
    members.Str("pty", pty.path);
    if (!o.link.empty()) {
        if (!MakeLink(o.link, pty.path, &error)) {
            os::CloseRawPort(fd);
            return ReportPlainFailure(inv, members, error);
        }
        members.Str("link", o.link);
    }

    // Ctrl-C, SIGTERM and a hang-up of the terminal end the tap through a
    // descriptor, so the loop below has one place to wait.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    const int sigfd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    if (o.json) {
        JsonObject ready;
        ready.Str("command", "tap").Str("event", "ready").Str("pty", pty.path).Str("port", port);
        std::printf("%s\n", ready.Render().c_str());
    } else {
        std::printf("%s\n", pty.path.c_str());
        std::printf("Forwarding %s%s to %s at %d bit/s (the rate follows the application's), logging to %s.\n",
                    pty.path.c_str(), o.link.empty() ? "" : (" (" + o.link + ")").c_str(), port.c_str(), o.baud,
                    o.output.c_str());
        std::printf("Open that path in the application; Ctrl-C ends the tap and writes the transcript.\n");
    }
    std::fflush(stdout);

    const Clock::time_point start = Clock::now();
    auto now = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    TapLog log(o.baud);
    log.SetRate(o.baud);
    int rate = o.baud;
    std::string toHost, toCamera, ended;
    // The transcript stops growing at the reader's limit; the line is
    // passed on all the same, and the user told at once.
    bool cutTold = false;
    auto tellCut = [&] {
        if (cutTold || !log.Cut()) return;
        cutTold = true;
        std::fprintf(stderr,
                     "qxserial tap: the transcript has reached %zu bytes, the most qxserial-sim --transcript reads: "
                     "from %s s on the line is passed on but not logged\n",
                     log.MaxBytes(), FixedText(log.Transcript().cutShort.atMs / 1000, 3).c_str());
        std::fflush(stderr);
    };
    while (ended.empty()) {
        struct pollfd fds[3] = {{sigfd, POLLIN, 0}, {pty.master, POLLIN, 0}, {fd, POLLIN, 0}};
        if (!toHost.empty()) fds[1].events |= POLLOUT;
        if (!toCamera.empty()) fds[2].events |= POLLOUT;
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            ended = std::string("poll failed: ") + std::strerror(errno);
            break;
        }
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            if (read(sigfd, &info, sizeof info) > 0) ended = std::string("stopped by ") + strsignal(info.ssi_signo);
        }
        char buf[4096];
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(pty.master, buf, sizeof buf);
            if (n > 0) {
                // The application set its line: the port follows.
                const long asked = os::LineRate(pty.master);
                if (asked > 0 && asked != rate && os::SetLineRate(fd, static_cast<int>(asked))) {
                    rate = static_cast<int>(asked);
                    log.SetRate(rate);
                }
                toCamera.append(buf, static_cast<size_t>(n));
                if (!Flush(fd, &toCamera)) ended = "the port went away";
                // Each command is logged when the port has taken it.
                log.FromHost(std::string(buf, static_cast<size_t>(n)), now());
                tellCut();
            }
        }
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                log.FromCamera(std::string(buf, static_cast<size_t>(n)), now());
                tellCut();
                if (toHost.size() + static_cast<size_t>(n) <= kMaxQueued) toHost.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended = "the port closed";
            }
        }
        if ((fds[2].revents & POLLOUT) && !Flush(fd, &toCamera)) ended = "the port went away";
        if (!toHost.empty()) Flush(pty.master, &toHost);
    }
    os::CloseRawPort(fd);
    if (!o.link.empty()) unlink(o.link.c_str());

    const qxsim::Transcript& t = log.Transcript();
    members.Str("ended", ended).Int("exchanges", static_cast<long long>(t.exchanges.size()));
    if (!WriteFileWhole(o.output, qxsim::WriteTranscript(t), &error)) return ReportPlainFailure(inv, members, error);
    std::vector<std::string> notes;
    if (log.UnsentBytes() > 0)
        notes.push_back(std::to_string(log.UnsentBytes()) + " bytes the application wrote last end in no CR: left out");
    if (log.StrayBytes() > 0)
        notes.push_back(std::to_string(log.StrayBytes()) + " bytes came from the camera before any command: left out");
    if (t.cut) {
        const qxsim::TranscriptCut& c = t.cutShort;
        const std::string cut =
            "the transcript stops at " + FixedText(c.atMs / 1000, 3) + " s, at the " + std::to_string(log.MaxBytes()) +
            " bytes qxserial-sim --transcript reads: " + std::to_string(c.commands) + " commands and " +
            std::to_string(c.bytes) + " camera bytes after that are left out (the file's \"cut\" says so too)";
        notes.push_back(cut);
        std::fprintf(stderr, "qxserial tap: %s\n", cut.c_str());
        JsonObject cutJson;
        cutJson.Str("at_ms", FixedText(c.atMs, 3))
            .Int("commands", static_cast<long long>(c.commands))
            .Int("bytes", static_cast<long long>(c.bytes));
        members.Obj("cut", cutJson);
    }
    members.StrArr("notes", notes);
    if (!o.json) {
        std::printf("Tap ended (%s): %zu exchanges written to %s.\n", ended.c_str(), t.exchanges.size(),
                    o.output.c_str());
        for (const std::string& n : notes) std::printf("Note: %s\n", n.c_str());
    }
    return ReportSuccess(inv, members);
}

}  // namespace qxcli
