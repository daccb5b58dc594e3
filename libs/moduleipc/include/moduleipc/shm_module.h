#pragma once
// The module block "\shm_module".
#include <cstdint>

#include "moduleipc/shared_memory_block.h"
#include "moduleipc/shm_layout.h"
#include "moduleipc/dbmanager_clients.h"
#include "moduleipc/remuxer_clients.h"

// RF output type of a module.
enum rfEmitputType : uint8_t { RFEMIT_COFDM = 0, RFEMIT_QAM = 1, RFEMIT_NONE = 2 };

// Link speed and duplex code of the RJ-45 port (0 unknown, 1 down, 2-7 speed
// and duplex), written by the database manager.
typedef uint8_t link_speed_t;

// What the module may run (13 bytes at payload offset 64).
struct allowed_config_t {
    uint8_t rfInputs;
    uint8_t ipInputs;
    uint8_t count2;
    uint8_t count3;
    uint8_t rfOutputs;          // RF output channels
    uint8_t mptsOutputs;
    uint8_t sptsOutputs;
    uint8_t camChains;
    uint8_t rfOutputGroups;     // channels per group = rfOutputs / rfOutputGroups
    bool hasRj45;
    bool hasRfInputMode;
    bool flag3;
    uint8_t rfOutputType;       // rfEmitputType
};
static_assert(sizeof(allowed_config_t) == 13, "allowed configuration");

class shm_module_base : public shared_memory_block, public shm_alarms {
public:
    shm_module_base();                          // creator
    explicit shm_module_base(link_timeout_t);   // attacher
    ~shm_module_base() override;

    int init_shared_data() override;
    bool reinit_shared_data() override;
    void init_members_from_shared_data(bool from_creator) override;

    int link_to_shared_memory();
    link_speed_t getRj45LinkStatus();

    const allowed_config_t& allowed_config() const { return allowedConfig; }

protected:
    link_timeout_t linkTimeout;
    allowed_config_t allowedConfig;
    uint8_t* payload;
};

// The database manager: creator of the module block, handler base of the
// remultiplexer's notifications (served on 9281) and of its own control
// service, and client of the remultiplexer's control service (9280) and of
// the status collector's notifications.  Abstract: the database manager
// derives its handler from it and implements getRemuxerStatus and the
// remultiplexer's notifications.
class shm_module_dbmanager : public shm_module_base,
                             public remuxerDbmanagerNotify,
                             public remuxerControlClient,
                             public dbmanagerControlServer,
                             public dbmanagerNotifyClient {
public:
    explicit shm_module_dbmanager(allowed_config_t config);

    static allowed_config_t Set_module_config(unsigned char rfInputs, unsigned char ipInputs, unsigned char count2,
                                              unsigned char count3, unsigned char rfOutputs,
                                              unsigned char mptsOutputs, unsigned char sptsOutputs,
                                              unsigned char camChains, unsigned char rfOutputGroups,
                                              rfEmitputType outputType, bool hasRj45, bool hasRfInputMode,
                                              bool flag3);
    // True when the speed changed (and the change counter moved on).
    bool Set_rj45LinkStatus(link_speed_t speed);
};

// The remultiplexer's view of the module block.
class shm_module_remuxer : public shm_module_base {
public:
    explicit shm_module_remuxer(link_timeout_t timeout) : shm_module_base(timeout) {}
    bool detectRj45LinkStatusChange(link_speed_t& speed);

private:
    uint16_t lastCounter = 0;
};
