// The tool's own byte-level work on a local serial port (POSIX): opening it
// raw, and exchanges whose every read is timed, for the recorder's timing
// pass. The library's port is closed by then; this opens the device again,
// as exclusively as the library does.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "line.h"
#include "read_rule.h"
#include "record.h"

namespace qxcli {
namespace os {

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The ports put into low-latency mode, with the flags to put back.
struct LowLatency {
    int fd;
    int flags;
};
std::vector<LowLatency> g_lowLatency;

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 2000) <= 0 && errno != EINTR) return false;
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int OpenRawPort(const std::string& path, int rate, std::string* error) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = path + " is busy: another program has it open";
        close(fd);
        return -1;
    }
    if (!SetRawLine(fd, rate)) {
        *error = path + " is no serial port (" + std::strerror(errno) + ")";
        close(fd);
        return -1;
    }
    // Answers ENOTTY on a pseudo-terminal: nothing to do there.
    struct serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
        const int old = serial.flags;
        serial.flags |= ASYNC_LOW_LATENCY;
        if (ioctl(fd, TIOCSSERIAL, &serial) == 0) g_lowLatency.push_back(LowLatency{fd, old});
    }
    return fd;
}

void CloseRawPort(int fd) {
    if (fd < 0) return;
    for (size_t i = 0; i < g_lowLatency.size(); ++i) {
        if (g_lowLatency[i].fd != fd) continue;
        struct serial_struct serial;
        if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
            serial.flags = g_lowLatency[i].flags;
            ioctl(fd, TIOCSSERIAL, &serial);
        }
        g_lowLatency.erase(g_lowLatency.begin() + static_cast<long>(i));
        break;
    }
    close(fd);
}

bool TimeExchanges(const std::string& path, int rate, const std::vector<std::string>& commands, int waitMs,
                   std::vector<TimedExchange>* out, std::string* error) {
    if (path.empty() || path[0] != '/') {
        *error = "bytes can be timed on a local serial port (a /dev path) only";
        return false;
    }
    const int fd = OpenRawPort(path, rate, error);
    if (fd < 0) return false;
    bool ok = true;
    for (const std::string& command : commands) {
        DropInput(fd);
        TimedExchange e;
        e.command = command;
        if (!WriteAll(fd, command)) {
            *error = "cannot write to " + path + ": " + std::strerror(errno);
            out->push_back(e);  // tried, and not answered
            ok = false;
            break;
        }
        // Times count from the moment the port took the command's last byte.
        const Clock::time_point t0 = Clock::now();
        // Where the answer ends is told by the port's own rule.
        qxport::AnswerWatch watch;
        watch.Begin(command.data(), command.size());
        bool gone = false;
        size_t taken = 0;
        while (!e.complete && !gone && !e.cut) {
            const int left = waitMs - static_cast<int>(MsSince(t0));
            if (left <= 0) break;
            struct pollfd p = {fd, POLLIN, 0};
            const int ready = poll(&p, 1, left);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                e.reads.push_back(TimedRead{MsSince(t0), std::string(buf, static_cast<size_t>(n))});
                taken += static_cast<size_t>(n);
                watch.Feed(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(n));
                e.complete = watch.Complete();
                // A camera that floods the line would fill the memory for as
                // long as the wait lasts: past what a key's answer can take,
                // the answer is given up and its reads dropped.
                e.cut = !e.complete && (taken >= kTimedAnswerBytes || e.reads.size() >= kTimedAnswerReads);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                gone = true;
            }
        }
        if (e.cut) std::vector<TimedRead>().swap(e.reads);
        out->push_back(e);
        if (gone) {
            *error = path + " went away during the timing pass";
            ok = false;
            break;
        }
    }
    CloseRawPort(fd);
    return ok;
}

}  // namespace os
}  // namespace qxcli
