// The upgrade status file.
#include "update_status.h"

#include <sys/types.h>

#include <moduleipc/thrift_json_file.h>

namespace vornal {
namespace module_agent_task {

const char* const STORAGE_FOLDER = "/mnt/storage/ModuleAgentTask/";
const char* const UPGRADE_STATUS_FILE = "/mnt/storage/ModuleAgentTask/upgrade-status.json";

namespace {

// The status file holds three small numbers; anything larger is not ours.
constexpr off_t MAX_STATUS_BYTES = 4096;

}  // namespace

int writeModuleUpdateInfo(const std::string& path, const thrift::module::ModuleUpdateInfo& info) {
    return writeThriftJsonFile(path, info);
}

int readModuleUpdateInfo(const std::string& path, thrift::module::ModuleUpdateInfo& info) {
    const int r = readThriftJsonFile(path, info, MAX_STATUS_BYTES);
    return r == -3 ? -1 : r;
}

}  // namespace module_agent_task
}  // namespace vornal
