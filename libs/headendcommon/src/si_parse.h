#pragma once
// Reading descriptor loops out of raw sections with every length checked.
#include <cstddef>
#include <vector>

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

}  // namespace si
}  // namespace vornal
