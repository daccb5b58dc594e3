/*
 * Simulates the shared-memory side of a headend module. Description::parse reads a JSON
 * description of how many inputs, CAM and free-to-air chains and outputs there are.
 * Simulator::start creates, links and first configures one block per part, then unlinks the names
 * of blocks listed as absent. Each tick lets the RF tuners take new configurations, resets and
 * scan requests, moves the live figures unless frozen, and then rewrites the values pinned by the
 * set command. command splits each text line and hands it to a handler; the handlers share the
 * fixed_ pins and the lookup in block. start must run before tick or command, because both use the
 * blocks it links.
 */
#include "simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <platform/files.h>
#include <platform/paths.h>

namespace L = vornal::shm;

namespace modulesim {

namespace {

// Where a named field sits in its block: its byte offset from the block's base, and how many bytes
// storeWidth and getCommand move for it.
struct FieldInfo {
    std::size_t offset;
    unsigned width;  // 1, 2 or 4 bytes
};

using FieldTable = std::map<std::string, FieldInfo>;

// Names that set and get accept for an RF or IP input block. The four time counters lie 4 bytes
// apart from SECONDS. "alarms" points at the first word of the active alarm bitmap, so setting it
// pins that whole word until release.
const FieldTable& inputFields() {
    // Built on the first call and shared by every later lookup. A function-local static is
    // initialised once, even with concurrent callers.
    static const FieldTable t = {
        {"quality_class", {L::Nim::QUALITY_CLASS, 1}}, {"strength", {L::Nim::SIGNAL_STRENGTH, 1}},
        {"quality", {L::Nim::SIGNAL_QUALITY, 1}},      {"power", {L::Nim::POWER_DBM, 4}},
        {"cn", {L::Nim::CN, 4}},                       {"freq_offset", {L::Nim::FREQ_OFFSET, 4}},
        {"cber", {L::Nim::CBER, 4}},                   {"ber", {L::Nim::BER, 4}},
        {"per", {L::Nim::PER, 4}},                     {"bitrate", {L::Nim::TS_BITRATE, 4}},
        {"clock", {L::Nim::TS_CLOCK, 4}},              {"inactive_s", {L::Nim::SECONDS, 4}},
        {"nominal_s", {L::Nim::SECONDS + 4, 4}},       {"impaired_s", {L::Nim::SECONDS + 8, 4}},
        {"noservice_s", {L::Nim::SECONDS + 12, 4}},    {"si_bitrate", {L::Nim::SI_BITRATE, 4}},
        {"packets", {L::Nim::PACKETS, 4}},             {"cc_errors", {L::Nim::CC_ERRORS, 4}},
        {"sections", {L::Nim::SECTIONS, 4}},           {"crc_errors", {L::Nim::SECTIONS_CRC, 4}},
        {"status", {L::Nim::STATUS, 4}},               {"tsid_onid", {L::Nim::TSID_ONID, 4}},
        {"alarms", {L::Nim::ALARM_ACTIVE, 4}},
        // The PSI/SI input task's statistics (written by the task, not by the simulator).
        {"sync_errors", {L::Nim::SYNC_ERRORS, 4}},     {"tei_errors", {L::Nim::TEI_ERRORS, 4}},
        {"scrambled_no_key", {L::Nim::OTHER_ERRORS, 4}}, {"no_payload", {L::Nim::OTHER_ERRORS + 4, 4}},
        {"sections_malformed", {L::Nim::SECTIONS_MALFORMED, 4}},
        {"sections_dropped", {L::Nim::SECTIONS_DROPPED, 4}},
        {"udp_tag_errors", {L::Nim::UDP_TAGGED, 4}},   {"udp_sync_errors", {L::Nim::UDP_SYNC_ERRORS, 4}},
        {"udp_dropped", {L::Nim::UDP_DROPPED, 4}},
    };
    return t;
}

// Names for a CAM chain block. The four one-byte free figures sit side by side from FREE, starting
// with the current one.
const FieldTable& camFields() {
    static const FieldTable t = {
        {"ts_locked", {L::Cam::TS_LOCKED, 1}},     {"hw_type", {L::Cam::HW_TYPE, 1}},
        {"services", {L::Cam::SERVICES, 4}},       {"streams", {L::Cam::STREAMS, 4}},
        {"max_descrambled", {L::Cam::MAX_DESCRAMBLED, 4}}, {"streams3", {L::Cam::STREAMS3, 4}},
        {"free_current", {L::Cam::FREE, 1}},       {"free_average", {L::Cam::FREE + 1, 1}},
        {"free_minimum", {L::Cam::FREE + 2, 1}},   {"free_maximum", {L::Cam::FREE + 3, 1}},
        {"bitrate", {L::Cam::TS_BITRATE, 4}},      {"cam_bitrate", {L::Cam::CAM_BITRATE, 4}},
        {"inactive_s", {L::Cam::SECONDS, 4}},      {"nominal_s", {L::Cam::SECONDS + 4, 4}},
        {"nocam_s", {L::Cam::SECONDS + 8, 4}},     {"nolink_s", {L::Cam::SECONDS + 12, 4}},
    };
    return t;
}

// The few free-to-air chain fields that a command may name.
const FieldTable& ftaFields() {
    static const FieldTable t = {
        {"services", {L::Fta::SERVICES, 4}},     {"free_current", {L::Fta::FREE, 1}},
        {"bitrate", {L::Fta::TS_BITRATE, 4}},    {"demux_overflows", {L::Fta::DEMUX_OVERFLOWS, 4}},
    };
    return t;
}

// Module block fields: temperatures and network words take 4 bytes, while the usage figures and
// the RF and network state fields take 1 byte.
const FieldTable& moduleFields() {
    static const FieldTable t = {
        {"cpu_temp", {L::Module::CPU_TEMPERATURE, 4}}, {"pcb_temp", {L::Module::PCB_TEMPERATURE, 4}},
        {"fpga_temp", {L::Module::FPGA_TEMPERATURE, 4}}, {"attenuation", {L::Module::RF_ATTENUATION, 4}},
        {"remuxer_state", {L::Module::REMUXER_STATE, 4}}, {"cpu", {L::Module::CPU_USAGE, 1}},
        {"ram", {L::Module::RAM_USAGE, 1}},            {"system", {L::Module::SYSTEM_USAGE, 1}},
        {"storage", {L::Module::STORAGE_USAGE, 1}},    {"pll", {L::Module::RF_PLL_STATE, 1}},
        {"dac", {L::Module::RF_DAC_STATE, 1}},         {"rf_input_mode", {L::Module::RF_INPUT_MODE, 1}},
        {"net_mode", {L::Module::FPGA_NET_MODE, 1}},   {"fpga_ip", {L::Module::FPGA_IP, 4}},
        {"fpga_netmask", {L::Module::FPGA_NETMASK, 4}}, {"fpga_gateway", {L::Module::FPGA_GATEWAY, 4}},
    };
    return t;
}

// One table serves all three output kinds, since fieldsOf maps rfmod, mptsout and sptsout here.
// cell_id is the only 2-byte field in any table.
const FieldTable& outputFields() {
    static const FieldTable t = {
        {"free_current", {L::Output::FREE, 1}},     {"free_average", {L::Output::FREE + 1, 1}},
        {"free_minimum", {L::Output::FREE + 2, 1}}, {"free_maximum", {L::Output::FREE + 3, 1}},
        {"ts_state", {L::Output::TS_STATE, 4}},     {"modulator_state", {L::Output::MODULATOR_STATE, 4}},
        {"bitrate", {L::Output::BITRATE, 4}},       {"cell_id", {L::Output::CELL_ID, 2}},
        {"inactive_s", {L::Output::SECONDS, 4}},    {"nominal_s", {L::Output::SECONDS + 4, 4}},
        {"impaired_s", {L::Output::SECONDS + 8, 4}}, {"noservice_s", {L::Output::SECONDS + 12, 4}},
        {"reset", {L::Output::MODULATOR_RESET, 1}},
    };
    return t;
}

// A raw payload field "u8@OFFSET", "u16@OFFSET" or "u32@OFFSET", for the
// fields without a name (statistics, the tuning status record, CAM
// information, PID rates).
bool rawField(const std::string& name, FieldInfo& f) {
    // Splits at the first '@'. For example, "u16@0x20" gives width 2 and offset 32, because
    // strtoul with base 0 reads hex, octal and decimal.
    const std::size_t at = name.find('@');
    if (at == std::string::npos) return false;
    const std::string width = name.substr(0, at);
    f.width = width == "u8" ? 1 : width == "u16" ? 2 : width == "u32" ? 4 : 0;
    char* end = nullptr;
    const unsigned long offset = std::strtoul(name.c_str() + at + 1, &end, 0);
    // Rejects an unknown width such as "u64@4", an empty offset such as "u8@" (end stays at the
    // start), and trailing text such as "u32@8x".
    if (f.width == 0 || end == name.c_str() + at + 1 || *end != '\0') return false;
    f.offset = offset;
    return true;
}

// Kinds that share a layout share a table. Any other kind, including a misspelt one, gives null,
// and the caller then answers "unknown kind".
const FieldTable* fieldsOf(const std::string& kind) {
    if (kind == "rfin" || kind == "ipin") return &inputFields();
    if (kind == "cam") return &camFields();
    if (kind == "fta") return &ftaFields();
    if (kind == "module") return &moduleFields();
    if (kind == "rfmod" || kind == "mptsout" || kind == "sptsout") return &outputFields();
    return nullptr;
}

// Where a kind keeps its alarm bitmaps: the byte offsets of the active and mask words, and how
// many 32-bit words each bitmap holds.
struct AlarmPlace {
    std::size_t active;
    std::size_t mask;
    unsigned words;
};

// Inputs get 3 words (bits 0 to 95) and every other kind gets 2 (bits 0 to 63). alarmCommand
// rejects any bit at or beyond 32 times words.
bool alarmPlaceOf(const std::string& kind, AlarmPlace& p) {
    if (kind == "rfin" || kind == "ipin") p = {L::Nim::ALARM_ACTIVE, L::Nim::ALARM_MASK, 3};
    else if (kind == "cam") p = {L::Cam::ALARM_ACTIVE, L::Cam::ALARM_MASK, 2};
    else if (kind == "fta") p = {L::Fta::ALARM_ACTIVE, L::Fta::ALARM_MASK, 2};
    else if (kind == "module") p = {L::Module::ALARM_ACTIVE, L::Module::ALARM_MASK, 2};
    else if (kind == "rfmod" || kind == "mptsout" || kind == "sptsout")
        p = {L::Output::ALARM_ACTIVE, L::Output::ALARM_MASK, 2};
    else
        return false;
    return true;
}

// Any width other than 1 or 2 writes 4 bytes. The value is cut to its low byte or bytes, so 300
// stored at width 1 becomes 44.
void storeWidth(shared_memory_block& b, std::size_t offset, unsigned width, uint32_t value) {
    if (width == 1) b.store_field<uint8_t>(offset, static_cast<uint8_t>(value));
    else if (width == 2) b.store_field<uint16_t>(offset, static_cast<uint16_t>(value));
    else b.store_field<uint32_t>(offset, value);
}

// Base 0 accepts decimal, 0x hex and leading-0 octal, so "010" is 8. Empty text, trailing
// characters and out-of-range values (where errno is set to ERANGE) all fail.
bool parseNumber(const std::string& text, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno only on failure, so it is cleared first; otherwise a stale value would
    // reject a good number.
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
}

// A text as a writer puts it in a fixed field: one that fills the field
// has no NUL.
void copyText(char* to, std::size_t size, const std::string& text) {
    // Zeroing first pads a short text with NULs; a longer text is cut to size bytes.
    std::memset(to, 0, size);
    std::memcpy(to, text.data(), std::min(size, text.size()));
}

// Definitions written when the platform root has none, so a simulated module
// has alarms to raise out of the box.
const char* kSampleAlarms = R"({"alarms": [
  {"id": 1, "name": "CPU_TEMPERATURE", "description": "CPU temperature too high", "tags": ["module", "hw"]},
  {"id": 2, "name": "FPGA_TEMPERATURE", "description": "FPGA temperature too high", "tags": ["module", "hw"]},
  {"id": 3, "name": "FAN", "description": "Fan failure", "tags": ["module", "fan"]},
  {"id": 4, "name": "RF_PLL", "description": "RF PLL unlocked", "tags": ["module", "hw"]},
  {"id": 14, "name": "OUTPUT_NIT", "description": "Output NIT missing", "tags": ["module"]},
  {"id": 100, "name": "RFIN_NO_LOCK", "description": "RF input not locked", "tags": ["rfin"]},
  {"id": 101, "name": "RFIN_LOW_SIGNAL", "description": "RF input signal too low", "tags": ["rfin"]},
  {"id": 102, "name": "RFIN_NO_PAT", "description": "No PAT on the input", "tags": ["rfin", "ipin"]},
  {"id": 200, "name": "IPIN_NO_DATA", "description": "No data on the IP input", "tags": ["ipin"]},
  {"id": 300, "name": "CAM_NOT_READY", "description": "CAM not ready", "tags": ["cam"]},
  {"id": 301, "name": "CAM_DESCRAMBLING", "description": "Descrambling failure", "tags": ["cam"]},
  {"id": 350, "name": "FTA_OVERFLOW", "description": "Free-to-air chain overflow", "tags": ["fta"]},
  {"id": 400, "name": "SITASK_NO_DATA", "description": "No PSI/SI data from the input", "tags": ["rfin", "ipin"]},
  {"id": 403, "name": "SITASK_BAD_DATA", "description": "Bad PSI/SI data from the input", "tags": ["rfin", "ipin"]},
  {"id": 404, "name": "SITASK_ENCRYPTED_DATA", "description": "Scrambled PSI/SI without a key", "tags": ["rfin", "ipin"]},
  {"id": 450, "name": "RFMOD_UNLOCKED", "description": "Modulator unlocked", "tags": ["rfmod", "hw"]},
  {"id": 451, "name": "RFMOD_OVERFLOW", "description": "Output bitrate overflow", "tags": ["rfmod"]},
  {"id": 500, "name": "MPTS_OVERFLOW", "description": "MPTS output overflow", "tags": ["mptsout"]},
  {"id": 600, "name": "SPTS_NO_SERVICE", "description": "SPTS output without service", "tags": ["sptsout"]}
]})";

}  // namespace

