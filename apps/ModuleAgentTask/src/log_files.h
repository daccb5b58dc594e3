#pragma once
// The module's log archive: the logs copied into a private folder, packed
// as one gzip-compressed tar and handed back as bytes.
#include <cstdint>
#include <string>

namespace vornal {
namespace module_agent_task {

// The archive's bytes; throws thrift::module::ErrorGettingLogFiles.
std::string getLogFilesContent();
// The same archive as an open file (its folder already gone) and its size
// in bytes, for a caller that streams it; throws as above.
int openLogArchive(uint64_t* size);
// The bytes of such a file, which it closes; throws as above.
std::string readLogArchive(int fd);

// Packs every regular file under folder into archivePath (restricted pax,
// gzip), each named by its path below folder's parent, mode 0644.  Links and
// other kinds of files get no entry.  Reports no errors.
void createTarGz(const std::string& archivePath, const std::string& folder);

}  // namespace module_agent_task
}  // namespace vornal
