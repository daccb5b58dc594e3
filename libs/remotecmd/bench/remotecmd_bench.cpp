// Command persistence and queue reads of the remote command library, beside
// the same work done with one prepared statement and bound parameters, and
// the memory a queued command object takes.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <platform/files.h>
#include <platform/opendb.h>
#include <platform/paths.h>
#include <remotecmd/commands/Unavailable.h>
#include <remotecmd/core/Command.h>
#include <remotecmd/parser/CommandParser.h>
#include <remotecmd/tables/RCCommand.h>
#include <zvkdb/Schema.h>

uint32_t conf_log = 0;

// Bytes taken from the heap through new, for the memory a command takes.
static std::atomic<size_t> heapBytes{0};

void* operator new(size_t size) {
    heapBytes += size;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace vornal_remote_control;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SAVES = 1000;
constexpr int ROWS = 10000;

const char COMMAND_XML[] =
    "<command><id>%d</id><data><resetModules><modules><module>zvnslot1</module><module>zvnslot2</module>"
    "</modules></resetModules></data></command>";

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::shared_ptr<Command> commandNumber(int n) {
    char text[sizeof COMMAND_XML + 16];
    std::snprintf(text, sizeof text, COMMAND_XML, n);
    rapidxml::xml_document<char> doc;
    doc.parse<0>(text);
    return parseCommandFromXML(doc.first_node());
}

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void emptyQueue() {
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    run(db, "DELETE FROM RCCommand");
    sqlite3_close(db);
}

// The same rows as saveToDB writes, one connection and transaction each.
double preparedSaves(const std::vector<std::shared_ptr<Command>>& commands) {
    const std::string command = "<?xml version=\"1.0\" encoding=\"utf-8\"?><command>...</command>";
    auto start = Clock::now();
    for (const auto& c : commands) {
        sqlite3* db = openDb(COMMAND_QUEUE_DB);
        run(db, "BEGIN TRANSACTION");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO RCCommand (id, commandId, status, nextTime, schedule, command, result) "
                           "VALUES (NULL, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr);
        const std::string result = c->getResultXML();
        sqlite3_bind_int(insert, 1, c->getId());
        sqlite3_bind_int(insert, 2, c->getStatus());
        sqlite3_bind_int64(insert, 3, c->getNextTime());
        sqlite3_bind_text(insert, 4, "", 0, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, command.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, result.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_finalize(insert);
        run(db, "COMMIT");
        sqlite3_close(db);
    }
    return seconds(start);
}

void fillQueue(int rows) {
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    run(db, "BEGIN TRANSACTION");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO RCCommand (commandId, status, nextTime, schedule, command, result) "
                       "VALUES (?, 4, ?, '2030-01-01 00:00:00', ?, '')",
                       -1, &insert, nullptr);
    for (int i = 0; i < rows; ++i) {
        char text[sizeof COMMAND_XML + 16];
        std::snprintf(text, sizeof text, COMMAND_XML, i);
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_int64(insert, 2, 1893456000 + i);
        sqlite3_bind_text(insert, 3, text, -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    run(db, "COMMIT");
    sqlite3_close(db);
}

struct PlainRow {
    long long id, commandId, status, nextTime;
    std::string schedule, command, result;
};

std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

int main() {
    char scratch[] = "/tmp/remotecmd_bench.XXXXXX";
    if (mkdtemp(scratch) == nullptr) return 1;
    setenv("HEADEND_ROOT", scratch, 1);
    const std::string dbPath = vornal::rootedPath(COMMAND_QUEUE_DB);
    vornal::createDirectory("/vornal/DB", 0755);
    {
        sqlite3* db = nullptr;
        sqlite3_open(dbPath.c_str(), &db);
        run(db, vornaldb::createTableStatement(*vornaldb::findTable("RCCommand")).c_str());
        sqlite3_close(db);
    }

    std::vector<std::shared_ptr<Command>> commands;
    for (int i = 0; i < SAVES; ++i) commands.push_back(commandNumber(i));

    auto start = Clock::now();
    int saved = 0;
    for (const auto& c : commands) saved += c->saveToDB() ? 1 : 0;
    const double librarySaves = seconds(start);
    emptyQueue();
    const double plainSaves = preparedSaves(commands);
    emptyQueue();

    std::printf("remotecmd_bench: %d commands saved to the queue (open, transaction, insert, close each)\n", SAVES);
    std::printf("  saveToDB:                 %8.0f rows/s (%d saved)\n", SAVES / librarySaves, saved);
    std::printf("  prepared statement:       %8.0f rows/s\n", SAVES / plainSaves);
    std::printf("  ratio saveToDB/prepared:  %8.2f of the prepared speed\n", plainSaves / librarySaves);

    fillQueue(ROWS);
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    start = Clock::now();
    auto* rows = vornaldb::sq3::tRCCommand::doSelect(db, nullptr);
    const double libraryRead = seconds(start);
    const size_t libraryRows = rows->size();
    for (auto* row : *rows) delete row;
    delete rows;

    start = Clock::now();
    std::vector<PlainRow> plain;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM RCCommand", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW)
        plain.push_back({sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1),
                         sqlite3_column_int64(select, 2), sqlite3_column_int64(select, 3), columnText(select, 4),
                         columnText(select, 5), columnText(select, 6)});
    sqlite3_finalize(select);
    const double plainRead = seconds(start);
    sqlite3_close(db);

    std::printf("remotecmd_bench: a %d-row queue read\n", ROWS);
    std::printf("  doSelect:                 %8.0f rows/s (%zu rows)\n", libraryRows / libraryRead, libraryRows);
    std::printf("  prepared statement:       %8.0f rows/s (%zu rows)\n", plain.size() / plainRead, plain.size());
    std::printf("  ratio doSelect/prepared:  %8.2f of the prepared speed\n", plainRead / libraryRead);

    commands.clear();
    commands.reserve(SAVES);
    const size_t before = heapBytes;
    for (int i = 0; i < SAVES; ++i) commands.push_back(commandNumber(i));
    const size_t after = heapBytes;
    std::printf("remotecmd_bench: memory per queued command object: %zu bytes taken with new (%zu of them the"
                " object with its two documents' first pool blocks)\n",
                (after - before) / SAVES, sizeof(CmdResetModules));
    commands.clear();

    vornal::removeDirectory(scratch);
    return 0;
}