// Reads the JSON description into the members; a member whose key is absent keeps its default. On
// false, why says what is wrong, and members read before the failure keep their new values.
bool Description::parse(const std::string& text, std::string& why) {
    // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
    // Bad JSON and a non-object top level (an array, a number) therefore share one message.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        why = "the description is not a JSON object";
        return false;
    }
    try {
        // Accepts only non-negative integers up to limit. "cams": 40 fails the limit of 32, while
        // -1 and 2.5 fail is_number_unsigned.
        auto count = [&](const char* key, unsigned& into, unsigned limit) {
            if (!j.contains(key)) return true;
            if (!j[key].is_number_unsigned() || j[key].get<unsigned>() > limit) {
                why = std::string("\"") + key + "\" must be a number from 0 to " + std::to_string(limit);
                return false;
            }
            into = j[key].get<unsigned>();
            return true;
        };
        if (!count("rfInputs", rfInputs, 32) || !count("ipInputs", ipInputs, 128) || !count("cams", cams, 32) ||
            !count("ftaChains", ftaChains, 32) || !count("rfOutputs", rfOutputs, 32) ||
            !count("mptsOutputs", mptsOutputs, 32) || !count("sptsOutputs", sptsOutputs, 128) ||
            !count("rfOutputGroups", rfOutputGroups, 32) || !count("camStatus", camStatus, 255))
            return false;
        // A non-string value throws a type error here; the handler below catches it and reports a
        // bad description.
        if (j.contains("rfOutputType")) {
            const std::string t = j["rfOutputType"].get<std::string>();
            if (t == "cofdm") rfOutputType = RFEMIT_COFDM;
            else if (t == "qam") rfOutputType = RFEMIT_QAM;
            else if (t == "none") rfOutputType = RFEMIT_NONE;
            else {
                why = "\"rfOutputType\" must be cofdm, qam or none";
                return false;
            }
        }
        if (j.contains("rj45")) rj45 = j["rj45"].get<bool>();
        if (j.contains("rfemitBitrate")) rfemitBitrate = j["rfemitBitrate"].get<bool>();
        if (j.contains("rfInputMode")) rfInputMode = j["rfInputMode"].get<bool>();
        if (j.contains("rfInputTypeName")) rfInputTypeName = j["rfInputTypeName"].get<std::string>();
        if (j.contains("rfInputCapabilities")) rfInputCapabilities = j["rfInputCapabilities"].get<unsigned long>();
        if (j.contains("ipInputTypeName")) ipInputTypeName = j["ipInputTypeName"].get<std::string>();
        if (j.contains("camManufacturer")) camManufacturer = j["camManufacturer"].get<std::string>();
        if (j.contains("camModel")) camModel = j["camModel"].get<std::string>();
        if (j.contains("camShortModel")) camShortModel = j["camShortModel"].get<std::string>();
        if (j.contains("camInfo")) camInfo = j["camInfo"].get<bool>();
        if (j.contains("frozen")) frozen = j["frozen"].get<bool>();
        // Each entry is "KIND INDEX", such as "cam 2". start reads these entries after all blocks
        // exist.
        if (j.contains("absent")) absent = j["absent"].get<std::vector<std::string>>();
        if (j.contains("remuxerControl")) remuxerControl = j["remuxerControl"].get<bool>();
        // Kept as serialised JSON text and not parsed any further here.
        if (j.contains("remuxerStatus")) remuxerStatus = j["remuxerStatus"].dump();
    } catch (const nlohmann::json::exception& e) {
        // Covers type errors from every get above, for example "rj45": "yes".
        why = std::string("bad description: ") + e.what();
        return false;
    }
    return true;
}

