// Shared pieces of the slot tests.
#include "slot_test_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <sstream>
#include <thread>

#include <platform/log.h>
#include <platform/ticks.h>
#include <testsupport/testsupport.h>

#include "slots/cam_slot.h"

using namespace vornal::thrift::ci_module;

namespace citest {

namespace {

// Virtual steady time in nanoseconds, starting at 10^12 ns, that is 1000 s.
std::atomic<int64_t> g_nowNs{1000000000000};
std::mutex g_gateMutex;
std::condition_variable g_gateOpened;
// While closed, every virtualSleep blocks, so tests can freeze threads that sleep.
bool g_gateOpen = true;

int64_t virtualSteady() { return g_nowNs.load(); }

// Waits for the gate, then adds the requested time to the clock, so a 20 ms sleep adds 20,000,000
// ns at once.
void virtualSleep(uint32_t ms) {
    {
        std::unique_lock<std::mutex> lock(g_gateMutex);
        g_gateOpened.wait(lock, [] { return g_gateOpen; });
        g_nowNs += static_cast<int64_t>(ms) * 1000000;
    }
    // Lets the other threads run; the clock does not see it.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

std::mutex g_sentMutex;
std::vector<SentCapmt> g_sent;

// Replaces the CA PMT send: keeps the session number, the bytes and the virtual time in ms, and
// reports success.
int record(uint16_t ssnb, uint32_t length, const uint8_t* bytes) {
    std::lock_guard<std::mutex> lock(g_sentMutex);
    g_sent.push_back({ssnb, std::string(reinterpret_cast<const char*>(bytes), length), VirtualClock::nowMs()});
    return 0;
}

}  // namespace

VirtualClock::VirtualClock() {
    vornal::set_steady_source(&virtualSteady);
    vornal::set_sleep_source(&virtualSleep);
}

VirtualClock::~VirtualClock() {
    // Opens the gate first so no thread stays blocked in virtualSleep after the real sources
    // return.
    setGate(true);
    vornal::set_steady_source(nullptr);
    vornal::set_sleep_source(nullptr);
}

int64_t VirtualClock::nowMs() { return g_nowNs.load() / 1000000; }

void VirtualClock::advanceMs(int64_t ms) { g_nowNs += ms * 1000000; }

void VirtualClock::setGate(bool open) {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = open;
    g_gateOpened.notify_all();
}

CapmtRecorder::CapmtRecorder() {
    // Cleared before the hook is installed, so sends from earlier tests are not seen.
    clear();
    set_capmt_send(&record);
}

CapmtRecorder::~CapmtRecorder() { set_capmt_send(nullptr); }

std::vector<SentCapmt> CapmtRecorder::sent() {
    std::lock_guard<std::mutex> lock(g_sentMutex);
    return g_sent;
}

void CapmtRecorder::clear() {
    std::lock_guard<std::mutex> lock(g_sentMutex);
    g_sent.clear();
}

LogCapture::LogCapture() {
    // The hook runs on whatever thread logs, so the lines are guarded by mutex_.
    vornal::setLogCapture([this](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() { vornal::setLogCapture({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// Searches a copy taken under the lock, so logging threads are not held up.
bool LogCapture::contains(const std::string& text) const {
    for (const auto& l : lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Writes the fields under the slot's own mutex and clears pendingReset, so take_reset_request
// starts at 0.
void setSlot(unsigned slot, CAMState state, uint8_t connection, int32_t appInfo, int32_t caSupport) {
    cam_slot& s = cam_slots[slot];
    std::lock_guard<std::mutex> lock(s.mutex);
    s.status.camStatus.state = state;
    s.connectionId = connection;
    s.appInfoSession = appInfo;
    s.caSupportSession = caSupport;
    s.pendingReset = 0;
}

CAMState stateOf(unsigned slot) {
    CiCamTaskStatus status;
    get_cam_task_status(slot, status);
    return status.camStatus.state;
}

// Runs the normal bring-up: Inserted, a connection, application information on session 1, then CA
// support after startDelayMs of virtual time.
void makeReady(unsigned slot, uint8_t tcid, int32_t ssnb, int64_t startDelayMs) {
    set_cam_to_inserted(slot);
    signal_open_connection(slot, tcid);
    signal_open_application_info(tcid, 1);
    VirtualClock::advanceMs(startDelayMs);
    signal_ca_support_ready(tcid, ssnb, {0x0100, 0x0500});
}

// Runs the Python control client against the port with the calls as quoted arguments; a non-zero
// exit gives the single line "call failed".
std::vector<std::string> controlCalls(int port, const std::vector<std::string>& calls) {
    std::string command = vornal::test::python() + " " +
                          vornal::test::shellQuote(vornal::test::sourceDir() + "/apps/CiCamTask/tests/ci_control.py") +
                          " " + std::to_string(port);
    for (const auto& c : calls) command += " " + vornal::test::shellQuote(c);
    std::string out;
    if (vornal::test::runCommand(command, &out) != 0) return {"call failed"};
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// High nibble first, then low: the byte 0x9F gives "9f".
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace citest
