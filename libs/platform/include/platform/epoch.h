#pragma once
// The earliest plausible time of this run, for telling a stream clock that cannot be right.
#include <cstdint>

namespace vornal {

// Seconds since the epoch: the build time of this software (UTC), since no clock this program reads can
// plausibly be earlier.
int64_t getBestTimeEpoch();

}  // namespace vornal
