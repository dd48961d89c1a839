// The camera's timing from timed exchanges, and a tap's transcript from the
// bytes of both directions. Both are plain computations on what the
// per-system files measured, so the tests can give them any line.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "json_writer.h"
#include "record.h"

namespace qxcli {

namespace {

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Figures are kept to the microsecond: finer digits are noise.
double Round3(double ms) { return std::round(ms * 1000) / 1000; }
double Round1(double ms) { return std::round(ms * 10) / 10; }

// Theil-Sen: the median of the slopes between every two points with
// different x. A few late answers (a busy host) do not move it.
double RobustSlope(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> slopes;
    for (size_t i = 0; i < x.size(); ++i)
        for (size_t j = i + 1; j < x.size(); ++j)
            if (x[j] != x[i]) slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
    return Median(slopes);
}

// Reads close together in time are one burst of the camera's: on a paced
// line a UART hands bytes over a few character times apart, so a gap of
// more than four of them (and at least 2 ms, a host's scheduling) parts
// two bursts.
struct Burst {
    double lastMs = 0;  // when its last read returned
    size_t bytes = 0;
};
std::vector<Burst> Bursts(const TimedExchange& e, double msPerChar) {
    const double parting = std::max(2.0, 4 * msPerChar);
    std::vector<Burst> out;
    double previous = 0;
    for (const TimedRead& r : e.reads) {
        if (out.empty() || r.atMs - previous > parting) out.push_back(Burst());
        out.back().lastMs = r.atMs;
        out.back().bytes += r.bytes.size();
        previous = r.atMs;
    }
    return out;
}

}  // namespace

TimingModel EstimateTiming(const std::vector<TimedExchange>& exchanges, int rate) {
    TimingModel m;
    m.rate = rate;
    const double k = rate > 0 ? 10000.0 / rate : 0;  // ms a byte takes on the line: 10 bits

    std::vector<const TimedExchange*> used;
    for (const TimedExchange& e : exchanges)
        if (e.complete && !e.reads.empty()) used.push_back(&e);
    m.exchanges = used.size();
    if (used.empty()) return m;

    // The raw figures of each exchange.
    std::vector<double> lineBytes;
    size_t trickled = 0;
    std::vector<double> readGaps;
    for (const TimedExchange* e : used) {
        size_t n = 0;
        for (const TimedRead& r : e->reads) n += r.bytes.size();
        m.firstByte.push_back(Round3(e->reads.front().atMs));
        m.lastByte.push_back(Round3(e->reads.back().atMs));
        m.answerBytes.push_back(static_cast<double>(n));
        m.commandBytes.push_back(static_cast<double>(e->command.size()));
        m.reads.push_back(static_cast<double>(e->reads.size()));
        m.bursts.push_back(static_cast<double>(Bursts(*e, k).size()));
        lineBytes.push_back(static_cast<double>(e->command.size() + n));
        // Most reads of a single byte: the bytes came one at a time.
        size_t single = 0;
        for (const TimedRead& r : e->reads) single += r.bytes.size() == 1 ? 1 : 0;
        if (n >= 8 && single * 10 >= n * 8) ++trickled;
        for (size_t i = 1; i < e->reads.size(); ++i) readGaps.push_back(e->reads[i].atMs - e->reads[i - 1].atMs);
    }

    // Paced: the last byte comes later the more bytes the command and its
    // answer put on the line, by about the line's time for each.
    m.msPerByte = RobustSlope(lineBytes, m.lastByte);
    m.paced = k > 0 && m.msPerByte >= 0.5 * k && m.msPerByte <= 2 * k;

    // One byte at a time, more slowly than the line carries them.
    const double gap = Median(readGaps);
    const bool trickle = trickled * 2 > used.size() && !(m.paced && std::fabs(gap - k) < 0.35 * k);

    // The answer in two bursts, the first the echo line: a pause while the
    // camera executes the command.
    size_t echoSplit = 0;
    std::vector<std::vector<Burst>> bursts;
    for (const TimedExchange* e : used) {
        bursts.push_back(Bursts(*e, k));
        std::string all;
        for (const TimedRead& r : e->reads) all += r.bytes;
        const size_t echo = all.find('\n');
        const std::vector<Burst>& b = bursts.back();
        if (b.size() == 2 && echo != std::string::npos && b[0].bytes == echo + 1) ++echoSplit;
    }
    const bool echoGap = !trickle && echoSplit * 2 > used.size();

    std::vector<double> delays, pieces;
    for (size_t i = 0; i < used.size(); ++i) {
        const std::vector<Burst>& b = bursts[i];
        // The first burst is complete when the camera's delay, the command's
        // and the burst's own time on a paced line have passed.
        double delay = trickle ? m.firstByte[i] : b[0].lastMs;
        if (m.paced) delay -= k * (m.commandBytes[i] + (trickle ? 1 : static_cast<double>(b[0].bytes)));
        delays.push_back(delay);
        pieces.push_back(static_cast<double>(b.size()));
        if (echoGap && b.size() == 2)
            m.echoGaps.push_back(
                Round3(b[1].lastMs - b[0].lastMs - (m.paced ? k * static_cast<double>(b[1].bytes) : 0)));
    }
    m.firstByteMs = std::max(0.0, Round1(Median(delays)));
    if (trickle) {
        m.trickleMs = Round1(Median(readGaps));
    } else if (echoGap) {
        m.echoGapMs = std::max(0.0, Round1(Median(m.echoGaps)));
    } else {
        const double p = std::round(Median(pieces));
        m.pieces = static_cast<unsigned>(std::min<double>(std::max(1.0, p), qxsim::kProfileMaxPieces));
    }
    return m;
}

void StoreTiming(const TimingModel& m, qxsim::ProfileTiming* t) {
    t->rate = m.rate;
    t->firstByteMs = m.firstByteMs;
    t->echoGapMs = m.echoGapMs;
    t->paced = m.paced;
    t->trickleMs = m.trickleMs;
    t->pieces = m.pieces;
    // What an adapter holds bytes back is in the measured first byte: the
    // port was read in the adapter's low-latency mode, as the library reads it.
    t->usbLatencyMs = 0;
    const std::pair<const char*, const std::vector<double>*> figures[] = {
        {"first_byte_ms", &m.firstByte},    {"last_byte_ms", &m.lastByte}, {"answer_bytes", &m.answerBytes},
        {"command_bytes", &m.commandBytes}, {"reads", &m.reads},           {"bursts", &m.bursts},
        {"echo_gap_ms", &m.echoGaps}};
    for (const auto& f : figures)
        if (!f.second->empty()) t->raw.emplace_back(f.first, *f.second);
    if (m.exchanges > 0) t->raw.emplace_back("ms_per_byte", std::vector<double>{Round3(m.msPerByte * 1000) / 1000});
}

namespace {

// What each part of a transcript adds to the file, as WriteTranscript lays
// it out, without its numbers and strings: those add their own length
// (NumberSize, JsonWriter::QuotedSize).
constexpr size_t kFileBytes = 53 + 11;          // braces, format, the exchanges' brackets, a rate of 11 characters
constexpr size_t kCutBytes = 47 + 25 + 2 * 20;  // the cut member, its time and its counts at their longest
constexpr size_t kFirstExchangeBytes = 67;      // an exchange with an empty answer, the first of the array
constexpr size_t kExchangeBytes = 65;           // one after it
constexpr size_t kFirstPieceBytes = 41;         // a piece, the first of its answer
constexpr size_t kPieceBytes = 35;              // one after it
constexpr size_t kLongestNumber = 25;           // a number's text at its longest

// The length of a number as JsonWriter::Number writes it.
size_t NumberSize(double value) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, std::isfinite(value) ? value : 0.0);
    return static_cast<size_t>(r.ptr - buf);
}

