// The sectors of an allocation table that were read last, kept so that a walk
// over a fragmented chain, or two readers walking different chains at once,
// read each table sector once instead of reloading one window back and forth.
// Shared by the FAT12/16/32 table and the exFAT table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrel {

class TTableSectorCache {
 public:
  // Reads bytes at a byte offset into dest; false when they cannot be read.
  using TReader = std::function<bool(uint8_t* dest, int64_t bytes, int64_t ofs)>;
  static constexpr size_t kDefaultSectors = 64;

  // sectorSize: the unit read and kept (the disk's block size).
  TTableSectorCache(uint32_t sectorSize, TReader reader, size_t sectors = kDefaultSectors);

  // Every access goes under this lock: a walk of many entries takes it once
  // and reads through readLocked.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  // len bytes (at most 8) at byte offset ofs, also across a sector boundary.
  // False, dest untouched, when a sector cannot be read. Needs the lock.
  bool readLocked(int64_t ofs, uint8_t* dest, uint32_t len) {
    // The sector used last, read inline: a chain walk stays in one sector for long.
    if (ofs >= 0 && sectorShift_ >= 0 && (ofs >> sectorShift_) == lastIndex_ && len <= 8) {
      const auto inSector = static_cast<uint32_t>(ofs & (sectorSize_ - 1));
      if (inSector + len <= sectorSize_) {
        const uint8_t* src = bytes_.get() + last_ * sectorSize_ + inSector;
        // Fixed sizes for the two entry widths, so the copy is a plain load and not a library call.
        if (len == 4) std::memcpy(dest, src, 4);
        else if (len == 2) std::memcpy(dest, src, 2);
        else std::memcpy(dest, src, len);
        return true;
      }
    }
    return readSlow(ofs, dest, len);
  }
  // readLocked under its own lock.
  bool read(int64_t ofs, uint8_t* dest, uint32_t len);
  // Forgets every sector (the table was replaced or written).
  void clear();

  uint32_t sectorSize() const { return sectorSize_; }

 private:
  bool readSlow(int64_t ofs, uint8_t* dest, uint32_t len);
  // The kept copy of a sector; null when it cannot be read. A pointer it
  // gave stays valid until the next call.
  const uint8_t* sector(int64_t index);
  // The memory of slot i, made when the slots made so far end before it.
  uint8_t* slot(size_t i);

  uint32_t sectorSize_;
  int32_t sectorShift_ = -1;  // log2 of the sector size when it is a power of two
  TReader reader_;
  // Per slot: the sector it holds (-1 when empty) and when it was last used,
  // side by side in one allocation, made at the first sector read: many
  // tables (those of every boot sector a scan tries) are never read.
  struct TSlotInfo {
    int64_t index = -1;
    uint64_t used = 0;
  };
  std::vector<TSlotInfo> slots_;
  size_t slotCount_ = 0;
  int64_t lastIndex_ = -1;  // the sector slot last_ holds, -1 when none
  // The sector whose read failed last, asked of the reader again without the
  // search through every slot: a walk over a table the disk does not hold
  // asks for it once per entry. Its bytes land in scratch_.
  int64_t failedIndex_ = -1;
  std::unique_ptr<uint8_t[]> scratch_;
  // The slots made so far, one after the other; not zeroed (a slot is read
  // before it is used).
  std::unique_ptr<uint8_t[]> bytes_;
  size_t slotsMade_ = 0;
  size_t last_ = 0;              // the slot used last
  uint64_t clock_ = 0;
  std::mutex mutex_;
};

}  // namespace vantrel
