#include "disk/raiddisk.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "foundation/utils.h"

namespace vantrel {

namespace {

// The running number of RAID disks ("RAID%.2d").
std::atomic<int32_t> g_raidCounter{0};

enum class Rebuild { ok, missing, failed };

// True when the disk layer has the range on a bad-block list: a read of it
// succeeds with zeros in place of those blocks. The list is kept by the disk
// that does the reading, below filters and partitions.
bool onBadBlockList(TDisk* disk, int64_t first, int64_t count) {
  for (int depth = 0; disk && depth < 64; ++depth) {
    const int64_t requestLast = first + count - 1;
    int64_t last = requestLast;
    if (disk->getBadBlockMan().getCount() > 0 &&
        (!disk->getBadBlockMan().splitRange(first, last, requestLast) || last < requestLast))
      return true;
    if (disk->filteredDisk) {
      disk = disk->filteredDisk;
    } else if (auto* part = dynamic_cast<TPartition*>(disk); part && part->parentDisk && part->parentDisk != part) {
      first += part->firstBlock;
      disk = part->parentDisk;
    } else {
      break;
    }
  }
  return false;
}

}  // namespace

TRAIDDisk::TRAIDDisk(const std::string& productID)
    : TDisk("TRAIDDisk"), productID(productID), parameters(std::make_unique<TRAIDParameters>()) {
  // Until parameters are set: RAID0 without members or stripes, and no blocks.
  parameters->parityRotation = TParityRotation::forward;
  blockCount = 0;
  setBlockSize(512);
  raidNumber = g_raidCounter++;
  raidName = Format("RAID%.2d", raidNumber);
  setName(raidName);
  setWhole(true);
  setFlags(getFlags() | dfRAID);
  setDiskType(TDiskType::RAID);
}

TRAIDDisk::~TRAIDDisk() {
  logFmt(TLogLevel::DEBUG, "TRAIDDisk.destroy");
  freePartitions();
  // Still open without partitions: the members this disk holds open are let go.
  for (TDisk*& m : openedMembers) {
    if (m) m->close();
    m = nullptr;
  }
}

std::string TRAIDDisk::getID() { return raidName; }

uint32_t TRAIDDisk::getBlockSize() { return blockSize; }

int64_t TRAIDDisk::memberSpan(TDisk* disk, uint32_t position) {
  if (!disk || position >= kMaxRAIDDisks) return 0;
  const int64_t first = parameters->firstSectors[position];
  const int64_t count = disk->getBlockCount();
  return first >= 0 && count > first ? count - first : 0;
}

int64_t TRAIDDisk::getBlockCount() {
  const uint32_t n = parameters->diskRotationCount;
  if (parameters->raidType == TRAIDType::JBOD) {
    int64_t total = 0;
    for (uint32_t p = 0; p < n; ++p) {
      const int64_t span = memberSpan(getDisk(static_cast<uint8_t>(p), true), p);
      total = span > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max() : total + span;
    }
    return total;
  }
  if (!parameters->isMappable()) return 0;
  const int64_t dataMembers = parameters->hasParity() ? n - 1 : n;
  if (blockCount > std::numeric_limits<int64_t>::max() / dataMembers) return std::numeric_limits<int64_t>::max();
  return blockCount * dataMembers;
}

void TRAIDDisk::setParameters(const TRAIDParameters& p) {
  parameters->assign(p);
  if (getLockCount() > 0) {
    // The open disk reads through every member the new layout names.
    for (uint32_t i = 0; i < parameters->diskRotationCount; ++i)
      if (members[i] && !openedMembers[i] && members[i]->open(false)) openedMembers[i] = members[i];
  }
  validateAndUpdate();
}

TDisk* TRAIDDisk::getDisk(uint8_t index, bool useOrder) {
  if (index >= kMaxRAIDDisks) return nullptr;
  int32_t slot = index;
  if (useOrder) slot = parameters->diskOrder[index];
  if (slot < 0 || slot >= kMaxRAIDDisks) return nullptr;
  return members[static_cast<size_t>(slot)];
}

void TRAIDDisk::setDisk(uint8_t index, TDisk* disk) {
  if (index >= kMaxRAIDDisks) {
    logFmt(TLogLevel::ERROR, "setDisk: no member slot %d", index);
    return;
  }
  if (disk) setBlockSize(disk->getBlockSize());
  if (openedMembers[index] && openedMembers[index] != disk) {
    openedMembers[index]->close();
    openedMembers[index] = nullptr;
  }
  members[index] = disk;
  if (disk && getLockCount() > 0 && !openedMembers[index] && disk->open(false)) openedMembers[index] = disk;
  validateAndUpdate();
}

bool TRAIDDisk::allDisksPresent() {
  for (uint32_t i = 0; i < parameters->diskRotationCount; ++i)
    if (!members[i]) return false;
  return true;
}

void TRAIDDisk::validateAndUpdate() {
  validationFlags = 0;
  int64_t perMember = 0;
  bool first = true;
  for (uint32_t p = 0; p < parameters->diskRotationCount; ++p) {
    TDisk* disk = getDisk(static_cast<uint8_t>(p), true);
    if (!disk) continue;
    const int64_t firstSector = parameters->firstSectors[p];
    if (firstSector < 0 || firstSector > disk->getBlockCount()) {
      // The member ends before its data would begin: it contributes nothing.
      validationFlags |= vfFirstSectorBeyondMember;
      logFmt(TLogLevel::ERROR, "TRAIDDisk.validateAndUpdate: first sector %d of position %d lies beyond the %d blocks of %s",
             firstSector, p, disk->getBlockCount(), disk->getName());
    }
    const int64_t available = memberSpan(disk, p);
    perMember = first ? available : std::min(perMember, available);
    first = false;
    if (disk->getBlockSize() != blockSize) validationFlags |= vfMixedBlockSizes;
  }
  // A striped set uses whole stripes of each member: the rows past the last
  // whole stripe would read beyond the smallest member.
  const uint32_t S = parameters->stripeSectors;
  if (parameters->raidType != TRAIDType::JBOD && S > 0) perMember -= perMember % S;
  blockCount = perMember;
  if (validationFlags != 0) logFmt(TLogLevel::ERROR, "TRAIDDisk.validateAndUpdate: validation failed!");
}

// --- device hooks ----------------------------------------------------------------

bool TRAIDDisk::openImpl(bool writable) {
  logFmt(TLogLevel::INFO, "TRAIDDisk.openImpl");
  if (writable) {
    // The members are the source of a recovery: nothing writes through this disk.
    logFmt(TLogLevel::ERROR, "TRAIDDisk.openImpl: a RAID disk is read-only; writable open refused");
    return false;
  }
  for (uint32_t i = 0; i < parameters->diskRotationCount; ++i) {
    if (!members[i] || openedMembers[i]) continue;
    if (members[i]->open(false)) {
      openedMembers[i] = members[i];
    } else {
      logFmt(TLogLevel::WARNING, "TRAIDDisk.openImpl: member %d (%s) cannot be opened", i, members[i]->getName());
    }
  }
  openedWritable = false;
  return true;
}

void TRAIDDisk::closeImpl() {
  logFmt(TLogLevel::INFO, "TRAIDDisk.closeImpl");
  for (TDisk*& m : openedMembers) {
    if (m) m->close();
    m = nullptr;
  }
}

bool TRAIDDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  if (first < 0 || count < 0) return false;
  if (parameters->raidType == TRAIDType::JBOD)
    return readJBODBlocks(static_cast<uint64_t>(first), static_cast<uint64_t>(count), buffer);
  if (!parameters->isMappable()) {
    std::memset(buffer, 0, static_cast<size_t>(count) * blockSize);
    return false;
  }
  return readRAIDBlocks(static_cast<uint64_t>(first), static_cast<uint64_t>(count), buffer, false);
}

