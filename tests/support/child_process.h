// A program the tests start and read as it runs (POSIX): its standard output
// and error on pipes, its standard input a pipe of ours or /dev/null, and
// its exit code, signal and peak memory once it is reaped.
#ifndef QX_TESTS_SUPPORT_CHILD_PROCESS_H
#define QX_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qxtest {

// How the program's streams and environment are set up.
struct ChildOptions {
    // NAME=VALUE entries added to the environment the program inherits.
    std::vector<std::string> env;
    // Standard input a pipe that Send() writes to; otherwise /dev/null.
    bool inputPipe = true;
    // Standard error a pseudo-terminal, whose master is read as Err().
    bool stderrOnTerminal = false;
};

class ChildProcess {
public:
    // Only catches a hung program; no test depends on how fast anything runs.
    static constexpr std::chrono::seconds kHangLimit{120};

    // Starts program with args (program is its argv[0] as well). The
    // library's debug lines appear only where a test asks for them: the
    // program does not inherit QXSERIAL_DEBUG_OUTPUT.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    const std::string& Out() const { return m_outText; }
    const std::string& Err() const { return m_errText; }
    // The most memory the program held, in KiB, once Finish() has reaped it.
    long MaxRssKb() const { return m_maxRssKb; }

    // Writes line and a '\n' to standard input.
    void Send(const std::string& line);
    void CloseInput();
    void Signal(int signo);

    // Reads until standard output holds needle after position from; false if
    // the program ended or the hang limit passed first.
    bool WaitForOutput(const std::string& needle, size_t from = 0);
    // The next complete line of standard output after what was taken.
    bool NextLine(std::string* line);
    // The first line of standard output, "" if none comes.
    std::string FirstLine();
    // Reads on until standard error holds text or more() says to stop
    // waiting (asked every tenth of a second); whether it came.
    bool AwaitErr(const std::string& text, const std::function<bool()>& more);

    // Reads both streams to their end and reaps the program: its exit code,
    // 128 + N for signal N, -1 if it hung and was killed, -2 if it never
    // started.
    int Finish();

private:
    using Clock = std::chrono::steady_clock;

    void Pump(Clock::time_point deadline);

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_outText, m_errText;
    size_t m_taken = 0;
    long m_maxRssKb = 0;
};

// What one run of a program gave.
struct Result {
    int code;
    std::string out, err;
    long maxRssKb = 0;
};

// Runs program with args to its end, its input closed at once (a pipe or
// /dev/null, as options say); code -2 and a line on err when it cannot start.
Result Run(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options = {});

// A run for a failure message: the command line as typed, then the exit
// code and both streams.
std::string Show(const std::vector<std::string>& args, const Result& r, const std::string& program = "qxserial");

}  // namespace qxtest

#endif  // QX_TESTS_SUPPORT_CHILD_PROCESS_H
