// Probes of many ports at once on Windows: each port gets a process of its
// own (this program, run with kProbeArgument and the port), which writes its
// result to its standard output in one piece; a thread per probe reads it,
// and a probe still running at the deadline is stopped.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {
namespace os {

namespace {

constexpr const char* kProbeArgument = "--probe-for-scan";

// One argument quoted so that the C runtime's command-line parser gives it
// back unchanged: backslashes before a quote and at the end are doubled.
std::wstring QuoteArgument(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring Widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

struct ScanJob {
    HANDLE process = nullptr;
    HANDLE output = nullptr;  // the read end of the child's standard output
    ScanRecord record{};
    size_t got = 0;
    bool timedOut = false;
};

// Starts the probe of port; false with *error set when it cannot start.
bool StartJob(const std::string& port, ScanJob* job, DWORD* error) {
    wchar_t self[MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) {
        *error = GetLastError();
        return false;
    }
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        *error = GetLastError();
        return false;
    }
    // Only this copy of the write end is inheritable, and only while this
    // one child is made: no other child holds it, so the read end sees the
    // end of the data when this child ends.
    HANDLE childEnd = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), writeEnd, GetCurrentProcess(), &childEnd, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        *error = GetLastError();
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return false;
    }
    CloseHandle(writeEnd);
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = childEnd;
    si.hStdError = nullptr;
    std::wstring commandLine = QuoteArgument(self) + L" " + Widen(kProbeArgument) + L" " + QuoteArgument(Widen(port));
    PROCESS_INFORMATION pi;
    const BOOL started = CreateProcessW(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    *error = GetLastError();
    CloseHandle(childEnd);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(pi.hThread);
    job->process = pi.hProcess;
    job->output = readEnd;
    return true;
}

// Reads the child's record until it is whole or the pipe ends.
void ReadJob(ScanJob* job) {
    char* into = reinterpret_cast<char*>(&job->record);
    while (job->got < sizeof job->record) {
        DWORD n = 0;
        if (!ReadFile(job->output, into + job->got, static_cast<DWORD>(sizeof job->record - job->got), &n, nullptr) ||
            n == 0)
            break;
        job->got += n;
    }
}

void FinishJobs(std::vector<ScanJob>* jobs, std::vector<std::thread>* readers, int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (ScanJob& job : *jobs) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (WaitForSingleObject(job.process, left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0) {
            TerminateProcess(job.process, 1);
            WaitForSingleObject(job.process, INFINITE);
            job.timedOut = true;
        }
    }
    // Every child has ended, so every pipe has ended too.
    for (std::thread& t : *readers) t.join();
    for (ScanJob& job : *jobs) {
        CloseHandle(job.process);
        CloseHandle(job.output);
    }
}

}  // namespace

bool RunInternal(int argc, char** argv, int* exitCode) {
    if (argc != 3 || std::strcmp(argv[1], kProbeArgument) != 0) return false;
    const ScanRecord record = ProbeForScan(argv[2]);
    DWORD written = 0;
    const BOOL ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &record, sizeof record, &written, nullptr);
    *exitCode = ok && written == sizeof record ? kExitOk : kExitFailure;
    return true;
}

bool ProbeInParallel(const std::vector<std::string>& ports, int deadlineMs, std::vector<ProbeOutcome>* outcomes,
                     std::string* error) {
    std::vector<ScanJob> jobs(ports.size());
    std::vector<std::thread> readers;
    readers.reserve(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        DWORD code = 0;
        if (!StartJob(ports[i], &jobs[i], &code)) {
            *error = "cannot start a probe of " + ports[i] + ": " + SystemErrorText(static_cast<long>(code));
            // The probes already started are stopped at once.
            jobs.resize(i);
            FinishJobs(&jobs, &readers, 0);
            return false;
        }
        readers.emplace_back(ReadJob, &jobs[i]);
    }
    FinishJobs(&jobs, &readers, deadlineMs);
    outcomes->clear();
    for (const ScanJob& job : jobs) outcomes->push_back(OutcomeOfProbe(job.record, job.got, job.timedOut));
    return true;
}

}  // namespace os
}  // namespace qxcli
