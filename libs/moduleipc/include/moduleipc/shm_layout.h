/*
 * Gives, as compile-time constants, the payload offset of every field of each kind of module
 * block, so that any process finds each field where the board's processes put it. Blocks that
 * embed a process-shared mutex are templates on the mutex size M. Fields before the mutex have
 * fixed offsets, and every later offset is chained from the mutex offset plus M, so a different
 * mutex size shifts all of them by one amount. The board instances are checked against literal
 * figures, and the aliases pick the build target's mutex size. These are the offsets that
 * shared_memory_block::field and mutex_at take; those functions add the 4-byte header themselves.
 */
#pragma once
// Byte layout of every shared-memory block of a module.
//
// The layouts were laid down for a 32-bit board whose pthread_mutex_t takes
// 24 bytes.  Field order and widths are kept as they are; every offset that
// follows an embedded mutex is computed from the mutex size, so the same
// tables give the board's layout (Layout<24>) and this machine's
// (Layout<sizeof(pthread_mutex_t)>).  The static assertions at the end check
// the board figures.  Offsets are counted from the payload, i.e. from byte 4
// of the object (bytes 0-3 hold the payload size).
//
// Only the offsets that follow a mutex move: input blocks from the tuning
// status on, CAM blocks from the CAM information version on, output blocks
// from the configuration version on.  Readers must take every offset from
// here, never retype a number.
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace vornal {
namespace shm {

// Size of the payload-size word at the start of each object. Offsets here exclude it, so an object
// byte is the offset plus 4; for example, TS_BITRATE 72 of an input block sits at object byte 76.
constexpr std::size_t kHeaderBytes = 4;
// Only the board static_asserts use this, through the Layout<24> instances.
constexpr std::size_t kBoardMutexBytes = 24;
// Mutex size of the build target. When it equals 24, the aliases give exactly the board offsets.
// With a 40-byte mutex, every offset after a mutex moves by 16, so input TUNING_VALID goes from
// 32988 to 33004.
constexpr std::size_t kMutexBytes = sizeof(pthread_mutex_t);

// Input block "\shm_nimrf<i>" / "\shm_nimip<i>".
template <std::size_t M>
struct NimLayout {
    // Holds the shm_atomic_flags status word. At payload offset 0 it is object byte 4, so it stays
    // 4-byte aligned.
    static constexpr std::size_t STATUS = 0;
    static constexpr std::size_t CREATOR_VALUE = 4;
    static constexpr std::size_t LOGICAL_ID = 8;
    static constexpr std::size_t PAT_SERVICES = 12;       // u16
    static constexpr std::size_t TSID_ONID = 16;
    // The active and mask bitmaps are adjacent, three words each, at bytes 20-31 and 32-43. That
    // leaves room for 96 alarm definitions under shm_alarms's limit of 32 x words.
    static constexpr std::size_t ALARM_ACTIVE = 20;       // u32[3]
    static constexpr std::size_t ALARM_MASK = 32;         // u32[3]
    static constexpr std::size_t ALARM_WORDS = 3;
    // Three single bytes at 44-46, with byte 47 left out so that POWER_DBM at 48 stays word
    // aligned.
    static constexpr std::size_t QUALITY_CLASS = 44;      // u8
    static constexpr std::size_t SIGNAL_STRENGTH = 45;    // u8
    static constexpr std::size_t SIGNAL_QUALITY = 46;     // u8
    static constexpr std::size_t POWER_DBM = 48;          // i32
    static constexpr std::size_t CN = 52;                 // i32, 1/100 dB
    static constexpr std::size_t FREQ_OFFSET = 56;        // i32 kHz
    static constexpr std::size_t CBER = 60;
    static constexpr std::size_t BER = 64;
    static constexpr std::size_t PER = 68;
    static constexpr std::size_t TS_BITRATE = 72;
    static constexpr std::size_t TS_CLOCK = 76;
    static constexpr std::size_t SECONDS = 80;            // u32[4]: inactive, nominal, impaired, no service
    static constexpr std::size_t SI_BITRATE = 96;
    static constexpr std::size_t PACKETS = 100;
    static constexpr std::size_t SYNC_ERRORS = 104;
    static constexpr std::size_t TEI_ERRORS = 108;
    static constexpr std::size_t OTHER_ERRORS = 112;      // u32[2]
    static constexpr std::size_t CC_ERRORS = 120;
    static constexpr std::size_t SECTIONS = 124;
    static constexpr std::size_t SECTIONS_MALFORMED = 128;
    static constexpr std::size_t SECTIONS_DROPPED = 132;
    static constexpr std::size_t SECTIONS_CRC = 136;
    static constexpr std::size_t UDP_TAGGED = 140;
    static constexpr std::size_t UDP_SYNC_ERRORS = 144;
    static constexpr std::size_t UDP_DROPPED = 148;
    static constexpr std::size_t SYNC_LOST = 152;
    static constexpr std::size_t SYNC_TIMEOUTS = 156;
    static constexpr std::size_t SYNC_RESETS = 160;
    static constexpr std::size_t TX_OVERFLOWS = 164;
    static constexpr std::size_t TX_RESETS = 168;
    static constexpr std::size_t REMUX_PID_OVERFLOWS = 172;
    static constexpr std::size_t PATTERN_OVERFLOWS = 176;
    static constexpr std::size_t DEMUX_OVERFLOWS = 180;
    static constexpr std::size_t PIDS_SEEN = 184;         // u16
    static constexpr std::size_t REMUX_PIDS_CAPACITY = 186;
    static constexpr std::size_t REMUX_PIDS_USED = 188;
    static constexpr std::size_t PATTERNS_CAPACITY = 190;
    static constexpr std::size_t PATTERNS_USED = 192;
    // One u32 for each 13-bit transport-stream PID value: 8192 entries, or 32768 bytes. They end
    // at 32964, where the tuning mutex starts.
    static constexpr std::size_t PID_RATES = 196;         // u32[8192]
    static constexpr std::size_t PID_COUNT = 8192;
    static constexpr std::size_t TUNING_MUTEX = PID_RATES + 4 * PID_COUNT;   // 32964
    // A one-byte flag right after the mutex. TUNING_STATUS starts 4 bytes later to stay word
    // aligned. On the board, the mutex spans 32964-32987, the flag sits at 32988 and the status at
    // 32992-33031.
    static constexpr std::size_t TUNING_VALID = TUNING_MUTEX + M;             // u8
    static constexpr std::size_t TUNING_STATUS = TUNING_VALID + 4;            // 40 bytes
    static constexpr std::size_t TUNING_STATUS_BYTES = 40;
    static constexpr std::size_t CONFIG_MUTEX = TUNING_STATUS + TUNING_STATUS_BYTES;
    // Version byte of the configuration handshake, with the acknowledged version in the following
    // byte. CONFIG_SLOT1 starts at +4, which keeps the slots word aligned.
    static constexpr std::size_t CONFIG_VERSION = CONFIG_MUTEX + M;           // u8, u8 acknowledged
    static constexpr std::size_t CONFIG_ACK = CONFIG_VERSION + 1;
    // Two 36-byte slots back to back, at 33060-33095 and 33096-33131 on the board. The scan
    // parameters word follows at 33132.
    static constexpr std::size_t CONFIG_SLOT1 = CONFIG_VERSION + 4;
    static constexpr std::size_t CONFIG_SLOT_BYTES = 36;
    static constexpr std::size_t CONFIG_SLOT2 = CONFIG_SLOT1 + CONFIG_SLOT_BYTES;
    static constexpr std::size_t SCAN_PARAMETERS = CONFIG_SLOT2 + CONFIG_SLOT_BYTES;
    static constexpr std::size_t SCAN_REQUEST = SCAN_PARAMETERS + 4;
    // A 20-byte name field whose end is PAYLOAD: 33160 on the board, or 33164 object bytes with
    // the header.
    static constexpr std::size_t TYPE_NAME = SCAN_REQUEST + 4;               // 20 bytes
    static constexpr std::size_t TYPE_NAME_BYTES = 20;
    static constexpr std::size_t PAYLOAD = TYPE_NAME + TYPE_NAME_BYTES;
};

// CAM chain block "\shm_cam<i>".
template <std::size_t M>
struct CamLayout {
    static constexpr std::size_t CHAIN_ID = 0;
    // TS_LOCKED and HW_TYPE are two bytes in the word at 4-7, and SERVICES resumes at the next
    // word.
    static constexpr std::size_t TS_LOCKED = 4;           // u8
    static constexpr std::size_t HW_TYPE = 5;             // u8
    static constexpr std::size_t SERVICES = 8;
    static constexpr std::size_t STREAMS = 12;
    static constexpr std::size_t MAX_DESCRAMBLED = 16;
    static constexpr std::size_t STREAMS3 = 20;
    // Four one-byte values at 25-28, then MEASURED_MBPS at 29. TS_BITRATE skips to 32 for word
    // alignment.
    static constexpr std::size_t FREE = 25;               // u8[4]: current, average, minimum, maximum
    static constexpr std::size_t MEASURED_MBPS = 29;      // u8
    static constexpr std::size_t TS_BITRATE = 32;
    static constexpr std::size_t CAM_BITRATE = 36;
    static constexpr std::size_t SYNC_LOST = 40;
    static constexpr std::size_t SYNC_TIMEOUTS = 44;
    static constexpr std::size_t SYNC_RESETS = 48;
    static constexpr std::size_t TX_OVERFLOWS = 52;
    static constexpr std::size_t TX_RESETS = 56;
    static constexpr std::size_t REMUX_PID_OVERFLOWS = 60;
    static constexpr std::size_t PATTERN_OVERFLOWS = 64;
    static constexpr std::size_t PIDS_SEEN = 68;          // u16
    static constexpr std::size_t REMUX_PIDS_CAPACITY = 70;
    static constexpr std::size_t REMUX_PIDS_USED = 72;
    static constexpr std::size_t PATTERNS_CAPACITY = 74;
    static constexpr std::size_t PATTERNS_USED = 76;
    static constexpr std::size_t OUT_IN_OVERFLOWS = 80;
    static constexpr std::size_t OUT_IN_UNDERFLOWS = 84;
    static constexpr std::size_t OUT_OVERFLOWS = 88;
    static constexpr std::size_t OUT_UNDERFLOWS = 92;
    static constexpr std::size_t OUT_IN_RESETS = 96;
    static constexpr std::size_t OUT_MUX_RESETS = 100;
    static constexpr std::size_t DEMUX_OVERFLOWS = 104;
    static constexpr std::size_t CAM_RESETS_EXTERNAL = 108;
    static constexpr std::size_t CAM_RESETS_PERTURBATION = 112;
    static constexpr std::size_t CAM_EXTRACTIONS = 116;
    static constexpr std::size_t CAM_INVALIDATIONS = 120;
    static constexpr std::size_t DESCRAMBLING_ALARMS = 124;
    static constexpr std::size_t CAM_NOT_READY = 128;
    static constexpr std::size_t CAM_READY_TIMEOUTS = 132;
    static constexpr std::size_t SECONDS = 136;           // u32[4]: inactive, nominal, no CAM, no link
    // Two-word bitmaps at 152-159 and 160-167, matching the 2 words that shm_cam_slotstatus gives
    // shm_alarms (at most 64 alarms). The mutex follows directly at 168.
    static constexpr std::size_t ALARM_ACTIVE = 152;      // u32[2]
    static constexpr std::size_t ALARM_MASK = 160;
    static constexpr std::size_t ALARM_WORDS = 2;
    // The only fixed offset of a mutex in this block. Everything after it is chained from it; on
    // the board the version lands at 168 + 24 = 192.
    static constexpr std::size_t CAM_MUTEX = 168;
    static constexpr std::size_t CAMINFO_VERSION = CAM_MUTEX + M;
    static constexpr std::size_t CAMINFO_ACK = CAMINFO_VERSION + 1;
    // Start of the CAM information record. Its 564 bytes match the size asserted for CamInfo, so
    // PAYLOAD is 196 + 564 = 760 on the board.
    static constexpr std::size_t CAMINFO = CAMINFO_VERSION + 4;
    static constexpr std::size_t CAMINFO_BYTES = 564;
    static constexpr std::size_t PAYLOAD = CAMINFO + CAMINFO_BYTES;
};

// Free-to-air chain block "\shm_fta<i>" (no mutex).
struct FtaLayout {
    // There is no mutex, so this layout needs no template and is the same on every machine. Its
    // alarm bitmaps end the payload at 80.
    static constexpr std::size_t CHAIN_ID = 0;
    static constexpr std::size_t SERVICES = 4;
    static constexpr std::size_t FREE = 8;                // u8[4]
    static constexpr std::size_t REMUX_PID_OVERFLOWS = 12;
    static constexpr std::size_t PATTERN_OVERFLOWS = 16;
    static constexpr std::size_t PIDS_SEEN = 20;          // u16
    static constexpr std::size_t REMUX_PIDS_CAPACITY = 22;
    static constexpr std::size_t REMUX_PIDS_USED = 24;
    static constexpr std::size_t PATTERNS_CAPACITY = 26;
    static constexpr std::size_t PATTERNS_USED = 28;
    static constexpr std::size_t OUT_IN_OVERFLOWS = 32;
    static constexpr std::size_t OUT_IN_UNDERFLOWS = 36;
    static constexpr std::size_t OUT_OVERFLOWS = 40;
    static constexpr std::size_t OUT_UNDERFLOWS = 44;
    static constexpr std::size_t OUT_IN_RESETS = 48;
    static constexpr std::size_t OUT_MUX_RESETS = 52;
    static constexpr std::size_t DEMUX_OVERFLOWS = 56;
    static constexpr std::size_t TS_BITRATE = 60;
    static constexpr std::size_t ALARM_ACTIVE = 64;       // u32[2]
    static constexpr std::size_t ALARM_MASK = 72;
    static constexpr std::size_t ALARM_WORDS = 2;
    static constexpr std::size_t PAYLOAD = 80;
};

// Module block "\shm_module" (no mutex).
struct ModuleLayout {
    // Also a plain struct without a mutex, so its offsets do not depend on the mutex size.
    static constexpr std::size_t STATUS = 0;
    static constexpr std::size_t CREATED_MARK = 4;        // i32, -1 at creation
    static constexpr std::size_t FAN_RPM = 12;            // u8
    static constexpr std::size_t RF_PLL_STATE = 13;       // u8
    static constexpr std::size_t RF_DAC_STATE = 14;       // u8
    static constexpr std::size_t RF_INPUT_MODE = 16;      // u8
    static constexpr std::size_t CPU_TEMPERATURE = 20;    // i32, 1/1000 degree
    static constexpr std::size_t PCB_TEMPERATURE = 24;
    static constexpr std::size_t FPGA_TEMPERATURE = 28;
    static constexpr std::size_t RF_ATTENUATION = 32;
    static constexpr std::size_t REMUXER_STATE = 36;
    static constexpr std::size_t FTA_CHAINS = 40;         // u8
    static constexpr std::size_t CPU_USAGE = 41;          // u8
    static constexpr std::size_t RAM_USAGE = 42;
    static constexpr std::size_t SYSTEM_USAGE = 43;
    static constexpr std::size_t STORAGE_USAGE = 44;
    static constexpr std::size_t SLOT = 45;               // u8
    static constexpr std::size_t FPGA_NET_MODE = 46;      // u8
    static constexpr std::size_t RJ45_LINK = 48;          // u32: speed 0-7, untouched 8-15, counter 16-31
    static constexpr std::size_t FPGA_IP = 52;
    static constexpr std::size_t FPGA_NETMASK = 56;
    static constexpr std::size_t FPGA_GATEWAY = 60;
    // Thirteen bytes at 64-76. The alarm bitmaps start at the next free word, 80.
    static constexpr std::size_t ALLOWED_CONFIG = 64;     // 13 bytes
    static constexpr std::size_t ALARM_ACTIVE = 80;       // u32[2]
    static constexpr std::size_t ALARM_MASK = 88;
    static constexpr std::size_t ALARM_WORDS = 2;
    static constexpr std::size_t PAYLOAD = 96;
};

// Output block "\shm_out{rf,mpts,spts}<i>".
template <std::size_t M>
struct OutputLayout {
    static constexpr std::size_t OUTPUT_ID = 0;
    static constexpr std::size_t SLOT_IN_FORCE = 4;       // u8
    // CELL_ID takes bytes 6-7 after the single byte at 4, and SERVICES takes 8-9. FREE's four
    // bytes then sit at 11-14, with TS_STATE on the next word, 16.
    static constexpr std::size_t CELL_ID = 6;             // u16
    static constexpr std::size_t SERVICES = 8;            // u16
    static constexpr std::size_t FREE = 11;               // u8[4]
    static constexpr std::size_t TS_STATE = 16;           // 3 = running
    static constexpr std::size_t TSID_ONID = 20;
    static constexpr std::size_t WORD24 = 24;             // i32, -1 at creation
    static constexpr std::size_t WORD28 = 28;             // i32, -1 at creation
    static constexpr std::size_t MODULATOR_STATE = 32;
    static constexpr std::size_t ALARM_ACTIVE = 36;       // u32[2]
    static constexpr std::size_t ALARM_MASK = 44;
    static constexpr std::size_t ALARM_WORDS = 2;
    static constexpr std::size_t BITRATE = 52;
    // Fixed offset of the output block's only mutex. On the board the mutex spans 56-79, so
    // CONFIG_VERSION is 80.
    static constexpr std::size_t CONFIG_MUTEX = 56;
    static constexpr std::size_t CONFIG_VERSION = CONFIG_MUTEX + M;
    static constexpr std::size_t CONFIG_ACK = CONFIG_VERSION + 1;
    static constexpr std::size_t CONFIG_SLOT1 = CONFIG_VERSION + 4;
    static constexpr std::size_t CONFIG_SLOT_BYTES = 24;
    static constexpr std::size_t CONFIG_SLOT2 = CONFIG_SLOT1 + CONFIG_SLOT_BYTES;
    // A single byte padded to a word, so the counters start at MODULATOR_RESET + 4 (136 on the
    // board).
    static constexpr std::size_t MODULATOR_RESET = CONFIG_SLOT2 + CONFIG_SLOT_BYTES;  // u8
    static constexpr std::size_t MUX_IN_OVERFLOWS = MODULATOR_RESET + 4;
    static constexpr std::size_t MUX_IN_UNDERFLOWS = MUX_IN_OVERFLOWS + 4;
    // These counters are given as multiples of 4 from MUX_IN_OVERFLOWS rather than chained, so on
    // the board they take 140 through 160. Inserting or reordering a counter means renumbering
    // every later step by hand.
    static constexpr std::size_t MUX_OUT_OVERFLOWS = MUX_IN_OVERFLOWS + 8;
    static constexpr std::size_t MUX_OUT_UNDERFLOWS = MUX_IN_OVERFLOWS + 12;
    static constexpr std::size_t MUX_IN_RESETS = MUX_IN_OVERFLOWS + 16;
    static constexpr std::size_t MUX_RESETS = MUX_IN_OVERFLOWS + 20;
    static constexpr std::size_t FURTHER_COUNTERS = MUX_IN_OVERFLOWS + 24;  // u32[2]
    // The step is +32 because FURTHER_COUNTERS holds two words, at +24 and +28. The four seconds
    // counters then run from 168 to 183, which is why PAYLOAD is 184.
    static constexpr std::size_t SECONDS = MUX_IN_OVERFLOWS + 32;           // u32[4]
    static constexpr std::size_t PAYLOAD = SECONDS + 16;
};

// The board's figures.
static_assert(NimLayout<kBoardMutexBytes>::TUNING_MUTEX == 32964, "input layout");
// Each assertion pins one chained offset of the board layout. A change to a field width or order
// before it then fails to compile instead of silently shifting every later field.
static_assert(NimLayout<kBoardMutexBytes>::TUNING_STATUS == 32992, "input layout");
static_assert(NimLayout<kBoardMutexBytes>::CONFIG_MUTEX == 33032, "input layout");
static_assert(NimLayout<kBoardMutexBytes>::CONFIG_VERSION == 33056, "input layout");
static_assert(NimLayout<kBoardMutexBytes>::CONFIG_SLOT1 == 33060, "input layout");
static_assert(NimLayout<kBoardMutexBytes>::CONFIG_SLOT2 == 33096, "input layout");
static_assert(NimLayout<kBoardMutexBytes>::SCAN_PARAMETERS == 33132, "input layout");
static_assert(NimLayout<kBoardMutexBytes>::SCAN_REQUEST == 33136, "input layout");
static_assert(NimLayout<kBoardMutexBytes>::TYPE_NAME == 33140, "input layout");
static_assert(NimLayout<kBoardMutexBytes>::PAYLOAD == 33160, "input layout");
// CAM figures: 168 + 24 = 192 for the version, the record 4 bytes later at 196, and 196 + 564 =
// 760 for the end.
static_assert(CamLayout<kBoardMutexBytes>::CAMINFO_VERSION == 192, "CAM layout");
static_assert(CamLayout<kBoardMutexBytes>::CAMINFO == 196, "CAM layout");
static_assert(CamLayout<kBoardMutexBytes>::PAYLOAD == 760, "CAM layout");
// Output figures: 56 + 24 = 80 for the version, slots at 84 and 108 (24 bytes each), the reset
// byte at 132, counters from 136, seconds at 168 and the end at 184.
static_assert(OutputLayout<kBoardMutexBytes>::CONFIG_VERSION == 80, "output layout");
static_assert(OutputLayout<kBoardMutexBytes>::CONFIG_SLOT1 == 84, "output layout");
static_assert(OutputLayout<kBoardMutexBytes>::CONFIG_SLOT2 == 108, "output layout");
static_assert(OutputLayout<kBoardMutexBytes>::MODULATOR_RESET == 132, "output layout");
static_assert(OutputLayout<kBoardMutexBytes>::MUX_IN_OVERFLOWS == 136, "output layout");
static_assert(OutputLayout<kBoardMutexBytes>::SECONDS == 168, "output layout");
static_assert(OutputLayout<kBoardMutexBytes>::PAYLOAD == 184, "output layout");

// This machine's layouts.
using Nim = NimLayout<kMutexBytes>;
using Cam = CamLayout<kMutexBytes>;
using Fta = FtaLayout;
using Module = ModuleLayout;
using Output = OutputLayout<kMutexBytes>;

// Words after a mutex stay 4-byte aligned in the mapping (the payload
// starts 4 bytes into a page-aligned mapping).
static_assert(kMutexBytes % 4 == 0, "mutex size keeps word alignment");
// field<T> throws std::out_of_range when offset + 4 is not a multiple of alignof(T). These checks
// keep the scan request word and the first output slot valid for 4-byte fields with this machine's
// mutex size.
static_assert((Nim::SCAN_REQUEST + kHeaderBytes) % 4 == 0, "scan word alignment");
static_assert((Output::CONFIG_SLOT1 + kHeaderBytes) % 4 == 0, "slot alignment");

}  // namespace shm
}  // namespace vornal
