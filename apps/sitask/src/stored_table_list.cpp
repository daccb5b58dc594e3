// The received-table store: section header parse, storing with repetition and version rules, EIT segments, ageing.
#include "stored_table_list.h"

#include <platform/ticks.h>

namespace vornal {
namespace sitask {

namespace {

// Reads past the end give 0, so a short section parses as zeros rather than reading out of bounds.
uint8_t byte_at(const std::string& data, size_t i) {
    return i < data.size() ? static_cast<uint8_t>(data[i]) : 0;
}

uint8_t section_number_of(const stored_si_section& section) { return byte_at(section.data, 6); }

// The layout is bits 0-15 extension, 16-23 table_id and 24-31 version. For example, extension
// 0x1234, table 0x42 and version 5 give 0x05421234.
uint32_t make_key(uint16_t table_id_extension, uint8_t table_id, uint8_t version) {
    return static_cast<uint32_t>(table_id_extension) | (static_cast<uint32_t>(table_id) << 16) |
           (static_cast<uint32_t>(version) << 24);
}

// The inverse of make_key: it splits a key word back into the table's three fields.
void set_key(stored_si_table_structure& table, uint32_t key) {
    table.table_id_extension = static_cast<uint16_t>(key & 0xFFFF);
    table.table_id = static_cast<uint8_t>((key >> 16) & 0xFF);
    table.version = static_cast<uint8_t>(key >> 24);
}

void dispose_section(stored_si_section* section) { delete section; }
void dispose_table(stored_si_table_structure* table) { delete table; }

// The section copies the raw bytes and the header's crc; the caller links it into the table's
// list.
stored_si_section* make_section(stored_si_table_structure& table, const std::string& bytes,
                                const mpeg_section_data& header) {
    auto* section = new stored_si_section;
    section->table = &table;
    section->crc = header.crc;
    section->data = bytes;
    return section;
}

// Drops what a table holds and starts collecting it again.
void restart_table(stored_si_table_structure& table, mpeg_section_data& header) {
    // SECTION_TABLE_RESET in the header tells the caller that what was held before was dropped.
    clear_sections(table);
    table.found_sections = 0;
    table.state = TABLE_COLLECTING;
    header.flags |= SECTION_TABLE_RESET;
}

// generation is a 7-bit counter that wraps from 127 to 0, and NO_GENERATION becomes 0 on the first
// pass. It advances only when tables changed or one completed since the last pass, then the
// completion flag is cleared.
void advance_generation(stored_si_table_structure_head& store, bool changed) {
    if (store.generation == NO_GENERATION) {
        store.generation = 0;
    } else if (changed || (store.flags & STORE_TABLE_COMPLETED) != 0) {
        store.generation = static_cast<uint8_t>((store.generation + 1) & 127);
    }
    store.flags = static_cast<uint8_t>(store.flags & ~STORE_TABLE_COMPLETED);
}

}  // namespace

uint32_t mpeg_section_data::key_word() const { return make_key(table_id_extension, table_id, version); }

uint32_t mpeg_section_data::aux_word() const {
    return static_cast<uint32_t>(aux_low) | (static_cast<uint32_t>(aux_high) << 16);
}

uint32_t stored_si_table_structure::key_word() const { return make_key(table_id_extension, table_id, version); }

uint32_t stored_si_table_structure::aux_word() const {
    return static_cast<uint32_t>(aux_low) | (static_cast<uint32_t>(aux_high) << 16);
}

// A table owns its sections; destroying it disposes every one of them.
stored_si_table_structure::~stored_si_table_structure() { sections.clear_and_dispose(dispose_section); }

stored_si_table_structure_head::stored_si_table_structure_head(uint8_t flags_, uint8_t table_id_, uint32_t key_mask_,
                                                               uint32_t aux_mask_)
    : key_mask(key_mask_), aux_mask(aux_mask_), table_id(table_id_), flags(flags_) {}

// A store owns its tables, and through them their sections.
stored_si_table_structure_head::~stored_si_table_structure_head() { tables.clear_and_dispose(dispose_table); }

// flags keeps only the long-form bit of byte 1, and size is the whole length cut to 16 bits. Short
// form leaves extension, version, numbers and crc at their defaults. Version is bits 1-5 of byte
// 5, so 0xCB gives (203>>1)&31 = 5, and crc is the last four bytes, big-endian.
mpeg_section_data parse_section_header(const std::string& section) {
    mpeg_section_data header;
    const size_t n = section.size();
    header.table_id = byte_at(section, 0);
    header.flags = static_cast<uint8_t>(byte_at(section, 1) & SECTION_LONG_FORM);
    header.size = static_cast<uint16_t>(n & 0xFFFF);
    if ((header.flags & SECTION_LONG_FORM) != 0) {
        header.table_id_extension = static_cast<uint16_t>(byte_at(section, 3) << 8 | byte_at(section, 4));
        header.version = static_cast<uint8_t>((byte_at(section, 5) >> 1) & 31);
        header.section_number = byte_at(section, 6);
        header.last_section_number = byte_at(section, 7);
        if (n >= 4) {
            header.crc = static_cast<uint32_t>(byte_at(section, n - 4)) << 24 |
                         static_cast<uint32_t>(byte_at(section, n - 3)) << 16 |
                         static_cast<uint32_t>(byte_at(section, n - 2)) << 8 | byte_at(section, n - 1);
        }
    }
    return header;
}

// The placeholder goes to the front, where find_table looks for the actual table. Its version 0xFF
// can never equal a parsed 5-bit version, so the first real section always differs in key and
// restarts it.
void add_actual_table(stored_si_table_structure_head& store) {
    if (!store.has_actual_table()) return;
    auto* table = new stored_si_table_structure;
    table->state = TABLE_PLACEHOLDER;
    table->table_id = store.table_id;
    table->version = 0xFF;
    table->expected_sections = 1;
    table->last_update = ticks();
    table->generation = store.generation;
    store.tables.push_front(*table);
}

// The actual table at the front is matched by table_id alone. Others match when XOR against the
// header's words, under the store's masks, is zero, meaning they are equal on the masked bits; the
// first such table wins.
stored_si_table_structure* find_table(stored_si_table_structure_head& store, const mpeg_section_data& header) {
    if (store.tables.empty()) return nullptr;
    auto it = store.tables.begin();
    if (store.has_actual_table()) {
        if (header.table_id == store.table_id) return &*it;
        ++it;
    }
    const uint32_t key = header.key_word();
    const uint32_t aux = header.aux_word();
    for (; it != store.tables.end(); ++it) {
        if (((it->aux_word() ^ aux) & store.aux_mask) == 0 && ((it->key_word() ^ key) & store.key_mask) == 0) {
            return &*it;
        }
    }
    return nullptr;
}

stored_si_table_structure* new_table(stored_si_table_structure_head& store, mpeg_section_data& header,
                                     uint8_t state) {
    // The header is flagged so the caller can tell that a table was created.
    header.flags |= SECTION_NEW_TABLE;
    auto* table = new stored_si_table_structure;
    set_key(*table, header.key_word());
    table->aux_low = header.aux_low;
    table->aux_high = header.aux_high;
    table->expected_sections = (header.flags & SECTION_LONG_FORM) != 0
                                   ? static_cast<uint8_t>(header.last_section_number + 1)
                                   : 1;
    table->state = state;
    store.tables.push_back(*table);
    return table;
}

void clear_sections(stored_si_table_structure& table) { table.sections.clear_and_dispose(dispose_section); }

// generation is reset to NO_GENERATION so the next ageing pass starts it again at 0.
void clear_tables(stored_si_table_structure_head& store) {
    store.tables.clear_and_dispose(dispose_table);
    store.generation = NO_GENERATION;
    store.flags = static_cast<uint8_t>(store.flags & ~STORE_TABLE_COMPLETED);
}

// A null table is ignored; a non-null one must belong to this store's list.
void delete_table(stored_si_table_structure_head& store, stored_si_table_structure* table) {
    if (table == nullptr) return;
    store.tables.erase_and_dispose(store.tables.iterator_to(*table), dispose_table);
}

stored_si_section* si_store_section(stored_si_table_structure_head& store, const std::string& section,
                                    mpeg_section_data& header) {
    header.table = nullptr;
    const bool long_form = (header.flags & SECTION_LONG_FORM) != 0;
    // A section whose long/short form differs from the store's is refused, and header.table stays
    // null.
    if (long_form != ((store.flags & SECTION_LONG_FORM) != 0)) return nullptr;

    stored_si_table_structure* t = find_table(store, header);
    if (t == nullptr) {
        t = new_table(store, header, TABLE_COLLECTING);
    } else if (long_form) {
        const uint8_t expected = static_cast<uint8_t>(header.last_section_number + 1);
        if (t->key_word() != header.key_word() || t->expected_sections != expected) {
            t->expected_sections = expected;
            set_key(*t, header.key_word());
            restart_table(*t, header);
        }
    } else {
        t->expected_sections = 1;
        restart_table(*t, header);
    }
    t->last_update = ticks();
    t->generation = store.generation;

    // Sections are kept in ascending section-number order; the loop finds where the new one goes.
    auto place = t->sections.begin();
    for (; place != t->sections.end(); ++place) {
        const uint8_t number = section_number_of(*place);
        if (number > header.section_number) break;
        if (number == header.section_number) {
            // Same number, size and crc means a repetition: nothing is stored, but header.table
            // names the table and last_update was refreshed.
            if (header.size == place->data.size() && header.crc == place->crc) {
                header.table = t;
                return nullptr;
            }
            // The same number with different content drops everything. The list is then empty, so
            // the end is the only place to insert.
            restart_table(*t, header);
            place = t->sections.end();
            break;
        }
    }

    stored_si_section* stored = make_section(*t, section, header);
    t->sections.insert(place, *stored);
    t->found_sections = static_cast<uint8_t>(t->found_sections + 1);
    // Repetitions are never counted, so found equal to expected means every section from 0 to last
    // is held.
    if (t->found_sections == t->expected_sections) {
        t->status = 0;
        t->state = TABLE_COMPLETE;
        store.flags |= STORE_TABLE_COMPLETED;
    }
    return stored;
}

stored_si_section* si_store_pmt_section(stored_si_table_structure_head& store, const std::string& section,
                                        mpeg_section_data& header) {
    header.table = nullptr;
    // Only long-form sections with table_id 2 are taken. The table must already exist, matched on
    // extension and aux_high, because this function never creates one.
    if ((header.flags & SECTION_LONG_FORM) == 0 || header.table_id != 0x02) return nullptr;
    stored_si_table_structure* t = nullptr;
    for (auto& table : store.tables) {
        if (table.table_id_extension == header.table_id_extension && table.aux_high == header.aux_high) {
            t = &table;
            break;
        }
    }
    if (t == nullptr) return nullptr;
    header.table = t;
    t->last_update = ticks();
    if (t->key_word() == header.key_word() && !t->sections.empty()) {
        const stored_si_section& held = t->sections.front();
        // An unchanged key with the same size and crc as the held section is a repetition, but
        // last_update and header.table are still set.
        if (header.size == held.data.size() && header.crc == held.crc) return nullptr;
    }
    stored_si_section* stored = make_section(*t, section, header);
    // The table keeps exactly one section, so the previous one is dropped before the new one is
    // added.
    clear_sections(*t);
    t->sections.push_back(*stored);
    t->found_sections = 1;
    t->expected_sections = 1;
    t->generation = store.generation;
    t->status = 0;
    t->state = TABLE_COMPLETE;
    set_key(*t, header.key_word());
    store.flags |= STORE_TABLE_COMPLETED;
    return stored;
}

// Each entry is a copy of a section's raw bytes, in section-number order.
std::vector<std::string> sections_as_vector(const stored_si_table_structure& table) {
    std::vector<std::string> out;
    out.reserve(table.sections.size());
    for (const auto& section : table.sections) out.push_back(section.data);
    return out;
}

std::list<std::string> sections_as_list(const stored_si_table_structure& table) {
    std::list<std::string> out;
    for (const auto& section : table.sections) out.push_back(section.data);
    return out;
}

// EIT sections come in segments of 8, and byte 12 of the first section seen in a segment gives
// that segment's last section number. For example, sections 8, 9 and 10 with byte 12 = 10 need
// 10+1-8 = 3, so segment 1 completes. Without 9 the count is 2, and the table is not complete.
bool check_if_eit_is_complete(stored_si_table_structure& table) {
    if (table.state == TABLE_COMPLETE || table.sections.empty()) return false;
    uint32_t found_segments = 0;
    uint32_t complete_segments = 0;
    int previous_segment = -1;
    int last_number = -1;
    int count = 0;
    int needed = 0;
    for (const auto& section : table.sections) {
        const int number = section_number_of(section);
        const int segment = number / 8;
        if (segment != previous_segment) {
            last_number = byte_at(section.data, 12);
            count = 1;
            needed = last_number + 1 - (number & 0xF8);
            found_segments |= 1U << segment;
        } else {
            ++count;
        }
        previous_segment = segment;
        if (number == last_number) {
            if (count != needed) {
                complete_segments = 0;
                break;
            }
            complete_segments |= 1U << segment;
        }
    }
    // A segment that was found but whose last section never arrived leaves its found bit without a
    // complete bit, so the table stays incomplete.
    if (found_segments != complete_segments) return false;
    table.state = TABLE_COMPLETE;
    table.status = 0;
    return true;
}

// The iterator is advanced before a possible delete, so erasing the current table does not break
// the loop. Unsigned tick subtraction stays correct across tick wrap-around.
void age_eit_tables(stored_si_table_structure_head& store, uint32_t age_limit) {
    bool removed = false;
    const uint32_t now = ticks();
    for (auto it = store.tables.begin(); it != store.tables.end();) {
        stored_si_table_structure& table = *it++;
        if (check_if_eit_is_complete(table)) store.flags |= STORE_TABLE_COMPLETED;
        if (now - table.last_update > age_limit) {
            delete_table(store, &table);
            removed = true;
        }
    }
    advance_generation(store, removed);
}

// Stale complete tables other than the actual one are deleted. Incomplete ones are deleted
// whatever their age, and an incomplete actual table returns to a placeholder. The result is true
// unless the actual table is stale or incomplete, so a store without one returns true.
bool age_tables(stored_si_table_structure_head& store, uint32_t age_limit) {
    enum class actual_result { fresh, stale, incomplete };
    actual_result result = actual_result::fresh;
    bool changed = false;
    const uint32_t now = ticks();
    for (auto it = store.tables.begin(); it != store.tables.end();) {
        stored_si_table_structure& table = *it++;
        const bool actual = store.has_actual_table() && table.table_id == store.table_id;
        if (table.complete()) {
            const bool old = now - table.last_update > age_limit;
            if (actual) {
                result = old ? actual_result::stale : actual_result::fresh;
            } else if (old) {
                delete_table(store, &table);
                changed = true;
            }
        } else if (actual) {
            clear_sections(table);
            table.found_sections = 0;
            table.expected_sections = 1;
            table.state = TABLE_PLACEHOLDER;
            result = actual_result::incomplete;
            changed = true;
        } else {
            delete_table(store, &table);
            changed = true;
        }
    }
    advance_generation(store, changed);
    return result == actual_result::fresh;
}

}  // namespace sitask
}  // namespace vornal
