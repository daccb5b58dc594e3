// The CAM chain and remultiplexing chain reports.
#include <moduleipc/shm_cam.h>
#include <moduleipc/shm_layout.h>

#include "report_common.h"
#include "vocabulary.h"

namespace vornal {
namespace slotstatus {

namespace {

namespace L = vornal::shm;

// Widens the 32-bit field at byte offset o to unsigned long so it matches the %lu conversions used
// in the report lines.
unsigned long u32(const shared_memory_block& b, std::size_t o) { return b.load_field<uint32_t>(o); }
unsigned u16(const shared_memory_block& b, std::size_t o) { return b.load_field<uint16_t>(o); }
// The byte counts half-percent steps, so a stored 157 prints as 78.5.
double half(const shared_memory_block& b, std::size_t o) { return b.load_field<uint8_t>(o) * 0.5; }

// Reads four consecutive bytes from o: current, average, minimum and maximum free share, each in
// half-percent steps.
void freeLine(const shared_memory_block& b, const std::string& P, std::size_t o) {
    line(P, "TS Free: Current %.1f%% Avg %.1f%% Min %.1f%% Max %.1f%%\n", half(b, o), half(b, o + 1), half(b, o + 2),
         half(b, o + 3));
}

// Layout supplies the field offsets, so the CAM and FTA chains share one Remux Stats line.
template <class Layout>
void remuxStats(const shared_memory_block& b, const std::string& P) {
    // Only the low 16 bits of each 32-bit overflow counter are printed; a stored 0x00012345 prints
    // as 9029.
    line(P, "Remux Stats: InputPIDs %u RmxPIDs %u/%u Overflows %u UsedPatterns %u/%u Overflows %u\n",
         u16(b, Layout::PIDS_SEEN), u16(b, Layout::REMUX_PIDS_USED), u16(b, Layout::REMUX_PIDS_CAPACITY),
         static_cast<unsigned>(u32(b, Layout::REMUX_PID_OVERFLOWS) & 0xFFFF), u16(b, Layout::PATTERNS_USED),
         u16(b, Layout::PATTERNS_CAPACITY), static_cast<unsigned>(u32(b, Layout::PATTERN_OVERFLOWS) & 0xFFFF));
}

void camLines(const Context& c, shm_cam_slotstatus& b, const std::string& P) {
    const Settings& s = c.settings;
    line(P, "HwType: %s\n", words::camInterface(b.load_field<uint8_t>(L::Cam::HW_TYPE)));
    CamInfo info{};
    // Only a return of exactly 1 counts as filled; any other value prints Unknown and skips the
    // identity lines.
    const bool known = b.Get_cam_info(&info) == 1;
    line(P, "CAMStatus: %s\n", known ? words::camState(info.status) : "Unknown");
    // The identity and capability fields are printed only for statuses 2 and 3.
    if (known && (info.status == 2 || info.status == 3)) {
        // The texts end at their field's end even when the writer left no NUL.
        line(P, "Model: %.*s\n", static_cast<int>(sizeof info.model), info.model);
        line(P, "Manufacturer: %.*s\n", static_cast<int>(sizeof info.manufacturer), info.manufacturer);
        line(P, "Supported: %s CI+: %s\n", info.supported ? "yes" : "no", info.ciPlus ? "yes" : "no");
        line(P, "MaxServices: %u MaxStreams: %u\n", info.maxServices, info.maxStreams);
        line(P, "MaxBitrate: %u Mbps\n", info.maxBitrate);
    }
    // The Streams value is three counters joined by slashes.
    line(P, "Services: %u Streams: %u/%u/%u\n", static_cast<unsigned>(u32(b, L::Cam::SERVICES)),
         static_cast<unsigned>(u32(b, L::Cam::STREAMS)), static_cast<unsigned>(u32(b, L::Cam::MAX_DESCRAMBLED)),
         static_cast<unsigned>(u32(b, L::Cam::STREAMS3)));
    line(P, "TS Status: %s\n", b.load_field<uint8_t>(L::Cam::TS_LOCKED) ? "Locked" : "Unlocked");
    // A zero TS bitrate skips both bitrate lines and the free-capacity line.
    if (u32(b, L::Cam::TS_BITRATE) != 0) {
        line(P, "TS Bitrate: %lu bps CAM Bitrate: %lu bps\n", u32(b, L::Cam::TS_BITRATE), u32(b, L::Cam::CAM_BITRATE));
        line(P, "Measured Bitrate: %u Mbps\n", static_cast<unsigned>(b.load_field<uint8_t>(L::Cam::MEASURED_MBPS)));
        freeLine(b, P, L::Cam::FREE);
    }
    if (s.statistics) {
        // Narrows each counter to unsigned so it matches the %u conversions of the Output Stats
        // line.
        auto u = [&b](std::size_t o) { return static_cast<unsigned>(u32(b, o)); };
        line(P, "Output Stats: InOverflows %u InUnderflows %u InResets %u OutOverflow %u OutUnderflows %u MuxResets %u\n",
             u(L::Cam::OUT_IN_OVERFLOWS), u(L::Cam::OUT_IN_UNDERFLOWS), u(L::Cam::OUT_IN_RESETS),
             u(L::Cam::OUT_OVERFLOWS), u(L::Cam::OUT_UNDERFLOWS), u(L::Cam::OUT_MUX_RESETS));
        line(P, "Input Stats: SyncLost %lu SyncTimeout %lu SyncReset %lu DmxOverflow %lu TxOverflow %lu TxReset %lu\n",
             u32(b, L::Cam::SYNC_LOST), u32(b, L::Cam::SYNC_TIMEOUTS), u32(b, L::Cam::SYNC_RESETS),
             u32(b, L::Cam::DEMUX_OVERFLOWS), u32(b, L::Cam::TX_OVERFLOWS), u32(b, L::Cam::TX_RESETS));
        remuxStats<L::Cam>(b, P);
        line(P, "CAM Reset Stats: ExternalResets %lu PerturbationResets %lu DescramblingAlarms %lu\n",
             u32(b, L::Cam::CAM_RESETS_EXTERNAL), u32(b, L::Cam::CAM_RESETS_PERTURBATION),
             u32(b, L::Cam::DESCRAMBLING_ALARMS));
        line(P, "CAM State Stats: Extractions %lu Invalidations %lu NotReady %lu ReadyTimeouts %lu\n",
             u32(b, L::Cam::CAM_EXTRACTIONS), u32(b, L::Cam::CAM_INVALIDATIONS), u32(b, L::Cam::CAM_NOT_READY),
             u32(b, L::Cam::CAM_READY_TIMEOUTS));
        // Runs only after every counter above has been printed, so the counts are read before
        // ClearPacketStats is called.
        b.ClearPacketStats();
    }
    if (s.measure) {
        uint32_t t[4];
        // Fills t with the four counters stored from the SECONDS offset, which timeInState prints
        // under the NoCam and NoLink labels.
        counters(b, L::Cam::SECONDS, t);
        timeInState(P, t, "NoCam", "NoLink");
    }
}

// Same sequence as the CAM lines but with no hardware, CAM state, input sync or time-in-state
// fields.
void ftaLines(const Context& c, shm_fta_slotstatus& b, const std::string& P) {
    line(P, "Services: %u\n", static_cast<unsigned>(u32(b, L::Fta::SERVICES)));
    if (u32(b, L::Fta::TS_BITRATE) != 0) {
        line(P, "TS Bitrate: %lu bps\n", u32(b, L::Fta::TS_BITRATE));
        freeLine(b, P, L::Fta::FREE);
    }
    if (c.settings.statistics) {
        auto u = [&b](std::size_t o) { return static_cast<unsigned>(u32(b, o)); };
        line(P, "Output Stats: InOverflows %u InUnderflows %u InResets %u OutOverflow %u OutUnderflows %u MuxResets %u \n",
             u(L::Fta::OUT_IN_OVERFLOWS), u(L::Fta::OUT_IN_UNDERFLOWS), u(L::Fta::OUT_IN_RESETS),
             u(L::Fta::OUT_OVERFLOWS), u(L::Fta::OUT_UNDERFLOWS), u(L::Fta::OUT_MUX_RESETS));
        line(P, "Input Stats: DmxOverflow %lu\n", u32(b, L::Fta::DEMUX_OVERFLOWS));
        remuxStats<L::Fta>(b, P);
        b.ClearPacketStats();
    }
}

}  // namespace

// The prefix is "Cam" plus the index, so index 2 writes lines starting with Cam2; Start and End
// are written even when linking fails.
int camReport(Context& c, unsigned index) {
    const std::string P = "Cam" + std::to_string(index);
    line(P, "Start\n");
    int result = 0;
    {
        shm_cam_slotstatus b(index, LINK_TIMEOUT_NONE);
        // Any nonzero result means no block with this index; the report then returns -1 instead of
        // 0.
        if (b.link_to_shared_memory() != 0) {
            line(P, "No CAM Chain matches requested index\n");
            result = -1;
        } else {
            // Alarms are loaded before alarmLines prints them.
            loadAlarms(c, b);
            alarmLines(c, P, b);
            camLines(c, b, P);
        }
    }
    line(P, "End\n\n");
    return result;
}

// Mirrors camReport with the "Rmx" prefix and the FTA block.
int chainReport(Context& c, unsigned index) {
    const std::string P = "Rmx" + std::to_string(index);
    line(P, "Start\n");
    int result = 0;
    {
        shm_fta_slotstatus b(index, LINK_TIMEOUT_NONE);
        if (b.link_to_shared_memory() != 0) {
            line(P, "No Remuxing Chain matches requested index\n");
            result = -1;
        } else {
            loadAlarms(c, b);
            alarmLines(c, P, b);
            ftaLines(c, b, P);
        }
    }
    line(P, "End\n\n");
    return result;
}

}  // namespace slotstatus
}  // namespace vornal
