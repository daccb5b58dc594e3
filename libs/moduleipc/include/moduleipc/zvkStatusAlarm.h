#pragma once
// The module status and alarm collector.
//
// The slave agent keeps one collector for its whole life:
//
//     auto definitions = boost::make_shared<vornalAlarm::zvkAlarm>();
//     auto collector = boost::make_shared<vornalAlarm::zvkStatusAlarm>(*definitions);
//     if (!collector->initStatusAlarm()) exit(1);
//
// Set-up attaches the module block and one view of every input, CAM chain
// and output block the module's allowed configuration names, makes one
// status record per block, serves the database manager's notifications
// (dbmanagerEsclavoNotify) on port 8001 and takes the remultiplexer status
// the database manager gives on port 8000.
//
// Two threads use a collector: the owner's thread (set-up, the collection
// pass fillslotStatusAlarmStruct() and the queries) and the notification
// thread "Srv-8001".  statusMutex guards what the notification thread
// writes: inStreams, outStreams, statusVersion, the services maps of
// outRFStatus and outMPTSStatus and the service fields (serviceId,
// globalServiceId, descramblingError, selectionError) of outSPTSStatus.
// Readers of those hold statusMutex for the whole read.  The collection pass
// and the queries take no lock (a caller may hold statusMutex around them);
// everything else is the owner thread's alone, and no record or view is
// added or removed after set-up.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/enable_shared_from_this.hpp>

#include <platform/alarms.h>

#include "moduleipc/dbmanager_clients.h"
#include "moduleipc/shm_cam.h"
#include "moduleipc/shm_module.h"
#include "moduleipc/shm_nim.h"
#include "moduleipc/shm_output.h"

namespace vornal {
namespace thrift {
namespace utils {
class SimpleServer;
}
}  // namespace thrift
}  // namespace vornal

// The collector's view of the module block, with the database manager's
// control client and notification handler interface.
class shm_module_zvkStatus : public shm_module_base, public dbmanagerControlClient, public dbmanagerNotifyServer {
public:
    explicit shm_module_zvkStatus(link_timeout_t timeout) : shm_module_base(timeout) {}
};

// Block views of the collector (attach without waiting).
class shm_rfin_zvkStatus : public shm_base_rf_input {
public:
    explicit shm_rfin_zvkStatus(unsigned index) : shm_base_rf_input(index, LINK_TIMEOUT_NONE) {}
};

class shm_ipin_zvkStatus : public shm_base_ip_input {
public:
    explicit shm_ipin_zvkStatus(unsigned index) : shm_base_ip_input(index, LINK_TIMEOUT_NONE) {}
};

class shm_rfemit_zvkStatus : public shm_alarms, public shm_output_base {
public:
    explicit shm_rfemit_zvkStatus(unsigned index)
        : shm_alarms(2, "rfmod"), shm_output_base("rf", index, LINK_TIMEOUT_NONE) {}
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
};

class shm_mpts_output_zvkStatus : public shm_alarms, public shm_output_base {
public:
    explicit shm_mpts_output_zvkStatus(unsigned index)
        : shm_alarms(2, "mptsout"), shm_output_base("mpts", index, LINK_TIMEOUT_NONE) {}
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
};

class shm_spts_output_zvkStatus : public shm_alarms, public shm_output_base {
public:
    explicit shm_spts_output_zvkStatus(unsigned index)
        : shm_alarms(2, "sptsout"), shm_output_base("spts", index, LINK_TIMEOUT_NONE) {}
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
};

class shm_cam_zvkStatus : public shm_alarms, public shm_cam_base {
public:
    explicit shm_cam_zvkStatus(unsigned index) : shm_alarms(2, "cam"), shm_cam_base(index, LINK_TIMEOUT_NONE) {}
    void set_alarm_storage(uint32_t* active, uint32_t* mask) override { set_bitmaps(active, mask); }
};

