// Reception of the FPGA's input copies: an RF input on its own multicast port, the IP inputs' tagged records through
// the multicast receiver and the packet rings, sent by fpgasim from another process.
#include "muxedReceiver.h"
#include "sitask_test_support.h"

#include <moduleipc/shm_layout.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/watchdog.h>
#include <testsupport/testsupport.h>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

namespace L = vornal::shm;
using sitest::Module;
using sitest::TestInput;
using sitest::program;
using vornal::sitask::PIDprocessor;
using vornal::test::runCommand;
using vornal::test::shellQuote;

constexpr uint16_t SEQUENCE_PID = 0x100;
constexpr uint8_t SEQUENCE_TABLE = 0x72;

bool waitFor(const std::function<bool()>& condition, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Packet number seq of a stream: one whole section carrying seq.
std::vector<uint8_t> sequencePacket(uint16_t seq) {
    sitest::PacketSpec spec;
    spec.pid = SEQUENCE_PID;
    spec.cc = static_cast<uint8_t>(seq & 0x0F);
    spec.pusi = true;
    std::string body = {static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF)};
    body.resize(8, '\0');
    spec.payload = std::string(1, '\0') + sitest::shortSection(SEQUENCE_TABLE, body, false);
    return sitest::packet(spec);
}

std::vector<uint8_t> sequenceStream(uint16_t first, uint16_t count) {
    std::vector<uint8_t> ts;
    for (uint16_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> p = sequencePacket(static_cast<uint16_t>(first + i));
        ts.insert(ts.end(), p.begin(), p.end());
    }
    return ts;
}

void recordSequences(TestInput& input) {
    input.record(1, SEQUENCE_PID, std::string(1, static_cast<char>(SEQUENCE_TABLE)), "\xFF");
}

std::vector<uint16_t> sequences(TestInput& input) {
    std::vector<uint16_t> out;
    input.onTable([&] {
        for (const auto& d : input.delivered())
            out.push_back(static_cast<uint16_t>(static_cast<uint8_t>(d.section[3]) << 8 |
                                                static_cast<uint8_t>(d.section[4])));
    });
    return out;
}

std::vector<uint16_t> range(uint16_t first, uint16_t count) {
    std::vector<uint16_t> out;
    for (uint16_t i = 0; i < count; ++i) out.push_back(static_cast<uint16_t>(first + i));
    return out;
}

// Runs fn on the input's reception thread, after what was posted before, and waits for it.
void onReception(PIDprocessor& input, const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(input.eventLoop(), [&] {
        fn();
        done.set_value();
    });
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(30)));
}

// True once this process is joined to the FPGA's group on some socket (the receive side is ready for datagrams).
size_t groupMemberships() {
    std::ifstream in("/proc/self/net/mcfilter");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("0xe8000101") != std::string::npos) ++n;
    return n;
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(d);
    return names;
}

size_t count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

size_t openDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

