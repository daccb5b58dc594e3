#pragma once
// The remote-management settings and the unit's identity: one object per
// process, made on first use and deleted at exit.
#include <stdexcept>
#include <string>

#include <remotecmd/namespace.h>

namespace vornal_remote_control {

// An identity value that could not be read; the text names it.
class ReadConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings file the installation writes (key=value lines: active,
// interval, url, username, password), mode 0600.
inline const std::string SETTINGS_FILE{"/vornal/conf/remoteagent.conf"};

class RemoteAgentConfig {
public:
    static RemoteAgentConfig* getInstance();
    static void cleanUp();

    // Reads the settings file, then each identity value still missing: the
    // serial number, MAC address and model from the device tree, the host
    // name from `hostname`.  True on the call that completes the identity for
    // the first time, false on every later call.  Throws ReadConfigError for
    // the first value that stays empty; the values read before it are kept.
    static bool readConfig();

    static bool getActive();
    static int getInterval();
    static std::string getUrl();
    static std::string getUsername();
    static std::string getPassword();
    static std::string getSerial();
    static std::string getMAC();
    static std::string getHostname();
    static std::string getModel();
    static bool getRunOnlyOnce();
    static void setRunOnlyOnce(bool runOnlyOnce);
    // Whether the server's replies are written to standard output (off
    // until the daemon's -x turns it on: replies carry passwords, and a
    // service manager keeps standard output in its journal).
    static bool getShowXml();
    static void setShowXml(bool showXml);
    static std::string& getConfigDB();
    static void setConfigDB(std::string path);

private:
    RemoteAgentConfig();
    RemoteAgentConfig(const RemoteAgentConfig&) = delete;
    RemoteAgentConfig& operator=(const RemoteAgentConfig&) = delete;

    // The settings as the file gives them now; the initial values without a
    // usable file.
    void readSettings();
    void complain(const std::string& problem);

    bool mActive = false;
    int mInterval = 1;
    std::string mUrl;
    std::string mUsername;
    std::string mPassword;
    std::string mSerial;
    std::string mMAC;
    std::string mHostname;
    std::string mModel;
    bool mRunOnlyOnce = false;
    bool mShowXml = false;
    std::string mConfigDB;
    bool mConfigRead = false;
    std::string mLastComplaint;  // the settings problem logged last

    static RemoteAgentConfig* mInstance;
};

using RemoteControlConfig = RemoteAgentConfig;

}  // namespace vornal_remote_control
