// The status report: identity and modules from the configuration database,
// the alarm codes, and the reading of a module's alarm table.
#include <remotecmd/status/Status.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <iterator>
#include <sstream>
#include <vector>

#include <rapidxml/rapidxml_print.hpp>

#include <constants/platform.h>
#include <platform/boardtools.h>
#include <platform/opendb.h>
#include <platform/paths.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/tables/HeadendTables.h>

namespace vornal_remote_control {

using Node = rapidxml::xml_node<char>;

namespace {

const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// The client's table output is a few lines per alarm; anything larger is
// not its output.
constexpr off_t ALARM_TABLE_MAX_BYTES = 1024 * 1024;

// The alarm table's text when it is a regular file of sane size; false when
// there is none to read.
bool readAlarmTable(const std::string& path, std::string& text) {
    // O_NOFOLLOW refuses a symbolic link as the file and O_NONBLOCK keeps a FIFO from blocking the
    // open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= ALARM_TABLE_MAX_BYTES;
    if (ok) {
        // One byte beyond the reported size, so a file that grew after fstat fails the check
        // below.
        std::vector<char> bytes(static_cast<size_t>(st.st_size) + 1);
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        ok = n >= 0 && n <= st.st_size;
        if (ok) text.assign(bytes.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// The text from after the colon and double quote at from up to the next
// double quote (or the end).
std::string quotedAfter(const std::string& line, size_t colonQuote) {
    // colonQuote points at the colon, so the value starts two characters on; with no closing
    // quote, the rest of the line is taken.
    const size_t start = colonQuote + 2;
    const size_t end = line.find('"', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Each REMOTECMD_ALARM_CODES entry becomes a case returning its text; a value outside the list
// gets "Unknown Alarm".
const char* alarmStr(AlarmCode code) {
    switch (code) {
#define REMOTECMD_ALARM_TEXT(name, value, text) \
    case name:                                  \
        return text;
        REMOTECMD_ALARM_CODES(REMOTECMD_ALARM_TEXT)
#undef REMOTECMD_ALARM_TEXT
    }
    return "Unknown Alarm";
}

// Reads text as hexadecimal: "1f" gives 31, and text that does not start with a hex digit gives 0.
int hex2dec(std::string text) {
    std::stringstream stream;
    stream << std::hex << text;
    uint32_t value = 0;
    stream >> value;
    return static_cast<int>(value);
}

// The temp DB is opened only after the config DB, and a failure closes what is already open before
// throwing, because a constructor that throws runs no destructor. Identity values are those
// RemoteAgentConfig last stored.
Status::Status() {
    mConfigDb = openDb(vornal::DB_CONFIG_GLOBAL);
    if (mConfigDb == nullptr) {
        logFramework(LOG_ERR, "Could not open conf global DB");
        throw CouldNotOpenDBError("Could not open conf global DB");
    }
    mTempDb = openDb(vornal::DB_TEMP_GLOBAL);
    if (mTempDb == nullptr) {
        sqlite3_close(mConfigDb);
        mConfigDb = nullptr;
        logFramework(LOG_ERR, "Could not open temp global DB");
        throw CouldNotOpenDBError("Could not open temp global DB");
    }
    // Building the tree, the module query included, may throw; both handles are closed before
    // rethrowing for the same reason.
    try {
        Node* status = mDoc.allocate_node(rapidxml::node_element, "status");
        mDoc.append_node(status);
        status->append_node(element("id", RemoteAgentConfig::getHostname()));
        status->append_node(element("mac", RemoteAgentConfig::getMAC()));
        status->append_node(element("serialNumber", RemoteAgentConfig::getSerial()));
        status->append_node(getHeadendStatus());
    } catch (...) {
        sqlite3_close(mConfigDb);
        sqlite3_close(mTempDb);
        throw;
    }
}

Status::~Status() {
    if (mConfigDb != nullptr) sqlite3_close(mConfigDb);
    if (mTempDb != nullptr) sqlite3_close(mTempDb);
}

// rapidxml stores pointers, so the value is copied into the document's pool; name is kept as given
// and must outlive mDoc, as string literals do.
Node* Status::element(const char* name, const std::string& value) {
    return mDoc.allocate_node(rapidxml::node_element, name, mDoc.allocate_string(value.c_str()));
}

// The declaration on its own line, then the tree printed with rapidxml's default indentation.
std::string Status::getXML() const {
    std::string text = std::string(XML_DECLARATION) + "\n";
    rapidxml::print(std::back_inserter(text), mDoc, 0);
    return text;
}

// alarms is left empty and configurationChanged fixed at "0"; one module element per tRedesModulos
// row of the config DB, in the order doSelect returns them. The row vector is freed only after
// element has copied each value into the pool.
Node* Status::getHeadendStatus() {
    Node* headend = mDoc.allocate_node(rapidxml::node_element, "headendStatus");
    headend->append_node(mDoc.allocate_node(rapidxml::node_element, "alarms"));
    headend->append_node(mDoc.allocate_node(rapidxml::node_element, "configurationChanged", "0"));
    Node* modules = mDoc.allocate_node(rapidxml::node_element, "modules");
    headend->append_node(modules);

    std::vector<vornaldb::sq3::tRedesModulos*>* rows = vornaldb::sq3::tRedesModulos::doSelect(mConfigDb, nullptr);
    for (vornaldb::sq3::tRedesModulos* row : *rows) {
        Node* module = mDoc.allocate_node(rapidxml::node_element, "module");
        module->append_node(element("mac", row->MAC->toString()));
        module->append_node(element("serialNumber", row->NumeroSerie->toString()));
        modules->append_node(module);
    }
    vornaldb::sq3::tRedesModulos::freeVector(rows);
    return headend;
}

// Runs XMLRPCCALL_PROGRAM with the GetTable arguments shown in the log line; key goes on to
// processAlarms. Returns nullptr when the list is empty, leaving the allocated alarms node unused
// in the pool.
Node* Status::getModuleAlarms(int prefix, std::string host, std::string key) {
    Node* alarms = mDoc.allocate_node(rapidxml::node_element, "alarms");
    std::map<AlarmCode, std::string> list;

    // Only the low 8 bits of prefix become the leading character, so 321 and 65 give the same one.
    const std::string quotedHost = std::string(1, static_cast<char>(prefix & 0xff)) + host;
    logFramework(LOG_DEBUG, "Executing: %s \"%s\" GetTable TempDB alarmasEstado 'WHERE 1'",
                 XMLRPCCALL_PROGRAM.c_str(), quotedHost.c_str());
    std::string output;
    int exitStatus = -1;
    const int started = vornal::runBoardTool(XMLRPCCALL_PROGRAM, {quotedHost, "GetTable", "TempDB", "alarmasEstado",
                                                                  "WHERE 1"},
                                             &output, &exitStatus);
    // A tool that could not start or ended with a nonzero status gives the single no-communication
    // alarm instead of parsed ones.
    if (started == 0 && exitStatus == 0)
        list = processAlarms(parseAlarms(), key);
    else
        list[ALARM_NO_COMMUNICATION] = alarmStr(ALARM_NO_COMMUNICATION);

    if (list.empty()) return nullptr;
    // The map is keyed by code, so alarms come out in ascending code order, one per code, each
    // with its numeric type and text.
    for (const auto& [code, text] : list) {
        Node* alarm = mDoc.allocate_node(rapidxml::node_element, "alarm");
        alarm->append_node(element("type", std::to_string(static_cast<int>(code))));
        alarm->append_node(element("text", text));
        alarms->append_node(alarm);
    }
    return alarms;
}

// Reads the table file left behind by the tool and deletes it once read; an absent or refused file
// returns an empty map and is not deleted.
std::map<std::string, std::string> Status::parseAlarms() {
    std::map<std::string, std::string> alarms;
    const std::string path = vornal::rootedPath(ALARM_TABLE_FILE);
    std::string text;
    if (!readAlarmTable(path, text)) return alarms;

    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t from = 0;
        for (;;) {
            // Several rows may share one line, each search resuming from the last value. For
            // `tAlarmasEstadoE "fnombre":"temp","fvalor":"3"` the map gets temp -> 3; a later row
            // with the same name overwrites it, and a missing marker ends the line.
            const size_t row = line.find("tAlarmasEstadoE", from);
            if (row == std::string::npos) break;
            const size_t nameKey = line.find("fnombre", row);
            if (nameKey == std::string::npos) break;
            const size_t nameQuote = line.find(":\"", nameKey);
            if (nameQuote == std::string::npos) break;
            const size_t valueKey = line.find("fvalor", nameQuote);
            if (valueKey == std::string::npos) break;
            const size_t valueQuote = line.find(":\"", valueKey);
            if (valueQuote == std::string::npos) break;
            alarms[quotedAfter(line, nameQuote)] = quotedAfter(line, valueQuote);
            from = valueQuote;
        }
    }
    ::unlink(path.c_str());
    return alarms;
}

std::map<AlarmCode, std::string> Status::processAlarms(std::map<std::string, std::string>, std::string) {
    return {};
}

void Status::send() const {}

}  // namespace vornal_remote_control
