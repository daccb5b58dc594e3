// The management task as the master meets it: the program over a scratch
// platform root, called with python3-thrift, its board tools recorded by the
// stand-ins, its package repository served by python3's http.server, in a
// network namespace of its own (fixed ports, the master's name on loopback).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/files.h>
#include <platform/paths.h>

#include "testsupport/testsupport.h"

using vornal::test::ScratchRoot;
using vornal::test::shellQuote;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::string readFile(const std::string& absolute) {
    std::string text;
    vornal::readFILEtoString(absolute, text);
    return text;
}

bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The master's name on loopback, for this test's mount namespace.
void masterOnLoopback(const ScratchRoot& root) {
    static bool done = false;
    if (done) return;
    // Bound from the first module's scratch root: the mount keeps the file
    // for the namespace's life after the root is gone.
    root.write("/hosts", "127.0.0.1 localhost zvnslot1\n");
    const std::string hosts = root.file("/hosts");
    ASSERT_EQ(0, ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr)) << "bind /etc/hosts";
    done = true;
}

// A module: its root with identity, boot partition, LEDs and board tools.
class Module {
public:
    Module() {
        masterOnLoopback(root);
        tools = root.path() + "/tools-bin";
        EXPECT_EQ(0, vornal::test::runCommand(shellQuote(env("BOARDTOOL")) + " install " + shellQuote(root.path()) +
                                              " " + shellQuote(tools)));
        previousPath_ = env("PATH");
        ::setenv("PATH", (tools + ":" + previousPath_).c_str(), 1);
        root.write("/sys/firmware/devicetree/base/vornal/modelo", std::string("XTQ-230\0junk", 12));
        root.write("/sys/firmware/devicetree/base/vornal/hw_version", std::string("HW1\0", 4));
        root.write("/etc/vornal/version/current_version", "3.5.0\nsecond line\n");
        root.write("/etc/vornal/version/image_basename", "zv-image-xtq\n");
        root.write("/sys/class/net/eth0/address", "02:00:00:00:00:2a\n");
        root.file("/etc/opkg/.keep");
        EXPECT_EQ(0, vornal::test::runCommand("truncate -s 1M " + shellQuote(root.file("/dev/mmcblk1boot0"))));
        root.write("/sys/block/mmcblk1boot0/force_ro", "1");
        for (const char* led : {"green/trigger", "green/brightness", "red/trigger", "red/brightness", "blue/trigger"})
            root.write(std::string("/sys/devices/soc0/leds/leds/") + led, "");
        tool("SERIAL", 0, "123456\nOK\n");
    }
    ~Module() {
        stop();
        ::setenv("PATH", previousPath_.c_str(), 1);
    }

