// What this process notes about the network servers it talks to, for all
// its network ports:
//   - The handoff: the connection (or the failed outcome) of the last port
//     check, for the open of the same name that follows within
//     kCheckHandoffNs, and a thread that closes a connection no open took
//     in time.
//   - The leaves: when this process last closed a connection to each
//     server, and when each last turned it away after the watch of a new
//     connection.
// Servers are named by their ServerKey (port_name.h).
#ifndef QX_PORT_NET_SERVER_NOTES_H
#define QX_PORT_NET_SERVER_NOTES_H

#include <cstddef>
#include <string>

#include "qxplatform/platform.h"

namespace qxport {

// One connection's state (net_transport.cpp). The handoff owns the link it
// holds and drops it, closing its socket, when no open takes it.
struct Link;
void DropLink(Link* link);

// How long the connection (or the outcome) of a port check waits for the
// open that follows it.
const long long kCheckHandoffNs = 1000 * 1000000LL;

class ServerNotes {
public:
    // The process's notes. They and their lock are never destroyed: the
    // closing thread may still wait while the process ends.
    static ServerNotes& Process();

    // The handoff. Each function takes the lock for its own look or change
    // and gives it back before it returns; a link it returns is the
    // caller's to drop, outside the lock.

    // Takes the handoff out when it is stale (or, with key, when it is for
    // another server).
    Link* TakeStaleHandoff(const std::string* key) QX_EXCLUDES(m_lock);
    // Leaves a port check's outcome for the open that follows: the link
    // (owned by the handoff from then on) or an error; returns an older one.
    // A link is closed by the closing thread once kCheckHandoffNs have
    // passed, or, without a thread, by the next network port check or open.
    Link* PutHandoff(const std::string& key, long outcome, Link* link) QX_EXCLUDES(m_lock);
    // The outcome a port check left for key within the last kCheckHandoffNs:
    // true with *outcome (0 with *link the caller's, or an error); false when
    // none waits.
    bool TakeHandoff(const std::string& key, long* outcome, Link** link) QX_EXCLUDES(m_lock);
    // Whether a port check's connection to key waits for its open.
    bool ConnectionWaits(const std::string& key) QX_EXCLUDES(m_lock);

    // The leaves.
    void NoteLeave(const std::string& key) QX_EXCLUDES(m_lock);
    // When this process last closed a served connection to key; 0 when never.
    long long LastLeaveNs(const std::string& key) QX_EXCLUDES(m_lock);
    void NoteLateRefusal(const std::string& key) QX_EXCLUDES(m_lock);
    // Whether key's server turned this process away after the watch within
    // the last kLateRefusalNoteNs.
    bool RefusedLateRecently(const std::string& key) QX_EXCLUDES(m_lock);

private:
    struct Handoff {
        std::string key;   // empty when none waits
        long outcome = 0;  // 0: link holds the connection; else the open's error
        long long madeNs = 0;
        Link* link = nullptr;
    };
    struct Leave {
        std::string key;
        long long atNs = 0;      // when this process last closed a served connection to it
        long long lateAtNs = 0;  // when it last turned this process away after the watch
    };
    static const size_t kMaxLeaves = 16;

    ServerNotes() = default;
    // The closing thread's routine (arg: the notes).
    static unsigned CloseUntakenHandoff(void* arg);
    // Starts the closing thread unless one runs.
    void WatchHandoff() QX_EXCLUDES(m_lock);
    // Caller holds the lock. The note of key's server, made in the oldest
    // note's place when there is none; nullptr without memory.
    Leave* NoteOf(const std::string& key) QX_REQUIRES(m_lock);

    // One of the port component's leaf locks (see qxserial.cpp): taken with
    // no other of them held, held only to look up or change a note, never
    // while waiting on a socket or the thread.
    qx::CriticalSection m_lock;
    Handoff m_handoff QX_GUARDED_BY(m_lock);
    // The closing thread runs while a connection waits in the handoff,
    // closes it once kCheckHandoffNs have passed since the check, and ends;
    // an open that takes the connection wakes it, and it ends at once. At
    // most one runs.
    bool m_closerRunning QX_GUARDED_BY(m_lock) = false;
    qx::StopEvent m_wake;  // set when the handoff changes
    Leave m_leaves[kMaxLeaves] QX_GUARDED_BY(m_lock);
};

}  // namespace qxport

#endif
