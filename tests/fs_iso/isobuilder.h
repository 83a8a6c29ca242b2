// Small ISO 9660 images crafted byte by byte for the cases no writer makes:
// damaged records, loops, odd descriptors. Sectors are 2048 bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"

namespace vantrel::isotest {

inline constexpr int64_t kSector = 2048;

inline void both16(uint8_t* p, uint16_t v) {
  Put16(p, v);
  PutBe16(p + 2, v);
}
inline void both32(uint8_t* p, uint32_t v) {
  Put32(p, v);
  PutBe32(p + 4, v);
}

// A directory record; the identifier as raw bytes (";1" included when wanted).
inline std::vector<uint8_t> dirRecord(const std::string& id, uint32_t lba, uint32_t size, uint8_t flags,
                                      const uint8_t date[7] = nullptr) {
  const size_t n = id.size();
  std::vector<uint8_t> r(33 + n + (n % 2 == 0 ? 1 : 0), 0);
  r[0] = static_cast<uint8_t>(r.size());
  both32(&r[2], lba);
  both32(&r[10], size);
  static const uint8_t kDate[7] = {121, 3, 4, 5, 6, 7, 0};
  std::memcpy(&r[18], date ? date : kDate, 7);
  r[25] = flags;
  both16(&r[28], 1);
  r[32] = static_cast<uint8_t>(n);
  std::memcpy(&r[33], id.data(), n);
  return r;
}
inline std::vector<uint8_t> selfRecord(uint32_t lba, uint32_t size) { return dirRecord(std::string(1, '\0'), lba, size, 2); }
inline std::vector<uint8_t> parentRecord(uint32_t lba, uint32_t size) { return dirRecord(std::string(1, '\1'), lba, size, 2); }

struct IsoBuilder {
  std::vector<uint8_t> img;

  explicit IsoBuilder(int64_t sectors) : img(static_cast<size_t>(sectors * kSector), 0) {}
  uint8_t* sector(int64_t n) { return img.data() + n * kSector; }

  void descriptor(int64_t at, uint8_t type, const std::string& volumeId, uint32_t rootLBA, uint32_t rootSize,
                  uint16_t blockSize = 2048) {
    uint8_t* s = sector(at);
    s[0] = type;
    std::memcpy(s + 1, "CD001", 5);
    s[6] = 1;
    std::memset(s + 8, ' ', 64);
    std::memcpy(s + 40, volumeId.data(), std::min<size_t>(volumeId.size(), 32));
    both32(s + 80, static_cast<uint32_t>(img.size() / blockSize));
    both16(s + 120, 1);
    both16(s + 124, 1);
    both16(s + 128, blockSize);
    const std::vector<uint8_t> root = selfRecord(rootLBA, rootSize);
    std::memcpy(s + 156, root.data(), 34);
    s[881] = 1;
  }
  // A supplementary descriptor with the given escape sequence and a UCS-2 name.
  void supplementary(int64_t at, const std::string& escape, const std::u16string& name, uint32_t rootLBA,
                     uint32_t rootSize) {
    descriptor(at, 2, "", rootLBA, rootSize);
    uint8_t* s = sector(at);
    std::memset(s + 40, 0, 32);
    for (size_t i = 0; i < name.size() && i < 16; ++i) PutBe16(s + 40 + 2 * i, static_cast<uint16_t>(name[i]));
    std::memcpy(s + 88, escape.data(), escape.size());
  }
  void terminator(int64_t at) {
    uint8_t* s = sector(at);
    s[0] = 255;
    std::memcpy(s + 1, "CD001", 5);
    s[6] = 1;
  }
  // Records laid out from sector at on, each sector zero-padded where the
  // next record would cross its end.
  void directory(int64_t at, const std::vector<std::vector<uint8_t>>& records) {
    int64_t pos = at * kSector;
    for (const auto& r : records) {
      if (pos / kSector != (pos + static_cast<int64_t>(r.size()) - 1) / kSector) pos = (pos / kSector + 1) * kSector;
      std::memcpy(img.data() + pos, r.data(), r.size());
      pos += static_cast<int64_t>(r.size());
    }
  }
  void put(int64_t at, const std::string& bytes) { std::memcpy(sector(at), bytes.data(), bytes.size()); }
};

}  // namespace vantrel::isotest
