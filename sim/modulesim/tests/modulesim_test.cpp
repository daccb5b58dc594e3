// The module process stand-in creates every block kind; another process
// attaches and reads what it wrote, and drives it through its control folder.
#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <moduleipc/shm_cam.h>
#include <moduleipc/shm_module.h>
#include <moduleipc/shm_nim.h>
#include <moduleipc/shm_output.h>
#include <platform/files.h>
#include <platform/paths.h>
#include <testsupport/testsupport.h>

namespace L = vornal::shm;
using vornal::test::runCommand;
using vornal::test::shellQuote;
using vornal::test::waitFor;

namespace {

std::string simulator() {
    const char* p = std::getenv("MODULESIM");
    return p ? p : "modulesim";
}

// Runs the simulator of a scratch root for one test.
class Module {
public:
    // Writes the description into the scratch root and, unless withAlarms is false, three alarm
    // definitions: CPU (id 30) and FAN (id 31) tagged module, and LOCK (id 40) tagged rfin. It
    // then forks and execs the simulator. The constructor blocks until the ready file appears or
    // the child ends. ready_ is true only in the first case, because ended() sets pid_ to -1 once
    // it has reaped the child.
    Module(const vornal::test::ScratchRoot& root, const std::string& description, bool withAlarms = true) {
        root.write("/etc/vornal/modulesim.json", description);
        if (withAlarms)
            root.write(vornalAlarm::DEFAULT_ALARM_FILE,
                   R"([{"id": 30, "name": "CPU", "tags": ["module", "hw"]},
                       {"id": 31, "name": "FAN", "tags": ["module", "fan"]},
                       {"id": 40, "name": "LOCK", "tags": ["rfin"]}])");
        // The -d argument gets the path that root.file returns for the description just written.
        const std::string file = root.file("/etc/vornal/modulesim.json");
        pid_ = fork();
        if (pid_ == 0) {
            // Exit code 127 when exec fails, so ended() sees the child end and ready() stays false
            // instead of the wait running out.
            execl(simulator().c_str(), "modulesim", "-d", file.c_str(), "-p", "20", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready, or ended without getting ready.
        ready_ = waitFor([this] { return vornal::FileExists("/tmp/vornal/modulesim/ready") || ended(); }) &&
                 pid_ > 0;
    }
    // SIGTERM and then a blocking waitpid, so the child is reaped before the next test starts its
    // own simulator. Skipped once wait() or ended() has reaped it (pid_ is -1).
    ~Module() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    // Exit status of the simulator once it ended by itself.
    int wait() {
        // If ended() already reaped the child, pid_ is -1 and status_ still holds the status it
        // stored.
        if (pid_ > 0) waitpid(pid_, &status_, 0);
        pid_ = -1;
        // Only a normal exit is decoded; death by a signal gives -1.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // Runs "<simulator> ctl COMMAND" through the shell. Only the simulator path is quoted, so a
    // multi-word command splits into separate arguments. Returns runCommand's status, which the
    // tests compare with 0 or 1, and fills answer when it is given.
    static int ctl(const std::string& command, std::string* answer = nullptr) {
        return runCommand(shellQuote(simulator()) + " ctl " + command, answer);
    }

private:
    // Non-blocking reap. It keeps the status in status_ so that wait() can still report it after
    // the constructor's polling has reaped the child.
    bool ended() {
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    bool ready_ = false;
};

const char* kDescription = R"({"rfInputs": 2, "ipInputs": 1, "cams": 1, "ftaChains": 1, "rfOutputs": 1,
                               "mptsOutputs": 1, "sptsOutputs": 1, "rfOutputType": "qam",
                               "camModel": "Test CAM"})";

}  // namespace

TEST(ModuleSimulator, CreatesEveryBlockKindForAnotherProcess) {
    vornal::test::ScratchRoot root;
    Module sim(root, kDescription);
    ASSERT_TRUE(sim.ready());

    // Only this first link gets a 10 s link time-out; the blocks linked afterwards use
    // LINK_TIMEOUT_NONE.
    shm_module_base module(LINK_TIMEOUT_10S);
    ASSERT_EQ(0, module.link_to_shared_memory());
    const allowed_config_t& c = module.allowed_config();
    EXPECT_EQ(2, c.rfInputs);
    EXPECT_EQ(1, c.ipInputs);
    EXPECT_EQ(1, c.camChains);
    EXPECT_EQ(1, c.rfOutputs);
    EXPECT_EQ(1, c.mptsOutputs);
    EXPECT_EQ(1, c.sptsOutputs);
    EXPECT_EQ(RFEMIT_QAM, c.rfOutputType);
    // The value expected before any "rj45" control command; the next test changes it to 1.
    EXPECT_EQ(4, module.getRj45LinkStatus());
    EXPECT_GT(module.load_field<int32_t>(L::Module::CPU_TEMPERATURE), 40000);

    // RF inputs: configured by the database manager, taken over and locked.
    for (unsigned i = 1; i <= 2; ++i) {
        EXPECT_EQ(static_cast<int>(i), getRFInputLogicalID(i));
        shm_rfin_slotstatus in(i, LINK_TIMEOUT_NONE);
        ASSERT_EQ(0, in.link_to_shared_memory());
        // Lock and configuration sync are checked by polling. Streaming i after the check tells
        // which input failed.
        EXPECT_TRUE(waitFor([&] { return in.is_input_locked() && in.Check_config_sync(); })) << i;
        EXPECT_EQ(1, in.Get_mode());
        EXPECT_EQ("DVB-S2", in.type_name());
        uint8_t status[40];
        EXPECT_EQ(1, in.Get_tuning_status_and_mode(status, sizeof status));
        EXPECT_TRUE(waitFor([&] { return in.load_field<uint8_t>(L::Nim::SIGNAL_STRENGTH) > 0; }));
    }
    // The IP input's logical ID is 257, while the RF inputs keep 1 and 2; the output IDs checked
    // below are 257 (MPTS) and 513 (SPTS).
    EXPECT_EQ(257, getIPInputLogicalID(1));
    shm_ipin_slotstatus ip(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, ip.link_to_shared_memory());
    ip_input_config_t ipcfg{};
    EXPECT_EQ(1, ip.Query_Current_Config(&ipcfg, sizeof ipcfg));
    EXPECT_EQ(5001, ipcfg.destination_port);
    EXPECT_TRUE(ip.is_si_complete());

    shm_cam_slotstatus cam(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, cam.link_to_shared_memory());
    EXPECT_EQ(1024u, cam.chain_id());
    CamInfo info{};
    ASSERT_EQ(1, cam.Get_cam_info(&info));
    EXPECT_STREQ("Test CAM", info.model);
    EXPECT_EQ(3u, info.status);
    shm_fta_slotstatus fta(1, LINK_TIMEOUT_NONE);
    EXPECT_EQ(0, fta.link_to_shared_memory());

    shm_mpts_output_slotstatus mpts(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, mpts.link_to_shared_memory());
    EXPECT_EQ(257u, mpts.output_id());
    shm_output_config_t out{};
    EXPECT_EQ(1, mpts.Query_Current_Config(&out, sizeof out));
    EXPECT_EQ(OUTPUT_TS_RUNNING, mpts.load_field<uint32_t>(L::Output::TS_STATE));
    shm_spts_output_slotstatus spts(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, spts.link_to_shared_memory());
    EXPECT_EQ(513u, spts.output_id());
    // The RF output waits for its modulator.
    shm_rf_modulator modulator(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, modulator.link_to_shared_memory());
    EXPECT_FALSE(modulator.Check_config_sync());
    shm_rf_output_config_t rf{};
    EXPECT_EQ(1, modulator.Check_for_New_Config(&rf));
    EXPECT_EQ(306000u, rf.frequency);
    EXPECT_TRUE(modulator.Check_config_sync());
}

TEST(ModuleSimulator, ControlRaisesAlarmsMovesFiguresAndServesRequests) {
    vornal::test::ScratchRoot root;
    Module sim(root, kDescription);
    ASSERT_TRUE(sim.ready());
    shm_module_base module(LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, module.link_to_shared_memory());
    shm_base_rf_input in(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, in.link_to_shared_memory());
    shm_mpts_output_slotstatus mpts(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, mpts.link_to_shared_memory());

    // Each command goes through ctl and its exit status is compared. Its check runs right after
    // ctl returns, so each effect must already be visible in shared memory by then.
    struct Case {
        std::string command;
        int status;
        std::function<bool()> check;
    } cases[] = {
        {"ping", 0, [] { return true; }},
        {"alarm set rfin 1 3", 0, [&] { return in.isAlarmActive(3); }},
        {"alarm mask rfin 1 3", 0, [&] { return !in.isAlarmActive(3); }},
        {"alarmid set module 0 31", 0, [&] { return module.isAlarmActive(1); }},
        {"alarm set mptsout 1 63", 0, [&] { return mpts.isAlarmActive(63); }},
        {"alarm set mptsout 1 64", 1, [] { return true; }},
        {"alarmid set rfin 1 31", 1, [] { return true; }},
        {"set module 1 cpu_temp 71500", 0,
         [&] { return module.load_field<int32_t>(L::Module::CPU_TEMPERATURE) == 71500; }},
        {"set rfin 2 strength 5", 0, [] { return true; }},
        {"set rfin 9 strength 5", 1, [] { return true; }},
        {"set rfin 1 nosuchfield 5", 1, [] { return true; }},
        {"rj45 1", 0, [&] { return module.getRj45LinkStatus() == 1; }},
        {"lock 1 off", 0, [&] { return !in.is_input_locked(); }},
        {"camstatus 1 4", 0, [] { return true; }},
        {"bogus", 1, [] { return true; }},
    };
    // On failure, the command and the simulator's answer are both printed.
    for (const auto& c : cases) {
        std::string answer;
        EXPECT_EQ(c.status, Module::ctl(c.command, &answer)) << c.command << ": " << answer;
        EXPECT_TRUE(c.check()) << c.command;
    }
    // Held figures stay while the others move on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms of simulator ticks, the values set through ctl (cpu_temp 71500, strength 5 on
    // RF input 2, CAM status 4) must still be there.
    EXPECT_EQ(71500, module.load_field<int32_t>(L::Module::CPU_TEMPERATURE));
    shm_rfin_slotstatus in2(2, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, in2.link_to_shared_memory());
    EXPECT_EQ(5, in2.load_field<uint8_t>(L::Nim::SIGNAL_STRENGTH));
    shm_cam_slotstatus cam(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, cam.link_to_shared_memory());
    CamInfo info{};
    ASSERT_EQ(1, cam.Get_cam_info(&info));
    EXPECT_EQ(4u, info.status);

    // The tuner side takes scans and NIM resets.
    int tag = in.Request_Scan(1, 2, 0, nullptr);
    ASSERT_GT(tag, 0);
    EXPECT_TRUE(waitFor([&] {
        return in.query_bits(NIM_SCAN_IN_PROGRESS) == 0 && in.Query_Rf_Scan_Status(static_cast<unsigned char>(tag)) == 0;
    }));
    in.Request_nim_reset();
    // The simulator is expected to clear both the reset-request and reconfigured bits once it
    // handles the reset.
    EXPECT_TRUE(waitFor([&] { return in.query_bits(NIM_RESET_REQUESTED | NIM_RECONFIGURED) == 0; }));
    // A maintenance configuration in slot 2 is taken over.
    input_config_t cfg{};
    cfg.in_use = 1;
    cfg.frequency = 11362000;
    unsigned char version = 0;
    // The maintenance configuration goes into slot 2. Set_configuration fills in the version that
    // Check_input_ready then waits for, and the mode moves from 1 to 2.
    ASSERT_EQ(1, in.Set_configuration(in.config_slot2(), &cfg, sizeof cfg, version, false));
    EXPECT_TRUE(waitFor([&] { return in.Check_input_ready(version) == 0; }));
    EXPECT_EQ(2, in.Get_mode());

    // "stop" makes the simulator exit 0 by itself. It then removes its ready file, and linking the
    // module block afterwards returns -4.
    EXPECT_EQ(0, Module::ctl("stop"));
    EXPECT_EQ(0, sim.wait());
    EXPECT_FALSE(vornal::FileExists("/tmp/vornal/modulesim/ready"));
    shm_module_base gone(LINK_TIMEOUT_NONE);
    EXPECT_EQ(-4, gone.link_to_shared_memory());
}

TEST(ModuleSimulator, WritesSampleAlarmDefinitionsWhenThePlatformHasNone) {
    vornal::test::ScratchRoot root;
    // An empty description and no alarm file: the simulator writes sample alarm definitions, and
    // the definitions then read back must include some tagged module.
    Module sim(root, "{}", false);
    ASSERT_TRUE(sim.ready());
    vornalAlarm::zvkAlarm defs;
    ASSERT_EQ(0, defs.loadAlarmsFromJSON(""));
    EXPECT_FALSE(defs.getAlarmsMatchingTag("module").empty());
    EXPECT_EQ(0, Module::ctl("alarmid set module 0 14"));
    shm_module_base module(LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, module.link_to_shared_memory());
    module.loadAlarms(defs);
    // The bit for alarm id 14 is looked up in the module's loaded list rather than assumed.
    const int bit = module.alarmList.getAlarmVectorIndex(14);
    ASSERT_GE(bit, 0);
    EXPECT_TRUE(module.isAlarmActive(static_cast<unsigned>(bit)));
}

// A bad description must make the simulator exit 1, with the named text somewhere in its output. A
// bare "ctl" with no command must fail as well.
TEST(ModuleSimulator, RefusesABadDescription) {
    vornal::test::ScratchRoot root;
    const struct {
        const char* description;
        const char* named;  // in the error
    } cases[] = {
        {R"({"rfInputs": 99})", "rfInputs"},
        {R"({"rfOutputType": "dab"})", "\"rfOutputType\" must be"},
        {R"({"rj45": "yes"})", "bad description"},
    };
    for (const auto& c : cases) {
        root.write("/etc/vornal/bad.json", c.description);
        std::string out;
        // 2>&1 brings stderr into the captured output, where the error text is searched for.
        EXPECT_EQ(1, runCommand(shellQuote(simulator()) + " -d /etc/vornal/bad.json 2>&1", &out)) << c.description;
        EXPECT_NE(std::string::npos, out.find(c.named)) << out;
    }
    EXPECT_NE(0, runCommand(shellQuote(simulator()) + " ctl"));
}

TEST(ModuleSimulator, LeavesThePsiSiStatisticsToTheTaskAndReadsAnyField) {
    vornal::test::ScratchRoot root;
    Module sim(root, "{}", false);  // the default inputs, sample alarms
    ASSERT_TRUE(sim.ready());
    vornalAlarm::zvkAlarm defs;
    ASSERT_EQ(0, defs.loadAlarmsFromJSON(""));
    for (const char* tag : {"rfin", "ipin"})
        for (unsigned long id : {400UL, 403UL, 404UL})
            EXPECT_GE(defs.getAlarmsMatchingTag(tag).getAlarmVectorIndex(id), 0) << tag << " " << id;

    // Words the PSI/SI task writes keep what it wrote while the simulator ticks on.
    shm_rfin_slotstatus in(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, in.link_to_shared_memory());
    // Each 4-byte word from SI_BITRATE to UDP_DROPPED gets offset*3, a value different for each
    // word, so a word the simulator overwrote shows up after the 200 ms of ticks.
    for (std::size_t offset = L::Nim::SI_BITRATE; offset <= L::Nim::UDP_DROPPED; offset += 4)
        in.store_field<uint32_t>(offset, static_cast<uint32_t>(offset * 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t offset = L::Nim::SI_BITRATE; offset <= L::Nim::UDP_DROPPED; offset += 4)
        EXPECT_EQ(offset * 3, in.load_field<uint32_t>(offset)) << offset;

    struct Case {
        std::string command;
        int status;
        std::string answer;
    } cases[] = {
        {"get rfin 1 packets", 0, "ok " + std::to_string(L::Nim::PACKETS * 3)},
        {"get rfin 1 udp_dropped", 0, "ok " + std::to_string(L::Nim::UDP_DROPPED * 3)},
        {"get rfin 1 no_payload", 0, "ok " + std::to_string((L::Nim::OTHER_ERRORS + 4) * 3)},
        {"get rfin 1 status", 0, "ok " + std::to_string(in.load_field<uint32_t>(L::Nim::STATUS))},
        {"get rfin 9 packets", 1, "error no such rfin 9"},
        {"get rfin 1 nosuchfield", 1, "error unknown field nosuchfield of rfin"},
        {"get rfin 1", 1, "error usage: get KIND INDEX FIELD"},
    };
    for (const auto& c : cases) {
        std::string answer;
        EXPECT_EQ(c.status, Module::ctl(c.command, &answer)) << c.command;
        EXPECT_EQ(c.answer + "\n", answer) << c.command;
    }
    // A held value reads back.
    EXPECT_EQ(0, Module::ctl("set ipin 1 strength 7"));
    std::string answer;
    EXPECT_EQ(0, Module::ctl("get ipin 1 strength", &answer));
    EXPECT_EQ("ok 7\n", answer);
}

TEST(ModuleSimulator, PublishesRfOutputConfigurationsForTheModulator) {
    vornal::test::ScratchRoot root;
    Module sim(root, R"({"rfOutputs": 1, "rfOutputType": "cofdm", "rfemitBitrate": true})");
    ASSERT_TRUE(sim.ready());
    shm_rf_modulator modulator(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, modulator.link_to_shared_memory());
    shm_rf_output_config_t taken{};
    EXPECT_EQ(1, modulator.Check_for_New_Config(&taken)) << "the start-up configuration in slot 1";
    EXPECT_EQ(306000u, taken.frequency);

    std::string answer;
    // The arguments are output 1, configuration slot 2 and the fields to set. The first change
    // answers "ok changed".
    EXPECT_EQ(0, Module::ctl("rfconfig 1 2 frequency=474000 mode=1 guard=3 symbol_rate=6875", &answer));
    EXPECT_EQ("ok changed\n", answer);
    EXPECT_EQ(0, Module::ctl("rfconfig 1 2 in_use=1", &answer));
    ASSERT_EQ(1, modulator.Check_for_New_Config(&taken));
    // Slot 2 takes over from the start-up slot 1 only once in_use=1 is set.
    EXPECT_EQ(2, modulator.load_field<uint8_t>(L::Output::SLOT_IN_FORCE)) << "slot 2 wins once in use";
    EXPECT_EQ(474000u, taken.frequency);
    EXPECT_EQ(1, taken.transmission_mode);
    EXPECT_EQ(3, taken.guard_interval);
    EXPECT_EQ(6875, taken.symbol_rate);
    // Repeating the same settings answers "ok unchanged" and publishes no new version, so
    // Check_for_New_Config returns 0.
    EXPECT_EQ(0, Module::ctl("rfconfig 1 2 in_use=1", &answer));
    EXPECT_EQ("ok unchanged\n", answer);
    EXPECT_EQ(0, modulator.Check_for_New_Config(&taken)) << "no new version";

    // Refused commands: slot 3, output 2 (only one RF output is described), an unknown field, and
    // a field with no value.
    for (const char* bad : {"rfconfig 1 3 in_use=1", "rfconfig 2 1 in_use=1", "rfconfig 1 1 colour=3",
                            "rfconfig 1 1 frequency"})
        EXPECT_NE(0, Module::ctl(bad)) << bad;

    // The bitrate is the modulator's: the simulator leaves it.
    modulator.store_field<uint32_t>(L::Output::BITRATE, 19905882);
    // Two ping round trips to the running simulator are made before the modulator-owned bitrate is
    // read back unchanged.
    EXPECT_EQ(0, Module::ctl("ping"));
    EXPECT_EQ(0, Module::ctl("ping"));
    EXPECT_EQ(19905882u, modulator.load_field<uint32_t>(L::Output::BITRATE));
}