    // A board tool's exit status and output.
    void tool(const std::string& name, int status, const std::string& out = "") const {
        root.write("/tmp/boardtools/" + name + ".status", std::to_string(status));
        root.write("/tmp/boardtools/" + name + ".out", out);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile("/tmp/boardtools/calls"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    bool called(const std::string& line) const {
        for (const std::string& l : calls())
            if (l == line) return true;
        return false;
    }

    // Starts the task (through prefix, for strace) and waits until it answers
    // on port; the reboot's stand-in can start it again.
    void start(std::vector<std::string> args, int port, std::vector<std::string> prefix = {}) {
        std::vector<std::string> words = prefix;
        words.push_back(env("MODULEAGENTTASK"));
        words.insert(words.end(), args.begin(), args.end());
        std::string cmd;
        for (const std::string& w : words) cmd += w + "\n";
        root.write("/tmp/boardtools/task.cmd", prefix.empty() ? cmd : "");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int log = ::open(root.file("/task.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(log, 1);
            ::dup2(log, 2);
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            _exit(127);
        }
        ::setpgid(pid_, pid_);
        root.write("/tmp/boardtools/task.pid", std::to_string(pid_) + "\n");
        if (port > 0) {
            ASSERT_TRUE(vornal::test::waitFor([port] { return canConnect(port); })) << readFile("/task.log");
        }
    }
    // The task's exit status, or -1 when it is still running after ms.
    int waitExit(int ms) {
        int status = -1;
        bool ended = vornal::test::waitFor(
            [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        // A task the reboot started again.
        const pid_t again = static_cast<pid_t>(std::atol(readFile("/tmp/boardtools/task.pid").c_str()));
        if (again > 0) ::kill(again, SIGKILL);
    }

    // One call with python3-thrift: its output; *rc the client's status.
    // The task's peak resident size so far (kB; -1 when unknown).
    long peakKb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }

    std::string call(int port, const std::string& method, const std::string& argument = "",
                     const std::string& extra = "", int* rc = nullptr) const {
        std::string out;
        const int status = vornal::test::runCommand(
            "HEADEND_ROOT= " + vornal::test::python() + " " + shellQuote(env("MAT_CLIENT")) + " 127.0.0.1 " +
                std::to_string(port) + " " + method + " " + argument + " " + extra,
            &out);
        if (rc != nullptr) *rc = status;
        return out;
    }

    ScratchRoot root;
    std::string tools;

private:
    pid_t pid_ = -1;
    std::string previousPath_;
};

// The master's package repository: python3's http.server on port 80.
class Repository {
public:
    explicit Repository(const std::string& folder) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string py = vornal::test::python();
            ::execl(py.c_str(), py.c_str(), "-m", "http.server", "80", "--bind", "127.0.0.1", "--directory",
                    folder.c_str(), nullptr);
            _exit(127);
        }
        ready_ = vornal::test::waitFor([] { return canConnect(80); });
    }
    ~Repository() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_;
    bool ready_ = false;
};

// scripts.tar.gz of an image: three scripts that note their run.
void makeScripts(const ScratchRoot& root, const std::string& image, int preInstStatus = 0) {
    for (const std::string name : {"PRE_INST", "INSTALLATION", "POST_INST"}) {
        const int status = name == "PRE_INST" ? preInstStatus : 0;
        root.write("/pkg/scripts/" + name, "#!/bin/sh\necho " + name + " ran\nexit " + std::to_string(status) + "\n");
        ::chmod(root.file("/pkg/scripts/" + name).c_str(), 0755);
    }
    const std::string repo = root.file("/srv/ipk_repo/" + image + "/scripts.tar.gz");
    ASSERT_EQ(0, vornal::test::runCommand("tar -czf " + shellQuote(repo) + " -C " + shellQuote(root.path() + "/pkg") +
                                          " scripts"));
}

std::string tagText(const ScratchRoot& root) {
    std::string out;
    vornal::test::runCommand(vornal::test::python() +
                                 " -c \"import sys; f=open(sys.argv[1],'rb'); f.seek(1048064); b=f.read(512); "
                                 "print(b[5:b.index(0,4)].decode() if b[:4].hex()=='bebacafe' else 'none')\" " +
                                 shellQuote(root.file("/dev/mmcblk1boot0")),
                             &out);
    return out;
}

}  // namespace

// Identity, MAC addresses, a fresh module's status and the clock; the
// serial number looked up again until the tool answers properly.
TEST(Service, IdentityAddressesStatusAndTime) {
    Module m;
    m.tool("SERIAL", 0, "123456\n");  // one line only: no serial
    m.start({"-l", "7", "-p", "9395"}, 9395);
    EXPECT_FALSE(canConnect(9390));
    EXPECT_EQ("{\"hwVersion\": \"HW1\", \"lifetimeHours\": 0, \"model\": \"XTQ-230\", \"serialNumber\": \"\", "
              "\"swVersion\": \"3.5.0\"}\n",
              m.call(9395, "getId"));
    m.tool("SERIAL", 0, "123456\nOK\n");
    EXPECT_NE(std::string::npos, m.call(9395, "getId").find("\"serialNumber\": \"123456\""));
    m.tool("SERIAL", 0, "999\nOK\nmore\n");
    EXPECT_NE(std::string::npos, m.call(9395, "getId").find("\"serialNumber\": \"123456\""));  // kept
    int serialRuns = 0;
    for (const std::string& c : m.calls()) serialRuns += c == "SERIAL";
    EXPECT_EQ(3, serialRuns);  // at start, then once more until it answered

    // eth1 has no address: one entry.
    EXPECT_EQ("[\"02:00:00:00:00:2A\"]\n", m.call(9395, "getModuleMACs"));

    EXPECT_EQ("{\"moduleId\": {\"hwVersion\": \"HW1\", \"lifetimeHours\": 0, \"model\": \"XTQ-230\", "
              "\"serialNumber\": \"123456\", \"swVersion\": \"3.5.0\"}, \"updateInfo\": {\"initUpdateBootState\": 0, "
              "\"initUpdateState\": 0, \"updateState\": 0}}\n",
              m.call(9395, "updateGetStatus"));

    timeval before{};
    ::gettimeofday(&before, nullptr);
    EXPECT_EQ("true\n", m.call(9395, "setTime", "2000000000"));
    const long long offset = std::atoll(readFile("/.simclock_offset_us").c_str());
    EXPECT_NEAR(2000000000.0 - static_cast<double>(before.tv_sec), static_cast<double>(offset) / 1e6, 120.0);
    timeval after{};
    ::gettimeofday(&after, nullptr);
    EXPECT_LT(after.tv_sec - before.tv_sec, 120);  // the host clock stayed
    EXPECT_TRUE(m.called("hwclock --systohc"));
    EXPECT_EQ("false\n", m.call(9395, "setTime", "-5"));
    // The factory reset answers first and runs two seconds later.
    EXPECT_EQ("true\n", m.call(9395, "resetFactoryDefaults"));
    EXPECT_FALSE(m.called("resetFactoryDefaults"));
    EXPECT_TRUE(vornal::test::waitFor([&] { return m.called("resetFactoryDefaults"); }));
    EXPECT_NE(std::string::npos, m.call(9395, "getId").find("XTQ-230"));
}

TEST(Process, DefaultPortAndForcedRebootMarker) {
    Module m;
    {
        // A port taken by another program: the task ends with status 1.
        const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9390);
        ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, ::listen(holder, 1));
        m.start({}, 0);
        EXPECT_EQ(1, m.waitExit(vornal::test::PATIENT_WAIT_MS));
        ::close(holder);
    }
    m.start({}, 9390);
    m.root.write("/tmp/vornal/forceWdReboot", "");
    EXPECT_EQ(1, m.waitExit(vornal::test::PATIENT_WAIT_MS));
    // Present at start: the process ends at once.
    m.start({}, 0);
    EXPECT_EQ(1, m.waitExit(vornal::test::PATIENT_WAIT_MS));
    ::unlink(m.root.file("/tmp/vornal/forceWdReboot").c_str());
}

