// The modules section: every module of the headend (RedesModulos) with its
// identity, its software versions (ModulosCabecera of the temporary
// database), its three settings and its own sections.  A Set first gives
// every <module> element a module of the headend (by MAC, else by place,
// else by role), and applies the elements only when all have one.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <constants/platform.h>
#include <platform/log.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/settings/Log.h>

#include "ConfigurationSections.h"
#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tModulosCabecera;
using vornaldb::sq3::tRedesModulos;

namespace {

// The table name used in this file's read-failure messages.
const char* const MODULES_TABLE = "RedesModulos";

using sections::storedText;
using sections::textOf;

using sections::print;

// The five fields that assignBy and setModulesConfig use to match an element to a headend module.
ModuleId idOf(const tRedesModulos& row) {
    return {storedText(row.MAC), storedText(row.Modelo), storedText(row.Master), storedText(row.Base),
            storedText(row.Host)};
}

// The first module left whose fields same() finds equal to the element's.
template <class Same>
void assignBy(std::vector<ModuleIdConfig>& elements, std::map<std::string, ModuleId>& free, Same same) {
    // Each unassigned element, in document order, takes the first free module in map order
    // (ascending MAC) that same accepts. It adopts that module's MAC and removes it from free, so
    // no module goes to two elements. With two equal elements and two free modules, the first
    // element gets the lower MAC.
    for (ModuleIdConfig& element : elements) {
        if (element.assigned) continue;
        for (auto it = free.begin(); it != free.end(); ++it) {
            if (!same(element.id, it->second)) continue;
            element.id.mac = it->first;
            element.assigned = true;
            free.erase(it);
            break;
        }
    }
}

// Counts the elements not yet given a module.
size_t unassigned(const std::vector<ModuleIdConfig>& elements) {
    size_t count = 0;
    for (const ModuleIdConfig& element : elements) count += element.assigned ? 0 : 1;
    return count;
}

}  // namespace

// Renders each RedesModulos row with its identity and settings, then its six sections from the
// other getters: networks, inputs, outputs, services and both remapping lists.
Node* CmdGetConfiguration::getModulesConfig() {
    Node* modules = mResult.allocate_node("modules", nullptr);
    support::Rows<tRedesModulos> rows(tRedesModulos::doSelect(mConfigDb, ""));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure(MODULES_TABLE));
        return modules;
    }
    for (tRedesModulos* row : *rows) {
        Node* module = mResult.allocate_node("module", nullptr);
        auto add = [&](const char* element, const tSqlite3parent* column) {
            module->append_node(mResult.allocate_node(element, textOf(column)));
        };
        // Kept as a copy because it keys every section query below.
        const std::string mac = storedText(row->MAC);
        add("id", row->HostName);
        add("mac", row->MAC);
        add("isMaster", row->Master);
        add("name", row->LabelName);
        add("model", row->Modelo);
        add("base", row->Base);
        add("host", row->Host);
        add("serialNumber", row->NumeroSerie);
        add("hwVersion", row->HWVersion);
        {
            support::Rows<tModulosCabecera> versions(tModulosCabecera::doSelect(
                mTempDb, " WHERE MAC LIKE %Q ESCAPE '\\' ", support::literalPattern(mac).c_str()));
            // A failure here records an error but does not stop the module from being rendered.
            if (vornaldb::sq3::lastReadFailed()) mResult.addError(ERR_DB_ACCESS, sections::readFailure("ModulosCabecera"));
            // The temporary database can hold several rows for a MAC, and each one adds its own
            // swVersion.
            for (tModulosCabecera* version : *versions) add("swVersion", version->FWVersion);
        }
        add("configModoEntrada", row->ConfigModoEntrada);
        add("configModoSalida", row->ConfigModoSalida);
        add("attenuation", row->Atenuacion);
        module->append_node(getModuleNetworkConfig(mac));
        module->append_node(getModuleInputsConfig(mac));
        module->append_node(getModuleOutputsConfig(mac));
        // The services section is passed the model as an integer.
        module->append_node(getModuleServicesConfig(mac, static_cast<int>(sections::columnInt(row->Modelo))));
        module->append_node(getModuleRemappingPIDs(mac));
        module->append_node(getModuleRemappingServicios(mac));
        modules->append_node(module);
    }
    return modules;
}

