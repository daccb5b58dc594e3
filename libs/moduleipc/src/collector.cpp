// The status and alarm collector: set-up, teardown and the database
// manager's notifications.
#include <cstdio>
#include <string>

#include "dbmanagerEsclavoNotify.h"
#include "moduleipc/thrift_utils.h"
#include "moduleipc/zvkStatusAlarm.h"

#include <platform/log.h>

namespace vornalAlarm {

namespace {

// Attaches one view and loads its definitions, the order depending on the
// kind (inputs and chains link first, outputs load first).  Logs why a
// block could not be attached, so a restart loop of the owner can be told
// apart.
template <class View>
bool linkView(View& view, bool inserted, const char* what, unsigned index) {
    // A false inserted means try_emplace found a view already under that id; the earlier view is
    // left as it is and the caller stops set-up.
    if (!inserted) {
        vornal::logSys(LOG_ERR, "Status collector: %s %u shares block %s with an earlier one", what, index,
                       view.block_name().c_str());
        return false;
    }
    // Returns true only when the view is attached; loading definitions is left to the caller,
    // which the output loops do before this call and the input and CAM loops after it.
    const int rc = view.link_to_shared_memory();
    if (rc != 0) {
        vornal::logSys(LOG_ERR, "Status collector: cannot attach %s %u (block %s, code %d)", what, index,
                       view.block_name().c_str(), rc);
        return false;
    }
    return true;
}

}  // namespace

// Only stores the definitions reference and sets the readings; no block is attached until
// initStatusAlarm runs.
zvkStatusAlarm::zvkStatusAlarm(zvkAlarm& definitions)
    : shm_module_zvkStatus(LINK_TIMEOUT_10S),
      fpgaIpAddress(0),
      fpgaNetmask(0),
      fpgaGateway(0),
      pcbTemperature(0),
      cpuTemperature(0),
      fpgaTemperature(0),
      uptimeSeconds(0),
      operatingHours(0),
      cpuUsage(0),
      ramUsage(100),
      systemUsage(0),
      storageUsage(0),
      statusVersion(0),
      alarmDefinitions(definitions) {}

zvkStatusAlarm::~zvkStatusAlarm() {
    // The service goes first: once its thread has been joined no handler
    // can touch the records and lists below.
    notifyServer.reset();
    cams.clear();
    sptsOutputs.clear();
    mptsOutputs.clear();
    modulatorOutputs.clear();
    ipInputs.clear();
    rfInputs.clear();
    outStreams.clear();
    inStreams.clear();
}

bool zvkStatusAlarm::initStatusAlarm() {
    // Definitions are loaded before any view exists, since every loadAlarms call below reads them.
    alarmDefinitions.loadAlarmsFromJSON("");

    // On failure nothing else has been attached yet, so the maps stay empty.
    const int moduleRc = link_to_shared_memory();
    if (moduleRc != 0) {
        vornal::logSys(LOG_ERR, "Status collector: cannot attach the module block %s (code %d)",
                       block_name().c_str(), moduleRc);
        return false;
    }
    loadAlarms(alarmDefinitions);
    // Each accepted remuxer status raises this by one, so the first one after set-up gives 1.
    statusVersion = 0;

    // These counts decide how many views of each kind are attached; a count of 0 skips that loop.
    const allowed_config_t config = allowed_config();
    const unsigned nRf = config.rfInputs, nIp = config.ipInputs, nCam = config.camChains;
    const unsigned nRfOut = config.rfOutputs, nMpts = config.mptsOutputs, nSpts = config.sptsOutputs;

    // RF and IP inputs: each view is keyed by its logical id, which must be
    // set and unique (an existing view under the id is mapped already).
    auto attachInputs = [&](const char* kind, unsigned count, int (*logicalId)(unsigned), auto& views,
                            auto& records) {
        for (unsigned i = 1; i <= count; ++i) {
            const int id = logicalId(i);
            if (id < 1) {
                vornal::logSys(LOG_ERR, "Status collector: %s %u has no logical id (code %d)", kind, i, id);
                return false;
            }
            // Views are keyed by logical id but records by the 1-based number, so each record
            // holds both: RF input 2 with logical id 7 has its view at key 7 and its record at key
            // 2.
            auto placed = views.try_emplace(static_cast<uint16_t>(id), i);
            if (!placed.second) {
                vornal::logSys(LOG_ERR, "Status collector: %s %u has logical id %d like an earlier input", kind, i,
                               id);
                return false;
            }
            if (!linkView(placed.first->second, true, kind, i)) return false;
            placed.first->second.loadAlarms(alarmDefinitions);
            auto& record = records[static_cast<uint16_t>(i)];
            // Clearing the record drops fields left from an earlier entry at the same number.
            record = {};
            record.index = static_cast<uint16_t>(i);
            record.id = static_cast<uint16_t>(id);
        }
        return true;
    };
    // IP inputs are attached only after every RF input succeeded; a failure leaves earlier views
    // in their maps until the destructor clears them.
    if (!attachInputs("RF input", nRf, getRFInputLogicalID, rfInputs, inRFStatus)) return false;
    if (!attachInputs("IP input", nIp, getIPInputLogicalID, ipInputs, inIPStatus)) return false;

    for (unsigned i = 1; i <= nCam; ++i) {
        // CAM chain ids start at 1024: chain 1 gets 1024, chain 3 gets 1026.
        const uint16_t id = static_cast<uint16_t>(1023 + i);
        auto placed = cams.try_emplace(id, i);
        if (!linkView(placed.first->second, placed.second, "CAM chain", i)) return false;
        placed.first->second.loadAlarms(alarmDefinitions);
        CamStatusAlarm record;
        record.index = static_cast<uint16_t>(i);
        record.id = id;
        camStatus[static_cast<uint16_t>(i)] = record;
    }

    // RF output ids equal their number; these ids are also the keys newRemuxerStatusForController
    // looks up in status.Outputs.
    for (unsigned i = 1; i <= nRfOut; ++i) {
        const uint16_t id = static_cast<uint16_t>(i);
        auto placed = modulatorOutputs.try_emplace(id, i);
        // Definitions are loaded before linking here, so a view that then fails to attach has
        // already loaded them.
        placed.first->second.loadAlarms(alarmDefinitions);
        if (!linkView(placed.first->second, placed.second, "RF output", i)) return false;
        OutRFStatusAlarm record;
        record.index = static_cast<uint16_t>(i);
        record.id = id;
        outRFStatus[static_cast<uint16_t>(i)] = record;
    }

    for (unsigned i = 1; i <= nMpts; ++i) {
        // MPTS output 1 gets id 257.
        const uint16_t id = static_cast<uint16_t>(256 + i);
        auto placed = mptsOutputs.try_emplace(id, i);
        placed.first->second.loadAlarms(alarmDefinitions);
        if (!linkView(placed.first->second, placed.second, "MPTS output", i)) return false;
        OutMPTSStatusAlarm record;
        record.index = static_cast<uint16_t>(i);
        record.id = id;
        outMPTSStatus[static_cast<uint16_t>(i)] = record;
    }

    for (unsigned i = 1; i <= nSpts; ++i) {
        // SPTS output 1 gets id 513.
        const uint16_t id = static_cast<uint16_t>(512 + i);
        auto placed = sptsOutputs.try_emplace(id, i);
        placed.first->second.loadAlarms(alarmDefinitions);
        if (!linkView(placed.first->second, placed.second, "SPTS output", i)) return false;
        OutSPTSStatusAlarm record;
        record.index = static_cast<uint16_t>(i);
        record.id = id;
        outSPTSStatus[static_cast<uint16_t>(i)] = record;
    }

    // Throws boost::bad_weak_ptr when the collector is not owned by a
    // boost::shared_ptr.  The processor gets a pointer that does not own the
    // collector: the collector owns the server, and its destructor stops the
    // server (joining its thread) before anything the handlers use goes.
    boost::shared_ptr<zvkStatusAlarm> self = shared_from_this();
    std::shared_ptr<vornal::thrift::controller::dbmanagerEsclavoNotifyIf> handler(
        static_cast<vornal::thrift::controller::dbmanagerEsclavoNotifyIf*>(self.get()),
        [](vornal::thrift::controller::dbmanagerEsclavoNotifyIf*) {});
    auto processor = std::make_shared<vornal::thrift::controller::dbmanagerEsclavoNotifyProcessor>(handler);
    notifyServer = std::make_shared<vornal::thrift::utils::SimpleServer>(processor, kDbmanagerNotifyPort);
    notifyServer->start();
    // When the service does not listen in time, it is dropped and set-up fails, with every view
    // already attached.
    if (!notifyServer->waitForStart(kNotifyStartTimeoutMs)) {
        vornal::logSys(LOG_ERR, "Status collector: the notification service cannot listen on port %d",
                       kDbmanagerNotifyPort);
        notifyServer.reset();
        return false;
    }

    // One status is fetched up front so the records are filled before the first notification; an
    // exception only logs and set-up still succeeds.
    try {
        vornal::thrift::remuxer::remuxerStatus status;
        getRemuxerStatus(status);
        newRemuxerStatusForController(status);
    } catch (...) {
        vornal::logSys(LOG_INFO, "Exception on getRemuxerStatus()");
    }
    return true;
}

// These notifications are accepted and ignored.
void zvkStatusAlarm::notifyDbmanagerStarted() {}

void zvkStatusAlarm::newBitratesForController(const vornal::thrift::remuxer::remuxerBitrates&) {}

void zvkStatusAlarm::newRemuxerStatusForController(const vornal::thrift::remuxer::remuxerStatus& status) {
    // A status with services not ready leaves the lists, records and statusVersion unchanged.
    if (!status.servicesReady) return;

    // Built without the lock.
    std::list<inputStreamStatus> newIn;
    std::list<outputStreamStatus> newOut;
    // For each input service the stream records are built first, then one output record per stream
    // for every output service fed from that input id and service id.
    for (const auto& input : status.Inputs) {
        for (const auto& service : input.second.inputServices) {
            std::list<inputStreamStatus> serviceIn;
            for (const auto& stream : service.second.inputStreams) {
                inputStreamStatus s;
                s.inputLogicalID = input.first;
                s.serviceID = static_cast<uint16_t>(service.first);
                s.streamPID = static_cast<uint16_t>(stream.first);
                s.streamType = static_cast<uint8_t>(stream.second.Streamtype);
                s.subjectToCA = stream.second.subjectToCA;
                s.streamIdentifier = stream.second.streamIdentifier;
                s.languages = stream.second.languages;
                serviceIn.push_back(std::move(s));
            }
            std::list<outputStreamStatus> serviceOut;
            for (const auto& output : status.Outputs) {
                for (const auto& outService : output.second.outputServices) {
                    const auto& os = outService.second;
                    if (os.inputID != input.first || os.inputSID != service.first) continue;
                    for (const inputStreamStatus& in : serviceIn) {
                        outputStreamStatus o;
                        o.outputLogicalID = output.first;
                        o.outputServiceDBID = outService.first;
                        o.outputServiceGlobalDBID = os.globalId;
                        o.outputServiceID = static_cast<uint16_t>(os.sid);
                        o.inputStream = &in;
                        // The output service's stream map is searched by the input PID.
                        const auto listed = os.outputStreams.find(static_cast<int16_t>(in.streamPID));
                        if (listed != os.outputStreams.end()) {
                            o.streamOutputPID = static_cast<uint16_t>(listed->second.outputPID);
                            o.blockStatus = listed->second.blockStatus;
                            o.decryptStatus = listed->second.decryptStatus;
                        } else {
                            // A stream that the output service does not list gets PID 0xFFFF,
                            // blockStatus 1 and decryptStatus 0.
                            o.streamOutputPID = 0xFFFF;
                            o.blockStatus = 1;
                            o.decryptStatus = 0;
                        }
                        serviceOut.push_back(o);
                    }
                }
            }
            // Splicing keeps every record at its address, so the pointers
            // into serviceIn stay valid in newIn.
            newOut.splice(newOut.end(), serviceOut);
            newIn.splice(newIn.end(), serviceIn);
        }
    }

    {
        // Service maps, SPTS fields, both lists and statusVersion all change inside this one
        // locked block.
        std::lock_guard<std::mutex> lock(statusMutex);
        // The map is emptied first, so an output missing from the status ends with no services
        // rather than stale ones.
        auto fillServices = [&status](uint16_t id, std::map<int32_t, OutServiceStatus>& services) {
            services.clear();
            const auto output = status.Outputs.find(id);
            if (output == status.Outputs.end()) return;
            for (const auto& s : output->second.outputServices) {
                OutServiceStatus o;
                o.globalServiceId = s.second.globalId;
                o.descramblingError = s.second.descramblingError;
                o.selectionError = s.second.selectionError;
                services[s.first] = o;
            }
        };
        for (auto& r : outRFStatus) fillServices(r.second.id, r.second.services);
        for (auto& r : outMPTSStatus) fillServices(r.second.id, r.second.services);
        for (auto& r : outSPTSStatus) {
            OutSPTSStatusAlarm& spts = r.second;
            const auto output = status.Outputs.find(spts.id);
            // An SPTS output carries one service: only the first entry of outputServices is taken.
            if (output != status.Outputs.end() && !output->second.outputServices.empty()) {
                const auto& first = *output->second.outputServices.begin();
                spts.serviceId = static_cast<uint16_t>(first.first);
                spts.globalServiceId = first.second.globalId;
                spts.descramblingError = first.second.descramblingError;
                spts.selectionError = first.second.selectionError;
            } else {
                // Only the global id is reset to -1; serviceId and both error flags keep their
                // previous values.
                spts.globalServiceId = -1;
            }
        }
        // Swapping exchanges the list contents without copying nodes, so the inputStream pointers
        // in the output records keep pointing at the records now in inStreams.
        inStreams.swap(newIn);
        outStreams.swap(newOut);
        // Raised once per accepted status, so a reader that saw an earlier value can tell the
        // lists were replaced.
        ++statusVersion;
    }
    // The previous lists go with newIn and newOut, after the lock.
}

}  // namespace vornalAlarm
