// Tests of an input's table processor: PAT, PMT and CAT pushed to a recording remultiplexer, their time-outs on
// simulated ticks, restart and stop, the control service and the processor's lifetime.
#include "dvb_si_input.h"
#include "sitask_test_support.h"
#include <platform/ticks.h>

#include <dvbpsi_peer.h>
#include <moduleipc/sitask_ports.h>
#include <moduleipc/thrift_utils.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>
#include <platform/log.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <set>
#include <mutex>
#include <sstream>

#include "table_processor_fixture.h"

namespace {

using namespace sitest;

std::string pid13(uint16_t pid) { return std::string{static_cast<char>(0xE0 | pid >> 8), static_cast<char>(pid)}; }

std::string patSection(int version, const std::vector<std::pair<uint16_t, uint16_t>>& programs, int tsid = 0x55) {
    std::string body;
    for (const auto& p : programs) body += std::string{static_cast<char>(p.first >> 8), static_cast<char>(p.first)} +
                                           pid13(p.second);
    return peer::longSection(0x00, tsid, version, true, 0, 0, body);
}

std::string pmtSection(uint16_t program, int version, uint16_t pcr, uint16_t esPid) {
    std::string body = pid13(pcr) + std::string{'\xF0', '\x00'};
    body += std::string{'\x1B'} + pid13(esPid) + std::string{'\xF0', '\x00'};
    return peer::longSection(0x02, program, version, true, 0, 0, body);
}

std::string catSection(int version, uint16_t ecmPid) {
    // One CA descriptor: system 0x0B00 on ecmPid.
    std::string body{'\x09', '\x04', '\x0B', '\x00'};
    body += pid13(ecmPid);
    return peer::longSection(0x01, 0xFFFF, version, true, 0, 0, body);
}

TEST_F(TableProcessor, NothingIsFilteredOrReportedBeforeTheFirstRestart) {
    feedSections({patSection(0, {{1, 0x100}})}, 0x0000);
    second(5000);
    second(5000);
    EXPECT_EQ(remuxer_->take(), Calls{});
    EXPECT_FALSE(input_->running());
    EXPECT_EQ(input_->counters().sectionsPassed.load(), 0u);
}

TEST_F(TableProcessor, ThreadsAndControlPort) {
    char name[32] = {};
    pthread_getname_np(input_->handlerThread(), name, sizeof name);
    EXPECT_STREQ(name, "SiHandler");
    EXPECT_EQ(input_->controlServer()->threadName(), "Srv-9208");
    // Restart through the control service, as the module's processes call it.
    sitaskControlClient(IP_INDEX, INPUT_IP).sitaskRestart(vornal::thrift::sitask::TableStandard::STANDARD_ATSC);
    settle();
    EXPECT_TRUE(input_->running());
    EXPECT_EQ(input_->tableStandard(), 2);
    tables::PAT pat;
    pat.version = 7;
    pat = sitaskControlClient(IP_INDEX, INPUT_IP).gettPAT();
    EXPECT_EQ(pat.version, -1);
    input_->notify_started();
    settle();
    EXPECT_EQ(input_->tableStandard(), 1);
    EXPECT_EQ(remuxer_->take(), Calls{"sitaskStarted"});
}


// The ffmpeg stream: one newPAT, one newPMT per program and one newCAT, each as libdvbpsi reads the stream (with
// the actual NIT and SDT and both services' EIT present/following beside them);
// repetitions add nothing, and a restart reports every table anew.
TEST_F(TableProcessor, FixtureTablesPushedAsLibdvbpsiDecodesThem) {
    vornal::test::ScratchRoot dir;
    const std::vector<uint8_t> fixture = sitest::buildFixture(dir.path());
    ASSERT_FALSE(fixture.empty());
    const std::string ts(fixture.begin(), fixture.end());
    const peer::Decoded pat = peer::decodePAT(ts);
    const peer::Decoded cat = peer::decodeCAT(ts);
    ASSERT_FALSE(pat.pats.empty());
    ASSERT_FALSE(cat.cats.empty());

    const Calls everything{"newCAT",     "newEITpf 101", "newEITpf 102", "newNITactual",
                           "newPAT",     "newPMT 101",   "newPMT 102",   "newSDTactual"};
    restart();
    feed(ts);
    EXPECT_EQ(sorted(remuxer_->take()), everything);
    ASSERT_EQ(remuxer_->pats.size(), 1u);
    EXPECT_EQ(remuxer_->pats[0], pat.pats[0]);
    ASSERT_EQ(remuxer_->cats.size(), 1u);
    EXPECT_EQ(remuxer_->cats[0], cat.cats[0]);
    ASSERT_EQ(remuxer_->pmts.size(), 2u);
    for (const auto& pushed : remuxer_->pmts) {
        const peer::Decoded pmt = peer::decodePMT(ts, static_cast<uint16_t>(pushed.programNumber));
        ASSERT_FALSE(pmt.pmts.empty());
        EXPECT_EQ(pushed, pmt.pmts[0]);
        EXPECT_NE(pushed.pcrPid, 0);
        EXPECT_FALSE(pushed.es.empty());
    }
    EXPECT_EQ(pmtFilters(), (std::map<uint16_t, std::set<uint16_t>>{{0x1000, {101}}, {0x1001, {102}}}));

    feed(ts);
    EXPECT_EQ(remuxer_->take(), Calls{}) << "repeated sections";

    restart();
    feed(ts);
    EXPECT_EQ(sorted(remuxer_->take()), everything) << "after a restart";
}

// Two programs on one PMT PID share a filter and both get their PMT; a PMT that never comes is reported once;
// a new PAT version moves a program and drops another, releasing the filters nobody uses.
TEST_F(TableProcessor, ProgramListAndPmtFilters) {
    restart();
    feedSections({patSection(0, {{0, 0x10}, {1, 0x100}, {2, 0x100}, {3, 0x101}})}, 0x0000);
    EXPECT_EQ(remuxer_->take(), Calls{"newPAT"});
    EXPECT_EQ(pmtFilters(), (std::map<uint16_t, std::set<uint16_t>>{{0x100, {1, 2}}, {0x101, {3}}}));

    feedSections({pmtSection(1, 0, 0x200, 0x201), pmtSection(2, 0, 0x300, 0x301), pmtSection(9, 0, 0x400, 0x401)},
                 0x100);
    feedSections({pmtSection(1, 0, 0x200, 0x201)}, 0x101);  // program 1 on a PID the PAT does not give it
    EXPECT_EQ(remuxer_->take(), (Calls{"newPMT 1", "newPMT 2"}));
    ASSERT_EQ(remuxer_->pmts.size(), 2u);
    EXPECT_EQ(remuxer_->pmts[1].pcrPid, 0x300);
    EXPECT_EQ(remuxer_->pmts[1].es.at(0).pid, 0x301);

    feedSections({patSection(0, {{0, 0x10}, {1, 0x100}, {2, 0x100}, {3, 0x101}})}, 0x0000);  // keeps the PAT fresh
    second(150);
    EXPECT_EQ(remuxer_->take(), Calls{}) << "not yet 200 ticks";
    second(60);
    EXPECT_EQ(remuxer_->take(), Calls{"timedoutPMT 3"});
    feedSections({patSection(0, {{0, 0x10}, {1, 0x100}, {2, 0x100}, {3, 0x101}})}, 0x0000);
    second(210);
    EXPECT_EQ(remuxer_->take(), Calls{}) << "reported once";

    // A new version of a program's PMT is pushed; the same one again is not.
    feedSections({pmtSection(2, 1, 0x300, 0x302), pmtSection(2, 1, 0x300, 0x302)}, 0x100);
    EXPECT_EQ(remuxer_->take(), Calls{"newPMT 2"});

    // Program 2 moves to 0x102, program 3 leaves.
    feedSections({patSection(1, {{1, 0x100}, {2, 0x102}})}, 0x0000);
    EXPECT_EQ(remuxer_->take(), Calls{"newPAT"});
    EXPECT_EQ(pmtFilters(), (std::map<uint16_t, std::set<uint16_t>>{{0x100, {1}}, {0x102, {2}}}));
    feedSections({pmtSection(2, 1, 0x300, 0x302)}, 0x100);
    feedSections({pmtSection(2, 1, 0x300, 0x302)}, 0x102);
    EXPECT_EQ(remuxer_->take(), Calls{"newPMT 2"}) << "only on the PID the PAT now gives";

    // An empty PAT removes every program and filter, and is still pushed.
    feedSections({patSection(2, {{0, 0x10}})}, 0x0000);
    EXPECT_EQ(remuxer_->take(), Calls{"newPAT"});
    EXPECT_TRUE(pmtFilters().empty());
    EXPECT_TRUE(remuxer_->pats.back().programs.empty() ||
                (remuxer_->pats.back().programs.size() == 1 && remuxer_->pats.back().programs[0].number == 0));
}

// The PAT and CAT time-outs, once each; a CAT gone for 600 s while packets flow is removed and timed out again.
TEST_F(TableProcessor, PatAndCatTimeouts) {
    restart();
    second(401);
    EXPECT_EQ(remuxer_->take(), Calls{"timedoutPAT"}) << "the PAT never came";
    feedSections({patSection(0, {})}, 0x0000);
    feedSections({catSection(0, 0x50)}, 0x0001);
    EXPECT_EQ(remuxer_->take(), (Calls{"newPAT", "newCAT"}));

    // The feed stops: one timedoutPAT, one timedoutCAT, neither repeated.
    Calls seen;
    for (int s = 0; s < 80; ++s) {
        second(101);
        for (auto& c : remuxer_->take()) seen.push_back(c);
    }
    EXPECT_EQ(seen, (Calls{"timedoutPAT", "timedoutSDTactual", "timedoutNITactual", "timedoutCAT"}));

    // Packets flow again (PAT only, back after its time-out and so announced again); the CAT stays away.
    seen.clear();
    for (int s = 0; s < 700; ++s) {
        feedSections({patSection(0, {})}, 0x0000);
        second(100);
        for (auto& c : remuxer_->take()) seen.push_back(c);
    }
    EXPECT_EQ(seen, (Calls{"newPAT", "removedCAT", "timedoutCAT"}));
}

TEST_F(TableProcessor, StopSendsNothingAndRemovesTheFilters) {
    restart();
    feedSections({patSection(0, {{1, 0x100}})}, 0x0000);
    EXPECT_EQ(remuxer_->take(), Calls{"newPAT"});
    input_->sitaskStop();
    settle();
    EXPECT_FALSE(input_->running());
    EXPECT_TRUE(pmtFilters().empty());
    const uint32_t passed = input_->counters().sectionsPassed.load();
    feedSections({patSection(1, {{1, 0x100}})}, 0x0000);
    second(5000);
    EXPECT_EQ(remuxer_->take(), Calls{});
    EXPECT_EQ(input_->counters().sectionsPassed.load(), passed);
    input_->onHandler([](dvb_si_input& in) { EXPECT_TRUE(in.patStore().tables.empty()); });

    // A stop followed at once by a restart runs in that order.
    input_->sitaskStop();
    input_->sitaskRestart(vornal::thrift::sitask::TableStandard::STANDARD_DVB);
    settle();
    EXPECT_TRUE(input_->running());
}

// The remultiplexer gone: the notice is lost (no retry), nothing else changes.
TEST_F(TableProcessor, UnreachableRemultiplexerLosesTheNotice) {
    restart();
    server_.reset();
    second(401);
    EXPECT_TRUE(input_->latch(LATCH_PAT));
    feedSections({patSection(0, {})}, 0x0000);
    EXPECT_FALSE(input_->latch(LATCH_PAT));
}

// IP inputs 23 to 25 have no remultiplexer-input service: such an input runs, says so once and pushes nothing.
TEST(TableProcessorWithoutPushes, IpInput23RunsWithoutPushes) {
    std::vector<std::string> lines;
    vornal::setLogCapture([&lines](int, const std::string& line) { lines.push_back(line); });
    {
        auto input = std::make_shared<dvb_si_input>(23, 300, INPUT_IP, false);
        EXPECT_FALSE(input->pushes());
        input->start(false);
        input->notify_started();
        input->sitaskRestart(vornal::thrift::sitask::TableStandard::STANDARD_DVB);
        EXPECT_TRUE(input->onHandler([](dvb_si_input& in) {
            in.process_pat_section(FILTER_PAT, patSection(0, {{1, 0x100}}));
        }));
        EXPECT_EQ(input->pmtFilters().size(), 1u);
    }
    vornal::setLogCapture(nullptr);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "SI300: no remultiplexer-input service for this input, its tables are not pushed"),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Exception") != std::string::npos; }),
              0);
}

// Released while a query waits, or from work running on SiHandler itself: no hang, nothing left running.
TEST_F(TableProcessor, ReleasedWhileServingAndFromItsOwnThread) {
    restart();
    std::weak_ptr<dvb_si_input> weak = input_;
    // The last owner goes inside a job on SiHandler.
    std::shared_ptr<dvb_si_input> held = std::move(input_);
    std::promise<void> done;
    boost::asio::post(held->sectionEventLoop(), [&held, &done] {
        held.reset();
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_TRUE(weak.expired());
    // The control port is closed with it.
    EXPECT_THROW(sitaskControlClient(IP_INDEX, INPUT_IP).sitaskStop(), apache::thrift::TException);
}

}  // namespace
