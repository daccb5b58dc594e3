#pragma once
// The control service handler of one PSI multiplexer task: keeps the output's
// configuration in force, sends its table multiplexer only what changed,
// builds the PAT, forwards DRM and simulcrypt data and delivers EITs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PSIMuxControlSrv.h"
#include "m_PSIMux_types.h"
#include "module_types.h"
#include "psimux_notify.h"
#include "tablemux/service_mux.h"

namespace vornal {
namespace thrift {

// Process-wide: the task serves an IP output (MPTS or SPTS); set before the
// control service starts, read when the PAT is built.
extern bool ipOutput;

using EITMap = std::map<int32_t, std::map<int32_t, dvb_tables::EIT>>;

// Timing of the held-back EIT delivery (mode 2).
struct EITTiming {
    std::chrono::nanoseconds quiet = std::chrono::seconds(10);    // feed silence before delivery
    std::chrono::nanoseconds longest = std::chrono::seconds(30);  // a change waits no longer
};

class PSIMuxControlSrvHandler : virtual public module::PSIMuxControlSrvIf {
public:
    PSIMuxControlSrvHandler(const std::string& prefix, int32_t outputId, int32_t notifyPort,
                            const std::string& dumpDirectory, EITTiming timing = EITTiming());
    ~PSIMuxControlSrvHandler() override;
    PSIMuxControlSrvHandler(const PSIMuxControlSrvHandler&) = delete;
    PSIMuxControlSrvHandler& operator=(const PSIMuxControlSrvHandler&) = delete;

    int32_t setConfig(const module::PSIMuxConfig& config) override;
    int32_t setEITWorkingMode(module::EITWorkingMode mode, const std::vector<int32_t>& sids) override;
    int32_t NewEITpf(const EITMap& eits) override;
    int32_t StopEITpf(int16_t sid) override;
    int32_t NewEITsch(const EITMap& eits) override;
    int32_t StopEITsch(int16_t sid) override;
    int32_t newEMM(general::DRMType drm, const general::simulCryptData& data) override;
    int32_t StopEMM() override;
    int32_t newECM(general::DRMType drm, const general::simulCryptData& data) override;
    int32_t StopECM() override;
    int32_t newLiveEMM(const simulcrypt::EMMItem& item) override;
    int32_t stopLiveEMMs() override;
    int32_t newLiveECM(const simulcrypt::ECMItem& item) override;
    int32_t stopLiveECMs() override;
    bool areYouThere() override { return true; }

    // The PAT last sent (tests and diagnostics).
    dvb_tables::PAT patInForce();
    bool hasMux();

private:
    // Runs fn(serviceMux&) under muxLock when the multiplexer of uSID exists;
    // the lookup logs otherwise.  Every call into a multiplexer goes through
    // here or holds muxLock itself: the EIT threads call the same one.
    template <class Fn>
    void withMux(int32_t uSID, Fn fn) {
        std::lock_guard<std::recursive_mutex> lock(muxLock);
        if (findServiceMuxLocked(uSID)) fn(*serviceMuxes.at(uSID));
    }
    bool findServiceMuxLocked(int32_t uSID);
    void forEachMux(const std::function<void(int32_t sid, serviceMux&)>& fn);

    void startPSIMux();
    void stopPSIMux();
    void ClearAllTables();
    void buildPATAndPMTs(const module::PSIMuxConfig& config);
    void handleSDTOthersList(const std::vector<dvb_tables::SDT>& list, bool sameStandard);
    void NewSTT(int16_t regionId, const std::vector<dvb_tables::LocalTimeOffset>& offsets);
    void setLocalTimeOffsetTable(const std::vector<dvb_tables::LocalTimeOffset>& offsets);
    void ClearAllEITs();
    void ClearOldTables();
    int32_t newDRMConfig(const general::ScramblerConfig& config);
    int32_t applyScramblerConfigs(const std::map<int32_t, general::ScramblerConfig>& configs);
    std::set<int> drmPidsInForce() const;

    // EIT delivery.
    struct EITFeed {
        const char* kind;  // "pf" or "sch"
        bool schedule;
        EITMap store;
        std::map<int32_t, std::map<int32_t, bool>> dirty;
        std::recursive_mutex lock;
        std::atomic<bool> pending{false};
        std::atomic<int64_t> lastUpdate{0};  // steady ns of the last entry handled
        std::atomic<int64_t> firstDirty{0};  // steady ns of the oldest undelivered change
        std::thread thread;
    };
    int32_t newEITs(EITFeed& feed, const EITMap& eits, const char* op);
    void clearEITStores();
    void markStoresDirty();
    void deliveryLoop(EITFeed& feed, const std::string& threadName);
    void deliver(EITFeed& feed);

    std::string name;
    int32_t outputId;
    int32_t notifyPort;
    int32_t uniqueSID = 1;
    std::string dumpDirectory;
    PSIMuxStatusNotifier status;
    std::map<int32_t, std::unique_ptr<serviceMux>> serviceMuxes;
    uint16_t currentPort = 8;
    module::PSIMuxConfig currentConfig;
    dvb_tables::PAT currentPAT;
    general::ScramblerConfig drmInForce;  // the configuration last given to newDRMConfig
    bool drmSet = false;

    module::EITWorkingMode eitWorkingMode = module::EIT_WRKM_OFF;
    std::vector<int32_t> eitSidList;
    EITFeed pf, sch;
    EITTiming timing;

    std::recursive_mutex patLock, muxLock, eitModeLock;
    std::mutex stopMutex;
    std::condition_variable stopCondition;
    bool eitStop = false;
};

}  // namespace thrift
}  // namespace vornal
