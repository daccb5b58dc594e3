/*
 * Finds upgrade package files in the USB, web, OTA and last-copy folders, judges each by folder,
 * name and size, and ranks them against the software versions the modules report, marking at most
 * one as preferred. prepare_upgrade_package takes a chosen path through a copy into the last-copy
 * folder, a gpgv signature check, a scan of the tar members and extraction into the storage
 * folder, and removes the copy and the repository on any failure. family_compatible then reads the
 * family file that the unpacked repository brings. Board paths go through rootedPath before any
 * file call or program run.
 */
#include "packages.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include <platform/boardtools.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <platform/version.h>

#include "module_constants.h"
#include "programs.h"

namespace vornal {
namespace updater {

const char* const USB_FOLDER = "/mnt/usb/";
const char* const WEB_FOLDER = "/mnt/storage/firmware_files/web/";
const char* const OTA_FOLDER = "/mnt/storage/firmware_files/ota/";
const char* const LAST_FOLDER = "/mnt/storage/firmware_files/last/";
const char* const STORAGE_FOLDER = "/mnt/storage/";
const char* const REPOSITORY_FOLDER = "/mnt/storage/ipk_repo/";
const char* const SYSTEM_FAMILY_FILE = "/etc/vornal/version/image_family";
const char* const PACKAGE_FAMILY_FILE = "/mnt/storage/ipk_repo/version/family";
const char* const TRUSTED_KEYS = "/etc/vornal/keys/trustedkeys.gpg";
const char* const COPY_PACKAGE_SCRIPT = "/usr/bin/cp_UpgradePackage.sh";

namespace {

const char* const TAG = "UpgradeTask";

// One searched folder: its path prefix, the source number given to packages found under it, and
// the log text for a match.
struct Folder {
    const char* path;
    int source;
    const char* found;
};
// In the order the folders are searched.
const Folder FOLDERS[] = {
    {USB_FOLDER, 1, "check_update_package: upgrade candidate found in USB device"},
    {WEB_FOLDER, 2, "check_update_package: upgrade candidate from WEB"},
    {OTA_FOLDER, 4, "check_update_package: upgrade candidate from OTA"},
    {LAST_FOLDER, 3, "check_update_package: upgrade candidate from MODULE"},
};

// compare clips at the end of text, so a text shorter than the prefix simply fails to match.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// All of text when it has no newline; the result is at most max characters.
std::string firstLine(const std::string& text, size_t max) {
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > max) line.resize(max);
    return line;
}

// rm -rf of board paths.
int removeTree(const std::vector<std::string>& paths, std::string* output) {
    // The arguments go straight to rm with no shell, so paths are never word-split or globbed.
    std::vector<std::string> argv = {"rm", "-rf"};
    for (const auto& p : paths) argv.push_back(rootedPath(p));
    return runProgram(argv, output);
}

// After a failed preparation neither the copy nor a repository (whole or
// half unpacked) is left.
void cleanUp() {
    // The output is discarded and rm's exit status is not checked.
    removeTree({LAST_FOLDER, REPOSITORY_FOLDER}, nullptr);
    ::sync();
}

// The folder steps of a member name, with "." steps and empty ones dropped;
// false when a ".." step would climb above the top.
bool normalSteps(const std::string& name, std::vector<std::string>& steps) {
    // The loop runs while start <= size so the step after the last slash is read too; a trailing
    // slash gives an empty step, which is dropped. Steps are appended to whatever the vector
    // already holds, which lets a link target be resolved from the link's own folder. Example:
    // "ipk_repo/./a//b/../c" gives ipk_repo, a, c; "../x" from empty steps gives false.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string step = name.substr(start, end - start);
        if (step == "..") {
            if (steps.empty()) return false;
            steps.pop_back();
        } else if (!step.empty() && step != ".") {
            steps.push_back(step);
        }
        start = end + 1;
    }
    return true;
}

// Example: ipk_repo, a, c with count 2 gives "ipk_repo/a"; count 0 gives empty text.
std::string joined(const std::vector<std::string>& steps, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; i++) text += (i == 0 ? "" : "/") + steps[i];
    return text;
}

