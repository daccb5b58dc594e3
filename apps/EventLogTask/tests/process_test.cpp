// The EventLogTask program on its fixed ports (own network namespace), with
// python3-thrift and the headend library as its peers and the sqlite3 tool
// reading its database.  main() gives the process a private mount namespace
// in which /etc/hosts names the master unit 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <fstream>
#include <iostream>
#include <sstream>

#include <headendcommon/userlog.h>
#include <moduleipc/thrift_utils.h>
#include <platform/userlogs.h>
#include <testsupport/peerflood.h>

#include "UserLogConfigSrv.h"
#include "UserLogSendSrv.h"
#include "eventlog_fixture.h"
#include "eventlogtask.h"

namespace {

using eventlogtest::MigratedRoot;
using vornal::test::runCommand;
using vornal::test::shellQuote;
using namespace vornal::thrift::userlogs;

bool g_masterResolvesToLoopback = false;

std::string program() {
    const char* p = std::getenv("EVENTLOGTASK");
    return p ? p : "EventLogTask";
}

std::string peer() { return shellQuote(vornal::test::python()) + " " +
                            shellQuote(vornal::test::sourceDir() + "/apps/EventLogTask/tests/eventlog_peer.py"); }

std::string listening() {
    std::string out;
    runCommand("ss -ltnH", &out);
    return out;
}

bool listensOn(const std::string& ss, const std::string& address) {
    return ss.find(" " + address + " ") != std::string::npos;
}

// The program started under the root, killed at the end; its console log in
// a file.  With a notify socket it tells its readiness there.
class RunningService {
public:
    RunningService(const MigratedRoot& db, const std::string& env = "", const std::string& level = "7")
        : log(db.root.path() + "/service.log") {
        notifyPath_ = db.root.path() + "/notify.sock";
        ::unlink(notifyPath_.c_str());
        notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", notifyPath_.c_str());
        ::bind(notify_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pid = ::fork();
        if (pid == 0) {
            const std::string cmd = "NOTIFY_SOCKET=" + shellQuote(notifyPath_) + " " + env + " exec " +
                                    shellQuote(program()) + " -c -l " + level + " 2>" + shellQuote(log);
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~RunningService() {
        stop();
        ::close(notify_);
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // The readiness notice; what ss showed at that moment.
    bool waitReady(std::string* ssAtReady = nullptr) {
        pollfd p{notify_, POLLIN, 0};
        if (::poll(&p, 1, vornal::test::PATIENT_WAIT_MS) != 1) return false;
        char buf[256];
        const ssize_t n = ::recv(notify_, buf, sizeof buf, 0);
        if (ssAtReady) *ssAtReady = listening();
        return n > 0 && std::string(buf, static_cast<size_t>(n)) == "READY=1";
    }
    std::string logText() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // What the process has resident now (VmRSS), or at its peak (VmHWM).
    long residentKb(const std::string& field = "VmRSS:") const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
        }
        return -1;
    }

    std::string log;
    pid_t pid = -1;

private:
    std::string notifyPath_;
    int notify_ = -1;
};

struct Case {
    std::string args;
    int rc;
    std::string out;  // both streams, whole
};

TEST(EventLogTaskOptions, CasesGiveTheirTextsAndStatuses) {
    const std::string usage =
        "usage: " + program() +
        " [ -clvh ] \nExample project description\nOptions:\n   [ -c ] [ --console ] (type=FLAG)\n"
        "          Log to console. Default: not print to console.\n   [ -l ] [ --level ] (type=INTEGER, "
        "range=3...7, default=5)\n          Max log level value to print:\n           3 == ERROR\n           4 == "
        "WARNING\n           5 == NOTICE\n           6 == INFORMATION\n           7 == DEBUG\n   [ -v ] [ "
        "--version ] (type=FLAG)\n          Program version and exit.\n   [ -h ] [ --help ] (type=FLAG)\n       "
        "   Display this help and exit.\n";
    const std::string tryHelp = "Try `" + program() + " --help' for more information.\n";
    const std::vector<Case> cases = {
        {"-l 2", 1, "parameter range error: level must be >= 3\n"},
        {"--level=abc", 1, "parameter range error: level must be >= 3\n"},
        {"-l 8", 1, "parameter range error: level must be <= 7\n"},
        {"-v -l 9", 1, "parameter range error: level must be <= 7\n"},
        {"-c -l 7 -v extra", 0, "\nVersion: 2.10.1\n"},
        {"--version", 0, "\nVersion: 2.10.1\n"},
        {"-h", 0, usage},
        {"-h -x -l 99", 0, usage},
        {"-x", 1, tryHelp},
        {"-l", 1, tryHelp},
        {"--bogus", 1, tryHelp},
    };
    MigratedRoot db(false);
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(runCommand(shellQuote(program()) + " " + c.args + " 2>&1", &out), c.rc) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
    }
    // None of them migrated or opened the database.
    EXPECT_FALSE(vornal::test::waitFor([&] { return ::access(db.database().c_str(), F_OK) == 0; }, 100));
}

TEST(EventLogTaskProcess, StartsAfterAFailedMigrationAndListensInOrder) {
    MigratedRoot db(false);
    RunningService service(db, "QZ_MIGRATE_EXIT_STATUS=3");
    std::string ss;
    ASSERT_TRUE(service.waitReady(&ss)) << service.logText();
    // Both listen when the notice comes; 11001 on loopback only.
    EXPECT_TRUE(listensOn(ss, "127.0.0.1:11001")) << ss;
    EXPECT_FALSE(listensOn(ss, "0.0.0.0:11001") || listensOn(ss, "*:11001") || listensOn(ss, "[::]:11001")) << ss;
    EXPECT_TRUE(listensOn(ss, "0.0.0.0:11000") || listensOn(ss, "*:11000") || listensOn(ss, "[::]:11000")) << ss;
    ASSERT_TRUE(vornal::test::waitFor([&] { return service.logText().find("Entering main loop...") != std::string::npos; }));
    const std::string log = service.logText();
    EXPECT_NE(log.find("Error running qz-migrate migrations script: 768\n"), std::string::npos) << log;
    const size_t config = log.find("Started threaded simple server, on port: 11001\n");
    const size_t send = log.find("Started threaded simple server, on port: 11000\n");
    ASSERT_NE(config, std::string::npos) << log;
    ASSERT_NE(send, std::string::npos) << log;
    EXPECT_LT(config, send);
    EXPECT_LT(send, log.find("Entering main loop..."));
    EXPECT_NE(log.find("No data in configuration db. Make Default value"), std::string::npos);
    EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Universal\n");

    // Both serve.
    std::string out;
    EXPECT_EQ(runCommand(peer() + " getconfig 11001", &out), 0);
    EXPECT_EQ(out, "[]\n");
    runCommand("echo '[[300, 5, {}, \"zvnslot1\"]]' | " + peer() + " send 11000", &out);
    EXPECT_EQ(out, "1\n");
}

TEST(EventLogTaskProcess, EventsAreCheckedStoredAndRefused) {
    MigratedRoot db(false);
    RunningService service(db);
    ASSERT_TRUE(service.waitReady()) << service.logText();
    EXPECT_NE(service.logText().find("Success running qz-migrate migrations script"), std::string::npos);

    struct Send {
        std::string event;  // [id, timestamp, parameters, slot]
        std::string answer;
    };
    const std::vector<Send> sends = {
        {R"([2301, 1700000001, {"moduleName": "Input", "moduleSlot": "3"}, "zvnslot2"])", "1"},
        {R"([2301, 1700000002, {"moduleName": "Input"}, "zvnslot2"])", "3"},
        {R"([2301, 1700000003, {"moduleName": "Input", "moduleSlot": "3", "extra": "x"}, "zvnslot2"])", "4"},
        {R"([2301, 1700000004, {"moduleName": "Input", "slot": "3"}, "zvnslot2"])", "4"},
        {R"([300, 1700000005, {}, "zvnslot1"])", "1"},
        {R"([300, 1700000006, {"a": "1"}, "zvnslot1"])", "4"},
        {R"([2301, 1700000007, {"moduleName": "", "moduleSlot": "100%"}, "zvnslot3"])", "1"},
        {R"([5301, 4102444800, {"camNumber": "1", "camModel": "Irdeto"}, "zvnslot4"])", "1"},
        {R"([77, 1700000009, {}, "zvnslot2"])", "4"},
        {R"([300, 1700000012, {}, "zvnslot8"])", "1"},
    };
    std::string events = "[";
    std::string answers;
    for (const Send& s : sends) {
        events += (events.size() > 1 ? "," : "") + s.event;
        answers += s.answer + "\n";
    }
    db.root.write("/events.json", events + "]");
    std::string out;
    EXPECT_EQ(runCommand(peer() + " send 11000 < " + shellQuote(db.root.path() + "/events.json"), &out), 0);
    EXPECT_EQ(out, answers);
    EXPECT_EQ(db.sql("SELECT id, timestamp, userLogsID, parameters, model, repeated, lastRepeated FROM userLogs"),
              "1|1700000001|2301|{\"1\":{\"map\":[\"str\",\"str\",2,{\"moduleName\":\"Input\",\"moduleSlot\":\"3\"}]}}"
              "|zvnslot2||\n"
              "2|1700000005|300|{\"1\":{\"map\":[\"str\",\"str\",0,{}]}}|zvnslot1||\n"
              "3|1700000007|2301|{\"1\":{\"map\":[\"str\",\"str\",2,{\"moduleName\":\"\",\"moduleSlot\":\"100%\"}]}}"
              "|zvnslot3||\n"
              "4|4102444800|5301|{\"1\":{\"map\":[\"str\",\"str\",2,{\"camModel\":\"Irdeto\",\"camNumber\":\"1\"}]}}"
              "|zvnslot4||\n"
              "5|1700000012|300|{\"1\":{\"map\":[\"str\",\"str\",0,{}]}}|zvnslot8||\n");

    // The same event from the headend library (to "zvnslot1", the master)
    // and from python3-thrift: stored alike.
    if (g_masterResolvesToLoopback) {
        UserLogParameters p;
        p.parameters = {{"camNumber", "2"}, {"camModel", "Conax"}};
        EXPECT_EQ(vornal::sendUserLogToMaster(LOG_MODULE_CAM_RESET, p, "zvnslot5", 2000, 2000, 30000), 0);
        runCommand("echo '[[5301, 1700000010, {\"camNumber\": \"2\", \"camModel\": \"Conax\"}, \"zvnslot6\"]]' | " +
                       peer() + " send 11000",
                   &out);
        EXPECT_EQ(out, "1\n");
        EXPECT_EQ(db.sql("SELECT userLogsID, parameters, model FROM userLogs WHERE id > 5"),
                  "5301|{\"1\":{\"map\":[\"str\",\"str\",2,{\"camModel\":\"Conax\",\"camNumber\":\"2\"}]}}|zvnslot5\n"
                  "5301|{\"1\":{\"map\":[\"str\",\"str\",2,{\"camModel\":\"Conax\",\"camNumber\":\"2\"}]}}|zvnslot6\n");
    } else {
        ADD_FAILURE() << "no private mount namespace for /etc/hosts";
    }

    // A journal that refuses: DBError, no row.
    db.sql("CREATE TRIGGER refuse BEFORE INSERT ON userLogs BEGIN SELECT RAISE(FAIL, 'refused'); END;");
    const std::string before = db.sql("SELECT count(*) FROM userLogs");
    runCommand("echo '[[1300, 1700000011, {}, \"zvnslot7\"]]' | " + peer() + " send 11000", &out);
    EXPECT_EQ(out, "DBError: Can't insert logs\n");
    EXPECT_EQ(db.sql("SELECT count(*) FROM userLogs"), before);
    EXPECT_EQ(db.sql("SELECT count(*) FROM userLogs WHERE model = 'zvnslot7'"), "0\n");
}

TEST(EventLogTaskProcess, RecipientsAndTimeZoneSurviveARestart) {
    MigratedRoot db(false);
    std::string out;
    {
        RunningService service(db);
        ASSERT_TRUE(service.waitReady()) << service.logText();
        db.root.write("/list.json", R"([["ops@example.com", 2], ["night@example.com", 0], ["100%@example.com", 1]])");
        EXPECT_EQ(runCommand(peer() + " setconfig 11001 < " + shellQuote(db.root.path() + "/list.json")), 0);
        EXPECT_EQ(runCommand(peer() + " timezone 11001 Europe/Madrid"), 0);
        EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"),
                  "1|ops@example.com|2\n2|night@example.com|0\n3|100%@example.com|1\n");
        EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Europe/Madrid\n");
    }
    RunningService again(db);
    ASSERT_TRUE(again.waitReady()) << again.logText();
    EXPECT_EQ(runCommand(peer() + " getconfig 11001", &out), 0);
    EXPECT_EQ(out, "[[\"ops@example.com\", 2], [\"night@example.com\", 0], [\"100%@example.com\", 1]]\n");
    EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Europe/Madrid\n");
    EXPECT_EQ(runCommand(peer() + " timezone 11001 ''"), 0);
    EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Universal\n");
    EXPECT_EQ(again.logText().find("No data in configuration db"), std::string::npos);
}

TEST(EventLogTaskProcess, APortThatCannotBeOpenedEndsTheProcess) {
    MigratedRoot db(false);
    // Something else holds the configuration port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(11001);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    RunningService service(db);
    int status = 0;
    ASSERT_EQ(::waitpid(service.pid, &status, 0), service.pid);
    service.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(service.logText().find("Couldn't start threaded simple server on port: 11001\n"), std::string::npos)
        << service.logText();
    EXPECT_EQ(listening().find(":11000 "), std::string::npos);
    ::close(holder);
}

int connectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::string frameLength(uint32_t length) {
    const uint32_t n = htonl(length);
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

// A frame announced past the ports' limit, from one byte past it to 2 GiB, is
// refused on either port before anything of it is read.
TEST(EventLogTaskProcess, OversizedFramesAreClosedAtOnce) {
    MigratedRoot db(false);
    RunningService service(db);
    ASSERT_TRUE(service.waitReady()) << service.logText();
    for (const int port : {11000, 11001}) {
        for (const uint32_t length : {0x80000000u, 0x7fffffffu, 0x00800001u,
                                      static_cast<uint32_t>(vornal::EventLogTask::kMaxUserLogFrameBytes) + 1}) {
            SCOPED_TRACE("a frame of " + std::to_string(length) + " bytes on port " + std::to_string(port));
            const int s = connectTo(port);
            ASSERT_GE(s, 0);
            const std::string header = frameLength(length);
            ASSERT_EQ(::send(s, header.data(), header.size(), MSG_NOSIGNAL), 4);
            // A call on a connection made after the header was sent: by its
            // answer the server has read the header and closed that
            // connection (left to the deadline of a silent peer, it would
            // stay open 2 s).
            std::string out;
            if (port == 11000) {
                runCommand("echo '[[300, 1, {}, \"zvnslot1\"]]' | " + peer() + " send 11000", &out);
                EXPECT_EQ(out, "1\n");
            } else {
                EXPECT_EQ(runCommand(peer() + " getconfig 11001", &out), 0) << out;
            }
            pollfd p{s, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 0), 1);
            char c;
            EXPECT_EQ(::recv(s, &c, 1, MSG_DONTWAIT), 0);
            ::close(s);
        }
    }
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

TEST(EventLogTaskProcess, HostileInputsAreRefusedOnTheSameConnection) {
    MigratedRoot db(false);
    RunningService service(db);
    ASSERT_TRUE(service.waitReady()) << service.logText();
    const auto start = std::chrono::steady_clock::now();

    // The send service: one case per bound, each answered on the one
    // connection, a valid event served after every refusal.
    const std::string k1 = std::string(1024, 'v');
    std::string many;
    for (int i = 0; i < 33; ++i) many += (i ? ", " : "") + std::string("\"p") + std::to_string(i) + "\": \"1\"";
    struct Send {
        std::string event;  // [id, timestamp, parameters, slot]
        std::string answer;
    };
    const std::vector<Send> sends = {
        // Sixty-four times the bound, within the port's frame.
        {R"([2301, 1, {"moduleName": ")" + std::string(64 * 1024, 'x') + R"(", "moduleSlot": "3"}, "zvnslot2"])",
         "4"},
        {R"([2301, 2, {"moduleName": ")" + k1 + "v" + R"(", "moduleSlot": "3"}, "zvnslot2"])", "4"},
        {R"([2301, 3, {"moduleName": "A", ")" + k1 + R"(n": "3"}, "zvnslot2"])", "4"},
        {R"([300, 4, {}, ")" + k1 + R"(s"])", "4"},
        {R"([2301, 5, {)" + many + R"(}, "zvnslot2"])", "4"},
        {R"([77, 6, {}, "zvnslot2"])", "4"},
        {R"([2301, 7, {"moduleName": ")" + k1 + R"(", "moduleSlot": ")" + k1 + R"("}, ")" + k1 + R"("])", "1"},
    };
    std::string events = "[";
    std::string answers;
    for (const Send& s : sends) {
        events += (events.size() > 1 ? "," : "") + s.event + R"(, [300, 100, {}, "zvnslot1"])";
        answers += s.answer + "\n1\n";
    }
    db.root.write("/events.json", events + "]");
    std::string out;
    EXPECT_EQ(runCommand(peer() + " send 11000 < " + shellQuote(db.root.path() + "/events.json"), &out), 0);
    EXPECT_EQ(out, answers);
    // Only the event at the bounds and the valid ones (folded) are kept.
    EXPECT_EQ(db.sql("SELECT timestamp, userLogsID, length(model), repeated FROM userLogs ORDER BY id"),
              "100|300|8|\n100|300|8|5\n7|2301|1024|\n");

    // The configuration service: a list taken at its bound, then one call
    // per hostile input, each failed with an application exception and
    // changing neither the configuration nor the tables.
    std::string list = "[";
    for (int i = 0; i < 48; ++i) list += std::string(i ? ", " : "") + "[\"r" + std::to_string(i % 40) + "@example.com\", 1]";
    db.root.write("/list.json", list + "]");
    EXPECT_EQ(runCommand(peer() + " setconfig 11001 < " + shellQuote(db.root.path() + "/list.json")), 0);
    EXPECT_EQ(runCommand(peer() + " timezone 11001 Europe/Madrid"), 0);
    std::string taken;
    EXPECT_EQ(runCommand(peer() + " getconfig 11001", &taken), 0);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), '@'), 48) << taken;
    // Within the port's frame (some 32 bytes each).
    std::string huge = "[";
    for (int i = 0; i < 3000; ++i) huge += std::string(i ? ", " : "") + "[\"r" + std::to_string(i) + "@example.com\", 2]";
    db.root.write("/huge.json", huge + "]");
    db.root.write("/long.json", "[[\"" + std::string(1025, 'a') + "@example.com\", 2]]");
    db.root.write("/49.json", list + ", [\"last@example.com\", 0]]");
    // Within the port's frame.
    db.root.write("/zone-frame.txt", std::string(vornal::EventLogTask::kMaxUserLogFrameBytes - 4096, 'z'));
    const std::string zone64 = "America/Argentina/" + std::string(64 - 18, 'x');
    // Values the tables would keep other than given (cut at the NUL, -1 as
    // 4294967295) and values no recipient or zone has.
    db.root.write("/nul.json", R"([["r0@example.com", 1], ["nul\u0000@example.com", 1]])");
    db.root.write("/crlf.json", R"([["r0@example.com\r\nBcc: x@example.com", 1]])");
    db.root.write("/level99.json", R"([["r0@example.com", 99]])");
    db.root.write("/level-1.json", R"([["r0@example.com", 1], ["r1@example.com", -1]])");
    db.root.write("/zone-nul.txt", std::string("Europe/Ma\0drid", 14));
    db.root.write("/zone-esc.txt", "Europe/Madrid\x1b[2J");
    const struct {
        const char* name;
        std::string call;  // the peer's arguments after the port
    } calls[] = {
        // Refused before it is walked for duplicates.
        {"3,000 recipients", "setconfig 11001 < " + shellQuote(db.root.path() + "/huge.json")},
        {"an address of 1,037 bytes", "setconfig 11001 < " + shellQuote(db.root.path() + "/long.json")},
        {"49 recipients", "setconfig 11001 < " + shellQuote(db.root.path() + "/49.json")},
        {"a time zone of 65 bytes", "timezone 11001 " + shellQuote(zone64 + "x")},
        {"a time zone of nearly the whole frame",
         "timezone 11001 - < " + shellQuote(db.root.path() + "/zone-frame.txt")},
        {"an address with a NUL", "setconfig 11001 < " + shellQuote(db.root.path() + "/nul.json")},
        {"an address with a line end", "setconfig 11001 < " + shellQuote(db.root.path() + "/crlf.json")},
        {"level 99", "setconfig 11001 < " + shellQuote(db.root.path() + "/level99.json")},
        {"level -1", "setconfig 11001 < " + shellQuote(db.root.path() + "/level-1.json")},
        {"a time zone with a NUL", "timezone 11001 - < " + shellQuote(db.root.path() + "/zone-nul.txt")},
        {"a time zone with an escape", "timezone 11001 - < " + shellQuote(db.root.path() + "/zone-esc.txt")},
    };
    for (const auto& c : calls) {
        EXPECT_EQ(runCommand(peer() + " " + c.call, &out), 2) << c.name;
        EXPECT_EQ(out.rfind("AppError: ", 0), 0u) << c.name << ": " << out;
        EXPECT_EQ(runCommand(peer() + " getconfig 11001", &out), 0);
        EXPECT_EQ(out, taken) << c.name;
        EXPECT_EQ(db.sql("SELECT count(*), count(DISTINCT emailAddress) FROM emailNotifications"), "48|40\n")
            << c.name;
        EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Europe/Madrid\n") << c.name;
    }
    // Nor the zone in memory: set again, it writes nothing over a row
    // changed behind the service's back.
    db.sql("UPDATE config SET timezone = 'behind'");
    EXPECT_EQ(runCommand(peer() + " timezone 11001 Europe/Madrid", &out), 0) << out;
    EXPECT_EQ(db.sql("SELECT * FROM config"), "1|behind\n");
    db.sql("UPDATE config SET timezone = 'Europe/Madrid'");
    // A zone name of the longest form taken is stored.
    EXPECT_EQ(runCommand(peer() + " timezone 11001 " + shellQuote(zone64), &out), 0) << out;
    EXPECT_EQ(db.sql("SELECT * FROM config"), "1|" + zone64 + "\n");

    // Each service logged its first refusal from this peer; the rest of the
    // minute stayed quiet.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    const std::string log = service.logText();
    const size_t sendLines = countOf(log, " from 127.0.0.1 refused: ");
    EXPECT_NE(log.find("User log 2301 from 127.0.0.1 refused: a parameter of 65536 bytes (at most 1024)"),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_NE(log.find("Recipient list from 127.0.0.1 refused: 3000 recipients (at most 48)"), std::string::npos);
    EXPECT_GE(sendLines, 2u);
    EXPECT_LE(sendLines, 2u * (static_cast<size_t>(minutes.count()) + 1));

    // A restart brings back the values last taken.
    service.stop();
    RunningService again(db);
    ASSERT_TRUE(again.waitReady()) << again.logText();
    EXPECT_EQ(runCommand(peer() + " getconfig 11001", &out), 0);
    EXPECT_EQ(out, taken);
    EXPECT_EQ(db.sql("SELECT * FROM config"), "1|" + zone64 + "\n");
}

