// Successive listings of a device folder, compared (see port_poll_watch.h).
#include "port_poll_watch.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <new>

namespace qxfind {

namespace {

// Decides by name alone: "ttyS0" and "rfcomm0" pass, "tty", "tty1" and a bare "rfcomm" do not. One
// non-digit after "tty" is enough.
bool SerialName(const std::string& name) {
    if (name.compare(0, 6, "rfcomm") == 0) return name.size() > 6;
    if (name.compare(0, 3, "tty") != 0 || name.size() == 3) return false;
    return !std::all_of(name.begin() + 3, name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Numbers the events from 1 through the caller's counter, which runs on across removes, adds and
// rounds. A false from Deliver drops the remaining names.
void Report(PortAction action, const std::vector<std::string>& names, uint64_t* seqnum, WatchContext& context) {
    for (const std::string& name : names) {
        PortEvent event;
        event.action = action;
        event.devName = name;
        event.seqnum = ++*seqnum;
        if (!context.Deliver(event)) return;
    }
}

}  // namespace

std::vector<std::string> ListSerialDeviceNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened looks the same as an empty one, so the watch would report
    // every name it held as removed.
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!SerialName(name)) continue;
        struct stat st;
        // stat follows links, so a link to a character device counts, while a dangling one is
        // skipped.
        if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISCHR(st.st_mode)) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int PortPollWatch::Start(PortEventCallback callback, const PortPollOptions& options) {
    if (options.intervalMs < 1) return EINVAL;
    std::function<std::vector<std::string>()> list = options.list;
    try {
        // The folder name is captured by value because the thread outlives the caller's options.
        if (!list) list = [dir = options.devDir] { return ListSerialDeviceNames(dir); };
        // This first call runs on the caller's thread, before the watch's thread starts.
        std::vector<std::string> first = list();
        const int interval = options.intervalMs;
        return m_thread.Start(std::move(callback), [list, interval, first](WatchContext& context) {
            std::vector<std::string> before = first;
            uint64_t seqnum = 0;
            struct pollfd wake = {context.WakeFd(), POLLIN, 0};
            PortEvent lost;
            lost.action = PortAction::kLost;
            while (!context.Stopping()) {
                // A timeout (0) leads to the next listing; a readable wake descriptor ends the
                // watch.
                const int r = poll(&wake, 1, interval);
                if (r > 0) return;
                if (r < 0) {
                    if (errno == EINTR) continue;
                    lost.error = errno;
                    context.Deliver(lost);
                    return;
                }
                std::vector<std::string> gone, came;
                try {
                    std::vector<std::string> now = list();
                    // set_difference needs both lists sorted alike. From {ttyS0, ttyUSB0} to
                    // {ttyS0, ttyUSB1}, gone is ttyUSB0 and came is ttyUSB1.
                    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(gone));
                    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(came));
                    // Replaced only after both comparisons succeed, so running out of memory
                    // earlier leaves the old baseline whole.
                    before = std::move(now);
                } catch (const std::bad_alloc&) {
                    // This round is skipped; the next listing is compared
                    // with the last one made.
                    continue;
                }
                Report(PortAction::kRemove, gone, &seqnum, context);
                Report(PortAction::kAdd, came, &seqnum, context);
            }
        });
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace qxfind
