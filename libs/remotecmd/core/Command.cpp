// The command base: building a command from its XML, running it with the
// database retry rule, and its row in the command queue.
#include <remotecmd/core/Command.h>

#include <syslog.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include <rapidxml/rapidxml_print.hpp>

#include <platform/opendb.h>
#include <platform/reloj.h>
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

// The nodes (elements, texts and attributes) of the subtree of top, and
// whether its elements (top counting as one level) nest deeper than limit;
// walked without recursion.
struct TreeMeasure {
    bool tooDeep = false;
    size_t nodes = 0;
};
TreeMeasure measureTree(const Node* top, int limit) {
    TreeMeasure measure;
    int depth = 1;
    const Node* node = top;
    for (;;) {
        ++measure.nodes;
        for (const rapidxml::xml_attribute<char>* a = node->first_attribute(); a != nullptr; a = a->next_attribute())
            ++measure.nodes;
        if (node->type() == rapidxml::node_element && depth > limit) {
            measure.tooDeep = true;
            return measure;
        }
        if (const Node* child = node->first_node()) {
            node = child;
            ++depth;
            continue;
        }
        while (node != top && node->next_sibling() == nullptr) {
            node = node->parent();
            --depth;
        }
        if (node == top) return measure;
        node = node->next_sibling();
    }
}

// A copy of text in doc's memory, NUL after it; null for no text.
char* copyText(rapidxml::xml_document<char>& doc, const char* text, size_t size) {
    if (size == 0) return nullptr;
    char* copy = doc.allocate_string(nullptr, size + 1);
    std::memcpy(copy, text, size);
    copy[size] = '\0';
    return copy;
}

// One node with its name, text and attributes copied into doc, without its
// children.  An element's text that is its first text child's is left for
// that child's copy to give.
Node* copyNode(rapidxml::xml_document<char>& doc, const Node* source) {
    Node* copy = doc.allocate_node(source->type());
    copy->name(copyText(doc, source->name(), source->name_size()), source->name_size());
    const Node* first = source->first_node();
    const bool sharedText = first != nullptr && first->type() == rapidxml::node_data && first->value() == source->value();
    if (!sharedText) copy->value(copyText(doc, source->value(), source->value_size()), source->value_size());
    for (const rapidxml::xml_attribute<char>* a = source->first_attribute(); a != nullptr; a = a->next_attribute())
        copy->append_attribute(doc.allocate_attribute(copyText(doc, a->name(), a->name_size()),
                                                      copyText(doc, a->value(), a->value_size()), a->name_size(),
                                                      a->value_size()));
    return copy;
}

// A copy of top and its subtree appended to doc, every name and text in
// doc's memory (the source's document may go at once); walked without
// recursion.
Node* copyTree(rapidxml::xml_document<char>& doc, const Node* top) {
    Node* copyTop = copyNode(doc, top);
    doc.append_node(copyTop);
    const Node* node = top;
    Node* copy = copyTop;
    auto attach = [&](Node* parent, const Node* source) {
        Node* child = copyNode(doc, source);
        parent->append_node(child);
        // The parent's text is its first text child's.
        if (source->type() == rapidxml::node_data && source->parent()->value() == source->value() &&
            parent->value_size() == 0)
            parent->value(child->value(), child->value_size());
        return child;
    };
    for (;;) {
        if (const Node* child = node->first_node()) {
            copy = attach(copy, child);
            node = child;
            continue;
        }
        while (node != top && node->next_sibling() == nullptr) {
            node = node->parent();
            copy = copy->parent();
        }
        if (node == top) return copyTop;
        node = node->next_sibling();
        copy = attach(copy->parent(), node);
    }
}