// One flood of a user-log port.
struct FloodCase {
    std::string what;
    int port;          // flooded
    int sources;       // 127.0.0.2 and the addresses after it
    int connections;   // held at once, over all of them
    std::string head;  // sent on each connection
    int trickleMs;     // then a byte this often (0: nothing)
    bool returning;    // back as soon as the server drops it
};

// The n-th event of the host that calls beside a flood (slot zvnslot2).
UserLogEvent hostEvent(int n) {
    UserLogEvent e;
    e.userLogID = LOG_WEB_REBOOT_COMMANDED;
    e.timestamp = 1700000000 + n;
    e.userLogParameters.parameters = {{"moduleName", "m" + std::to_string(n)}, {"moduleSlot", "3"}};
    e.slot = "zvnslot2";
    return e;
}

// Runs each flood in turn against the service and checks that another host
// is not starved meanwhile: five events sent from 127.0.0.1 with the
// modules' 1 s time-outs are answered OK, the configuration is read within
// the same time-out after each, and that host's connections kept between
// calls stay.  Returns the events sent, every one of them to be stored.
int expectAnotherHostServed(const std::vector<FloodCase>& cases) {
    using SendClient = vornal::thrift::utils::SimpleClient<UserLogSendSrvClient>;
    using ConfigClient = vornal::thrift::utils::SimpleClient<UserLogConfigSrvClient>;
    int sent = 0;
    auto event = [&] { return hostEvent(sent++); };
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.what + " from " + std::to_string(c.sources) + " addresses on port " + std::to_string(c.port));
        SendClient keptSend("127.0.0.1", 11000, false, 1000, 1000, 1000);
        ConfigClient keptConfig("127.0.0.1", 11001, false, 1000, 1000, 1000);
        EXPECT_EQ(USER_LOG_STATUS_OK, keptSend.setUserLog(event()));
        UserLogConfig config;
        keptConfig.getUserLogConfig(config);

        vornal::test::PeerFlood::Options hostile;
        hostile.port = c.port;
        hostile.sources = c.sources;
        hostile.connections = c.connections;
        hostile.head = c.head;
        hostile.trickleMs = c.trickleMs;
        hostile.returning = c.returning;
        vornal::test::PeerFlood flood(hostile);
        // A flood that comes back is under way once the server dropped some.
        EXPECT_TRUE(vornal::test::waitFor([&] {
            return flood.connects() >= static_cast<unsigned long>(c.connections) &&
                   (!c.returning || flood.closedByServer() > 0);
        }));
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(static_cast<int>(USER_LOG_STATUS_OK),
                      vornal::qzuserlogs::sendLog(event(), "127.0.0.1", 11000, 1000, 1000, 1000))
                << "event " << i;
            try {
                ConfigClient("127.0.0.1", 11001, false, 1000, 1000, 1000).getUserLogConfig(config);
            } catch (const apache::thrift::TException& e) {
                ADD_FAILURE() << "configuration " << i << ": " << e.what();
            }
        }
        try {
            EXPECT_EQ(USER_LOG_STATUS_OK, keptSend.setUserLog(event()));
            keptConfig.getUserLogConfig(config);
        } catch (const apache::thrift::TException& e) {
            ADD_FAILURE() << "kept connection: " << e.what();
        }
        flood.stop();
    }
    return sent;
}

