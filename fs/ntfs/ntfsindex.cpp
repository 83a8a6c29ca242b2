/*
 * Turns the index of an NTFS folder into a list of its children, and does the same for a loose
 * INDX block found without its folder. ParseIndex drives the folder case: it has the allocation
 * loaded into a buffer, reads the entries of the resident root, and follows their sub-node VCNs
 * down through ParseIndexBlock. Names from both sources pass through AddIndexEntry into the entry
 * tables, which settle duplicates and DOS names. Flags on the root attribute remember what was
 * already taken, so a short preview can be followed by a full walk. The buffer is given back when
 * ParseIndex ends, and a later walk loads it again. TRcvdIndxBlk walks its one block flat, without
 * descending.
 */
#include "fs/ntfs/ntfsindex.h"

#include <algorithm>
#include <cstring>

#include "foundation/datetime.h"
#include "foundation/bytes.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsruns.h"
#include "fs/ntfs/ntfsvolume.h"

namespace vantrel {


namespace {

// An index entry's key (a $FILE_NAME value) starts at 16; its name at 82.
constexpr int64_t kEntryNameOffset = 82;
// The first MFT numbers are the NTFS metafiles, never listed as children.
constexpr int64_t kFirstUserMftNo = 12;

// The namespace of a DOS name that only accompanies a Win32 name.
constexpr uint8_t kDosNameSpace = 2;

}  // namespace

TIdxDirEntry::TIdxDirEntry(const uint8_t* entry, int64_t available) : TDataManagerObject("TIdxDirEntry") {
  // The fixed fields read below end at byte 81, so with fewer than 82 bytes nothing is read and
  // the entry keeps its defaults.
  if (!entry || available < kEntryNameOffset) return;
  deMftNo = static_cast<int64_t>(Get64(entry)) & kMftRefMask;
  deFlags = static_cast<int32_t>(Get32(entry + 12));
  deParentMftNo = static_cast<int64_t>(Get64(entry + 16)) & kMftRefMask;
  deCreationTime = FileTimeForView(Get64(entry + 24));
  deModifiedTime = FileTimeForView(Get64(entry + 32));
  deMftChangeTime = FileTimeForView(Get64(entry + 40));
  deAccessTime = FileTimeForView(Get64(entry + 48));
  // The key holds the allocated size at 56 and the data size at 64; the data size is the one
  // taken.
  deFileSize = static_cast<int64_t>(Get64(entry + 64));
  deFileFlags = static_cast<int32_t>(Get32(entry + 72));
  deNameSpace = entry[81];
  // Every namespace is UTF-16: POSIX and DOS names (ntfs-3g writes all its
  // names as POSIX) take the same conversion as Win32 names.
  deName = NtfsNameToUTF8(entry + kEntryNameOffset, entry[80], available - kEntryNameOffset);
  // A name that is cut off still counts: with 90 bytes available and a length of 10 units, (90 -
  // 82) / 2 = 4 units are kept. An entry is refused when no text at all comes out.
  deValid = !deName.empty();
}

TScanStateFields TIdxDirEntry::GetStreamFields() {
  // The name is absent because its length varies: the write, read and size methods each handle it
  // after these fields. Changing an order or a width here changes the stored layout for all three.
  return {{&deValid, 1},        {&deNameSpace, 1},     {&deMftNo, 8},         {&deFlags, 4},
          {&deParentMftNo, 8},  {&deCreationTime, 4},  {&deModifiedTime, 4},  {&deMftChangeTime, 4},
          {&deAccessTime, 4},   {&deFileSize, 8},      {&deFileFlags, 4}};
}

void TIdxDirEntry::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  WriteFieldsToStream(*this, stream);
  WriteStringToStream(stream, deName);
}

// Must read in the order WriteToStream writes, fields first and then the name, or the name's bytes
// would be taken from the wrong place.
void TIdxDirEntry::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  ReadFieldsFromStream(*this, stream);
  ReadStringFromStream(stream, deName);
}

int64_t TIdxDirEntry::GetStreamSize() { return GetFieldsStreamSize(*this) + GetStringStreamSize(deName); }

// ---------------------------------------------------------------------------