namespace vornalAlarm {

// Tags of the alarm groups asked for by getHWAlarm() and getFanAlarm().
extern const std::string VORNAL_JSON_ALARM_HW_TAG;   // "hw"
extern const std::string VORNAL_JSON_ALARM_FAN_TAG;  // "fan"

// Alarm identifiers; a bit beyond a block kind's definitions is 0xFFFFFFFF.
typedef std::set<unsigned long> alarmSet;
constexpr unsigned long UNDEFINED_ALARM_ID = 0xFFFFFFFFul;

struct InRFStatusAlarm {
    uint16_t index = 0;            // RF input index
    uint16_t id = 0;               // logical input id
    bool locked = false;           // front end and transport stream locked
    bool timeOk = false;           // transport stream time available
    uint8_t nimMode = 0;           // 0 to 3
    uint8_t signalStrength = 0;    // 0 to 100
    uint8_t signalQuality = 0;     // 0 to 100
    uint8_t qualityBar = 0;        // quality class
    int32_t cn = 0;                // 1/100 dB
    int32_t power = 0;             // dBuV
    uint32_t cber = 0;             // 1e-7
    int32_t afcOffset = 0;         // kHz
    uint32_t inactiveSeconds = 0;
    uint32_t nominalSeconds = 0;
    uint32_t impairedSeconds = 0;
    uint32_t noLinkSeconds = 0;
    alarmSet alarms;
};

struct InIPStatusAlarm {
    uint16_t index = 0;
    uint16_t id = 0;               // 256 + index
    bool locked = false;
    bool timeOk = false;
    uint8_t nimMode = 0;
    uint32_t inactiveSeconds = 0;
    uint32_t nominalSeconds = 0;
    uint32_t impairedSeconds = 0;
    uint32_t noLinkSeconds = 0;
    alarmSet alarms;
};

struct CamStatusAlarm {
    uint16_t index = 0;            // CAM chain index
    uint16_t id = 0;               // 1023 + index
    uint8_t hwType = 0;
    bool sync = false;             // chain transport stream locked
    uint8_t status = 99;           // CAM status; 99 until the CAM information was read
    std::string manufacturer;
    std::string model;
    std::string shortModel;
    uint8_t maxPrograms = 0;
    uint8_t maxStreams = 0;
    uint32_t bitrate = 0;          // whole Mbit/s
    uint8_t services = 0;
    uint8_t streams = 0;
    uint8_t maxStreamsDescifrables = 0;
    uint8_t currentFree = 0;       // half percent
    uint8_t avgFree = 0;
    uint8_t minFree = 0;
    uint8_t maxFree = 0;
    uint32_t inactiveSeconds = 0;
    uint32_t nominalSeconds = 0;
    uint32_t noCamSeconds = 0;
    uint32_t noLinkSeconds = 0;
    alarmSet alarms;
};

struct OutServiceStatus {
    int32_t globalServiceId = 0;
    bool descramblingError = false;
    bool selectionError = false;
};

struct OutRFStatusAlarm {
    uint16_t index = 0;
    uint16_t id = 0;               // index (remultiplexer output number)
    uint16_t slotInForce = 0;      // 0 none, 1 slot 1, 2 slot 2
    uint32_t bitrate = 0;          // bit/s
    uint8_t currentFree = 0;
    uint8_t avgFree = 0;
    uint8_t minFree = 0;
    uint8_t maxFree = 0;
    alarmSet alarms;
    std::map<int32_t, OutServiceStatus> services;   // under statusMutex
    uint32_t inactiveSeconds = 0;
    uint32_t nominalSeconds = 0;
    uint32_t impairedSeconds = 0;
    uint32_t noLinkSeconds = 0;
};

struct OutMPTSStatusAlarm {
    uint16_t index = 0;
    uint16_t id = 0;               // 256 + index
    bool running = false;
    uint8_t currentFree = 0;
    uint8_t avgFree = 0;
    uint8_t minFree = 0;
    uint8_t maxFree = 0;
    uint32_t bitrate = 0;
    alarmSet alarms;
    std::map<int32_t, OutServiceStatus> services;   // under statusMutex
    uint32_t inactiveSeconds = 0;
    uint32_t nominalSeconds = 0;
    uint32_t impairedSeconds = 0;
    uint32_t noLinkSeconds = 0;
};

struct OutSPTSStatusAlarm {
    uint16_t index = 0;
    uint16_t id = 0;               // 512 + index
    uint16_t serviceId = 0;        // under statusMutex
    int32_t globalServiceId = 0;   // under statusMutex; -1 when the status has no service
    bool running = false;
    uint32_t bitrate = 0;
    alarmSet alarms;
    bool descramblingError = false;  // under statusMutex
    bool selectionError = false;     // under statusMutex
    uint32_t inactiveSeconds = 0;
    uint32_t nominalSeconds = 0;
    uint32_t impairedSeconds = 0;
    uint32_t noLinkSeconds = 0;
};

// One elementary stream of an input service.
struct inputStreamStatus {
    int32_t inputLogicalID = 0;
    uint16_t serviceID = 0;
    uint16_t streamPID = 0;
    uint8_t streamType = 0;
    bool subjectToCA = false;
    int16_t streamIdentifier = 0;
    std::set<std::string> languages;
};

// One output stream fed by an input stream.
struct outputStreamStatus {
    int32_t outputLogicalID = 0;
    int32_t outputServiceDBID = 0;
    int32_t outputServiceGlobalDBID = 0;
    uint16_t outputServiceID = 0;
    uint16_t streamOutputPID = 0;  // 0xFFFF when the output service does not list the stream
    int8_t blockStatus = 0;        // 1 when not listed
    int8_t decryptStatus = 0;      // 0 when not listed
    // The input stream carried, in inStreams of the same update; valid while
    // statusMutex is held.
    const inputStreamStatus* inputStream = nullptr;
};

class zvkStatusAlarm : public shm_module_zvkStatus, public boost::enable_shared_from_this<zvkStatusAlarm> {
public:
    // Keeps the reference (not owned); prepares the module block view
    // (link time-out 10 s), not yet linked.
    explicit zvkStatusAlarm(zvkAlarm& definitions);
    ~zvkStatusAlarm() override;