// Whatever one host's connections do on either port, it cannot starve the
// others.
TEST(EventLogTaskProcess, OneHostCannotStarveTheOthers) {
    MigratedRoot db(false);
    RunningService service(db, "HEADEND_LOG_STDERR=1", "5");
    ASSERT_TRUE(service.waitReady()) << service.logText();
    const auto start = std::chrono::steady_clock::now();
    std::vector<FloodCase> cases;
    for (const int port : {11000, 11001}) {
        cases.push_back({"silent connections", port, 1, 100, "", 0, false});
        cases.push_back({"requests stopped halfway", port, 1, 70, frameLength(1000) + std::string(16, 'x'), 0, false});
        cases.push_back({"frames trickled a byte per 0.3 s, back as soon as dropped", port, 1, 150, frameLength(1000),
                         300, true});
    }
    const int sent = expectAnotherHostServed(cases);
    EXPECT_EQ(db.sql("SELECT count(*) FROM userLogs"), std::to_string(sent) + "\n");
    // The flood's lost connections: a line per port and minute.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    const size_t lines = countOf(service.logText(), "127.0.0.2 holds 8 connections (at most 8); its oldest dropped");
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 2u * (static_cast<size_t>(minutes.count()) + 1));
}

// Hosts that spread a flood over many addresses, each address within its
// share, cannot starve another host on either port either: 128 connections
// from 16 or 64 addresses trickle a frame a byte per 0.3 s and come back as
// soon as dropped.  Each flooding address's lost connections are logged at
// most once a minute on each port.
TEST(EventLogTaskProcess, ManyHostsCannotStarveAnother) {
    MigratedRoot db(false);
    RunningService service(db, "HEADEND_LOG_STDERR=1", "5");
    ASSERT_TRUE(service.waitReady()) << service.logText();
    const auto start = std::chrono::steady_clock::now();
    std::vector<FloodCase> cases;
    for (const int port : {11000, 11001})
        for (const int sources : {16, 64})
            cases.push_back({"128 frames trickled, back as soon as dropped", port, sources, 128, frameLength(1000), 300,
                             true});
    const int sent = expectAnotherHostServed(cases);
    EXPECT_EQ(db.sql("SELECT count(*) FROM userLogs"), std::to_string(sent) + "\n");
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    std::vector<std::string> lines;
    {
        std::istringstream in(service.logText());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // The lines of one port whose dropped connection was the address's.
    auto dropLines = [&](int port, const std::string& address) {
        const std::string server = "Thrift server on port " + std::to_string(port) + ": ";
        size_t n = 0;
        for (const std::string& line : lines)
            n += line.find(server) != std::string::npos &&
                 (line.find(": " + address + " holds ") != std::string::npos ||
                  line.find("; " + address + " holds ") != std::string::npos ||
                  line.find("from " + address + " took ") != std::string::npos);
        return n;
    };
    size_t logged = 0;
    for (const int port : {11000, 11001}) {
        for (int a = 0; a < 64; ++a) {
            const std::string address = "127.0.0." + std::to_string(2 + a);
            const size_t n = dropLines(port, address);
            EXPECT_LE(n, static_cast<size_t>(minutes.count()) + 1) << address << " on port " << port;
            logged += n;
        }
        EXPECT_EQ(0u, dropLines(port, "127.0.0.1")) << port;
    }
    EXPECT_GE(logged, 2u);
}

// One call of a client of class C, framed as it goes on the wire.
template <class C, class Call>
std::string framedCall(Call call) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    C client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        std::make_shared<apache::thrift::transport::TFramedTransport>(buffer)));
    call(client);
    return buffer->getBufferAsString();
}

