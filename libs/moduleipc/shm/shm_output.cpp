/*
 * Implements the shared-memory block of one output, which is either created and initialised with a
 * known output id or opened with a link timeout, in which case the id is read back from the block.
 * Configuration passes through two slots plus a version byte and an acknowledge byte, all changed
 * under the block's config mutex: Set_configuration writes a slot and raises the version, and
 * Check_for_New_Config copies the preferred slot out, records which slot is in force and
 * acknowledges. The payload pointer and both slot accessors stay null until link_to_shared_memory
 * succeeds, so it must come before any slot access. The slot status classes clear their packet
 * counters by zeroing runs of 32-bit words.
 */
#include "moduleipc/shm_output.h"

#include <cstring>

#include "locked_op.h"

using vornal::shm::Output;
using vornal::shm::locked_operation;

namespace {

std::string output_name(const char* type, unsigned index) {
    // The block name joins the prefix, the type and the decimal index, so type "rf" with index 3
    // gives "\shm_outrf3".
    return std::string("\\shm_out") + type + std::to_string(index);
}

void zero_words(shared_memory_block& b, std::size_t from, std::size_t to) {
    // The end offset is inclusive: from 0 to 8 zeroes the words at 0, 4 and 8.
    for (std::size_t off = from; off <= to; off += 4) b.store_field<uint32_t>(off, 0);
}

}  // namespace

// This constructor passes true to shared_memory_block and keeps the given id; the other one passes
// false, starts with id 0 and reads the id from the block.
shm_output_base::shm_output_base(const char* type, unsigned index, unsigned id)
    : shared_memory_block(static_cast<uint32_t>(Output::PAYLOAD), true),
      outputId(id),
      linkTimeout(LINK_TIMEOUT_NONE),
      payload(nullptr) {
    name = output_name(type, index);
}

shm_output_base::shm_output_base(const char* type, unsigned index, link_timeout_t timeout)
    : shared_memory_block(static_cast<uint32_t>(Output::PAYLOAD), false),
      outputId(0),
      linkTimeout(timeout),
      payload(nullptr) {
    name = output_name(type, index);
}

shm_output_base::~shm_output_base() { payload = nullptr; }

int shm_output_base::init_shared_data() {
    if (mapping == nullptr) return -1;
    // Clears the payload that follows the 4-byte header, leaving the header itself untouched.
    std::memset(mapping + 4, 0, payload_size);
    store_field<uint32_t>(Output::OUTPUT_ID, outputId);
    store_field<int32_t>(Output::WORD24, -1);
    store_field<int32_t>(Output::WORD28, -1);
    // Returns -1 when there is no mapping or when the mutex cannot be initialised.
    return init_robust_mutex(config_mutex()) == 0 ? 0 : -1;
}

void shm_output_base::init_members_from_shared_data(bool) { outputId = load_field<uint32_t>(Output::OUTPUT_ID); }

int shm_output_base::link_to_shared_memory() {
    int rc = open_shared_memory(linkTimeout);
    if (rc != 0) return rc;
    // Slot, alarm and counter offsets are taken from here, 4 bytes into the mapping.
    payload = mapping + 4;
    set_alarm_storage(reinterpret_cast<uint32_t*>(payload + Output::ALARM_ACTIVE),
                      reinterpret_cast<uint32_t*>(payload + Output::ALARM_MASK));
    return 0;
}

shm_output_config_t* shm_output_base::config_slot1() {
    return payload ? reinterpret_cast<shm_output_config_t*>(payload + Output::CONFIG_SLOT1) : nullptr;
}

shm_output_config_t* shm_output_base::config_slot2() {
    return payload ? reinterpret_cast<shm_output_config_t*>(payload + Output::CONFIG_SLOT2) : nullptr;
}

