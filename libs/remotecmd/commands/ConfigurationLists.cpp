// The preferredLanguages and channelMappingList sections: lists the document
// gives whole (AudioLanguageListGlobal, ChannelMappingList).
#include <syslog.h>

#include <memory>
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
using vornaldb::sq3::tAudioLanguageListGlobal;
using vornaldb::sq3::tChannelMappingList;

namespace {

using sections::textOf;

// A column's text for comparing rows; NULL apart from every text.
std::string keyOf(const tSqlite3parent* column) {
    const char* text = textOf(column);
    // For example, a column holding en gives "Ten" and a NULL column gives "N"; every text key
    // starts with T, so no text can ever produce the same key as NULL.
    return text != nullptr ? "T" + std::string(text) : "N";
}

// Puts the short detail into the command result under ERR_INVALID_COMMAND and writes the longer
// message to syslog and the framework log; callers may pass an empty detail so that only the logs
// carry the message.
void structural(CommandResult& result, const char* detail, const char* message) {
    result.addError(ERR_INVALID_COMMAND, detail);
    vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_INVALID_COMMAND), message);
    logFramework(LOG_ERR, "%s", message);
}

}  // namespace

// Builds one language child per AudioLanguageListGlobal row of the configuration database, in the
// order the select returns them. On a read failure it records ERR_DB_ACCESS and returns the empty
// section, so the caller still gets a node to append.
Node* CmdGetConfiguration::getPreferredLanguagesConfig() {
    Node* section = mResult.allocate_node("preferredLanguages", nullptr);
    support::Rows<tAudioLanguageListGlobal> rows(tAudioLanguageListGlobal::doSelect(mConfigDb, ""));
    // The read status is a separate call made after doSelect, so it must be checked before the
    // rows are used.
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure("AudioLanguageListGlobal"));
        return section;
    }
    for (tAudioLanguageListGlobal* row : *rows)
        section->append_node(mResult.allocate_node("language", textOf(row->AudioCode)));
    return section;
}

// Each ChannelMappingList row becomes a channelMapping holding id, name, selected and json; the
// Estado column is read back by the Set but is never rendered here.
Node* CmdGetConfiguration::getChannelMappingConfig() {
    Node* section = mResult.allocate_node("channelMappingList", nullptr);
    support::Rows<tChannelMappingList> rows(tChannelMappingList::doSelect(mConfigDb, ""));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure("ChannelMappingList"));
        return section;
    }
    for (tChannelMappingList* row : *rows) {
        Node* mapping = mResult.allocate_node("channelMapping", nullptr);
        mapping->append_node(mResult.allocate_node("id", textOf(row->idChannelMappingList)));
        mapping->append_node(mResult.allocate_node("name", textOf(row->ChannelMappingName)));
        mapping->append_node(mResult.allocate_node("selected", textOf(row->Selected)));
        mapping->append_node(mResult.allocate_node("json", textOf(row->json)));
        section->append_node(mapping);
    }
    return section;
}

// Snapshots the stored codes, deletes every row, then inserts the document's language children in
// document order. It returns 1 on success and 0 after reporting an error.
int CmdSetConfiguration::setPreferredLanguagesConfig(const Node* section) {
    std::vector<std::string> before;
    {
        support::Rows<tAudioLanguageListGlobal> stored(tAudioLanguageListGlobal::doSelect(mDb, ""));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("AudioLanguageListGlobal"));
            return 0;
        }
        for (const tAudioLanguageListGlobal* row : *stored) before.push_back(keyOf(row->AudioCode));
    }
    // Every stored row is removed before any child is read, so the document's list replaces the
    // stored one rather than adding to it.
    if (!tAudioLanguageListGlobal::deleteAll(mDb, false)) {
        mResult.addError(ERR_DB_ACCESS, "Could not delete preferredLanguages");
        return 0;
    }
    std::vector<std::string> after;
    bool refused = false;
    // forEachChild visits every child, so refused makes each later call return at once after the
    // first rejected child.
    sections::forEachChild(section, [&](const Node*, const std::string& name, const std::string& text) {
        if (refused) return;
        if (!support::sameIgnoringCase(name, "language")) {
            reportError(ERR_INVALID_COMMAND, "language expected");
            refused = true;
            return;
        }
        tAudioLanguageListGlobal row;
        row.AudioCode = new tSqlite3parent(text.c_str());
        if (!row.insert(mDb)) {
            reportError(ERR_DB_ACCESS, "Could not insert preferredLanguage");
            refused = true;
            return;
        }
        vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New preferredLanguage %s", text.c_str());
        // "T" + text builds the same key that keyOf gives a non-NULL column, so the two lists can
        // be compared directly.
        after.push_back("T" + text);
    });
    if (refused) return 0;
    // The comparison is ordered and includes the count: stored [en, fr] against a document [fr,
    // en] raises the headend version, while re-sending the same list does not.
    if (after != before) mVersions.headend(vornal::TABLE_AUDIO_LANGUAGE_LIST_GLOBAL);
    return 1;
}