// The task killed (kill -9) while it records a step again and again, each
// time after another count of answered calls: every start after a kill reads
// the status file whole, with the step last recorded.
TEST(Upgrade, StatusFileWholeAcrossKills) {
    Module m;
    // The master's end in a loop: the status the task started with, then a
    // line per answered updateFinish.
    m.root.write("/finish_loop.py",
                 "import os, sys\n"
                 "sys.path.insert(0, os.environ['HEADEND_PY_BINDINGS'])\n"
                 "from thrift.protocol import TBinaryProtocol\n"
                 "from thrift.transport import TSocket, TTransport\n"
                 "from module import ModuleAgentTaskSrv\n"
                 "t = TTransport.TFramedTransport(TSocket.TSocket('127.0.0.1', 9390))\n"
                 "c = ModuleAgentTaskSrv.Client(TBinaryProtocol.TBinaryProtocol(t))\n"
                 "t.open()\n"
                 "print('state', c.updateGetStatus().updateInfo.updateState, flush=True)\n"
                 "n = 0\n"
                 "while True:\n"
                 "    c.updateFinish()\n"
                 "    n += 1\n"
                 "    print(n, flush=True)\n");
    const std::string loop = "HEADEND_ROOT= " + vornal::test::python() + " " + shellQuote(m.root.file("/finish_loop.py")) +
                             " 2>/dev/null";
    for (int kill = 0; kill < 50; kill++) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        m.start({}, 9390);
        m.root.write("/tmp/boardtools/task.pid", "");  // no reboot here: stop() ends the task alone
        FILE* client = ::popen(loop.c_str(), "r");
        ASSERT_NE(nullptr, client);
        char line[64] = {};
        ASSERT_NE(nullptr, std::fgets(line, sizeof line, client));
        // 11: TAG_FINISH, recorded by every updateFinish before the kill.
        EXPECT_EQ(kill == 0 ? "state 0\n" : "state 11\n", std::string(line));
        const int answered = 1 + kill % 7;
        for (int n = 0; n < answered; n++) ASSERT_NE(nullptr, std::fgets(line, sizeof line, client));
        m.stop();
        ::pclose(client);
        std::string status;
        ASSERT_TRUE(vornal::readFILEtoString(m.root.file("/mnt/storage/ModuleAgentTask/upgrade-status.json"), status));
        EXPECT_EQ(R"({"1":{"i32":0},"2":{"i32":0},"3":{"i32":11}})", status);
    }
    EXPECT_EQ(std::string::npos, readFile("/task.log").find("damaged"));
}

