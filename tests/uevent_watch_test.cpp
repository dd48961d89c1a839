// The live port watches of Linux: the reading of a kernel uevent message
// (a table of good, foreign, cut and hostile ones), the watch on real kernel
// events (as root, a write to ttyS0's uevent file makes the kernel send one;
// each test tags its own with a UUID, so that events from other programs
// and from the cases running beside it are told apart), and the polling
// watch over a fake device folder.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "posix/port_poll_watch.h"
#include "posix/uevent_watch.h"

namespace {

using qxfind::PortAction;
using qxfind::PortEvent;
using qxfind::UeventParse;

// Only to catch a hang: every wait below ends as soon as its condition holds.
constexpr std::chrono::milliseconds kHang(10000);

// Turns a result into words so that a failed comparison prints "malformed" and not a bare number.
// The switch has no default, which lets the compiler warn when an enumerator is added without a
// name here.
const char* ParseName(UeventParse p) {
    switch (p) {
    case UeventParse::kEvent:
        return "event";
    case UeventParse::kLibudev:
        return "libudev";
    case UeventParse::kMalformed:
        return "malformed";
    case UeventParse::kOtherSubsystem:
        return "other subsystem";
    case UeventParse::kNoDevName:
        return "no devname";
    case UeventParse::kOtherAction:
        return "other action";
    }
    return "?";
}

// A message as the kernel lays it out: each field followed by its NUL.
std::string Message(const std::vector<std::string>& fields) {
    std::string m;
    // The NUL is added as a char, since a string literal "\0" would append nothing. {"A=1", "B=2"}
    // becomes 8 bytes, the last of them a NUL.
    for (const std::string& f : fields) m += f + '\0';
    return m;
}

// Parses a copy in a heap block of exactly its size, so that the address
// sanitizer sees any read past the end.
UeventParse Parse(const std::string& bytes, PortEvent* event) {
    // Empty input is passed on as a null pointer with size 0, so the parser has to cope with that
    // pair. The memcpy below is skipped then, because it must not be given a null pointer even for
    // zero bytes.
    std::unique_ptr<char[]> copy(bytes.empty() ? nullptr : new char[bytes.size()]);
    if (copy) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return qxfind::ParseUevent(copy.get(), bytes.size(), event);
}

const char kTtyPath[] = "/devices/pnp0/00:00/00:00:0/00:00:0.0/tty/ttyS0";

// The message the kernel sends for "change" written to ttyS0's uevent file.
std::vector<std::string> KernelChange() {
    // The order matters: the table replaces fields by index, with 0 the header, 1 ACTION, 2
    // DEVPATH, 3 SUBSYSTEM, 5 MAJOR, 7 DEVNAME and 8 SEQNUM. Moving or inserting a field means
    // renumbering those cases, and the test of cuts below counts on SUBSYSTEM coming before
    // DEVNAME.
    return {std::string("change@") + kTtyPath,
            "ACTION=change",
            std::string("DEVPATH=") + kTtyPath,
            "SUBSYSTEM=tty",
            "SYNTH_UUID=0",
            "MAJOR=4",
            "MINOR=64",
            "DEVNAME=ttyS0",
            "SEQNUM=875"};
}

// Works on its own copy of the list, so each case starts from an unspoilt message. An index past
// the end appends: KernelChange() has nine fields, so index 9 adds a tenth, while index 7 replaces
// DEVNAME.
std::vector<std::string> With(std::vector<std::string> fields, size_t index, const std::string& field) {
    if (index < fields.size())
        fields[index] = field;
    else
        fields.push_back(field);
    return fields;
}

// Each case changes one thing in a message that would otherwise pass, or builds a short one by
// hand. Some pairs mark a limit from both sides: the sequence number 18446744073709551615 is read
// and the next one up is malformed, and an unknown key of 5000 bytes is let through where one of
// 9000 is refused.
TEST(UeventParse, Table) {
    const std::string usbPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0";
    const std::vector<std::string> usbAdd = {"add@" + usbPath, "ACTION=add", "DEVPATH=" + usbPath, "SUBSYSTEM=tty",
                                             "MAJOR=188",      "MINOR=0",    "DEVNAME=ttyUSB0",    "SEQNUM=4711"};
    std::string libudev = std::string("libudev") + '\0';
    // The length 8 is given because these bytes contain NULs; without it the string would end at
    // the first of them, after five bytes.
    libudev += std::string("\xfe\xed\xca\xfe\x28\x00\x00\x00", 8) + Message({"ACTION=add", "SUBSYSTEM=tty"});

    // The last four columns are compared only when the result is kEvent, so refused cases fill
    // them with {}, "", 0 and "". In an accepted case, 0 and "" mean that the message had no
    // SEQNUM or SYNTH_UUID, as with "move", which shows too that ACTION may be missing when the
    // header names the action.
    const struct {
        const char* name;
        std::string bytes;
        UeventParse result;
        PortAction action;
        const char* devName;
        uint64_t seqnum;
        const char* uuid;
    } cases[] = {
        {"kernel change", Message(KernelChange()), UeventParse::kEvent, PortAction::kChange, "ttyS0", 875, "0"},
        {"usb add", Message(usbAdd), UeventParse::kEvent, PortAction::kAdd, "ttyUSB0", 4711, ""},
        {"remove", Message({"remove@" + usbPath, "ACTION=remove", "SUBSYSTEM=tty", "DEVNAME=ttyUSB0", "SEQNUM=9"}),
         UeventParse::kEvent, PortAction::kRemove, "ttyUSB0", 9, ""},
        {"move", Message({"move@" + usbPath, "DEVPATH_OLD=/devices/old", "SUBSYSTEM=tty", "DEVNAME=ttyUSB0"}),
         UeventParse::kEvent, PortAction::kMove, "ttyUSB0", 0, ""},
        {"largest seqnum", Message(With(KernelChange(), 8, "SEQNUM=18446744073709551615")), UeventParse::kEvent,
         PortAction::kChange, "ttyS0", UINT64_MAX, "0"},
        {"devname in a folder", Message(With(KernelChange(), 7, "DEVNAME=serial/port1")), UeventParse::kEvent,
         PortAction::kChange, "serial/port1", 875, "0"},
        // A key that only starts like one that counts is someone else's.
        {"key with a known prefix", Message(With(KernelChange(), 9, "DEVNAMEX=evil")), UeventParse::kEvent,
         PortAction::kChange, "ttyS0", 875, "0"},
        {"huge unknown key", Message(With(KernelChange(), 9, std::string(5000, 'K') + "=v")), UeventParse::kEvent,
         PortAction::kChange, "ttyS0", 875, "0"},

        {"libudev monitor message", libudev, UeventParse::kLibudev, {}, "", 0, ""},
        {"libudev magic alone", std::string("libudev") + '\0', UeventParse::kLibudev, {}, "", 0, ""},
        // "libudev" followed by '@' is an action named so, not the magic.
        {"action named libudev",
         Message(With(KernelChange(), 0, std::string("libudev@") + kTtyPath)),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},

        {"usb device",
         Message({"add@/devices/usb1/1-2", "ACTION=add", "SUBSYSTEM=usb", "DEVNAME=bus/usb/001/002"}),
         UeventParse::kOtherSubsystem,
         {},
         "",
         0,
         ""},
        {"subsystem tty with a suffix",
         Message(With(KernelChange(), 3, "SUBSYSTEM=ttyX")),
         UeventParse::kOtherSubsystem,
         {},
         "",
         0,
         ""},
        {"no subsystem",
         Message({"add@/devices/x", "ACTION=add", "DEVNAME=ttyS0"}),
         UeventParse::kOtherSubsystem,
         {},
         "",
         0,
         ""},
        {"header only", Message({"add@/devices/x"}), UeventParse::kOtherSubsystem, {}, "", 0, ""},
        {"tty without devname",
         Message({"add@/devices/virtual/tty/x", "SUBSYSTEM=tty"}),
         UeventParse::kNoDevName,
         {},
         "",
         0,
         ""},
        {"tty with empty devname",
         Message(With(KernelChange(), 7, "DEVNAME=")),
         UeventParse::kNoDevName,
         {},
         "",
         0,
         ""},
        {"bind",
         Message({"bind@/devices/x/tty/ttyS0", "SUBSYSTEM=tty", "DEVNAME=ttyS0"}),
         UeventParse::kOtherAction,
         {},
         "",
         0,
         ""},

        {"empty", "", UeventParse::kMalformed, {}, "", 0, ""},
        {"one NUL", std::string(1, '\0'), UeventParse::kMalformed, {}, "", 0, ""},
        {"no final NUL",
         Message(KernelChange()).substr(0, Message(KernelChange()).size() - 1),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"header without @", Message(With(KernelChange(), 0, "change")), UeventParse::kMalformed, {}, "", 0, ""},
        {"empty action",
         Message(With(KernelChange(), 0, std::string("@") + kTtyPath)),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"empty path", Message({"change@", "SUBSYSTEM=tty", "DEVNAME=ttyS0"}), UeventParse::kMalformed, {}, "", 0, ""},
        {"relative path",
         Message({"change@devices/x", "SUBSYSTEM=tty", "DEVNAME=ttyS0"}),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"field without =", Message(With(KernelChange(), 5, "MAJOR")), UeventParse::kMalformed, {}, "", 0, ""},
        {"field without key", Message(With(KernelChange(), 5, "=4")), UeventParse::kMalformed, {}, "", 0, ""},
        {"empty field", Message(With(KernelChange(), 5, "")), UeventParse::kMalformed, {}, "", 0, ""},
        {"ACTION unlike the header",
         Message(With(KernelChange(), 1, "ACTION=add")),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"DEVPATH unlike the header",
         Message(With(KernelChange(), 2, "DEVPATH=/devices/other")),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"devname twice", Message(With(KernelChange(), 9, "DEVNAME=ttyS1")), UeventParse::kMalformed, {}, "", 0, ""},
        {"seqnum not decimal", Message(With(KernelChange(), 8, "SEQNUM=12a")), UeventParse::kMalformed, {}, "", 0, ""},
        {"seqnum past 64 bits",
         Message(With(KernelChange(), 8, "SEQNUM=18446744073709551616")),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"devname leaving /dev",
         Message(With(KernelChange(), 7, "DEVNAME=../etc/passwd")),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"devname absolute",
         Message(With(KernelChange(), 7, "DEVNAME=/etc/passwd")),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"devname with an empty part",
         Message(With(KernelChange(), 7, "DEVNAME=serial//x")),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"huge devname",
         Message(With(KernelChange(), 7, "DEVNAME=" + std::string(300, 'n'))),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
        {"larger than any kernel message",
         Message(With(KernelChange(), 9, std::string(9000, 'K') + "=v")),
         UeventParse::kMalformed,
         {},
         "",
         0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortEvent event;
        // A marker that a refused message must leave in place: the parser may write the name only
        // when it returns kEvent, so that a caller's event is not left half filled.
        event.devName = "untouched";
        const UeventParse result = Parse(c.bytes, &event);
        EXPECT_STREQ(ParseName(result), ParseName(c.result));
        if (c.result != UeventParse::kEvent) {
            EXPECT_EQ(event.devName, "untouched");
            continue;
        }
        EXPECT_EQ(event.action, c.action) << qxfind::PortActionName(event.action);
        EXPECT_EQ(event.devName, c.devName);
        EXPECT_EQ(event.seqnum, c.seqnum);
        EXPECT_EQ(event.synthUuid, c.uuid);
    }
}

// A message cut anywhere but after a field's NUL is refused, and no cut is
// read past.
TEST(UeventParse, EveryCutIsRefusedOrReadAsFarAsItGoes) {
    const std::string whole = Message(KernelChange());
    // Stops one short of the whole message, which the table covers already. The longest cut
    // therefore lacks only the final NUL and must be malformed.
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        PortEvent event;
        const UeventParse result = Parse(whole.substr(0, n), &event);
        // The test for 0 comes first so that whole[n - 1] never indexes before the start.
        if (n == 0 || whole[n - 1] != '\0') {
            EXPECT_EQ(result, UeventParse::kMalformed);
        } else {
            // A cut after a field: a shorter message, a tty's once
            // SUBSYSTEM is in it, complete once DEVNAME is.
            const std::string cut = whole.substr(0, n);
            // DEVNAME is looked for first because a cut that holds it holds SUBSYSTEM too. Of the
            // eight cuts that end on a NUL, the three up to DEVPATH give kOtherSubsystem, the four
            // from SUBSYSTEM to MINOR give kNoDevName, and the one after DEVNAME is an event even
            // without its SEQNUM.
            const UeventParse expected = cut.find("DEVNAME=ttyS0") != std::string::npos ? UeventParse::kEvent
                                         : cut.find("SUBSYSTEM=tty") != std::string::npos
                                             ? UeventParse::kNoDevName
                                             : UeventParse::kOtherSubsystem;
            EXPECT_STREQ(ParseName(result), ParseName(expected));
        }
    }
}

// What a watch delivered: the events whose SYNTH_UUID is the test's, and
// every loss.
class Recorder {
public:
    // With an empty uuid the filter is off and every event is kept, as the polling tests need, or
    // a test that filters in its own callback.
    explicit Recorder(std::string uuid = "") : m_uuid(std::move(uuid)) {}

    // The callback holds a bare pointer to this recorder, so the recorder must outlive the watch.
    // Tests declare it before the watch, which is then destroyed first.
    qxfind::PortEventCallback Callback() {
        return [this](const PortEvent& e) { Take(e); };
    }
    void Take(const PortEvent& e) {
        // A loss passes whatever its UUID, since it belongs to no single event and a test must
        // know that some of its own may be gone. m_uuid is read without the lock because it does
        // not change after construction.
        if (e.action != PortAction::kLost && !m_uuid.empty() && e.synthUuid != m_uuid) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(e);
        m_changed.notify_all();
    }
    // Waits until pred holds for the events so far; false on a hang, or
    // once the time given has passed.
    bool WaitFor(const std::function<bool(const std::vector<PortEvent>&)>& pred,
                 std::chrono::milliseconds limit = kHang) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tried before the first sleep, so events that came before the call count
        // as well. It runs with m_mutex held and must not call back into the recorder, for example
        // Events(), which would lock the same mutex again.
        return m_changed.wait_for(lock, limit, [&] { return pred(m_events); });
    }
    // Asks for at least n, so an extra event does not turn into a hang. Tests that need an exact
    // number stop the watch and then check the size.
    bool WaitForCount(size_t n) {
        return WaitFor([n](const std::vector<PortEvent>& v) { return v.size() >= n; });
    }
    // Returns a copy, so the caller can go through it without the lock while the watch may still
    // be adding events.
    std::vector<PortEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::string m_uuid;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<PortEvent> m_events;
};

// A gate a callback waits at until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        // Notified with the lock still held: a waiter cannot return, and perhaps destroy the gate,
        // before this thread has finished with the condition variable.
        m_changed.notify_all();
    }
    // Returns false if the gate is still shut after kHang. A gate never shuts again, so a wait
    // after Open() returns at once.
    bool Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kHang, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

