// The SAP and SAPGroups sections: the announcement settings (SAPGlobal, one
// row) and the announcement groups (SAPGroupGlobal) the IP outputs name by id.
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <string>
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
using vornaldb::sq3::tSAPGlobal;
using vornaldb::sq3::tSAPGroupGlobal;
using sections::Rule;

namespace {

using sections::textOf;

// Sends the same line to syslog through vornal::logSys, with the REMOTEAGENT prefix, and to the
// framework log. The setters call it whether or not anything was stored.
void logNotice(const char* what, const std::string& text) {
    vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New %s parameters: %s", what, text.c_str());
    logFramework(LOG_NOTICE, "New %s parameters: %s", what, text.c_str());
}

}  // namespace

// Reads SAPGlobal from mConfigDb. If the read fails it adds ERR_DB_ACCESS and returns the empty
// SAP element, so the reply still carries the section. Each row adds Mode, ip, user and time, so a
// second stored row would repeat the four elements.
Node* CmdGetConfiguration::getSAPConfig() {
    Node* section = mResult.allocate_node("SAP", nullptr);
    support::Rows<tSAPGlobal> rows(tSAPGlobal::doSelect(mConfigDb, ""));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure("SAPGlobal"));
        return section;
    }
    for (tSAPGlobal* row : *rows) {
        section->append_node(mResult.allocate_node("Mode", textOf(row->Mode)));
        section->append_node(mResult.allocate_node("ip", textOf(row->IP)));
        section->append_node(mResult.allocate_node("user", textOf(row->User)));
        section->append_node(mResult.allocate_node("time", textOf(row->Time)));
    }
    return section;
}

// Writes one group element per SAPGroupGlobal row, holding only its name. The id the outputs use
// is not written.
Node* CmdGetConfiguration::getSAPGroupsConfig() {
    Node* section = mResult.allocate_node("SAPGroups", nullptr);
    support::Rows<tSAPGroupGlobal> rows(tSAPGroupGlobal::doSelect(mConfigDb, ""));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure("SAPGroupGlobal"));
        return section;
    }
    for (tSAPGroupGlobal* row : *rows) {
        Node* group = mResult.allocate_node("group", nullptr);
        group->append_node(mResult.allocate_node("name", textOf(row->GroupName)));
        section->append_node(group);
    }
    return section;
}

// Checks every child before touching the database. Mode and time must be whole numbers. ip and
// user are kept with a flag, so an empty element still counts as given. Children of other names
// are ignored. Mode and time stay -1 when their element is not sent.
int CmdSetConfiguration::setSAPConfig(const Node* section) {
    long long mode = -1;
    long long time = -1;
    bool ipGiven = false;
    bool userGiven = false;
    std::string ip;
    std::string user;
    const char* refused = nullptr;
    sections::forEachChild(section, [&](const Node*, const std::string& name, const std::string& text) {
        // Once one child has been refused, the rest are skipped, so the first bad value is the one
        // reported.
        if (refused != nullptr) return;
        if (support::sameIgnoringCase(name, "Mode")) {
            if (!sections::wholeNumber(text, &mode)) refused = "SAP/Mode should be a number";
        } else if (support::sameIgnoringCase(name, "time")) {
            if (!sections::wholeNumber(text, &time)) refused = "SAP/time should be a number";
        } else if (support::sameIgnoringCase(name, "ip")) {
            ipGiven = true, ip = text;
        } else if (support::sameIgnoringCase(name, "user")) {
            userGiven = true, user = text;
        }
    });
    // A value no headend can use is refused before anything is written.
    if (refused != nullptr) {
        reportError(ERR_INVALID_VALUE, refused);
        return 0;
    }

    // The stored row is read from mDb, the database being written, not from mConfigDb, which the
    // Get reads.
    support::Rows<tSAPGlobal> stored(tSAPGlobal::doSelect(mDb, ""));
    if (vornaldb::sq3::lastReadFailed()) {
        reportError(ERR_DB_ACCESS, sections::readFailure("SAPGlobal"));
        return 0;
    }
    bool changed = false;
    std::vector<std::unique_ptr<tSAPGlobal>> merged;
    // Only the first stored row is copied into merged. It keeps its id and every value the request
    // leaves alone.
    if (!stored->empty()) {
        merged.push_back(std::make_unique<tSAPGlobal>(*stored->front()));
    } else {
        // With no stored row, a fresh row marked Estado 1 is built and changed is set. The row is
        // written even if the request changes no field.
        merged.push_back(std::make_unique<tSAPGlobal>());
        merged.back()->setEstado(tSqlite3int(1));
        changed = true;
    }
    tSAPGlobal& row = *merged.back();
    // A new address must be one; what is stored may be sent back as it is.
    if (sections::textChanges(ipGiven, ip, row.IP) && !sections::address(ip)) {
        reportError(ERR_INVALID_VALUE, "SAP/ip should be an address");
        return 0;
    }
    sections::ChangeText changes;
    // setter is a pointer to a tSAPGlobal member. A changed value is stored, the row is marked
    // Estado 1, "key=value" is added to the log text and changed is set.
    auto number = [&](long long value, const tSqlite3parent* column, auto setter, const char* key) {
        if (!sections::intChanges(Rule::IfNotMinus1, value, true, column)) return;
        (row.*setter)(tSqlite3int(value));
        row.setEstado(tSqlite3int(1));
        changes.add(key, std::to_string(value));
        changed = true;
    };
    // kind is used only for its type: decltype(kind) picks the column class built from the text.
    auto text = [&](bool given, const std::string& value, const tSqlite3parent* column, auto setter, auto kind,
                    const char* key) {
        if (!sections::textChanges(given, value, column)) return;
        (row.*setter)(decltype(kind)(value.c_str()));
        row.setEstado(tSqlite3int(1));
        changes.add(key, value);
        changed = true;
    };
    // The order of these calls is the order of the pairs in the logged text: mode, ip, user, time.
    number(mode, row.Mode, &tSAPGlobal::setMode, "mode=");
    text(ipGiven, ip, row.IP, &tSAPGlobal::setIP, tSqlite3int(""), "ip=");
    text(userGiven, user, row.User, &tSAPGlobal::setUser, tSqlite3parent(""), "user=");
    number(time, row.Time, &tSAPGlobal::setTime, "time=");
    logNotice("SAP", changes.text());

    // changed goes in by pointer and replaceRows reports its failures through the lambda. A failed
    // write ends the Set with 0.
    if (!sections::replaceRows(mDb, merged, &changed, "SAPGlobal", "Could not delete SAP", "Could not insert SAP",
                               [&](ErrorCode code, const std::string& detail) { reportError(code, detail); }))
        return 0;
    // The headend version of SAPGlobal is bumped only when something was written differently.
    if (changed) mVersions.headend(vornal::TABLE_SAP_GLOBAL);
    return 1;
}

