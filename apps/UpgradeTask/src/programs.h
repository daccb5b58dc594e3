#pragma once
// Standard utilities the updater runs without a shell: their exit status and
// what they print.
#include <string>
#include <vector>

namespace vornal {
namespace updater {

// Runs argv (a bare name from PATH, or a path rooted by spawnProgram); *output,
// when given, gets what it writes on standard output and error (its first
// 64 KiB).  The exit status, or -1 when it could not be started.
int runProgram(const std::vector<std::string>& argv, std::string* output);

// Moves the board path from to the board path to, replacing to: a rename,
// or mv's copy and removal when they lie on different file systems.  True
// when the file is at to and gone from from.
bool moveBoardFile(const std::string& from, const std::string& to);

}  // namespace updater
}  // namespace vornal