// A host of the headend calling one user-log port with the modules' 1 s
// time-outs: on a new connection each time, or on the one it keeps.  Events
// go to 11000 (each answered OK is stored), configuration reads to 11001.
class CallingHost {
public:
    explicit CallingHost(int port) : port_(port) {}

    bool callOnANewConnection() {
        if (port_ == 11000)
            return vornal::qzuserlogs::sendLog(event(), "127.0.0.1", 11000, 1000, 1000, 1000) == USER_LOG_STATUS_OK;
        try {
            UserLogConfig config;
            ConfigClient("127.0.0.1", 11001, false, 1000, 1000, 1000).getUserLogConfig(config);
            return true;
        } catch (const apache::thrift::TException&) {
            return false;
        }
    }
    bool callOnTheKeptConnection() {
        try {
            if (port_ == 11000) {
                if (!keptSend_) keptSend_ = std::make_unique<SendClient>("127.0.0.1", 11000, false, 1000, 1000, 1000);
                return keptSend_->setUserLog(event()) == USER_LOG_STATUS_OK;
            }
            if (!keptConfig_) keptConfig_ = std::make_unique<ConfigClient>("127.0.0.1", 11001, false, 1000, 1000, 1000);
            UserLogConfig config;
            keptConfig_->getUserLogConfig(config);
            return true;
        } catch (const apache::thrift::TException&) {
            return false;
        }
    }
    // What another host sends to hold a connection it then leaves idle: one
    // whole call of the port's service.
    std::string oneCall() {
        if (port_ == 11000) {
            UserLogEvent e = event();
            e.slot = "zvnslot9";  // not counted among the host's
            return framedCall<UserLogSendSrvClient>([&](UserLogSendSrvClient& c) { c.send_setUserLog(e); });
        }
        return framedCall<UserLogConfigSrvClient>([](UserLogConfigSrvClient& c) { c.send_getUserLogConfig(); });
    }
    // The same, a call the service answers at once, with nothing to store:
    // on 11000 an event whose id is outside the catalogue.  A flood of stored
    // events at a thousand a second would outrun the journal's writes.
    std::string oneQuickCall() {
        if (port_ != 11000) return oneCall();
        UserLogEvent e = hostEvent(0);
        e.userLogID = static_cast<UserLogID>(77);
        e.slot = "zvnslot9";
        return framedCall<UserLogSendSrvClient>([&](UserLogSendSrvClient& c) { c.send_setUserLog(e); });
    }
    int port() const { return port_; }
    // Events sent so far.
    int events() const { return events_; }

private:
    using SendClient = vornal::thrift::utils::SimpleClient<UserLogSendSrvClient>;
    using ConfigClient = vornal::thrift::utils::SimpleClient<UserLogConfigSrvClient>;
    UserLogEvent event() { return hostEvent(events_++); }
    int port_;
    int events_ = 0;
    std::unique_ptr<SendClient> keptSend_;
    std::unique_ptr<ConfigClient> keptConfig_;
};

