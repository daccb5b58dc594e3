#pragma once
// The headend's status report to the remote-management server: the unit's
// identity and one <module> per row of RedesModulos; and the headend alarm
// codes with their texts.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/namespace.h>

namespace vornal_remote_control {

// A database of the report that could not be opened; the text names it.
class CouldNotOpenDBError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// X(name, code, text): the hundreds group them (1xx headend, 2xx module,
// 3xx inputs, 4xx outputs, 5xx CAM).
#define REMOTECMD_ALARM_CODES(X)                                                   \
    X(ALARM_NONE, 0, "No alarm")                                                   \
    X(ALARM_MODULES, 100, "Modules have alarms")                                   \
    X(ALARM_NO_COMMUNICATION, 200, "No communication with module")                 \
    X(ALARM_HARDWARE, 201, "Hardware alarm")                                       \
    X(ALARM_TEMPERATURE, 202, "Temperature alarm")                                 \
    X(ALARM_NIT, 203, "NIT alarm")                                                 \
    X(ALARM_SI_INSERTION, 204, "SI insertion alarm")                               \
    X(ALARM_INPUT_OVERLOAD, 205, "Input service overload")                         \
    X(ALARM_FAN, 206, "Fan alarm")                                                 \
    X(ALARM_INPUT1_HW, 301, "Input 1 HW alarm")                                    \
    X(ALARM_INPUT2_HW, 302, "Input 2 HW alarm")                                    \
    X(ALARM_INPUT1_NO_SYNC, 303, "Input 1 no sync")                                \
    X(ALARM_INPUT2_NO_SYNC, 304, "Input 2 no sync")                                \
    X(ALARM_INPUT1_BAD_SIGNAL, 305, "Input 1 bad signal")                          \
    X(ALARM_INPUT2_BAD_SIGNAL, 306, "Input 2 bad signal")                          \
    X(ALARM_OUTPUT1, 401, "Output 1 alarm")                                        \
    X(ALARM_OUTPUT2, 402, "Output 2 alarm")                                        \
    X(ALARM_OUTPUT1_OVERLOAD, 403, "Output 1 overloaded")                          \
    X(ALARM_OUTPUT2_OVERLOAD, 404, "Output 2 overloaded")                          \
    X(ALARM_CAM_HW, 501, "CAM HW alarm")                                           \
    X(ALARM_CAM_NOT_PRESENT, 502, "CAM not present")                               \
    X(ALARM_CAM_RESCUE, 503, "CAM rescue mode")                                    \
    X(ALARM_CAM_SERVICES, 504, "CAM alarm: Too many services to decrypt")          \
    X(ALARM_CAM_STREAMS, 505, "CAM alarm: Too many streams to decrypt")            \
    X(ALARM_CAM_NOT_DECRYPTING, 506, "CAM alarm: There are services not being decrypted")

#define REMOTECMD_ALARM_ENUMERATOR(name, code, text) name = code,
enum AlarmCode : int { REMOTECMD_ALARM_CODES(REMOTECMD_ALARM_ENUMERATOR) };
#undef REMOTECMD_ALARM_ENUMERATOR

// The code's text; "Unknown Alarm" for a value outside the list.
const char* alarmStr(AlarmCode code);

// text read as an unsigned hexadecimal number: 0 when it does not start
// with a hexadecimal digit, the largest value past eight digits.
int hex2dec(std::string text);

// The client whose table output the module alarms are read from, and that
// output.
inline const std::string XMLRPCCALL_PROGRAM{"/usr/bin/xmlrpccall"};
inline const std::string ALARM_TABLE_FILE{"/tmp/PHPserialize.txt"};

class Status {
public:
    // Opens the configuration and run-time databases and builds the whole
    // report.  Throws CouldNotOpenDBError; no connection stays open then.
    Status();
    ~Status();
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    // The XML declaration, a line feed and the report, one element per line,
    // indented with tabs.
    std::string getXML() const;

    // <headendStatus>: empty <alarms>, <configurationChanged> 0 and
    // <modules> with the <mac> and <serialNumber> of every RedesModulos row.
    rapidxml::xml_node<char>* getHeadendStatus();

    // The <alarms> of one module, read through the client with the host
    // "<c><host>" (c the low byte of prefix); null when it has none.  A
    // failed client run is alarm 200.
    rapidxml::xml_node<char>* getModuleAlarms(int prefix, std::string host, std::string key);
    // Alarm name to value from the client's output file, which is removed.
    std::map<std::string, std::string> parseAlarms();
    // No alarm name stands for a code yet: always empty.
    std::map<AlarmCode, std::string> processAlarms(std::map<std::string, std::string> alarms, std::string key);
    void send() const;

private:
    rapidxml::xml_node<char>* element(const char* name, const std::string& value);

    rapidxml::xml_document<char> mDoc;
    sqlite3* mConfigDb = nullptr;
    sqlite3* mTempDb = nullptr;
};

}  // namespace vornal_remote_control
