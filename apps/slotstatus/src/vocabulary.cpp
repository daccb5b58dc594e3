// The texts the reports give to coded values, one list per use.
#include "vocabulary.h"

namespace vornal {
namespace slotstatus {
namespace words {

namespace {

// Builds a Vocabulary from a string array, taking the count from the array's type, so the size
// stored with each list always equals its number of texts and adding an entry needs no second
// edit.
template <std::size_t N>
constexpr Vocabulary list(const char* const (&texts)[N]) {
    return Vocabulary{texts, N};
}

// The position of each text is its stream-type code. Every text is padded to ten characters so
// that the stream lists of the reports line up in columns, so a new entry should keep that width.
const char* const kStreamType[] = {"Other     ", "MPEG-2 Vid", "MPEG-1 Aud", "TTX Subs  ", "Teletext  ",
                                   "VBI Data  ", "DVB Subs  ", "AC-3 Aud  ", "AC-3+ Aud ", "H.264 Vid ",
                                   "AAC(L) Aud", "AAC(A) Aud", "DTS Aud   ", "HEVC Vid  ", "PCR PID   ",
                                   "AC-4 Aud  ", "MPEG-H Aud", "VVC Vid   ", "AVS3 Vid  "};
// Padded to five characters like the stream types. Code 3 gives "Video", as the service lines of
// the reports show in "Video(1)".
const char* const kServiceType[] = {"Unk. ", "Data ", "Radio", "Video"};
// The order is the code. Inserting a text anywhere but at the end shifts the meaning of every
// later code, and that holds for each list below.
const char* const kBlockMode[] = {"Disabled", "Normal", "Maintenance", "Scanning"};
const char* const kIpProtocol[] = {"UDP", "RTP"};
const char* const kCamInterface[] = {"Unknown", "CIMAX+", "ECP5 CAMIF"};
const char* const kCamState[] = {"Extracted", "Inserted", "Started", "Ready", "Invalid"};
const char* const kCofdmBandwidth[] = {"8 MHz", "7 MHz", "6 MHz", "5 MHz"};
const char* const kCofdmMode[] = {"2K", "8K"};
const char* const kCofdmConstellation[] = {"QPSK", "16QAM", "64QAM"};
const char* const kCofdmGuard[] = {"1/32", "1/16", "1/8", "1/4"};
const char* const kCofdmCodeRate[] = {"1/2", "2/3", "3/4", "5/6", "7/8"};
const char* const kQamConstellation[] = {"16QAM", "32QAM", "64QAM", "128QAM", "256QAM"};
const char* const kInputType[] = {"Satellite", "Terrestrial", "Cable"};
const char* const kInputBandwidth[] = {"6 MHz", "7 MHz", "8 MHz"};
const char* const kLnbVoltageTone[] = {"13 V No Tone", "18 V No Tone", "13 V 22 KHz", "18 V 22 KHz"};
const char* const kSignalQuality[] = {"Bad", "Marginal", "Good"};
// Not sorted by rate: the first five entries repeat kCofdmCodeRate and the rest follow, so the
// position is what a code means, not the size of the rate.
const char* const kFecCodeRate[] = {"1/2",   "2/3",   "3/4",   "5/6",   "7/8",   "4/5",   "8/9",
                                    "9/10",  "1/3",   "1/4",   "2/5",   "3/5",   "5/9",   "7/9",
                                    "8/15",  "11/15", "13/18", "9/20",  "11/20", "23/36", "25/36",
                                    "13/45", "26/45", "28/45", "32/45", "77/90"};
const char* const kRollOff[] = {"0.35", "0.25", "0.20"};
// Not in size order: code 2 is "4K" and code 5 is "1K", so lookups go by position only.
const char* const kFftMode[] = {"2K", "8K", "4K", "16K", "32K", "1K"};
const char* const kInputConstellation[] = {"QPSK",    "8PSK",     "16QAM",    "32QAM",    "64QAM",    "128QAM",
                                           "256QAM",  "1024QAM",  "4096QAM",  "8APSK-L",  "16APSK",   "16APSK-L",
                                           "32APSK-1", "32APSK-2", "32APSK-L", "DQPSK"};
const char* const kInputGuard[] = {"1/32", "1/16", "1/8", "1/4", "1/128", "19/128", "19/256", "1/64"};
// Code 0 gives an empty text, so a signal without hierarchy adds nothing where the caller places
// this word instead of printing "Unknown".
const char* const kHierarchy[] = {"", "Alpha=1", "Alpha=2", "Alpha=4"};
const char* const kRfMode[] = {"DVB-T", "DVB-C", "Disabled"};
const char* const kRfInputMode[] = {"4 Inputs",
                                    "1 Input + Loop",
                                    "1 Input + Loop - Input 3 detached",
                                    "1 Input + Loop - Input 4 detached",
                                    "1 Input + Loop - Inputs 3,4 detached",
                                    "1 Input - Input 2 detached",
                                    "1 Input - Inputs 2,4 detached",
                                    "1 Input - Inputs 2,3 detached"};
const char* const kRj45Link[] = {"Unknown",
                                 "Down",
                                 "10 Mbps. Half Duplex",
                                 "100 Mbps. Half Duplex",
                                 "1000 Mbps. Half Duplex",
                                 "10 Mbps. Full Duplex",
                                 "100 Mbps. Full Duplex",
                                 "1000 Mbps. Full Duplex"};
const char* const kFpgaIpMode[] = {"Fixed IP",
                                   "DHCP Working",
                                   "DHCP OK",
                                   "DHCP Error (No address)",
                                   "DHCP Error (LL Address)",
                                   "DHCP Error (Private Address)",
                                   "Interface Disabled"};
const char* const kRfPll[] = {"Unlocked", "Locked", "Disabled", "Unknown"};
const char* const kRfDac[] = {"Waiting for Clock", "Waiting for Data", "Locked", "Disabled", "Unknown"};

}  // namespace

// Each Vocabulary keeps a pointer to its array and the array's length. A code below zero or at or
// past the length gets the caller's fallback rather than a read beyond the array. For example,
// code 5 in qamConstellation, which has five texts, returns the fallback.
const Vocabulary streamType = list(kStreamType), serviceType = list(kServiceType), blockMode = list(kBlockMode),
                 ipProtocol = list(kIpProtocol), camInterface = list(kCamInterface), camState = list(kCamState),
                 cofdmBandwidth = list(kCofdmBandwidth), cofdmMode = list(kCofdmMode),
                 cofdmConstellation = list(kCofdmConstellation), cofdmGuard = list(kCofdmGuard),
                 cofdmCodeRate = list(kCofdmCodeRate), qamConstellation = list(kQamConstellation),
                 inputType = list(kInputType), inputBandwidth = list(kInputBandwidth),
                 lnbVoltageTone = list(kLnbVoltageTone), signalQuality = list(kSignalQuality),
                 fecCodeRate = list(kFecCodeRate), rollOff = list(kRollOff), fftMode = list(kFftMode),
                 inputConstellation = list(kInputConstellation), inputGuard = list(kInputGuard),
                 hierarchy = list(kHierarchy), rfMode = list(kRfMode), rfInputMode = list(kRfInputMode),
                 rj45Link = list(kRj45Link), fpgaIpMode = list(kFpgaIpMode), rfPll = list(kRfPll),
                 rfDac = list(kRfDac);

// Linear search over all 21 pairs, returning the first match. The table is not ordered by code, so
// a faster search would need it sorted first. Code 46 gives "EF", and any code not listed, such as
// 1, gives "Unknown".
const char* qos(unsigned code) {
    // Static, so the table is built once and only read afterwards.
    static const struct {
        unsigned code;
        const char* name;
    } names[] = {{0, "BE"},    {10, "AF11"}, {12, "AF12"}, {14, "AF13"}, {18, "AF21"}, {20, "AF22"},
                 {22, "AF23"}, {26, "AF31"}, {28, "AF32"}, {30, "AF33"}, {34, "AF41"}, {36, "AF42"},
                 {38, "AF43"}, {8, "CS1"},   {16, "CS2"},  {24, "CS3"},  {32, "CS4"},  {40, "CS5"},
                 {48, "CS6"},  {56, "CS7"},  {46, "EF"}};
    for (const auto& n : names)
        if (n.code == code) return n.name;
    return "Unknown";
}

// The code is the version digits run together: 131 gives "1.3.1". Every other value, including 0
// and 100, falls to "Unknown".
const char* t2Version(unsigned code) {
    switch (code) {
    case 111: return "1.1.1";
    case 121: return "1.2.1";
    case 131: return "1.3.1";
    default: return "Unknown";
    }
}

}  // namespace words
}  // namespace slotstatus
}  // namespace vornal
