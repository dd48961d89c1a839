// The exported functions of the live watch (QxSerialFindWatch.h): their
// arguments checked, the work done by qxfind::Watch, no exception let out.
#include <new>

#include "QxSerialFindWatch.h"
#include "watch.h"

// Wraps one qxfind::Watch in a heap-allocated handle for C callers. A start hands the handle out
// only once the watch runs; a stop ends the watch and frees the handle, which must not be used
// again.
struct QX_FIND_WATCH {
    qxfind::Watch watch;
};

namespace {

constexpr uint32_t kKnownFlags = QX_FIND_WATCH_IDENTIFY | QX_FIND_WATCH_NETWORK;

}  // namespace

extern "C" {

QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_StartWatch(const char* pszDevDir, const char* pszSysDir,
                                                             uint32_t nFlags, QX_FIND_WATCH_CALLBACK pfnCallback,
                                                             void* pUser, QX_FIND_WATCH** ppWatch) {
    if (ppWatch == nullptr) return QX_SERIAL_E_INVALID_PARAM;
    *ppWatch = nullptr;
    // A flag bit outside the known two is refused, not ignored.
    if (pfnCallback == nullptr || (nFlags & ~kKnownFlags) != 0) return QX_SERIAL_E_INVALID_PARAM;
    QX_FIND_WATCH* watch = new (std::nothrow) QX_FIND_WATCH;
    if (watch == nullptr) return QX_SERIAL_E_NO_RESOURCE;
    QX_SERIAL_STATUS rc = QX_SERIAL_E_NO_RESOURCE;
    try {
        qxfind::WatchOptions options;
        // Null and "" differ: null leaves the system's folder in use, while "" counts as a folder
        // given.
        options.hasDevDir = pszDevDir != nullptr;
        options.hasSysDir = pszSysDir != nullptr;
        if (options.hasDevDir) options.devDir = pszDevDir;
        if (options.hasSysDir) options.sysDir = pszSysDir;
        options.identify = (nFlags & QX_FIND_WATCH_IDENTIFY) != 0;
        options.network = (nFlags & QX_FIND_WATCH_NETWORK) != 0;
        // The dispatcher may report its first listing before this returns, so a callback can run
        // while *ppWatch is still null.
        rc = watch->watch.Start(options,
                                [pfnCallback, pUser](const QX_FIND_WATCH_EVENT& event) { pfnCallback(&event, pUser); });
    } catch (const std::bad_alloc&) {
        rc = QX_SERIAL_E_NO_RESOURCE;
    }
    if (rc != QX_SERIAL_OK) {
        delete watch;
        return rc;
    }
    *ppWatch = watch;
    return QX_SERIAL_OK;
}

QX_FIND_API void QX_FIND_CALL QX_FIND_StopWatch(QX_FIND_WATCH* pWatch) {
    if (pWatch == nullptr) return;
    // Called from the watch's own callback, this returns at once, and the handle is then freed on
    // the dispatcher's thread.
    pWatch->watch.Stop();
    delete pWatch;
}

}  // extern "C"
