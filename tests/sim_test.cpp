// The virtual camera: its device model, the "sim:" transport behind
// CQxSerial, the qxserial-sim program on a real pseudo-terminal, and the
// JSON string literals of its files and of the tool's output.

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QxSerial.h"
#include "json_quote.h"
#include "json_reader.h"
#include "json_writer.h"
#include "qxport_transport.h"
#include "sim_camera.h"
#include "sim_registry.h"

namespace {

using qxsim::Camera;
using qxsim::Clock;
using qxsim::TakeResult;

// The complete answer of a fresh camera to one read: the echoed line, the result line and the
// value line, each ended by CR LF, 66 bytes in all. It is an array and not a pointer, so that
// sizeof kSerialAnswer - 1 gives its length; the transport tests use that to know when an answer
// is complete.
const char kSerialAnswer[] = "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:QX0001.\r\n";

// ---- The device model, driven as a host line would drive it.

struct Host {
    // Attaching fills in generation, which each later call hands back to the camera; without a
    // rate equal to the camera's own, nothing sent would be answered. The checks are EXPECT_
    // because the ASSERT_ macros return from the function, which does not work in a constructor.
    explicit Host(Camera& c, int rate = 115200) : camera(c) {
        EXPECT_TRUE(camera.AttachHost(&generation));
        EXPECT_TRUE(camera.SetHostRate(generation, rate));
    }
    // Everything that has arrived by now, without waiting.
    std::string Arrived() {
        std::string all;
        char buf[512];
        size_t n = 0;
        // The default time_point is the clock's epoch, a deadline that has already passed, so Take
        // hands over what is due and does not block. Each result other than kBytes ends the loop,
        // so a camera that is gone looks the same here as one with nothing to say.
        while (camera.Take(generation, buf, sizeof buf, &n, Clock::time_point()) == TakeResult::kBytes)
            all.append(buf, n);
        return all;
    }
    std::string Exchange(const std::string& sent) {
        // With no latency set the answer is due as soon as Hear returns, so sending and reading
        // can follow each other in one thread. With a latency set this returns an empty string
        // although an answer is queued, which the replug test relies on.
        EXPECT_TRUE(camera.Hear(generation, sent.data(), sent.size()));
        return Arrived();
    }
    // Only a reference is kept: the camera must outlive the Host. One camera can have several
    // Hosts one after another, as after a replug.
    Camera& camera;
    // Names the attachment, not the camera. An unplug makes it stale for good, and only a new
    // AttachHost, here a new Host, brings a valid one.
    unsigned generation = 0;
};

struct AnswerRow {
    const char* sent;
    const char* answer;
};

TEST(SimCamera, AnswersCommandsByteForByte) {
    // A refused read still has three lines, with the key in the last one, while a refused write or
    // setbaud stops after "Failed!". The key is repeated as sent, so "r width" is refused as
    // "width" and a bare "r" gives an empty key: "Error :unknown.".
    const AnswerRow rows[] = {
        {"r DeviceSerialNumber\r", kSerialAnswer},
        {"r DeviceModelName\r", "r DeviceModelName\r\nSuccess!\r\nValue DeviceModelName:QXC-1920M.\r\n"},
        {"r DeviceVendorName\r", "r DeviceVendorName\r\nSuccess!\r\nValue DeviceVendorName:QxVision.\r\n"},
        {"r DeviceVersion\r", "r DeviceVersion\r\nSuccess!\r\nValue DeviceVersion:1.0.0.\r\n"},
        {"r DeviceManufacturerInfo\r",
         "r DeviceManufacturerInfo\r\nSuccess!\r\nValue DeviceManufacturerInfo:QxVision serial camera.\r\n"},
        {"r Width\r", "r Width\r\nSuccess!\r\nValue Width:1920.\r\n"},
        {"r ExposureTime\r", "r ExposureTime\r\nSuccess!\r\nValue ExposureTime:10000.\r\n"},
        {"r DeviceTemperature\r", "r DeviceTemperature\r\nSuccess!\r\nValue DeviceTemperature:42.5.\r\n"},
        {"r DeviceUserID\r", "r DeviceUserID\r\nSuccess!\r\nValue DeviceUserID:Camera1.\r\n"},
        {"w Width 640\r", "w Width 640\r\nOK!\r\n"},
        {"w DeviceUserID left camera\r", "w DeviceUserID left camera\r\nOK!\r\n"},
        {"setbaud 1 57600\r", "setbaud 1 57600\r\nOK!\r\n"},
        // Refusals keep the framing the host's parser expects.
        {"r NoSuchKey\r", "r NoSuchKey\r\nFailed!\r\nError NoSuchKey:unknown.\r\n"},
        {"r width\r", "r width\r\nFailed!\r\nError width:unknown.\r\n"},
        {"r\r", "r\r\nFailed!\r\nError :unknown.\r\n"},
        {"w NoSuchKey 1\r", "w NoSuchKey 1\r\nFailed!\r\n"},
        {"w Width\r", "w Width\r\nFailed!\r\n"},
        {"read Width\r", "read Width\r\nFailed!\r\n"},
        {"setbaud 1 0\r", "setbaud 1 0\r\nFailed!\r\n"},
        {"setbaud 1 -9600\r", "setbaud 1 -9600\r\nFailed!\r\n"},
        {"setbaud 1 fast\r", "setbaud 1 fast\r\nFailed!\r\n"},
        {"setbaud 2 9600\r", "setbaud 2 9600\r\nFailed!\r\n"},
        {"setbaud 1\r", "setbaud 1\r\nFailed!\r\n"},
        // Line ends: the LF of a CR LF is not part of the next line; empty
        // lines are not answered.
        {"\nr Height\r", "r Height\r\nSuccess!\r\nValue Height:1200.\r\n"},
        {"\r", ""},
        {"\r\n\r", ""},
    };
    for (const AnswerRow& row : rows) {
        // Each row gets its own camera, because rows change state: after "setbaud 1 57600" a host
        // still at 115200 would get no answer, and a written Width would show in a later read.
        Camera camera;
        Host host(camera);
        EXPECT_EQ(host.Exchange(row.sent), row.answer) << "sent: " << row.sent;
    }
}

// For a refused write, stored is the value the camera started with, since a refusal must leave the
// key as it was.
struct WriteRow {
    const char* key;
    const char* written;
    bool accepted;
    const char* stored;  // what a read answers afterwards
};

TEST(SimCamera, ValidatesWritesByTypeRangeAndAccess) {
    // Rows sit on both sides of a limit: Width takes 16 and 1920 but not 15 or 1921, and
    // DeviceUserID takes 63 characters but not 64. The type decides what counts as a number: "1e6"
    // is good for ExposureTime, while "1e3" is refused for the integer Width. Accepted numbers are
    // stored in a normal form, so "0640" reads back as 640 and "2500.50" as 2500.5.
    const WriteRow rows[] = {
        {"Width", "16", true, "16"},
        {"Width", "1920", true, "1920"},
        {"Width", "0640", true, "640"},
        {"Width", "15", false, "1920"},
        {"Width", "1921", false, "1920"},
        {"Width", "12x", false, "1920"},
        {"Width", "", false, "1920"},
        {"Width", "1e3", false, "1920"},
        {"Height", "-16", false, "1200"},
        {"OffsetX", "0", true, "0"},
        {"OffsetX", "1904", true, "1904"},
        {"OffsetX", "-1", false, "0"},
        {"PixelFormat", "Mono12", true, "Mono12"},
        {"PixelFormat", "Mono9", false, "Mono8"},
        {"PixelFormat", "mono8", false, "Mono8"},
        {"ExposureTime", "2500.50", true, "2500.5"},
        {"ExposureTime", "1e6", true, "1000000"},
        {"ExposureTime", "19.9", false, "10000"},
        {"ExposureTime", "nan", false, "10000"},
        {"ExposureTime", "0x100", false, "10000"},
        {"ExposureTime", "100 ", false, "10000"},
        {"Gain", "+3", true, "3"},
        {"Gain", "24.5", false, "0"},
        {"TriggerMode", "1", true, "1"},
        {"TriggerMode", "2", false, "0"},
        {"DeviceUserID", "a b  c", true, "a b  c"},
        {"DeviceUserID", "", false, "Camera1"},
        {"DeviceUserID", "123456789012345678901234567890123456789012345678901234567890123", true,
         "123456789012345678901234567890123456789012345678901234567890123"},
        {"DeviceUserID", "1234567890123456789012345678901234567890123456789012345678901234", false, "Camera1"},
        {"DeviceUserID", "tab\there", false, "Camera1"},
        // Read-only keys.
        {"DeviceTemperature", "30", false, "42.5"},
        {"DeviceSerialNumber", "QX9999", false, "QX0001"},
        {"DeviceModelName", "Other", false, "QXC-1920M"},
    };
    for (const WriteRow& row : rows) {
        Camera camera;
        Host host(camera);
        // An empty value leaves a trailing space, as in "w Width ". The echo must repeat the line
        // exactly as sent, that space and any leading zeros included, even where the stored value
        // is normalised.
        std::string line = std::string("w ") + row.key + " " + row.written;
        std::string answer = host.Exchange(line + "\r");
        EXPECT_EQ(answer, line + "\r\n" + (row.accepted ? "OK!\r\n" : "Failed!\r\n")) << line;
        std::string key = row.key;
        // Reading back on the same camera shows what the write really did; the "OK!" or "Failed!"
        // alone would not reveal a refused value that was stored all the same.
        EXPECT_EQ(host.Exchange("r " + key + "\r"),
                  "r " + key + "\r\nSuccess!\r\nValue " + key + ":" + row.stored + ".\r\n")
            << line;
    }
}

TEST(SimCamera, AssemblesLinesFromPieces) {
    // The last row ends with an empty piece: hearing zero bytes must succeed and add nothing.
    const std::vector<std::vector<std::string>> splits = {
        {"r DeviceSerialNumber\r"},
        {"r Device", "SerialNumber\r"},
        {"r DeviceSerialNumber", "\r"},
        {"r", " ", "DeviceSerialNumber", "\r", ""},
    };
    for (const auto& pieces : splits) {
        Camera camera;
        Host host(camera);
        std::string answer;
        // The answers to all pieces are joined, so the test fixes the total and not which piece
        // brought it.
        for (const std::string& p : pieces) answer += host.Exchange(p);
        EXPECT_EQ(answer, kSerialAnswer) << pieces.size() << " pieces";
    }

    Camera camera;
    Host host(camera);
    std::string all = "r Width\rr Height\r";
    std::string answer;
    // One byte per call is the finest split there is. The first CR must complete "r Width" and
    // leave an empty line buffer, or the second command would be heard as a longer, unknown one.
    for (char c : all) answer += host.Exchange(std::string(1, c));
    EXPECT_EQ(answer, "r Width\r\nSuccess!\r\nValue Width:1920.\r\nr Height\r\nSuccess!\r\nValue Height:1200.\r\n");
    EXPECT_EQ(camera.CommandCount(), 2u);
    // The last command is kept without its CR.
    EXPECT_EQ(camera.LastCommand(), "r Height");
}

TEST(SimCamera, DropsAnOverlongLineAndRecovers) {
    Camera camera;
    Host host(camera);
    // The 15 characters of "w DeviceUserID " come on top of kMaxLine, so the line is 15 over the
    // limit. It gets neither an echo nor a refusal, and its CR must end the dropping, or the next
    // command would be lost with it.
    EXPECT_EQ(host.Exchange("w DeviceUserID " + std::string(Camera::kMaxLine, 'x') + "\r"), "");
    EXPECT_EQ(host.Exchange("r DeviceSerialNumber\r"), kSerialAnswer);
    // Only the read counts; the dropped line was never a command.
    EXPECT_EQ(camera.CommandCount(), 1u);
}

TEST(SimCamera, SwitchesRateAfterAcknowledgingAtTheOldRate) {
    Camera camera;
    Host host(camera);
    // The acknowledgement has arrived before the host switches: it stays readable.
    ASSERT_TRUE(camera.Hear(host.generation, "setbaud 1 9600\r", 15));
    // Hear is called directly because Exchange would also take the acknowledgement, and the point
    // is that it survives a change of the host's rate while still unread.
    ASSERT_TRUE(camera.SetHostRate(host.generation, 9600));
    EXPECT_EQ(host.Arrived(), "setbaud 1 9600\r\nOK!\r\n");
    EXPECT_EQ(camera.GetKnobs().rate, 9600);
    EXPECT_EQ(host.Exchange("r DeviceSerialNumber\r"), kSerialAnswer);

    // At the old rate the camera hears noise: no answer, no command.
    ASSERT_TRUE(camera.SetHostRate(host.generation, 115200));
    // The count is taken just before sending, so that the earlier setbaud and read do not matter:
    // only a rise caused by the noise would fail the test.
    unsigned long heard = camera.CommandCount();
    EXPECT_EQ(host.Exchange("r DeviceSerialNumber\r"), "");
    EXPECT_EQ(camera.CommandCount(), heard);

    // What follows a setbaud in the same write was sent at the old rate.
    Camera other;
    Host second(other, 115200);
    // Both lines arrive in one Hear call at 115200, but the camera is at 57600 once it has dealt
    // with the first. The second is then noise, and the command count stays at 1.
    EXPECT_EQ(second.Exchange("setbaud 1 57600\rr Width\r"), "setbaud 1 57600\r\nOK!\r\n");
    EXPECT_EQ(other.CommandCount(), 1u);
}

TEST(SimCamera, KeepsKnobsAndKeysThroughControlCalls) {
    Camera camera;
    Host host(camera);
    // The two refused serials that follow, one empty and one containing a CR, must leave QX0042 in
    // place, which the read further down confirms. A CR inside a value would break the line
    // framing of an answer.
    EXPECT_TRUE(camera.SetSerial("QX0042"));
    EXPECT_FALSE(camera.SetSerial(""));
    EXPECT_FALSE(camera.SetSerial("bad\rserial"));
    EXPECT_TRUE(camera.SetKey("DeviceTemperature", "55.25"));  // read-only for hosts only
    // SetKey passes over the read-only mark but not over the range: 5000 is above the 1920 that
    // Width allows.
    EXPECT_FALSE(camera.SetKey("Width", "5000"));
    EXPECT_TRUE(camera.SetKey("SensorName", "IMX"));  // a new text key
    EXPECT_FALSE(camera.SetKey("Two words", "x"));
    EXPECT_FALSE(camera.SetPieces(0));
    EXPECT_FALSE(camera.SetRate(0));
    EXPECT_EQ(host.Exchange("r DeviceSerialNumber\r"),
              "r DeviceSerialNumber\r\nSuccess!\r\nValue DeviceSerialNumber:QX0042.\r\n");
    EXPECT_EQ(host.Exchange("r DeviceTemperature\r"),
              "r DeviceTemperature\r\nSuccess!\r\nValue DeviceTemperature:55.25.\r\n");
    // A key created through SetKey is writable for hosts as well, unlike the built-in read-only
    // ones.
    EXPECT_EQ(host.Exchange("w SensorName IMX2\r"), "w SensorName IMX2\r\nOK!\r\n");
    std::string value;
    EXPECT_TRUE(camera.GetKey("SensorName", &value));
    EXPECT_EQ(value, "IMX2");
    EXPECT_EQ(camera.HostRate(), 115200);
}

TEST(SimCamera, UnplugMakesOldAttachmentsStale) {
    Camera camera;
    Host host(camera);
    camera.Unplug();
    unsigned generation = 0;
    EXPECT_FALSE(camera.AttachHost(&generation));
    char buf[8];
    size_t n = 0;
    // The deadline is 60 s away, yet the result must be kGone and not a time-out: a stale
    // generation is reported even while there is time left to wait.
    EXPECT_EQ(camera.Take(host.generation, buf, sizeof buf, &n, Clock::now() + std::chrono::seconds(60)),
              TakeResult::kGone);
    EXPECT_FALSE(camera.Hear(host.generation, "r Width\r", 8));
    camera.Replug();
    // The camera is back, but the old generation stays refused. Otherwise a host that missed the
    // unplug could carry on as if its line had never been cut.
    EXPECT_FALSE(camera.Hear(host.generation, "r Width\r", 8));
    Host again(camera);
    EXPECT_EQ(again.Exchange("r DeviceSerialNumber\r"), kSerialAnswer);
}

TEST(SimCamera, ReplugForgetsAnswersThatWereStillOnTheirWay) {
    Camera camera;
    camera.SetLatencyMs(3000);
    Host host(camera);
    EXPECT_EQ(host.Exchange("r DeviceSerialNumber\r"), "");  // due in 3 s
    // The latency goes back to 0 only after the first command was heard, so that answer keeps its
    // due time 3 s ahead while the next one is due at once. If the unplug did not clear the queue,
    // the new answer would wait behind the old and the last exchange would come back empty.
    camera.SetLatencyMs(0);
    camera.Unplug();
    camera.Replug();
    Host again(camera);
    // A fresh line does not queue behind the answer the unplug dropped.
    EXPECT_EQ(again.Exchange("r DeviceSerialNumber\r"), kSerialAnswer);
}

// ---- The "sim:" transport through CQxSerial.

// A unique camera name per use, so tests never share a camera by accident.
std::string Fresh(const char* base, const char* options = "") {
    // One counter serves all base names, and the number goes between the base and the options:
    // Fresh("split", "?pieces=3") may give "sim:split4?pieces=3". It is atomic, so that calls from
    // several threads would still get different names.
    static std::atomic<int> counter{0};
    return std::string("sim:") + base + std::to_string(counter++) + options;
}

// Reads until the answer's ending, nothing more comes within limitMs, or an error.
long ReadAnswer(CQxSerial& port, std::string* answer, unsigned long limitMs = 2000, const char* ending = ".\r\n") {
    // A time-out also returns 0, so callers must look at the answer and not only at the result.
    // limitMs applies to each Read anew, so an answer in several parts may take longer in total.
    // On an error the answer holds what came before it.
    answer->clear();
    for (;;) {
        char buf[256];
        unsigned long got = 0;
        long rc = port.Read(buf, sizeof buf, &got, nullptr, limitMs);
        if (rc != 0) return rc;
        answer->append(buf, got);
        if (got == 0) return 0;
        // The last three bytes are compared, so an ending must be exactly three characters long.
        // The default fits the value line of a read; a write needs "!\r\n", as in "OK!\r\n". With
        // that ending a read's answer could stop too early, at "Success!\r\n".
        if (answer->size() >= 3 && answer->compare(answer->size() - 3, 3, ending) == 0) return 0;
    }
}

// Opens a camera's line and sets the host side to 115200, as the library does.
void OpenLine(CQxSerial& port, const std::string& name) {
    // A failed ASSERT_ leaves only this function, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a port that is not open.
    ASSERT_EQ(port.Open(name.c_str()), 0);
    ASSERT_EQ(port.Setup(CQxSerial::EBaud115200), 0);
}

// What one Read with a 2 s limit brings; *rc is its result.
std::string ReadOnce(CQxSerial& port, unsigned cap, long* rc) {
    // The string is made at full size for Read to fill and then cut to the bytes received, so a
    // time-out gives an empty string.
    std::string buf(cap, '\0');
    unsigned long got = 0;
    *rc = port.Read(&buf[0], cap, &got, nullptr, 2000);
    buf.resize(got);
    return buf;
}

// Returns the result of Write, where 0 means success. The caller supplies the CR that ends a
// command.
long Send(CQxSerial& port, const std::string& bytes) {
    return port.Write(bytes.data(), static_cast<unsigned>(bytes.size()));
}

TEST(SimTransport, AnswersThroughCQxSerial) {
    std::string name = Fresh("basic");
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenLine(port, name));
    ASSERT_EQ(Send(port, "r DeviceSerialNumber\r"), 0);
    long rc = -1;
    EXPECT_EQ(ReadOnce(port, 512, &rc), kSerialAnswer);
    ASSERT_EQ(rc, 0);

