#pragma once
// The headend-wide upgrade: a polling loop over five states that keeps the
// module and package lists current while idle, drives every module's
// management task through the upgrade steps (the controller last), reboots
// the headend and checks the result after the reboot.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "packages.h"
#include "slots.h"
#include "updater_api_reporter.h"
#include "updater_config.h"
#include "updater_ota.h"

namespace vornal {
namespace updater {

extern const char* const CORE_STATE_FILE;      // "/mnt/storage/UpgradeTask/state"
extern const char* const EXPECTED_FILE;        // "/mnt/storage/UpgradeTask/expected"
extern const char* const EXPECTED_OLD_FILE;    // "/mnt/storage/UpgradeTask/expected.old"
extern const char* const SKIP_BACKUP_FILE;     // "/mnt/storage/UpgradeTask/skipBackup"
extern const char* const BLUE_LED_TRIGGER;     // "/sys/devices/soc0/leds/leds/blue/trigger"
extern const char* const STOP_DB_LEDS_MARKER;  // "/tmp/vornal/BBDDTablas/stopDBManagerLeds"
extern const char* const AUX_SCRIPT;           // "/mnt/storage/ipk_repo/ipk_repo/upgrade_aux_script.sh"

enum UpdaterState : int32_t {
    STATE_INIT = 0,
    STATE_STOPPED = 1,
    STATE_READY = 2,
    STATE_UPGRADING = 3,
    STATE_REBOOTING = 4,
};

enum UpgradeSubstate : int32_t {
    SUB_IDLE = 0,
    SUB_AUX_SCRIPTS = 1,
    SUB_STOP_SERVICES = 2,
    SUB_BACKUP = 3,
    SUB_PRE_INST = 4,
    SUB_INSTALL = 5,
    SUB_POST_INST = 6,
    SUB_CTRLR_PRE_INST = 7,
    SUB_CTRLR_INSTALL = 8,
    SUB_CTRLR_POST_INST = 9,
    SUB_UPGRADE_FINISHED = 10,
};

// "INIT" ... "REBOOTING", "UNKNOWN" for any other value.
const char* state_name(int state);
// "IDLE" ... "UPGRADE_FINISHED", "UNKNOWN" for any other value.
const char* substate_name(int substate);

class UpdaterCore {
public:
    UpdaterCore(std::shared_ptr<UpdaterApiReporter> reporter, std::shared_ptr<UpdaterOta> ota,
                unsigned short headendType);
    UpdaterCore(const UpdaterCore&) = delete;
    UpdaterCore& operator=(const UpdaterCore&) = delete;

    // Runs the loop until the REBOOTING state has sent its commands; the
    // process's exit status (0).
    int run();

    // The start-up, then one pass each: pass() is false once the process
    // is to end.
    void start();
    bool pass();

    int32_t state() const { return state_; }
    int32_t substate() const { return substate_; }
    int32_t grace() const { return grace_; }

private:
    void change_state(int32_t state, int32_t substate);
    void initPass();
    void stoppedPass();
    void readyPass();
    void upgradingPass();
    void rebootingPass();
    // Runs a command; false (with the failure handled) when it failed.
    bool step(UpgradeStepId id, int command, int includeController, int controllerOnly, int32_t next);
    void commandFailed();
    // A restart (not a boot) found the upgrade under way in substate.
    void interruptedUpgrade(int32_t substate);
    int32_t post_reboot_check();
    int compare_versions(const std::map<uint32_t, std::string>& expected);
    bool read_expected(std::map<uint32_t, std::string>& expected);
    bool save_expected();
    bool rollback_module_found() const;
    void fill_version_module_list(bool expected);
    void signalStillWorking(bool working);
    int sendCommand(int command, int includeController, int controllerOnly);
    void kick();
    void reportCoreError(UpgradeStepErrorId id);

    std::shared_ptr<UpdaterApiReporter> reporter_;
    std::shared_ptr<UpdaterOta> ota_;
    const unsigned short headendType_;
    int32_t state_ = STATE_INIT;
    int32_t substate_ = SUB_IDLE;
    int32_t grace_ = -1;
    unsigned otaPass_ = 10;
    bool lastCheckPassed_ = false;
    bool first_ = false;
    // The substate of an upgrade a restart interrupted, -1 for none.
    int32_t interruptedSubstate_ = -1;
    unsigned int watchdog_ = 0;
    Slots slots_;
    std::map<uint32_t, std::string> currentVersions_;
    std::map<ModuleSlot, std::string> reportedFirmwares_;
    FirmwarePackage selected_;
    UpdaterConfig config_;
};

}  // namespace updater
}  // namespace vornal
