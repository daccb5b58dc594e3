/*
 * Implements the single module-wide block. Its payload holds a mark set to -1, the allowed
 * hardware configuration, two-word alarm bitmaps and a word reporting the RJ45 link. The creating
 * side writes allowedConfig both when it creates the block and when it opens an existing one, so
 * the block always carries the creator's configuration; other sides read it back. The RJ45 word
 * pairs the speed with a change counter, and the reading side detects changes by comparing
 * counters rather than speeds.
 */
#include "moduleipc/shm_module.h"

#include <cstring>

using vornal::shm::Module;

shm_module_base::shm_module_base()
    : shared_memory_block(static_cast<uint32_t>(Module::PAYLOAD), true),
      shm_alarms(2, "module"),
      linkTimeout(LINK_TIMEOUT_NONE),
      allowedConfig(),
      payload(nullptr) {
    name = "\\shm_module";
}

shm_module_base::shm_module_base(link_timeout_t timeout)
    : shared_memory_block(static_cast<uint32_t>(Module::PAYLOAD), false),
      shm_alarms(2, "module"),
      linkTimeout(timeout),
      allowedConfig(),
      payload(nullptr) {
    name = "\\shm_module";
}

shm_module_base::~shm_module_base() { payload = nullptr; }

int shm_module_base::init_shared_data() {
    if (mapping == nullptr) return -1;
    std::memset(mapping + 4, 0, payload_size);
    store_field<int32_t>(Module::CREATED_MARK, -1);
    std::memcpy(mapping + 4 + Module::ALLOWED_CONFIG, &allowedConfig, sizeof allowedConfig);
    return 0;
}

// Called when a creator finds a valid existing block. Returning true makes
// init_members_from_shared_data skip loading, so the creator keeps its own configuration.
bool shm_module_base::reinit_shared_data() {
    std::memcpy(mapping + 4 + Module::ALLOWED_CONFIG, &allowedConfig, sizeof allowedConfig);
    return true;
}

void shm_module_base::init_members_from_shared_data(bool from_creator) {
    // Only a non-creator loads the configuration; a creator keeps what it wrote.
    if (!from_creator) {
        std::memcpy(&allowedConfig, mapping + 4 + Module::ALLOWED_CONFIG, sizeof allowedConfig);
        // The flags are stored as bytes by the creator: keep them 0 or 1.
        allowedConfig.hasRj45 = reinterpret_cast<const uint8_t*>(mapping + 4 + Module::ALLOWED_CONFIG)[9] != 0;
        allowedConfig.hasRfInputMode =
            reinterpret_cast<const uint8_t*>(mapping + 4 + Module::ALLOWED_CONFIG)[10] != 0;
        allowedConfig.flag3 = reinterpret_cast<const uint8_t*>(mapping + 4 + Module::ALLOWED_CONFIG)[11] != 0;
    }
}

int shm_module_base::link_to_shared_memory() {
    int rc = open_shared_memory(linkTimeout);
    if (rc != 0) return rc;
    payload = mapping + 4;
    // The module class derives from shm_alarms directly, so set_bitmaps is called without a
    // subclass hook.
    set_bitmaps(reinterpret_cast<uint32_t*>(payload + Module::ALARM_ACTIVE),
                reinterpret_cast<uint32_t*>(payload + Module::ALARM_MASK));
    return 0;
}

link_speed_t shm_module_base::getRj45LinkStatus() {
    // Only the low byte is the speed; the upper half is the change counter kept by
    // Set_rj45LinkStatus.
    return static_cast<link_speed_t>(load_field<uint32_t>(Module::RJ45_LINK) & 0xFF);
}

shm_module_dbmanager::shm_module_dbmanager(allowed_config_t config)
    : shm_module_base(),
      remuxerDbmanagerNotify(kRemuxerNotifyPort),
      remuxerControlClient(kRemuxerControlPort),
      dbmanagerControlServer(),
      dbmanagerNotifyClient() {
    // Set in the constructor body, so it is already in place when link_to_shared_memory later
    // creates or reopens the block and copies it in.
    allowedConfig = config;
}

allowed_config_t shm_module_dbmanager::Set_module_config(unsigned char rfInputs, unsigned char ipInputs,
                                                         unsigned char count2, unsigned char count3,
                                                         unsigned char rfOutputs, unsigned char mptsOutputs,
                                                         unsigned char sptsOutputs, unsigned char camChains,
                                                         unsigned char rfOutputGroups, rfEmitputType outputType,
                                                         bool hasRj45, bool hasRfInputMode, bool flag3) {
    // Only builds a value from the arguments and writes nothing to the block. Value-initialisation
    // zeroes any fields not set below.
    allowed_config_t c{};
    c.rfInputs = rfInputs;
    c.ipInputs = ipInputs;
    c.count2 = count2;
    c.count3 = count3;
    c.rfOutputs = rfOutputs;
    c.mptsOutputs = mptsOutputs;
    c.sptsOutputs = sptsOutputs;
    c.camChains = camChains;
    c.rfOutputGroups = rfOutputGroups;
    c.hasRj45 = hasRj45;
    c.hasRfInputMode = hasRfInputMode;
    c.flag3 = flag3;
    c.rfOutputType = outputType;
    return c;
}

// Returns false without touching the word when the speed is unchanged. Otherwise bits 16 to 31
// count changes and wrap from 0xFFFF to 0, bits 8 to 15 are kept, and bits 0 to 7 take the speed.
// For example, 0x00050001 set to speed 2 becomes 0x00060002.
bool shm_module_dbmanager::Set_rj45LinkStatus(link_speed_t speed) {
    uint32_t* word = field<uint32_t>(Module::RJ45_LINK);
    uint32_t old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    for (;;) {
        if ((old & 0xFF) == speed) return false;
        const uint32_t counter = ((old >> 16) + 1) & 0xFFFF;
        const uint32_t next = (counter << 16) | (old & 0xFF00) | speed;
        if (__atomic_compare_exchange_n(word, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
    }
}

// lastCounter belongs to this object, so each change is reported to it once. A change goes unseen
// only if the counter moves by a multiple of 65536 between calls.
bool shm_module_remuxer::detectRj45LinkStatusChange(link_speed_t& speed) {
    const uint32_t word = load_field<uint32_t>(Module::RJ45_LINK);
    const uint16_t counter = static_cast<uint16_t>(word >> 16);
    if (counter == lastCounter) return false;
    lastCounter = counter;
    speed = static_cast<link_speed_t>(word & 0xFF);
    return true;
}