size_t CountLost(const std::vector<PortEvent>& events) {
    size_t n = 0;
    for (const PortEvent& e : events) n += e.action == PortAction::kLost;
    return n;
}

const char kUeventFile[] = "/sys/class/tty/ttyS0/uevent";

std::string NewUuid() {
    std::random_device random;
    // 32 hex digits, 4 hyphens and the closing NUL make 37.
    char text[37];
    // Each call gives 32 random bits. The second and third values are split into two groups of
    // four digits each, and the last group of twelve is half of the third followed by the fourth
    // and fifth combined.
    const unsigned a = random(), b = random(), c = random(), d = random(), e = random();
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", a, b & 0xffff, (b >> 16) & 0xffff, c & 0xffff,
                  (c >> 16) & 0xffff, d ^ e);
    return text;
}

// Real kernel events for ttyS0, each tagged with the test's own UUID.
class KernelEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test's body from running, so a run without root, or on a
        // machine without this port, reports these tests as skipped and not failed.
        if (geteuid() != 0) GTEST_SKIP() << "writing a device's uevent file takes root";
        if (access(kUeventFile, W_OK) != 0) GTEST_SKIP() << kUeventFile << " is absent here";
        m_uuid = NewUuid();
    }
    // Makes the kernel send action for ttyS0; false when the write failed.
    bool Trigger(const char* action, const std::string& uuid = "") {
        FILE* f = std::fopen(kUeventFile, "w");
        if (f == nullptr) return false;
        // Action and UUID go out as one line, and the kernel hands the UUID back as SYNTH_UUID,
        // which is what the recorder filters by. Without a uuid argument the fixture's own is
        // used.
        const bool ok = std::fprintf(f, "%s %s\n", action, (uuid.empty() ? m_uuid : uuid).c_str()) > 0;
        // The text is buffered, so the write really reaches the kernel when fclose flushes it, and
        // a refusal shows up only there. fclose stands first in the condition so that the file is
        // closed even when fprintf failed.
        return std::fclose(f) == 0 && ok;
    }
    std::string m_uuid;
};

