// A module's networks section (the IP settings of its interfaces,
// networkConfigurationGlobal) and its two remapping lists, PIDs
// (RemappingPIDsGlobal) and service ids (RemappingServiciosGlobal).
#include <syslog.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <constants/platform.h>
#include <platform/log.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/tables/OutputTables.h>

#include "ConfigurationSections.h"
#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tNetworkConfigurationGlobal;
using vornaldb::sq3::tRemappingPIDsGlobal;
using vornaldb::sq3::tRemappingServiciosGlobal;

namespace {

// The code of "network could not be found"; the framework has no text of
// its own for it.
const ErrorCode ERR_NETWORK_NOT_FOUND = static_cast<ErrorCode>(403);

using sections::textOf;
using sections::storedText;

using sections::print;

// One element of a network: its column, whether it is a text, and its
// label in the change list.  In the order the Set applies them.
struct NetworkField {
    // The child element's name in the document, matched ignoring letter case.
    const char* element;
    // True when the value must pass sections::address; false when it must be a whole number.
    bool text;
    // The prefix written before the value in the change list, for example "DHCP=".
    const char* label;
    // Returns the row's column so the stored value can be compared.
    tSqlite3parent* (*column)(tNetworkConfigurationGlobal&);
    // Stores a value parsed from text into the row through the row's setter.
    void (*set)(tNetworkConfigurationGlobal&, const char* value);
};
// Builds a NetworkField from two captureless lambdas: column returns r.column, and set calls
// r.set<column> with an object of the type that column points to, built from the text. For
// example, IP expands to setIP of that type built from v.
#define NETWORK_FIELD(element, text, label, column)                                                         \
    NetworkField {                                                                                           \
        element, text, label, [](tNetworkConfigurationGlobal& r) -> tSqlite3parent* { return r.column; },   \
            [](tNetworkConfigurationGlobal& r, const char* v) {                                             \
                r.set##column(std::remove_pointer_t<decltype(r.column)>(v));                                \
            }                                                                                                \
    }
// The order of this table decides the order in which changes are applied and listed in the change
// string.
const NetworkField NETWORK_FIELDS[] = {
    NETWORK_FIELD("ip", true, "IP=", IP),
    NETWORK_FIELD("internet", false, "confNet=", ConfigureNET),
    NETWORK_FIELD("defaultInterface", false, "defaultInterfaz=", DefaultInterfaz),
    NETWORK_FIELD("dhcp", false, "DHCP=", UseDHCPIP),
    NETWORK_FIELD("netmask", true, "netmask=", Netmask),
    NETWORK_FIELD("gateway", true, "gateway=", Gateway),
    NETWORK_FIELD("dns1", true, "primaryDNS=", PrimaryDNS),
    NETWORK_FIELD("dns2", true, "secondaryDNS=", SecondaryDNS),
};
#undef NETWORK_FIELD
// The entry count (eight) sizes the given and values arrays that setNetworkConfig fills, one slot
// per field.
constexpr size_t NETWORK_VALUES = sizeof(NETWORK_FIELDS) / sizeof(NETWORK_FIELDS[0]);

// The two remapping lists: one design over two tables.
struct RemappingPIDs {
    using Row = tRemappingPIDsGlobal;
    // The names of the section element and of each item element it contains.
    static constexpr const char* list = "remappingPIDs";
    static constexpr const char* item = "remappingPID";
    // The names of the item's two number elements.
    static constexpr const char* input = "input_pid";
    static constexpr const char* output = "output_pid";
    // The table name used in read-failure messages.
    static constexpr const char* table = "RemappingPIDsGlobal";
    // The texts printed, reported or logged at each step of replaceRemapping.
    static constexpr const char* start = "Processing: remappingPIDs";
    static constexpr const char* wrongItem = "No remappingPID element found";
    static constexpr const char* noInput = "Service has no input_pid field";
    static constexpr const char* noOutput = "Service has no output_pid field";
    static constexpr const char* insertFailed = "Could not insert remappingPID";
    static constexpr const char* deleteFailed = "Could not delete remappingPIDs";
    // The key under which the module's version is raised.
    static const std::string& version() { return vornal::TABLE_REMAPPING_PIDS_GLOBAL; }
    // in and out give renderRemapping and replaceRemapping access to this table's pair of columns.
    static tSqlite3parent* in(Row& r) { return r.input_pid; }
    static tSqlite3parent* out(Row& r) { return r.output_pid; }
    // Writes both numbers as integer columns.
    static void set(Row& r, long long in, long long out) {
        r.setInput_pid(tSqlite3int(in));
        r.setOutput_pid(tSqlite3int(out));
    }
};
// Has the same members as RemappingPIDs, so either one can serve as the List of both templates.
struct RemappingServices {
    using Row = tRemappingServiciosGlobal;
    static constexpr const char* list = "remappingServicios";
    static constexpr const char* item = "remappingServicio";
    static constexpr const char* input = "input_sid";
    static constexpr const char* output = "output_sid";
    static constexpr const char* table = "RemappingServiciosGlobal";
    static constexpr const char* start = "Processing: RemappingServicios";
    static constexpr const char* wrongItem = "No remappingServicio element found";
    static constexpr const char* noInput = "Service has no input_sid field";
    static constexpr const char* noOutput = "Service has no output_sid field";
    static constexpr const char* insertFailed = "Could not insert remappingServicio";
    static constexpr const char* deleteFailed = "Could not delete remappingServicios";
    static const std::string& version() { return vornal::TABLE_REMAPPING_SERVICIOS_GLOBAL; }
    static tSqlite3parent* in(Row& r) { return r.input_sid; }
    static tSqlite3parent* out(Row& r) { return r.output_sid; }
    static void set(Row& r, long long in, long long out) {
        r.setInput_sid(tSqlite3int(in));
        r.setOutput_sid(tSqlite3int(out));
    }
};

// Renders every row of the list's table whose MAC matches. LIKE is case-insensitive for ASCII, and
// literalPattern with the backslash ESCAPE keeps wildcards in the MAC from matching anything else.
template <class List>
Node* renderRemapping(CommandResult& result, sqlite3* db, const std::string& mac) {
    Node* list = result.allocate_node(List::list, nullptr);
    support::Rows<typename List::Row> rows(
        List::Row::doSelect(db, " WHERE MAC LIKE %Q ESCAPE '\\' ", support::literalPattern(mac).c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        result.addError(ERR_DB_ACCESS, sections::readFailure(List::table));
        return list;
    }
    // Each item carries input, output and origen; the Set requires all three back.
    for (auto* row : *rows) {
        Node* item = result.allocate_node(List::item, nullptr);
        item->append_node(result.allocate_node(List::input, textOf(List::in(*row))));
        item->append_node(result.allocate_node(List::output, textOf(List::out(*row))));
        item->append_node(result.allocate_node("origen", textOf(row->origen)));
        list->append_node(item);
    }
    return list;
}

}  // namespace

// Each matching row becomes a network with ten children in a fixed order; mac and interface are
// included because the Set uses them to find the row.
Node* CmdGetConfiguration::getModuleNetworkConfig(const std::string& mac) {
    Node* networks = mResult.allocate_node("networks", nullptr);
    support::Rows<tNetworkConfigurationGlobal> rows(tNetworkConfigurationGlobal::doSelect(
        mConfigDb, " WHERE MAC LIKE %Q ESCAPE '\\' ", support::literalPattern(mac).c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure("networkConfigurationGlobal"));
        return networks;
    }
    for (tNetworkConfigurationGlobal* row : *rows) {
        Node* network = mResult.allocate_node("network", nullptr);
        auto add = [&](const char* element, const tSqlite3parent* column) {
            network->append_node(mResult.allocate_node(element, textOf(column)));
        };
        add("mac", row->MAC);
        add("interface", row->Interfaz);
        add("defaultInterface", row->DefaultInterfaz);
        add("internet", row->ConfigureNET);
        add("dhcp", row->UseDHCPIP);
        add("ip", row->IP);
        add("netmask", row->Netmask);
        add("gateway", row->Gateway);
        add("dns1", row->PrimaryDNS);
        add("dns2", row->SecondaryDNS);
        networks->append_node(network);
    }
    return networks;
}

// For each network element, this parses and validates the children, finds the module's row by MAC
// and interface, writes only the values that differ, and raises the module's version when
// something changed. It returns 0 at the first failure; networks earlier in the section have
// already been updated by then.
int CmdSetConfiguration::setNetworkConfig(const std::string& mac, const Node* section) {
    print("Processing: Networks" + mac);
    for (const Node* element = section->first_node(); element != nullptr; element = element->next_sibling()) {
        if (element->type() != rapidxml::node_element) continue;
        // Any element other than network ends the Set with an empty detail.
        if (!support::sameIgnoringCase(std::string(element->name(), element->name_size()), "network")) {
            mResult.addError(ERR_INVALID_COMMAND, "");
            vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_INVALID_COMMAND),
                           "No module network element found");
            logFramework(LOG_ERR, "%s", "No module network element found");
            return 0;
        }
        bool hasInterface = false;
        std::string interface;
        // given and values are indexed in step with NETWORK_FIELDS.
        bool given[NETWORK_VALUES] = {};
        std::string values[NETWORK_VALUES];
        std::string refused;
        // A child that is neither interface nor a known field is ignored.
        sections::forEachChild(element, [&](const Node*, const std::string& name, const std::string& text) {
            if (support::sameIgnoringCase(name, "interface")) {
                hasInterface = true;
                interface = text;
                return;
            }
            for (size_t i = 0; i < NETWORK_VALUES; ++i) {
                if (!support::sameIgnoringCase(name, NETWORK_FIELDS[i].element)) continue;
                // The text fields are addresses.
                if (NETWORK_FIELDS[i].text ? !sections::address(text) : !sections::wholeNumber(text)) {
                    refused = std::string("network/") + NETWORK_FIELDS[i].element + " does not parse";
                    continue;
                }
                if (NETWORK_FIELDS[i].text) {
                    given[i] = true;
                    values[i] = text;
                } else {
                    // -1 stands for an absent value.
                    const long long number = sections::leadingInt(text);
                    // A parsed -1 leaves the field unset, so the stored value is kept. Any other
                    // number is kept as the decimal form of the parsed value.
                    given[i] = number != -1;
                    values[i] = std::to_string(number);
                }
            }
        });
        // A value that fails to parse rejects the whole network before the database is read.
        if (!refused.empty()) {
            reportError(ERR_INVALID_VALUE, refused);
            return 0;
        }
        if (!hasInterface) {
            reportError(ERR_INVALID_COMMAND, "network has no interface field");
            return 0;
        }
        // The interface in any letter case, its wildcards taken literally.
        support::Rows<tNetworkConfigurationGlobal> rows(tNetworkConfigurationGlobal::doSelect(
            mDb, " WHERE MAC LIKE %Q ESCAPE '\\'  and Interfaz LIKE %Q ESCAPE '\\' ",
            support::literalPattern(mac).c_str(), support::literalPattern(interface).c_str()));
        // A read failure and a missing row are reported separately; only the missing row uses code
        // 403.
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("networkConfigurationGlobal"));
            return 0;
        }
        if (rows->empty()) {
            reportError(ERR_NETWORK_NOT_FOUND, "network could not be found");
            return 0;
        }
        // When several rows match, only the first is updated.
        tNetworkConfigurationGlobal& row = *rows->front();
        std::string changes;
        for (size_t i = 0; i < NETWORK_VALUES; ++i) {
            if (!given[i]) continue;
            const NetworkField& field = NETWORK_FIELDS[i];
            const tSqlite3parent* column = field.column(row);
            // Text fields are compared as text; number fields by value, so a stored 1 and a
            // document "1" count as equal.
            const bool differs = field.text ? values[i] != storedText(column)
                                            : sections::leadingInt(values[i]) != sections::columnInt(column);
            if (!differs) continue;
            // Only differing values are written. Each one marks the row with Estado 1 and appends
            // its label and value; a changed DHCP alone gives "DHCP=1,".
            field.set(row, values[i].c_str());
            row.setEstado(tSqlite3int(1));
            changes += std::string(field.label) + values[i] + ",";
        }
        vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New nework parameters: %s", changes.c_str());
        logFramework(LOG_NOTICE, "New nework parameters: %s", changes.c_str());
        print("New nework parameters: " + changes);
        // The update runs even when nothing changed, but the version is raised only when the
        // change list is non-empty.
        if (!row.update(mDb)) {
            reportError(ERR_DB_ACCESS, "Could not update network");
            return 0;
        }
        if (!changes.empty()) mVersions.module(vornal::TABLE_NETWORK_CONFIGURATION_GLOBAL, mac);
    }
    return 1;
}

