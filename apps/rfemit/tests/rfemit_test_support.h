#pragma once
// Test support of the RF output daemon: rfsim under the scratch root, the
// alarm definitions of the tests, the record rfsim keeps and a look at the
// blocks' alarms.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <testsupport/testsupport.h>

namespace rftest {

// Alarm definitions with the daemon's codes behind other ones, so their bits
// are not the first of their block kind; ids unique in the file.
extern const char* const ALARM_DEFINITIONS;

// The path of the program an environment variable of the test names.
std::string program(const char* variable);

// rfsim serving the devices of the current platform root while it lives.
class Rfsim {
public:
    Rfsim();
    ~Rfsim();
    Rfsim(const Rfsim&) = delete;
    Rfsim& operator=(const Rfsim&) = delete;
    bool ready() const { return ready_; }
    // One control command's answer ("" when rfsim does not answer).
    static std::string ctl(const std::string& command);
    // The record's lines of the kinds given (all when empty).
    static std::vector<std::string> record(const std::string& kinds = "");

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The lines among lines that begin with prefix.
std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix);

// Whether the alarm with this id is active in the module block or in an RF
// output block (attached for the look).
bool moduleAlarm(uint32_t id);
bool outputAlarm(unsigned output, uint32_t id);

}  // namespace rftest
