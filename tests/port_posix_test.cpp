// The POSIX serial transport against real pseudo-terminals: the test holds
// the master side of each pty and plays the device on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QxSerial.h"
#include "posix/os_transport_posix.h"
#include "posix/termios2_posix.h"
#include "qxport_transport.h"

namespace {

using std::chrono::milliseconds;

// Bounds that only catch a hang; nothing here is meant to take long.
const auto kHangBound = std::chrono::seconds(10);
const unsigned long kLongLimitMs = 30000;
const int kMasterWaitMs = 5000;

// One pseudo-terminal. A slave descriptor stays open for the pty's whole
// life, so the master never sees a hang-up between the library's close and
// its next open.
class Pty {
public:
    ~Pty() {
        if (m_slave >= 0) close(m_slave);
        CloseMaster();
    }

    // False, with the reason, when no pty can be had here.
    bool Make(std::string* why) {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0) return Failed("posix_openpt", why);
        if (grantpt(m_master) != 0) return Failed("grantpt", why);
        if (unlockpt(m_master) != 0) return Failed("unlockpt", why);
        char name[128];
        if (ptsname_r(m_master, name, sizeof name) != 0) return Failed("ptsname_r", why);
        m_path = name;
        m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_slave < 0) return Failed("open slave", why);
        // A fresh pty echoes and translates line ends until configured.
        struct termios t;
        if (tcgetattr(m_slave, &t) != 0) return Failed("tcgetattr", why);
        cfmakeraw(&t);
        if (tcsetattr(m_slave, TCSANOW, &t) != 0) return Failed("tcsetattr", why);
        return true;
    }

    const char* path() const { return m_path.c_str(); }
    int master() const { return m_master; }

    // Puts the line in the state a terminal leaves behind: canonical, echoing,
    // signal characters, software flow control, 7E2 at 38400. Setup must undo
    // all of it.
    void MakeCooked() {
        struct termios t;
        ASSERT_EQ(0, tcgetattr(m_slave, &t));
        t.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        ASSERT_EQ(0, tcsetattr(m_slave, TCSANOW, &t));
    }

    void WriteMaster(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(m_master, bytes.data(), bytes.size()));
    }

    // Collects n bytes the port wrote, or what came before waitMs of silence.
    std::string ReadMaster(size_t n, int waitMs = kMasterWaitMs) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            struct pollfd p = {m_master, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0) break;
            ssize_t k = read(m_master, buf, std::min(sizeof buf, n - out.size()));
            if (k <= 0) break;
            out.append(buf, static_cast<size_t>(k));
        }
        return out;
    }

    // Waits until written bytes are queued on the slave's input side.
    bool InputQueued() {
        struct pollfd p = {m_slave, POLLIN, 0};
        return poll(&p, 1, kMasterWaitMs) == 1;
    }

    // The device's side of an unplug.
    void CloseMaster() {
        if (m_master >= 0) close(m_master);
        m_master = -1;
    }

private:
    bool Failed(const char* what, std::string* why) {
        *why = std::string(what) + ": " + std::strerror(errno);
        return false;
    }

    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!pty.Make(&why)) GTEST_SKIP() << "no pseudo-terminal can be had: " << why;
    }

    // Opens the fixture's pty through CQxSerial at 115200.
    void OpenPort(CQxSerial& port) {
        ASSERT_EQ(0, port.Open(pty.path()));
        ASSERT_EQ(0, port.Setup(CQxSerial::EBaud115200));
    }

    Pty pty;
};

std::string Read(CQxSerial& port, unsigned cap, unsigned long limitMs, long* rc = nullptr) {
    std::vector<char> buf(cap + 1);
    unsigned long got = 0;
    long r = port.Read(buf.data(), cap, &got, nullptr, limitMs);
    if (rc != nullptr) *rc = r;
    return std::string(buf.data(), got);
}

std::string AllByteValues() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// Master-side view of the slave's line.
struct LineView {
    unsigned inBaud = 0, outBaud = 0;
    struct termios tio = {};
};

LineView ViewLine(int master) {
    LineView v;
    EXPECT_EQ(0, tcgetattr(master, &v.tio));
    EXPECT_EQ(0, qxport::GetLineRates(master, &v.inBaud, &v.outBaud));
    return v;
}

