// The upgrade steps of one module.
#include "update_process.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

#include <headendcommon/userlog.h>
#include <platform/boardtools.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/moduleutils.h>
#include <platform/paths.h>
#include <platform/timefuncs.h>

#include "update_status.h"

namespace vornal {
namespace module_agent_task {

using thrift::module::FsckNeeded;
using thrift::module::ModuleUpdateState;

const char* const UPGRADE_LOG = "/mnt/storage/ModuleAgentTask/zv-upgrade-log";
const char* const UPGRADE_LOG_OLD = "/mnt/storage/ModuleAgentTask/zv-upgrade-log.old";
const char* const OPKG_FEED_FILE = "/etc/opkg/zvupgrade.conf";
const char* const IMAGE_NAME_FILE = "/etc/vornal/version/image_basename";
const char* const SCRIPTS_ARCHIVE = "scripts.tar.gz";
const char* const JOURNAL_BEFORE_REBOOT = "/mnt/storage/ModuleAgentTask/systemd.log.beforeUpdateReboot.gz";

namespace {

const char* const TAG = "UpdateProcess";
const char* const PROGRAM_NAME = "ModuleAgentTask";

// Each row is a sysfs LED control file and the text written to it; setUpgradeLeds writes them in
// row order, so each colour's trigger is set before its brightness, and blue is left on the
// heartbeat trigger.
const char* const LED_FILES[5][2] = {
    {"/sys/devices/soc0/leds/leds/green/trigger", "none"},
    {"/sys/devices/soc0/leds/leds/green/brightness", "0"},
    {"/sys/devices/soc0/leds/leds/red/trigger", "none"},
    {"/sys/devices/soc0/leds/leds/red/brightness", "0"},
    {"/sys/devices/soc0/leds/leds/blue/trigger", "heartbeat"},
};

// Board tools of the upgrade.
const char* const CHECK_FIX_ACTIVE_PARTITION = "/usr/bin/checkFixActivePartition";
const char* const DO_ACTIVE_PARTITION_BACKUP = "/usr/bin/doActivePartitionBackup";
const char* const CHECK_IPKS_INTEGRITY = "/usr/bin/checkIPKsIntegrity";
const char* const REBOOT_FROM_UPDATE = "/usr/bin/rebootFromUpdate";
const char* const RESET_FACTORY_DEFAULTS = "/usr/bin/resetFactoryDefaults";
const char* const SYSTEMCTL = "/bin/systemctl";
const char* const HWCLOCK = "/sbin/hwclock";
const char* const FORCE_FSCK_MARKER = "/forcefsck";

// What date(1) prints, on the system clock.
std::string dateLine() {
    timeval now{};
    platformtime::getSystemTime(now);
    const time_t t = now.tv_sec;
    tm local{};
    localtime_r(&t, &local);
    char text[64];
    // strftime returns 0 when the text does not fit, which gives an empty line rather than
    // garbage; 64 bytes holds this format with any zone name of normal length.
    const size_t n = std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Z %Y", &local);
    return std::string(text, n);
}

// Loops because write may take only part of the text. EINTR is retried, and a zero-byte write
// counts as failure so the loop cannot spin forever.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int openUpgradeLog() {
    // O_APPEND puts every banner and every command's output at the end in the order written, even
    // when a child writes through its own copy of the descriptor; O_NOFOLLOW refuses a link in the
    // last path step, and the file is created 0644 when missing.
    return ::open(rootedPath(UPGRADE_LOG).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// A sysfs-style control file: written whole, never created.
bool writeControlFile(const std::string& path, const std::string& text) {
    // Without O_CREAT, a control file that is missing makes this fail instead of leaving a plain
    // file in its place.
    const int fd = ::open(rootedPath(path).c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, text);
    ::close(fd);
    return ok;
}

// A member name or link target that stays inside the folder it is unpacked
// into: relative and without any ".." step (a scripts archive needs none, and
// no chain of links can then lead out).
bool staysInside(const std::string& name) {
    // The name is split at each '/' and a segment is refused only when it is exactly "..". For
    // example, "a/../b" fails at its second segment, while "a/..b", "a//b" and "dir/" pass,
    // because their segments are "a", "..b", "" or "dir".
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        // compare with a length limit takes the segment from start up to the next '/' (or to the
        // end) and checks it against "..", so ".." inside a longer segment is not matched.
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace

void checkArchiveMembers(const std::string& archivePath) {
    // Only the headers are inspected here; nothing is written to disk, so a bad archive is refused
    // before tar unpacks any of it.
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 10240) != ARCHIVE_OK)
        throw std::runtime_error(std::string("Cannot read archive: ") + archive_error_string(reader.get()));
    archive_entry* entry = nullptr;
    int rc;
    // The loop stops at the first result other than ARCHIVE_OK, so a warning or error from
    // libarchive ends up in the throw below rather than being taken for a clean end.
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        const std::string member = name != nullptr ? name : "";
        // A member with no name becomes "" and is refused like an absolute one.
        if (!staysInside(member)) throw std::runtime_error("Archive member outside the scripts folder: " + member);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink != nullptr && !staysInside(hardlink))
            throw std::runtime_error("Archive link outside the scripts folder: " + member);
        // Symlinks get the same check on their target, so a link cannot point outside the folder;
        // a symlink entry with no target is refused too.
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !staysInside(target))
                throw std::runtime_error("Archive link outside the scripts folder: " + member);
        }
        archive_read_data_skip(reader.get());
    }
    if (rc != ARCHIVE_EOF)
        throw std::runtime_error(std::string("Cannot read archive: ") + archive_error_string(reader.get()));
}