    // A small buffer gets the answer in order over several reads.
    ASSERT_EQ(Send(port, "r DeviceSerialNumber\r"), 0);
    std::string answer;
    // With room for 7 bytes at a time, the 66 bytes need at least ten reads. The check for a
    // non-empty piece keeps the loop from running on when the rest does not come.
    while (answer.size() < sizeof kSerialAnswer - 1) {
        std::string piece = ReadOnce(port, 7, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_GT(piece.size(), 0u);
        answer += piece;
    }
    EXPECT_EQ(answer, kSerialAnswer);
    EXPECT_EQ(qxsim::FindCamera(name)->HostRate(), 115200);
}

TEST(SimTransport, ParsesPortNames) {
    struct Row {
        const char* name;
        qxsim::ParseResult result;
    };
    // The camera name is judged before the options: "sim:?serial=A" has a valid option but no
    // name, and counts as no camera. Once there is a name, one bad option spoils the whole of it,
    // and an empty option, as after a bare "?" or a trailing "&", is bad too.
    const Row rows[] = {
        {"sim:cam", qxsim::ParseResult::kOk},
        {"sim:cam?serial=AB12&baud=9600&latency_ms=5&pieces=3&silent=1&pace=0&unplug_after_ms=7",
         qxsim::ParseResult::kOk},
        {"sim:", qxsim::ParseResult::kNoCamera},
        {"sim:?serial=A", qxsim::ParseResult::kNoCamera},
        {"/dev/ttyS0", qxsim::ParseResult::kNoCamera},
        {"sim:cam?", qxsim::ParseResult::kBadOption},
        {"sim:cam?colour=red", qxsim::ParseResult::kBadOption},
        {"sim:cam?pieces=0", qxsim::ParseResult::kBadOption},
        {"sim:cam?pieces=65", qxsim::ParseResult::kBadOption},
        {"sim:cam?baud=0", qxsim::ParseResult::kBadOption},
        {"sim:cam?baud=fast", qxsim::ParseResult::kBadOption},
        {"sim:cam?silent=yes", qxsim::ParseResult::kBadOption},
        {"sim:cam?latency_ms=-1", qxsim::ParseResult::kBadOption},
        {"sim:cam?serial=", qxsim::ParseResult::kBadOption},
        {"sim:cam?serial=A&", qxsim::ParseResult::kBadOption},
    };
    for (const Row& row : rows) {
        qxsim::PortName parsed;
        EXPECT_EQ(qxsim::ParsePortName(row.name, &parsed), row.result) << row.name;
    }
    qxsim::PortName p;
    // The options are dereferenced below, which needs them to be set, so the test must stop here
    // if the parse fails.
    ASSERT_EQ(qxsim::ParsePortName(rows[1].name, &p), qxsim::ParseResult::kOk);
    EXPECT_EQ(p.camera, "cam");
    EXPECT_EQ(*p.serial, "AB12");
    EXPECT_EQ(*p.baud, 9600);
    EXPECT_EQ(*p.latencyMs, 5u);
    EXPECT_EQ(*p.pieces, 3u);
    EXPECT_TRUE(*p.silent);
    EXPECT_FALSE(*p.pace);
    EXPECT_EQ(*p.unplugAfterMs, 7u);

    CQxSerial port;
    // The two kinds of failure stay apart in Open: no camera gives kErrNoDevice, a bad option
    // kErrInvalid. CheckPort reports a bad option as a port that is not available.
    EXPECT_EQ(port.Open("sim:"), qxport::kErrNoDevice);
    EXPECT_EQ(port.Open(Fresh("bad", "?colour=red").c_str()), qxport::kErrInvalid);
    EXPECT_EQ(CQxSerial::CheckPort(Fresh("bad", "?pieces=0").c_str()), CQxSerial::EPortNotAvailable);
}

TEST(SimTransport, OneNameIsOneDeviceAcrossOpens) {
    std::string base = Fresh("same");
    {
        // The inner scope ends the first port's life before the second one opens the same camera.
        // The Width written here has to survive that.
        CQxSerial first;
        ASSERT_EQ(first.Open((base + "?serial=QX0100&baud=57600&latency_ms=0").c_str()), 0);
        ASSERT_EQ(first.Setup(CQxSerial::EBaud57600), 0);
        ASSERT_EQ(Send(first, "w Width 800\r"), 0);
        std::string answer;
        ASSERT_EQ(ReadAnswer(first, &answer, 2000, "!\r\n"), 0);
        EXPECT_EQ(answer, "w Width 800\r\nOK!\r\n");
    }
    // A later open takes the behaviour options, but not those that describe the device.
    CQxSerial second;
    ASSERT_EQ(second.Open((base + "?serial=QX0200&baud=9600&pieces=2&latency_ms=3").c_str()), 0);
    // The host goes to 57600, not to the 9600 of the second name. Had that open changed the
    // camera's rate, the read of Width below would get no answer.
    ASSERT_EQ(second.Setup(CQxSerial::EBaud57600), 0);
    qxsim::Knobs knobs = qxsim::FindCamera(base)->GetKnobs();
    EXPECT_EQ(knobs.serial, "QX0100");
    EXPECT_EQ(knobs.rate, 57600);
    EXPECT_EQ(knobs.pieces, 2u);
    EXPECT_EQ(knobs.latencyMs, 3u);
    ASSERT_EQ(Send(second, "r Width\r"), 0);
    std::string answer;
    ASSERT_EQ(ReadAnswer(second, &answer), 0);
    EXPECT_EQ(answer, "r Width\r\nSuccess!\r\nValue Width:800.\r\n");
}

TEST(SimTransport, SilenceCostsTheWholeLimit) {
    std::string name = Fresh("quiet", "?silent=1");
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenLine(port, name));
    ASSERT_EQ(Send(port, "r DeviceSerialNumber\r"), 0);
    char buf[64];
    // Starts at 1 so that the later check shows Read setting it to 0 on a time-out, and not merely
    // leaving it alone.
    unsigned long got = 1;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(port.Read(buf, sizeof buf, &got, nullptr, 100), 0);
    // Only the lower bound is checked, since a busy machine may return later but a correct read
    // never returns sooner.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(got, 0u);
    // A silent camera does not even count what it hears, just like one at the wrong rate.
    EXPECT_EQ(qxsim::FindCamera(name)->CommandCount(), 0u);
}

