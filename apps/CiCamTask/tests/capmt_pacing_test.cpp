// CA PMT lists handed in through the real control servers by python3-thrift
// and paced out to libci (a recorder here), in the task's simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <moduleipc/thrift_utils.h>
#include <platform/ticks.h>
#include <testsupport/testsupport.h>

#include "cm_CIControlSrv.h"

#include "slot_test_support.h"
#include "slots/cam_slot.h"
#include "task/libci_config.h"

using namespace vornal::thrift::ci_module;
using namespace citest;
using vornal::test::waitFor;

namespace {

// A program's CA PMT with n elementary streams, its list-management byte 0x77
// (the task writes its own).
std::string capmtHex(int program, int streams) {
    std::string bytes = {'\x77', static_cast<char>(program >> 8), static_cast<char>(program), '\x01', '\xF0', '\x00'};
    for (int i = 0; i < streams; ++i) bytes += std::string("\x02\xE1\x00\xF0\x00", 5);
    return hex(bytes);
}

std::string listCall(int ssnb, int programs) {
    std::string list;
    for (int p = 1; p <= programs; ++p)
        list += (p > 1 ? ", " : "") + ("\"" + std::to_string(100 - p) + "\": [2, \"" + capmtHex(p, 2) + "\"]");
    return "[\"NewCAPMTList\", " + std::to_string(ssnb) + ", {" + list + "}]";
}

class CapmtPacing : public testing::Test {
protected:
    void SetUp() override {
        libci_config.rdelay = libci_config.sdelay = libci_config.idelay = 0;
        start_slot_threads();
        VirtualClock::setGate(false);  // nothing moves until the calls are in
    }
    void TearDown() override {
        VirtualClock::setGate(true);
        stop_slot_threads();
        libci_config.rdelay = libci_config.sdelay = libci_config.idelay = 0;
    }
    // Opens the gate and waits until the sender has nothing left to do.
    std::vector<SentCapmt> drain(unsigned slot = 0) {
        VirtualClock::setGate(true);
        EXPECT_TRUE(waitFor([slot] {
            return cam_slots[slot].capmtSender.queued() == 0 && cam_slots[slot].capmtSender.watchdog_handle() == 0;
        }));
        return CapmtRecorder::sent();
    }
    VirtualClock clock_;
    CapmtRecorder recorder_;
};

std::vector<int> firstBytes(const std::vector<SentCapmt>& sent) {
    std::vector<int> out;
    for (const auto& s : sent) out.push_back(static_cast<unsigned char>(s.bytes[0]));
    return out;
}

std::vector<int64_t> gaps(int64_t start, const std::vector<SentCapmt>& sent) {
    std::vector<int64_t> out;
    for (const auto& s : sent) {
        out.push_back(s.atMs - start);
        start = s.atMs;
    }
    return out;
}

TEST_F(CapmtPacing, ListsAreMarkedCountedAndPacedUnderEachDelayOption) {
    const struct {
        const char* name;
        int32_t rdelay, sdelay, idelay;
        int64_t startDelay;
        int programs;
        std::vector<int> marks;
        std::vector<int64_t> gaps;  // from the restart, then between CA PMTs
    } cases[] = {
        {"no options", 0, 0, 0, 0, 3, {1, 0, 2}, {500, 500, 500}},
        {"one program", 0, 0, 0, 0, 1, {3}, {500}},
        {"sdelay", 0, 2000, 0, 0, 2, {1, 2}, {2000, 500}},
        {"rdelay beyond the start delay", 3000, 0, 0, 1200, 2, {1, 2}, {1800, 500}},
        {"rdelay within the start delay", 3000, 0, 0, 3500, 2, {1, 2}, {500, 500}},
        {"rdelay without a start delay", 3000, 0, 0, 0, 1, {3}, {500}},
        {"sdelay and rdelay", 3000, 1000, 0, 1500, 1, {3}, {1500}},
        {"idelay", 0, 0, 100, 0, 3, {1, 0, 2}, {500, 100, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        CapmtRecorder::clear();
        SetUp();
        libci_config.rdelay = c.rdelay;
        libci_config.sdelay = c.sdelay;
        libci_config.idelay = c.idelay;
        makeReady(0, 1, 7, c.startDelay);
        const int64_t restart = VirtualClock::nowMs();
        ASSERT_EQ(controlCalls(9500, {listCall(7, c.programs)}), std::vector<std::string>{"true"});
        const auto sent = drain();
        ASSERT_EQ(sent.size(), static_cast<size_t>(c.programs));
        EXPECT_EQ(firstBytes(sent), c.marks);
        EXPECT_EQ(gaps(restart, sent), c.gaps);
        // In ascending key order: the highest program number goes first.
        EXPECT_EQ(hex(sent[0].bytes.substr(1)), capmtHex(c.programs, 2).substr(2));
        EXPECT_EQ(sent[0].ssnb, 7);
        EXPECT_EQ(cam_slots[0].capmtSender.programs_held(), c.programs);
        EXPECT_EQ(cam_slots[0].capmtSender.streams_held(), 2 * c.programs);
    }
}

TEST_F(CapmtPacing, AddsAndUpdatesFollowTheListAndKeepTheCounts) {
    makeReady(0, 1, 7);
    const int64_t restart = VirtualClock::nowMs();
    // Right after the restart the CAM holds nothing: the add goes out as the only one.
    EXPECT_EQ(controlCalls(9500, {"[\"AddCAPMT\", 7, [3, \"" + capmtHex(10, 3) + "\"]]"}),
              std::vector<std::string>{"true"});
    auto sent = drain();
    EXPECT_EQ(firstBytes(sent), std::vector<int>{3});
    EXPECT_EQ(gaps(restart, sent), std::vector<int64_t>{500});

    // A change for a program still waiting takes its place: an update keeps
    // the waiting add an add, with the update's CA PMT.  (The idle sender
    // sends the first change at once, then waits with the clock held.)
    CapmtRecorder::clear();
    VirtualClock::setGate(false);
    EXPECT_EQ(controlCalls(9500, {"[\"UpdateCAPMT\", 7, [3, \"" + capmtHex(10, 3) + "\"]]"}),
              std::vector<std::string>{"true"});
    ASSERT_TRUE(waitFor([] { return CapmtRecorder::sent().size() == 1; }));
    EXPECT_EQ(controlCalls(9500, {"[\"AddCAPMT\", 7, [1, \"" + capmtHex(11, 1) + "\"]]",
                                  "[\"UpdateCAPMT\", 7, [2, \"" + capmtHex(11, 2) + "\"]]"}),
              (std::vector<std::string>{"true", "true"}));
    EXPECT_EQ(cam_slots[0].capmtSender.queued(), 1u);
    sent = drain();
    EXPECT_EQ(firstBytes(sent), (std::vector<int>{5, 4}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(hex(sent[1].bytes.substr(1)), capmtHex(11, 2).substr(2));
    EXPECT_EQ(cam_slots[0].capmtSender.programs_held(), 2);
    EXPECT_EQ(cam_slots[0].capmtSender.streams_held(), 5);
    // Nothing is looked for among the CA PMTs already sent: the same add again goes out again.
    CapmtRecorder::clear();
    EXPECT_EQ(controlCalls(9500, {"[\"AddCAPMT\", 7, [2, \"" + capmtHex(11, 2) + "\"]]"}),
              std::vector<std::string>{"true"});
    EXPECT_EQ(firstBytes(drain()), std::vector<int>{4});
    EXPECT_EQ(cam_slots[0].capmtSender.programs_held(), 3);

    // An add handed in while a new list is still being sent goes out after it.
    CapmtRecorder::clear();
    VirtualClock::setGate(false);
    EXPECT_EQ(controlCalls(9500, {listCall(7, 2), "[\"AddCAPMT\", 7, [1, \"" + capmtHex(12, 1) + "\"]]"}),
              (std::vector<std::string>{"true", "true"}));
    sent = drain();
    EXPECT_EQ(firstBytes(sent), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(cam_slots[0].capmtSender.programs_held(), 3);
}

TEST_F(CapmtPacing, RefusedCallsQueueNothing) {
    makeReady(0, 1, 7);
    setSlot(1, CAM_Started, 2);
    const std::string add = "[\"AddCAPMT\", 7, [1, \"" + capmtHex(1, 1) + "\"]]";
    EXPECT_EQ(controlCalls(9500, {listCall(8, 1), "[\"ClearCAPMTList\", 8]",
                                  "[\"AddCAPMT\", 6, [1, \"" + capmtHex(1, 1) + "\"]]"}),
              (std::vector<std::string>{"false", "false", "false"}));
    // The other slot's port never reaches slot 0, and slot 1 is not Ready.
    EXPECT_EQ(controlCalls(9510, {listCall(7, 1), add}), (std::vector<std::string>{"false", "false"}));
    EXPECT_TRUE(drain().empty());
}

TEST_F(CapmtPacing, AnEmptyListSendsTheProfilesEmptyCapmtOnceThereIsOne) {
    makeReady(0, 1, 7);
    // No profile set yet: the list is accepted, nothing is sent.
    EXPECT_EQ(controlCalls(9500, {"[\"ClearCAPMTList\", 7]"}), std::vector<std::string>{"true"});
    EXPECT_TRUE(drain().empty());

    const struct {
        bool caDescriptor;
        std::string bytes;
    } templates[] = {
        {false, "03000101f000c0e020f000"},
        {true, "03fffe01f00002e020f00701090409cde023"},
    };
    for (const auto& t : templates) {
        SCOPED_TRACE(t.caDescriptor);
        CAMProfile profile;
        if (t.caDescriptor) profile.flags.insert(ProfileFlags::CP_CA_DESCRIPTOR_ON_EMPTY_CAPMT);
        cam_slots[0].capmtSender.set_empty_template(profile);
        CapmtRecorder::clear();
        VirtualClock::setGate(false);
        EXPECT_EQ(controlCalls(9500, {"[\"ClearCAPMTList\", 7]"}), std::vector<std::string>{"true"});
        const auto sent = drain();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(hex(sent[0].bytes), t.bytes);
        EXPECT_EQ(cam_slots[0].capmtSender.programs_held(), 1);
        EXPECT_EQ(cam_slots[0].capmtSender.streams_held(), 0);
    }
}

TEST_F(CapmtPacing, ASessionChangeDropsWhatIsQueued) {
    makeReady(0, 1, 7);
    EXPECT_EQ(controlCalls(9500, {listCall(7, 3)}), std::vector<std::string>{"true"});
    signal_closed_session(7, 1);  // CA support gone: Started, sender restarted empty
    EXPECT_EQ(stateOf(0), CAM_Started);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(cam_slots[0].capmtSender.session(), 0);
}

TEST_F(CapmtPacing, AStopDuringALongWaitEndsTheSenderAtOnce) {
    libci_config.sdelay = 10000;
    makeReady(0, 1, 7);
    EXPECT_EQ(controlCalls(9500, {listCall(7, 1)}), std::vector<std::string>{"true"});
    // The sender sits in the first slice of its 10 s wait (the clock's gate
    // is closed) when the stop is asked for; then the clock runs.
    std::thread stopper([] { stop_slot_threads(); });
    ASSERT_TRUE(waitFor([] { return cam_slots[0].capmtSender.stop_requested(); }));
    const int64_t asked = VirtualClock::nowMs();
    VirtualClock::setGate(true);
    stopper.join();
    EXPECT_LE(VirtualClock::nowMs() - asked, 100);  // the slice under way, of the 10 s to go
    EXPECT_TRUE(CapmtRecorder::sent().empty());
    EXPECT_EQ(cam_slots[0].capmtSender.queued(), 1u);  // stopped, not drained
    cam_slots[0].capmtSender.reset(0, 0);               // the next test starts with nothing queued
}

// A CA PMT call for every hostile input on the control port, through a
// Thrift client of the test's own: each refused at the call.
std::string capmtOf(size_t length, int program) {
    std::string bytes(length, '\x00');
    if (length >= 3) {
        bytes[1] = static_cast<char>(program >> 8);
        bytes[2] = static_cast<char>(program);
    }
    return bytes;
}

CAPMT capmtStruct(size_t length, int program = 1) {
    CAPMT c;
    c.nStreams = 1;
    c.CAPMTdata = capmtOf(length, program);
    return c;
}

using ControlClient = vornal::thrift::utils::SimpleClient<cm_CIControlSrvClient>;

size_t linesWith(const LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& l : log.lines())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

TEST_F(CapmtPacing, CaPmtsOfABadLengthAreRefusedAtTheCall) {
    LogCapture log;
    VirtualClock::advanceMs(60000);  // past the minute of any refusal logged before
    makeReady(0, 1, 7);
    ControlClient client("127.0.0.1", 9500, false, 5000, 5000, 5000);
    const struct {
        const char* name;
        size_t length;
        bool taken;
    } cases[] = {
        {"empty", 0, false},
        {"70,000 bytes", 70000, false},
        {"one over the APDU's limit", CAPMT_MAX_BYTES + 1, false},
        {"the longest", CAPMT_MAX_BYTES, true},
        // Under the list management, program number, version and
        // program_info_length every CA PMT starts with.
        {"one byte", 1, false},
        {"two bytes", 2, false},
        {"five bytes", 5, false},
        {"six bytes: a program without streams", 6, true},
        {"a program with one stream", 11, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = cam_slots[0].capmtSender.queued();
        EXPECT_EQ(client.AddCAPMT(7, capmtStruct(c.length, 20)), c.taken);
        EXPECT_EQ(client.UpdateCAPMT(7, capmtStruct(c.length, 21)), c.taken);
        std::map<int32_t, CAPMT> list{{1, capmtStruct(6, 1)}, {2, capmtStruct(c.length, 2)}};
        if (!c.taken) {
            EXPECT_FALSE(client.NewCAPMTList(7, list));
            EXPECT_EQ(cam_slots[0].capmtSender.queued(), before);
        }
    }
    // A list of more programs than the queue takes changes nothing either.
    std::map<int32_t, CAPMT> tooMany;
    for (int p = 0; p <= static_cast<int>(CAPMT_QUEUE_MAX); ++p) tooMany[p] = capmtStruct(6, p);
    EXPECT_FALSE(client.NewCAPMTList(7, tooMany));
    tooMany.erase(0);
    EXPECT_TRUE(client.NewCAPMTList(7, tooMany));
    EXPECT_EQ(cam_slots[0].capmtSender.queued(), CAPMT_QUEUE_MAX);
    // Logged once for the minute, however many were refused.
    EXPECT_EQ(linesWith(log, "Slot0: CA PMT refused: under 6 bytes or over the APDU's length"), 1u);
    EXPECT_EQ(linesWith(log, "Slot0: CA PMT refused: too many waiting"), 1u);
    const auto sent = drain();
    ASSERT_EQ(sent.size(), CAPMT_QUEUE_MAX);
    EXPECT_EQ(hex(sent.front().bytes), "01" + hex(capmtOf(6, 1).substr(1)));
}

TEST_F(CapmtPacing, AFloodOfChangesStaysWithinTheQueueAndANewListStillGoesOutAtItsPace) {
    LogCapture log;
    VirtualClock::advanceMs(60000);  // past the minute of any refusal logged before
    makeReady(0, 1, 7);
    ControlClient client("127.0.0.1", 9500, false, 5000, 5000, 5000);
    // 100,000 adds over 1,000 programs, the clock held: the first 64
    // programs fill the queue, their later changes take their places, every
    // other program is refused.
    size_t taken = 0, refused = 0, most = 0;
    for (int i = 0; i < 100000; ++i) {
        if (client.AddCAPMT(7, capmtStruct(11, i % 1000))) ++taken;
        else ++refused;
        most = std::max(most, cam_slots[0].capmtSender.queued());
    }
    EXPECT_EQ(most, CAPMT_QUEUE_MAX);
    EXPECT_EQ(taken, 100 * CAPMT_QUEUE_MAX);
    EXPECT_EQ(refused, 100000 - 100 * CAPMT_QUEUE_MAX);
    EXPECT_EQ(linesWith(log, "Slot0: CA PMT refused: too many waiting"), 1u);
    // A minute later the next refusal is logged again, with the count since.
    VirtualClock::advanceMs(60000);
    EXPECT_FALSE(client.AddCAPMT(7, capmtStruct(11, 999)));
    EXPECT_EQ(linesWith(log, "Slot0: CA PMT refused: too many waiting"), 2u);
    EXPECT_TRUE(log.contains(std::to_string(refused) + " refused since the last report"));

    // The channel change behind the flood goes out at the list's own pace.
    CAPMT a = capmtStruct(11, 5000), b = capmtStruct(11, 5001);
    ASSERT_TRUE(client.NewCAPMTList(7, {{1, a}, {2, b}}));
    EXPECT_EQ(cam_slots[0].capmtSender.queued(), 2u);
    const int64_t opened = VirtualClock::nowMs();
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(firstBytes(sent), (std::vector<int>{1, 2}));
    EXPECT_LE(sent[0].atMs - opened, 500);  // the restart's wait
    EXPECT_EQ(sent[1].atMs - sent[0].atMs, 500);
}

}  // namespace
