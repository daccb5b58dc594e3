/*
 * Declares the shared output blocks and the roles of the processes that use them. shm_output_base
 * builds or attaches a block from a type string and index; the remultiplexer classes create it
 * under an output id, while the RF modulator and the status views attach with a link timeout. Each
 * block holds two configuration slots guarded by a configuration mutex kept in the block, and each
 * attaching role routes its alarm storage into shm_alarms.
 */
#pragma once
// Output blocks "\shm_outrf<i>", "\shm_outmpts<i>", "\shm_outspts<i>".
#include <cstdint>

#include "moduleipc/shared_memory_block.h"
#include "moduleipc/shm_layout.h"

// Configuration record of an RF output (24 bytes).
struct shm_rf_output_config_t {
    // Offsets: in_use 0, reserved 1-3, frequency 4-7, the ten DVB-T bytes 8-17, symbol_rate 18-19,
    // qam_constellation 20, reserved2 21-23.
    uint8_t in_use;
    uint8_t reserved[3];
    uint32_t frequency;         // kHz
    uint8_t inverted_spectrum;
    uint8_t bandwidth;          // DVB-T codes
    uint8_t transmission_mode;
    uint8_t guard_interval;
    uint8_t constellation;
    uint8_t code_rate;
    uint8_t windowing;
    uint8_t mpe_fec;
    uint8_t time_slicing;
    uint8_t in_depth_interleaver;
    uint16_t symbol_rate;       // DVB-C, kbaud
    uint8_t qam_constellation;  // DVB-C code
    uint8_t reserved2[3];
};
// The record is shared between processes, so any field change must keep both this size and the
// offsets the padding fields set.
static_assert(sizeof(shm_rf_output_config_t) == 24, "RF output configuration");

// Configuration record of an MPTS or SPTS output (24 bytes).
struct shm_output_config_t {
    // Offsets: in_use 0, protocol 1, qos 2, ttl 3, source 4-7, destination 8-11, destination port
    // 12-13, source port 14-15, bitrate 16-19, opaque 20-23.
    uint8_t in_use;
    uint8_t protocol;
    uint8_t qos;
    uint8_t ttl;
    uint32_t source_address;
    uint32_t destination_address;
    uint16_t destination_port;
    uint16_t source_port;
    uint32_t bitrate;
    uint8_t opaque[4];
};
static_assert(sizeof(shm_output_config_t) == 24, "IP output configuration");

constexpr uint32_t OUTPUT_TS_RUNNING = 3;

class shm_output_base : public shared_memory_block {
public:
    // The third argument's type picks the role: an unsigned id builds the block, a link_timeout_t
    // attaches to one already built.
    shm_output_base(const char* type, unsigned index, unsigned id);              // creator
    shm_output_base(const char* type, unsigned index, link_timeout_t timeout);   // attacher
    ~shm_output_base() override;

    int init_shared_data() override;
    void init_members_from_shared_data(bool from_creator) override;
    virtual void set_alarm_storage(uint32_t* active, uint32_t* mask) = 0;

    int link_to_shared_memory();
    int Set_configuration(shm_output_config_t* slot, const void* data, unsigned len, bool acknowledge);
    int Query_Current_Config(void* out, unsigned len);
    bool Check_config_sync();
    int Check_modulator_reset();

    // The two configuration slots inside the block (null while not linked).
    shm_output_config_t* config_slot1();
    shm_output_config_t* config_slot2();

    unsigned output_id() const { return outputId; }

protected:
    // The mutex is taken from the block itself, so locking it orders configuration access across
    // all processes linked to that block.
    pthread_mutex_t* config_mutex() { return mutex_at(vornal::shm::Output::CONFIG_MUTEX); }

    uint32_t outputId;
    link_timeout_t linkTimeout;
    uint8_t* payload;
};

// The RF output daemon: the modulator of an RF output block.
class shm_rf_modulator : public shm_alarms, public shm_output_base {
public:
    shm_rf_modulator(unsigned index, link_timeout_t timeout)
        : shm_alarms(2, "rfmod"), shm_output_base("rf", index, timeout) {}
    // Hands the bitmaps straight to shm_alarms, so alarm bits land in caller-provided storage.
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
    // 1 when the modulator must reprogram, else 0.
    int Check_for_New_Config(shm_rf_output_config_t* config);
};

// The remultiplexer on the output blocks (creator).
class shm_output_remuxer : public shm_output_base {
public:
    shm_output_remuxer(const char* type, unsigned index, unsigned id) : shm_output_base(type, index, id) {}
    // The creator keeps no alarm bitmaps, so the storage it is handed is dropped.
    void set_alarm_storage(uint32_t*, uint32_t*) override {}
    void Set_tsid_onid(unsigned short tsid, unsigned short onid);
};

class shm_rfemit_remuxer : public shm_output_remuxer {
public:
    // The type strings "rf", "mpts" and "spts" pair the creator with the attachers of the same
    // block kind, such as shm_rf_modulator on "rf".
    shm_rfemit_remuxer(unsigned index, unsigned id) : shm_output_remuxer("rf", index, id) {}
};

class shm_mpts_output_remuxer : public shm_output_remuxer {
public:
    shm_mpts_output_remuxer(unsigned index, unsigned id) : shm_output_remuxer("mpts", index, id) {}
};

class shm_spts_output_remuxer : public shm_output_remuxer {
public:
    shm_spts_output_remuxer(unsigned index, unsigned id) : shm_output_remuxer("spts", index, id) {}
};

// The status tool's views.
class shm_rf_modulator_slotstatus : public shm_alarms, public shm_output_base {
public:
    // Attaches to the same "rf" block and alarm group as the modulator, adding only
    // ClearPacketStats.
    shm_rf_modulator_slotstatus(unsigned index, link_timeout_t timeout)
        : shm_alarms(2, "rfmod"), shm_output_base("rf", index, timeout) {}
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
    void ClearPacketStats();
};

class shm_mpts_output_slotstatus : public shm_alarms, public shm_output_base {
public:
    // The MPTS and SPTS views below differ only in block type and alarm group name.
    shm_mpts_output_slotstatus(unsigned index, link_timeout_t timeout)
        : shm_alarms(2, "mptsout"), shm_output_base("mpts", index, timeout) {}
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
    void ClearPacketStats();
};

class shm_spts_output_slotstatus : public shm_alarms, public shm_output_base {
public:
    shm_spts_output_slotstatus(unsigned index, link_timeout_t timeout)
        : shm_alarms(2, "sptsout"), shm_output_base("spts", index, timeout) {}
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
    void ClearPacketStats();
};
