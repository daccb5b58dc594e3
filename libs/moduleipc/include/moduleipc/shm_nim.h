#pragma once
// Input blocks ("\shm_nimrf<i>", "\shm_nimip<i>") and the roles of the
// processes that use them.
#include <cstdint>
#include <string>

#include "moduleipc/shared_memory_block.h"
#include "moduleipc/shm_layout.h"

// Input status word bits.
enum : unsigned long {
    NIM_SLOT1_IN_FORCE = 0x1,
    NIM_SLOT2_IN_FORCE = 0x2,
    NIM_SCAN_IN_PROGRESS = 0x4,
    NIM_FE_LOCKED = 0x8,
    NIM_TS_LOCKED = 0x10,
    NIM_PAT_RECEIVED = 0x20,
    NIM_PAT_TIMED_OUT = 0x40,
    NIM_MUX_IDENTIFIED = 0x80,
    NIM_SERVICE_LIST_VALID = 0x100,
    NIM_RESET_REQUESTED = 0x200,
    NIM_RECONFIGURED = 0x400,
    NIM_FULL_RESTART = 0x800,
    NIM_TIME_AVAILABLE = 0x1000,
    NIM_SI_COMPLETE = 0x2000,
};

// What a configuration slot of an input block holds (36 bytes).
struct input_config_t {
    uint8_t in_use;
    uint8_t updated;            // set by the tuner when it rewrote frequency or mux ids
    uint8_t kind_fields[10];
    int32_t frequency;
    uint32_t mux_id1;           // 0xFFFFFFFF = any
    uint32_t mux_id2;
    uint8_t kind_fields2[12];
};
typedef input_config_t generic_input_config_t;
typedef input_config_t rf_input_config_t;
static_assert(sizeof(input_config_t) == 36, "input configuration slot");

// Slot 1 of an IP input block (12 bytes).
struct ip_input_config_t {
    uint8_t in_use;
    uint8_t updated;
    uint8_t protocol;
    uint8_t reserved;
    uint32_t destination_address;
    uint16_t destination_port;
    uint8_t reserved2[2];
};
static_assert(sizeof(ip_input_config_t) == 12, "IP input configuration");

struct sat_input_diseqc_config_t {
    uint8_t byte1;
    uint8_t byte2;
};

struct nim_status_snapshot_t {
    uint8_t slot1_changed;
    uint8_t slot1_now;
    uint8_t fe_lock_changed;
    uint8_t fe_lock_now;
    uint8_t scan_changed;
    uint8_t scan_now;
    uint8_t reconfigured;
    uint8_t full_restart;
};
static_assert(sizeof(nim_status_snapshot_t) == 8, "snapshot");

#include "moduleipc/input_type.h"
#include "moduleipc/sitask_ports.h"

class shm_nim_base : public shared_memory_block {
public:
    // Creator.
    shm_nim_base(const char* type, const std::string& type_name, unsigned index, unsigned long creator_value,
                 unsigned logical_id);
    // Attacher.
    shm_nim_base(const char* type, unsigned index, link_timeout_t timeout);
    ~shm_nim_base() override;

    int init_shared_data() override;
    void init_members_from_shared_data(bool from_creator) override;

    virtual void set_alarm_storage(uint32_t* active, uint32_t* mask) = 0;
    virtual bool is_input_locked() = 0;
    virtual bool is_mux_identified() = 0;
    virtual bool is_service_list_valid() = 0;
    virtual bool is_si_complete() = 0;

    int link_to_shared_memory();

    void Set_tuning_status(const void* data, unsigned len);
    unsigned char Get_tuning_status(void* out, unsigned len);
    int Get_tuning_status_and_mode(void* out, unsigned len);
    // 1 when the slot changed, 0 when it already held data (or for a slot or
    // length outside the block), -1 when the block's mutex could not be taken.
    int Set_configuration(input_config_t* slot, const void* data, unsigned len, unsigned char& version,
                          bool acknowledge);
    int Check_for_New_Config_base(generic_input_config_t* out, unsigned len, bool keep_running);
    int Get_updated_Config(void* out, unsigned len, unsigned char version, bool second_slot);
    bool Check_config_sync();
    int Check_input_ready(unsigned char version);
    int Get_mode();
    int Query_Current_Config(void* out, unsigned len);
    bool Get_mux_ids(unsigned long& ids);