TEST_F(KernelEvents, EachActionArrivesWithItsNameAndPath) {
    Recorder recorder(m_uuid);
    qxfind::UeventWatch watch;
    ASSERT_EQ(watch.Start(recorder.Callback()), 0) << std::strerror(errno);
    const struct {
        const char* written;
        PortAction action;
    } actions[] = {{"add", PortAction::kAdd},
                   {"change", PortAction::kChange},
                   {"remove", PortAction::kRemove},
                   {"move", PortAction::kMove}};
    for (const auto& a : actions) ASSERT_TRUE(Trigger(a.written)) << a.written;
    ASSERT_TRUE(recorder.WaitForCount(4));
    // Stopped before the events are copied, so that nothing is added between the wait and the
    // exact count below.
    watch.Stop();
    const std::vector<PortEvent> events = recorder.Events();
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(actions[i].written);
        EXPECT_EQ(events[i].action, actions[i].action) << qxfind::PortActionName(events[i].action);
        EXPECT_EQ(events[i].devName, "ttyS0");
        EXPECT_NE(events[i].devPath.find("/tty/ttyS0"), std::string::npos) << events[i].devPath;
        if (i > 0) {
            // Only a rise is asked for, not a step of one: the numbers are shared by all of the
            // system's uevents, and others may fall between two of the test's.
            EXPECT_GT(events[i].seqnum, events[i - 1].seqnum);
        }
    }
}

