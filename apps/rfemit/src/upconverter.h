#pragma once
// The upconverter: per RF channel a frequency word and a gain in FPGA
// registers, the output attenuator and PLL behind the RF driver, the DAC's
// lock state; supervised once per daemon loop pass, with module alarms
// 300-309.
#include <cstdint>
#include <mutex>
#include <vector>

#include <moduleipc/shm_module.h>

namespace vornal {

extern const char* const RFEMIT_DEVICE;  // "/dev/rfemit0"
extern const char* const DAC_DEVICE;     // "/dev/dac0"

// Module alarm codes of the daemon.
enum : uint32_t {
    ALARM_RFEMIT_OPEN = 300,
    ALARM_DAC_OPEN = 301,
    ALARM_FPGA_OPEN = 302,
    ALARM_ATTENUATION_PLL = 303,
    ALARM_DAC_READ = 304,
    ALARM_FPGA_ACCESS = 305,
    ALARM_PLL_UNLOCKED = 306,
    ALARM_DAC_STATUS = 307,
    ALARM_DAC_NO_LOCK = 308,
    ALARM_DAC_NO_DATA = 309,
};

// The requested attenuation that means "as much as possible".
constexpr int32_t MAXIMUM_ATTENUATION_REQUEST = 30000;

class upconverter_base {
public:
    virtual ~upconverter_base() = default;
    // True when at least one channel is tuned.
    virtual bool any_modulator_active() = 0;
    // Start-up, once; option: the forced base attenuation, -1 when not forced.
    virtual void init(long option) = 0;
    // One supervision pass; true when PLL and DAC are locked.
    virtual bool supervise() = 0;
    virtual void reserved(int) {}
    // Tunes and unmutes a channel (index 0-based).
    virtual void set_modulator_frequency(uint32_t kHz, unsigned index) = 0;
    // Mutes a channel.
    virtual void shutdown_modulator(unsigned index) = 0;
    // The gain from which QAM cores derive their output level.
    virtual uint32_t qam_gain_reference() = 0;

protected:
    int32_t attenuation_in_force = -100000;  // nothing applied yet
};

class upconverter_brenk : public upconverter_base {
public:
    // module: the module block, linked, with its alarm list loaded.
    explicit upconverter_brenk(shm_module_base& module);
    ~upconverter_brenk() override;
    upconverter_brenk(const upconverter_brenk&) = delete;
    upconverter_brenk& operator=(const upconverter_brenk&) = delete;

    bool any_modulator_active() override;
    void init(long option) override;
    bool supervise() override;
    void set_modulator_frequency(uint32_t kHz, unsigned index) override;
    void shutdown_modulator(unsigned index) override;
    uint32_t qam_gain_reference() override { return qam_gain_ref_; }

    // Sets the attenuator (values of 64 and more become 63).
    void set_attenuation(uint32_t value);

    int32_t base_attenuation() const { return base_attenuation_; }
    uint32_t fpga_gain() const { return fpga_gain_; }

private:
    std::mutex channel_mutex_;
    std::vector<bool> active_;
    uint32_t gain_in_force_ = 0;
    uint32_t fpga_gain_ = 496;
    int32_t base_attenuation_ = 12;
    uint32_t qam_gain_ref_ = 131;
    uint32_t dac_time_;
    int attenuator_ = -1;
    int dac_ = -1;
    shm_module_base& module_;
};

// The frequency word of a channel: floor(f * 2^30 / 525 MHz), f in Hz.
uint32_t upconverter_frequency_word(uint32_t kHz);
// The channel gain in dB at a frequency and the gain register that
// compensates it.
double upconverter_channel_gain(uint32_t kHz);
uint32_t upconverter_gain_register(uint32_t kHz);

}  // namespace vornal