// A whole upgrade in the orchestrator's order, across the reboot.
TEST(Upgrade, StepsAcrossTheReboot) {
    Module m;
    makeScripts(m.root, "zv-image-xtq");
    Repository repo(m.root.path() + "/srv");
    ASSERT_TRUE(repo.ready());
    m.root.write("/mnt/storage/ModuleAgentTask/zv-upgrade-log", "previous upgrade\n");
    m.start({"-l", "7"}, 9390);
    const std::string status = "/mnt/storage/ModuleAgentTask/upgrade-status.json";
    auto state = [&] { return readFile(status); };
    auto expectState = [&](int init, int boot, int now) {
        EXPECT_EQ("{\"1\":{\"i32\":" + std::to_string(init) + "},\"2\":{\"i32\":" + std::to_string(boot) +
                      "},\"3\":{\"i32\":" + std::to_string(now) + "}}",
                  state());
    };

    EXPECT_EQ("true\n", m.call(9390, "updateStopServices"));
    expectState(0, 0, 2);
    struct stat st {};
    ASSERT_EQ(0, ::stat(m.root.file(status).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("previous upgrade\n", readFile("/mnt/storage/ModuleAgentTask/zv-upgrade-log.old"));
    EXPECT_EQ("heartbeat\n", readFile("/sys/devices/soc0/leds/leds/blue/trigger"));
    EXPECT_EQ("none\n", readFile("/sys/devices/soc0/leds/leds/green/trigger"));

    EXPECT_EQ("true\n", m.call(9390, "updateRunBackup"));
    expectState(0, 0, 4);
    EXPECT_EQ("BACKUP OK\n", tagText(m.root));

    EXPECT_EQ("true\n", m.call(9390, "updateRunPreUpgrade"));
    expectState(0, 0, 6);
    EXPECT_EQ("src/gz specific_packages http://zvnslot1/ipk_repo/zv-image-xtq/repo\n"
              "src/gz common_packages http://zvnslot1/ipk_repo/common/repo\n",
              readFile("/etc/opkg/zvupgrade.conf"));
    EXPECT_EQ("true\n", m.call(9390, "updateRunUpgrade"));
    expectState(0, 0, 8);
    EXPECT_EQ("true\n", m.call(9390, "updateRunPostUpgrade"));
    expectState(0, 0, 10);
    EXPECT_EQ("true\n", m.call(9390, "updateFinish"));
    expectState(0, 0, 11);
    EXPECT_EQ("UPGRADE OK\n", tagText(m.root));

    // The upgrade log: one block per command, with the commands as run.
    const std::string log = readFile("/mnt/storage/ModuleAgentTask/zv-upgrade-log");
    for (const char* text :
         {"==================\n", "\nCMD: stopModuleAppForUpgrade.sh\n------------------\n",
          "CMD: purgeStorage\n", "/checkFixActivePartition\n------------------\n", "CMD: wget -q -P ",
          " http://zvnslot1/ipk_repo/zv-image-xtq/scripts.tar.gz\n------------------\n", "CMD: tar -zxf ",
          "/scripts/PRE_INST\n------------------\nPRE_INST ran\n++++++++++++++++++\nCMD: sync\n",
          "INSTALLATION ran\n", "POST_INST ran\n"})
        EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
    EXPECT_EQ(std::string::npos, log.find("previous upgrade"));
    // No fixed /tmp name: the tools' copies and the scripts in private folders.
    EXPECT_EQ(std::string::npos, log.find("/tmp/upgrade/"));
    EXPECT_EQ(std::string::npos, log.find("/tmp/checkFixActivePartition"));

    EXPECT_EQ("true\n", m.call(9390, "updateReboot"));
    EXPECT_FALSE(m.called("rebootFromUpdate"));  // the reply comes first
    expectState(0, 0, 12);
    // The reboot: the journal saved, the background sequence, the boot
    // loader's step and the task started again.
    ASSERT_TRUE(vornal::test::waitFor([&] { return m.called("rebootFromUpdate"); }));
    EXPECT_TRUE(vornal::FileExists("/mnt/storage/ModuleAgentTask/systemd.log.beforeUpdateReboot.gz"));
    EXPECT_TRUE(vornal::FileExists("/forcefsck"));
    std::vector<std::string> expected{"stopModuleAppForUpgrade.sh", "purgeStorage", "checkFixActivePartition",
                                      "doActivePartitionBackup",   "journalctl -x", "systemctl stop ntpd",
                                      "hwclock --systohc",          "checkFixActivePartition", "rebootFromUpdate"};
    std::vector<std::string> seen;
    for (const std::string& c : m.calls())
        if (c != "SERIAL") seen.push_back(c);
    EXPECT_EQ(expected, seen);
    ASSERT_TRUE(vornal::test::waitFor([&] {
        return m.call(9390, "updateGetStatus").find("\"initUpdateState\": 12") != std::string::npos;
    }));
    EXPECT_NE(std::string::npos,
              m.call(9390, "updateGetStatus").find("{\"initUpdateBootState\": 2, \"initUpdateState\": 12, \"updateState\": 12}"));
    EXPECT_EQ("UPGRADE COUNT 1\n", tagText(m.root));
    EXPECT_EQ("true\n", m.call(9390, "updateRunIntegrityCheck"));
    EXPECT_EQ("true\n", m.call(9390, "updateSetActiveOK"));
    EXPECT_EQ("ACTIVE OK\n", tagText(m.root));
    EXPECT_EQ("true\n", m.call(9390, "updateSetBackupOK"));
    EXPECT_EQ("BACKUP OK\n", tagText(m.root));
    EXPECT_EQ("1", readFile("/sys/block/mmcblk1boot0/force_ro"));
}

// A fallback of the boot loader: ROLLBACK OK at start becomes ACTIVE OK and
// the status tells the master.
TEST(Upgrade, RollbackAfterTheReboot) {
    Module m;
    m.root.write("/tmp/boardtools/rollback", "3.4.0\n");
    m.start({}, 9390);
    EXPECT_EQ("true\n", m.call(9390, "updateFinish"));
    EXPECT_EQ("true\n", m.call(9390, "updateReboot"));
    ASSERT_TRUE(vornal::test::waitFor([&] {
        return m.call(9390, "updateGetStatus").find("\"initUpdateBootState\": 3") != std::string::npos;
    }));
    EXPECT_NE(std::string::npos, m.call(9390, "getId").find("\"swVersion\": \"3.4.0\""));
    EXPECT_EQ("ACTIVE OK\n", tagText(m.root));
}

// What goes wrong: the repository down, the partition check asking for a
// file-system check, a board without LEDs.
TEST(Upgrade, Failures) {
    Module m;
    m.start({}, 9390);
    EXPECT_EQ("false\n", m.call(9390, "updateRunPreUpgrade"));  // nothing serves port 80
    EXPECT_EQ("{\"1\":{\"i32\":0},\"2\":{\"i32\":0},\"3\":{\"i32\":0}}",
              readFile("/mnt/storage/ModuleAgentTask/upgrade-status.json"));
    const std::string log = readFile("/mnt/storage/ModuleAgentTask/zv-upgrade-log");
    EXPECT_NE(std::string::npos, log.find("CMD: wget -q -P ")) << log;

    m.tool("checkFixActivePartition", 1);
    int rc = 0;
    EXPECT_EQ(0u, m.call(9390, "updateStopServices", "", "", &rc).find("EXC FsckNeeded "));
    EXPECT_EQ(3, rc);
    m.tool("checkFixActivePartition", 0);
    m.tool("stopModuleAppForUpgrade.sh", 4);
    EXPECT_EQ("false\n", m.call(9390, "updateStopServices"));
    EXPECT_EQ("{\"1\":{\"i32\":0},\"2\":{\"i32\":0},\"3\":{\"i32\":1}}",
              readFile("/mnt/storage/ModuleAgentTask/upgrade-status.json"));
    m.tool("doActivePartitionBackup", 2);
    EXPECT_EQ("false\n", m.call(9390, "updateRunBackup"));
    m.tool("checkIPKsIntegrity", 1);
    EXPECT_EQ("false\n", m.call(9390, "updateRunIntegrityCheck"));

    ::unlink(m.root.file("/sys/devices/soc0/leds/leds/red/trigger").c_str());
    const std::string out = m.call(9390, "updateStopServices", "", "", &rc);
    EXPECT_EQ(3, rc);
    EXPECT_NE(std::string::npos, out.find("EXC TApplicationException 0 Could not write to one or more sysfs led")) << out;
    // The service goes on.
    EXPECT_NE(std::string::npos, m.call(9390, "getId").find("XTQ-230"));
}

// A hostile image name reaches the programs as one word: nothing else runs,
// and no shell is ever started.
TEST(Upgrade, HostileNamesRunNothingElse) {
    Module m;
    const std::string image = "x'; touch /tmp/pwned; echo '";
    m.root.write("/etc/vornal/version/image_basename", image + "\n");
    makeScripts(m.root, "zv-image-xtq");
    Repository repo(m.root.path() + "/srv");
    ASSERT_TRUE(repo.ready());
    const std::string trace = m.root.path() + "/strace.log";
    m.start({}, 9390, {"strace", "-f", "-qq", "-s", "512", "-e", "trace=execve", "-o", trace});
    EXPECT_EQ("false\n", m.call(9390, "updateRunPreUpgrade"));
    EXPECT_FALSE(vornal::FileExists("/tmp/pwned"));
    EXPECT_EQ(0, ::access("/tmp/pwned", F_OK) == 0 ? 1 : 0);
    const std::string log = readFile("/mnt/storage/ModuleAgentTask/zv-upgrade-log");
    EXPECT_NE(std::string::npos, log.find("'http://zvnslot1/ipk_repo/x'\\''; touch /tmp/pwned; echo '\\''/scripts.tar.gz'"))
        << log;
    std::string traced;
    ASSERT_TRUE(vornal::test::waitFor([&] {
        std::ifstream in(trace);
        std::stringstream s;
        s << in.rdbuf();
        traced = s.str();
        return traced.find("wget") != std::string::npos;
    }));
    for (const char* shell : {"/sh\"", "/bash\"", "/dash\"", "\"sh\""})
        EXPECT_EQ(std::string::npos, traced.find(shell)) << shell << "\n" << traced;
    EXPECT_NE(std::string::npos, traced.find("touch /tmp/pwned")) << traced;  // as part of wget's one argument
}

// The log archive arrives whole however large it is, sent from its file
// without being held in the task's memory.
TEST(LogArchive, TwentyMegabytesArriveWhole) {
    Module m;
    ASSERT_EQ(0, vornal::test::runCommand("head -c 20971520 /dev/urandom > " +
                                          shellQuote(m.root.file("/mnt/storage/ModuleAgentTask/big.bin"))));
    m.start({}, 9390);
    const long peakBefore = m.peakKb();
    const std::string out = m.root.path() + "/logs.tar.gz";
    int rc = -1;
    const std::string size = m.call(9390, "getLogFiles", "", "--out " + shellQuote(out), &rc);
    ASSERT_EQ(0, rc) << size;
    EXPECT_GT(std::atol(size.c_str()), 20971520L);
    // Held whole even once, the archive would raise the peak by 20 MB.
    ASSERT_GT(peakBefore, 0);
    EXPECT_LT(m.peakKb() - peakBefore, 10 * 1024) << peakBefore << " kB before, " << m.peakKb() << " kB after";
    std::string listing;
    ASSERT_EQ(0, vornal::test::runCommand(
                     vornal::test::python() +
                         " -c \"import sys,tarfile; t=tarfile.open(sys.argv[1],'r:gz'); "
                         "[print(m.name, oct(m.mode), m.size) for m in sorted(t.getmembers(), key=lambda m: m.name)]\" " +
                         shellQuote(out),
                     &listing));
    EXPECT_NE(std::string::npos, listing.find("logs/ModuleAgentTask/big.bin 0o644 20971520\n")) << listing;
    EXPECT_TRUE(vornal::findFilesDirectory("/tmp", "backup-tmp-").empty());
}