TEST_F(KernelEvents, BurstOfHundredArrivesInOrderOrIsReportedLost) {
    Recorder recorder(m_uuid);
    qxfind::UeventWatch watch;
    ASSERT_EQ(watch.Start(recorder.Callback()), 0);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(Trigger("change")) << i;
    // All hundred, or a loss and what came through.
    ASSERT_TRUE(recorder.WaitFor(
        [](const std::vector<PortEvent>& v) { return v.size() - CountLost(v) >= 100 || CountLost(v) > 0; }));
    watch.Stop();
    const std::vector<PortEvent> events = recorder.Events();
    // Starting from 0 also catches a first event whose number was not read, since the parser
    // leaves 0 when there is no SEQNUM.
    uint64_t last = 0;
    for (const PortEvent& e : events) {
        if (e.action == PortAction::kLost) continue;
        EXPECT_GT(e.seqnum, last);
        last = e.seqnum;
    }
    // A buffer forced to megabytes holds the burst whole.
    if (watch.ReceiveBufferBytes() >= (1 << 20)) {
        // Only with a buffer of at least 1048576 bytes is a loss an error. With a smaller one the
        // test accepts a reported loss and checks just the order of what arrived.
        EXPECT_EQ(CountLost(events), 0u);
        EXPECT_EQ(events.size(), 100u);
    }
}

