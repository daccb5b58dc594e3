// The PSI-mux control service handler: configurations to table changes, the
// PAT and its PMT PIDs, DRM and simulcrypt forwarding.
#include "psimux_handler.h"

#include <headendcommon/identity.h>
#include <platform/log.h>

namespace vornal {
namespace thrift {

// Read only by buildPATAndPMTs here: when true, a DVB PAT goes out without its program-0 entry.
bool ipOutput = false;

namespace {

using module::PSIMuxConfig;
using dvb_tables::PAT;
using dvb_tables::PATProgram;
using dvb_tables::SDT;

constexpr int32_t OSS_DVB = general::OSS_DVB;
constexpr int32_t OSS_ATSC = general::OSS_ATSC;

// The first PMT of this program number in the configuration, in walk order.
const dvb_tables::PMT* findPMT(const PSIMuxConfig& config, int32_t program) {
    // Walks the map in key order and each list in order, so a program number listed twice yields
    // the earlier PMT. Returns null when nothing matches. The pointer is valid only while config
    // lives unchanged.
    for (const auto& entry : config.pmts)
        for (const auto& pmt : entry.second)
            if (pmt.programNumber == program) return &pmt;
    return nullptr;
}

// Returns the first program with this number, or null. The pointer lives only as long as pat.
const PATProgram* findProgram(const PAT& pat, int32_t number) {
    for (const auto& program : pat.programs)
        if (program.number == number) return &program;
    return nullptr;
}

}  // namespace

// The name is the prefix followed by the output number, so prefix "PSIMux" with output 3 gives
// "PSIMux3". That name tags every log line of this handler.
PSIMuxControlSrvHandler::PSIMuxControlSrvHandler(const std::string& prefix, int32_t outputId_, int32_t notifyPort_,
                                                 const std::string& dumpDirectory_, EITTiming timing_)
    : name(prefix + std::to_string(outputId_)),
      outputId(outputId_),
      notifyPort(notifyPort_),
      dumpDirectory(dumpDirectory_),
      timing(timing_) {
    // currentNext false makes the first buildPATAndPMTs treat the PAT as changed and send it. With
    // version 0 in force, the first automatic version is 0 + 1 = 1 unless the configuration sets
    // one.
    currentPAT.tsid = 0;
    currentPAT.version = 0;
    currentPAT.currentNext = false;
    // kind and schedule are set before the threads start, since each delivery loop works on its
    // own feed.
    pf.kind = "pf";
    pf.schedule = false;
    sch.kind = "sch";
    sch.schedule = true;
    // The threads start last, in the constructor body, so every member they touch is already
    // built. Each thread name carries the output number, e.g. "PSIeitPfCons3".
    pf.thread = std::thread([this] { deliveryLoop(pf, "PSIeitPfCons" + std::to_string(outputId)); });
    sch.thread = std::thread([this] { deliveryLoop(sch, "PSIeitSchCons" + std::to_string(outputId)); });
}

PSIMuxControlSrvHandler::~PSIMuxControlSrvHandler() {
    {
        // The flag is set under stopMutex and only then notified, so a loop that checks eitStop
        // under that mutex before waiting cannot miss the stop.
        std::lock_guard<std::mutex> lock(stopMutex);
        eitStop = true;
    }
    stopCondition.notify_all();
    // Both EIT threads are joined before the multiplexers are destroyed, since those threads call
    // into them.
    if (pf.thread.joinable()) pf.thread.join();
    if (sch.thread.joinable()) sch.thread.join();
    std::lock_guard<std::recursive_mutex> lock(muxLock);
    serviceMuxes.clear();
}

// The caller must hold muxLock. The log masks the SID to 16 bits, so 0x12345 prints as 0x2345.
bool PSIMuxControlSrvHandler::findServiceMuxLocked(int32_t uSID) {
    if (serviceMuxes.count(uSID) != 0) return true;
    log_function(7, 0, "[%s] Service Mux object not found for uniqueSID[0x%04x]", name.c_str(),
                 static_cast<unsigned>(uSID & 0xFFFF));
    return false;
}

// muxLock is held across every callback; being recursive, it lets a callback call withMux or
// forEachMux again. With no multiplexer, fn is never called.
void PSIMuxControlSrvHandler::forEachMux(const std::function<void(int32_t, serviceMux&)>& fn) {
    std::lock_guard<std::recursive_mutex> lock(muxLock);
    for (auto& entry : serviceMuxes) fn(entry.first, *entry.second);
}

bool PSIMuxControlSrvHandler::hasMux() {
    std::lock_guard<std::recursive_mutex> lock(muxLock);
    return !serviceMuxes.empty();
}

// Returns a copy taken under patLock, so a caller never sees a PAT that buildPATAndPMTs is halfway
// through replacing.
dvb_tables::PAT PSIMuxControlSrvHandler::patInForce() {
    std::lock_guard<std::recursive_mutex> lock(patLock);
    return currentPAT;
}

// The multiplexer sends to the FPGA-side address on the internal VLAN at currentPort, so setConfig
// must set the port before this runs. A multiplexer already held under uniqueSID is replaced and
// destroyed.
void PSIMuxControlSrvHandler::startPSIMux() {
    log_function(4, 0, "[%s] startPSIMux", name.c_str());
    std::lock_guard<std::recursive_mutex> lock(muxLock);
    std::string cpu, fpga;
    getCpuAndFpgaIpAddress(cpu, fpga);
    general::OutputAddress address;
    address.ipAddress = fpga;
    address.port = currentPort;
    address.vlan = general::VLAN_INTERNAL;
    serviceMuxes[uniqueSID] = std::make_unique<serviceMux>(name, address, dumpDirectory);
}

// Only the multiplexers are dropped here; the PAT and the configuration in force are kept.
void PSIMuxControlSrvHandler::ClearAllTables() {
    log_function(4, 0, "[%s] ClearAllTables", name.c_str());
    std::lock_guard<std::recursive_mutex> lock(muxLock);
    serviceMuxes.clear();
}

// Drops every multiplexer and resets both the PAT and the configuration in force. The next enabled
// setConfig therefore sees wasEnabled false and sends every table anew.
void PSIMuxControlSrvHandler::stopPSIMux() {
    log_function(4, 0, "[%s] stopPSIMux", name.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(muxLock);
        serviceMuxes.clear();
        std::lock_guard<std::recursive_mutex> pat(patLock);
        currentPAT = PAT();
        // Version -1 marks that no PAT is in force. buildPATAndPMTs then never treats the PAT as
        // unchanged, and an automatic version restarts at -1 + 1 = 0.
        currentPAT.version = -1;
    }
    currentConfig = PSIMuxConfig();
}

std::set<int> PSIMuxControlSrvHandler::drmPidsInForce() const {
    std::set<int> pids;
    // Empty unless a DRM configuration was applied and is active.
    if (!drmSet || !drmInForce.active) return pids;
    // The type tested first reserves two fixed PIDs.
    if (drmInForce.DRM == general::SAMSUNG_LYNK) {
        pids.insert(0x21);
        pids.insert(0x22);
    } else if (drmInForce.DRM == general::SIMULCRYPT) {
        // SIMULCRYPT reserves every service's ECM and EMM PIDs together; a PID listed twice counts
        // once in the set.
        for (const auto& m : {drmInForce.ecmPIDs, drmInForce.emmPIDs})
            for (const auto& service : m)
                for (int32_t pid : service.second) pids.insert(pid);
    }
    return pids;
}

// Always returns 0. The steps run in a fixed order: port, multiplexer, scrambler configuration,
// clearing a dropped standard's tables, PAT and PMTs, CAT, then that standard's own tables. Every
// comparison is against currentConfig, so it must stay the previous configuration until it is
// replaced at the end.
int32_t PSIMuxControlSrvHandler::setConfig(const PSIMuxConfig& config) {
    log_function(5, 0, "[%s] New Config received", name.c_str());
    if (config.__isset.outputPort) {
        // The port is truncated to 16 bits, e.g. 65544 becomes 8. A changed port stops the
        // multiplexer, so startPSIMux below recreates it on the new port assigned in between.
        const uint16_t port = static_cast<uint16_t>(config.outputPort);
        if (port != currentPort) stopPSIMux();
        currentPort = port;
    }
    // A disabled configuration still becomes currentConfig below, so the following enabled one has
    // wasEnabled false and sends every table.
    if (!config.enabled) {
        stopPSIMux();
    } else {
        bool created = false;
        // hasMux takes muxLock itself. A multiplexer is created only when none exists, so a
        // configuration resent while enabled keeps the running one.
        if (!hasMux()) {
            startPSIMux();
            created = true;
        }
        // A new multiplexer gets the scrambler configuration in force, whether
        // or not it changed: else a disable/enable cycle leaves it without its
        // ECM and EMM streams.
        if (created || !(config.scramblerConfigs == currentConfig.scramblerConfigs)) {
            // The ECM and EMM streams stop before the new scrambler configuration is applied.
            // Applying it here, before buildPATAndPMTs, lets the PAT build reserve the DRM PIDs
            // now in force.
            StopEMM();
            StopECM();
            applyScramblerConfigs(config.scramblerConfigs);
        }
        // Read before currentConfig is overwritten at the end. It is false after a stop or a
        // disabled configuration, so every table then counts as new.
        const bool wasEnabled = currentConfig.enabled;
        // Only a table in force under the same standard can be unchanged: after a switch every table of the new
        // standard goes on air, whatever an older configuration of that standard held.
        const bool sameStandard = wasEnabled && config.oss == currentConfig.oss;
        // A standard switch takes the old standard's tables off air; the new standard's tables
        // follow below. Leaving DVB also clears every EIT and marks the held-back stores for
        // redelivery.
        if (wasEnabled && config.oss != currentConfig.oss) {
            log_function(5, 0, "[%s] Signalling Standard changed to %u", name.c_str(),
                         static_cast<unsigned>(config.oss));
            if (currentConfig.oss == OSS_ATSC) {
                withMux(uniqueSID, [&](serviceMux& m) {
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "ClearMGT");
                    m.clearMGT();
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "ClearVCT");
                    m.clearVCT();
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "ClearSTT");
                    m.clearSTT();
                });
            } else if (currentConfig.oss == OSS_DVB) {
                withMux(uniqueSID, [&](serviceMux& m) {
                    log_function(7, 0, "[%s] %s uSID[0x%04x]", name.c_str(), "ClearSDTActual", uniqueSID);
                    m.clearSDTActual();
                    log_function(7, 0, "[%s] %s uSID[0x%04x]", name.c_str(), "ClearSDTOthers", uniqueSID);
                    m.clearSDTOthers(-1, -1);
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "ClearNIT");
                    m.clearNIT();
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID,
                                 "clearLocalTimeOffsetTable");
                    m.clearLocalTimeOffsetTable();
                });
                ClearAllEITs();
            }
        }

        // Runs after the scrambler step and before every other table.
        buildPATAndPMTs(config);

        // CAT, for every standard.
        if (config.__isset.cat) {
            // The CAT is compared under wasEnabled rather than sameStandard, since both standards
            // carry it. A standard switch alone therefore does not resend an equal CAT.
            if (wasEnabled && currentConfig.__isset.cat && config.cat == currentConfig.cat) {
                log_function(5, 0, "[%s] CAT v%u unchanged", name.c_str(), static_cast<unsigned>(config.cat.version));
            } else {
                withMux(uniqueSID, [&](serviceMux& m) {
                    log_function(7, 0, "[%s] uSID[0x%04x] NewCAT", name.c_str(), uniqueSID);
                    m.newCAT(config.cat);
                });
            }
        } else if (wasEnabled && currentConfig.__isset.cat) {
            withMux(uniqueSID, [&](serviceMux& m) {
                log_function(7, 0, "[%s] uSID[0x%04x] ClearCAT", name.c_str(), uniqueSID);
                m.clearCAT();
            });
        } else {
            log_function(5, 0, "[%s] No CAT present", name.c_str());
        }

        if (config.oss == OSS_DVB) {
            // The same pattern holds for SDT actual, NIT, MGT and VCT. An equal table under the
            // same standard is not sent; a new or changed one is sent whole. An absent one is
            // cleared only if the same standard had it before.
            if (config.__isset.sdtActual) {
                if (sameStandard && currentConfig.__isset.sdtActual && config.sdtActual == currentConfig.sdtActual) {
                    log_function(5, 0, "[%s] SDTact v%u unchanged", name.c_str(),
                                 static_cast<unsigned>(config.sdtActual.version));
                } else {
                    withMux(uniqueSID, [&](serviceMux& m) {
                        log_function(7, 0, "[%s] uSID[0x%04x] NewSDTActual", name.c_str(), uniqueSID);
                        m.newSDTActual(config.sdtActual);
                    });
                }
            } else if (sameStandard && currentConfig.__isset.sdtActual) {
                withMux(uniqueSID, [&](serviceMux& m) {
                    log_function(7, 0, "[%s] %s uSID[0x%04x]", name.c_str(), "ClearSDTActual", uniqueSID);
                    m.clearSDTActual();
                });
            } else {
                log_function(5, 0, "[%s] No SDTact present", name.c_str());
            }

            // SDT-other entries are handled one by one in handleSDTOthersList. Only a wholly
            // absent list clears them all at once, with -1, -1.
            if (config.__isset.sdtOthers) {
                handleSDTOthersList(config.sdtOthers, sameStandard);
            } else if (sameStandard && currentConfig.__isset.sdtOthers) {
                log_function(5, 0, "[%s] Clearing all SDTother", name.c_str());
                withMux(uniqueSID, [&](serviceMux& m) {
                    log_function(7, 0, "[%s] %s uSID[0x%04x]", name.c_str(), "ClearSDTOthers", uniqueSID);
                    m.clearSDTOthers(-1, -1);
                });
            } else {
                log_function(5, 0, "[%s] No SDTothers present", name.c_str());
            }

            if (config.__isset.nit) {
                if (sameStandard && currentConfig.__isset.nit && config.nit == currentConfig.nit) {
                    log_function(5, 0, "[%s] NITact v%u unchanged", name.c_str(),
                                 static_cast<unsigned>(config.nit.version));
                } else {
                    withMux(uniqueSID, [&](serviceMux& m) {
                        log_function(7, 0, "[%s] uSID[0x%04x] NewNIT", name.c_str(), uniqueSID);
                        m.newNIT(config.nit);
                    });
                }
            } else if (sameStandard && currentConfig.__isset.nit) {
                withMux(uniqueSID, [&](serviceMux& m) {
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "ClearNIT");
                    m.clearNIT();
                });
            } else {
                log_function(5, 0, "[%s] No NITact present", name.c_str());
            }

            // Unlike the tables above, an absent offset list clears the local time offset table
            // even when none was in force.
            if (config.__isset.ltolist) {
                log_function(4, 0, "[%s] local time offset num [%d]", name.c_str(),
                             static_cast<int>(config.ltolist.size()));
                setLocalTimeOffsetTable(config.ltolist);
            } else {
                withMux(uniqueSID, [&](serviceMux& m) {
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "clearLocalTimeOffsetTable");
                    m.clearLocalTimeOffsetTable();
                });
            }
            // Every DVB configuration, changed or not, clears every EIT and marks the held-back
            // stores for redelivery.
            ClearAllEITs();
        } else if (config.oss == OSS_ATSC) {
            if (config.__isset.mgt) {
                if (sameStandard && currentConfig.__isset.mgt && config.mgt == currentConfig.mgt) {
                    log_function(5, 0, "[%s] MGT unchanged", name.c_str());
                } else {
                    withMux(uniqueSID, [&](serviceMux& m) {
                        log_function(7, 0, "[%s] uSID[0x%04x] NewMGT", name.c_str(), uniqueSID);
                        m.newMGT(config.mgt);
                    });
                }
            } else if (sameStandard && currentConfig.__isset.mgt) {
                withMux(uniqueSID, [&](serviceMux& m) {
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "ClearMGT");
                    m.clearMGT();
                });
            } else {
                log_function(5, 0, "[%s] No MGT present", name.c_str());
            }
            if (config.__isset.vct) {
                if (sameStandard && currentConfig.__isset.vct && config.vct == currentConfig.vct) {
                    log_function(5, 0, "[%s] VCT unchanged", name.c_str());
                } else {
                    withMux(uniqueSID, [&](serviceMux& m) {
                        log_function(7, 0, "[%s] uSID[0x%04x] NewVCT", name.c_str(), uniqueSID);
                        m.newVCT(config.vct);
                    });
                }
            } else if (sameStandard && currentConfig.__isset.vct) {
                withMux(uniqueSID, [&](serviceMux& m) {
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "ClearVCT");
                    m.clearVCT();
                });
            } else {
                log_function(5, 0, "[%s] No VCT present", name.c_str());
            }
            // Only the offset matching config.regionId goes out as the STT. Without a list, the
            // STT in force is left as it is.
            if (config.__isset.ltolist) NewSTT(config.regionId, config.ltolist);
        }
        // A new multiplexer carries no EIT: the held-back store goes out again.
        if (created && config.oss != OSS_DVB) markStoresDirty();
    }
    // Stored also when the configuration is disabled.
    currentConfig = config;
    // Has an effect only when a dump directory was given.
    ClearOldTables();
    return 0;
}