UpdateProcess::UpdateProcess() {
    // These defaults stay in force when the status file does not exist (read result -1), so a
    // module with no file reports that it is not upgrading.
    auto& info = status_.updateInfo;
    info.initUpdateState = ModuleUpdateState::MODULE_UPDATE_STATE_NOT_UPDATING;
    info.initUpdateBootState = thrift::module::ModuleUpdateBootState::MODULE_UPDATE_BOOT_NO_TAG;
    info.updateState = ModuleUpdateState::MODULE_UPDATE_STATE_NOT_UPDATING;
    createDirectory(STORAGE_FOLDER, 0775);
    const int rc = readModuleUpdateInfo(UPGRADE_STATUS_FILE, info);
    // The file is only ever replaced whole, so one that is empty or does not
    // decode was damaged outside the task: said loudly, never taken for a
    // module that is not upgrading without a word.
    if (rc == -2) log_function(3, TAG, "Could not read upgrade status file: damaged, step %d kept",
                               static_cast<int>(info.updateState));
    // tags_ has already read the boot partition in its own constructor before this body runs. Only
    // the first run of the task after a boot copies the boot state and the loaded step into the
    // init fields, so a task that is restarted keeps what the boot saw.
    if (first_running_after_boot(PROGRAM_NAME)) {
        info.initUpdateBootState = tags_.getBootState();
        info.initUpdateState = info.updateState;
    }
}

void UpdateProcess::getStatus(thrift::module::ModuleUpdateStatus& status) const {
    log_function(7, TAG, "UpdateProcess::getStatus()");
    status = status_;
}

void UpdateProcess::setState(ModuleUpdateState state) {
    // The in-memory step changes even when the write fails; the failure is only logged, so
    // getStatus and the file can then disagree until the next successful write.
    status_.updateInfo.updateState = state;
    if (writeModuleUpdateInfo(UPGRADE_STATUS_FILE, status_.updateInfo) != 0)
        log_function(3, TAG, "Could not write upgrade status file");
}

int UpdateProcess::runLogged(const std::string& shown, const std::function<int(int)>& run) {
    // Returns -1 without running the command when the log cannot be opened or the banner cannot be
    // written.
    const int fd = openUpgradeLog();
    if (fd < 0) return -1;
    int status = -1;
    // The banner is written and the command is run on the same descriptor, so the command's output
    // follows its own CMD line in the log.
    if (writeAll(fd, "==================\n" + dateLine() + "\nCMD: " + shown + "\n------------------\n"))
        status = run(fd);
    ::close(fd);
    return status;
}