class Logs {
public:
    Logs() {
        vornal::setLogCapture([this](int priority, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::to_string(priority) + " " + line);
        });
    }
    ~Logs() { vornal::setLogCapture(nullptr); }
    size_t count(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The thread runs SCHED_FIFO 99 where the system grants it; else at normal priority after one log line.
void expectRealTimeOrOneLine(pthread_t thread, Logs& logs, const std::string& refused) {
    int policy = -1;
    sched_param parameters{};
    ASSERT_EQ(0, pthread_getschedparam(thread, &policy, &parameters));
    if (logs.count("3 " + refused) == 0) {
        EXPECT_EQ(SCHED_FIFO, policy);
        EXPECT_EQ(99, parameters.sched_priority);
    } else {
        EXPECT_EQ(1u, logs.count("3 " + refused));
        EXPECT_EQ(SCHED_OTHER, policy);
    }
}

// A platform root whose backplane tool gives the loopback address to both the CPU and the FPGA.
class Reception : public ::testing::Test {
protected:
    void SetUp() override {
        backplane("127.0.0.1 127.0.0.1");
        root_.write(vornalAlarm::DEFAULT_ALARM_FILE, sitest::SITASK_ALARM_DEFINITIONS);
    }
    void backplane(const std::string& addresses) {
        root_.write("/usr/bin/zvknet-backplane-subnet", "#!/bin/sh\necho '" + addresses + "'\n");
        ::chmod(root_.file("/usr/bin/zvknet-backplane-subnet").c_str(), 0755);
    }
    std::string writeStream(const std::string& name, const std::vector<uint8_t>& ts) {
        const std::string file = root_.file("/streams/" + name);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
        return file;
    }
    // fpgasim's standard output; the test fails when it does not end well.
    std::string fpgasim(const std::string& arguments) {
        std::string out;
        EXPECT_EQ(0, runCommand(shellQuote(program("FPGASIM")) + " " + arguments, &out)) << arguments;
        return out;
    }
    // fpgasim in steps of one round of datagrams: round r + 1 leaves once `handled(r)` holds (bounded), so what the
    // receiving threads have not yet taken never piles up, however slowly they are scheduled.
    std::string steppedFpgasim(const std::string& arguments, unsigned rounds,
                               const std::function<bool(unsigned)>& handled) {
        const std::string output = root_.file("/streams/fpgasim.out");
        FILE* in = ::popen((shellQuote(program("FPGASIM")) + " -w " + arguments + " >" + shellQuote(output)).c_str(),
                           "w");
        EXPECT_NE(nullptr, in) << arguments;
        if (in == nullptr) return "";
        for (unsigned round = 1; round <= rounds; ++round) {
            EXPECT_TRUE(waitFor([&] { return handled(round); }, 30000)) << arguments << ": round " << round;
            if (round < rounds) {
                std::fputc('\n', in);
                std::fflush(in);
            }
        }
        EXPECT_EQ(0, ::pclose(in)) << arguments;  // the end of its input ends it
        std::ifstream file(output);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    vornal::test::ScratchRoot root_;
};


TEST_F(Reception, AnRfInputCountsExactlyThePacketsSentFromTheFpgaToItsPort) {
    Module module(root_, R"({"rfInputs": 2, "ipInputs": 0, "cams": 0, "rfOutputs": 0, "mptsOutputs": 0,
                             "sptsOutputs": 0, "ftaChains": 0})");
    ASSERT_TRUE(module.ready());
    std::unique_ptr<sitest::SitaskBlock> block = sitest::linkSitaskBlock(1, INPUT_RF);
    ASSERT_TRUE(block);
    const size_t descriptors = openDescriptors();
    Logs logs;
    std::shared_ptr<TestInput> input = TestInput::create(static_cast<uint32_t>(block->udpPort), block.get());
    ASSERT_EQ(1248, block->udpPort);
    recordSequences(*input);
    input->start();
    ASSERT_TRUE(waitFor([] { return groupMemberships() == 1; }));

    // At 2 Mbit/s a datagram every 5 ms: the socket's buffer holds the better
    // part of a second, so a receiver kept waiting on a busy machine loses none.
    const std::string stream = writeStream("rf1.ts", sequenceStream(0, 700));
    EXPECT_EQ("sent 700 packets in 100 datagrams\n", fpgasim("-r 2000000 rf:1=" + stream));
    // Another source address, or another input's port: nothing of these is counted.
    fpgasim("-r 2000000 -s 127.0.0.2 rf:1=" + stream);
    fpgasim("-r 2000000 rf:2=" + stream);
    // Twice more in datagrams of 3 and 2 packets.
    fpgasim("-r 2000000 -k 3 rf:1=" + writeStream("rf1b.ts", sequenceStream(700, 300)));
    fpgasim("-r 2000000 -k 2 rf:1=" + writeStream("rf1c.ts", sequenceStream(1000, 4)));

    // Simulated seconds: each one's bitrate word is 1504 x the packets that second brought.
    uint32_t before = block->load_field<uint32_t>(L::Nim::PACKETS);
    ASSERT_TRUE(waitFor([&] {
        input->tickSecond();
        const uint32_t now = block->load_field<uint32_t>(L::Nim::PACKETS);
        EXPECT_EQ(1504u * (now - before), block->load_field<uint32_t>(L::Nim::SI_BITRATE));
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return now >= 1004;
    }));
    // The last packet sent assembled: everything before it has been counted, anything foreign included.
    ASSERT_TRUE(waitFor([&] {
        const std::vector<uint16_t> seen = sequences(*input);
        return !seen.empty() && seen.back() == 1003;
    }));
    onReception(*input, [] {});
    input->tickSecond();
    EXPECT_EQ("ok 1004\n", Module::get("rfin 1 packets"));
    EXPECT_EQ("ok 0\n", Module::get("rfin 1 si_bitrate"));
    EXPECT_EQ("ok 0\n", Module::get("rfin 1 cc_errors"));
    EXPECT_EQ("ok 1004\n", Module::get("rfin 1 sections"));
    EXPECT_EQ("ok 0\n", Module::get("rfin 2 packets"));
    EXPECT_EQ(range(0, 1004), sequences(*input));

    // The thread: its name, its priority, its watchdog registration and alive marks.
    EXPECT_EQ(1u, count(threadNames(), "UDPrx"));
    expectRealTimeOrOneLine(input->receptionThread(), logs, "Failed to set UDP receiver sched params");
    const unsigned handle = input->watchdogHandle();
    ASSERT_NE(0u, handle);
    ASSERT_TRUE(waitFor([&] {
        auto r = vornal::watchdog::find(handle);
        return r && r->aliveCount >= 1 && r->lastAlive > r->registeredAt;
    }));
    EXPECT_EQ("UDPrx", vornal::watchdog::find(handle)->threadName);

    // Stopped twice: nothing left running, registered or open.
    input->stop();
    input->stop();
    EXPECT_EQ(0u, count(threadNames(), "UDPrx"));
    EXPECT_FALSE(vornal::watchdog::find(handle));
    EXPECT_EQ(0u, groupMemberships());
    EXPECT_EQ(0u, logs.count("6 Rx Error: Operation canceled"));
    input.reset();  // with its event loop
    EXPECT_EQ(descriptors, openDescriptors());
}

TEST_F(Reception, SpoiledPacketsFromTheFpgaAreCountedAsTheirFaults) {
    shm_rf_input tuner(2, "DVB-T2", 0);
    ASSERT_EQ(0, tuner.link_to_shared_memory());
    std::unique_ptr<sitest::SitaskBlock> block = sitest::linkSitaskBlock(2, INPUT_RF);
    ASSERT_TRUE(block);
    std::shared_ptr<TestInput> input = TestInput::create(static_cast<uint32_t>(block->udpPort), block.get());
    recordSequences(*input);
    input->start();
    ASSERT_TRUE(waitFor([] { return groupMemberships() == 1; }));
    // Every 4th packet with the error bit, then every 10th with a moved continuity counter, then every 8th without
    // its sync byte.
    fpgasim("-x tei:4 rf:2=" + writeStream("a.ts", sequenceStream(0, 40)));
    fpgasim("-x cc:10 rf:2=" + writeStream("b.ts", sequenceStream(40, 40)));
    fpgasim("-x sync:8 -k 4 rf:2=" + writeStream("c.ts", sequenceStream(80, 16)));
    ASSERT_TRUE(waitFor([&] {
        input->tickSecond();
        return block->load_field<uint32_t>(L::Nim::PACKETS) >= 96;
    }));
    onReception(*input, [] {});
    input->tickSecond();
    EXPECT_EQ(96u, block->load_field<uint32_t>(L::Nim::PACKETS));
    EXPECT_EQ(10u, block->load_field<uint32_t>(L::Nim::TEI_ERRORS));
    EXPECT_EQ(2u, block->load_field<uint32_t>(L::Nim::SYNC_ERRORS));
    // The packet after each rejected one breaks the continuity (10, and 1 after the first bad sync byte; the second
    // is the last packet), and the 4 moved counters.
    EXPECT_EQ(15u, block->load_field<uint32_t>(L::Nim::CC_ERRORS));
    std::vector<uint16_t> expected;
    for (uint16_t seq = 0; seq < 96; ++seq) {
        const bool tei = seq < 40 && seq % 4 == 3, afterTei = seq <= 40 && seq > 0 && seq % 4 == 0;
        const bool cc = seq >= 40 && seq < 80 && (seq - 40) % 10 == 9;
        const bool sync = seq >= 80 && (seq - 80) % 8 == 7, afterSync = seq > 80 && (seq - 80) % 8 == 0;
        if (!tei && !afterTei && !cc && !sync && !afterSync) expected.push_back(seq);
    }
    EXPECT_EQ(expected, sequences(*input));
}

TEST_F(Reception, ASocketThatCannotJoinTheGroupEndsTheTask) {
    // A CPU address that is no interface of this host.
    backplane("10.9.9.9 127.0.0.1");
    std::shared_ptr<TestInput> input = TestInput::create(1248);
    EXPECT_EXIT(
        {
            ::setenv("HEADEND_LOG_STDERR", "1", 1);
            input->start();
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(1), "Exception Failed to join mcast group. Exiting....");
}

// Three IP inputs on blocks of their own.
class MuxedReception : public Reception {
protected:
    void SetUp() override {
        Reception::SetUp();
        for (unsigned i = 1; i <= 3; ++i) {
            creators_.emplace_back(new shm_ipin_remuxer(i, "IP", 0));
            ASSERT_EQ(0, creators_.back()->link_to_shared_memory());
            blocks_.push_back(sitest::linkSitaskBlock(i, INPUT_IP));
            ASSERT_TRUE(blocks_.back());
            inputs_.push_back(TestInput::create(vornal::sitask::NO_UDP_PORT, blocks_.back().get()));
            recordSequences(*inputs_.back());
            list_.push_back(inputs_.back());
        }
    }
    void TearDown() override {
        for (auto& input : inputs_) input->stop();
    }
    void startInputs() {
        for (auto& input : inputs_) {
            input->start();
            onReception(*input, [] {});  // the ring exists once the thread runs its loop
        }
    }
    uint32_t word(size_t input, size_t offset) { return blocks_[input]->load_field<uint32_t>(offset); }

    std::vector<std::unique_ptr<shm_ipin_remuxer>> creators_;
    std::vector<std::unique_ptr<sitest::SitaskBlock>> blocks_;
    std::vector<std::shared_ptr<TestInput>> inputs_;
    std::vector<std::shared_ptr<PIDprocessor>> list_;
};

// A datagram of records (tag, packet).
std::vector<uint8_t> records(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& list) {
    std::vector<uint8_t> out;
    for (const auto& r : list) {
        out.push_back(r.first);
        out.insert(out.end(), r.second.begin(), r.second.end());
    }
    return out;
}

TEST_F(MuxedReception, RecordsReachTheirInputsInDatagramOrderAndBadRecordsEndTheirDatagram) {
    startInputs();
    vornal::sitask::muxedReceiver receiver(1256, list_);
    const std::vector<uint8_t> seven = records({{0, sequencePacket(0)},
                                                {1, sequencePacket(100)},
                                                {0, sequencePacket(1)},
                                                {2, sequencePacket(200)},
                                                {1, sequencePacket(101)},
                                                {0, sequencePacket(2)},
                                                {2, sequencePacket(201)}});
    receiver.deliver(seven.data(), seven.size());

    // Tag 200 in the third record: counted in IP input 1's block; the records after it are dropped.
    std::vector<uint8_t> badTag = records({{0, sequencePacket(3)},
                                           {2, sequencePacket(202)},
                                           {200, sequencePacket(4)},
                                           {0, sequencePacket(4)}});
    receiver.deliver(badTag.data(), badTag.size());
    // A packet without its sync byte: counted in its input's block; nothing after it.
    std::vector<uint8_t> noSync = sequencePacket(102);
    noSync[0] = 0x48;
    std::vector<uint8_t> badSync = records({{1, sequencePacket(102)}, {1, noSync}, {0, sequencePacket(5)}});
    receiver.deliver(badSync.data(), badSync.size());
    // A tail shorter than a record is not read.
    std::vector<uint8_t> tail = records({{2, sequencePacket(203)}, {0, sequencePacket(6)}});
    receiver.deliver(tail.data(), tail.size() - 1);
    receiver.deliver(tail.data(), 100);

    for (auto& input : inputs_) onReception(*input, [] {});
    EXPECT_EQ(std::vector<uint16_t>({0, 1, 2, 3}), sequences(*inputs_[0]));
    EXPECT_EQ(std::vector<uint16_t>({100, 101, 102}), sequences(*inputs_[1]));
    EXPECT_EQ(std::vector<uint16_t>({200, 201, 202, 203}), sequences(*inputs_[2]));
    EXPECT_EQ(1u, word(0, L::Nim::UDP_TAGGED));
    EXPECT_EQ(0u, word(1, L::Nim::UDP_TAGGED) + word(2, L::Nim::UDP_TAGGED));
    EXPECT_EQ(1u, word(1, L::Nim::UDP_SYNC_ERRORS));
    EXPECT_EQ(0u, word(0, L::Nim::UDP_SYNC_ERRORS) + word(2, L::Nim::UDP_SYNC_ERRORS));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(0u, word(i, L::Nim::UDP_DROPPED));

    // Without IP inputs there is no block to count in, and nothing breaks.
    vornal::sitask::muxedReceiver none(1256, {});
    none.deliver(badTag.data(), badTag.size());
    receiver.close();
    receiver.close();
}

TEST_F(MuxedReception, AFullRingCountsItsDropsAndIsDrainedTenPacketsATurn) {
    startInputs();
    vornal::sitask::muxedReceiver receiver(1256, list_);
    TestInput& input = *inputs_[0];
    // Hold the input's thread while 33 packets arrive.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    boost::asio::post(input.eventLoop(), [released] { released.wait(); });
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> list;
    for (uint16_t seq = 0; seq < 33; ++seq) list.push_back({0, sequencePacket(seq)});
    list.push_back({1, sequencePacket(500)});
    for (size_t at = 0; at < list.size(); at += 7) {
        const std::vector<uint8_t> datagram =
            records({list.begin() + static_cast<long>(at), list.begin() + static_cast<long>(std::min(at + 7, list.size()))});
        receiver.deliver(datagram.data(), datagram.size());
    }
    EXPECT_EQ(1u, word(0, L::Nim::UDP_DROPPED));

    // A probe that looks at the count after each drain turn and posts itself again.
    std::vector<uint32_t> seen;
    std::promise<void> drained;
    std::function<void()> probe = [&] {
        seen.push_back(input.counters().packetsTotal.load());
        if (seen.back() >= 32 || seen.size() > 10) {
            drained.set_value();
            return;
        }
        boost::asio::post(input.eventLoop(), probe);
    };
    boost::asio::post(input.eventLoop(), probe);
    release.set_value();
    ASSERT_EQ(std::future_status::ready, drained.get_future().wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(std::vector<uint32_t>({10, 20, 30, 32}), seen);
    EXPECT_EQ(range(0, 32), sequences(input));
    onReception(*inputs_[1], [] {});
    EXPECT_EQ(std::vector<uint16_t>({500}), sequences(*inputs_[1]));
    EXPECT_EQ(0u, word(1, L::Nim::UDP_DROPPED));

    // After stop a push finds no ring: dropped, not counted.
    input.stop();
    input.stop();
    const std::vector<uint8_t> late = records({{0, sequencePacket(40)}});
    receiver.deliver(late.data(), late.size());
    EXPECT_EQ(1u, word(0, L::Nim::UDP_DROPPED));
    EXPECT_EQ(32u, input.counters().packetsTotal.load());
}

TEST_F(MuxedReception, APushBeforeTheRingExistsIsDroppedUncounted) {
    vornal::sitask::muxedReceiver receiver(1256, list_);
    const std::vector<uint8_t> early = records({{0, sequencePacket(0)}});
    receiver.deliver(early.data(), early.size());
    startInputs();
    onReception(*inputs_[0], [] {});
    EXPECT_EQ(0u, inputs_[0]->counters().packetsTotal.load());
    EXPECT_EQ(0u, word(0, L::Nim::UDP_DROPPED));
}

TEST_F(MuxedReception, TheFpgasTaggedStreamsReachEachInputThroughTheMuxedPort) {
    startInputs();
    const size_t descriptors = openDescriptors();
    Logs logs;
    auto owned = std::make_unique<vornal::sitask::muxedReceiver>(1256, list_);
    vornal::sitask::muxedReceiver& receiver = *owned;
    receiver.start();
    ASSERT_TRUE(waitFor([] { return groupMemberships() == 1; }));
    const std::string a = writeStream("ip0.ts", sequenceStream(0, 300));
    const std::string b = writeStream("ip1.ts", sequenceStream(1000, 200));
    const std::string c = writeStream("ip2.ts", sequenceStream(2000, 100));
    // Every record the inputs have taken and counted: a packet processed, a sync error or an unknown tag.  The next
    // datagram leaves once the previous ones are all counted, so no ring of 32 ever fills, however loaded the host.
    const auto counted = [&] {
        uint32_t n = 0;
        for (size_t i = 0; i < 3; ++i)
            n += inputs_[i]->counters().packetsTotal.load() + word(i, L::Nim::UDP_SYNC_ERRORS) +
                 word(i, L::Nim::UDP_TAGGED);
        return n;
    };
    // Datagrams of 7 records taken in turn from the three streams, the last one of 5.
    EXPECT_EQ("sent 600 packets in 86 datagrams\n",
              steppedFpgasim("ip:0=" + a + " ip:1=" + b + " ip:2=" + c, 86,
                             [&](unsigned round) { return counted() >= std::min(7 * round, 600u); }));
    // Every 7th packet of this one lacks its sync byte; one a datagram, so nothing else is lost with it.
    steppedFpgasim("-x sync:7 -k 1 ip:2=" + writeStream("ip2b.ts", sequenceStream(2100, 14)), 14,
                   [&](unsigned round) { return counted() >= 600 + round; });
    // Every 10th record of this one carries an unknown tag, which ends its datagram: 7 records counted, then 8, 9
    // and the bad 10th, then 15-19 and the bad 20th.
    const std::vector<uint32_t> countedAfter = {7, 10, 16};
    const std::string out =
        steppedFpgasim("-x tag:10 ip:0=" + writeStream("ip0b.ts", sequenceStream(300, 20)), 3,
                       [&](unsigned round) { return counted() >= 614 + countedAfter[round - 1]; });
    for (auto& input : inputs_) onReception(*input, [] {});
    // Datagrams of 7 records: 1-7; 8-9, the bad 10th ends it; 15-19 and the bad 20th.  The packet after a gap is a
    // continuity error for the demultiplexer, so the 15th is not assembled either.
    std::vector<uint16_t> expected0 = range(0, 300);
    for (uint16_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 18})
        expected0.push_back(static_cast<uint16_t>(300 + i));
    EXPECT_EQ(expected0, sequences(*inputs_[0])) << out;
    EXPECT_EQ(range(1000, 200), sequences(*inputs_[1]));
    // The 7th and 14th are lost, and the 8th after the gap (a continuity error).
    std::vector<uint16_t> expected2 = range(2000, 100);
    for (uint16_t i : {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12}) expected2.push_back(static_cast<uint16_t>(2100 + i));
    EXPECT_EQ(expected2, sequences(*inputs_[2]));
    EXPECT_EQ(2u, word(2, L::Nim::UDP_SYNC_ERRORS));
    EXPECT_EQ(2u, word(0, L::Nim::UDP_TAGGED));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(0u, word(i, L::Nim::UDP_DROPPED));

    EXPECT_EQ(1u, count(threadNames(), "MuxedUDPrx"));
    EXPECT_EQ(3u, count(threadNames(), "QueueRx"));
    expectRealTimeOrOneLine(receiver.receptionThread(), logs, "Failed to set Muxed UDP receiver sched params");
    const unsigned handle = receiver.watchdogHandle();
    ASSERT_NE(0u, handle);
    EXPECT_EQ("MuxedUDPrx", vornal::watchdog::find(handle)->threadName);
    receiver.close();
    receiver.close();
    for (auto& input : inputs_) input->stop();
    owned.reset();  // with its event loop
    EXPECT_EQ(0u, count(threadNames(), "MuxedUDPrx"));
    EXPECT_EQ(0u, count(threadNames(), "QueueRx"));
    EXPECT_FALSE(vornal::watchdog::find(handle));
    EXPECT_EQ(0u, groupMemberships());
    EXPECT_EQ(descriptors, openDescriptors());
}

}  // namespace
