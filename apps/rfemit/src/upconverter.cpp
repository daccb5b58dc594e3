// The upconverter of the RF outputs.
#include "upconverter.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <moduleipc/shm_layout.h>
#include <platform/chardev.h>
#include <platform/version.h>

#include "exceptions.h"
#include "fpga.h"
#include "rfemit_log.h"
#include "ticks.h"

namespace vornal {

const char* const RFEMIT_DEVICE = "/dev/rfemit0";
const char* const DAC_DEVICE = "/dev/dac0";

namespace {

constexpr unsigned long RFEMIT_IOCTL_ATTENUATION = 0xC0046C02;  // 'l', 2, read-write, 4 bytes
constexpr unsigned long RFEMIT_IOCTL_PLL = 0xC0046C00;          // 'l', 0, read-write, 4 bytes
constexpr unsigned long DAC_IOCTL_STATUS = 0x80046401;          // 'd', 1, read, 4 bytes

// More than 30 s of a bad DAC state.
constexpr uint32_t DAC_ALARM_TICKS = 3001;

using shm::Module;

}  // namespace

uint32_t upconverter_frequency_word(uint32_t kHz) {
    const uint64_t hz = static_cast<uint64_t>(kHz) * 1000;
    // Shifted by 30, the frequency needs 64 bits; 474000 kHz gives 474000000 · 2^30 / 525000000 =
    // 969435475 (0x39C86953), which is written as low half 0x6953 and high half 0x39C8.
    return static_cast<uint32_t>((hz << 30) / 525000000ull);
}

double upconverter_channel_gain(uint32_t kHz) {
    const double f = kHz / 1000.0;
    // This polynomial in MHz comes to about 4.18 dB at 474 MHz.
    return 2.12684499445527e-7 * f * f * f - 1.24846994781817e-10 * f * f * f * f -
           0.000120664759203129 * f * f + 0.0178300288472732 * f + 6.49556014903757;
}

uint32_t upconverter_gain_register(uint32_t kHz) {
    const double g = upconverter_channel_gain(kHz);
    // The channel gain plus 4.3 dB is taken off a scale of 64: at 474 MHz, 64 · 10^(-8.48/20) ≈
    // 24.1 rounds to 24 (0x18), and the result is kept in 0...255.
    const double r = std::round(64.0 * std::pow(10.0, (-4.3 - g) / 20.0));
    return r >= 255.0 ? 255u : static_cast<uint32_t>(std::max(0.0, r));
}

// The DAC timer starts at construction, so a DAC that never locks needs more than 3001 ticks (30 s
// at 100 per second) from start-up before its alarm.
upconverter_brenk::upconverter_brenk(shm_module_base& module) : dac_time_(rfemit::ticks()), module_(module) {}

// The output is left at maximum attenuation (63) when the attenuator was opened; a failing ioctl
// is only logged, since a throw from a destructor would end the process.
upconverter_brenk::~upconverter_brenk() {
    if (attenuator_ != -1) {
        uint32_t value = 63;
        if (chardev_ioctl(attenuator_, RFEMIT_IOCTL_ATTENUATION, &value) != 0)
            logSys(LOG_ERR, "Upconverter: maximum attenuation not set on exit");
        chardev_close(attenuator_);
    }
    if (dac_ != -1) chardev_close(dac_);
}

bool upconverter_brenk::any_modulator_active() {
    std::lock_guard<std::mutex> guard(channel_mutex_);
    return std::find(active_.begin(), active_.end(), true) != active_.end();
}

void upconverter_brenk::init(long option) {
    // The shift binds before the OR, so the high register fills bits 16-31, and the log shows the
    // word as four bytes, highest first.
    const uint32_t version = fpga_read(FPGA_REG_UPC_VERSION_LOW) | fpga_read(FPGA_REG_UPC_VERSION_HIGH) << 16;
    const std::string hardware = getSysfsSingleString(DT_HW_VERSION);
    RFEMIT_DEBUG_LOG(rfemit::DEBUG_MODULATOR, LOG_INFO, "Upconverter Core Version: %u.%u.%u+alpha%u HW Version %s",
                     version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF, hardware.c_str());

    attenuator_ = chardev_open(RFEMIT_DEVICE, O_RDWR);
    // Each failed open raises its own alarm and throws; run's handler for upconverter failures
    // logs it, and the daemon ends.
    if (attenuator_ < 0) {
        module_.updateAlarm(ALARM_RFEMIT_OPEN, true);
        throw upconverter_exception("Error opening rfemit kmodule!");
    }
    dac_ = chardev_open(DAC_DEVICE, O_RDWR);
    if (dac_ < 0) {
        module_.updateAlarm(ALARM_DAC_OPEN, true);
        throw upconverter_exception("Error opening rfdac kmodule!");
    }

    if (fpga_rf_outputs_present() == 6) {
        fpga_gain_ = 826;
        qam_gain_ref_ = 165;
        RFEMIT_DEBUG_LOG(rfemit::DEBUG_MODULATOR, LOG_INFO, "Detected 6 RF outputs. FPGA gain increased 5 dBs.");
    } else if (QuazelVersionCompare(hardware, "1.0.1") != 0) {
        // Boards up to hardware 1.0.1.
        fpga_gain_ = 896;
        base_attenuation_ = 0;
    }
    // A forced attenuation from the command line, already checked to lie in 0...63, replaces the
    // board's default base.
    if (option != -1) base_attenuation_ = static_cast<int32_t>(option);
    RFEMIT_DEBUG_LOG(rfemit::DEBUG_MODULATOR, LOG_INFO, "Base attenuation set to %ld dBs",
                     static_cast<long>(base_attenuation_));

    // The output starts muted, with maximum attenuation on the attenuator and output gain 0, until
    // supervise applies a requested level.
    set_attenuation(63);
    gain_in_force_ = 0;
    fpga_write(FPGA_REG_OUTPUT_GAIN, 0);

    // A successful start clears its own failure alarms, including 305, which run raises after an
    // FPGA access error.
    for (uint32_t code : {ALARM_RFEMIT_OPEN, ALARM_DAC_OPEN, ALARM_ATTENUATION_PLL, ALARM_DAC_READ, ALARM_FPGA_ACCESS})
        module_.updateAlarm(code, false);

    std::lock_guard<std::mutex> guard(channel_mutex_);
    // There is one flag per allowed output, all untuned; the channel methods ignore indices
    // outside this vector.
    active_.assign(module_.allowed_config().rfOutputs, false);
}

void upconverter_brenk::set_attenuation(uint32_t value) {
    if (value >= 64) value = 63;
    if (chardev_ioctl(attenuator_, RFEMIT_IOCTL_ATTENUATION, &value) != 0) {
        module_.updateAlarm(ALARM_ATTENUATION_PLL, true);
        throw upconverter_exception("Error configuring attenuation!");
    }
}

bool upconverter_brenk::supervise() {
    const uint32_t now = rfemit::ticks();

    uint32_t unused = 0;
    const int pll = chardev_ioctl(attenuator_, RFEMIT_IOCTL_PLL, &unused);
    // Only 0, 1 and 2 are valid PLL answers; any other value raises alarm 303 and throws.
    if (pll != 0 && pll != 1 && pll != 2) {
        module_.updateAlarm(ALARM_ATTENUATION_PLL, true);
        throw upconverter_exception("Error reading PLL status!");
    }
    const uint8_t previousPll = module_.load_field<uint8_t>(Module::RF_PLL_STATE);
    module_.store_field<uint8_t>(Module::RF_PLL_STATE, static_cast<uint8_t>(pll));
    // Alarm 306 changes only with the state byte: it is raised on 0 and cleared on 1 and 2, and
    // only 1 counts as locked.
    if (pll != previousPll) module_.updateAlarm(ALARM_PLL_UNLOCKED, pll == 0);
    const bool pllLocked = pll == 1;

    uint32_t reacquired = 0;
    const int dac = chardev_ioctl(dac_, DAC_IOCTL_STATUS, &reacquired);
    const uint8_t previousDac = module_.load_field<uint8_t>(Module::RF_DAC_STATE);
    uint8_t dacByte = previousDac;
    switch (dac) {
    case 1:
        module_.updateAlarm(ALARM_DAC_STATUS, true);
        // State 1 also raises alarm 307 and is then treated like the states waiting for the clock.
        [[fallthrough]];
    case 0:
    case 2:
    case 3:
        dacByte = 0;  // waiting for the clock
        // The timer restarts on each alarm and on each change of the state byte; e.g. a byte of 0
        // since tick 1000 raises 308 at tick 4001 and again 3001 ticks later, but only while the
        // PLL state is 1.
        if (now - dac_time_ >= DAC_ALARM_TICKS) {
            dac_time_ = now;
            if (module_.load_field<uint8_t>(Module::RF_PLL_STATE) == 1) module_.updateAlarm(ALARM_DAC_NO_LOCK, true);
        }
        break;
    case 4:
        dacByte = 1;  // waiting for data
        if (now - dac_time_ >= DAC_ALARM_TICKS) {
            dac_time_ = now;
            module_.updateAlarm(ALARM_DAC_NO_DATA, true);
        }
        break;
    case 5:
        // The DAC alarms are cleared only on entering the locked state, not on every locked pass.
        if (previousDac != 2)
            for (uint32_t code : {ALARM_DAC_STATUS, ALARM_DAC_NO_LOCK, ALARM_DAC_NO_DATA}) module_.updateAlarm(code, false);
        dacByte = 2;  // locked
        if (reacquired != 0)
            RFEMIT_DEBUG_LOG(rfemit::DEBUG_UPCONVERTER, LOG_INFO,
                             "DAC reports %d lock re-adquisitions. Need to reset modulators/upconverter",
                             static_cast<int>(reacquired));
        break;
    case 6:
        dacByte = 3;  // disabled
        break;
    default:
        module_.updateAlarm(ALARM_DAC_READ, true);
        throw upconverter_exception("Error reading DAC status!");
    }
    module_.store_field<uint8_t>(Module::RF_DAC_STATE, dacByte);
    if (dacByte != previousDac) dac_time_ = now;
    const bool dacLocked = dac == 5;

    // With PLL and DAC locked and a channel tuned, the block's requested attenuation applies;
    // otherwise the maximum request is forced. An unchanged value returns at once, so the gain and
    // the attenuator are written only on a change.
    if (pllLocked && dacLocked && any_modulator_active()) {
        const int32_t requested = module_.load_field<int32_t>(Module::RF_ATTENUATION);
        if (requested == attenuation_in_force) return true;
        attenuation_in_force = requested;
        if (requested == MAXIMUM_ATTENUATION_REQUEST)
            RFEMIT_DEBUG_LOG(rfemit::DEBUG_UPCONVERTER, LOG_INFO, "Upconverter: Maximum attenuation");
        else
            RFEMIT_DEBUG_LOG(rfemit::DEBUG_UPCONVERTER, LOG_INFO, "Upconverter: New Attenuation %ld",
                             static_cast<long>(requested));
    } else {
        if (attenuation_in_force == MAXIMUM_ATTENUATION_REQUEST) return pllLocked && dacLocked;
        attenuation_in_force = MAXIMUM_ATTENUATION_REQUEST;
        RFEMIT_DEBUG_LOG(rfemit::DEBUG_UPCONVERTER, LOG_INFO, "Upconverter: Maximum attenuation");
    }
    gain_in_force_ = fpga_gain_;
    fpga_write(FPGA_REG_OUTPUT_GAIN, fpga_gain_);
    // The request is added to the base and clamped to 0...63: request 0 over base 12 gives 12, the
    // maximum request of 30000 gives 63, and request -20 over base 12 gives 0.
    const int64_t total = static_cast<int64_t>(attenuation_in_force) + base_attenuation_;
    set_attenuation(static_cast<uint32_t>(std::min<int64_t>(63, std::max<int64_t>(0, total))));
    return pllLocked && dacLocked;
}

void upconverter_brenk::set_modulator_frequency(uint32_t kHz, unsigned index) {
    std::lock_guard<std::mutex> guard(channel_mutex_);
    const uint32_t word = upconverter_frequency_word(kHz);
    const uint32_t gain = upconverter_gain_register(kHz);
    // The channel is selected by its index in bits 8-11 (index 1 writes 0x0100) before its
    // frequency halves and its gain are written.
    fpga_write(FPGA_REG_UPC_SELECT, (index & 0xF) << 8);
    fpga_write(FPGA_REG_UPC_FREQ_LOW, word & 0xFFFF);
    fpga_write(FPGA_REG_UPC_FREQ_HIGH, (word >> 16) & 0xFFFF);
    fpga_write(FPGA_REG_UPC_GAIN, gain);
    // Tuning marks the channel active, which lets supervise unmute the output.
    if (index < active_.size()) active_[index] = true;
    RFEMIT_DEBUG_LOG(rfemit::DEBUG_UPCONVERTER, LOG_INFO, "Upconverter: Modulator %u Freq: %ld KHz Gain %.2f Reg 0x%02x",
                     index, static_cast<long>(kHz), upconverter_channel_gain(kHz), gain);
}

void upconverter_brenk::shutdown_modulator(unsigned index) {
    RFEMIT_DEBUG_LOG(rfemit::DEBUG_UPCONVERTER, LOG_INFO, "Upconverter: Modulator %u Shutdown", index);
    std::lock_guard<std::mutex> guard(channel_mutex_);
    fpga_write(FPGA_REG_UPC_SELECT, (index & 0xF) << 8);
    // Gain 0 mutes the channel; its frequency registers are not written.
    fpga_write(FPGA_REG_UPC_GAIN, 0);
    if (index < active_.size()) active_[index] = false;
}

}  // namespace vornal