void UpdateProcess::runLogCmd(const AndList& command) {
    const std::string shown = showAndList(command);
    log_function(5, TAG, "runLogCmd: %s", shown.c_str());
    // Any nonzero status, including -1 from runLogged, throws with the command and status in the
    // message.
    const int status = runLogged(shown, [&](int fd) { return runAndList(command, fd); });
    if (status != 0)
        throw std::runtime_error("Error running command: " + shown + " (" + std::to_string(status) + ")");
    // The sync gets its own short banner and log descriptor; it also fails with -1 when the log
    // cannot be opened, and that throws as well.
    int syncStatus = -1;
    const int fd = openUpgradeLog();
    if (fd >= 0) {
        if (writeAll(fd, "++++++++++++++++++\nCMD: sync\n")) syncStatus = runAndList({{"sync"}}, fd);
        ::close(fd);
    }
    if (syncStatus != 0) throw std::runtime_error("Error running command: sync (" + std::to_string(syncStatus) + ")");
}

void UpdateProcess::runScript(const std::string& name) {
    log_function(7, TAG, "runScript: %s", name.c_str());
    // Callers must have run downloadScripts first; the scripts are looked up under the archive's
    // "scripts/" folder.
    if (scriptsFolder_.empty()) throw std::runtime_error("No upgrade scripts downloaded");
    runLogCmd({{scriptsFolder_ + "/scripts/" + name}});
}

void UpdateProcess::runCopiedTool(const std::string& tool) {
    const std::string folder = makePrivateFolder("upgrade-tools");
    if (folder.empty()) throw std::runtime_error("Could not create a folder for " + tool);
    // The program name is what follows the last '/'. When there is no '/', rfind gives npos,
    // npos+1 wraps to 0, and the whole string is used.
    const std::string name = tool.substr(tool.rfind('/') + 1);
    try {
        // The tool is copied into the private folder and the copy is run from there, as the header
        // explains.
        runLogCmd({{"cp", rootedPath(tool), folder + "/"}, {folder + "/" + name}});
    } catch (...) {
        // The private folder is removed on the failure path as well as on success, then the error
        // is passed on.
        removeDirectory(folder);
        throw;
    }
    removeDirectory(folder);
}

void UpdateProcess::logUpgradeRotate() {
    // Only one old log is kept, and rename replaces any earlier ".old"; the command lines that
    // follow start a fresh UPGRADE_LOG.
    if (!FileExists(UPGRADE_LOG)) return;
    if (::rename(rootedPath(UPGRADE_LOG).c_str(), rootedPath(UPGRADE_LOG_OLD).c_str()) != 0)
        log_function(3, TAG, "logUpgradeRotate: rename failed");
}

void UpdateProcess::setUpgradeLeds() {
    log_function(3, TAG, "Set blue LED in Heartbeat mode.\n");
    for (const auto& led : LED_FILES) {
        if (!writeControlFile(led[0], std::string(led[1]) + "\n"))
            throw std::runtime_error("Could not write to one or more sysfs led control files");
    }
}

std::string UpdateProcess::getRepoUrl(bool withImage) const {
    std::string url = "http://" + USER_LOG_MASTER_HOST + "/ipk_repo/";
    if (withImage) {
        std::string image;
        if (!readFirstLine(IMAGE_NAME_FILE, image)) image.clear();
        url += image + "/";
    }
    return url;
}

void UpdateProcess::downloadFile(const std::string& url, const std::string& folder) {
    log_function(7, "downloadUtils", "downloadFile: %s -> %s", url.c_str(), folder.c_str());
    log_function(7, "downloadUtils", "Creating folder %s / checking if it exists", folder.c_str());
    if (createDirectory(folder, 0755) != 0) throw DownloadError("Could not create dstFolder");
    // wget -P saves the file into folder under its remote name, which is why uncompressScripts
    // finds the archive at folder/SCRIPTS_ARCHIVE.
    const AndList command{{"wget", "-q", "-P", folder, url}};
    const int status = runLogged(showAndList(command), [&](int fd) { return runAndList(command, fd); });
    if (status != 0) throw DownloadError("Error downloading file: " + std::to_string(status));
}

