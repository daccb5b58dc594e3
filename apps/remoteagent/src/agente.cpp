// The daemon's loop: the status posted to the server, the commands of its
// replies and of the command queue run, their results delivered until the
// server accepts them.
#include <curl/curl.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include <platform/log.h>
#include <platform/opendb.h>
#include <platform/timefuncs.h>
#include <remotecmd/parser/CommandParser.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/status/Status.h>
#include <remotecmd/status/StatusReply.h>
#include <remotecmd/tables/RCCommand.h>
#include <remotecmd/transport/CurlManager.h>

#include "remoteagent.h"

namespace vornal {

using vornal_remote_control::Command;
using vornal_remote_control::COMMAND_QUEUE_DB;
using vornal_remote_control::CurlError;
using vornal_remote_control::CurlManager;
using vornal_remote_control::CurlMemoryStruct;
using vornal_remote_control::logFramework;
using vornal_remote_control::RemoteAgentConfig;
using vornaldb::sq3::tRCCommand;

namespace {

// The loop's period, and how far ahead a scheduled command is taken.
constexpr std::chrono::seconds TURN{60};
constexpr int64_t SCHEDULE_HORIZON_S = 70;

int logFd = -1;
int logWatch = -1;

// The rows a reader returned, deleted with the vector.
struct RowsOwner {
    std::vector<tRCCommand*>* rows;
    ~RowsOwner() {
        for (tRCCommand* row : *rows) delete row;
        delete rows;
    }
};

// POSTs body to the server's endpoint: the reply, or null after logging
// why the request failed; *refusedWith (when given) gets the status with
// which the server refused it, 0 when it did not answer.
CurlMemoryStruct* post(const char* endpoint, const std::string& body, long* refusedWith = nullptr) {
    const std::string url = RemoteAgentConfig::getUrl() + endpoint;
    CurlMemoryStruct* reply = nullptr;
    if (refusedWith != nullptr) *refusedWith = 0;
    try {
        const int code = CurlManager::httpRequest(url.c_str(), &reply, body.c_str());
        if (code == 0) return reply;
        logFramework(LOG_ERR, "Error sending remoteagent request to server: %s",
                     curl_easy_strerror(static_cast<CURLcode>(code)));
    } catch (const vornal_remote_control::HttpStatusError& e) {
        logFramework(LOG_ERR, "Error sending remoteagent request to server: %s", e.what());
        if (refusedWith != nullptr) *refusedWith = e.status();
    } catch (const CurlError& e) {
        logFramework(LOG_ERR, "Error sending remoteagent request to server: %s", e.what());
    }
    vornal_remote_control::deleteCurlMemoryStruct(reply);
    return nullptr;
}

// The reply's text; the reply is freed, so that the text is not held twice
// while it is parsed.
std::string takeReplyText(CurlMemoryStruct* reply) {
    std::string text(reply->memory, reply->size);
    vornal_remote_control::deleteCurlMemoryStruct(reply);
    return text;
}

// Puts the reply's commands at the end of the turn's queue, as many as it
// has room for (the server sends the rest again with a later reply); the
// reply is freed.
void queueReplyCommands(AgentState& state, CurlMemoryStruct* reply) {
    std::string text = takeReplyText(reply);
    try {
        const size_t room = state.queue.size() < vornal_remote_control::QUEUED_COMMANDS_LIMIT
                                ? vornal_remote_control::QUEUED_COMMANDS_LIMIT - state.queue.size()
                                : 0;
        vornal_remote_control::StatusReply parsed(std::move(text),
                                                  std::min(room, vornal_remote_control::REPLY_COMMANDS_LIMIT));
        for (const auto& next : parsed.getCommands()) state.queue.push_back(next);
    } catch (const std::exception&) {
        logFramework(LOG_WARNING, "Error parsing XML");
    }
}

// A queue row that cannot be rebuilt into its command, standing in for it
// until its outcome is delivered: a finished row's stored result when that
// reads back (the command's own outcome), else error 101 with the reason.
// It is never run.
class StoredOutcome : public Command {
public:
    StoredOutcome() : Command(nullptr) {}
    void runCommand() override {}

