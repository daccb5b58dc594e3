#pragma once
// The whole headend configuration as one document: getConfiguration reads
// it from the global configuration database, setConfiguration writes a
// received one back in one transaction, raises the table versions of what it
// changed (so that the controller carries the change to the modules) and
// then starts the follow-up actions the changes need.
//
// The document's sections, in the order a Get writes them (a Get writes no
// scramblings section; a Set accepts one):
//   identification, regional, multibase, dvbNetworks, SAP, SAPGroups,
//   lnbList, diseqcs, preferredLanguages, channelMappingList, modules
#include <sqlite3.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/Command.h>
#include <remotecmd/tables/HeadendTables.h>
#include <remotecmd/tables/InputTables.h>
#include <remotecmd/tables/OutputTables.h>

namespace vornal_remote_control {

// The key generator's command line after a change of the scrambling keys.
inline const std::string SCRAMBLING_KEY_GENERATOR{"/vornal/bin/vsecurekeys"};
inline const std::string SCRAMBLING_KEY_FILE{"/vornal/datosWeb/ScramblingKeys/vsecurekeys.txt"};
// The service that applies a changed country.
inline const std::string COUNTRY_SERVICE{"tot_gen.service"};

// The version keys (vornal::TABLE_*) of the tables one Set changed: the
// headend-wide ones go to Versiones, the module ones to the module's row of
// VersionesModulos.
class ChangedVersions {
public:
    void headend(const std::string& key) { mHeadend.insert(key); }
    void module(const std::string& key, const std::string& mac) { mModules.insert({key, mac}); }
    void clear() {
        mHeadend.clear();
        mModules.clear();
    }
    bool empty() const { return mHeadend.empty() && mModules.empty(); }

    // Raises each version by one on db (inside the caller's transaction); a
    // missing row is made with version 1.  False at the first read or write
    // that failed.
    bool raise(sqlite3* db) const;

private:
    std::set<std::string> mHeadend;
    std::set<std::pair<std::string, std::string>> mModules;  // key, MAC
};

class CmdSetConfiguration;

// The PID orders of one output service, as read.
using PidGroup = std::vector<std::unique_ptr<vornaldb::sq3::tPIDsSalidaGlobal>>;

// A module of the headend as the modules section finds it: the columns of
// its RedesModulos row (a NULL column as the empty text).
struct ModuleId {
    std::string mac;
    std::string model;
    std::string isMaster;
    std::string base;
    std::string host;
};

// A <module> element of a document: the same five texts from its children
// (empty when missing), whether a module of the headend was given to it,
// and the element.
struct ModuleIdConfig {
    ModuleId id;
    bool assigned = false;
    const rapidxml::xml_node<char>* element = nullptr;
};

// One headend-wide setting of a section: its element, its key (nombre) in
// configuracionWebGlobal, the follow-up action (SetCfgActionFlag) a change
// of it needs and the version key (vornal::TABLE_*) it raises.
struct ConfigField {
    std::string element;
    std::string key;
    int action;
    std::string version;
};

class CmdGetConfiguration : public Command {
public:
    explicit CmdGetConfiguration(const rapidxml::xml_node<char>* command);
    ~CmdGetConfiguration() override;
    void runCommand() override;

    // The <configuration> of the last run; null before the first.
    rapidxml::xml_node<char>* getConfigurationXML() const { return mConfiguration; }

    // Each returns a new element of the result document, not attached.
    rapidxml::xml_node<char>* getIdentificationConfig();
    rapidxml::xml_node<char>* getRegionalConfig();
    rapidxml::xml_node<char>* getMultiBaseConfig();
    rapidxml::xml_node<char>* getDvbNetworksConfig();
    rapidxml::xml_node<char>* getSAPConfig();
    rapidxml::xml_node<char>* getSAPGroupsConfig();
    rapidxml::xml_node<char>* getLnbsConfig();
    rapidxml::xml_node<char>* getDiseqcsConfig();
    rapidxml::xml_node<char>* getPreferredLanguagesConfig();
    rapidxml::xml_node<char>* getChannelMappingConfig();
    rapidxml::xml_node<char>* getModulesConfig();

    // A module's own sections, each a new element; services also take the
    // module's model code.
    rapidxml::xml_node<char>* getModuleNetworkConfig(const std::string& mac);
    rapidxml::xml_node<char>* getModuleInputsConfig(const std::string& mac);
    rapidxml::xml_node<char>* getModuleOutputsConfig(const std::string& mac);
    rapidxml::xml_node<char>* getModuleServicesConfig(const std::string& mac, int model);
    rapidxml::xml_node<char>* getModuleRemappingPIDs(const std::string& mac);
    rapidxml::xml_node<char>* getModuleRemappingServicios(const std::string& mac);
    // The PID orders of the output service idSSG, deleted ones included.
    rapidxml::xml_node<char>* getServicePidOrdersConfig(int idSSG);

    // A new element named element holding the valor of the setting key;
    // without content when the setting has no row or a NULL valor.
    rapidxml::xml_node<char>* getConfig(const std::string& element, const std::string& key);

private:
    void closeDatabases();
    void freeSettings();

    sqlite3* mConfigDb = nullptr;  // open only during a run
    sqlite3* mTempDb = nullptr;
    // configuracionWebGlobal by nombre, read at the start of each run.
    std::map<std::string, vornaldb::sq3::tConfiguracionWebGlobal*> mSettings;
    std::vector<vornaldb::sq3::tConfiguracionWebGlobal*>* mSettingRows = nullptr;
    rapidxml::xml_node<char>* mConfiguration = nullptr;
};

class CmdSetConfiguration : public Command {
public:
    // What has to happen once the changes are committed.
    enum SetCfgActionFlag : int {
        ACTION_NONE = 0,
        ACTION_SCRAMBLING_CHANGED = 2,  // the key generator writes the key file again
        ACTION_COUNTRY_CHANGED = 3,     // the country's service is started
    };