// Gives every module element a headend module before applying any of them. It returns 1 only when
// every element was assigned and every setModuleConfig succeeded.
int CmdSetConfiguration::setModulesConfig(const Node* section) {
    // A headend without modules is rendered as an empty element: sent back,
    // it asks nothing.
    if (!sections::hasChildElements(section)) return 1;

    std::map<std::string, ModuleId> free;  // the headend's modules not given to an element yet
    size_t headendModules = 0;
    {
        support::Rows<tRedesModulos> rows(tRedesModulos::doSelect(mDb, ""));
        // Both a read failure and an empty table are reported as "No modules found".
        if (vornaldb::sq3::lastReadFailed() || rows->empty()) {
            reportError(ERR_DB_ACCESS, "No modules found");
            return 0;
        }
        for (tRedesModulos* row : *rows) {
            const ModuleId id = idOf(*row);
            // The map is keyed by MAC, so rows that share a MAC collapse into one entry, while
            // headendModules counts the rows.
            free[id.mac] = id;
        }
        headendModules = rows->size();
    }

    std::vector<ModuleIdConfig> elements;
    size_t documentMacs = 0;
    for (const Node* child = section->first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) continue;
        if (!support::sameIgnoringCase(std::string(child->name(), child->name_size()), "module")) {
            logFramework(LOG_ERR, "No module element found");
            mResult.addError(ERR_INVALID_COMMAND, "");
            vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_INVALID_COMMAND),
                           "No module element found");
            return 0;
        }
        ModuleIdConfig element;
        element.element = child;
        ModuleId& id = element.id;
        // Reads only the identity children and stops once all five are non-empty. documentMacs
        // counts mac children, including a repeated one in the same element.
        for (const Node* node = child->first_node(); node != nullptr; node = node->next_sibling()) {
            if (node->type() != rapidxml::node_element) continue;
            const std::string name(node->name(), node->name_size());
            auto is = [&](const char* wanted) { return support::sameIgnoringCase(name, wanted); };
            if (is("mac")) {
                id.mac = support::text(node);
                ++documentMacs;
            } else if (is("model")) {
                id.model = support::text(node);
            } else if (is("isMaster")) {
                id.isMaster = support::text(node);
            } else if (is("base")) {
                id.base = support::text(node);
            } else if (is("host")) {
                id.host = support::text(node);
            }
            if (!id.mac.empty() && !id.model.empty() && !id.isMaster.empty() && !id.base.empty() && !id.host.empty())
                break;
        }
        // The MAC is looked up exactly, including letter case; a MAC with no match leaves the
        // element for the matching passes below.
        const auto known = id.mac.empty() ? free.end() : free.find(id.mac);
        if (known != free.end()) {
            // A known MAC whose stored model differs from the document's is rejected, with the MAC
            // as the detail.
            if (id.model != known->second.model) {
                reportError(ERR_MODULE_MODEL, id.mac);
                return 0;
            }
            element.assigned = true;
            free.erase(known);
        }
        elements.push_back(element);
    }

    print("headendAssignedModules: " + std::to_string(headendModules));
    print("xmlAssignedModules: " + std::to_string(documentMacs));
    print("notAssignedModules: " + std::to_string(unassigned(elements)));

    // A document of another headend: the module in the same place, else one
    // in the same role.
    assignBy(elements, free, [](const ModuleId& a, const ModuleId& b) {
        return a.model == b.model && a.isMaster == b.isMaster && a.base == b.base && a.host == b.host;
    });
    assignBy(elements, free,
             [](const ModuleId& a, const ModuleId& b) { return a.model == b.model && a.isMaster == b.isMaster; });
    // Any element still unmatched stops the Set before anything is applied. Free modules left over
    // are allowed, and they stay untouched.
    if (unassigned(elements) != 0) {
        reportError(ERR_MODULE_NOT_FOUND, "");
        return 0;
    }
    // Elements are applied in document order; the first failure returns 0, and modules already
    // applied keep their changes.
    for (const ModuleIdConfig& element : elements)
        if (setModuleConfig(element.id.mac, element.element) == 0) return 0;
    return 1;
}

