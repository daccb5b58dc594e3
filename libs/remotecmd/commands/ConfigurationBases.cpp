// The multibase section: the headend's chassis (RedesBases), each merged
// with its stored row.
#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

#include <platform/log.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/settings/Log.h>

#include "ConfigurationSections.h"
#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tRedesBases;

namespace {

using sections::textOf;

// Reports a malformed document: the detail goes to the result under ERR_INVALID_COMMAND and the
// message goes to both logs. The two may differ, as with the empty detail for "No base element
// found".
void structural(CommandResult& result, const char* detail, const char* message) {
    result.addError(ERR_INVALID_COMMAND, detail);
    vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_INVALID_COMMAND), message);
    logFramework(LOG_ERR, "%s", message);
}

}  // namespace

// Each RedesBases row becomes one base element with five children in a fixed order. On a read
// failure the section is still returned, empty, beside the error.
Node* CmdGetConfiguration::getMultiBaseConfig() {
    Node* section = mResult.allocate_node("multibase", nullptr);
    support::Rows<tRedesBases> rows(tRedesBases::doSelect(mConfigDb, ""));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure("RedesBases"));
        return section;
    }
    for (tRedesBases* row : *rows) {
        Node* base = mResult.allocate_node("base", nullptr);
        base->append_node(mResult.allocate_node("id", textOf(row->idRedBase)));
        base->append_node(mResult.allocate_node("ip", textOf(row->IP)));
        base->append_node(mResult.allocate_node("port", textOf(row->Port)));
        base->append_node(mResult.allocate_node("masterMac", textOf(row->Master_MAC)));
        base->append_node(mResult.allocate_node("numSlots", textOf(row->numSlots)));
        section->append_node(base);
    }
    return section;
}

// Returns 1 when replaceRows succeeds, else 0. Each element child must be a base (in any case),
// and each is merged with its stored row by id and collected. Every refusal returns 0 before
// replaceRows is reached.
int CmdSetConfiguration::setMultiBaseConfig(const Node* section) {
    // Holds one entry per base element in document order. Two bases with the same id give two
    // entries, and stored bases the document does not name get none.
    std::vector<std::unique_ptr<tRedesBases>> merged;
    bool changed = false;
    // Text and other non-element nodes between bases are skipped.
    for (const Node* child = section->first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) continue;
        if (!support::sameIgnoringCase(std::string(child->name(), child->name_size()), "base")) {
            structural(mResult, "", "No base element found");
            return 0;
        }
        bool hasChildren = false;
        bool idGiven = false, ipGiven = false, macGiven = false;
        std::string id, ip, mac;
        // No flag records a missing port or numSlots, so leaving one out reads the same as sending
        // 0, and intChanges is always told the value was given.
        long long port = 0, slots = 0;
        const char* refused = nullptr;
        // Unknown child names are ignored but still count as children. A repeated child overwrites
        // the earlier one, and only the last refused number's detail is kept.
        sections::forEachChild(child, [&](const Node*, const std::string& name, const std::string& text) {
            hasChildren = true;
            if (support::sameIgnoringCase(name, "id")) idGiven = true, id = text;
            else if (support::sameIgnoringCase(name, "ip")) ipGiven = true, ip = text;
            else if (support::sameIgnoringCase(name, "masterMac")) macGiven = true, mac = text;
            else if (support::sameIgnoringCase(name, "port") && !sections::wholeNumber(text, &port))
                refused = "base/port should be a number";
            else if (support::sameIgnoringCase(name, "numSlots") && !sections::wholeNumber(text, &slots))
                refused = "base/numSlots should be a number";
        });
        if (refused != nullptr) {
            structural(mResult, refused, refused);
            return 0;
        }
        // An id given as empty text passes this check.
        if (!hasChildren || !idGiven) {
            structural(mResult, "base has no id field", "base has no id field");
            return 0;
        }
        // The id matched as itself: its wildcards taken literally.
        support::Rows<tRedesBases> stored(tRedesBases::doSelect(
            mDb, " WHERE idRedBase LIKE %Q ESCAPE '\\' ", support::literalPattern(id).c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("RedesBases"));
            return 0;
        }
        sections::ChangeText changes;
        std::unique_ptr<tRedesBases> row;
        // Only the first stored match is used. An unknown id starts a new row with its id and
        // Estado 1, which counts as a change even when no other field is sent.
        if (!stored->empty()) {
            row = std::make_unique<tRedesBases>(*stored->front());
        } else {
            row = std::make_unique<tRedesBases>();
            row->setColumn(row->idRedBase, row->idRedBaseModified, tSqlite3int(id.c_str()));
            row->setEstado(tSqlite3int(1));
            changes.add("idRedBase=", id);
            changed = true;
        }
        // Every change sets Estado to 1 and adds its key=value pair to the logged summary.
        auto change = [&](const char* key, const std::string& value) {
            row->setEstado(tSqlite3int(1));
            changes.add(key, value);
            changed = true;
        };
        // A new address must be one; what is stored may be sent back as it is.
        if (sections::textChanges(ipGiven, ip, row->IP) && !sections::address(ip)) {
            structural(mResult, "base/ip should be an address", "base/ip should be an address");
            return 0;
        }
        // textChanges is asked again with the same arguments as in the address check above.
        if (sections::textChanges(ipGiven, ip, row->IP))
            row->setColumn(row->IP, row->IPModified, tSqlite3parent(ip.c_str())), change("IP=", ip);
        if (sections::intChanges(sections::Rule::IfNot0, port, true, row->Port))
            row->setColumn(row->Port, row->PortModified, tSqlite3int(port)), change("Port=", std::to_string(port));
        if (sections::textChanges(macGiven, mac, row->Master_MAC))
            row->setColumn(row->Master_MAC, row->Master_MACModified, tSqlite3parent(mac.c_str())),
                change("Master_MAC=", mac);
        if (sections::intChanges(sections::Rule::IfNot0, slots, true, row->numSlots))
            row->setColumn(row->numSlots, row->numSlotsModified, tSqlite3int(slots)),
                change("numSlots=", std::to_string(slots));
        // The summary is logged even when nothing changed.
        vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New base parameters: %s", changes.text().c_str());
        logFramework(LOG_NOTICE, "New base parameters: %s", changes.text().c_str());
        // Each base is kept whether or not it changed.
        merged.push_back(std::move(row));
    }
    // Bases carry no version of their own.
    return sections::replaceRows(mDb, merged, &changed, "RedesBases", "Could not delete bases", "Could not insert base",
                                 [&](ErrorCode code, const std::string& detail) { reportError(code, detail); })
               ? 1
               : 0;
}

}  // namespace vornal_remote_control
