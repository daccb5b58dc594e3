// The modulator of one RF output.
#include "rf_modulator.h"

#include <cstdio>
#include <cstring>

#include <headendcommon/userlog.h>
#include <moduleipc/shm_layout.h>

#include "exceptions.h"
#include "fpga.h"
#include "rfemit_log.h"
#include "ticks.h"

namespace vornal {

namespace {

using shm::Output;

// Core registers written and read.
enum : uint32_t {
    CORE_CONTROL = 0,      // COFDM: start status (bit 0); QAM: interrupt status
    CORE_4 = 4,
    CORE_8 = 8,
    CORE_TS_STATUS = 12,   // input sync and overflow
    CORE_START = 128,      // COFDM: 894 starts, 1 stops; read: modulation status
    CORE_MODE = 132,
    CORE_CONSTELLATION = 136,
    CORE_INTERLEAVER = 140,
    CORE_CODE_RATE = 144,
    CORE_SPECTRUM = 156,
    CORE_CELL_ID = 172,
    CORE_180 = 180,
    CORE_184 = 184,
    QAM_CONTROL = 260,     // bit 0 holds the core in reset
    QAM_SYMBOL_RATE = 268,
    QAM_SPECTRUM = 272,
    QAM_276 = 276,
    QAM_GAIN = 308,
    QAM_392 = 392,
    QAM_CONSTELLATION = 396,
    QAM_400 = 400,
};

// Tick limits.
constexpr uint32_t START_TICKS = 100;
// The 45 s and 2 minute limits below put 100 ticks in a second, so 200 ticks is 2 s and 500 ticks
// is 5 s.
constexpr uint32_t STABLE_TICKS = 200;
constexpr uint32_t SYNC_TICKS = 500;
constexpr uint32_t OVERFLOW_END_TICKS = 500;
constexpr uint32_t COFDM_UNSTABLE_TICKS = 4500;   // 45 s
constexpr uint32_t QAM_UNSTABLE_TICKS = 12000;    // 2 minutes

// A debug line of the modulators.
#define MOD_LOG(priority, ...) RFEMIT_DEBUG_LOG(rfemit::DEBUG_MODULATOR, priority, __VA_ARGS__)

}  // namespace

// Table entries are picked by the configuration's indices and the result is n * 100 / d rounded to
// nearest; with every index at 0, n = 30,240,000 and d = 462, which gives 6,545,455.
uint32_t cofdm_bitrate(const shm_rf_output_config_t& c) {
    static const uint32_t bits[] = {2, 4, 6};
    static const uint32_t num[] = {1, 2, 3, 5, 7};
    static const uint32_t den[] = {2, 3, 4, 6, 8};
    static const uint32_t guard[] = {33, 34, 36, 40};
    static const uint32_t k[] = {1, 1, 6, 5};
    static const uint32_t m[] = {7, 8, 56, 56};
    // An index past its table returns 0 and reads nothing out of bounds.
    if (c.constellation > 2 || c.code_rate > 4 || c.bandwidth > 3 || c.guard_interval > 3) return 0;
    const uint32_t b = 1512 * bits[c.constellation];
    const uint32_t n = b * num[c.code_rate] * 10000 * k[c.bandwidth];
    const uint32_t d = den[c.code_rate] * guard[c.guard_interval] * m[c.bandwidth];
    // Quotient and remainder are scaled separately so that n * 100 is never formed; the largest n,
    // 3,810,240,000, still fits 32 bits, and adding d / 2 rounds half up.
    return n / d * 100 + ((n % d) * 100 + d / 2) / d;
}

uint32_t qam_bitrate(const shm_rf_output_config_t& c) {
    // (constellation + 4) bits per symbol times the rate in kBd times 1000; for example
    // constellation 2 at 6900 kBd gives 6 * 6,900,000 = 41,400,000.
    return c.qam_constellation < 5 ? (c.qam_constellation + 4u) * c.symbol_rate * 1000u : 0;
}

// The product is taken in 64 bits because gross * 47 overflows 32 bits once gross exceeds about 91
// million; 6,545,455 becomes 6,032,085.
uint32_t ts_bitrate(uint32_t gross) { return static_cast<uint32_t>(static_cast<uint64_t>(gross) * 47 / 51); }

uint32_t qam_symbol_rate_word(uint16_t kBd) {
    // These two rates get fixed words, whichever of the two kBd values names them; every other
    // rate is computed below.
    if (kBd == 5056 || kBd == 5057) return 0x09DD0A9A;  // 5 056 941 Bd
    if (kBd == 5360 || kBd == 5361) return 0x0A74A230;  // 5 360 537 Bd
    // The word is the rate in Bd over 131,250,000, times 2^32, truncated; 6900 kBd gives about
    // 225.79 million.
    return static_cast<uint32_t>(kBd * 1000.0 * 4294967296.0 / 131250000.0);
}

uint32_t qam_gain(uint32_t reference, uint8_t constellation) {
    // The reference is scaled by 215/256 or 362/256, so a reference of 1000 becomes 839 or 1414;
    // every other constellation keeps it unchanged.
    if (constellation == 0) return reference * 215 >> 8;  // 16-QAM
    if (constellation == 3) return reference * 362 >> 8;  // 128-QAM
    return reference;
}

// number is 1-based, and both index_ and window_ come from number - 1: number 1 uses window
// 0x2480, number 2 uses 0x2680.
rf_modulator::rf_modulator(uint8_t number, uint8_t type, std::shared_ptr<upconverter_base> upconverter,
                           const vornalAlarm::zvkAlarm& definitions)
    : shm_rf_modulator(number, LINK_TIMEOUT_NONE),
      upconverter_(std::move(upconverter)),
      definitions_(definitions),
      number_(number),
      index_(static_cast<uint8_t>(number - 1)),
      window_(coreWindow(static_cast<unsigned>(number - 1))),
      type_(type) {}

// Releases this output's share of the upconverter, which is held through a shared_ptr.
rf_modulator::~rf_modulator() { upconverter_.reset(); }

// The state word lives in the shared memory block, and the two helpers below change only the given
// bits and keep all the others.
uint32_t rf_modulator::status_word() const { return load_field<uint32_t>(Output::MODULATOR_STATE); }

void rf_modulator::set_status_bits(uint32_t bits) {
    store_field<uint32_t>(Output::MODULATOR_STATE, status_word() | bits);
}

void rf_modulator::clear_status_bits(uint32_t bits) {
    store_field<uint32_t>(Output::MODULATOR_STATE, status_word() & ~bits);
}

// Must run before state_machine; a failed link throws, while absent hardware is only logged, and
// the first reset step then sends the output to standby.
void rf_modulator::init(bool hardware_absent) {
    loadAlarms(definitions_);
    if (link_to_shared_memory() != 0) throw modulator_exception(number_, "Could not link modulator to shared memory");
    hardware_absent_ = hardware_absent;
    if (!hardware_absent_) {
        // The version is joined from two 16-bit reads and printed as four bytes, most significant
        // first.
        const uint32_t version = fpga_read(window_ + WINDOW_VERSION_LOW) | fpga_read(window_ + WINDOW_VERSION_HIGH) << 16;
        MOD_LOG(LOG_INFO, "Modulator Core Version: %u.%u.%u.%u", version >> 24, (version >> 16) & 0xFF,
                (version >> 8) & 0xFF, version & 0xFF);
        if (type_ == RF_TYPE_COFDM) two_k_only_ = (fpga_read(window_ + WINDOW_CAPABILITIES) & 1) != 0;
    } else {
        MOD_LOG(LOG_ERR, "state_machine: No hardware for Mod %u", number_);
    }
    state_ = MOD_STATE_RESET;
    std::memset(&current_, 0, sizeof current_);
    const uint32_t now = rfemit::ticks();
    // All timers start here, so the unstable limits in starting count from init until a
    // configuration is taken.
    t_start_ = t_cfg_ = t_good_ = now;
    // A configuration already in the block is taken as new on the first step.
    store_field<uint8_t>(Output::CONFIG_ACK, 0);
}

void rf_modulator::mute() { upconverter_->shutdown_modulator(index_); }

// Returns false when there is no new configuration; otherwise it may set next to RESET, and it
// always stores the new configuration in current_ and restarts t_cfg_.
bool rf_modulator::take_configuration(uint32_t now, int32_t& next) {
    if (!Check_for_New_Config(&taken_)) return false;
    MOD_LOG(LOG_NOTICE, "Mod%u: Configuration Change", number_);
    shm_rf_output_config_t cfg = taken_;
    if (hardware_absent_ || cfg.in_use == 0) {
        if (hardware_absent_)
            MOD_LOG(LOG_ERR, "Mod%u: Not present, ignoring config", number_);
        else
            MOD_LOG(LOG_INFO, "Mod%u: Deactivated", number_);
        mute();
        next = MOD_STATE_RESET;
    } else {
        if (current_.in_use == 0 || current_.frequency != cfg.frequency) {
            MOD_LOG(LOG_INFO, "Mod%u: Upconverter needs Reprogramming", number_);
            upconverter_->set_modulator_frequency(cfg.frequency, index_);
            // current_ gets the new frequency before the comparison below, so a change of
            // frequency alone retunes the upconverter without a reset.
            current_.frequency = cfg.frequency;
        }
        if (two_k_only_ && cfg.transmission_mode != 0) {
            MOD_LOG(LOG_ERR, "Mod%u: Modulator is 2K only. Ignoring incompatible parameter.", number_);
            // This is forced before the comparison, so a refused 8K request that otherwise matches
            // the running configuration causes no reset.
            cfg.transmission_mode = 0;
        }
        if (current_.in_use != cfg.in_use) {
            MOD_LOG(LOG_INFO, "Mod%u: Awaking from standby", number_);
            next = MOD_STATE_RESET;
        } else {
            // Copied for the same reason: a change of windowing alone is not a parameter change.
            current_.windowing = cfg.windowing;
            if (std::memcmp(&current_, &cfg, sizeof cfg) != 0) {
                MOD_LOG(LOG_INFO, "Mod%u: Parameters Change", number_);
                next = MOD_STATE_RESET;
            }
        }
    }
    // Stored in every branch, so program() always works from the newest configuration.
    current_ = cfg;
    t_cfg_ = now;
    return true;
}

// One step: a cell id change, a new configuration and a reset request may each set next; the
// current state's handler then runs, and a handler may carry on into the following state within
// the same step.
void rf_modulator::state_machine() {
    if (type_ != RF_TYPE_COFDM && type_ != RF_TYPE_QAM) {
        MOD_LOG(LOG_ERR, "state_machine: Unknown modulator type");
        return;
    }
    const uint32_t now = rfemit::ticks();
    int32_t next = state_;
    if (type_ == RF_TYPE_COFDM) {
        const uint16_t cell = load_field<uint16_t>(Output::CELL_ID);
        if (cell != cell_id_) {
            cell_id_ = cell;
            MOD_LOG(LOG_INFO, "Mod%u: CellID Change", number_);
            next = MOD_STATE_RESET;
        }
    }
    bool resetAtOnce = false;
    // A reset request is polled only in a step that took no configuration.
    if (!take_configuration(now, next) && Check_modulator_reset() != 0) {
        MOD_LOG(LOG_NOTICE, "Mod%u: Reset Requested", number_);
        // When the state is already RESET, the dispatch below runs reset_state this step anyway,
        // so no transition is logged.
        if (state_ == MOD_STATE_RESET)
            resetAtOnce = true;
        else
            next = MOD_STATE_RESET;
    }
    // The mode line is logged only when the state actually changes.
    if (!resetAtOnce && next != state_) {
        switch (load_field<uint8_t>(Output::SLOT_IN_FORCE)) {
        case 1: MOD_LOG(LOG_NOTICE, "Mod%u: Mode = Normal", number_); break;
        case 0: MOD_LOG(LOG_NOTICE, "Mod%u: Mode = Standby", number_); break;
        case 2: MOD_LOG(LOG_NOTICE, "Mod%u: Mode = Maintenance", number_); break;
        default: break;
        }
        state_ = next;
    }

    switch (state_) {
    case MOD_STATE_STANDBY: break;
    case MOD_STATE_RESET: reset_state(now); break;
    case MOD_STATE_PROGRAM: program(now); break;
    case MOD_STATE_STARTING: starting(now); break;
    case MOD_STATE_RUNNING: running(now); break;
    default: break;
    }
}

// A COFDM core is stopped through its start register; a QAM core gets reset bit 0 set while its
// other control bits are kept.
void rf_modulator::stop_core() {
    if (type_ == RF_TYPE_COFDM) {
        core_write(window_, CORE_START, 1);
    } else {
        const uint32_t control = core_read(window_, QAM_CONTROL);
        core_write(window_, QAM_CONTROL, control | 1);
    }
}

void rf_modulator::reset_state(uint32_t now) {
    stop_core();
    const uint32_t status = status_word();
    // An absent or unused output clears both alarms and all four status bits and parks in STANDBY,
    // and it runs no programming.
    if (hardware_absent_ || current_.in_use == 0) {
        if (status & MOD_RUNNING) MOD_LOG(LOG_NOTICE, "Mod%u: Disabled", number_);
        update_alarm(ALARM_OUTPUT_OVERFLOW, false);
        update_alarm(ALARM_MODULATOR_START, false);
        period_ = 1000;
        clear_status_bits(MOD_PROGRAMMED | MOD_INPUT_SYNC | MOD_RUNNING | MOD_OVERFLOW);
        state_ = MOD_STATE_STANDBY;
        MOD_LOG(LOG_INFO, "Mod%u: -> Standby", number_);
        return;
    }
    if (status & MOD_RUNNING) MOD_LOG(LOG_NOTICE, "Mod%u: Reset", number_);
    // One store marks the output programmed and drops sync and running while keeping MOD_OVERFLOW.
    store_field<uint32_t>(Output::MODULATOR_STATE, (status & ~(MOD_INPUT_SYNC | MOD_RUNNING)) | MOD_PROGRAMMED);
    state_ = MOD_STATE_PROGRAM;
    period_ = 80;
    MOD_LOG(LOG_INFO, "Mod%u: -> Program modulator", number_);
    // Programming follows in the same step instead of waiting for the next one.
    program(now);
}

void rf_modulator::program(uint32_t now) {
    const shm_rf_output_config_t& c = current_;
    if (type_ == RF_TYPE_COFDM) {
        bitrate_ = cofdm_bitrate(c);
        store_field<uint32_t>(Output::BITRATE, ts_bitrate(bitrate_));
        // Maps bandwidth indices 0 and 1 to codes 1 and 0; an index of 4 or more is passed on as
        // it is.
        static const uint32_t bandwidthCode[] = {1, 0, 2, 3};  // 8 and 7 MHz swapped
        core_write(window_, CORE_8, 672);
        core_write(window_, CORE_TS_STATUS, 255);
        core_write(window_, CORE_4, 0);
        core_write(window_, CORE_CONTROL, 127);
        // Transmission mode goes in the low bits, bit 7 is set, the guard interval from bit 4 and
        // the bandwidth code from bit 8; mode 0, guard 2 and bandwidth 0 give 0x1A0.
        core_write(window_, CORE_MODE,
                   c.transmission_mode | 0x80 | static_cast<uint32_t>(c.guard_interval) << 4 |
                       (c.bandwidth < 4 ? bandwidthCode[c.bandwidth] : c.bandwidth) << 8);
        core_write(window_, CORE_CONSTELLATION, c.constellation);
        core_write(window_, CORE_INTERLEAVER, c.in_depth_interleaver ? 4 : 0);
        core_write(window_, CORE_SPECTRUM, c.inverted_spectrum);
        core_write(window_, CORE_CODE_RATE,
                   c.code_rate | (c.mpe_fec ? 0x20u : 0u) | (c.time_slicing ? 0x10u : 0u));
        core_write(window_, CORE_CELL_ID, cell_id_);
        core_write(window_, CORE_180, 0);
        core_write(window_, CORE_184, 0);
        core_write(window_, CORE_CONTROL, 127);
        // A COFDM start is checked only on the next step, while the QAM path below calls starting
        // at once.
        core_write(window_, CORE_START, 894);
        t_start_ = now;
        state_ = MOD_STATE_STARTING;
        MOD_LOG(LOG_INFO, "Mod%u: -> Starting", number_);
        return;
    }
    bitrate_ = qam_bitrate(c);
    store_field<uint32_t>(Output::BITRATE, ts_bitrate(bitrate_));
    // The core is held in reset (bit 0) while it is configured, and the last write releases it by
    // clearing only bit 0.
    core_write(window_, QAM_CONTROL, core_read(window_, QAM_CONTROL) | 1);
    core_write(window_, QAM_CONTROL, 0x000E0003);
    core_write(window_, QAM_392, 0);
    core_write(window_, QAM_400, 0);
    core_write(window_, QAM_SPECTRUM, c.inverted_spectrum);
    core_write(window_, QAM_276, 0);
    core_write(window_, CORE_8, 1296);
    core_write(window_, QAM_CONSTELLATION, c.qam_constellation & 7);
    // The gain depends on the upconverter's reference, so it is set again each time the core is
    // programmed.
    core_write(window_, QAM_GAIN, qam_gain(upconverter_->qam_gain_reference(), c.qam_constellation));
    core_write(window_, QAM_SYMBOL_RATE, qam_symbol_rate_word(c.symbol_rate));
    core_write(window_, QAM_CONTROL, core_read(window_, QAM_CONTROL) & 0xFFFFFFFE);
    t_start_ = now;
    state_ = MOD_STATE_STARTING;
    MOD_LOG(LOG_INFO, "Mod%u: -> Starting", number_);
    starting(now);
}

// Fills core_, ts_ and int_ for starting and running, and writes the TS and control values it read
// back to the core.
void rf_modulator::read_qam_status() {
    core_ = fpga_read(window_ + WINDOW_STATUS);
    ts_ = core_read(window_, CORE_TS_STATUS);
    int_ = core_read(window_, CORE_CONTROL);
    core_write(window_, CORE_TS_STATUS, ts_);
    core_write(window_, CORE_CONTROL, int_);
    MOD_LOG(LOG_DEBUG, "Mod%u: Core %04x Int %04x TS %08x", number_, core_, int_, ts_);
}

void rf_modulator::starting(uint32_t now) {
    bool started;
    if (type_ == RF_TYPE_COFDM) {
        const uint32_t status = core_read(window_, CORE_CONTROL);
        MOD_LOG(LOG_DEBUG, "Mod%u: Start Status %04x", number_, status & 0xFFFF);
        started = (status & 1) != 0;
        if (started) {
            core_write(window_, CORE_CONTROL, 127);
            update_alarm(ALARM_MODULATOR_START, false);
        }
    } else {
        read_qam_status();
        started = (core_ & 1) != 0;
    }
    if (started) {
        state_ = MOD_STATE_RUNNING;
        MOD_LOG(LOG_INFO, "Mod%u: -> Started", number_);
        t_start_ = t_good_ = t_err_ = t_ovf_ = now;
    } else if (now - t_start_ > START_TICKS) {
        if (type_ == RF_TYPE_COFDM) update_alarm(ALARM_MODULATOR_START, true);
        MOD_LOG(LOG_ERR, "Mod%u: Start timeout", number_);
        state_ = MOD_STATE_RESET;
    }
    const bool cofdm = type_ == RF_TYPE_COFDM;
    // t_cfg_ moves only when a new configuration is taken or after 2 s in sync, so an output that
    // keeps restarting throws once 45 s (COFDM) or 2 minutes (QAM) pass; a COFDM configuration
    // taken at tick 0 throws at tick 4501.
    if (now - t_cfg_ > (cofdm ? COFDM_UNSTABLE_TICKS : QAM_UNSTABLE_TICKS)) {
        logSys(LOG_ERR, cofdm ? "Mod%u: Unstable modulator for 45 seconds" : "Mod%u: Unstable modulator for 2 minutes",
               number_);
        throw modulator_exception(number_, "Unstable modulator");
    }
}

void rf_modulator::running(uint32_t now) {
    bool underflow, syncGood, overflow;
    if (type_ == RF_TYPE_COFDM) {
        const uint32_t in = core_read(window_, CORE_TS_STATUS) & 0xFFFF;
        const uint32_t mod = core_read(window_, CORE_START) & 0xFFFF;
        // The values just read are written back before they are interpreted.
        core_write(window_, CORE_START, mod);
        core_write(window_, CORE_TS_STATUS, in);
        MOD_LOG(LOG_DEBUG, "Mod%u: In %04x Mod %04x", number_, in, mod);
        underflow = (mod & 0x2) != 0;
        syncGood = (in & 0x2) == 0;
        overflow = (in & 0x4) != 0;
    } else {
        read_qam_status();
        underflow = (int_ & 0x20) != 0;
        syncGood = (ts_ & 0xA) == 0 && (core_ & 0x3) == 1;
        overflow = (ts_ & 0x4) != 0;
    }

    // Underflow asks for a reset through the shared block's MODULATOR_RESET field and skips the
    // sync and overflow checks for this step.
    if (underflow) {
        MOD_LOG(LOG_ERR, "Mod%u: -> Input Underflow", number_);
        store_field<uint8_t>(Output::MODULATOR_RESET, 1);
        period_ = 40;
        return;
    }

    bool inSync;
    if (syncGood) {
        t_good_ = now;
        // Sync is reported only after SYNC_TICKS without an error: with an error at tick 1000 and
        // good samples after it, the flag is first set after tick 1500.
        if (!(status_word() & MOD_INPUT_SYNC) && now - t_err_ > SYNC_TICKS) {
            MOD_LOG(LOG_NOTICE, "Mod%u: -> Input Sync OK", number_);
            set_status_bits(MOD_INPUT_SYNC);
        }
        inSync = true;
    } else {
        t_err_ = now;
        inSync = false;
        // The first loss only clears the flag; the process throws only when the flag is already
        // clear and no good sample was seen for 5 s.
        if (status_word() & MOD_INPUT_SYNC) {
            MOD_LOG(LOG_ERR, "Mod%u: -> Input Sync Error", number_);
            clear_status_bits(MOD_INPUT_SYNC);
        } else if (now - t_good_ > SYNC_TICKS) {
            logSys(LOG_ERR, "Mod%u: -> Input Sync Unstable for 5 seconds", number_);
            period_ = 200;
            throw modulator_exception(number_, "Unstable modulator");
        }
    }

    if (overflow) {
        t_ovf_ = now;
        // The debug line and the user log are sent only when update_alarm returns true; the status
        // bit is set on every overflow sample.
        if (update_alarm(ALARM_OUTPUT_OVERFLOW, true)) {
            MOD_LOG(LOG_ERR, "Mod%u: Overflow Detected", number_);
            send_overflow_log(true);
        }
        set_status_bits(MOD_OVERFLOW);
    } else if ((status_word() & MOD_OVERFLOW) && now - t_ovf_ > OVERFLOW_END_TICKS) {
        MOD_LOG(LOG_NOTICE, "Mod%u: Overflow Ended", number_);
        if (update_alarm(ALARM_OUTPUT_OVERFLOW, false)) send_overflow_log(false);
        clear_status_bits(MOD_OVERFLOW);
    }

    if (inSync) {
        if (!(status_word() & MOD_RUNNING)) {
            MOD_LOG(LOG_NOTICE, "Mod%u: -> Running", number_);
            // COFDM sets input sync together with running; QAM relies on the sync check above to
            // set it.
            set_status_bits(type_ == RF_TYPE_COFDM ? (MOD_INPUT_SYNC | MOD_RUNNING) : MOD_RUNNING);
        }
        // After 2 s in sync, both t_start_ and t_cfg_ advance, which keeps the unstable limit in
        // starting from firing later.
        if (now - t_start_ > STABLE_TICKS) t_start_ = t_cfg_ = now;
        period_ = 1000;
    } else {
        // More than 5 s out of sync since the last stable point asks for a reset through the
        // shared block.
        if (now - t_start_ > SYNC_TICKS) store_field<uint8_t>(Output::MODULATOR_RESET, 1);
        period_ = 200;
    }
}

void rf_modulator::send_overflow_log(bool begins) {
    thrift::userlogs::UserLogParameters parameters;
    char text[32];
    parameters.parameters["outputType"] = "RF";
    std::snprintf(text, sizeof text, "%d", static_cast<int>(number_));
    parameters.parameters["outputNumber"] = text;
    // current_.frequency / 1000 is reported as MHz, so 474000 is logged as "474 MHz".
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(current_.frequency / 1000));
    parameters.parameters["frequencyMHzOrIpPort"] = std::string(text) + " MHz";
    sendUserLogToMaster(begins ? thrift::userlogs::UserLogID::LOG_MODULE_OUTPUT_OVERFLOW
                               : thrift::userlogs::UserLogID::LOG_MODULE_OUTPUT_NO_OVERFLOW,
                        parameters, "", 1000, 1000, 1000);
}

}  // namespace vornal
