// The process-wide notes of the network ports: the port check's handoff and
// the leaves of each server.
#include "server_notes.h"

namespace qxport {

namespace {

const long long kNsPerMs = 1000000;
// A server that turned this process away after the watch of a new
// connection (a loaded machine, a server slow to refuse) has its new
// connections watched the full time for this long after.
const long long kLateRefusalNoteNs = 10000 * kNsPerMs;
const size_t kCloserStackBytes = 64 * 1024;

}  // namespace

ServerNotes& ServerNotes::Process() {
    static ServerNotes* notes = new ServerNotes;
    return *notes;
}

unsigned ServerNotes::CloseUntakenHandoff(void* arg) {
    ServerNotes& notes = *static_cast<ServerNotes*>(arg);
    for (;;) {
        Link* stale = nullptr;
        long long waitNs = 0;
        {
            qx::LockGuard guard(notes.m_lock);
            Handoff& h = notes.m_handoff;
            if (h.link == nullptr) {
                notes.m_closerRunning = false;
                return 0;
            }
            waitNs = h.madeNs + kCheckHandoffNs - qx::GetTimeNs();
            if (waitNs <= 0) {
                stale = h.link;
                h = Handoff();
                notes.m_closerRunning = false;
            } else {
                notes.m_wake.Reset();
            }
        }
        if (stale != nullptr) {
            DropLink(stale);
            return 0;
        }
        notes.m_wake.Wait(static_cast<unsigned>(waitNs / kNsPerMs) + 1);
    }
}

void ServerNotes::WatchHandoff() {
    {
        qx::LockGuard guard(m_lock);
        if (m_closerRunning) return;
        m_closerRunning = true;
    }
    qx::ThreadHandle t = qx::StartWorkerThread(CloseUntakenHandoff, this, kCloserStackBytes);
    if (t != nullptr) {
        qx::CloseThreadHandle(t);
        return;
    }
    // Without a thread the connection waits for the next network port check
    // or open, as the stale handoff it then is.
    qx::LockGuard guard(m_lock);
    m_closerRunning = false;
}

Link* ServerNotes::TakeStaleHandoff(const std::string* key) {
    qx::LockGuard guard(m_lock);
    Handoff& h = m_handoff;
    if (h.key.empty()) return nullptr;
    if ((key == nullptr || h.key == *key) && qx::GetTimeNs() - h.madeNs < kCheckHandoffNs) return nullptr;
    Link* link = h.link;
    h = Handoff();
    m_wake.Set();
    return link;
}

Link* ServerNotes::PutHandoff(const std::string& key, long outcome, Link* link) {
    Link* old;
    {
        qx::LockGuard guard(m_lock);
        Handoff& h = m_handoff;
        old = h.link;
        h.key = key;
        h.outcome = outcome;
        h.madeNs = qx::GetTimeNs();
        h.link = link;
        m_wake.Set();
    }
    if (link != nullptr) WatchHandoff();
    return old;
}

bool ServerNotes::TakeHandoff(const std::string& key, long* outcome, Link** link) {
    qx::LockGuard guard(m_lock);
    Handoff& h = m_handoff;
    if (h.key != key || qx::GetTimeNs() - h.madeNs >= kCheckHandoffNs) return false;
    *outcome = h.outcome;
    *link = h.link;
    h = Handoff();
    m_wake.Set();
    return true;
}

bool ServerNotes::ConnectionWaits(const std::string& key) {
    qx::LockGuard guard(m_lock);
    const Handoff& h = m_handoff;
    return h.key == key && qx::GetTimeNs() - h.madeNs < kCheckHandoffNs && h.outcome == 0;
}

ServerNotes::Leave* ServerNotes::NoteOf(const std::string& key) {
    auto newest = [](const Leave& l) { return l.atNs > l.lateAtNs ? l.atNs : l.lateAtNs; };
    size_t slot = 0;
    for (size_t i = 0; i < kMaxLeaves; ++i) {
        if (m_leaves[i].key == key) return &m_leaves[i];
        if (newest(m_leaves[i]) < newest(m_leaves[slot])) slot = i;
    }
    try {
        m_leaves[slot].key = key;
    } catch (...) {
        // Without memory nothing is noted: a busy answer is then retried for
        // the shorter time only, a new connection watched for the shorter
        // time.
        m_leaves[slot] = Leave();
        return nullptr;
    }
    m_leaves[slot].atNs = m_leaves[slot].lateAtNs = 0;
    return &m_leaves[slot];
}

void ServerNotes::NoteLeave(const std::string& key) {
    qx::LockGuard guard(m_lock);
    Leave* note = NoteOf(key);
    if (note != nullptr) note->atNs = qx::GetTimeNs();
}

long long ServerNotes::LastLeaveNs(const std::string& key) {
    qx::LockGuard guard(m_lock);
    for (size_t i = 0; i < kMaxLeaves; ++i)
        if (m_leaves[i].key == key) return m_leaves[i].atNs;
    return 0;
}

void ServerNotes::NoteLateRefusal(const std::string& key) {
    qx::LockGuard guard(m_lock);
    Leave* note = NoteOf(key);
    if (note != nullptr) note->lateAtNs = qx::GetTimeNs();
}

bool ServerNotes::RefusedLateRecently(const std::string& key) {
    qx::LockGuard guard(m_lock);
    for (size_t i = 0; i < kMaxLeaves; ++i)
        if (m_leaves[i].key == key)
            return m_leaves[i].lateAtNs != 0 && qx::GetTimeNs() - m_leaves[i].lateAtNs < kLateRefusalNoteNs;
    return false;
}

}  // namespace qxport
