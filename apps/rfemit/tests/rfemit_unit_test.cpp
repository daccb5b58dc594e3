// The daemon's parts in this process against rfsim, with the tick clock in
// the test's hands: register access, the upconverter's supervision and
// attenuation, the COFDM and QAM machines.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <moduleipc/shm_layout.h>
#include <moduleipc/shm_output.h>
#include <platform/alarms.h>
#include <platform/log.h>
#include <platform/paths.h>

#include "exceptions.h"
#include "fpga.h"
#include "rf_modulator.h"
#include "rfemit.h"
#include "rfemit_log.h"
#include "rfemit_test_support.h"
#include "ticks.h"
#include "upconverter.h"

namespace {

using rftest::Rfsim;
using rftest::starting;
using vornal::rf_modulator;
using vornal::upconverter_brenk;
namespace L = vornal::shm;

// Once build installs testTicks, this is the only clock the daemon's parts see. Tests set it
// directly or let step advance it. By the tests' own comments, 3000 ticks are 30 s and 500 ticks
// are 5 s.
uint32_t g_now = 0;
uint32_t testTicks() { return g_now; }

// The database manager's side of the module block.
class ModuleCreator : public shm_module_base {
public:
    // The allowed configuration is filled before the block is linked. Its rfOutputType later fixes
    // the type of every modulator that modulator() makes.
    ModuleCreator(uint8_t outputs, uint8_t type) {
        allowedConfig.rfOutputs = outputs;
        allowedConfig.rfOutputType = type;
    }
};

shm_rf_output_config_t cofdmConfig(uint32_t kHz) {
    // Zero-initialised, so symbol rate, windowing and QAM constellation stay 0. The formula test
    // expects this configuration to give 21600000 bit/s.
    shm_rf_output_config_t c{};
    c.in_use = 1;
    c.frequency = kHz;
    c.bandwidth = 0;          // 8 MHz
    c.transmission_mode = 1;  // 8K
    c.guard_interval = 3;     // 1/4
    c.constellation = 2;      // 64-QAM
    c.code_rate = 1;          // 2/3
    return c;
}

shm_rf_output_config_t qamConfig(uint32_t kHz, uint16_t kBd, uint8_t constellation) {
    // Only the QAM fields are set. The formula test pins the arithmetic: constellation 4 is 8 bits
    // per symbol (6900 kBd gives 55200000), and 5 gives 0.
    shm_rf_output_config_t c{};
    c.in_use = 1;
    c.frequency = kHz;
    c.symbol_rate = kBd;
    c.qam_constellation = constellation;
    return c;
}

// A module with its blocks, rfsim, the FPGA open, the upconverter made and
// the tick clock at the test's disposal.
class Bench : public ::testing::Test {
protected:
    void build(unsigned outputs, uint8_t type, const std::string& hardware = "1.2.0") {
        // The alarm file and the hardware version are written before rfsim starts and before any
        // block or the upconverter exists. The version string selects the board variant tested in
        // BoardVariantsSetGainAndBaseAttenuation.
        root_.write(vornalAlarm::DEFAULT_ALARM_FILE, rftest::ALARM_DEFINITIONS);
        root_.write("/sys/firmware/devicetree/base/vornal/hw_version", hardware + "\n");
        rfsim_ = std::make_unique<Rfsim>();
        // ASSERT inside this void helper only returns from build. The fatal failure still fails
        // the test.
        ASSERT_TRUE(rfsim_->ready());
        // The creator links first, so the module block carries the chosen output count and type
        // before module_ links. Output blocks are numbered from 1.
        creator_ = std::make_unique<ModuleCreator>(static_cast<uint8_t>(outputs), type);
        ASSERT_EQ(creator_->link_to_shared_memory(), 0);
        for (unsigned i = 1; i <= outputs; ++i) {
            outputs_.push_back(std::make_unique<shm_rfemit_remuxer>(i, i));
            ASSERT_EQ(outputs_.back()->link_to_shared_memory(), 0);
        }
        ASSERT_EQ(definitions_.loadAlarmsFromJSON(""), 0);
        module_ = std::make_unique<vornal::shm_module_rfemit>();
        module_->loadAlarms(definitions_);
        ASSERT_EQ(module_->link_to_shared_memory(), 0);
        // The FPGA is opened only after rfsim answers, because register accesses go to the devices
        // rfsim serves.
        ASSERT_EQ(vornal::fpga_open(), 0);
        // The tick source is installed and set to 5000 before the upconverter is constructed, so
        // anything it reads while being built sees the test clock.
        vornal::rfemit::set_tick_source(&testTicks);
        g_now = 5000;
        upconverter_ = std::make_shared<upconverter_brenk>(*module_);
        vornal::setLogCapture([this](int, const std::string& line) { log_.push_back(line); });
        vornal::rfemit::debugFlags = 0xE0;
    }
    void TearDown() override {
        // Log capture is switched off first, so no callback reaches log_ during teardown.
        // Modulators are released before the upconverter they share, and the FPGA is closed before
        // the tick source is removed.
        vornal::setLogCapture(nullptr);
        modulators_.clear();
        upconverter_.reset();
        vornal::fpga_close();
        vornal::rfemit::set_tick_source(nullptr);
        module_.reset();
        // Names are taken from the creator and output objects, which TearDown does not reset.
        // Tests that rebuild in a loop reset those objects themselves. Unlinking gives the next
        // build fresh blocks.
        std::vector<std::string> names;
        if (creator_) names.push_back(creator_->block_name());
        for (auto& o : outputs_) names.push_back(o->block_name());
        for (const auto& n : names) shm_unlink(vornal::rootedShmName(n).c_str());
    }
    std::shared_ptr<rf_modulator> modulator(unsigned number, bool absent = false) {
        // The modulator's type comes from the creator's allowed configuration. With absent set,
        // init marks it as having no hardware.
        auto m = std::make_shared<rf_modulator>(static_cast<uint8_t>(number), creator_->allowed_config().rfOutputType,
                                                upconverter_, definitions_);
        m->init(absent);
        // Kept here so TearDown can drop every modulator before the upconverter.
        modulators_.push_back(m);
        return m;
    }
    void configure(unsigned output, const shm_rf_output_config_t& c) {
        // output is 1-based, and the configuration always goes into slot 1 of that block.
        outputs_[output - 1]->Set_configuration(outputs_[output - 1]->config_slot1(), &c, sizeof c, false);
    }
    // A bit set of MOD_PROGRAMMED, MOD_INPUT_SYNC and MOD_RUNNING, read from the 1-based output's
    // block.
    uint32_t status(unsigned output) { return outputs_[output - 1]->load_field<uint32_t>(L::Output::MODULATOR_STATE); }
    // supervise adds the base attenuation to this request and clamps the sum to 0..63. For
    // example, base 12 plus 10 gives 22, and 12 minus 20 gives 0.
    void requestAttenuation(int32_t value) { creator_->store_field<int32_t>(L::Module::RF_ATTENUATION, value); }
    // Steps at now, then advances the clock.
    void step(rf_modulator& m, uint32_t advance = 10) {
        m.state_machine();
        g_now += advance;
    }
    bool logged(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }

