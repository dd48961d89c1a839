// A server that says why it turns a client away and closes before the
// client's first bytes have gone out: the client's sends then find the
// connection reset, while the reason still waits unread in it. The test
// holds this program's first send of a connection until the server has
// closed (send is replaced in this program, and only here), so the order
// is certain rather than left to the machine's timing.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "QxSerial.h"
#include "QxSerialCtrl.h"
#include "net_hostile.h"
#include "qxport_transport.h"

namespace {

using qxtest::Hostile;
using qxtest::HostileServer;

// The thread whose next send is held, and the server it waits for.
std::atomic<bool> g_hold{false};
std::thread::id g_holdThread;
const HostileServer* g_server = nullptr;

void WaitUntil(bool (*done)(int), int fd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(fd) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    using SendFn = ssize_t (*)(int, const void*, size_t, int);
    static const SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    const bool held = std::this_thread::get_id() == g_holdThread && g_hold.exchange(false);
    if (!held) return real(fd, buf, len, flags);
    // The server has said its reason and closed; this send draws its reset,
    // which has come back before the send returns.
    WaitUntil([](int) { return g_server->TurnedAway() > 0; }, fd);
    const ssize_t n = real(fd, buf, len, flags);
    WaitUntil(
        [](int s) {
            struct pollfd p = {s, POLLIN, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
        },
        fd);
    return n;
}

namespace {

void HoldNextSend(const HostileServer& server) {
    g_server = &server;
    g_holdThread = std::this_thread::get_id();
    g_hold = true;
}

// The reason is told, by the probe and by an open, from the one connection
// that carried it; busy stays busy (and is tried again, as always).
TEST(NetEarlyClose, TheReasonSaidBeforeTheClientsFirstBytesIsTold) {
    const struct {
        Hostile behaviour;
        QX_SERIAL_STATUS probe;
        int32_t enStatus;
        long open;
        bool oneConnection;
    } rows[] = {
        {Hostile::kNoDevice, static_cast<QX_SERIAL_STATUS>(qxport::kErrServerNoDevice), CQxSerial::EPortAvailable,
         qxport::kErrServerNoDevice, true},
        {Hostile::kBusy, QX_SERIAL_E_NO_RESOURCE, CQxSerial::EPortInUse, qxport::kErrBusy, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(qxtest::HostileName(row.behaviour));
        {
            SCOPED_TRACE("probe");
            HostileServer server(true, row.behaviour);
            HoldNextSend(server);
            QX_SERIAL_DEVICE_INFO info;
            std::memset(&info, 0x55, sizeof info);
            EXPECT_EQ(QX_SERIAL_EnumDevice(server.Name().c_str(), 115200, &info), row.probe);
            EXPECT_EQ(info.enStatus, row.enStatus);
            EXPECT_FALSE(g_hold) << "the connection made no send";
            if (row.oneConnection) {
                EXPECT_EQ(server.Accepts(), 1);
            }
        }
        {
            SCOPED_TRACE("open");
            HostileServer server(true, row.behaviour);
            HoldNextSend(server);
            CQxSerial port;
            EXPECT_EQ(port.Open(server.Name().c_str()), row.open);
            EXPECT_FALSE(g_hold) << "the connection made no send";
            if (row.oneConnection) {
                EXPECT_EQ(server.Accepts(), 1);
            }
        }
    }
    g_hold = false;
}

}  // namespace
