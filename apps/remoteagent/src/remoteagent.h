// The remote management daemon: its state, the loop's operations and the
// connection flag the web reads.
#ifndef REMOTEAGENT_H
#define REMOTEAGENT_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <platform/reloj.h>
#include <remotecmd/core/Command.h>

namespace vornal {

extern const char REMOTEAGENT_NAME[];     // "remoteagent"
extern const char REMOTEAGENT_VERSION[];  // "1.5.1"
// The setting of configuracionWebGlobal that says whether the server answers.
extern const char CONNECTION_FLAG[];      // "servidorKORA_conectado"

enum ConnectionState : int32_t { Unset = 0, Connected = 1, NotConnected = 2 };

// What a status request did to the connection.
enum ConnectionEvent : int { REQUEST_SUCCEEDED = 1, REQUEST_FAILED = 2 };

struct AgentState {
    ConnectionState connection = Unset;
    // When the flag writer last recorded a state, on the daemon's clock.
    Instante lastChange{};
    // Commands received in replies to result deliveries, run later in the
    // same turn (at most QUEUED_COMMANDS_LIMIT).
    std::list<std::shared_ptr<vornal_remote_control::Command>> queue;
    // Rows of the command queue delivered again or run in this turn (at
    // most TURN_ROWS_LIMIT, finished and due together).
    size_t rowsThisTurn = 0;
    // The turn's last post got no answer at all (no connection, or its
    // time-out): the turn posts no more results, each would wait the same
    // time-out; it keeps them finished for a later turn.  Its status is
    // still posted, and clears this when it is answered.
    bool unanswered = false;
    // The command queue's turn clock at this turn (advanceTurnClock): how
    // long the server has kept a result waiting is counted on it.  0 when
    // the turn is not counted.
    int64_t turnClock = 0;
};

// What the loop keeps from turn to turn.
struct LoopState {
    std::string lastStatus;  // the status text last sent
    int counter = 0;         // turns since then; 0 sends on the next turn
};

// The loop until a turn in run-only-once mode; the exit status (1 when that
// turn could not read the unit's identity).
int runMainLoop(AgentState& state);
// The loop, asking another() after each turn whether to go on; the status
// as above for the last turn.
int runLoop(AgentState& state, const std::function<bool()>& another);
// The logging configuration's inotify descriptor and watch, looked at after
// every turn.
void setLogWatch(int fd, int watch);
// One turn (steps 1 to 4 of the loop): false when the identity could not be
// read.
bool runTurn(AgentState& state, LoopState& loop);

// The command queue's turn clock, advanced for a turn that begins now: it
// starts at the Unix time of the first turn and goes on by the time from
// one turn to the next, each gap counted as at most TURN_GAP_LIMIT_S (none
// when the clock was set back), so that a step of the clock neither gives a
// waiting result up nor keeps it for ever.  Kept beside the rows, in table
// RCTurnClock (made by the first turn).  0 when the turn is not counted: the
// clock is not set yet, or the queue cannot keep the reading.
int64_t advanceTurnClock();

void updateConnectionState(AgentState& state, int event);
void writeConnectionFlag(AgentState& state, bool connected);
// 0 sent and processed, -1 not sent, -2 sent but the reply not processed.
int sendStatus(AgentState& state, const std::string& status);
// Posts the command's result.  Taken, its row goes.  Not answered, or not
// posted after a post of the turn that was not, it is kept finished behind
// the others.  Refused while the server is not ready (5xx, 401, 403, 408,
// 429...), it is kept and posted again at later turns, for
// RESULT_WAIT_LIMIT_S on the turn clock; after that, or refused with
// another 4xx status, the result is replaced by its error result, posted at
// once, and given up when that is refused too.
void sendCommandResult(AgentState& state, vornal_remote_control::Command& command);
void runAndReport(AgentState& state, vornal_remote_control::Command& command);
void runAndReportAll(AgentState& state, std::list<std::shared_ptr<vornal_remote_control::Command>>& commands);
// These two share the turn's TURN_ROWS_LIMIT rows: finished ones, the one
// waiting longest first, take the rows the due ones leave, and at least
// RESENT_ROWS_SHARE; due ones the rest.  A result posted again that gets
// no answer ends the resends, and so do RESEND_SPAN_S spent on them; the due
// commands still run.
void resendFinishedCommands(AgentState& state);
void runDueCommands(AgentState& state);
// Runs the queued commands, those queued meanwhile included, at most
// QUEUED_COMMANDS_LIMIT of them in one turn.
void runQueue(AgentState& state);
// The connection to the registered TVs' database for one fetch: opened
// when made (logged when it cannot be), closed when gone.
class VsecureDb {
public:
    VsecureDb();
    ~VsecureDb();
    VsecureDb(const VsecureDb&) = delete;
    VsecureDb& operator=(const VsecureDb&) = delete;
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// The public keys of the registered TVs that have none, asked of the server:
// a key received is stored, a TV the reply leaves out counts a miss and is
// given up after its third.  A failed request or an unusable reply changes
// no row.
void fetchVsecurePublicKeys(AgentState& state);
void fetchVsecurePublicKeys(VsecureDb& db);
// The request for these TVs' keys (their ids, in this order).
std::string buildPublicKeyRequest(const std::vector<std::string>& tvIds);
// TV id to public key (white space removed), or nothing when the request
// failed or the reply cannot be used.
std::optional<std::map<std::string, std::string>> requestPublicKeys(const std::string& request);

// The whole program; the value is the exit status.
int runRemoteAgent(int argc, char** argv);

}  // namespace vornal

#endif
