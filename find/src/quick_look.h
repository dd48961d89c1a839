// The scan's quick look at a port: whether a camera answers at a rate, told
// before QxSerialCtrl's probe is run to identify it.
//
// Which room does the looking depends on the name (port_names.h): the
// operating system's serial ports and the network ports are this library's
// own work, on the serial-port component's transports alone (no CQxSerial,
// no table of transports, no virtual camera); a virtual camera (sim:) is
// QxSerialCtrl's, looked at through its functions (sim_port.h).
#ifndef QX_FIND_QUICK_LOOK_H
#define QX_FIND_QUICK_LOOK_H

#include <cstdint>
#include <string>

namespace qxfind {

// How long a port of this library's own is given to start an answer at a
// rate before the next rate is tried. A camera echoes the first bytes of a
// command within a few milliseconds of its end; at 9600 bit/s the 21 bytes
// of the read take 22 ms on the wire.
constexpr unsigned kFirstAnswerMs = 150;
// How long the rest of an answer that has started may take to come in, as
// long as no pause in it is longer than kFirstAnswerMs.
constexpr unsigned kAnswerRestMs = 1000;

// What the quick look at one rate found.
enum class QuickAnswer {
    kCannotOpen,  // the port did not open; *error says why
    kNoRate,      // it opened, but the rate could not be set or the read not made; *error says why
    kSilent,      // nothing came in time
    kNoise,       // bytes came, but not the camera's answer (another device, or the wrong rate)
    kAnswered,    // the camera answered
};

// Opens port at rate, sends a read of DeviceSerialNumber and waits for the
// answer, then closes the port again on every path. On a local or network
// port it waits up to kFirstAnswerMs for the first bytes, then up to
// kAnswerRestMs for the rest (ending at a pause of kFirstAnswerMs), so that
// none of the answer is left for the port's next user. A virtual camera is
// asked by QxSerialCtrl's open (see AskSimPort): a rate at which it keeps
// silent costs QxSerialCtrl's read budget there.
QuickAnswer AskAtRate(const std::string& port, int32_t rate, long* error);

// Whether bytes read after "r DeviceSerialNumber\r" are the camera's
// complete answer, by the port's rule of where an answer ends: an echo alone
// is not.
bool LooksLikeCameraAnswer(const std::string& bytes);

}  // namespace qxfind

#endif
