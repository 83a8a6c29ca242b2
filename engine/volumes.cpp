// TVolume: life cycle, the root item, reads through the disk, flags and the
// block bitmap that reads mark. The volume record is in engine/volumerecords.cpp.
#include <cstring>
#include <limits>

#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/language.h"

namespace vantrel {

namespace {

constexpr int kMarkChunkShift = 16;  // 65,536 blocks a chunk
// One bit a block: 65,536 / 64 = 1,024 words, so a chunk takes 8 KB.
constexpr int64_t kMarkChunkWords = (int64_t{1} << kMarkChunkShift) / 64;

}  // namespace

// ---------------------------------------------------------------------------
// TVolume: life cycle

TVolume::TVolume(const char* className, TDisk* disk, TGeneralParams* jobParams)
    : TDataManagerObject(className), disk(disk), jobParams(jobParams) {
  logFmt(TLogLevel::DEBUG, "Create %x", reinterpret_cast<uintptr_t>(this));
  allocBlockSize = disk ? static_cast<int32_t>(disk->getBlockSize()) : 512;
}

TVolume::~TVolume() {
  logFmt(TLogLevel::DEBUG, "Destroy %s (%s)", Name, std::string(className()));
  // A root that hangs under a parent item is not owned here and may outlive the volume, so its
  // back pointer is cleared before the owned roots are freed.
  if (rootItem_) {
    rootItem_->volume = nullptr;
    rootItem_->volumeRoot_ = false;
    rootItem_ = nullptr;
  }
  // Roots never handed to another owner go with the volume.
  ownedRoot_.reset();
  retiredRoots_.clear();
}

// ---------------------------------------------------------------------------
// TVolume: root items

void TVolume::adoptRoot(TVolumeItem* item) {
  rootItem_ = item;
  item->volumeRoot_ = true;
  // An item with a parent belongs to that parent; one without becomes the volume's. ownedRoot_ has
  // to be empty by now, as reset deletes what it holds, so callers first retire the old root or
  // refuse the new one.
  if (!item->parent) ownedRoot_.reset(item);
}

// The old root is unlinked but kept in retiredRoots_ until the volume is destroyed, so pointers to
// it or its items do not dangle when the root is replaced.
void TVolume::retireRoot() {
  if (!rootItem_) return;
  rootItem_->volume = nullptr;
  rootItem_->volumeRoot_ = false;
  if (ownedRoot_) retiredRoots_.push_back(std::move(ownedRoot_));
  rootItem_ = nullptr;
}

bool TVolume::setRootItem(TVolumeItem* item) {
  if (rootItem_) {
    logFmt(TLogLevel::ERROR, "rootitem is already assigned! (volume name: %s)", Name);
    return false;
  }
  if (!item) return false;
  adoptRoot(item);
  item->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  return true;
}

bool TVolume::setRootItem(std::unique_ptr<TVolumeItem> item) {
  // After a refusal the item is still held by this parameter and is destroyed with it.
  if (!setRootItem(item.get())) return false;
  // Two owners hold a parentless item for a moment; releasing this one leaves ownedRoot_ as the
  // single owner.
  if (ownedRoot_.get() == item.get()) (void)item.release();
  return true;
}

// The item keeps its volume pointer, unlike a retired root. Null is also the answer for a root
// owned by its parent, although rootItem_ has been cleared then.
std::unique_ptr<TVolumeItem> TVolume::detachRootItem() {
  if (!rootItem_) return nullptr;
  rootItem_->volumeRoot_ = false;
  rootItem_ = nullptr;
  return std::move(ownedRoot_);
}

TVolumeItem* TVolume::createRootItem(const std::string& name) {
  retireRoot();
  auto root = std::make_unique<TDummyVolumeItem>(name, true, this);
  TVolumeItem* raw = root.release();
  adoptRoot(raw);
  raw->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  logFmt(TLogLevel::INFO, "createRootItem: %s (%s, %s)", raw->Name, std::string(raw->className()),
         std::string(className()));
  return raw;
}

// Unlike setRootItem, this replaces an existing root and leaves the IS_FS_ROOT status as the item
// brought it. A null item just retires the old root.
void TVolume::assignRootItem(std::unique_ptr<TVolumeItem> item) {
  retireRoot();
  if (!item) return;
  TVolumeItem* raw = item.get();
  adoptRoot(raw);
  if (ownedRoot_.get() == raw) (void)item.release();
}
// ---------------------------------------------------------------------------
// TVolume: operations

bool TVolume::read(void* buffer, int64_t count, int64_t offset) {
  if (count < 0 || (count > 0 && !buffer)) return false;
  if (!disk) {
    logFmt(TLogLevel::ERROR, "read - error: no disk assigned!");
    if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count));
    return false;
  }
  const int64_t size = disk->getSize();
  // The bounds are tested by subtraction because sums of large offsets could overflow; each
  // difference is formed only once the tests before it hold. With a size of 1000 and a DiskOffset
  // of 200, offset 700 allows a count of up to 100.
  const bool inside = offset >= 0 && DiskOffset >= 0 && DiskOffset <= size && offset <= size - DiskOffset &&
                      count <= size - DiskOffset - offset;
  if (!inside) {
    if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count));
    return false;
  }
  // Only the block of the first byte is marked, before the disk is asked and even for a count of
  // 0. With a base of 512 and blocks of 4096, offset 8704 marks block 2.
  if ((flags & flag_markReads) && allocBlockSize > 0 && offset >= allocBlockBaseOffset)
    markBlock((offset - allocBlockBaseOffset) / allocBlockSize);
  if (count == 0) return true;
  return disk->read(DiskOffset + offset, count, buffer);
}

