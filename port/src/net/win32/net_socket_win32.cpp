// The network transports' socket calls on Windows: non-blocking Winsock
// sockets timed with select, and the lookup and the one-address connection
// that the shared Connect (net_lookup.cpp) is built on.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would bring the old winsock.h.
#include <mstcpip.h>
#include <windows.h>

#include <cstdio>

#include "../net_socket.h"
#include "qxplatform/platform.h"
#include "qxport_transport.h"

#ifndef AI_NUMERICSERV
#define AI_NUMERICSERV 0x00000008
#endif

namespace qxport {
namespace net {

namespace {

const ULONG kKeepIdleMs = 10000;  // first keep-alive probe after this much silence
const ULONG kKeepIntervalMs = 5000;

// A failed connection attempt in the numbering of net_socket.h.
long ConnectError(int err) {
    if (err == WSAECONNREFUSED) return kErrRefused;
    if (err == WSAETIMEDOUT) return kErrTimedOut;
    return err;
}

// Errors of an established connection all mean the same to a caller: the
// line is gone.
long BrokenConnection(int err) {
    switch (err) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
        return kErrIo;
    default:
        return err;
    }
}

// Waits until the socket is readable (or writable) or waitNs has passed
// (waitNs < 0: no limit). Returns select's count, or SOCKET_ERROR.
int SelectFor(SOCKET s, bool write, long long waitNs, bool* failed) {
    fd_set set, errors;
    FD_ZERO(&set);
    FD_ZERO(&errors);
    FD_SET(s, &set);
    FD_SET(s, &errors);
    struct timeval tv;
    if (waitNs >= 0) {
        const long long us = (waitNs + 999) / 1000;
        tv.tv_sec = static_cast<long>(us / 1000000);
        tv.tv_usec = static_cast<long>(us % 1000000);
    }
    int rc = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, waitNs >= 0 ? &tv : nullptr);
    if (failed != nullptr) *failed = rc > 0 && FD_ISSET(s, &errors);
    return rc;
}

void TuneConnection(SOCKET s) {
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    struct tcp_keepalive ka = {1, kKeepIdleMs, kKeepIntervalMs};
    DWORD returned = 0;
    // Wine and old systems may not take it; keep-alive then runs at the
    // system's pace.
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

// Winsock is started once for the process and left running until it ends.
bool StartSockets() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// The shared code's Address is the system's addrinfo.
long LookUp(const char* host, unsigned port, bool numericHost, const Address** first) {
    *first = nullptr;
    char service[16];
    std::snprintf(service, sizeof service, "%u", port);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : 0);
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc == WSA_NOT_ENOUGH_MEMORY || rc == EAI_MEMORY) return kErrNoMemory;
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
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) return WSAGetLastError() == WSAENOBUFS ? kErrNoMemory : WSAGetLastError();
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        int err = WSAGetLastError();
        closesocket(s);
        return err;
    }
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
        int err = WSAGetLastError();
        closesocket(s);
        return ConnectError(err);
    }
    bool failed = false;
    int rc = waitNs > 0 ? SelectFor(s, true, waitNs, &failed) : 0;
    if (rc <= 0) {
        int err = rc == 0 ? WSAETIMEDOUT : WSAGetLastError();
        closesocket(s);
        return ConnectError(err);
    }
    int soError = 0;
    int len = sizeof soError;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) soError = WSAGetLastError();
    // A failed non-blocking connect shows in select's error set; when
    // SO_ERROR does not say why, it is taken as refused.
    if (soError == 0 && failed) soError = WSAECONNREFUSED;
    if (soError != 0) {
        closesocket(s);
        return ConnectError(soError);
    }
    TuneConnection(s);
    *out = static_cast<Socket>(s);
    return 0;
}

long SendAll(Socket sock, const void* data, size_t len, long long waitNs, size_t* sent) {
    const SOCKET s = static_cast<SOCKET>(sock);
    const char* p = static_cast<const char*>(data);
    const long long deadline = qx::GetTimeNs() + (waitNs > 0 ? waitNs : 0);
    size_t done = 0;
    long rc = 0;
    while (done < len) {
        const size_t rest = len - done;
        const int chunk = rest > 0x10000 ? 0x10000 : static_cast<int>(rest);
        int n = send(s, p + done, chunk, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int err = WSAGetLastError();
        if (n == SOCKET_ERROR && err != WSAEWOULDBLOCK) {
            rc = BrokenConnection(err);
            break;
        }
        // The peer takes no more for now: wait for room, up to the deadline.
        const long long leftNs = deadline - qx::GetTimeNs();
        bool failed = false;
        const int ready = leftNs > 0 ? SelectFor(s, true, leftNs, &failed) : 0;
        if (ready == SOCKET_ERROR) {
            rc = WSAGetLastError();
            break;
        }
        if (ready == 0) {
            rc = kErrTimedOut;
            break;
        }
        if (failed) {
            rc = kErrIo;
            break;
        }
    }
    if (sent != nullptr) *sent = done;
    return rc;
}

long WaitReadable(Socket sock, long long waitNs, bool* ready) {
    bool failed = false;
    int rc = SelectFor(static_cast<SOCKET>(sock), false, waitNs > 0 ? waitNs : 0, &failed);
    if (rc == SOCKET_ERROR) return WSAGetLastError();
    // An error is "ready": the receive that follows reports it.
    *ready = rc > 0;
    return 0;
}

long Receive(Socket sock, void* buf, size_t cap, size_t* got) {
    *got = 0;
    const int want = cap > 0x10000 ? 0x10000 : static_cast<int>(cap);
    int n = recv(static_cast<SOCKET>(sock), static_cast<char*>(buf), want, 0);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return 0;
    }
    if (n == 0) return kErrIo;
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return 0;
    return BrokenConnection(err);
}

void CloseSocket(Socket s) {
    if (s != kNoSocket) closesocket(static_cast<SOCKET>(s));
}

void ShutdownSocket(Socket s) {
    if (s != kNoSocket) shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

}  // namespace net
}  // namespace qxport