int CmdSetConfiguration::setSAPGroupsConfig(const Node* section) {
    // The IP outputs name a group by its id: a group of a stored group's
    // name keeps that id (the first such group not yet taken); the others
    // get new ones.
    support::Rows<tSAPGroupGlobal> stored(tSAPGroupGlobal::doSelect(mDb, ""));
    // A failed read refuses the whole section before any group is built.
    if (vornaldb::sq3::lastReadFailed()) {
        reportError(ERR_DB_ACCESS, sections::readFailure("SAPGroupGlobal"));
        return 0;
    }
    // taken has one flag per stored row, so each stored id is handed out once. With stored 3
    // "news" and 7 "sport", sending "sport", "news", "news" gives ids 7, 3 and 8.
    std::vector<bool> taken(stored->size(), false);
    // New groups are numbered past every stored id, so that an output naming
    // a group that goes names none rather than another.
    long long lastId = 0;
    // lastId starts at 0, so new groups on an empty table are numbered from 1.
    for (const tSAPGroupGlobal* old : *stored) lastId = std::max(lastId, sections::columnInt(old->idSAPGroupGlobal));
    bool changed = false;
    std::vector<std::unique_ptr<tSAPGroupGlobal>> groups;
    // Every child element is taken as a group, whatever its name.
    sections::forEachChild(section, [&](const Node* group, const std::string&, const std::string&) {
        bool named = false;
        std::string name;
        sections::forEachChild(group, [&](const Node*, const std::string& child, const std::string& text) {
            if (support::sameIgnoringCase(child, "name")) named = true, name = text;
        });
        auto row = std::make_unique<tSAPGroupGlobal>();
        // A group with no name element gets no GroupName. It never matches a stored group, so it
        // always gets a new id.
        if (named) row->setGroupName(tSqlite3parent(name.c_str()));
        row->setEstado(tSqlite3int(1));
        bool kept = false;
        for (size_t i = 0; named && i < stored->size(); ++i) {
            const tSAPGroupGlobal& old = *(*stored)[i];
            const char* oldName = textOf(old.GroupName);
            if (taken[i] || oldName == nullptr || name != oldName) continue;
            taken[i] = true;
            // The stored id's text is copied into a new column object. A stored row without an id
            // gives a column built from null text.
            row->idSAPGroupGlobal = new tSqlite3int(old.idSAPGroupGlobal != nullptr ? old.idSAPGroupGlobal->text : nullptr);
            kept = true;
            // A matching stored group whose Estado is not 1 counts as a change, so the rewrite
            // marks it active again.
            if (sections::columnInt(old.Estado) != 1) changed = true;
            break;
        }
        if (!kept) {
            row->idSAPGroupGlobal = new tSqlite3int(++lastId);
            changed = true;
        }
        // One line is logged per group. An unnamed group logs "name=,".
        logNotice("sap groups", "name=" + name + ",");
        groups.push_back(std::move(row));
    });

    // All groups go to replaceRows together, in document order.
    if (!sections::replaceRows(mDb, groups, &changed, "SAPGroupGlobal", "Could not delete sap groups",
                               "Could not insert sap groups",
                               [&](ErrorCode code, const std::string& detail) { reportError(code, detail); }))
        return 0;
    // The version is bumped only if a group got a new id or a matched group was inactive.
    if (changed) mVersions.headend(vornal::TABLE_SAP_GROUP_GLOBAL);
    return 1;
}

}  // namespace vornal_remote_control