// The freeze and thaw commands later change frozen_, while d_.frozen keeps the value from the
// description.
Simulator::Simulator(Description description) : d_(std::move(description)), frozen_(d_.frozen) {}

Simulator::~Simulator() = default;

bool Simulator::start(std::string& why) {
    // The sample definitions are written only when the file is missing, so an existing alarm file
    // is never overwritten.
    if (!vornal::FileExists(vornalAlarm::DEFAULT_ALARM_FILE)) {
        // The folder is the path up to the last '/'. It is created before the file is written into
        // it.
        std::string folder = vornalAlarm::DEFAULT_ALARM_FILE.substr(0, vornalAlarm::DEFAULT_ALARM_FILE.rfind('/'));
        vornal::createDirectory(folder, 0755);
        vornal::writeStringToFile(vornalAlarm::DEFAULT_ALARM_FILE, kSampleAlarms);
    }
    definitions_.loadAlarmsFromJSON("");  // only the alarmid command needs them
    // Each early return leaves the blocks linked so far in the member vectors.
    auto fail = [&why](const std::string& what, int rc) {
        why = "cannot create " + what + " (" + std::to_string(rc) + ")";
        return false;
    };
    // parse limited these counts to at most 128, so the narrowing casts to unsigned char keep
    // every value whole.
    allowed_config_t allowed = DatabaseManager::Set_module_config(
        static_cast<unsigned char>(d_.rfInputs), static_cast<unsigned char>(d_.ipInputs), 0, 0,
        static_cast<unsigned char>(d_.rfOutputs), static_cast<unsigned char>(d_.mptsOutputs),
        static_cast<unsigned char>(d_.sptsOutputs), static_cast<unsigned char>(d_.cams),
        static_cast<unsigned char>(d_.rfOutputGroups), d_.rfOutputType, d_.rj45, d_.rfInputMode, false);
    // The module block is linked first, and the setup of every other block follows it.
    module_ = std::make_shared<DatabaseManager>(allowed);
    if (int rc = module_->link_to_shared_memory()) return fail("the module block", rc);
    module_->store_field<uint8_t>(L::Module::FTA_CHAINS, static_cast<uint8_t>(d_.ftaChains));
    module_->store_field<uint8_t>(L::Module::RAM_USAGE, 35);
    module_->store_field<uint32_t>(L::Module::REMUXER_STATE, 1);
    module_->store_field<uint32_t>(L::Module::FPGA_IP, 0xC0A80A32);      // 192.168.10.50
    module_->store_field<uint32_t>(L::Module::FPGA_NETMASK, 0xFFFFFF00);
    module_->store_field<uint32_t>(L::Module::FPGA_GATEWAY, 0xC0A80A01);
    // A link status is reported only when the module has an RJ45 port; the rj45 command can change
    // it later.
    if (d_.rj45) module_->Set_rj45LinkStatus(4);

    for (unsigned i = 1; i <= d_.rfInputs; ++i) {
        RfInput in;
        in.tuner.reset(new shm_rf_input(i, d_.rfInputTypeName, d_.rfInputCapabilities));
        if (int rc = in.tuner->link_to_shared_memory()) return fail("RF input " + std::to_string(i), rc);
        in.remuxer.reset(new shm_rfin_remuxer(i, LINK_TIMEOUT_NONE));
        if (int rc = in.remuxer->link_to_shared_memory()) return fail("RF input " + std::to_string(i), rc);
        // The database manager's normal configuration of the input.
        input_config_t cfg{};
        cfg.in_use = 1;
        // Each input gets its own frequency, 29000 apart; input 3 gets 10744000 + 2 * 29000 =
        // 10802000.
        cfg.frequency = 10744000 + 29000 * static_cast<int32_t>(i - 1);
        cfg.mux_id1 = 0xFFFFFFFF;
        cfg.mux_id2 = 0xFFFFFFFF;
        unsigned char version = 0;
        // Written into slot 1. tuneInput checks it through Check_for_New_Config during the tick at
        // the end of start.
        in.tuner->Set_configuration(in.tuner->config_slot1(), &cfg, sizeof cfg, version, false);
        rf_.push_back(std::move(in));
    }
    for (unsigned i = 1; i <= d_.ipInputs; ++i) {
        std::unique_ptr<shm_ipin_remuxer> b(new shm_ipin_remuxer(i, d_.ipInputTypeName, 0));
        if (int rc = b->link_to_shared_memory()) return fail("IP input " + std::to_string(i), rc);
        // The address word and the port differ by index; for example, input 1 has port 5001.
        ip_input_config_t cfg{1, 0, 0, 0, 0xEF000001u + i, static_cast<uint16_t>(5000 + i), {0, 0}};
        b->signal_ip_input_config(cfg);
        // IP inputs start out already locked, with the PAT received and SI complete, since no
        // tuner drives them.
        b->set_bits(NIM_SLOT1_IN_FORCE | NIM_FE_LOCKED | NIM_TS_LOCKED);
        b->Set_tsid_onid(static_cast<unsigned short>(100 + i), 0x22D4);
        b->Signal_pat_received(3);
        b->signal_sitask_is_complete();
        ip_.push_back(std::move(b));
    }
    for (unsigned i = 1; i <= d_.cams; ++i) {
        std::unique_ptr<shm_cam_remuxer> b(new shm_cam_remuxer(i, 1023 + i));
        if (int rc = b->link_to_shared_memory()) return fail("CAM chain " + std::to_string(i), rc);
        CamInfo info{};
        info.status = d_.camStatus;
        copyText(info.manufacturer, sizeof info.manufacturer, d_.camManufacturer);
        copyText(info.model, sizeof info.model, d_.camModel);
        copyText(info.shortModel, sizeof info.shortModel, d_.camShortModel);
        info.maxServices = 8;
        info.maxStreams = 24;
        info.maxBitrate = 96;
        info.supported = 1;
        // Without camInfo in the description the information record is not written, but the
        // counters below are set either way.
        if (d_.camInfo) b->Set_cam_info(&info);
        b->store_field<uint8_t>(L::Cam::TS_LOCKED, 1);
        b->store_field<uint8_t>(L::Cam::HW_TYPE, 1);
        b->store_field<uint32_t>(L::Cam::SERVICES, 2);
        b->store_field<uint32_t>(L::Cam::STREAMS, 6);
        b->store_field<uint32_t>(L::Cam::MAX_DESCRAMBLED, 24);
        cam_.push_back(std::move(b));
    }
    for (unsigned i = 1; i <= d_.ftaChains; ++i) {
        std::unique_ptr<shm_fta_remuxer> b(new shm_fta_remuxer(i, i));
        if (int rc = b->link_to_shared_memory()) return fail("free-to-air chain " + std::to_string(i), rc);
        fta_.push_back(std::move(b));
    }
    for (unsigned i = 1; i <= d_.rfOutputs; ++i) {
        std::unique_ptr<shm_rfemit_remuxer> b(new shm_rfemit_remuxer(i, i));
        if (int rc = b->link_to_shared_memory()) return fail("RF output " + std::to_string(i), rc);
        shm_rf_output_config_t cfg{};
        cfg.in_use = 1;
        // RF output frequencies step by 8000 from 306000, so output 2 gets 314000.
        cfg.frequency = 306000 + 8000 * (i - 1);
        cfg.symbol_rate = 6900;
        cfg.qam_constellation = 2;
        b->Set_configuration(b->config_slot1(), &cfg, sizeof cfg, false);
        b->Set_tsid_onid(static_cast<unsigned short>(i), 0x22D4);
        rfOut_.push_back(std::move(b));
    }
    for (unsigned i = 1; i <= d_.mptsOutputs; ++i) {
        std::unique_ptr<shm_mpts_output_remuxer> b(new shm_mpts_output_remuxer(i, 256 + i));
        if (int rc = b->link_to_shared_memory()) return fail("MPTS output " + std::to_string(i), rc);
        // MPTS outputs differ by index only in their address word, and they carry 38000000 where
        // SPTS outputs below carry 0.
        shm_output_config_t cfg{1, 0, 0, 16, 0, 0xEF640001u + i, static_cast<uint16_t>(1234), 0, 38000000, {}};
        b->Set_configuration(b->config_slot1(), &cfg, sizeof cfg, true);
        b->store_field<uint32_t>(L::Output::TS_STATE, OUTPUT_TS_RUNNING);
        mpts_.push_back(std::move(b));
    }
    for (unsigned i = 1; i <= d_.sptsOutputs; ++i) {
        std::unique_ptr<shm_spts_output_remuxer> b(new shm_spts_output_remuxer(i, 512 + i));
        if (int rc = b->link_to_shared_memory()) return fail("SPTS output " + std::to_string(i), rc);
        shm_output_config_t cfg{1, 0, 0, 16, 0, 0xEF650001u + i, static_cast<uint16_t>(1234), 0, 0, {}};
        b->Set_configuration(b->config_slot1(), &cfg, sizeof cfg, true);
        b->store_field<uint32_t>(L::Output::TS_STATE, OUTPUT_TS_RUNNING);
        spts_.push_back(std::move(b));
    }
    // One tick runs before the absent blocks are unlinked. Every block therefore holds its first
    // figures, and each tuner has taken its slot-1 configuration.
    tick();
    // Blocks the description leaves out: their names go, so nobody attaches.
    for (const std::string& entry : d_.absent) {
        // A missing or unreadable index leaves 0, which block rejects (except for module), so
        // start fails with the entry in why.
        std::istringstream words(entry);
        std::string kind;
        unsigned index = 0;
        words >> kind >> index;
        shared_memory_block* b = block(kind, index);
        if (b == nullptr) {
            why = "no block " + entry + " to leave out";
            return false;
        }
        // shm_unlink removes only the name. The simulator's own mapping stays usable and ticks
        // still write to it, but a process attaching later finds nothing.
        shm_unlink(vornal::rootedShmName(b->block_name()).c_str());
    }
    return true;
}

