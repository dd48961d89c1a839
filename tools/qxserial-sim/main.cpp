// qxserial-sim: the virtual camera on a pseudo-terminal, for the library's
// OS transport and for any other serial program (a terminal program,
// pySerial). It prints the slave's path as its first line, then serves the
// camera's protocol on it and takes control lines on standard input, each
// acknowledged with "ok" or "error: REASON" on a line of its own:
//   unplug [MS]        the line goes away (now, or in MS milliseconds): the
//                      master closes, the host sees a hang-up, the path goes
//   replug             a new pseudo-terminal; its path, then "ok"
//   serial SN | silent on|off | pieces N | latency MS | pace on|off | baud N
//   pause MS           a pause after each answer's echo line (0: none)
//   trickle MS         each answer byte on its own, MS apart (0: off)
//   deaf on|off        stop (start) reading what the host writes, so that
//                      the host's writes fill the terminal's queue and block
//   set KEY VALUE      as a host write, read-only keys included
//   status             "plugged=P rate=R host_rate=H commands=N", then "ok"
//   unmatched          with --transcript: the report of the commands the
//                      transcript did not have (a count line, one line
//                      each), then "ok"
//   quit               (end of input quits too)
// With --profile FILE the camera replays a recorded camera; with
// --transcript FILE it answers the commands of a recorded session as they
// were answered, and at the end reports the ones the session did not have
// on standard error (and in the transcript --unmatched FILE names). With
// --strict those are refused (their echo and "Failed!", as a camera answers
// a command it does not know) and the program exits with 1 when any came.
// The camera hears and answers only while the host's line is set to the
// camera's rate, which it reads from the master before every exchange.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "replay.h"
#include "sim_camera.h"
#include "sim_registry.h"
#include "term_line.h"

namespace {

const size_t kMaxQueued = 1 << 16;  // answer bytes kept for a host that does not read

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool ParseOnOff(const std::string& text, bool* out) {
    if (text != "on" && text != "off") return false;
    *out = text == "on";
    return true;
}

class PtyServer {
public:
    PtyServer(qxsim::Camera& camera, const qxsim::ReplaySetup& replay) : m_camera(camera), m_replay(replay) {}
    ~PtyServer() { ClosePty(); }

    // Opens a new pty pair with its slave raw at the camera's rate; false
    // with errno set on failure.
    bool OpenPty();
    const std::string& Path() const { return m_path; }
    // Serves until quit or the end of standard input; the exit status.
    int Run();

private:
    void ClosePty();
    void RefreshHostRate();
    void HearHost();
    void Deliver();
    void Flush();
    // One control line; false for quit.
    bool Control(const std::string& line);

    qxsim::Camera& m_camera;
    const qxsim::ReplaySetup& m_replay;
    int m_master = -1;
    int m_slave = -1;  // held open so the master never sees a hang-up between host opens
    unsigned m_generation = 0;
    std::string m_path;
    std::string m_out;    // answer bytes the master has not taken yet
    std::string m_input;  // a control line read in part
    bool m_deaf = false;  // the host's bytes are left unread
};

bool PtyServer::OpenPty() {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return false;
    char path[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0) {
        int e = errno;
        close(master);
        errno = e;
        return false;
    }
    // A fresh pty echoes and translates line ends: make it raw before
    // anyone can see its path.
    int slave = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0 || !qxsim::SetRawLine(slave, m_camera.GetKnobs().rate)) {
        int e = errno;
        if (slave >= 0) close(slave);
        close(master);
        errno = e;
        return false;
    }
    m_master = master;
    m_slave = slave;
    m_path = path;
    m_camera.AttachHost(&m_generation);
    RefreshHostRate();
    return true;
}

void PtyServer::ClosePty() {
    if (m_master >= 0) close(m_master);
    if (m_slave >= 0) close(m_slave);
    m_master = m_slave = -1;
    m_out.clear();
}

void PtyServer::RefreshHostRate() {
    long rate = qxsim::LineRate(m_master);
    if (rate > 0) m_camera.SetHostRate(m_generation, static_cast<int>(rate));
}

void PtyServer::HearHost() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(m_master, buf, sizeof buf);
        if (n > 0) {
            RefreshHostRate();
            m_camera.Hear(m_generation, buf, static_cast<size_t>(n));
            continue;
        }
        // EAGAIN: all read. EIO cannot happen while the slave is held open.
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