// Builds the PAT from the configuration and sends only the PMTs that changed. It clears the PMTs
// of programs that left the PAT, and sends the PAT only when its content changed.
void PSIMuxControlSrvHandler::buildPATAndPMTs(const PSIMuxConfig& config) {
    PAT pat;
    pat.tsid = config.tsid;
    pat.currentNext = true;
    // On a DVB output that is not IP, the PAT starts with program 0 on PID 0x10. That entry gets
    // no PMT and is skipped by the removal loop.
    if (!ipOutput && config.oss == OSS_DVB) {
        PATProgram nitEntry;
        nitEntry.number = 0;
        nitEntry.pid = 0x10;
        pat.programs.push_back(nitEntry);
    }
    // Copied before anything is sent, so every comparison below uses the PAT in force when the
    // build began.
    const PAT old = patInForce();
    const std::set<int> reserved = drmPidsInForce();
    // One counter for the whole build: slot PIDs rise in configuration walk order across all
    // services that lack a fixed PID.
    unsigned counter = 0;
    for (const auto& entry : config.pmts) {
        for (const auto& pmt : entry.second) {
            const int32_t program = pmt.programNumber;
            int32_t pid;
            auto fixed = config.pmtPids.find(program);
            if (fixed != config.pmtPids.end()) {
                pid = fixed->second;
                // A PMT never takes the PID of another table: the program is left out of the PAT.
                if (pid <= 0x1F || pid == 0x1FFB || pid >= 0x1FFF || reserved.count(pid) != 0) {
                    log_function(3, 0, "[%s] service [%05d] PMT PID [%05d] is reserved: service left out", name.c_str(),
                                 program, pid);
                    continue;
                }
                log_function(7, 0, "[%s] service [%05d] PMT PID [%05d]", name.c_str(), program, pid);
            } else {
                // Slot-based PIDs skip those of the DRM configuration in force:
                // no PMT shares its PID with ECMs or EMMs.
                do {
                    // Slot PIDs run from 32 to 287 by the counter's low byte. Example with 0x21
                    // and 0x22 reserved: the first service takes 32; the second tries 33 and 34,
                    // both reserved, and takes 35, leaving the counter at 4. The search stops
                    // after 0x100 plus the number of reserved PIDs tries.
                    pid = 32 + static_cast<int32_t>(counter & 0xFF);
                    ++counter;
                } while (reserved.count(pid) != 0 && counter < 0x100 + reserved.size());
                log_function(4, 0, "[%s] service [%05d] using slot based PMT PID [%05d]", name.c_str(), program,
                             pid);
            }
            PATProgram p;
            p.number = program;
            p.pid = pid;
            pat.programs.push_back(p);

            const PATProgram* before = findProgram(old, program);
            const dvb_tables::PMT* previous = findPMT(currentConfig, program);
            // A PMT is skipped only when its program kept the same PID in the PAT in force and the
            // previous configuration's PMT for it is equal. An equal PMT under a moved PID is sent
            // again.
            if (before && before->pid == pid && previous && *previous == pmt) {
                log_function(5, 0, "[%s] PMT %04x/v%u unchanged", name.c_str(), static_cast<unsigned>(program),
                             static_cast<unsigned>(pmt.version));
                continue;
            }
            withMux(uniqueSID, [&](serviceMux& m) {
                // On a PID move, the PMT is cleared under its old PID before being sent under the
                // new one. Program numbers and PIDs are narrowed to 16 bits for the multiplexer.
                if (before && before->pid != pid) {
                    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "StopPMT");
                    m.clearPMT(static_cast<int16_t>(program), static_cast<int16_t>(before->pid));
                }
                log_function(7, 0, "[%s] uSID[0x%04x] NewPMT", name.c_str(), uniqueSID);
                m.newPMT(pmt, static_cast<int16_t>(pid));
            });
        }
    }
    // Services in the old PAT but not in the new one, rejected ones included, lose their PMT.
    for (const auto& program : old.programs) {
        if (program.number == 0 || findProgram(pat, program.number)) continue;
        withMux(uniqueSID, [&](serviceMux& m) {
            log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "StopPMT");
            m.clearPMT(static_cast<int16_t>(program.number), static_cast<int16_t>(program.pid));
        });
    }
    // The PAT counts as unchanged only when a PAT is in force (version not -1) and is current,
    // with equal tsid and an equal program list in the same order. A reordered list counts as a
    // change.
    if (old.version != -1 && old.tsid == pat.tsid && old.currentNext && old.programs == pat.programs) {
        log_function(5, 0, "[%s] PAT %04x/v%u unchanged", name.c_str(), static_cast<unsigned>(old.tsid),
                     static_cast<unsigned>(old.version));
        return;
    }
    // A configured version wins. Otherwise the version in force is raised by one and kept to 5
    // bits: 31 becomes 0, and -1 after stopPSIMux also becomes 0.
    pat.version = (config.__isset.patVersion ? config.patVersion : old.version + 1) & 0x1F;
    withMux(uniqueSID, [&](serviceMux& m) {
        log_function(7, 0, "[%s] uSID[0x%04x] NewPAT", name.c_str(), uniqueSID);
        m.newPAT(pat);
    });
    // currentPAT is replaced even when no multiplexer existed to take the new PAT.
    std::lock_guard<std::recursive_mutex> lock(patLock);
    currentPAT = pat;
}