TEST(SimTransport, AnswersOnlyAtTheCamerasRate) {
    struct Row {
        const char* options;
        int hostRate;  // 0: no Setup after the open
        bool answered;
    };
    // Rates match or differ in either direction, and one row never calls Setup: an opened line
    // without a rate of its own must not be answered, even by a camera at its default rate.
    const Row rows[] = {
        {"", 115200, true},
        {"?baud=57600", 57600, true},
        {"?baud=250000", 250000, true},
        {"?baud=57600", 115200, false},
        {"", 9600, false},
        {"", 0, false},
    };
    for (const Row& row : rows) {
        std::string name = Fresh("rate", row.options);
        CQxSerial port;
        ASSERT_EQ(port.Open(name.c_str()), 0);
        if (row.hostRate != 0) {
            ASSERT_EQ(port.Setup(static_cast<CQxSerial::EBaudrate>(row.hostRate)), 0);
        }
        ASSERT_EQ(Send(port, "r DeviceSerialNumber\r"), 0);
        std::string answer;
        // Silence uses up the whole limit, so the rows that expect none of the answer wait 100 ms
        // instead of 2 s.
        ASSERT_EQ(ReadAnswer(port, &answer, row.answered ? 2000 : 100), 0);
        EXPECT_EQ(answer, row.answered ? kSerialAnswer : "") << name << " at " << row.hostRate;
        EXPECT_EQ(qxsim::FindCamera(name)->CommandCount(), row.answered ? 1u : 0u) << name;
    }
}