TIdxDirEntry* TIdxDirEntryTables::at(void* place) const {
  // A place is not an address but the entry's position in taken_ plus one, stored as a pointer.
  // Null therefore means not found, and a slot emptied by take also gives nullptr.
  const auto n = reinterpret_cast<uintptr_t>(place);
  return n > 0 && n <= taken_.size() ? taken_[n - 1].get() : nullptr;
}

// A child with several hard links in the folder has several entries; this gives the one the table
// finds first.
TIdxDirEntry* TIdxDirEntryTables::byMftNo(int64_t mftNo) { return at(byMft.find(mftNo)); }

// Returns false, and drops the entry, when it adds nothing. If "PROGRA~1" (DOS) is held and
// "Program Files" comes for the same MFT number, the DOS entry is replaced; in the reverse order
// the DOS name is refused.
bool TIdxDirEntryTables::take(std::unique_ptr<TIdxDirEntry> entry) {
  // Every name of a child is kept (hard links in one folder), except the DOS
  // name that Windows writes beside a Win32 name of the same link.
  for (void* v = byMft.findFirst(entry->deMftNo); v; v = byMft.findNext(entry->deMftNo)) {
    TIdxDirEntry* held = at(v);
    if (!held) continue;
    if (held->deName == entry->deName) return false;
    if (entry->deNameSpace == kDosNameSpace) return false;
    if (held->deNameSpace == kDosNameSpace) {
      byMft.removeCurrent();
      // The slot is emptied, not erased: erasing would shift the later entries and make the places
      // stored in byMft point at the wrong ones.
      taken_[reinterpret_cast<uintptr_t>(v) - 1].reset();
      break;
    }
  }
  // Read before the move below, after which entry is null.
  const int64_t mftNo = entry->deMftNo;
  taken_.push_back(std::move(entry));
  // The size after push_back is the new index plus one, so the first entry gets place 1 and no
  // entry gets a null place.
  byMft.add(reinterpret_cast<void*>(static_cast<uintptr_t>(taken_.size())), mftNo);
  return true;
}

// In the order the entries were taken, leaving out emptied slots. The pointers remain owned by the
// tables.
std::vector<TIdxDirEntry*> TIdxDirEntryTables::all() {
  std::vector<TIdxDirEntry*> list;
  list.reserve(taken_.size());
  for (const auto& entry : taken_)
    if (entry) list.push_back(entry.get());
  return list;
}

// ---------------------------------------------------------------------------

TAttributeIndexAllocation::TAttributeIndexAllocation(const uint8_t* header, int copyFlag, TFileRecord* record)
    : TAttribute(header, copyFlag, record, "TAttributeIndexAllocation") {}

