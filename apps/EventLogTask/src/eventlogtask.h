#pragma once
// The user-log service process: command line, start-up, the two Thrift
// servers and the watchdog loop.
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TProcessor.h>

namespace vornal {
namespace thrift {
namespace utils {
class SimpleServer;
}
}  // namespace thrift

namespace EventLogTask {

extern const char* const VERSION;              // "2.10.1"
extern const std::string MIGRATE_TOOL;         // "/usr/bin/qz-migrate"
extern const std::string MIGRATIONS_DIR;       // "/usr/share/vornal/migrations/eventlogtask"

struct Options {
    bool console = false;
    int32_t level = 5;
    bool version = false;
    bool help = false;
    std::string programName;
    int firstArgument = 0;  // index of the first argument that is no option
};

// Largest frame either user-log port reads (128 KiB, about twice the largest
// message).  The largest message either service takes within its bounds is
// an event of 32 parameters whose names and values fill 1 KiB each, with a
// slot of 1 KiB: a frame of 66,881 bytes; a recipient list of 48 addresses of
// 1 KiB takes 49,913.  A frame announced past it is refused before anything
// is allocated for it, so 64 connections each holding an unfinished one hold
// 8 MiB at most.
constexpr int32_t kMaxUserLogFrameBytes = 128 * 1024;

// Reads the command line.  -1 to go on; otherwise the exit status, its texts
// written (usage, version, errors).
int parseOptions(int argc, char** argv, Options& options);

// Runs the schema migration tool on the service's migrations; its raw wait
// status (0 on success).
int runMigrations();

// One Thrift server on a thread of its own.
class ThreadedSimpleServer {
public:
    ThreadedSimpleServer();
    ~ThreadedSimpleServer();
    // Serves the processor on the port (host "" = every address) and returns
    // once it listens; false when it could not listen within a few seconds.
    bool start(std::shared_ptr<apache::thrift::TProcessor> processor, int port, const std::string& host);
    void stop();

private:
    std::unique_ptr<thrift::utils::SimpleServer> server_;
};

// The whole process; its exit status.
int run(int argc, char** argv);

}  // namespace EventLogTask
}  // namespace vornal