// The first fault of size bytes of text read as UTF-8: bytes that are not
// UTF-8 (a lead byte 0x80 to 0xC1 or 0xF5 to 0xFF, a continuation byte
// missing, an overlong form, a code point past U+10FFFF), or a character
// that XML 1.0 forbids (a control character other than tab, line feed and
// carriage return, a surrogate, U+FFFE or U+FFFF).
TextFault faultIn(const char* text, size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        size_t length;
        char32_t code;
        char32_t least;  // the least code point of a sequence of this length
        if (lead < 0x80) {
            length = 1, code = lead, least = 0;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            length = 2, code = lead & 0x1Fu, least = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3, code = lead & 0x0Fu, least = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            length = 4, code = lead & 0x07u, least = 0x10000;
        } else {
            return TextFault::NotUtf8;
        }
        if (size - i < length) return TextFault::NotUtf8;
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0u) != 0x80u) return TextFault::NotUtf8;
            code = (code << 6) | (bytes[i + k] & 0x3Fu);
        }
        if (code < least || code > 0x10FFFF) return TextFault::NotUtf8;
        if ((code < 0x20 && code != '\t' && code != '\n' && code != '\r') || (code >= 0xD800 && code <= 0xDFFF) ||
            code == 0xFFFE || code == 0xFFFF)
            return TextFault::ForbiddenCharacter;
        i += length;
    }
    return TextFault::None;
}

// The bytes of the command, result and schedule texts of the row id holds.
bool rowTextBytes(sqlite3* db, int64_t id, long long& bytes) {
    sqlite3_stmt* read = nullptr;
    bool done = false;
    if (sqlite3_prepare_v2(db,
                           "SELECT total(ifnull(length(CAST(command AS BLOB)), 0) + "
                           "ifnull(length(CAST(result AS BLOB)), 0) + ifnull(length(CAST(schedule AS BLOB)), 0)) "
                           "FROM RCCommand WHERE id = ?",
                           -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_bind_int64(read, 1, id) == SQLITE_OK && sqlite3_step(read) == SQLITE_ROW) {
        bytes = sqlite3_column_int64(read, 0);
        done = true;
    }
    sqlite3_finalize(read);
    return done;
}

bool holdsText(const vornaldb::tSqlite3parent* value) {
    if (value == nullptr || value->text == nullptr) return false;
    for (const char* c = value->text; *c != '\0'; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return true;
    return false;
}
}  // namespace

bool readQueueUse(sqlite3* db, QueueUse& use) {
    sqlite3_stmt* read = nullptr;
    bool done = false;
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM RCCommand), (p.page_count - f.freelist_count) * s.page_size "
                           "FROM pragma_page_count() AS p, pragma_freelist_count() AS f, pragma_page_size() AS s",
                           -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW) {
        use.rows = sqlite3_column_int64(read, 0);
        use.bytes = sqlite3_column_int64(read, 1);
        done = true;
    }
    sqlite3_finalize(read);
    return done;
}

TextFault textFault(const Node& top) {
    const Node* node = &top;
    for (;;) {
        TextFault fault = faultIn(node->name(), node->name_size());
        if (fault == TextFault::None) fault = faultIn(node->value(), node->value_size());
        for (const rapidxml::xml_attribute<char>* a = node->first_attribute(); a != nullptr && fault == TextFault::None;
             a = a->next_attribute()) {
            fault = faultIn(a->name(), a->name_size());
            if (fault == TextFault::None) fault = faultIn(a->value(), a->value_size());
        }
        if (fault != TextFault::None) return fault;
        if (const Node* child = node->first_node()) {
            node = child;
            continue;
        }
        while (node != &top && node->next_sibling() == nullptr) node = node->parent();
        if (node == &top) return TextFault::None;
        node = node->next_sibling();
    }
}

