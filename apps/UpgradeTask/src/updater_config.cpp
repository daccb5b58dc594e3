/*
 * Loads and stores the task's timeout settings as "key=value" lines in a small text file.
 * ReadConfig parses the file and copies the numeric values of known keys into params_ and
 * fileVersion_. When the file is missing, unreadable, has no file_version, or has a version other
 * than 1, ReadConfig calls StoreConfig, which rewrites the whole file from the values currently
 * held. getParam and setParam read and write params_ by index, with a bounds check.
 */
#include "updater_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>

namespace vornal {
namespace updater {

// StoreConfig makes this folder only when the file itself is absent.
const char* const UPDATER_CONFIG_FOLDER = "/etc/vornal/UpgradeTask/";
const char* const UPDATER_CONFIG_FILE = "/etc/vornal/UpgradeTask/UpgradeTask.conf";

namespace {

const char* const TAG = "UpgradeTask";
const char* const FILE_VERSION_KEY = "file_version";
// The key at position i names params_[i]. StoreConfig writes the keys in this order, and
// ReadConfig matches names against it.
const char* const KEYS[UpdaterConfig::PARAM_COUNT] = {
    "tmo_ms_command_runBackup",       "tmo_ms_command_runInstallation", "tmo_ms_command_runIntegrityCheck",
    "tmo_ms_command_runStopServices", "tmo_ms_command_runPreInst",      "tmo_ms_command_runPostInst",
    "tmo_ms_management_contact",
};
// A configuration file is a few hundred bytes; anything far larger is not one.
const off_t MAX_FILE_BYTES = 64 * 1024;

// The value text converted like stoi: optional blanks and sign, then at least
// one digit; what follows the digits is ignored.  False when there is no
// number or it does not fit 32 bits.
bool toInt32(const std::string& text, int32_t& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // errno is cleared first so that an ERANGE left over from an earlier call is not read as an
    // overflow. The explicit bounds catch values that fit a long but not 32 bits. Examples:
    // "3000ms" gives 3000, "abc" gives false, and "99999999999" gives false.
    const long v = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// The file's text when it is a regular file of sane size; false otherwise.
bool readConfigFile(std::string& text) {
    return readRegularFile(rootedPath(UPDATER_CONFIG_FILE), MAX_FILE_BYTES, text);
}

}  // namespace

int32_t UpdaterConfig::getParam(int index) const {
    log_function(7, TAG, "getParam: %d.", index);
    // An index out of range returns 0, which looks the same to the caller as a stored 0.
    if (index < 0 || index >= PARAM_COUNT) return 0;
    return params_[index];
}

bool UpdaterConfig::setParam(int index, int32_t value) {
    log_function(7, TAG, "setParam: %d (value: %d).", index, value);
    // An index out of range changes nothing and returns false.
    if (index < 0 || index >= PARAM_COUNT) return false;
    params_[index] = value;
    return true;
}

// Always returns true, even when StoreConfig fails. Unknown keys are skipped. A key that appears
// twice keeps its last numeric value.
bool UpdaterConfig::ReadConfig() {
    std::string text;
    bool versionRead = false;
    if (readConfigFile(text)) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            // Each line is cut at its first tab and then at its first space. For example,
            // "tmo_ms_management_contact=700 # note" is read as "tmo_ms_management_contact=700".
            line = line.substr(0, line.find('\t'));
            line = line.substr(0, line.find(' '));
            const size_t eq = line.find('=');
            // When an '=' was found the line is not empty, so line[0] exists. Comment lines
            // starting with '#' and lines without '=' are skipped.
            if (eq == std::string::npos || line[0] == '#') continue;
            const std::string key = line.substr(0, eq);
            int32_t* field = nullptr;
            if (key == FILE_VERSION_KEY) {
                field = &fileVersion_;
            } else {
                for (int i = 0; i < PARAM_COUNT; i++)
                    if (key == KEYS[i]) field = &params_[i];
            }
            if (field == nullptr) continue;
            int32_t value = 0;
            if (!toInt32(line.substr(eq + 1), value)) {
                // A value that is not a number must not end the task (it may
                // come from a package's script in the middle of an upgrade).
                log_function(3, TAG, "ReadConfig: value of %s is not a number, ignored", key.c_str());
                continue;
            }
            *field = value;
            if (field == &fileVersion_) versionRead = true;
        }
        // Only a file that carried file_version=1 is left as it is. For example, a file holding
        // only tmo_ms_management_contact=700 is rewritten with that value, file_version=1, and the
        // current values of the other keys.
        if (versionRead && fileVersion_ == 1) {
            log_function(7, TAG, "ReadConfig: Parameters updated.");
            return true;
        }
        fileVersion_ = 1;
    }
    log_function(6, TAG, "ReadConfig: calling to StoreConfig.");
    StoreConfig();
    log_function(7, TAG, "ReadConfig: Parameters updated.");
    return true;
}

bool UpdaterConfig::StoreConfig() {
    // The folder is created only when the file does not exist yet. An existing file is opened
    // directly.
    if (!FileExists(UPDATER_CONFIG_FILE) && createDirectory(UPDATER_CONFIG_FOLDER, 0755) != 0) {
        log_function(3, TAG, "Could not create %s directory. Not storing configuration.", UPDATER_CONFIG_FOLDER);
        return false;
    }
    std::string text = std::string(FILE_VERSION_KEY) + "=" + std::to_string(fileVersion_) + "\n";
    for (int i = 0; i < PARAM_COUNT; i++) text += std::string(KEYS[i]) + "=" + std::to_string(params_[i]) + "\n";
    // O_TRUNC rewrites the file in place. O_NOFOLLOW makes the open fail when the final path
    // component is a symbolic link.
    const int fd = ::open(rootedPath(UPDATER_CONFIG_FILE).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0644);
    if (fd < 0) {
        log_function(3, TAG, "Could not create %s file. Not storing configuration.", UPDATER_CONFIG_FILE);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    // Partial writes continue from the byte that was reached. EINTR retries the write. A zero
    // return or any other error fails the store, and so does a failing close.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        log_function(3, TAG, "Could not create %s file. Not storing configuration.", UPDATER_CONFIG_FILE);
        return false;
    }
    log_function(7, TAG, "StoreConfig: Parameters stored on file.");
    return true;
}

}  // namespace updater
}  // namespace vornal