TEST_F(PtyTest, SetupMakesACookedLineRawSoEveryByteValuePassesBothWays) {
    ASSERT_NO_FATAL_FAILURE(pty.MakeCooked());
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    ASSERT_EQ(0, port.Purge());
    const std::string bytes = AllByteValues();

    unsigned long written = 0;
    ASSERT_EQ(0, port.Write(bytes.data(), static_cast<unsigned>(bytes.size()), &written));
    EXPECT_EQ(bytes.size(), written);
    EXPECT_EQ(bytes, pty.ReadMaster(bytes.size()));

    // As an answer: every byte value, then a line that ends it.
    pty.WriteMaster(bytes + "\r\nOK!\r\n");
    EXPECT_EQ(bytes + "\r\nOK!\r\n", Read(port, 1024, kLongLimitMs));
    // Nothing was echoed back to the device.
    EXPECT_EQ("", pty.ReadMaster(1, 100));
}

TEST_F(PtyTest, OpenMakesACookedLineRawAndKeepsItsRate) {
    ASSERT_NO_FATAL_FAILURE(pty.MakeCooked());
    const unsigned rateBefore = ViewLine(pty.master()).outBaud;
    CQxSerial port;
    ASSERT_EQ(0, port.Open(pty.path()));
    LineView v = ViewLine(pty.master());
    EXPECT_EQ(0u, v.tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(0u, v.tio.c_iflag & (ICRNL | IXON | IXOFF));
    EXPECT_EQ(0u, v.tio.c_oflag & OPOST);
    EXPECT_EQ(static_cast<tcflag_t>(CS8), v.tio.c_cflag & CSIZE);
    EXPECT_EQ(rateBefore, v.outBaud);
    // Bytes from the device before any Setup are neither echoed nor changed
    // (no answer ends in them: the read takes them at its limit).
    pty.WriteMaster("r\rw\n");
    EXPECT_EQ("r\rw\n", Read(port, 64, 300));
    EXPECT_EQ("", pty.ReadMaster(1, 100));
}

TEST_F(PtyTest, PurgeDropsInputThatCameBefore) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    pty.WriteMaster("stale answer\r\n");
    ASSERT_TRUE(pty.InputQueued());
    ASSERT_EQ(0, port.Purge());
    pty.WriteMaster("r Fresh\r\nfresh.\r\n");
    EXPECT_EQ("r Fresh\r\nfresh.\r\n", Read(port, 64, kLongLimitMs));
}

// An answer of size bytes: an echo line, filler, the read terminator.
std::string AnswerOfSize(size_t size) {
    std::string answer = "r Key\r\n";
    while (answer.size() + 3 < size) answer.push_back(static_cast<char>('A' + answer.size() % 26));
    return answer + ".\r\n";
}

TEST_F(PtyTest, OneWrittenAnswerArrivesInOneRead) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    for (size_t size : {10u, 11u, 300u, 4000u}) {
        const std::string burst = AnswerOfSize(size);
        pty.WriteMaster(burst);
        EXPECT_EQ(burst, Read(port, 8192, kLongLimitMs)) << "burst of " << size;
    }
}

TEST_F(PtyTest, ReadWaitsForTheFirstByteAndReturnsWhenTheAnswerEnds) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    // Two answers, far apart and far inside the limit: each Read ends with
    // its own.
    std::thread device([this] {
        std::this_thread::sleep_for(milliseconds(200));
        pty.WriteMaster("r A\r\nfirst.\r\n");
        std::this_thread::sleep_for(milliseconds(400));
        pty.WriteMaster("r B\r\nsecond.\r\n");
    });
    std::string a = Read(port, 64, kLongLimitMs);
    std::string b = Read(port, 64, kLongLimitMs);
    device.join();
    EXPECT_EQ("r A\r\nfirst.\r\n", a);
    EXPECT_EQ("r B\r\nsecond.\r\n", b);
}

