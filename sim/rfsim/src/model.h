#pragma once
// The RF devices of a module as the RF output daemon reaches them: the FPGA
// (ready answer, system-on-chip model, outputs present, upconverter
// registers, one modulator core window per output with its latch protocol),
// the attenuator and PLL behind the RF driver and the DAC.  Every access is
// recorded in order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rfsim {

// The devices served.
enum class Device { Fpga, Rfemit, Dac };

// Requests of the devices.
constexpr unsigned long FPGA_READY = 0x6603;
constexpr unsigned long FPGA_READ = 0xC0086604;
constexpr unsigned long FPGA_WRITE = 0x40086604;
constexpr unsigned long RFEMIT_ATTENUATION = 0xC0046C02;
constexpr unsigned long RFEMIT_PLL = 0xC0046C00;
constexpr unsigned long DAC_STATUS = 0x80046401;

constexpr uint32_t WINDOW_BASE = 0x2480;
constexpr uint32_t WINDOW_STRIDE = 0x200;
constexpr unsigned MAX_OUTPUTS = 16;

class Model {
public:
    Model();

    // One request; the driver's result, errno in *error when it fails; the
    // record (len bytes) is read and, for requests that answer in it, written.
    int request(Device device, unsigned long number, uint8_t* record, std::size_t len, int* error);
    // Connections, for the record.
    void opened(Device device);
    void closed(Device device);

    // One control command (see main.cpp); the answer starts with "ok" or "error".
    std::string command(const std::string& line);

    const std::vector<std::string>& record() const { return record_; }

private:
    // A modulator core: its registers and its indications.
    struct Core {
        std::map<uint32_t, uint32_t> registers;
        uint32_t address = 0, dataLow = 0, dataHigh = 0, readLow = 0, readHigh = 0;
        uint32_t capabilities = 0;
        bool started = false;
        bool neverStarts = false;
        bool syncBad = false;
        bool overflowOn = false;
        bool overflowLatched = false;
        bool underflowMod = false;   // reported in core register 128 (COFDM)
        bool underflowInt = false;   // reported in core register 0 (QAM)
    };
    struct Channel {
        uint32_t wordLow = 0, wordHigh = 0, gain = 0;
    };
    struct Failure {
        Device device;
        std::string what;     // "read", "write", "ready", "pll", "atten", "status"
        long address;         // -1: any
        int error;
    };

    int fpgaRead(uint32_t address, uint32_t& value, int* error);
    int fpgaWrite(uint32_t address, uint32_t value, int* error);
    uint32_t registerRead(uint32_t address);
    void registerWrite(uint32_t address, uint32_t value);
    uint32_t coreRead(unsigned index, Core& core, uint32_t reg);
    void coreWrite(unsigned index, Core& core, uint32_t reg, uint32_t value);
    bool failing(Device device, const std::string& what, long address, int* error);
    Core* coreOf(const std::string& text);
    void note(const std::string& line) { record_.push_back(line); }

    int readyAnswer_ = 1;
    uint32_t socRegister_ = 0x0100;
    uint32_t present_ = 2;
    uint32_t upconverterVersion_ = 0x01020003;
    uint32_t coreVersion_ = 0x02010000;
    uint32_t outputGain_ = 0;
    uint32_t selected_ = 0;
    Channel channels_[MAX_OUTPUTS];
    Core cores_[MAX_OUTPUTS];
    std::map<uint32_t, uint32_t> registers_;
    int pll_ = 1;
    int dac_ = 5;
    uint32_t reacquisitions_ = 0;
    uint32_t attenuation_ = 0;
    bool attenuationSet_ = false;
    std::vector<Failure> failures_;
    std::vector<std::string> record_;
};

}  // namespace rfsim
