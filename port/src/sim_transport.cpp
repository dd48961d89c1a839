// The "sim:" transport: a line to a virtual camera of this process (see
// sim/sim_registry.h for the names and options). Error numbers:
// kErrNoDevice for a name without a camera or an unplugged camera at Open,
// kErrInvalid for a bad option or rate, kErrIo for every call on a line
// whose camera was unplugged since it opened, kErrNoMemory, kErrBadState.
// A line is deaf until Setup gives it the camera's rate, as a real port at
// the wrong rate is.
#include <atomic>
#include <chrono>
#include <new>

#include "QxSerial.h"
#include "qxplatform/platform.h"
#include "qxport_transport.h"
#include "read_rule.h"
#include "sim_registry.h"
#include "transports.h"

namespace qxport {

namespace {

// How often a wait for the camera looks whether its Read was aborted: the
// camera's wait knows nothing of it.
const std::chrono::milliseconds kAbortLook(10);

// The camera's end of the line as the read rule sees it: a wait is a Take
// with a deadline that far ahead, in slices that an abort ends.
class CameraSource final : public ByteSource {
public:
    CameraSource(qxsim::Camera& camera, unsigned generation, const std::atomic<bool>& aborted)
        : m_camera(camera), m_generation(generation), m_aborted(aborted) {}

    long Receive(unsigned char* buf, size_t cap, long long waitNs, size_t* count) override {
        *count = 0;
        const qxsim::Clock::time_point deadline =
            qxsim::Clock::now() + std::chrono::nanoseconds(waitNs > 0 ? waitNs : 0);
        for (;;) {
            if (m_aborted.load()) return kErrCancelled;
            const qxsim::Clock::time_point now = qxsim::Clock::now();
            const qxsim::Clock::time_point until = deadline - now > kAbortLook ? now + kAbortLook : deadline;
            size_t n = 0;
            qxsim::TakeResult r = m_camera.Take(m_generation, reinterpret_cast<char*>(buf), cap, &n, until);
            if (r == qxsim::TakeResult::kGone) return kErrIo;
            if (r == qxsim::TakeResult::kBytes || until >= deadline) {
                *count = n;
                return 0;
            }
        }
    }
    // The camera's clock is a steady clock too: waits counted on it agree
    // with the platform's.
    long long NowNs() override { return qx::GetTimeNs(); }

private:
    qxsim::Camera& m_camera;
    unsigned m_generation;
    const std::atomic<bool>& m_aborted;
};

class SimTransport : public Transport {
public:
    long Open(const char* name) override {
        try {
            qxsim::PortName parsed;
            qxsim::ParseResult pr = qxsim::ParsePortName(name, &parsed);
            if (pr == qxsim::ParseResult::kNoCamera) return Fail(kErrNoDevice);
            if (pr == qxsim::ParseResult::kBadOption) return Fail(kErrInvalid);
            bool created = false;
            std::shared_ptr<qxsim::Camera> camera =
                qxsim::GetCamera(parsed.camera, qxsim::NewCameraKnobs(parsed), &created);
            if (created && parsed.unplugAfterMs) camera->UnplugAfter(*parsed.unplugAfterMs);
            if (!camera->AttachHost(&m_generation)) return Fail(kErrNoDevice);
            if (!created) qxsim::ApplyReopenOptions(parsed, *camera);
            m_camera = camera;
            return 0;
        } catch (const std::bad_alloc&) {
            return Fail(kErrNoMemory);
        }
    }

    long Setup(int baud) override {
        if (!m_camera) return Fail(kErrBadState);
        if (baud <= 0) return Fail(kErrInvalid);
        return m_camera->SetHostRate(m_generation, baud) ? 0 : Fail(kErrIo);
    }

    long Purge() override {
        if (!m_camera) return Fail(kErrBadState);
        m_watch.Reset();
        return m_camera->DropArrived(m_generation) ? 0 : Fail(kErrIo);
    }

    long Write(const void* data, unsigned int len) override {
        if (!m_camera) return Fail(kErrBadState);
        m_watch.Begin(data, data != nullptr ? len : 0);
        try {
            return m_camera->Hear(m_generation, static_cast<const char*>(data), len) ? 0 : Fail(kErrIo);
        } catch (const std::bad_alloc&) {
            return Fail(kErrNoMemory);
        }
    }

    // Collects under the read rule, as the OS port does: the answer's end
    // ends the read, its pauses and pieces do not.
    long Read(void* buf, unsigned int cap, unsigned long* got, unsigned long timeoutMs) override {
        *got = 0;
        if (!m_camera) return Fail(kErrBadState);
        if (cap == 0) return 0;
        if (m_pendingError != 0) {
            long err = m_pendingError;
            m_pendingError = 0;
            return Fail(err);
        }
        if (m_aborted.load()) return Fail(kErrCancelled);
        CameraSource source(*m_camera, m_generation, m_aborted);
        size_t n = 0;
        // In-process, a burst is whole when it arrives: no settle.
        long err = ReadAnswer(source, m_watch, ReadTiming(), static_cast<unsigned char*>(buf), cap, &n, timeoutMs,
                              &m_pendingError);
        if (err != 0) return Fail(err);
        *got = static_cast<unsigned long>(n);
        return 0;
    }

    long Close() override {
        m_camera.reset();
        m_pendingError = 0;
        return 0;
    }

    long LastError() const override { return m_lastError; }

    void AbortReads() override { m_aborted.store(true); }

private:
    long Fail(long error) { return m_lastError = error; }

    std::shared_ptr<qxsim::Camera> m_camera;  // null until opened and after Close
    unsigned m_generation = 0;
    AnswerWatch m_watch;      // the exchange since the last Write or Purge
    long m_pendingError = 0;  // an unplug seen after bytes came in; the next Read answers it
    long m_lastError = 0;
    std::atomic<bool> m_aborted{false};  // set from the second thread by AbortReads
};

}  // namespace

Transport* CreateSimTransport() { return new (std::nothrow) SimTransport; }

// Available unless the camera is unplugged; a name that would make a new
// camera is available, a malformed one is not. The check makes nothing.
int CheckSimPort(const char* name) {
    qxsim::PortName parsed;
    if (qxsim::ParsePortName(name, &parsed) != qxsim::ParseResult::kOk) return CQxSerial::EPortNotAvailable;
    std::shared_ptr<qxsim::Camera> camera = qxsim::FindCamera(parsed.camera);
    return camera && !camera->Plugged() ? CQxSerial::EPortNotAvailable : CQxSerial::EPortAvailable;
}

}  // namespace qxport