    static std::shared_ptr<Command> of(tRCCommand* row, const std::string& reason) {
        const int id = static_cast<int>(
            row->commandId != nullptr && row->commandId->text != nullptr ? std::strtol(row->commandId->text, nullptr, 10)
                                                                         : 0);
        auto stored = std::make_shared<StoredOutcome>();
        try {
            stored->loadFromDB(row);
            if (stored->getStatus() == vornal_remote_control::STATUS_FINISHED) {
                stored->mId = id;
                return stored;
            }
        } catch (const std::exception&) {
        }
        auto failed = std::make_shared<StoredOutcome>();
        failed->mId = id;
        failed->mDbId = stored->getDbId();
        failed->mStatus = vornal_remote_control::STATUS_FINISHED;
        // How the server answered the stored result so far stays (a due
        // time of a row not yet run does not serve).
        failed->mNextTime = stored->getStatus() == vornal_remote_control::STATUS_FINISHED ? stored->getNextTime() : 0;
        failed->mResult.setCommandId(id);
        failed->mResult.addError(vornal_remote_control::ERR_INVALID_COMMAND, reason);
        return failed;
    }
};

// A queue row rebuilt into its command and handed to use; a row that cannot
// be rebuilt is logged and its outcome delivered (StoredOutcome).
template <class Use>
void withStoredCommand(AgentState& state, tRCCommand* row, Use use) {
    std::shared_ptr<Command> command;
    std::string reason;
    try {
        command = vornal_remote_control::parseCommandFromDB(row);
    } catch (const vornal_remote_control::CommandParsingError& e) {
        logFramework(LOG_ERR, "Command parsing error: %s", e.what());
        reason = e.what();
    } catch (const vornal_remote_control::InvalidCommandError& e) {
        logFramework(LOG_ERR, "Invalid command: %s", e.what());
        reason = e.what();
    } catch (const rapidxml::parse_error&) {
        logFramework(LOG_ERR, "Could not parse command from DB");
        reason = "Could not parse command from DB";
    }
    if (command != nullptr)
        use(*command);
    else
        sendCommandResult(state, *StoredOutcome::of(row, reason));
}

// The ids of the queue rows that condition (which may end in ORDER BY)
// selects, at most limit of them: a turn reads only the rows it may use,
// then each row on its own.
std::vector<std::string> rowIds(sqlite3* db, const std::string& condition, size_t limit) {
    std::vector<std::string> ids;
    const std::string query = "SELECT id FROM RCCommand " + condition + " LIMIT " + std::to_string(limit);
    sqlite3_stmt* select = nullptr;
    int rc = sqlite3_prepare_v2(db, query.c_str(), -1, &select, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(select)) == SQLITE_ROW) {
        if (const unsigned char* id = sqlite3_column_text(select, 0)) ids.emplace_back(reinterpret_cast<const char*>(id));
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) logFramework(LOG_ERR, "Could not read the command queue: %s", sqlite3_errmsg(db));
    sqlite3_finalize(select);
    return ids;
}

// How many more rows of the command queue this turn may deliver again or
// run before its status (TURN_ROWS_LIMIT in all); the rest wait for later
// turns.
size_t turnRowsLeft(const AgentState& state) {
    return state.rowsThisTurn < vornal_remote_control::TURN_ROWS_LIMIT
               ? vornal_remote_control::TURN_ROWS_LIMIT - state.rowsThisTurn
               : 0;
}

// The rows due now: new ones, and scheduled ones whose time comes within
// the horizon.
std::string dueRows() {
    const int64_t horizon = platformtime::unixNow() + SCHEDULE_HORIZON_S;
    return "WHERE (nextTime <= '" + std::to_string(horizon) + "' and status = '" +
           std::to_string(vornal_remote_control::STATUS_SCHEDULED) + "') or status = '" +
           std::to_string(vornal_remote_control::STATUS_NEW) + "'";
}

// How many rows this turn may deliver again: its rows left, but for the
// due rows' share (all but RESENT_ROWS_SHARE of the turn's), as much of it
// as due rows wait for.
size_t resendRowsLeft(const AgentState& state, sqlite3* db) {
    using vornal_remote_control::RESENT_ROWS_SHARE;
    using vornal_remote_control::TURN_ROWS_LIMIT;
    const size_t left = turnRowsLeft(state);
    const size_t dueShare = std::min(left, TURN_ROWS_LIMIT - RESENT_ROWS_SHARE);
    size_t due = dueShare;  // unless counted: the due rows keep their share
    const std::string count =
        "SELECT count(*) FROM (SELECT 1 FROM RCCommand " + dueRows() + " LIMIT " + std::to_string(dueShare) + ")";
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, count.c_str(), -1, &select, nullptr) == SQLITE_OK && sqlite3_step(select) == SQLITE_ROW)
        due = static_cast<size_t>(sqlite3_column_int64(select, 0));
    sqlite3_finalize(select);
    return left - std::min(due, left);
}