// Applies one module element to the row with this MAC: the three settings, a check of the model,
// and the six sections. It returns 0 on any failure.
int CmdSetConfiguration::setModuleConfig(const std::string& mac, const Node* module) {
    print("Processing: Module Config" + mac);
    support::Rows<tRedesModulos> rows(
        tRedesModulos::doSelect(mDb, " WHERE MAC LIKE %Q ESCAPE '\\' ", support::literalPattern(mac).c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        reportError(ERR_DB_ACCESS, sections::readFailure(MODULES_TABLE));
        return 0;
    }
    if (rows->empty()) {
        reportError(ERR_DB_ACCESS, "Could not locate module");
        return 0;
    }
    // When several rows match, only the first is used.
    tRedesModulos& row = *rows->front();

    std::string changes;
    bool settingChanged = false;
    bool inputModeChanged = false;
    bool failed = false;
    // A setting: the document's number against the stored one (NULL as 0).
    auto setting = [&](const std::string& text, const tSqlite3parent* column, const char* key,
                       void (tRedesModulos::*set)(tSqlite3int)) {
        long long value = 0;
        if (!sections::wholeNumber(text, &value)) {
            std::string element;
            // The element name is the key without spaces and colons, so " configModoEntrada: "
            // becomes "configModoEntrada".
            for (const char* c = key; *c != '\0'; ++c)
                if (*c != ' ' && *c != ':') element += *c;
            reportError(ERR_INVALID_VALUE, "Invalid value for module/" + element);
            failed = true;
            return false;
        }
        if (value == sections::columnInt(column)) return false;
        (row.*set)(tSqlite3int(value));
        // The keys carry their own separators: changes to attenuation 3 and input mode 1 give
        // "attenuation: 3 configModoEntrada: 1".
        changes += key + std::to_string(value);
        settingChanged = true;
        return true;
    };
    using SectionSet = int (CmdSetConfiguration::*)(const std::string&, const Node*);
    struct ModuleSection {
        const char* element;
        SectionSet apply;
        const char* failure;  // the line printed when it fails, or null
    };
    // Sections are matched by name ignoring letter case, and each one is called with the module's
    // MAC and its element. A null failure line prints nothing.
    static const ModuleSection SECTIONS[] = {
        {"networks", &CmdSetConfiguration::setNetworkConfig, "error en setNetworkConfig"},
        {"inputs", &CmdSetConfiguration::setModuleInputsConfig, "error en setModuleInputsConfig"},
        {"outputs", &CmdSetConfiguration::setModuleOutputsConfig, "error en setModuleOutputsRFConfig"},
        {"services", &CmdSetConfiguration::setModuleServicesConfig, "error en setModuleServicesConfig"},
        {"remappingPIDs", &CmdSetConfiguration::setModuleRemappingPIDs, nullptr},
        {"remappingServicios", &CmdSetConfiguration::setModuleRemappingServicios, nullptr},
    };

    // The walk stops at the first failure; children after it are not read.
    for (const Node* child = module->first_node(); child != nullptr && !failed; child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) continue;
        const std::string name(child->name(), child->name_size());
        const std::string text = support::text(child);
        auto is = [&](const char* wanted) { return support::sameIgnoringCase(name, wanted); };
        // Identity children such as mac or isMaster match no branch and no section, so they are
        // ignored here.
        if (is("attenuation")) {
            setting(text, row.Atenuacion, "attenuation: ", &tRedesModulos::setAtenuacion);
        } else if (is("configModoEntrada")) {
            if (setting(text, row.ConfigModoEntrada, " configModoEntrada: ", &tRedesModulos::setConfigModoEntrada))
                inputModeChanged = true;
        } else if (is("configModoSalida")) {
            setting(text, row.ConfigModoSalida, " configModoSalida: ", &tRedesModulos::setConfigModoSalida);
        } else if (is("model")) {
            // A model that differs from the stored one sets failed and prints a line, but adds no
            // error to the result.
            if (std::strtol(text.c_str(), nullptr, 10) != sections::columnInt(row.Modelo)) {
                print("error el mac no tiene el mismo tipo de módulo");
                failed = true;
            }
        } else {
            for (const ModuleSection& section : SECTIONS) {
                if (!is(section.element)) continue;
                if ((this->*section.apply)(mac, child) == 0) {
                    if (section.failure != nullptr) print(section.failure);
                    failed = true;
                }
                break;
            }
        }
    }

    // The loop mode follows a changed input mode, also when the walk failed.
    if (inputModeChanged &&
        changeModuleInputsModoLazo(mac, static_cast<int>(sections::columnInt(row.ConfigModoEntrada))) == 0) {
        print("error en changeModuleInputsModoLazo");
        failed = true;
    }
    vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New Module parameters: %s", changes.c_str());
    logFramework(LOG_NOTICE, "New Module parameters: %s", changes.c_str());
    // A failure skips saving the row's settings, but sections applied earlier in the walk have
    // already written their own tables.
    if (failed) return 0;
    if (settingChanged) {
        // The row is marked with Estado 1 and saved only when a setting changed, and only then is
        // the module's version raised.
        row.setEstado(tSqlite3int(1));
        if (!row.update(mDb)) {
            reportError(ERR_DB_ACCESS, "Could not save 'module'");
            return 0;
        }
        mVersions.module(vornal::TABLE_REDES_MODULOS, mac);
    }
    return 1;
}

}  // namespace vornal_remote_control
