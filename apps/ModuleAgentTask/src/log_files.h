#pragma once
// The module's log archive: the logs copied into a private folder, packed
// as one gzip-compressed tar and handed back as bytes.
#include <string>

namespace vornal {
namespace module_agent_task {

// The archive's bytes; throws thrift::module::ErrorGettingLogFiles.
std::string getLogFilesContent();

// Packs every regular file under folder into archivePath (restricted pax,
// gzip), each named by its path below folder's parent, mode 0644.  Links and
// other kinds of files get no entry.  Reports no errors.
void createTarGz(const std::string& archivePath, const std::string& folder);

}  // namespace module_agent_task
}  // namespace vornal
