#pragma once
// The MPEG-2 CRC-32 of ISO/IEC 13818-1 (polynomial 0x04C11DB7, most significant bit first, no reflection, no final inversion).
#include <cstddef>
#include <cstdint>

// CRC of length bytes at data, continuing from previousCrc32 (0xFFFFFFFF to start a section).  Run over a whole
// section including its CRC_32 field, the result is 0 exactly when that field is correct.
uint32_t crc32_16bytes(const void* data, size_t length, uint32_t previousCrc32);