bool TRAIDDisk::writeBlocksImpl(int64_t, int64_t, const void*) { return false; }

// --- reading -------------------------------------------------------------------

bool TRAIDDisk::readSingleDiskBlocks(TDisk* disk, uint32_t position, bool probe, void* buffer, uint64_t count,
                                     uint64_t block) {
  if (!probe) {
    if (block > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return false;
    // Blocks of another size than this disk's would not fit the buffer (or
    // leave part of it unfilled): such a member reads as unreadable.
    if (disk->getBlockSize() != blockSize) return false;
    // Blocks the member skipped as bad read as zeros, yet they are no data.
    return disk->readBlocks(static_cast<int64_t>(block), static_cast<int64_t>(count), buffer) &&
           !onBadBlockList(disk, static_cast<int64_t>(block), static_cast<int64_t>(count));
  }
  const uint8_t* probeBuffer = getProbeBuffer(static_cast<uint8_t>(position), true);
  const uint64_t bs = blockSize;
  if (!probeBuffer || block >= perDiskProbeBlockCount) {
    logFmt(TLogLevel::ERROR, "readSingleDiskBlocks (probe): block out of range!");
    std::memset(buffer, 0, count * bs);
    return true;
  }
  // A request reaching past the sample reads zeros there.
  const uint64_t inside = std::min<uint64_t>(count, perDiskProbeBlockCount - block);
  std::memcpy(buffer, probeBuffer + block * bs, inside * bs);
  if (inside < count) std::memset(static_cast<uint8_t*>(buffer) + inside * bs, 0, (count - inside) * bs);
  return true;
}

const uint8_t* TRAIDDisk::getProbeBuffer(uint8_t index, bool useOrder) {
  if (index >= kMaxRAIDDisks) return nullptr;
  int32_t slot = useOrder ? parameters->diskOrder[index] : index;
  if (slot < 0 || static_cast<size_t>(slot) >= probeBuffers.size()) return nullptr;
  return probeBuffers[static_cast<size_t>(slot)].data();
}

bool TRAIDDisk::readRAIDBlocks(uint64_t block, uint64_t count, void* buffer, bool probe) {
  const TRAIDParameters& p = *parameters;
  if (!p.isMappable()) {
    std::memset(buffer, 0, count * blockSize);
    return false;
  }
  const uint64_t S = p.stripeSectors;
  const uint64_t bs = blockSize;
  const uint32_t n = p.diskRotationCount;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // One scratch area per call, as large as the largest chunk: the parity
  // work of every chunk shares it.
  const uint64_t maxChunkBytes = std::min(S, count) * bs;
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> check;
  auto scratchFor = [&](std::vector<uint8_t>& v) -> uint8_t* {
    try {
      if (v.empty()) v.resize(static_cast<size_t>(maxChunkBytes));
      return v.data();
    } catch (const std::bad_alloc&) {
      logFmt(TLogLevel::ERROR, "Error allocating temporary parity buffer");
      return nullptr;
    }
  };

  bool ok = true;
  bool firstChunk = true;
  while (count > 0) {
    const uint64_t s = block / S;
    const uint64_t o = block % S;
    const uint64_t k = std::min(S - o, count);
    const uint64_t bytes = k * bs;
    uint32_t col = 0;
    uint32_t parityCol = 0;
    uint64_t row = 0;
    p.computeRowCol(s, col, row, parityCol);
    const bool checkParity = probe && !firstChunk && p.hasParity() && block <= ParityCheckLimit && allDisksPresent();
    const uint64_t rowBlock = row * S + o;
    TDisk* disk = getDisk(static_cast<uint8_t>(col), true);
    const bool present = disk != nullptr;
    // A member notes the blocks it handed back as zeros: they are gaps of
    // this disk only when parity cannot fill them, so the notes are taken
    // here and this disk notes what it could not serve.
    TUnreadSpanCapture::Spans gaps;
    bool readOK = false;
    if (present) {
      TUnreadSpanCapture capture(gaps);
      readOK = readSingleDiskBlocks(disk, col, probe, out, k, static_cast<uint64_t>(p.firstSectors[col]) + rowBlock);
    }
    if (readOK && !gaps.empty()) {
      // A read that went through with zeros for some blocks: parity may fill
      // them; without parity the rest of the read stands and the gaps count.
      if (p.hasParity())
        readOK = false;
      else
        for (const auto& gap : gaps) NoteUnreadBytes(gap.first, gap.second);
    }

    if (!readOK || checkParity) {
      Rebuild rebuilt = Rebuild::missing;
      uint8_t* target = checkParity ? scratchFor(check) : out;
      uint8_t* tmp = p.hasParity() && target ? scratchFor(scratch) : nullptr;
      // Zeros a member handed back for blocks it could not read are no part of a sum.
      auto readOther = [&](TDisk* other, uint32_t position, uint8_t* into) {
        TUnreadSpanCapture::Spans otherGaps;
        TUnreadSpanCapture capture(otherGaps);
        return readSingleDiskBlocks(other, position, probe, into, k,
                                    static_cast<uint64_t>(p.firstSectors[position]) + rowBlock) &&
               otherGaps.empty();
      };
      if (tmp) {
        std::memset(target, 0, bytes);
        rebuilt = Rebuild::ok;
        for (uint32_t i = 0; i < n && rebuilt == Rebuild::ok; ++i) {
          if (i == col) continue;
          TDisk* other = getDisk(static_cast<uint8_t>(i), true);
          if (!other) {
            logFmt(TLogLevel::DEBUG, "Error: not enough disks to compute data by parity");
            rebuilt = Rebuild::missing;
          } else if (!readOther(other, i, tmp)) {
            rebuilt = Rebuild::failed;
          } else {
            XorBuffer(target, tmp, static_cast<int64_t>(bytes));
          }
        }
      } else if (p.hasParity()) {
        rebuilt = Rebuild::failed;
      }
      if (checkParity) {
        if (rebuilt == Rebuild::ok) {
          ++parityChecks;
          if (std::memcmp(target, out, bytes) != 0) ++parityErrors;
        }
      } else if (rebuilt != Rebuild::ok) {
        // Never hand back what the buffer held before as data: zeros. A member
        // that is simply not there reads as zeros; a read that failed is an
        // error of this disk.
        std::memset(out, 0, bytes);
        if (present || rebuilt == Rebuild::failed) {
          incErrorCounter(1);
          NoteUnreadBytes(out, static_cast<int64_t>(bytes));
          ok = false;
        }
      } else if (present) {
        logFmt(TLogLevel::DEBUG, "member %d unreadable at block %d: rebuilt from parity", col,
               p.firstSectors[col] + static_cast<int64_t>(rowBlock));
      }
    }
    out += bytes;
    block += k;
    count -= k;
    firstChunk = false;
  }
  return ok;
}

bool TRAIDDisk::readJBODBlocks(uint64_t block, uint64_t count, void* buffer) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint64_t bs = blockSize;
  bool ok = true;
  uint64_t base = 0;
  for (uint32_t i = 0; i < parameters->diskRotationCount && count > 0; ++i) {
    TDisk* disk = getDisk(static_cast<uint8_t>(i), true);
    if (!disk) continue;
    const uint64_t span = static_cast<uint64_t>(memberSpan(disk, i));
    if (block < base + span) {
      const uint64_t k = std::min(count, base + span - block);
      // A member of another block size would overrun the buffer: it reads as a failure.
      if (disk->getBlockSize() != blockSize ||
          !disk->readBlocks(parameters->firstSectors[i] + static_cast<int64_t>(block - base), static_cast<int64_t>(k),
                            out)) {
        std::memset(out, 0, k * bs);
        incErrorCounter(1);
        ok = false;
      }
      out += k * bs;
      block += k;
      count -= k;
    }
    base += span;
  }
  if (count > 0) {
    std::memset(out, 0, count * bs);
    return false;
  }
  return ok;
}

