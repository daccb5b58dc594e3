// Received-table dumps of an input: one binary file per complete table, holding its sections as received.
#include "dvb_si_input.h"

#include <platform/paths.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>


namespace vornal {
namespace sitask {

namespace {

// The dump area; every folder from it down is made and opened without following a link.
const char* const DUMP_AREA = "/tmp/vornal/inTables";
constexpr mode_t DUMP_DIRECTORY_MODE = 0774;

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Unlinks the regular files directly in the folder whose names end in ".bin" (no shell, no link followed).
void removeOldDump(int directory) {
    const int fd = ::dup(directory);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!endsWith(name, ".bin")) continue;
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        unlinkat(fd, name.c_str(), 0);
    }
    closedir(dir);
}

// The folder `name` in `parent`, made when missing, opened only if it is a folder itself (a link is refused).
int openFolderAt(int parent, const char* name) {
    if (::mkdirat(parent, name, DUMP_DIRECTORY_MODE) != 0 && errno != EEXIST) return -1;
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The dump area itself: its parents as the platform has them (made when missing), the area opened without
// following a link.
int openDumpArea() {
    const std::string area = vornal::rootedPath(DUMP_AREA);
    const size_t slash = area.rfind('/');
    const std::string parent = area.substr(0, slash);
    for (size_t at = 1; at != std::string::npos && at <= parent.size();) {
        at = parent.find('/', at + 1);
        const std::string partial = parent.substr(0, at);
        if (::mkdir(partial.c_str(), DUMP_DIRECTORY_MODE) != 0 && errno != EEXIST) return -1;
    }
    const int up = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return -1;
    const int fd = openFolderAt(up, area.c_str() + slash + 1);
    ::close(up);
    return fd;
}

}  // namespace

bool dvb_si_input::unsafe_dump_name(const std::string& name) {
    return name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\0') != std::string::npos;
}

int dvb_si_input::open_dump_directory(const std::string& dumpName, const std::string& muxName) {
    if (unsafe_dump_name(dumpName) || unsafe_dump_name(muxName)) return -1;
    const inType type = input_type();
    const std::string inputFolder = std::string(type == INPUT_RF ? "rf" : type == INPUT_IP ? "ip" : "unk") + type_name();
    if (unsafe_dump_name(inputFolder)) return -1;
    std::vector<std::string> folders = {inputFolder};
    if (!dumpName.empty()) folders.push_back(dumpName);
    if (!muxName.empty()) folders.push_back(muxName);
    int fd = openDumpArea();
    for (const std::string& folder : folders) {
        if (fd < 0) return -1;
        const int next = openFolderAt(fd, folder.c_str());
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return -1;
    ::fchmod(fd, DUMP_DIRECTORY_MODE);
    removeOldDump(fd);
    return fd;
}

std::string dvb_si_input::dump_file_name(const stored_si_table_structure& table) {
    const uint8_t id = table.table_id;
    const std::string ext = std::to_string(table.table_id_extension);
    const std::string onid = std::to_string(table.aux_low);
    const std::string tsid = std::to_string(table.aux_high);
    std::string prefix;
    unsigned version = table.version;
    if (id == 0x00) {
        prefix = "PAT_" + ext;
    } else if (id == 0x01) {
        prefix = "CAT";
    } else if (id == 0x02) {
        prefix = "PMT_" + ext;
    } else if (id == 0x40) {
        prefix = "NITact_" + ext;
    } else if (id == 0x41) {
        prefix = "NITo_" + ext;
    } else if (id == 0x42) {
        prefix = "SDTact_" + ext;
    } else if (id == 0x46) {
        prefix = "SDTo_" + ext;
    } else if (id == 0x4A) {
        prefix = "BAT_" + ext;
    } else if (id == 0x4E) {
        prefix = "EITpf_" + ext;
    } else if (id == 0x4F) {
        prefix = "EITpfo_" + onid + "-" + tsid + "-" + ext;
    } else if (id >= 0x50 && id <= 0x5F) {
        prefix = "EITsc_" + std::to_string(id) + "-" + ext;
    } else if (id >= 0x60 && id <= 0x6F) {
        prefix = "EITsco_" + std::to_string(id) + "-" + onid + "-" + tsid + "-" + ext;
    } else if (id == 0x73) {
        prefix = "TOT";
        version = 0;  // a short-form section has no version
    } else {
        return "";
    }
    return prefix + "_v" + std::to_string(version) + ".bin";
}

int32_t dvb_si_input::write_dump_file(int directory, const std::string& fileName,
                                      const std::vector<std::string>& sections) {
    if (sections.empty() || fileName.empty()) return 0;
    // Made anew after the sweep: whatever still holds the name (a link, another file) is left alone, never written
    // through.
    const int fd = ::openat(directory, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    std::string bytes;
    for (const auto& section : sections) bytes += section;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool complete = done == bytes.size();
    ::close(fd);
    return complete ? static_cast<int32_t>(bytes.size()) : 0;
}

int32_t dvb_si_input::dump_tables(const std::string& dumpName, const std::string& muxName) {
    const int directory = open_dump_directory(dumpName, muxName);
    if (directory < 0) return 0;
    int32_t total = 0;
    auto dump = [&](const stored_si_table_structure& table) {
        if (table.state != TABLE_COMPLETE) return;
        total += write_dump_file(directory, dump_file_name(table), sections_as_vector(table));
    };
    auto dumpFirst = [&](const stored_si_table_structure_head& store) {
        if (!store.tables.empty()) dump(store.tables.front());
    };
    auto dumpAll = [&](const stored_si_table_structure_head& store) {
        for (const auto& table : store.tables) dump(table);
    };
    dumpFirst(patStore_);
    dumpAll(pmtStore_);
    dumpFirst(catStore_);
    dumpAll(sdtStore_);
    dumpAll(nitStore_);
    dumpAll(batStore_);
    dumpFirst(totStore_);
    dumpAll(eitStore_);
    ::close(directory);
    return total;
}

}  // namespace sitask
}  // namespace vornal
