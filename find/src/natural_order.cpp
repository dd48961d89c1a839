// The natural order of port names, shared by the listings of both systems.
#include <cctype>
#include <string>

#include "port_list.h"

namespace qxfind {

// Walks both names in step, comparing digit runs by value and other characters singly, until
// something differs or a name ends. Runs stay strings and are never converted, so a long one
// cannot overflow.
bool NaturalLess(const std::string& a, const std::string& b, bool ignoreCase) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            const size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            const std::string va = za == std::string::npos ? "" : na.substr(za);
            const std::string vb = zb == std::string::npos ? "" : nb.substr(zb);
            // Without leading zeros the longer run is the larger number, so "10" follows "9"; at
            // equal length, text order is numeric order.
            if (va.size() != vb.size()) return va.size() < vb.size();
            if (va != vb) return va < vb;
            i = ie;
            j = je;
            continue;
        }
        int ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ignoreCase) {
            ca = std::toupper(ca);
            cb = std::toupper(cb);
        }
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    // Whichever name has less left sorts first; "COM01" and "COM1" both end here and count as
    // equal.
    return a.size() - i < b.size() - j;
}

}  // namespace qxfind
