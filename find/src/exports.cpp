// The exported functions of QxSerialFind. Each checks its arguments, does
// its work through the room's C++ parts and lets no exception out: an
// allocation that fails is QX_SERIAL_E_NO_RESOURCE.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "QxSerialFind.h"
#include "port_list.h"
#include "port_names.h"
#include "qxport_transport.h"
#include "scan.h"
#include "sim_port.h"

namespace {

// Both limits are inclusive: QX_FIND_Scan() accepts 4096 ports and refuses 4097, before it copies
// or opens anything.
constexpr uint32_t kMaxScanPorts = 4096;
constexpr uint32_t kMaxScanRates = 64;
// Stands in when the caller of QX_FIND_Scan() passes a NULL rate array; handed to the scan in this
// order.
const int32_t kDefaultRates[] = {115200, 57600, 38400, 19200, 9600};

// One status code with its texts. The name is a string literal made by the row macro, so the
// pointer handed out needs no freeing.
struct StatusRow {
    QX_SERIAL_STATUS code;
    const char* name;
    const char* meaning;
};
// QxSerialCtrl's status table, made from the header's one list.
#define QX_FIND_STATUS_ROW_(name, value, meaning) {value, #name, meaning},
const StatusRow kStatusRows[] = {QX_SERIAL_STATUS_TABLE(QX_FIND_STATUS_ROW_)};
#undef QX_FIND_STATUS_ROW_
// Derived from the array, so a row added to the header's list is counted without a change here.
constexpr uint32_t kStatusRowCount = sizeof kStatusRows / sizeof kStatusRows[0];

// Searches the rows in order; a code that is not in the table gives nullptr, which the name and
// meaning getters pass on to their callers.
const StatusRow* FindStatusRow(QX_SERIAL_STATUS code) {
    for (const StatusRow& row : kStatusRows)
        if (row.code == code) return &row;
    return nullptr;
}

// The one bounds check behind the getters of a single port: a NULL list or an index past the end
// gives nullptr. With 3 ports, index 2 is the last that works. The pointer leads into the list
// itself, so it must not outlive it.
const qxfind::PortRecord* PortAt(const QX_FIND_PORT_LIST* list, uint32_t index) {
    if (list == nullptr || index >= list->ports.size()) return nullptr;
    return &list->ports[index];
}

}  // namespace

