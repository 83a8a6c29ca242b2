// The ReFS targets' disks: the input is the disk itself (a whole image of
// 16 KiB blocks), cut to whole 512-byte sectors, at most 8 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::fuzz {

inline std::vector<uint8_t> refsDiskBytes(const uint8_t* data, size_t size) {
  constexpr size_t kMax = 8u << 20;
  std::vector<uint8_t> bytes(data, data + (size < kMax ? size : kMax));
  bytes.resize((bytes.size() + 511) / 512 * 512);
  return bytes;
}

}  // namespace vantrel::fuzz