void PSIMuxControlSrvHandler::handleSDTOthersList(const std::vector<SDT>& list, bool sameStandard) {
    // The whole list is handled under one hold of muxLock. Entries are keyed by extension plus
    // original network id.
    withMux(uniqueSID, [&](serviceMux& m) {
        log_function(7, 0, "[%s] %s uSID[0x%04x]", name.c_str(), "handleSDTOthersList", uniqueSID);
        // The previous list is used only under the same standard; otherwise every entry counts as
        // new and nothing is cleared.
        const bool haveOld = sameStandard && currentConfig.__isset.sdtOthers;
        const std::vector<SDT> empty;
        const std::vector<SDT>& old = haveOld ? currentConfig.sdtOthers : empty;
        // Entries of the previous list whose key is missing from the new list are cleared first.
        for (const auto& o : old) {
            bool kept = false;
            for (const auto& n : list)
                if (n.extension == o.extension && n.origNetworkId == o.origNetworkId) kept = true;
            if (!kept) m.clearSDTOthers(o.extension, o.origNetworkId);
        }
        for (const auto& sdt : list) {
            // Entries with a table id other than 0x46 are logged and not sent.
            if (sdt.tableId != 0x46) {
                log_function(3, 0, "[%s] %s uSID[0x%04x] Ignoring wrong tid [%02x]", name.c_str(),
                             "handleSDTOthersList", uniqueSID, static_cast<unsigned>(sdt.tableId));
                continue;
            }
            bool unchanged = false;
            // Unchanged means a previous entry with the same key and equal version, current-next
            // flag and service list. Other fields are not compared.
            for (const auto& o : old)
                if (o.extension == sdt.extension && o.origNetworkId == sdt.origNetworkId &&
                    o.version == sdt.version && o.currentNext == sdt.currentNext && o.services == sdt.services)
                    unchanged = true;
            if (unchanged) {
                log_function(5, 0, "[%s] SDTo %04x/%04x/v%u unchanged", name.c_str(),
                             static_cast<unsigned>(sdt.extension), static_cast<unsigned>(sdt.origNetworkId),
                             static_cast<unsigned>(sdt.version));
                continue;
            }
            m.newSDTOthers(sdt);
        }
    });
}

