#pragma once
// Time functions of the platform's time library: whether the system clock
// has been set, the current UTC as a DVB UTC_time, and a DVB UTC_time as a
// Unix time.
//
// A DVB UTC_time (ETSI EN 300 468 annex C) sits in the low 40 bits of a
// 64-bit value: the 16-bit Modified Julian Date, then hours, minutes and
// seconds as six BCD digits.
//
// The functions read the system clock (getSystemTime below).  A test can put
// another clock in its place (vornal::platformtime::setClock), for instance
// one that reads 1970 so that the clock counts as not set.
//
// The system clock itself: read and set with getSystemTime and setSystemTime.
// With HEADEND_ROOT set it is a simulated clock, the host clock plus an offset
// kept in the file SIM_CLOCK_OFFSET_FILE under the root (signed microseconds,
// 0 while the file is missing): setting it moves only that offset, so every
// program under the same root sees the new time and the host clock never
// moves.
#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// 0 when the system clock has been set (it reads 2010-01-01 or later), 1
// while it has not.
int IsSystemTimeSet();
// The current UTC as a DVB UTC_time; 0 when the clock reads a time a 16-bit
// MJD cannot hold.
uint64_t GetUTCTime();
// The Unix time of a DVB UTC_time (upper 24 bits ignored; BCD nibbles above
// 9 are taken as they are).
time_t convertDVBTimeToTimestamp(uint64_t dvbTime);

namespace vornal::platformtime {

// First Unix time at which the clock counts as set: 2010-01-01 00:00:00 UTC.
constexpr int64_t FIRST_SET_TIME = 1262304000;

// The clock these functions read, in Unix seconds.
int64_t unixNow();
// Replaces the system clock with `clock` (seconds since the Unix epoch) for
// the functions above; an empty function puts the system clock back.
void setClock(std::function<int64_t()> clock);

// The simulated clock's offset file, relative to HEADEND_ROOT.
inline const std::string SIM_CLOCK_OFFSET_FILE{"/.simclock_offset_us"};

// The system clock (gettimeofday, or the simulated clock under HEADEND_ROOT).
// 0, or -1 with errno when it could not be read.
int getSystemTime(struct timeval& now);
// Sets the system clock (settimeofday, which needs the right to; under
// HEADEND_ROOT the simulated clock's offset).  0, or -1 with errno (EINVAL
// for microseconds outside 0..999999).
int setSystemTime(const struct timeval& time);

}  // namespace vornal::platformtime