void PtyServer::Deliver() {
    if (m_master < 0) return;
    RefreshHostRate();
    char buf[4096];
    size_t n = 0;
    while (m_camera.Take(m_generation, buf, sizeof buf, &n, qxsim::Clock::time_point()) == qxsim::TakeResult::kBytes) {
        if (m_out.size() + n <= kMaxQueued) m_out.append(buf, n);
    }
    Flush();
}

void PtyServer::Flush() {
    while (!m_out.empty()) {
        ssize_t n = write(m_master, m_out.data(), m_out.size());
        if (n > 0) {
            m_out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // EAGAIN: poll says when the master takes more
        }
    }
}

int PtyServer::Run() {
    for (;;) {
        if (m_master >= 0 && !m_camera.Plugged()) ClosePty();  // a timed unplug
        Deliver();

        struct timespec wait;
        struct timespec* timeout = nullptr;
        qxsim::Clock::time_point when;
        if (m_camera.NextEvent(&when)) {
            long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when - qxsim::Clock::now()).count();
            if (ns < 0) ns = 0;
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &wait;
        }
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_master, static_cast<short>(m_deaf ? 0 : POLLIN), 0}};
        if (!m_out.empty()) fds[1].events |= POLLOUT;
        nfds_t count = m_master >= 0 ? 2 : 1;
        if (ppoll(fds, count, timeout, nullptr) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "qxserial-sim: poll: %s\n", strerror(errno));
            return 1;
        }
        if (count == 2 && (fds[1].revents & POLLIN)) HearHost();
        if (count == 2 && (fds[1].revents & POLLOUT)) Flush();
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[1024];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            m_input.append(buf, static_cast<size_t>(n));
            for (size_t eol; (eol = m_input.find('\n')) != std::string::npos;) {
                std::string line = m_input.substr(0, eol);
                m_input.erase(0, eol + 1);
                if (!Control(line)) return 0;
            }
        }
    }
}

bool PtyServer::Control(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return true;
    size_t blank = line.find(' ');
    std::string word = line.substr(0, blank);
    std::string arg = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    unsigned long n = 0;
    bool on = false;

    if (word == "quit") {
        Say("ok");
        return false;
    }
    if (word == "unplug") {
        if (!arg.empty()) {
            if (!qxsim::ParseUnsigned(arg, 3600000, &n)) return Say("error: unplug takes a delay in ms"), true;
            m_camera.UnplugAfter(static_cast<unsigned>(n));
        } else {
            m_camera.Unplug();
            ClosePty();
        }
        Say("ok");
    } else if (word == "replug") {
        if (m_master >= 0) return Say("error: plugged in already"), true;
        m_camera.Replug();
        if (!OpenPty()) return Say("error: cannot open a pseudo-terminal: %s", strerror(errno)), true;
        Say("%s", m_path.c_str());
        Say("ok");
    } else if (word == "serial") {
        Say(m_camera.SetSerial(arg) ? "ok" : "error: bad serial number");
    } else if (word == "silent" && ParseOnOff(arg, &on)) {
        m_camera.SetSilent(on);
        Say("ok");
    } else if (word == "deaf" && ParseOnOff(arg, &on)) {
        m_deaf = on;
        Say("ok");
    } else if (word == "pause" && qxsim::ParseUnsigned(arg, 3600000, &n)) {
        m_camera.SetPauseMs(static_cast<unsigned>(n));
        Say("ok");
    } else if (word == "trickle" && qxsim::ParseUnsigned(arg, 3600000, &n)) {
        m_camera.SetTrickleMs(static_cast<unsigned>(n));
        Say("ok");
    } else if (word == "pace" && ParseOnOff(arg, &on)) {
        m_camera.SetPace(on);
        Say("ok");
    } else if (word == "pieces" && qxsim::ParseUnsigned(arg, qxsim::Camera::kMaxPieces, &n) && n > 0) {
        m_camera.SetPieces(static_cast<unsigned>(n));
        Say("ok");
    } else if (word == "latency" && qxsim::ParseUnsigned(arg, 3600000, &n)) {
        m_camera.SetLatencyMs(static_cast<unsigned>(n));
        Say("ok");
    } else if (word == "baud" && qxsim::ParseUnsigned(arg, 0x7fffffff, &n) && n > 0) {
        m_camera.SetRate(static_cast<int>(n));
        Say("ok");
    } else if (word == "set") {
        size_t sep = arg.find(' ');
        bool ok = sep != std::string::npos && m_camera.SetKey(arg.substr(0, sep), arg.substr(sep + 1));
        Say(ok ? "ok" : "error: bad key or value");
    } else if (word == "unmatched" && m_replay.transcript) {
        for (const std::string& report : qxsim::UnmatchedReport(m_camera, m_replay)) Say("%s", report.c_str());
        Say("ok");
    } else if (word == "status") {
        if (m_master >= 0) RefreshHostRate();
        Say("plugged=%d rate=%d host_rate=%d commands=%lu", m_master >= 0 ? 1 : 0, m_camera.GetKnobs().rate,
            m_camera.HostRate(), m_camera.CommandCount());
        Say("ok");
    } else {
        Say("error: unknown or malformed command: %s", line.c_str());
    }
    return true;
}

