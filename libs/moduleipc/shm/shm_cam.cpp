/*
 * Implements the shared blocks of a CAM chain and of an FTA, each named by its index. One
 * constructor creates each block with a fixed payload size; the other opens it with a link
 * timeout. Creation zeroes the payload, stores the chain id and, for the CAM block, an initial
 * status and its robust mutex; opening loads the chain id back. After link_to_shared_memory,
 * payload and the alarm bitmaps point into the mapping just past its 4-byte header. CAM info is
 * exchanged under the CAM mutex, with a version byte that is cleared while the data is rewritten.
 */
#include "moduleipc/shm_cam.h"

#include <cstring>

#include "locked_op.h"

using vornal::shm::Cam;
using vornal::shm::Fta;
using vornal::shm::locked_operation;

shm_cam_base::shm_cam_base(unsigned index, unsigned id)
    : shared_memory_block(static_cast<uint32_t>(Cam::PAYLOAD), true),
      linkTimeout(LINK_TIMEOUT_NONE),
      chainId(id),
      chainIndex(index),
      payload(nullptr) {
    // The index is appended to the name, so each chain gets its own block.
    name = "\\shm_cam" + std::to_string(index);
}

// A non-creating block learns its chain id from the block itself when it opens.
shm_cam_base::shm_cam_base(unsigned index, link_timeout_t timeout)
    : shared_memory_block(static_cast<uint32_t>(Cam::PAYLOAD), false),
      linkTimeout(timeout),
      chainId(0),
      chainIndex(index),
      payload(nullptr) {
    name = "\\shm_cam" + std::to_string(index);
}

shm_cam_base::~shm_cam_base() { payload = nullptr; }

int shm_cam_base::init_shared_data() {
    if (mapping == nullptr) return -1;
    // mapping + 4 skips the size header. open_shared_memory writes that header only after this
    // returns 0.
    std::memset(mapping + 4, 0, payload_size);
    store_field<uint32_t>(Cam::CHAIN_ID, chainId);
    store_field<uint32_t>(Cam::CAMINFO, CAM_STATUS_NOT_AVAILABLE);
    // A failed mutex setup makes open_shared_memory unlink the new object.
    return init_robust_mutex(mutex_at(Cam::CAM_MUTEX)) == 0 ? 0 : -1;
}

void shm_cam_base::init_members_from_shared_data(bool) { chainId = load_field<uint32_t>(Cam::CHAIN_ID); }

int shm_cam_base::link_to_shared_memory() {
    int rc = open_shared_memory(linkTimeout);
    if (rc != 0) return rc;
    // Until a successful open, payload stays null.
    payload = mapping + 4;
    set_alarm_storage(reinterpret_cast<uint32_t*>(payload + Cam::ALARM_ACTIVE),
                      reinterpret_cast<uint32_t*>(payload + Cam::ALARM_MASK));
    return 0;
}

int shm_cam_base::Get_cam_info(CamInfo* info) {
    // A zero version means no info has been published yet or a writer has cleared it, so 0 is
    // returned without taking the mutex.
    if (load_field<uint8_t>(Cam::CAMINFO_VERSION) == 0) return 0;
    // Returns 1 after copying, or 0 when the mutex cannot be taken.
    return locked_operation<int>(*this, mutex_at(Cam::CAM_MUTEX), "Get_cam_info", 0, [&] {
        std::memcpy(info, payload + Cam::CAMINFO, sizeof(CamInfo));
        return 1;
    });
}

int shm_cam_remuxer::Set_cam_info(CamInfo* info) {
    return locked_operation<int>(*this, mutex_at(Cam::CAM_MUTEX), "Set_cam_info", 0, [&] {
        uint8_t* stored = payload + Cam::CAMINFO;
        // Identical info keeps the old version, so readers see no update, and 0 is returned.
        if (std::memcmp(stored, info, sizeof(CamInfo)) == 0) return 0;
        // The version is zeroed during the copy and then set to the next version. A reader that
        // checks it outside the mutex therefore sees 0 rather than half-written info.
        uint8_t* version = payload + Cam::CAMINFO_VERSION;
        const unsigned char old = *version;
        *version = 0;
        std::memcpy(stored, info, sizeof(CamInfo));
        *version = next_data_version(old);
        return 1;
    });
}

void shm_cam_slotstatus::ClearPacketStats() {
    // Two inclusive ranges of 4-byte counters are zeroed. Any words between PATTERN_OVERFLOWS and
    // OUT_IN_OVERFLOWS are kept.
    for (std::size_t off = Cam::SYNC_LOST; off <= Cam::PATTERN_OVERFLOWS; off += 4) store_field<uint32_t>(off, 0);
    for (std::size_t off = Cam::OUT_IN_OVERFLOWS; off <= Cam::CAM_READY_TIMEOUTS; off += 4)
        store_field<uint32_t>(off, 0);
}

shm_fta_base::shm_fta_base(unsigned index, unsigned id)
    : shared_memory_block(static_cast<uint32_t>(Fta::PAYLOAD), true),
      linkTimeout(LINK_TIMEOUT_NONE),
      chainId(id),
      chainIndex(index),
      payload(nullptr) {
    name = "\\shm_fta" + std::to_string(index);
}

shm_fta_base::shm_fta_base(unsigned index, link_timeout_t timeout)
    : shared_memory_block(static_cast<uint32_t>(Fta::PAYLOAD), false),
      linkTimeout(timeout),
      chainId(0),
      chainIndex(index),
      payload(nullptr) {
    name = "\\shm_fta" + std::to_string(index);
}

shm_fta_base::~shm_fta_base() { payload = nullptr; }

int shm_fta_base::init_shared_data() {
    if (mapping == nullptr) return -1;
    std::memset(mapping + 4, 0, payload_size);
    store_field<uint32_t>(Fta::CHAIN_ID, chainId);
    // Unlike the CAM block, the FTA block sets up no mutex.
    return 0;
}

void shm_fta_base::init_members_from_shared_data(bool) { chainId = load_field<uint32_t>(Fta::CHAIN_ID); }

int shm_fta_base::link_to_shared_memory() {
    int rc = open_shared_memory(linkTimeout);
    if (rc != 0) return rc;
    payload = mapping + 4;
    set_alarm_storage(reinterpret_cast<uint32_t*>(payload + Fta::ALARM_ACTIVE),
                      reinterpret_cast<uint32_t*>(payload + Fta::ALARM_MASK));
    return 0;
}

void shm_fta_slotstatus::ClearPacketStats() {
    store_field<uint32_t>(Fta::REMUX_PID_OVERFLOWS, 0);
    store_field<uint32_t>(Fta::PATTERN_OVERFLOWS, 0);
    // The inclusive range steps by 4 bytes, one counter at a time.
    for (std::size_t off = Fta::OUT_IN_OVERFLOWS; off <= Fta::DEMUX_OVERFLOWS; off += 4)
        store_field<uint32_t>(off, 0);
}
