// The scan for cameras: one worker thread per port asks the port at each
// rate with a quick read and identifies a camera with QxSerialCtrl's probe
// only at a rate where an answer came; the calling thread delivers the
// workers' events to the caller's callback.
#ifndef QX_FIND_SCAN_H
#define QX_FIND_SCAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "QxSerialFind.h"

namespace qxfind {

// How long a port is given to start an answer at a rate before the next
// rate is tried. A camera echoes the first bytes of a command within a few
// milliseconds of its end; at 9600 bit/s the 21 bytes of the read take 22 ms
// on the wire.
constexpr unsigned kFirstAnswerMs = 150;
// How long the rest of an answer that has started may take to come in, as
// long as no pause in it is longer than kFirstAnswerMs.
constexpr unsigned kAnswerRestMs = 1000;

// What the quick read at one rate found.
enum class QuickAnswer {
    kCannotOpen,  // the port did not open; *error says why
    kNoRate,      // it opened, but the rate could not be set or the read not sent; *error says why
    kSilent,      // nothing came within kFirstAnswerMs
    kNoise,       // bytes came, but not the camera's answer (another device, or the wrong rate)
    kAnswered,    // the camera's complete answer came
};
// Opens port at rate, sends a read of DeviceSerialNumber and waits up to
// kFirstAnswerMs for the first bytes, then up to kAnswerRestMs for the rest
// (ending at a pause of kFirstAnswerMs), so that none of the answer is left
// for the port's next user. The port is
// closed again on every path.
QuickAnswer AskAtRate(const std::string& port, int32_t rate, long* error);
// Whether bytes read after "r DeviceSerialNumber\r" are the camera's
// complete answer, by the port's rule of where an answer ends: an echo alone
// is not.
bool LooksLikeCameraAnswer(const std::string& bytes);

// QX_FIND_Scan after its arguments were checked: ports and rates not empty.
QX_SERIAL_STATUS RunScan(const std::vector<std::string>& ports, const std::vector<int32_t>& rates,
                         QX_FIND_SCAN_CALLBACK callback, void* user);

}  // namespace qxfind

#endif
