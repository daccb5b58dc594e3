/*
 * Implements the blocks shared by the programs that serve one RF or IP input, named by type and
 * index: tuner, requesters, remultiplexer, status tools and PSI/SI task. Each payload holds two
 * configuration slots guarded by a config mutex, a version byte with its acknowledgement, and a
 * tuning status guarded by its own mutex. It also holds a 32-bit status flag word, a scan request
 * word with its parameter word, PID rates, counters and alarm bitmaps. A writer publishes a
 * configuration by bumping the version; the tuner takes it up, acknowledges it and sets status
 * flags, and the writer polls Check_input_ready. Scans run without mutexes: the requester claims
 * the request word by compare-exchange, and the tuner marks it taken, reports progress and frees
 * it.
 */
#include "moduleipc/shm_nim.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <sched.h>

#include "locked_op.h"

using vornal::shm::Nim;
using vornal::shm::locked_operation;

namespace {

// Type and index both go into the name, so RF and IP inputs with the same index get distinct
// blocks.
std::string nim_name(const char* type, unsigned index) {
    return std::string("\\shm_nim") + type + std::to_string(index);
}

// Bytes count from the least significant end; byte 1 of 0x00AB1203 is 0x12.
uint8_t byte_of(uint32_t word, int n) { return static_cast<uint8_t>(word >> (8 * n)); }

// Replaces byte n only; with_byte(0x00AB1203, 2, 0xFF) gives 0x00FF1203.
uint32_t with_byte(uint32_t word, int n, uint8_t value) {
    return (word & ~(0xFFu << (8 * n))) | (static_cast<uint32_t>(value) << (8 * n));
}

// Status byte a requester writes into a fresh request. The tuner replaces it once it takes the
// request.
constexpr uint8_t kScanNew = 'n';

}  // namespace

// ---------------------------------------------------------------------------
// shm_nim_base

shm_nim_base::shm_nim_base(const char* type, const std::string& type_name, unsigned index,
                           unsigned long creator_value, unsigned logical_id)
    : shared_memory_block(static_cast<uint32_t>(Nim::PAYLOAD), true),
      logicalId(logical_id),
      creatorValue(creator_value),
      linkTimeout(LINK_TIMEOUT_NONE),
      typeName(type_name),
      payload(nullptr) {
    name = nim_name(type, index);
}

shm_nim_base::shm_nim_base(const char* type, unsigned index, link_timeout_t timeout)
    : shared_memory_block(static_cast<uint32_t>(Nim::PAYLOAD), false),
      logicalId(0),
      creatorValue(0),
      linkTimeout(timeout),
      typeName(),
      payload(nullptr) {
    name = nim_name(type, index);
}

shm_nim_base::~shm_nim_base() { payload = nullptr; }

int shm_nim_base::init_shared_data() {
    if (mapping == nullptr) return -1;
    std::memset(mapping + 4, 0, payload_size);
    store_field<uint32_t>(Nim::LOGICAL_ID, logicalId);
    store_field<uint32_t>(Nim::CREATOR_VALUE, static_cast<uint32_t>(creatorValue));
    // At most TYPE_NAME_BYTES - 1 characters are copied into a payload zeroed just before, so the
    // name stays terminated even when truncated.
    std::strncpy(reinterpret_cast<char*>(mapping + 4 + Nim::TYPE_NAME), typeName.c_str(),
                 Nim::TYPE_NAME_BYTES - 1);
    // A failure of either mutex makes open_shared_memory remove the new object.
    if (init_robust_mutex(reinterpret_cast<pthread_mutex_t*>(mapping + 4 + Nim::TUNING_MUTEX)) != 0) return -1;
    if (init_robust_mutex(reinterpret_cast<pthread_mutex_t*>(mapping + 4 + Nim::CONFIG_MUTEX)) != 0) return -1;
    return 0;
}

