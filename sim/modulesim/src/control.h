#pragma once
// Control channel of the simulator: a folder under the platform root where
// a controller drops one command per file ("<name>.cmd", written under a
// temporary name and renamed), and where the simulator leaves the answer
// ("<name>.answer") after running it.
#include <string>
#include <vector>

namespace modulesim {

extern const std::string CONTROL_DIR;   // "/tmp/vornal/modulesim"
extern const std::string READY_FILE;    // CONTROL_DIR + "/ready": the simulator's pid once all blocks exist
// CONTROL_DIR + "/remuxer-input.journal": every call of the remultiplexer-input services, one line each.
extern const std::string REMUXER_INPUT_JOURNAL;
// CONTROL_DIR + "/ci-notify.journal": every call of the CI notification services, one JSON line each.
extern const std::string CI_NOTIFY_JOURNAL;

// Commands waiting in the folder, oldest first, as (file name, text).
std::vector<std::pair<std::string, std::string>> pendingCommands();
// Writes the answer of a command file and removes the command.
void answerCommand(const std::string& file, const std::string& answer);
// Sends one command and waits for its answer (timeoutMs); false on time-out.
bool sendCommand(const std::string& command, int timeoutMs, std::string& answer);

}  // namespace modulesim