// All names are gathered before any unlink. A null module block, as before start, is skipped.
void Simulator::removeBlocks() {
    std::vector<std::string> names;
    auto add = [&names](shared_memory_block* b) {
        if (b) names.push_back(b->block_name());
    };
    add(module_.get());
    for (auto& in : rf_) add(in.tuner.get());
    for (auto& b : ip_) add(b.get());
    for (auto& b : cam_) add(b.get());
    for (auto& b : fta_) add(b.get());
    for (auto& b : rfOut_) add(b.get());
    for (auto& b : mpts_) add(b.get());
    for (auto& b : spts_) add(b.get());
    for (const auto& n : names) shm_unlink(vornal::rootedShmName(n).c_str());
}

// Plays the tuner's side once per tick: takes new configurations and NIM resets, advances a scan,
// and refreshes the remuxer's NIM snapshot. A deaf tuner does none of these.
void Simulator::tuneInput(RfInput& in) {
    if (in.mode == TunerMode::TakesNothing) return;
    shm_rf_input& t = *in.tuner;
    const bool locks = in.mode == TunerMode::Locks;
    if (t.Check_for_New_Config(&in.config, false)) {
        // tuned needs both an in-use record and mode Locks. TakesWithoutLock still takes the
        // record into in.config but reports the frontend and TS as unlocked.
        const bool tuned = in.config.in_use != 0 && locks;
        t.Set_fe_locked(tuned);
        in.remuxer->Set_ts_locked(tuned);
        if (tuned) {
            // The 40-byte tuning status record carries the taken frequency in its first 4 bytes
            // and zeros after it. An unlocked tuner clears the record instead.
            uint8_t status[40] = {};
            std::memcpy(status, &in.config.frequency, 4);
            t.Set_tuning_status(status, sizeof status);
            in.remuxer->Set_tsid_onid(static_cast<unsigned short>(t.logical_id()), 0x22D4);
            in.remuxer->Signal_pat_received(4);
            in.remuxer->signal_sitask_is_complete();
        } else {
            t.Set_tuning_status(nullptr, 0);
        }
    }
    // A reset repeats the lock decision from the last configuration taken. A tuner command
    // therefore takes effect only at the next configuration or reset.
    if (t.Check_nim_reset()) {
        const bool tuned = in.config.in_use != 0 && locks;
        t.Set_fe_locked(tuned);
        in.remuxer->Set_ts_locked(tuned);
    }
    // A scan runs over a few passes, then ends with result 0.
    if (in.scanTag == 0) {
        unsigned char code, option;
        sat_input_diseqc_config_t diseqc;
        in.scanTag = t.Check_for_scan_request(code, option, diseqc);
        in.scanSteps = 0;
    } else if (++in.scanSteps < 4) {
        t.Scan_moving_to_next_frequency(static_cast<unsigned char>(25 * in.scanSteps));
    } else {
        t.Scan_finished(0);
        in.scanTag = 0;
    }
    // Refreshed on every tick, even when nothing above changed.
    in.remuxer->get_nim_status_snapshot();
}

