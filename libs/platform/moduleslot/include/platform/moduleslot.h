#pragma once
// The module's slot number in the chassis, as the module utilities give it.

// The slot (0 to 10) written in the detected-slot marker
// "/tmp/vornal/detected-slot" (under the platform root), read at the first
// call and kept for the life of the process; 0 when the marker is missing or
// holds no slot number.
int get_cached_module_slot();
