#pragma once
// The module status tool: command line, report-wide settings and the reports
// of every shared-memory block of the module.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <moduleipc/shm_module.h>
#include <platform/alarms.h>

#include "remuxercore_types.h"

namespace vornal {
namespace slotstatus {

extern const char* const SLOTSTATUS_VERSION;  // "1.5.13"

// What the command line asks for.
struct Options {
    bool module = false, out = false, in = false, cam = false, rmx = false;
    bool numeric = false, verbose = false, sitask = false, services = false, streams = false, bitrate = false;
    bool alarm = false, decimal = false, measure = false, rf = false, ip = false, dbuv = false, codes = false;
    bool help = false, version = false;
    long setAlarm = -1;
    long clrAlarm = -1;
    std::string program;
    int firstArgument = 0;
};

// The usage text after "usage: " and the program path.
std::string usageText(const std::string& program);
// 0, or -1 after writing why to standard error.
int parseOptions(int argc, char** argv, Options& options);
// Non-zero numbers among the arguments from options.firstArgument on.
std::set<unsigned> indexFilter(int argc, char** argv, const Options& options);

// The settings every report reads, copied from the options.
struct Settings {
    bool numeric = false, verbose = false, alarmList = false, services = false, streams = false, bitrate = false;
    bool measure = false, decimal = false, dbuv = false, statistics = false;
    bool lists() const { return services || streams || bitrate; }
};

// What one report run shares: the settings, the alarm definitions, the module
// block and the remultiplexer's status when it was asked for and given.
struct Context {
    Settings settings;
    const vornalAlarm::zvkAlarm* definitions = nullptr;
    shm_module_base* module = nullptr;
    std::unique_ptr<vornal::thrift::remuxer::remuxerStatus> remuxer;
};

// The reports; each returns 0, or -1 when its block could not be read.
int moduleReport(Context& c);
int rfInputReport(Context& c, unsigned index);
int ipInputReport(Context& c, unsigned index);
int camReport(Context& c, unsigned index);
int chainReport(Context& c, unsigned index);
int rfOutputReport(Context& c, unsigned index);
int mptsOutputReport(Context& c, unsigned index);
int sptsOutputReport(Context& c, unsigned index);

int run(int argc, char** argv);

}  // namespace slotstatus
}  // namespace vornal