// Reads the whole allocation into allocBody. Failure is reported through SetValid(false) and a
// missing body, not a return value, so ParseIndex tests both before it walks.
void TAttributeIndexAllocation::LoadAllocBody(TNTFSVolume* volume) {
  if (IsResident()) {
    SetValid(false);
    logFmt(TLogLevel::ERROR, "AttributeIndexAllocation is Resident! (MFTNo: %d)", record->mftNo);
    return;
  }
  if (HasAllocBody()) return;
  // A claim beyond 32 bits is cut to its low half and then fails the span test: 0x100001000
  // becomes 4096, which does not match a span of 0x100001000 bytes.
  const int64_t size = allocatedSize & 0xFFFFFFFF;
  // No allocation is larger than the volume that holds it.
  const int64_t volumeBytes = volume ? volume->ntfsparams->TotalBytes : kMaxIndexAllocSize;
  if (size <= 0 || size > kMaxIndexAllocSize || size > volumeBytes) {
    SetValid(false);
    return;
  }
  // The VCNs are the record's own claims: a span that does not fit in 64 bits
  // reads nothing.
  int64_t clusters = 0;
  if (__builtin_sub_overflow(highVCN, lowVCN, &clusters) || __builtin_add_overflow(clusters, 1, &clusters))
    clusters = 0;
  // The allocation is taken only when its VCN span holds exactly its
  // allocated size. One whose span is shorter or longer is refused before
  // memory for its claim is taken: a damaged record claiming 16 MiB for a
  // span of one block had the claim cleared and then refused.
  const int64_t bpc = volume ? volume->ntfsparams->BytesPerClus : 4096;
  int64_t spanBytes = 0;
  // VCNs 0 to 3 are 3 - 0 + 1 = 4 clusters; at 4096 bytes each the span is 16384, and the
  // allocated size must be exactly that.
  if (clusters <= 0 || __builtin_mul_overflow(clusters, bpc, &spanBytes) || spanBytes != size) {
    SetValid(false);
    hasUnreadBlocks = false;
    logFmt(TLogLevel::DEBUG,
           "IndexAlloc VCN span does not hold its size (MFTNo: %d, LowVCN=%d, HighVCN=%d, AllocatedSize=%d)",
           record->mftNo, lowVCN, highVCN, allocatedSize);
    return;
  }
  if (volume) allocBody = volume->takeIndexBuffer();
  // A reused buffer is grown but not shrunk, so it may be longer than this allocation.
  // allocBodySize, not allocBody.size(), is the limit the walk must use.
  if (allocBody.size() < static_cast<size_t>(size)) allocBody.resize(static_cast<size_t>(size));
  allocBodySize = static_cast<int32_t>(size);
  // The count runs on over all reads of this thread; only the difference across this read tells
  // whether this folder lost sectors.
  const int64_t unreadBefore = UnreadBytesOnThisThread();
  const int64_t got = ReadClusters(this, clusters, allocBody.data(), volume, false, allocBodySize, lowVCN);
  hasUnreadBlocks = UnreadBytesOnThisThread() != unreadBefore;
  if (hasUnreadBlocks)
    logFmt(TLogLevel::ERROR, "the index of folder MFTNo=%d has unreadable sectors: the names they held are not listed",
           record->mftNo);
  // Must come before the signature test: it may set hasUnreadBlocks, and that lets an allocation
  // through whose first block is damaged while others still hold names.
  if (got == allocBodySize && !hasUnreadBlocks) noteDamagedBlocks(volume);
  bool ok = got == allocBodySize && (std::memcmp(allocBody.data(), "INDX", 4) == 0 || hasUnreadBlocks);
  if (ok) {
    TRunPos run;
    firstLCN = FindRun(this, lowVCN, run) ? run.lcn : -1;
  } else {
    SetValid(false);
    FreeAllocBody(volume);
    logFmt(TLogLevel::DEBUG, "Bad indexAlloc signature (MFTNo: %d, LowVCN=%d, HighVCN=%d, AllocatedSize=%d)",
           record->mftNo, lowVCN, highVCN, allocatedSize);
  }
}

void TAttributeIndexAllocation::noteDamagedBlocks(TNTFSVolume* volume) {
  // A block the folder's $I30 bitmap has in use that does not begin with
  // "INDX" (zeroed or overwritten on a disk that still reads it) lost its
  // names as an unreadable one does; the other blocks keep theirs. Only a
  // folder in use: a removed folder's clusters may hold anything since.
  if (!volume || !volume->ntfsparams || !record || !record->recordBuf || record->recordBufSize < 0x18 ||
      (Get16(record->recordBuf + 0x16) & 1) == 0)
    return;
  // Bit i of the bitmap stands for block i, so block 10 is bit 2 of byte 1. Blocks past the end of
  // the bitmap are not judged, and a body that is no whole number of blocks is left alone.
  const int64_t blockSize = volume->ntfsparams->BytesPerIndexBlock;
  const TAttribute* bitmap = record->FindAttribute(atBitmap, "$I30");
  if (!bitmap || blockSize < static_cast<int64_t>(kMinIndexBlockSize) || allocBodySize % blockSize != 0) return;
  const std::span<const uint8_t> bits = bitmap->value();
  int64_t damaged = 0;
  for (int64_t i = 0; i < allocBodySize / blockSize && static_cast<size_t>(i / 8) < bits.size(); ++i)
    if ((bits[static_cast<size_t>(i / 8)] & (1u << (i % 8))) != 0 &&
        std::memcmp(allocBody.data() + i * blockSize, "INDX", 4) != 0)
      ++damaged;
  if (damaged == 0) return;
  // The same flag a failed read sets, so the walk treats both losses alike and goes on with the
  // remaining blocks.
  hasUnreadBlocks = true;
  logFmt(TLogLevel::WARNING,
         "the index of folder MFTNo=%d has %d damaged block(s) in use (no INDX signature): the names they held "
         "are not listed",
         record->mftNo, damaged);
}