TEST_F(PtyTest, PausesInsideAnAnswerDoNotEndTheRead) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    // An echo that ends like an answer, a pause as the camera executes the
    // command, a status line, a line broken off, a trickle.
    const std::string pieces[] = {"w DeviceUserID cam!\r\n", "OK", "!", "\r", "\n"};
    const int pausesMs[] = {30, 10, 5, 5, 0};
    std::thread device([&] {
        for (size_t i = 0; i < 5; ++i) {
            pty.WriteMaster(pieces[i]);
            std::this_thread::sleep_for(milliseconds(pausesMs[i]));
        }
    });
    ASSERT_EQ(0, port.Write("w DeviceUserID cam!\r", 20));
    std::string got = Read(port, 64, kLongLimitMs);
    device.join();
    EXPECT_EQ("w DeviceUserID cam!\r\nOK!\r\n", got);
}

// The port remembers the command it wrote: a first line that does not
// repeat it is the answer, and its terminator ends the Read. A line that
// comes only after that Read has returned (or after a bound that merely
// catches a hang) shows where the Read ended, without timing it.
TEST_F(PtyTest, AFirstLineThatIsNotTheEchoOfTheCommandEndsTheRead) {
    const struct {
        const char* name;
        std::string command;
        std::string answer;
        std::string late;
        std::string expected;  // what the first Read returns
    } rows[] = {
        {"a raw request answered with one line ending in a full stop", "q1\r", "abc.\r\n", "late.\r\n", "abc.\r\n"},
        {"a raw request answered with one line ending in an exclamation mark", "q1\r", "abc!\r\n", "late!\r\n",
         "abc!\r\n"},
        {"a key read's one line that is not its echo is another exchange's: the read ends at its own answer",
         "r Width\r", "r Z.\r\nr Width\r\nSuccess!\r\nValue Width:1920.\r\n", "late.\r\n",
         "r Width\r\nSuccess!\r\nValue Width:1920.\r\n"},
        {"the echo of the command is no answer: the line after it is", "q1\r", "q1\r\n", "abc.\r\n", "q1\r\nabc.\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CQxSerial port;
        ASSERT_NO_FATAL_FAILURE(OpenPort(port));
        auto returned = std::make_shared<std::promise<void>>();
        std::future<void> readDone = returned->get_future();
        std::thread device([&] {
            pty.ReadMaster(row.command.size());
            pty.WriteMaster(row.answer);
            readDone.wait_for(std::chrono::seconds(2));
            pty.WriteMaster(row.late);
        });
        ASSERT_EQ(0, port.Write(row.command.data(), static_cast<unsigned>(row.command.size())));
        std::string got = Read(port, 256, kLongLimitMs);
        returned->set_value();
        device.join();
        EXPECT_EQ(row.expected, got);
        // The late line, where the first Read left it, is the next Read's.
        if (got.size() < row.answer.size() + row.late.size()) {
            EXPECT_EQ(row.late, Read(port, 256, kLongLimitMs));
        }
        ASSERT_EQ(0, port.Close());
    }
}

TEST_F(PtyTest, SilenceReturnsNothingAtTheLimit) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    for (unsigned long limit : {0ul, 100ul}) {
        long rc = -1;
        EXPECT_EQ("", Read(port, 64, limit, &rc)) << "limit " << limit;
        EXPECT_EQ(0, rc) << "limit " << limit;
    }
}

TEST_F(PtyTest, ACapacitySmallerThanTheBurstTakesAPrefixAndLeavesTheRest) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    const std::string burst = AnswerOfSize(100);
    for (unsigned cap : {1u, 7u, 99u, 100u, 101u}) {
        pty.WriteMaster(burst);
        std::string first = Read(port, cap, kLongLimitMs);
        EXPECT_EQ(burst.substr(0, cap), first) << "cap " << cap;
        std::string all = first;
        while (all.size() < burst.size()) {
            std::string more = Read(port, cap, 1000);
            if (more.empty()) break;
            EXPECT_LE(more.size(), cap) << "cap " << cap;
            all += more;
        }
        EXPECT_EQ(burst, all) << "cap " << cap;
    }
}

