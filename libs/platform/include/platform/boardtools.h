#pragma once
// Board tools: programs of the board's platform that the headend runs and
// whose output it reads.  They are run without a shell, by their full path
// (placed under HEADEND_ROOT by rootedPath when that is set), so no argument
// can change what runs.
#include <sys/types.h>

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

// Starts the file argv[0] (taken as it is, not rooted) with argv as its
// arguments, without a shell, in the background, and returns at once.  The
// process gets standard input from /dev/null and none of the caller's
// descriptors but standard output and error.
//
// launchDetached hands the process to the system, which reaps it, so it never
// becomes the caller's child: 0 when it was created, 1 when not.  A file that
// cannot be run ends its process with status 255, which nobody collects.
int launchDetached(const std::vector<std::string>& argv);
// startChild keeps it as the caller's child instead: its pid, or -1 when it
// could not be created.  The caller asks childRunning until it answers false,
// which reaps it.
pid_t startChild(const std::vector<std::string>& argv);
// Whether the child started by startChild still runs; false once it has ended
// (reaped then) or for a pid that is no child of the caller.
bool childRunning(pid_t pid);

// The board tool at path (rooted) with args started detached, as above.
int launchBoardTool(const std::string& path, const std::vector<std::string>& args);

// Starts argv without a shell and returns its pid at once (-1 when it could
// not be started).  argv[0] holding a '/' is a path, placed under the root by
// rootedPath; a bare name is looked up on PATH (a standard utility).  The
// program gets in, out and err as its standard input, output and error (in
// -1: /dev/null; out or err -1: the caller's) and no other descriptor.
pid_t spawnProgram(const std::vector<std::string>& argv, int in = -1, int out = -1, int err = -1);
// Waits for a child of spawnProgram: its exit status, 128 + the signal that
// ended it, or -1 when pid is no child of the caller.
int waitProgram(pid_t pid);
// The file a bare program name runs from PATH (the name itself when it holds a
// '/'), or "" when there is none.
std::string programOnPath(const std::string& name);

}  // namespace vornal
