// The status and alarm collector: the collection pass and the queries.
#include <iomanip>
#include <sstream>

#include "moduleipc/zvkStatusAlarm.h"

#include <platform/uptime.h>

namespace vornalAlarm {

// Tag that getHWAlarm passes to getAlarmResumeValue. It is matched against each active alarm's
// definition tags, not against alarm identifiers.
const std::string VORNAL_JSON_ALARM_HW_TAG = "hw";
const std::string VORNAL_JSON_ALARM_FAN_TAG = "fan";

namespace L = vornal::shm;

namespace {

// Active bits (set in the active bitmap, clear in the mask) as the
// identifiers of the view's definitions; a bit beyond them is
// UNDEFINED_ALARM_ID.
void decodeAlarms(const shm_alarms& view, alarmSet& into) {
    // With either bitmap absent, nothing is added. The set is left as the caller passed it, and
    // every caller clears it first.
    if (view.activeAlarms == nullptr || view.maskAlarms == nullptr) return;
    for (uint32_t w = 0; w < view.alarmWords; ++w) {
        // Each word is loaded atomically, but the two words are read separately, so they may come
        // from different moments of the writer.
        const uint32_t active = __atomic_load_n(&view.activeAlarms[w], __ATOMIC_SEQ_CST);
        const uint32_t mask = __atomic_load_n(&view.maskAlarms[w], __ATOMIC_SEQ_CST);
        // A masked bit never reports, even while active. For example, active 0b100001 with mask
        // 0b000001 leaves only bit 5.
        uint32_t bits = active & ~mask;
        // Bits are shifted out from the low end, and the loop stops as soon as none remain set, so
        // a word with only low bits costs only a few steps.
        for (unsigned b = 0; bits != 0; ++b, bits >>= 1) {
            if ((bits & 1u) == 0) continue;
            // For example, word 2 bit 6 is position 70. With three definitions in the view's list,
            // 70 is past the end and becomes UNDEFINED_ALARM_ID. Several undefined bits therefore
            // collapse into that single set entry.
            const std::size_t position = 32u * w + b;
            into.insert(position < view.alarmList.size() ? view.alarmList[position].id : UNDEFINED_ALARM_ID);
        }
    }
}

// Returns null both for an identifier that has no view and for a view that is not mapped. Callers
// then skip the record, which keeps every value from its last successful pass, its alarms
// included.
template <class View>
View* findLinked(std::map<uint16_t, View>& views, uint16_t id) {
    auto it = views.find(id);
    if (it == views.end() || !it->second.is_mapped()) return nullptr;
    return &it->second;
}

// The fields common to both input kinds.
template <class Record>
void fillInput(Record& r, shm_nim_base& v) {
    // Both bits of 0x18 are tested. A status with only 0x08 set, as in the collection test, reads
    // as not locked.
    r.locked = v.test_bits(0x18, 0x18);
    r.timeOk = v.test_bits(0x1000, 0x1000);
    r.nimMode = static_cast<uint8_t>(v.Get_mode());
    // Four consecutive 32-bit counters follow SECONDS, in the order inactive, nominal, impaired
    // and no-link.
    r.inactiveSeconds = v.load_field<uint32_t>(L::Nim::SECONDS);
    r.nominalSeconds = v.load_field<uint32_t>(L::Nim::SECONDS + 4);
    r.impairedSeconds = v.load_field<uint32_t>(L::Nim::SECONDS + 8);
    r.noLinkSeconds = v.load_field<uint32_t>(L::Nim::SECONDS + 12);
}

// The fields common to the three output kinds.
template <class Record>
void fillOutputCounters(Record& r, shm_output_base& v) {
    // Outputs lay out their four seconds counters in the same order as inputs, after the bitrate.
    r.bitrate = v.load_field<uint32_t>(L::Output::BITRATE);
    r.inactiveSeconds = v.load_field<uint32_t>(L::Output::SECONDS);
    r.nominalSeconds = v.load_field<uint32_t>(L::Output::SECONDS + 4);
    r.impairedSeconds = v.load_field<uint32_t>(L::Output::SECONDS + 8);
    r.noLinkSeconds = v.load_field<uint32_t>(L::Output::SECONDS + 12);
}

template <class Record>
void fillOutputFree(Record& r, shm_output_base& v) {
    // Four consecutive bytes in the order current, average, minimum and maximum.
    r.currentFree = v.load_field<uint8_t>(L::Output::FREE);
    r.avgFree = v.load_field<uint8_t>(L::Output::FREE + 1);
    r.minFree = v.load_field<uint8_t>(L::Output::FREE + 2);
    r.maxFree = v.load_field<uint8_t>(L::Output::FREE + 3);
}

// A text field of the CAM information, up to its terminating zero.
std::string camText(const char* text, std::size_t size) {
    // The scan stops at size, so a field filled to its end without a zero yields exactly size
    // characters instead of reading past the buffer.
    std::size_t n = 0;
    while (n < size && text[n] != '\0') ++n;
    return std::string(text, n);
}

}  // namespace

int zvkStatusAlarm::fillslotStatusAlarmStruct() {
    // Without a mapping nothing is read and 0 is returned, as for a collector whose set-up never
    // ran.
    if (!is_mapped()) return 0;

    for (auto& entry : inRFStatus) {
        InRFStatusAlarm& r = entry.second;
        shm_rfin_zvkStatus* v = findLinked(rfInputs, r.id);
        if (v == nullptr) continue;
        // Cleared only once the view is known to be linked, so alarms that ended since the last
        // pass disappear while an unlinked record keeps its old set.
        r.alarms.clear();
        fillInput(r, *v);
        r.signalStrength = v->load_field<uint8_t>(L::Nim::SIGNAL_STRENGTH);
        r.signalQuality = v->load_field<uint8_t>(L::Nim::SIGNAL_QUALITY);
        r.qualityBar = v->load_field<uint8_t>(L::Nim::QUALITY_CLASS);
        r.cn = v->load_field<int32_t>(L::Nim::CN);
        // dBm to dBuV.
        r.power = static_cast<int32_t>(static_cast<uint32_t>(v->load_field<int32_t>(L::Nim::POWER_DBM)) + 108u);
        r.cber = v->load_field<uint32_t>(L::Nim::CBER);
        r.afcOffset = v->load_field<int32_t>(L::Nim::FREQ_OFFSET);
        decodeAlarms(*v, r.alarms);
    }

    for (auto& entry : inIPStatus) {
        InIPStatusAlarm& r = entry.second;
        shm_ipin_zvkStatus* v = findLinked(ipInputs, r.id);
        if (v == nullptr) continue;
        r.alarms.clear();
        fillInput(r, *v);
        decodeAlarms(*v, r.alarms);
    }

    for (auto& entry : camStatus) {
        CamStatusAlarm& r = entry.second;
        shm_cam_zvkStatus* v = findLinked(cams, r.id);
        if (v == nullptr) continue;
        r.alarms.clear();
        r.hwType = v->load_field<uint8_t>(L::Cam::HW_TYPE);
        r.sync = v->load_field<uint8_t>(L::Cam::TS_LOCKED) != 0;
        // Integer division truncates; 2999999 gives 2.
        r.bitrate = v->load_field<uint32_t>(L::Cam::TS_BITRATE) / 1000000u;
        r.currentFree = v->load_field<uint8_t>(L::Cam::FREE);
        r.avgFree = v->load_field<uint8_t>(L::Cam::FREE + 1);
        r.minFree = v->load_field<uint8_t>(L::Cam::FREE + 2);
        r.maxFree = v->load_field<uint8_t>(L::Cam::FREE + 3);
        // Only the low 8 bits survive the cast; 0x104 gives 4.
        r.services = static_cast<uint8_t>(v->load_field<uint32_t>(L::Cam::SERVICES));
        r.streams = static_cast<uint8_t>(v->load_field<uint32_t>(L::Cam::STREAMS));
        r.maxStreamsDescifrables = static_cast<uint8_t>(v->load_field<uint32_t>(L::Cam::MAX_DESCRAMBLED));
        r.inactiveSeconds = v->load_field<uint32_t>(L::Cam::SECONDS);
        r.nominalSeconds = v->load_field<uint32_t>(L::Cam::SECONDS + 4);
        r.noCamSeconds = v->load_field<uint32_t>(L::Cam::SECONDS + 8);
        r.noLinkSeconds = v->load_field<uint32_t>(L::Cam::SECONDS + 12);
        CamInfo info{};
        // The information fields change only when the read returns nonzero. Otherwise status,
        // texts and maxima keep their earlier values, which on the first pass are the
        // constructor's (status 99 in the tests).
        if (v->Get_cam_info(&info) != 0) {
            r.status = static_cast<uint8_t>(info.status);
            r.manufacturer = camText(info.manufacturer, sizeof info.manufacturer);
            r.model = camText(info.model, sizeof info.model);
            r.shortModel = camText(info.shortModel, sizeof info.shortModel);
            // The cast keeps only the low 8 bits; 0x108 gives 8.
            r.maxPrograms = static_cast<uint8_t>(info.maxServices);
            r.maxStreams = static_cast<uint8_t>(info.maxStreams);
        }
        decodeAlarms(*v, r.alarms);
    }

    for (auto& entry : outRFStatus) {
        OutRFStatusAlarm& r = entry.second;
        shm_rfemit_zvkStatus* v = findLinked(modulatorOutputs, r.id);
        if (v == nullptr) continue;
        r.alarms.clear();
        r.slotInForce = v->load_field<uint8_t>(L::Output::SLOT_IN_FORCE);
        fillOutputFree(r, *v);
        fillOutputCounters(r, *v);
        decodeAlarms(*v, r.alarms);
    }

    for (auto& entry : outMPTSStatus) {
        OutMPTSStatusAlarm& r = entry.second;
        shm_mpts_output_zvkStatus* v = findLinked(mptsOutputs, r.id);
        if (v == nullptr) continue;
        r.alarms.clear();
        // Any other state, such as 2 in the collection test, reads as not running.
        r.running = v->load_field<uint32_t>(L::Output::TS_STATE) == OUTPUT_TS_RUNNING;
        fillOutputFree(r, *v);
        fillOutputCounters(r, *v);
        decodeAlarms(*v, r.alarms);
    }

    for (auto& entry : outSPTSStatus) {
        OutSPTSStatusAlarm& r = entry.second;
        shm_spts_output_zvkStatus* v = findLinked(sptsOutputs, r.id);
        if (v == nullptr) continue;
        r.alarms.clear();
        r.running = v->load_field<uint32_t>(L::Output::TS_STATE) == OUTPUT_TS_RUNNING;
        // SPTS outputs have no free-byte figures, so only the counters are read.
        fillOutputCounters(r, *v);
        decodeAlarms(*v, r.alarms);
    }

    moduleAlarms.clear();
    // The module's own alarms come from the collector's own view, using the module definitions
    // list.
    decodeAlarms(*this, moduleAlarms);

    // Its return value is ignored, so a pass that got this far reports 1.
    fillPlatformData();
    return 1;
}

int zvkStatusAlarm::fillPlatformData() {
    using namespace vornal;
    // Uptime is taken from the running boot's record before the loop below deletes every record,
    // that one included.
    urec* running = add_urec(read_uptime(), readbootid(), read_sysinfo());
    uptimeSeconds = static_cast<int32_t>(running->utime);
    // Stored boot records join the list. The tests show that a stored record with the running
    // boot's time is not counted twice.
    read_records(running->btime);
    long long total = 0;
    // Draining the list both sums it and frees it, leaving urec_list null for the next call. For
    // example, 1000 s running plus stored 3000 and 3199 gives 7199 s, which is 1 hour.
    while (urec_list != nullptr) {
        total += static_cast<long long>(urec_list->utime);
        del_urec(urec_list);
    }
    operatingHours = static_cast<int32_t>(total / 3600);

    // Uptime and hours are refreshed even without a mapping, and 0 is returned on both paths.
    if (!is_mapped()) return 0;
    cpuUsage = load_field<uint8_t>(L::Module::CPU_USAGE);
    ramUsage = load_field<uint8_t>(L::Module::RAM_USAGE);
    systemUsage = load_field<uint8_t>(L::Module::SYSTEM_USAGE);
    storageUsage = load_field<uint8_t>(L::Module::STORAGE_USAGE);
    fpgaIpAddress = load_field<uint32_t>(L::Module::FPGA_IP);
    // With no FPGA address, mask and gateway are forced to 0 whatever the block holds.
    if (fpgaIpAddress != 0) {
        fpgaNetmask = load_field<uint32_t>(L::Module::FPGA_NETMASK);
        fpgaGateway = load_field<uint32_t>(L::Module::FPGA_GATEWAY);
    } else {
        fpgaNetmask = 0;
        fpgaGateway = 0;
    }
    // Raw integers; getTemperatureString divides them by 1000 for display.
    pcbTemperature = load_field<int32_t>(L::Module::PCB_TEMPERATURE);
    cpuTemperature = load_field<int32_t>(L::Module::CPU_TEMPERATURE);
    fpgaTemperature = load_field<int32_t>(L::Module::FPGA_TEMPERATURE);
    return 0;
}

// Looks only at module alarms, so an active input alarm such as 100 is not found here.
bool zvkStatusAlarm::getAlarmValue(unsigned long id) { return moduleAlarms.count(id) != 0; }

// Returns at the first active alarm whose definition carries the tag. Sets are searched in this
// order: module, RF inputs, IP inputs, RF outputs, MPTS outputs, SPTS outputs. CAM records are
// never examined. An identifier the definitions lack is looked up as a default-constructed alarm;
// the tests show it matches neither tag.
bool zvkStatusAlarm::getAlarmResumeValue(const std::string& tag) {
    const vectorAlarm& all = alarmDefinitions.alarms;
    auto carries = [&](const alarmSet& ids) {
        for (unsigned long id : ids) {
            const auto it = all.findAlarmItFromID(id);
            const alarm definition = it != all.end() ? *it : alarm();
            if (definition.tags.existTag(tag)) return true;
        }
        return false;
    };
    if (carries(moduleAlarms)) return true;
    for (const auto& r : inRFStatus)
        if (carries(r.second.alarms)) return true;
    for (const auto& r : inIPStatus)
        if (carries(r.second.alarms)) return true;
    for (const auto& r : outRFStatus)
        if (carries(r.second.alarms)) return true;
    for (const auto& r : outMPTSStatus)
        if (carries(r.second.alarms)) return true;
    for (const auto& r : outSPTSStatus)
        if (carries(r.second.alarms)) return true;
    return false;
}

bool zvkStatusAlarm::getHWAlarm() { return getAlarmResumeValue(VORNAL_JSON_ALARM_HW_TAG); }

bool zvkStatusAlarm::getFanAlarm() { return getAlarmResumeValue(VORNAL_JSON_ALARM_FAN_TAG); }

std::string zvkStatusAlarm::getTemperatureString(long temperature) {
    std::ostringstream out;
    // Fixed notation with two decimals rounds the quotient. For example, 45255 gives "45.26" and
    // -5 gives "-0.01".
    out << std::fixed << std::setprecision(2) << static_cast<double>(temperature) / 1000.0;
    return out.str();
}

}  // namespace vornalAlarm
