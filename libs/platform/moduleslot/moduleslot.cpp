// The module's slot number, read once from the detected-slot marker.
#include "platform/moduleslot.h"

#include <fstream>
#include <string>

#include "platform/paths.h"

namespace {

const char* const DETECTED_SLOT_FILE = "/tmp/vornal/detected-slot";

int readSlot() {
    std::ifstream in(vornal::rootedPath(DETECTED_SLOT_FILE));
    long value = 0;
    if (!(in >> value)) return 0;
    if (value < 0 || value > 10) return 0;
    return static_cast<int>(value);
}

}  // namespace

int get_cached_module_slot() {
    static const int slot = readSlot();
    return slot;
}