// Only the low 8 bits of the region ids are compared, so regionId 0x0103 matches an offset of
// region 3.
void PSIMuxControlSrvHandler::NewSTT(int16_t regionId, const std::vector<dvb_tables::LocalTimeOffset>& offsets) {
    withMux(uniqueSID, [&](serviceMux& m) {
        log_function(7, 0, "[%s] uSID[0x%04x] NewSTT", name.c_str(), uniqueSID);
        const uint8_t region = static_cast<uint8_t>(regionId);
        for (const auto& offset : offsets) {
            if (static_cast<uint8_t>(offset.regionId) == region) {
                // The first match is sent, and return ends only the lambda. With no match, nothing
                // is sent and the STT in force stays.
                m.newSTT(offset);
                return;
            }
        }
    });
}

void PSIMuxControlSrvHandler::setLocalTimeOffsetTable(const std::vector<dvb_tables::LocalTimeOffset>& offsets) {
    std::vector<dvbpsi_local_time_offset_t> entries;
    for (const auto& o : offsets) {
        // {} zeroes every field, so a country code shorter than three characters leaves the rest
        // zero. Every other field is narrowed by a plain cast, e.g. an lto of 65537 becomes 1.
        dvbpsi_local_time_offset_t e{};
        for (size_t i = 0; i < 3 && i < o.countryCode.size(); ++i)
            e.i_country_code[i] = static_cast<uint8_t>(o.countryCode[i]);
        e.i_country_region_id = static_cast<uint8_t>(o.regionId);
        e.i_local_time_offset_polarity = static_cast<uint8_t>(o.ltoPolarity);
        e.i_local_time_offset = static_cast<uint16_t>(o.lto);
        e.i_time_of_change = static_cast<uint64_t>(o.utcTimeOfChange);
        e.i_next_time_offset = static_cast<uint16_t>(o.ltoNext);
        entries.push_back(e);
    }
    // The entries are built before muxLock is taken, and the whole list goes to the multiplexer in
    // one call.
    withMux(uniqueSID, [&](serviceMux& m) {
        log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "setLocalTimeOffsetTable");
        m.setLocalTimeOffsetTable(entries);
    });
}

