#pragma once
// One RF output: follows its configuration in the RF output block, programs
// its COFDM or QAM modulator core through the FPGA, tunes or mutes its
// upconverter channel, supervises the running core and publishes state bits,
// the transport-stream bitrate, alarms 310 and 311 and overflow user logs.
#include <cstdint>
#include <memory>

#include <moduleipc/shm_output.h>
#include <platform/alarms.h>

#include "upconverter.h"

namespace vornal {

// RF output types of the module.
enum : uint8_t { RF_TYPE_COFDM = 0, RF_TYPE_QAM = 1 };

// Alarm codes of the RF output blocks (tag "rfmod").
enum : uint32_t { ALARM_MODULATOR_START = 310, ALARM_OUTPUT_OVERFLOW = 311 };

// Bits of the output block's modulator state word.
enum : uint32_t {
    MOD_PROGRAMMED = 0x1,
    MOD_INPUT_SYNC = 0x2,
    MOD_RUNNING = 0x4,
    MOD_UPCONVERTER_LOCKED = 0x8,
    MOD_OVERFLOW = 0x10,
};

// States of a modulator.
enum : int32_t { MOD_STATE_RESET = 0, MOD_STATE_STANDBY = 1, MOD_STATE_PROGRAM = 2, MOD_STATE_STARTING = 3,
                 MOD_STATE_RUNNING = 4 };

class rf_modulator : public shm_rf_modulator {
public:
    rf_modulator(uint8_t number, uint8_t type, std::shared_ptr<upconverter_base> upconverter,
                 const vornalAlarm::zvkAlarm& definitions);
    ~rf_modulator() override;

    // Loads the alarm list, attaches the output block and reads the core's
    // identity (when the hardware is present).
    void init(bool hardware_absent);
    // One step of the modulator's machine.
    void state_machine();
    // The poll period in ms this modulator asks of the daemon loop.
    uint32_t period() const { return period_; }

    int32_t state() const { return state_; }
    uint8_t number() const { return number_; }
    bool two_k_only() const { return two_k_only_; }
    // The modulator state word of the output block.
    uint32_t status_word() const;
    void set_status_bits(uint32_t bits);
    void clear_status_bits(uint32_t bits);

private:
    void step_cofdm_first_half(uint32_t now, int32_t& next);
    bool take_configuration(uint32_t now, int32_t& next);
    void reset_state(uint32_t now);
    void program(uint32_t now);
    void starting(uint32_t now);
    void running(uint32_t now);
    void stop_core();
    void read_qam_status();
    void send_overflow_log(bool begins);
    void mute();
    bool update_alarm(uint32_t code, bool raise) { return updateAlarm(code, raise); }

    std::shared_ptr<upconverter_base> upconverter_;
    const vornalAlarm::zvkAlarm& definitions_;
    uint8_t number_;
    uint8_t index_;
    bool hardware_absent_ = false;
    bool two_k_only_ = false;
    uint32_t window_;
    uint8_t type_;
    int32_t state_ = MOD_STATE_RESET;
    uint32_t period_ = 200;
    uint32_t bitrate_ = 0;
    uint32_t t_start_ = 0, t_cfg_ = 0, t_good_ = 0, t_err_ = 0, t_ovf_ = 0;
    uint32_t core_ = 0, int_ = 0, ts_ = 0;
    shm_rf_output_config_t current_{};
    shm_rf_output_config_t taken_{};
    uint16_t cell_id_ = 0;
};

// The COFDM gross bitrate in bit/s of a configuration (0 for codes out of range).
uint32_t cofdm_bitrate(const shm_rf_output_config_t& config);
// The QAM gross bitrate in bit/s.
uint32_t qam_bitrate(const shm_rf_output_config_t& config);
// The transport-stream bitrate of a gross bitrate (188 of 204 bytes).
uint32_t ts_bitrate(uint32_t gross);
// The QAM core's symbol-rate word.
uint32_t qam_symbol_rate_word(uint16_t kBd);
// The QAM core's gain for a constellation.
uint32_t qam_gain(uint32_t reference, uint8_t constellation);

}  // namespace vornal
