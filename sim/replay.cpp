/*
 * Prepares the replay of a recorded camera and reports on it afterwards. LoadReplay has to come
 * first: it reads the named files into the setup, from which ReplayKnobs then derives the camera's
 * knobs. After the run, UnmatchedReport and WriteUnmatched ask the camera for the commands its
 * transcript could not answer.
 */
#include "replay.h"

#include <cstdio>
#include <fstream>

namespace qxsim {

bool LoadReplay(ReplaySetup* setup, std::string* message) {
    FileError error;
    if (!setup->profileFile.empty()) {
        // The profile is filled through a local pointer and stored only once it has loaded, so a
        // failed load leaves setup->profile as it was.
        std::shared_ptr<Profile> profile = std::make_shared<Profile>();
        if (!LoadProfile(setup->profileFile, profile.get(), &error)) {
            *message = error.Message();
            return false;
        }
        setup->profile = profile;
    }
    if (!setup->transcriptFile.empty()) {
        std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();
        if (!LoadTranscript(setup->transcriptFile, transcript.get(), &error)) {
            *message = error.Message();
            return false;
        }
        setup->transcript = transcript;
    }
    return true;
}

Knobs ReplayKnobs(const ReplaySetup& setup) {
    Knobs k;
    // Without a profile the knobs keep their defaults, and timeScale plays no part.
    if (setup.profile) k = ProfileKnobs(setup.profile, setup.timeScale);
    // The session began at the transcript's rate.
    if (setup.transcript) k.rate = setup.transcript->rate;
    return k;
}

std::string ShowLine(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // The backslash is doubled so that it cannot be taken for the start of an escape: a tab
        // shows as \x09.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::vector<std::string> UnmatchedReport(Camera& camera, const ReplaySetup& setup) {
    std::vector<TranscriptExchange> unmatched = camera.Unmatched();
    std::vector<std::string> lines;
    lines.push_back("transcript " + setup.transcriptFile + ": " + std::to_string(camera.TranscriptMatches()) +
                    " commands answered from it, " + std::to_string(unmatched.size()) + " unmatched" +
                    (unmatched.empty() ? "" : ":"));
    for (const TranscriptExchange& e : unmatched) lines.push_back("  " + ShowLine(HeardLine(e.sent)));
    return lines;
}

bool WriteUnmatched(Camera& camera, int rate, const std::string& path, std::string* message) {
    Transcript t;
    t.rate = rate;
    t.exchanges = camera.Unmatched();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << WriteTranscript(t);
    // Closing flushes the stream, so the one test below catches a failed open, write or flush.
    out.close();
    if (!out) {
        *message = path + ": cannot be written";
        return false;
    }
    return true;
}

}  // namespace qxsim
