#pragma once
// EIT snapshot files: one EIT map as a Thrift JSON EITTable_s under
// /home/root.  The running task neither writes nor reads them.
#include <string>

#include "psimux_handler.h"

namespace vornal {
namespace thrift {

extern const std::string EIT_FILE_FORMAT;  // "/home/root/eit_%s_%04x_%02x.conf"

// "pf" when !schedule, else "sch"; the map's first service and table id.
std::string eitFilePath(bool schedule, const EITMap& eits);
bool saveEITFile(bool schedule, const EITMap& eits);
// True when the file is missing (map left alone) or was read.
bool loadEITFile(const std::string& path, EITMap& eits);

}  // namespace thrift
}  // namespace vornal