// Hands the buffer to the volume for the next folder; without a volume it is released. The
// assignment leaves the vector empty in either case.
void TAttributeIndexAllocation::FreeAllocBody(TNTFSVolume* volume) {
  allocBodySize = 0;
  if (volume) volume->giveIndexBuffer(std::move(allocBody));
  allocBody = {};
}

// ---------------------------------------------------------------------------

TAttributeIndexRoot::TAttributeIndexRoot(const uint8_t* header, TNTFSVolume* volume, int copyFlag,
                                         TFileRecord* record)
    : TAttribute(header, copyFlag, record, "TAttributeIndexRoot") {
  // The volume's geometry stands in until the attribute's own value gives a plausible block size.
  // With clusters larger than a block the division gives 0, and ParseIndexBlock then counts VCNs
  // in whole clusters.
  const uint32_t volumeBlockSize = volume ? volume->ntfsparams->BytesPerIndexBlock : 4096;
  const uint32_t bytesPerClus = volume ? volume->ntfsparams->BytesPerClus : 4096;
  indexBlockSize = static_cast<int32_t>(volumeBlockSize);
  clustersPerBlock = static_cast<int32_t>(volumeBlockSize / bytesPerClus);
  // 32 bytes are the 16-byte root header and the 16-byte node header after it, whose flags at 28
  // are the last field read here.
  if (!IsResident() || !hasValue || value().size() < 32) return;
  const uint8_t* v = value().data();
  indexedType = static_cast<int32_t>(Get32(v));
  collationRule = static_cast<int32_t>(Get32(v + 4));
  const uint32_t blockSize = Get32(v + 8);
  // The block size bounds every block access and the fixups: only the sizes
  // NTFS uses are taken from the disk.
  if (isPow2InRange(blockSize, kMinIndexBlockSize, kMaxRecordSize)) {
    indexBlockSize = static_cast<int32_t>(blockSize);
    clustersPerBlock = static_cast<int32_t>(Get32(v + 12));
  }
  indexFlags = static_cast<int32_t>(Get32(v + 28));
}

// A small index is complete once the root's entries are taken. A large one also needs a full walk
// that has used up previewCount, the entries an earlier preview had already listed.
bool TAttributeIndexRoot::ChildrenComplete() const {
  if ((attrFlags & afEntriesTaken) == 0) return false;
  return !IsLargeIndex() || ((attrFlags & afAllocWalked) != 0 && previewCount == 0);
}

// An index not parsed yet counts as usable, as does a large one not fully walked; after the full
// walk the allocation must be present and valid too.
bool TAttributeIndexRoot::IndexUsable() const {
  if (!IsValid()) return false;
  if ((attrFlags & afEntriesTaken) == 0) return true;
  if (!IsLargeIndex()) return true;
  return (attrFlags & afAllocWalked) == 0 || (indexAlloc && indexAlloc->IsValid());
}