// Whether every member of the package stays inside the repository folder it
// unpacks to: a relative name under "ipk_repo" without climbing out, no path
// through a link of the package, and every link (symbolic or hard) pointing
// inside.  Read before anything is unpacked; the first offending member is
// logged.
bool packageMembersStayInside(const std::string& package) {
    // Only the tar format is enabled and only headers are read, so nothing is written to disk
    // here.
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(reader.get());
    // 10240 is the block size libarchive reads with.
    if (archive_read_open_filename(reader.get(), rootedPath(package).c_str(), 10240) != ARCHIVE_OK) {
        log_function(3, TAG, "Cannot read upgrade package %s: %s", package.c_str(),
                     archive_error_string(reader.get()));
        return false;
    }
    const std::string top = "ipk_repo";
    // Paths of the symbolic links met so far, in joined normal form, so that later members placed
    // beneath them can be refused.
    std::set<std::string> links;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        std::vector<std::string> steps;
        // Absolute names, names climbing above the top and names whose first step is not ipk_repo
        // are refused; "ipk_repo/../etc/x" normalizes to etc, x and fails the top check.
        bool inside = !name.empty() && name[0] != '/' && normalSteps(name, steps) && !steps.empty() &&
                      steps[0] == top;
        // A member under a link would be written wherever the link points.
        for (size_t i = 1; inside && i < steps.size(); i++)
            if (links.count(joined(steps, i)) != 0) inside = false;
        if (inside && archive_entry_filetype(entry) == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // The target is resolved from the link's folder, its steps minus the last. Example:
            // link ipk_repo/a/l to ../b resolves to ipk_repo, b and passes; ../../etc resolves to
            // etc and fails.
            std::vector<std::string> resolved(steps.begin(), steps.end() - 1);
            inside = target != nullptr && target[0] != '/' && normalSteps(target, resolved) &&
                     !resolved.empty() && resolved[0] == top;
            // The link's own path is kept so that members beneath it are refused later.
            links.insert(joined(steps, steps.size()));
        }
        // A hard link target names another archive member, so it is checked from the archive root,
        // not from the link's folder.
        const char* hardlink = archive_entry_hardlink(entry);
        if (inside && hardlink != nullptr) {
            std::vector<std::string> target;
            inside = hardlink[0] != '/' && normalSteps(hardlink, target) && !target.empty() && target[0] == top;
        }
        if (!inside) {
            log_function(3, TAG, "Upgrade package member leads out of the repository: %s", name.c_str());
            return false;
        }
        // Skips the member's data to reach the next header.
        archive_read_data_skip(reader.get());
    }
    // Any end other than a clean end of archive, such as a truncated file, fails the whole check.
    if (rc != ARCHIVE_EOF) {
        log_function(3, TAG, "Cannot read upgrade package %s: %s", package.c_str(),
                     archive_error_string(reader.get()));
        return false;
    }
    return true;
}