// Follows the same replace-and-compare pattern as the preferred languages, but compares five
// columns for each row.
int CmdSetConfiguration::setChannelMappingList(const Node* section) {
    // Joins the keys of the five columns with "|"; a NULL name puts N into the second slot. Estado
    // is part of the key and every insert writes 0, so a stored row with any other Estado always
    // counts as a change.
    auto rowKey = [](const tChannelMappingList& row) {
        return keyOf(row.idChannelMappingList) + "|" + keyOf(row.ChannelMappingName) + "|" + keyOf(row.Selected) +
               "|" + keyOf(row.json) + "|" + keyOf(row.Estado);
    };
    std::vector<std::string> before;
    {
        support::Rows<tChannelMappingList> stored(tChannelMappingList::doSelect(mDb, ""));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("ChannelMappingList"));
            return 0;
        }
        for (const tChannelMappingList* row : *stored) before.push_back(rowKey(*row));
    }
    if (!tChannelMappingList::deleteAll(mDb, false)) {
        mResult.addError(ERR_DB_ACCESS, "Could not delete channelMappingList");
        return 0;
    }
    std::vector<std::string> after;
    // Text and comment nodes between the items are skipped; only element nodes are checked.
    for (const Node* child = section->first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) continue;
        // The first element that is not channelMapping stops the Set with an empty detail, after
        // the stored rows have already been deleted.
        if (!support::sameIgnoringCase(std::string(child->name(), child->name_size()), "channelMapping")) {
            structural(mResult, "", "No channelMapping element found");
            return 0;
        }
        bool hasChildren = false;
        std::unique_ptr<std::string> id, name, selected, json;
        // unique_ptr tells an absent child apart from one with empty text; a repeated child
        // overwrites the earlier one, and names the code does not know are ignored.
        sections::forEachChild(child, [&](const Node*, const std::string& element, const std::string& text) {
            hasChildren = true;
            if (support::sameIgnoringCase(element, "id")) id = std::make_unique<std::string>(text);
            else if (support::sameIgnoringCase(element, "name")) name = std::make_unique<std::string>(text);
            else if (support::sameIgnoringCase(element, "selected")) selected = std::make_unique<std::string>(text);
            else if (support::sameIgnoringCase(element, "json")) json = std::make_unique<std::string>(text);
        });
        // id is the only required child; an element with no children fails this check the same
        // way.
        if (!hasChildren || id == nullptr) {
            structural(mResult, "channelMapping has no id field", "channelMapping has no id field");
            return 0;
        }
        tChannelMappingList row;
        row.idChannelMappingList = new tSqlite3int(id->c_str());
        // name, selected and json are set only when present; an absent one stays unset on the new
        // row.
        if (name != nullptr) row.ChannelMappingName = new tSqlite3parent(name->c_str());
        if (selected != nullptr) row.Selected = new tSqlite3int(selected->c_str());
        if (json != nullptr) row.json = new tSqlite3parent(json->c_str());
        row.Estado = new tSqlite3int("0");
        if (!row.insert(mDb)) {
            reportError(ERR_DB_ACCESS, "Could not insert channelMapping");
            return 0;
        }
        // The key is built from the inserted row itself, so its values go through the same column
        // conversion as the stored rows in before.
        after.push_back(rowKey(row));
    }
    if (after != before) mVersions.headend(vornal::TABLE_CHANNEL_MAPPINGS);
    return 1;
}

}  // namespace vornal_remote_control