// The root's entries are taken once, and their sub-node VCNs are kept in subNodeVCNs. A later call
// can then walk the allocation from that list without the root's value, as after a preview or a
// call without pmIndexAlloc.
void TAttributeIndexRoot::ParseIndex(int32_t mode, TNTFSVolume* volume) {
  indexAlloc = nullptr;
  idxMode = mode;
  if ((mode & pmIndexRoot) == 0) return;
  const bool taken = (attrFlags & afEntriesTaken) != 0;
  if (!taken && !(IsResident() && hasValue)) return;
  if (IsLargeIndex() && (mode & pmIndexAlloc)) {
    indexAlloc = dynamic_cast<TAttributeIndexAllocation*>(
        record->FindAttribute(atIndexAllocation, "$I30"));
    if (indexAlloc)
      indexAlloc->LoadAllocBody(volume);
    else
      logFmt(TLogLevel::DEBUG, "IndexAllocAttr not found! MFTNo=%d", record->mftNo);
  }
  const bool walk = (mode & pmIndexAlloc) && indexAlloc && indexAlloc->HasAllocBody() && indexAlloc->IsValid();
  // Cleared for each walk, or a full walk would refuse the blocks a preview had visited.
  visitedVCNs_.clear();
  previewFull_ = false;
  if (taken) {
    if ((attrFlags & afAllocWalked) == 0 && walk) {
      for (const int64_t vcn : subNodeVCNs) {
        // A preview that has its fill may also return false; previewFull_ keeps that from being
        // taken for a damaged index.
        if (!ParseIndexBlock(0, volume, vcn) && !previewFull_) {
          if (indexAlloc->hasUnreadBlocks) continue;  // the other blocks still hold their names
          logFmt(TLogLevel::DEBUG, "Stopping indexAllocation parsing at attr subVCN=%d", vcn);
          indexAlloc->SetValid(false);
          break;
        }
        if (previewFull_) break;
      }
    }
  } else {
    const uint8_t* v = value().data();
    const int64_t size = static_cast<int64_t>(value().size());
    // The offset of the first entry counts from the node header at 16: a stored 16 puts it at 32.
    // A value too short for the header starts at its end, so the loop does not run.
    int64_t pos = size >= 32 ? 16 + static_cast<int64_t>(Get32(v + 16)) : size;
    while (pos + 24 <= size) {
      const uint8_t* e = v + pos;
      const uint32_t length = Get16(e + 8);
      const uint32_t flags = Get32(e + 12);
      if (length == 0) break;
      // Tested before the last-entry flag because the last entry, which has no name, can still
      // point to the block with the names that sort after all others. The VCN is the entry's final
      // 8 bytes: at 104 for a length of 112.
      if ((flags & ieHasSubNode) && length >= 24 && pos + length <= size) {
        const auto vcn = static_cast<int64_t>(Get64(e + length - 8));
        subNodeVCNs.push_back(vcn);
        if (walk && !previewFull_ && !ParseIndexBlock(0, volume, vcn) && !previewFull_) {
          logFmt(TLogLevel::DEBUG, "IndexAllocation parsing error at attr subVCN=%d", vcn);
          if (!indexAlloc->hasUnreadBlocks) indexAlloc->SetValid(false);
        }
      }
      if (flags & ieLastEntry) break;
      AddIndexEntry(e, std::min<int64_t>(length, size - pos));
      pos += length;
    }
    attrFlags |= afEntriesTaken;
  }
  if (walk && (mode & pmIndexPreview) == 0 && indexAlloc->hasUnreadBlocks && clustersPerBlock > 0) {
    // An unreadable block cuts the tree below it off: every block in use (the
    // folder's $I30 bitmap) that the walk did not reach is read for its names.
    const TAttribute* bitmap = record->FindAttribute(atBitmap, "$I30");
    const std::span<const uint8_t> bits = bitmap ? bitmap->value() : std::span<const uint8_t>();
    const int64_t blocks = indexBlockSize > 0 ? indexAlloc->allocBodySize / indexBlockSize : 0;
    for (int64_t i = 0; i < blocks && static_cast<size_t>(i / 8) < bits.size(); ++i) {
      // The VCN of block i: at 8 clusters per block, block 3 is VCN 24. Blocks that failed in the
      // walk are in visitedVCNs_ as well and are not tried again.
      const int64_t vcn = i * clustersPerBlock;
      if ((bits[static_cast<size_t>(i / 8)] & (1u << (i % 8))) == 0 || visitedVCNs_.count(vcn)) continue;
      ParseIndexBlock(0, volume, vcn);
    }
  }
  // A preview leaves the flag unset, so that a later call still makes the full walk.
  if (walk && (mode & pmIndexPreview) == 0) attrFlags |= afAllocWalked;
  if (indexAlloc) indexAlloc->FreeAllocBody(volume);
}

