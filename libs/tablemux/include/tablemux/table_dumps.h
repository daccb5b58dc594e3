#pragma once
// Dumps of the main tables an output plays (PAT, CAT, NIT actual, SDT
// actual, every PMT): each new version's sections go to
// <dir>/table_<name>_<version>.bin, and <dir>/current_<name>.bin is a
// symbolic link, by bare file name, to the version on air.  Files no link
// names are removed once more than 720 hours old, by a cleanup that runs at
// most once every 7 days.  File system errors are silent: what fails is
// skipped.
#include <cstdint>
#include <functional>
#include <string>

#include <cstdint>

#include "platform/libdvbpsi.h"

namespace vornal {

// The two clocks the dump rules read; tests put their own in.
struct DumpClock {
    std::function<int64_t()> steadyNs;     // steady clock, nanoseconds
    std::function<int64_t()> unixSeconds;  // system clock, seconds since the Unix epoch
    static DumpClock system();
};

// The dump members of the table multiplexer of one output; it takes them as
// its own.  An empty directory means nothing is dumped or removed.  The
// directory is placed under the platform root (rootedPath).
class OutputTableDumps {
public:
    OutputTableDumps(std::string name, std::string dumpDirectory, DumpClock clock = DumpClock::system());

    // Writes the sections of the list (name and version from its first
    // section) and points the current link at the file.  Tables without a
    // name are not dumped.
    void dumpTable(const dvbpsi_psi_section_t* sections);
    // Removes the current link of the table; the table files stay.
    void clearCurrentdumpedTable(uint8_t tableId, uint16_t extension);
    // Removes every *.bin entry of the directory (not names starting with a
    // dot).
    void clearDumpedTables();
    // The weekly cleanup of old table files.
    void clearOldDumpedTables();

    // "PAT", "CAT", "PMT_<program number>", "NITact", "SDTact", or "" for
    // tables that are not dumped.
    static std::string getTablename(uint8_t tableId, uint16_t extension);

    // Steady-clock time of the last cleanup; the construction time at first.
    int64_t lastCleanup() const { return lastDumpCleanup; }
    // Takes the steady-clock time now as the last cleanup (the multiplexer
    // calls it at the end of its construction).
    void resetCleanupTime() { lastDumpCleanup = clock.steadyNs(); }

protected:
    std::string name;           // starts log lines
    std::string dumpDirectory;  // rooted; empty: no dumps
    int64_t lastDumpCleanup;    // steady-clock ns
    DumpClock clock;

private:
    std::string path(const std::string& file) const { return dumpDirectory + "/" + file; }
};

}  // namespace vornal
