// Stand-in for the platform's time functions: the host clock (or the clock a
// test puts in) read as "set or not", as DVB UTC_time, and DVB UTC_time back
// to Unix time.
#include "platform/timefuncs.h"

#include <mutex>

namespace {

std::mutex lock;
std::function<int64_t()> testClock;

constexpr int64_t MJD_OF_UNIX_EPOCH = 40587;

unsigned bcd(unsigned byte) { return (byte >> 4) * 10 + (byte & 0x0F); }
unsigned toBcd(unsigned value) { return ((value / 10) << 4) | (value % 10); }

}  // namespace

namespace vornal::platformtime {

int64_t unixNow() {
    {
        std::lock_guard<std::mutex> g(lock);
        if (testClock) return testClock();
    }
    return static_cast<int64_t>(::time(nullptr));
}

void setClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> g(lock);
    testClock = std::move(clock);
}

}  // namespace vornal::platformtime

int IsSystemTimeSet() { return vornal::platformtime::unixNow() >= vornal::platformtime::FIRST_SET_TIME ? 0 : 1; }

uint64_t GetUTCTime() {
    int64_t now = vornal::platformtime::unixNow();
    if (now < 0) return 0;
    int64_t mjd = now / 86400 + MJD_OF_UNIX_EPOCH;
    if (mjd > 0xFFFF) return 0;
    unsigned secs = static_cast<unsigned>(now % 86400);
    uint64_t hms = (toBcd(secs / 3600) << 16) | (toBcd(secs / 60 % 60) << 8) | toBcd(secs % 60);
    return (static_cast<uint64_t>(mjd) << 24) | hms;
}

time_t convertDVBTimeToTimestamp(uint64_t dvbTime) {
    int64_t mjd = static_cast<int64_t>((dvbTime >> 24) & 0xFFFF);
    int64_t secs = bcd((dvbTime >> 16) & 0xFF) * 3600 + bcd((dvbTime >> 8) & 0xFF) * 60 + bcd(dvbTime & 0xFF);
    return static_cast<time_t>((mjd - MJD_OF_UNIX_EPOCH) * 86400 + secs);
}
