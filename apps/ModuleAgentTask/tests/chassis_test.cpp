// The management task on the simulated chassis: run in slot 2, it answers
// the master and closes a call from slot 3 unanswered.
#include <signal.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "testsupport/testsupport.h"
#include "testsupport/scratch.h"

using vornal::test::shellQuote;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

class Chassis {
public:
    Chassis() {
        dir_ = vornal::test::makeScratchFolder("mat-chassis.");
        command("up");
    }
    ~Chassis() {
        command("down");
        vornal::test::runCommand("rm -rf " + shellQuote(dir_));
    }
    // scripts/chassis with arguments (quoted already); its exit status.
    int command(const std::string& arguments) const {
        std::string out;
        const int rc = vornal::test::runCommand("CHASSIS_DIR=" + shellQuote(dir_) + " HEADEND_ROOT=" +
                                                    shellQuote(root_.path()) + " " +
                                                    shellQuote(vornal::test::sourceDir() + "/scripts/chassis") + " " +
                                                    arguments + " 2>&1",
                                                &out);
        EXPECT_EQ(0, rc) << arguments << "\n" << out;
        return rc;
    }
    const std::string& dir() const { return dir_; }

private:
    vornal::test::ScratchRoot root_;  // the master's
    std::string dir_;
};

// A call of the management service; prefix runs the client elsewhere.
int call(const std::string& prefix, const std::string& host, const std::string& method, std::string* out) {
    return vornal::test::runCommand(prefix + " " + vornal::test::python() + " " + shellQuote(env("MAT_CLIENT")) + " " +
                                        host + " 9390 " + method + " --timeout 20 2>&1",
                                    out);
}

}  // namespace

TEST(Chassis, MasterIsAnsweredAnotherSlotIsNot) {
    Chassis chassis;
    ASSERT_EQ(0, chassis.command("slot 2 add --model XTQ-330"));
    ASSERT_EQ(0, chassis.command("slot 3 add"));
    ASSERT_EQ(0, chassis.command("slot 2 run ModuleAgentTask " + shellQuote(env("MODULEAGENTTASK")) + " -l 7"));
    // The master: this namespace, the chassis bridge's address.
    std::string out;
    ASSERT_TRUE(vornal::test::waitFor([&] { return call("", "zvnslot2", "getId", &out) == 0; })) << out;
    EXPECT_NE(std::string::npos, out.find("\"model\": \"XTQ-330\"")) << out;
    // Slot 3 calls the same: closed unanswered, and the task goes on.
    const std::string slot3 = "nsenter -t $(cat " + shellQuote(chassis.dir() + "/slot3/holder.pid") + ") -n";
    EXPECT_EQ(2, call(slot3, "zvnslot2", "getId", &out)) << out;
    EXPECT_EQ(0, call("", "zvnslot2", "updateGetStatus", &out)) << out;
    std::string log;
    vornal::test::runCommand("cat " + shellQuote(chassis.dir() + "/slot2/ModuleAgentTask.log"), &log);
    EXPECT_NE(std::string::npos, log.find("connection from 10.77.0.13 refused")) << log;
    // stop ends what run started.
    const std::string pidFile = chassis.dir() + "/slot2/run-ModuleAgentTask.pid";
    std::string pid;
    vornal::test::runCommand("cat " + shellQuote(pidFile), &pid);
    ASSERT_EQ(0, chassis.command("slot 2 stop"));
    EXPECT_NE(0, ::kill(std::atoi(pid.c_str()), 0));
}
