// Building the texts of a notification.  Nothing sends notifications yet;
// these are the pieces a dispatcher puts together.
#include "messages.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <platform/log.h>
#include <platform/paths.h>

#include "userlog_manager.h"

namespace vornal {
namespace EventLogTask {

using namespace thrift::userlogs;

const std::string WEBAPI_DB_FILE = "/etc/vornal/conf/WebApi/WebApi.sqlite";
const std::string UNIT_SERIAL_FILE = "/etc/vornal/hwinfo/serial";

namespace {

// The serial-number file is one short line.
constexpr off_t kMaxSerialFileBytes = 4096;

// Guards g_serial, the cached serial; an empty cache means not yet read, so a missing or empty
// file is tried again on the next call.
std::mutex g_serialMutex;
std::string g_serial;

}  // namespace

// Keys are handled in map order, each over the whole text, so a value that contains a later key's
// placeholder is replaced in that key's pass. The search resumes after the inserted value, so a
// value holding its own placeholder cannot loop: "{{a}}-{{a}}" with a="x" gives "x-x".
std::string replacePlaceholders(std::string text, const std::map<std::string, std::string>& parameters) {
    for (const auto& parameter : parameters) {
        const std::string placeholder = "{{" + parameter.first + "}}";
        for (size_t p = text.find(placeholder); p != std::string::npos;
             p = text.find(placeholder, p + parameter.second.size())) {
            text.replace(p, placeholder.size(), parameter.second);
        }
    }
    return text;
}

std::string eventMessage(const UserLogEvent& event) {
    UserLogCharacteristics characteristics;
    // An id without characteristics gives an empty message.
    if (!getCharacteristics(event.userLogID, characteristics)) return std::string();
    return replacePlaceholders(characteristics.userLogDescription, event.userLogParameters.parameters);
}

UserLogLevel eventLevel(UserLogID id) {
    UserLogCharacteristics characteristics;
    // An id without characteristics is taken as NOTICE.
    if (!getCharacteristics(id, characteristics)) return UserLogLevel::NOTICE;
    return characteristics.userLogLevel;
}

std::string readWebApiSetting(const std::string& key) {
    sqlite3* db = nullptr;
    const std::string path = rootedPath(WEBAPI_DB_FILE);
    // The handle is closed even after a failed open, since SQLite may hand back a connection on
    // error.
    if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        log_function(3, "webapi", "Error accessing WebApi DB");
        ::sqlite3_close_v2(db);
        return std::string();
    }
    std::string value;
    sqlite3_stmt* stmt = nullptr;
    if (::sqlite3_prepare_v2(db, "SELECT value FROM headend_config WHERE key=?", -1, &stmt, nullptr) != SQLITE_OK) {
        log_function(3, "webapi", "Error preparing select statement on WebApi DB");
    } else if (::sqlite3_bind_text(stmt, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
               SQLITE_OK) {
        log_function(3, "webapi", "Error binding argument to select statement on WebApi DB");
    } else if (::sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* v = ::sqlite3_column_text(stmt, 0);
        // The length comes from sqlite3_column_bytes rather than a terminating zero; a NULL value
        // leaves the result empty.
        if (v != nullptr) value.assign(reinterpret_cast<const char*>(v), static_cast<size_t>(::sqlite3_column_bytes(stmt, 0)));
    } else {
        // No matching key also gives an empty string, after this log line.
        log_function(3, "webapi", "Could not get a value for: %s", key.c_str());
    }
    ::sqlite3_finalize(stmt);
    ::sqlite3_close_v2(db);
    return value;
}

std::string readUnitSerial() {
    std::lock_guard<std::mutex> lock(g_serialMutex);
    if (!g_serial.empty()) return g_serial;
    const int fd = ::open(rootedPath(UNIT_SERIAL_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return g_serial;
    struct stat st;
    // Only a regular file of at most 4096 bytes is read, and the buffer has that size, so the
    // single read can take the whole file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSerialFileBytes) {
        char buffer[kMaxSerialFileBytes];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::string text(buffer, static_cast<size_t>(n));
            // Only the first line is kept; text without a newline is kept whole.
            g_serial = text.substr(0, text.find('\n'));
        }
    }
    ::close(fd);
    return g_serial;
}

std::string getHeadendName() {
    const std::string name = readWebApiSetting("installation_name");
    const std::string serial = readUnitSerial();
    // Name "Lab" and serial "123" give "Lab (123)"; without a name only the serial is returned.
    return name.empty() ? serial : name + " (" + serial + ")";
}

std::string formatDateText(time_t when, DateForm form) {
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) return std::string();
    char text[64] = "";
    if (form == DateForm::Day) {
        // The Day form gives, for example, "Monday, March  4", %e padding a one-digit day with a
        // space.
        char day[51];
        if (std::strftime(day, sizeof day, "%A, %B %e", &local) == 0) return std::string();
        return day;
    }
    // Every other form uses the asctime layout, whose trailing newline is dropped below.
    if (asctime_r(&local, text) == nullptr) return std::string();
    std::string s = text;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::vector<std::string> splitText(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    // An empty separator cannot be searched for, so the whole text comes back as a single piece.
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    // Empty pieces are kept: "a,,b" split by "," gives "a", "", "b", a trailing separator adds a
    // final empty piece, and an empty text gives one empty piece.
    for (size_t p = text.find(separator); p != std::string::npos; p = text.find(separator, start)) {
        pieces.push_back(text.substr(start, p - start));
        start = p + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace EventLogTask
}  // namespace vornal