TEST_F(PtyTest, LargeWriteSurvivesAFullQueue) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    // Far more than a pty queues: the write must wait and resume.
    std::string big;
    for (size_t i = 0; i < 256 * 1024; ++i) big.push_back(static_cast<char>((i * 7) % 251));
    std::future<std::string> drained = std::async(std::launch::async, [&] { return pty.ReadMaster(big.size()); });
    EXPECT_EQ(0, port.Write(big.data(), static_cast<unsigned>(big.size())));
    ASSERT_EQ(std::future_status::ready, drained.wait_for(kHangBound));
    EXPECT_TRUE(drained.get() == big);
}

TEST_F(PtyTest, SetupRatesReadBackOnTheDeviceSide) {
    CQxSerial port;
    ASSERT_EQ(0, port.Open(pty.path()));
    ASSERT_NO_FATAL_FAILURE(pty.MakeCooked());
    // In this order on one open line: a table rate after a termios2 rate must
    // not keep the old input rate.
    struct Case {
        int baud;
        speed_t code;  // B-constant, 0 for rates <termios.h> has none for
    };
    const Case cases[] = {{115200, B115200}, {250000, 0}, {9600, B9600}, {123457, 0}, {1000000, B1000000}, {250000, 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(0, port.Setup(static_cast<CQxSerial::EBaudrate>(c.baud))) << c.baud;
        LineView v = ViewLine(pty.master());
        EXPECT_EQ(static_cast<unsigned>(c.baud), v.outBaud) << c.baud;
        EXPECT_EQ(static_cast<unsigned>(c.baud), v.inBaud) << c.baud;
        if (c.code != 0) {
            EXPECT_EQ(c.code, cfgetospeed(&v.tio)) << c.baud;
        }
        EXPECT_EQ(static_cast<tcflag_t>(CS8), v.tio.c_cflag & CSIZE) << c.baud;
        EXPECT_EQ(0u, v.tio.c_cflag & (PARENB | CSTOPB | CRTSCTS)) << c.baud;
        EXPECT_EQ(0u, v.tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP)) << c.baud;
        EXPECT_EQ(0u, v.tio.c_lflag & (ICANON | ECHO | ISIG)) << c.baud;
        EXPECT_EQ(0, v.tio.c_cc[VMIN]) << c.baud;
        EXPECT_EQ(0, v.tio.c_cc[VTIME]) << c.baud;
    }
}

TEST_F(PtyTest, SetupRefusesANonPositiveRateAndLeavesTheLineAsItWas) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    for (int baud : {0, -1, -115200}) {
        EXPECT_EQ(EINVAL, port.Setup(static_cast<CQxSerial::EBaudrate>(baud))) << baud;
        EXPECT_EQ(EINVAL, port.GetError()) << baud;
        EXPECT_EQ(115200u, ViewLine(pty.master()).outBaud) << baud;
    }
}

TEST_F(PtyTest, ASecondOpenerOfAnOpenPortIsRefused) {
    CQxSerial first, second;
    ASSERT_EQ(0, first.Open(pty.path()));
    EXPECT_EQ(qxport::kErrBusy, second.Open(pty.path()));
    EXPECT_NE(0, second.GetError());
    ASSERT_EQ(0, first.Close());
    EXPECT_EQ(0, second.Open(pty.path()));
}

TEST_F(PtyTest, TheLockRefusesASecondTransportOnTheSamePath) {
    // Past the open set of CQxSerial: as another process would meet it.
    std::unique_ptr<qxport::Transport> holder(qxport::CreateOsTransport());
    std::unique_ptr<qxport::Transport> other(qxport::CreateOsTransport());
    ASSERT_TRUE(holder && other);
    ASSERT_EQ(0, holder->Open(pty.path()));
    // One number for a port held elsewhere, whichever guard refused it.
    EXPECT_EQ(EBUSY, other->Open(pty.path()));
    EXPECT_EQ(EBUSY, other->LastError());
    EXPECT_EQ(2, qxport::CheckOsPort(pty.path()));

    ASSERT_EQ(0, holder->Close());
    EXPECT_EQ(0, qxport::CheckOsPort(pty.path()));
    std::unique_ptr<qxport::Transport> next(qxport::CreateOsTransport());
    ASSERT_TRUE(next);
    EXPECT_EQ(0, next->Open(pty.path()));
}

