#pragma once
// Reading descriptor loops out of raw sections with every length checked.
#include <cstddef>
#include <vector>

#include <syslog.h>

#include <platform/log.h>

#include "headendcommon/si_sections.h"
#include "si_bytes.h"

namespace vornal {
namespace si {

// Parses the descriptors in raw[p, end) into out.  false when a descriptor
// would pass end; the loop must fill the range exactly.
inline bool parseDescriptorLoop(const std::vector<char>& raw, size_t p, size_t end,
                                SIVectorDescriptores& out) {
    while (p < end) {
        if (p + 2 > end) return false;
        const unsigned tag = get8(raw, p);
        const unsigned len = get8(raw, p + 1);
        if (p + 2 + len > end) return false;
        auto d = Descriptor::getPtrDescriptorType(static_cast<unsigned short>(tag));
        d->tag = static_cast<unsigned char>(tag);
        d->length = static_cast<unsigned char>(len);
        d->data.assign(raw.begin() + static_cast<long>(p + 2), raw.begin() + static_cast<long>(p + 2 + len));
        d->procesarDatos();
        out.push_back(d);
        p += 2 + len;
    }
    return true;
}

// Walks the sections of a raw table, from the first section's number to its
// last_section_number, one after the other, with every section length
// checked against the input: visit(number, start, section_length, end) is
// called for each; a section that is missing, shorter than minLength or that
// passes the input, or a visit that returns false, ends the walk.  who and
// table name the caller in the log lines.
template <typename Visit>
void forEachSection(const std::vector<char>& raw, size_t minLength, const char* who, const char* table,
                    Visit visit) {
    const size_t n = raw.size();
    if (n < 8) {
        logSys(LOG_WARNING, "%s: %d bytes are no %s section", who, static_cast<int>(n), table);
        return;
    }
    const unsigned first = get8(raw, 6);
    const unsigned last = get8(raw, 7);
    if (last < first) return;
    size_t p = 0;
    for (unsigned number = first; number <= last; ++number) {
        if (p + 3 > n) {
            logSys(LOG_WARNING, "%s: section %u missing", who, number);
            return;
        }
        const size_t sl = get12(raw, p + 1);
        const size_t end = p + 3 + sl;
        if (sl < minLength || end > n) {
            logSys(LOG_WARNING, "%s: section %u of length %d passes the end of %d bytes: refused", who, number,
                   static_cast<int>(sl), static_cast<int>(n));
            return;
        }
        if (!visit(number, p, sl, end)) return;
        p = end;
    }
}

}  // namespace si
}  // namespace vornal
