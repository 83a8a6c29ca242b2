/*
 * Keeps recently read table sectors in a fixed number of slots and replaces the least recently
 * used one when a sector is missing. The inline path in the header answers reads from the sector
 * used last; everything else goes through readSlow, which asks sector for each sector the bytes
 * touch. The slots, the clock and the remembered indexes are shared state, so callers must hold
 * the mutex, either through read or through lock with readLocked.
 */
#include "fs/fat/fattablecache.h"

#include <algorithm>
#include <cstring>

namespace vantrel {

TTableSectorCache::TTableSectorCache(uint32_t sectorSize, TReader reader, size_t sectors)
    : sectorSize_(sectorSize ? sectorSize : 512), reader_(std::move(reader)) {
  // 512 gives a shift of 9. Any other size than a power of two leaves the shift at -1, which turns
  // the inline path off and makes readSlow divide.
  if ((sectorSize_ & (sectorSize_ - 1)) == 0)
    for (sectorShift_ = 0; (1u << sectorShift_) < sectorSize_;) ++sectorShift_;
  // At least two slots, so the search for a victim has an entry to start from even when 0 is
  // passed.
  sectors = std::max<size_t>(sectors, 2);
  slotCount_ = sectors;
}

uint8_t* TTableSectorCache::slot(size_t i) {
  if (i >= slotsMade_) {
    // Slots are taken first to last: the memory grows with the sectors read
    // (a small table needs a few), each time to twice as many slots.
    const size_t want = std::min(slotCount_, std::max({i + 1, slotsMade_ * 2, size_t{4}}));
    std::unique_ptr<uint8_t[]> grown(new uint8_t[want * sectorSize_]);
    if (slotsMade_ > 0) std::memcpy(grown.get(), bytes_.get(), slotsMade_ * sectorSize_);
    bytes_ = std::move(grown);
    slotsMade_ = want;
  }
  return bytes_.get() + i * sectorSize_;
}

const uint8_t* TTableSectorCache::sector(int64_t index) {
  if (lastIndex_ == index) return bytes_.get() + last_ * sectorSize_;
  if (index == failedIndex_ && reader_) {
    if (!scratch_) scratch_.reset(new uint8_t[sectorSize_]);
    if (!reader_(scratch_.get(), sectorSize_, index * static_cast<int64_t>(sectorSize_))) return nullptr;
    failedIndex_ = -1;  // it reads now: kept in a slot as any other
  }
  if (slots_.empty()) slots_.assign(slotCount_, TSlotInfo{});
  size_t victim = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].index == index) {
      last_ = i;
      lastIndex_ = index;
      slots_[i].used = ++clock_;
      return bytes_.get() + i * sectorSize_;
    }
    // Strictly less, so among unused slots the lowest wins and slots fill in order, as slot
    // expects.
    if (slots_[i].used < slots_[victim].used) victim = i;
  }
  if (!reader_) return nullptr;
  uint8_t* into = slot(victim);
  // The slot is disowned before the read, since a failed read may leave it half overwritten.
  // lastIndex_ has to go too, or the inline path would serve these bytes as the old sector.
  slots_[victim].index = -1;
  if (victim == last_) lastIndex_ = -1;
  if (!reader_(into, sectorSize_, index * static_cast<int64_t>(sectorSize_))) {
    failedIndex_ = index;
    return nullptr;
  }
  slots_[victim].index = index;
  slots_[victim].used = ++clock_;
  last_ = victim;
  lastIndex_ = index;
  return into;
}

bool TTableSectorCache::readSlow(int64_t ofs, uint8_t* dest, uint32_t len) {
  if (ofs < 0 || len == 0 || len > 8) return false;
  int64_t index = sectorShift_ >= 0 ? ofs >> sectorShift_ : ofs / sectorSize_;
  auto inSector = static_cast<uint32_t>(ofs - index * sectorSize_);
  if (inSector + len <= sectorSize_) {
    // The usual case: the bytes lie in one sector.
    const uint8_t* s = sector(index);
    if (!s) return false;
    std::memcpy(dest, s + inSector, len);
    return true;
  }
  // A FAT12 entry may straddle two sectors.
  uint8_t tmp[8];
  uint32_t done = 0;
  while (done < len) {
    const uint8_t* s = sector(index);
    if (!s) return false;
    const uint32_t n = std::min(len - done, sectorSize_ - inSector);
    std::memcpy(tmp + done, s + inSector, n);
    done += n;
    ++index;
    inSector = 0;
  }
  std::memcpy(dest, tmp, len);
  return true;
}

bool TTableSectorCache::read(int64_t ofs, uint8_t* dest, uint32_t len) {
  std::lock_guard<std::mutex> guard(mutex_);
  return readLocked(ofs, dest, len);
}

void TTableSectorCache::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The slot memory is kept for reuse. lastIndex_ must be reset as well, because the inline path
  // checks nothing else.
  std::fill(slots_.begin(), slots_.end(), TSlotInfo{});
  lastIndex_ = -1;
  failedIndex_ = -1;
}

}  // namespace vantrel
