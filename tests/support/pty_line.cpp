/*
 * Opens and drives a terminal line from the host's side. OpenHost() gives a raw, non-blocking
 * descriptor that the caller has to close, SetHostRate() changes its speed in place, and
 * PtyExchange() writes a command and gathers the reply under one deadline for the whole exchange.
 */
#include "pty_line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace qxtest {

int OpenHost(const std::string& path, speed_t rate) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios t;
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&t);
    // cfmakeraw leaves these two alone: CLOCAL ignores the modem lines, CREAD lets input in.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, rate);
    cfsetospeed(&t, rate);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SetHostRate(int fd, speed_t rate) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    cfsetispeed(&t, rate);
    cfsetospeed(&t, rate);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string PtyExchange(int fd, const std::string& sent, const std::string& ending, int limitMs) {
    using Clock = std::chrono::steady_clock;
    if (write(fd, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return "write failed";
    std::string got;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    // The ending is compared with the tail of all that came, so it may arrive split over two
    // reads; an empty ending is met at once and nothing is read.
    while (got.size() < ending.size() || got.compare(got.size() - ending.size(), ending.size(), ending) != 0) {
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    return got;
}

}  // namespace qxtest
