// The parts of the EN 50221 stack that are not built yet: no slot has an MMI
// context.
#include "ci_driver.h"
#include "mmi_hold.h"

#include <platform/log.h>

int32_t mmi_slot_open(unsigned) { return 0; }
int32_t mmi_slot_end(unsigned, int32_t) { return -2; }
int32_t mmi_slot_cancel(unsigned, int32_t, uint8_t) { return -2; }
int32_t mmi_slot_answer(unsigned, int32_t, uint8_t, const std::string&) { return -2; }