// --- diagnostics ---------------------------------------------------------------

void TRAIDDisk::dump() {
  TDisk::dump();
  logFmt(TLogLevel::INFO, "-------------RAIDDisk dump-----------");
  logFmt(TLogLevel::INFO, "productID: %s", productID);
  logFmt(TLogLevel::INFO, "blockCount: %d (%d)", getBlockCount(), getBlockCount() * static_cast<int64_t>(blockSize));
  logFmt(TLogLevel::INFO, "blockSize:  %d", blockSize);
  for (uint32_t i = 0; i < parameters->diskRotationCount; ++i) {
    if (TDisk* m = members[i]) {
      logFmt(TLogLevel::INFO, "  idx%02d: %s (%s)", i, m->getName(),
             Format("%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m))));
    } else {
      logFmt(TLogLevel::INFO, "  idx%02d - missing", i);
    }
  }
  parameters->dump();
}

void TRAIDDisk::determineRefDiskLayout() {
  const uint32_t n = parameters->diskRotationCount;
  const uint64_t S = parameters->stripeSectors;
  if (!refDisk || refDisk->getBlockSize() != blockSize || !allDisksPresent() || n < 3 || S == 0 ||
      (validationFlags & vfMixedBlockSizes))
    return;
  if (n > MaxOrderProbeDisks) {
    logFmt(TLogLevel::INFO, "TRAIDDisk.determineRefDiskLayout - %d disks have too many orders to try", n);
    return;
  }
  logFmt(TLogLevel::INFO, "TRAIDDisk.determineRefDiskLayout - stripeSectors=%d, cols=%d", S, n);
  const uint64_t bytes = S * blockSize;
  std::vector<uint8_t> data;
  std::vector<uint8_t> sum;
  std::vector<uint8_t> ref;
  try {
    data.resize(bytes);
    sum.resize(bytes);
    ref.resize(bytes);
  } catch (const std::bad_alloc&) {
    logFmt(TLogLevel::ERROR, "TRAIDDisk.determineRefDiskLayout: no memory for stripes of %d bytes", bytes);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) members[i]->open(false);
  refDisk->open(false);
  for (uint64_t r = 0; r <= 20; ++r) {
    std::string result = "--not found--";
    std::vector<int32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i);
    do {
      std::fill(sum.begin(), sum.end(), 0);
      int mismatches = 0;
      bool refEmpty = false;
      bool parityOK = false;
      for (uint32_t j = 0; j < n; ++j) {
        TDisk* m = members[static_cast<size_t>(order[j])];
        // What cannot be read counts as zeros, never as the stripe read before.
        if (!m->readBlocks(parameters->firstSectors[j] + static_cast<int64_t>(r * S), static_cast<int64_t>(S),
                           data.data()))
          std::fill(data.begin(), data.end(), 0);
        if (j == n - 1) {
          parityOK = std::memcmp(sum.data(), data.data(), bytes) == 0;
          continue;
        }
        XorBuffer(sum.data(), data.data(), static_cast<int64_t>(bytes));
        if (!refDisk->readBlocks(static_cast<int64_t>(((n - 1) * r + j) * S), static_cast<int64_t>(S), ref.data()))
          std::fill(ref.begin(), ref.end(), 0);
        if (AllBytesEqual(ref.data(), static_cast<int64_t>(bytes), 0)) refEmpty = true;
        if (std::memcmp(ref.data(), data.data(), bytes) != 0) ++mismatches;
      }
      if (refEmpty) {
        result = "--ref empty--";
        break;
      }
      if (mismatches == 0) {
        std::vector<std::string> cols(n, parityOK ? "*" : "?");
        for (uint32_t j = 0; j + 1 < n; ++j) cols[static_cast<size_t>(order[j])] = Format("%d", (n - 1) * r + j);
        result.clear();
        for (const auto& c : cols) result += Format("%-6s", c);
        break;
      }
    } while (std::next_permutation(order.begin(), order.end()));
    logFmt(TLogLevel::INFO, "row %04d (%04d):  %s", r, (n - 1) * r * S, result);
  }
  for (uint32_t i = 0; i < n; ++i) members[i]->close();
  refDisk->close();
}

}  // namespace vantrel
