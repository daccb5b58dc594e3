// The input's second: statistics words of the block, the PSI/SI bitrate, the three data alarms and the remultiplexer
// restart after a minute of misaligned input, on simulated seconds.
#include "sitask_log.h"
#include "sitask_test_support.h"

#include <moduleipc/shm_layout.h>
#include <platform/log.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace {

namespace L = vornal::shm;
using sitest::TestInput;

// Alarm identifiers as the definitions file lists them. Their bits in the first ALARM_ACTIVE word
// are 2, 3 and 4, which gives the 0x4, 0x8 and 0x10 masks checked below.
constexpr uint32_t ALARM_NO_DATA = 400, ALARM_BAD_DATA = 403, ALARM_ENCRYPTED = 404;

// What one second brought: packets, and among them sync, TEI, CC and CRC errors and scrambled packets without key.
struct Second {
    // The constants below use aggregate initialisation, so their positional values follow this
    // field order. For example, BAD_CC is 100 packets with one CC error, and SCRAMBLED is 100
    // packets with five scrambled.
    uint32_t packets = 0, sync = 0, tei = 0, cc = 0, crc = 0, scrambled = 0, malformed = 0;
};
const Second QUIET{};
const Second CLEAN{100};
const Second BAD_CC{100, 0, 0, 1};
const Second BAD_TEI{100, 0, 2};
const Second BAD_CRC{100, 0, 0, 0, 1};
const Second BAD_MALFORMED{100, 0, 0, 0, 0, 0, 3};
const Second SCRAMBLED{100, 0, 0, 0, 0, 5};
// Every packet of the second has a sync error. The tests treat such a second as misaligned and
// also as bad data.
const Second MISALIGNED{100, 100};
// A CC error and scrambled packets in the same second, so one second feeds the bad-data count and
// the encrypted count together.
const Second BAD_SCRAMBLED{100, 0, 0, 1, 0, 5};

// One second pattern, fed to the input the given number of consecutive times.
struct Step {
    Second second;
    int times;
};

// Collects each log line as "<priority> <line>" while the object lives. Each case creates its own
// Logs, so the lines taken belong only to that case.
class Logs {
public:
    Logs() {
        vornal::setLogCapture([this](int priority, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::to_string(priority) + " " + line);
        });
    }
    // Removes the capture so the lambda never runs against a destroyed object.
    ~Logs() { vornal::setLogCapture(nullptr); }
    // Moves the collected lines out under the lock. The capture callback may run on another
    // thread.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(lines_);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class InputSecond : public ::testing::Test {
protected:
    // The alarm definitions must be written before the block is linked, and the tuner must attach
    // to shared memory first because it creates the block. The log mask enables the alarm lines
    // that the tests compare.
    void SetUp() override {
        root_.write(vornalAlarm::DEFAULT_ALARM_FILE, sitest::SITASK_ALARM_DEFINITIONS);
        ASSERT_EQ(0, tuner_.link_to_shared_memory());
        block_ = sitest::linkSitaskBlock(3, INPUT_RF);
        ASSERT_TRUE(block_);
        input_ = TestInput::create(vornal::sitask::NO_UDP_PORT, block_.get());
        vornal::sitask::logMask = vornal::sitask::LOG_DEMUX_ALARMS;
    }
    // logMask is global, so it is reset here to keep it from leaking into other tests.
    void TearDown() override { vornal::sitask::logMask = 0; }

    // Assigns, rather than adds, each counter, because tickSecond zeroes them (see the first
    // test). noPayload, sectionsPassed and sectionsDropped are left at whatever the last tick left
    // them. The answer is the quiet-second count, which stops at 90.
    uint8_t tick(const Second& s) {
        vornal::sitask::demux_counters& c = input_->counters();
        c.packetsTotal = s.packets;
        c.syncErrors = s.sync;
        c.teiErrors = s.tei;
        c.ccErrors = s.cc;
        c.crcErrors = s.crc;
        c.scrambledNoKey = s.scrambled;
        c.sectionsMalformed = s.malformed;
        return input_->tickSecond();
    }
    // Returns the answer of the final tick, or 0 when no step runs.
    uint8_t run(const std::vector<Step>& steps) {
        uint8_t last = 0;
        for (const Step& step : steps)
            for (int i = 0; i < step.times; ++i) last = tick(step.second);
        return last;
    }
    // An identifier missing from the alarm list gives a negative index and counts as not raised.
    bool up(uint32_t id) {
        const int bit = block_->alarmList.getAlarmVectorIndex(id);
        return bit >= 0 && block_->isAlarmActive(static_cast<unsigned>(bit));
    }
    // Reads a 32-bit word of the shared block at a byte offset from the Nim layout.
    uint32_t word(size_t offset) { return block_->load_field<uint32_t>(offset); }

    vornal::test::ScratchRoot root_;
    shm_rf_input tuner_{3, "DVB-S2", 0};  // the block's creator; logical identifier 3
    // Declared after root_ and tuner_, so the input and block are destroyed before the block's
    // creator and the scratch root.
    std::unique_ptr<sitest::SitaskBlock> block_;
    std::shared_ptr<TestInput> input_;
};

