// A whole headend on the simulated chassis (scripts/chassis) for the
// updater: the master (slot 1) and module slots 0 and 2, each running the
// management task over its own root with the board-tool stand-ins; on the
// master also the user-log service, the package repository served over HTTP
// from its /mnt/storage, and the updater itself, started and restarted by the
// test as the service manager would.
#ifndef UPGRADETASK_TESTS_HEADEND_FIXTURE_H
#define UPGRADETASK_TESTS_HEADEND_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testsupport/scratch.h>
#include <testsupport/testsupport.h>

#include "eventlog_fixture.h"

namespace upgradetest {

using vornal::test::shellQuote;

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline void put(const std::string& path, const std::string& text) {
    vornal::test::runCommand("mkdir -p " + shellQuote(path.substr(0, path.rfind('/'))));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

inline bool canConnect(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The upgrade package of release 3.6.0 and the key that signed it, made once
// in a scratch GnuPG home.  Its INSTALLATION script writes the new version
// into the unit's version file, or fails where a unit holds the marker
// tmp/boardtools/INSTALLATION.fail.  tampered.bin is the package with one
// byte changed after it was signed.
class Package {
public:
    static const char* version() { return "3.6.0"; }
    static std::string name() { return std::string("vornalxtq_upgrade_") + version() + ".bin"; }

    Package() {
        dir_ = vornal::test::makeScratchFolder("upgradetask-headend");
        if (dir_.empty()) return;
        const std::string gpg = "gpg --batch --quiet --pinentry-mode loopback --passphrase '' ";
        const std::string script =
            "set -e; cd " + shellQuote(dir_) + "; mkdir -m 700 key; "
            "GNUPGHOME=$PWD/key " + gpg + "--quick-gen-key 'headend <headend@test>' ed25519 sign never; "
            "GNUPGHOME=$PWD/key " + gpg + "--export > trustedkeys.gpg; "
            "mkdir -p pkg/ipk_repo/version pkg/ipk_repo/zv-image-xtq scripts/scripts; "
            "echo zv-family > pkg/ipk_repo/version/family; "
            "printf '#!/bin/sh\\necho PRE_INST ran\\n' > scripts/scripts/PRE_INST; "
            "printf '#!/bin/sh\\necho INSTALLATION ran\\n"
            "[ -e \"$HEADEND_ROOT/tmp/boardtools/INSTALLATION.fail\" ] && exit 1\\n"
            "echo " + std::string(version()) + " > \"$HEADEND_ROOT/etc/vornal/version/current_version\"\\n' "
            "> scripts/scripts/INSTALLATION; "
            "printf '#!/bin/sh\\necho POST_INST ran\\n' > scripts/scripts/POST_INST; "
            "chmod 755 scripts/scripts/*; "
            "tar czf pkg/ipk_repo/zv-image-xtq/scripts.tar.gz -C scripts scripts; "
            "head -c 15000100 /dev/zero > pkg/ipk_repo/padding; "
            "tar cf package.bin -C pkg ipk_repo; "
            "GNUPGHOME=$PWD/key " + gpg + "--armor --detach-sign -o package.bin.asc package.bin; "
            "cp package.bin tampered.bin; printf X | dd of=tampered.bin bs=1 seek=7000000 conv=notrunc 2>/dev/null; "
            "gpgconf --homedir $PWD/key --kill gpg-agent";
        std::string out;
        ready_ = vornal::test::runCommand("( " + script + " ) 2>&1", &out) == 0;
        EXPECT_TRUE(ready_) << out;
    }
    ~Package() {
        if (!dir_.empty()) vornal::test::runCommand("rm -rf " + shellQuote(dir_));
    }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    bool ready() const { return ready_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    bool ready_ = false;
};

class Headend {
public:
    static constexpr int MASTER = 1;

    explicit Headend(const Package& package) : package_(package) {
        dir_ = vornal::test::makeScratchFolder("upg-chassis.");
        chassis("up");
        for (int k : {0, 2}) chassis("slot " + std::to_string(k) + " add --version 3.5.0");
        put(root(MASTER) + "/sys/firmware/devicetree/base/vornal/modelo", "XTQ-230");
        put(root(MASTER) + "/etc/vornal/version/current_version", "3.5.0\n");
        put(root(MASTER) + "/etc/hostname", "zvnslot1\n");
        for (int k : units()) prepareUnit(k);
        // The updater's side of the master.
        put(root(MASTER) + "/tmp/boardtools/base.list", "0 zvnslot0\n1 zvnslot1\n2 zvnslot2\n");
        put(root(MASTER) + "/etc/vornal/version/image_family", "zv-family\n");
        vornal::test::runCommand("mkdir -p " + shellQuote(root(MASTER) + "/etc/vornal/keys") + " && cp " +
                                 shellQuote(package_.file("trustedkeys.gpg")) + " " +
                                 shellQuote(root(MASTER) + "/etc/vornal/keys/trustedkeys.gpg"));
        placePackage("package.bin");
        for (int k : units()) startAgent(k);
        chassis("master run eventlog " + shellQuote(env("EVENTLOGTASK")) + " -l 3");
        chassis("master run repository " + shellQuote(vornal::test::python()) +
                " -m http.server 80 --bind 10.77.0.11 --directory " + shellQuote(root(MASTER) + "/mnt/storage"));
        EXPECT_TRUE(vornal::test::waitFor([] { return canConnect("10.77.0.11", 11000); }));
        EXPECT_TRUE(vornal::test::waitFor([] { return canConnect("10.77.0.11", 80); }));
    }

    ~Headend() {
        stopUpdater();
        adoptRestartedAgents();
        chassis("down");
        vornal::test::runCommand("rm -rf " + shellQuote(dir_));
    }
    Headend(const Headend&) = delete;
    Headend& operator=(const Headend&) = delete;

    static std::vector<int> units() { return {0, MASTER, 2}; }

    // scripts/chassis with arguments (quoted already); its exit status.
    int chassis(const std::string& arguments) const {
        std::string out;
        const int rc = vornal::test::runCommand(
            "CHASSIS_DIR=" + shellQuote(dir_) + " HEADEND_ROOT=" + shellQuote(db.root.path()) + " ESCLAVO=" +
                shellQuote(env("ESCLAVO")) + " MODULESIM=" + shellQuote(env("MODULESIM")) +
                " ZVKDB_SCHEMA_PROGRAM=" + shellQuote(env("ZVKDB_SCHEMA_PROGRAM")) + " " +
                shellQuote(vornal::test::sourceDir() + "/scripts/chassis") + " " + arguments + " 2>&1",
            &out);
        EXPECT_EQ(0, rc) << arguments << "\n" << out;
        return rc;
    }

    // The root of a unit (the master's is the test's own).
    std::string root(int k) const {
        return k == MASTER ? db.root.path() : dir_ + "/slot" + std::to_string(k) + "/root";
    }
    std::string unit(int k) const { return k == MASTER ? "master" : "slot " + std::to_string(k); }
    std::string unitDir(int k) const { return dir_ + (k == MASTER ? "/master" : "/slot" + std::to_string(k)); }
    std::string host(int k) const { return "zvnslot" + std::to_string(k); }
    std::string address(int k) const { return "10.77.0." + std::to_string(10 + k); }

    // A package file (of the package's folder) in the master's web folder,
    // with the signature.
    void placePackage(const std::string& content) const {
        const std::string web = root(MASTER) + "/mnt/storage/firmware_files/web/";
        vornal::test::runCommand("mkdir -p " + shellQuote(web) + " && cp " + shellQuote(package_.file(content)) +
                                 " " + shellQuote(web + Package::name()) + " && cp " +
                                 shellQuote(package_.file("package.bin.asc")) + " " +
                                 shellQuote(web + Package::name() + ".asc"));
    }

    // Board-tool runs recorded in a unit, without the serial-number
    // look-ups and the module lists.
    std::vector<std::string> calls(int k) const {
        std::vector<std::string> out;
        for (const std::string& l : lines(readText(root(k) + "/tmp/boardtools/calls")))
            if (l != "SERIAL" && l != "nvx_BaseInfo.sh") out.push_back(l);
        return out;
    }

    // The boot-partition tag of a unit.
    std::string tag(int k) const {
        std::string out;
        vornal::test::runCommand(vornal::test::python() +
                                     " -c \"import sys; f=open(sys.argv[1],'rb'); f.seek(1048064); b=f.read(512); "
                                     "print(b[5:b.index(0,4)].decode() if b[:4].hex()=='bebacafe' else 'none')\" " +
                                     shellQuote(root(k) + "/dev/mmcblk1boot0"),
                                 &out);
        return out;
    }

    // The management task of unit k; its reboot stand-in starts it again.
    void startAgent(int k) const {
        chassis(unit(k) + " run agent env PATH=" + shellQuote(root(k) + "/tools-bin:" + env("PATH")) + " " +
                shellQuote(env("MODULEAGENTTASK")) + " -l 7");
        put(root(k) + "/tmp/boardtools/task.pid", readText(unitDir(k) + "/run-agent.pid"));
        EXPECT_TRUE(vornal::test::waitFor([&] { return canConnect(address(k), 9390); })) << unit(k);
    }
    // The pid of unit k's management task now (a reboot changes it).
    pid_t agentPid(int k) const {
        return static_cast<pid_t>(std::atol(readText(root(k) + "/tmp/boardtools/task.pid").c_str()));
    }
    // The tasks the reboots started again end with the chassis.
    void adoptRestartedAgents() const {
        for (int k : units()) {
            const std::string pid = readText(root(k) + "/tmp/boardtools/task.pid");
            if (!pid.empty()) put(unitDir(k) + "/run-agent.pid", pid);
        }
    }

    // Starts the updater on the master, as the service manager does.
    void startUpdater() {
        ASSERT_LT(updater_, 0);
        const std::string log = root(MASTER) + "/upgradetask.log";
        const std::string path = root(MASTER) + "/tools-bin:" + env("PATH");
        updater_ = ::fork();
        if (updater_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("PATH", path.c_str(), 1);
            ::setenv("HEADEND_LOG_STDERR", "1", 1);
            const std::string program = env("UPGRADETASK");
            ::execl(program.c_str(), program.c_str(), "-l", "7", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(vornal::test::waitFor([] { return canConnect("127.0.0.1", 9195); })) << updaterLog();
    }
    // The updater's exit status once it ended by itself within ms; -1 when
    // it still runs.
    int waitUpdater(int ms) {
        int status = 0;
        if (updater_ < 0) return -1;
        if (!vornal::test::waitFor([&] { return ::waitpid(updater_, &status, WNOHANG) == updater_; }, ms))
            return -1;
        updater_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void stopUpdater() {
        if (updater_ < 0) return;
        ::kill(updater_, SIGKILL);
        ::waitpid(updater_, nullptr, 0);
        updater_ = -1;
    }
    std::string updaterLog() const { return readText(root(MASTER) + "/upgradetask.log"); }
    std::string updaterFile(const std::string& name) const {
        return readText(root(MASTER) + "/mnt/storage/UpgradeTask/" + name);
    }
    bool updaterHas(const std::string& name) const {
        return exists(root(MASTER) + "/mnt/storage/UpgradeTask/" + name);
    }

    // The web back end: updater_web.py with its arguments; its output.
    std::string web(const std::string& arguments) const {
        std::string out;
        vornal::test::runCommand(shellQuote(vornal::test::python()) + " " + shellQuote(env("UPDATER_WEB")) + " " +
                                     arguments + " 2>&1",
                                 &out);
        return out;
    }

    eventlogtest::MigratedRoot db{false};  // the master's root

private:
    void prepareUnit(int k) const {
        const std::string r = root(k);
        EXPECT_EQ(0, vornal::test::runCommand(shellQuote(env("BOARDTOOL")) + " install " + shellQuote(r) + " " +
                                              shellQuote(r + "/tools-bin")));
        put(r + "/etc/vornal/version/image_basename", "zv-image-xtq\n");
        put(r + "/sys/block/mmcblk1boot0/force_ro", "1");
        put(r + "/etc/opkg/.keep", "");
        put(r + "/dev/mmcblk1boot0", "");
        EXPECT_EQ(0, vornal::test::runCommand("truncate -s 1M " + shellQuote(r + "/dev/mmcblk1boot0")));
        for (const char* led : {"green/trigger", "green/brightness", "red/trigger", "red/brightness", "blue/trigger"})
            put(r + "/sys/devices/soc0/leds/leds/" + led, "");
        put(r + "/tmp/boardtools/SERIAL.out", "12345" + std::to_string(k) + "\nOK\n");
        put(r + "/tmp/boardtools/task.cmd", env("MODULEAGENTTASK") + "\n-l\n7\n");
    }

    const Package& package_;
    std::string dir_;
    pid_t updater_ = -1;
};

}  // namespace upgradetest

#endif
