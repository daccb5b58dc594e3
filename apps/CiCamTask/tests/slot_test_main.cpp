// Entry of the slot tests: the master unit's name resolves to the loopback
// (a private /etc/hosts, set up while the process has one thread), and both
// control servers serve for the whole run.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include <headendcommon/userlog.h>

#include "service/control_service.h"
#include "task/cicamtask.h"

bool g_masterResolvesToLoopback = false;

namespace {

bool pointMasterAtLoopback() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    char path[] = "/tmp/cicamtask-hosts-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const std::string hosts = "127.0.0.1 localhost " + vornal::USER_LOG_MASTER_HOST + "\n";
    const bool written = write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
    close(fd);
    const bool mounted = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    return mounted;
}

}  // namespace

int main(int argc, char** argv) {
    g_masterResolvesToLoopback = pointMasterAtLoopback();
    testing::InitGoogleTest(&argc, argv);
    route_thrift_messages_to_log();
    if (start_control_servers() != 0 || !control_servers_listening(60000)) return 1;
    return RUN_ALL_TESTS();
}
