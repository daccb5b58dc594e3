// The RF, MPTS and SPTS output reports.
#include <moduleipc/shm_layout.h>
#include <moduleipc/shm_output.h>

#include "report_common.h"
#include "vocabulary.h"

namespace vornal {
namespace slotstatus {

namespace {

namespace L = vornal::shm;
namespace rmx = vornal::thrift::remuxer;

unsigned u(const shared_memory_block& b, std::size_t o) { return b.load_field<uint32_t>(o); }
// A byte counting halves: a stored 37 reads as 18.5.
double half(const shared_memory_block& b, std::size_t o) { return b.load_field<uint8_t>(o) * 0.5; }

// The input service an output service takes, or null.
const rmx::inputServiceStatus* inputService(const rmx::remuxerStatus& status, int32_t input, int32_t sid) {
    // Null when either the input or its service ID is absent from the remuxer status.
    auto in = status.Inputs.find(input);
    if (in == status.Inputs.end()) return nullptr;
    auto svc = in->second.inputServices.find(sid);
    return svc == in->second.inputServices.end() ? nullptr : &svc->second;
}

void serviceList(const Context& c, const shm_output_base& b, const std::string& P) {
    const Settings& s = c.settings;
    // Service data that is not ready yet is as good as none.
    if (!c.remuxer || !c.remuxer->servicesReady) {
        line(P, "  Could not obtain services\n");
        return;
    }
    // The block's output ID is the key into the remuxer's outputs. An unknown output or one with
    // no services prints nothing, not even the List header.
    auto out = c.remuxer->Outputs.find(static_cast<int32_t>(b.load_field<uint32_t>(L::Output::OUTPUT_ID)));
    if (out == c.remuxer->Outputs.end() || out->second.outputServices.empty()) return;
    line(P, "List:\n");
    for (const auto& entry : out->second.outputServices) {
        const rmx::outputServiceStatus& svc = entry.second;
        line(P, " %s:  ", id16(s, static_cast<unsigned>(entry.first)).c_str());
        const rmx::inputServiceStatus* in = nullptr;
        // An input ID or SID below 1 marks an unused slot. in stays null, so the stream list below
        // is skipped for it.
        if (svc.inputID < 1 || svc.inputSID < 1) {
            text("Empty Slot\n");
        } else {
            in = inputService(*c.remuxer, svc.inputID, svc.inputSID);
            text("InSvc: %u/%s Name: %s\n", static_cast<unsigned>(svc.inputID),
                 id16(s, static_cast<unsigned>(svc.inputSID)).c_str(), in ? in->name.c_str() : "Not Found");
        }
        if (svc.descramblingActive) {
            // The CAM service is "None" when camSid was not set in the status.
            line(P, "  CamSvc: %s", svc.__isset.camSid ? id16(s, static_cast<unsigned>(svc.camSid)).c_str() : "None");
            text(" Errors: Desc %u Sel %u Comp %u\n", static_cast<unsigned>(svc.descramblingError),
                 static_cast<unsigned>(svc.selectionError), static_cast<unsigned>(svc.caNotCompatibleError));
        }
        // Streams are listed only with the streams setting, when the output service has streams,
        // and when its input service was found.
        if (!s.streams || svc.outputStreams.empty() || in == nullptr) continue;
        line(P, "  Streams:\n");
        // Walks the input service's streams, not the output's. Each line shows the input PID, then
        // the remuxed PID when it is set, then the output PID. An input stream with no output
        // entry prints "/None".
        for (const auto& st : in->inputStreams) {
            line(P, "   %s", pid(s, static_cast<uint16_t>(st.first)).c_str());
            auto o = svc.outputStreams.find(st.first);
            const char* type = words::streamType(st.second.Streamtype);
            if (o == svc.outputStreams.end()) {
                text("/None: %s\n", type);
                continue;
            }
            if (o->second.__isset.rmxPID) text("/%s", pid(s, static_cast<uint16_t>(o->second.rmxPID)).c_str());
            text("/%s: %s BS %02x DS %02x\n", pid(s, static_cast<uint16_t>(o->second.outputPID)).c_str(), type,
                 static_cast<unsigned>(static_cast<uint8_t>(o->second.blockStatus)),
                 static_cast<unsigned>(static_cast<uint8_t>(o->second.decryptStatus)));
        }
    }
}

// The transport-stream lines of an output.
void transportStream(const Context& c, const shm_output_base& b, const std::string& P, bool free) {
    const Settings& s = c.settings;
    // The whole transport-stream section, including the service list and free figures, appears
    // only in verbose mode.
    if (!s.verbose) return;
    const uint32_t state = b.load_field<uint32_t>(L::Output::TS_STATE);
    // Only 3 counts as running and 1 as down. Every other value prints "Disabled" and skips the
    // service lines.
    line(P, "TS Status: %s\n", state == 3 ? "Running" : state == 1 ? "Down" : "Disabled");
    if (state == 3) {
        const unsigned services = b.load_field<uint16_t>(L::Output::SERVICES);
        const uint32_t ids = b.load_field<uint32_t>(L::Output::TSID_ONID);
        // The low 16 bits are printed first: 0x00010002 prints as 0x0002/0x0001.
        line(P, "TS Services: %u IDs: %s/%s\n", services, id16(s, ids & 0xFFFF).c_str(), id16(s, ids >> 16).c_str());
        if (s.lists() && services > 0) serviceList(c, b, P);
    }
    // Four bytes from FREE onward hold current, average, minimum and maximum in half-percent
    // units.
    if (free)
        line(P, "TS Free: Current %.1f%% Avg %.1f%% Min %.1f%% Max %.1f%%\n", half(b, L::Output::FREE),
             half(b, L::Output::FREE + 1), half(b, L::Output::FREE + 2), half(b, L::Output::FREE + 3));
}

void muxerStats(const shared_memory_block& b, const std::string& P) {
    line(P, "Muxer Stats: InOverflows %u InUnderflows %u InResets %u OutOverflow %u OutUnderflows %u MuxResets %u \n",
         u(b, L::Output::MUX_IN_OVERFLOWS), u(b, L::Output::MUX_IN_UNDERFLOWS), u(b, L::Output::MUX_IN_RESETS),
         u(b, L::Output::MUX_OUT_OVERFLOWS), u(b, L::Output::MUX_OUT_UNDERFLOWS), u(b, L::Output::MUX_RESETS));
}

void stateTimes(const shared_memory_block& b, const std::string& P) {
    uint32_t t[4];
    // The counters from SECONDS are, in order, inactive, nominal, impaired and no-service seconds.
    counters(b, L::Output::SECONDS, t);
    timeInState(P, t, "Impaired", "NoService");
}

void rfLines(const Context& c, shm_rf_modulator_slotstatus& b, const shm_rf_output_config_t& cfg,
             const std::string& P) {
    const Settings& s = c.settings;
    const uint32_t state = b.load_field<uint32_t>(L::Output::MODULATOR_STATE);
    // All three low bits must be set: a state of 7 prints "Locked", and 5 prints "Unlocked".
    line(P, "Status: %s\n", (state & 7) == 7 ? "Locked" : "Unlocked");
    if (s.verbose) {
        // Type 0 prints the DVB-T settings and type 1 the DVB-C ones. Any other type prints only
        // the bitrate.
        const uint8_t type = c.module->allowed_config().rfOutputType;
        if (type == 0) {
            // The configured frequency is divided by 1000 and shown with three decimals: 474000
            // prints as 474.000 MHz.
            line(P, "Prog Frequency: %.3f MHz Bandwidth: %s\n", cfg.frequency / 1000.0,
                 words::cofdmBandwidth(cfg.bandwidth, "UNKNOWN"));
            line(P, "Prog DVB-T Mode: %s Constellation: %s\n", words::cofdmMode(cfg.transmission_mode, "UNKNOWN"),
                 words::cofdmConstellation(cfg.constellation, "UNKNOWN"));
            line(P, "Prog GuardInterval: %s CodeRate: %s\n", words::cofdmGuard(cfg.guard_interval, "UNKNOWN"),
                 words::cofdmCodeRate(cfg.code_rate, "UNKNOWN"));
            line(P, "Prog CellID: 0x%04X\n", static_cast<unsigned>(b.load_field<uint16_t>(L::Output::CELL_ID)));
            if (cfg.inverted_spectrum) line(P, "Inverted Spectrum\n");
            if (cfg.in_depth_interleaver) line(P, "In Depth Interleaver Active\n");
            if (cfg.mpe_fec) line(P, "Signalling MPE FEC\n");
            if (cfg.time_slicing) line(P, "Signalling Timeslicing\n");
            if (cfg.windowing) line(P, "COFDM Windowing: %d\n", cfg.windowing);
        } else if (type == 1) {
            line(P, "Prog Frequency: %.3f MHz\n", cfg.frequency / 1000.0);
            line(P, "Prog DVB-C Symbol Rate: %u Kbaud Constellation: %s\n", static_cast<unsigned>(cfg.symbol_rate),
                 words::qamConstellation(cfg.qam_constellation, "UNKNOWN"));
            if (cfg.inverted_spectrum) text("Inverted Spectrum\n");
        }
        line(P, "BR: %ld bps\n", static_cast<long>(b.load_field<int32_t>(L::Output::BITRATE)));
    }
    // RF outputs always show the TS Free line.
    transportStream(c, b, P, true);
    if (s.statistics) {
        muxerStats(b, P);
        // ClearPacketStats is called only after the counters have been printed.
        b.ClearPacketStats();
    }
    if (s.measure) stateTimes(b, P);
}

// An MPTS or SPTS output.
template <class View>
int ipOutputReport(Context& c, unsigned index, const char* prefix, const char* kind, bool mpts) {
    // The prefix plus the index, as in "MPout3".
    const std::string P = prefix + std::to_string(index);
    const Settings& s = c.settings;
    View b(index, LINK_TIMEOUT_NONE);
    // A block that cannot be attached counts as a failed report.
    if (b.link_to_shared_memory() != 0) {
        text("No %s output matches requested index\n", kind);
        return -1;
    }
    loadAlarms(c, b);
    shm_output_config_t cfg{};
    // The config read is retried for up to about 3.1 seconds before giving up.
    const int mode = retried([&] { return b.Query_Current_Config(&cfg, sizeof cfg); });
    if (mode < 0) {
        text("Unable to acess IP config data\n");
        return -1;
    }
    // A mode of 0 ends the report successfully with no lines at all. The RF report, by contrast,
    // still prints Start, Mode and End.
    if (mode == 0) return 0;
    line(P, "Start\n");
    alarmLines(c, P, b);
    line(P, "Mode: %s\n", words::blockMode(mode));
    if (s.verbose) {
        line(P, "Prog dstIP/port: %s/%u\n", dotted(cfg.destination_address).c_str(),
             static_cast<unsigned>(cfg.destination_port));
        line(P, "Prog srcIP/port: %s/%u\n", dotted(cfg.source_address).c_str(), static_cast<unsigned>(cfg.source_port));
        line(P, "Prog TTL: %u\n", static_cast<unsigned>(cfg.ttl));
        line(P, "Prog QoS: %s\n", words::qos(cfg.qos));
        if (mpts) line(P, "Prog Bitrate: %u bps\n", cfg.bitrate);
        line(P, "Prog Protocol: %s\n", words::ipProtocol(cfg.protocol));
        // The template keyword is needed because b's type depends on View.
        if (mpts) line(P, "BR: %ld bps\n", static_cast<long>(b.template load_field<int32_t>(L::Output::BITRATE)));
    }
    // Only MPTS outputs show the TS Free line.
    transportStream(c, b, P, mpts);
    if (s.statistics) {
        if (mpts)
            muxerStats(b, P);
        else
            line(P, "Muxer Stats: TsOverflows %u PsiOverflows %u\n", u(b, L::Output::MUX_IN_OVERFLOWS),
                 u(b, L::Output::MUX_OUT_OVERFLOWS));
        b.ClearPacketStats();
    }
    if (s.measure) stateTimes(b, P);
    line(P, "End\n\n");
    return 0;
}

}  // namespace

int rfOutputReport(Context& c, unsigned index) {
    const std::string P = "RFemit" + std::to_string(index);
    int result = 0;
    {
        shm_rf_modulator_slotstatus b(index, LINK_TIMEOUT_NONE);
        shm_rf_output_config_t cfg{};
        int mode = -1;
        // Every outcome, success or failure, still ends with the End line printed below.
        if (b.link_to_shared_memory() != 0) {
            text("No RF output matches requested index\n");
            result = -1;
        } else if ((mode = retried([&] { return b.Query_Current_Config(&cfg, sizeof cfg); })) < 0) {
            text("Unable to acess RF config data\n");
            result = -1;
        } else {
            loadAlarms(c, b);
            line(P, "Start\n");
            alarmLines(c, P, b);
            line(P, "Mode: %s\n", words::blockMode(mode));
            // A mode of 0 prints the Mode line and End but no RF details.
            if (mode != 0) rfLines(c, b, cfg, P);
        }
    }
    line(P, "End\n\n");
    return result;
}

int mptsOutputReport(Context& c, unsigned index) {
    // The wrappers give the template the plain int(Context&, unsigned) form that the reports loop
    // takes as a function pointer.
    return ipOutputReport<shm_mpts_output_slotstatus>(c, index, "MPout", "MPTS", true);
}

int sptsOutputReport(Context& c, unsigned index) {
    return ipOutputReport<shm_spts_output_slotstatus>(c, index, "SPout", "SPTS", false);
}

}  // namespace slotstatus
}  // namespace vornal