TEST(SimTransport, SwitchesRateLikeTheLibraryDoes) {
    std::string name = Fresh("switch");
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenLine(port, name));
    ASSERT_EQ(Send(port, "setbaud 1 38400\r"), 0);
    long rc = -1;
    // The acknowledgement is read before Setup changes the host's rate, the order a real line
    // needs, since it is sent at the old rate.
    EXPECT_EQ(ReadOnce(port, 64, &rc), "setbaud 1 38400\r\nOK!\r\n");
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(port.Setup(CQxSerial::EBaud38400), 0);
    ASSERT_EQ(Send(port, "r DeviceSerialNumber\r"), 0);
    std::string answer;
    ASSERT_EQ(ReadAnswer(port, &answer), 0);
    EXPECT_EQ(answer, kSerialAnswer);
    EXPECT_EQ(qxsim::FindCamera(name)->HostRate(), 38400);
}

TEST(SimTransport, CollectsAnAnswerThatComesInPiecesInOneRead) {
    std::string name = Fresh("split", "?pieces=3");
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenLine(port, name));
    ASSERT_EQ(Send(port, "r DeviceSerialNumber\r"), 0);
    std::vector<std::string> reads;
    std::string all;
    // The loop would accept several reads, so an early return from Read shows up below as a wrong
    // number of reads with the right text, and not as a broken answer.
    while (all.size() < sizeof kSerialAnswer - 1) {
        char buf[512];
        unsigned long got = 0;
        ASSERT_EQ(port.Read(buf, sizeof buf, &got, nullptr, 2000), 0);
        ASSERT_GT(got, 0u) << "a piece did not come";
        reads.emplace_back(buf, got);
        all.append(buf, got);
    }
    EXPECT_EQ(all, kSerialAnswer);
    // The pauses between the pieces do not end the read: the answer's end does.
    EXPECT_EQ(reads.size(), 1u);
}

