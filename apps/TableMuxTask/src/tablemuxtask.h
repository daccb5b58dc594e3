#pragma once
// The PSI multiplexer task of one output instance: command line, start-up
// and the control server.
#include <cstdint>
#include <string>

namespace vornal {
namespace tablemuxtask {

constexpr const char* VERSION = "2.10.1";
extern const std::string OUT_TABLES_DIR;  // "/tmp/vornal/outTables"

struct TableMuxTaskOptions {
    bool rfRequested = false;
    int32_t rfId = -1;
    bool mptsRequested = false;
    int32_t mptsId = -1;
    bool sptsRequested = false;
    int32_t sptsId = -1;
    bool camRequested = false;
    int32_t camId = -1;
    bool console = false;
    int32_t level = 5;
    std::string outip;
    int32_t bitrate = 1000;
    bool version = false;
    bool help = false;
    std::string programName;
};

// The kind chosen from the options, with its ports and names.
struct OutputInstance {
    std::string prefix;     // "RF", "MP", "SP" or "CAM"
    std::string subdir;     // "/rf", "/mpts", "/spts" or "/cam"
    int32_t id = 0;
    int32_t controlPort = 0;
    int32_t notifyPort = 0;
    bool ip = false;
};

// Parses the command line.  Returns -1 when parsing may go on to start-up,
// else the exit code (messages already printed).
int parseOptions(int argc, char** argv, TableMuxTaskOptions& options);

// The instance the options select; false (with the error logged) when none or
// the instance number is out of range.
bool selectInstance(const TableMuxTaskOptions& options, OutputInstance& instance);

// Starts the control server thread "PSIMux<prefix><N>".  0 once it listens on
// 127.0.0.1:controlPort; -1 when it could not start or listen within
// waitMs.
int startControlServer(const std::string& prefix, int32_t id, int32_t controlPort, int32_t notifyPort,
                       const std::string& dumpDirectory, int waitMs);

// The whole program; returns only on a failed start.
int run(int argc, char** argv);

}  // namespace tablemuxtask
}  // namespace vornal
