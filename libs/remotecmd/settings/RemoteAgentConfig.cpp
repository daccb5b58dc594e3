// The remote-management settings, read from the installation's settings file,
// and the unit's identity, read once from the device tree and `hostname`.
#include <remotecmd/settings/RemoteAgentConfig.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <platform/paths.h>
#include <remotecmd/settings/Log.h>

namespace vornal_remote_control {

namespace {

// A settings file is a few short lines; anything larger is not one.
constexpr off_t SETTINGS_MAX_BYTES = 64 * 1024;

// Strips spaces, tabs, CR and LF from both ends: "  a b \r" gives "a b", and an all-blank string
// gives "".
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The settings file's text; false with the reason in problem when the file
// is there but must not be used, false with problem empty when it is absent.
bool readSettingsText(std::string& text, std::string& problem) {
    const std::string path = vornal::rootedPath(SETTINGS_FILE);
    // O_NOFOLLOW refuses a symbolic link as the file itself and O_NONBLOCK keeps the open of a
    // FIFO from waiting; fstat below then rejects anything that is not a regular file. ENOENT or
    // ENOTDIR counts as absence, not as a problem.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) problem = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0)
        problem = std::string("cannot be read: ") + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "is not a regular file";
    else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        problem = "can be read by group or others (it must have mode 0600)";
    else if (st.st_size > SETTINGS_MAX_BYTES)
        problem = "is too large";
    else {
        // One byte beyond the size fstat reported, so a read that fills it means the file grew
        // after fstat and is refused; a single read is made and a shorter one is accepted.
        std::vector<char> bytes(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n < 0 || n > st.st_size)
            problem = "cannot be read";
        else {
            text.assign(bytes.data(), static_cast<size_t>(n));
            ok = true;
        }
    }
    ::close(fd);
    return ok;
}

// One identity value from a device-tree file, NUL and newline characters
// removed.
std::string deviceTreeWord(const std::string& path) {
    // Every NUL and newline is removed wherever it sits, including the NUL that ends a device-tree
    // string property.
    std::string value = vornal::getSysfsValue<std::string>(path);
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\n'; }),
                value.end());
    return value;
}

}  // namespace

// Created on first use by getInstance and deleted at exit by cleanUp, which the constructor
// registers with atexit.
RemoteAgentConfig* RemoteAgentConfig::mInstance = nullptr;

RemoteAgentConfig::RemoteAgentConfig() { std::atexit(&RemoteAgentConfig::cleanUp); }

RemoteAgentConfig* RemoteAgentConfig::getInstance() {
    if (mInstance == nullptr) mInstance = new RemoteAgentConfig();
    return mInstance;
}

void RemoteAgentConfig::cleanUp() {
    delete mInstance;
    mInstance = nullptr;
}

// An empty problem logs nothing but resets the memory, so a problem that goes away and comes back
// is logged again: A, A, "", A logs A twice.
void RemoteAgentConfig::complain(const std::string& problem) {
    // One line per problem, not one per daemon loop.
    if (problem == mLastComplaint) return;
    mLastComplaint = problem;
    if (!problem.empty()) logFramework(LOG_ERR, "%s", problem.c_str());
}

void RemoteAgentConfig::readSettings() {
    // Defaults go in first, so an absent or refused file leaves remote management inactive and
    // keeps no credentials from an earlier read.
    mActive = false;
    mInterval = 1;
    mUrl.clear();
    mUsername.clear();
    mPassword.clear();

    std::string text;
    std::string problem;
    if (!readSettingsText(text, problem)) {
        // An absent file passes an empty problem, which logs nothing and clears the last
        // complaint.
        complain(problem.empty() ? "" : "Settings file " + SETTINGS_FILE + " " + problem +
                                            ": remote management stays inactive");
        return;
    }

    // Values are gathered in locals and copied to the members only after the URL checks at the
    // end.
    bool active = false;
    int interval = 1;
    std::string url, username, password;
    std::vector<std::string> problems;
    size_t start = 0;
    // The <= lets a last line without a trailing newline be read; text ending in '\n' yields one
    // final empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        // Blank lines, '#' lines, lines without '=' and unknown keys are ignored; a repeated key
        // keeps its last value.
        if (line.empty() || line[0] == '#') continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = trimmed(line.substr(0, equals));
        std::string value = trimmed(line.substr(equals + 1));
        if (key == "active") {
            // Only a value that strtol reads as 1 activates: "1", "01" and "1x" do, "yes" and "2"
            // do not.
            active = std::strtol(value.c_str(), nullptr, 10) == 1;
        } else if (key == "interval") {
            char* stop = nullptr;
            errno = 0;
            long n = std::strtol(value.c_str(), &stop, 10);
            // The whole value must be a decimal integer from 1 to INT_MAX: "5" gives 5, while "0",
            // "5x", "" or an overflowing number keep 1 and add a problem.
            if (stop == value.c_str() || *stop != '\0' || errno != 0 || n < 1 || n > INT_MAX)
                problems.push_back("interval is not a number of loops, 1 is used");
            else
                interval = static_cast<int>(n);
        } else if (key == "url") {
            url = value;
        } else if (key == "username") {
            username = value;
        } else if (key == "password") {
            password = value;
        }
    }

    // compare on a string shorter than 8 characters returns nonzero, so "http" alone is refused
    // too; a refused URL also drops the username and password.
    if (!url.empty() && url.compare(0, 8, "https://") != 0) {
        // The credentials go with every request: never over plain HTTP.
        problems.push_back("url does not start with https://: remote management stays inactive");
        url.clear();
        username.clear();
        password.clear();
        active = false;
    } else if (active && url.empty()) {
        problems.push_back("url is missing: remote management stays inactive");
        active = false;
    }
    if (!url.empty() && url.back() != '/') url += '/';

    mActive = active;
    mInterval = interval;
    mUrl = url;
    mUsername = username;
    mPassword = password;

    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    // Problems are joined with "; " into one log line; with none, the empty string reaches
    // complain and resets it.
    complain(joined.empty() ? "" : "Settings file " + SETTINGS_FILE + ": " + joined);
}