void Usage(FILE* to) {
    // help2man reads this for the manual page: the one usage line becomes
    // its SYNOPSIS, the Options: block its OPTIONS.
    std::fprintf(to,
                 "Usage: qxserial-sim [OPTION]... [--profile FILE] [--transcript FILE [--strict]]\n"
                 "\n"
                 "Puts a virtual camera on a pseudo-terminal and prints the terminal's path on the first line.\n"
                 "The camera answers only a host whose line is set to its rate. Control lines on standard\n"
                 "input change it: unplug [MS], replug, serial SN, silent on|off, pieces N, latency MS,\n"
                 "pace on|off, pause MS, trickle MS, deaf on|off, baud N, set KEY VALUE, status, unmatched,\n"
                 "quit; each is answered with ok or error: REASON.\n"
                 "\n"
                 "Options:\n"
                 "  --serial SN           the camera's serial number (default QX0001)\n"
                 "  --baud RATE           the camera's rate in bit/s (default 115200)\n"
                 "  --latency-ms MS       a delay before each answer\n"
                 "  --pieces N            each answer in N bursts, a gap apart\n"
                 "  --pace                answers take the time of 10 bits a byte at the line's rate\n"
                 "  --pause-ms MS         a pause after each answer's echo, as a camera executing the command\n"
                 "  --trickle-ms MS       each answer byte on its own, MS apart\n"
                 "  --silent              the camera hears nothing and answers nothing\n"
                 "  --unplug-after-ms MS  the line goes away after MS milliseconds\n"
                 "  --profile FILE        replay a recorded camera (qxserial record writes the file)\n"
                 "  --transcript FILE     answer the commands of a recorded session (qxserial tap writes the\n"
                 "                        file) as they were answered; the commands it did not have are\n"
                 "                        reported at the end\n"
                 "  --unmatched FILE      with --transcript: also write those commands to FILE\n"
                 "  --strict              with --transcript: refuse those commands (echo and Failed!, as a\n"
                 "                        camera answers a command it does not know) and exit with 1 if any\n"
                 "                        came\n"
                 "  --time-scale X        multiply the recorded timing by X (0 to 100)\n"
                 "  --no-timing           replay without the recorded timing\n"
                 "  --help, -h            show this help\n");
}

}  // namespace

// Takes the replay arguments out of argv, reads their files and gives the
// knobs the camera starts from; the other arguments are left for main.
// False after a message on standard error.
bool TakeReplayArguments(int* argc, char** argv, qxsim::ReplaySetup* replay, std::string* unmatchedFile,
                         qxsim::Knobs* knobs) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < *argc;
        std::string value = hasValue ? argv[i + 1] : "";
        if ((arg == "--profile" || arg == "--transcript" || arg == "--unmatched") && hasValue && !value.empty()) {
            (arg == "--profile"      ? replay->profileFile
             : arg == "--transcript" ? replay->transcriptFile
                                     : *unmatchedFile) = value;
            ++i;
        } else if (arg == "--time-scale" && hasValue && !value.empty() &&
                   value.find_first_not_of("0123456789.") == std::string::npos && std::atof(value.c_str()) <= 100) {
            replay->timeScale = std::atof(value.c_str());
            ++i;
        } else if (arg == "--no-timing") {
            replay->timeScale = 0;
        } else if (arg == "--strict") {
            replay->strict = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    if (!unmatchedFile->empty() && replay->transcriptFile.empty()) {
        std::fprintf(stderr, "qxserial-sim: --unmatched needs --transcript\n");
        return false;
    }
    if (replay->strict && replay->transcriptFile.empty()) {
        std::fprintf(stderr, "qxserial-sim: --strict needs --transcript\n");
        return false;
    }
    std::string message;
    if (!qxsim::LoadReplay(replay, &message)) {
        std::fprintf(stderr, "qxserial-sim: %s\n", message.c_str());
        return false;
    }
    *knobs = qxsim::ReplayKnobs(*replay);
    return true;
}