// A socket too small for the burst while the callback is held: the loss is
// told (ENOBUFS), and the watch goes on to deliver what follows.
TEST_F(KernelEvents, OverrunIsReportedAndTheWatchGoesOn) {
    Gate gate;
    // Has no UUID because the callback below filters by two of them, the fixture's for the burst
    // and a second one for the events sent after the loss.
    Recorder recorder;
    const std::string after = NewUuid();
    bool first = true;
    qxfind::UeventWatchOptions options;
    options.receiveBufferBytes = 1;
    qxfind::UeventWatch watch;
    ASSERT_EQ(watch.Start(
                  [&](const PortEvent& e) {
                      if (e.action != PortAction::kLost && e.synthUuid != m_uuid && e.synthUuid != after) return;
                      if (first) {
                          first = false;
                          // Holds the watch's thread inside the first event, so it reads nothing
                          // more from the socket while the burst fills the small buffer. The gate
                          // opens only after all hundred writes; opening it earlier would let the
                          // thread drain the queue as it fills.
                          gate.Wait();
                      }
                      recorder.Take(e);
                  },
                  options),
              0);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(Trigger("change")) << i;
    gate.Open();
    ASSERT_TRUE(recorder.WaitFor([](const std::vector<PortEvent>& v) { return CountLost(v) > 0; }));
    // The loss is told before the messages still queued are read, and a
    // queue still full drops the next event too: sent again until one
    // comes through.
    const auto afterSeen = [&](const std::vector<PortEvent>& v) {
        return std::any_of(v.begin(), v.end(), [&](const PortEvent& e) { return e.synthUuid == after; });
    };
    bool seen = false;
    // At most 100 tries of 100 ms each, about ten seconds, which matches kHang. The short wait in
    // each round gives the watch time to empty its queue before the next event is sent.
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
        ASSERT_TRUE(Trigger("change", after));
        seen = recorder.WaitFor(afterSeen, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen) << "nothing was delivered after the loss";
    watch.Stop();
    const std::vector<PortEvent> events = recorder.Events();
    size_t ours = 0;
    for (const PortEvent& e : events) {
        if (e.action == PortAction::kLost) {
            EXPECT_EQ(e.error, ENOBUFS);
        }
        // Counts only the burst's events. Fewer than a hundred proves that the reported loss was
        // real and not a false alarm.
        ours += e.synthUuid == m_uuid;
    }
    EXPECT_LT(ours, 100u);
}