    // The two configuration slots inside the block (null while not linked).
    input_config_t* config_slot1();
    input_config_t* config_slot2();

    // The status word (the block must be linked).
    shm_atomic_flags& status_flags();
    unsigned long set_bits(unsigned long bits) { return status_flags().set_bits(bits); }
    unsigned long clear_bits(unsigned long bits) { return status_flags().clear_bits(bits); }
    bool test_bits(unsigned long mask, unsigned long value) { return status_flags().test_bits(mask, value); }
    unsigned long query_bits(unsigned long mask) { return status_flags().query_bits(mask); }

    unsigned logical_id() const { return logicalId; }
    unsigned long creator_value() const { return creatorValue; }
    const std::string& type_name() const { return typeName; }

protected:
    // Answers of the four input predicates from the status word.
    bool status_has(unsigned long mask) { return payload != nullptr && test_bits(mask, mask); }
    pthread_mutex_t* tuning_mutex();
    pthread_mutex_t* config_mutex();
    uint16_t* version_word();
    uint32_t* scan_request_word();
    uint32_t* scan_parameter_word();

    uint32_t logicalId;
    unsigned long creatorValue;
    link_timeout_t linkTimeout;
    std::string typeName;
    uint8_t* payload;
};

// Any user of an RF input block that requests scans or NIM resets.
class shm_base_rf_input : public shm_alarms, public shm_nim_base {
public:
    shm_base_rf_input(unsigned index, link_timeout_t timeout);

    void set_alarm_storage(uint32_t* active, uint32_t* mask) override;
    bool is_input_locked() override { return status_has(0x18); }
    bool is_mux_identified() override { return status_has(0xB8); }
    bool is_service_list_valid() override { return status_has(0x1B8); }
    bool is_si_complete() override { return status_has(0x2018); }

    // The request tag (1 to 239), -5 for a class above 14 or a code of 0
    // (byte 0 of the request word is what marks a request pending, so such a
    // request would never be taken), -1 while a request is pending.  Tag 0
    // is never issued.
    int Request_Scan(unsigned char code, unsigned char request_class, unsigned char option,
                     sat_input_diseqc_config_t* diseqc);
    int Query_Rf_Scan_Status(unsigned char tag);
    void Request_nim_reset();
};

// Any user of an IP input block.
class shm_base_ip_input : public shm_alarms, public shm_nim_base {
public:
    shm_base_ip_input(unsigned index, link_timeout_t timeout);

    void set_alarm_storage(uint32_t* active, uint32_t* mask) override;
    bool is_input_locked() override { return status_has(0x18); }
    bool is_mux_identified() override { return status_has(0xB8); }
    bool is_service_list_valid() override { return status_has(0x1B8); }
    bool is_si_complete() override { return status_has(0x2018); }
};

// The tuner on its own RF input block (creator).
class shm_rf_input : public shm_nim_base {
public:
    shm_rf_input(unsigned index, const std::string& type_name, unsigned long creator_value);

    void set_alarm_storage(uint32_t*, uint32_t*) override {}
    bool is_input_locked() override { return status_has(0x18); }
    bool is_mux_identified() override { return status_has(0xB8); }
    bool is_service_list_valid() override { return status_has(0x1B8); }
    bool is_si_complete() override { return status_has(0x2018); }

    // The tag of a newly taken request, 0 when there is none.  A requester
    // that died before publishing its parameters does not hold the tuner:
    // after a bounded wait the request is released with result -1 and 0 is
    // returned.
    int Check_for_scan_request(unsigned char& code, unsigned char& option, sat_input_diseqc_config_t& diseqc);
    void Scan_moving_to_next_frequency(unsigned char progress);
    void Scan_finished(unsigned char result);
    int Check_for_New_Config(rf_input_config_t* config, bool keep_running);
    void Full_input_restart();
    int Check_nim_reset();
    void Set_fe_locked(bool locked);
    void Update_Frequency_after_mux_change(long frequency);
    void Update_mux_ids(unsigned short first, unsigned short second);

    // How long Check_for_scan_request waits for a request's parameters.
    static constexpr unsigned kScanParameterWaitMs = 500;

private:
    template <class F>
    void update_slot_in_force(const char* operation, F change);
};