void shm_nim_base::init_members_from_shared_data(bool) {
    logicalId = load_field<uint32_t>(Nim::LOGICAL_ID);
    creatorValue = load_field<uint32_t>(Nim::CREATOR_VALUE);
    const char* text = reinterpret_cast<const char*>(mapping + 4 + Nim::TYPE_NAME);
    // strnlen bounds the read to the length a creator can write, even if no terminator is found.
    typeName.assign(text, strnlen(text, Nim::TYPE_NAME_BYTES - 1));
}

int shm_nim_base::link_to_shared_memory() {
    int rc = open_shared_memory(linkTimeout);
    if (rc != 0) return rc;
    payload = mapping + 4;
    set_alarm_storage(reinterpret_cast<uint32_t*>(payload + Nim::ALARM_ACTIVE),
                      reinterpret_cast<uint32_t*>(payload + Nim::ALARM_MASK));
    return 0;
}

pthread_mutex_t* shm_nim_base::tuning_mutex() { return mutex_at(Nim::TUNING_MUTEX); }
pthread_mutex_t* shm_nim_base::config_mutex() { return mutex_at(Nim::CONFIG_MUTEX); }
uint16_t* shm_nim_base::version_word() { return field<uint16_t>(Nim::CONFIG_VERSION); }
uint32_t* shm_nim_base::scan_request_word() { return field<uint32_t>(Nim::SCAN_REQUEST); }
uint32_t* shm_nim_base::scan_parameter_word() { return field<uint32_t>(Nim::SCAN_PARAMETERS); }
// Null until link_to_shared_memory has set payload.
input_config_t* shm_nim_base::config_slot1() {
    return payload ? reinterpret_cast<input_config_t*>(payload + Nim::CONFIG_SLOT1) : nullptr;
}
input_config_t* shm_nim_base::config_slot2() {
    return payload ? reinterpret_cast<input_config_t*>(payload + Nim::CONFIG_SLOT2) : nullptr;
}
shm_atomic_flags& shm_nim_base::status_flags() { return *field<shm_atomic_flags>(Nim::STATUS); }

// Longer data is cut to TUNING_STATUS_BYTES. The valid byte is cleared first and set only after
// the copy, so zero length leaves the status marked invalid.
void shm_nim_base::Set_tuning_status(const void* data, unsigned len) {
    if (len > Nim::TUNING_STATUS_BYTES) len = Nim::TUNING_STATUS_BYTES;
    locked_operation<int>(*this, tuning_mutex(), "Set_tuning_status", 0, [&] {
        payload[Nim::TUNING_VALID] = 0;
        if (len > 0) {
            std::memcpy(payload + Nim::TUNING_STATUS, data, len);
            payload[Nim::TUNING_VALID] = 1;
        }
        return 0;
    });
}

// Returns the valid byte and copies only when it is non-zero. A failed lock also returns 0,
// leaving out untouched.
unsigned char shm_nim_base::Get_tuning_status(void* out, unsigned len) {
    if (len > Nim::TUNING_STATUS_BYTES) len = Nim::TUNING_STATUS_BYTES;
    return locked_operation<unsigned char>(*this, tuning_mutex(), "Get_tuning_status", 0, [&] {
        unsigned char valid = payload[Nim::TUNING_VALID];
        if (valid) std::memcpy(out, payload + Nim::TUNING_STATUS, len);
        return valid;
    });
}

// Returns the mode and copies the status when it is valid. Without valid status, mode 0 gives 0
// and any other mode gives -1, the same value as a failed lock.
int shm_nim_base::Get_tuning_status_and_mode(void* out, unsigned len) {
    if (len > Nim::TUNING_STATUS_BYTES) len = Nim::TUNING_STATUS_BYTES;
    return locked_operation<int>(*this, tuning_mutex(), "Get_tuning_status_and_mode", -1, [&] {
        int mode = Get_mode();
        if (payload[Nim::TUNING_VALID]) {
            std::memcpy(out, payload + Nim::TUNING_STATUS, len);
            return mode;
        }
        return mode == 0 ? 0 : -1;
    });
}

