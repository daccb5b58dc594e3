// PAT, PMT and CAT of an input: the program list, one PMT filter per PMT PID, pushes and time-outs.
#include "dvb_si_input.h"

#include "sitask_log.h"
#include <platform/ticks.h>

#include <platform/dvbpsithrift.h>
#include <platform/log.h>

#include <list>

namespace vornal {
namespace sitask {

namespace {

// Minimum sizes let the fixed offsets below be read without running past the end. A PAT or CAT of
// 12 bytes is an 8-byte header plus the CRC_32 with no entries, so size - 12 cannot underflow.
constexpr uint8_t PMT_TABLE_ID = 0x02;
constexpr uint16_t PAT_MIN_SIZE = 12;
constexpr uint16_t PMT_MIN_SIZE = 16;
constexpr uint16_t CAT_MIN_SIZE = 12;
constexpr uint32_t PAT_AGE_LIMIT = 400;
constexpr uint32_t CAT_AGE_LIMIT = 3000;

// PMT program states.
constexpr uint8_t PROGRAM_NEW = 0;
// start_pmt_filters moves PROGRAM_NEW entries here once a filter on their PID exists.
// report_pmt_timeouts moves only these entries to PROGRAM_TIMED_OUT, a state that
// start_pmt_filters does not pick up again.
constexpr uint8_t PROGRAM_AWAITING_PMT = 1;
constexpr uint8_t PROGRAM_TIMED_OUT = 3;
// Program status bits.
constexpr uint16_t PROGRAM_ENTERED = 4;
// Set on an entry the program already had when the PAT now lists that program on a different PID.
constexpr uint16_t PROGRAM_PID_MOVED = 8;

// Reads through uint8_t so that bytes above 0x7F do not sign-extend when shifted.
uint8_t byteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

void dvb_si_input::process_pat_section(uint32_t id, const std::string& section) {
    if (id != FILTER_PAT || section.size() < PAT_MIN_SIZE) return;
    mpeg_section_data header = parse_section_header(section);
    stored_si_section* stored = si_store_section(patStore_, section, header);
    if (stored == nullptr) {
        // A null result means the section was not newly stored. If back_after_timeout reports the
        // PAT as returning after a time-out, the held table goes through completion and is
        // announced again.
        if (back_after_timeout(LATCH_PAT, header)) pat_complete(*header.table);
        return;
    }
    // A new or reset PAT starts a new program generation. Entries the PAT then lists are stamped
    // with it, and release_stale_programs drops the others. The counter wraps within 7 bits, so
    // 127 becomes 0.
    if ((header.flags & (SECTION_NEW_TABLE | SECTION_TABLE_RESET)) != 0)
        pmtStore_.generation = static_cast<uint8_t>((pmtStore_.generation + 1) & 127);
    // This is the 8 header bytes plus the 4-byte CRC_32. For example, a 20-byte PAT leaves 8
    // bytes, which is two program entries.
    stored->loop_length = static_cast<uint16_t>(section.size() - 12);
    update_program_list(*stored);
    TABLE_LOG(LOG_DEBUG, "SI%u: PAT %u-%u Size %u", number_, header.section_number,
              header.last_section_number + 1u, static_cast<unsigned>(section.size()));
    if (stored->table->complete()) pat_complete(*stored->table);
}

void dvb_si_input::pat_complete(const stored_si_table_structure& table) {
    latches_[LATCH_PAT].store(0);
    TABLE_LOG(LOG_INFO, "SI%u: PAT Ver %u", number_, table.version);
    // Order matters here. Stale programs and their filters go first, then filters start for the
    // programs still marked PROGRAM_NEW, and the PAT is pushed last.
    release_stale_programs();
    if (!pmtStore_.tables.empty()) {
        start_pmt_filters();
    } else {
        TABLE_LOG(LOG_DEBUG, "SI%u: Empty PAT", number_);
    }
    send_pat();
}

void dvb_si_input::update_program_list(const stored_si_section& section) {
    const std::string& data = section.data;
    // Entries from byte 8 up to the CRC_32.
    for (size_t at = 8; at + 4 + 4 <= data.size(); at += 4) {
        // Each entry is a 16-bit program_number followed by a 13-bit PID. The loop runs while 4
        // entry bytes plus the CRC_32 still fit: a 16-byte section yields one entry at offset 8,
        // and a 12-byte section yields none.
        const uint16_t program = static_cast<uint16_t>(byteAt(data, at) << 8 | byteAt(data, at + 1));
        const uint16_t pid = static_cast<uint16_t>((byteAt(data, at + 2) & 0x1F) << 8 | byteAt(data, at + 3));
        // Program 0 gets no entry in the PMT store.
        if (program == 0) continue;
        stored_si_table_structure* found = nullptr;
        for (auto& table : pmtStore_.tables) {
            if (table.table_id_extension == program) {
                found = &table;
                break;
            }
        }
        stored_si_table_structure* entry = found;
        // The same program on the same PID keeps its entry and has its status cleared. Otherwise a
        // fresh PROGRAM_NEW entry is made for the new PID, and an entry the program had on another
        // PID is only flagged, not refreshed here.
        if (found != nullptr && found->aux_high == pid) {
            found->status = 0;
        } else {
            if (found != nullptr) found->status |= PROGRAM_PID_MOVED;
            mpeg_section_data header;
            header.table_id_extension = program;
            header.table_id = PMT_TABLE_ID;
            header.version = 0xFF;
            header.aux_high = pid;
            header.flags = SECTION_LONG_FORM;
            header.last_section_number = 0;
            entry = new_table(pmtStore_, header, PROGRAM_NEW);
            entry->status = PROGRAM_ENTERED;
        }
        // Every listed program, new or kept, is stamped with the current time and generation. That
        // generation is what keeps it alive in release_stale_programs.
        entry->last_update = ticks();
        entry->generation = pmtStore_.generation;
    }
}

void dvb_si_input::release_stale_programs() {
    for (auto it = pmtStore_.tables.begin(); it != pmtStore_.tables.end();) {
        // The iterator moves on before delete_table, so the loop never advances from a removed
        // entry.
        stored_si_table_structure& table = *it++;
        if (table.generation == pmtStore_.generation) continue;
        const uint16_t program = table.table_id_extension;
        const uint16_t pid = table.aux_high;
        TABLE_LOG(LOG_DEBUG, "SI%u: PMT_CLR %04x", number_, program);
        delete_table(pmtStore_, &table);
        // One PMT filter serves every program on its PID. The filter is removed only when the last
        // of those programs is gone.
        auto filter = pmtFilters_.find(pid);
        if (filter == pmtFilters_.end()) continue;
        filter->second.programs.erase(program);
        if (!filter->second.programs.empty()) continue;
        TABLE_LOG(LOG_DEBUG, "SI%u: Releasing filter %s", number_, filter->second.name.c_str());
        removeFilter(filter->second.handle, filter->second.id);
        pmtFilters_.erase(filter);
    }
}

void dvb_si_input::start_pmt_filters() {
    for (auto& table : pmtStore_.tables) {
        // Only entries that are not yet filtered are handled; awaiting or timed-out programs are
        // left as they are.
        if (table.state != PROGRAM_NEW) continue;
        const uint16_t program = table.table_id_extension;
        const uint16_t pid = table.aux_high;
        auto running = pmtFilters_.find(pid);
        // Several programs can share a PMT PID, so a PID that is already filtered just gains this
        // program.
        if (running != pmtFilters_.end()) {
            TABLE_LOG(LOG_DEBUG, "SI%u: PMT %04x being received by filter %s", number_, program,
                      running->second.name.c_str());
            running->second.programs.insert(program);
            table.state = PROGRAM_AWAITING_PMT;
            continue;
        }
        table_filter filter;
        // The filter id packs the PID above an 8-bit tag. PID 0x0100 gives 0x10000 +
        // PMT_FILTER_TAG; process_pmt_section recovers the PID with id >> 8 and checks the tag
        // with id & 0xFF.
        filter.id = static_cast<uint32_t>(pid) * 256 + PMT_FILTER_TAG;
        filter.pid = pid;
        filter.name = "PMT" + std::to_string(pid);
        // A one-byte value with mask 0xFF passes only sections whose table_id is exactly 0x02.
        filter.value = std::string(1, static_cast<char>(PMT_TABLE_ID));
        filter.mask = std::string(1, static_cast<char>(0xFF));
        filter.minimum_length = PMT_MIN_SIZE;
        filter.maximum_length = 1026;
        filter.check_interval = PMT_CHECK_INTERVAL;
        filter.callback = &dvb_si_input::process_pmt_section;
        filter.last_check = ticks();
        filter.programs = {program};
        // The callback captures only this. The filter object is moved into pmtFilters_ afterwards,
        // keyed by PID.
        filter.handle = addFilter(
            filter.id, pid, filter.value, filter.mask, filter.mode,
            [this](uint32_t id, const std::string& section) { process_pmt_section(id, section); },
            filter.maximum_length, filter.minimum_length);
        if (filter.handle == nullptr) continue;  // tried again at the next complete PAT
        TABLE_LOG(LOG_DEBUG, "SI%u: filter %s started for PMT %04x", number_, filter.name.c_str(), program);
        pmtFilters_.emplace(pid, std::move(filter));
        table.state = PROGRAM_AWAITING_PMT;
    }
}

void dvb_si_input::process_pmt_section(uint32_t id, const std::string& section) {
    if ((id & 0xFF) != PMT_FILTER_TAG || section.size() < PMT_MIN_SIZE) return;
    mpeg_section_data header = parse_section_header(section);
    // The PID comes from the filter id, because the section itself does not carry it.
    header.aux_high = static_cast<uint16_t>(id >> 8);
    stored_si_section* stored = si_store_pmt_section(pmtStore_, section, header);
    if (stored == nullptr) return;
    // program_info_length is the low 12 bits of bytes 10-11. For example, a value of 6 in a
    // 40-byte section puts the stream loop at 18 and makes it 18 bytes long. A value of 30 would
    // put the loop at 42, past the CRC_32, and give 0.
    stored->descriptors_length = static_cast<uint16_t>((byteAt(section, 10) & 0x0F) << 8 | byteAt(section, 11));
    stored->loop_offset = static_cast<uint16_t>(stored->descriptors_length + 12);
    // A program_info_length running into the CRC_32 leaves no loop (the converter refuses such a section).
    stored->loop_length = section.size() >= stored->loop_offset + 4u
                              ? static_cast<uint16_t>(section.size() - stored->loop_offset - 4)
                              : 0;
    TABLE_LOG(LOG_INFO, "SI%u: PMT %04x Ver %u Size %u", number_, header.table_id_extension, header.version,
              static_cast<unsigned>(section.size()));
    send_pmt(*stored);
}

void dvb_si_input::process_cat_section(uint32_t id, const std::string& section) {
    if (id != FILTER_CAT || section.size() < CAT_MIN_SIZE) return;
    mpeg_section_data header = parse_section_header(section);
    // Forcing the extension to 0 files every CAT section under one table, whatever those header
    // bytes hold.
    header.table_id_extension = 0;
    stored_si_section* stored = si_store_section(catStore_, section, header);
    if (stored == nullptr) return;
    stored->loop_length = static_cast<uint16_t>(section.size() - 12);
    TABLE_LOG(LOG_DEBUG, "SI%u: CAT %u-%u Size %u", number_, header.section_number,
              header.last_section_number + 1u, static_cast<unsigned>(section.size()));
    stored_si_table_structure& table = *stored->table;
    // The CAT is pushed only once all of its sections are in.
    if (!table.complete()) return;
    latches_[LATCH_CAT].store(0);
    TABLE_LOG(LOG_INFO, "SI%u: CAT Ver %u", number_, table.version);
    send_cat();
}

void dvb_si_input::check_pat() {
    // Only when presence_lost reports the PAT as lost is the time-out logged and pushed.
    if (!presence_lost(patStore_, PAT_AGE_LIMIT, LATCH_PAT)) return;
    TABLE_LOG(LOG_ERR, "SI%u: PAT Timed Out", number_);
    push([this] { timedoutPAT(); });
}

void dvb_si_input::check_cat(uint8_t silentSeconds) {
    // While age_tables reports the CAT as fresh, nothing else happens.
    if (age_tables(catStore_, CAT_AGE_LIMIT)) return;
    // exchange returns the latch's previous value. The time-out is therefore logged and pushed
    // only on the first failing check, and later checks go on to the inactivity test.
    if (latches_[LATCH_CAT].exchange(1) == 0) {
        TABLE_LOG(LOG_ERR, "SI%u: CAT Timed Out", number_);
        push([this] { timedoutCAT(); });
        return;
    }
    if (silentSeconds != 0 || catStore_.tables.empty()) return;  // the old CAT is kept while the input is silent
    stored_si_table_structure& table = catStore_.tables.front();
    // Only a complete CAT that has not been updated for longer than CAT_INACTIVITY_LIMIT is
    // cleared.
    if (!table.complete() || ticks() - table.last_update <= CAT_INACTIVITY_LIMIT) return;
    clear_sections(table);
    // The table stays as an empty placeholder expecting one section. The latch goes back to 0, so
    // a later failing check reports a time-out again.
    table.state = TABLE_PLACEHOLDER;
    table.found_sections = 0;
    table.expected_sections = 1;
    latches_[LATCH_CAT].store(0);
    TABLE_LOG(LOG_ERR, "SI%u: CAT Cleared due to inactivity", number_);
    push([this] { removedCAT(); });
}

void dvb_si_input::report_pmt_timeouts(uint16_t pid) {
    for (auto& table : pmtStore_.tables) {
        // Only programs still waiting on this PID are reported. Moving them to PROGRAM_TIMED_OUT
        // means each wait is reported once.
        if (table.aux_high != pid || table.state != PROGRAM_AWAITING_PMT) continue;
        const uint16_t program = table.table_id_extension;
        TABLE_LOG(LOG_ERR, "SI%u: PMT %04x Timed Out", number_, program);
        push([this, program] { timedoutPMT(static_cast<short>(program)); });
        table.state = PROGRAM_TIMED_OUT;
        table.status = 0;
    }
}

void dvb_si_input::send_pat() {
    // Only the store's first table is pushed, and nothing is sent while the store is empty.
    if (patStore_.tables.empty()) return;
    const std::list<std::string> sections = sections_as_list(patStore_.tables.front());
    push([this, &sections] { newPAT(vornal::thrift::dvb_tables::r2tPAT(sections)); });
}

void dvb_si_input::send_cat() {
    if (catStore_.tables.empty()) return;
    const std::list<std::string> sections = sections_as_list(catStore_.tables.front());
    push([this, &sections] { newCAT(vornal::thrift::dvb_tables::r2tCAT(sections)); });
}

void dvb_si_input::send_pmt(const stored_si_section& section) {
    push([this, &section] { newPMT(vornal::thrift::dvb_tables::r2tPMT(section.data)); });
}

}  // namespace sitask
}  // namespace vornal