TEST_F(PtyTest, TheTransportAnswersEdgeCallsWithoutWaiting) {
    std::unique_ptr<qxport::Transport> t(qxport::CreateOsTransport());
    ASSERT_TRUE(t);
    char buf[8];
    unsigned long got = 99;
    EXPECT_EQ(EBADF, t->Read(buf, sizeof buf, &got, 0));
    EXPECT_EQ(EBADF, t->Write("x", 1));
    EXPECT_EQ(EBADF, t->Setup(9600));
    ASSERT_EQ(0, t->Open(pty.path()));
    pty.WriteMaster("queued");
    ASSERT_TRUE(pty.InputQueued());
    // Capacity 0 returns at once however long the limit, and takes nothing.
    std::future<long> zero = std::async(std::launch::async, [&] { return t->Read(buf, 0, &got, kLongLimitMs); });
    ASSERT_EQ(std::future_status::ready, zero.wait_for(kHangBound));
    EXPECT_EQ(0, zero.get());
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0, t->Write(nullptr, 0));
    // A limit of 0 still takes what is already there.
    EXPECT_EQ(0, t->Read(buf, sizeof buf, &got, 0));
    EXPECT_EQ("queued", std::string(buf, got));
}

TEST_F(PtyTest, OpenOnAnOpenObjectReopens) {
    Pty other;
    std::string why;
    if (!other.Make(&why)) GTEST_SKIP() << "no second pseudo-terminal can be had: " << why;
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    // The same name again: the old line is let go first, or its own lock
    // would refuse the new open.
    ASSERT_EQ(0, port.Open(pty.path()));
    ASSERT_EQ(0, port.Setup(CQxSerial::EBaud115200));
    ASSERT_EQ(0, port.Write("a", 1));
    EXPECT_EQ("a", pty.ReadMaster(1));

    ASSERT_EQ(0, port.Open(other.path()));
    ASSERT_EQ(0, port.Setup(CQxSerial::EBaud115200));
    ASSERT_EQ(0, port.Write("b", 1));
    EXPECT_EQ("b", other.ReadMaster(1));
    EXPECT_EQ("", pty.ReadMaster(1, 100));
    // The first name is free again.
    CQxSerial again;
    EXPECT_EQ(0, again.Open(pty.path()));
}

TEST_F(PtyTest, AHangUpFailsReadAndWriteAtOnce) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    pty.CloseMaster();

    std::future<long> read = std::async(std::launch::async, [&] {
        long rc = 0;
        std::string got = Read(port, 64, kLongLimitMs, &rc);
        return got.empty() ? rc : 0;
    });
    ASSERT_EQ(std::future_status::ready, read.wait_for(kHangBound));
    EXPECT_EQ(EIO, read.get());

    std::future<long> write = std::async(std::launch::async, [&] { return port.Write("x", 1); });
    ASSERT_EQ(std::future_status::ready, write.wait_for(kHangBound));
    EXPECT_EQ(EIO, write.get());
    EXPECT_EQ(EIO, port.GetError());
    // The pty's path went with its master.
    EXPECT_EQ(1, qxport::CheckOsPort(pty.path()));
    EXPECT_EQ(0, port.Close());
}

// The calls for a second thread. Each wait here has a limit far beyond the
// bound that catches a hang, so only what ends it early can pass.
TEST_F(PtyTest, AHangUpEndsTheHangUpWaitWhileTheLineIsInUse) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    std::future<long> wait = std::async(std::launch::async, [&] { return port.WaitHangUp(kLongLimitMs); });
    // Traffic on the line does not end the wait: bytes are the owner's.
    ASSERT_EQ(0, port.Write("r A\r", 4));
    ASSERT_EQ("r A\r", pty.ReadMaster(4));
    pty.WriteMaster("r A\r\nfirst.\r\n");
    EXPECT_EQ("r A\r\nfirst.\r\n", Read(port, 64, kLongLimitMs));
    EXPECT_EQ(std::future_status::timeout, wait.wait_for(milliseconds(100))) << "ended by traffic";
    pty.CloseMaster();
    ASSERT_EQ(std::future_status::ready, wait.wait_for(kHangBound));
    EXPECT_EQ(EIO, wait.get());
    EXPECT_EQ(EIO, port.WaitHangUp(kLongLimitMs)) << "a line that has hung up answers at once";
    EXPECT_EQ(0, port.Close());
}