int shm_nim_base::Set_configuration(input_config_t* slot, const void* data, unsigned len,
                                    unsigned char& version, bool acknowledge) {
    // Only this block's slots, and no more than a slot holds.
    if (slot == nullptr || (slot != config_slot1() && slot != config_slot2()) || len > Nim::CONFIG_SLOT_BYTES) {
        vornal::logSys(LOG_ERR, "Set_configuration: slot or length outside the block %s", name.c_str());
        return 0;
    }
    // A mutex that cannot be taken is a failure, never "already held".
    return locked_operation<int>(*this, config_mutex(), "Set_configuration", -1, [&] {
        // Returns 1 when the data differed and was written, 0 when it was identical or rejected,
        // and -1 when the mutex fails. version receives the current version byte even when nothing
        // changed. With acknowledge, the acknowledgement byte gets the new version before the
        // version itself.
        uint8_t* v = payload + Nim::CONFIG_VERSION;
        uint8_t* ack = payload + Nim::CONFIG_ACK;
        const unsigned char old = *v;
        int result = 0;
        // Identical data leaves the version and acknowledgement alone, so readers see no new
        // configuration.
        if (std::memcmp(slot, data, len) != 0) {
            *v = 0;
            std::memcpy(slot, data, len);
            const unsigned char next = next_data_version(old);
            if (acknowledge) *ack = next;
            *v = next;
            result = 1;
        }
        version = *v;
        return result;
    });
}

// Acts only when the version check returns 2, meaning a new, unacknowledged version. Slot 2 is
// preferred over slot 1; when neither is in use, out's first byte is zeroed. The version is then
// acknowledged, so the same configuration is taken up once. Returns 1 when out was changed or any
// flag changed.
int shm_nim_base::Check_for_New_Config_base(generic_input_config_t* out, unsigned len, bool keep_running) {
    if (len > Nim::CONFIG_SLOT_BYTES) len = Nim::CONFIG_SLOT_BYTES;
    return locked_operation<int>(*this, config_mutex(), "Check_for_New_Config", 0, [&] {
        if (Check_versioned_data(*version_word()) != 2) return 0;
        input_config_t* s2 = config_slot2();
        input_config_t* s1 = config_slot1();
        input_config_t* slot = s2->in_use ? s2 : (s1->in_use ? s1 : nullptr);
        bool copied = false;
        if (slot != nullptr) {
            if (std::memcmp(out, slot, len) != 0) {
                std::memcpy(out, slot, len);
                copied = true;
            }
        } else {
            reinterpret_cast<uint8_t*>(out)[0] = 0;
        }
        // Each case sets and clears a fixed set of flags. keep_running matters only for slot 1
        // with freshly copied data, where it keeps bit 0x800 from being set.
        unsigned long changed;
        if (slot == s2)
            changed = status_flags().change_bits(0x403, 0x31F8);
        else if (slot == s1)
            changed = status_flags().change_bits(0x401 | ((copied && !keep_running) ? 0x800 : 0), 0x31FA);
        else
            changed = status_flags().change_bits(0xC00, 0x31FB);
        // Copying the version into the acknowledgement is what Check_input_ready waits for.
        payload[Nim::CONFIG_ACK] = payload[Nim::CONFIG_VERSION];
        return (copied || changed != 0) ? 1 : 0;
    });
}

// Hands back the slot's updated value and clears it, so each update is delivered once, and only to
// a caller holding the current, acknowledged version; otherwise returns 0.
int shm_nim_base::Get_updated_Config(void* out, unsigned len, unsigned char version, bool second_slot) {
    if (len > Nim::CONFIG_SLOT_BYTES) len = Nim::CONFIG_SLOT_BYTES;
    return locked_operation<int>(*this, config_mutex(), "Get_updated_Config", 0, [&] {
        input_config_t* slot = second_slot ? config_slot2() : config_slot1();
        if (Check_for_version_match(*version_word(), version) != 1 || slot->updated == 0) return 0;
        const int former = slot->updated;
        slot->updated = 0;
        std::memcpy(out, slot, len);
        return former;
    });
}