// Every event answered OK is stored; one whose answer came after its
// time-out may be too, none that was not sent.
void expectStored(const std::string& rows, int answered, int sent) {
    const int n = std::atoi(rows.c_str());
    EXPECT_GE(n, answered) << rows;
    EXPECT_LE(n, sent) << rows;
}

// Connections that say nothing, or no more, give way to a host that calls.
// With every place taken by 64 addresses holding one connection each, silent
// or idle after one call, and a host keeping one, that host's five calls on
// new connections with the modules' 1 s time-outs are answered (4 of 5 at
// least: a loaded machine may stretch one past its time-out) and each event
// answered is stored.  Its kept connection stays beside silent ones; beside
// idle ones, holding as many as they do, the host calls in its place.
TEST(EventLogTaskFlood, IdleConnectionsGiveWayToAHostThatCalls) {
    MigratedRoot db(false);
    RunningService service(db, "HEADEND_LOG_STDERR=1", "5");
    ASSERT_TRUE(service.waitReady()) << service.logText();
    int answeredEvents = 0;
    int sentEvents = 0;
    for (const int port : {11000, 11001}) {
        for (const bool silent : {true, false}) {
            SCOPED_TRACE(std::string(silent ? "silent" : "idle after a call") + " connections on port " +
                         std::to_string(port));
            CallingHost host(port);
            vornal::test::PeerFlood::Options idle;
            idle.port = port;
            idle.sources = 64;
            idle.connections = 64;
            if (!silent) idle.head = host.oneCall();
            vornal::test::PeerFlood flood(idle);
            ASSERT_TRUE(vornal::test::waitFor([&] {
                return flood.open() == 64 && (silent || flood.answered() == 64u);
            })) << flood.open() << " open, " << flood.answered() << " answered";
            ASSERT_TRUE(host.callOnTheKeptConnection());
            int answered = 0;
            for (int i = 0; i < 5; ++i) answered += host.callOnANewConnection();
            EXPECT_GE(answered, 4);
            bool kept = false;
            if (silent) {
                kept = host.callOnTheKeptConnection();
                EXPECT_TRUE(kept);
            }
            if (port == 11000) {
                answeredEvents += 1 + answered + kept;
                sentEvents += host.events() - (silent ? 0 : 1);  // less the flood's own
            }
            flood.stop();
        }
    }
    expectStored(db.sql("SELECT count(*) FROM userLogs WHERE model = 'zvnslot2'"), answeredEvents, sentEvents);
}

