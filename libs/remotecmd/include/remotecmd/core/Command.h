#pragma once
// A remote command: the base of every command class, with the command's own
// copy of its XML, its result document, its queue state and its schedule,
// and the run with its retry rule.
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/CommandResult.h>

struct sqlite3;

namespace vornaldb {
namespace sq3 {
class tRCCommand;
}
}  // namespace vornaldb

namespace vornal_remote_control {

// The command queue's database.
inline const std::string COMMAND_QUEUE_DB{"/vornal/DB/remoteagent.sqlite"};

// What the command queue holds, as QUEUE_ROWS_LIMIT and QUEUE_BYTES_LIMIT
// bound it: its rows, and the bytes its database keeps in use (its pages
// less the free ones).
struct QueueUse {
    long long rows = 0;
    long long bytes = 0;
};
// The queue's use as db sees it (within its transaction, when it has one);
// false when it cannot be read.
bool readQueueUse(sqlite3* db, QueueUse& use);

// What a command's texts may hold that cannot be stored and posted as it
// is: bytes that are not UTF-8 (a stray or missing continuation byte, an
// overlong form, a code point past U+10FFFF, a lead byte 0xF5 to 0xFF), or a
// character that XML 1.0 forbids (a control character other than tab, line
// feed and carriage return; a surrogate; U+FFFE or U+FFFF).
enum class TextFault { None, NotUtf8, ForbiddenCharacter };
// The first such fault of top, its attributes or anything below it, in a
// name or a text, as the parser left the document: character references
// already written as the characters they stand for.
TextFault textFault(const rapidxml::xml_node<char>& top);

// A <command> element lacking its id, its data or the command element.
class CommandParsingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command name that names no command class; the message is the name.
class InvalidCommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command's state in the queue (stored as its decimal text).
enum CommandStatus : int {
    STATUS_NEW = 0,        // received, not yet run
    STATUS_RUNNING = 1,    // run in progress
    STATUS_FINISHED = 2,   // run, result not yet delivered
    STATUS_DELIVERED = 3,  // result delivered: the queue row goes
    STATUS_SCHEDULED = 4,  // waiting for its due time
};

class Command {
public:
    // A copy of the <command> element becomes the command's own; null gives
    // an empty command.  Throws CommandParsingError.  A command holding
    // bytes that are not UTF-8 or a character that XML 1.0 forbids
    // (textFault), or whose queue text would pass STORED_COMMAND_LIMIT_BYTES,
    // keeps only its id and name: it is refused, finished from the start with
    // error 103, never run.
    explicit Command(const rapidxml::xml_node<char>* command);
    virtual ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Runs the command, again (at most 10 times, 1 s apart) while its result
    // reports that the database was out of reach; ends in STATUS_FINISHED.
    // A result that would be posted longer than RESULT_LIMIT_BYTES becomes
    // error 103.  A refused command is not run.  Stores nothing.
    virtual void run();

    // The command's own work: its result element under <data>, its failures
    // as error codes.
    virtual void runCommand() = 0;

    // The result as posted to the server: declaration, line feed, indented.
    std::string getResultXML();
    const std::set<ErrorCode>& getErrors() const { return mResult.getErrors(); }

    CommandStatus getStatus() const { return mStatus; }
    void setStatus(CommandStatus status) { mStatus = status; }
    void setSchedule(const std::string& schedule) { mSchedule = schedule; }
    void setNextTime(int64_t nextTime) { mNextTime = nextTime; }

    // Takes the row's id, due time, schedule and status and, for a finished
    // command, its stored result (one past RESULT_LIMIT_BYTES gives error 103
    // instead).  Throws CommandParsingError for a finished row without a
    // result, and the XML parser's error for a malformed one.
    void loadFromDB(vornaldb::sq3::tRCCommand* row);
    // Writes the command to its queue row (inserting it the first time), or
    // deletes the row once the result is delivered.  The write (the queue
    // measured and the row) is one transaction, tried whole up to three
    // times, 1, 2 and 3 s apart, each failed try logged with its number.
    // False when the database could not be opened or written, or when the
    // row would take the queue past its bounds or no id is left for a new
    // row (queueFull()); the command keeps its state, its row id too.  A
    // refused command is stored
    // finished, never to be run.  A finished row is stored behind every
    // other (it takes the queue's next id); one past the queue's bounds
    // keeps the command as its id and name and the result as its error (the
    // result in hand is left as it is, to be posted), and one that cannot be
    // kept even so is given up: its row goes, so that the command is never
    // run again.  A row gone meanwhile is no success: finished, the command
    // is stored anew, so that its result is kept until delivered; in any
    // other state nothing is brought back.
    bool saveToDB();
    // Whether the last saveToDB found no room for the row in the queue.
    bool queueFull() const { return mQueueFull; }

