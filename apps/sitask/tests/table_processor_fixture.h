#pragma once
// The table processor of IP input 1 under test: a recording remultiplexer-input service, simulated ticks and steady
// clock, and the test thread playing the reception side.
#include "dvb_si_input.h"
#include "sitask_test_support.h"
#include <platform/ticks.h>

#include <moduleipc/sitask_ports.h>
#include <moduleipc/thrift_utils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sitest {

using namespace vornal::sitask;
namespace tables = vornal::thrift::dvb_tables;

inline constexpr unsigned IP_INDEX = 1;
inline constexpr uint32_t INPUT_NUMBER = 7;

inline std::atomic<uint32_t> g_ticks{1000};
inline uint32_t fakeTicks() { return g_ticks.load(); }
inline std::atomic<int64_t> g_steadyNs{1000000000};
inline int64_t fakeSteady() { return g_steadyNs.load(); }

// The remultiplexer's input service of IP input 1, recording every call.
class RecordingRemuxer : public vornal::thrift::remuxer::RemuxerInputIf {
public:
    int32_t sitaskStarted() override { return note("sitaskStarted"), 1; }
    void getStatus(vornal::thrift::remuxer::inputStatus&) override {}  // the test's sentinel, not recorded
    int32_t requestSitaskDump(const std::string&, const std::string&) override { return 0; }
    void newPAT(const tables::PAT& pat) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pats.push_back(pat);
        calls.push_back("newPAT");
    }
    void newPMT(const tables::PMT& pmt) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pmts.push_back(pmt);
        calls.push_back("newPMT " + std::to_string(pmt.programNumber));
    }
    void newCAT(const tables::CAT& cat) override {
        std::lock_guard<std::mutex> lock(mutex_);
        cats.push_back(cat);
        calls.push_back("newCAT");
    }
    void newSDTactual(const tables::SDT& sdt) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sdts.push_back(sdt);
        calls.push_back("newSDTactual");
    }
    void newNITactual(const tables::NIT& nit) override {
        std::lock_guard<std::mutex> lock(mutex_);
        nits.push_back(nit);
        calls.push_back("newNITactual");
    }
    void newEITpf(const tables::EIT& eit) override {
        std::lock_guard<std::mutex> lock(mutex_);
        eits.push_back(eit);
        calls.push_back("newEITpf " + std::to_string(eit.serviceId));
    }
    void timedoutPAT() override { note("timedoutPAT"); }
    void timedoutPMT(const int16_t sid) override { note("timedoutPMT " + std::to_string(sid)); }
    void timedoutCAT() override { note("timedoutCAT"); }
    void removedCAT() override { note("removedCAT"); }
    void timedoutSDTactual() override { note("timedoutSDTactual"); }
    void timedoutNITactual() override { note("timedoutNITactual"); }
    void timedoutEITpf(const int16_t, const int16_t, const int16_t) override { note("timedoutEITpf"); }

    // The calls since the last take.  Every notice sent before is in: the server takes one connection at a time,
    // so the sentinel call is served after them.
    std::vector<std::string> take() {
        vornal::thrift::remuxer::inputStatus status;
        remuxerInputClient(IP_INDEX, INPUT_IP).getStatus(status);
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    std::vector<tables::PAT> pats;
    std::vector<tables::PMT> pmts;
    std::vector<tables::CAT> cats;
    std::vector<tables::NIT> nits;
    std::vector<tables::SDT> sdts;
    std::vector<tables::EIT> eits;

private:
    void note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back(call);
    }
    std::mutex mutex_;
    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

// The PMT filters start when the PAT completes, so the PMTs and the CAT may come in either order.
inline Calls sorted(Calls calls) {
    std::sort(calls.begin(), calls.end());
    return calls;
}

class TableProcessor : public ::testing::Test {
protected:
    void SetUp() override {
        g_ticks.store(1000);
        g_steadyNs.store(1000000000);
        previous_ = vornal::set_tick_source(&fakeTicks);
        previousSteady_ = vornal::set_steady_source(&fakeSteady);
        remuxer_ = std::make_shared<RecordingRemuxer>();
        const int32_t port = remuxerInput::setThriftPort(IP_INDEX, INPUT_IP);
        server_ = std::make_unique<vornal::thrift::utils::SimpleServer>(
            std::make_shared<vornal::thrift::remuxer::RemuxerInputProcessor>(remuxer_), port);
        server_->start();
        ASSERT_TRUE(server_->waitForStart(5000));
        input_ = std::make_shared<dvb_si_input>(IP_INDEX, INPUT_NUMBER, INPUT_IP, false);
        input_->start(false);
        ASSERT_TRUE(input_->controlServer() != nullptr && input_->controlServer()->waitForStart(5000));
    }

    void TearDown() override {
        input_.reset();
        server_.reset();
        vornal::set_tick_source(previous_);
        vornal::set_steady_source(previousSteady_);
    }

    void restart() {
        input_->sitaskRestart(vornal::thrift::sitask::TableStandard::STANDARD_DVB);
        settle();
    }
    void settle() { ASSERT_TRUE(input_->onHandler([](dvb_si_input&) {})); }

    // Plays the reception side: every packet through the demultiplexer, then waits until SiHandler took the
    // sections.  Every 50 packets SiHandler catches up, as it does on a real stream, so that filters started by
    // a table (the PMT filters) see the rest of the stream.
    void feed(const std::string& ts) {
        input_->eventLoop().restart();
        input_->eventLoop().poll();
        for (size_t at = 0; at + TS_PACKET_SIZE <= ts.size(); at += TS_PACKET_SIZE) {
            if ((at / TS_PACKET_SIZE) % 50 == 49) handOverAndSettle();
            uint8_t packet[TS_PACKET_SIZE];
            std::copy(ts.begin() + static_cast<long>(at), ts.begin() + static_cast<long>(at + TS_PACKET_SIZE),
                      packet);
            if (!input_->processPacket(packet)) input_->countRejectedPacket();
            input_->countPackets(1);
        }
        handOverAndSettle();
    }
    // This thread plays the reception side: what it queued goes to SiHandler, which then catches up.
    void handOverAndSettle() {
        input_->handOverSections();
        settle();
    }
    // Each section in a packet of its own, continuity kept per PID across calls.
    void feedSections(const std::vector<std::string>& sections, uint16_t pid) {
        std::string ts;
        for (const auto& section : sections) {
            sitest::PacketSpec spec;
            spec.pid = pid;
            spec.cc = static_cast<uint8_t>(cc_[pid]++ & 15);
            spec.pusi = true;
            spec.payload = std::string(1, '\0') + section;
            const std::vector<uint8_t> p = sitest::packet(spec);
            ts.append(p.begin(), p.end());
        }
        feed(ts);
    }

    // One supervision second ticks later.
    void second(uint32_t ticks) {
        g_ticks.fetch_add(ticks);
        ASSERT_TRUE(input_->onHandler([](dvb_si_input& in) { in.supervise(); }));
    }

    std::map<uint16_t, std::set<uint16_t>> pmtFilters() {
        std::map<uint16_t, std::set<uint16_t>> out;
        input_->onHandler([&](dvb_si_input& in) {
            for (const auto& f : in.pmtFilters()) out[f.first] = f.second.programs;
        });
        return out;
    }

    vornal::tick_source previous_ = nullptr;
    vornal::steady_source previousSteady_ = nullptr;
    std::shared_ptr<RecordingRemuxer> remuxer_;
    std::unique_ptr<vornal::thrift::utils::SimpleServer> server_;
    std::shared_ptr<dvb_si_input> input_;
    std::map<uint16_t, int> cc_;
};

}  // namespace sitest
