// Recording stand-in of the board tools the management task runs.  One
// program, installed under each tool's name (a link or a copy): every run
// appends "<name> <arguments>" to the record, prints the output a test set
// and exits with the status a test set.  rebootFromUpdate also plays the
// reboot on the simulated unit.
//
// State folder: $BOARDTOOLS_STATE, else "/tmp/boardtools" under the platform
// root.  In it:
//   calls            one line per run: the tool's name, then its arguments
//   <name>.status    exit status of the tool (0 when missing)
//   <name>.out       what the tool prints on standard output
//   rollback         present: the reboot falls back (ROLLBACK OK) and this
//                    file's first line becomes the current version again
//   task.pid         the task the reboot ends ...
//   task.cmd         ... and starts again (one word per line); the new pid
//                    goes to task.pid, its output to task.log
//
//   boardtool install ROOT BINDIR   links every tool: board paths under ROOT,
//                                   the tools run by name into BINDIR, and
//                                   the script stand-ins of this folder
//                                   (nvx_BaseInfo.sh, cp_UpgradePackage.sh)
//                                   under ROOT/usr/bin
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <platform/files.h>
#include <platform/paths.h>

namespace {

// Tools run by their board path, and those found on PATH.
const char* const BOARD_PATHS[] = {
    "/usr/bin/checkFixActivePartition", "/usr/bin/doActivePartitionBackup", "/usr/bin/checkIPKsIntegrity",
    "/usr/bin/rebootFromUpdate",        "/usr/bin/resetFactoryDefaults",    "/bin/systemctl",
    "/sbin/hwclock",
};
const char* const PATH_TOOLS[] = {
    "SERIAL", "hwclock", "stopModuleAppForUpgrade.sh", "purgeStorage", "journalctl", "systemctl",
};

// Script stand-ins kept beside this program's source, linked under
// ROOT/usr/bin.
const char* const SCRIPTS[] = {"nvx_BaseInfo.sh", "cp_UpgradePackage.sh"};

const off_t TAG_OFFSET = 1048064;
const size_t TAG_SIZE = 512;
const unsigned char MAGIC[4] = {0xBE, 0xBA, 0xCA, 0xFE};

std::string stateDir() {
    const char* dir = std::getenv("BOARDTOOLS_STATE");
    if (dir != nullptr && *dir != '\0') return dir;
    return vornal::rootedPath("/tmp/boardtools");
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void record(const std::string& name, int argc, char** argv) {
    std::string line = name;
    for (int i = 1; i < argc; i++) line += std::string(" ") + argv[i];
    line += "\n";
    ::mkdir(stateDir().c_str(), 0755);
    const int fd = ::open((stateDir() + "/calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) std::perror("boardtool: record");
    ::close(fd);
}

// The boot loader's step on the tag block: an installed upgrade is booted
// (UPGRADE COUNT 1) or, when the test asks, falls back (ROLLBACK OK).
void bootLoaderStep() {
    const std::string device = vornal::rootedPath("/dev/mmcblk1boot0");
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char block[TAG_SIZE] = {};
    if (::pread(fd, block, TAG_SIZE, TAG_OFFSET) == static_cast<ssize_t>(TAG_SIZE) &&
        std::memcmp(block, MAGIC, 4) == 0 && std::strncmp(reinterpret_cast<char*>(block) + 4, " UPGRADE OK", 12) == 0) {
        const std::string rollback = stateDir() + "/rollback";
        std::string text = " UPGRADE COUNT 1";
        if (::access(rollback.c_str(), F_OK) == 0) {
            text = " ROLLBACK OK";
            std::string previous = readText(rollback);
            previous = previous.substr(0, previous.find('\n'));
            vornal::writeStringToFile("/etc/vornal/version/current_version", previous + "\n");
        }
        std::memset(block + 4, 0, TAG_SIZE - 4);
        std::memcpy(block + 4, text.data(), text.size());
        if (::pwrite(fd, block, TAG_SIZE, TAG_OFFSET) != static_cast<ssize_t>(TAG_SIZE))
            std::perror("boardtool: tag");
    }
    ::close(fd);
}

void clearFirstRunMarkers() {
    for (const std::string& entry : vornal::findFilesDirectory("/run", "")) {
        const size_t n = entry.size();
        if (n > 8 && entry.compare(n - 8, 8, ".started") == 0) vornal::DeleteFile("/run/" + entry);
    }
}

// Ended: no such process, or one that only waits to be collected.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void restartTask() {
    const std::string pidFile = stateDir() + "/task.pid";
    const pid_t old = static_cast<pid_t>(std::atol(readText(pidFile).c_str()));
    if (old > 0) {
        ::kill(old, SIGTERM);
        for (int i = 0; i < 200 && !gone(old); i++) ::usleep(50000);
        if (!gone(old)) ::kill(old, SIGKILL);
        for (int i = 0; i < 200 && !gone(old); i++) ::usleep(50000);
    }
    std::vector<std::string> words;
    std::istringstream cmd(readText(stateDir() + "/task.cmd"));
    for (std::string w; std::getline(cmd, w);)
        if (!w.empty()) words.push_back(w);
    if (words.empty()) return;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const int log = ::open((stateDir() + "/task.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    if (child > 0) vornal::writeStringToFile(pidFile, std::to_string(child) + "\n");
}

int install(const std::string& root, const std::string& binDir) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    int rc = 0;
    auto link = [&](const std::string& to, const std::string& from) {
        const size_t slash = to.rfind('/');
        ::setenv("HEADEND_ROOT", "", 1);  // to is the final path
        vornal::createDirectory(to.substr(0, slash), 0755);
        ::unlink(to.c_str());
        if (::symlink(from.c_str(), to.c_str()) != 0) rc = 1;
    };
    for (const char* p : BOARD_PATHS) link(root + p, self);
    for (const char* p : PATH_TOOLS) link(binDir + "/" + p, self);
    for (const char* s : SCRIPTS) link(root + "/usr/bin/" + s, std::string(BOARDTOOLS_SCRIPT_DIR) + "/" + s);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = argc > 0 ? argv[0] : "boardtool";
    name = name.substr(name.rfind('/') + 1);
    if (name == "boardtool") {
        if (argc == 4 && std::string(argv[1]) == "install") return install(argv[2], argv[3]);
        std::fprintf(stderr, "usage: boardtool install ROOT BINDIR\n");
        return 2;
    }
    record(name, argc, argv);
    const std::string out = readText(stateDir() + "/" + name + ".out");
    if (!out.empty()) std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (name == "rebootFromUpdate") {
        bootLoaderStep();
        clearFirstRunMarkers();
        restartTask();
    }
    const std::string status = readText(stateDir() + "/" + name + ".status");
    return status.empty() ? 0 : std::atoi(status.c_str());
}