TEST(SimTransport, LateAnswersArriveAfterShortReadsAndPurges) {
    // Each row's camera takes far longer than the short read to answer.
    const char* rows[] = {"?latency_ms=1000", "?pace=1&baud=1200"};
    for (const char* options : rows) {
        std::string name = Fresh("late", options);
        qxsim::PortName parsed;
        // The name is parsed here only to learn the camera's rate. The second row puts the camera
        // at 1200, and a host left at 115200 would get silence, which this test could not tell
        // from a late answer.
        ASSERT_EQ(qxsim::ParsePortName(name.c_str(), &parsed), qxsim::ParseResult::kOk);
        CQxSerial port;
        ASSERT_EQ(port.Open(name.c_str()), 0);
        ASSERT_EQ(port.Setup(static_cast<CQxSerial::EBaudrate>(parsed.baud ? *parsed.baud : 115200)), 0);
        ASSERT_EQ(Send(port, "r DeviceSerialNumber\r"), 0);
        char buf[512];
        unsigned long got = 1;
        ASSERT_EQ(port.Read(buf, sizeof buf, &got, nullptr, 20), 0);
        EXPECT_EQ(got, 0u) << options;
        // The answer is still on its way: a purge cannot drop it.
        ASSERT_EQ(port.Purge(), 0);
        std::string answer;
        // The limit is 10 s because the wait for this answer is meant to be long; ReadAnswer
        // returns as soon as the ending is there.
        ASSERT_EQ(ReadAnswer(port, &answer, 10000), 0);
        EXPECT_EQ(answer, kSerialAnswer) << options;
    }

    std::string name = Fresh("purge");
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenLine(port, name));
    ASSERT_EQ(Send(port, "r Width\r"), 0);
    // The opposite case: with no latency the answer has already arrived when Purge is called, so
    // it is dropped and the read that follows finds nothing.
    ASSERT_EQ(port.Purge(), 0);
    std::string answer;
    ASSERT_EQ(ReadAnswer(port, &answer, 100), 0);
    EXPECT_EQ(answer, "");
}

