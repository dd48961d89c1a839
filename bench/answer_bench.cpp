// Side by side, in one run and on the same camera: this library's key read,
// key write and raw transaction against a minimal client that writes the
// command, polls, and reads until the answer's last three bytes arrive. For
// each camera and transaction it prints the median and p90 of both and the
// ratio of the medians; for the paced camera also the bytes' time on the
// wire.
//   Cameras: qxserial-sim on a pseudo-terminal answering at once; paced at
//   115200 baud; pausing 1, 5 and 20 ms after its echo; trickling one byte
//   every 10 ms; the in-process camera of a "sim:" port.
//   qxserial_answer_bench [transactions per row]   (default 300; trickle rows
//   take a tenth, at least 3)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QxSerialCtrl.h"
#include "bench_support.h"
#include "sim_program.h"
#include "sim_registry.h"

namespace {

using qxbench::EndsWith;
using qxbench::Figures;
using qxbench::LibraryTransaction;
using qxbench::Summarise;
using qxbench::Transaction;
const Transaction* const kTransactions = qxbench::Transactions();

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The minimal client on a pseudo-terminal.
class PtyClient {
public:
    ~PtyClient() {
        if (m_fd >= 0) close(m_fd);
    }
    // At 115200, the rate the library sets too (the camera checks it).
    bool Open(const std::string& path) {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) return false;
        struct termios t;
        if (tcgetattr(m_fd, &t) != 0) return false;
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        return tcsetattr(m_fd, TCSANOW, &t) == 0;
    }
    bool Transact(const Transaction& t) {
        if (write(m_fd, t.command.data(), t.command.size()) != static_cast<ssize_t>(t.command.size())) return false;
        std::string answer;
        char buf[256];
        while (!EndsWith(answer, t.ending)) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0) return false;
            answer.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

private:
    int m_fd = -1;
};

// The minimal client on the in-process camera: its host end, directly.
class CameraClient {
public:
    bool Open(const std::string& name) {
        m_camera = qxsim::GetCamera(name);
        return m_camera->AttachHost(&m_generation) && m_camera->SetHostRate(m_generation, 115200);
    }
    bool Transact(const Transaction& t) {
        if (!m_camera->Hear(m_generation, t.command.data(), t.command.size())) return false;
        std::string answer;
        char buf[256];
        while (!EndsWith(answer, t.ending)) {
            size_t n = 0;
            qxsim::TakeResult r =
                m_camera->Take(m_generation, buf, sizeof buf, &n, Clock::now() + std::chrono::seconds(5));
            if (r != qxsim::TakeResult::kBytes) return false;
            answer.append(buf, n);
        }
        return true;
    }

private:
    std::shared_ptr<qxsim::Camera> m_camera;
    unsigned m_generation = 0;
};

// Times count runs of op (after a few unmeasured ones); false when one failed.
bool Time(const std::function<bool()>& op, int count, std::vector<double>* out) {
    const int warmUp = count >= 20 ? 10 : 1;
    for (int i = -warmUp; i < count; ++i) {
        Clock::time_point t0 = Clock::now();
        if (!op()) return false;
        if (i >= 0) out->push_back(Ms(Clock::now() - t0));
    }
    return true;
}

void PrintRow(const char* camera, const Transaction& t, const Figures& lib, const Figures& client, double wireMs) {
    char wire[32] = "";
    if (wireMs > 0) std::snprintf(wire, sizeof wire, "%8.3f %6.3f", wireMs, lib.median / wireMs);
    std::printf("%-22s %-10s %9.3f %9.3f   %9.3f %9.3f   %6.2f   %s\n", camera, t.name, lib.median, lib.p90,
                client.median, client.p90, client.median > 0 ? lib.median / client.median : 0.0, wire);
}

