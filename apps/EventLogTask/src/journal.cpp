// The event journal: storing an accepted event with repeat folding and
// purging, the parameters text, and the reader of the newest rows.
#include "journal.h"

#include <algorithm>
#include <memory>

#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <platform/log.h>
#include <platform/paths.h>

#include "sq3_records.h"

namespace vornal {
namespace EventLogTask {

using thrift::userlogs::DBError;
using thrift::userlogs::UserLogEvent;
using thrift::userlogs::UserLogParameters;
using vornaldb::sq3::tUserLogs;

const std::string EVENTLOG_DB_FILE = "/etc/vornal/conf/EventLogTask/EventLogTask.sqlite";

std::string databasePath() { return rootedPath(EVENTLOG_DB_FILE); }

namespace {

// Rows further apart than this start a purge down to the newest thousand.
constexpr long long kPurgeSpan = 1500;
constexpr long long kKeptSpan = 1000;
// How many of the newest rows the repeat check reads.
constexpr int kRepeatWindow = 4;
// The journal is also held in bytes: once the database uses more than 8 MiB,
// the oldest rows go until the newest hold 4 MiB of text.  Events within
// their bounds (1 KiB a value) make rows of a few KiB at most, so the row
// purge alone keeps the usual journal far below it.
constexpr long long kMaxJournalBytes = 8LL * 1024 * 1024;
constexpr long long kKeptJournalBytes = 4LL * 1024 * 1024;

[[noreturn]] void fail(const char* text) {
    log_function(3, nullptr, "%s", text);
    DBError e;
    e.msg = text;
    throw e;
}

}  // namespace

std::string serializeParameters(const UserLogParameters& parameters) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(1024);
    apache::thrift::protocol::TJSONProtocol protocol(buffer);
    parameters.write(&protocol);
    return buffer->getBufferAsString();
}

bool parseParameters(const std::string& text, UserLogParameters& parameters) {
    parameters = UserLogParameters();
    try {
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())), static_cast<uint32_t>(text.size()),
            apache::thrift::transport::TMemoryBuffer::COPY);
        apache::thrift::protocol::TJSONProtocol protocol(buffer);
        parameters.read(&protocol);
        return true;
    } catch (const std::exception& e) {
        log_function(3, nullptr, "Unreadable parameters text: %s", e.what());
        parameters = UserLogParameters();
        return false;
    }
}

bool storeUserLog(const UserLogEvent& event) {
    DbConnection conn(databasePath());
    if (!conn.beginTransaction()) fail("Can't insert logs");

    tUserLogs record;
    record.assign(tUserLogs::TIMESTAMP, std::to_string(static_cast<long long>(event.timestamp)));
    record.assign(tUserLogs::USERLOGSID, std::to_string(static_cast<int>(event.userLogID)));
    record.assign(tUserLogs::PARAMETERS, serializeParameters(event.userLogParameters));
    record.assign(tUserLogs::MODEL, event.slot);

    {
        std::vector<tUserLogs> newest = tUserLogs::doSelect(conn, "ORDER BY id DESC LIMIT %d", kRepeatWindow);
        tUserLogs* match = nullptr;
        for (tUserLogs& row : newest) {
            if (row.number(tUserLogs::USERLOGSID) != static_cast<long long>(event.userLogID) ||
                row.text(tUserLogs::MODEL) != event.slot ||
                row.text(tUserLogs::PARAMETERS) != record.text(tUserLogs::PARAMETERS)) {
                continue;
            }
            if (match == nullptr) {
                match = &row;
                continue;
            }
            // A second match: the event repeats the newest one.
            match->setNumber(tUserLogs::REPEATED, match->number(tUserLogs::REPEATED) + 1);
            match->setText(tUserLogs::LASTREPEATED, record.text(tUserLogs::TIMESTAMP));
            match->update(conn);
            if (!conn.commit()) fail("Can't insert logs");
            conn.close();
            return true;
        }
    }

    if (!record.insert(conn)) fail("Can't insert logs");

    bool purged = false;
    const long long minId = tUserLogs::getMinId(conn);
    const long long maxId = tUserLogs::getMaxId(conn);
    if (maxId - minId > kPurgeSpan) {
        log_function(4, nullptr, "Purging userLogs database.");
        if (!tUserLogs::deleteWhere(conn, "id < " + std::to_string(maxId - kKeptSpan))) fail("Can't purge logs");
        purged = true;
    } else if (tUserLogs::usedBytes(conn) > kMaxJournalBytes) {
        // Never the row just stored.
        const long long past = std::min(tUserLogs::idPastBytes(conn, kKeptJournalBytes), maxId - 1);
        if (past > 0) {
            log_function(4, nullptr, "Purging userLogs database.");
            if (!tUserLogs::deleteWhere(conn, "id <= " + std::to_string(past))) fail("Can't purge logs");
            purged = true;
        }
    }
    if (!conn.commit()) fail("Can't insert logs");
    if (purged) conn.exec("vacuum");
    conn.close();
    return true;
}

std::vector<UserLogEvent> loadLastUserLogs(int n) {
    DbConnection conn(databasePath());
    conn.beginTransaction();
    std::vector<tUserLogs> rows = tUserLogs::doSelect(conn, "ORDER BY timestamp DESC LIMIT %d", n);
    if (rows.empty()) {
        log_function(3, nullptr, "No configs where load");
        DBError e;
        e.msg = "No configs where load";
        throw e;
    }
    std::vector<UserLogEvent> events;
    events.reserve(rows.size());
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        UserLogEvent event;
        event.userLogID = static_cast<thrift::userlogs::UserLogID>(it->number(tUserLogs::USERLOGSID));
        event.timestamp = it->number(tUserLogs::TIMESTAMP);
        parseParameters(it->text(tUserLogs::PARAMETERS), event.userLogParameters);
        events.push_back(std::move(event));
    }
    conn.commit();
    return events;
}

}  // namespace EventLogTask
}  // namespace vornal