void Simulator::moveFigures() {
    // wobble cycles through -2, -1, 0, 1 and 2 with the tick count. At tick 9 it is 2, so a locked
    // tuner shows strength 82 and quality 72.
    const int wobble = static_cast<int>(ticks_ % 5) - 2;
    for (auto& in : rf_) {
        shm_rf_input& t = *in.tuner;
        // locked follows test_bits on 0x18, read after this tick's tuneInput or a lock command has
        // set the tuner's state.
        const bool locked = t.test_bits(0x18, 0x18);
        put<uint8_t>(t, L::Nim::SIGNAL_STRENGTH, static_cast<uint8_t>(locked ? 80 + wobble : 0));
        put<uint8_t>(t, L::Nim::SIGNAL_QUALITY, static_cast<uint8_t>(locked ? 70 + wobble : 0));
        put<uint8_t>(t, L::Nim::QUALITY_CLASS, static_cast<uint8_t>(locked ? 3 : 0));
        put<int32_t>(t, L::Nim::POWER_DBM, locked ? -45 + wobble : -100);
        put<int32_t>(t, L::Nim::CN, locked ? 1250 + 10 * wobble : 0);
        put<uint32_t>(t, L::Nim::TS_BITRATE, locked ? 38000000u : 0u);
        // Every tenth tick one second counter advances: nominal_s (SECONDS + 4) when locked,
        // inactive_s (SECONDS) otherwise.
        const std::size_t counter = L::Nim::SECONDS + (locked ? 4 : 0);
        if (ticks_ % 10 == 0) put<uint32_t>(t, counter, t.load_field<uint32_t>(counter) + 1);
    }
    for (auto& b : ip_) {
        // The IP bitrate runs from 12000000 to 12004000 in steps of 1000, and the input's
        // nominal_s counter advances regardless of lock.
        put<uint32_t>(*b, L::Nim::TS_BITRATE, 12000000u + static_cast<uint32_t>(1000 * (wobble + 2)));
        if (ticks_ % 10 == 0) put<uint32_t>(*b, L::Nim::SECONDS + 4, b->load_field<uint32_t>(L::Nim::SECONDS + 4) + 1);
    }
    for (auto& b : cam_) {
        put<uint32_t>(*b, L::Cam::TS_BITRATE, 24000000u + static_cast<uint32_t>(100000 * (wobble + 2)));
        put<uint8_t>(*b, L::Cam::FREE, static_cast<uint8_t>(60 + wobble));
        if (ticks_ % 10 == 0) put<uint32_t>(*b, L::Cam::SECONDS + 4, b->load_field<uint32_t>(L::Cam::SECONDS + 4) + 1);
    }
    // Shared by all output kinds: the bitrate is the base plus 0 to 4000, free space runs from 38
    // to 42, and nominal_s advances every tenth tick.
    auto outputs = [&](shm_output_base& b, uint32_t bitrate) {
        put<uint32_t>(b, L::Output::BITRATE, bitrate + static_cast<uint32_t>(1000 * (wobble + 2)));
        put<uint8_t>(b, L::Output::FREE, static_cast<uint8_t>(40 + wobble));
        if (ticks_ % 10 == 0)
            put<uint32_t>(b, L::Output::SECONDS + 4, b.load_field<uint32_t>(L::Output::SECONDS + 4) + 1);
    };
    for (auto& b : rfOut_) {
        // With rfemitBitrate set, the RF output's bitrate and nominal counter are left alone and
        // only its free figure moves.
        if (d_.rfemitBitrate)
            put<uint8_t>(*b, L::Output::FREE, static_cast<uint8_t>(40 + wobble));
        else
            outputs(*b, 38000000);
    }
    for (auto& b : mpts_) outputs(*b, 30000000);
    for (auto& b : spts_) outputs(*b, 4000000);
    // Temperatures move by 250 per wobble step, so the CPU runs from 51500 to 52500; the PCB moves
    // by 125 per step.
    put<int32_t>(*module_, L::Module::CPU_TEMPERATURE, 52000 + 250 * wobble);
    put<int32_t>(*module_, L::Module::PCB_TEMPERATURE, 41000 + 125 * wobble);
    put<int32_t>(*module_, L::Module::FPGA_TEMPERATURE, 58000 + 250 * wobble);
    put<uint8_t>(*module_, L::Module::CPU_USAGE, static_cast<uint8_t>(20 + wobble));
    put<uint8_t>(*module_, L::Module::SYSTEM_USAGE, 45);
    put<uint8_t>(*module_, L::Module::STORAGE_USAGE, 12);
}