int main(int argc, char** argv) {
    qxsim::Knobs knobs;
    qxsim::ReplaySetup replay;
    std::string unmatchedFile;
    if (!TakeReplayArguments(&argc, argv, &replay, &unmatchedFile, &knobs)) return 2;
    bool unplugTimed = false;
    unsigned long unplugAfterMs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        unsigned long n = 0;
        bool hasValue = i + 1 < argc;
        std::string value = hasValue ? argv[i + 1] : "";
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--pace") {
            knobs.pace = true;
        } else if (arg == "--silent") {
            knobs.silent = true;
        } else if (arg == "--serial" && hasValue && !value.empty()) {
            knobs.serial = value;
            ++i;
        } else if (arg == "--latency-ms" && qxsim::ParseUnsigned(value, 3600000, &n)) {
            knobs.latencyMs = static_cast<unsigned>(n);
            ++i;
        } else if (arg == "--pause-ms" && qxsim::ParseUnsigned(value, 3600000, &n)) {
            knobs.pauseMs = static_cast<unsigned>(n);
            ++i;
        } else if (arg == "--trickle-ms" && qxsim::ParseUnsigned(value, 3600000, &n)) {
            knobs.trickleMs = static_cast<unsigned>(n);
            ++i;
        } else if (arg == "--pieces" && qxsim::ParseUnsigned(value, qxsim::Camera::kMaxPieces, &n) && n > 0) {
            knobs.pieces = static_cast<unsigned>(n);
            ++i;
        } else if (arg == "--baud" && qxsim::ParseUnsigned(value, 0x7fffffff, &n) && n > 0) {
            knobs.rate = static_cast<int>(n);
            ++i;
        } else if (arg == "--unplug-after-ms" && qxsim::ParseUnsigned(value, 3600000, &unplugAfterMs)) {
            unplugTimed = true;
            ++i;
        } else {
            std::fprintf(stderr, "qxserial-sim: bad argument: %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // A host that goes away must not end the camera through SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    qxsim::Camera camera(knobs);
    if (!knobs.serial.empty() && camera.GetKnobs().serial != knobs.serial) {
        std::fprintf(stderr, "qxserial-sim: bad serial number: %s\n", knobs.serial.c_str());
        return 2;
    }
    if (replay.transcript) camera.SetTranscript(replay.transcript, replay.timeScale, replay.strict);
    PtyServer server(camera, replay);
    if (!server.OpenPty()) {
        std::fprintf(stderr, "qxserial-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    Say("%s", server.Path().c_str());
    if (unplugTimed) camera.UnplugAfter(static_cast<unsigned>(unplugAfterMs));
    int status = server.Run();
    if (replay.transcript) {
        for (const std::string& report : qxsim::UnmatchedReport(camera, replay))
            std::fprintf(stderr, "qxserial-sim: %s\n", report.c_str());
        std::string message;
        if (!unmatchedFile.empty() &&
            !qxsim::WriteUnmatched(camera, replay.transcript->rate, unmatchedFile, &message)) {
            std::fprintf(stderr, "qxserial-sim: %s\n", message.c_str());
            if (status == 0) status = 1;
        }
        const size_t refused = replay.strict ? camera.Unmatched().size() : 0;
        if (refused > 0) {
            std::fprintf(stderr,
                         "qxserial-sim: --strict: %zu command%s the transcript does not have %s refused: the replay "
                         "fails\n",
                         refused, refused == 1 ? "" : "s", refused == 1 ? "was" : "were");
            if (status == 0) status = 1;
        }
    }
    return status;
}
