// The upgrade status file.
#include "update_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TFDTransport.h>

#include <platform/paths.h>

namespace vornal {
namespace module_agent_task {

const char* const STORAGE_FOLDER = "/mnt/storage/ModuleAgentTask/";
const char* const UPGRADE_STATUS_FILE = "/mnt/storage/ModuleAgentTask/upgrade-status.json";

namespace {

using apache::thrift::protocol::TJSONProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TFDTransport;

// The status file holds three small numbers; anything larger is not ours.
constexpr off_t MAX_STATUS_BYTES = 4096;

}  // namespace

int writeModuleUpdateInfo(const std::string& path, const thrift::module::ModuleUpdateInfo& info) {
    const int fd = ::open(rootedPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    try {
        auto fdTransport = std::make_shared<TFDTransport>(fd, TFDTransport::CLOSE_ON_DESTROY);
        auto buffered = std::make_shared<TBufferedTransport>(fdTransport, 512, 512);
        TJSONProtocol protocol(buffered);
        buffered->open();
        info.write(&protocol);
        buffered->flush();
        ::syncfs(fd);
        buffered->close();
    } catch (const std::exception&) {
        return -2;
    }
    ::sync();
    return 0;
}

int readModuleUpdateInfo(const std::string& path, thrift::module::ModuleUpdateInfo& info) {
    const int fd = ::open(rootedPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_STATUS_BYTES) {
        ::close(fd);
        return -1;
    }
    try {
        auto fdTransport = std::make_shared<TFDTransport>(fd, TFDTransport::CLOSE_ON_DESTROY);
        auto buffered = std::make_shared<TBufferedTransport>(fdTransport, 512, 512);
        TJSONProtocol protocol(buffered);
        buffered->open();
        info.read(&protocol);
        buffered->close();
    } catch (const std::exception&) {
        return -2;
    }
    return 0;
}

}  // namespace module_agent_task
}  // namespace vornal