void PSIMuxControlSrvHandler::ClearAllEITs() {
    withMux(uniqueSID, [&](serviceMux& m) {
        log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "ClearAllEITs");
        m.clearAllEITs();
    });
    // The held-back EITs were taken off air with the rest: deliver them again.
    markStoresDirty();
}

void PSIMuxControlSrvHandler::ClearOldTables() {
    // With an empty dump directory, the multiplexer is not called at all.
    if (dumpDirectory.empty()) return;
    withMux(uniqueSID, [&](serviceMux& m) {
        log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), uniqueSID, "ClearOldTables");
        m.clearOldDumpedTables();
    });
}

// DRM and simulcrypt forwarding.

int32_t PSIMuxControlSrvHandler::newDRMConfig(const general::ScramblerConfig& config) {
    log_function(4, 0, "[%s] uSID[0x%04x] newDRMConfig [%d]", name.c_str(), uniqueSID, static_cast<int>(config.DRM));
    // Stored before forwarding, so drmPidsInForce reflects it in the PAT build that follows. Every
    // multiplexer receives the configuration; with none, it is still recorded.
    drmInForce = config;
    drmSet = true;
    forEachMux([&](int32_t sid, serviceMux& m) {
        log_function(4, 0, "[%s] newDRMConfig sent to SID[%d]", name.c_str(), sid);
        m.setDRMConfig(config);
    });
    return 0;
}