// Set when the callback a watch held is destroyed: the watch's thread has
// let go of it.
struct Released {
    Gate* gate;
    ~Released() { gate->Open(); }
};

// Stop(), or the watch's destruction, inside its callback: it returns at
// once, and the events already waiting are not delivered.
TEST_F(KernelEvents, StopInsideTheCallback) {
    // Both ways of ending run the same steps. They differ in who deletes the watch: the callback
    // when destroy is true, the test after a second Stop() otherwise.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        const std::string uuid = NewUuid();
        Gate written, returned, released;
        std::atomic<int> delivered{0};
        auto* watch = new qxfind::UeventWatch;
        // The callback captures this pointer by value and the rest by reference, so the object
        // lives exactly as long as some copy of the callback or the test's own pointer does.
        std::shared_ptr<Released> sentinel(new Released{&released});
        ASSERT_EQ(watch->Start([&, sentinel](const PortEvent& e) {
            if (e.synthUuid != uuid) return;
            ++delivered;
            // Keeps the first event in the callback until all three have been sent, so that two
            // are already waiting when the watch is stopped.
            written.Wait();
            if (destroy)
                delete watch;
            else
                watch->Stop();
            // Reached after the watch may have been deleted, and it uses a capture of the
            // callback, so the callback must outlive the watch object until this call returns.
            returned.Open();
        }),
                  0);
        // Drops the test's own reference, so that the last one is the watch's. If it were kept,
        // the released gate would stay shut and the wait below would fail.
        sentinel.reset();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(Trigger("change", uuid));
        written.Open();
        ASSERT_TRUE(returned.Wait()) << "the stop inside the callback did not return";
        if (!destroy) {
            // A second Stop() from outside, after the one in the callback, has to be harmless.
            watch->Stop();
            delete watch;
        }
        // Must come before the end of the round: the gates and the counter live on this stack
        // frame, and the watch's thread refers to them until it lets go of the callback.
        ASSERT_TRUE(released.Wait()) << "the watch's thread did not end";
        EXPECT_EQ(delivered.load(), 1);
    }
}

TEST_F(KernelEvents, StopWhileIdleReturnsPromptly) {
    Recorder recorder(m_uuid);
    qxfind::UeventWatch watch;
    ASSERT_EQ(watch.Start([](const PortEvent&) {}), 0);
    // A second Start on a running watch is refused with EALREADY.
    EXPECT_EQ(watch.Start([](const PortEvent&) {}), EALREADY);
    auto stopped = std::async(std::launch::async, [&] { watch.Stop(); });
    ASSERT_EQ(stopped.wait_for(kHang), std::future_status::ready);
    // And it starts again.
    ASSERT_EQ(watch.Start(recorder.Callback()), 0);
    ASSERT_TRUE(Trigger("change"));
    EXPECT_TRUE(recorder.WaitForCount(1));
}

