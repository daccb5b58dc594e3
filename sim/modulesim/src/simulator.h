#pragma once
// The module processes outside the headend software, as far as the
// shared-memory blocks go: the tuner (RF input blocks), the remultiplexer
// (IP input, CAM, free-to-air and output blocks) and the database manager
// (module block).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <moduleipc/shm_cam.h>
#include <moduleipc/shm_module.h>
#include <moduleipc/shm_nim.h>
#include <moduleipc/shm_output.h>
#include <platform/alarms.h>

#include "dbmanager.h"

namespace modulesim {

// What the simulated module has.
struct Description {
    unsigned rfInputs = 2;
    unsigned ipInputs = 1;
    unsigned cams = 1;
    unsigned ftaChains = 1;
    unsigned rfOutputs = 1;
    unsigned mptsOutputs = 1;
    unsigned sptsOutputs = 1;
    unsigned rfOutputGroups = 1;
    rfEmitputType rfOutputType = RFEMIT_QAM;
    // The RF output blocks' bitrate is left to the RF output daemon.
    bool rfemitBitrate = false;
    bool rj45 = true;
    bool rfInputMode = false;
    std::string rfInputTypeName = "DVB-S2";
    unsigned long rfInputCapabilities = 0x30;
    std::string ipInputTypeName = "IPTV";
    unsigned camStatus = 3;
    std::string camManufacturer = "Simulated CAM maker";
    std::string camModel = "Simulated CAM";
    std::string camShortModel = "SIMCAM";
    // The CAM information records are written at start (false: never written).
    bool camInfo = true;
    // Figures stay where the blocks' creation and "set" put them.
    bool frozen = false;
    // Blocks of the counts above that are not created, as "KIND INDEX".
    std::vector<std::string> absent;
    // The remultiplexer serves its control service (9280).
    bool remuxerControl = true;
    // The remultiplexer's status as the description gives it (JSON, see
    // services.h); empty for the sample status.
    std::string remuxerStatus;

    // Reads a description from JSON text; false with why on error.
    bool parse(const std::string& text, std::string& why);
};

class Simulator {
public:
    explicit Simulator(Description description);
    ~Simulator();

    // Creates every block; false with why when one cannot be created.
    bool start(std::string& why);
    // One pass of the processes' work: configurations, scans, resets, figures.
    void tick();
    // Runs one control command; the answer starts with "ok" or "error".
    std::string command(const std::string& line);
    // Removes every block it created.
    void removeBlocks();

    bool stopRequested() const { return stop_; }
    // The database manager's role (null before start): its services serve it.
    std::shared_ptr<DatabaseManager> databaseManager() const { return module_; }

private:
    // How the tuner of an input answers a new configuration.
    enum class TunerMode { Locks, TakesWithoutLock, TakesNothing };
    struct RfInput {
        std::unique_ptr<shm_rf_input> tuner;
        std::unique_ptr<shm_rfin_remuxer> remuxer;
        TunerMode mode = TunerMode::Locks;
        input_config_t config{};
        int scanTag = 0;
        int scanSteps = 0;
    };
    struct Fixed {
        std::size_t offset;
        unsigned width;
        uint32_t value;
    };

    shared_memory_block* block(const std::string& kind, unsigned index);
    std::string alarmCommand(const std::vector<std::string>& words);
    std::string setCommand(const std::vector<std::string>& words);
    std::string tunerCommand(const std::vector<std::string>& words);
    std::string getCommand(const std::vector<std::string>& words);
    std::string rfConfigCommand(const std::vector<std::string>& words);
    void moveFigures();
    void applyFixed();
    // Stores a moving figure unless a "set" command holds that field, so a
    // reader never sees the moved value in place of the held one.
    template <typename T>
    void put(shared_memory_block& b, std::size_t offset, T value) {
        auto it = fixed_.find(&b);
        if (it != fixed_.end())
            for (const auto& f : it->second)
                if (f.offset == offset) return;
        b.store_field<T>(offset, value);
    }
    void tuneInput(RfInput& in);

    Description d_;
    vornalAlarm::zvkAlarm definitions_;
    std::shared_ptr<DatabaseManager> module_;
    std::vector<RfInput> rf_;
    std::vector<std::unique_ptr<shm_ipin_remuxer>> ip_;
    std::vector<std::unique_ptr<shm_cam_remuxer>> cam_;
    std::vector<std::unique_ptr<shm_fta_remuxer>> fta_;
    std::vector<std::unique_ptr<shm_rfemit_remuxer>> rfOut_;
    std::vector<std::unique_ptr<shm_mpts_output_remuxer>> mpts_;
    std::vector<std::unique_ptr<shm_spts_output_remuxer>> spts_;
    std::map<shared_memory_block*, std::vector<Fixed>> fixed_;
    unsigned long ticks_ = 0;
    bool frozen_ = false;
    bool stop_ = false;
};

}  // namespace modulesim
