// The raw collection: QX_SERIAL_ReadMem and QX_SERIAL_WriteMem with random
// requests, answers in random pieces and response buffers of random size,
// tiny ones included. The answer stays within the caller's buffer and is
// followed by zeros to its end.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"

using namespace qxfuzz;

namespace {
const char kPort[] = "fuzz-raw";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QX_SERIAL_HANDLE h = OpenedHandle(kPort);
    FuzzedDataProvider fdp(data, size);
    bool readMem = fdp.ConsumeBool();
    unsigned responseSize =
        fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<unsigned>(1, 4) : fdp.ConsumeIntegralInRange<unsigned>(1, 1100);
    std::string request = fdp.ConsumeRandomLengthString(64);
    std::string answer = fdp.ConsumeRandomLengthString(1200);
    qxtest::Answer pieces = SplitAnswer(fdp, answer);
    bool readFails = !pieces.pieces.empty() && pieces.pieces.back().result != 0;
    CurrentAnswer().Set(pieces);
    TakeWrites(kPort);

    // The caller's buffers end their allocations: a byte past them is caught.
    std::unique_ptr<char[]> req(new char[request.size() + 1]);
    std::memcpy(req.get(), request.data(), request.size());
    std::unique_ptr<unsigned char[]> resp(new unsigned char[responseSize]);
    std::memset(resp.get(), 0xA5, responseSize);
    QX_SERIAL_STATUS s =
        readMem ? QX_SERIAL_ReadMem(h, req.get(), static_cast<unsigned>(request.size()), resp.get(), responseSize)
                : QX_SERIAL_WriteMem(h, req.get(), static_cast<unsigned>(request.size()), resp.get(), responseSize);
    std::vector<std::string> writes = TakeWrites(kPort);

    QX_FUZZ_CHECK(s == QX_SERIAL_OK || (readFails && s == static_cast<QX_SERIAL_STATUS>(kInjectedReadError)));
    // The link monitor's own poll is answered as the monitor needs it, not
    // with this input's answer.
    if (request == "r DeviceSerialNumber\r") return 0;
    // The request goes out byte for byte, nothing added.
    QX_FUZZ_CHECK(writes.size() == 1 && writes[0] == request);

    // What the buffer holds: a prefix of the answer, at most size - 1 bytes,
    // then zeros to the end.
    size_t end = responseSize;
    while (end > 0 && resp[end - 1] == 0) --end;
    QX_FUZZ_CHECK(end <= responseSize - 1);
    QX_FUZZ_CHECK(end <= answer.size());
    QX_FUZZ_CHECK(std::memcmp(resp.get(), answer.data(), end) == 0);
    return 0;
}
