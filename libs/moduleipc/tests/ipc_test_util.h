/*
 * Gives the block tests a private platform root whose shared-memory objects are unlinked on
 * teardown, fork-based helpers that run a function in a child process and reduce its end to one
 * integer, a probe for whether a block exists, and two role classes whose handlers do nothing. A
 * test creates a BlockRoot first, so every name passed through rootedShmName falls under that root
 * and is removed with it. startChild and waitChild are meant to be used as a pair, and inChild
 * does both in one blocking call.
 */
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
#include <moduleipc/shm_module.h>
#include <moduleipc/shm_nim.h>
#include <platform/paths.h>
#include <testsupport/testsupport.h>

namespace ipctest {

// A platform root of its own; every shared-memory object made under it is
// unlinked when it goes.
class BlockRoot {
public:
    BlockRoot() = default;
    // Rooting a bare backslash gives the prefix shared by every block under this root. The body
    // runs while root_ is still alive, because members are destroyed only after the destructor
    // body.
    ~BlockRoot() {
        const std::string prefix = vornal::rootedShmName("\\");
        if (DIR* d = opendir("/dev/shm")) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                // Each /dev/shm entry that begins with the prefix is unlinked. Results are
                // ignored, so an entry that fails to unlink is left behind and the scan goes on.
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
    // Flushes every stdio stream before forking, so output buffered in the parent is not written a
    // second time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // 121 marks an exception that escaped fn. The child leaves through _exit, which skips
        // atexit handlers and the flushing of the stdio buffers it inherited, so parent state is
        // never torn down from the child.
        int rc = 120;
        try {
            rc = fn();
        } catch (...) {
            rc = 121;
        }
        _exit(rc);
    }
    // Only the parent gets here, holding the child's pid.
    return pid;
}

// Exit status of the child, or 128 + the signal that ended it.
inline int waitChild(pid_t pid) {
    int status = 0;
    // Blocks until that particular child ends. A waitpid failure is reported as -1.
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGTERM (15), for example, comes back as 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Blocks the caller until the child is finished. Only the low 8 bits of the exit status survive,
// so fn should report through small return codes.
inline int inChild(const std::function<int()>& fn) { return waitChild(startChild(fn)); }

inline bool shmExists(const std::string& block) {
    // Opens without O_CREAT, so the probe never creates the object. Any failure to open counts as
    // absent.
    int fd = shm_open(vornal::rootedShmName(block).c_str(), O_RDWR, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The database manager's role with handlers that do nothing.
class Dbmanager : public shm_module_dbmanager {
public:
    // The configuration goes straight to the base. The tests later read these values back from an
    // attacher in another process.
    explicit Dbmanager(allowed_config_t config) : shm_module_dbmanager(config) {}
    void getRemuxerStatus(vornal::thrift::remuxer::remuxerStatus&) override {}
    void notifyRemuxerStarted() override {}
    void newRemuxerStatus(const vornal::thrift::remuxer::remuxerStatus&) override {}
    void newRemuxerBitrates(const vornal::thrift::remuxer::remuxerBitrates&) override {}
    void addPidRemappings(const std::map<int16_t, vornal::thrift::remuxer::remuxedPID>&) override {}
    void clearPidRemappings(const std::set<int16_t>&) override {}
    void addServiceRemappings(const std::map<int16_t, vornal::thrift::remuxer::remuxedService>&) override {}
    void clearServiceRemappings(const std::set<int16_t>&) override {}
    void clearAllRemappingsFromInput(const int32_t) override {}
    void clearAllRemappings() override {}

    // These accessors expose the base's port and notifyPort members so that tests can read them.
    int32_t remuxerControlPort() const { return port; }
    int32_t remuxerNotifyPort() const { return notifyPort; }
};

// The PSI/SI input task's view with a control handler that answers nothing.
class Sitask : public shm_input_sitask {
public:
    // Index and type are passed straight to the base. Every handler below has an empty body, and
    // the two that return a value give 0.
    Sitask(unsigned index, inType type) : shm_input_sitask(index, type) {}
    void sitaskRestart(const vornal::thrift::sitask::TableStandard) override {}
    void sitaskStop() override {}
    void setSitaskDecryptionKey(const std::string&) override {}
    void getDvbNetworks(std::vector<vornal::thrift::sitask::dvbNetwork>&) override {}
    void getDvbMuxes(std::vector<vornal::thrift::sitask::dvbMux>&) override {}
    void getDvbBouquets(std::vector<vornal::thrift::sitask::dvbBouquet>&) override {}
    void getbPAT(std::vector<std::string>&) override {}
    void gettPAT(vornal::thrift::dvb_tables::PAT&) override {}
    void getbPMT(std::vector<std::string>&, const int16_t) override {}
    void gettPMT(vornal::thrift::dvb_tables::PMT&, const int16_t) override {}
    void getbCAT(std::vector<std::string>&) override {}
    void gettCAT(vornal::thrift::dvb_tables::CAT&) override {}
    void getbSDT(std::vector<std::string>&, const int8_t, const int16_t, const int16_t) override {}
    void gettSDT(vornal::thrift::dvb_tables::SDT&, const int8_t, const int16_t, const int16_t) override {}
    void getbNIT(std::vector<std::string>&, const int8_t, const int16_t) override {}
    void gettNIT(vornal::thrift::dvb_tables::NIT&, const int8_t, const int16_t) override {}
    void getbBAT(std::vector<std::string>&, const int16_t) override {}
    void gettBAT(vornal::thrift::dvb_tables::BAT&, const int16_t) override {}
    void getbTOT(std::vector<std::string>&) override {}
    void gettTOT(vornal::thrift::dvb_tables::TOT&) override {}
    int64_t getMuxTime() override { return 0; }
    int32_t dumpSitask(const std::string&, const std::string&) override { return 0; }
};

}  // namespace ipctest