TEST_F(PtyTest, AWakeEndsTheHangUpWaitInProgressOrTheNextOne) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    // A wake that comes first ends the next wait at once, and only that one.
    port.WakeHangUpWait();
    EXPECT_EQ(0, port.WaitHangUp(kLongLimitMs));
    EXPECT_EQ(0, port.WaitHangUp(0));
    // A wake during the wait ends it.
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> waiting = started->get_future();
    std::future<long> wait = std::async(std::launch::async, [&] {
        started->set_value();
        return port.WaitHangUp(kLongLimitMs);
    });
    waiting.wait();
    port.WakeHangUpWait();
    ASSERT_EQ(std::future_status::ready, wait.wait_for(kHangBound));
    EXPECT_EQ(0, wait.get());
    EXPECT_EQ(0, port.Close());
    EXPECT_EQ(qxport::kErrBadState, port.WaitHangUp(kLongLimitMs)) << "a port that is not open";
}

TEST_F(PtyTest, AbortingReadsEndsTheReadInProgressAndEveryLaterOne) {
    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    ASSERT_EQ(0, port.Write("r A\r", 4));
    pty.WriteMaster("r A\r\nfir");  // an answer begun and never ended
    std::future<std::pair<long, std::string>> read = std::async(std::launch::async, [&] {
        long rc = -1;
        std::string got = Read(port, 64, kLongLimitMs, &rc);
        return std::make_pair(rc, got);
    });
    EXPECT_EQ(std::future_status::timeout, read.wait_for(milliseconds(100)));
    port.AbortReads();
    ASSERT_EQ(std::future_status::ready, read.wait_for(kHangBound));
    std::pair<long, std::string> first = read.get();
    // Bytes collected come back first; the abort answers the next Read.
    long rc = -1;
    std::string next = Read(port, 64, kLongLimitMs, &rc);
    if (first.first == 0) {
        EXPECT_EQ("r A\r\nfir", first.second);
        EXPECT_EQ(ECANCELED, rc);
    } else {
        EXPECT_EQ(ECANCELED, first.first);
    }
    EXPECT_EQ(ECANCELED, Read(port, 64, kLongLimitMs, &rc).empty() ? rc : 0) << "later Reads end too";
    EXPECT_EQ(0, port.Close());
}

TEST_F(PtyTest, OpenReportsWhyANameIsNoPort) {
    struct Case {
        const char* name;
        long error;
    } cases[] = {{"/dev/qx-no-such-port", ENOENT}, {"/dev/null", ENOTTY}, {"/dev/", EISDIR}};
    for (const Case& c : cases) {
        CQxSerial port;
        EXPECT_EQ(c.error, port.Open(c.name)) << c.name;
        EXPECT_EQ(c.error, port.GetError()) << c.name;
    }
}

TEST_F(PtyTest, CheckPortTellsAbsentFreeAndTakenPorts) {
    struct Case {
        std::string name;
        int answer;
    };
    const Case free[] = {{"/dev/qx-no-such-port", 1}, {"/dev/null", 1}, {"/dev/", 1}, {pty.path(), 0}};
    for (const Case& c : free) {
        EXPECT_EQ(c.answer, CQxSerial::CheckPort(c.name.c_str())) << c.name;
        EXPECT_EQ(c.answer, qxport::CheckOsPort(c.name.c_str())) << c.name;
    }

    CQxSerial port;
    ASSERT_NO_FATAL_FAILURE(OpenPort(port));
    pty.WriteMaster("r P\r\npending.\r\n");
    ASSERT_TRUE(pty.InputQueued());
    // The process's own set answers first; the lock answers for everyone else.
    EXPECT_EQ(CQxSerial::EPortInUse, CQxSerial::CheckPort(pty.path()));
    EXPECT_EQ(2, qxport::CheckOsPort(pty.path()));
    // Looking left the open port alone: its input and its settings stay.
    EXPECT_EQ("r P\r\npending.\r\n", Read(port, 64, kLongLimitMs));
    EXPECT_EQ(115200u, ViewLine(pty.master()).outBaud);
}