Command::Command(const Node* command) {
    if (command == nullptr) return;

    // The printer and the parser recurse once per level, and every node
    // costs memory.
    const TreeMeasure measure = measureTree(command, DOCUMENT_DEPTH_LIMIT);
    if (measure.tooDeep) throw CommandParsingError("'command' nested too deeply");
    if (measure.nodes > DOCUMENT_NODES_LIMIT) throw CommandParsingError("'command' too large");

    const Node* id = command->first_node("id", 0, false);
    if (id == nullptr) throw CommandParsingError("'command' has no 'id'");
    mId = static_cast<int>(std::strtol(std::string(id->value(), id->value_size()).c_str(), nullptr, 10));
    const Node* data = command->first_node("data", 0, false);
    if (data == nullptr) throw CommandParsingError("'command' has no 'data'");
    const Node* element = data->first_node();
    if (element == nullptr) throw CommandParsingError("'data' has no command");

    // The command keeps its own copy, so the caller's document may go at
    // once; copied, not printed and parsed again, so that what is stored
    // reads back the same.  One that could not be stored whole (a character
    // XML forbids would be written as it is, a NUL would cut it) or whose
    // stored text would be too long keeps its id and name alone.
    const std::string name(element->name(), element->name_size());
    const TextFault fault = textFault(*command);
    if (fault == TextFault::ForbiddenCharacter) {
        logRefusal(LOG_WARNING, "Command %d refused: it holds a character that XML 1.0 forbids", mId);
        keepIdAndName(name, "command holding a character that XML 1.0 forbids");
    } else if (fault == TextFault::NotUtf8) {
        // Stored as it is, it would be posted in a document declared UTF-8
        // that no strict reader takes.
        logRefusal(LOG_WARNING, "Command %d refused: it holds bytes that are not UTF-8", mId);
        keepIdAndName(name, "command holding bytes that are not UTF-8");
    } else {
        const size_t limit = STORED_COMMAND_LIMIT_BYTES - (sizeof XML_DECLARATION - 1);
        const size_t printed = printedSize(*command, rapidxml::print_no_indenting, limit);
        if (printed <= limit) {
            copyTree(mDoc, command);
            mCommandBytes = sizeof XML_DECLARATION - 1 + printed;
            Node* top = mDoc.first_node();
            mCommandNode = top->first_node("data", 0, false)->first_node();
        } else {
            logRefusal(LOG_WARNING, "Command %d refused: it would be stored in more than %zu bytes", mId,
                       STORED_COMMAND_LIMIT_BYTES);
            keepIdAndName(name, "command of more than " + std::to_string(STORED_COMMAND_LIMIT_BYTES) + " bytes");
        }
    }

    mResult.setCommandId(mId);
    logFramework(LOG_DEBUG, "New command id: %d", mId);
}

Command::~Command() = default;

void Command::keepIdAndName(const std::string& name, const std::string& why) {
    mDoc.clear();
    Node* top = mDoc.allocate_node(rapidxml::node_element, "command");
    mDoc.append_node(top);
    top->append_node(
        mDoc.allocate_node(rapidxml::node_element, "id", mDoc.allocate_string(std::to_string(mId).c_str())));
    Node* kept = mDoc.allocate_node(rapidxml::node_element, "data");
    top->append_node(kept);
    mCommandNode = nullptr;
    if (!name.empty()) {
        mCommandNode = mDoc.allocate_node(rapidxml::node_element, copyText(mDoc, name.data(), name.size()), nullptr,
                                          name.size());
        kept->append_node(mCommandNode);
    }
    mCommandBytes = sizeof XML_DECLARATION - 1 + printedSize(*top, rapidxml::print_no_indenting, SIZE_MAX - 1);

    mRefusal = why;
    mResult.reset();
    if (!name.empty()) mResult.setData(mResult.allocate_node((name + "Result").c_str(), nullptr));
    mResult.addError(ERR_INVALID_VALUE, mRefusal);
    mStatus = STATUS_FINISHED;
}

void Command::refuse(const std::string& why) {
    const std::string name = mCommandNode != nullptr ? std::string(mCommandNode->name(), mCommandNode->name_size()) : "";
    keepIdAndName(name, why);
}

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
    if (!mRefusal.empty()) {
        mStatus = STATUS_FINISHED;
        return;
    }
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
    limitResult();
    mStatus = STATUS_FINISHED;
}

void Command::limitResult() {
    // Posted indented, the result is longer than what is stored; a result no
    // server takes would be posted again at every turn.
    if (mResult.getXMLSize(0, RESULT_LIMIT_BYTES) <= RESULT_LIMIT_BYTES) return;
    logRefusal(LOG_WARNING, "Result of command %d dropped: more than %zu bytes", mId, RESULT_LIMIT_BYTES);
    mResult.replaceByError(ERR_INVALID_VALUE, "result of more than " + std::to_string(RESULT_LIMIT_BYTES) + " bytes");
}