TEST_F(KernelEvents, BlockedCallbackHoldsUpNoOtherWatch) {
    Gate entered, release;
    Recorder recorder(m_uuid);
    qxfind::UeventWatch blocked, other;
    ASSERT_EQ(blocked.Start([&](const PortEvent& e) {
        if (e.synthUuid != m_uuid) return;
        entered.Open();
        release.Wait();
    }),
              0);
    ASSERT_EQ(other.Start(recorder.Callback()), 0);
    ASSERT_TRUE(Trigger("change"));
    // Waits until the first watch is really stuck in its callback; otherwise the next two events
    // could reach the other watch before there was any blocking to test.
    ASSERT_TRUE(entered.Wait());
    ASSERT_TRUE(Trigger("add"));
    ASSERT_TRUE(Trigger("remove"));
    // All three, change, add and remove, must arrive while the release gate is still shut.
    EXPECT_TRUE(recorder.WaitForCount(3));
    // Opened before the stop so that the held callback can finish. The gate stays open, so later
    // events pass straight through it.
    release.Open();
    blocked.Stop();
    other.Stop();
}

// Where the system refuses netlink sockets (a seccomp filter in a child
// here, as a sandbox would), the start fails with the refusal's number, the
// caller's cue to poll instead.
TEST(UeventWatchRefused, StartReturnsTheSystemsError) {
    for (const int refusal : {EPERM, EPROTONOSUPPORT, EAFNOSUPPORT}) {
        SCOPED_TRACE(std::strerror(refusal));
        // A seccomp filter cannot be taken off again, so each refusal is tried in a child of its
        // own and the test process keeps its sockets.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Loads the system call's number and, unless it is socket, jumps 3 ahead to the last
            // instruction, which allows it. For socket it loads the first argument, the address
            // family, and jumps 1 ahead to the same place unless that is AF_NETLINK. What remains
            // is a netlink socket, which fails with the errno under test. Adding an instruction
            // means counting both jumps again.
            struct sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
            // Without no_new_privs the kernel lets only a privileged process install a filter, so
            // this must come first for the test to run as an ordinary user.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                _exit(250);
            qxfind::UeventWatch watch;
            // Start's result travels to the parent as the exit status, where 0 would mean that it
            // succeeded. The three errnos fit in its eight bits and differ from 250, which is kept
            // for a filter that could not be installed. _exit leaves out the exit handlers and
            // buffers inherited from the test process.
            _exit(watch.Start([](const PortEvent&) {}));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 250) << "the filter could not be installed";
        EXPECT_EQ(WEXITSTATUS(status), refusal) << std::strerror(WEXITSTATUS(status));
    }
}

// A fake device folder: character devices are links to /dev/null.
class PollWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a pointer to a literal, because mkdtemp puts the chosen name in
        // place of the Xs.
        char dir[] = "/tmp/qxwatch-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    // Removes the links themselves and does not follow them, so /dev/null is untouched.
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // A link needs no root, unlike making a device node, and a check that follows it finds a
    // character device.
    void Device(const std::string& name) { std::filesystem::create_symlink("/dev/null", m_dir + "/" + name); }
    void Remove(const std::string& name) { std::filesystem::remove(m_dir + "/" + name); }
    qxfind::PortPollOptions Options() {
        qxfind::PortPollOptions options;
        options.devDir = m_dir;
        options.intervalMs = 10;
        return options;
    }
    std::string m_dir;
};