// A flood of connections each from an address of its own, sending nothing
// or one byte and no more, or each making one whole call and then idle or
// sending a byte of a next call every 200 ms, takes no place a host needs:
// at the rates below, a host's calls on new connections with 1 s time-outs
// are answered (8 of 10 at least beside a silent flood; 16 of its 20 calls
// beside the others, the 10 on its kept connection among them), and its
// kept connection, which has delivered calls, stays through the flood and
// answers after it.
TEST(EventLogTaskFlood, AFreshAddressFloodTakesNoPlaceAHostNeeds) {
    MigratedRoot db(false);
    RunningService service(db, "HEADEND_LOG_STDERR=1", "5");
    ASSERT_TRUE(service.waitReady()) << service.logText();
    enum Kind { Head, Proven };  // each sends its head; or makes its call, then idle or trickling it again
    struct Case {
        const char* what;
        Kind kind;
        std::string head;  // sent on each connection (Head)
        int trickleMs;     // Proven: a byte of its next call this often (0: idle)
        int perSecond;
        const char* source;  // the flood's first address
        int answered;        // of the 10 calls on new connections, at least
    } cases[] = {
        {"silent", Head, "", 0, 500, "127.1.0.1", 8},
        {"silent", Head, "", 0, 3000, "127.1.0.1", 8},
        {"one byte each", Head, std::string(1, '\0'), 0, 1000, "127.2.0.1", 6},
        {"one byte each", Head, std::string(1, '\0'), 0, 8000, "127.3.0.1", 6},
        {"one call each, then idle", Proven, "", 0, 1000, "127.4.0.1", 6},
        {"one call each, then a byte of the next every 200 ms", Proven, "", 200, 1000, "127.5.0.1", 6},
    };
    int answeredEvents = 0;
    int sentEvents = 0;
    for (const int port : {11000, 11001}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.perSecond) + " connections a second on port " +
                         std::to_string(port));
            CallingHost host(port);
            ASSERT_TRUE(host.callOnTheKeptConnection());
            const std::string call = c.kind == Proven ? host.oneQuickCall() : "";
            vornal::test::PeerFlood flood(
                c.kind == Head
                    ? vornal::test::PeerFlood::Options::freshAddresses(port, c.source, c.perSecond, c.head)
                    : vornal::test::PeerFlood::Options::provenFreshAddresses(port, c.source, c.perSecond, call,
                                                                             c.trickleMs, call));
            // Under way: every place has been taken by the flood more than once.
            // The flood has made four times the 256 it holds (on a loaded
            // machine it closes most itself before the service takes them,
            // leaving the service few to close), or, silent, the service has
            // closed 200 of its connections; a proven flood has also had 256 of
            // its calls answered.
            ASSERT_TRUE(vornal::test::waitFor([&] {
                if (c.kind == Proven) return flood.connects() >= 4u * 256u && flood.answered() >= 256u;
                return flood.connects() >= 4u * 256u || (c.head.empty() && flood.closedByServer() >= 200u);
            })) << flood.connects() << " connections made, " << flood.answered() << " answered";
            int answered = 0;
            int keptAnswered = 0;
            for (int i = 0; i < 10; ++i) {
                answered += host.callOnANewConnection();
                keptAnswered += host.callOnTheKeptConnection();
            }
            EXPECT_GE(answered, c.answered);
            EXPECT_EQ(keptAnswered, 10);
            flood.stop();
            const bool keptAfter = host.callOnTheKeptConnection();
            EXPECT_TRUE(keptAfter);
            if (port == 11000) {
                answeredEvents += 1 + answered + keptAnswered + keptAfter;
                sentEvents += host.events();
            }
        }
    }
    expectStored(db.sql("SELECT count(*) FROM userLogs WHERE model = 'zvnslot2'"), answeredEvents, sentEvents);
}

// A host's event whose bytes come in pieces, as when a segment is sent
// again, is answered beside a flood of connections each from an address of
// its own sending one byte: an event of a real size (event 2612 with four
// parameters of 1,000 bytes, a frame of 4,168 bytes) sent on a new
// connection in two pieces 100 ms apart, beside such a flood at 1,000
// connections a second, is answered OK within the modules' 1 s time-out (4
// of 5 at least), and each event answered is stored.
TEST(EventLogTaskFlood, AnEventInPiecesIsAnsweredBesideAFlood) {
    MigratedRoot db(false);
    RunningService service(db, "HEADEND_LOG_STDERR=1", "5");
    ASSERT_TRUE(service.waitReady()) << service.logText();
    vornal::test::PeerFlood flood(
        vornal::test::PeerFlood::Options::freshAddresses(11000, "127.6.0.1", 1000, std::string(1, '\0')));
    ASSERT_TRUE(vornal::test::waitFor([&] { return flood.connects() >= 4u * 256u; }))
        << flood.connects() << " connections made";
    // The answer's frame has come whole.
    auto whole = [](const std::string& answer) {
        uint32_t length = 0;
        if (answer.size() >= 4) std::memcpy(&length, answer.data(), 4);
        return answer.size() >= 4 && answer.size() - 4 >= ntohl(length);
    };
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        UserLogEvent e;
        e.userLogID = LOG_WEB_ADDED_OUTPUT_SERVICE;
        e.timestamp = 1700000000 + i;
        const std::string value = std::to_string(i) + std::string(999, 'v');  // events apart, not folded
        e.userLogParameters.parameters = {
            {"outputServiceName", value}, {"linkedInputService", value}, {"outputName", value}, {"moduleNameSlot", value}};
        e.slot = "zvnslot2";
        const std::string frame =
            framedCall<UserLogSendSrvClient>([&](UserLogSendSrvClient& c) { c.send_setUserLog(e); });
        ASSERT_EQ(4168u, frame.size());
        const std::string answer = vornal::test::callInPieces(11000, frame, 2, std::chrono::milliseconds(100),
                                                              std::chrono::milliseconds(1000), whole);
        try {
            auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
            buffer->write(reinterpret_cast<const uint8_t*>(answer.data()), static_cast<uint32_t>(answer.size()));
            UserLogSendSrvClient reader(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
                std::make_shared<apache::thrift::transport::TFramedTransport>(buffer)));
            answered += reader.recv_setUserLog() == USER_LOG_STATUS_OK;
        } catch (const apache::thrift::TException& x) {
            std::cout << "event " << i << ": " << answer.size() << " bytes answered: " << x.what() << "\n";
        }
    }
    EXPECT_GE(answered, 4);
    flood.stop();
    expectStored(db.sql("SELECT count(*) FROM userLogs WHERE model = 'zvnslot2'"), answered, 5);
}

