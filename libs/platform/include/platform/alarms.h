#pragma once
// Alarm definitions of a module.
//
// Every alarm a module can raise has one definition: an identifier, a name,
// a description and a list of tags.  The tags name the block kinds that carry
// the alarm as a bit ("module", "rfin", "ipin", "cam", "fta", "rfmod",
// "mptsout", "sptsout") and alarm groups ("hw", "fan").  The position of a
// definition among those carrying a block kind's tag is the bit index of the
// alarm in that block's bitmaps, so every process must load the same file:
// the order is the order of the file.
//
// Definition file (JSON):
//   { "alarms": [ { "id": 14, "name": "FAN", "description": "Fan stopped",
//                   "tags": ["module", "fan"] }, ... ] }
// A top-level array of definitions is accepted as well.
#include <string>
#include <vector>

namespace vornalAlarm {

// The file loadAlarmsFromJSON() reads when given an empty name (through
// vornal::rootedPath()).
extern const std::string DEFAULT_ALARM_FILE;  // "/etc/vornal/alarms.json"

class vectorTags : public std::vector<std::string> {
public:
    using std::vector<std::string>::vector;
    bool existTag(const std::string& tag) const;
};

class alarm {
public:
    alarm() = default;
    alarm(unsigned long id, std::string name, std::string description, vectorTags tags)
        : id(id), name(std::move(name)), description(std::move(description)), tags(std::move(tags)) {}

    unsigned long id = 0;
    std::string name;
    std::string description;
    vectorTags tags;

    unsigned long getId() const { return id; }
    const std::string& getName() const { return name; }
    const std::string& getDescription() const { return description; }
    const vectorTags& getTags() const { return tags; }
};

class vectorAlarm : public std::vector<alarm> {
public:
    using std::vector<alarm>::vector;
    // The definition with this identifier, or end().
    iterator findAlarmItFromID(unsigned long id);
    const_iterator findAlarmItFromID(unsigned long id) const;
    // Position of the definition with this identifier, or -1.
    int getAlarmVectorIndex(unsigned long id) const;
};

class zvkAlarm {
public:
    zvkAlarm() = default;

    // Replaces the definitions with those of the file (DEFAULT_ALARM_FILE
    // when path is empty).  0 on success; -1 when the file cannot be read,
    // -2 when it is not valid JSON or a definition is malformed; the
    // definitions are left as they were on failure.
    int loadAlarmsFromJSON(std::string path);
    // Same from JSON text.
    int loadAlarmsFromString(const std::string& text);

    // The definitions carrying tag, in file order.
    vectorAlarm getAlarmsMatchingTag(std::string tag) const;

    // Every definition of the module, in file order.
    vectorAlarm alarms;
};

}  // namespace vornalAlarm
