// The network ports' pure parts: Telnet framing (IAC doubled and undone,
// commands cut across receives) and network port names.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QxSerial.h"
#include "net/net_transport.h"
#include "net/telnet_codec.h"
#include "qxport_transport.h"
#include "transports.h"

namespace {

using qxport::net::TelnetDecoder;

// Writes what the decoder reports as text: "WILL 3", "SB 44 101 0 1 194 0".
class Log : public qxport::net::TelnetCommands {
public:
    void OnOption(unsigned char verb, unsigned char option) override {
        static const char* const names[] = {"WILL", "WONT", "DO", "DONT"};
        events.push_back(std::string(names[verb - qxport::net::kTelnetWill]) + " " + std::to_string(option));
    }
    void OnSubnegotiation(const unsigned char* bytes, size_t len) override {
        std::string e = "SB";
        for (size_t i = 0; i < len; ++i) e += " " + std::to_string(bytes[i]);
        events.push_back(e);
    }
    std::vector<std::string> events;
};

struct DecodeRow {
    const char* what;
    std::string wire;
    std::string data;
    std::vector<std::string> events;
};

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

const DecodeRow kDecodeRows[] = {
    {"plain data", "r Width\r\n", "r Width\r\n", {}},
    {"a doubled IAC is one data byte", Bytes({'a', 255, 255, 'b'}), Bytes({'a', 255, 'b'}), {}},
    {"option verbs",
     Bytes({255, 251, 3, 'x', 255, 253, 0, 255, 252, 1, 255, 254, 44}),
     "x",
     {"WILL 3", "DO 0", "WONT 1", "DONT 44"}},
    {"a baud rate answer with an IAC inside",
     Bytes({'A', 255, 250, 44, 101, 0, 0, 255, 255, 255, 255, 255, 240, 'B'}),
     "AB",
     {"SB 44 101 0 0 255 255"}},
    {"two-byte commands carry nothing", Bytes({255, 241, 'x', 255, 249, 'y'}), "xy", {}},
    {"a command ends an unfinished subnegotiation", Bytes({255, 250, 44, 112, 255, 251, 0, 'z'}), "z", {"WILL 0"}},
    {"an over-long subnegotiation is cut",
     Bytes({255, 250}) + std::string(100, 'q') + Bytes({255, 240}) + "!",
     "!",
     {"SB" +
      [] {
          std::string s;
          for (int i = 0; i < 64; ++i) s += " 113";
          return s;
      }()}},
};

// Every case gives the same bytes and commands however the stream is cut:
// whole, at every single position, and byte by byte.
TEST(TelnetDecoder, SameResultHoweverTheBytesAreSplit) {
    for (const DecodeRow& row : kDecodeRows) {
        const unsigned char* wire = reinterpret_cast<const unsigned char*>(row.wire.data());
        const size_t n = row.wire.size();
        std::vector<std::vector<size_t>> cuts = {{}};
        for (size_t c = 1; c < n; ++c) cuts.push_back({c});
        std::vector<size_t> all;
        for (size_t c = 1; c < n; ++c) all.push_back(c);
        cuts.push_back(all);
        for (const std::vector<size_t>& cut : cuts) {
            TelnetDecoder decoder;
            Log log;
            std::string data;
            size_t from = 0;
            std::vector<size_t> ends = cut;
            ends.push_back(n);
            for (size_t end : ends) {
                std::vector<unsigned char> out(end - from + 1);
                size_t got = decoder.Feed(wire + from, end - from, out.data(), log);
                data.append(reinterpret_cast<const char*>(out.data()), got);
                from = end;
            }
            const std::string where = std::string(row.what) + ", " + std::to_string(cut.size()) + " cut(s) from " +
                                      (cut.empty() ? std::string("-") : std::to_string(cut[0]));
            EXPECT_EQ(data, row.data) << where;
            EXPECT_EQ(log.events, row.events) << where;
        }
    }
}

TEST(TelnetEscape, DoublesEveryIacAndNothingElse) {
    const struct {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"w Width 1\r", "w Width 1\r"},
        {Bytes({255}), Bytes({255, 255})},
        {Bytes({'a', 255, 255, 254, 'b'}), Bytes({'a', 255, 255, 255, 255, 254, 'b'})},
    };
    for (const auto& row : rows) {
        std::vector<unsigned char> out(2 * row.in.size() + 1);
        size_t n =
            qxport::net::TelnetEscape(reinterpret_cast<const unsigned char*>(row.in.data()), row.in.size(), out.data());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), n), row.out);
    }
}

