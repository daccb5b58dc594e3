#pragma once
// The updater's time-outs, kept in a key=value file that an upgrade package
// may rewrite to lengthen the steps that follow.
#include <cstdint>
#include <string>

namespace vornal {
namespace updater {

extern const char* const UPDATER_CONFIG_FOLDER;  // "/etc/vornal/UpgradeTask/"
extern const char* const UPDATER_CONFIG_FILE;    // "/etc/vornal/UpgradeTask/UpgradeTask.conf"

class UpdaterConfig {
public:
    enum Index : int {
        TMO_MS_COMMAND_RUN_BACKUP = 0,
        TMO_MS_COMMAND_RUN_INSTALLATION = 1,
        TMO_MS_COMMAND_RUN_INTEGRITY_CHECK = 2,
        TMO_MS_COMMAND_RUN_STOP_SERVICES = 3,
        TMO_MS_COMMAND_RUN_PRE_INST = 4,
        TMO_MS_COMMAND_RUN_POST_INST = 5,
        TMO_MS_MANAGEMENT_CONTACT = 6,
        PARAM_COUNT = 7,
    };

    // The value of index 0..6; 0 for any other index.
    int32_t getParam(int index) const;
    // Sets index 0..6 (true); any other index changes nothing (false).
    bool setParam(int index, int32_t value);

    // Reads the file over the current values; a missing file, or one without
    // the current format version, is written anew.  Always true.
    bool ReadConfig();
    // Writes every value; true when the file was written.
    bool StoreConfig();

    int32_t fileVersion() const { return fileVersion_; }

private:
    int32_t fileVersion_ = 1;
    int32_t params_[PARAM_COUNT] = {600000, 600000, 120000, 60000, 60000, 60000, 60000};
};

}  // namespace updater
}  // namespace vornal