    // Why the command was refused ("" when it was not): the detail of its
    // error 103.
    const std::string& getRefusal() const { return mRefusal; }
    // Refuses the command (error 103 with why as its detail): it keeps its id
    // and name only and is finished, never to be run.
    void refuse(const std::string& why);
    // The result replaced by one error, the command's result element kept
    // (empty).
    void replaceResultByError(ErrorCode code, const std::string& detail) { mResult.replaceByError(code, detail); }

    // How the server has answered the result of a finished command, kept in
    // its due time (which has served once the command has run):
    //   0 or more        no answer kept it waiting yet;
    //   -1 to -10        refused that many times, as rows stored before the
    //                    waits were told apart hold it: waiting, since when
    //                    is not known;
    //   RESULT_REPLACED  replaced by its error result, which goes at the
    //                    server's next refusal;
    //   below that       kept waiting since the time it negates, in
    //                    seconds of the daemon's turn clock (which starts
    //                    at the Unix time of its first turn: rows stored
    //                    by older code hold a Unix time there, read on
    //                    nearly the same scale).
    static constexpr int64_t RESULT_REPLACED = -11;
    // Since when the server keeps the result waiting, on the turn clock; 0
    // when it does not, or since when is not known.
    int64_t getWaitingSince() const { return mNextTime < RESULT_REPLACED ? -mNextTime : 0; }
    // since: a reading past -RESULT_REPLACED.
    void setWaitingSince(int64_t since) { mNextTime = -since; }
    bool isResultReplaced() const { return mNextTime == RESULT_REPLACED; }
    void setResultReplaced() { mNextTime = RESULT_REPLACED; }
    // The bytes its queue row takes: the stored command and result texts
    // and the schedule.
    size_t rowBytes();

    int getId() const { return mId; }
    int64_t getDbId() const { return mDbId; }
    int64_t getNextTime() const { return mNextTime; }
    const std::string& getSchedule() const { return mSchedule; }
    // The element named after the command (its parameters are its children);
    // null for an empty command.
    const rapidxml::xml_node<char>* getCommandNode() const { return mCommandNode; }

protected:
    // Stores commands as saveToDB would store each, with this command's own
    // row (when it has one) finished with its result as it stands, in one
    // transaction: all of them or none, so that a run cut short stores
    // nothing and is run again whole, and a run stored is not run again.
    // False as saveToDB's (no row reduced: queueFull() when one found no
    // room); every command keeps its state.
    bool saveFinishedWith(const std::vector<std::shared_ptr<Command>>& commands);

    int mId = 0;
    CommandResult mResult;
    CommandStatus mStatus = STATUS_NEW;
    rapidxml::xml_document<char> mDoc;
    rapidxml::xml_node<char>* mCommandNode = nullptr;
    int64_t mDbId = 0;      // the command's row in the queue; 0 without one
    int64_t mNextTime = 0;  // due time of a scheduled command, Unix seconds
    std::string mSchedule;  // the schedule text a scheduled command received

private:
    // runCommand, with an exception turned into error 101.
    void runOnce();
    // The result in place of one too long to be posted.
    void limitResult();
    // The command reduced to its id and an empty element of name (none for
    // an empty name), refused with why.
    void keepIdAndName(const std::string& name, const std::string& why);
    // The queue texts of the row: the command (declaration and element on one
    // line) and the result (on one line).
    std::string storedCommandText();
    // The row as written when it would pass the queue's bounds: the command
    // as its id and name, the result as its error.
    std::string reducedCommandText() const;
    std::string errorResultText(const std::string& detail) const;
    // How a write of queue rows ended.
    enum class Write { Saved, Failed, NoRoom };
    // A command's row in a write: the status it is written with, its texts
    // whole or reduced (its id and name, its result as its error), and its
    // row id before the write.
    struct RowWrite {
        Command* command;
        CommandStatus status;
        bool reduced;
        int64_t previousDbId;
    };
    // One try at this command's row within the caller's transaction, its
    // texts made for the try: SQLITE_OK, tRCCommand::DECLINED when the row
    // would take the queue past its bounds, or the code that failed it.
    int putRow(sqlite3* db, const RowWrite& write);
    // The rows written in one transaction, tried whole (tRCCommand::written);
    // not saved, every command keeps the row id it had.
    static Write writeRows(sqlite3* db, const std::vector<RowWrite>& rows);
    Write writeRow(sqlite3* db, CommandStatus status, bool reduced);

    std::string mRefusal;       // why the command is refused; "" when it is not
    size_t mCommandBytes = 0;   // its stored text's length
    bool mQueueFull = false;    // the last saveToDB found no room
};

}  // namespace vornal_remote_control
