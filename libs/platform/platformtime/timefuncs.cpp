// Stand-in for the platform's time functions: the host clock (or the clock a
// test puts in) read as "set or not", as DVB UTC_time, and DVB UTC_time back
// to Unix time.
#include "platform/timefuncs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/paths.h"

namespace {

// Guards testClock, which setClock writes and unixNow reads from any thread.
std::mutex lock;
// Empty until a test puts a clock in; while it is set, unixNow answers from it alone.
std::function<int64_t()> testClock;

// MJD of 1970-01-01, so Unix day d is MJD d + 40587.
constexpr int64_t MJD_OF_UNIX_EPOCH = 40587;

// Two BCD digits to their value: 0x45 gives 45. Nibbles above 9 are not checked, so 0x4A gives 50.
unsigned bcd(unsigned byte) { return (byte >> 4) * 10 + (byte & 0x0F); }
// A value from 0 to 99 as two BCD digits: 59 gives 0x59.
unsigned toBcd(unsigned value) { return ((value / 10) << 4) | (value % 10); }

constexpr int64_t US_PER_S = 1000000;

int64_t microseconds(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * US_PER_S + tv.tv_usec; }

// Keeps the microsecond part in 0..999999. -500000 divides to 0 s with -500000 left, which becomes
// -1 s and 500000 us, so times before 1970 round their seconds down.
timeval fromMicroseconds(int64_t us) {
    int64_t s = us / US_PER_S;
    int64_t rest = us % US_PER_S;
    if (rest < 0) {
        rest += US_PER_S;
        --s;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(s);
    tv.tv_usec = static_cast<suseconds_t>(rest);
    return tv;
}

// The simulated clock's offset under root; 0 when the file is missing or
// holds no number.
int64_t simulatedOffset(const std::string& root) {
    std::ifstream in(root + vornal::platformtime::SIM_CLOCK_OFFSET_FILE);
    long long offset = 0;
    // A missing or unreadable file reads as no offset, so the simulated clock starts at the host's
    // time.
    if (!(in >> offset)) return 0;
    return offset;
}

// Writes the offset whole (through a temporary file), so that a reader sees
// the old offset or the new one.
bool writeSimulatedOffset(const std::string& root, int64_t offset) {
    const std::string file = root + vornal::platformtime::SIM_CLOCK_OFFSET_FILE;
    // The temporary file sits next to the offset file so the rename below stays within one file
    // system.
    const std::string temporary = file + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << static_cast<long long>(offset) << "\n";
        // A failed write or flush leaves the old offset in place.
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

}  // namespace

namespace vornal::platformtime {

int64_t unixNow() {
    {
        std::lock_guard<std::mutex> g(lock);
        // The test clock is called while the lock is held, so it must not call setClock.
        if (testClock) return testClock();
    }
    timeval now{};
    // When the system clock cannot be read, time() is used instead.
    if (getSystemTime(now) != 0) return static_cast<int64_t>(::time(nullptr));
    return static_cast<int64_t>(now.tv_sec);
}

int getSystemTime(struct timeval& now) {
    timeval host{};
    if (::gettimeofday(&host, nullptr) != 0) return -1;
    const std::string root = headendRoot();
    // With a host time of 100.9 s and an offset of +250000 us, the result is 101.15 s.
    now = root.empty() ? host : fromMicroseconds(microseconds(host) + simulatedOffset(root));
    return 0;
}

int setSystemTime(const struct timeval& time) {
    // Checked first, so a bad value neither reaches settimeofday nor changes the offset.
    if (time.tv_usec < 0 || time.tv_usec >= US_PER_S) {
        errno = EINVAL;
        return -1;
    }
    const std::string root = headendRoot();
    if (root.empty()) return ::settimeofday(&time, nullptr);
    timeval host{};
    if (::gettimeofday(&host, nullptr) != 0) return -1;
    // The stored offset is the wanted time minus the host's now: setting the clock 3600.25 s ahead
    // stores 3600250000.
    if (!writeSimulatedOffset(root, microseconds(time) - microseconds(host))) {
        // The stream or the rename can fail without setting errno; EIO then gives the caller a
        // reason.
        if (errno == 0) errno = EIO;
        return -1;
    }
    return 0;
}

void setClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> g(lock);
    testClock = std::move(clock);
}

}  // namespace vornal::platformtime

// Any reading of FIRST_SET_TIME or later counts as set and gives 0; a 1970 clock gives 1.
int IsSystemTimeSet() { return vornal::platformtime::unixNow() >= vornal::platformtime::FIRST_SET_TIME ? 0 : 1; }

uint64_t GetUTCTime() {
    int64_t now = vornal::platformtime::unixNow();
    // Times before 1970 give 0.
    if (now < 0) return 0;
    int64_t mjd = now / 86400 + MJD_OF_UNIX_EPOCH;
    // MJD 65535 is the last day that 16 bits hold, so later times give 0.
    if (mjd > 0xFFFF) return 0;
    unsigned secs = static_cast<unsigned>(now % 86400);
    // For 1700000000 the day is 19675, which is MJD 60262. The 80000 seconds left are 22 h, 13 min
    // and 20 s, which gives 0x221320.
    uint64_t hms = (toBcd(secs / 3600) << 16) | (toBcd(secs / 60 % 60) << 8) | toBcd(secs % 60);
    return (static_cast<uint64_t>(mjd) << 24) | hms;
}

time_t convertDVBTimeToTimestamp(uint64_t dvbTime) {
    // Bits above the low 40 are masked off. 0xC079124500 gives MJD 0xC079 (49273) and 12:45:00,
    // which is 8686 days after the epoch plus 45900 s, or 750516300.
    int64_t mjd = static_cast<int64_t>((dvbTime >> 24) & 0xFFFF);
    int64_t secs = bcd((dvbTime >> 16) & 0xFF) * 3600 + bcd((dvbTime >> 8) & 0xFF) * 60 + bcd(dvbTime & 0xFF);
    return static_cast<time_t>((mjd - MJD_OF_UNIX_EPOCH) * 86400 + secs);
}
