// The parts of the EN 50221 stack that are not built yet: no slot has an MMI
// context, and no CA PMT is taken.
#include "ci_driver.h"
#include "libci.h"
#include "mmi_hold.h"

#include <platform/log.h>

int APP_Send_CAPMT(uint16_t ssnb, uint32_t length, const uint8_t*) {
    vornal::logSys(LOG_ERR, "APP_Send_CAPMT: SESS %u: %u bytes refused, no stack", ssnb, length);
    return -1;
}


int32_t mmi_slot_open(unsigned) { return 0; }
int32_t mmi_slot_end(unsigned, int32_t) { return -2; }
int32_t mmi_slot_cancel(unsigned, int32_t, uint8_t) { return -2; }
int32_t mmi_slot_answer(unsigned, int32_t, uint8_t, const std::string&) { return -2; }
