// A writer of XDR name-value lists as ZFS packs them (big-endian words, names
// and strings padded to 4 bytes, a pair's encoded size covering its nested
// lists, two zero words ending each list), for labels zfs-fuse cannot make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/bytes.h"

namespace vantrel::zfs::testing {

class NvList {
 public:
  NvList& u64(const std::string& name, uint64_t value) {
    std::vector<uint8_t> v(8);
    PutBe64(v.data(), value);
    return pair(name, 8, 1, v);
  }
  NvList& str(const std::string& name, const std::string& value) {
    std::vector<uint8_t> v;
    word(v, static_cast<uint32_t>(value.size()));
    v.insert(v.end(), value.begin(), value.end());
    v.resize((v.size() + 3) & ~size_t{3});
    return pair(name, 9, 1, v);
  }
  NvList& list(const std::string& name, const NvList& nested) { return pair(name, 19, 1, nested.bytes()); }
  NvList& array(const std::string& name, const std::vector<NvList>& elements) {
    std::vector<uint8_t> v;
    for (const NvList& e : elements) {
      const auto b = e.bytes();
      v.insert(v.end(), b.begin(), b.end());
    }
    return pair(name, 20, static_cast<uint32_t>(elements.size()), v);
  }
  // Any pair, its value given as encoded bytes.
  NvList& pair(const std::string& name, uint32_t type, uint32_t count, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> p;
    word(p, 0);
    word(p, 0);
    word(p, static_cast<uint32_t>(name.size()));
    p.insert(p.end(), name.begin(), name.end());
    p.resize((p.size() + 3) & ~size_t{3});
    word(p, type);
    word(p, count);
    p.insert(p.end(), value.begin(), value.end());
    PutBe32(p.data(), static_cast<uint32_t>(p.size()));
    PutBe32(p.data() + 4, static_cast<uint32_t>(p.size() + 16));
    pairs_.insert(pairs_.end(), p.begin(), p.end());
    return *this;
  }
  // Version, flags, the pairs and the terminating pair.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b;
    word(b, 0);
    word(b, 1);
    b.insert(b.end(), pairs_.begin(), pairs_.end());
    word(b, 0);
    word(b, 0);
    return b;
  }
  // The 112 KiB name-value area of a label: the XDR header, then the list.
  std::vector<uint8_t> labelArea(uint8_t encoding = 1) const {
    std::vector<uint8_t> area(0x1C000, 0);
    area[0] = encoding;
    area[1] = 1;
    const auto b = bytes();
    std::copy(b.begin(), b.end(), area.begin() + 4);
    return area;
  }

  static void word(std::vector<uint8_t>& v, uint32_t w) {
    v.resize(v.size() + 4);
    PutBe32(v.data() + v.size() - 4, w);
  }

 private:
  std::vector<uint8_t> pairs_;
};

}  // namespace vantrel::zfs::testing