TEST(NetPortName, ParsesHostsAndPortsAndRefusesTheRest) {
    const struct {
        const char* name;
        bool ok;
        bool rfc2217;
        const char* host;
        unsigned port;
    } rows[] = {
        {"tcp://127.0.0.1:4001", true, false, "127.0.0.1", 4001},
        {"rfc2217://camera-3.plant.example:2217", true, true, "camera-3.plant.example", 2217},
        {"rfc2217://[::1]:1", true, true, "::1", 1},
        {"tcp://[fe80::1%eth0]:65535", true, false, "fe80::1%eth0", 65535},
        {"tcp://localhost:0", false, false, "", 0},
        {"tcp://localhost:65536", false, false, "", 0},
        {"tcp://localhost:", false, false, "", 0},
        {"tcp://localhost", false, false, "", 0},
        {"tcp://:4001", false, false, "", 0},
        {"tcp://localhost:40x1", false, false, "", 0},
        {"tcp://localhost:4001/", false, false, "", 0},
        {"tcp://::1:4001", false, false, "", 0},
        {"tcp://[::1]4001", false, false, "", 0},
        {"tcp://[::1:4001", false, false, "", 0},
        {"tcp://[]:4001", false, false, "", 0},
        {"telnet://localhost:4001", false, false, "", 0},
        // Only the bytes of a host name or an address reach the resolver:
        // control bytes, blanks, '%' and the like are refused.
        {"tcp://cam\r\nera:4001", false, false, "", 0},
        {"tcp://cam\tera:4001", false, false, "", 0},
        {"tcp://camera\x7f:4001", false, false, "", 0},
        {"tcp://cam%0aera:4001", false, false, "", 0},
        {"tcp://cam%era:4001", false, false, "", 0},
        {"tcp://cam era:4001", false, false, "", 0},
        {"tcp://cam/era:4001", false, false, "", 0},
        {"tcp://caf\xc3\xa9:4001", false, false, "", 0},
        {"rfc2217://[::1\n]:4001", false, false, "", 0},
        {"rfc2217://[::1%]:4001", false, false, "", 0},
        {"rfc2217://[%eth0]:4001", false, false, "", 0},
        {"rfc2217://[::1%eth\r0]:4001", false, false, "", 0},
        {"rfc2217://[cam.example]:4001", false, false, "", 0},
        {"rfc2217://[1.2.3.4]:4001", false, false, "", 0},
        {"rfc2217://[dead%eth0]:4001", false, false, "", 0},
        {"tcp://cam_3.plant-a.example:4001", true, false, "cam_3.plant-a.example", 4001},
        {"tcp://[::ffff:192.0.2.1]:4001", true, false, "::ffff:192.0.2.1", 4001},
        {"/dev/ttyUSB0", false, false, "", 0},
    };
    for (const auto& row : rows) {
        qxport::NetPortName parsed;
        EXPECT_EQ(qxport::ParseNetPortName(row.name, &parsed), row.ok) << row.name;
        // The port component says the same of a network name; a name of
        // another kind is its kind's to judge (here the OS port's: any path).
        const bool network =
            std::string(row.name).rfind("tcp://", 0) == 0 || std::string(row.name).rfind("rfc2217://", 0) == 0;
        EXPECT_EQ(CQxSerial::IsWellFormedName(row.name), row.ok || !network) << row.name;
        if (!row.ok) continue;
        EXPECT_EQ(parsed.rfc2217, row.rfc2217) << row.name;
        EXPECT_STREQ(parsed.host, row.host) << row.name;
        EXPECT_EQ(parsed.port, row.port) << row.name;
    }
}

