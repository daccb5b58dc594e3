// The ECM/EMM operations of the table multiplexer: the fixed-PID DRM (one
// repeated ECM on PID 0x21, EMMs sent once on PID 0x22) and simulcrypt (one
// repeated ECM per ECM PID, one EMM queue per EMM PID).
#include "platform/log.h"
#include "tablemux/packet_sources.h"
#include "tablemux/service_mux.h"

namespace vornal {

namespace gen = thrift::general;

namespace {

// Configures and feeds conditional-access packets in two modes chosen by drmConfig.DRM: a
// fixed-PID mode with one repeating ECM SimpleTable and one EMM SectionQueue, and a simulcrypt
// mode with maps from PID to SimpleTable and to SectionQueue built from the configured PID lists.
// setDRMConfig must run first: it tears down what the previous active config built and creates the
// new sources, and the set and clear calls only act on what it made. All incoming ECM and EMM data
// goes through caPackets, which accepts whole sections or ready TS packets and stamps the target
// PID on them. drmMutex guards the config and the fixed-PID sources, while liveEcmMutex and
// liveEmmMutex guard the two maps and are taken only while drmMutex is held or together with it
// through scoped_lock. Every call returns 0 or nothing, so failures show only in the log.
constexpr uint16_t LYNK_ECM_PID = 0x21, LYNK_EMM_PID = 0x22;

// Outcome of caPackets, so each caller can log its own message for a wrong size or an unknown data
// type.
enum class CAResult { Ok, BadSize, BadFormat };

// The packets of one ECM/EMM on `pid`: a section is packetized, ready
// packets (a multiple of 188 bytes) get the PID.
CAResult caPackets(uint16_t pid, const gen::simulCryptData& data, std::string& out) {
    switch (data.dataType) {
    case gen::MPEG2_SECTIONS:
        SectionPacketizer::packetizeCASection(pid, 0, out, data.data);
        return CAResult::Ok;
    case gen::TS_PACKETS:
        // TS packet data must be whole packets: 376 bytes passes as two packets, while 300 bytes
        // leaves 300 % 188 = 112 and is BadSize, with out left untouched.
        if (data.data.size() % TS_PACKET_SIZE != 0) return CAResult::BadSize;
        SectionPacketizer::pidifyTSPackets(pid, out, data.data);
        return CAResult::Ok;
    default:
        return CAResult::BadFormat;
    }
}

uint32_t emmRate(size_t bytes, uint32_t periodMs) {
    // Bit rate that sends the bytes once per period, 8 bits per byte times 1000 ms per second over
    // the period: 376 bytes over 1000 ms gives 8000 * 376 / 1000 = 3008 bit/s. A period of 0 is
    // treated as 1 ms so there is no division by zero, and the product is taken in 64 bits before
    // narrowing.
    return static_cast<uint32_t>(8000ull * bytes / std::max<uint32_t>(periodMs, 1));
}

}  // namespace

// Callers must hold liveEcmMutex here, and liveEmmMutex for the EMM version below; clearing the
// maps destroys every per-PID source they own.
void serviceMux::clearLiveEcmsLocked() { liveEcmTables.clear(); }
void serviceMux::clearLiveEmmsLocked() { liveEmmQueues.clear(); }

int serviceMux::setDRMConfig(const gen::ScramblerConfig& config) {
    log_function(4, 0, "[%s]", "setDRMConfig");
    std::lock_guard<std::mutex> lock(drmMutex);
    // What the previous active config built is torn down before the config is replaced, so a mode
    // switch leaves no sources running on the old PIDs.
    if (drmConfig.active) {
        if (drmConfig.DRM == gen::SAMSUNG_LYNK) {
            ecmTable.reset();
            emmQueue.reset();
        } else if (drmConfig.DRM == gen::SIMULCRYPT) {
            {
                std::lock_guard<std::mutex> ecmLock(liveEcmMutex);
                clearLiveEcmsLocked();
            }
            std::lock_guard<std::mutex> emmLock(liveEmmMutex);
            clearLiveEmmsLocked();
        }
    }
    // The new config is stored even when inactive, so later calls see the inactive state and
    // pidTakenByDrm reserves no PIDs.
    drmConfig = config;
    if (!drmConfig.active) return 0;

    if (drmConfig.DRM == gen::SAMSUNG_LYNK) {
        log_function(5, 0, "Lynk DRM ECM PID enabled");
        // Resetting before make_unique destroys the old table before the new one is built, so two
        // sources never exist for the same PID at once.
        ecmTable.reset();
        ecmTable = std::make_unique<SimpleTable>(muxer, LYNK_ECM_PID, ecmPeriod);
        log_function(5, 0, "Lynk DRM EMM PID enabled");
        emmQueue.reset();
        // The queue only holds EMMs; each one is queued later by setEMM with its own rate from
        // emmRate.
        emmQueue = std::make_unique<SectionQueue>(muxer, LYNK_EMM_PID, 0);
        return 0;
    }
    // Any other DRM value is stored but builds no sources.
    if (drmConfig.DRM != gen::SIMULCRYPT) return 0;
    {
        std::lock_guard<std::mutex> ecmLock(liveEcmMutex);
        clearLiveEcmsLocked();
        if (drmConfig.ecmPIDs.empty()) log_function(3, 0, "[%s] Empty ECM PID list!", "setDRMConfig");
        for (const auto& service : drmConfig.ecmPIDs) {
            log_function(4, 0, "[%s] Init ECM insertion for usid[0x%04x]", "setDRMConfig",
                         static_cast<unsigned>(service.first));
            for (int32_t p : service.second) {
                // PIDs arrive as int32_t and are narrowed to 16 bits, so the map key is the low 16
                // bits of the configured value.
                const uint16_t pid = static_cast<uint16_t>(p);
                // A PID listed under several services gets a single table, all of them using
                // ecmPeriod.
                if (liveEcmTables.count(pid) != 0) continue;
                log_function(4, 0, "[%s] Init ECM insertion for PID[0x%04x]", "setDRMConfig", pid);
                liveEcmTables[pid] = std::make_unique<SimpleTable>(muxer, pid, ecmPeriod);
            }
        }
    }
    // EMM queues are rebuilt the same way under their own mutex, after the ECM lock has been
    // released.
    std::lock_guard<std::mutex> emmLock(liveEmmMutex);
    clearLiveEmmsLocked();
    if (drmConfig.emmPIDs.empty()) log_function(3, 0, "[%s] Empty EMM PID list!", "setDRMConfig");
    for (const auto& service : drmConfig.emmPIDs) {
        log_function(4, 0, "[%s] Init EMM insertion for usid[0x%04x]", "setDRMConfig",
                     static_cast<unsigned>(service.first));
        for (int32_t p : service.second) {
            const uint16_t pid = static_cast<uint16_t>(p);
            if (liveEmmQueues.count(pid) != 0) continue;
            log_function(4, 0, "[%s] Init EMM insertion for PID[0x%04x]", "setDRMConfig", pid);
            liveEmmQueues[pid] = std::make_unique<SectionQueue>(muxer, pid, 0);
        }
    }
    return 0;
}

int serviceMux::setECM(const gen::simulCryptData& data) {
    log_function(7, 0, "[%s]", "setECM");
    std::lock_guard<std::mutex> lock(drmMutex);
    // ecmTable exists only after setDRMConfig enabled the fixed-PID mode, and only until clearECM
    // or the next setDRMConfig resets it.
    if (data.data.empty() || !ecmTable) return 0;
    std::string packets;
    switch (caPackets(LYNK_ECM_PID, data, packets)) {
    case CAResult::BadSize:
        log_function(3, 0, "Lynk ECM in TS packet format cannot have a size of %u",
                     static_cast<unsigned>(data.data.size()));
        return 0;
    case CAResult::BadFormat:
        log_function(3, 0, "Lynk ECM format %u not supported", static_cast<unsigned>(data.dataType));
        return 0;
    case CAResult::Ok:
        break;
    }
    if (data.dataType == gen::TS_PACKETS) log_function(6, 0, "Lynk ECM in TS format");
    // The new packets replace the ECM that the table repeats on LYNK_ECM_PID.
    ecmTable->new_packetized_table(packets);
    return 0;
}

int serviceMux::setEMM(const gen::simulCryptData& data) {
    log_function(7, 0, "[%s]", "setEMM");
    std::lock_guard<std::mutex> lock(drmMutex);
    // EMMs are taken only in the fixed-PID mode, with a queue present and non-empty data.
    if (drmConfig.DRM != gen::SAMSUNG_LYNK || !emmQueue || data.data.empty()) return 0;
    std::string packets;
    switch (caPackets(LYNK_EMM_PID, data, packets)) {
    case CAResult::BadSize:
        log_function(3, 0, "Lynk EMM in TS packet format cannot have a size of %u",
                     static_cast<unsigned>(data.data.size()));
        return 0;
    case CAResult::BadFormat:
        log_function(3, 0, "Lynk EMM format %u not supported", static_cast<unsigned>(data.dataType));
        return 0;
    case CAResult::Ok:
        break;
    }
    const uint32_t rate = emmRate(packets.size(), emmPeriod);
    // Each EMM is queued once, at the rate that spreads its packets over emmPeriod.
    emmQueue->queue_section(std::move(packets), rate);
    return 0;
}

int serviceMux::clearECM() {
    log_function(7, 0, "[%s]", "clearECM");
    std::lock_guard<std::mutex> lock(drmMutex);
    if (ecmTable) {
        log_function(4, 0, "Lynk DRM ECM PID disabled");
        // Only the ECM source is dropped and drmConfig still names the fixed-PID mode, so setECM
        // does nothing until setDRMConfig runs again.
        ecmTable.reset();
    }
    return 0;
}

int serviceMux::clearEMM() {
    log_function(7, 0, "[%s]", "clearEMM");
    std::lock_guard<std::mutex> lock(drmMutex);
    if (emmQueue) {
        log_function(4, 0, "Lynk DRM EMM PID disabled");
        emmQueue.reset();
    }
    return 0;
}

int serviceMux::setLiveEMM(const thrift::simulcrypt::EMMItem& item) {
    log_function(7, 0, "[%s]", "setLiveEMM");
    std::lock_guard<std::mutex> lock(drmMutex);
    if (item.emm.data.empty()) {
        log_function(4, 0, "[%s] empty EMM received!", "setLiveEMM");
        return 0;
    }
    // Empty data is checked before the mode, so it is logged even outside simulcrypt.
    if (drmConfig.DRM != gen::SIMULCRYPT) return 0;
    const uint16_t pid = static_cast<uint16_t>(item.pid);
    std::lock_guard<std::mutex> emmLock(liveEmmMutex);
    auto it = liveEmmQueues.find(pid);
    // Only PIDs listed in the config's emmPIDs have queues; an EMM for any other PID is logged and
    // dropped.
    if (it == liveEmmQueues.end()) {
        log_function(3, 0, "[%s] EMM PID not found [0x%04x]!", "setLiveEMM", pid);
        return 0;
    }
    std::string packets;
    switch (caPackets(pid, item.emm, packets)) {
    case CAResult::BadSize:
        log_function(3, 0, "[%s] EMM in TS packet format cannot have a size of %u", "setLiveEMM",
                     static_cast<unsigned>(item.emm.data.size()));
        return 0;
    case CAResult::BadFormat:
        log_function(3, 0, "[%s] EMM format [%u] not supported", "setLiveEMM", static_cast<unsigned>(item.emm.dataType));
        return 0;
    case CAResult::Ok:
        break;
    }
    const uint32_t rate = emmRate(packets.size(), emmPeriod);
    // The queue for this PID receives the EMM with a rate worked out from the packetized size, as
    // in setEMM.
    it->second->queue_section(std::move(packets), rate);
    return 0;
}

int serviceMux::setLiveECM(const thrift::simulcrypt::ECMItem& item) {
    log_function(7, 0, "[%s]", "setLiveECM");
    std::lock_guard<std::mutex> lock(drmMutex);
    const uint16_t pid = static_cast<uint16_t>(item.pid);
    if (item.ecm.data.empty()) {
        // Empty ECM data is logged as a stop and returns at once, leaving the PID's table and its
        // current ECM unchanged.
        log_function(4, 0, "[%s] ECM stop received for PID[0x%04x]!", "setLiveECM", pid);
        return 0;
    }
    if (drmConfig.DRM != gen::SIMULCRYPT) return 0;
    std::lock_guard<std::mutex> ecmLock(liveEcmMutex);
    auto it = liveEcmTables.find(pid);
    if (it == liveEcmTables.end()) {
        log_function(3, 0, "[%s] ECM PID not found [0x%04x]!", "setLiveECM", pid);
        return 0;
    }
    std::string packets;
    switch (caPackets(pid, item.ecm, packets)) {
    case CAResult::BadSize:
        log_function(3, 0, "[%s] ECM in TS packet format cannot have a size of %u", "setLiveECM",
                     static_cast<unsigned>(item.ecm.data.size()));
        return 0;
    case CAResult::BadFormat:
        log_function(3, 0, "[%s] ECM format [%u] not supported", "setLiveECM", static_cast<unsigned>(item.ecm.dataType));
        return 0;
    case CAResult::Ok:
        break;
    }
    // For TS-packet ECMs the repetition period comes from the item, or 250 when it is zero or
    // negative; section ECMs keep the period the table already has.
    if (item.ecm.dataType == gen::TS_PACKETS)
        it->second->SetPeriod(item.ECM_rep_period > 0 ? static_cast<uint32_t>(item.ECM_rep_period) : 250u);
    // The new packets replace the ECM repeated on this PID.
    it->second->new_packetized_table(packets);
    return 0;
}

void serviceMux::clearLiveEMMs() {
    log_function(4, 0, "[%s]", "clearLiveEMMs");
    // scoped_lock takes both mutexes without deadlock, whatever order other paths take them in.
    std::scoped_lock lock(drmMutex, liveEmmMutex);
    clearLiveEmmsLocked();
}

void serviceMux::clearLiveECMs() {
    log_function(4, 0, "[%s]", "clearLiveECMs");
    std::scoped_lock lock(drmMutex, liveEcmMutex);
    clearLiveEcmsLocked();
}

}  // namespace vornal