// Rewrites every pinned value on each tick, with the offset and width recorded by the set command
// that pinned it.
void Simulator::applyFixed() {
    for (auto& entry : fixed_)
        for (const auto& f : entry.second) storeWidth(*entry.first, f.offset, f.width, f.value);
}

void Simulator::tick() {
    ++ticks_;
    for (auto& in : rf_) tuneInput(in);
    // Freezing stops only the moving figures; tuner handling and pinned values still run.
    // applyFixed comes last so that a set value wins over the figure moveFigures just wrote.
    if (!frozen_) moveFigures();
    applyFixed();
}

// Indexes are 1-based, and 0 or an index beyond the list gives null. module ignores the index, and
// rfin gives the tuner's block rather than the input's remuxer block.
shared_memory_block* Simulator::block(const std::string& kind, unsigned index) {
    auto pick = [index](auto& list) -> shared_memory_block* {
        return (index >= 1 && index <= list.size()) ? list[index - 1].get() : nullptr;
    };
    if (kind == "module") return module_.get();
    if (kind == "rfin") return (index >= 1 && index <= rf_.size()) ? rf_[index - 1].tuner.get() : nullptr;
    if (kind == "ipin") return pick(ip_);
    if (kind == "cam") return pick(cam_);
    if (kind == "fta") return pick(fta_);
    if (kind == "rfmod") return pick(rfOut_);
    if (kind == "mptsout") return pick(mpts_);
    if (kind == "sptsout") return pick(spts_);
    return nullptr;
}

