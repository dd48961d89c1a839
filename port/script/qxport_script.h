// The scripted test transport: port names "script:NAME". A test says per
// name what CheckPort answers, what Open, Setup, Purge, Write and Close
// return, and which answer bytes arrive in which pieces on which Read; it can
// inspect every call made. Reads return at once: they never sleep their limit.
#ifndef QX_PORT_SCRIPT_H
#define QX_PORT_SCRIPT_H

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "QxSerial.h"
#include "qxplatform/platform.h"

namespace qxtest {

// What one Read call gets: a result and, when it is 0, these bytes (cut to
// the capacity asked for; the rest stays as the next piece).
struct Piece {
    long result = 0;
    std::string bytes;
};

// The answer to one written command: its pieces, one per Read call. Reads
// after the last piece get nothing (silence).
struct Answer {
    std::vector<Piece> pieces;
};

// Shorthand: an answer delivered in the given pieces.
Answer Pieces(std::initializer_list<std::string> parts);

struct Call {
    enum Kind { kOpen, kSetup, kPurge, kWrite, kRead, kClose, kDestroy } kind;
    std::string bytes;        // kOpen: the name; kWrite: the bytes; kRead: the bytes delivered
    unsigned long arg = 0;    // kSetup: the rate; kRead: the capacity asked for
    unsigned long limit = 0;  // kRead: the time limit in ms
    long result = 0;
};

class ScriptPort {
public:
    // Settings; change them at any time.
    // What CheckPort answers: a CQxSerial::EPort name (EPortAvailable until
    // set), or any other number, which CheckPort passes on.
    void SetCheckAnswer(int answer);
    void SetOpenResult(long rc);
    void SetSetupResult(long rc);
    void SetCloseResult(long rc);
    // What Purge returns (it still drops pending answer bytes).
    void SetPurgeResult(long rc);
    // The nth Read from now on (1 = the next one) returns rc and delivers
    // nothing; the reads before and after it go on as scripted.
    void FailReadAt(int nth, long rc);
    void SetLastError(long e);
    // The next Write calls return these results in turn (then 0).
    void QueueWriteResult(long rc);
    // The next written commands are answered with these, in turn.
    void QueueAnswer(const Answer& answer);
    // Answers every written command no queued answer is left for; an empty
    // function (the default) means silence.
    void SetResponder(std::function<Answer(const std::string& written)> responder);

    // Inspection.
    std::vector<Call> Calls() const;
    std::vector<std::string> Writes() const;
    int CountCalls(Call::Kind kind) const;
    void ClearCalls();
    bool IsOpen() const;

    // Transport side (used by the transport object).
    int CheckAnswer() const;
    long DoOpen(const std::string& name);
    long DoSetup(int baud);
    long DoPurge();
    long DoWrite(const void* data, unsigned int len);
    long DoRead(void* buf, unsigned int cap, unsigned long* got, unsigned long limit);
    long DoClose();
    void NoteDestroy();
    long LastError() const;

private:
    // Guards everything below; a leaf, never held while the responder runs.
    mutable qx::CriticalSection m_lock;
    int m_checkAnswer QX_GUARDED_BY(m_lock) = CQxSerial::EPortAvailable;
    long m_openResult QX_GUARDED_BY(m_lock) = 0;
    long m_setupResult QX_GUARDED_BY(m_lock) = 0;
    long m_closeResult QX_GUARDED_BY(m_lock) = 0;
    long m_purgeResult QX_GUARDED_BY(m_lock) = 0;
    long m_lastError QX_GUARDED_BY(m_lock) = 0;
    int m_readsUntilFailure QX_GUARDED_BY(m_lock) = 0;  // 0: no failure scheduled
    long m_readFailure QX_GUARDED_BY(m_lock) = 0;
    std::deque<long> m_writeResults QX_GUARDED_BY(m_lock);
    std::deque<Answer> m_answers QX_GUARDED_BY(m_lock);
    std::function<Answer(const std::string&)> m_responder QX_GUARDED_BY(m_lock);
    std::deque<Piece> m_pending QX_GUARDED_BY(m_lock);
    std::vector<Call> m_calls QX_GUARDED_BY(m_lock);
    bool m_open QX_GUARDED_BY(m_lock) = false;
};

// The script of "script:NAME" (made on first use). Port names are given
// with or without the "script:" prefix.
ScriptPort& Script(const std::string& name);
// Forgets every script.
void ResetScripts();
// Makes the "script:" names reach this transport: adds its kind to the
// transport table (qxport::RegisterTransportKind), once for the process
// however often it is called. A program that links this file gets it during
// static initialization; a fuzz target calls it too.
void InstallScriptTransport();

}  // namespace qxtest

#endif