TEST(SimTransport, UnplugFailsAtOnceUntilReopenedAfterReplug) {
    std::string name = Fresh("plug");
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenLine(port, name));
    // Holding the camera lets the test pull the plug from outside the port, as a user would, while
    // the port still believes it is open.
    std::shared_ptr<Camera> camera = qxsim::FindCamera(name);
    ASSERT_TRUE(camera);
    EXPECT_EQ(CQxSerial::CheckPort(name.c_str()), CQxSerial::EPortInUse);

    // A read blocked in its limit ends when the camera goes.
    long blockedResult = 0;
    // The unplug may come before or after this Read begins to wait; both must give kErrIo. The
    // result is looked at only after join, so a plain long is enough to carry it between the
    // threads.
    std::thread reader([&] {
        char buf[64];
        unsigned long got = 0;
        blockedResult = port.Read(buf, sizeof buf, &got, nullptr, 60000);
    });
    camera->Unplug();
    reader.join();
    EXPECT_EQ(blockedResult, qxport::kErrIo);
    // After the unplug no host is attached, so the current rate is 0, while the last one stays
    // available for later inspection.
    EXPECT_EQ(camera->HostRate(), 0);
    EXPECT_EQ(camera->LastHostRate(), 115200);

    char buf[64];
    unsigned long got = 0;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(port.Read(buf, sizeof buf, &got, nullptr, 60000), qxport::kErrIo);
    // The bound is half of the 60 s limit: wide enough for a slow machine, yet it still tells a
    // failure at once from a read that waited its limit out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(Send(port, "r Width\r"), qxport::kErrIo);
    EXPECT_EQ(port.Setup(CQxSerial::EBaud115200), qxport::kErrIo);
    EXPECT_EQ(port.Purge(), qxport::kErrIo);
    EXPECT_EQ(static_cast<long>(port.GetError()), qxport::kErrIo);
    // Close succeeds on a dead line and has to come before the port can be opened again. Until the
    // replug, an open finds no device.
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(CQxSerial::CheckPort(name.c_str()), CQxSerial::EPortNotAvailable);
    EXPECT_EQ(port.Open(name.c_str()), qxport::kErrNoDevice);

    camera->Replug();
    EXPECT_EQ(CQxSerial::CheckPort(name.c_str()), CQxSerial::EPortAvailable);
    // The same CQxSerial object is used again, so neither the earlier error nor the stale
    // attachment may carry over into the new open.
    ASSERT_NO_FATAL_FAILURE(OpenLine(port, name));
    ASSERT_EQ(Send(port, "r DeviceSerialNumber\r"), 0);
    std::string answer;
    ASSERT_EQ(ReadAnswer(port, &answer), 0);
    EXPECT_EQ(answer, kSerialAnswer);
}

