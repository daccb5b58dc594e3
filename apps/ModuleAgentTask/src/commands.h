#pragma once
// Running the upgrade's commands without a shell: each command is a list of
// programs, each given as its words, run one after the other while they
// succeed (what "a && b" does), with their output and errors appended to a
// log file.
#include <string>
#include <vector>

namespace vornal {
namespace module_agent_task {

using Words = std::vector<std::string>;
// Programs run in order while each succeeds.
using AndList = std::vector<Words>;

// The words as a shell would show them (quoted where needed), the programs of
// an and-list joined by " && ".
std::string showWords(const Words& words);
std::string showAndList(const AndList& list);

// Runs the programs of list in order, standard output and error appended to
// the descriptor out, standard input from /dev/null; stops at the first that
// fails.  Its exit status (127 when it could not be started), 0 when all
// succeeded.
int runAndList(const AndList& list, int out);

// Runs one program and collects its standard output (errors go to ours).
// Throws std::runtime_error "Error executing command" when it cannot be
// started.  Lines without their trailing '\n', '\r' and '\t' (a line made
// only of those is kept as read); *status gets the exit status.
std::vector<std::string> runCommand(const Words& words, int* status = nullptr);

// A private folder (mode 0700) "<prefix>-XXXXXX" under the (rooted) /tmp;
// "" when it could not be made.
std::string makePrivateFolder(const std::string& prefix);

// The first line of a small regular file (rooted, never through a link), up
// to the first '\n'; false when it cannot be read.
bool readFirstLine(const std::string& path, std::string& line);
// A small regular file's bytes up to the first NUL (the device tree's text
// properties); false when it cannot be read.
bool readUpToNul(const std::string& path, std::string& text);

}  // namespace module_agent_task
}  // namespace vornal
