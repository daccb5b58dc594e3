/*
 * Shared helpers for the RF output daemon's tests: alarm definitions, an rfsim child process that
 * lives as long as an Rfsim object, access to rfsim's control channel and its record of device
 * accesses, and reads of alarm bits in shared-memory blocks. Rfsim forks and execs the program
 * named by RFSIM, then pings it until waitFor settles. ctl and record are static and talk to
 * whichever rfsim is listening. moduleAlarm and outputAlarm each attach a fresh view of a block
 * and load the definitions before mapping an alarm id to its bit.
 */
#include "rfemit_test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <moduleipc/shm_module.h>
#include <moduleipc/shm_output.h>
#include <platform/alarms.h>

#include "control.h"

namespace rftest {

// The tests look up 300–309 in the module block and 310 in an RF output block; the ids are listed
// out of numeric order.
const char* const ALARM_DEFINITIONS = R"({"alarms": [
  {"id": 1, "name": "CPU_TEMPERATURE", "description": "CPU temperature too high", "tags": ["module", "hw"]},
  {"id": 3, "name": "FAN", "description": "Fan failure", "tags": ["module", "fan"]},
  {"id": 300, "name": "RF_DRIVER", "description": "RF driver unavailable", "tags": ["module", "hw"]},
  {"id": 301, "name": "DAC_DRIVER", "description": "DAC driver unavailable", "tags": ["module", "hw"]},
  {"id": 302, "name": "FPGA_DRIVER", "description": "FPGA driver unavailable", "tags": ["module", "hw"]},
  {"id": 303, "name": "RF_ATTENUATOR", "description": "Attenuator or PLL unreadable", "tags": ["module", "hw"]},
  {"id": 304, "name": "DAC_STATUS_READ", "description": "DAC status unreadable", "tags": ["module", "hw"]},
  {"id": 305, "name": "FPGA_ACCESS", "description": "FPGA register access failed", "tags": ["module", "hw"]},
  {"id": 306, "name": "RF_PLL", "description": "RF PLL unlocked", "tags": ["module", "hw"]},
  {"id": 307, "name": "DAC_ERROR", "description": "DAC error", "tags": ["module", "hw"]},
  {"id": 308, "name": "DAC_NO_LOCK", "description": "DAC out of lock", "tags": ["module", "hw"]},
  {"id": 309, "name": "DAC_NO_DATA", "description": "DAC without data", "tags": ["module", "hw"]},
  {"id": 100, "name": "RFIN_NO_LOCK", "description": "RF input not locked", "tags": ["rfin"]},
  {"id": 450, "name": "RFMOD_UNLOCKED", "description": "Modulator unlocked", "tags": ["rfmod", "hw"]},
  {"id": 310, "name": "RFMOD_START", "description": "Modulator did not start", "tags": ["rfmod"]},
  {"id": 311, "name": "RFMOD_OVERFLOW", "description": "Output bitrate overflow", "tags": ["rfmod"]},
  {"id": 500, "name": "MPTS_OVERFLOW", "description": "MPTS output overflow", "tags": ["mptsout"]}
]})";

std::string program(const char* variable) {
    const char* p = std::getenv(variable);
    // An unset variable gives an empty path, so the child's execl fails and it exits with 127.
    return p ? p : "";
}

Rfsim::Rfsim() {
    pid_ = fork();
    // A child whose exec fails leaves through _exit(127) and never runs the test's own code. A
    // failed fork leaves pid_ at -1, so the destructor skips the kill.
    if (pid_ == 0) {
        const std::string path = program("RFSIM");
        execl(path.c_str(), "rfsim", static_cast<char*>(nullptr));
        _exit(127);
    }
    // ready_ holds waitFor's verdict on the ping loop, so tests check ready() before relying on
    // rfsim.
    ready_ = vornal::test::waitFor([] {
        std::string answer;
        return rfsim::sendControl("ping", answer, 1000);
    });
}

Rfsim::~Rfsim() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Rfsim::ctl(const std::string& command) {
    std::string answer;
    rfsim::sendControl(command, answer);
    return answer;
}

std::vector<std::string> Rfsim::record(const std::string& kinds) {
    std::istringstream in(ctl("dump " + kinds));
    std::vector<std::string> lines;
    std::string line;
    // The first line of the dump answer is the status, and it is dropped. With no answer from
    // rfsim the vector comes back empty.
    std::getline(in, line);  // "ok"
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

namespace {

template <class Block>
bool active(Block& block, uint32_t id) {
    vornalAlarm::zvkAlarm definitions;
    if (definitions.loadAlarmsFromJSON("") != 0 || block.link_to_shared_memory() != 0) return false;
    block.loadAlarms(definitions);
    // An id missing from the definitions maps to a negative index and reads as inactive, as do a
    // failed load or a failed link.
    const int bit = block.alarmList.getAlarmVectorIndex(id);
    return bit >= 0 && block.isAlarmActive(static_cast<unsigned>(bit));
}

}  // namespace

bool moduleAlarm(uint32_t id) {
    shm_module_base module(LINK_TIMEOUT_NONE);
    return active(module, id);
}

bool outputAlarm(unsigned output, uint32_t id) {
    shm_rf_modulator_slotstatus block(output, LINK_TIMEOUT_NONE);
    return active(block, id);
}

}  // namespace rftest
