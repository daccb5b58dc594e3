#pragma once
// The module's side of a software upgrade: each step the master orders, its
// progress in the status file and the boot-partition tag.
#include <functional>
#include <stdexcept>
#include <string>

#include "commands.h"
#include "module_types.h"
#include "update_tags.h"

namespace vornal {
namespace module_agent_task {

extern const char* const UPGRADE_LOG;          // "/mnt/storage/ModuleAgentTask/zv-upgrade-log"
extern const char* const UPGRADE_LOG_OLD;      // UPGRADE_LOG + ".old"
extern const char* const OPKG_FEED_FILE;       // "/etc/opkg/zvupgrade.conf"
extern const char* const IMAGE_NAME_FILE;      // "/etc/vornal/version/image_basename"
extern const char* const SCRIPTS_ARCHIVE;      // "scripts.tar.gz"
extern const char* const JOURNAL_BEFORE_REBOOT;  // the journal saved before the reboot

class DownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UpdateProcess {
public:
    // Reads the boot tag, then loads the status file.
    UpdateProcess();

    bool stopServices();  // throws FsckNeeded
    bool runBackup();
    bool runPreUpgrade();
    bool runUpgrade();
    bool runPostUpgrade();
    bool runFinish();
    bool reboot();
    bool runIntegrityCheck();
    bool setActiveOK();
    bool setBackupOK();
    void getStatus(thrift::module::ModuleUpdateStatus& status) const;

    // Supporting steps.
    void runLogCmd(const AndList& command);
    void runScript(const std::string& name);
    void logUpgradeRotate();
    void downloadScripts();
    void uncompressScripts();
    void configureOpkg();
    void setUpgradeLeds();
    std::string getRepoUrl(bool withImage) const;
    void downloadFileFromRepo(const std::string& file, const std::string& folder, bool withImage);
    void downloadFile(const std::string& url, const std::string& folder);
    void setState(thrift::module::ModuleUpdateState state);

    // Where the downloaded scripts are ("" before the first download).
    const std::string& scriptsFolder() const { return scriptsFolder_; }
    const UpdateProcessTags& tags() const { return tags_; }

private:
    // The banner, date and CMD line of a command in the upgrade log, then the
    // command's own output; its exit status.  throws std::runtime_error when
    // the upgrade log cannot be opened.
    int runLogged(const std::string& shown, const std::function<int(int)>& run);
    // A board tool copied into a private folder and run from there (the tool
    // may change the partition it lives on).
    void runCopiedTool(const std::string& tool);

    thrift::module::ModuleUpdateStatus status_;
    UpdateProcessTags tags_;
    std::string scriptsFolder_;
};

// The first argument that makes the program run a background sequence
// (argument two names it) instead of the task.
constexpr const char* BACKGROUND_OPTION = "--run-background-sequence";

// Starts the factory reset's background sequence: two seconds later,
// "/usr/bin/resetFactoryDefaults".  True when it was started.
bool launchFactoryReset();

// The background sequences of the reboot and of the factory reset, run in a
// detached child of the task ("reboot" or "factory-reset"); the exit status.
int runBackgroundSequence(const std::string& name);

// Refuses an archive with a member that would land outside the folder it is
// unpacked into (an absolute name, a ".." step, a link leading out).  Throws
// std::runtime_error naming the member.
void checkArchiveMembers(const std::string& archive);

}  // namespace module_agent_task
}  // namespace vornal