// Whether a queued command's row still waits to be run: a command that the
// queue's reader ran already in this turn is not run a second time.
bool stillNew(const Command& command) {
    if (command.getDbId() <= 0) return true;  // never stored: nobody ran it
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    if (db == nullptr) return true;
    RowsOwner found{tRCCommand::doSelect(db, " WHERE id = %Q ", std::to_string(command.getDbId()).c_str())};
    const bool failed = vornaldb::sq3::lastReadFailed();
    sqlite3_close(db);
    if (failed) return true;
    if (found.rows->empty()) return false;
    const tRCCommand* row = found.rows->front();
    return row->status != nullptr && row->status->text != nullptr &&
           std::strtol(row->status->text, nullptr, 10) == vornal_remote_control::STATUS_NEW;
}

}  // namespace

void setLogWatch(int fd, int watch) {
    logFd = fd;
    logWatch = watch;
}

int sendStatus(AgentState& state, const std::string& status) {
    logFramework(LOG_DEBUG, "Sending status");
    logFramework(LOG_DEBUG, "Status: %s", status.c_str());
    long refusedWith = 0;
    CurlMemoryStruct* reply = post("status", status, &refusedWith);
    state.unanswered = reply == nullptr && refusedWith == 0;
    if (reply == nullptr) {
        updateConnectionState(state, REQUEST_FAILED);
        return -1;
    }
    updateConnectionState(state, REQUEST_SUCCEEDED);
    std::string text = takeReplyText(reply);
    int result = 0;
    try {
        vornal_remote_control::StatusReply parsed(std::move(text));
        runAndReportAll(state, parsed.getCommands());
    } catch (const std::exception&) {
        logFramework(LOG_WARNING, "Error parsing XML");
        result = -2;
    }
    return result;
}

