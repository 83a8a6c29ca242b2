// Helpers of the partition-table and dynamic-disk tests: running the fixture
// script and the oracle tools, reading their listings, and writing a Windows
// dynamic-disk database into an image, which no Linux tool can do.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "disk/ldm_format.h"
#include "tests/common/testtools.h"

extern char** environ;

namespace vantrel::testing {

inline std::string fixtureScript() { return std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/parttables.sh"; }

// One partition as an oracle lists it.
struct ListedPartition {
  int64_t start;
  int64_t length;
  std::string description;
  bool operator==(const ListedPartition& o) const { return start == o.start && length == o.length; }
};

inline std::ostream& operator<<(std::ostream& os, const ListedPartition& p) {
  return os << "{" << p.start << ", " << p.length << ", \"" << p.description << "\"}";
}

// The allocated volumes of `mmls -a` (The Sleuth Kit).
inline std::vector<ListedPartition> parseMmls(const std::string& text) {
  std::vector<ListedPartition> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, addr, start, end, length;
    if (!(f >> slot >> addr >> start >> end >> length)) continue;
    if (slot.empty() || slot.back() != ':' || start.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string description;
    std::getline(f, description);
    const size_t b = description.find_first_not_of(' ');
    description = b == std::string::npos ? "" : description.substr(b);
    out.push_back({std::stoll(start), std::stoll(length), description});
  }
  return out;
}

// --- a Windows dynamic-disk database ----------------------------------------

inline void putBE(std::vector<uint8_t>& b, size_t ofs, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    b.at(ofs + static_cast<size_t>(i)) = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

inline void putText(std::vector<uint8_t>& b, size_t ofs, const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) b.at(ofs + i) = static_cast<uint8_t>(s[i]);
}

// The record data of one VBLK, written field by field as the reader expects it.
class VblkWriter {
 public:
  VblkWriter& num(uint64_t v) {
    std::vector<uint8_t> digits;
    do {
      digits.insert(digits.begin(), static_cast<uint8_t>(v));
      v >>= 8;
    } while (v);
    data.push_back(static_cast<uint8_t>(digits.size()));
    data.insert(data.end(), digits.begin(), digits.end());
    return *this;
  }
  VblkWriter& text(const std::string& s) {
    data.push_back(static_cast<uint8_t>(s.size()));
    data.insert(data.end(), s.begin(), s.end());
    return *this;
  }
  VblkWriter& byte(uint8_t v) {
    data.push_back(v);
    return *this;
  }
  VblkWriter& zeros(size_t n) {
    data.insert(data.end(), n, 0);
    return *this;
  }
  VblkWriter& be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  VblkWriter& raw(const std::vector<uint8_t>& bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }

  // The 128-byte block: header, then the data (cut at the block's end).
  std::vector<uint8_t> block(uint8_t kind, uint16_t recordNo) const {
    std::vector<uint8_t> b(vantrel::kVblkSize, 0);
    putText(b, 0, "VBLK");
    putBE(b, 4, recordNo + 4u, 4);
    putBE(b, 8, recordNo, 4);
    putBE(b, 12, recordNo, 2);
    putBE(b, 14, 1, 2);
    b[19] = kind;
    putBE(b, 20, data.size(), 4);
    for (size_t i = 0; i < data.size() && 24 + i < b.size(); ++i) b[24 + i] = data[i];
    return b;
  }

  std::vector<uint8_t> data;
};

inline VblkWriter volumeRecord(uint64_t id, const std::string& name, uint64_t children, uint64_t size,
                               uint8_t typeCode = 3, const std::string& type = "gen") {
  VblkWriter w;
  w.num(id).text(name).text(type);
  std::vector<uint8_t> fixed(22, 0);
  fixed[15] = typeCode;
  w.raw(fixed).num(children).zeros(16).num(size).zeros(5);
  for (int i = 0; i < 16; ++i) w.byte(static_cast<uint8_t>(0xA0 + i));
  return w;
}

inline VblkWriter componentRecord(uint64_t id, const std::string& name, uint64_t parentVolume, uint64_t children,
                                  uint8_t type = 2, const std::string& state = "ACTIVE") {
  VblkWriter w;
  w.num(id).text(name).text(state).byte(type).zeros(4).num(children).zeros(16).num(parentVolume).byte(0);
  return w;
}

inline VblkWriter partitionRecord(uint64_t id, const std::string& name, uint64_t startBlk, uint64_t blkSize,
                                  uint64_t parentComponent, uint64_t diskId, uint64_t compIdx = 0) {
  VblkWriter w;
  w.num(id).text(name).zeros(12).be(startBlk, 8).be(0, 8).num(blkSize).num(parentComponent).num(diskId).num(compIdx);
  return w;
}

inline VblkWriter diskRecord(uint64_t id, const std::string& name, const std::string& guidText) {
  VblkWriter w;
  w.num(id).text(name).text(guidText);
  return w;
}

// Where the database goes on a disk of blockCount 512-byte blocks: the
// private header in the last block, the database area in the 2048 blocks
// before it, the database header 17 blocks into it and the records one block
// after the database header.
struct LdmLayout {
  int64_t blockCount = 0;
  std::string diskGuid = "6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b";
  uint64_t configStartBlk = 0;
  uint64_t configSizeBlks = 2048;
  uint64_t totalSizeBlks = 0;
  uint64_t diskStartBlk = 2048;
  int64_t vmdbBlock = 0;
  uint32_t ofsVblk = 512;

  explicit LdmLayout(int64_t blocks) : blockCount(blocks) {
    configStartBlk = static_cast<uint64_t>(blocks - 2048);
    totalSizeBlks = static_cast<uint64_t>(blocks);
    vmdbBlock = blocks - 2048 + 17;
  }
};

// Writes the private header, the database header and the records into image.
inline void writeLdmDatabase(std::vector<uint8_t>& image, const LdmLayout& l,
                             const std::vector<std::vector<uint8_t>>& records) {
  const size_t bs = 512;
  const size_t ph = static_cast<size_t>(l.blockCount - 1) * bs;
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(ph), image.begin() + static_cast<std::ptrdiff_t>(ph + bs), 0);
  putText(image, ph, "PRIVHEAD");
  putBE(image, ph + 8, 0x2000C, 4);
  putBE(image, ph + 12, 2, 2);
  putBE(image, ph + 14, 12, 2);
  putBE(image, ph + 16, 0x01D5000000000000ULL, 8);  // a FILETIME in 2019
  putText(image, ph + 48, l.diskGuid);
  putText(image, ph + 112, "11111111-2222-3333-4444-555555555555");
  putText(image, ph + 176, "99999999-8888-7777-6666-555555555555");
  putText(image, ph + 240, "TestDg0");
  putBE(image, ph + 283, l.diskStartBlk, 8);
  putBE(image, ph + 291, static_cast<uint64_t>(l.blockCount) - 2048 - l.diskStartBlk, 8);
  putBE(image, ph + 299, l.configStartBlk, 8);
  putBE(image, ph + 307, l.totalSizeBlks, 8);
  putBE(image, ph + 315, 2, 8);
  putBE(image, ph + 323, 2040, 8);
  putBE(image, ph + 331, 1, 4);
  putBE(image, ph + 335, 1, 4);
  putBE(image, ph + 339, l.configSizeBlks, 8);
  putBE(image, ph + 347, 224, 8);
  putBE(image, ph + 355, 0x12345678, 4);

  const size_t vmdb = static_cast<size_t>(l.vmdbBlock) * bs;
  putText(image, vmdb, "VMDB");
  putBE(image, vmdb + 4, 0x1FF, 4);
  putBE(image, vmdb + 8, 128, 4);
  putBE(image, vmdb + 12, l.ofsVblk, 4);
  putText(image, vmdb + 22, "TestDg0");
  putText(image, vmdb + 53, "99999999-8888-7777-6666-555555555555");
  putBE(image, vmdb + 134, 2, 4);
  size_t ofs = vmdb + l.ofsVblk;
  for (const auto& r : records) {
    std::copy(r.begin(), r.end(), image.begin() + static_cast<std::ptrdiff_t>(ofs));
    ofs += r.size();
  }
}

inline std::vector<uint8_t> readImage(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void writeImage(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vantrel::testing