TEST(SimTransport, UnplugsAfterTheGivenDelay) {
    std::string name = Fresh("timed", "?unplug_after_ms=100");
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenLine(port, name));
    char buf[64];
    unsigned long got = 0;
    // The limit is far beyond the 100 ms delay, and a time-out would return 0, so kErrIo can only
    // come from the unplug.
    EXPECT_EQ(port.Read(buf, sizeof buf, &got, nullptr, 60000), qxport::kErrIo);
    port.Close();
    EXPECT_EQ(CQxSerial::CheckPort(name.c_str()), CQxSerial::EPortNotAvailable);
    EXPECT_FALSE(qxsim::FindCamera(name)->Plugged());
}

TEST(SimTransport, ServesReadersWhileControlChangesTheCamera) {
    // Answers stay whole while another thread turns the camera's knobs.
    std::string name = Fresh("busy");
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenLine(port, name));
    std::shared_ptr<Camera> camera = qxsim::FindCamera(name);
    ASSERT_TRUE(camera->SetKey("DeviceUserID", "even"));
    std::atomic<bool> stop{false};
    std::thread control([&] {
        // Pieces run through 1, 2 and 3, the user ID changes on every round, and each seventh
        // round, beginning with the first, is silent. The periods differ, so the settings meet in
        // many combinations.
        for (unsigned i = 0; !stop; ++i) {
            camera->SetPieces(1 + i % 3);
            camera->SetKey("DeviceUserID", i % 2 ? "odd" : "even");
            camera->SetSilent(i % 7 == 0);
        }
    });
    int whole = 0;
    for (int i = 0; i < 200; ++i) {
        // An answer that came after the 50 ms of the round before may still be waiting; without
        // the purge it would be joined to this round's answer or taken for it.
        ASSERT_EQ(port.Purge(), 0);
        ASSERT_EQ(Send(port, "r DeviceUserID\r"), 0);
        std::string answer;
        ASSERT_EQ(ReadAnswer(port, &answer, 50), 0);
        if (answer.empty()) continue;  // sent while the camera was silent
        // Either value is right, since the ID may change at any moment around the request. A
        // mixture or a cut-off answer is not.
        EXPECT_TRUE(answer == "r DeviceUserID\r\nSuccess!\r\nValue DeviceUserID:odd.\r\n" ||
                    answer == "r DeviceUserID\r\nSuccess!\r\nValue DeviceUserID:even.\r\n")
            << answer;
        ++whole;
    }
    stop = true;
    control.join();
    // Empty answers are skipped, so without this check the test would also pass if all 200 rounds
    // had been silent.
    EXPECT_GT(whole, 0);
}