// The first line of a small regular file; false when it cannot be read.
bool readFirstLine(const std::string& path, std::string& line) {
    // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link.
    const int fd = ::open(rootedPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // A single read of at most 256 bytes, so a longer first line is cut there.
    char buf[256];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // An empty file gives an empty line and true.
    if (n < 0) return false;
    line = firstLine(std::string(buf, static_cast<size_t>(n)), sizeof buf);
    // Drops a CR so that a file with CRLF endings compares equal to a plain one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// The source comes from the first folder whose path prefixes the package path; the package is then
// marked valid with priority 1 only when its name is safe and it is a regular file (lstat does not
// follow links) bigger than MIN_PACKAGE_BYTES. Every other case leaves priority 0. valid is not
// cleared here; discover_packages passes a freshly built package.
void check_update_package(FirmwarePackage& package) {
    log_function(7, TAG, "check_update_package: File to check: %s", package.path.c_str());
    package.priority = 0;
    package.source = 0;
    for (const Folder& folder : FOLDERS) {
        // The folder paths end with a slash, so a sibling folder whose name merely starts the same
        // way does not match.
        if (startsWith(package.path, folder.path)) {
            package.source = folder.source;
            log_function(7, TAG, "%s", folder.found);
            break;
        }
    }
    if (package.source == 0) log_function(4, TAG, "check_update_package: Source identification failed!! ");
    package.version = version_from_path(package.path);
    package.autoInstall = false;
    // A package from no known folder stays invalid with priority 0, though its version is already
    // set.
    if (package.source == 0) return;
    if (!safe_package_name(baseName(package.path))) {
        log_function(4, TAG, "check_update_package: Unsafe characters in the name of %s, not valid",
                     package.path.c_str());
        return;
    }
    struct stat st {};
    if (::lstat(rootedPath(package.path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        log_function(7, TAG, "Fsize: Size of %s is %u bytes", package.path.c_str(),
                     static_cast<unsigned>(st.st_size));
        // Strictly greater: a file of exactly MIN_PACKAGE_BYTES is refused.
        if (st.st_size > MIN_PACKAGE_BYTES) {
            package.valid = true;
            package.priority = 1;
            return;
        }
    }
    log_function(4, TAG, "check_update_package: Filesize too small for %s", package.path.c_str());
}

}  // namespace

// Names for the source numbers used in FOLDERS; any number without a case, including 0, gives
// "unknown".
const char* source_name(int source) {
    switch (source) {
    case 1: return "USB";
    case 2: return "web";
    case 3: return "module";
    default: return "unknown";
    }
}

// Priorities 0 and 1 come from check_update_package, 2 and 3 from discover_packages; any other
// value gives an empty name.
const char* priority_name(int priority) {
    switch (priority) {
    case 0: return "Not valid";
    case 1: return "Not installable";
    case 2: return "Installable";
    case 3: return "Preferred";
    default: return "";
    }
}

const char* package_pattern(unsigned short headendType) {
    // Only headend type 1 gets the wqy pattern; every other value, including 0, gets the xtq one.
    return headendType == 1 ? "wqy_upgrade_*.bin" : "*xtq_upgrade_*.bin";
}

std::string version_from_path(const std::string& path) {
    // Searches the whole path, not only the file name. Example: "/mnt/usb/wqy_upgrade_2.3.1.bin"
    // gives "2.3.1"; with no ".bin" after the marker, the rest of the path; with no "upgrade_",
    // empty text.
    const size_t start = path.find("upgrade_");
    if (start == std::string::npos) return "";
    const size_t from = start + std::strlen("upgrade_");
    const size_t end = path.find(".bin", from);
    return path.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

bool safe_package_name(const std::string& name) {
    if (name.empty()) return false;
    // Plain ASCII comparisons, so slashes, spaces and any byte outside the list fail whatever the
    // locale.
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> list_upgrade_packages(const std::string& folder, unsigned short headendType) {
    std::vector<std::string> paths;
    std::vector<std::string> entries;
    // An unreadable or missing folder gives an empty list, not an error.
    if (!readDirectory(folder, entries)) return paths;
    const char* pattern = package_pattern(headendType);
    for (const std::string& name : entries) {
        // FNM_PERIOD keeps names that begin with a dot from matching a leading "*". folder is
        // joined without a separator, so it has to end with a slash.
        if (::fnmatch(pattern, name.c_str(), FNM_PERIOD) == 0) paths.push_back(folder + name);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

PackageDiscovery discover_packages(const Slots& slots, unsigned short headendType) {
    PackageDiscovery d;
    std::vector<std::string> paths;
    for (const Folder& folder : FOLDERS) {
        const auto listed = list_upgrade_packages(folder.path, headendType);
        paths.insert(paths.end(), listed.begin(), listed.end());
    }
    // Sorting the merged list orders packages by full path, the same order PackageSet uses.
    std::sort(paths.begin(), paths.end());
    // When no folder held a matching file, found stays false and every other member stays empty.
    if (paths.empty()) return d;
    d.found = true;

    for (const std::string& path : paths) {
        FirmwarePackage package;
        package.path = path;
        // PackageSet orders by path only, so this finds a package already inserted with the same
        // path.
        if (d.packages.count(package) != 0) {
            log_function(7, TAG, "Path not inserted: %s", path.c_str());
            continue;
        }
        check_update_package(package);
        d.packages.insert(package);
    }

    // When the controller slot is absent, its version is read from a default-built module rather
    // than through a null pointer.
    const SlotModule empty;
    const SlotModule* controller =
        slots.find(static_cast<uint32_t>(thrift::module::g_module_constants.CONTROLLER_MODULE_SLOT));
    if (controller == nullptr) controller = &empty;
    PackageSet ranked;
    // Set elements are const, so each package is copied, its priority changed, and the copy put
    // into a new set that then replaces the old one.
    for (FirmwarePackage package : d.packages) {
        if (package.valid) {
            // A valid package whose version compares 0 with the controller's becomes installable
            // (2); on a result of 1 it does so only if some module in any slot, the controller
            // included, compares 0 with it. Any other result keeps priority 1.
            const int c = QuazelVersionCompare(package.version, controller->status.moduleId.swVersion);
            if (c == 0) {
                package.priority = 2;
            } else if (c == 1) {
                for (const auto& entry : slots.modules()) {
                    if (QuazelVersionCompare(package.version, entry.second.status.moduleId.swVersion) == 0) {
                        package.priority = 2;
                        break;
                    }
                }
            }
        }
        ranked.insert(package);
    }
    d.packages.swap(ranked);

    // Walking in path order, the first installable package becomes best, and a later one replaces
    // it only when its version compares 0 with best's.
    const FirmwarePackage* best = nullptr;
    for (const FirmwarePackage& package : d.packages) {
        if (!package.valid) continue;
        if (package.priority == 2) {
            log_function(7, TAG, "prioritize fw packages: Package %s, installable", package.path.c_str());
            if (best == nullptr || QuazelVersionCompare(package.version, best->version) == 0) best = &package;
        } else {
            log_function(7, TAG, "prioritize fw packages: Package %s, NOT installable", package.path.c_str());
        }
    }
    if (best == nullptr) {
        log_function(6, TAG, "prioritize fw packages: No installable packages, selected none");
    } else {
        log_function(7, TAG, "prioritize fw packages: Package %s, is the best choice", best->path.c_str());
        // The set key is the path, so erasing by the copy removes the old entry and the insert
        // puts it back with priority 3.
        FirmwarePackage chosen = *best;
        chosen.priority = 3;
        d.packages.erase(chosen);
        d.packages.insert(chosen);
        // selected stays default-built, with an empty path, when nothing is installable.
        d.selected = chosen;
        log_function(7, TAG, "Automatically selected firmware: %s", chosen.path.c_str());
    }
    for (const FirmwarePackage& package : d.packages) {
        log_function(7, TAG, "- Reporting to web: %s (%s from %s)", package.path.c_str(),
                     priority_name(package.priority), source_name(package.source));
        // One web entry per package, in path order, the preferred one included.
        d.firmwares.push_back(CoreFirmware{package.source, package.version, package.path, package.priority});
    }
    return d;
}

int prepare_upgrade_package(const std::string& path) {
    std::string out;
    std::string line;
    // The name goes into program arguments and into the path of the copy, so it is checked before
    // anything is removed or run.
    if (!safe_package_name(baseName(path))) {
        log_function(3, TAG, "Unsafe characters in the name of %s", path.c_str());
        log_function(3, TAG, "Couldn't copy/split upgrade file");
        cleanUp();
        return -1;
    }
    // A package already in the last-copy folder is not copied onto itself; only the old repository
    // is removed.
    if (!startsWith(path, LAST_FOLDER)) {
        // Each step runs only when the one before exited 0; a failing rm or mkdir has its output
        // marked ERROR: so that the check below sees it.
        int rc = removeTree({LAST_FOLDER, REPOSITORY_FOLDER}, &out);
        if (rc == 0) rc = runProgram({"mkdir", "-p", rootedPath(LAST_FOLDER)}, &out);
        if (rc == 0) {
            // A copy script exiting non-zero is reported through the output text, which is all the
            // check below reads.
            if (runBoardTool(COPY_PACKAGE_SCRIPT, {rootedPath(path), rootedPath(LAST_FOLDER)}, &out) != 0)
                out = std::string("ERROR: ") + COPY_PACKAGE_SCRIPT + " not found";
        } else if (out.find("ERROR:") == std::string::npos) {
            out = "ERROR: " + out;
        }
    } else {
        // rm's exit status is ignored here, but its output still reaches the first-line check
        // below.
        removeTree({REPOSITORY_FOLDER}, &out);
        ::sync();
    }
    line = firstLine(out, 127);
    // Failure is judged from the first output line only, at most 127 characters; either marker
    // fails the copy even when every exit status was 0.
    if (line.find("ERROR:") != std::string::npos || line.find("not found") != std::string::npos) {
        log_function(3, TAG, "%s", line.c_str());
        log_function(3, TAG, "Couldn't copy/split upgrade file");
        cleanUp();
        return -1;
    }

    // The copy is expected in the last-copy folder under the same file name, with a detached
    // signature beside it named with ".asc" added.
    const std::string package = std::string(LAST_FOLDER) + baseName(path);
    const std::string signature = package + ".asc";
    bool valid = false;
    if (!FileExists(package)) {
        log_function(7, TAG, "%s update package file not found.", package.c_str());
    } else if (!FileExists(signature)) {
        log_function(7, TAG, "%s signature file not found.", signature.c_str());
    } else if (runProgram({"gpgv", "--help"}, nullptr) != 0) {
        log_function(3, TAG, "gpgv not found. Install gnupg package.");
    } else if (runProgram({"gpgv", "--ignore-time-conflict", "--keyring", rootedPath(TRUSTED_KEYS),
                           rootedPath(signature), rootedPath(package)},
                          nullptr) == 0) {
        valid = true;
        log_function(7, TAG, "%s SIGNATURE VERIFIED for %s.", signature.c_str(), package.c_str());
    }
    // Every branch above that did not set valid ends here with -3, a missing package file
    // included.
    if (!valid) {
        log_function(3, TAG, "Signature file not valid for %s", package.c_str());
        cleanUp();
        return -3;
    }

    // The scan runs after the signature check and before tar writes anything, so one member
    // leading out of the repository stops the whole unpack.
    if (!packageMembersStayInside(package)) {
        log_function(3, TAG, "Couldn't untar upgrade file");
        cleanUp();
        return -2;
    }
    // Extracted under the storage folder; every member starts with ipk_repo, so all of them land
    // in REPOSITORY_FOLDER.
    const int rc = runProgram({"tar", "xf", rootedPath(package), "-C", rootedPath(STORAGE_FOLDER)}, &out);
    line = firstLine(out, 127);
    // Either a non-zero exit or a "tar:" message in the first output line counts as failure.
    if (rc != 0 || line.find("tar:") != std::string::npos) {
        log_function(3, TAG, "Couldn't untar upgrade file");
        cleanUp();
        return -2;
    }
    log_function(7, TAG, "Upgrade package/repository ready to be used in %s", REPOSITORY_FOLDER);
    return 0;
}

bool family_compatible() {
    std::string system;
    std::string package;
    // Each file's first line, without a trailing CR, is what gets compared.
    if (!readFirstLine(SYSTEM_FAMILY_FILE, system)) {
        log_function(3, TAG, "Unable to open system family file");
        return false;
    }
    if (!readFirstLine(PACKAGE_FAMILY_FILE, package)) {
        log_function(3, TAG, "Unable to open upgrade package family file");
        return false;
    }
    // "none" on either side accepts any family; otherwise the two lines must be equal.
    return system == "none" || package == "none" || system == package;
}

}  // namespace updater
}  // namespace vornal
