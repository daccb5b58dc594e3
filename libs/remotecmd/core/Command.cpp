// The command base: building a command from its XML, running it with the
// database retry rule, and its row in the command queue.
#include <remotecmd/core/Command.h>

#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <iterator>

#include <rapidxml/rapidxml_print.hpp>

#include <platform/opendb.h>
#include <platform/reloj.h>
#include <remotecmd/core/DbExec.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/tables/RCCommand.h>
#include <remotecmd/transport/CurlManager.h>

namespace vornal_remote_control {

using Node = rapidxml::xml_node<char>;

namespace {
// How often a command whose database was out of reach is run again, and the
// pause before each new run.
constexpr int MAX_DB_RETRIES = 10;
constexpr std::chrono::seconds DB_RETRY_PAUSE{1};

const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// A stored number as strtol reads it; NULL gives 0.
long long storedNumber(const vornaldb::tSqlite3parent* value) {
    return value != nullptr && value->text != nullptr ? std::strtoll(value->text, nullptr, 10) : 0;
}

// Whether the elements below top (top counting as one level) nest deeper
// than limit, walked without recursion.
bool elementsDeeperThan(const Node* top, int limit) {
    auto firstElement = [](const Node* node) {
        for (node = node->first_node(); node != nullptr && node->type() != rapidxml::node_element;)
            node = node->next_sibling();
        return node;
    };
    auto nextElement = [](const Node* node) {
        for (node = node->next_sibling(); node != nullptr && node->type() != rapidxml::node_element;)
            node = node->next_sibling();
        return node;
    };
    int depth = 1;
    const Node* node = top;
    for (;;) {
        if (depth > limit) return true;
        if (const Node* child = firstElement(node)) {
            node = child;
            ++depth;
            continue;
        }
        while (node != top && nextElement(node) == nullptr) {
            node = node->parent();
            --depth;
        }
        if (node == top) return false;
        node = nextElement(node);
    }
}

bool holdsText(const vornaldb::tSqlite3parent* value) {
    if (value == nullptr || value->text == nullptr) return false;
    for (const char* c = value->text; *c != '\0'; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return true;
    return false;
}
}  // namespace

Command::Command(const Node* command) {
    if (command == nullptr) return;

    // The printer and the parser recurse once per level.
    if (elementsDeeperThan(command, DOCUMENT_DEPTH_LIMIT)) throw CommandParsingError("'command' nested too deeply");

    // The command keeps its own copy, so the caller's document may go at once.
    std::string text;
    rapidxml::print(std::back_inserter(text), *command, 0);
    if (fitDocument(text.c_str()) != DocumentFit::Fits) throw CommandParsingError("'command' too large");
    mDoc.parse<0>(mDoc.allocate_string(text.c_str()));

    Node* top = mDoc.first_node();
    Node* id = top != nullptr ? top->first_node("id", 0, false) : nullptr;
    if (id == nullptr) throw CommandParsingError("'command' has no 'id'");
    mId = static_cast<int>(std::strtol(id->value(), nullptr, 10));
    Node* data = top->first_node("data", 0, false);
    if (data == nullptr) throw CommandParsingError("'command' has no 'data'");
    mCommandNode = data->first_node();
    if (mCommandNode == nullptr) throw CommandParsingError("'data' has no command");

    mResult.setCommandId(mId);
    logFramework(LOG_DEBUG, "New command id: %d", mId);
}

Command::~Command() = default;

void Command::runOnce() {
    // A command reports its failures as error codes; one that throws all the
    // same must not stay "running" and be run again on every turn.
    try {
        runCommand();
    } catch (const std::exception& e) {
        mResult.addError(ERR_INVALID_COMMAND, e.what());
    }
}

void Command::run() {
    mStatus = STATUS_RUNNING;
    runOnce();
    int retries = 0;
    while (mResult.getErrors().count(ERR_DB_ACCESS) != 0) {
        ++retries;
        logFramework(LOG_ERR, "Command run resulted in a DB error. Retrying (%d)", retries);
        vornal::dormir(DB_RETRY_PAUSE);
        mResult.reset();
        runOnce();
        if (retries >= MAX_DB_RETRIES) break;
    }
    mStatus = STATUS_FINISHED;
}

std::string Command::getResultXML() { return mResult.getXML(0); }

void Command::loadFromDB(vornaldb::sq3::tRCCommand* row) {
    mDbId = storedNumber(row->id);
    mNextTime = storedNumber(row->nextTime);
    mSchedule = row->schedule != nullptr ? row->schedule->toString() : std::string();
    if (row->status == nullptr || row->status->text == nullptr) {
        mStatus = STATUS_NEW;
        return;
    }
    mStatus = static_cast<CommandStatus>(std::strtol(row->status->text, nullptr, 10));
    if (mStatus != STATUS_FINISHED) return;
    // A finished command without its result would be delivered as an empty
    // success.
    if (!holdsText(row->result)) throw CommandParsingError("'RCCommand' row has no result");
    mResult.loadFromXML(row->result->text);
}

bool Command::saveToDB() {
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    if (db == nullptr) return false;

    if (mStatus == STATUS_DELIVERED) {
        // A row left behind would be run or posted again.
        bool deleted = true;
        if (mDbId > 0) {
            logFramework(LOG_DEBUG, "Deleting command from DB");
            deleted = vornaldb::sq3::tRCCommand::deleteId(db, vornaldb::tSqlite3int(static_cast<long long>(mDbId)));
        }
        sqlite3_close(db);
        return deleted;
    }

    if (dbExec(db, "BEGIN TRANSACTION") != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    logFramework(LOG_DEBUG, "Saving command to DB");

    std::string commandText = XML_DECLARATION;
    rapidxml::print(std::back_inserter(commandText), mDoc, rapidxml::print_no_indenting);
    vornaldb::sq3::tRCCommand row;
    row.setCommandId(vornaldb::tSqlite3int(mId));
    row.setCommand(vornaldb::tSqlite3parent(commandText.c_str()));
    row.setResult(vornaldb::tSqlite3parent(mResult.getXML(rapidxml::print_no_indenting).c_str()));
    row.setStatus(vornaldb::tSqlite3int(static_cast<int>(mStatus)));
    row.setNextTime(vornaldb::tSqlite3int(static_cast<long long>(mNextTime)));
    row.setSchedule(vornaldb::tSqlite3parent(mSchedule.c_str()));

    const int64_t previousDbId = mDbId;
    bool saved;
    if (mDbId < 1) {
        saved = row.insert(db);
        if (saved) mDbId = storedNumber(row.id);
    } else {
        row.id = new vornaldb::tSqlite3int(static_cast<long long>(mDbId));
        saved = row.update(db);
    }
    if (saved) saved = dbExec(db, "COMMIT") == SQLITE_OK;
    if (!saved) {
        dbExec(db, "ROLLBACK");
        // An insert that was not committed left no row to update later.
        mDbId = previousDbId;
    }
    sqlite3_close(db);
    return saved;
}

}  // namespace vornal_remote_control
