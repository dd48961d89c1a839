// The exchange on the line that every transaction is made of: drop what is
// pending (the port's Purge, its result not examined), write the request
// whole (the port's Write, with kNoWriteLimit), collect the answer until it
// ends in its terminator, CR, LF or the read budget is spent. The polling limits are
// named here once; what a transaction makes of each way an exchange ends
// (its status, its trace lines) is the transaction's own.
//
// Every function here needs the connection lock m_csLock held by the caller,
// so that exchanges of one connection never interleave on the line.
#ifndef QX_PROTOCOL_EXCHANGE_H
#define QX_PROTOCOL_EXCHANGE_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "QxSerial.h"
#include "qxplatform/platform.h"

namespace qx {

// How long an answer is waited for: reads of a time limit each, a pause after
// every read that did not complete the answer (the last one included), and
// at most so many reads.
struct ReadBudget {
    unsigned long nReadLimitMs;
    int nMaxReads;
    unsigned nPauseMs;
};

// Answers to key reads and writes and to raw requests: eight reads of 800 ms
// with 50 ms after each, about 6.8 s for a silent camera.
constexpr ReadBudget kAnswerBudget = {800, 8, 50};

// The camera's acknowledgement of a new baud rate: one read of 500 ms,
// neither examined nor followed by a pause.
constexpr unsigned long kBaudAckReadLimitMs = 500;

// A write is given no time limit of its own.
constexpr unsigned long kNoWriteLimit = 0xFFFFFFFFul;

// What to make of a port that reports more bytes than a read asked for:
// count only what was asked for, or end the collection (it has written past
// what it was given).
enum class OverReport { kClampToCapacity, kEndCollection };

enum class AnswerEnd {
    kComplete,      // the bytes collected end in terminator, CR, LF
    kBudgetSpent,   // the last read of the budget ended without it
    kReadFailed,    // a read returned non-zero: nReadResult
    kOverReported,  // the counts added up to more than the buffer (OverReport::kEndCollection)
    kStopped,       // a stop was requested (PollStop): the answer no longer matters
};

// What lets a stop end the link monitor's collection at once: the flag a
// stop lowers, and the event it sets, which ends a pause between reads. (The
// stop also aborts the port's Read in progress.)
struct PollStop {
    const std::atomic<int32_t>* pbRunning;
    StopEvent* pevWake;

    bool Requested() const { return pbRunning->load() == 0; }
};

struct Collected {
    AnswerEnd end;
    long nReadResult;
    uint32_t nCollected;  // bytes collected into the buffer
};

// Fills buf (size bytes) with zeros and collects the answer into it. At most
// size - 1 bytes are collected, so a zero always follows them; once they are
// collected the remaining reads ask for nothing. Only the end of what has
// been collected is looked at: a terminator followed by more bytes does not
// complete the answer. With pStop, a stop request ends the collection after
// the read or inside the pause it comes in, whatever the read gave.
inline Collected CollectAnswer(CQxSerial& port, unsigned char* buf, uint32_t size, char cTerminator,
                               const ReadBudget& budget, OverReport overReport, const PollStop* pStop = nullptr) {
    std::memset(buf, 0, size);
    uint32_t collected = 0;
    for (int reads = 0; reads < budget.nMaxReads;) {
        const unsigned int cap = collected + 1 < size ? size - collected - 1 : 0;
        unsigned long count = 0;
        const long rc = port.Read(buf + collected, cap, &count, nullptr, budget.nReadLimitMs);
        if (pStop != nullptr && pStop->Requested()) return Collected{AnswerEnd::kStopped, 0, collected};
        if (rc != 0) return Collected{AnswerEnd::kReadFailed, rc, collected};
        if (overReport == OverReport::kClampToCapacity && count > cap) count = cap;
        // Stop before looking at bytes the port claims to have written past
        // the buffer.
        if (static_cast<uint64_t>(collected) + count > size) return Collected{AnswerEnd::kOverReported, 0, collected};
        collected += static_cast<uint32_t>(count);
        if (collected >= 3 && buf[collected - 3] == static_cast<unsigned char>(cTerminator) &&
            buf[collected - 2] == '\r' && buf[collected - 1] == '\n')
            return Collected{AnswerEnd::kComplete, 0, collected};
        ++reads;
        if (pStop == nullptr) {
            SleepMs(budget.nPauseMs);
            continue;
        }
        pStop->pevWake->Wait(budget.nPauseMs);
        if (pStop->Requested()) return Collected{AnswerEnd::kStopped, 0, collected};
    }
    return Collected{AnswerEnd::kBudgetSpent, 0, collected};
}

}  // namespace qx

#endif
