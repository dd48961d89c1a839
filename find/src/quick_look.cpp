// The quick look at a port. A local or network port is this library's own
// work, on a transport of the serial-port component made here (what another
// opener holds, it learns as every other opener does: from the system's
// lock on the device, or from the network server). A virtual camera goes to
// sim_port.cpp.
#include "quick_look.h"

#include <chrono>
#include <memory>

#include "port_names.h"
#include "qxport_transport.h"
#include "read_rule.h"
#include "sim_port.h"

namespace qxfind {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAsk[] = "r DeviceSerialNumber\r";
// More than any answer to the read: what comes beyond it is no camera's.
constexpr size_t kAnswerRoom = 4096;

// One read of the line, with the port's rule for its result: bytes only
// when it succeeded.
long ReadSome(qxport::Transport& line, char* buf, unsigned int cap, unsigned long* got, unsigned long limitMs) {
    *got = 0;
    const long rc = line.Read(buf, cap, got, limitMs);
    if (rc != 0) *got = 0;
    return rc;
}

QuickAnswer AskOwnPort(const std::string& port, NameFamily family, int32_t rate, long* error) {
    const std::unique_ptr<qxport::Transport> line = CreateOwnTransport(family);
    if (line == nullptr) {
        *error = qxport::kErrNoMemory;
        return QuickAnswer::kCannotOpen;
    }
    *error = line->Open(port.c_str());
    if (*error != 0) return QuickAnswer::kCannotOpen;
    *error = line->Setup(rate);
    if (*error == 0) {
        line->Purge();
        *error = line->Write(kAsk, sizeof kAsk - 1);
    }
    if (*error != 0) {
        line->Close();
        return QuickAnswer::kNoRate;
    }
    char buf[512];
    unsigned long got = 0;
    std::string answer;
    *error = ReadSome(*line, buf, sizeof buf, &got, kFirstAnswerMs);
    if (*error == 0 && got > 0) {
        // The rest of the answer is taken in here, so that none of it is
        // left on the line for the probe that follows. A camera's answer
        // follows its echo at once: a port that falls silent for as long as
        // the first bytes were given (a cable that only echoes) has said all.
        answer.assign(buf, got);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kAnswerRestMs);
        while (!LooksLikeCameraAnswer(answer) && answer.size() < kAnswerRoom) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            const unsigned long limit = left < kFirstAnswerMs ? static_cast<unsigned long>(left) : kFirstAnswerMs;
            if (ReadSome(*line, buf, sizeof buf, &got, limit) != 0 || got == 0) break;
            answer.append(buf, got);
        }
    }
    line->Close();
    if (*error != 0) return QuickAnswer::kCannotOpen;  // the device went away while it was asked
    if (answer.empty()) return QuickAnswer::kSilent;
    return LooksLikeCameraAnswer(answer) ? QuickAnswer::kAnswered : QuickAnswer::kNoise;
}

}  // namespace

bool LooksLikeCameraAnswer(const std::string& bytes) {
    qxport::AnswerWatch watch;
    watch.Begin(kAsk, sizeof kAsk - 1);
    watch.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return watch.Complete();
}

QuickAnswer AskAtRate(const std::string& port, int32_t rate, long* error) {
    const NameFamily family = FamilyOf(port.c_str());
    if (family == NameFamily::kSim) return AskSimPort(port, rate, error);
    return AskOwnPort(port, family, rate, error);
}

}  // namespace qxfind
