// Running a command line of the controller in the background.
#ifndef ESCLAVO_LAUNCHSCRIPT_H
#define ESCLAVO_LAUNCHSCRIPT_H

#include <string>
#include <vector>

namespace vornal {

// Runs command through the shell in a detached process and returns at once
// (the process gets none of the agent's descriptors but the standard ones):
// 0 when the process was created, 1 when not.  The command's own result is
// not reported.  The process is not a child of the agent (it is handed to
// the system, which reaps it), so the agent's handling of SIGCHLD is left as
// it is and the exit status of the agent's own later popen/system calls
// stays available.
int launchScript(const std::string& command);

// Runs the board program at program (a board path, placed under the platform
// root) with args as its separate arguments, without a shell, in the same
// detached way: 0 when the process was created, 1 when not.  A program that
// cannot be run ends its process with status 255, which nobody collects.
int launchProgram(const std::string& program, const std::vector<std::string>& args);

// Runs the platform tool named program, looked up in the directories of the
// agent's PATH as the system would, with args as its separate arguments and
// without a shell, in the same detached way: 0 when the process was created,
// 1 when not.  A tool found nowhere ends its process with status 255.
int launchTool(const std::string& program, const std::vector<std::string>& args);

}  // namespace vornal

#endif
