// The network transports' socket calls on POSIX: non-blocking TCP sockets
// timed with poll, and the lookup and the one-address connection that the
// shared Connect (net_lookup.cpp) is built on.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "../net_socket.h"
#include "qxplatform/platform.h"
#include "qxport_transport.h"

namespace qxport {
namespace net {

namespace {

const int kKeepIdleS = 10;  // first keep-alive probe after this much silence
const int kKeepIntervalS = 5;
const int kKeepCount = 3;  // a dead peer is noticed about 25 s after the line fell silent

// A failed connection attempt in the numbering of net_socket.h.
long ConnectError(int err) {
    if (err == ECONNREFUSED) return kErrRefused;
    if (err == ETIMEDOUT) return kErrTimedOut;
    return err;
}

// Errors of an established connection all mean the same to a caller: the
// line is gone.
long BrokenConnection(int err) {
    switch (err) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENOTCONN:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return kErrIo;
    default:
        return err;
    }
}

// Polls fd for events until waitNs has passed; EINTR is retried with the
// time that is left. Returns poll's count (0 on time-out) or -1 with errno.
int PollFor(int fd, short events, long long waitNs, short* revents) {
    const long long deadline = qx::GetTimeNs() + (waitNs > 0 ? waitNs : 0);
    for (;;) {
        long long left = deadline - qx::GetTimeNs();
        if (left < 0) left = 0;
        struct timespec ts = {static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
        struct pollfd pfd = {fd, events, 0};
        int rc = ppoll(&pfd, 1, waitNs < 0 ? nullptr : &ts, nullptr);
        if (rc < 0 && errno == EINTR) continue;
        *revents = pfd.revents;
        return rc;
    }
}

void TuneConnection(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

}  // namespace

// Sockets need no start on POSIX.
bool StartSockets() { return true; }

// The shared code's Address is the system's addrinfo.
long LookUp(const char* host, unsigned port, bool numericHost, const Address** first) {
    *first = nullptr;
    char service[16];
    std::snprintf(service, sizeof service, "%u", port);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Names are looked up only for the families this host has addresses of.
    hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : AI_ADDRCONFIG);
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc == EAI_MEMORY) return kErrNoMemory;
    if (rc != 0) return kErrNoDevice;
    *first = reinterpret_cast<const Address*>(list);
    return 0;
}

const Address* NextAddress(const Address* address) {
    return reinterpret_cast<const Address*>(reinterpret_cast<const struct addrinfo*>(address)->ai_next);
}

void FreeAddresses(const Address* first) {
    if (first != nullptr) freeaddrinfo(const_cast<struct addrinfo*>(reinterpret_cast<const struct addrinfo*>(first)));
}

long ConnectAddress(const Address* address, long long waitNs, Socket* out) {
    const struct addrinfo* ai = reinterpret_cast<const struct addrinfo*>(address);
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return errno == ENOMEM || errno == ENOBUFS ? kErrNoMemory : errno;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS && errno != EINTR) {
        int err = errno;
        close(fd);
        return ConnectError(err);
    }
    short revents = 0;
    int rc = waitNs > 0 ? PollFor(fd, POLLOUT, waitNs, &revents) : 0;
    if (rc <= 0) {
        int err = rc == 0 ? ETIMEDOUT : errno;
        close(fd);
        return ConnectError(err);
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
        close(fd);
        return ConnectError(soError);
    }
    TuneConnection(fd);
    *out = fd;
    return 0;
}

long SendAll(Socket s, const void* data, size_t len, long long waitNs, size_t* sent) {
    const int fd = static_cast<int>(s);
    const char* p = static_cast<const char*>(data);
    const long long deadline = qx::GetTimeNs() + (waitNs > 0 ? waitNs : 0);
    size_t done = 0;
    long rc = 0;
    while (done < len) {
        ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            rc = BrokenConnection(errno);
            break;
        }
        // The peer takes no more for now: wait for room, up to the deadline.
        const long long left = deadline - qx::GetTimeNs();
        short revents = 0;
        const int ready = left > 0 ? PollFor(fd, POLLOUT, left, &revents) : 0;
        if (ready < 0) {
            rc = errno;
            break;
        }
        if (ready == 0) {
            rc = kErrTimedOut;
            break;
        }
        if ((revents & (POLLERR | POLLHUP)) != 0 && (revents & POLLOUT) == 0) {
            rc = kErrIo;
            break;
        }
    }
    if (sent != nullptr) *sent = done;
    return rc;
}

long WaitReadable(Socket s, long long waitNs, bool* ready) {
    short revents = 0;
    int rc = PollFor(static_cast<int>(s), POLLIN, waitNs, &revents);
    if (rc < 0) return errno;
    // An error or hang-up is "ready": the receive that follows reports it.
    *ready = rc > 0;
    return 0;
}

long Receive(Socket s, void* buf, size_t cap, size_t* got) {
    *got = 0;
    for (;;) {
        ssize_t n = recv(static_cast<int>(s), buf, cap, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        if (n == 0) return kErrIo;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return BrokenConnection(errno);
    }
}

void CloseSocket(Socket s) {
    if (s != kNoSocket) close(static_cast<int>(s));
}

void ShutdownSocket(Socket s) {
    if (s != kNoSocket) shutdown(static_cast<int>(s), SHUT_RDWR);
}

}  // namespace net
}  // namespace qxport