void UpdateProcess::downloadFileFromRepo(const std::string& file, const std::string& folder, bool withImage) {
    log_function(7, "downloadUtils", "downloadFileFromRepo: %s -> %s", file.c_str(), folder.c_str());
    std::string url;
    try {
        url = getRepoUrl(withImage) + file;
    } catch (const std::exception& e) {
        // Turns any failure to build the URL into DownloadError, so callers of this method see
        // every failure as a DownloadError.
        throw DownloadError(e.what());
    }
    downloadFile(url, folder);
}

void UpdateProcess::downloadScripts() {
    log_function(5, TAG, "Downloading upgrade scripts");
    // Each download starts in a new private folder, and the folder from an earlier download is
    // removed first.
    if (!scriptsFolder_.empty()) removeDirectory(scriptsFolder_);
    scriptsFolder_ = makePrivateFolder("upgrade");
    if (scriptsFolder_.empty()) throw DownloadError("Could not create dstFolder");
    downloadFileFromRepo(SCRIPTS_ARCHIVE, scriptsFolder_, true);
    // uncompressScripts only logs its errors, so a download whose archive is refused or does not
    // unpack still returns normally here.
    uncompressScripts();
}

void UpdateProcess::uncompressScripts() {
    log_function(5, TAG, "Uncompressing upgrade scripts");
    const std::string archivePath = scriptsFolder_ + "/" + SCRIPTS_ARCHIVE;
    try {
        // The member check runs before tar, so tar only ever unpacks an archive whose names and
        // links all stay under scriptsFolder_.
        checkArchiveMembers(archivePath);
        runLogCmd({{"tar", "-zxf", archivePath, "-C", scriptsFolder_}});
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error uncompressing scripts: EXCEPTION %s", e.what());
    }
}

void UpdateProcess::configureOpkg() {
    log_function(5, TAG, "Configuring opkg");
    const int fd =
        ::open(rootedPath(OPKG_FEED_FILE).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("Could not write to opkg.conf");
    const bool ok = writeAll(fd, "src/gz specific_packages " + getRepoUrl(true) + "repo\n") &&
                    writeAll(fd, "src/gz common_packages " + getRepoUrl(false) + "common/repo\n");
    ::close(fd);
    if (!ok) throw std::runtime_error("Could not write to opkg.conf");
}

bool UpdateProcess::stopServices() {
    log_function(5, TAG, "UpdateProcess::stopServices()");
    // The step is saved before any work, so an interrupted stop is visible in the status file
    // after a restart.
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_STOPPING_SERVICES);
    logUpgradeRotate();
    // setUpgradeLeds throws, and nothing here catches it, so an LED write failure leaves this
    // method as an exception rather than as false; the LEDs are set again after the stop script.
    setUpgradeLeds();
    try {
        runLogCmd({{"stopModuleAppForUpgrade.sh"}});
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error stopping services: EXCEPTION %s", e.what());
        return false;
    }
    setUpgradeLeds();
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_SERVICES_STOPPED);
    try {
        // A failed purge is only logged, and the stop still counts as successful.
        runLogCmd({{"purgeStorage"}});
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error purging storage: EXCEPTION %s", e.what());
    }
    try {
        runCopiedTool(CHECK_FIX_ACTIVE_PARTITION);
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error or fixed active partition, needed system reboot: EXCEPTION %s", e.what());
        // A failed or repairing partition check is reported as FsckNeeded, not as false, so the
        // caller can tell it apart from a failed stop.
        throw FsckNeeded();
    }
    return true;
}

bool UpdateProcess::runBackup() {
    log_function(5, TAG, "UpdateProcess::runBackup()");
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_BACKUP_STARTED);
    // updateTag(0) writes "BACKUP STARTED", or returns true without writing after a boot that
    // followed a failed backup; "BACKUP OK" is written only after the backup tool succeeds.
    if (tags_.updateTag(0)) {
        try {
            runCopiedTool(DO_ACTIVE_PARTITION_BACKUP);
        } catch (const std::exception& e) {
            log_function(3, TAG, "Error doing backup: EXCEPTION %s", e.what());
            // A failed backup tool leaves the step at BACKUP_STARTED and the tag as it was set
            // above.
            return false;
        }
        setState(ModuleUpdateState::MODULE_UPDATE_STATE_BACKUP_FINISHED);
        if (tags_.updateTag(1)) return true;
    }
    log_function(3, TAG, "Error updating Upgrade Tag");
    return false;
}

