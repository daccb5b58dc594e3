// The collector against the stand-in module processes (modulesim) running a
// module of two RF inputs, one IP input, one CAM and one output of each
// kind.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include <moduleipc/remuxer_clients.h>
#include <platform/files.h>

#include "collector_support.h"

using namespace collectortest;
namespace rx = vornal::thrift::remuxer;

namespace {

class Simulator {
public:
    Simulator() {
        const char* program = std::getenv("MODULESIM");
        if (program == nullptr) return;
        program_ = program;
        pid_ = ipctest::startChild([this] {
            execl(program_.c_str(), program_.c_str(), "-p", "20", static_cast<char*>(nullptr));
            return 127;
        });
        // Ready, or ended without getting ready.
        vornal::test::waitFor([this] {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            return pid_ <= 0 || vornal::FileExists("/tmp/vornal/modulesim/ready");
        });
    }
    ~Simulator() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            ipctest::waitChild(pid_);
        }
    }
    bool ready() const { return pid_ > 0 && vornal::FileExists("/tmp/vornal/modulesim/ready"); }
    // One control command; true when answered "ok".
    bool ctl(const std::string& command) {
        std::string out;
        return vornal::test::runCommand(vornal::test::shellQuote(program_) + " ctl " + command, &out) == 0;
    }

private:
    std::string program_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(CollectorWithModuleProcesses, StatusAlarmsAndTemperaturesOfASimulatedModule) {
    ipctest::BlockRoot root;
    Simulator sim;
    ASSERT_TRUE(sim.ready()) << "modulesim did not start";
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    auto& c = *o.collector;
    EXPECT_EQ(c.inRFStatus.size(), 2u);
    EXPECT_EQ(c.inIPStatus.size(), 1u);
    EXPECT_EQ(c.camStatus.size(), 1u);
    EXPECT_EQ(c.outRFStatus.size(), 1u);
    EXPECT_EQ(c.outMPTSStatus.size(), 1u);
    EXPECT_EQ(c.outSPTSStatus.size(), 1u);

    ASSERT_EQ(c.fillslotStatusAlarmStruct(), 1);
    // What the stand-in published at start.
    EXPECT_EQ(c.camStatus[1].manufacturer, "Simulated CAM maker");
    EXPECT_TRUE(c.inIPStatus[1].locked);
    EXPECT_EQ(c.fpgaIpAddress, 0xC0A80A32u);
    EXPECT_TRUE(c.moduleAlarms.empty());

    // Alarm bits set by the stand-in.
    ASSERT_TRUE(sim.ctl("alarmid set rfin 2 101"));
    ASSERT_TRUE(sim.ctl("alarmid set module 1 3"));
    ASSERT_TRUE(sim.ctl("alarm set mptsout 1 0"));
    c.fillslotStatusAlarmStruct();
    EXPECT_EQ(c.inRFStatus[2].alarms, (vornalAlarm::alarmSet{101}));
    EXPECT_EQ(c.moduleAlarms, (vornalAlarm::alarmSet{3}));
    EXPECT_EQ(c.outMPTSStatus[1].alarms, (vornalAlarm::alarmSet{500}));
    EXPECT_TRUE(c.getAlarmValue(3));
    EXPECT_TRUE(c.getFanAlarm());
    EXPECT_FALSE(c.getHWAlarm());

    // Masked alarms are absent.
    ASSERT_TRUE(sim.ctl("alarmid mask module 1 3"));
    ASSERT_TRUE(sim.ctl("alarmid mask rfin 2 101"));
    c.fillslotStatusAlarmStruct();
    EXPECT_TRUE(c.moduleAlarms.empty());
    EXPECT_TRUE(c.inRFStatus[2].alarms.empty());
    EXPECT_FALSE(c.getFanAlarm());

    // Figures held by the stand-in.
    ASSERT_TRUE(sim.ctl("set module 1 pcb_temp 45500"));
    ASSERT_TRUE(sim.ctl("set module 1 storage 77"));
    ASSERT_TRUE(sim.ctl("set rfin 1 power -60"));
    c.fillslotStatusAlarmStruct();
    EXPECT_EQ(c.pcbTemperature, 45500);
    EXPECT_EQ(c.getTemperatureString(c.pcbTemperature), "45.50");
    EXPECT_EQ(c.storageUsage, 77);
    EXPECT_EQ(c.inRFStatus[1].power, 48);

    // A new remultiplexer configuration makes the stand-in push a status,
    // which its database manager passes on to port 8001.
    const auto version = [&c] {
        std::lock_guard<std::mutex> lock(c.statusMutex);
        return c.statusVersion;
    };
    const unsigned taken = version();
    ASSERT_TRUE(remuxerControlClient(kRemuxerControlPort).setRemuxerConfig(rx::remuxerConfig()));
    vornal::test::waitFor([&] { return version() != taken; });
    {
        std::lock_guard<std::mutex> lock(c.statusMutex);
        EXPECT_EQ(c.statusVersion, taken + 1);
        // Inputs 1, 2 and 257, two services of two streams each.
        EXPECT_EQ(c.inStreams.size(), 12u);
        // RF output 1 carries service 11 of input 1 and lists its PID 0x110.
        ASSERT_FALSE(c.outStreams.empty());
        const auto& first = c.outStreams.front();
        EXPECT_EQ(first.outputLogicalID, 1);
        EXPECT_EQ(first.inputStream->inputLogicalID, 1);
        EXPECT_EQ(first.inputStream->streamPID, 0x110);
        EXPECT_EQ(first.streamOutputPID, 0x201);
        ASSERT_EQ(c.outRFStatus[1].services.count(101), 1u);
        EXPECT_EQ(c.outRFStatus[1].services.at(101).globalServiceId, 1);
    }

    // A status pushed on port 8001 becomes the stream lists and the output
    // records' services.
    rx::remuxerStatus status;
    status.servicesReady = true;
    status.Inputs[257].inputServices[3].inputStreams[0x100].Streamtype =
        static_cast<vornal::thrift::general::streamTypes>(0x1B);
    rx::outputServiceStatus s;
    s.sid = 31;
    s.globalId = 4001;
    s.inputID = 257;
    s.inputSID = 3;
    status.Outputs[1].outputServices[12] = s;
    status.Outputs[513].outputServices[13] = s;
    unsigned versionBefore;
    {
        std::lock_guard<std::mutex> lock(c.statusMutex);
        versionBefore = c.statusVersion;  // the stand-in's status taken at set-up
    }
    dbmanagerNotifyClient().newRemuxerStatusForController(status);
    std::lock_guard<std::mutex> lock(c.statusMutex);
    EXPECT_EQ(c.statusVersion, versionBefore + 1);
    ASSERT_EQ(c.inStreams.size(), 1u);
    EXPECT_EQ(c.inStreams.front().inputLogicalID, 257);
    ASSERT_EQ(c.outStreams.size(), 2u);
    EXPECT_EQ(c.outStreams.front().outputLogicalID, 1);
    EXPECT_EQ(c.outStreams.back().outputLogicalID, 513);
    EXPECT_EQ(c.outRFStatus[1].services.at(12).globalServiceId, 4001);
    EXPECT_EQ(c.outSPTSStatus[1].serviceId, 13);
    EXPECT_EQ(c.outSPTSStatus[1].globalServiceId, 4001);
    EXPECT_TRUE(c.outMPTSStatus[1].services.empty());
}