// Reads without the mutex. True only when the version is non-zero and acknowledged.
bool shm_nim_base::Check_config_sync() {
    return Check_versioned_data(__atomic_load_n(version_word(), __ATOMIC_SEQ_CST)) == 1;
}

// Returns -2 when a newer version has replaced the caller's, and 2 while it is unacknowledged or
// either bit of 0x600 is set. Then it returns 0 when the input is locked, 1 when it is not, and -1
// if the mutex fails.
int shm_nim_base::Check_input_ready(unsigned char version) {
    return locked_operation<int>(*this, config_mutex(), "Check_input_ready", -1, [&] {
        if (payload[Nim::CONFIG_VERSION] != version) return -2;
        if (payload[Nim::CONFIG_ACK] != version || query_bits(0x600) != 0) return 2;
        return is_input_locked() ? 0 : 1;
    });
}

// The highest set bit of the low three wins; flags 0x3 give mode 2 and 0x5 give mode 3.
int shm_nim_base::Get_mode() {
    const unsigned long w = query_bits(0x7);
    if (w & 0x4) return 3;
    if (w & 0x2) return 2;
    if (w & 0x1) return 1;
    return 0;
}

// Returns -1 unless the version is acknowledged. Otherwise it copies the slot in force, slot 2
// before slot 1, and returns the mode.
int shm_nim_base::Query_Current_Config(void* out, unsigned len) {
    if (len > Nim::CONFIG_SLOT_BYTES) len = Nim::CONFIG_SLOT_BYTES;
    return locked_operation<int>(*this, config_mutex(), "Query_Current_Config", -1, [&] {
        if (Check_versioned_data(*version_word()) != 1) return -1;
        if (config_slot2()->in_use)
            std::memcpy(out, config_slot2(), len);
        else if (config_slot1()->in_use)
            std::memcpy(out, config_slot1(), len);
        else
            static_cast<uint8_t*>(out)[0] = 0;
        return Get_mode();
    });
}

// ids is written only when the mux is identified, with tsid in the low 16 bits and onid in the
// high 16.
bool shm_nim_base::Get_mux_ids(unsigned long& ids) {
    const bool identified = is_mux_identified();
    if (identified) ids = load_field<uint32_t>(Nim::TSID_ONID);
    return identified;
}

// ---------------------------------------------------------------------------
// Requesters

shm_base_rf_input::shm_base_rf_input(unsigned index, link_timeout_t timeout)
    : shm_alarms(3, "rfin"), shm_nim_base("rf", index, timeout) {}

void shm_base_rf_input::set_alarm_storage(uint32_t* active, uint32_t* mask) { set_bitmaps(active, mask); }