namespace {

// Posts the command's result: true when the server took it (the row then
// goes); otherwise *refusedWith is the status with which it refused it, 0
// when it did not answer (AgentState::unanswered).
bool deliver(AgentState& state, Command& command, long* refusedWith) {
    const std::string text = command.getResultXML();
    if (RemoteAgentConfig::getShowXml()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    logFramework(LOG_DEBUG, "Sending commandResult");
    CurlMemoryStruct* reply = post("commandResult", text, refusedWith);
    if (reply == nullptr) {
        state.unanswered = *refusedWith == 0;
        return false;
    }
    queueReplyCommands(state, reply);
    command.setStatus(vornal_remote_control::STATUS_DELIVERED);
    // A row that could not be deleted keeps the finished state it was saved
    // with: the server sees the result twice rather than never.
    if (!command.saveToDB()) command.setStatus(vornal_remote_control::STATUS_FINISHED);
    return true;
}

// Whether the server refused a result only for want of being ready, it or
// the way to it (a later post may be taken): a 5xx status, 401 or 403 (the
// credentials or rights not yet in place), 408, 429, and any status outside
// 4xx.  Another 4xx refuses the result for good.
bool isWait(long status) {
    if (status < 400 || status >= 500) return true;
    return status == 401 || status == 403 || status == 408 || status == 429;
}

// A result whose error result was refused as well: its row goes.
void giveUp(Command& command, long refusedWith) {
    logFramework(LOG_WARNING, "Result of command %d given up: the server refused it (HTTP %ld)", command.getId(),
                 refusedWith);
    command.setStatus(vornal_remote_control::STATUS_DELIVERED);
    if (!command.saveToDB()) command.setStatus(vornal_remote_control::STATUS_FINISHED);
}

}  // namespace

void sendCommandResult(AgentState& state, Command& command) {
    using vornal_remote_control::RESULT_WAIT_LIMIT_S;
    if (state.unanswered) {
        // A post of this turn got no answer: the result is not posted to
        // wait its time-out too, but kept finished for a later turn.
        logFramework(LOG_DEBUG, "Result of command %d kept: the server did not answer", command.getId());
        command.saveToDB();
        return;
    }
    long refusedWith = 0;
    if (deliver(state, command, &refusedWith)) return;
    if (refusedWith == 0) {
        // The server did not answer: kept finished, behind the others, and
        // delivered again on a later turn.
        command.saveToDB();
        return;
    }
    // Refused.  Its error result refused as well, it is given up.
    if (command.isResultReplaced()) {
        giveUp(command, refusedWith);
        return;
    }
    // A result the server is not ready for is kept and posted again at later
    // turns, for RESULT_WAIT_LIMIT_S from the first such refusal on the turn
    // clock (a turn the clock does not count neither starts nor ends a
    // wait).  After that, or refused for good, it is replaced by its error
    // result, posted at once.
    std::string why;
    if (isWait(refusedWith)) {
        const int64_t now = state.turnClock;
        int64_t since = command.getWaitingSince();
        // A start the clock has not reached (kept by older code on a clock
        // set back since) counts from now.
        if (now > 0 && (since == 0 || since > now)) {
            since = now;
            command.setWaitingSince(since);
        }
        if (now == 0 || now - since < RESULT_WAIT_LIMIT_S) {
            command.saveToDB();
            return;
        }
        why = "result refused by the server for " + std::to_string(RESULT_WAIT_LIMIT_S / 3600) + " hours (HTTP " +
              std::to_string(refusedWith) + ")";
    } else {
        why = "result refused by the server (HTTP " + std::to_string(refusedWith) + ")";
    }
    logFramework(LOG_WARNING, "Result of command %d refused by the server (HTTP %ld): its error result goes instead",
                 command.getId(), refusedWith);
    command.replaceResultByError(vornal_remote_control::ERR_INVALID_VALUE, why);
    command.setResultReplaced();
    if (deliver(state, command, &refusedWith)) return;
    if (refusedWith == 0)
        command.saveToDB();
    else
        giveUp(command, refusedWith);
}

void runAndReport(AgentState& state, Command& command) {
    command.run();
    // A result just made, kept waiting by nobody yet (the due time has
    // served).
    command.setNextTime(0);
    // Stored as finished before the delivery: whatever happens to the post
    // or to the row's removal, the result is delivered, never run again.
    command.saveToDB();
    sendCommandResult(state, command);
}

void runAndReportAll(AgentState& state, std::list<std::shared_ptr<Command>>& commands) {
    // Each command is let go once reported: a reply's results are not all
    // held at once.
    while (!commands.empty()) {
        const std::shared_ptr<Command> command = std::move(commands.front());
        commands.pop_front();
        runAndReport(state, *command);
    }
}

void resendFinishedCommands(AgentState& state) {
    logFramework(LOG_DEBUG, "Checking if there are finished commands");
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    if (db == nullptr) return;
    // The one waiting longest first: a finished row is stored behind the
    // others.
    const std::string finished =
        " WHERE status LIKE '" + std::to_string(vornal_remote_control::STATUS_FINISHED) + "' ORDER BY id ASC";
    const Instante began = ahora();
    for (const std::string& id : rowIds(db, finished, resendRowsLeft(state, db))) {
        // A post that got no answer ends the resends: each would wait its
        // time-out, and the due commands after them.  The rest wait for a
        // later turn.
        if (state.unanswered) break;
        // So do posts that have taken their span, however slowly the server
        // answers them.
        if (ahora() - began >= std::chrono::seconds(vornal_remote_control::RESEND_SPAN_S)) {
            logFramework(LOG_DEBUG, "Results posted again for %lld s or more: the others wait for the next turn",
                         static_cast<long long>(vornal_remote_control::RESEND_SPAN_S));
            break;
        }
        RowsOwner stored{tRCCommand::doSelect(db, " WHERE id = %Q ", id.c_str())};
        if (stored.rows->empty()) continue;  // gone meanwhile
        withStoredCommand(state, stored.rows->front(), [&](Command& command) { sendCommandResult(state, command); });
        ++state.rowsThisTurn;
    }
    sqlite3_close(db);
}

void runDueCommands(AgentState& state) {
    logFramework(LOG_DEBUG, "Checking if there are pending commands");
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    if (db == nullptr) return;
    const std::string condition = dueRows() + " ORDER BY nextTime ASC, id ASC";
    for (const std::string& id : rowIds(db, condition, turnRowsLeft(state))) {
        RowsOwner stored{tRCCommand::doSelect(db, " WHERE id = %Q ", id.c_str())};
        if (stored.rows->empty()) continue;  // withdrawn meanwhile
        tRCCommand* row = stored.rows->front();
        const int64_t nextTime =
            row->nextTime != nullptr && row->nextTime->text != nullptr ? std::strtoll(row->nextTime->text, nullptr, 10) : 0;
        const int64_t ahead = nextTime - platformtime::unixNow();
        if (ahead > 0 && ahead < SCHEDULE_HORIZON_S) dormir(std::chrono::seconds(ahead));
        withStoredCommand(state, row, [&](Command& command) { runAndReport(state, command); });
        ++state.rowsThisTurn;
    }
    sqlite3_close(db);
}

void runQueue(AgentState& state) {
    // Each run's reply may queue more: a turn runs a bounded number, and the
    // others wait for the next turn (their rows are new in the command
    // queue, so its reader runs them first).
    size_t run = 0;
    while (!state.queue.empty() && run++ < vornal_remote_control::QUEUED_COMMANDS_LIMIT) {
        std::shared_ptr<Command> command = state.queue.front();
        state.queue.pop_front();
        if (stillNew(*command)) runAndReport(state, *command);
    }
}

bool runTurn(AgentState& state, LoopState& loop) {
    bool first = false;
    try {
        first = RemoteAgentConfig::readConfig();
    } catch (const vornal_remote_control::ReadConfigError&) {
        return false;  // logged by the settings; the next turn tries again
    }
    if (first) {
        state.connection = Unset;
        loop.counter = 0;
    }

    if (!RemoteAgentConfig::getActive()) {
        logFramework(LOG_DEBUG, "Not active");
        if (state.connection != NotConnected) {
            state.connection = Unset;
            updateConnectionState(state, REQUEST_FAILED);
        }
        loop.counter = 0;
        return true;
    }

    // A bounded number of stored rows, so that the status goes out; the rest
    // are taken up by later turns.
    state.rowsThisTurn = 0;
    state.unanswered = false;
    state.turnClock = advanceTurnClock();
    resendFinishedCommands(state);
    runDueCommands(state);

    std::string status;
    bool built = true;
    try {
        vornal_remote_control::Status report;
        status = report.getXML();
    } catch (const vornal_remote_control::CouldNotOpenDBError&) {
        logFramework(LOG_ERR, "Could not open DB");
        built = false;
    }
    if (!built) {
        // Nothing to post: no connection event, and the next turn posts.
        loop.counter = 0;
    } else {
        int sent = 0;
        if (loop.counter == 0 || status != loop.lastStatus) {
            logFramework(LOG_DEBUG, "Sending Status");
            sent = sendStatus(state, status);
            loop.lastStatus = status;
            loop.counter = 1;
        } else {
            ++loop.counter;
        }
        if (RemoteAgentConfig::getInterval() <= loop.counter || sent != 0) loop.counter = 0;
    }

    runQueue(state);
    if (state.connection == Connected) fetchVsecurePublicKeys(state);
    return true;
}

int runLoop(AgentState& state, const std::function<bool()>& another) {
    LoopState loop;
    for (;;) {
        const Instante start = ahora();
        const bool turned = runTurn(state, loop);
        if (!another()) return turned ? 0 : 1;

        if (logFd >= 0 && wait_for_inotify_changes(logFd, logWatch) != 0)
            logWatch = configure_global_syslog(nullptr, REMOTEAGENT_NAME, &conf_log, logFd);

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + TURN - ahora());
        if (left > TURN)
            dormir(TURN);
        else if (left.count() > 0)
            dormir(left);
    }
}

int runMainLoop(AgentState& state) {
    const bool once = RemoteAgentConfig::getRunOnlyOnce();
    return runLoop(state, [once] { return !once; });
}

}  // namespace vornal
