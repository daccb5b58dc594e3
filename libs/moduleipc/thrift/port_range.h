#pragma once
// Index to port within a block of consecutive ports.
#include <cstdint>

namespace moduleipc_detail {

// The port of the 1-based index in the block start..end, or -1 when the
// index is 0 or lies past the block (no arithmetic wrap-around).
inline int32_t portInBlock(uint32_t index, int32_t start, int32_t end) {
    if (index == 0 || index > static_cast<uint32_t>(end - start + 1)) return -1;
    return start + static_cast<int32_t>(index - 1);
}

}  // namespace moduleipc_detail
