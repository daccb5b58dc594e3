#pragma once
// Module utilities of the platform: whether a program runs for the first time
// since the unit booted, the MAC addresses of the unit's network interfaces
// and setting the system clock.
#include <cstdint>
#include <ctime>
#include <string>

// True when the program called name runs for the first time since the unit
// booted.  The first call of a boot leaves a marker "/run/<name>.started"
// (under the platform root), which a boot clears with the rest of /run; every
// later call, from this or another process, answers false.  A name holding a
// '/' or empty is never first.
bool first_running_after_boot(const char* name);

// The six bytes of the MAC address of interface eth<index>, read from
// "/sys/class/net/eth<index>/address" (under the platform root).  0 when
// the address was read, -1 when the interface or its address is missing or
// not of the form xx:xx:xx:xx:xx:xx (bytes left untouched then).
int get_mac(int index, uint8_t bytes[6]);

// Sets the system clock to t seconds since 1970-01-01 UTC (the simulated
// clock under the platform root; see platformtime).  True when the clock was
// set; false for a time before 1970, one the kernel cannot hold (beyond
// 2262), or when setting it failed.
bool timeSet(time_t t);

namespace vornal {
// The marker of first_running_after_boot for name, unrooted.
std::string firstRunMarker(const std::string& name);
}  // namespace vornal
