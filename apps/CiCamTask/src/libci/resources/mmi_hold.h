#pragma once
// The MMI contexts of the slots, held in the resource manager's slot records:
// the slot manager reaches a slot's current UI action through them.  Results: 0 success, -2 no MMI context for the slot,
// -3 zero or unknown handle, -4 not the screen shown.
#include <cstdint>
#include <string>

// Opens a UI action of the enter-menu kind on the slot (text flags 0x43):
// its handle, or 0 when none was opened.
int32_t mmi_slot_open(unsigned slot);
int32_t mmi_slot_end(unsigned slot, int32_t handle);
int32_t mmi_slot_cancel(unsigned slot, int32_t handle, uint8_t screenIndex);
int32_t mmi_slot_answer(unsigned slot, int32_t handle, uint8_t screenIndex, const std::string& text);
