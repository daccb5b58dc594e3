#pragma once
// The module's upgrade status file: one ModuleUpdateInfo in Thrift's JSON
// protocol.
#include <string>

#include "module_types.h"

namespace vornal {
namespace module_agent_task {

extern const char* const STORAGE_FOLDER;       // "/mnt/storage/ModuleAgentTask/"
extern const char* const UPGRADE_STATUS_FILE;  // STORAGE_FOLDER + "upgrade-status.json"

// Writes info as the whole file (mode 0600), replacing the old one in one
// rename once the new one is on the disk.  0, -1 when the new file could not
// be created, -2 when encoding, writing or the replacement failed (the old
// file is then kept).  path is rooted.
int writeModuleUpdateInfo(const std::string& path, const thrift::module::ModuleUpdateInfo& info);
// Reads the file into info (fields matched by number, unknown ones skipped;
// fields decoded before a failure keep their new values).  0, -1 when the
// file could not be opened (or is no regular file of sane size), -2 when it
// does not decode (an empty file included): a damaged file.
int readModuleUpdateInfo(const std::string& path, thrift::module::ModuleUpdateInfo& info);

}  // namespace module_agent_task
}  // namespace vornal
