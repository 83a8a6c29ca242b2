// A small FAT12/16/32 volume laid out byte by byte in memory, for tests that
// need a structure no tool would write: chains that loop or end early, entries
// with odd fields, a table that straddles sectors in a chosen place.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "fs/fat/fatformat.h"

namespace vantrel::fattest {

class FatBuilder {
 public:
  // A volume of exactly `clusters` clusters of spc sectors of 512 bytes.
  FatBuilder(TFatType type, uint32_t clusters, uint32_t spc = 1, uint32_t rootEntries = 512)
      : type(type), clusters(clusters), spc(spc) {
    if (type == TFatType::FAT32) rootEntries = 0;
    rootEntryCount = rootEntries;
    const uint64_t entries = static_cast<uint64_t>(clusters) + 2;
    uint64_t fatBytes = type == TFatType::FAT12 ? (entries * 3 + 1) / 2 : entries * (type == TFatType::FAT16 ? 2 : 4);
    fatSectors = static_cast<uint32_t>((fatBytes + kSector - 1) / kSector);
    reserved = type == TFatType::FAT32 ? 32 : 1;
    rootSectors = (rootEntries * 32 + kSector - 1) / kSector;
    totalSectors = reserved + fats * fatSectors + rootSectors + clusters * spc;
    img.assign(static_cast<size_t>(totalSectors) * kSector, 0);
    writeBootSector();
    setEntry(0, type == TFatType::FAT12 ? 0xFF8 : type == TFatType::FAT16 ? 0xFFF8 : 0x0FFFFFF8);
    setEntry(1, eoc());
    if (type == TFatType::FAT32) setEntry(rootCluster, eoc());
  }

  static constexpr uint32_t kSector = 512;

  uint32_t clusterSize() const { return spc * kSector; }
  int64_t fatOfs() const { return static_cast<int64_t>(reserved) * kSector; }
  int64_t rootOfs() const { return fatOfs() + static_cast<int64_t>(fats) * fatSectors * kSector; }
  int64_t dataOfs() const { return rootOfs() + static_cast<int64_t>(rootSectors) * kSector; }
  int64_t clusterOfs(uint32_t c) const { return dataOfs() + (static_cast<int64_t>(c) - 2) * clusterSize(); }
  uint32_t eoc() const { return type == TFatType::FAT12 ? 0xFFF : type == TFatType::FAT16 ? 0xFFFF : 0x0FFFFFFF; }

  // Writes a table entry into every copy.
  void setEntry(uint32_t cluster, uint32_t value) {
    for (uint32_t k = 0; k < fats; ++k) {
      uint8_t* p = img.data() + fatOfs() + static_cast<int64_t>(k) * fatSectors * kSector +
                   static_cast<int64_t>(fatEntryOffset(type, cluster));
      if (type == TFatType::FAT12) {
        uint16_t w = fatGet16(p);
        if (cluster & 1)
          w = static_cast<uint16_t>((w & 0x000F) | ((value & 0xFFF) << 4));
        else
          w = static_cast<uint16_t>((w & 0xF000) | (value & 0xFFF));
        fatPut16(p, w);
      } else if (type == TFatType::FAT16) {
        fatPut16(p, static_cast<uint16_t>(value));
      } else {
        fatPut32(p, (fatGet32(p) & 0xF0000000u) | (value & 0x0FFFFFFF));
      }
    }
  }
  // Links the clusters in order and ends the chain.
  void chain(const std::vector<uint32_t>& cs) {
    for (size_t i = 0; i < cs.size(); ++i) setEntry(cs[i], i + 1 < cs.size() ? cs[i + 1] : eoc());
  }
  // Fills a cluster with a pattern that names it.
  void fillCluster(uint32_t c, uint8_t seed) {
    uint8_t* p = img.data() + clusterOfs(c);
    for (uint32_t i = 0; i < clusterSize(); ++i) p[i] = static_cast<uint8_t>(seed + i * 7 + c);
  }
  std::vector<uint8_t> clusterBytes(uint32_t c) const {
    return std::vector<uint8_t>(img.begin() + clusterOfs(c), img.begin() + clusterOfs(c) + clusterSize());
  }
  // Writes a 32-byte entry at index of the directory that starts at byte offset dirOfs.
  void putEntry(int64_t dirOfs, int index, const std::array<uint8_t, 32>& e) {
    std::memcpy(img.data() + dirOfs + static_cast<int64_t>(index) * 32, e.data(), 32);
  }
  std::unique_ptr<TMemoryDisk> disk() const { return std::make_unique<TMemoryDisk>(img); }

