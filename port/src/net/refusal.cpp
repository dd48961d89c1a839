// The refusal judgement of a network connection, keyed to ser2net's words.
#include "refusal.h"

#include <cstring>

#include "qxport_transport.h"

namespace qxport {

namespace {

// Whether text holds word, letters compared without case.
bool HoldsWord(const unsigned char* text, size_t len, const char* word) {
    const size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= len; ++i) {
        size_t k = 0;
        while (k < n && (text[i + k] | 0x20) == static_cast<unsigned char>(word[k] | 0x20)) ++k;
        if (k == n) return true;
    }
    return false;
}

// Whether the text a server sent before closing names a device it could not
// open (ser2net: "Device open failure: ...").
bool SaysDeviceFailure(const unsigned char* text, size_t len) { return HoldsWord(text, len, "open failure"); }

}  // namespace

long long CloseWatchNs(long long connectNs, bool full) {
    long long watch = 2 * connectNs + kMinCloseWatchNs;
    if (full) watch = kMaxCloseWatchNs;
    return watch > kMaxCloseWatchNs ? kMaxCloseWatchNs : watch;
}

void Refusal::Take() {
    if (m_phase == kOpening) m_phase = kTaken;
}

void Refusal::Answered() {
    if (m_phase == kTaken) m_phase = kAnswered;
}

void Refusal::Heard(const unsigned char* data, size_t len) {
    for (size_t i = 0; Fresh() && i < len && m_firstLen < sizeof m_first; ++i) m_first[m_firstLen++] = data[i];
}

Refusal::Verdict Refusal::ReceiveFailed(long rc, long long ageNs) {
    if (rc == kErrIo && Fresh() && (ageNs <= kMaxCloseWatchNs || SaysRefusal())) return TurnAway();
    return Fail(rc);
}

bool Refusal::ReadsWhatWasSaid(long rc) const { return rc == kErrIo && Fresh(); }

Refusal::Verdict Refusal::SendFailed(long rc) {
    if (rc == kErrIo && Fresh()) {
        // The receives that read what was said found the close and judged it.
        if (TurnedAway()) return Verdict{m_error, false, false};
        if (SaysRefusal()) return TurnAway();
    }
    return Fail(rc);
}

bool Refusal::TurnedAwayLateAsBusy() const { return m_phase == kTurnedAwayLate && m_error == kErrBusy; }

long Refusal::RefusalByWords() const {
    // ser2net writes "Port already in use" to a second client, and "Device
    // open failure: ..." when its device cannot be opened, then closes.
    return SaysDeviceFailure(m_first, m_firstLen) ? kErrServerNoDevice : kErrBusy;
}

bool Refusal::SaysRefusal() const {
    return SaysDeviceFailure(m_first, m_firstLen) || HoldsWord(m_first, m_firstLen, "already in use");
}

Refusal::Verdict Refusal::TurnAway() {
    const long rc = RefusalByWords();
    const bool late = m_phase == kTaken;
    m_phase = late ? kTurnedAwayLate : kTurnedAway;
    m_error = rc;
    return Verdict{rc, true, late};
}

Refusal::Verdict Refusal::Fail(long rc) {
    m_error = rc;
    return Verdict{rc, false, false};
}

}  // namespace qxport
