// The kernel's tty device events on a netlink socket, read on a thread of
// the watch's own (see uevent_watch.h for the rules).
#include "uevent_watch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

namespace qxfind {

const char* PortActionName(PortAction action) {
    switch (action) {
    case PortAction::kAdd:
        return "add";
    case PortAction::kRemove:
        return "remove";
    case PortAction::kChange:
        return "change";
    case PortAction::kMove:
        return "move";
    case PortAction::kLost:
        return "lost";
    }
    return "?";
}

namespace {

bool ActionOf(std::string_view name, PortAction* action) {
    static const struct {
        const char* name;
        PortAction action;
    } kActions[] = {{"add", PortAction::kAdd},
                    {"remove", PortAction::kRemove},
                    {"change", PortAction::kChange},
                    {"move", PortAction::kMove}};
    for (const auto& a : kActions)
        if (name == a.name) {
            *action = a.action;
            return true;
        }
    return false;
}

bool Decimal(std::string_view text, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// A name that stays inside /dev once joined to it.
bool SafeDevName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace

UeventParse ParseUevent(const char* data, size_t size, PortEvent* event) {
    if (data == nullptr || size == 0 || size > kMaxUeventBytes) return UeventParse::kMalformed;
    // udev's monitor messages start with "libudev" and its NUL, then a
    // binary header.
    static const char kLibudev[] = "libudev";
    if (size >= sizeof kLibudev && std::memcmp(data, kLibudev, sizeof kLibudev) == 0) return UeventParse::kLibudev;
    // With the last byte a NUL every field below ends inside the message.
    if (data[size - 1] != '\0') return UeventParse::kMalformed;

    const char* p = data;
    const char* const end = data + size;
    const std::string_view header(p);
    p += header.size() + 1;
    const size_t at = header.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= header.size() || header[at + 1] != '/')
        return UeventParse::kMalformed;
    const std::string_view headerAction = header.substr(0, at);
    const std::string_view headerPath = header.substr(at + 1);

    struct Field {
        const char* key;
        std::string_view value;
        bool seen;
    } fields[] = {{"ACTION", {}, false},  {"DEVPATH", {}, false}, {"SUBSYSTEM", {}, false},
                  {"DEVNAME", {}, false}, {"SEQNUM", {}, false},  {"SYNTH_UUID", {}, false}};
    enum { kAction, kDevPath, kSubsystem, kDevName, kSeqnum, kSynthUuid };
    while (p < end) {
        const std::string_view field(p);
        p += field.size() + 1;
        const size_t eq = field.find('=');
        if (eq == std::string_view::npos || eq == 0) return UeventParse::kMalformed;
        const std::string_view key = field.substr(0, eq);
        for (Field& f : fields) {
            if (key != f.key) continue;
            if (f.seen) return UeventParse::kMalformed;
            f.seen = true;
            f.value = field.substr(eq + 1);
        }
    }

    if (fields[kAction].seen && fields[kAction].value != headerAction) return UeventParse::kMalformed;
    if (fields[kDevPath].seen && fields[kDevPath].value != headerPath) return UeventParse::kMalformed;
    uint64_t seqnum = 0;
    if (fields[kSeqnum].seen && !Decimal(fields[kSeqnum].value, &seqnum)) return UeventParse::kMalformed;
    if (fields[kDevName].seen && !fields[kDevName].value.empty() && !SafeDevName(fields[kDevName].value))
        return UeventParse::kMalformed;

    if (!fields[kSubsystem].seen || fields[kSubsystem].value != "tty") return UeventParse::kOtherSubsystem;
    if (fields[kDevName].value.empty()) return UeventParse::kNoDevName;
    PortAction action;
    if (!ActionOf(headerAction, &action)) return UeventParse::kOtherAction;

    event->action = action;
    event->devName.assign(fields[kDevName].value);
    event->devPath.assign(headerPath);
    event->seqnum = seqnum;
    event->synthUuid.assign(fields[kSynthUuid].value);
    event->error = 0;
    return UeventParse::kEvent;
}

// What a watch's thread and its stoppers share; the thread holds it too,
// so that it outlives a watch destroyed inside its own callback.
struct WatchState {
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    PortEventCallback callback;
    std::function<void(WatchContext&)> loop;
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;

