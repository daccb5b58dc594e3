#pragma once
// What the slot tests share: the task's clock in simulated time, a recorder
// in place of APP_Send_CAPMT, a captured log, and helpers that put a slot
// into a given state.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ci_common_types.h"

namespace citest {

// The task's steady clock and sleep in simulated time.  While the gate is
// closed a sleep waits; once open, every sleep moves the clock by its length
// at once.
class VirtualClock {
public:
    VirtualClock();
    ~VirtualClock();
    static int64_t nowMs();
    static void advanceMs(int64_t ms);
    static void setGate(bool open);
};

struct SentCapmt {
    uint16_t ssnb;
    std::string bytes;
    int64_t atMs;  // the task's clock when it was handed over
};

// Records every CA PMT handed to libci while it lives.
class CapmtRecorder {
public:
    CapmtRecorder();
    ~CapmtRecorder();
    static std::vector<SentCapmt> sent();
    static void clear();
};

// Every line logged while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Sets slot fields directly (the workers may be stopped).
void setSlot(unsigned slot, vornal::thrift::ci_module::CAMState state, uint8_t connection = 0, int32_t appInfo = 0,
             int32_t caSupport = 0);
vornal::thrift::ci_module::CAMState stateOf(unsigned slot);

// Brings a slot with running workers to CAM_Ready on connection tcid with
// the CA-support session ssnb; startDelayMs passes on the task's clock
// between the application information and the CA support.
void makeReady(unsigned slot, uint8_t tcid, int32_t ssnb, int64_t startDelayMs = 0);

// python3-thrift calls on a control port (see ci_control.py): the printed
// result lines.
std::vector<std::string> controlCalls(int port, const std::vector<std::string>& calls);

std::string hex(const std::string& bytes);

}  // namespace citest