// ---- JSON string literals: the form of the virtual camera's files and the
// form of the command-line tool's output, which one function writes.

using qxsim::JsonForm;

TEST(SimJsonQuote, EachFormWritesEveryKindOfByteAsItsReaderTakesIt) {
    const struct {
        const char* what;
        std::string bytes;
        const char* file;  // JsonForm::kFileBytes: ASCII, a character for each byte
        const char* tool;  // JsonForm::kUtf8Text: UTF-8 kept, other bytes as surrogates
    } rows[] = {
        {"printable ASCII", "line 3 left ~", "\"line 3 left ~\"", "\"line 3 left ~\""},
        {"quotes and backslashes", "say \"hi\" C:\\dir\\", "\"say \\\"hi\\\" C:\\\\dir\\\\\"",
         "\"say \\\"hi\\\" C:\\\\dir\\\\\""},
        {"CR LF TAB", "a\r\n\tb", "\"a\\r\\n\\tb\"", "\"a\\r\\n\\tb\""},
        {"other controls", std::string("\0\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\"",
         "\"\\u0000\\u0001\\u001B\\u001F\""},
        {"DEL", "\x7f", "\"\\u007f\"", "\"\\u007F\""},
        {"UTF-8 of two bytes", "caf\xC3\xA9", "\"caf\\u00c3\\u00a9\"", "\"caf\xC3\xA9\""},
        {"UTF-8 of four bytes", "\xF0\x9F\x93\xB7", "\"\\u00f0\\u009f\\u0093\\u00b7\"", "\"\xF0\x9F\x93\xB7\""},
        {"a C1 control in UTF-8", "\xC2\x85", "\"\\u00c2\\u0085\"", "\"\xC2\x85\""},
        {"a stray byte", "\xFF", "\"\\u00ff\"", "\"\\uDCFF\""},
        {"a lone continuation byte", "a\x80z", "\"a\\u0080z\"", "\"a\\uDC80z\""},
        {"an overlong form", "\xC0\xAF", "\"\\u00c0\\u00af\"", "\"\\uDCC0\\uDCAF\""},
        {"an encoded surrogate", "\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\"", "\"\\uDCED\\uDCA0\\uDC80\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"", "\"\\uDCF4\\uDC90\\uDC80\\uDC80\""},
        {"cut short at the end", "ab\xE2\x82", "\"ab\\u00e2\\u0082\"", "\"ab\\uDCE2\\uDC82\""},
        {"cut short by a quote", "\xC3\"", "\"\\u00c3\\\"\"", "\"\\uDCC3\\\"\""},
        {"UTF-8 beside a stray byte", "\xC3\xA9\xFF!", "\"\\u00c3\\u00a9\\u00ff!\"", "\"\xC3\xA9\\uDCFF!\""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(qxsim::JsonQuote(row.bytes, JsonForm::kFileBytes), row.file) << row.what;
        EXPECT_EQ(qxsim::JsonQuote(row.bytes, JsonForm::kUtf8Text), row.tool) << row.what;
    }
}

// Every byte on its own: the files' reader gives it back, the writer's size
// (which the recorder plans its lines with) is the quote's, and on ASCII the
// two forms differ in nothing but the case of the hex digits.
TEST(SimJsonQuote, TheFilesFormReadsBackEveryByteAndSharesItsASCIIWithTheTool) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never reach 256.
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string file = qxsim::JsonQuote(byte, JsonForm::kFileBytes);
        EXPECT_EQ(qxsim::JsonWriter::QuotedSize(byte), file.size()) << b;
        qxsim::JsonValue value;
        qxsim::JsonError error;
        ASSERT_TRUE(qxsim::ParseJson(file, &value, &error)) << b << ": " << error.message;
        EXPECT_EQ(value.text, byte) << b;
        if (b >= 0x80) continue;
        std::string tool = qxsim::JsonQuote(byte, JsonForm::kUtf8Text);
        if (tool.compare(0, 3, "\"\\u") == 0)
            for (char& c : tool) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(tool, file) << b;
    }
}

}  // namespace
