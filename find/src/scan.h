// The scan for cameras: one worker thread per port asks the port at each
// rate with the quick look (quick_look.h) and identifies a camera with
// QxSerialCtrl's probe only at a rate where an answer came; the calling
// thread delivers the workers' events to the caller's callback.
#ifndef QX_FIND_SCAN_H
#define QX_FIND_SCAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "QxSerialFind.h"

namespace qxfind {

// QX_FIND_Scan after its arguments were checked: ports and rates not empty.
QX_SERIAL_STATUS RunScan(const std::vector<std::string>& ports, const std::vector<int32_t>& rates,
                         QX_FIND_SCAN_CALLBACK callback, void* user);

}  // namespace qxfind

#endif
