// The process-wide set of virtual cameras, and the "sim:" port names that
// reach them. A NAME is one camera for the life of the process: it is made
// on the first open of the name, and its keys, knobs, rate and plug state
// outlive every close and reopen. Tests reach a camera here to steer it
// while the library has it open.
//
// Port names: "sim:NAME" or "sim:NAME?opt=v&opt=v". Options:
//   serial=SN           DeviceSerialNumber            only when the camera is made
//   baud=N              the camera's line rate        only when the camera is made
//   unplug_after_ms=MS  unplug MS after that open     only when the camera is made
//   latency_ms=MS       answer latency                every open that gives it
//   pieces=N            bursts per answer (1..64)     every open that gives it
//   silent=0|1          hears and answers nothing     every open that gives it
//   pace=0|1            answers take line time        every open that gives it
//   pause_ms=MS         a pause after the echo line   every open that gives it
//   trickle_ms=MS       one answer byte per MS        every open that gives it
//   profile=FILE        replay a recorded camera      only when the camera is made
//   time_scale=X        the recorded timing times X   only when the camera is made
//   timing=0|1          0: the recorded timing off    only when the camera is made
// The first three and the last three describe the device itself: a later
// open (the library reconnecting with the name it was given) must not undo
// a serial swapped, a rate switched or an unplug made since, and does not
// read the profile again.
//
// A profile (sim/profile.h) gives the camera its recorded keys, answers,
// rate and timing; the other options still apply and win over the recorded
// figures (serial=, baud=, latency_ms=, ...). A port name has at most 63
// characters, so FILE is best short: a relative FILE is looked up in the
// folder QXSERIAL_SIM_PROFILE_DIR names when it is set, otherwise in the
// working directory. FILE cannot hold '&'. A profile that cannot be read
// fails the open (a bad option); LastProfileError() and standard error tell
// the file, the line and the field. time_scale is a decimal from 0 to 100;
// timing=0 is time_scale=0 (no delays, no pace).
//
// Thread-safe.
#ifndef QX_SIM_REGISTRY_H
#define QX_SIM_REGISTRY_H

#include <memory>
#include <optional>
#include <string>

#include "sim_camera.h"

namespace qxsim {

struct PortName {
    std::string camera;  // NAME
    std::optional<std::string> serial;
    std::optional<int> baud;
    std::optional<unsigned> unplugAfterMs;
    std::optional<unsigned> latencyMs;
    std::optional<unsigned> pieces;
    std::optional<bool> silent;
    std::optional<bool> pace;
    std::optional<unsigned> pauseMs;
    std::optional<unsigned> trickleMs;
    std::optional<std::string> profileFile;  // as given
    std::shared_ptr<const Profile> profile;  // read when the name would make its camera
    std::optional<double> timeScale;
    std::optional<bool> timing;
};

// The environment variable that names the folder of relative profile files.
extern const char kProfileDirVariable[];

// The path a profile= FILE is read from.
std::string ProfilePath(const std::string& file);
// Why the last profile of a port name could not be read ("" when none
// failed): "FILE:LINE: FIELD: REASON".
std::string LastProfileError();

enum class ParseResult {
    kOk,
    kNoCamera,   // not a "sim:" name, or NAME is empty
    kBadOption,  // an unknown option, or a value the option cannot take
};

// Reads "sim:NAME[?options]".
ParseResult ParsePortName(const char* portName, PortName* out);
// A number as the options take it, and qxserial-sim's options and control
// lines, which set the same knobs: decimal digits only (at most ten, no
// sign, no blanks), at most max. False, *out untouched, otherwise.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* out);

// The knobs of a camera made by this name's first open.
Knobs NewCameraKnobs(const PortName& name);
// Applies the options a later open takes (see above) to a camera.
void ApplyReopenOptions(const PortName& name, Camera& camera);

// The camera called name ("NAME", or a whole "sim:NAME?..." port name:
// the options are ignored), made with knobs when there is none yet.
// *created tells which, when not null.
std::shared_ptr<Camera> GetCamera(const std::string& name, const Knobs& knobs = Knobs(), bool* created = nullptr);
// The camera called name, or null when no open has made it yet.
std::shared_ptr<Camera> FindCamera(const std::string& name);
// Forgets every camera; a line still open keeps its camera until closed.
void ForgetCameras();

}  // namespace qxsim

#endif
