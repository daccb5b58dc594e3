// ATSC master guide table (A/65 6.2): MGT to libdvbpsi's table.
#include <cstdlib>

#include "section_io.h"

namespace vornal {
namespace thrift {
namespace dvb_tables {

using namespace detail;

// Header fields are checked against their widths before creation; tableIdExt is set afterwards
// because dvbpsi_atsc_NewMGT takes no such argument.
dvbpsi_atsc_mgt_s* t2dMGT(const MGT& table) {
    if (!fits(table.tableId, 8) || !fits(table.extension, 16) || !fits(table.version, 8) ||
        !fits(table.tableIdExt, 16) || !fits(table.protocol, 8))
        return nullptr;
    dvbpsi_atsc_mgt_t* mgt =
        dvbpsi_atsc_NewMGT(static_cast<uint8_t>(table.tableId), static_cast<uint16_t>(table.extension),
                           static_cast<uint8_t>(table.version), static_cast<uint8_t>(table.protocol), table.currentNext);
    if (mgt == nullptr) return nullptr;
    mgt->i_table_id_ext = static_cast<uint16_t>(table.tableIdExt);
    bool ok = makeDescriptors(table.descriptors, &mgt->p_first_descriptor);
    // A pointer to the last next-link appends entries in input order without walking the list.
    dvbpsi_atsc_mgt_table_t** tail = &mgt->p_first_table;
    for (auto t = table.mgttbls.begin(); ok && t != table.mgttbls.end(); ++t) {
        // Each entry is checked first: a 13-bit PID and a 5-bit version, among others.
        ok = fits(t->table_type, 16) && fits(t->table_type_pid, 13) && fits(t->table_type_version, 5) &&
             fits(t->number_bytes, 32);
        if (!ok) break;
        // calloc zeroes p_next and p_first_descriptor, so the list stays terminated if a later
        // step fails.
        auto* entry = static_cast<dvbpsi_atsc_mgt_table_t*>(calloc(1, sizeof(dvbpsi_atsc_mgt_table_t)));
        if (entry == nullptr) {
            ok = false;
            break;
        }
        entry->i_table_type = static_cast<uint16_t>(t->table_type);
        entry->i_table_type_pid = static_cast<uint16_t>(t->table_type_pid);
        entry->i_table_type_version = static_cast<uint8_t>(t->table_type_version);
        entry->i_number_bytes = static_cast<uint32_t>(t->number_bytes);
        *tail = entry;  // linked first, so the table's delete frees it whatever follows
        tail = &entry->p_next;
        ok = makeDescriptors(t->descriptors, &entry->p_first_descriptor);
    }
    // Deleting the table also frees the top descriptors and every entry already linked.
    if (!ok) {
        dvbpsi_atsc_DeleteMGT(mgt);
        return nullptr;
    }
    return mgt;
}

}  // namespace dvb_tables
}  // namespace thrift
}  // namespace vornal
