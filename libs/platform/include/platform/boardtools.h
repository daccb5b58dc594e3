#pragma once
// Board tools: programs of the board's platform that the headend runs and
// whose output it reads.  They are run without a shell, by their full path
// (placed under HEADEND_ROOT by rootedPath when that is set), so no argument
// can change what runs.
#include <string>
#include <vector>

namespace vornal {

// Runs the tool at `path` (rooted) with `args` (argv[1..]) and collects its
// standard output into *out, which is cleared first.  Returns 0 when the tool
// was started (whatever its exit status), -1 when it could not be started or
// out is null; out is left untouched then.  *exitStatus, when given, gets the
// tool's exit status (-1 when it did not exit normally).
int runBoardTool(const std::string& path, const std::vector<std::string>& args,
                 std::string* out, int* exitStatus = nullptr);

}  // namespace vornal
