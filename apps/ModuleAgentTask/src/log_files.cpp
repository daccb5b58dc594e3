// The log archive.
#include "log_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>

#include "commands.h"
#include "module_types.h"

namespace vornal {
namespace module_agent_task {

namespace {

const char* const TAG = "log_files";

// nftw gives its callback no context of its own.
struct TarWalk {
    // writer receives the entries, and prefix is the number of leading characters cut from each
    // walked path.
    archive* writer = nullptr;
    size_t prefix = 0;
};
// Set only while nftw runs. It is thread_local, so walks on different threads each see their own
// state.
thread_local TarWalk* g_walk = nullptr;

// With FTW_PHYS, links arrive as FTW_SL and are skipped here, and O_NOFOLLOW refuses a file that
// is swapped for a link during the walk. Returning 0 keeps nftw walking.
int addFile(const char* path, const struct stat* /*st*/, int type, FTW* /*ftw*/) {
    if (type != FTW_F || g_walk == nullptr) return 0;
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return 0;
    }
    if (fd < 0 && ::lstat(path, &st) != 0) return 0;
    // The prefix is cut so that, for the folder /tmp/backup-tmp-ab12cd/logs, the path
    // /tmp/backup-tmp-ab12cd/logs/UpgradeTask/x.log is stored as logs/UpgradeTask/x.log.
    const std::string name = std::string(path).substr(std::min(g_walk->prefix, std::strlen(path)));
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(g_walk->writer, entry);
    if (fd >= 0) {
        char buf[1024];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            archive_write_data(g_walk->writer, buf, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    archive_entry_free(entry);
    return 0;
}

// Reserves the size reported by fstat and reads until end of file. A read error returns false and
// leaves bytes untouched.
bool readWhole(int fd, std::string& bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0) {
            bytes = std::move(out);
            return true;
        } else {
            return false;
        }
    }
}

}  // namespace

// If the archive file cannot be opened, nothing is written and only the writer is freed.
void createTarGz(const std::string& archivePath, const std::string& folder) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, archivePath.c_str()) == ARCHIVE_OK) {
        const size_t slash = folder.find_last_of('/');
        TarWalk walk;
        walk.writer = writer;
        // The prefix ends just past the last slash of folder, so entry names begin with the
        // folder's own name.
        walk.prefix = slash == std::string::npos ? 0 : slash + 1;
        g_walk = &walk;
        // FTW_PHYS: a link is reported as a link, never followed.
        ::nftw(folder.c_str(), addFile, 10, FTW_PHYS);
        g_walk = nullptr;
        archive_write_close(writer);
    }
    archive_write_free(writer);
}

// Copies the logs into a new private folder, packs them and returns an open descriptor to the
// archive. Every failure removes the folder and throws ErrorGettingLogFiles.
int openLogArchive(uint64_t* size) {
    log_function(7, TAG, "getLogFilesContent()");
    const std::string folder = makePrivateFolder("backup-tmp");
    if (folder.empty()) {
        log_function(3, TAG, "Could not create temporary folder");
        throw thrift::module::ErrorGettingLogFiles();
    }
    const std::string logs = folder + "/logs";
    if (createDirectory(logs, 0755) != 0) {
        log_function(3, TAG, "Could not create temporary logs folder");
        removeDirectory(folder);
        throw thrift::module::ErrorGettingLogFiles();
    }
    log_function(7, TAG, "Copying logs to temporary folder");
    // cp -a copies the two storage folders and every journal file that glob finds into logs/. The
    // trailing slash makes logs the destination folder. cp's status is ignored, so a missing
    // source does not stop the archive.
    Words copy{"cp", "-a", rootedPath("/mnt/storage/UpgradeTask"), rootedPath("/mnt/storage/ModuleAgentTask")};
    glob_t journals{};
    const std::string pattern = rootedPath("/run/log/journal") + "/*/system.journal";
    if (::glob(pattern.c_str(), 0, nullptr, &journals) == 0) {
        for (size_t i = 0; i < journals.gl_pathc; i++) copy.push_back(journals.gl_pathv[i]);
    }
    ::globfree(&journals);
    copy.push_back(logs + "/");
    // Sources missing on this module are simply absent from the archive.
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    runAndList({copy}, devnull);
    if (devnull >= 0) ::close(devnull);
    log_function(7, TAG, "Compressing logs");
    const std::string archivePath = folder + "/module-logs.tar.gz";
    createTarGz(archivePath, logs);
    log_function(7, TAG, "Returning logs");
    // Open, the archive outlives its folder until its reader closes it.
    const int fd = ::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        log_function(3, TAG, "Could not read logs tar file");
        removeDirectory(folder);
        throw thrift::module::ErrorGettingLogFiles();
    }
    removeDirectory(folder);
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

std::string getLogFilesContent() {
    uint64_t size = 0;
    // The descriptor from openLogArchive is read whole and then closed by readLogArchive.
    return readLogArchive(openLogArchive(&size));
}

// The descriptor is closed in every case before the result is checked, so a caller never closes it
// again.
std::string readLogArchive(int fd) {
    std::string bytes;
    const bool read = readWhole(fd, bytes);
    ::close(fd);
    if (!read) {
        log_function(3, TAG, "Could not read logs tar file");
        throw thrift::module::ErrorGettingLogFiles();
    }
    return bytes;
}

}  // namespace module_agent_task
}  // namespace vornal