Node* CmdGetConfiguration::getModuleRemappingPIDs(const std::string& mac) {
    // The section is built from the configuration database, as the other Get sections are.
    return renderRemapping<RemappingPIDs>(mResult, mConfigDb, mac);
}

Node* CmdGetConfiguration::getModuleRemappingServicios(const std::string& mac) {
    return renderRemapping<RemappingServices>(mResult, mConfigDb, mac);
}

// The module's rows of a remapping list replaced by the document's items;
// its version raised when the pairs differ from the stored ones.
template <class List>
static int replaceRemapping(CmdSetConfiguration& command, sqlite3* db, const std::string& mac, const Node* section,
                            ChangedVersions& versions, void (CmdSetConfiguration::*report)(ErrorCode, const std::string&)) {
    using Row = typename List::Row;
    print(List::start);
    using Pair = std::tuple<std::string, std::string, std::string>;
    // Triples of the stored in, out and origen text, kept in select order.
    std::vector<Pair> before;
    {
        // MAC is matched by exact equality here, unlike the LIKE match in renderRemapping, so
        // letter case counts.
        support::Rows<Row> stored(Row::doSelect(db, " WHERE MAC = %Q ", mac.c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            (command.*report)(ERR_DB_ACCESS, sections::readFailure(List::table));
            return 0;
        }
        for (Row* row : *stored) before.emplace_back(storedText(List::in(*row)), storedText(List::out(*row)), storedText(row->origen));
    }
    // The old rows must go, or the commit would keep old and new together.
    if (!Row::deleteMac(db, tSqlite3parent(mac.c_str()))) {
        (command.*report)(ERR_DB_ACCESS, List::deleteFailed);
        return 0;
    }
    std::vector<Pair> after;
    bool result = true;
    // Each item must carry the list's item name; the first wrong element stops the Set after the
    // module's rows have already been deleted.
    for (const Node* item = section->first_node(); item != nullptr; item = item->next_sibling()) {
        if (item->type() != rapidxml::node_element) continue;
        if (!support::sameIgnoringCase(std::string(item->name(), item->name_size()), List::item)) {
            (command.*report)(ERR_INVALID_COMMAND, List::wrongItem);
            return 0;
        }
        // All three children are required; the message names the first missing one, checking
        // input, then output, then origen.
        const Node* input = support::child(item, List::input);
        const Node* output = support::child(item, List::output);
        const Node* origin = support::child(item, "origen");
        if (input == nullptr || output == nullptr || origin == nullptr) {
            (command.*report)(ERR_INVALID_COMMAND, input == nullptr    ? List::noInput
                                                   : output == nullptr ? List::noOutput
                                                                       : "Service has no origen field");
            return 0;
        }
        Row row;
        row.setMAC(tSqlite3parent(mac.c_str()));
        // Each text is read through leadingInt and then stored as an integer.
        List::set(row, sections::leadingInt(support::text(input)), sections::leadingInt(support::text(output)));
        row.setOrigen(tSqlite3int(sections::leadingInt(support::text(origin))));
        // Every inserted row is marked with Estado 1.
        row.setEstado(tSqlite3int(1));
        // The triple is read back from the row's own columns, so it takes the same form as the
        // stored triples in before.
        after.emplace_back(storedText(List::in(row)), storedText(List::out(row)), storedText(row.origen));
        // A failed insert is reported but the loop goes on, so later items are still inserted and
        // the function returns 0 at the end.
        if (!row.insert(db)) {
            (command.*report)(ERR_DB_ACCESS, List::insertFailed);
            result = false;
        }
    }
    // The version is raised only when every insert succeeded and the ordered list of triples
    // differs from the stored one.
    if (result && after != before) versions.module(List::version(), mac);
    return result ? 1 : 0;
}

int CmdSetConfiguration::setModuleRemappingPIDs(const std::string& mac, const Node* section) {
    // The member pointer lets the template report errors through the command.
    return replaceRemapping<RemappingPIDs>(*this, mDb, mac, section, mVersions, &CmdSetConfiguration::reportError);
}

int CmdSetConfiguration::setModuleRemappingServicios(const std::string& mac, const Node* section) {
    return replaceRemapping<RemappingServices>(*this, mDb, mac, section, mVersions, &CmdSetConfiguration::reportError);
}

}  // namespace vornal_remote_control