bool UpdateProcess::runPreUpgrade() {
    log_function(5, "PreUpgrade", "UpdateProcess::runPreUpgrade()");
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_PRE_UPGRADE_STARTED);
    try {
        // Every failure in the pre-upgrade resets the step to NOT_UPDATING and returns false;
        // later steps are skipped.
        downloadScripts();
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error downloading scripts: %s", e.what());
        setState(ModuleUpdateState::MODULE_UPDATE_STATE_NOT_UPDATING);
        return false;
    }
    try {
        configureOpkg();
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error configuring opkg: %s", e.what());
        setState(ModuleUpdateState::MODULE_UPDATE_STATE_NOT_UPDATING);
        return false;
    }
    try {
        runScript("PRE_INST");
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error running script: EXCEPTION %s", e.what());
        setState(ModuleUpdateState::MODULE_UPDATE_STATE_NOT_UPDATING);
        return false;
    }
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_PRE_UPGRADE_FINISHED);
    log_function(7, TAG, "UpdateProcess::runPreUpgrade() finished");
    return true;
}

bool UpdateProcess::runUpgrade() {
    log_function(5, TAG, "UpdateProcess::runUpgrade()");
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_UPGRADE_STARTED);
    try {
        runScript("INSTALLATION");
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error running script: EXCEPTION %s", e.what());
        setState(ModuleUpdateState::MODULE_UPDATE_STATE_NOT_UPDATING);
        return false;
    }
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_UPGRADE_FINISHED);
    log_function(7, TAG, "UpdateProcess::runUpgrade() finished");
    return true;
}

bool UpdateProcess::runPostUpgrade() {
    log_function(5, TAG, "UpdateProcess::runPostUpgrade()");
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_POST_UPGRADE_STARTED);
    try {
        runScript("POST_INST");
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error running script: EXCEPTION %s", e.what());
        setState(ModuleUpdateState::MODULE_UPDATE_STATE_NOT_UPDATING);
        return false;
    }
    // This sync is not written to the upgrade log, and its failure returns false with the step
    // left at POST_UPGRADE_STARTED.
    if (runAndList({{"sync"}}, -1) != 0) {
        log_function(3, TAG, "Could not run sync");
        return false;
    }
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_POST_UPGRADE_FINISHED);
    log_function(7, TAG, "UpdateProcess::runPostUpgrade() finished");
    return true;
}

bool UpdateProcess::runFinish() {
    log_function(5, TAG, "UpdateProcess::runFinish()");
    // Tag index 2 writes "UPGRADE OK" on the boot partition, and the step advances only when that
    // write succeeds.
    if (!tags_.updateTag(2)) {
        log_function(3, TAG, "Error updating Upgrade Tag");
        return false;
    }
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_TAG_FINISH);
    return true;
}