int shm_output_base::Set_configuration(shm_output_config_t* slot, const void* data, unsigned len, bool acknowledge) {
    // A slot outside the payload or an oversized length is refused with 0, the same value returned
    // when nothing changed.
    if (slot == nullptr || (slot != config_slot1() && slot != config_slot2()) || len > Output::CONFIG_SLOT_BYTES) {
        vornal::logSys(LOG_ERR, "Set_configuration: slot or length outside the block %s", name.c_str());
        return 0;
    }
    return locked_operation<int>(*this, config_mutex(), "Set_configuration", 0, [&] {
        // Identical data leaves the version alone, so readers are not told of a change.
        if (std::memcmp(slot, data, len) == 0) return 0;
        uint8_t* version = payload + Output::CONFIG_VERSION;
        const unsigned char old = *version;
        *version = 0;
        std::memcpy(slot, data, len);
        const unsigned char next = next_data_version(old);
        // With acknowledge set, the acknowledge byte gets the new version before the version byte
        // does.
        if (acknowledge) payload[Output::CONFIG_ACK] = next;
        *version = next;
        return 1;
    });
}

int shm_output_base::Query_Current_Config(void* out, unsigned len) {
    // Longer requests are cut to one slot's size.
    if (len > Output::CONFIG_SLOT_BYTES) len = Output::CONFIG_SLOT_BYTES;
    if (!Check_config_sync()) return -1;
    return locked_operation<int>(*this, config_mutex(), "Query_Current_Config", -1, [&] {
        // Slot 2 wins over slot 1; the return value names the slot copied, or 0 with the first
        // output byte zeroed when neither is in use.
        if (config_slot2()->in_use) {
            std::memcpy(out, config_slot2(), len);
            return 2;
        }
        if (config_slot1()->in_use) {
            std::memcpy(out, config_slot1(), len);
            return 1;
        }
        static_cast<uint8_t*>(out)[0] = 0;
        return 0;
    });
}

bool shm_output_base::Check_config_sync() {
    return Check_versioned_data(load_field<uint16_t>(Output::CONFIG_VERSION)) == 1;
}

int shm_output_base::Check_modulator_reset() {
    uint8_t* request = field<uint8_t>(Output::MODULATOR_RESET);
    const uint8_t value = *request;
    // Read and clear: each nonzero request is returned once, and later calls return 0 until it is
    // set again.
    if (value != 0) *request = 0;
    return value;
}

int shm_rf_modulator::Check_for_New_Config(shm_rf_output_config_t* config) {
    return locked_operation<int>(*this, config_mutex(), "Check_for_New_Config", 0, [&] {
        // Only a result of 2 from Check_versioned_data goes on; any other result returns 0 without
        // acknowledging.
        if (Check_versioned_data(*field<uint16_t>(Output::CONFIG_VERSION)) != 2) return 0;
        int result = 0;
        uint8_t slot_number = 0;
        const void* slot = nullptr;
        if (config_slot2()->in_use) {
            slot_number = 2;
            slot = config_slot2();
        } else if (config_slot1()->in_use) {
            slot_number = 1;
            slot = config_slot1();
        } else {
            config->in_use = 0;
        }
        if (slot != nullptr && std::memcmp(config, slot, sizeof *config) != 0) {
            std::memcpy(config, slot, sizeof *config);
            result = 1;
        }
        // A change of slot counts as new even when the contents match: slot 1 in use, slot 2 free
        // and 2 in force gives 1 in force and a return of 1.
        if (payload[Output::SLOT_IN_FORCE] != slot_number) {
            payload[Output::SLOT_IN_FORCE] = slot_number;
            result = 1;
        }
        // Copying the version into the acknowledge byte marks this version as taken.
        payload[Output::CONFIG_ACK] = payload[Output::CONFIG_VERSION];
        return result;
    });
}

// tsid fills the low 16 bits and onid the high ones: tsid 1 with onid 2 stores 0x00020001.
void shm_output_remuxer::Set_tsid_onid(unsigned short tsid, unsigned short onid) {
    *field<uint32_t>(Output::TSID_ONID) = tsid | (static_cast<uint32_t>(onid) << 16);
}

void shm_rf_modulator_slotstatus::ClearPacketStats() { zero_words(*this, Output::MUX_IN_OVERFLOWS, Output::MUX_RESETS); }

void shm_mpts_output_slotstatus::ClearPacketStats() {
    zero_words(*this, Output::MUX_IN_OVERFLOWS, Output::FURTHER_COUNTERS + 4);
}

void shm_spts_output_slotstatus::ClearPacketStats() { zero_words(*this, Output::MUX_IN_OVERFLOWS, Output::MUX_RESETS); }