TEST(PosixCheckAnswer, MapsErrnoToTheCheckPortAnswer) {
    const struct {
        int err;
        int answer;
    } cases[] = {
        {0, 0},      {ENOENT, 1},      {ENODEV, 1}, {ENXIO, 1}, {ENOTTY, 1}, {ENOTDIR, 1}, {EISDIR, 1},  {EBUSY, 2},
        {EAGAIN, 2}, {EWOULDBLOCK, 2}, {EACCES, 2}, {EPERM, 2}, {EIO, 1},    {EINVAL, -1}, {ENOMEM, -1}, {EMFILE, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer, qxport::CheckAnswerForErrno(c.err)) << std::strerror(c.err);
}

TEST(PosixSettle, WaitsAfterACompleteAnswerOnlyAsLongAsTheLineHoldsBytesBack) {
    const struct {
        qxport::LineKind kind;
        int baud;
        int usbLatencyMs;
        long micros;
    } cases[] = {
        {qxport::kLinePty, 115200, 0, 0},        // a writer's bytes arrive together
        {qxport::kLinePty, 300, 0, 0},           // whatever the rate
        {qxport::kLineUart, 115200, 0, 174},     // 2 character times
        {qxport::kLineUart, 0, 0, 2084},         // an unknown rate counts as 9600
        {qxport::kLineUsb, 115200, 1, 1174},     // low-latency adapter
        {qxport::kLineUsb, 9600, 0, 18084},      // timer unknown: ftdi's 16 ms default
        {qxport::kLineUsb, 4000000, 16, 16005},  // the timer in force
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.micros, qxport::SettleMicros(c.kind, c.baud, c.usbLatencyMs))
            << "kind " << c.kind << " at " << c.baud;
}

TEST(PosixWriteBound, TwiceTheWireTimePlusTwoSeconds) {
    EXPECT_EQ(2000000000LL, qxport::WriteBoundNs(0, 115200));
    EXPECT_EQ(2000000000LL + 2 * (200000LL * 10 * 1000000000LL / 115200), qxport::WriteBoundNs(200000, 115200));
    EXPECT_EQ(2000000000LL + 2 * (10 * 1000000000LL / 9600), qxport::WriteBoundNs(1, 0));
}

// A sysfs tree of the test's own, with one USB adapter's latency timer.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qx-sysfs-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_root = dir;
        m_device = m_root + "/class/tty/ttyUSB7/device";
        ASSERT_EQ(0, std::system(("mkdir -p " + m_device).c_str()));
        qxport::SetSysfsRoot(m_root.c_str());
    }
    void TearDown() override {
        qxport::SetSysfsRoot(nullptr);
        if (!m_root.empty()) std::system(("rm -rf " + m_root).c_str());
    }
    void WriteTimer(const std::string& text) {
        FILE* f = std::fopen((m_device + "/latency_timer").c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string m_root, m_device;
};

TEST_F(FakeSysfs, LowersTheLatencyTimerAndPutsItBack) {
    ASSERT_NO_FATAL_FAILURE(WriteTimer("16\n"));
    EXPECT_EQ(16, qxport::ReadLatencyTimerMs("ttyUSB7"));
    int restore = -1;
    EXPECT_EQ(1, qxport::LowerLatencyTimer("ttyUSB7", &restore));
    EXPECT_EQ(16, restore);
    EXPECT_EQ(1, qxport::ReadLatencyTimerMs("ttyUSB7"));
    ASSERT_TRUE(qxport::WriteLatencyTimerMs("ttyUSB7", restore));
    EXPECT_EQ(16, qxport::ReadLatencyTimerMs("ttyUSB7"));

    // A timer at 1 ms already is left alone, and nothing is to be put back.
    ASSERT_NO_FATAL_FAILURE(WriteTimer("1\n"));
    EXPECT_EQ(1, qxport::LowerLatencyTimer("ttyUSB7", &restore));
    EXPECT_EQ(0, restore);
    // No timer (a driver without one): unknown, and nothing changed.
    EXPECT_EQ(0, qxport::LowerLatencyTimer("ttyUSB8", &restore));
    EXPECT_EQ(0, restore);
    EXPECT_EQ(0, qxport::ReadLatencyTimerMs("ttyUSB8"));
}

}  // namespace
