// Standard utilities run without a shell.
#include "programs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <platform/boardtools.h>
#include <platform/paths.h>

namespace vornal {
namespace updater {

namespace {

const size_t MAX_KEPT_OUTPUT = 64 * 1024;

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* output) {
    int fds[2] = {-1, -1};
    int sink = -1;
    if (output != nullptr) {
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        sink = fds[1];
    } else {
        sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    const pid_t pid = spawnProgram(argv, -1, sink, sink);
    // The parent drops its write end at once; otherwise the read loop below would never see end of
    // file.
    if (sink >= 0) ::close(sink);
    if (output != nullptr) {
        output->clear();
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Reading goes on past the limit so the child never blocks on a full pipe; a chunk is
            // appended whole while the kept size is still under 64 KiB.
            if (output->size() < MAX_KEPT_OUTPUT) output->append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
    }
    if (pid < 0) return -1;
    return waitProgram(pid);
}

bool moveBoardFile(const std::string& from, const std::string& to) {
    const std::string source = rootedPath(from);
    const std::string target = rootedPath(to);
    if (std::rename(source.c_str(), target.c_str()) == 0) return true;
    // rename fails with EXDEV across file systems, and only then is mv used; -T makes mv treat to
    // as a file, never as a folder to move into.
    if (errno != EXDEV) return false;
    return runProgram({"mv", "-f", "-T", "--", source, target}, nullptr) == 0;
}

}  // namespace updater
}  // namespace vornal
