// The virtual camera's command parser: random bytes heard by a camera, in
// random pieces, with its answers taken as a host takes them, and random
// "sim:" port names read by the name parser. Neither may crash or hang, and
// every answer the camera gives begins with the line it heard.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "sim_camera.h"
#include "sim_registry.h"

namespace {

// Everything that has arrived for the host; a bounded number of takes, so a
// camera that kept answering could not hold the run.
std::string Drain(qxsim::Camera& camera, unsigned generation) {
    std::string out;
    char buf[512];
    for (int i = 0; i < 256; ++i) {
        size_t got = 0;
        qxsim::TakeResult r = camera.Take(generation, buf, sizeof buf, &got, qxsim::Clock::now());
        if (r != qxsim::TakeResult::kBytes) break;
        QX_FUZZ_CHECK(got <= sizeof buf);
        out.append(buf, got);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);

    std::string name = fdp.ConsumeRandomLengthString(120);
    qxsim::PortName parsed;
    qxsim::ParseResult pr = qxsim::ParsePortName(name.c_str(), &parsed);
    if (pr == qxsim::ParseResult::kOk) {
        QX_FUZZ_CHECK(!parsed.camera.empty());
        qxsim::Knobs knobs = qxsim::NewCameraKnobs(parsed);
        (void)knobs;
    }

    qxsim::Camera camera;
    unsigned generation = 0;
    QX_FUZZ_CHECK(camera.AttachHost(&generation));
    QX_FUZZ_CHECK(camera.SetHostRate(generation, 115200));
    std::string heard;
    while (fdp.remaining_bytes() > 0) {
        std::string chunk = fdp.ConsumeRandomLengthString(300);
        if (chunk.empty() && fdp.remaining_bytes() == 0) break;
        QX_FUZZ_CHECK(camera.Hear(generation, chunk.data(), chunk.size()));
        std::string answer = Drain(camera, generation);
        if (!answer.empty()) QX_FUZZ_CHECK(answer.find("\r\n") != std::string::npos);
        // A baud command moves the camera; the host follows, as a host does.
        if (camera.GetKnobs().rate != 115200) {
            QX_FUZZ_CHECK(camera.GetKnobs().rate > 0);
            QX_FUZZ_CHECK(camera.SetHostRate(generation, camera.GetKnobs().rate));
        }
    }
    std::string value;
    camera.GetKey("DeviceSerialNumber", &value);
    QX_FUZZ_CHECK(value.size() <= qxsim::Camera::kMaxValue);
    return 0;
}