    vornal::test::ScratchRoot root_;
    std::unique_ptr<Rfsim> rfsim_;
    std::unique_ptr<ModuleCreator> creator_;
    std::vector<std::unique_ptr<shm_rfemit_remuxer>> outputs_;
    vornalAlarm::zvkAlarm definitions_;
    std::unique_ptr<vornal::shm_module_rfemit> module_;
    std::shared_ptr<upconverter_brenk> upconverter_;
    std::vector<std::shared_ptr<rf_modulator>> modulators_;
    std::vector<std::string> log_;
};

TEST(RfFormulas, BitratesWordsAndGains) {
    // The DVB-T transport-stream bitrates of the standard's table (EN 300 744
    // annex), in Mbit/s to two decimals, and the Part's exact example.
    struct Cofdm {
        uint8_t bandwidth, constellation, rate, guard;
        double tsMbps;
    } cofdm[] = {
        {0, 2, 1, 3, 19.91}, {0, 2, 2, 0, 27.14}, {0, 0, 0, 3, 4.98}, {1, 1, 0, 3, 8.71},
        {2, 2, 4, 0, 23.75}, {0, 1, 3, 1, 19.52},
    };
    for (const Cofdm& c : cofdm) {
        shm_rf_output_config_t cfg{};
        cfg.bandwidth = c.bandwidth;
        cfg.constellation = c.constellation;
        cfg.code_rate = c.rate;
        cfg.guard_interval = c.guard;
        // The tolerance of 0.006 covers the rounding of table values given to two decimals.
        EXPECT_NEAR(vornal::ts_bitrate(vornal::cofdm_bitrate(cfg)) / 1e6, c.tsMbps, 0.006)
            << int(c.bandwidth) << " " << int(c.constellation) << " " << int(c.rate) << " " << int(c.guard);
    }
    shm_rf_output_config_t example = cofdmConfig(474000);
    EXPECT_EQ(vornal::cofdm_bitrate(example), 21600000u);
    // 21600000 × 188 / 204 = 19905882.35, and the result is truncated.
    EXPECT_EQ(vornal::ts_bitrate(21600000), 19905882u);
    // Each field in turn is set to 9, an out-of-range code, and any one of them makes the bitrate
    // 0.
    for (auto bad : {&shm_rf_output_config_t::constellation, &shm_rf_output_config_t::code_rate,
                     &shm_rf_output_config_t::bandwidth, &shm_rf_output_config_t::guard_interval}) {
        shm_rf_output_config_t c = example;
        c.*bad = 9;
        EXPECT_EQ(vornal::cofdm_bitrate(c), 0u);
    }

    EXPECT_EQ(vornal::qam_bitrate(qamConfig(0, 6900, 4)), 55200000u);
    EXPECT_EQ(vornal::qam_bitrate(qamConfig(0, 6900, 5)), 0u);
    // 256-QAM at 12 MBd: the 188/204 product needs 64 bits.
    EXPECT_EQ(vornal::ts_bitrate(vornal::qam_bitrate(qamConfig(0, 12000, 4))), 88470588u);

    struct Rate {
        uint16_t kBd;
        uint32_t word;
    } rates[] = {{5056, 0x09DD0A9A}, {5057, 0x09DD0A9A}, {5360, 0x0A74A230}, {5361, 0x0A74A230},
                 {6900, 225792566}, {6875, 224974477}};
    // Pairs one kBd apart (5056/5057, 5360/5361) must give the same word.
    for (const Rate& r : rates) EXPECT_EQ(vornal::qam_symbol_rate_word(r.kBd), r.word) << r.kBd;

    struct Gain {
        uint32_t reference;
        uint8_t constellation;
        uint32_t gain;
    } gains[] = {{131, 0, 110}, {131, 3, 185}, {131, 2, 131}, {131, 4, 131}, {165, 0, 138}, {165, 3, 233}};
    // For both references, constellations 2 and 4 return the reference unchanged. Constellations 0
    // and 3 scale it by about 0.84 and 1.41 (131 → 110 and 185, 165 → 138 and 233).
    for (const Gain& g : gains) EXPECT_EQ(vornal::qam_gain(g.reference, g.constellation), g.gain);

    struct Channel {
        uint32_t kHz, word, gain;
    } channels[] = {{474000, 969435475, 24}, {306000, 625838091, 20}, {862000, 1762981813, 41},
                    {50000, 102261126, 17}};
    for (const Channel& c : channels) {
        // The word is written to the FPGA in 16-bit halves. 969435475 is 0x39C86953, which appears
        // later as "fpga W 336 0x6953" and "fpga W 338 0x39c8". The gain 24 appears as "fpga W 340
        // 0x0018".
        EXPECT_EQ(vornal::upconverter_frequency_word(c.kHz), c.word) << c.kHz;
        EXPECT_EQ(vornal::upconverter_gain_register(c.kHz), c.gain) << c.kHz;
    }
}

TEST_F(Bench, RegisterAccessFailuresCarryTheRegisterAndTheErrno) {
    build(1, vornal::RF_TYPE_QAM);
    Rfsim::ctl("soc 0x01FF");
    EXPECT_EQ(vornal::fpga_soc_model(), 1u);
    Rfsim::ctl("soc 0x0200");
    EXPECT_EQ(vornal::fpga_soc_model(), 2u);

    const uint32_t window = vornal::coreWindow(0);
    // The failure is injected at window+22 while the read starts at window. The exception reports
    // the register that failed, and its code is the negated injected number.
    Rfsim::ctl("fail fpga read " + std::to_string(window + 22) + " 5");
    try {
        vornal::core_read(window, 12);
        FAIL() << "no exception";
    } catch (const vornal::fpga_exception& e) {
        EXPECT_EQ(e.code, -5);
        EXPECT_EQ(e.reg, window + 22);
        EXPECT_STREQ(e.what(), "Read error");
    }
    Rfsim::ctl("fail fpga write 342 100");
    try {
        vornal::fpga_write(342, 1);
        FAIL() << "no exception";
    } catch (const vornal::fpga_exception& e) {
        EXPECT_EQ(e.code, -100);
        EXPECT_STREQ(e.what(), "Write error");
    }
    // A second close must be harmless, because TearDown closes once more.
    vornal::fpga_close();
    vornal::fpga_close();  // nothing left to close
}

TEST_F(Bench, AttenuationFollowsTheRequestOnlyWhileAChannelIsTuned) {
    build(2, vornal::RF_TYPE_QAM);
    // With option -1 on hardware 1.2.0 the base attenuation is 12, and init mutes the output at 63
    // because no channel is tuned yet.
    upconverter_->init(-1);
    EXPECT_EQ(upconverter_->base_attenuation(), 12);
    EXPECT_EQ(Rfsim::record("rfemit"), (std::vector<std::string>{"rfemit atten 63"}));
    Rfsim::ctl("clear");

    requestAttenuation(10);
    // The first pass writes the output gain 0x01f0 (496, the fpga_gain of this variant) but keeps
    // 63 while no channel is tuned.
    EXPECT_TRUE(upconverter_->supervise());
    EXPECT_EQ(Rfsim::ctl("atten"), "ok 63") << "no channel tuned";
    EXPECT_EQ(starting(Rfsim::record("fpga"), "fpga W 342"), (std::vector<std::string>{"fpga W 342 0x01f0"}))
        << "the first pass writes the output gain";

    upconverter_->set_modulator_frequency(474000, 1);
    // The fpga record was not cleared, so the earlier gain write still leads the list. Tuning then
    // writes 328, the two frequency-word halves and the channel gain.
    EXPECT_EQ(starting(Rfsim::record("fpga"), "fpga W 3"),
              (std::vector<std::string>{"fpga W 342 0x01f0", "fpga W 328 0x0100", "fpga W 336 0x6953",
                                        "fpga W 338 0x39c8", "fpga W 340 0x0018"}));
    struct Case {
        int32_t requested;
        const char* applied;
    } cases[] = {{10, "ok 22"}, {-20, "ok 0"}, {60, "ok 63"}, {0, "ok 12"}, {30000, "ok 63"}};
    for (const Case& c : cases) {
        requestAttenuation(c.requested);
        upconverter_->supervise();
        EXPECT_EQ(Rfsim::ctl("atten"), c.applied) << c.requested;
    }
    // The first supervise applies 5. After the clear, a pass with the same request leaves only the
    // PLL read in the record.
    requestAttenuation(5);
    upconverter_->supervise();
    Rfsim::ctl("clear");
    upconverter_->supervise();
    EXPECT_TRUE(Rfsim::record("rfemit").size() == 1) << "an unchanged request writes nothing but the PLL read";

    upconverter_->shutdown_modulator(1);
    upconverter_->supervise();
    EXPECT_EQ(Rfsim::ctl("atten"), "ok 63") << "the last channel muted";
    // With the DAC reporting state 4, supervise returns false and the output stays muted even with
    // a channel tuned.
    Rfsim::ctl("dac 4");
    upconverter_->set_modulator_frequency(474000, 0);
    EXPECT_FALSE(upconverter_->supervise());
    EXPECT_EQ(Rfsim::ctl("atten"), "ok 63") << "the DAC not locked";
}

TEST_F(Bench, BoardVariantsSetGainAndBaseAttenuation) {
    struct Case {
        const char* hardware;
        const char* present;
        long option;
        uint32_t gain, reference;
        int32_t base;
    } cases[] = {
        {"1.2.0", "2", -1, 496, 131, 12}, {"1.0.1", "2", -1, 896, 131, 0}, {"1.0.0", "2", -1, 896, 131, 0},
        {"1.2.0", "6", -1, 826, 165, 12}, {"1.0.1", "6", 20, 826, 165, 20}, {"1.2.0", "2", 0, 496, 131, 0},
    };
    for (const Case& c : cases) {
        // TearDown leaves the creator, the outputs and rfsim alive, so they are reset by hand.
        // Resetting rfsim kills its process before build starts a new one.
        TearDown();
        modulators_.clear();
        outputs_.clear();
        creator_.reset();
        rfsim_.reset();
        build(2, vornal::RF_TYPE_QAM, c.hardware);
        Rfsim::ctl(std::string("present ") + c.present);
        // Option -1 keeps the variant's base (12 on 1.2.0, 0 on 1.0.x). Any other value replaces
        // it, as 20 and 0 show. rfsim's present value selects gain and reference (496/131 against
        // 826/165), except that 1.0.x with 2 gives gain 896.
        upconverter_->init(c.option);
        EXPECT_EQ(upconverter_->fpga_gain(), c.gain) << c.hardware << " " << c.present;
        EXPECT_EQ(upconverter_->qam_gain_reference(), c.reference) << c.hardware << " " << c.present;
        EXPECT_EQ(upconverter_->base_attenuation(), c.base) << c.hardware << " " << c.option;
    }
}

TEST_F(Bench, PllAndDacAlarmsFollowTheirRules) {
    build(1, vornal::RF_TYPE_QAM);
    upconverter_->init(-1);
    upconverter_->supervise();

    Rfsim::ctl("pll 0");
    // A PLL reading of 0 fails the pass and raises 306.
    EXPECT_FALSE(upconverter_->supervise());
    EXPECT_TRUE(rftest::moduleAlarm(306));
    module_->updateAlarm(306, false);  // cleared by hand
    // The alarm follows changes, not the level: with the PLL still at 0, a second pass does not
    // raise it again.
    upconverter_->supervise();
    EXPECT_FALSE(rftest::moduleAlarm(306)) << "staying at 0 does not touch the alarm again";
    Rfsim::ctl("pll 1");
    upconverter_->supervise();
    EXPECT_EQ(creator_->load_field<uint8_t>(L::Module::RF_PLL_STATE), 1);

    // The DAC waits for its clock with the PLL locked: 308 after more than 30 s, once.
    Rfsim::ctl("dac 0");
    // The wait is measured from the first pass that sees the DAC at 0. The loop checks up to
    // since+2900, and the alarm needs more than 3000 ticks.
    const uint32_t since = g_now;
    upconverter_->supervise();
    for (; g_now - since < 3000; g_now += 100) {
        upconverter_->supervise();
        ASSERT_FALSE(rftest::moduleAlarm(308)) << g_now - since;
    }
    g_now = since + 3001;
    upconverter_->supervise();
    EXPECT_TRUE(rftest::moduleAlarm(308));
    EXPECT_EQ(creator_->load_field<uint8_t>(L::Module::RF_DAC_STATE), 0);
    Rfsim::ctl("dac 1");
    upconverter_->supervise();
    EXPECT_TRUE(rftest::moduleAlarm(307));
    // The second number becomes the re-acquisition count in the logged line. A locked DAC clears
    // both 307 and 308.
    Rfsim::ctl("dac 5 2");
    EXPECT_TRUE(upconverter_->supervise());
    EXPECT_FALSE(rftest::moduleAlarm(307));
    EXPECT_FALSE(rftest::moduleAlarm(308));
    EXPECT_TRUE(logged("DAC reports 2 lock re-adquisitions. Need to reset modulators/upconverter"));

    // Waiting for data: 309 after more than 30 s.
    Rfsim::ctl("dac 4");
    upconverter_->supervise();
    // At exactly 3000 ticks after the first pass in state 4 there is no alarm. One tick later, 309
    // is raised.
    g_now += 3000;
    upconverter_->supervise();
    EXPECT_FALSE(rftest::moduleAlarm(309));
    g_now += 1;
    upconverter_->supervise();
    EXPECT_TRUE(rftest::moduleAlarm(309));
    EXPECT_EQ(creator_->load_field<uint8_t>(L::Module::RF_DAC_STATE), 1);

    struct Bad {
        const char* command;
        uint32_t alarm;
        const char* text;
    } bad[] = {{"dac 7", 304, "Error reading DAC status!"},
               {"pll 3", 303, "Error reading PLL status!"},
               {"fail dac status 5", 304, "Error reading DAC status!"}};
    for (const Bad& b : bad) {
        // Each case first restores a healthy DAC and PLL, removes injected failures and clears the
        // alarm, so the assertion proves this case raised it.
        Rfsim::ctl("dac 5");
        Rfsim::ctl("pll 1");
        Rfsim::ctl("fail clear");
        module_->updateAlarm(b.alarm, false);
        Rfsim::ctl(b.command);
        try {
            upconverter_->supervise();
            // ADD_FAILURE is non-fatal, so the remaining cases still run when one does not throw.
            ADD_FAILURE() << b.command;
        } catch (const vornal::upconverter_exception& e) {
            EXPECT_STREQ(e.what(), b.text);
        }
        // The alarm is raised even though supervise ends with the exception.
        EXPECT_TRUE(rftest::moduleAlarm(b.alarm)) << b.command;
    }
}

TEST_F(Bench, CofdmProgramsInTheWriteOrderStartsAndRuns) {
    build(1, vornal::RF_TYPE_COFDM);
    upconverter_->init(-1);
    // The cell id is stored before the first pass, so the initial programming writes it to
    // register 172.
    outputs_[0]->store_field<uint16_t>(L::Output::CELL_ID, 0x1234);
    auto m = modulator(1);
    configure(1, cofdmConfig(474000));
    Rfsim::ctl("clear");
    step(*m);
    EXPECT_EQ(m->state(), vornal::MOD_STATE_STARTING);
    // The exact write order is checked, from "128 0x1" to the closing "128 0x37e", with 0 written
    // twice.
    EXPECT_EQ(starting(Rfsim::record("core"), "core 1 W"),
              (std::vector<std::string>{
                  "core 1 W 128 0x00000001", "core 1 W 8 0x000002a0", "core 1 W 12 0x000000ff",
                  "core 1 W 4 0x00000000", "core 1 W 0 0x0000007f", "core 1 W 132 0x000001b1",
                  "core 1 W 136 0x00000002", "core 1 W 140 0x00000000", "core 1 W 156 0x00000000",
                  "core 1 W 144 0x00000001", "core 1 W 172 0x00001234", "core 1 W 180 0x00000000",
                  "core 1 W 184 0x00000000", "core 1 W 0 0x0000007f", "core 1 W 128 0x0000037e"}));
    // This is ts_bitrate(21600000), the value traced in the formula test.
    EXPECT_EQ(outputs_[0]->load_field<uint32_t>(L::Output::BITRATE), 19905882u);
    EXPECT_EQ(status(1), vornal::MOD_PROGRAMMED);
    // The pass period is 80 ticks while starting and 1000 once running.
    EXPECT_EQ(m->period(), 80u);

    step(*m);
    EXPECT_EQ(m->state(), vornal::MOD_STATE_RUNNING);
    step(*m);
    EXPECT_EQ(status(1), vornal::MOD_PROGRAMMED | vornal::MOD_INPUT_SYNC | vornal::MOD_RUNNING);
    EXPECT_EQ(m->period(), 1000u);

    // A new frequency alone moves the channel and leaves the core running; a
    // new windowing byte changes nothing on the hardware.
    Rfsim::ctl("clear");
    shm_rf_output_config_t moved = cofdmConfig(482000);
    configure(1, moved);
    step(*m);
    moved.windowing = 1;
    configure(1, moved);
    step(*m);
    EXPECT_EQ(m->state(), vornal::MOD_STATE_RUNNING);
    EXPECT_FALSE(logged("Mod1: Parameters Change"));
    // Only the two halves of the 482000 kHz frequency word go to the FPGA.
    EXPECT_EQ(starting(Rfsim::record("fpga"), "fpga W 33"), (std::vector<std::string>{"fpga W 336 0x1287",
                                                                                      "fpga W 338 0x3ac2"}));
    for (const std::string& w : starting(Rfsim::record("core"), "core 1 W"))
        EXPECT_TRUE(w.rfind("core 1 W 128 ", 0) == 0 || w.rfind("core 1 W 12 ", 0) == 0)
            << "only the indications are written back: " << w;

    // A new cell id reprograms the core with it.
    outputs_[0]->store_field<uint16_t>(L::Output::CELL_ID, 0x0042);
    Rfsim::ctl("clear");
    // A single pass rewrites register 172, and only once, with the new cell id.
    step(*m);
    EXPECT_TRUE(logged("Mod1: CellID Change"));
    const auto cell = starting(Rfsim::record("core"), "core 1 W 172 ");
    EXPECT_EQ(cell, (std::vector<std::string>{"core 1 W 172 0x00000042"}));
}

TEST_F(Bench, ATwoKOnlyCoreRunsInTwoK) {
    build(1, vornal::RF_TYPE_COFDM);
    upconverter_->init(-1);
    // rfsim now reports modulator 1 as 2K-only, which two_k_only reads at creation.
    Rfsim::ctl("caps 1 1");
    auto m = modulator(1);
    ASSERT_TRUE(m->two_k_only());
    configure(1, cofdmConfig(474000));  // 8K
    Rfsim::ctl("clear");
    step(*m);
    EXPECT_TRUE(logged("Mod1: Modulator is 2K only. Ignoring incompatible parameter."));
    // The 8K configuration was written as 0x1b1 in the COFDM test. Here it becomes 0x1b0, forced
    // to 2K.
    EXPECT_EQ(starting(Rfsim::record("core"), "core 1 W 132 "), (std::vector<std::string>{"core 1 W 132 0x000001b0"}));
    step(*m);
    step(*m);
    shm_rf_output_config_t fourK = cofdmConfig(474000);
    fourK.transmission_mode = 2;
    configure(1, fourK);
    Rfsim::ctl("clear");
    // A change in transmission mode alone is ignored on a 2K-only core, so there is no
    // reprogramming and no 132 write.
    step(*m);
    EXPECT_FALSE(logged("Mod1: Parameters Change")) << "only the mode differs";
    EXPECT_TRUE(starting(Rfsim::record("core"), "core 1 W 132 ").empty());
    EXPECT_EQ(m->state(), vornal::MOD_STATE_RUNNING);
}

TEST_F(Bench, ACoreThatNeverStartsRaisesItsAlarmThenEndsTheDaemon) {
    struct Case {
        uint8_t type;
        // Only COFDM raises 310, and each type allows a different time before the daemon gives up.
        uint32_t unstable;  // ticks from the configuration to the end
        bool alarm;
    } cases[] = {{vornal::RF_TYPE_COFDM, 4500, true}, {vornal::RF_TYPE_QAM, 12000, false}};
    for (const Case& c : cases) {
        TearDown();
        modulators_.clear();
        outputs_.clear();
        creator_.reset();
        rfsim_.reset();
        build(1, c.type);
        upconverter_->init(-1);
        Rfsim::ctl("nostart 1 on");
        auto m = modulator(1);
        configure(1, c.type == vornal::RF_TYPE_COFDM ? cofdmConfig(474000) : qamConfig(474000, 6900, 2));
        const uint32_t configured = g_now;
        // An advance of 0 keeps the clock where the test sets it.
        step(*m, 0);
        ASSERT_EQ(m->state(), vornal::MOD_STATE_STARTING);
        g_now = configured + 100;
        step(*m, 0);
        // At exactly 100 ticks the modulator is still starting; only at 101 does it time out and
        // go to reset.
        EXPECT_EQ(m->state(), vornal::MOD_STATE_STARTING) << "not yet 100 ticks";
        EXPECT_FALSE(rftest::outputAlarm(1, 310));
        g_now = configured + 101;
        step(*m, 0);
        EXPECT_EQ(m->state(), vornal::MOD_STATE_RESET);
        EXPECT_EQ(rftest::outputAlarm(1, 310), c.alarm);
        EXPECT_TRUE(logged("Mod1: Start timeout"));
        // Reprogrammed pass after pass until the configuration is too old.
        for (g_now = configured + 200; g_now <= configured + c.unstable; g_now += 50) ASSERT_NO_THROW(m->state_machine());
        g_now = configured + c.unstable + 1;
        // At limit+1 the exception may come on the first pass or, after one more reprogramming, on
        // the second. If neither pass throws, the ASSERT ends the test.
        for (int i = 0; i < 2; ++i) {  // the pass after the reprogramming checks it
            try {
                m->state_machine();
            } catch (const vornal::modulator_exception& e) {
                EXPECT_STREQ(e.what(), "Unstable modulator");
                EXPECT_EQ(e.number, 1);
                break;
            }
            ASSERT_EQ(i, 0) << "no end";
        }
    }
}

TEST_F(Bench, UnderflowAndLostSyncOfARunningCore) {
    build(1, vornal::RF_TYPE_COFDM);
    upconverter_->init(-1);
    auto m = modulator(1);
    configure(1, cofdmConfig(474000));
    step(*m);
    step(*m);
    step(*m);
    ASSERT_EQ(m->state(), vornal::MOD_STATE_RUNNING);

    Rfsim::ctl("underflow 1");
    step(*m);
    // An underflow shortens the period to 40 ticks and sets MODULATOR_RESET in the output block.
    EXPECT_EQ(m->period(), 40u);
    EXPECT_EQ(outputs_[0]->load_field<uint8_t>(L::Output::MODULATOR_RESET), 1);
    Rfsim::ctl("clear");
    step(*m);
    EXPECT_TRUE(logged("Mod1: Reset Requested"));
    // On the next pass the reset request restarts the core, writing "128 0x37e" again.
    EXPECT_FALSE(starting(Rfsim::record("core"), "core 1 W 128 0x0000037e").empty()) << "started again";
    step(*m);
    step(*m);
    // Two more passes bring the low three status bits back to all set.
    ASSERT_EQ(status(1) & 0x7, 0x7u);

    Rfsim::ctl("sync 1 bad");
    step(*m);
    EXPECT_EQ(status(1) & vornal::MOD_INPUT_SYNC, 0u);
    EXPECT_TRUE(logged("Mod1: -> Input Sync Error"));
    // 500 ticks with no good sync reading make the next pass throw.
    g_now += 500;
    EXPECT_THROW(m->state_machine(), vornal::modulator_exception) << "no good reading for 5 s";
    EXPECT_TRUE(logged("Mod1: -> Input Sync Unstable for 5 seconds"));
}

TEST_F(Bench, AnOutputWithoutHardwareStaysInStandbyAndMuted) {
    build(2, vornal::RF_TYPE_QAM);
    upconverter_->init(-1);
    auto m = modulator(2, true);
    // init logs the missing hardware at once.
    EXPECT_TRUE(logged("state_machine: No hardware for Mod 2"));
    configure(2, qamConfig(482000, 6900, 2));
    Rfsim::ctl("clear");
    step(*m);
    EXPECT_EQ(m->state(), vornal::MOD_STATE_STANDBY);
    EXPECT_TRUE(logged("Mod2: Not present, ignoring config"));
    // The absent output writes 328 and a gain of 0 to 340, where a tuned channel writes 24.
    EXPECT_EQ(starting(Rfsim::record("fpga"), "fpga W 3"),
              (std::vector<std::string>{"fpga W 328 0x0100", "fpga W 340 0x0000"}));
    EXPECT_FALSE(upconverter_->any_modulator_active());
    EXPECT_EQ(status(2) & vornal::MOD_PROGRAMMED, 0u);
    // It stays in standby, with the running period of 1000 ticks and no programmed bit.
    EXPECT_EQ(m->period(), 1000u);
    // Later configurations do not move it out of standby either.
    configure(2, qamConfig(490000, 6900, 2));
    step(*m);
    step(*m);
    EXPECT_EQ(m->state(), vornal::MOD_STATE_STANDBY);
}

}  // namespace
