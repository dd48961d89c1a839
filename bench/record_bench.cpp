// Recorded against replayed timing: for a few camera settings, qxserial
// record measures a pseudo-terminal camera (qxserial-sim), then the
// profile's replay (qxserial-sim --profile) is recorded the same way, and
// both figures are printed side by side with their ratio. A ratio near 1
// means the replay answers as fast, as paced and in as many pieces as the
// camera it was recorded from.
//
// Usage: record_bench [KEYS]   (KEYS: the --keys list, default below)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "profile.h"
#include "sim_program.h"

namespace {

struct Setting {
    const char* name;
    std::vector<std::string> simArgs;
    int rate;
};

// Runs qxserial record quietly; true when it wrote the profile.
bool Record(const std::string& port, int rate, const std::string& keys, const std::string& file) {
    const std::string cmd = std::string("'") + QX_CLI_PROGRAM + "' record '" + port + "' --baud " +
                            std::to_string(rate) + " --keys '" + keys + "' -o '" + file + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool Load(const std::string& file, qxsim::Profile* p) {
    qxsim::FileError e;
    if (qxsim::LoadProfile(file, p, &e)) return true;
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return false;
}

std::string Ratio(double replayed, double recorded) {
    if (recorded <= 0) return replayed <= 0 ? "1.00" : "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", replayed / recorded);
    return buf;
}

double MsPerByte(const qxsim::ProfileTiming& t) {
    for (const auto& f : t.raw)
        if (f.first == "ms_per_byte" && !f.second.empty()) return f.second[0];
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string keys = argc > 1 ? argv[1] : "Width,Height,ExposureTime,Gain,DeviceUserID,DeviceTemperature";
    const std::string why = qxtest::SimProgram::Unavailable(QX_SIM_PROGRAM);
    if (!why.empty()) {
        std::fprintf(stderr, "record_bench: %s\n", why.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/qxrecord-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    const Setting settings[] = {
        {"115200, at once", {}, 115200},
        {"115200, 10 ms delay", {"--latency-ms", "10"}, 115200},
        {"115200, 4 pieces", {"--pieces", "4"}, 115200},
        {"9600 paced", {"--baud", "9600", "--pace"}, 9600},
        {"9600 paced, 5 ms, 3 pieces", {"--baud", "9600", "--pace", "--latency-ms", "5", "--pieces", "3"}, 9600},
        {"57600, 6 ms echo pause", {"--baud", "57600", "--pause-ms", "6"}, 57600},
    };
    std::printf("Recorded camera (qxserial-sim) against its replay (qxserial-sim --profile), keys %s\n", keys.c_str());
    std::printf("%-28s | %-22s | %-26s | %-9s | %-9s\n", "camera", "first byte ms rec/rep", "ms per byte rec/rep ratio",
                "pieces", "echo gap");
    int failures = 0;
    for (const Setting& s : settings) {
        qxsim::Profile recorded, replayed;
        {
            qxtest::SimProgram camera(QX_SIM_PROGRAM);
            if (!camera.Start(s.simArgs).empty() || !Record(camera.SlavePath(), s.rate, keys, dir + "/rec.json") ||
                !Load(dir + "/rec.json", &recorded)) {
                std::printf("%-28s | recording failed\n", s.name);
                ++failures;
                continue;
            }
        }
        {
            qxtest::SimProgram replay(QX_SIM_PROGRAM);
            if (!replay.Start({"--profile", dir + "/rec.json"}).empty() ||
                !Record(replay.SlavePath(), s.rate, keys, dir + "/rep.json") || !Load(dir + "/rep.json", &replayed)) {
                std::printf("%-28s | replay failed\n", s.name);
                ++failures;
                continue;
            }
        }
        const qxsim::ProfileTiming &a = recorded.timing, &b = replayed.timing;
        char first[64], pace[64], pieces[32], echo[32];
        std::snprintf(first, sizeof first, "%6.1f %6.1f x%s", a.firstByteMs, b.firstByteMs,
                      Ratio(b.firstByteMs, a.firstByteMs).c_str());
        // The growth per byte means something only on a paced line.
        if (a.paced || b.paced)
            std::snprintf(pace, sizeof pace, "%.4f %.4f x%s%s", MsPerByte(a), MsPerByte(b),
                          Ratio(MsPerByte(b), MsPerByte(a)).c_str(), a.paced == b.paced ? "" : " (!)");
        else
            std::snprintf(pace, sizeof pace, "not paced, both");
        std::snprintf(pieces, sizeof pieces, "%u / %u", a.pieces, b.pieces);
        std::snprintf(echo, sizeof echo, "%.1f/%.1f", a.echoGapMs, b.echoGapMs);
        std::printf("%-28s | %-22s | %-26s | %-9s | %-9s\n", s.name, first, pace, pieces, echo);
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "record_bench: could not remove %s\n", dir.c_str());
    return failures == 0 ? 0 : 1;
}
