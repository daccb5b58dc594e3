// The stand-in module processes serve and call their loopback services on
// the ports of the plan.  Runs in a private network namespace.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <moduleipc/dbmanager_clients.h>
#include <moduleipc/nimrf_port.h>
#include <moduleipc/remuxer_clients.h>
#include <moduleipc/sitask_ports.h>
#include <moduleipc/thrift_utils.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>

using apache::thrift::transport::TTransportException;
using namespace vornal::thrift;

namespace {

using vornal::test::waitFor;

const char* const kDescription = R"({"rfInputs": 2, "ipInputs": 1, "cams": 1, "ftaChains": 1, "rfOutputs": 1,
                                     "mptsOutputs": 1, "sptsOutputs": 1})";

// The simulator of a scratch root, by default with 2 RF inputs, 1 IP input,
// 1 CAM and three outputs.
class Module {
public:
    explicit Module(const char* description = kDescription) {
        root_.write("/etc/vornal/modulesim.json", description);
        const std::string file = root_.file("/etc/vornal/modulesim.json");
        const char* sim = std::getenv("MODULESIM");
        pid_ = fork();
        if (pid_ == 0) {
            execl(sim, "modulesim", "-d", file.c_str(), "-p", "20", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready, or ended without getting ready.
        ready_ = waitFor([this] { return vornal::FileExists("/tmp/vornal/modulesim/ready") || ended(); }) &&
                 pid_ > 0;
    }
    ~Module() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    bool ended() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }

    vornal::test::ScratchRoot root_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// What a status collector on 8001 receives.
struct Collector : dbmanagerNotifyServer {
    std::mutex m;
    int started = 0;
    int statuses = 0;
    remuxer::remuxerStatus last;
    void notifyDbmanagerStarted() override {
        std::lock_guard<std::mutex> l(m);
        ++started;
    }
    void newRemuxerStatusForController(const remuxer::remuxerStatus& s) override {
        std::lock_guard<std::mutex> l(m);
        ++statuses;
        last = s;
    }
    void newBitratesForController(const remuxer::remuxerBitrates&) override {}
};

TEST(ModulesimServices, DatabaseManagerNotificationsReachTheCollector) {
    auto collector = std::make_shared<Collector>();
    auto server = std::make_shared<utils::SimpleServer>(
        std::make_shared<controller::dbmanagerEsclavoNotifyProcessor>(collector), kDbmanagerNotifyPort);
    server->start();
    ASSERT_TRUE(server->waitForStart(5000));

    Module module;
    ASSERT_TRUE(module.ready());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(collector->m);
        return collector->started == 1 && collector->statuses == 1;
    }));
    // A new configuration makes a new status, which is passed on again.
    EXPECT_TRUE(remuxerControlClient(9280).setRemuxerConfig(remuxer::remuxerConfig()));
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(collector->m);
        return collector->statuses == 2;
    }));
    std::lock_guard<std::mutex> l(collector->m);
    EXPECT_TRUE(collector->last.servicesReady);
    EXPECT_EQ((std::vector<int>{1, 2, 257}), [&] {
        std::vector<int> ids;
        for (const auto& in : collector->last.Inputs) ids.push_back(in.first);
        return ids;
    }());
    EXPECT_EQ(3u, collector->last.Outputs.size());
}

TEST(ModulesimServices, ServesTheProcessesServicesOnTheirPorts) {
    Module module;
    ASSERT_TRUE(module.ready());

    remuxer::remuxerStatus status;
    dbmanagerControlClient().getRemuxerStatus(status);
    EXPECT_TRUE(status.servicesReady);
    EXPECT_EQ(3u, status.Inputs.size());

    remuxerControlClient control(9280);
    EXPECT_TRUE(control.setRemuxerConfig(remuxer::remuxerConfig()));
    remuxer::remuxerStatus direct;
    control.getStatus(direct);
    EXPECT_EQ(status, direct);

    remuxerCamClient cam(9282);
    remuxer::CamStatus camStatus;
    cam.getStatus(camStatus);
    EXPECT_EQ(1u, camStatus.camChainStatusMap.size());
    EXPECT_TRUE(cam.RequestCAMReset(1, true));
    EXPECT_FALSE(cam.RequestCAMReset(2, true));  // no such CAM chain
    EXPECT_GT(cam.mmiStartSession(1), 0);

    // Remultiplexer-input services of every input.
    // sitaskStarted answers the table standard (DVB); every call goes to the journal, tables in Thrift JSON.
    EXPECT_EQ(1, remuxerInputClient(1, INPUT_RF).sitaskStarted());
    EXPECT_EQ(1, remuxerInputClient(1, INPUT_IP).sitaskStarted());
    remuxer::inputStatus in;
    remuxerInputClient(2, INPUT_RF).getStatus(in);
    EXPECT_EQ(2u, in.inputServices.count(21) + in.inputServices.count(22));
    dvb_tables::PAT pat;
    pat.tsid = 0x55;
    remuxerInputClient(2, INPUT_RF).newPAT(pat);
    remuxerInputClient(1, INPUT_IP).timedoutPMT(101);
    // Oneway calls to two services may be journalled in either order: wait
    // for both.
    const std::string patLine = "2 newPAT {\"1\":{\"i32\":85},\"2\":{\"i32\":0},\"3\":{\"tf\":0},\"4\":{\"lst\":[\"rec\",0]}}\n";
    const std::string pmt = "257 timedoutPMT 101\n";
    std::string journal;
    EXPECT_TRUE(vornal::test::waitFor([&] {
        return vornal::readFILEtoString("/tmp/vornal/modulesim/remuxer-input.journal", journal) &&
               journal.find(pmt) != std::string::npos && journal.find(patLine) != std::string::npos;
    }));
    const std::string started = "1 sitaskStarted\n257 sitaskStarted\n";
    EXPECT_TRUE(journal == started + patLine + pmt || journal == started + pmt + patLine) << journal;
    EXPECT_THROW(remuxerInputClient(3, INPUT_RF).sitaskStarted(), TTransportException);
    // The PSI/SI task's own ports are left to the real task.
    EXPECT_THROW(sitaskControlClient(1, INPUT_RF).getMuxTime(), TTransportException);
    EXPECT_THROW(sitaskControlClient(1, INPUT_IP).getMuxTime(), TTransportException);

    // The tuner of each RF input.
    nimrf::scanReport report;
    nimrfControlClient(2).getScanReport(report, 9);
    EXPECT_EQ(9, report.scanID);
    EXPECT_EQ(2u, report.frequencies.size());
    EXPECT_THROW(nimrfControlClient(3).getScanReport(report, 1), TTransportException);
}

}  // namespace