// Reads one block and, first, the blocks below it. True means that an entry here or below was
// handed to AddIndexEntry, even if that did not list it.
bool TAttributeIndexRoot::ParseIndexBlock(int32_t level, TNTFSVolume* volume, int64_t vcn) {
  if (level > MaxBTreeDepth) {
    logFmt(TLogLevel::ERROR, "reclevel > MaxBTreeDepth (%d>%d)", level, MaxBTreeDepth);
    return false;
  }
  if (!indexAlloc || !indexAlloc->HasAllocBody()) return false;
  // A damaged tree may name a block again below itself: each block once per walk.
  if (!visitedVCNs_.insert(vcn).second) {
    logFmt(TLogLevel::DEBUG, "IdxBlock VCN %d already visited, MFTNo=%d", vcn, record->mftNo);
    return false;
  }
  const int64_t bodySize = indexAlloc->allocBodySize;
  const int64_t blockSize = indexBlockSize;
  int64_t offset = -1;
  // Bounding the VCN by the body size first keeps the multiplications below from overflowing. With
  // 4096-byte blocks of 8 clusters, VCN 16 gives 16 * 4096 / 8 = 8192, the third block.
  if (vcn >= 0 && vcn <= bodySize) {
    if (indexBlockSize > 0 && clustersPerBlock > 0)
      offset = vcn * indexBlockSize / clustersPerBlock;
    else if (volume)
      offset = vcn * volume->ntfsparams->BytesPerClus;
  }
  if (offset < 0 || offset + blockSize > bodySize) {
    logFmt(TLogLevel::ERROR, "IdxBlock for VCN %d exceeds indexallocation body size %d", vcn, bodySize);
    return false;
  }
  uint8_t* block = indexAlloc->allocBody.data() + offset;
  if (std::memcmp(block, "INDX", 4) != 0) {
    logFmt(TLogLevel::DEBUG, "Bad indexAllocation block signature! VCN=%d, MFTNo=%d", vcn, record->mftNo);
    // A signature missing without a known loss makes the whole root attribute invalid, and with it
    // IndexUsable false.
    if (!indexAlloc->hasUnreadBlocks) SetValid(false);
    return false;
  }
  // The fixups change the buffer in place, and a second pass would no longer find the sequence
  // number at the stride ends. The visited test above keeps it to one pass per load.
  if (!ApplyFixups(block, static_cast<uint32_t>(blockSize))) {
    logFmt(TLogLevel::DEBUG, "IdxBlock VCN %d has broken fixups, MFTNo=%d", vcn, record->mftNo);
    return false;
  }
  if (24 + 16 > blockSize) {
    logFmt(TLogLevel::ERROR, "dirIdx out of IdxBlock, VCN=%d, MFTNo=%d", vcn, record->mftNo);
    return false;
  }
  bool result = false;
  // Here the node header lies at 24, not 16 as in the root: a stored offset of 40 puts the first
  // entry at 64.
  int64_t pos = 24 + static_cast<int64_t>(Get32(block + 24));
  while (pos + 24 <= blockSize) {
    const uint8_t* e = block + pos;
    const uint32_t length = Get16(e + 8);
    const uint32_t flags = Get32(e + 12);
    if (length == 0) break;
    if (flags & ieHasSubNode) {
      if (length < 24 || pos + length > blockSize) break;
      // The block below holds names that sort before this entry, so it is read first. This fixed
      // order is what lets a full walk skip exactly the entries a preview took.
      if (ParseIndexBlock(level + 1, volume, static_cast<int64_t>(Get64(e + length - 8)))) result = true;
      if (previewFull_) return result;
    }
    if (flags & ieLastEntry) break;
    const int64_t available = std::min<int64_t>(length, blockSize - pos);
    // previewCount outlives the call. With six entries, a preview takes four and stops at the
    // fifth; the full walk then counts 4 down to 0 over the same four and adds the last two.
    // Entries AddIndexEntry ignores are counted too, in both walks.
    if (idxMode & pmIndexPreview) {
      if (previewCount >= 4) {
        previewFull_ = true;
        return result;
      }
      if (!AddIndexEntry(e, available)) break;
      result = true;
      ++previewCount;
    } else if (previewCount > 0) {
      --previewCount;
    } else {
      if (!AddIndexEntry(e, available)) break;
      result = true;
    }
    pos += length;
  }
  // A block ends after those below it, so its result, which includes theirs, replaces the validity
  // they set.
  indexAlloc->SetValid(result);
  return result;
}

// True means the walk may go on, not that the entry was listed: short, system and nameless entries
// are passed over with true as well.
bool TAttributeIndexRoot::AddIndexEntry(const uint8_t* entry, int64_t available) {
  if (!entry || available < 24) return true;
  const int64_t child = static_cast<int64_t>(Get64(entry)) & kMftRefMask;
  const int64_t parent = static_cast<int64_t>(Get64(entry + 16)) & kMftRefMask;
  // A base record still numbered 0 takes its number from the parent reference of the entry. This
  // comes before the next test, which needs the number to leave out a folder's entry for itself.
  if (!record->IsExtension() && record->mftNo == 0) record->mftNo = parent;
  if (child == record->mftNo || child < kFirstUserMftNo) return true;
  auto de = std::make_unique<TIdxDirEntry>(entry, available);
  // An entry whose key is cut off has no name to list it by.
  if (de->deValid) entries.take(std::move(de));
  return true;
}