// Sets or clears one bit in the active or mask bitmap of a block. For alarmid, the ID is turned
// into a bit through the definitions tagged with the kind.
std::string Simulator::alarmCommand(const std::vector<std::string>& w) {
    // alarm|alarmid set|clear|mask|unmask KIND INDEX BIT|ID
    if (w.size() != 5) return "error usage: " + w[0] + " set|clear|mask|unmask KIND INDEX " + (w[0] == "alarm" ? "BIT" : "ID");
    const std::string& kind = w[2];
    long long index, n;
    if (!parseNumber(w[3], index) || !parseNumber(w[4], n) || n < 0) return "error bad number";
    AlarmPlace place;
    if (!alarmPlaceOf(kind, place)) return "error unknown kind " + kind;
    // A negative index becomes a huge unsigned value that block rejects. For module, the index
    // only has to be a number.
    shared_memory_block* b = block(kind, kind == "module" ? 1 : static_cast<unsigned>(index));
    if (b == nullptr) return "error no such " + kind + " " + w[3];
    long long bit = n;
    if (w[0] == "alarmid") {
        // A negative result means no definition with that ID carries the kind's tag.
        bit = definitions_.getAlarmsMatchingTag(kind).getAlarmVectorIndex(static_cast<unsigned long>(n));
        if (bit < 0) return "error alarm " + w[4] + " has no definition for " + kind;
    }
    // The range is checked before the action word, so an out-of-range bit is reported even when
    // the action is also unknown.
    if (bit >= 32LL * place.words) return "error bit " + std::to_string(bit) + " beyond the bitmaps";
    const bool onMask = w[1] == "mask" || w[1] == "unmask";
    const bool on = w[1] == "set" || w[1] == "mask";
    if (!on && w[1] != "clear" && w[1] != "unmask") return "error unknown action " + w[1];
    // Bit 37, for example, lands in word 1 (4 bytes past the bitmap's start) with mask 1 << 5.
    uint32_t* word = b->field<uint32_t>((onMask ? place.mask : place.active) + 4 * static_cast<std::size_t>(bit / 32));
    const uint32_t m = 1u << (bit % 32);
    // An atomic read-modify-write keeps concurrent changes to the other bits of the same shared
    // word.
    if (on)
        __atomic_fetch_or(word, m, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(word, ~m, __ATOMIC_SEQ_CST);
    return "ok bit " + std::to_string(bit);
}

// Writes one or more fields and pins each one in fixed_, so applyFixed restores it on every tick
// until release.
std::string Simulator::setCommand(const std::vector<std::string>& w) {
    // set KIND INDEX FIELD VALUE [FIELD VALUE]...   (the values then stay until "release")
    if (w.size() < 5 || w.size() % 2 == 0) return "error usage: set KIND INDEX FIELD VALUE [FIELD VALUE]...";
    // Several pairs are split into single-pair calls. "set cam 1 services 3 streams 9" runs "set
    // cam 1 services 3" and then "set cam 1 streams 9". The first error is returned, and pairs
    // before it stay written and pinned.
    if (w.size() > 5) {
        for (std::size_t i = 3; i < w.size(); i += 2) {
            const std::string answer = setCommand({w[0], w[1], w[2], w[i], w[i + 1]});
            if (answer != "ok") return answer;
        }
        return "ok";
    }
    const FieldTable* fields = fieldsOf(w[1]);
    if (fields == nullptr) return "error unknown kind " + w[1];
    long long index, value;
    if (!parseNumber(w[2], index) || !parseNumber(w[4], value)) return "error bad number";
    shared_memory_block* b = block(w[1], w[1] == "module" ? 1 : static_cast<unsigned>(index));
    if (b == nullptr) return "error no such " + w[1] + " " + w[2];
    FieldInfo field;
    auto f = fields->find(w[3]);
    if (f != fields->end()) field = f->second;
    else if (!rawField(w[3], field)) return "error unknown field " + w[3] + " of " + w[1];
    // The value is cut to 32 bits and then to the field width, so -1 stored in a 1-byte field
    // reads back as 255.
    const uint32_t v = static_cast<uint32_t>(value);
    try {
        // Because the write comes first, a field outside the block is never pinned.
        storeWidth(*b, field.offset, field.width, v);
    } catch (const std::out_of_range&) {
        return "error field " + w[3] + " lies outside the block";
    }
    // A later set at the same offset replaces the pinned value but keeps the width recorded first.
    auto& list = fixed_[b];
    bool replaced = false;
    for (auto& x : list)
        if (x.offset == field.offset) {
            x.value = v;
            replaced = true;
        }
    if (!replaced) list.push_back({field.offset, field.width, v});
    return "ok";
}

// Changes how an RF input's simulated tuner answers, or reports the configuration record it last
// took.
std::string Simulator::tunerCommand(const std::vector<std::string>& w) {
    // tuner RF_INDEX locks|nolock|deaf   |   tuned RF_INDEX
    long long index;
    if (w.size() < 2 || !parseNumber(w[1], index) || index < 1 || static_cast<std::size_t>(index) > rf_.size())
        return "error no such RF input";
    RfInput& in = rf_[static_cast<std::size_t>(index - 1)];
    if (w[0] == "tuned" && w.size() == 2) {
        // The configuration the tuner last took, as 36 bytes in hex.
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&in.config);
        // Each byte becomes two lowercase hex digits, high nibble first, in memory order.
        for (std::size_t i = 0; i < sizeof in.config; ++i) {
            hex += digits[bytes[i] >> 4];
            hex += digits[bytes[i] & 15];
        }
        return "ok " + hex;
    }
    if (w[0] != "tuner" || w.size() != 3) return "error usage: tuner RF_INDEX locks|nolock|deaf | tuned RF_INDEX";
    // A new lock mode steers only the lock decisions made at later configurations or resets. deaf
    // stops configurations, resets and scans from the next tick on.
    if (w[2] == "locks") in.mode = TunerMode::Locks;
    else if (w[2] == "nolock") in.mode = TunerMode::TakesWithoutLock;
    else if (w[2] == "deaf") in.mode = TunerMode::TakesNothing;
    else return "error unknown tuner behaviour " + w[2];
    return "ok";
}

