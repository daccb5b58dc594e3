// The scramblings section (Set only): the VSecure scrambling system's
// settings row (ScramblingGlobal) and keys row (ScramblingKeysGlobal); a
// section applied has the key generator write the key file after the commit.
#include <string>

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
using vornaldb::sq3::tScramblingGlobal;
using vornaldb::sq3::tScramblingKeysGlobal;

namespace {

// Name matched with LIKE in both tables, and the name given to any row created here.
const char* const SYSTEM = "VSecure";
// The index of each word is its stored code: "even" is 0, "odd" is 1 and "toggle" is 2, so a
// document "Toggle" stores Mode 2.
const char* const KEY_MODES[] = {"even", "odd", "toggle"};

// Records whether an element appeared at all, so an absent element leaves its column alone while a
// present empty one still compares against the stored text.
struct Given {
    bool present = false;
    std::string text;
    void set(const std::string& value) {
        present = true;
        text = value;
    }
};

}  // namespace

// Each scrambling element rewrites the same two VSecure rows, so a later element overrides an
// earlier one. Returns 0 at the first refused element or failed read; rows written for earlier
// elements stay written. Returns 1, and queues the scrambling action, only when no write failed.
int CmdSetConfiguration::setScramblingsConfig(const Node* section) {
    // Collects write failures so that the keys row is still written after a failed settings write;
    // validation and read errors return at once instead.
    bool failed = false;
    for (const Node* child = section->first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) continue;
        // Any other element ends the whole section with 0, even after earlier scrambling elements
        // were written.
        if (!support::sameIgnoringCase(std::string(child->name(), child->name_size()), "scrambling")) {
            mResult.addError(ERR_INVALID_COMMAND, "");
            vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_INVALID_COMMAND),
                           "No scrambling element found");
            logFramework(LOG_ERR, "%s", "No scrambling element found");
            return 0;
        }
        bool hasChildren = false;
        // -1 and mode -1 mean the element was absent; active accepts only 0 or 1, and a blank
        // element counts as 0 because wholeNumber reads it so.
        long long active = -1;
        int mode = -1;
        Given name, frequency, odd, even, date;
        // Holds the first validation error; after it, the remaining children are skipped but still
        // count as children.
        const char* refused = nullptr;
        sections::forEachChild(child, [&](const Node*, const std::string& element, const std::string& text) {
            hasChildren = true;
            if (refused != nullptr) return;
            auto is = [&](const char* n) { return support::sameIgnoringCase(element, n); };
            // Names are matched without regard to letter case, and unknown elements are ignored.
            // mode is assigned inside the condition, so a valid word leaves its code there.
            if (is("name")) name.set(text);
            else if (is("frequency")) frequency.set(text);
            else if (is("oddKey")) odd.set(text);
            else if (is("evenKey")) even.set(text);
            else if (is("date")) date.set(text);
            else if (is("active") && (!sections::wholeNumber(text, &active) || (active != 0 && active != 1)))
                refused = "scrambling/active should be 0/1";
            else if (is("mode") && (mode = sections::codeOf(KEY_MODES, text)) < 0)
                refused = "scrambling/mode should be even/odd/toggle";
        });
        if (refused != nullptr) {
            reportError(ERR_INVALID_VALUE, refused);
            return 0;
        }
        // Only the presence of name is checked; its text is not stored.
        if (!hasChildren || !name.present) {
            mResult.addError(ERR_INVALID_COMMAND, "scrambling has no name field");
            vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_INVALID_COMMAND),
                           "scrambling has no name field");
            logFramework(LOG_ERR, "%s", "scrambling has no name field");
            return 0;
        }

        // The settings row: whether the system is on.
        support::Rows<tScramblingGlobal> settings(
            tScramblingGlobal::doSelect(mDb, " WHERE ScramblingName LIKE %Q ", SYSTEM));
        // Stops rather than take a failed read for an empty table, which would insert a second
        // row.
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("ScramblingGlobal"));
            return 0;
        }
        // A missing row is created with Mode 0 and Estado 1.
        const bool newSettings = settings->empty();
        tScramblingGlobal setting = newSettings ? tScramblingGlobal() : tScramblingGlobal(*settings->front());
        if (newSettings) {
            setting.ScramblingName = new tSqlite3parent(SYSTEM);
            setting.setMode(tSqlite3int(0));
            setting.setEstado(tSqlite3int(1));
        }
        bool settingChanged = newSettings;
        // Compared with the stored Mode, NULL counting as 0: a stored "1" with active 0 stores
        // Mode 0 and sets Estado to 1.
        if (active != -1 && active != sections::columnInt(setting.Mode)) {
            setting.setMode(tSqlite3int(active));
            setting.setEstado(tSqlite3int(1));
            settingChanged = true;
        }
        // An existing row is written whenever its Estado is 1, including an unchanged row whose
        // Estado was already 1.
        if (newSettings) {
            if (!setting.insert(mDb)) reportError(ERR_DB_ACCESS, "Could not insert ScramblingG"), failed = true;
        } else if (sections::columnInt(setting.Estado) == 1) {
            if (!setting.update(mDb)) reportError(ERR_DB_ACCESS, "Could not update ScramblingG"), failed = true;
        }
        // Raised only for a new row or a real change, not for an unchanged row rewritten because
        // its Estado was 1.
        if (settingChanged) mVersions.headend(vornal::TABLE_SCRAMBLING_GLOBAL);

        // The keys row.
        support::Rows<tScramblingKeysGlobal> keys(
            tScramblingKeysGlobal::doSelect(mDb, " WHERE System LIKE %Q ", SYSTEM));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("ScramblingKeysGlobal"));
            return 0;
        }
        const bool newKeys = keys->empty();
        // A missing keys row starts with Mode and Frequency 0 and every key text empty.
        tScramblingKeysGlobal key = newKeys ? tScramblingKeysGlobal() : tScramblingKeysGlobal(*keys->front());
        if (newKeys) {
            key.System = new tSqlite3parent(SYSTEM);
            key.setMode(tSqlite3int(0));
            key.setFrequency(tSqlite3int(0));
            key.setOdd(tSqlite3parent(""));
            key.setEK_Odd(tSqlite3parent(""));
            key.setEven(tSqlite3parent(""));
            key.setEK_Even(tSqlite3parent(""));
            key.setK_Shared(tSqlite3parent(""));
            key.setDate(tSqlite3parent(""));
            key.setEstado(tSqlite3int(1));
        }
        bool keysChanged = newKeys;
        // Each change sets Estado to 1, which makes the update below happen.
        auto changed = [&] {
            key.setEstado(tSqlite3int(1));
            keysChanged = true;
        };
        // NULL counts as code 0, so "even" over a NULL Mode is no change.
        if (mode != -1 && mode != sections::columnInt(key.Mode)) key.setMode(tSqlite3int(mode)), changed();
        // Compared as text, so "05" over a stored "5" counts as a change.
        if (sections::textChanges(frequency.present, frequency.text, key.Frequency))
            key.setFrequency(tSqlite3int(frequency.text.c_str())), changed();
        // A new key's encrypted forms are derived again by the generator.
        if (sections::textChanges(odd.present, odd.text, key.Odd))
            key.setOdd(tSqlite3parent(odd.text.c_str())), key.setEK_Odd(tSqlite3parent("")), changed();
        if (sections::textChanges(even.present, even.text, key.Even))
            key.setEven(tSqlite3parent(even.text.c_str())), key.setEK_Even(tSqlite3parent("")), changed();
        if (sections::textChanges(date.present, date.text, key.Date)) key.setDate(tSqlite3parent(date.text.c_str())), changed();
        // As for the settings row: an existing row is written only when its Estado is 1.
        if (newKeys) {
            if (!key.insert(mDb)) reportError(ERR_DB_ACCESS, "Could not insert ScramblingKG"), failed = true;
        } else if (sections::columnInt(key.Estado) == 1) {
            if (!key.update(mDb)) reportError(ERR_DB_ACCESS, "Could not update ScramblingKG"), failed = true;
        }
        if (keysChanged) mVersions.headend(vornal::TABLE_SCRAMBLING_KEYS_GLOBAL);
    }
    // A failed write withholds the action, though other rows may already be written.
    if (failed) return 0;
    // Queued even when nothing changed, as long as no write failed.
    mActions.insert(ACTION_SCRAMBLING_CHANGED);
    return 1;
}

}  // namespace vornal_remote_control