const std::string NO_DATA_SET = "3 DMX3: SITASK_NO_DATA Set. No data input for 90 seconds";
const std::string NO_DATA_CLEARED = "5 DMX3: SITASK_NO_DATA cleared";
const std::string BAD_SET = "3 DMX3: SITASK_BAD_DATA Set. No good data input for 30 seconds";
const std::string BAD_CLEARED = "5 DMX3: SITASK_BAD_DATA cleared";
const std::string ENCRYPTED_SET = "5 DMX3: SITASK_ENCRYPTED_DATA set";
const std::string ENCRYPTED_CLEARED = "5 DMX3: SITASK_ENCRYPTED_DATA cleared";

TEST_F(InputSecond, CountersGoIntoTheBlockAndTheBitrateFollowsThePacketsOfTheSecond) {
    // Other processes clear these words; the task only adds to them.
    for (size_t offset = L::Nim::PACKETS; offset <= L::Nim::SECTIONS_CRC; offset += 4)
        block_->store_field<uint32_t>(offset, 1000);
    // The two tables pair each counter with the block word it is added into. scrambledNoKey goes
    // to OTHER_ERRORS and noPayload to the word after it.
    vornal::sitask::demux_counters& c = input_->counters();
    std::atomic<uint32_t>* counters[] = {&c.packetsTotal, &c.syncErrors,       &c.teiErrors,       &c.scrambledNoKey,
                                         &c.noPayload,    &c.ccErrors,         &c.sectionsPassed,  &c.sectionsMalformed,
                                         &c.sectionsDropped, &c.crcErrors};
    const size_t words[] = {L::Nim::PACKETS,  L::Nim::SYNC_ERRORS, L::Nim::TEI_ERRORS,         L::Nim::OTHER_ERRORS,
                            L::Nim::OTHER_ERRORS + 4, L::Nim::CC_ERRORS, L::Nim::SECTIONS, L::Nim::SECTIONS_MALFORMED,
                            L::Nim::SECTIONS_DROPPED, L::Nim::SECTIONS_CRC};
    // Gives every counter a distinct value, 10000 packets then 1 to 9, so a counter added into the
    // wrong word shows up.
    for (size_t i = 0; i < 10; ++i) *counters[i] = static_cast<uint32_t>(i == 0 ? 10000 : i);
    EXPECT_EQ(0, input_->tickSecond());
    // Bitrate is packets times 1504 bits, a 188-byte packet: 10000 × 1504 = 15040000.
    EXPECT_EQ(15040000u, word(L::Nim::SI_BITRATE));
    for (size_t i = 0; i < 10; ++i) {
        // The words keep their 1000 and gain this second's count, while the counters themselves
        // return to zero.
        EXPECT_EQ(1000u + (i == 0 ? 10000 : i), word(words[i])) << words[i];
        EXPECT_EQ(0u, counters[i]->load()) << i;
    }
    *counters[0] = 7;
    EXPECT_EQ(0, input_->tickSecond());
    EXPECT_EQ(7u * 1504, word(L::Nim::SI_BITRATE));
    // A second without packets yields bitrate 0 and a quiet count of 1. PACKETS stays 1000 + 10000
    // + 7 = 11007.
    EXPECT_EQ(1, input_->tickSecond());
    EXPECT_EQ(0u, word(L::Nim::SI_BITRATE));
    EXPECT_EQ(11007u, word(L::Nim::PACKETS));
}

