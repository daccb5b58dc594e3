#pragma once
// CAM chain blocks ("\shm_cam<i>") and free-to-air chain blocks ("\shm_fta<i>").
#include <cstdint>

#include "moduleipc/shared_memory_block.h"
#include "moduleipc/shm_layout.h"

// CAM information of a CAM chain (564 bytes).
struct CamInfo {
    uint32_t status;            // 99 = not available
    char manufacturer[256];
    char model[256];
    char shortModel[32];
    uint32_t maxServices;
    uint32_t maxStreams;
    uint32_t maxBitrate;        // Mbit/s
    uint8_t supported;
    uint8_t ciPlus;
    uint8_t reserved[2];
};
static_assert(sizeof(CamInfo) == 564, "CAM information record");

constexpr uint32_t CAM_STATUS_NOT_AVAILABLE = 99;

class shm_cam_base : public shared_memory_block {
public:
    shm_cam_base(unsigned index, unsigned id);               // creator
    shm_cam_base(unsigned index, link_timeout_t timeout);    // attacher
    ~shm_cam_base() override;

    int init_shared_data() override;
    void init_members_from_shared_data(bool from_creator) override;
    virtual void set_alarm_storage(uint32_t* active, uint32_t* mask) = 0;

    int link_to_shared_memory();
    // 1 and the record when CAM information was ever written, else 0.
    int Get_cam_info(CamInfo* info);

    unsigned chain_id() const { return chainId; }
    unsigned chain_index() const { return chainIndex; }

protected:
    link_timeout_t linkTimeout;
    uint32_t chainId;
    uint32_t chainIndex;
    uint8_t* payload;
};

class shm_fta_base : public shared_memory_block {
public:
    shm_fta_base(unsigned index, unsigned id);
    shm_fta_base(unsigned index, link_timeout_t timeout);
    ~shm_fta_base() override;

    int init_shared_data() override;
    void init_members_from_shared_data(bool from_creator) override;
    virtual void set_alarm_storage(uint32_t* active, uint32_t* mask) = 0;

    int link_to_shared_memory();

    unsigned chain_id() const { return chainId; }
    unsigned chain_index() const { return chainIndex; }

protected:
    link_timeout_t linkTimeout;
    uint32_t chainId;
    uint32_t chainIndex;
    uint8_t* payload;
};

// The remultiplexer on a CAM chain block (creator).
class shm_cam_remuxer : public shm_cam_base {
public:
    shm_cam_remuxer(unsigned index, unsigned id) : shm_cam_base(index, id) {}
    void set_alarm_storage(uint32_t*, uint32_t*) override {}
    // 1 when the record changed and a new version was published, else 0.
    int Set_cam_info(CamInfo* info);
};

// The remultiplexer on a free-to-air chain block (creator).
class shm_fta_remuxer : public shm_fta_base {
public:
    shm_fta_remuxer(unsigned index, unsigned id) : shm_fta_base(index, id) {}
    void set_alarm_storage(uint32_t*, uint32_t*) override {}
};

// The status tool's views.
class shm_cam_slotstatus : public shm_alarms, public shm_cam_base {
public:
    shm_cam_slotstatus(unsigned index, link_timeout_t timeout) : shm_alarms(2, "cam"), shm_cam_base(index, timeout) {}
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
    void ClearPacketStats();
};

class shm_fta_slotstatus : public shm_alarms, public shm_fta_base {
public:
    shm_fta_slotstatus(unsigned index, link_timeout_t timeout) : shm_alarms(2, "fta"), shm_fta_base(index, timeout) {}
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
    void ClearPacketStats();
};