int32_t PSIMuxControlSrvHandler::applyScramblerConfigs(const std::map<int32_t, general::ScramblerConfig>& configs) {
    // The first configuration in key order of either DRM type wins, and the rest are ignored. With
    // none, drmSet is cleared and drmInForce keeps its old content without being consulted.
    // Returns 1 in both cases.
    for (const auto& entry : configs) {
        if (entry.second.DRM == general::SIMULCRYPT || entry.second.DRM == general::SAMSUNG_LYNK) {
            newDRMConfig(entry.second);
            return 1;
        }
    }
    drmSet = false;
    return 1;
}

int32_t PSIMuxControlSrvHandler::newEMM(general::DRMType drm, const general::simulCryptData& data) {
    log_function(7, 0, "[%s] uSID[0x%04x] newEMM for DRM [%d]", name.c_str(), uniqueSID, static_cast<int>(drm));
    // Only the non-SIMULCRYPT DRM type tested here is forwarded, to every multiplexer. Other types
    // are dropped after the log line, still returning 0.
    if (drm != general::SAMSUNG_LYNK) return 0;
    forEachMux([&](int32_t sid, serviceMux& m) {
        log_function(7, 0, "[%s] newEMM sent to SID[%d]", name.c_str(), sid);
        m.setEMM(data);
    });
    return 0;
}