extern "C" {

// The major number sits in the top byte, the minor in the next and the patch in the low 16 bits:
// 1.2.3 would be 0x01020003. Packed versions therefore compare as plain integers, as long as the
// minor stays below 256 and the patch below 65536.
QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_GetVersion(void) {
    return (QX_FIND_VERSION_MAJOR << 24) | (QX_FIND_VERSION_MINOR << 16) | QX_FIND_VERSION_PATCH;
}

// A caller walks the table by counting nIndex up from 0 until QX_SERIAL_E_INVALID_PARAM comes
// back. Each output may be NULL when it is not wanted.
QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_GetStatusEntry(uint32_t nIndex, QX_SERIAL_STATUS* pnCode,
                                                                 const char** ppszName, const char** ppszMeaning) {
    if (nIndex >= kStatusRowCount) return QX_SERIAL_E_INVALID_PARAM;
    const StatusRow& row = kStatusRows[nIndex];
    if (pnCode != nullptr) *pnCode = row.code;
    if (ppszName != nullptr) *ppszName = row.name;
    if (ppszMeaning != nullptr) *ppszMeaning = row.meaning;
    return QX_SERIAL_OK;
}

QX_FIND_API const char* QX_FIND_CALL QX_FIND_StatusName(QX_SERIAL_STATUS nStatus) {
    const StatusRow* row = FindStatusRow(nStatus);
    return row != nullptr ? row->name : nullptr;
}

QX_FIND_API const char* QX_FIND_CALL QX_FIND_StatusMeaning(QX_SERIAL_STATUS nStatus) {
    const StatusRow* row = FindStatusRow(nStatus);
    return row != nullptr ? row->meaning : nullptr;
}

// The caller's pointer is cleared first and set only once the listing is complete, so after a
// failure it holds NULL and never a half-filled list. On success the caller owns the list and ends
// it with QX_FIND_FreePortList().
QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_ListPorts(const char* pszDevDir, const char* pszSysDir,
                                                            QX_FIND_PORT_LIST** ppList) {
    if (ppList == nullptr) return QX_SERIAL_E_INVALID_PARAM;
    *ppList = nullptr;
    // This allocation stands outside the try block, so it has to report failure by nullptr instead
    // of throwing.
    QX_FIND_PORT_LIST* list = new (std::nothrow) QX_FIND_PORT_LIST;
    if (list == nullptr) return QX_SERIAL_E_NO_RESOURCE;
    try {
        list->ports = qxfind::ListSystemPorts(pszDevDir, pszSysDir);
    } catch (const std::bad_alloc&) {
        // The list is held by a plain pointer, so nothing else would free it on this path.
        delete list;
        return QX_SERIAL_E_NO_RESOURCE;
    }
    *ppList = list;
    return QX_SERIAL_OK;
}

// NULL is accepted, as delete does nothing with it. Texts and aliases obtained from the list point
// into it and end with it.
QX_FIND_API void QX_FIND_CALL QX_FIND_FreePortList(QX_FIND_PORT_LIST* pList) { delete pList; }

QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_GetPortCount(const QX_FIND_PORT_LIST* pList) {
    return pList == nullptr ? 0 : static_cast<uint32_t>(pList->ports.size());
}

// The text belongs to the list and lives as long as it does. An empty field gives "", while
// nullptr means that the list, index or field was not valid.
QX_FIND_API const char* QX_FIND_CALL QX_FIND_GetPortText(const QX_FIND_PORT_LIST* pList, uint32_t nIndex,
                                                         uint32_t nField) {
    const qxfind::PortRecord* port = PortAt(pList, nIndex);
    if (port == nullptr || nField >= qxfind::kFieldCount) return nullptr;
    return port->texts[nField].c_str();
}

QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_IsUsbPort(const QX_FIND_PORT_LIST* pList, uint32_t nIndex) {
    const qxfind::PortRecord* port = PortAt(pList, nIndex);
    return port != nullptr && port->usb ? 1u : 0u;
}

QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_GetPortState(const QX_FIND_PORT_LIST* pList, uint32_t nIndex) {
    const qxfind::PortRecord* port = PortAt(pList, nIndex);
    // A port that is not there reads as denied, so a caller looking for usable ports passes it
    // over.
    return port != nullptr ? port->state : static_cast<uint32_t>(QX_FIND_STATE_DENIED);
}

// 0 is also the answer for an index out of range, so it does not prove that the port exists.
QX_FIND_API int32_t QX_FIND_CALL QX_FIND_GetPortError(const QX_FIND_PORT_LIST* pList, uint32_t nIndex) {
    const qxfind::PortRecord* port = PortAt(pList, nIndex);
    return port != nullptr ? port->error : 0;
}

// An unknown kind counts as no aliases, which matches QX_FIND_GetPortAlias() giving nullptr for
// it.
QX_FIND_API uint32_t QX_FIND_CALL QX_FIND_GetPortAliasCount(const QX_FIND_PORT_LIST* pList, uint32_t nIndex,
                                                            uint32_t nKind) {
    const qxfind::PortRecord* port = PortAt(pList, nIndex);
    if (port == nullptr) return 0;
    if (nKind == QX_FIND_ALIAS_BY_ID) return static_cast<uint32_t>(port->byId.size());
    if (nKind == QX_FIND_ALIAS_BY_PATH) return static_cast<uint32_t>(port->byPath.size());
    return 0;
}

QX_FIND_API const char* QX_FIND_CALL QX_FIND_GetPortAlias(const QX_FIND_PORT_LIST* pList, uint32_t nIndex,
                                                          uint32_t nKind, uint32_t nAlias) {
    const qxfind::PortRecord* port = PortAt(pList, nIndex);
    if (port == nullptr) return nullptr;
    const std::vector<std::string>* names = nKind == QX_FIND_ALIAS_BY_ID     ? &port->byId
                                            : nKind == QX_FIND_ALIAS_BY_PATH ? &port->byPath
                                                                             : nullptr;
    if (names == nullptr || nAlias >= names->size()) return nullptr;
    return (*names)[nAlias].c_str();
}

// QX_SERIAL_OK means that the check was carried out, not that the port can be used: that verdict
// is in *pnKind. The results are gathered in locals and written at the end, so the outputs stay
// untouched on failure. pnError may be NULL.
QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_CheckPort(const char* pszPort, uint32_t* pnKind, int32_t* pnError) {
    if (pszPort == nullptr || pszPort[0] == '\0' || pnKind == nullptr) return QX_SERIAL_E_INVALID_PARAM;
    uint32_t kind = QX_FIND_KIND_USABLE;
    int32_t error = 0;
    try {
        const qxfind::NameFamily family = qxfind::FamilyOf(pszPort);
        if (family == qxfind::NameFamily::kOs) {
            qxfind::CheckLocalPort(pszPort, &kind, &error);
        } else if (family == qxfind::NameFamily::kSim) {
            // A virtual camera: QxSerialCtrl's, asked of it.
            const QX_SERIAL_STATUS status = qxfind::CheckSimPort(pszPort, &kind, &error);
            if (status != QX_SERIAL_OK) return status;
        } else {
            // A network port: a connection of this library's own tells
            // whether it can be had; it is closed again at once.
            const std::unique_ptr<qxport::Transport> line = qxfind::CreateOwnTransport(family);
            // The unique_ptr frees the transport on every way out, an exception from Open()
            // included.
            if (line == nullptr) return QX_SERIAL_E_NO_RESOURCE;
            const long rc = line->Open(pszPort);
            // Only a line that did open is closed. An rc of 0 gives a usable port with error 0;
            // any other value is kept as the error and also decides the kind.
            if (rc == 0) line->Close();
            error = static_cast<int32_t>(rc);
            kind = rc == 0 ? static_cast<uint32_t>(QX_FIND_KIND_USABLE) : qxfind::KindOfOpenError(rc);
        }
    } catch (const std::bad_alloc&) {
        return QX_SERIAL_E_NO_RESOURCE;
    }
    *pnKind = kind;
    if (pnError != nullptr) *pnError = error;
    return QX_SERIAL_OK;
}

// Arguments are all checked before any port is listed. A NULL port array with a count of 0 asks
// for this machine's ports, whereas a non-NULL array with a count of 0 is an empty selection and
// ends in QX_SERIAL_OK without a scan.
QX_FIND_API QX_SERIAL_STATUS QX_FIND_CALL QX_FIND_Scan(const char* const* ppszPorts, uint32_t nPortCount,
                                                       const int32_t* pnRates, uint32_t nRateCount,
                                                       QX_FIND_SCAN_CALLBACK pfnCallback, void* pUser) {
    if ((ppszPorts == nullptr && nPortCount != 0) || nPortCount > kMaxScanPorts) return QX_SERIAL_E_INVALID_PARAM;
    if ((pnRates == nullptr && nRateCount != 0) || nRateCount > kMaxScanRates) return QX_SERIAL_E_INVALID_PARAM;
    // The names become std::string objects below, which cannot be built from a null pointer.
    for (uint32_t i = 0; i < nPortCount; ++i)
        if (ppszPorts[i] == nullptr || ppszPorts[i][0] == '\0') return QX_SERIAL_E_INVALID_PARAM;
    for (uint32_t i = 0; i < nRateCount; ++i)
        if (pnRates[i] <= 0) return QX_SERIAL_E_INVALID_PARAM;
    try {
        std::vector<std::string> ports;
        if (ppszPorts == nullptr) {
            // Ports in any other state are left out here; ports that the caller names are taken
            // whatever their state.
            for (const qxfind::PortRecord& p : qxfind::ListSystemPorts(nullptr, nullptr))
                if (p.state == QX_FIND_STATE_USABLE) ports.push_back(p.Text(QX_FIND_PORT_PATH));
        } else {
            ports.assign(ppszPorts, ppszPorts + nPortCount);
        }
        std::vector<int32_t> rates;
        if (pnRates == nullptr)
            rates.assign(std::begin(kDefaultRates), std::end(kDefaultRates));
        else
            rates.assign(pnRates, pnRates + nRateCount);
        // Finding nothing to scan is a success, and the callback is not called.
        if (ports.empty()) return QX_SERIAL_OK;
        return qxfind::RunScan(ports, rates, pfnCallback, pUser);
    } catch (const std::bad_alloc&) {
        return QX_SERIAL_E_NO_RESOURCE;
    }
}

}  // extern "C"
