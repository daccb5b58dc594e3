#pragma once
// Owners of libdvbpsi handles, section lists and converted tables for the
// table operations of the multiplexer.
#include <memory>

#include "platform/libdvbpsi.h"

namespace vornal {

struct HandleDeleter {
    void operator()(dvbpsi_t* h) const { dvbpsi_delete(h); }
};
struct SectionsDeleter {
    void operator()(dvbpsi_psi_section_t* s) const { dvbpsi_DeletePSISections(s); }
};
using DvbpsiHandle = std::unique_ptr<dvbpsi_t, HandleDeleter>;
using Sections = std::unique_ptr<dvbpsi_psi_section_t, SectionsDeleter>;

// A handle with no message callback and no messages.
inline DvbpsiHandle newHandle() { return DvbpsiHandle(dvbpsi_new(nullptr, DVBPSI_MSG_NONE)); }

template <typename T, void (*Delete)(T*)>
struct TableDeleter {
    void operator()(T* t) const { Delete(t); }
};
template <typename T, void (*Delete)(T*)>
using ConvertedTable = std::unique_ptr<T, TableDeleter<T, Delete>>;

// Versions above 31 go out as 0.
template <typename T>
uint8_t clampVersion(T* table) {
    if (table->i_version > 31) table->i_version = 0;
    return table->i_version;
}

}  // namespace vornal