int32_t PSIMuxControlSrvHandler::StopEMM() {
    log_function(4, 0, "[%s] StopEMM", name.c_str());
    // setConfig calls this before every scrambler change.
    forEachMux([&](int32_t, serviceMux& m) { m.clearEMM(); });
    return 0;
}

int32_t PSIMuxControlSrvHandler::newECM(general::DRMType drm, const general::simulCryptData& data) {
    log_function(7, 0, "[%s] uSID[0x%04x] newECM for DRM [%d]", name.c_str(), uniqueSID, static_cast<int>(drm));
    // Same filter as newEMM.
    if (drm != general::SAMSUNG_LYNK) return 0;
    forEachMux([&](int32_t sid, serviceMux& m) {
        log_function(7, 0, "[%s] newECM sent to SID[%d]", name.c_str(), sid);
        m.setECM(data);
    });
    return 0;
}

int32_t PSIMuxControlSrvHandler::StopECM() {
    log_function(7, 0, "[%s] StopECM", name.c_str());
    forEachMux([&](int32_t, serviceMux& m) { m.clearECM(); });
    return 0;
}

int32_t PSIMuxControlSrvHandler::newLiveEMM(const simulcrypt::EMMItem& item) {
    log_function(7, 0, "[%s] %s", name.c_str(), "newLiveEMM");
    // Only SIMULCRYPT live EMMs are forwarded, to every multiplexer; other items return 0 with
    // nothing sent.
    if (item.drm != general::SIMULCRYPT) return 0;
    forEachMux([&](int32_t sid, serviceMux& m) {
        log_function(7, 0, "[%s] newLiveEMM sent to SID[%d]", name.c_str(), sid);
        m.setLiveEMM(item);
    });
    return 0;
}