// Reads any field that set accepts, zero-extended to 32 bits. A power written as -45 therefore
// comes back as 4294967251.
std::string Simulator::getCommand(const std::vector<std::string>& w) {
    // get KIND INDEX FIELD: any field set knows, as an unsigned number
    if (w.size() != 4) return "error usage: get KIND INDEX FIELD";
    const FieldTable* fields = fieldsOf(w[1]);
    if (fields == nullptr) return "error unknown kind " + w[1];
    long long index;
    if (!parseNumber(w[2], index)) return "error bad number";
    shared_memory_block* b = block(w[1], w[1] == "module" ? 1 : static_cast<unsigned>(index));
    if (b == nullptr) return "error no such " + w[1] + " " + w[2];
    FieldInfo field;
    auto f = fields->find(w[3]);
    if (f != fields->end()) field = f->second;
    else if (!rawField(w[3], field)) return "error unknown field " + w[3] + " of " + w[1];
    uint32_t v;
    try {
        if (field.width == 1) v = b->load_field<uint8_t>(field.offset);
        else if (field.width == 2) v = b->load_field<uint16_t>(field.offset);
        else v = b->load_field<uint32_t>(field.offset);
    } catch (const std::out_of_range&) {
        return "error field " + w[3] + " lies outside the block";
    }
    return "ok " + std::to_string(v);
}

// Edits a copy of the RF output slot, so fields not named keep their current values.
std::string Simulator::rfConfigCommand(const std::vector<std::string>& w) {
    // rfconfig RF_INDEX 1|2 FIELD=VALUE...: the slot's record with the fields
    // given, published as a new configuration version when it differs.
    static const std::map<std::string, std::pair<std::size_t, unsigned>> fields = {
        {"in_use", {0, 1}},        {"frequency", {4, 4}},    {"inverted", {8, 1}},      {"bandwidth", {9, 1}},
        {"mode", {10, 1}},         {"guard", {11, 1}},       {"constellation", {12, 1}}, {"code_rate", {13, 1}},
        {"windowing", {14, 1}},    {"mpe_fec", {15, 1}},     {"time_slicing", {16, 1}}, {"interleaver", {17, 1}},
        {"symbol_rate", {18, 2}},  {"qam", {20, 1}},
    };
    long long index, slot;
    if (w.size() < 3 || !parseNumber(w[1], index) || !parseNumber(w[2], slot) || (slot != 1 && slot != 2))
        return "error usage: rfconfig RF_INDEX 1|2 FIELD=VALUE...";
    // Here RF_INDEX counts RF outputs (rfOut_), not RF inputs.
    if (index < 1 || static_cast<std::size_t>(index) > rfOut_.size()) return "error no such RF output";
    shm_rfemit_remuxer& b = *rfOut_[static_cast<std::size_t>(index - 1)];
    shm_output_config_t* target = slot == 1 ? b.config_slot1() : b.config_slot2();
    unsigned char record[sizeof(shm_rf_output_config_t)];
    std::memcpy(record, target, sizeof record);
    // "ack": published as already taken over, as when no daemon drives the output.
    const bool acknowledged = w.size() > 3 && w[3] == "ack";
    for (std::size_t i = acknowledged ? 4 : 3; i < w.size(); ++i) {
        const std::size_t eq = w[i].find('=');
        long long value;
        auto f = eq == std::string::npos ? fields.end() : fields.find(w[i].substr(0, eq));
        // Each pair needs a known name, an '=' and a non-negative number. "frequency=314000"
        // writes 4 bytes at offset 4, and "qam=3" writes 1 byte at offset 20.
        if (f == fields.end() || !parseNumber(w[i].substr(eq + 1), value) || value < 0)
            return "error bad field " + w[i];
        const uint32_t v = static_cast<uint32_t>(value);
        // Only the low bytes of the value are copied, so symbol_rate=70000 keeps 70000 - 65536 =
        // 4464.
        std::memcpy(record + f->second.first, &v, f->second.second);  // little-endian
    }
    // "changed" or "unchanged" follows the result that Set_configuration returns.
    return b.Set_configuration(target, record, sizeof record, acknowledged) ? "ok changed" : "ok unchanged";
}

// Splits the line on whitespace and dispatches on the first word. Every answer starts with ok or
// error.
std::string Simulator::command(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) return "error empty command";
    const std::string& c = w[0];
    if (c == "ping") return "ok";
    // Only the flag is set here; the command ends nothing by itself.
    if (c == "stop") {
        stop_ = true;
        return "ok";
    }
    if (c == "freeze" || c == "thaw") {
        frozen_ = c == "freeze";
        return "ok";
    }
    // Unpins every set value. Each block keeps the last value written until moveFigures or another
    // writer changes it.
    if (c == "release") {
        fixed_.clear();
        return "ok";
    }
    if (c == "alarm" || c == "alarmid") return alarmCommand(w);
    if (c == "set") return setCommand(w);
    if (c == "tuner" || c == "tuned") return tunerCommand(w);
    if (c == "get") return getCommand(w);
    if (c == "rfconfig") return rfConfigCommand(w);
    // Writes both lock states at once without touching the tuner's mode. Any word other than "on"
    // unlocks, and tuneInput overrides the result at the next configuration or reset.
    if (c == "lock" && w.size() == 3) {
        long long index;
        if (!parseNumber(w[1], index) || index < 1 || static_cast<std::size_t>(index) > rf_.size())
            return "error no such RF input";
        const bool on = w[2] == "on";
        rf_[index - 1].tuner->Set_fe_locked(on);
        rf_[index - 1].remuxer->Set_ts_locked(on);
        return "ok";
    }
    if (c == "rj45" && w.size() == 2) {
        long long speed;
        // Speeds outside 0 to 255 are refused before the narrowing cast.
        if (!parseNumber(w[1], speed) || speed < 0 || speed > 255) return "error bad speed";
        return module_->Set_rj45LinkStatus(static_cast<link_speed_t>(speed)) ? "ok changed" : "ok unchanged";
    }
    if (c == "camstatus" && w.size() == 3) {
        long long index, status;
        if (!parseNumber(w[1], index) || !parseNumber(w[2], status) || index < 1 ||
            static_cast<std::size_t>(index) > cam_.size())
            return "error no such CAM chain";
        // The current record is read first, so only its status changes and the manufacturer and
        // model text keep their values.
        CamInfo info{};
        cam_[index - 1]->Get_cam_info(&info);
        info.status = static_cast<uint32_t>(status);
        cam_[index - 1]->Set_cam_info(&info);
        return "ok";
    }
    return "error unknown command " + c;
}

}  // namespace modulesim