    zvkStatusAlarm(const zvkStatusAlarm&) = delete;
    zvkStatusAlarm& operator=(const zvkStatusAlarm&) = delete;

    // Set-up.  True when every configured block was attached and the
    // notification service listens.  The object must be owned by a
    // boost::shared_ptr (else boost::bad_weak_ptr once the blocks are
    // attached).  Throws almsize_exception when a block kind has more alarm
    // definitions than its bitmaps hold.  A second call returns false.
    bool initStatusAlarm();

    // dbmanagerEsclavoNotifyIf (run on the notification thread).
    void notifyDbmanagerStarted() override;
    void newRemuxerStatusForController(const vornal::thrift::remuxer::remuxerStatus& status) override;
    void newBitratesForController(const vornal::thrift::remuxer::remuxerBitrates& bitrates) override;

    // Collection pass: refreshes every record's block fields and alarms,
    // the module alarms and the platform figures.  1; 0 only when set-up
    // never attached the module block.
    int fillslotStatusAlarmStruct();
    // Uptime figures and the module block's platform values.  0.
    int fillPlatformData();

    // True when id is an active module-level alarm (last pass).
    bool getAlarmValue(unsigned long id);
    // True when an active alarm of the module, an input or an output (not a
    // CAM chain) carries tag (last pass).
    bool getAlarmResumeValue(const std::string& tag);
    bool getHWAlarm();
    bool getFanAlarm();
    // Thousandths of a degree as text with two decimals: 45250 -> "45.25".
    std::string getTemperatureString(long temperature);

    uint32_t fpgaIpAddress;
    uint32_t fpgaNetmask;
    uint32_t fpgaGateway;
    int32_t pcbTemperature;
    int32_t cpuTemperature;
    int32_t fpgaTemperature;
    int32_t uptimeSeconds;
    int32_t operatingHours;
    uint8_t cpuUsage;
    uint8_t ramUsage;
    uint8_t systemUsage;
    uint8_t storageUsage;
    alarmSet moduleAlarms;
    std::map<uint16_t, InRFStatusAlarm> inRFStatus;
    std::map<uint16_t, InIPStatusAlarm> inIPStatus;
    std::map<uint16_t, CamStatusAlarm> camStatus;
    std::map<uint16_t, OutRFStatusAlarm> outRFStatus;
    std::map<uint16_t, OutMPTSStatusAlarm> outMPTSStatus;
    std::map<uint16_t, OutSPTSStatusAlarm> outSPTSStatus;
    std::list<inputStreamStatus> inStreams;     // under statusMutex
    std::list<outputStreamStatus> outStreams;   // under statusMutex
    uint32_t statusVersion;                      // under statusMutex
    zvkAlarm& alarmDefinitions;
    std::mutex statusMutex;
    std::shared_ptr<vornal::thrift::utils::SimpleServer> notifyServer;
    std::map<uint16_t, shm_rfin_zvkStatus> rfInputs;
    std::map<uint16_t, shm_ipin_zvkStatus> ipInputs;
    std::map<uint16_t, shm_rfemit_zvkStatus> modulatorOutputs;
    std::map<uint16_t, shm_mpts_output_zvkStatus> mptsOutputs;
    std::map<uint16_t, shm_spts_output_zvkStatus> sptsOutputs;
    std::map<uint16_t, shm_cam_zvkStatus> cams;

    // How long set-up waits for the notification service to listen.
    static constexpr int kNotifyStartTimeoutMs = 3000;
};

}  // namespace vornalAlarm