// Returns -5 for a zero code or a class above 14, and -1 while byte 0 shows a pending request. The
// tag is the class in its high nibble and a 4-bit sequence in its low nibble; class 3 after
// sequence 15 gives tag 0x30. The word gets code, tag and the new marker, and the parameter word
// follows with the same tag.
int shm_base_rf_input::Request_Scan(unsigned char code, unsigned char request_class, unsigned char option,
                                    sat_input_diseqc_config_t* diseqc) {
    if (request_class > 14 || code == 0) return -5;
    uint32_t* word = scan_request_word();
    uint32_t old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    uint8_t tag;
    for (;;) {
        if (byte_of(old, 0) != 0) return -1;
        uint8_t sequence = static_cast<uint8_t>((byte_of(old, 1) + 1) & 0xF);
        // Tag 0 would read as "no request" on the tuner's side.
        if (request_class == 0 && sequence == 0) sequence = 1;
        tag = static_cast<uint8_t>((request_class << 4) | sequence);
        const uint32_t next = code | (static_cast<uint32_t>(tag) << 8) | (static_cast<uint32_t>(kScanNew) << 16);
        if (__atomic_compare_exchange_n(word, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
    }
    // Without DiSEqC settings, byte 2 becomes 0xFF and byte 3 stays 0.
    uint32_t parameters = option | (static_cast<uint32_t>(tag) << 8);
    if (diseqc != nullptr)
        parameters |= (static_cast<uint32_t>(diseqc->byte1) << 16) | (static_cast<uint32_t>(diseqc->byte2) << 24);
    else
        parameters |= 0xFFu << 16;
    __atomic_store_n(scan_parameter_word(), parameters, __ATOMIC_SEQ_CST);
    return tag;
}

// While the word still carries the tag, byte 2 is returned as a signed status: the new marker,
// progress or the final result. Otherwise it returns -1 when the word is free and -2 when another
// request holds it.
int shm_base_rf_input::Query_Rf_Scan_Status(unsigned char tag) {
    const uint32_t w = __atomic_load_n(scan_request_word(), __ATOMIC_SEQ_CST);
    if (byte_of(w, 1) == tag) return static_cast<int8_t>(byte_of(w, 2));
    return byte_of(w, 0) == 0 ? -1 : -2;
}

void shm_base_rf_input::Request_nim_reset() { set_bits(NIM_RESET_REQUESTED); }

shm_base_ip_input::shm_base_ip_input(unsigned index, link_timeout_t timeout)
    : shm_alarms(3, "ipin"), shm_nim_base("ip", index, timeout) {}

void shm_base_ip_input::set_alarm_storage(uint32_t* active, uint32_t* mask) { set_bitmaps(active, mask); }

// ---------------------------------------------------------------------------
// Tuner

shm_rf_input::shm_rf_input(unsigned index, const std::string& type_name, unsigned long creator_value)
    : shm_nim_base("rf", type_name, index, creator_value, index) {}

// Takes a request only while byte 0 holds a code and byte 2 still has the new marker. Writing 1
// into byte 2 keeps a second caller from taking it, and w keeps the claimed word for the code and
// tag below.
int shm_rf_input::Check_for_scan_request(unsigned char& code, unsigned char& option,
                                         sat_input_diseqc_config_t& diseqc) {
    uint32_t* word = scan_request_word();
    uint32_t w = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    for (;;) {
        if (byte_of(w, 0) == 0 || byte_of(w, 2) != kScanNew) return 0;
        if (__atomic_compare_exchange_n(word, &w, with_byte(w, 2, 1), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    const uint8_t tag = byte_of(w, 1);
    // The requester publishes the parameters right after its own swap.  Yield
    // briefly, then sleep between looks, and give up on a requester that
    // never publishes them.  The wait is measured on the steady clock: on a
    // loaded machine a yield or a 1 ms sleep lasts much longer than its count
    // would say.
    uint32_t parameters = __atomic_load_n(scan_parameter_word(), __ATOMIC_SEQ_CST);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScanParameterWaitMs);
    // The parameters belong to this request once their byte 1 matches the tag.
    for (unsigned spins = 0; byte_of(parameters, 1) != tag; ++spins) {
        if (std::chrono::steady_clock::now() >= give_up) {
            uint32_t cur = __atomic_load_n(word, __ATOMIC_SEQ_CST);
            // The request is released only if it is still this one: byte 0 is cleared and byte 2
            // set to 0xFF, which the requester reads as -1 through Query_Rf_Scan_Status.
            while (byte_of(cur, 1) == tag && byte_of(cur, 0) != 0) {
                const uint32_t released = with_byte(with_byte(cur, 0, 0), 2, 0xFF);
                if (__atomic_compare_exchange_n(word, &cur, released, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                    break;
            }
            vornal::logSys(LOG_ERR, "Scan request %u on %s without parameters: released", tag, name.c_str());
            return 0;
        }
        // The first 1000 looks only yield; later ones sleep 1 ms each.
        if (spins < 1000) {
            sched_yield();
        } else {
            struct timespec pause = {0, 1000000L};
            nanosleep(&pause, nullptr);
        }
        parameters = __atomic_load_n(scan_parameter_word(), __ATOMIC_SEQ_CST);
    }
    code = byte_of(w, 0);
    option = byte_of(parameters, 0);
    diseqc.byte1 = byte_of(parameters, 2);
    diseqc.byte2 = byte_of(parameters, 3);
    status_flags().change_bits(0x404, 0x31F8);
    return tag;
}

// Only byte 2 changes, so the request stays held and the requester reads the progress as its
// status.
void shm_rf_input::Scan_moving_to_next_frequency(unsigned char progress) {
    uint32_t* word = scan_request_word();
    uint32_t w = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(word, &w, with_byte(w, 2, progress), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    status_flags().change_bits(0x400, 0x31F8);
}

// Clearing byte 0 frees the word for the next request. Byte 2 keeps the result for the requester
// whose tag is still in byte 1.
void shm_rf_input::Scan_finished(unsigned char result) {
    clear_bits(NIM_SCAN_IN_PROGRESS);
    uint32_t* word = scan_request_word();
    uint32_t w = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(word, &w, with_byte(with_byte(w, 0, 0), 2, result), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

int shm_rf_input::Check_for_New_Config(rf_input_config_t* config, bool keep_running) {
    // The full slot size is passed, so the whole configuration is compared and copied.
    return Check_for_New_Config_base(config, Nim::CONFIG_SLOT_BYTES, keep_running);
}

void shm_rf_input::Full_input_restart() { set_bits(0xA00); }

// Only while bit 0x200 is set are the other bits changed; 0x200 is among those cleared, so the
// next call returns 0 until it is set again.
int shm_rf_input::Check_nim_reset() {
    return status_flags().changeif_bits(0x200, 0x200, 0x400, 0x21C) != 0 ? 1 : 0;
}

void shm_rf_input::Set_fe_locked(bool locked) {
    if (locked)
        set_bits(NIM_FE_LOCKED);
    else
        clear_bits(NIM_FE_LOCKED);
}

// Runs only while the configuration is in sync. Under the config mutex it edits the slot in force,
// slot 2 before slot 1, and sets updated, which Get_updated_Config hands out once.
template <class F>
void shm_rf_input::update_slot_in_force(const char* operation, F change) {
    if (!Check_config_sync()) return;
    locked_operation<int>(*this, config_mutex(), operation, 0, [&] {
        input_config_t* slot = config_slot2()->in_use ? config_slot2()
                               : config_slot1()->in_use ? config_slot1()
                                                        : nullptr;
        if (slot != nullptr) {
            change(*slot);
            slot->updated = 1;
        }
        return 0;
    });
}

void shm_rf_input::Update_Frequency_after_mux_change(long frequency) {
    update_slot_in_force("Update_Frequency_after_mux_change",
                         [frequency](input_config_t& s) { s.frequency = static_cast<int32_t>(frequency); });
}

void shm_rf_input::Update_mux_ids(unsigned short first, unsigned short second) {
    update_slot_in_force("Update_mux_ids", [first, second](input_config_t& s) {
        s.mux_id1 = first;
        s.mux_id2 = second;
    });
}

// ---------------------------------------------------------------------------
// Remultiplexer

shm_rfin_remuxer::shm_rfin_remuxer(unsigned index, link_timeout_t timeout) : shm_nim_base("rf", index, timeout) {}

void shm_rfin_remuxer::Set_tsid_onid(unsigned short tsid, unsigned short onid) {
    // tsid goes in the low 16 bits and onid in the high 16. The identified flag is set after the
    // word, so a reader that sees the flag finds the ids.
    store_field<uint32_t>(Nim::TSID_ONID, tsid | (static_cast<uint32_t>(onid) << 16));
    set_bits(NIM_MUX_IDENTIFIED);
}

void shm_rfin_remuxer::signal_remuxer_restart() {
    clear_bits(0x31F0);
    store_field<uint16_t>(Nim::PAT_SERVICES, 0);
    // previousStatus is read after the clear, so the next snapshot reports only changes made after
    // this restart.
    previousStatus = static_cast<uint32_t>(query_bits(0xFFFFFFFFul));
}

void shm_rfin_remuxer::signal_input_restart() {
    clear_bits(0x31E0);
    store_field<uint16_t>(Nim::PAT_SERVICES, 0);
}

// Reports what changed since the previous snapshot; flags going from 0x1 to 0x9 report
// fe_lock_changed with fe_lock_now set. When the reconfigured flag is set, both bits of 0xC00 are
// cleared, and full_restart tells whether 0x800 was among the bits cleared.
nim_status_snapshot_t shm_rfin_remuxer::get_nim_status_snapshot() {
    nim_status_snapshot_t s{};
    const uint32_t current = static_cast<uint32_t>(query_bits(0xFFFFFFFFul));
    const uint32_t d = previousStatus ^ current;
    previousStatus = current;
    s.slot1_changed = (d & 0x1) != 0;
    s.slot1_now = (current & 0x1) != 0;
    s.fe_lock_changed = (d & 0x8) != 0;
    s.fe_lock_now = (current & 0x8) != 0;
    s.scan_changed = (d & 0x4) != 0;
    s.scan_now = (current & 0x4) != 0;
    if (current & NIM_RECONFIGURED) {
        const unsigned long cleared = clear_bits(0xC00);
        s.full_restart = (cleared & 0x800) != 0;
        s.reconfigured = 1;
    }
    return s;
}

void shm_rfin_remuxer::Set_ts_locked(bool locked) {
    if (locked)
        set_bits(NIM_TS_LOCKED);
    else
        clear_bits(NIM_TS_LOCKED);
}

void shm_rfin_remuxer::setPidPacketRate(unsigned short pid, unsigned long rate) {
    // Out-of-range PIDs are ignored. Each rate takes 4 bytes, so PID 16 is stored at PID_RATES +
    // 64.
    if (pid >= Nim::PID_COUNT) return;
    *field<uint32_t>(Nim::PID_RATES + 4u * pid) = static_cast<uint32_t>(rate);
}

namespace {

void zero_pid_rates(shared_memory_block& b) {
    std::memset(b.field<uint32_t>(Nim::PID_RATES), 0, 4 * Nim::PID_COUNT);
}

void pat_received(shm_nim_base& b, unsigned short services) {
    b.store_field<uint16_t>(Nim::PAT_SERVICES, services);
    // An empty PAT with 0 services sets bit 0x100 as well as 0x20.
    b.status_flags().change_bits(0x20 | (services == 0 ? 0x100 : 0), 0x40);
}

}  // namespace

void shm_rfin_remuxer::resetPidPacketRates() { zero_pid_rates(*this); }
void shm_rfin_remuxer::signal_sitask_is_complete() { set_bits(NIM_SI_COMPLETE); }
void shm_rfin_remuxer::signal_service_list_is_valid() { set_bits(NIM_SERVICE_LIST_VALID); }
void shm_rfin_remuxer::Signal_pat_received(unsigned short services) { pat_received(*this, services); }
void shm_rfin_remuxer::Signal_pat_timed_out() { set_bits(0x2040); }

shm_ipin_remuxer::shm_ipin_remuxer(unsigned index, const std::string& type_name, unsigned long creator_value)
    : shm_nim_base("ip", type_name, index, creator_value, 256 + index) {}

void shm_ipin_remuxer::Set_tsid_onid(unsigned short tsid, unsigned short onid) {
    store_field<uint32_t>(Nim::TSID_ONID, tsid | (static_cast<uint32_t>(onid) << 16));
    set_bits(NIM_MUX_IDENTIFIED);
}

void shm_ipin_remuxer::signal_remuxer_restart() {
    // Unlike the RF remuxer, this restart clears every status flag.
    status_flags().clear_all();
    store_field<uint16_t>(Nim::PAT_SERVICES, 0);
}

void shm_ipin_remuxer::signal_input_restart() {
    clear_bits(0x31E0);
    store_field<uint16_t>(Nim::PAT_SERVICES, 0);
}

void shm_ipin_remuxer::resetPidPacketRates() { zero_pid_rates(*this); }
void shm_ipin_remuxer::signal_sitask_is_complete() { set_bits(NIM_SI_COMPLETE); }
void shm_ipin_remuxer::signal_service_list_is_valid() { set_bits(NIM_SERVICE_LIST_VALID); }
void shm_ipin_remuxer::Signal_pat_received(unsigned short services) { pat_received(*this, services); }
void shm_ipin_remuxer::Signal_pat_timed_out() { set_bits(0x2040); }

// The slot is written with acknowledge set, so it is published as already acknowledged. updated is
// cleared in the copy first, and the version written back is discarded.
int shm_ipin_remuxer::signal_ip_input_config(ip_input_config_t& config) {
    config.updated = 0;
    unsigned char version = 0;
    return Set_configuration(config_slot1(), &config, sizeof config, version, true);
}

// ---------------------------------------------------------------------------
// Status tool

namespace {

void zero_words(shared_memory_block& b, std::size_t from, std::size_t to) {
    // Both ends are inclusive with a step of 4: from 8 to 16 zeroes three words.
    for (std::size_t off = from; off <= to; off += 4) b.store_field<uint32_t>(off, 0);
}

}  // namespace

void shm_rfin_slotstatus::ClearPacketStats() {
    zero_words(*this, Nim::PACKETS, Nim::SECTIONS_CRC);
    zero_words(*this, Nim::SYNC_LOST, Nim::DEMUX_OVERFLOWS);
}

void shm_ipin_slotstatus::ClearPacketStats() { zero_words(*this, Nim::PACKETS, Nim::PATTERN_OVERFLOWS); }

// ---------------------------------------------------------------------------
// PSI/SI task and probes

shm_input_sitask::shm_input_sitask(unsigned index, inType type)
    : shm_alarms(3, selectAlarms(type)),
      shm_nim_base(selectBase(type), index, LINK_TIMEOUT_NONE),
      sitaskControlServer(index, type),
      remuxerInputClient(index, type),
      inputType(type) {}

void shm_input_sitask::set_alarm_storage(uint32_t* active, uint32_t* mask) { set_bitmaps(active, mask); }

// Static, because they run in the initialiser list before the bases are constructed.
const char* shm_input_sitask::selectAlarms(inType type) { return type == INPUT_IP ? "ipin" : "rfin"; }
const char* shm_input_sitask::selectBase(inType type) { return type == INPUT_IP ? "ip" : "rf"; }

namespace {

// Opens the block through a temporary probe and returns its logical id, or the open error code
// when it cannot be opened. The probe is released when it goes out of scope.
int probe_logical_id(const char* type, unsigned index) {
    shm_input_check_id probe(type, index);
    int rc = probe.link_to_shared_memory();
    if (rc != 0) return rc;
    return static_cast<int>(probe.logical_id());
}

}  // namespace

int getRFInputLogicalID(unsigned index) { return probe_logical_id("rf", index); }
int getIPInputLogicalID(unsigned index) { return probe_logical_id("ip", index); }

// RF logical ids 1 to 32 equal their block index, and IP ids 257 to 384 map to indexes 1 to 128.
// Any other id gives -1.
int getRFInputShmIndex(unsigned id) { return (id >= 1 && id <= 32) ? static_cast<int>(id) : -1; }
int getIPInputShmIndex(unsigned id) { return (id >= 257 && id <= 384) ? static_cast<int>(id - 256) : -1; }
