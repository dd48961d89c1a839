// `qxserial tap` and the recorder's timing pass on Windows: both need the
// port's bytes at first hand. A tap needs a pair of virtual ports that
// Windows does not come with, so the command says so; the recorder keeps
// the exact answers and leaves the timing out.
#include <string>
#include <vector>

#include "cli.h"
#include "record.h"

namespace qxcli {

int RunTap(const Invocation& inv) {
    return ReportUsage(inv,
                       "tap is not available on Windows: it needs a virtual port pair (such as com0com) in front "
                       "of the camera's port, which this program cannot make. Run the tap on Linux");
}

namespace os {

bool TimeExchanges(const std::string& /*path*/, int /*rate*/, const std::vector<std::string>& /*commands*/,
                   int /*waitMs*/, std::vector<TimedExchange>* /*out*/, std::string* error) {
    *error = "bytes are timed on Linux only";
    return false;
}

}  // namespace os

}  // namespace qxcli