size_t Command::rowBytes() {
    return mCommandBytes + mResult.getXMLSize(rapidxml::print_no_indenting, SIZE_MAX - 1) + mSchedule.size();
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
    // A result stored before results were bounded is not read: its error
    // goes in its place.
    if (std::strlen(row->result->text) > RESULT_LIMIT_BYTES) {
        if (mCommandNode != nullptr)
            mResult.setData(mResult.allocate_node(
                (std::string(mCommandNode->name(), mCommandNode->name_size()) + "Result").c_str(), nullptr));
        mResult.addError(ERR_INVALID_VALUE, "result of more than " + std::to_string(RESULT_LIMIT_BYTES) + " bytes");
        return;
    }
    mResult.loadFromXML(row->result->text);
    limitResult();
}

std::string Command::storedCommandText() {
    std::string text = XML_DECLARATION;
    text.reserve(mCommandBytes);
    rapidxml::print(std::back_inserter(text), mDoc, rapidxml::print_no_indenting);
    return text;
}

std::string Command::reducedCommandText() const {
    std::string text = std::string(XML_DECLARATION) + "<command><id>" + std::to_string(mId) + "</id><data>";
    if (mCommandNode != nullptr) text += "<" + std::string(mCommandNode->name(), mCommandNode->name_size()) + "/>";
    return text + "</data></command>";
}

std::string Command::errorResultText(const std::string& detail) const {
    CommandResult error;
    error.setCommandId(mId);
    if (mCommandNode != nullptr)
        error.setData(error.allocate_node(
            (std::string(mCommandNode->name(), mCommandNode->name_size()) + "Result").c_str(), nullptr));
    error.addError(ERR_INVALID_VALUE, detail);
    return error.getXML(rapidxml::print_no_indenting);
}

int Command::putRow(sqlite3* db, const RowWrite& write) {
    using vornaldb::sq3::tRCCommand;
    // Every try starts from the row as it was before the write.
    mDbId = write.previousDbId;
    std::string command = write.reduced ? reducedCommandText() : storedCommandText();
    std::string result = write.reduced ? errorResultText("result past the command queue's bounds")
                                       : mResult.getXML(rapidxml::print_no_indenting);
    const long long held = static_cast<long long>(command.size() + result.size() + mSchedule.size());
    // The code of a read that failed.
    auto failed = [db] { return sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errcode(db) : SQLITE_ERROR; };
    QueueUse before;
    if (!readQueueUse(db, before)) return failed();
    // What the row held matters only where the write could pass the bound
    // (reading it costs its bytes).
    long long heldBefore = 0;
    if (mDbId >= 1 && before.bytes + held > static_cast<long long>(QUEUE_BYTES_LIMIT) &&
        !rowTextBytes(db, mDbId, heldBefore))
        return failed();

    // The texts are bound with their length, every byte stored.
    tRCCommand row;
    row.setCommandId(vornaldb::tSqlite3int(mId));
    row.command = new vornaldb::sq3::tSqlite3text(std::move(command));
    row.commandModified = true;
    row.result = new vornaldb::sq3::tSqlite3text(std::move(result));
    row.resultModified = true;
    row.setStatus(vornaldb::tSqlite3int(static_cast<int>(write.status)));
    row.setNextTime(vornaldb::tSqlite3int(static_cast<long long>(mNextTime)));
    row.setSchedule(vornaldb::tSqlite3parent(mSchedule.c_str()));
    int rc;
    if (mDbId < 1) {
        rc = row.insertOnce(db);
    } else {
        row.id = new vornaldb::tSqlite3int(static_cast<long long>(mDbId));
        // Finished, it goes behind the others: results wait their turn to be
        // posted again, the one waiting longest first.
        rc = write.status == STATUS_FINISHED ? row.updateBehindOnce(db) : row.updateOnce(db);
        if (rc == tRCCommand::GONE && write.status == STATUS_FINISHED) {
            // Its row went meanwhile: a result not yet delivered is stored
            // anew, to be posted until the server takes it.  A row of any
            // other state is not brought back.
            logFramework(LOG_WARNING, "Command %d stored again: its row in the command queue was gone", mId);
            delete row.id;
            row.id = nullptr;
            rc = row.insertOnce(db);
        } else if (rc == tRCCommand::GONE) {
            logFramework(LOG_WARNING, "Command %d not stored: its row in the command queue is gone", mId);
        }
    }
    if (rc != SQLITE_OK) return rc;
    mDbId = storedNumber(row.id);

    // Nothing grows the queue past its bounds, measured as it stands once
    // written; a row that holds no more than before is written even in a
    // queue past them (as an older one may be).
    QueueUse after;
    if (!readQueueUse(db, after)) return failed();
    if ((after.rows > static_cast<long long>(QUEUE_ROWS_LIMIT) && after.rows > before.rows) ||
        (after.bytes > static_cast<long long>(QUEUE_BYTES_LIMIT) && held > heldBefore))
        return vornaldb::sq3::tRCCommand::DECLINED;
    return SQLITE_OK;
}

