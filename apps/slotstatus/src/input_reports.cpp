// The RF and IP input reports: programmed configuration, tuning, transport
// stream, the remultiplexer's services and streams, statistics and time in state.
#include <cstring>

#include <moduleipc/shm_layout.h>
#include <moduleipc/shm_nim.h>

#include "report_common.h"
#include "vocabulary.h"

namespace vornal {
namespace slotstatus {

namespace {

namespace L = vornal::shm;
using vornal::thrift::remuxer::inputCAStreamStatus;

// The 40-byte tuning status record of an RF input.
struct Record {
    // Zero-initialised, so any bytes the tuning read leaves unwritten read as 0.
    uint8_t bytes[L::Nim::TUNING_STATUS_BYTES] = {};
    unsigned u8(std::size_t o) const { return bytes[o]; }
    // memcpy reads a field at any byte offset without an aligned load, in host byte order.
    unsigned u16(std::size_t o) const {
        uint16_t v;
        std::memcpy(&v, bytes + o, 2);
        return v;
    }
    unsigned long u32(std::size_t o) const {
        uint32_t v;
        std::memcpy(&v, bytes + o, 4);
        return v;
    }
};

unsigned long u32(const shared_memory_block& b, std::size_t o) { return b.load_field<uint32_t>(o); }
unsigned u16(const shared_memory_block& b, std::size_t o) { return b.load_field<uint16_t>(o); }

// " BR: %lu Kbps" of a PID from the block's PID rate table.
void pidRate(const Settings& s, const shared_memory_block& b, int16_t p) {
    // The PID is cast to uint16_t before the modulo, so -1 becomes 65535; the modulo keeps the
    // index inside the table and each entry is 4 bytes wide.
    if (s.bitrate) text(" BR: %lu Kbps", u32(b, L::Nim::PID_RATES + 4 * (static_cast<uint16_t>(p) % L::Nim::PID_COUNT)));
}

void caLine(const Settings& s, const shared_memory_block& b, const std::string& P, const char* indent, int16_t p,
            const inputCAStreamStatus& ca) {
    // With an empty CAID list only the PID, the label and the optional rate are printed.
    line(P, "%s%s: CAIDs: ", indent, pid(s, static_cast<uint16_t>(p)).c_str());
    bool first = true;
    for (int16_t caid : ca.caids) {
        // No slash comes before the first CAID; later ones are joined by "/", e.g. 0x0100/0x0500.
        text("%s%s", first ? "" : "/", id16(s, static_cast<uint16_t>(caid)).c_str());
        first = false;
    }
    pidRate(s, b, p);
    text("\n");
}

// The remultiplexer's services of one input.
void serviceList(const Context& c, const shm_nim_base& b, const std::string& P) {
    const Settings& s = c.settings;
    line(P, "List:\n");
    // Without remuxer data only this line is printed and the EMM section is skipped too.
    if (!c.remuxer) {
        line(P, "  Could not obtain services\n");
        return;
    }
    // While the remultiplexer's service data is not ready neither map is read.
    const auto& inputs = c.remuxer->Inputs;
    // The services map is keyed by the block's logical id cast to int32_t.
    auto in = c.remuxer->servicesReady ? inputs.find(static_cast<int32_t>(b.logical_id())) : inputs.end();
    // An input the remultiplexer knows but with no services also prints "Services not ready".
    if (in == inputs.end() || in->second.inputServices.empty()) {
        line(P, "  Services not ready\n");
    } else {
        for (const auto& entry : in->second.inputServices) {
            const auto& svc = entry.second;
            line(P, " %s: %s(", id16(s, static_cast<unsigned>(entry.first)).c_str(),
                 words::serviceType(svc.vornalType));
            // The CA flag is 1 when the service is either subject to CA or marked freeCA.
            text("%s) Rmx: %u CA: %u Name: %s\n", id8(s, static_cast<uint8_t>(svc.sdtType)).c_str(),
                 static_cast<unsigned>(svc.remuxed), static_cast<unsigned>(svc.subjectToCA || svc.freeCA),
                 svc.name.c_str());
            if (s.bitrate)
                line(P, "  Bitrates: %d/%d/%d Kbps\n", svc.minBitrateKbps, svc.meanBitrateKbps, svc.peakBitrateKbps);
            // Without the streams setting each service gets only its heading and optional bitrate
            // lines.
            if (!s.streams) continue;
            line(P, "  Program ECMs:\n");
            for (const auto& ecm : svc.progECMs) caLine(s, b, P, "   ", ecm.first, ecm.second);
            line(P, "  Streams:\n");
            for (const auto& st : svc.inputStreams) {
                const auto& stream = st.second;
                line(P, "   %s: %s CA: %u ID: ", pid(s, static_cast<uint16_t>(st.first)).c_str(),
                     words::streamType(stream.Streamtype), static_cast<unsigned>(stream.subjectToCA));
                // Only identifiers in 0..255 fit id8; negative or larger values print None.
                if (stream.streamIdentifier >= 0 && stream.streamIdentifier < 256)
                    text("%s", id8(s, static_cast<unsigned>(stream.streamIdentifier)).c_str());
                else
                    text("None");
                text(" Lang: ");
                for (const auto& language : stream.languages) text("%s ", language.c_str());
                pidRate(s, b, st.first);
                text("\n");
                if (!stream.streamECMs.empty()) {
                    line(P, "    Stream ECMs:\n");
                    for (const auto& ecm : stream.streamECMs) caLine(s, b, P, "     ", ecm.first, ecm.second);
                }
            }
        }
    }
    // The EMM heading stands also when the remultiplexer does not know the input yet.
    if (s.streams || s.bitrate) {
        line(P, "EMMs:\n");
        // in can point to an entry with no services, so its EMMs are still listed.
        if (in != inputs.end())
            for (const auto& emm : in->second.EMMs) caLine(s, b, P, "   ", emm.first, emm.second);
    }
}

// The transport-stream lines of an input, its statistics (then cleared).
template <class View>
void transportStream(const Context& c, View& b, const std::string& P, bool ip) {
    const Settings& s = c.settings;
    // Status bit 0x10 is the lock flag that gates everything below.
    const bool tsLocked = b.test_bits(0x10, 0x10);
    if (s.verbose) {
        line(P, "TS Status: %s\n", tsLocked ? "Locked" : "Unlocked");
        // In verbose mode an unlocked stream stops after the status line; otherwise it stops
        // silently at the branch below.
        if (!tsLocked) return;
        line(P, "TS Services: ");
        // With bit 0x20 set the PAT service count is shown, otherwise bit 0x40 chooses between
        // Timeout and Working.
        if (b.test_bits(0x20, 0x20)) {
            unsigned long ids = 0;
            const unsigned services = u16(b, L::Nim::PAT_SERVICES);
            // Two 16-bit ids are packed into one value, low half printed first: 0x00020001 prints
            // id 1 then id 2.
            if (b.Get_mux_ids(ids))
                text("%u IDs: %s/%s\n", services, id16(s, ids & 0xFFFF).c_str(), id16(s, ids >> 16).c_str());
            else
                text("Working\n");
            // The service list needs the lists setting and at least one PAT service.
            if (s.lists() && services > 0) serviceList(c, b, P);
        } else {
            text("%s\n", b.test_bits(0x40, 0x40) ? "Timeout" : "Working");
        }
        line(P, "TS Time: %s\n", b.test_bits(0x1000, 0x1000) ? "Available" : "Not available");
    } else if (!tsLocked) {
        return;
    }
    if (!s.statistics) return;
    // The UDP counters exist only for IP inputs.
    if (ip)
        line(P, "UDP Stats: Tags %lu Sync %lu Dropped %lu\n", u32(b, L::Nim::UDP_TAGGED), u32(b, L::Nim::UDP_SYNC_ERRORS),
             u32(b, L::Nim::UDP_DROPPED));
    // Other is the sum of two adjacent 32-bit counters starting at OTHER_ERRORS.
    line(P, "Packet Stats: Total %lu Sync %lu TEI %lu CC %lu Other %ld\n", u32(b, L::Nim::PACKETS),
         u32(b, L::Nim::SYNC_ERRORS), u32(b, L::Nim::TEI_ERRORS), u32(b, L::Nim::CC_ERRORS),
         static_cast<long>(u32(b, L::Nim::OTHER_ERRORS) + u32(b, L::Nim::OTHER_ERRORS + 4)));
    line(P, "Section Stats: Passed %lu Dropped %lu CRC %lu Malformed %lu\n", u32(b, L::Nim::SECTIONS),
         u32(b, L::Nim::SECTIONS_DROPPED), u32(b, L::Nim::SECTIONS_CRC), u32(b, L::Nim::SECTIONS_MALFORMED));
    line(P, "Input Stats: SyncLost %lu SyncTimeout %lu SyncReset %u DmxOverflow %lu TxOverflow %lu TxReset %lu\n",
         u32(b, L::Nim::SYNC_LOST), u32(b, L::Nim::SYNC_TIMEOUTS), static_cast<unsigned>(u32(b, L::Nim::SYNC_RESETS)),
         u32(b, L::Nim::DEMUX_OVERFLOWS), u32(b, L::Nim::TX_OVERFLOWS), u32(b, L::Nim::TX_RESETS));
    line(P, "Remux Stats: InputPIDs %u RmxPIDs %u/%u Overflows %u UsedPatterns %u/%u Overflows %u\n",
         u16(b, L::Nim::PIDS_SEEN), u16(b, L::Nim::REMUX_PIDS_USED), u16(b, L::Nim::REMUX_PIDS_CAPACITY),
         static_cast<unsigned>(u32(b, L::Nim::REMUX_PID_OVERFLOWS) & 0xFFFF), u16(b, L::Nim::PATTERNS_USED),
         u16(b, L::Nim::PATTERNS_CAPACITY), static_cast<unsigned>(u32(b, L::Nim::PATTERN_OVERFLOWS) & 0xFFFF));
    // Called only after every statistics line has been printed from the block.
    b.ClearPacketStats();
}

void stateTimes(const shared_memory_block& b, const std::string& P) {
    uint32_t t[4];
    // Fills t with the four counters stored from the SECONDS offset, printed under the Impaired
    // and NoService labels.
    counters(b, L::Nim::SECONDS, t);
    timeInState(P, t, "Impaired", "NoService");
}

// Whether an input's own DiSEqC setting is shown under the module's RF input
// mode (otherwise it shows as disabled).
bool ownDiseqc(unsigned mode, unsigned input) {
    // Mode 1 shows no input's own setting; modes 2 to 7 pick inputs 2, 3 or 4, e.g. mode 6 shows
    // inputs 2 and 4; modes outside 1 to 7 show every input's own setting.
    switch (mode) {
    case 1: return false;
    case 2: return input == 3;
    case 3: return input == 4;
    case 4: return input == 3 || input == 4;
    case 5: return input == 2;
    case 6: return input == 2 || input == 4;
    case 7: return input == 2 || input == 3;
    default: return true;
    }
}

void diseqcLine(const Record& r, const std::string& P) {
    // Record byte 12 picks the DiSEqC mode, byte 13 the voltage and tone text, and byte 14 the
    // DiSEqC input number used by modes 28 and 60.
    const char* lnb = words::lnbVoltageTone(r.u8(13));
    switch (r.u8(12)) {
    case 0: line(P, "Prog Diseqc: Disabled\n"); break;
    case 1: line(P, "Prog Diseqc: Power 12V\n"); break;
    case 2: line(P, "Prog Diseqc: Power 24V\n"); break;
    case 4: line(P, "Prog Diseqc: Voltage/Tone %s.\n", lnb); break;
    case 28: line(P, "Prog Diseqc: Diseqc 1.0 input %u + Voltage/Tone %s.\n", r.u8(14), lnb); break;
    case 60: line(P, "Prog Diseqc: Diseqc 1.1 input %u + Voltage/Tone %s.\n", r.u8(14), lnb); break;
    default: line(P, "Prog Diseqc: Unknown/Invalid\n"); break;
    }
}

void programmed(const Context& c, shm_rfin_slotstatus& b, unsigned index, const Record& r, const std::string& P) {
    // Record byte 4 is the input type; types 0 and 1 have their own layouts and every other type
    // takes the last branch.
    const unsigned type = r.u8(4);
    if (type == 0) {
        // Type 0 stores the frequency in kHz, so 11720000 prints as 11720 MHz.
        line(P, "Prog Frequency: %ld MHz\n", static_cast<long>(r.u32(0) / 1000));
        line(P, "Prog Symbol Rate: Auto\n");
        // Byte 5 is a flag choosing between the stream number in byte 24 and Auto.
        line(P, "Prog Stream: %s\n", r.u8(5) ? std::to_string(r.u8(24)).c_str() : "Auto");
        const unsigned long pls = r.u32(20);
        // The top two bits pick the kind and the low 30 bits hold the code: 0x40000005 prints Gold
        // 5, kind 2 prints Root, kinds 0 and 3 print Auto.
        const unsigned long kind = pls >> 30;
        line(P, "Prog PLS: %s\n",
             kind == 1 ? ("Gold " + std::to_string(pls & 0x3FFFFFFF)).c_str()
             : kind == 2 ? ("Root " + std::to_string(pls & 0x3FFFFFFF)).c_str()
                         : "Auto");
    } else if (type == 1) {
        line(P, "Prog Frequency: %ld KHz\n", static_cast<long>(r.u32(0)));
        line(P, "Prog Bandwidth: %s\n", words::inputBandwidth(r.u8(16), "UNKNOWN"));
        line(P, "Prog Priority: %s\n", r.u8(17) == 0 ? "High" : "Low");
        line(P, "Prog Stream: %s\n", r.u8(5) ? std::to_string(r.u8(24)).c_str() : "Auto");
    } else {
        line(P, "Prog Frequency: %ld KHz\n", static_cast<long>(r.u32(0)));
        line(P, "Prog Symbol Rate: ");
        // A zero symbol rate in byte 16 means Auto.
        if (r.u32(16) != 0)
            text("%lu Ksyms\n", r.u32(16));
        else
            text("Auto\n");
        line(P, "Prog Constellation: %s\n", words::qamConstellation(r.u8(24), "Auto"));
    }
    const unsigned long capabilities = b.creator_value();
    // Without either of capability bits 0x30 no DiSEqC line is printed.
    if (!(capabilities & 0x30)) return;
    const allowed_config_t& a = c.module->allowed_config();
    // Disabled is forced only when the module has an RF input mode, capability bit 0x8 is clear
    // and the mode does not show this input's own setting.
    if (a.hasRfInputMode && !(capabilities & 0x8) &&
        !ownDiseqc(c.module->load_field<uint8_t>(L::Module::RF_INPUT_MODE), index))
        line(P, "Prog Diseqc: Disabled\n");
    else
        diseqcLine(r, P);
}

// Record byte 4 picks the layout and byte 7 the standard within it.
void tuned(const Record& r, const std::string& P) {
    const unsigned type = r.u8(4);
    const unsigned standard = r.u8(7);
    if (type == 0) {
        line(P, "Tuned Symbol Rate: %lu Baud\n", r.u32(16));
        if (standard == 0) {
            line(P, "Standard: DVB-S CodeRate: %s\n", words::fecCodeRate(r.u8(25), "UNKNOWN"));
        } else if (standard == 1) {
            // Constellation byte 26 must be at most 15 and code rate byte 25 at most 25; otherwise
            // Reserved is printed with no rate.
            const bool known = r.u8(26) <= 15 && r.u8(25) <= 25;
            line(P, "Standard: %s FECMode: %s %s %s\n", r.u8(33) ? "DVB-S2X" : "DVB-S2",
                 known ? words::inputConstellation(r.u8(26)) : "Reserved", known ? words::fecCodeRate(r.u8(25)) : "",
                 r.u8(32) == 0 ? "VCM/ACM" : "");
            line(P, "Pilots: %s Frame: %s\n", r.u8(28) ? "On" : "Off", r.u8(29) ? "Normal" : "Short");
            line(P, "Stream: %u TotalStreams: %u\n", r.u8(27), r.u8(31));
            line(P, "Rolloff: %s\n", words::rollOff(r.u8(30)));
        } else {
            line(P, "Standard Other/Unknown\n");
        }
    } else if (type == 1) {
        const char* fft = words::fftMode(r.u8(22), "UNKNOWN");
        const char* constellation = words::inputConstellation(r.u8(23), "UNKNOWN");
        const char* rate = words::fecCodeRate(r.u8(19), "UNKNOWN");
        const char* guard = words::inputGuard(r.u8(24), "UNKNOWN");
        if (standard == 2) {
            const unsigned h = r.u8(26);
            // Only hierarchy values 1 to 3 count as hierarchical; then there are two streams and a
            // nonzero byte 25 selects LP.
            const bool hierarchical = h >= 1 && h <= 3;
            line(P, "Standard: DVB-T TransMode: %s %s\n", fft, hierarchical ? words::hierarchy(h) : "");
            line(P, "Mod: %s %s GuardInterval: %s\n", constellation, rate, guard);
            line(P, "Stream: %s TotalStreams: %u\n", hierarchical && r.u8(25) != 0 ? "LP" : "HP", hierarchical ? 2 : 1);
        } else if (standard == 3) {
            line(P, "Standard: %s TransMode: %s %s\n", r.u8(28) ? "DVB-T2Lite" : "DVB-T2", fft, r.u8(29) ? "BWExt" : "");
            line(P, "Mod: %s%s %s GuardInterval: %s\n", constellation, r.u8(30) ? "(R)" : "", rate, guard);
            const unsigned pp = r.u8(33);
            // Pilot pattern values 1 to 8 print as PP1 to PP8; any other value prints Unknown.
            line(P, "TXMode: %s Frame: %s PilotPattern: %s FEF: %s\n", r.u8(31) ? "MISO" : "SISO",
                 r.u8(27) == 0 ? "16k" : "64k", pp >= 1 && pp <= 8 ? ("PP" + std::to_string(pp)).c_str() : "Unknown",
                 r.u8(32) == 0 ? "Present" : "None");
            line(P, "Stream: %u TotalStreams: %u\n", r.u8(25), r.u8(26));
            line(P, "T2System: 0x%04x. T2Version: %s\n", r.u16(36), words::t2Version(r.u16(34)));
        } else {
            line(P, "Standard Other/Unknown\n");
        }
        // CellID is printed for every type 1 standard, including unknown ones.
        line(P, "CellID: %u\n", r.u16(20));
    } else {
        // Types other than 0 and 1 keep the tuned symbol rate at byte 20 instead of 16.
        line(P, "Tuned Symbol Rate: %lu Baud\n", r.u32(20));
        line(P, "Tuned Constellation: %s\n", words::inputConstellation(r.u8(25)));
    }
}

// The RF input lines of a block in a mode other than disabled; -1 for an
// input type without a text.
int rfLines(Context& c, shm_rfin_slotstatus& b, unsigned index, const Record& r, const std::string& P) {
    const Settings& s = c.settings;
    // Types above 2 have no text, so the report stops here with -1.
    if (r.u8(4) > 2) {
        line(P, "Unknown Input Type");
        return -1;
    }
    line(P, "Prog Input Type: %s\n", words::inputType(r.u8(4)));
    if (s.verbose) programmed(c, b, index, r, P);
    const bool locked = b.test_bits(0x8, 0x8);
    line(P, "Status: %s\n", locked ? "Locked" : "Unlocked");
    if (s.verbose) {
        // Power is stored in dBm; the dBuV option adds 108, so -60 dBm prints as 48 dBuV.
        const long power = b.load_field<int32_t>(L::Nim::POWER_DBM);
        // CN is stored in hundredths of a dB, so 1234 prints as 12.34 dB.
        line(P, "CN: %.2f dB Power: %ld %s\n", b.load_field<int32_t>(L::Nim::CN) / 100.0, s.dbuv ? power + 108 : power,
             s.dbuv ? "dBuV" : "dBm");
        // Readings above 100 print as 0.
        auto percent = [](unsigned v) { return v > 100 ? 0u : v; };
        line(P, "SSI: %u SQI: %u\n", percent(b.load_field<uint8_t>(L::Nim::SIGNAL_STRENGTH)),
             percent(b.load_field<uint8_t>(L::Nim::SIGNAL_QUALITY)));
    }
    if (locked && s.verbose) {
        // The error rates are stored scaled by 1e7, so a BER of 25 prints as 2.50e-06.
        line(P, "Quality: %s BER: %1.2e PER: %1.2e CBER: %1.2e\n",
             words::signalQuality(b.load_field<uint8_t>(L::Nim::QUALITY_CLASS)), u32(b, L::Nim::BER) / 1e7,
             u32(b, L::Nim::PER) / 1e7, u32(b, L::Nim::CBER) / 1e7);
        // Adds the block's signed offset to the frequency programmed in record byte 0.
        line(P, "Tuned Frequency: %ld KHz\n", static_cast<long>(r.u32(0)) + b.load_field<int32_t>(L::Nim::FREQ_OFFSET));
        tuned(r, P);
        line(P, "TSClk: %lu KHz\n", u32(b, L::Nim::TS_CLOCK));
        line(P, "BR: %lu bps SI: %lu bps\n", u32(b, L::Nim::TS_BITRATE), u32(b, L::Nim::SI_BITRATE));
    }
    // An RF input's TS lines need the signal lock as well as the TS lock tested inside.
    if (locked) transportStream(c, b, P, false);
    if (s.measure) stateTimes(b, P);
    return 0;
}

}  // namespace

int rfInputReport(Context& c, unsigned index) {
    const std::string P = "RFin" + std::to_string(index);
    line(P, "Start\n");
    int result = 0;
    {
        shm_rfin_slotstatus b(index, LINK_TIMEOUT_NONE);
        if (b.link_to_shared_memory() != 0) {
            line(P, "No RF input matches requested index\n");
            result = -1;
        } else {
            loadAlarms(c, b);
            alarmLines(c, P, b);
            Record r;
            // A negative result means the record could not be read; mode 0 prints only the Mode
            // line.
            const int mode = retried([&] { return b.Get_tuning_status_and_mode(r.bytes, sizeof r.bytes); });
            if (mode < 0) {
                text("Unable to access NIM data\n");
                result = -1;
            } else {
                line(P, "Mode: %s\n", words::blockMode(mode));
                // The report returns rfLines' result, -1 only for an input type without a text.
                if (mode != 0) result = rfLines(c, b, index, r, P);
            }
        }
    }
    line(P, "End\n\n");
    return result;
}

int ipInputReport(Context& c, unsigned index) {
    const std::string P = "IPin" + std::to_string(index);
    const Settings& s = c.settings;
    line(P, "Start\n");
    int result = 0;
    {
        shm_ipin_slotstatus b(index, LINK_TIMEOUT_NONE);
        if (b.link_to_shared_memory() != 0) {
            line(P, "No IP input matches requested index\n");
            result = -1;
        } else {
            loadAlarms(c, b);
            alarmLines(c, P, b);
            ip_input_config_t cfg{};
            const int mode = retried([&] { return b.Query_Current_Config(&cfg, sizeof cfg); });
            if (mode < 0) {
                text("Unable to access IP config data\n");
                result = -1;
            } else {
                line(P, "Mode: %s\n", words::blockMode(mode));
                if (mode != 0) {
                    if (s.verbose) {
                        // A zero destination address prints as Unicast; any other is printed in
                        // dotted form.
                        line(P, "Prog dstIP/port: %s/%u\n",
                             cfg.destination_address == 0 ? "Unicast" : dotted(cfg.destination_address).c_str(),
                             static_cast<unsigned>(cfg.destination_port));
                        line(P, "Prog Protocol: %s\n", words::ipProtocol(cfg.protocol));
                    }
                    // Status bit 0x8 shows whether UDP data arrives.
                    line(P, "Status UDP: %s\n", b.test_bits(0x8, 0x8) ? "OK" : "No data");
                    if (s.verbose) line(P, "SI: %lu bps\n", u32(b, L::Nim::SI_BITRATE));
                    // Called whatever the UDP status is; it returns early itself when the stream
                    // is not locked.
                    transportStream(c, b, P, true);
                    if (s.measure) stateTimes(b, P);
                }
            }
        }
    }
    line(P, "End\n\n");
    return result;
}

}  // namespace slotstatus
}  // namespace vornal
