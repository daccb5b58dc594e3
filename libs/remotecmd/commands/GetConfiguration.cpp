// getConfiguration: the whole headend configuration read from the global
// configuration database as one document.
#include <syslog.h>

#include <constants/platform.h>
#include <platform/opendb.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/settings/Log.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

namespace {

// The sections a Get writes, in document order.
using GetSection = Node* (CmdGetConfiguration::*)();
const GetSection GET_SECTIONS[] = {
    &CmdGetConfiguration::getIdentificationConfig,     &CmdGetConfiguration::getRegionalConfig,
    &CmdGetConfiguration::getMultiBaseConfig,          &CmdGetConfiguration::getDvbNetworksConfig,
    &CmdGetConfiguration::getSAPConfig,                &CmdGetConfiguration::getSAPGroupsConfig,
    &CmdGetConfiguration::getLnbsConfig,               &CmdGetConfiguration::getDiseqcsConfig,
    &CmdGetConfiguration::getPreferredLanguagesConfig, &CmdGetConfiguration::getChannelMappingConfig,
    &CmdGetConfiguration::getModulesConfig,
};

}  // namespace

CmdGetConfiguration::CmdGetConfiguration(const Node* command) : Command(command) {}

CmdGetConfiguration::~CmdGetConfiguration() {
    freeSettings();
    closeDatabases();
}

void CmdGetConfiguration::closeDatabases() {
    if (mConfigDb != nullptr) sqlite3_close(mConfigDb);
    if (mTempDb != nullptr) sqlite3_close(mTempDb);
    mConfigDb = nullptr;
    mTempDb = nullptr;
}

void CmdGetConfiguration::freeSettings() {
    mSettings.clear();
    if (mSettingRows != nullptr) vornaldb::sq3::tConfiguracionWebGlobal::freeVector(mSettingRows);
    mSettingRows = nullptr;
}

void CmdGetConfiguration::runCommand() {
    logFramework(LOG_DEBUG, "Running %s command", "getConfiguration");
    Node* resultNode = mResult.allocate_node("getConfigurationResult", nullptr);
    mConfiguration = mResult.allocate_node("configuration", nullptr);
    resultNode->append_node(mConfiguration);

    // A run starts from scratch, whatever an earlier one left.
    freeSettings();
    closeDatabases();
    mConfigDb = openDb(vornal::DB_CONFIG_GLOBAL);
    if (mConfigDb == nullptr) {
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }
    mTempDb = openDb(vornal::DB_TEMP_GLOBAL);
    if (mTempDb == nullptr) {
        mResult.addError(ERR_DB_ACCESS, "");
        closeDatabases();
        return;
    }

    mSettingRows = vornaldb::sq3::tConfiguracionWebGlobal::doSelect(mConfigDb, "");
    if (vornaldb::sq3::lastReadFailed())
        mResult.addError(ERR_DB_ACCESS, "Could not read configuracionWebGlobal");  // no settings, no configuration
    else
        mSettings = vornaldb::copyVectorToMap(*mSettingRows);

    if (mResult.getErrors().count(ERR_DB_ACCESS) == 0)
        for (GetSection section : GET_SECTIONS) mConfiguration->append_node((this->*section)());

    // A section that could not read its tables leaves the document out: an
    // incomplete configuration is no success, and the run is repeated.
    const bool complete = mResult.getErrors().count(ERR_DB_ACCESS) == 0;
    if (complete) mResult.setData(resultNode);
    freeSettings();
    closeDatabases();
    if (complete) mResult.setResult(0);
}

}  // namespace vornal_remote_control