// The table chooses by the longest prefix, whatever the order the kinds came
// in; the network kinds are rows of the built-in table.
int CheckSeven(const char*) { return 7; }
int CheckEight(const char*) { return 8; }
qxport::Transport* CreateNothing() { return nullptr; }

TEST(TransportTable, LongestPrefixWinsInEitherOrder) {
    qxport::RegisterTransportKind({"tabletest:", CreateNothing, CheckSeven});
    qxport::RegisterTransportKind({"tabletest:long:", CreateNothing, CheckEight});
    qxport::RegisterTransportKind({"tabletest2:long:", CreateNothing, CheckEight});
    qxport::RegisterTransportKind({"tabletest2:", CreateNothing, CheckSeven});
    const struct {
        const char* name;
        int answer;
    } rows[] = {
        {"tabletest:x", 7},
        {"tabletest:long:x", 8},
        {"tabletest2:x", 7},
        {"tabletest2:long:", 8},
        // Another kind's name, or no kind's: the OS port answers (no such path).
        {"tabletest", 1},
        {"/dev/qx-no-such-port", 1},
    };
    for (const auto& row : rows) EXPECT_EQ(CQxSerial::CheckPort(row.name), row.answer) << row.name;
    EXPECT_EQ(qxport::FindTransportKind("tcp://127.0.0.1:1").create, &qxport::CreateTcpTransport);
    EXPECT_EQ(qxport::FindTransportKind("rfc2217://[::1]:1").checkPort, &qxport::CheckRfc2217Port);
    EXPECT_EQ(qxport::FindTransportKind("tcp:/127.0.0.1:1").prefix, nullptr);
}

// Every family of names reaches its own row's functions: the network rows
// each have their creator and check, so nothing after the table chooses
// between tcp:// and rfc2217:// again.
TEST(TransportTable, EachNameReachesItsRow) {
    using Create = qxport::Transport* (*)();
    using Check = int (*)(const char*);
    const struct {
        const char* name;
        const char* prefix;
        Create create;
        Check check;
    } rows[] = {
        {"tcp://127.0.0.1:4001", "tcp://", qxport::CreateTcpTransport, qxport::CheckTcpPort},
        {"tcp://", "tcp://", qxport::CreateTcpTransport, qxport::CheckTcpPort},
        {"rfc2217://[::1]:4001", "rfc2217://", qxport::CreateRfc2217Transport, qxport::CheckRfc2217Port},
        {"sim:cam?rate=9600", "sim:", qxport::CreateSimTransport, qxport::CheckSimPort},
        {"/dev/ttyUSB0", nullptr, qxport::CreateOsTransport, qxport::CheckOsPort},
        {"COM5", nullptr, qxport::CreateOsTransport, qxport::CheckOsPort},
        {"TCP://127.0.0.1:4001", nullptr, qxport::CreateOsTransport, qxport::CheckOsPort},
        {"rfc2217:/host:1", nullptr, qxport::CreateOsTransport, qxport::CheckOsPort},
        {"sim", nullptr, qxport::CreateOsTransport, qxport::CheckOsPort},
        {"", nullptr, qxport::CreateOsTransport, qxport::CheckOsPort},
    };
    for (const auto& row : rows) {
        const qxport::TransportKind& kind = qxport::FindTransportKind(row.name);
        EXPECT_EQ(kind.create, row.create) << row.name;
        EXPECT_EQ(kind.checkPort, row.check) << row.name;
        if (row.prefix == nullptr)
            EXPECT_EQ(kind.prefix, nullptr) << row.name;
        else
            EXPECT_STREQ(kind.prefix, row.prefix) << row.name;
    }
}

