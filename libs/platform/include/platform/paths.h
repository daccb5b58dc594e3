#pragma once
// Where the platform's absolute paths really are.
//
// Every absolute path of the board (/sys, /dev, /vornal, /tmp/vornal,
// /var/run, /etc, ...) keeps its constant in the code and is opened through
// rootedPath(): with HEADEND_ROOT set in the environment the path is placed
// under that directory, so programs, tests and the demo can run a whole
// simulated module in a scratch directory.  Without it, paths are unchanged.
#include <string>

namespace vornal {

// The value of HEADEND_ROOT without trailing '/', or "" when unset or empty.
std::string headendRoot();

// path under HEADEND_ROOT when it is set and path is absolute; path itself
// otherwise.  A path that is already under the root is returned unchanged, so
// applying it twice is harmless.
std::string rootedPath(const std::string& path);

// The POSIX shared-memory object name to open for a block name ("\\shm_module",
// "/x", ...).  With HEADEND_ROOT set the name gets a prefix made from that
// root (its first character is kept), so simulated modules and tests in
// different roots never share a block; without it the name is unchanged.
// Applying it twice is harmless.
std::string rootedShmName(const std::string& name);

}  // namespace vornal