    explicit CmdSetConfiguration(const rapidxml::xml_node<char>* command);
    ~CmdSetConfiguration() override;
    void runCommand() override;

    // Applies a <configuration> element in one transaction, then the
    // follow-up actions.
    void setConfigurationXML(const rapidxml::xml_node<char>* configuration);
    // ROLLBACK (error 102 when it fails), then the connection closed; what
    // sqlite3_close returned.
    int dbRollbackAndClose();
    // "systemctl --no-block start tot_gen.service": 1 when it worked.
    int applyCountryChanged();

    // Each applies its section and returns 1, or records its errors and
    // returns 0.
    int setIdentificationConfig(const rapidxml::xml_node<char>* section);
    int setRegionalConfig(const rapidxml::xml_node<char>* section);
    int setMultiBaseConfig(const rapidxml::xml_node<char>* section);
    int setDvbNetworksConfig(const rapidxml::xml_node<char>* section);
    int setSAPConfig(const rapidxml::xml_node<char>* section);
    int setSAPGroupsConfig(const rapidxml::xml_node<char>* section);
    int setLnbsConfig(const rapidxml::xml_node<char>* section);
    int setDiseqcsConfig(const rapidxml::xml_node<char>* section);
    int setPreferredLanguagesConfig(const rapidxml::xml_node<char>* section);
    int setChannelMappingList(const rapidxml::xml_node<char>* section);
    int setScramblingsConfig(const rapidxml::xml_node<char>* section);
    int setModulesConfig(const rapidxml::xml_node<char>* section);

    // One <module> element applied to the headend module of that MAC (the
    // one the matching gave it): its settings, then its sections.  1 or 0.
    int setModuleConfig(const std::string& mac, const rapidxml::xml_node<char>* module);
    // A module's own sections, given the module's MAC in the headend; 1 or 0.
    int setNetworkConfig(const std::string& mac, const rapidxml::xml_node<char>* section);
    int setModuleInputsConfig(const std::string& mac, const rapidxml::xml_node<char>* section);
    int setModuleOutputsConfig(const std::string& mac, const rapidxml::xml_node<char>* section);
    int setModuleServicesConfig(const std::string& mac, const rapidxml::xml_node<char>* section);
    int setModuleRemappingPIDs(const std::string& mac, const rapidxml::xml_node<char>* section);
    int setModuleRemappingServicios(const std::string& mac, const rapidxml::xml_node<char>* section);
    // The PID orders of the output service idSSG merged with a <pidOrders>
    // element: unlisted ones marked deleted.  1 or 0.
    int setServicePidOrdersConfig(int idSSG, const rapidxml::xml_node<char>* section);

    // The satellite frequency of an intermediate frequency fi (MHz) and a
    // local oscillator: their sum when it lies in the C, Ku or Ka window,
    // else oscillator - fi.
    static int getfeFromfi(int fi, int oscillator);
    // The same with the oscillator of a DiSEqC position (1 or more) or else
    // of an LNB (1 or more) in band; oscillator serves when neither gives
    // one.  A table read that gave up is reported (102) and gives 0.
    int updatefe(int fi, int diseqc, int lnb, int band, int oscillator);
    // The loop-through input mode of a module: the tuners its mode selects
    // (by their place after the first in fk_idNim order) take the first
    // tuner's reception settings.  1, or 0 after a reported failure.
    int changeModuleInputsModoLazo(const std::string& mac, int mode);

    // The children of a section written to the settings their element names
    // (without regard to case) in fields; others are skipped.  1, or 0 after
    // the first setting that could not be written.
    int setConfigs(const rapidxml::xml_node<char>* section, std::vector<ConfigField> fields);
    // One setting written when its value differs (a new row when it has
    // none); a change records the field's action and version.  Non-zero on
    // success, 1 when nothing had to be written; 0 when the read or the
    // write failed (a failed read reported here).
    int setConfig(const ConfigField& field, const std::string& value);

protected:
    // The oscillator of a DiSEqC position or else an LNB in band into
    // *oscillator (left alone when neither gives one); false after a table
    // read that gave up, reported.
    bool lookupOscillator(int diseqc, int lnb, int band, int* oscillator);
    // A changed satellite tuning row settled (oscillator, IF or satellite
    // frequency, the IF's range) and written; 1, or 0 after a reported
    // failure.
    int completeSatelliteRow(vornaldb::sq3::tNimGlobal& row, bool frequencyGiven, const int* givenOscillator);
    // setServicePidOrdersConfig's work on the service's rows in *group (read
    // here when null; a row inserted is added to it); *changed when a row
    // was written.
    int applyPidOrders(int idSSG, const rapidxml::xml_node<char>* section, bool* changed, PidGroup* group);

    // Adds the error and logs it: "REMOTEAGENT::: Error %i, %s" always, and
    // without the prefix under the framework's log bit.
    void reportError(ErrorCode code, const std::string& detail);

    sqlite3* mDb = nullptr;  // open only while the transaction is
    std::set<SetCfgActionFlag> mActions;  // emptied when a run starts
    ChangedVersions mVersions;            // emptied when a run starts
};

}  // namespace vornal_remote_control
