// The identification and regional sections: headend-wide settings kept as
// key/value rows of configuracionWebGlobal.
#include <syslog.h>

#include <cstdio>

#include <constants/platform.h>
#include <platform/log.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/settings/Log.h>

#include "ConfigurationSections.h"
#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tConfiguracionWebGlobal;

namespace {

// Named in the read-failure error that setConfig reports when the settings rows cannot be read.
const char* const SETTINGS_TABLE = "configuracionWebGlobal";

// Each entry pairs a document element with its settings key, an action flag and a version name.
// The array order is also the order of the elements in the identification section that
// getIdentificationConfig builds. None of these fields sets an action, so a changed value only
// raises the identification version.
const ConfigField IDENTIFICATION_FIELDS[] = {
    {"headendName", "identificacion_cabecera", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"location", "identificacion_localizacion", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"installationDate", "identificacion_fecha", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"installationMode", "identificacion_installationMode", CmdSetConfiguration::ACTION_NONE,
     vornal::TABLE_IDENTIFICACION},
    {"venue", "identificacion_venue", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"installerId", "identificacion_installerId", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"installerPhone", "identificacion_installerPhone", CmdSetConfiguration::ACTION_NONE,
     vornal::TABLE_IDENTIFICACION},
    {"specialLanguages", "specialLanguages", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"state", "identificacion_state", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"suburb", "identificacion_suburb", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"postCode", "identificacion_postCode", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"street", "identificacion_street", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"streetNumber", "identificacion_number", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
    {"systemType", "identificacion_systemType", CmdSetConfiguration::ACTION_NONE, vornal::TABLE_IDENTIFICACION},
};

// The controller and the web read the regional settings under the time-zone
// keys.
const ConfigField REGIONAL_FIELDS[] = {
    {"language", "codtimezone", CmdSetConfiguration::ACTION_COUNTRY_CHANGED, vornal::TABLE_PAIS_CABECERA},
    {"country", "idtimezone", CmdSetConfiguration::ACTION_COUNTRY_CHANGED, vornal::TABLE_PAIS_CABECERA},
    {"timezone", "subtimezone", CmdSetConfiguration::ACTION_COUNTRY_CHANGED, vornal::TABLE_PAIS_CABECERA},
};

// Sends the same line to the system log, with the agent prefix, and to the framework log.
void logNotice(const std::string& line) {
    vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: %s", line.c_str());
    logFramework(LOG_NOTICE, "%s", line.c_str());
}

}  // namespace

// Always returns an element, so a section lists every field. A key missing from mSettings, or a
// row whose value or its text is null, gives an empty element instead of leaving the element out.
Node* CmdGetConfiguration::getConfig(const std::string& element, const std::string& key) {
    Node* node = mResult.allocate_node(element.c_str(), nullptr);
    const auto found = mSettings.find(key);
    if (found != mSettings.end() && found->second->valor != nullptr && found->second->valor->text != nullptr)
        node->value(mResult.allocate_string(found->second->valor->text));
    return node;
}

Node* CmdGetConfiguration::getIdentificationConfig() {
    Node* section = mResult.allocate_node("identification", nullptr);
    // Each field's element is appended in the table's order, so the document order follows
    // IDENTIFICATION_FIELDS.
    for (const ConfigField& field : IDENTIFICATION_FIELDS) section->append_node(getConfig(field.element, field.key));
    return section;
}

Node* CmdGetConfiguration::getRegionalConfig() {
    Node* section = mResult.allocate_node("regional", nullptr);
    for (const ConfigField& field : REGIONAL_FIELDS) section->append_node(getConfig(field.element, field.key));
    return section;
}

int CmdSetConfiguration::setIdentificationConfig(const Node* section) {
    // The table is copied into a vector for setConfigs. The regional setter does the same with its
    // own table.
    return setConfigs(section, {std::begin(IDENTIFICATION_FIELDS), std::end(IDENTIFICATION_FIELDS)});
}

int CmdSetConfiguration::setRegionalConfig(const Node* section) {
    return setConfigs(section, {std::begin(REGIONAL_FIELDS), std::end(REGIONAL_FIELDS)});
}

// Returns 1 when every recognised child was written and 0 after the first failed write. A null
// section only makes the logged section name empty.
int CmdSetConfiguration::setConfigs(const Node* section, std::vector<ConfigField> fields) {
    const std::string sectionName = section != nullptr ? std::string(section->name(), section->name_size()) : "";
    bool written = true;
    sections::forEachChild(section, [&](const Node*, const std::string& name, const std::string& value) {
        // Once a write has failed, later children are skipped, so only one error is reported.
        // Values already written before the failure stay stored.
        if (!written) return;
        for (const ConfigField& field : fields) {
            // Element names match without regard to case, so "HeadendName" sets the same key as
            // "headendName". A child that matches no field is ignored without an error.
            if (!support::sameIgnoringCase(name, field.element)) continue;
            if (setConfig(field, value) == 0) {
                std::printf("Could not set %s/%s\n", sectionName.c_str(), name.c_str());
                std::fflush(stdout);
                reportError(ERR_DB_ACCESS, "Could not set value");
                written = false;
            }
            // The search stops at the first matching field, so each child writes at most one key.
            return;
        }
    });
    return written ? 1 : 0;
}

// Returns 1 when the value was stored or already equal, and 0 on a failed read, update or insert.
int CmdSetConfiguration::setConfig(const ConfigField& field, const std::string& value) {
    std::printf("setConfig: %s = %s\n", field.key.c_str(), value.c_str());
    const std::string line = "setConfig " + field.key + " = " + value;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    logNotice(line);

    // The key matched without regard to case, its wildcards taken literally.
    support::Rows<tConfiguracionWebGlobal> rows(tConfiguracionWebGlobal::doSelect(
        mDb, " WHERE nombre LIKE %Q ESCAPE '\\' ", support::literalPattern(field.key).c_str()));
    // A failed read is reported and not taken as a missing key. Taking it as missing would insert
    // a second row for a key that may already exist.
    if (vornaldb::sq3::lastReadFailed()) {
        reportError(ERR_DB_ACCESS, sections::readFailure(SETTINGS_TABLE));
        return 0;
    }
    int outcome = 1;
    bool changed = false;
    if (!rows->empty()) {
        // If several rows match the pattern, only the first one is compared and updated.
        tConfiguracionWebGlobal* row = rows->front();
        const std::string stored = row->valor != nullptr && row->valor->text != nullptr ? row->valor->text : "";
        // An equal value skips the write and leaves changed false. For example, sending the stored
        // timezone again queues no ACTION_COUNTRY_CHANGED and raises no version.
        if (stored != value) {
            row->setValor(tSqlite3parent(value.c_str()));
            outcome = row->update(mDb) ? 1 : 0;
            changed = true;
        }
    } else {
        tConfiguracionWebGlobal fresh;
        fresh.setNombre(tSqlite3parent(field.key.c_str()));
        fresh.setValor(tSqlite3parent(value.c_str()));
        outcome = fresh.insert(mDb) ? 1 : 0;
        changed = true;
    }
    // Actions and version raises are recorded only after a successful change. A regional field
    // adds ACTION_COUNTRY_CHANGED and queues the TABLE_PAIS_CABECERA version.
    if (outcome != 0 && changed) {
        if (field.action != ACTION_NONE) mActions.insert(static_cast<SetCfgActionFlag>(field.action));
        if (!field.version.empty()) mVersions.headend(field.version);
    }
    return outcome;
}

}  // namespace vornal_remote_control
