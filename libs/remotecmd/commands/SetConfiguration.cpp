// setConfiguration: a received configuration document written to the global
// configuration database in one transaction, the versions of what changed
// raised, then the follow-up actions.
#include <syslog.h>

#include <cstdio>

#include <constants/platform.h>
#include <platform/boardtools.h>
#include <platform/log.h>
#include <platform/opendb.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/core/DbExec.h>
#include <remotecmd/settings/Log.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

namespace {

// The sections a Set accepts, names compared without regard to case.
using SetSection = int (CmdSetConfiguration::*)(const Node*);
struct SetSectionEntry {
    const char* element;
    SetSection apply;
};
const SetSectionEntry SET_SECTIONS[] = {
    {"identification", &CmdSetConfiguration::setIdentificationConfig},
    {"regional", &CmdSetConfiguration::setRegionalConfig},
    {"multibase", &CmdSetConfiguration::setMultiBaseConfig},
    {"dvbNetworks", &CmdSetConfiguration::setDvbNetworksConfig},
    {"SAP", &CmdSetConfiguration::setSAPConfig},
    {"SAPGroups", &CmdSetConfiguration::setSAPGroupsConfig},
    {"lnbList", &CmdSetConfiguration::setLnbsConfig},
    {"diseqcs", &CmdSetConfiguration::setDiseqcsConfig},
    {"preferredLanguages", &CmdSetConfiguration::setPreferredLanguagesConfig},
    {"channelMappingList", &CmdSetConfiguration::setChannelMappingList},
    {"scramblings", &CmdSetConfiguration::setScramblingsConfig},
    {"modules", &CmdSetConfiguration::setModulesConfig},
};

// A line logged always with the remote agent's prefix, and once more
// without it under the framework's log bit.
void logTwice(int priority, const std::string& line) {
    vornal::logSys(priority, "REMOTEAGENT::: %s", line.c_str());
    logFramework(priority, "%s", line.c_str());
}

}  // namespace

CmdSetConfiguration::CmdSetConfiguration(const Node* command) : Command(command) {}

CmdSetConfiguration::~CmdSetConfiguration() {
    if (mDb != nullptr) sqlite3_close(mDb);
}

void CmdSetConfiguration::reportError(ErrorCode code, const std::string& detail) {
    mResult.addError(code, detail);
    logTwice(LOG_ERR, "Error " + std::to_string(static_cast<int>(code)) + ", " +
                          (detail.empty() ? std::string(errorStr(code)) : detail));
}

void CmdSetConfiguration::runCommand() {
    // What an earlier, rolled-back run gathered must not fire now.
    mActions.clear();
    mVersions.clear();
    support::beginResult(mResult, "setConfiguration");
    if (mCommandNode == nullptr) {
        reportError(ERR_INVALID_COMMAND, "");
        return;
    }
    const Node* configuration = nullptr;
    for (const Node* node = mCommandNode->first_node("configuration", 0, true); node != nullptr;
         node = node->next_sibling("configuration", 0, true))
        if (node->type() == rapidxml::node_element) {
            configuration = node;
            break;
        }
    if (configuration == nullptr) {
        reportError(ERR_INVALID_COMMAND, "");
        return;
    }
    setConfigurationXML(configuration);
}

void CmdSetConfiguration::setConfigurationXML(const Node* configuration) {
    if (configuration == nullptr) {
        reportError(ERR_INVALID_COMMAND, "");
        return;
    }
    if (mDb != nullptr) {
        sqlite3_close(mDb);
        mDb = nullptr;
    }
    mDb = openDb(vornal::DB_CONFIG_GLOBAL);
    if (mDb == nullptr) {
        reportError(ERR_DB_ACCESS, "Could not open DB");
        return;
    }
    // The write lock from the start: a controller write between a section's
    // reads and its writes cannot make the transaction fail half-way.
    if (dbExec(mDb, "BEGIN IMMEDIATE TRANSACTION") != SQLITE_OK) {
        reportError(ERR_DB_ACCESS, "Could not start transaction");
        sqlite3_close(mDb);
        mDb = nullptr;
        return;
    }

    for (const Node* child = configuration->first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) continue;
        const std::string name(child->name(), child->name_size());
        std::printf("Processing: %s\n", name.c_str());
        std::fflush(stdout);
        const SetSectionEntry* section = nullptr;
        for (const SetSectionEntry& entry : SET_SECTIONS)
            if (support::sameIgnoringCase(name, entry.element)) section = &entry;
        if (section == nullptr) {
            logTwice(LOG_ERR, "Unknown configuration setting: " + name);
            continue;
        }
        if ((this->*section->apply)(child) == 0) {
            dbRollbackAndClose();
            reportError(ERR_SET_CONFIGURATION, "");
            mResult.setResult(1);
            return;
        }
    }

    // The controller carries a change to the modules only when its version
    // moved; raised in the same transaction as the change.
    if (!mVersions.raise(mDb)) {
        reportError(ERR_DB_ACCESS, "Could not raise table versions");
        dbRollbackAndClose();
        return;
    }
    if (dbExec(mDb, "COMMIT") != SQLITE_OK) {
        reportError(ERR_DB_ACCESS, "Could not commit transaction");
        dbRollbackAndClose();
        return;
    }
    sqlite3_close(mDb);
    mDb = nullptr;

    if (mActions.count(ACTION_COUNTRY_CHANGED) != 0) applyCountryChanged();
    if (mActions.count(ACTION_SCRAMBLING_CHANGED) != 0 &&
        support::runProgram(SCRAMBLING_KEY_GENERATOR, {SCRAMBLING_KEY_FILE}) != 0) {
        reportError(ERR_SCRAMBLING_KEY, "");
        mResult.setResult(1);
        return;
    }
    mResult.setResult(0);
}

int CmdSetConfiguration::dbRollbackAndClose() {
    if (mDb == nullptr) return SQLITE_OK;
    if (dbExec(mDb, "ROLLBACK") != SQLITE_OK) reportError(ERR_DB_ACCESS, "Could not rollback transaction");
    const int closed = sqlite3_close(mDb);
    mDb = nullptr;
    return closed;
}

int CmdSetConfiguration::applyCountryChanged() {
    logFramework(LOG_DEBUG, "applyCountryChanged()");
    // systemctl from PATH, its words as arguments, no shell.
    const pid_t pid = vornal::spawnProgram({"systemctl", "--no-block", "start", COUNTRY_SERVICE});
    const int status = pid > 0 ? vornal::waitProgram(pid) : -1;
    if (status == 0) return 1;
    logFramework(LOG_ERR, "Error (%d) restarting cron", status);
    return 0;
}

}  // namespace vornal_remote_control
