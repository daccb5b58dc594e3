#pragma once
// The received-table store of an input: sections grouped into tables per kind, with versions, completeness and ageing.
#include <boost/intrusive/list.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace vornal {
namespace sitask {

struct stored_si_table_structure;

// The parsed header of one incoming section; the handler sets the aux words.
struct mpeg_section_data {
    uint16_t table_id_extension = 0;
    uint8_t table_id = 0;
    uint8_t version = 0;
    uint16_t aux_low = 0;
    uint16_t aux_high = 0;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
    uint16_t size = 0;
    uint8_t flags = 0;
    uint32_t crc = 0;
    stored_si_table_structure* table = nullptr;

    uint32_t key_word() const;
    uint32_t aux_word() const;
};

// Header flags of mpeg_section_data and store flags.
constexpr uint8_t SECTION_LONG_FORM = 0x80;      // section_syntax_indicator / store of long-form sections
constexpr uint8_t SECTION_NEW_TABLE = 0x01;      // header: the store created a table for this section
constexpr uint8_t SECTION_TABLE_RESET = 0x02;    // header: the store dropped a table's sections for it
constexpr uint8_t STORE_TABLE_COMPLETED = 0x01;  // store: a table completed since the last sweep

// Table states.
constexpr uint8_t TABLE_PLACEHOLDER = 0;
constexpr uint8_t TABLE_COLLECTING = 1;
constexpr uint8_t TABLE_COMPLETE = 2;
constexpr uint8_t TABLE_TIMED_OUT = 3;  // PMT reported missing

constexpr uint8_t NO_ACTUAL_TABLE = 0xFF;
constexpr uint8_t NO_GENERATION = 0xFF;

using stored_list_hook = boost::intrusive::list_base_hook<>;

// One section as received, owned by its table.
struct stored_si_section : stored_list_hook {
    stored_si_table_structure* table = nullptr;
    uint16_t descriptors_length = 0;
    uint16_t loop_offset = 0;
    uint16_t loop_length = 0;
    uint32_t crc = 0;
    std::string data;
};

using stored_section_list = boost::intrusive::list<stored_si_section>;

// One table; its sections in ascending section_number.
struct stored_si_table_structure : stored_list_hook {
    uint8_t state = TABLE_PLACEHOLDER;
    uint8_t generation = 0;
    uint16_t status = 0;
    uint16_t table_id_extension = 0;
    uint8_t table_id = 0;
    uint8_t version = 0;
    uint16_t aux_low = 0;
    uint16_t aux_high = 0;
    uint8_t found_sections = 0;
    uint8_t expected_sections = 1;
    stored_section_list sections;
    uint32_t last_update = 0;

    stored_si_table_structure() = default;
    stored_si_table_structure(const stored_si_table_structure&) = delete;
    stored_si_table_structure& operator=(const stored_si_table_structure&) = delete;
    ~stored_si_table_structure();

    uint32_t key_word() const;
    uint32_t aux_word() const;
    bool complete() const { return found_sections == expected_sections; }
};

using stored_table_list = boost::intrusive::list<stored_si_table_structure>;

// One store: the tables of one kind of an input.
struct stored_si_table_structure_head {
    stored_table_list tables;
    uint32_t key_mask = 0;
    uint32_t aux_mask = 0;
    uint8_t table_id = NO_ACTUAL_TABLE;
    uint8_t flags = 0;
    uint8_t generation = NO_GENERATION;

    stored_si_table_structure_head(uint8_t flags, uint8_t table_id, uint32_t key_mask, uint32_t aux_mask);
    stored_si_table_structure_head(const stored_si_table_structure_head&) = delete;
    stored_si_table_structure_head& operator=(const stored_si_table_structure_head&) = delete;
    ~stored_si_table_structure_head();

    bool has_actual_table() const { return table_id != NO_ACTUAL_TABLE; }
};

mpeg_section_data parse_section_header(const std::string& section);

void add_actual_table(stored_si_table_structure_head& store);
stored_si_table_structure* find_table(stored_si_table_structure_head& store, const mpeg_section_data& header);
stored_si_table_structure* new_table(stored_si_table_structure_head& store, mpeg_section_data& header, uint8_t state);
void clear_sections(stored_si_table_structure& table);
void clear_tables(stored_si_table_structure_head& store);
// Unlinks a table of the store and frees it with its sections.
void delete_table(stored_si_table_structure_head& store, stored_si_table_structure* table);

stored_si_section* si_store_section(stored_si_table_structure_head& store, const std::string& section,
                                    mpeg_section_data& header);
stored_si_section* si_store_pmt_section(stored_si_table_structure_head& store, const std::string& section,
                                        mpeg_section_data& header);

// A table's sections as byte strings, in section order.
std::vector<std::string> sections_as_vector(const stored_si_table_structure& table);
std::list<std::string> sections_as_list(const stored_si_table_structure& table);

bool check_if_eit_is_complete(stored_si_table_structure& table);
void age_eit_tables(stored_si_table_structure_head& store, uint32_t age_limit);
bool age_tables(stored_si_table_structure_head& store, uint32_t age_limit);

}  // namespace sitask
}  // namespace vornal
