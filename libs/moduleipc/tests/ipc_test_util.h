#pragma once
// Helpers of the block tests: a scratch root whose blocks are removed
// afterwards, and running code in a child process.
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <platform/paths.h>
#include <testsupport/testsupport.h>

namespace ipctest {

// A platform root of its own; every shared-memory object made under it is
// unlinked when it goes.
class BlockRoot {
public:
    BlockRoot() = default;
    ~BlockRoot() {
        const std::string prefix = vornal::rootedShmName("\\");
        if (DIR* d = opendir("/dev/shm")) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.compare(0, prefix.size(), prefix) == 0) shm_unlink(n.c_str());
            }
            closedir(d);
        }
    }
    const std::string& path() const { return root_.path(); }

private:
    vornal::test::ScratchRoot root_;
};

// Starts fn in a child process; the child exits with fn's result.
inline pid_t startChild(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 120;
        try {
            rc = fn();
        } catch (...) {
            rc = 121;
        }
        _exit(rc);
    }
    return pid;
}

// Exit status of the child, or 128 + the signal that ended it.
inline int waitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

inline int inChild(const std::function<int()>& fn) { return waitChild(startChild(fn)); }

inline bool shmExists(const std::string& block) {
    int fd = shm_open(vornal::rootedShmName(block).c_str(), O_RDWR, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace ipctest