bool UpdateProcess::reboot() {
    log_function(5, TAG, "UpdateProcess::reboot()");
    // The journal kept beside the upgrade log: the previous copy moved aside,
    // then "journalctl -x | gzip > file".
    const std::string saved = rootedPath(JOURNAL_BEFORE_REBOOT);
    // This shell text is only written to the log and to syslog; the lambda below runs the same
    // steps directly, without a shell.
    const std::string shown = "( [ -e " + saved + " ] && mv " + saved + " " + saved + ".old; journalctl -x | gzip > " +
                              saved + ")";
    log_function(5, TAG, "runLogCmd: %s", shown.c_str());
    const int status = runLogged(shown, [&](int log) {
        // The result of the move is not checked; a failed move just means the old copy is
        // overwritten below.
        if (FileExists(JOURNAL_BEFORE_REBOOT)) runAndList({{"mv", saved, saved + ".old"}}, log);
        const int out = ::open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) return 1;
        int pipeFds[2];
        // O_CLOEXEC keeps the pipe ends out of unrelated children.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            ::close(out);
            return 1;
        }
        const pid_t journal = spawnProgram({"journalctl", "-x"}, -1, pipeFds[1], log);
        ::close(pipeFds[1]);
        const pid_t gzip = spawnProgram({"gzip"}, pipeFds[0], out, log);
        ::close(pipeFds[0]);
        ::close(out);
        if (journal > 0) waitProgram(journal);
        // A pipeline's status is its last program's.
        const int rc = gzip > 0 ? waitProgram(gzip) : 127;
        return rc < 0 ? 127 : rc;
    });
    if (status != 0) throw std::runtime_error("Error running command: " + shown + " (" + std::to_string(status) + ")");
    {
        const int fd = openUpgradeLog();
        int syncStatus = -1;
        if (fd >= 0) {
            if (writeAll(fd, "++++++++++++++++++\nCMD: sync\n")) syncStatus = runAndList({{"sync"}}, fd);
            ::close(fd);
        }
        if (syncStatus != 0)
            throw std::runtime_error("Error running command: sync (" + std::to_string(syncStatus) + ")");
    }

    char self[PATH_MAX] = {};
    // readlink does not add a NUL, so only the n bytes returned are used; one byte is held back
    // from the buffer.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // The task starts itself again, detached, with the background option and "reboot";
    // runBackgroundSequence then does the actual reboot.
    if (n <= 0 || launchDetached({std::string(self, static_cast<size_t>(n)), BACKGROUND_OPTION, "reboot"}) != 0) {
        log_function(3, TAG, "Could not run halt");
        return false;
    }
    // REBOOTING is saved only after the detached child has started.
    setState(ModuleUpdateState::MODULE_UPDATE_STATE_REBOOTING);
    return true;
}

bool UpdateProcess::runIntegrityCheck() {
    log_function(5, TAG, "UpdateProcess::runIntegrityCheck()");
    try {
        // Unlike the partition tools, this one is run in place rather than copied.
        runLogCmd({{CHECK_IPKS_INTEGRITY}});
    } catch (const std::exception& e) {
        log_function(3, TAG, "Error checking the packages' integrity: EXCEPTION %s", e.what());
        return false;
    }
    return true;
}

bool UpdateProcess::setActiveOK() {
    // Tag index 3 writes "ACTIVE OK".
    if (tags_.updateTag(3)) return true;
    log_function(3, TAG, "setActiveOK(): Error updating Upgrade Tag");
    return false;
}

bool UpdateProcess::setBackupOK() {
    // Tag index 1 writes "BACKUP OK", the same tag runBackup writes once its backup succeeds.
    if (tags_.updateTag(1)) return true;
    log_function(3, TAG, "setBackupOK(): Error updating Upgrade Tag");
    return false;
}

int runBackgroundSequence(const std::string& name) {
    // Each step runs whatever became of the one before ("a ; b").
    auto run = [](const Words& words) { runAndList({words}, -1); };
    if (name == "factory-reset") {
        ::sleep(2);
        run({RESET_FACTORY_DEFAULTS});
        return 0;
    }
    // Any name other than the two known ones returns 1 and runs nothing.
    if (name != "reboot") return 1;
    // The marker is created before the reboot; FORCE_FSCK_MARKER is "/forcefsck".
    run({"touch", rootedPath(FORCE_FSCK_MARKER)});
    run({SYSTEMCTL, "stop", "ntpd"});
    // hwclock --systohc copies the system time into the hardware clock after ntpd has been
    // stopped.
    run({HWCLOCK, "--systohc"});
    run({"sync"});
    const std::string folder = makePrivateFolder("upgrade-tools");
    // When no private folder can be made, the partition check is skipped and the reboot still
    // follows.
    if (!folder.empty()) {
        run({"cp", rootedPath(CHECK_FIX_ACTIVE_PARTITION), folder + "/"});
        run({folder + "/checkFixActivePartition"});
        removeDirectory(folder);
    }
    ::sleep(2);
    run({REBOOT_FROM_UPDATE});
    return 0;
}

bool launchFactoryReset() {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink's length is used because the buffer gets no NUL; true only when the detached child
    // was started.
    return n > 0 &&
           launchDetached({std::string(self, static_cast<size_t>(n)), BACKGROUND_OPTION, "factory-reset"}) == 0;
}

}  // namespace module_agent_task
}  // namespace vornal