// The quoted length of one byte in a string.
size_t QuotedByte(char c) { return qxsim::JsonWriter::QuotedSize(std::string(1, c)) - 2; }

}  // namespace

TapLog::TapLog(int rate, size_t maxBytes) : m_maxBytes(maxBytes), m_size(kFileBytes + kCutBytes) {
    m_transcript.rate = rate;
}

void TapLog::SetRate(int rate) {
    m_rate = rate;
    if (m_transcript.exchanges.empty()) m_transcript.rate = rate;
}

bool TapLog::Fits(size_t more, double nowMs) {
    if (m_transcript.cut) return false;
    if (m_size <= m_maxBytes && more <= m_maxBytes - m_size) return true;
    m_transcript.cut = true;
    m_transcript.cutShort.atMs = Round3(nowMs);
    m_partial.clear();
    m_partialSize = 0;
    return false;
}

void TapLog::FromHost(const std::string& bytes, double nowMs) {
    for (char c : bytes) {
        const size_t exchange = m_transcript.exchanges.empty() ? kFirstExchangeBytes : kExchangeBytes;
        // A command that would not fit, however long its time's text, stops
        // the log; from then on commands are only counted.
        if (!Fits(exchange + kLongestNumber + 2 + m_partialSize + QuotedByte(c), nowMs)) {
            if (c == '\r') ++m_transcript.cutShort.commands;
            continue;
        }
        m_partial += c;
        m_partialSize += QuotedByte(c);
        if (c != '\r') continue;
        qxsim::TranscriptExchange e;
        e.atMs = Round3(nowMs);
        e.sent = m_partial;
        m_size += exchange + NumberSize(e.atMs) + 2 + m_partialSize;
        m_partial.clear();
        m_partialSize = 0;
        m_transcript.exchanges.push_back(e);
    }
}

void TapLog::FromCamera(const std::string& bytes, double nowMs) {
    if (bytes.empty()) return;
    if (m_transcript.exchanges.empty() && !m_transcript.cut) {
        m_stray += bytes.size();
        return;
    }
    if (m_transcript.cut) {
        m_transcript.cutShort.bytes += bytes.size();
        return;
    }
    qxsim::TranscriptExchange& e = m_transcript.exchanges.back();
    double after = Round3(nowMs - e.atMs);
    if (!e.answer.empty()) after = std::max(after, e.answer.back().afterMs);
    after = std::max(0.0, after);
    const size_t size =
        (e.answer.empty() ? kFirstPieceBytes : kPieceBytes) + NumberSize(after) + qxsim::JsonWriter::QuotedSize(bytes);
    if (!Fits(size, nowMs)) {
        m_transcript.cutShort.bytes += bytes.size();
        return;
    }
    m_size += size;
    e.answer.push_back(qxsim::TranscriptPiece{after, bytes});
}

bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error) {
    const std::string part = path + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + part + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int e = errno;
    if (std::fclose(f) != 0 || !written) {
        *error = "cannot write " + part + ": " + std::strerror(written ? errno : e);
        std::remove(part.c_str());
        return false;
    }
    // Windows renames over no existing file.
    if (std::rename(part.c_str(), path.c_str()) != 0 &&
        (std::remove(path.c_str()) != 0 || std::rename(part.c_str(), path.c_str()) != 0)) {
        *error = "cannot replace " + path + ": " + std::strerror(errno);
        std::remove(part.c_str());
        return false;
    }
    return true;
}

}  // namespace qxcli