int64_t TVolume::claimedBytes() {
  const int64_t blocks = getVolumeSize();
  const int64_t blockSize = getAllocBlockSize();
  int64_t bytes = 0;
  // An unusable or overflowing size becomes 0, which lacksFileData takes as no claim at all.
  if (blocks <= 0 || blockSize <= 0 || __builtin_mul_overflow(blocks, blockSize, &bytes)) return 0;
  return bytes;
}

// True when the range starts at or past the end of the medium yet lies wholly within the size the
// volume claims. With 1000 bytes present and 2000 claimed, 300 bytes at 1200 qualify; at 900 they
// start on the medium, and at 1800 they pass the claim.
bool TVolume::lacksFileData(int64_t offset, int64_t count) {
  if (!disk || count <= 0 || offset < 0 || DiskOffset < 0) return false;
  const int64_t end = BytesOnMedium(disk) - DiskOffset;
  if (offset < end) return false;
  const int64_t claimed = claimedBytes();
  return claimed > 0 && offset <= claimed && count <= claimed - offset;
}

bool TVolume::zeroLackedFileData(void* buffer, int64_t offset, int64_t count) {
  if (!buffer || !lacksFileData(offset, count)) return false;
  // The save keeps the piece as zeros, counted unread, and goes on to the
  // file's pieces after it, which may lie before the cut.
  std::memset(buffer, 0, static_cast<size_t>(count));
  NoteUnreadBytes(static_cast<uint8_t*>(buffer), count);
  return true;
}

bool TVolume::readFileData(void* buffer, int64_t count, int64_t offset) {
  if (zeroLackedFileData(buffer, offset, count)) return true;
  if (disk && buffer && count > 0 && offset >= 0 && DiskOffset >= 0) {
    const int64_t end = BytesOnMedium(disk) - DiskOffset;
    // The range straddles the end of the medium. With the end at 1000, 300 bytes at 900 give 100
    // read and 200 zeros noted as unread, and the call succeeds.
    if (offset < end && count > end - offset) {
      const int64_t have = end - offset;
      auto* out = static_cast<uint8_t*>(buffer);
      // An error in the part that is on the medium still fails the whole call.
      if (!read(out, have, offset)) return false;
      std::memset(out + have, 0, static_cast<size_t>(count - have));
      NoteUnreadBytes(out + have, count - have);
      return true;
    }
  }
  return read(buffer, count, offset);
}

bool TVolume::mount(bool addRootItem, bool withDeleted) {
  logFmt(TLogLevel::INFO, "TVolume::mount: addRootItem=%d", addRootItem ? 1 : 0);
  // Clears what an earlier mount may have set, so the flag agrees with the false returned.
  setFlag(flag_mountSuccess, false);
  return false;
}

std::string TVolume::flagsToText() {
  std::string text = "(" + std::to_string(flags) + "), ";
  for (const TVolumeFlagName& f : VolumeFlagNames)
    if (flags & f.value) text += translate(f.id) + ", ";
  // The text ends in ", " even when no flag matched, so cutting two characters turns "(0), " into
  // "(0)".
  text.resize(text.size() - 2);
  return text;
}

