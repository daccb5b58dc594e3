#pragma once
// Programs a test or a bench starts and ends by pid.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vornal {
namespace test {

// Starts argv (its full path first, no shell) with standard output to the
// file out and standard error to the file err ("/dev/null" drops either);
// the child's pid, or -1.
pid_t startProgram(const std::vector<std::string>& argv, const std::string& out, const std::string& err);

// Ends a program started by startProgram (SIGTERM) and waits for it; nothing
// for a pid of 0 or less.
void stopProgram(pid_t pid);

}  // namespace test
}  // namespace vornal