int32_t PSIMuxControlSrvHandler::stopLiveEMMs() {
    log_function(7, 0, "[%s] %s", name.c_str(), "stopLiveEMMs");
    forEachMux([&](int32_t sid, serviceMux& m) {
        log_function(4, 0, "[%s] %s SID[%d]", name.c_str(), "stopLiveEMMs", sid);
        m.clearLiveEMMs();
    });
    return 0;
}

int32_t PSIMuxControlSrvHandler::newLiveECM(const simulcrypt::ECMItem& item) {
    log_function(7, 0, "[%s] %s", name.c_str(), "newLiveECM");
    // Same filter as newLiveEMM.
    if (item.drm != general::SIMULCRYPT) return 0;
    forEachMux([&](int32_t sid, serviceMux& m) {
        log_function(7, 0, "[%s] newLiveECM sent to SID[%d]", name.c_str(), sid);
        m.setLiveECM(item);
    });
    return 0;
}

int32_t PSIMuxControlSrvHandler::stopLiveECMs() {
    log_function(4, 0, "[%s] %s", name.c_str(), "stopLiveECMs");
    forEachMux([&](int32_t sid, serviceMux& m) {
        log_function(4, 0, "[%s] %s SID[%d]", name.c_str(), "stopLiveECMs", sid);
        m.clearLiveECMs();
    });
    return 0;
}

}  // namespace thrift
}  // namespace vornal