void TVolume::dumpProperties(std::vector<std::string>& lines) {
  // Associated volumes may name each other; their dumps nest at most this deep.
  thread_local int nesting = 0;
  if (nesting > 16) return;
  ++nesting;
  // The destructor lowers the count on an exception too; otherwise later dumps on this thread
  // would be cut short.
  struct TLeave {
    ~TLeave() { --nesting; }
  } leave;
  const auto& t = prefetchTimes;
  lines.push_back(
      Format("[Prefetch Profiling] Total_time=%d ms DiskRead_time=%d ms Scan_Time=%d ms Scan_Save=%d ms Scan_End=%d ms "
             "NPP_Time_1=%d ms NPP_Time_2=%d ms NPP_Time_3=%d ms NPP_Time_4=%d ms",
             t[ptTotal], t[ptDiskRead], t[ptScan], t[ptScanSave], t[ptScanEnd], t[ptNPP1], t[ptNPP2], t[ptNPP3],
             t[ptNPP4]));
  lines.push_back(Format("[Stream Profiling] DirList_Saves=%d Item_Writes=%d ItemWrite_Base=%d ms ItemWrite_FS=%d ms",
                         profDirListSaves, profItemWrites, profItemWriteBaseMs, profItemWriteReaderMs));
  for (uint32_t n = 0; n < associatedVolumes.count(); ++n) {
    lines.emplace_back();
    lines.push_back(Format("[Associated Volume Nr=%d]", n));
    if (TVolume* v = associatedVolumes.get(n)) v->dumpProperties(lines);
  }
}

void TVolume::setDiskOffset(int64_t offset) {
  bool refused = offset < 0;
  if (!refused && disk) {
    const int64_t count = disk->getBlockCount();
    const int64_t blockSize = disk->getBlockSize();
    // When the disk's byte size does not fit in 64 bits, no offset can reach it and the product is
    // not formed. Otherwise 1000 blocks of 512 accept 511999 and refuse 512000.
    const bool overflow = blockSize > 0 && count > std::numeric_limits<int64_t>::max() / blockSize;
    refused = !overflow && offset >= count * blockSize;
  }
  if (refused) {
    logFmt(TLogLevel::ERROR, "setDiskOffset - offset out of disk range! (%lld)", offset);
    return;
  }
  DiskOffset = offset;
}

void TVolume::setFlag(uint64_t mask, bool on) {
  if (on)
    flags |= mask;
  else
    flags &= ~mask;
}

void TVolume::setDataManagerRef(const std::string& name, int32_t record) {
  if (storeName != name) storeName = name;
  if (storeRecord != record) storeRecord = record;
}

void TVolume::getDataManagerRef(std::string& name, int32_t& record) const {
  name = storeName;
  record = storeRecord;
}

bool TVolume::jobCancelled(TBaseObject* sender) {
  return jobParams && jobParams->onCheckCancel && jobParams->checkCancel(sender);
}

// ---------------------------------------------------------------------------
// TVolume: block bitmap

void TVolume::markBlock(int64_t block) {
  if (block < 0) return;
  // Block 70000 falls in chunk 1 as bit 4464, which is bit 48 of word 69.
  const auto chunk = static_cast<size_t>(block >> kMarkChunkShift);
  if (chunk >= markChunks_.size()) markChunks_.resize(chunk + 1);
  // Chunks are allocated at their first mark; those skipped by the resize stay null, so distant
  // blocks cost little memory.
  if (!markChunks_[chunk]) {
    markChunks_[chunk].reset(new uint64_t[kMarkChunkWords]);
    // The new array is uninitialized, and leftover bits would read as marked blocks.
    std::memset(markChunks_[chunk].get(), 0, kMarkChunkWords * sizeof(uint64_t));
  }
  const int64_t bit = block & ((int64_t{1} << kMarkChunkShift) - 1);
  uint64_t& word = markChunks_[chunk][bit >> 6];
  const uint64_t mask = uint64_t{1} << (bit & 63);
  // Counting only fresh bits keeps markedBlocks_ the number of distinct blocks, however often one
  // is read.
  if (!(word & mask)) {
    word |= mask;
    ++markedBlocks_;
  }
}

bool TVolume::isBlockMarked(int64_t block) const {
  if (block < 0) return false;
  const auto chunk = static_cast<size_t>(block >> kMarkChunkShift);
  // An absent chunk means none of its blocks was marked, so asking allocates nothing.
  if (chunk >= markChunks_.size() || !markChunks_[chunk]) return false;
  const int64_t bit = block & ((int64_t{1} << kMarkChunkShift) - 1);
  return (markChunks_[chunk][bit >> 6] >> (bit & 63)) & 1;
}

void TVolume::clearBlockBitmap() {
  markChunks_.clear();
  markChunks_.shrink_to_fit();
  markedBlocks_ = 0;
}

}  // namespace vantrel