TEST_F(PollWatch, ListsSerialCharacterDevicesOnly) {
    for (const char* name :
         {"ttyUSB0", "ttyS10", "ttyS2", "ttymxc1", "rfcomm0", "tty", "tty5", "console", "null", "rfcomm", "ttyp"})
        Device(name);
    std::ofstream(m_dir + "/ttyUSB9") << "a file, not a device";
    // A link whose target does not exist: the name looks like a serial port, but there is no
    // device behind it, so it must be left out.
    std::filesystem::create_symlink(m_dir + "/gone", m_dir + "/ttyACM0");
    // The order is by bytes, not by number: ttyS10 comes before ttyS2, and capitals before small
    // letters, so ttyUSB0 precedes ttymxc1. The names tty, tty5 and rfcomm are left out, while
    // ttyp is kept.
    EXPECT_EQ(qxfind::ListSerialDeviceNames(m_dir),
              (std::vector<std::string>{"rfcomm0", "ttyS10", "ttyS2", "ttyUSB0", "ttymxc1", "ttyp"}));
    // A folder that is missing gives an empty list and no exception.
    EXPECT_TRUE(qxfind::ListSerialDeviceNames(m_dir + "/absent").empty());
}

TEST_F(PollWatch, ReportsWhatCameAndWentSinceTheStart) {
    Device("ttyUSB0");
    Device("ttyUSB1");
    Recorder recorder;
    qxfind::PortPollWatch watch;
    ASSERT_EQ(watch.Start(recorder.Callback(), Options()), 0);
    // This and the plain file are made before ttyACM0, so if either were wrongly reported, the
    // exact count or the names below would show it.
    Device("tty7");
    std::ofstream(m_dir + "/ttyS9") << "not a device";
    // Counts on the watch having taken its first listing by the time Start returns. If that came
    // later, this port could already be in it and would never be reported as new.
    Device("ttyACM0");
    ASSERT_TRUE(recorder.WaitForCount(1));
    // Removed only once the arrival has been reported, so the two changes fall into different
    // listings and their order is certain.
    Remove("ttyUSB0");
    ASSERT_TRUE(recorder.WaitForCount(2));
    watch.Stop();
    const std::vector<PortEvent> events = recorder.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].action, PortAction::kAdd);
    EXPECT_EQ(events[0].devName, "ttyACM0");
    EXPECT_EQ(events[1].action, PortAction::kRemove);
    EXPECT_EQ(events[1].devName, "ttyUSB0");
    // The polling watch numbers its events itself, in rising order, so a consumer can compare them
    // as it does the kernel's.
    EXPECT_LT(events[0].seqnum, events[1].seqnum);
}

// The stop rules without root: the watch destroyed in its callback while a
// second arrival of the same listing waits, and a stop while asleep.
TEST_F(PollWatch, StopRules) {
    // Nothing at the start, then two ports at once.
    std::atomic<int> listings{0};
    qxfind::PortPollOptions twoAtOnce = Options();
    twoAtOnce.list = [&listings] {
        // The first call is the listing at the start and finds nothing; each later one finds both
        // ports. The second listing thus brings two arrivals at once, and the callback deletes the
        // watch while ttyUSB2 is still to be told.
        return listings++ == 0 ? std::vector<std::string>{} : std::vector<std::string>{"ttyUSB1", "ttyUSB2"};
    };
    Gate released;
    std::atomic<int> delivered{0};
    auto* watch = new qxfind::PortPollWatch;
    std::shared_ptr<Released> sentinel(new Released{&released});
    ASSERT_EQ(watch->Start(
                  [&, sentinel](const PortEvent&) {
                      ++delivered;
                      delete watch;
                  },
                  twoAtOnce),
              0);
    sentinel.reset();
    ASSERT_TRUE(released.Wait()) << "the watch's thread did not end";
    // One, not two: after the watch is deleted in the callback, the second arrival of that listing
    // is dropped.
    EXPECT_EQ(delivered.load(), 1);

    qxfind::PortPollWatch idle;
    qxfind::PortPollOptions hourly = Options();
    // An hour between listings, so a stop that completes within kHang must have woken the sleeping
    // thread and not waited for its next turn.
    hourly.intervalMs = 3600 * 1000;
    ASSERT_EQ(idle.Start([](const PortEvent&) {}, hourly), 0);
    auto stopped = std::async(std::launch::async, [&] { idle.Stop(); });
    ASSERT_EQ(stopped.wait_for(kHang), std::future_status::ready);
    hourly.intervalMs = 0;
    // An interval of 0 is refused with EINVAL. The watch has been stopped by now, so the refusal
    // is not about one already running.
    EXPECT_EQ(idle.Start([](const PortEvent&) {}, hourly), EINVAL);
}

}  // namespace