// A flood of unfinished large frames costs the service little: 64
// connections from 8 addresses each announce a frame of 8 MiB, send all of
// it but its last 4 KiB as the server takes it, and come back as soon as
// dropped.  On either port the service's resident size grows by less than
// 64 MB, at its peak during the flood and after it, and a host's calls on new
// connections with the modules' 1 s time-outs are answered (4 of 5 at least;
// each event answered is stored).
TEST(EventLogTaskFlood, UnfinishedLargeFramesCostTheServiceLittle) {
    MigratedRoot db(false);
    // Freed memory is reused at once, so the resident size shows what is
    // kept.
    RunningService service(
        db, "HEADEND_LOG_STDERR=1 ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0",
        "5");
    ASSERT_TRUE(service.waitReady()) << service.logText();
    const long before = service.residentKb();
    ASSERT_GT(before, 0);
    constexpr uint32_t kFrame = 8 * 1024 * 1024;
    const std::string head = frameLength(kFrame) + std::string(kFrame - 4096, 'x');
    int answeredEvents = 0;
    int sentEvents = 0;
    for (const int port : {11000, 11001}) {
        SCOPED_TRACE("port " + std::to_string(port));
        CallingHost host(port);
        vornal::test::PeerFlood::Options large;
        large.port = port;
        large.sources = 8;
        large.connections = 64;
        large.head = head;
        large.returning = true;
        vornal::test::PeerFlood flood(large);
        // Under way: every connection made, and each has sent its frame but
        // for the end or been dropped.
        ASSERT_TRUE(vornal::test::waitFor([&] {
            return flood.connects() >= 64u && flood.headsSent() + flood.closedByServer() >= 64u;
        })) << flood.connects() << " connections made";
        int answered = 0;
        for (int i = 0; i < 5; ++i) answered += host.callOnANewConnection();
        EXPECT_GE(answered, 4);
        const long peak = service.residentKb("VmHWM:");
        EXPECT_LT(peak - before, 64 * 1024) << "at the peak, from " << before << " kB";
        flood.stop();
        const long after = service.residentKb();
        EXPECT_LT(after - before, 64 * 1024) << "after the flood, from " << before << " kB";
        std::cout << "port " << port << ": " << flood.connects() << " flood connections; resident size " << before
                  << " kB before, " << peak << " kB at the peak, " << after << " kB after\n";
        if (port == 11000) {
            answeredEvents += answered;
            sentEvents += host.events();
        }
    }
    expectStored(db.sql("SELECT count(*) FROM userLogs WHERE model = 'zvnslot2'"), answeredEvents, sentEvents);
}

// The sqlite3 tool reading the journal, as the web back end does: "hold"
// opens a read transaction and returns once it has read, "release" ends it.
class JournalReader {
public:
    explicit JournalReader(const std::string& database) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execlp("sqlite3", "sqlite3", database.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
        run(".timeout 30000");
    }
    ~JournalReader() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool hold() { return run("BEGIN; SELECT count(*) FROM userLogs;"); }
    bool release() { return run("COMMIT;"); }

private:
    // Runs the statements and waits for the tool to have run them.
    bool run(const std::string& sql) {
        if (!to_ || !from_) return false;
        const std::string marker = "done-" + std::to_string(++runs_);
        std::fprintf(to_, "%s\nSELECT '%s';\n", sql.c_str(), marker.c_str());
        std::fflush(to_);
        char line[4096];
        while (std::fgets(line, sizeof line, from_) != nullptr) {
            if (marker + "\n" == line) return true;
        }
        return false;
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    int runs_ = 0;
};

TEST(EventLogTaskProcess, AnEventAnsweredOkIsStoredWhileReadersComeAndGo) {
    MigratedRoot db(false);
    RunningService service(db);
    ASSERT_TRUE(service.waitReady()) << service.logText();
    JournalReader reader(db.database());
    vornal::thrift::utils::SimpleClient<UserLogSendSrvClient> client("127.0.0.1", 11000, false, 5000, 30000, 30000);
    const auto send = [&](int i) -> std::string {
        UserLogEvent e;
        e.userLogID = LOG_MODULE_STARTED;
        e.timestamp = 1700000000 + i;
        e.slot = "r" + std::to_string(i);
        try {
            return std::to_string(static_cast<int>(client.setUserLog(e)));
        } catch (const DBError& x) {
            return "DBError: " + x.msg;
        } catch (const std::exception& x) {
            return std::string("exception: ") + x.what();
        }
    };
    // A reader that comes and goes, by event: held over the whole call;
    // let go while the service waits in its COMMIT; or absent.
    std::map<std::string, std::string> answers;
    for (int i = 0; i < 100; ++i) {
        const std::string slot = "r" + std::to_string(i);
        switch (i % 4) {
        case 0:
            ASSERT_TRUE(reader.hold());
            answers[slot] = send(i);
            EXPECT_EQ(answers[slot], "DBError: Can't insert logs") << i;
            ASSERT_TRUE(reader.release());
            break;
        case 1: {
            ASSERT_TRUE(reader.hold());
            const size_t commits = countOf(service.logText(), "DB: Commit transaction");
            auto answer = std::async(std::launch::async, send, i);
            ASSERT_TRUE(vornal::test::waitFor(
                [&] { return countOf(service.logText(), "DB: Commit transaction") > commits; }));
            ASSERT_TRUE(reader.release());
            answers[slot] = answer.get();
            break;
        }
        default:
            answers[slot] = send(i);
            EXPECT_EQ(answers[slot], "1") << i;
        }
    }
    // Every event answered 1 is in the journal, every other one is not.
    std::string rows = db.sql("SELECT model FROM userLogs");
    std::set<std::string> stored;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) stored.insert(line);
    size_t ok = 0;
    for (const auto& [slot, answer] : answers) {
        EXPECT_TRUE(answer == "1" || answer == "DBError: Can't insert logs") << slot << ": " << answer;
        EXPECT_EQ(stored.count(slot), answer == "1" ? 1u : 0u) << slot << ": " << answer;
        ok += answer == "1";
    }
    EXPECT_EQ(stored.size(), ok);
    // Those without a reader, and (the COMMIT waiting for the reader to
    // finish) some of those whose reader went away meanwhile.
    EXPECT_GT(ok, 50u);
    EXPECT_NE(service.logText().find("Can't insert logs"), std::string::npos);
}