    ~WatchState() {
        if (wakeFd >= 0) close(wakeFd);
    }
    void RequestStop() {
        stopping.store(true);
        const uint64_t one = 1;
        // The counter cannot overflow from a handful of stops; a full one
        // is readable anyway.
        ssize_t n;
        do {
            n = write(wakeFd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
    void WaitFinished() {
        std::unique_lock<std::mutex> lock(mutex);
        finishedChanged.wait(lock, [this] { return finished; });
    }
};

namespace {
// The state of the watch whose thread this is, if any.
thread_local WatchState* tCurrentWatch = nullptr;
}  // namespace

int WatchContext::WakeFd() const { return m_state->wakeFd; }

bool WatchContext::Stopping() const { return m_state->stopping.load(); }

bool WatchContext::Deliver(const PortEvent& event) {
    if (m_state->stopping.load()) return false;
    m_state->callback(event);
    return !m_state->stopping.load();
}

int WatchThread::Start(PortEventCallback callback, std::function<void(WatchContext&)> loop) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable()) return EALREADY;
    try {
        auto state = std::make_shared<WatchState>();
        state->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (state->wakeFd < 0) return errno;
        state->callback = std::move(callback);
        state->loop = std::move(loop);
        m_thread = std::thread([state] {
            tCurrentWatch = state.get();
            WatchContext context(state.get());
            state->loop(context);
            // The loop's own resources (its socket) go with the thread.
            state->loop = nullptr;
            tCurrentWatch = nullptr;
            std::lock_guard<std::mutex> done(state->mutex);
            state->finished = true;
            state->finishedChanged.notify_all();
        });
        m_state = std::move(state);
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

void WatchThread::Stop() {
    std::shared_ptr<WatchState> state;
    std::thread thread;
    {
        // Held only to take the thread: a stopper that waits for it does
        // so without the lock, so a Stop() from the callback never waits
        // on it.
        std::lock_guard<std::mutex> lock(m_mutex);
        state = m_state;
        thread = std::move(m_thread);
    }
    if (!state) return;
    state->RequestStop();
    const bool onOwnThread = tCurrentWatch == state.get();
    if (thread.joinable()) {
        if (onOwnThread)
            thread.detach();
        else
            thread.join();
        return;
    }
    // Another stopper took the thread: wait as it does.
    if (!onOwnThread) state->WaitFinished();
}

namespace {

// The watch's loop: poll the socket and the wake-up descriptor, read every
// message waiting, deliver the tty events.
void ReadUevents(int sock, WatchContext& context) {
    std::vector<char> buffer(kMaxUeventBytes);
    struct pollfd fds[2] = {{sock, POLLIN, 0}, {context.WakeFd(), POLLIN, 0}};
    PortEvent lost;
    lost.action = PortAction::kLost;
    for (;;) {
        if (context.Stopping()) return;
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            lost.error = errno;
            context.Deliver(lost);
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        for (;;) {
            if (context.Stopping()) return;
            struct sockaddr_nl from;
            std::memset(&from, 0, sizeof from);
            struct iovec iov = {buffer.data(), buffer.size()};
            struct msghdr msg;
            std::memset(&msg, 0, sizeof msg);
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                lost.error = errno;
                // The kernel dropped messages for want of room: say so and
                // go on reading what followed.
                if (errno == ENOBUFS) {
                    if (!context.Deliver(lost)) return;
                    continue;
                }
                context.Deliver(lost);
                return;
            }
            // Only the kernel's own messages (port 0) are taken; a message
            // larger than the buffer is cut and is not one of the kernel's.
            if ((msg.msg_flags & MSG_TRUNC) != 0 || msg.msg_namelen < sizeof from || from.nl_pid != 0) continue;
            PortEvent event;
            if (ParseUevent(buffer.data(), static_cast<size_t>(n), &event) != UeventParse::kEvent) continue;
            if (!context.Deliver(event)) return;
        }
        if ((fds[0].revents & (POLLHUP | POLLNVAL)) != 0) {
            lost.error = EPIPE;
            context.Deliver(lost);
            return;
        }
    }
}

struct Descriptor {
    int fd;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

}  // namespace

int UeventWatch::Start(PortEventCallback callback, const UeventWatchOptions& options) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return errno;
    std::shared_ptr<Descriptor> sock;
    try {
        sock = std::make_shared<Descriptor>(fd);
    } catch (const std::bad_alloc&) {
        close(fd);
        return ENOMEM;
    }
    const int size = options.receiveBufferBytes;
    if (size > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_nl addr;
    std::memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;     // the kernel picks this socket's port
    addr.nl_groups = 1;  // the kernel's own events
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return errno;
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) granted = 0;
    const int error =
        m_thread.Start(std::move(callback), [sock](WatchContext& context) { ReadUevents(sock->fd, context); });
    if (error == 0) m_receiveBuffer = granted;
    return error;
}

}  // namespace qxfind
