// Output table dumps: table files per version, the current links and the
// cleanups.
#include "tablemux/table_dumps.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"
#include "tablemux/packetizer.h"

namespace vornal {

namespace {

// clearOldDumpedTables scans at most once per this span of the steady clock, counted from
// lastDumpCleanup. The constructor sets lastDumpCleanup, so the first scan can come only a full
// interval after construction.
constexpr int64_t kCleanupInterval = 604800LL * 1000000000LL;  // 7 days in ns
// A dumped file is removed once its modification hour is more than 720 hours behind the current
// hour, unless a link still points at it.
constexpr int64_t kMaxAgeHours = 720;

// A name the cleanups look at: not starting with a dot and ending in ".bin"
// after a dot that is not its first character.
bool isBinName(const std::string& n) {
    // The last dot must start exactly ".bin" to the end: "a.bin" matches, while "a.bin.tmp",
    // ".bin" and "bin" do not. The empty test comes before n[0] is read.
    const size_t dot = n.rfind('.');
    return !n.empty() && n[0] != '.' && dot != std::string::npos && dot != 0 && n.compare(dot, std::string::npos, ".bin") == 0;
}

}  // namespace

DumpClock DumpClock::system() {
    DumpClock c;
    // The steady clock only paces the cleanups, so changes to the wall clock do not move them. The
    // Unix seconds are compared with file modification times, which are wall-clock values.
    c.steadyNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    c.unixSeconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return c;
}

// An empty directory stays empty, and that turns every dump, link and cleanup method below into a
// no-op. Any other directory is passed through rootedPath.
OutputTableDumps::OutputTableDumps(std::string name_, std::string dumpDirectory_, DumpClock clock_)
    : name(std::move(name_)),
      dumpDirectory(dumpDirectory_.empty() ? std::string() : rootedPath(dumpDirectory_)),
      lastDumpCleanup(0),
      clock(std::move(clock_)) {
    // The time is read from the stored clock, so a clock injected here also fixes when the first
    // cleanup interval starts.
    lastDumpCleanup = clock.steadyNs();
}

// Returning an empty name makes dumpTable and clearCurrentdumpedTable skip the table. Only PMT
// names carry the extension, so each program gets its own files and link, e.g. extension 5 gives
// "PMT_5".
std::string OutputTableDumps::getTablename(uint8_t tableId, uint16_t extension) {
    switch (tableId) {
    case 0x00: return "PAT";
    case 0x01: return "CAT";
    case 0x02: return "PMT_" + std::to_string(extension);
    case 0x40: return "NITact";
    case 0x42: return "SDTact";
    default: return "";
    }
}

void OutputTableDumps::dumpTable(const dvbpsi_psi_section_t* sections) {
    if (dumpDirectory.empty() || sections == nullptr) return;
    const std::string table = getTablename(sections->i_table_id, sections->i_extension);
    if (table.empty()) return;
    // Files are named per version, e.g. PAT version 3 gives "table_PAT_3.bin". Writing the same
    // version again truncates that file through "wb".
    const std::string file = "table_" + table + "_" + std::to_string(sections->i_version) + ".bin";
    FILE* f = fopen(path(file).c_str(), "wb");
    if (f == nullptr) return;
    for (const dvbpsi_psi_section_t* s = sections; s != nullptr; s = s->p_next)
        fwrite(s->p_data, 1, sectionLength(*s), f);
    fclose(f);
    // symlink does not replace an existing link, so the old link is unlinked first. The target is
    // the bare file name, which resolves inside the dump directory.
    const std::string link = path("current_" + table + ".bin");
    unlink(link.c_str());
    (void)!symlink(file.c_str(), link.c_str());
}

// Only the current link goes here; the versioned file stays until clearOldDumpedTables ages it
// out.
void OutputTableDumps::clearCurrentdumpedTable(uint8_t tableId, uint16_t extension) {
    const std::string table = getTablename(tableId, extension);
    if (dumpDirectory.empty() || table.empty()) return;
    unlink(path("current_" + table + ".bin").c_str());
}

void OutputTableDumps::clearDumpedTables() {
    if (dumpDirectory.empty()) return;
    DIR* dir = opendir(dumpDirectory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        if (isBinName(n)) names.push_back(n);
    }
    closedir(dir);
    // Names are gathered first and unlinked only after closedir, so the directory is never changed
    // while it is being read. Both files and links are removed.
    for (const std::string& n : names) unlink(path(n).c_str());
}

void OutputTableDumps::clearOldDumpedTables() {
    if (dumpDirectory.empty()) return;
    const int64_t now = clock.steadyNs();
    if (now - lastDumpCleanup < kCleanupInterval) return;
    lastDumpCleanup = now;
    log_function(7, 0, "[%s]", "clearOldDumpedTables");

    DIR* dir = opendir(dumpDirectory.c_str());
    if (dir == nullptr) return;
    std::set<std::pair<dev_t, ino_t>> linked;
    std::vector<std::pair<std::string, struct stat>> files;
    while (const dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        if (!isBinName(n)) continue;
        // Some filesystems report DT_UNKNOWN, so lstat then classifies the entry without following
        // a link.
        unsigned char type = e->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN) {
            if (lstat(path(n).c_str(), &st) != 0) continue;
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_LNK) continue;
        // stat follows links, so for a link st identifies its target.
        if (stat(path(n).c_str(), &st) != 0) continue;  // a link to nothing is ignored
        // A link contributes only its target's device and inode, which protects that file from
        // ageing out. Links themselves are never removed here.
        if (type == DT_LNK)
            linked.insert({st.st_dev, st.st_ino});
        else
            files.emplace_back(n, st);
    }
    closedir(dir);

    const int64_t hour = clock.unixSeconds() / 3600;
    for (const auto& f : files) {
        // Ages are compared in whole hours: with the current hour at 500000, an mtime hour of
        // 499279 is 721 behind and the file goes, while 499280 is kept.
        if (hour - static_cast<int64_t>(f.second.st_mtime) / 3600 > kMaxAgeHours &&
            linked.count({f.second.st_dev, f.second.st_ino}) == 0)
            unlink(path(f.first).c_str());
    }
}

}  // namespace vornal