// The remultiplexer on an RF input block (attacher).
class shm_rfin_remuxer : public shm_nim_base {
public:
    shm_rfin_remuxer(unsigned index, link_timeout_t timeout);

    void set_alarm_storage(uint32_t*, uint32_t*) override {}
    bool is_input_locked() override { return status_has(0x18); }
    bool is_mux_identified() override { return status_has(0xB8); }
    bool is_service_list_valid() override { return status_has(0x1B8); }
    bool is_si_complete() override { return status_has(0x2018); }

    void Set_tsid_onid(unsigned short tsid, unsigned short onid);
    void signal_remuxer_restart();
    void signal_input_restart();
    nim_status_snapshot_t get_nim_status_snapshot();
    void Set_ts_locked(bool locked);
    void setPidPacketRate(unsigned short pid, unsigned long rate);
    void resetPidPacketRates();
    void signal_sitask_is_complete();
    void signal_service_list_is_valid();
    void Signal_pat_received(unsigned short services);
    void Signal_pat_timed_out();

private:
    uint32_t previousStatus = 0;
};

// The remultiplexer on an IP input block (creator: logical id 256 + index).
class shm_ipin_remuxer : public shm_nim_base {
public:
    shm_ipin_remuxer(unsigned index, const std::string& type_name, unsigned long creator_value);

    void set_alarm_storage(uint32_t*, uint32_t*) override {}
    bool is_input_locked() override { return status_has(0x18); }
    bool is_mux_identified() override { return status_has(0xB8); }
    bool is_service_list_valid() override { return status_has(0x1B8); }
    bool is_si_complete() override { return status_has(0x2018); }

    void Set_tsid_onid(unsigned short tsid, unsigned short onid);
    void signal_remuxer_restart();
    void signal_input_restart();
    void resetPidPacketRates();
    void signal_sitask_is_complete();
    void signal_service_list_is_valid();
    void Signal_pat_received(unsigned short services);
    void Signal_pat_timed_out();
    int signal_ip_input_config(ip_input_config_t& config);
};

// The status tool's views.
class shm_rfin_slotstatus : public shm_base_rf_input {
public:
    shm_rfin_slotstatus(unsigned index, link_timeout_t timeout) : shm_base_rf_input(index, timeout) {}
    void ClearPacketStats();
};

class shm_ipin_slotstatus : public shm_base_ip_input {
public:
    shm_ipin_slotstatus(unsigned index, link_timeout_t timeout) : shm_base_ip_input(index, timeout) {}
    void ClearPacketStats();
};

// The PSI/SI input task's view of its input block (attacher, no wait), with
// the input's control-service port plan and the client of the
// remultiplexer's input service.  Abstract: the task derives its control
// handler from it.  Construction throws std::out_of_range for an index
// without a remultiplexer-input port.
class shm_input_sitask : public shm_alarms,
                         public shm_nim_base,
                         public sitaskControlServer,
                         public remuxerInputClient {
public:
    shm_input_sitask(unsigned index, inType type);

    void set_alarm_storage(uint32_t* active, uint32_t* mask) override;
    bool is_input_locked() override { return false; }
    bool is_mux_identified() override { return false; }
    bool is_service_list_valid() override { return false; }
    bool is_si_complete() override { return false; }

    static const char* selectAlarms(inType type);
    static const char* selectBase(inType type);

    inType input_type() const { return inputType; }

private:
    inType inputType;
};

// A short-lived probe that reads an input's logical id.
class shm_input_check_id : public shm_nim_base {
public:
    shm_input_check_id(const char* type, unsigned index) : shm_nim_base(type, index, LINK_TIMEOUT_NONE) {}
    void set_alarm_storage(uint32_t*, uint32_t*) override {}
    bool is_input_locked() override { return false; }
    bool is_mux_identified() override { return false; }
    bool is_service_list_valid() override { return false; }
    bool is_si_complete() override { return false; }
};

// Logical id stored in the block of RF / IP input index, or the negative
// open code when the block cannot be attached.
int getRFInputLogicalID(unsigned index);
int getIPInputLogicalID(unsigned index);
// Block index of a logical input id, or -1.
int getRFInputShmIndex(unsigned id);
int getIPInputShmIndex(unsigned id);