// The configuration set while the sqlite3 tool holds the journal open for
// reading: every call either stores its values (read back after a restart)
// or fails and leaves the service with the old ones.
TEST(EventLogTaskProcess, ConfigurationSetUnderAReaderIsStoredOrRefused) {
    MigratedRoot db(false);
    using Config = vornal::thrift::utils::SimpleClient<UserLogConfigSrvClient>;
    const auto recipients = [](const std::string& address) {
        UserLogConfig c;
        UserLogEmailNotification n;
        n.emailAddress = address;
        n.level = UserLogLevel::WARNING;
        c.userLogEmailNotifications.push_back(n);
        return c;
    };
    const auto answer = [](const std::function<void()>& call) -> std::string {
        try {
            call();
            return "ok";
        } catch (const apache::thrift::TApplicationException& x) {
            return std::string("AppError: ") + x.what();
        } catch (const std::exception& x) {
            return std::string("exception: ") + x.what();
        }
    };
    const std::string oldTable = "1|old@example.com|1\n";
    std::string table;
    std::string zone;
    {
        RunningService service(db);
        ASSERT_TRUE(service.waitReady()) << service.logText();
        Config client("127.0.0.1", 11001, false, 5000, 30000, 30000);
        client.setUserLogConfig(recipients("old@example.com"));
        client.setTimeZone("Europe/Madrid");
        JournalReader reader(db.database());

        // Held over the whole call: both calls fail, nothing changes.
        ASSERT_TRUE(reader.hold());
        EXPECT_EQ(answer([&] { client.setUserLogConfig(recipients("new@example.com")); }).rfind("AppError: ", 0), 0u);
        EXPECT_EQ(answer([&] { client.setTimeZone("America/Bogota"); }).rfind("AppError: ", 0), 0u);
        UserLogConfig now;
        client.getUserLogConfig(now);
        EXPECT_EQ(now, recipients("old@example.com"));
        EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"), oldTable);
        EXPECT_EQ(db.sql("SELECT timezone FROM config"), "Europe/Madrid\n");
        ASSERT_TRUE(reader.release());

        // The same values again, the reader gone: stored.
        EXPECT_EQ(answer([&] { client.setUserLogConfig(recipients("new@example.com")); }), "ok");
        EXPECT_EQ(answer([&] { client.setTimeZone("America/Bogota"); }), "ok");
        EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"), "1|new@example.com|1\n");
        EXPECT_EQ(db.sql("SELECT timezone FROM config"), "America/Bogota\n");

        // Let go while the service waits in its COMMIT: each call is stored
        // or fails, and what the service holds is what the table holds.
        std::string address = "new@example.com";
        zone = "America/Bogota";
        for (int i = 0; i < 6; ++i) {
            const std::string nextAddress = "r" + std::to_string(i) + "@example.com";
            const std::string nextZone = "Etc/GMT-" + std::to_string(i + 1);
            ASSERT_TRUE(reader.hold());
            const size_t commits = countOf(service.logText(), "DB: Commit transaction");
            auto pending = std::async(std::launch::async, [&] {
                return i < 3 ? answer([&] { client.setUserLogConfig(recipients(nextAddress)); })
                             : answer([&] { client.setTimeZone(nextZone); });
            });
            ASSERT_TRUE(vornal::test::waitFor(
                [&] { return countOf(service.logText(), "DB: Commit transaction") > commits; }));
            ASSERT_TRUE(reader.release());
            const std::string got = pending.get();
            EXPECT_TRUE(got == "ok" || got.rfind("AppError: ", 0) == 0) << i << ": " << got;
            if (got == "ok" && i < 3) address = nextAddress;
            if (got == "ok" && i >= 3) zone = nextZone;
            client.getUserLogConfig(now);
            EXPECT_EQ(now, recipients(address)) << i << ": " << got;
            EXPECT_EQ(db.sql("SELECT emailAddress FROM emailNotifications"), address + "\n") << i << ": " << got;
            EXPECT_EQ(db.sql("SELECT timezone FROM config"), zone + "\n") << i << ": " << got;
        }
        table = "1|" + address + "|1\n";
    }
    RunningService again(db);
    ASSERT_TRUE(again.waitReady()) << again.logText();
    Config client("127.0.0.1", 11001, false, 5000, 30000, 30000);
    UserLogConfig now;
    client.getUserLogConfig(now);
    EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"), table);
    EXPECT_EQ(now.userLogEmailNotifications.size(), 1u);
    EXPECT_EQ(db.sql("SELECT timezone FROM config"), zone + "\n");
}

// Past its first thousands of events (the notification queue full, the
// allocator warm) the service's memory is flat.
constexpr int kWarm = 10000;
constexpr int kEvents = 40000;

TEST(EventLogTaskMemory, ManyEventsLeaveTheResidentSizeBounded) {
    MigratedRoot db(false);
    // The journal in memory for this test only (a tmpfs in the test's own
    // mount namespace): each event is still its own transaction, but its
    // sync costs nothing, so the test measures memory, not the disk.
    const std::string journalDir = db.root.path() + "/etc/vornal/conf/EventLogTask";
    db.root.write("/etc/vornal/conf/EventLogTask/.keep", "");
    const bool inMemory =
        g_masterResolvesToLoopback && ::mount("tmpfs", journalDir.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
    if (!inMemory) std::cout << "journal on disk: no private mount namespace\n";
    // Freed memory is reused at once, so the resident size shows what is
    // kept.
    RunningService service(db, "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0",
                           "5");
    ASSERT_TRUE(service.waitReady()) << service.logText();
    vornal::thrift::utils::SimpleClient<UserLogSendSrvClient> client("127.0.0.1", 11000, false, 5000, 30000, 30000);
    UserLogEvent e;
    e.userLogID = LOG_MODULE_CAM_RESET;
    e.timestamp = 1700000000;
    e.userLogParameters.parameters = {{"camNumber", "1"}, {"camModel", std::string(1000, 'm')}};
    e.slot = "zvnslot2";
    long warm = 0;
    for (int i = 0; i < kEvents; ++i) {
        try {
            ASSERT_EQ(client.setUserLog(e), USER_LOG_STATUS_OK) << i;
        } catch (const std::exception& x) {
            const std::string log = service.logText();
            int status = 0;
            const pid_t ended = ::waitpid(service.pid, &status, WNOHANG);
            FAIL() << "event " << i << ": " << x.what() << " ended=" << ended << " status=" << status << "\n"
                   << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        }
        if (i == kWarm) warm = service.residentKb();
    }
    const long end = service.residentKb();
    ASSERT_GT(warm, 0);
    // The events after the warm-up, kept, would take over 36 MB here (over
    // 1.2 kB each); the queue keeps its newest 1,000 only.
    EXPECT_LT(end - warm, 12 * 1024) << warm << " kB after " << kWarm << " events, " << end << " kB after " << kEvents;
    std::cout << "resident size: " << warm << " kB after " << kWarm << " events, " << end << " kB after " << kEvents
              << "\n";
    EXPECT_EQ(db.sql("SELECT count(*), max(repeated) FROM userLogs"), "2|" + std::to_string(kEvents - 2) + "\n");
    service.stop();
    if (inMemory) ::umount2(journalDir.c_str(), MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
    g_masterResolvesToLoopback = vornal::test::hostsOnLoopback(vornal::USER_LOG_MASTER_HOST);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