// Settings are reread on every call, identity values only while empty. Returns true on the first
// completed call and on any call that filled a value, false otherwise; an empty value throws
// ReadConfigError, and mConfigRead stays false until the hostname is known, so the call after a
// failure starts from true again.
bool RemoteAgentConfig::readConfig() {
    RemoteAgentConfig* config = getInstance();
    config->readSettings();

    bool result = !config->mConfigRead;
    struct Source {
        std::string* member;
        const std::string* file;
        const char* failure;
    };
    const Source sources[] = {
        {&config->mSerial, &vornal::DT_SERIAL, "Could not read Serial Number"},
        {&config->mMAC, &vornal::DT_MAC, "Could not read MAC"},
        {&config->mModel, &vornal::DT_MODELO, "Could not read model"},
    };
    for (const Source& source : sources) {
        if (!source.member->empty()) continue;
        *source.member = deviceTreeWord(*source.file);
        if (source.member->empty()) {
            logFramework(LOG_ERR, "%s", source.failure);
            throw ReadConfigError(source.failure);
        }
        result = true;
    }

    if (!config->mHostname.empty()) {
        config->mConfigRead = true;
        return result;
    }
    // Only the first line of the command's output, at most 127 characters, is kept, with trailing
    // whitespace removed; a failed popen or no output leads to the throw below.
    if (FILE* pipe = ::popen("hostname", "r")) {
        char line[128];
        if (std::fgets(line, sizeof line, pipe) != nullptr) {
            config->mHostname = line;
            size_t last = config->mHostname.find_last_not_of(" \n\r\t");
            config->mHostname.erase(last == std::string::npos ? 0 : last + 1);
        }
        ::pclose(pipe);
    }
    // A hostname read in this call always returns true.
    if (!config->mHostname.empty()) {
        config->mConfigRead = true;
        return true;
    }
    logFramework(LOG_ERR, "Could not read hostname");
    throw ReadConfigError("Could not read hostname");
}

// Each accessor goes through getInstance, creating the instance if needed, and returns what
// readSettings, readConfig or the setters last stored.
bool RemoteAgentConfig::getActive() { return getInstance()->mActive; }
int RemoteAgentConfig::getInterval() { return getInstance()->mInterval; }
std::string RemoteAgentConfig::getUrl() { return getInstance()->mUrl; }
std::string RemoteAgentConfig::getUsername() { return getInstance()->mUsername; }
std::string RemoteAgentConfig::getPassword() { return getInstance()->mPassword; }
std::string RemoteAgentConfig::getSerial() { return getInstance()->mSerial; }
std::string RemoteAgentConfig::getMAC() { return getInstance()->mMAC; }
std::string RemoteAgentConfig::getHostname() { return getInstance()->mHostname; }
std::string RemoteAgentConfig::getModel() { return getInstance()->mModel; }
bool RemoteAgentConfig::getRunOnlyOnce() { return getInstance()->mRunOnlyOnce; }
void RemoteAgentConfig::setRunOnlyOnce(bool runOnlyOnce) { getInstance()->mRunOnlyOnce = runOnlyOnce; }
bool RemoteAgentConfig::getShowXml() { return getInstance()->mShowXml; }
void RemoteAgentConfig::setShowXml(bool showXml) { getInstance()->mShowXml = showXml; }
// A reference into the instance, valid until cleanUp runs at exit.
std::string& RemoteAgentConfig::getConfigDB() { return getInstance()->mConfigDB; }
void RemoteAgentConfig::setConfigDB(std::string path) { getInstance()->mConfigDB = std::move(path); }

}  // namespace vornal_remote_control
