// Replaying a recorded camera in a program that runs a virtual camera
// (qxserial-sim): reading its profile and transcript before the camera
// starts, and the report of the commands the transcript did not have.
#ifndef QX_SIM_REPLAY_H
#define QX_SIM_REPLAY_H

#include <memory>
#include <string>
#include <vector>

#include "profile.h"
#include "sim_camera.h"
#include "transcript.h"

namespace qxsim {

struct ReplaySetup {
    std::string profileFile;     // "": the built-in camera
    std::string transcriptFile;  // "": no transcript
    double timeScale = 1;        // the recorded times are multiplied by this
    bool strict = false;         // a command the transcript lacks is refused, and fails the run
    std::shared_ptr<const Profile> profile;
    std::shared_ptr<const Transcript> transcript;
};

// Reads the files setup names. False with *message ("FILE:LINE: FIELD:
// REASON") at the first fault.
bool LoadReplay(ReplaySetup* setup, std::string* message);

// The knobs of the camera setup describes: the profile's, else the
// built-in camera's; with a transcript, at the rate its session began at.
Knobs ReplayKnobs(const ReplaySetup& setup);

// A command line as a report shows it: printable ASCII, other bytes as \xHH.
std::string ShowLine(const std::string& bytes);

// The end of a transcript's replay: a line with the counts, then one line
// per unmatched command ("  r Foo").
std::vector<std::string> UnmatchedReport(Camera& camera, const ReplaySetup& setup);

// Writes the unmatched exchanges as a transcript (what was sent and what the
// camera answered instead). False with *message.
bool WriteUnmatched(Camera& camera, int rate, const std::string& path, std::string* message);

}  // namespace qxsim

#endif