// A network row's transport and check are given names of their row only;
// a name that ends inside the scheme, or carries no HOST:PORT after it, is
// malformed (the open answers kErrInvalid, the check EPortNotAvailable,
// IsWellFormedName false, and none connects anywhere), and nothing is read past its end (the names
// sit in buffers of their exact size).
TEST(TransportTable, NetworkRowsRefuseNamesWithoutAnAddress) {
    using Create = qxport::Transport* (*)();
    using Check = int (*)(const char*);
    const struct {
        Create create;
        Check check;
        const char* name;
    } rows[] = {
        {qxport::CreateTcpTransport, qxport::CheckTcpPort, "tcp://"},
        {qxport::CreateTcpTransport, qxport::CheckTcpPort, "tcp:"},
        {qxport::CreateTcpTransport, qxport::CheckTcpPort, ""},
        {qxport::CreateTcpTransport, qxport::CheckTcpPort, "tcp://127.0.0.1"},
        {qxport::CreateRfc2217Transport, qxport::CheckRfc2217Port, "rfc2217://"},
        {qxport::CreateRfc2217Transport, qxport::CheckRfc2217Port, "rfc22"},
        {qxport::CreateRfc2217Transport, qxport::CheckRfc2217Port, "rfc2217://[::1]"},
        {qxport::CreateTcpTransport, qxport::CheckTcpPort, "tcp://[::1:4000"},
        {qxport::CreateRfc2217Transport, qxport::CheckRfc2217Port, "rfc2217://h:99999"},
        {qxport::CreateTcpTransport, qxport::CheckTcpPort, "tcp://127.0.0.1\r\n:4000"},
    };
    for (const auto& row : rows) {
        const std::string text(row.name);
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        std::copy(text.c_str(), text.c_str() + text.size() + 1, exact.get());
        // Open is called at most once on a transport: one for each name.
        std::unique_ptr<qxport::Transport> t(row.create()), unnamed(row.create());
        ASSERT_NE(t, nullptr);
        ASSERT_NE(unnamed, nullptr);
        EXPECT_EQ(t->Open(exact.get()), qxport::kErrInvalid) << row.name;
        EXPECT_EQ(unnamed->Open(nullptr), qxport::kErrInvalid) << row.name;
        EXPECT_EQ(row.check(exact.get()), CQxSerial::EPortNotAvailable) << row.name;
        // Through the table, a name of the row's is judged malformed; a name
        // that ends inside the scheme is the OS port's, which takes any name.
        const bool ofTheRow = qxport::FindTransportKind(exact.get()).create == row.create;
        EXPECT_EQ(CQxSerial::IsWellFormedName(exact.get()), !ofTheRow) << row.name;
    }
}

// The one registration call takes only whole kinds: a kind without a
// prefix, or without a creator or a check, is refused and leaves every
// name where it was.
TEST(TransportTable, RegistrationRefusesIncompleteKinds) {
    const struct {
        qxport::TransportKind kind;
        const char* name;  // a name the kind would have served
    } rows[] = {
        {{nullptr, CreateNothing, CheckSeven}, "/dev/qx-no-such-port"},
        {{"", CreateNothing, CheckSeven}, "/dev/qx-no-such-port"},
        {{"refusedtest1:", nullptr, CheckSeven}, "refusedtest1:x"},
        {{"refusedtest2:", CreateNothing, nullptr}, "refusedtest2:x"},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(qxport::RegisterTransportKind(row.kind)) << row.name;
        EXPECT_EQ(qxport::FindTransportKind(row.name).create, &qxport::CreateOsTransport) << row.name;
        EXPECT_EQ(CQxSerial::CheckPort(row.name), CQxSerial::EPortNotAvailable) << row.name;
    }
}

}  // namespace
