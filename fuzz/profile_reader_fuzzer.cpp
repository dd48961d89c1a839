// The profile and transcript readers on random files. Neither may crash or
// hang; a file either reader takes is written back as a file it takes again
// and that writes out the same, and a camera made from a profile answers a
// read of each of its keys with the line it heard, then the recorded bytes.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "profile.h"
#include "sim_camera.h"
#include "transcript.h"

namespace {

std::string Drain(qxsim::Camera& camera, unsigned generation) {
    std::string out;
    char buf[512];
    for (int i = 0; i < 64; ++i) {
        size_t got = 0;
        if (camera.Take(generation, buf, sizeof buf, &got, qxsim::Clock::now()) != qxsim::TakeResult::kBytes) break;
        out.append(buf, got);
    }
    return out;
}

void CheckProfile(const std::string& text) {
    auto profile = std::make_shared<qxsim::Profile>();
    qxsim::FileError error;
    if (!qxsim::ReadProfile(text, "fuzz.json", profile.get(), &error)) {
        QX_FUZZ_CHECK(!error.reason.empty());
        QX_FUZZ_CHECK(error.line >= 1);
        return;
    }
    QX_FUZZ_CHECK(profile->identity.size() == 5);
    const std::string written = qxsim::WriteProfile(*profile);
    qxsim::Profile again;
    QX_FUZZ_CHECK(qxsim::ReadProfile(written, "again.json", &again, &error));
    QX_FUZZ_CHECK(qxsim::WriteProfile(again) == written);

    // At once and in one piece: the check is of the answer's bytes, and a
    // recorded answer in pieces would leave its later pieces on the way.
    qxsim::Knobs knobs = qxsim::ProfileKnobs(profile, 0);
    knobs.pieces = 1;
    qxsim::Camera camera(knobs);
    unsigned generation = 0;
    QX_FUZZ_CHECK(camera.AttachHost(&generation));
    QX_FUZZ_CHECK(camera.SetHostRate(generation, profile->timing.rate));
    for (const qxsim::ProfileKey& key : profile->keys) {
        if (key.name.size() > qxsim::Camera::kMaxLine - 2) continue;
        const std::string line = "r " + key.name;
        QX_FUZZ_CHECK(camera.Hear(generation, (line + "\r").data(), line.size() + 1));
        const std::string answer = Drain(camera, generation);
        QX_FUZZ_CHECK(answer == line + "\r\n" + qxsim::JoinLines(key.answer));
    }
}

void CheckTranscript(const std::string& text) {
    qxsim::Transcript transcript;
    qxsim::FileError error;
    if (!qxsim::ReadTranscript(text, "fuzz.json", &transcript, &error)) {
        QX_FUZZ_CHECK(!error.reason.empty());
        return;
    }
    const std::string written = qxsim::WriteTranscript(transcript);
    qxsim::Transcript again;
    QX_FUZZ_CHECK(qxsim::ReadTranscript(written, "again.json", &again, &error));
    QX_FUZZ_CHECK(qxsim::WriteTranscript(again) == written);
    QX_FUZZ_CHECK(again.exchanges.size() == transcript.exchanges.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckProfile(text);
    CheckTranscript(text);
    return 0;
}