TEST_F(InputSecond, SecondPatternsRaiseAndClearTheDataAlarms) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint8_t lastAnswer;
        bool noData, bad, encrypted;
        std::vector<std::string> logs;
    };
    std::vector<Step> spreadScrambled;
    for (int i = 0; i < 10; ++i) {
        spreadScrambled.push_back({SCRAMBLED, 1});
        spreadScrambled.push_back({CLEAN, 360});  // ten such seconds spread over an hour
    }
    // Takes the steps by value, so the shared spreadScrambled list stays unchanged for later
    // cases.
    auto with = [](std::vector<Step> steps, std::initializer_list<Step> more) {
        steps.insert(steps.end(), more);
        return steps;
    };
    const Case cases[] = {
        {"89 quiet seconds, then packets", {{QUIET, 89}, {CLEAN, 1}}, 0, false, false, false, {}},
        {"89 quiet seconds", {{QUIET, 89}}, 89, false, false, false, {}},
        {"90 quiet seconds", {{QUIET, 90}}, 90, true, false, false, {NO_DATA_SET}},
        {"95 quiet seconds: raised once", {{QUIET, 95}}, 90, true, false, false, {NO_DATA_SET}},
        {"no data, then packets", {{QUIET, 120}, {CLEAN, 1}}, 0, false, false, false, {NO_DATA_SET, NO_DATA_CLEARED}},
        {"29 bad seconds, a clean one, 29 bad", {{BAD_CC, 29}, {CLEAN, 1}, {BAD_CC, 29}}, 0, false, false, false, {}},
        {"30 bad seconds", {{BAD_TEI, 30}}, 0, false, true, false, {BAD_SET}},
        {"bad kinds add up", {{BAD_CC, 10}, {BAD_CRC, 10}, {BAD_MALFORMED, 9}, {BAD_TEI, 1}}, 0, false, true, false,
         {BAD_SET}},
        {"quiet seconds neither add nor reset", {{BAD_CRC, 15}, {QUIET, 10}, {BAD_CRC, 15}}, 0, false, true, false,
         {BAD_SET}},
        {"bad data cleared by a clean second", {{BAD_CC, 40}, {CLEAN, 1}}, 0, false, false, false,
         {BAD_SET, BAD_CLEARED}},
        {"scrambled in 10 seconds over an hour", spreadScrambled, 0, false, false, false, {}},
        {"the 11th scrambled second", with(spreadScrambled, {{SCRAMBLED, 1}}), 0, false, false, true, {ENCRYPTED_SET}},
        {"4 clean seconds keep it", with(spreadScrambled, {{SCRAMBLED, 1}, {CLEAN, 4}}), 0, false, false, true,
         {ENCRYPTED_SET}},
        {"5 clean seconds clear it", with(spreadScrambled, {{SCRAMBLED, 1}, {CLEAN, 5}}), 0, false, false, false,
         {ENCRYPTED_SET, ENCRYPTED_CLEARED}},
        {"scrambled seconds while up do not refill the count",
         {{SCRAMBLED, 11}, {CLEAN, 4}, {SCRAMBLED, 1}, {CLEAN, 1}}, 0, false, false, false,
         {ENCRYPTED_SET, ENCRYPTED_CLEARED}},
        {"no data clears the others without a line", {{BAD_SCRAMBLED, 30}, {QUIET, 90}}, 90, true, false, false,
         {ENCRYPTED_SET, BAD_SET, NO_DATA_SET}},
        {"after no data the counts start again", {{BAD_SCRAMBLED, 10}, {QUIET, 90}, {BAD_SCRAMBLED, 10}, {BAD_CC, 10}}, 0,
         false,
         false, false, {NO_DATA_SET, NO_DATA_CLEARED}},
        {"misaligned seconds are bad data", {{MISALIGNED, 30}}, 0, false, true, false, {BAD_SET}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all cases, and resetStatistics does not touch the block (see
        // ResetStatistics…), so the three alarm words are zeroed by hand.
        for (size_t w = 0; w < 3; ++w) block_->store_field<uint32_t>(L::Nim::ALARM_ACTIVE + 4 * w, 0);
        input_->resetStatistics();
        Logs logs;
        // Traces: 95 quiet seconds answer 90 because the count stops there. After 10 BAD_SCRAMBLED
        // and 90 quiet, another 10 BAD_SCRAMBLED and 10 BAD_CC would reach 30 bad and 20 scrambled
        // if no data had not restarted both counts.
        EXPECT_EQ(c.lastAnswer, run(c.steps));
        EXPECT_EQ(c.noData, up(ALARM_NO_DATA));
        EXPECT_EQ(c.bad, up(ALARM_BAD_DATA));
        EXPECT_EQ(c.encrypted, up(ALARM_ENCRYPTED));
        EXPECT_EQ(c.logs, logs.take());
        // Only the task's three bits, at their places in the list.
        EXPECT_EQ((c.noData ? 0x4u : 0) | (c.bad ? 0x8u : 0) | (c.encrypted ? 0x10u : 0),
                  word(L::Nim::ALARM_ACTIVE));
    }
}

TEST_F(InputSecond, MaskedAlarmsAreNeitherChangedNorLoggedAndTheLogMaskSilencesTheLines) {
    const unsigned noData = 2, bad = 3;  // positions of 400 and 403 in the definitions
    // With the bad-data bit masked, 30 bad seconds neither set it nor log. The following clean
    // second logs no clear either.
    block_->setMaskBit(bad);
    Logs logs;
    run({{BAD_CC, 30}});
    EXPECT_EQ(0u, word(L::Nim::ALARM_ACTIVE));
    run({{CLEAN, 1}});
    EXPECT_EQ(std::vector<std::string>{}, logs.take());

    // Raised, then masked: packets do not clear it.
    run({{QUIET, 90}});
    EXPECT_EQ(std::vector<std::string>{NO_DATA_SET}, logs.take());
    block_->setMaskBit(noData);
    run({{CLEAN, 1}});
    // The clean second would normally clear no data, but the mask freezes the bit at its raised
    // value.
    EXPECT_EQ(0x4u, word(L::Nim::ALARM_ACTIVE));
    EXPECT_EQ(std::vector<std::string>{}, logs.take());

    // Without the log bit the alarms still move, silently.
    block_->clearMaskBit(noData);
    block_->clearMaskBit(bad);
    vornal::sitask::logMask = 0x20;
    // Unmasking alone does not clear no data. The clean second clears it, and then 30 bad seconds
    // raise bad data, leaving only 0x8.
    run({{QUIET, 1}, {CLEAN, 1}, {BAD_CC, 30}});
    EXPECT_EQ(0x8u, word(L::Nim::ALARM_ACTIVE));
    EXPECT_EQ(std::vector<std::string>{}, logs.take());
}

TEST_F(InputSecond, ResetStatisticsRestartsTheCountsAndLeavesTheBlockAlone) {
    // Leaves the counts one short of each alarm: 29 bad seconds and 10 scrambled. The five quiet
    // seconds then give a quiet count of 5.
    run({{BAD_SCRAMBLED, 10}, {BAD_CC, 19}, {QUIET, 5}});
    const uint32_t packets = word(L::Nim::PACKETS);
    input_->counters().packetsTotal = 5;
    input_->counters().crcErrors = 5;
    input_->resetStatistics();
    EXPECT_EQ(0, input_->noDataSeconds());
    EXPECT_EQ(0, input_->badDataSeconds());
    EXPECT_EQ(0, input_->encryptedCount());
    // Pending counters set after the last tick are zeroed as well, all ten of them.
    EXPECT_EQ(sitest::counterText(std::vector<uint32_t>(10, 0)), sitest::counterText(sitest::counterValues(*input_)));
    EXPECT_EQ(packets, word(L::Nim::PACKETS));
    run({{BAD_SCRAMBLED, 1}});
    // Without the reset, this second would have made 30 bad and 11 scrambled and raised both
    // alarms.
    EXPECT_FALSE(up(ALARM_BAD_DATA));
    EXPECT_FALSE(up(ALARM_ENCRYPTED));
    EXPECT_EQ(1, input_->badDataSeconds());
    EXPECT_EQ(1, input_->encryptedCount());
}

TEST_F(InputSecond, AMinuteOfMisalignedInputRestartsTheRemultiplexerAndAFailureIsRetriedEverySecond) {
    vornal::test::RecordingProgram systemctl("systemctl");
    Logs logs;
    // Sixty misaligned seconds are not enough. The restart comes on the 61st.
    run({{MISALIGNED, 60}});
    EXPECT_TRUE(systemctl.calls().empty());
    run({{MISALIGNED, 1}});
    EXPECT_EQ(std::vector<std::string>{"restart remuxer"}, systemctl.calls());
    // A successful restart starts the misaligned count again.
    EXPECT_EQ(0, input_->misalignedSeconds());
    std::vector<std::string> lines = logs.take();
    // Other lines, such as the bad-data alarm, are logged too, so only this line is counted.
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "6 Restarted remuxer due to PSI/SI misalignment"));

    // A second with some aligned packets, or without packets, starts the minute again.
    run({{MISALIGNED, 59}, {BAD_CC, 1}, {MISALIGNED, 59}, {QUIET, 1}, {MISALIGNED, 60}});
    EXPECT_EQ(1u, systemctl.calls().size());

    systemctl.setExitStatus(3);
    // Seconds 61, 62 and 63 each call systemctl, and each logs the exit status. A failure leaves
    // the count running, so the next second tries again.
    run({{MISALIGNED, 3}});
    EXPECT_EQ(4u, systemctl.calls().size());
    EXPECT_EQ(63, input_->misalignedSeconds());
    lines = logs.take();
    EXPECT_EQ(3, std::count(lines.begin(), lines.end(), "3 Failed to restart remuxer (3)"));
    systemctl.setExitStatus(0);
    // Success on the 64th second brings the call total to 5 and the count back to zero.
    run({{MISALIGNED, 1}});
    EXPECT_EQ(5u, systemctl.calls().size());
    EXPECT_EQ(0, input_->misalignedSeconds());
}

}  // namespace
