/*
 * Loads alarm definitions from JSON text or a file into zvkAlarm's list and answers lookups by id
 * and by tag. Text is parsed without exceptions, then every definition is validated into a fresh
 * list, which replaces the old one only if the whole document passes. Failures are logged and
 * returned as -1 for an unreadable file and -2 for invalid JSON or a bad definition.
 */
#include "platform/alarms.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/log.h"

namespace vornalAlarm {

// The file read when loadAlarmsFromJSON is given an empty path.
const std::string DEFAULT_ALARM_FILE = "/etc/vornal/alarms.json";

bool vectorTags::existTag(const std::string& tag) const {
    return std::find(begin(), end(), tag) != end();
}

vectorAlarm::iterator vectorAlarm::findAlarmItFromID(unsigned long id) {
    return std::find_if(begin(), end(), [id](const alarm& a) { return a.id == id; });
}

vectorAlarm::const_iterator vectorAlarm::findAlarmItFromID(unsigned long id) const {
    return std::find_if(begin(), end(), [id](const alarm& a) { return a.id == id; });
}

// Returns the position of the first alarm with this id, or -1 if there is none; duplicate ids are
// not rejected, so a later one is never found here.
int vectorAlarm::getAlarmVectorIndex(unsigned long id) const {
    auto it = findAlarmItFromID(id);
    if (it == end()) return -1;
    return static_cast<int>(it - begin());
}

namespace {

// Accepts a bare array or an object holding "alarms". Each item needs an unsigned integer id, so a
// negative or fractional id rejects the document. A name or description that is not a string is
// skipped, and tags, if present, must be an array of strings. out is assigned only at the end, so
// any failure leaves it unchanged.
bool parseDefinitions(const nlohmann::json& doc, vectorAlarm& out, std::string& why) {
    const nlohmann::json* list = &doc;
    if (doc.is_object()) {
        auto it = doc.find("alarms");
        if (it == doc.end()) {
            why = "no \"alarms\" list";
            return false;
        }
        list = &*it;
    }
    if (!list->is_array()) {
        why = "\"alarms\" is not a list";
        return false;
    }
    vectorAlarm result;
    for (const auto& item : *list) {
        if (!item.is_object()) {
            why = "a definition is not an object";
            return false;
        }
        auto id = item.find("id");
        if (id == item.end() || !id->is_number_unsigned()) {
            why = "a definition has no unsigned \"id\"";
            return false;
        }
        alarm a;
        a.id = id->get<unsigned long>();
        if (item.contains("name") && item["name"].is_string()) a.name = item["name"].get<std::string>();
        if (item.contains("description") && item["description"].is_string())
            a.description = item["description"].get<std::string>();
        if (item.contains("tags")) {
            if (!item["tags"].is_array()) {
                why = "\"tags\" of alarm " + std::to_string(a.id) + " is not a list";
                return false;
            }
            for (const auto& t : item["tags"]) {
                if (!t.is_string()) {
                    why = "a tag of alarm " + std::to_string(a.id) + " is not a text";
                    return false;
                }
                a.tags.push_back(t.get<std::string>());
            }
        }
        result.push_back(std::move(a));
    }
    out = std::move(result);
    return true;
}

}  // namespace

int zvkAlarm::loadAlarmsFromString(const std::string& text) {
    // With exceptions off, invalid text yields a discarded value instead of throwing.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        vornal::logSys(LOG_ERR, "Alarm definitions: not valid JSON");
        return -2;
    }
    std::string why;
    if (!parseDefinitions(doc, alarms, why)) {
        vornal::logSys(LOG_ERR, "Alarm definitions: %s", why.c_str());
        return -2;
    }
    return 0;
}

int zvkAlarm::loadAlarmsFromJSON(std::string path) {
    if (path.empty()) path = DEFAULT_ALARM_FILE;
    std::string text;
    if (!vornal::readFILEtoString(path, text)) {
        vornal::logSys(LOG_ERR, "Alarm definitions: cannot read %s", path.c_str());
        return -1;
    }
    return loadAlarmsFromString(text);
}

// Returns copies of the alarms carrying this exact tag, in list order; empty if none match.
vectorAlarm zvkAlarm::getAlarmsMatchingTag(std::string tag) const {
    vectorAlarm out;
    for (const auto& a : alarms)
        if (a.tags.existTag(tag)) out.push_back(a);
    return out;
}

}  // namespace vornalAlarm
