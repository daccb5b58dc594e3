// EIT snapshot files of the PSI multiplexer task.
#include "eit_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TFDTransport.h>

#include <platform/log.h>
#include <platform/paths.h>

namespace vornal {
namespace thrift {

const std::string EIT_FILE_FORMAT = "/home/root/eit_%s_%04x_%02x.conf";

// The name uses the map's first service key and that service's first table key. An empty map, or
// an empty first service, gives 0 for the missing part. Example: a schedule map whose first
// service is 0x12 with table 0x50 formats eit_sch_0012_50.conf before rootedPath is applied.
std::string eitFilePath(bool schedule, const EITMap& eits) {
    unsigned sid = 0, tid = 0;
    if (!eits.empty()) {
        sid = static_cast<unsigned>(eits.begin()->first);
        if (!eits.begin()->second.empty()) tid = static_cast<unsigned>(eits.begin()->second.begin()->first);
    }
    // snprintf cuts the formatted name at 127 characters plus the terminator.
    char path[128];
    std::snprintf(path, sizeof path, EIT_FILE_FORMAT.c_str(), schedule ? "sch" : "pf", sid, tid);
    return rootedPath(path);
}

bool saveEITFile(bool schedule, const EITMap& eits) {
    using namespace apache::thrift;
    const std::string path = eitFilePath(schedule, eits);
    // O_TRUNC discards any earlier snapshot before the write, and a new file is created readable
    // and writable by the owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        try {
            dvb_tables::EITTable_s table;
            table.item = eits;
            // NO_CLOSE_ON_DESTROY keeps the descriptor open when the transports are destroyed, so
            // the close after the try block closes it on both success and exception.
            auto fdTransport = std::make_shared<transport::TFDTransport>(fd, transport::TFDTransport::NO_CLOSE_ON_DESTROY);
            auto buffered = std::make_shared<transport::TBufferedTransport>(fdTransport, 512);
            protocol::TJSONProtocol json(buffered);
            buffered->open();
            table.write(&json);
            // This flush writes out the last, partly filled 512-byte buffer before the file system
            // is synced.
            buffered->flush();
            ::syncfs(fd);
        } catch (const std::exception&) {
            ok = false;
        }
        ::close(fd);
        ::sync();
    }
    if (ok)
        log_function(6, 0, "Write config to file : %s: OK!", path.c_str());
    else
        log_function(3, 0, "Write config to file : %s: NOK!", path.c_str());
    return ok;
}

bool loadEITFile(const std::string& path, EITMap& eits) {
    using namespace apache::thrift;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Any failure to open returns true and leaves eits untouched, not only a missing file.
    if (fd < 0) return true;
    dvb_tables::EITTable_s table;
    bool ok = true;
    try {
        auto fdTransport = std::make_shared<transport::TFDTransport>(fd, transport::TFDTransport::NO_CLOSE_ON_DESTROY);
        auto buffered = std::make_shared<transport::TBufferedTransport>(fdTransport, 512);
        protocol::TJSONProtocol json(buffered);
        table.read(&json);
    } catch (const std::exception&) {
        ok = false;
    }
    ::close(fd);
    // eits is overwritten even after a read error, with whatever the table held when the exception
    // was thrown.
    eits = table.item;
    if (ok)
        log_function(6, 0, "Read EIT from file : %s: OK!", path.c_str());
    else
        log_function(3, 0, "Read config from file : %s: NOK!", path.c_str());
    return ok;
}

}  // namespace thrift
}  // namespace vornal
