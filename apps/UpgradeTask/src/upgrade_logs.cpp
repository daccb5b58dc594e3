/*
 * Keeps two records of upgrades in the storage folder: a command log, to which runLogCmd appends a
 * dated header and then the command's own output, and a gzip-compressed history that
 * upgrade_history_log extends with the lines history_lines builds. Each history update
 * decompresses the whole history into a private work file, appends the new lines there and to the
 * plain upgrade log, compresses the result into a sibling file and renames it over the old
 * history, so a failure part way leaves the previous history in place. The plain upgrade log is
 * truncated when an upgrade starts, so it holds only the latest one.
 */
#include "upgrade_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <platform/boardtools.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <platform/timefuncs.h>

namespace vornal {
namespace updater {

const char* const COMMAND_LOG = "/mnt/storage/UpgradeTask/log";
const char* const COMMAND_LOG_OLD = "/mnt/storage/UpgradeTask/log.old";
const char* const UPGRADE_LOG = "/mnt/storage/UpgradeTask/upgrade_log.txt";
const char* const UPGRADE_HISTORY_LOG = "/mnt/storage/UpgradeTask/upgrade_history_log.txt.gz";

namespace {

const char* const TAG = "UpgradeTask";
const char* const LOG_FOLDER = "/mnt/storage/UpgradeTask";

// write may take only part of the text, so it is called again on the rest; EINTR retries, and a
// zero or failed write returns false with errno left for the caller.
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

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    // {"gzip", "-d"} gives "gzip -d"; used only for the log and the exception text.
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Drops NUL and newline so one model text cannot break the one-line-per-slot layout.
std::string withoutNulAndNewline(const std::string& text) {
    std::string clean;
    for (const char c : text)
        if (c != '\0' && c != '\n') clean += c;
    return clean;
}

std::string orError(const std::string& text) { return text.empty() ? "ERROR" : text; }

// The history with the new lines, compressed beside it and moved over it.
// 0, or the errno of the step that failed.
int rewriteHistory(const std::vector<std::string>& lines, bool newUpgradeLog) {
    const std::string history = rootedPath(UPGRADE_HISTORY_LOG);
    std::string work = rootedPath(std::string(LOG_FOLDER) + "/.updater_historyXXXXXX");
    // mkostemp writes the generated name into work itself, so the later unlink removes the file
    // actually created.
    const int fd = ::mkostemp(&work[0], O_CLOEXEC);  // private: mode 0600
    if (fd < 0) return errno;
    int error = 0;
    // A missing or unreadable history gives an empty work file.
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // gzip's errors go to /dev/null and its exit status is ignored, so a missing or broken history
    // leaves the work file empty.
    waitProgram(spawnProgram({"gzip", "-d", "-c", history}, -1, fd, devnull));
    // Places the offset after the decompressed text so the new lines follow it.
    if (::lseek(fd, 0, SEEK_END) < 0) error = errno;

    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (newUpgradeLog ? O_TRUNC : 0);
    const int upgradeLog = ::open(rootedPath(UPGRADE_LOG).c_str(), flags, 0644);
    // Only the first error is kept; later steps do not overwrite it.
    if (upgradeLog < 0 && error == 0) error = errno;
    for (const std::string& line : lines) {
        // Once an error is set the work file gets no more lines, but the upgrade log still gets
        // each one.
        if (error == 0 && !writeAll(fd, line + "\n")) error = errno != 0 ? errno : EIO;
        if (upgradeLog >= 0 && !writeAll(upgradeLog, line + "\n") && error == 0) error = errno != 0 ? errno : EIO;
    }
    if (upgradeLog >= 0) ::close(upgradeLog);

    if (error == 0) {
        const std::string fresh = history + ".new";
        const int out = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) {
            error = errno;
        } else {
            const int status = waitProgram(spawnProgram({"gzip", "-c", work}, -1, out, devnull));
            if (::fsync(out) != 0 && status == 0) error = errno;
            ::close(out);
            // A negative status means gzip could not be started (ENOENT); a nonzero exit becomes
            // EIO.
            if (status != 0 && error == 0) error = status < 0 ? ENOENT : EIO;
            // rename replaces the history in one step within the same folder, so readers see the
            // old or the new file, never a half-written one.
            if (error == 0 && ::rename(fresh.c_str(), history.c_str()) != 0) error = errno;
            if (error != 0) ::unlink(fresh.c_str());
        }
    }
    if (devnull >= 0) ::close(devnull);
    ::close(fd);
    ::unlink(work.c_str());
    ::sync();
    return error;
}

}  // namespace

std::string date_text() {
    timeval now{};
    platformtime::getSystemTime(now);
    const time_t t = now.tv_sec;
    tm local{};
    localtime_r(&t, &local);
    char text[64];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    const size_t n = std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Z %Y", &local);
    return std::string(text, n);
}

void runLogCmd(const std::vector<std::string>& argv) {
    const std::string shown = joined(argv);
    log_function(5, TAG, "runLogCmd: %s", shown.c_str());
    createDirectory(LOG_FOLDER, 0775);
    const int fd =
        ::open(rootedPath(COMMAND_LOG).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    int status = -1;
    if (fd >= 0) {
        if (writeAll(fd, "==================\n" + date_text() + "\nCMD: " + shown + "\n------------------\n"))
            status = waitProgram(spawnProgram(argv, -1, fd, -1));
        ::close(fd);
    }
    // A failed open leaves status at -1, so a log that cannot be opened, a failed header write, a
    // failed start and a nonzero exit all throw.
    if (status != 0) throw std::runtime_error("Error running command: " + shown + " (" + std::to_string(status) + ")");
}

std::vector<std::string> history_lines(int kind, const std::string& text, const Slots& slots,
                                       const FirmwarePackage& selected, const std::string& date) {
    std::vector<std::string> lines;
    switch (kind) {
    case HISTORY_START: {
        lines.push_back("======== NEW UPGRADE PROCESS STARTED ==========");
        lines.push_back("Started at: " + date);
        lines.push_back("Upgrade file: " + selected.path);
        lines.push_back(std::string("Upgrade file source: ") + source_name(selected.source));
        lines.push_back("HEADEND INFO:");
        const SlotModule empty;
        // Ten lines, slots 0 to 9; a slot not found uses a default SlotModule, whose empty serial
        // and software version print as "ERROR".
        for (uint32_t slot = 0; slot <= 9; slot++) {
            const SlotModule* found = slots.find(slot);
            const SlotModule& m = found != nullptr ? *found : empty;
            const auto& id = m.status.moduleId;
            lines.push_back("Slot: " + std::to_string(slot) + ", model: " + withoutNulAndNewline(id.model) +
                            ", serial: " + orError(id.serialNumber) + ", hwVersion: " + id.hwVersion +
                            ", swVersion: " + orError(id.swVersion) +
                            ", will be upgraded: " + (m.upgradable ? "YES" : "NO"));
        }
        break;
    }
    case HISTORY_END:
        lines.push_back("----");
        lines.push_back("Ended " + text + " at: " + date);
        break;
    case HISTORY_AFTER_REBOOT:
        lines.push_back("++++");
        lines.push_back("After reboot: Upgrade ended " + text + ".");
        break;
    // An unknown kind gives no lines, and the history is still rewritten with its old content.
    default: break;
    }
    return lines;
}

void upgrade_history_log(int kind, const std::string& text, const Slots& slots, const FirmwarePackage& selected) {
    createDirectory(LOG_FOLDER, 0775);
    const int error = rewriteHistory(history_lines(kind, text, slots, selected, date_text()), kind == HISTORY_START);
    // Failures are only logged; the caller is not told.
    if (error != 0) log_function(3, TAG, "upgrade_history_log: errno %d", error);
}

}  // namespace updater
}  // namespace vornal