Command::Write Command::writeRows(sqlite3* db, const std::vector<RowWrite>& rows) {
    using vornaldb::sq3::tRCCommand;
    bool inserts = false;
    for (const RowWrite& row : rows) inserts = inserts || row.previousDbId < 1;
    // The whole write is what is tried again: a row alone could not be,
    // once its transaction has failed.
    const int rc = tRCCommand::written(db, inserts ? tRCCommand::Write::Insert : tRCCommand::Write::Update, [&] {
        for (const RowWrite& row : rows) {
            const int put = row.command->putRow(db, row);
            if (put != SQLITE_OK) return put;
        }
        return SQLITE_OK;
    });
    if (rc == SQLITE_OK) return Write::Saved;
    // A write that was not committed left the rows as they were.
    for (const RowWrite& row : rows) row.command->mDbId = row.previousDbId;
    // A queue with no id left for a new row has no room for it.
    return rc == tRCCommand::DECLINED || rc == tRCCommand::NO_ID ? Write::NoRoom : Write::Failed;
}

Command::Write Command::writeRow(sqlite3* db, CommandStatus status, bool reduced) {
    return writeRows(db, {RowWrite{this, status, reduced, mDbId}});
}

bool Command::saveFinishedWith(const std::vector<std::shared_ptr<Command>>& commands) {
    mQueueFull = false;
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    if (db == nullptr) return false;
    logFramework(LOG_DEBUG, "Saving command to DB");
    std::vector<RowWrite> rows;
    rows.reserve(commands.size() + 1);
    for (const auto& command : commands)
        rows.push_back({command.get(), command->mRefusal.empty() ? command->mStatus : STATUS_FINISHED, false,
                        command->mDbId});
    // Without a row of its own, nothing would run this command again.
    if (mDbId >= 1) rows.push_back({this, STATUS_FINISHED, false, mDbId});
    const Write outcome = writeRows(db, rows);
    sqlite3_close(db);
    mQueueFull = outcome == Write::NoRoom;
    return outcome == Write::Saved;
}

bool Command::saveToDB() {
    mQueueFull = false;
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

    logFramework(LOG_DEBUG, "Saving command to DB");
    // A refused command is kept only to deliver its refusal.
    const CommandStatus status = mRefusal.empty() ? mStatus : STATUS_FINISHED;
    Write outcome = writeRow(db, status, false);
    if (outcome == Write::NoRoom && status == STATUS_FINISHED && mRefusal.empty()) {
        // A finished row is kept to post its result again: its error takes
        // little room.
        logRefusal(LOG_WARNING, "Result of command %d kept as its error: the command queue is full", mId);
        outcome = writeRow(db, status, true);
    }
    if (outcome == Write::NoRoom) {
        mQueueFull = true;
        if (status == STATUS_FINISHED) {
            // Left as it was, a new or scheduled row would have the command
            // run again: a result that cannot be kept even so is not kept.
            logFramework(LOG_WARNING, "Result of command %d cannot be kept: the command queue is full", mId);
            if (mDbId > 0 &&
                vornaldb::sq3::tRCCommand::deleteId(db, vornaldb::tSqlite3int(static_cast<long long>(mDbId))))
                mDbId = 0;
        }
    }
    sqlite3_close(db);
    return outcome == Write::Saved;
}

}  // namespace vornal_remote_control
