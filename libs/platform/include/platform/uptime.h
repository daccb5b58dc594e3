#pragma once
// Uptime of the running boot and the records of earlier boots.
//
// The module's uptime comes from /proc/uptime, the boot time from the
// "btime" line of /proc/stat (both through vornal::rootedPath()).  Earlier
// boots are kept in the record file UPTIME_RECORDS_FILE, one line per boot:
//
//     <uptime seconds>:<boot time, seconds since the epoch>:<system>
//
// Readers build a singly linked list of records (urec_list): add_urec() puts
// the running boot in, read_records() adds the stored boots other than the
// running one, del_urec() unlinks and frees one record.  The record file
// itself is kept by the platform.
//
// The list is process-wide and has no lock: it is meant for one thread.
#include <cstddef>
#include <ctime>
#include <string>

namespace vornal {

extern const std::string PROC_UPTIME_FILE;     // "/proc/uptime"
extern const std::string PROC_STAT_FILE;       // "/proc/stat"
extern const std::string UPTIME_RECORDS_FILE;  // "/var/spool/uptimed/records"

constexpr std::size_t URECORD_SYSMAX = 256;

// One boot.  The first two fields are the uptime and the boot time.
struct urec {
    time_t utime;                      // seconds the boot lasted (or lasts)
    time_t btime;                      // boot time, seconds since the epoch
    char sys[URECORD_SYSMAX + 1];      // system description
    urec* next;
};

// Head of the list, longest uptime first; null when empty.
extern urec* urec_list;

// Whole seconds since this boot: /proc/uptime, or the boot-time clock when
// that file cannot be read.
time_t read_uptime();
// Boot time of the running boot: "btime" of /proc/stat, or now minus
// read_uptime() when the file has none.
time_t readbootid();
// Description of the running system ("<sysname> <release>").
const char* read_sysinfo();
// A new record in the list (kept ordered by uptime, longest first); returns it.
urec* add_urec(time_t utime, time_t btime, const char* sys);
// Adds every stored record whose boot time is not current.  Unreadable
// files and malformed lines are skipped.
void read_records(time_t current);
// Unlinks rec from the list and frees it (a record not in the list is only
// freed).
void del_urec(urec* rec);

}  // namespace vornal