// One camera: every transaction through the library, then through the
// minimal client. openClient opens the client once the library let go.
bool MeasureCamera(const char* label, const std::string& port, int count, int baud, bool paced,
                   const std::function<std::function<bool(const Transaction&)>()>& openClient) {
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    QX_SERIAL_HANDLE h = nullptr;
    if (QX_SERIAL_EnumDevice(port.c_str(), baud, &info) != QX_SERIAL_OK || QX_SERIAL_CreateHandle(&h) != QX_SERIAL_OK ||
        QX_SERIAL_Open(h, &info) != QX_SERIAL_OK) {
        std::fprintf(stderr, "%s: cannot open %s\n", label, port.c_str());
        if (h != nullptr) QX_SERIAL_DestroyHandle(h);
        return false;
    }
    std::vector<double> lib[3], client[3];
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
        ok = Time([&] { return LibraryTransaction(h, k); }, count, &lib[k]);
        if (!ok) std::fprintf(stderr, "%s: the library's %s failed\n", label, kTransactions[k].name);
    }
    QX_SERIAL_Close(h);
    QX_SERIAL_DestroyHandle(h);
    if (!ok) return false;

    std::function<bool(const Transaction&)> transact = openClient();
    if (!transact) {
        std::fprintf(stderr, "%s: the minimal client cannot open %s\n", label, port.c_str());
        return false;
    }
    for (int k = 0; k < 3 && ok; ++k) {
        ok = Time([&] { return transact(kTransactions[k]); }, count, &client[k]);
        if (!ok) std::fprintf(stderr, "%s: the minimal client's %s failed\n", label, kTransactions[k].name);
    }
    if (!ok) return false;
    for (int k = 0; k < 3; ++k) {
        const Transaction& t = kTransactions[k];
        double wireMs = paced ? (t.command.size() + t.answerBytes) * 10.0 * 1000.0 / baud : 0;
        PrintRow(label, t, Summarise(lib[k]), Summarise(client[k]), wireMs);
    }
    return true;
}

bool MeasurePty(const char* label, const std::vector<std::string>& args, int count, bool paced) {
    qxtest::SimProgram sim(QX_SIM_PROGRAM);
    std::string why = sim.Start(args);
    if (!why.empty()) {
        std::fprintf(stderr, "%s: %s\n", label, why.c_str());
        return false;
    }
    std::string path = sim.SlavePath();
    std::shared_ptr<PtyClient> client;
    return MeasureCamera(label, path, count, 115200, paced, [&]() -> std::function<bool(const Transaction&)> {
        client = std::make_shared<PtyClient>();
        if (!client->Open(path)) return nullptr;
        return [client](const Transaction& t) { return client->Transact(t); };
    });
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 300;
    if (count <= 0) {
        std::fprintf(stderr, "usage: qxserial_answer_bench [transactions per row]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int slow = std::max(3, count / 10);
    std::printf("%-22s %-10s %9s %9s   %9s %9s   %6s   %s\n", "camera", "exchange", "lib med", "lib p90", "min med",
                "min p90", "ratio", "wire  lib/wire");
    std::printf("%-22s %-10s %9s %9s   %9s %9s   %6s   %s\n", "", "", "ms", "ms", "ms", "ms", "", "ms");
    bool ok = MeasurePty("pty, at once", {}, count, false);
    ok &= MeasurePty("pty, paced 115200", {"--pace", "--baud", "115200"}, count, true);
    ok &= MeasurePty("pty, pause 1 ms", {"--pause-ms", "1"}, count, false);
    ok &= MeasurePty("pty, pause 5 ms", {"--pause-ms", "5"}, count, false);
    ok &= MeasurePty("pty, pause 20 ms", {"--pause-ms", "20"}, std::max(10, count / 3), false);
    ok &= MeasurePty("pty, trickle 10 ms", {"--trickle-ms", "10"}, slow, false);
    std::shared_ptr<CameraClient> camera;
    ok &= MeasureCamera("in-process sim:", "sim:answer-bench", count, 115200, false,
                        [&]() -> std::function<bool(const Transaction&)> {
                            camera = std::make_shared<CameraClient>();
                            if (!camera->Open("answer-bench")) return nullptr;
                            return [camera](const Transaction& t) { return camera->Transact(t); };
                        });
    return ok ? 0 : 1;
}
