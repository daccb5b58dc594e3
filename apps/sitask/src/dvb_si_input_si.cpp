// NIT, SDT, BAT, EIT present/following and time tables of an input: storing, pushes, checks and the mux time.
#include "dvb_si_input.h"

#include "sitask_log.h"
#include <platform/ticks.h>

#include <headendcommon/dvbutils.h>
#include <platform/dvbpsithrift.h>
#include <platform/log.h>

#include <atomic>
#include <ctime>

namespace vornal {
namespace sitask {

namespace {

// Minimum sizes cover the fixed bytes read below. For example, an EIT of 18 bytes is 14 header
// bytes plus the CRC_32, so size - 18 cannot underflow.
constexpr uint16_t TIME_MIN_SIZE = 8;
constexpr uint16_t NIT_MIN_SIZE = 16;
constexpr uint16_t SDT_MIN_SIZE = 15;
constexpr uint16_t BAT_MIN_SIZE = 16;
constexpr uint16_t EIT_MIN_SIZE = 18;
constexpr uint32_t TOT_AGE_LIMIT = 6000;
constexpr uint32_t NIT_AGE_LIMIT = 2500;
constexpr uint32_t SDT_AGE_LIMIT = 1500;

constexpr uint8_t TDT_TABLE_ID = 0x70;
constexpr uint8_t TOT_TABLE_ID = 0x73;
constexpr uint8_t NIT_ACTUAL = 0x40;
constexpr uint8_t NIT_OTHER = 0x41;
constexpr uint8_t SDT_ACTUAL = 0x42;
constexpr uint8_t SDT_OTHER = 0x46;

// process_time_section ignores broadcast times that are not later than this value. It is one value
// shared by every input.
std::atomic<int64_t> g_startEpoch{0};

uint8_t byteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }
uint16_t word(const std::string& s, size_t i) { return static_cast<uint16_t>(byteAt(s, i) << 8 | byteAt(s, i + 1)); }

// The first loop's length, where the second loop starts and how long it runs (NIT and BAT sections).
void noteTwoLoops(stored_si_section& stored, const std::string& section) {
    // The 12-bit descriptors length sits at bytes 8-9, and the second loop starts after those
    // descriptors and its own 2-byte length field. For example, 20 descriptor bytes in a 100-byte
    // section put the loop at 32 and make it 64 bytes long; a length that runs into the CRC_32
    // gives 0.
    stored.descriptors_length = word(section, 8) & 0x0FFF;
    stored.loop_offset = static_cast<uint16_t>(stored.descriptors_length + 12);
    stored.loop_length = section.size() >= stored.loop_offset + 4u
                             ? static_cast<uint16_t>(section.size() - 4 - stored.loop_offset)
                             : 0;
}

unsigned sectionCount(const mpeg_section_data& header) { return header.last_section_number + 1u; }
unsigned sizeOf(const std::string& section) { return static_cast<unsigned>(section.size()); }

}  // namespace

void dvb_si_input::set_start_epoch(int64_t seconds) { g_startEpoch.store(seconds); }

void dvb_si_input::process_time_section(uint32_t id, const std::string& section) {
    if (id != FILTER_TIME || section.size() < TIME_MIN_SIZE) return;
    mpeg_section_data header = parse_section_header(section);
    // Only the TDT and the TOT carry a UTC_time.
    if (header.table_id == TDT_TABLE_ID || header.table_id == TOT_TABLE_ID) {
        unsigned long long utc = 0;
        // UTC_time is the 5 bytes at offsets 3 to 7. They are gathered big-endian into one value
        // for mjd_utc_to_gmt_time.
        for (size_t i = 3; i < 8; ++i) utc = utc << 8 | byteAt(section, i);
        struct tm broken = {};
        vornal::mjd_utc_to_gmt_time(utc, broken);
        const int64_t seconds = static_cast<int64_t>(timegm(&broken));  // the broadcast time is UTC
        // A time at or before the start epoch is dropped, so the mux time stays unset or keeps its
        // last value.
        if (seconds > g_startEpoch.load()) set_mux_time(seconds);
    }
    // A TDT only sets the time; only TOT sections are stored, and only they clear the TOT latch.
    if (header.table_id != TOT_TABLE_ID) return;
    stored_si_section* stored = si_store_section(totStore_, section, header);
    if (stored == nullptr) return;
    latches_[LATCH_TOT].store(0);
    // This is the bytes after the 10 fixed TOT bytes, less the CRC_32. A 30-byte TOT gives 16, and
    // a section under 14 bytes gives 0.
    stored->descriptors_length = static_cast<uint16_t>(section.size() >= 14 ? section.size() - 14 : 0);
}

void dvb_si_input::set_mux_time(int64_t seconds) {
    // Only the first time after being unset does this raise NIM_TIME_AVAILABLE and log. Later
    // calls just refresh the value and the moment it was taken, which getMuxTime and
    // check_mux_time measure from.
    if (muxTime_ == 0) {
        if (is_mapped()) set_bits(NIM_TIME_AVAILABLE);
        TABLE_LOG(LOG_NOTICE, "SI%u: Mux time set to %ld", number_, static_cast<long>(seconds));
    }
    muxTime_ = seconds;
    muxTimeSetAt_ = steady_ns();
}

void dvb_si_input::process_nit_section(uint32_t id, const std::string& section) {
    if (id != FILTER_NIT || section.size() < NIT_MIN_SIZE) return;
    mpeg_section_data header = parse_section_header(section);
    stored_si_section* stored = si_store_section(nitStore_, section, header);
    if (stored == nullptr) {
        // Like the PAT, a NIT actual that is not newly stored is pushed again when
        // back_after_timeout reports it as returning after a time-out.
        if (header.table_id == NIT_ACTUAL && back_after_timeout(LATCH_NIT, header)) {
            TABLE_LOG(LOG_INFO, "SI%u: NIT Ver %u", number_, header.table->version);
            latches_[LATCH_NIT].store(0);
            send_nit_actual(*header.table);
        }
        return;
    }
    noteTwoLoops(*stored, section);
    const stored_si_table_structure& table = *stored->table;
    if (header.table_id == NIT_ACTUAL) {
        TABLE_LOG(LOG_DEBUG, "SI%u: NITact %u-%u Size %u", number_, header.section_number, sectionCount(header),
                  sizeOf(section));
        if (!table.complete()) return;
        TABLE_LOG(LOG_INFO, "SI%u: NIT Ver %u", number_, table.version);
        latches_[LATCH_NIT].store(0);
        send_nit_actual(table);
    } else if (header.table_id == NIT_OTHER) {
        TABLE_LOG(LOG_DEBUG, "SI%u: NITo %04x %u-%u Size %u", number_, header.table_id_extension,
                  header.section_number, sectionCount(header), sizeOf(section));
        if (table.complete())
            TABLE_LOG(LOG_DEBUG, "SI%u: NITo %04x Ver %u", number_, header.table_id_extension, table.version);
    }
}

void dvb_si_input::process_sdt_section(uint32_t id, const std::string& section) {
    if (id != FILTER_SDT || section.size() < SDT_MIN_SIZE) return;
    mpeg_section_data header = parse_section_header(section);
    // original_network_id at bytes 8-9 becomes aux_high, the third key that getbSDT and gettSDT
    // match on.
    header.aux_high = word(section, 8);
    stored_si_section* stored = si_store_section(sdtStore_, section, header);
    if (stored == nullptr) {
        if (header.table_id == SDT_ACTUAL && back_after_timeout(LATCH_SDT, header)) {
            latches_[LATCH_SDT].store(0);
            TABLE_LOG(LOG_INFO, "SI%u: SDT Ver %u", number_, header.table->version);
            send_sdt_actual(*header.table);
        }
        return;
    }
    stored_si_table_structure& table = *stored->table;
    // The table takes this section's original_network_id only while aux_word() is 0.
    if (table.aux_word() == 0) table.aux_high = header.aux_high;
    // This is the 11 fixed bytes before the service loop plus the CRC_32; SDT_MIN_SIZE keeps it
    // from underflowing.
    stored->descriptors_length = static_cast<uint16_t>(section.size() - 15);
    if (header.table_id == SDT_ACTUAL) {
        TABLE_LOG(LOG_DEBUG, "SI%u: SDTact %u-%u Size %u", number_, header.section_number, sectionCount(header),
                  sizeOf(section));
        if (!table.complete()) return;
        latches_[LATCH_SDT].store(0);
        TABLE_LOG(LOG_INFO, "SI%u: SDT Ver %u", number_, table.version);
        send_sdt_actual(table);
    } else if (header.table_id == SDT_OTHER) {
        TABLE_LOG(LOG_DEBUG, "SI%u: SDTo %04x %u-%u Size %u", number_, header.table_id_extension,
                  header.section_number, sectionCount(header), sizeOf(section));
        if (table.complete())
            TABLE_LOG(LOG_DEBUG, "SI%u: SDTo %04x Ver %u", number_, header.table_id_extension, table.version);
    }
}

void dvb_si_input::process_bat_section(uint32_t id, const std::string& section) {
    if (id != FILTER_BAT || section.size() < BAT_MIN_SIZE) return;
    mpeg_section_data header = parse_section_header(section);
    stored_si_section* stored = si_store_section(batStore_, section, header);
    // BATs are stored and logged only. Queries read them, but nothing is pushed.
    if (stored == nullptr) return;
    noteTwoLoops(*stored, section);
    TABLE_LOG(LOG_DEBUG, "SI%u: BAT %04x %u-%u size %u", number_, header.table_id_extension, header.section_number,
              sectionCount(header), sizeOf(section));
    if (stored->table->complete())
        TABLE_LOG(LOG_DEBUG, "SI%u: BAT %04x Ver %u", number_, header.table_id_extension, stored->table->version);
}

void dvb_si_input::process_eit_section(uint32_t id, const std::string& section) {
    if (id != FILTER_EITPF || section.size() < EIT_MIN_SIZE) return;
    mpeg_section_data header = parse_section_header(section);
    // Bytes 10-11 go to aux_low and bytes 8-9 to aux_high, alongside the extension parsed from the
    // header.
    header.aux_low = word(section, 10);
    header.aux_high = word(section, 8);
    stored_si_section* stored = si_store_section(eitStore_, section, header);
    if (stored == nullptr) return;
    // This is the 14 fixed bytes before the event loop plus the CRC_32; EIT_MIN_SIZE keeps it from
    // underflowing.
    stored->descriptors_length = static_cast<uint16_t>(section.size() - 18);
    TABLE_LOG(LOG_DEBUG, "SI%u: EITpf %u-%u Size %u", number_, header.section_number, sectionCount(header),
              sizeOf(section));
    const stored_si_table_structure& table = *stored->table;
    if (!table.complete()) return;
    TABLE_LOG(LOG_DEBUG, "SI%u: EITpf %04x Ver %u", number_, header.table_id_extension, table.version);
    send_eit_pf(table);
}

void dvb_si_input::check_time() {
    // A TOT time-out is only logged; nothing is pushed.
    if (presence_lost(totStore_, TOT_AGE_LIMIT, LATCH_TOT)) TABLE_LOG(LOG_ERR, "SI%u: TOT Timed Out", number_);
}

void dvb_si_input::check_nit() {
    if (!presence_lost(nitStore_, NIT_AGE_LIMIT, LATCH_NIT)) return;
    TABLE_LOG(LOG_ERR, "SI%u: NIT Timed Out", number_);
    push([this] { timedoutNITactual(); });
}

void dvb_si_input::check_sdt() {
    if (!presence_lost(sdtStore_, SDT_AGE_LIMIT, LATCH_SDT)) return;
    TABLE_LOG(LOG_ERR, "SI%u: SDT Timed Out", number_);
    push([this] { timedoutSDTactual(); });
}

void dvb_si_input::check_mux_time() {
    if (muxTime_ == 0) return;
    // If the time has not been refreshed for longer than MUX_TIME_VALIDITY_NS, it is dropped and
    // the flag cleared. Otherwise a mapped input has the flag set again on every check.
    if (steady_ns() - muxTimeSetAt_ > MUX_TIME_VALIDITY_NS) {
        muxTime_ = 0;
        if (is_mapped()) clear_bits(NIM_TIME_AVAILABLE);
        TABLE_LOG(LOG_ERR, "SI%u: Mux time invalidated", number_);
    } else if (is_mapped()) {
        set_bits(NIM_TIME_AVAILABLE);
    }
}

void dvb_si_input::send_nit_actual(const stored_si_table_structure& table) {
    const std::list<std::string> sections = sections_as_list(table);
    push([this, &sections] { newNITactual(vornal::thrift::dvb_tables::r2tNIT(sections)); });
}

void dvb_si_input::send_sdt_actual(const stored_si_table_structure& table) {
    const std::list<std::string> sections = sections_as_list(table);
    push([this, &sections] { newSDTactual(vornal::thrift::dvb_tables::r2tSDT(sections)); });
}

void dvb_si_input::send_eit_pf(const stored_si_table_structure& table) {
    const std::list<std::string> sections = sections_as_list(table);
    push([this, &sections] { newEITpf(vornal::thrift::dvb_tables::r2tEIT(sections)); });
}

}  // namespace sitask
}  // namespace vornal
