#pragma once
// The texts the reports give to coded values.
#include <cstddef>
#include <string>

namespace vornal {
namespace slotstatus {

// One list of texts for codes 0..size-1.
struct Vocabulary {
    const char* const* texts;
    std::size_t size;
    // The text of code, or fallback for a code outside the list.
    const char* operator()(long code, const char* fallback = "Unknown") const {
        return code >= 0 && static_cast<std::size_t>(code) < size ? texts[code] : fallback;
    }
};

namespace words {
extern const Vocabulary streamType, serviceType, blockMode, ipProtocol, camInterface, camState;
extern const Vocabulary cofdmBandwidth, cofdmMode, cofdmConstellation, cofdmGuard, cofdmCodeRate, qamConstellation;
extern const Vocabulary inputType, inputBandwidth, lnbVoltageTone, signalQuality, fecCodeRate, rollOff, fftMode;
extern const Vocabulary inputConstellation, inputGuard, hierarchy, rfMode, rfInputMode, rj45Link, fpgaIpMode;
extern const Vocabulary rfPll, rfDac;
// DSCP names of a QoS code point, "Unknown" for others.
const char* qos(unsigned code);
// DVB-T2 version text of its code, "Unknown" for others.
const char* t2Version(unsigned code);
}  // namespace words

}  // namespace slotstatus
}  // namespace vornal
