// CRC-32C (Castagnoli), the checksum of ext4's metadata, in the running form
// the file system chains it in: the value passed in is the register itself
// (no inversion on the way in or out), so a checksum over several pieces is
// the pieces fed one after the other. The standard check value of bytes b is
// ~crc32c(~0u, b).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::ext {

uint32_t crc32c(uint32_t crc, const void* data, size_t size);
// The same by tables alone: what hosts without the processor's CRC-32C
// instruction compute (crc32c takes the instruction where there is one).
uint32_t crc32cPortable(uint32_t crc, const void* data, size_t size);

}  // namespace vantrel::ext