// ---------------------------------------------------------------------------

namespace {

// Hands each entry of a recovered INDX block (and the bytes of it that may
// be read) to take until the last entry, or until take says to stop.
template <typename Take>
void walkEntries(const uint8_t* block, uint32_t blockSize, Take take) {
  // The 64-bit position keeps a wild stored offset from wrapping back into the block. Neither
  // signature nor fixups are handled here: the bytes are taken as they stand in block.
  int64_t pos = 24 + static_cast<int64_t>(Get32(block + 24));
  // 84 bytes: the smallest entry, one with a one-character name.
  while (pos + 84 <= blockSize) {
    const uint8_t* e = block + pos;
    const uint32_t length = Get16(e + 8);
    if (length == 0) break;
    if (Get32(e + 12) & ieLastEntry) break;
    if (!take(e, std::min<int64_t>(length, blockSize - pos))) break;
    pos += length;
  }
}

}  // namespace

TRcvdIndxBlk::TRcvdIndxBlk() : TDataManagerObject("TRcvdIndxBlk") {}

// Too small a block or a negative VCN leaves the defaults. An exception is logged and not passed
// on, so the object then exists with what was filled in so far.
TRcvdIndxBlk::TRcvdIndxBlk(const uint8_t* block, int64_t diskOffset, uint32_t blockSize) : TRcvdIndxBlk() {
  try {
    // 40 bytes cover the block header and the node header at 24, and so the VCN at 16 and the
    // entry offset walkEntries reads.
    if (!block || blockSize < 40) return;
    const auto vcn = static_cast<int64_t>(Get64(block + 16));
    if (vcn < 0) return;
    rbVCN = vcn;
    rbDiskOffset = diskOffset;
    rbMftNo = FolderOf(block, blockSize);
    // Returns true whatever AddDirEntry says, so one refused entry does not end the walk.
    walkEntries(block, blockSize, [this](const uint8_t* e, int64_t available) {
      AddDirEntry(e, available);
      return true;
    });
    // Needs at least one name and a high enough folder number; a block of the root folder (MFT
    // number 5) is thus not marked, however many names it holds.
    rbUseful = rbByMftNo.count() >= 1 && rbMftNo >= 17;
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "TRcvdIndxBlk.Create: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           static_cast<const void*>(this));
  }
}

TRcvdIndxBlk::~TRcvdIndxBlk() = default;

// The folder is the parent named by the first entry whose parent reference is not 0; later entries
// are not compared with it. 0 means none was found.
int64_t TRcvdIndxBlk::FolderOf(const uint8_t* block, uint32_t blockSize) {
  int64_t folder = 0;
  if (!block || blockSize < 40) return 0;
  walkEntries(block, blockSize, [&folder](const uint8_t* e, int64_t) {
    folder = static_cast<int64_t>(Get64(e + 16)) & kMftRefMask;
    return folder == 0;
  });
  return folder;
}

// Unlike AddIndexEntry, false here means the entry was not listed: no name, a name beginning with
// a dot, or one the tables refused. Low MFT numbers are not filtered out.
bool TRcvdIndxBlk::AddDirEntry(const uint8_t* entry, int64_t available) {
  try {
    if (!entry || available < kEntryNameOffset || entry[80] == 0) return false;
    auto de = std::make_unique<TIdxDirEntry>(entry, available);
    if (!de->deValid || de->deName[0] == '.') return false;
    return entries.take(std::move(de));
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "TRcvdIndxBlk.AddDirEntry: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           static_cast<const void*>(this));
    return false;
  }
}

// The names and rbUseful are not stored, so reading a block back restores just its folder, place
// and VCN.
TScanStateFields TRcvdIndxBlk::GetStreamFields() { return {{&rbMftNo, 8}, {&rbDiskOffset, 8}, {&rbVCN, 4}}; }

void TRcvdIndxBlk::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  WriteFieldsToStream(*this, stream);
}

void TRcvdIndxBlk::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  ReadFieldsFromStream(*this, stream);
}

int64_t TRcvdIndxBlk::GetStreamSize() { return GetFieldsStreamSize(*this); }

}  // namespace vantrel
