// The probe's record filling: QX_SERIAL_EnumDevice on a scripted port with
// random port-check answers and random answers to its six reads. On failure
// the record is untouched but for enStatus; on success every text field is
// NUL-terminated within its 64 bytes and the rest is as documented.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "fuzz_support.h"

using namespace qxfuzz;

namespace {

const char kPort[] = "script:fuzz-probe";

std::mutex g_mutex;
std::deque<qxtest::Answer> g_answers;  // one per written command, in turn

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool installed = false;
    if (!installed) {
        qxtest::InstallScriptTransport();
        qxtest::Script(kPort).SetResponder([](const std::string&) {
            std::lock_guard<std::mutex> g(g_mutex);
            if (g_answers.empty()) return qxtest::Answer();
            qxtest::Answer a = g_answers.front();
            g_answers.pop_front();
            return a;
        });
        installed = true;
    }
    qxtest::ScriptPort& port = qxtest::Script(kPort);
    FuzzedDataProvider fdp(data, size);
    int check = fdp.ConsumeIntegralInRange<int>(0, 15) == 0 ? fdp.ConsumeIntegralInRange<int>(-2, 4) : 0;
    port.SetCheckAnswer(check);
    int baud = fdp.ConsumeBool() ? 115200 : fdp.ConsumeIntegral<int>();
    static const char* const kKeys[] = {"DeviceSerialNumber", "DeviceModelName",        "DeviceVendorName",
                                        "DeviceVersion",      "DeviceManufacturerInfo", "DeviceSerialNumber"};
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_answers.clear();
        for (const char* key : kKeys) {
            // Mostly a well-formed answer with a random value, sometimes
            // random bytes.
            std::string bytes;
            if (fdp.ConsumeIntegralInRange<unsigned>(0, 7) != 0)
                bytes = std::string("r ") + key + "\r\nSuccess!\r\nValue " + key + ":" +
                        fdp.ConsumeRandomLengthString(70) + ".\r\n";
            else
                bytes = fdp.ConsumeRandomLengthString(300);
            g_answers.push_back(SplitAnswer(fdp, bytes));
        }
    }

    QX_SERIAL_DEVICE_INFO before;
    std::memset(&before, 0xFF, sizeof before);
    QX_SERIAL_DEVICE_INFO info = before;
    QX_SERIAL_STATUS s = QX_SERIAL_EnumDevice(kPort, baud, &info);
    port.ClearCalls();

    QX_FUZZ_CHECK(OneOf(s, {QX_SERIAL_OK, QX_SERIAL_E_INVALID_PARAM, QX_SERIAL_E_NO_RESOURCE, QX_SERIAL_E_NO_RESPONSE,
                            QX_SERIAL_E_OVERFLOW, static_cast<QX_SERIAL_STATUS>(kInjectedReadError)}));
    QX_FUZZ_CHECK(!port.IsOpen());  // a probe never leaves the port open
    int expectStatus = check >= 0 && check <= 2 ? check : -1;
    QX_FUZZ_CHECK(info.enStatus == expectStatus);
    if (s != QX_SERIAL_OK) {
        QX_FUZZ_CHECK(std::memcmp(reinterpret_cast<const char*>(&info) + 4, reinterpret_cast<const char*>(&before) + 4,
                                  sizeof info - 4) == 0);
        if (check != 0) QX_FUZZ_CHECK(s == QX_SERIAL_E_NO_RESOURCE);
        return 0;
    }
    QX_FUZZ_CHECK(check == 0);
    QX_FUZZ_CHECK(info.enBaudrate == baud);
    QX_FUZZ_CHECK(std::string(info.strPortName) == kPort);
    const char* fields[] = {info.strPortName,   info.DeviceModelName,        info.DeviceVendorName,
                            info.DeviceVersion, info.DeviceManufacturerInfo, info.DeviceSerialNumber};
    for (const char* f : fields) {
        QX_FUZZ_CHECK(std::memchr(f, 0, 64) != nullptr);
        // Every byte after the terminating zero is zero as well.
        size_t n = std::strlen(f);
        for (size_t i = n; i < 64; ++i) QX_FUZZ_CHECK(f[i] == 0);
    }
    for (size_t i = 1; i < 6; ++i) QX_FUZZ_CHECK(std::strlen(fields[i]) >= 1);
    for (uint32_t r : info.nReserved) QX_FUZZ_CHECK(r == 0);
    return 0;
}
