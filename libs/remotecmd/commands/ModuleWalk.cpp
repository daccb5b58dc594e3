// The walk over the modules of a reset command.
#include "ModuleWalk.h"

#include <syslog.h>

#include <cstdlib>

#include <constants/platform.h>
#include <remotecmd/commands/ModuleReset.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/tables/HeadendTables.h>

namespace vornal_remote_control {
namespace support {

using vornaldb::sq3::tModulosCabecera;
using vornaldb::sq3::tRedesModulos;

namespace {

// A missing column reads as the empty string rather than a null pointer.
std::string valueOf(const vornaldb::tSqlite3parent* value) { return value != nullptr ? value->toString() : ""; }

}  // namespace

void resetNamedModules(const Node* request, CommandResult& result, ErrorCode failure,
                       const std::function<bool(const std::string& mac)>& skip,
                       const std::function<bool(const Module& module)>& reset) {
    const Node* modules = child(request, "modules");
    if (modules == nullptr) {
        result.addError(ERR_INVALID_COMMAND, "Could not find 'modules' field");
        return;
    }
    // The module table is opened before any MAC is read, so without it nothing is looked up, even
    // when the list is empty.
    Database temp(vornal::DB_TEMP_GLOBAL);
    if (!temp) {
        result.addError(ERR_DB_ACCESS, "");
        return;
    }

    std::vector<std::string> macs;
    if (const Node* first = child(modules, "mac"))
        for (const Node* mac = first; mac != nullptr; mac = mac->next_sibling()) macs.push_back(text(mac));
    // The configuration database is opened only in this case, when the request names no MAC.
    if (macs.empty()) {
        Database config(vornal::DB_CONFIG_GLOBAL);
        if (!config) {
            result.addError(ERR_DB_ACCESS, "");
            return;
        }
        Rows<tRedesModulos> rows(tRedesModulos::doSelect(config.get(), nullptr));
        if (vornaldb::sq3::lastReadFailed()) {
            // Not a headend without modules: nothing was done.
            result.addError(ERR_DB_ACCESS, "");
            return;
        }
        // A RedesModulos row without a MAC adds an empty string, which still goes through skip and
        // the lookup.
        for (const tRedesModulos* row : *rows) macs.push_back(valueOf(row->MAC));
    }

    for (const std::string& mac : macs) {
        if (skip(mac)) continue;
        // LIKE reads backslash as its escape character, so the pattern must escape with that same
        // character for the MAC to match only itself.
        Rows<tModulosCabecera> rows(
            tModulosCabecera::doSelect(temp.get(), " WHERE MAC LIKE %Q ESCAPE '\\' ", literalPattern(mac).c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            // Reported for this module alone: a database error would run
            // the command again and reset the modules before it twice.
            result.addError(failure, mac);
            continue;
        }
        if (rows->empty()) {
            result.addError(ERR_MODULE_NOT_FOUND, mac);
            continue;
        }
        // When several rows match, only the first is used.
        const tModulosCabecera* row = rows->front();
        Module module;
        module.mac = mac;
        // Base is parsed in base ten: "12x" gives 12, and "abc" or a missing value gives 0.
        module.base = row->Base != nullptr && row->Base->text != nullptr
                          ? static_cast<int>(std::strtol(row->Base->text, nullptr, 10))
                          : 0;
        module.host = valueOf(row->Host);
        module.interface = valueOf(row->Interfaz);
        // A failed reset is recorded for this MAC alone, and the walk goes on to the next one.
        if (!reset(module)) result.addError(failure, mac);
    }
}

// Any exit status other than 0 counts as failure.
bool runClient(const std::vector<std::string>& args) { return runProgram(XMLRPC_CLIENT, args) == 0; }

}  // namespace support
}  // namespace vornal_remote_control