  // A short entry: 11-byte name, attribute, first cluster, size, write date and time.
  static std::array<uint8_t, 32> shortEntry(const std::string& name11, uint8_t attr, uint32_t cluster, uint32_t size,
                                            uint16_t date = 0x5265, uint16_t time = 0x3000) {
    std::array<uint8_t, 32> e{};
    std::string n = name11;
    n.resize(11, ' ');
    std::memcpy(e.data(), n.data(), 11);
    e[11] = attr;
    fatPut16(e.data() + 14, time);
    fatPut16(e.data() + 16, date);
    fatPut16(e.data() + 18, date);
    fatPut16(e.data() + 20, static_cast<uint16_t>(cluster >> 16));
    fatPut16(e.data() + 22, time);
    fatPut16(e.data() + 24, date);
    fatPut16(e.data() + 26, static_cast<uint16_t>(cluster & 0xFFFF));
    fatPut32(e.data() + 28, size);
    return e;
  }
  // The long-name entries of a name for a short entry, in disk order (last part first).
  static std::vector<std::array<uint8_t, 32>> longEntries(const std::u16string& name, const std::string& short11) {
    std::string n = short11;
    n.resize(11, ' ');
    const uint8_t sum = lfnChecksum(reinterpret_cast<const uint8_t*>(n.data()));
    const size_t parts = (name.size() + 12) / 13;
    std::vector<std::array<uint8_t, 32>> out;
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t k = parts; k-- > 0;) {
      std::array<uint8_t, 32> e{};
      e[0] = static_cast<uint8_t>((k + 1) | (k + 1 == parts ? 0x40 : 0));
      e[11] = 0x0F;
      e[13] = sum;
      for (size_t i = 0; i < 13; ++i) {
        const size_t at = k * 13 + i;
        uint16_t u = 0xFFFF;
        if (at < name.size()) u = name[at];
        else if (at == name.size()) u = 0;
        fatPut16(e.data() + kOffsets[i], u);
      }
      out.push_back(e);
    }
    return out;
  }

  TFatType type;
  uint32_t clusters;
  uint32_t spc;
  uint32_t fats = 2;
  uint32_t reserved = 1;
  uint32_t rootEntryCount = 512;
  uint32_t rootSectors = 0;
  uint32_t fatSectors = 0;
  uint32_t totalSectors = 0;
  uint32_t rootCluster = 2;
  std::vector<uint8_t> img;

 private:
  void writeBootSector() {
    uint8_t* b = img.data();
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "VNTTEST ", 8);
    fatPut16(b + 11, kSector);
    b[13] = static_cast<uint8_t>(spc);
    fatPut16(b + 14, static_cast<uint16_t>(reserved));
    b[16] = static_cast<uint8_t>(fats);
    fatPut16(b + 17, static_cast<uint16_t>(rootEntryCount));
    if (totalSectors < 65536 && type != TFatType::FAT32)
      fatPut16(b + 19, static_cast<uint16_t>(totalSectors));
    else
      fatPut32(b + 32, totalSectors);
    b[21] = 0xF8;
    if (type == TFatType::FAT32) {
      fatPut32(b + 36, fatSectors);
      fatPut32(b + 44, rootCluster);
      fatPut16(b + 50, 6);
      std::memcpy(b + 71, "CRAFTED32  ", 11);
    } else {
      fatPut16(b + 22, static_cast<uint16_t>(fatSectors));
      std::memcpy(b + 43, "CRAFTED    ", 11);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
  }
};

}  // namespace vantrel::fattest
