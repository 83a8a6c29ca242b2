/*
 * Each item is one folder or file of the volume's tree and draws on cached directory tables: its
 * own table if it is a folder, the table whose entry lists it, and for a file the table with its
 * record. Expanding a folder has its own table produce items, drops unwanted ones, claims the rest
 * for this folder and goes deeper. Reading a file maps an offset through the record's extents to a
 * volume position. The tables are shared and counted, so what an item takes it must give back. In
 * a stored scan they appear as cache positions, not pointers.
 */
#include "fs/refs/refsitems.h"

#include <algorithm>

#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/streamforms.h"
#include "foundation/unicodestream.h"
#include "foundation/utf8.h"
#include "fs/refs/refsanalyser.h"
#include "fs/refs/refsvolume.h"

namespace vantrel {

using namespace refs;

TReFSVolumeItem::TReFSVolumeItem(const std::string& name, uint64_t tableBlock_, uint64_t objectId_, bool isRoot_,
                                 bool isContainer, TVolume* volume)
    : TVolumeItem("TReFSVolumeItem", name, isContainer, volume), isRoot(isRoot_), objectId(objectId_) {
  try {
    TReFSVolume* v = refsVolume();
    // A root ignores the block and object id passed in and takes both from the volume and the
    // fixed root id.
    if (isRoot) {
      objectId = kRootObjectId;
      tableBlock = v ? v->getRootTableBlock() : 0;
      // The root's table has no parent folder: no folder below may list it again.
      if (v) v->claimFolder(tableBlock, 0);
    } else if (tableBlock_ != 0) {
      tableBlock = tableBlock_;
    } else if (isContainer && v) {
      // No block was given, so the folder's table is looked up by its object id.
      tableBlock = v->findObjectBlock(true, true, objectId);
    }
    ensureTable();
    // A table without a folder name (the root's has none) leaves the name given:
    // a folder shown without any name is one nobody can pick.
    if (ownTable && !ownTable->folderName.empty()) Name = UTF16ToUTF8(ownTable->folderName);
  } catch (const std::exception& e) {
    // The exception stops here, so the item still exists, possibly without a table or with the
    // name it was given.
    logException("TReFSVolumeItem.Create", e);
  }
}

TReFSVolumeItem::~TReFSVolumeItem() {
  // The children hold tables of the same cache: they go first.
  clearChildren();
  // The item's own table and the entry's table are counted separately, so both are given back. The
  // file table is not, since bindFileEntry takes no reference.
  releaseTable();
  if (TReFSVolume* v = refsVolume()) v->releaseBlock(entryTable);
}

std::unique_ptr<TDataManagerObject> TReFSVolumeItem::CreateFromStream(TBaseObject* owner) {
  // Block 0 and both flags false keep the constructor from claiming or looking up a table;
  // ReadFromStream then fills the item.
  return std::make_unique<TReFSVolumeItem>("", 0, 0, false, false, volumeOfOwner(owner));
}

TReFSVolume* TReFSVolumeItem::refsVolume() const { return dynamic_cast<TReFSVolume*>(volume); }

void TReFSVolumeItem::ensureTable() {
  // Repeated calls fetch the table once, so one releaseTable is enough. Block 0 stands for no
  // table.
  if (ownTable || tableBlock == 0) return;
  if (TReFSVolume* v = refsVolume()) ownTable = v->getDataBlockLink(true, static_cast<int64_t>(tableBlock));
}

void TReFSVolumeItem::releaseTable() {
  if (!ownTable) return;
  if (TReFSVolume* v = refsVolume()) v->releaseBlock(ownTable);
  ownTable = nullptr;
}

void TReFSVolumeItem::bindFolderEntry(TReFSBlock_DBL* table, int32_t index, bool addReference) {
  entryTable = table;
  entryIndex = index;
  isFolderEntry_ = true;
  // This count is matched by the release in the destructor. Pass false only when the reference is
  // already counted, as when loading a stored scan.
  if (table && addReference) ++table->RefCount;
}

void TReFSVolumeItem::bindNameEntry(TReFSBlock_DBL* table, int32_t index, bool addReference) {
  entryTable = table;
  entryIndex = index;
  isFolderEntry_ = false;
  if (table && addReference) ++table->RefCount;
}

// Takes no reference: the table must be kept alive by another holder for as long as this item uses
// it.
void TReFSVolumeItem::bindFileEntry(TReFSBlock_DBL* table, int32_t index) {
  fileTable = table;
  fileIndex = index;
}

const TReFS_DataBlockLink_TableEntry_B_File_Minimal* TReFSVolumeItem::fileRecord() const {
  // An index of -1 or one past the records yields null, which callers treat as a file without a
  // record.
  if (!fileTable || fileIndex < 0 || static_cast<size_t>(fileIndex) >= fileTable->fileRecords.size()) return nullptr;
  return &fileTable->fileRecords[static_cast<size_t>(fileIndex)];
}

void TReFSVolumeItem::updateFromEntries() {
  try {
    if (isContainer()) {
      if (!isFolderEntry_ || !entryTable || entryIndex < 0) return;
      const auto i = static_cast<size_t>(entryIndex);
      if (i < entryTable->folderNames.size()) Name = UTF16ToUTF8(entryTable->folderNames[i]);
      if (i < entryTable->folderValues.size()) {
        const auto& value = entryTable->folderValues[i];
        modified = FileTimeForView(value.modifiedTime());
        created = FileTimeForView(value.creationTime());
        accessed = FileTimeForView(value.accessTime());
      }
      // Flag 0x4 alone does not make a folder deleted. If its object id still leads to a block the
      // state is 1, otherwise it is 2 and the item is marked deleted.
      if (i < entryTable->folderHeads.size() && (entryTable->folderHeads[i].head.flags() & 0x4)) {
        TReFSVolume* v = refsVolume();
        if (v && v->findObjectBlock(false, false, objectId) != 0) {
          State = 1;
        } else {
          State = 2;
          setStatus(TVolumeItemStatus::DELETED, true);
        }
      }
      return;
    }
    // The file entry's name wins; the name entry's is used only when there is no valid file index.
    if (fileTable && fileIndex >= 0 && static_cast<size_t>(fileIndex) < fileTable->fileNames.size())
      Name = UTF16ToUTF8(fileTable->fileNames[static_cast<size_t>(fileIndex)]);
    else if (entryTable && entryIndex >= 0 && static_cast<size_t>(entryIndex) < entryTable->nameEntryNames.size())
      Name = UTF16ToUTF8(entryTable->nameEntryNames[static_cast<size_t>(entryIndex)]);
    const auto* record = fileRecord();
    // Without a record only the name has been set; size, times and state stay as they were.
    if (!record || static_cast<size_t>(fileIndex) >= fileTable->fileHeads.size()) return;
    fileSize = static_cast<int64_t>(record->fileSize);
    modified = FileTimeForView(record->modifiedTime);
    created = FileTimeForView(record->creationTime);
    accessed = FileTimeForView(record->accessTime);
    // Tested before the flag, so a record with both the marker and flag 0x4 ends as state 2, not
    // 1.
    if (record->marker == kDeletedFileMarker) {
      State = 2;
      setStatus(TVolumeItemStatus::DELETED, true);
    } else if (fileTable->fileHeads[static_cast<size_t>(fileIndex)].head.flags() & 0x4) {
      State = 1;
    }
    // Bits 1 and 2 are the Windows read-only and hidden attributes, so a value of 3 sets both.
    IsReadOnly = (record->attributes & 1) != 0;
    IsHidden = (record->attributes & 2) != 0;
  } catch (const std::exception& e) {
    logException("TReFSVolumeItem.updateFromEntries", e);
  }
}

// A folder is identified by its table's block number, a file by the disk position of its first
// byte. A file whose offset 0 is not mapped gets 0.
int64_t TReFSVolumeItem::getID() { return isContainer() ? static_cast<int64_t>(tableBlock) : getDataOffset(); }

int64_t TReFSVolumeItem::getDataOffset() {
  if (isContainer()) return 0;
  int64_t at = 0;
  int64_t available = 0;
  if (!mapFileOffset(0, at, available)) return 0;
  // The mapped position counts from the start of the volume; DiskOffset makes it a position on the
  // disk.
  return (volume ? volume->DiskOffset : 0) + at;
}

std::string TReFSVolumeItem::getAttributesText() {
  return Format("IsReadOnly=%s IsHidden=%s", std::string(IsReadOnly ? "True" : "False"),
                std::string(IsHidden ? "True" : "False"));
}

namespace {

// Searches the nodes in order; found tells whether the result ends the search.
bool mapNodes(const TReFS_DataBlockLink_Extent_TreeNode_Array& nodes, int64_t offset, bool deleted, int64_t& at,
              int64_t& available, bool& mapped) {
  for (const auto& node : nodes) {
    if (node.length() == kExtentEntrySize) {
      // All three numbers are limited before they are multiplied by 16384, since a larger one
      // would overflow the signed products below.
      const uint64_t blocks = node.blockCount();
      if (node.firstFileBlock() > static_cast<uint64_t>(INT64_MAX / kBlockSize) ||
          blocks > static_cast<uint64_t>(INT64_MAX / kBlockSize) ||
          node.firstVolumeBlock() > static_cast<uint64_t>(INT64_MAX / kBlockSize))
        continue;
      const int64_t start = static_cast<int64_t>(node.firstFileBlock()) * kBlockSize;
      const int64_t length = static_cast<int64_t>(blocks) * kBlockSize;
      // Comparing the distance from start avoids the sum start + length, which could overflow.
      if (offset < start || offset - start >= length) continue;
      const bool deletedOnly = node.leafFlags() == kDeletedOnlyExtentFlags;
      if (deletedOnly && !deleted) continue;
      const int64_t base = static_cast<int64_t>(node.firstVolumeBlock()) * kBlockSize;
      // A damaged extent can place the offset past any position the volume can hold.
      if (offset - start > INT64_MAX - base) continue;
      // For a leaf with file block 2, 3 blocks and volume block 100, offset 40000 lies 7232 bytes
      // in: at is 1638400 + 7232 = 1645632, and 41920 bytes remain.
      at = base + (offset - start);
      available = length - (offset - start);
      mapped = true;
      // A later leaf may still replace one that only deleted files use.
      if (!deletedOnly) return true;
    } else if (node.length() == 40) {
      int64_t childAt = 0;
      int64_t childAvailable = 0;
      bool childMapped = false;
      const bool done = mapNodes(node.children, offset, deleted, childAt, childAvailable, childMapped);
      at = childAt;
      available = childAvailable;
      mapped = childMapped;
      // A child block whose only match is a deleted-only leaf reports not done but mapped. That
      // ends the search too, so nodes after this index entry are not tried.
      if (done || childMapped) return true;
    }
  }
  return false;
}

}  // namespace

bool TReFSVolumeItem::mapFileOffset(int64_t offset, int64_t& at, int64_t& available) const {
  at = 0;
  available = 0;
  const auto* record = fileRecord();
  if (!record || offset < 0) return false;
  bool mapped = false;
  // Extents that only deleted files use count just for state 2, so the state must be set before
  // such a file is read.
  mapNodes(record->extents, offset, State == 2, at, available, mapped);
  return mapped && available > 0;
}

// Reads from one extent at most, so the result can be shorter than count and the caller has to go
// on from there. The end of the file, an unmapped offset and a failed read all return 0.
int32_t TReFSVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (isContainer() || isRoot || count <= 0) return 0;
  try {
    int64_t at = 0;
    int64_t available = 0;
    if (offset >= fileSize || !mapFileOffset(offset, at, available)) return 0;
    // The last extent runs to its block's end: the file ends at its size.
    available = std::min(available, fileSize - offset);
    // The minimum is taken in 64 bits; as count is an int32_t, the result fits the narrower type.
    const auto n = static_cast<int32_t>(std::min<int64_t>(available, count));
    return volume && volume->readFileData(buffer, n, at) ? n : 0;
  } catch (const std::exception& e) {
    logException("TReFSVolumeItem.readFileAt", e);
    return 0;
  }
}

bool TReFSVolumeItem::addChildren(int32_t depth) { return addChildrenToDepth(depth, true); }

// Depth 0 adds only the direct children, depth 1 their children as well. An exception is logged
// and the result is still true, with the children added so far kept.
bool TReFSVolumeItem::addChildrenToDepth(int32_t depth, bool needsChildrenTest) {
  if (!isContainer()) return false;
  if (needsChildrenTest && !needsChildren()) return true;
  TReFSVolume* v = refsVolume();
  if (!v) return false;
  std::vector<std::unique_ptr<TReFSVolumeItem>> items;
  try {
    if (ownTable) {
      ownTable->addItemsToFolder(items);
      if (v->ScanMode != 2) v->collectFolderItems(items, this, false, 0, nullptr);
    }
    for (auto& item : items) {
      if (!item) continue;
      // Browsing shows the live tree; a scan's tree keeps deleted entries,
      // which are what it looks for.
      const bool dropState = v->ScanMode == 0 ? item->State != 0 : item->State == 1;
      // In mode 0 only state 0 stays. In other modes just state 1 is dropped, so deleted entries
      // of state 2 remain.
      if (dropState || (item->ownTable && item->ownTable->excluded)) {
        item.reset();
        continue;
      }
      // Files skip the claim. A refused folder is dropped before the descent, so its contents are
      // not listed a second time.
      if (item->isContainer() && !v->claimFolder(item->tableBlock, tableBlock)) {
        logFmt(TLogLevel::WARNING, "folder \"%s\" at block %d is listed by another folder already", item->Name,
               static_cast<int64_t>(item->tableBlock));
        item.reset();
        continue;
      }
      // Taken before the move, which leaves item empty.
      TReFSVolumeItem* raw = item.get();
      if (!addChild(std::move(item))) continue;
      raw->setVolume(v);
      if (depth > 0) raw->addChildrenToDepth(depth - 1, needsChildrenTest);
    }
  } catch (const std::exception& e) {
    logException("TReFSVolumeItem.addChildrenToDepth", e);
  }
  // Frees the items that were not handed to the tree, also after an exception.
  items.clear();
  TReFSAnalyser::removeDuplicateFolders(*this);
  return true;
}

void TReFSVolumeItem::PostSave(const std::string& targetPath) {
  // A folder's times are set too, after its files were written into it
  // (which gave it the time of the save); a folder the scans make up, with
  // no entry behind it, keeps that time.
  if (isContainer() && modified == 0) return;
  // A file's record holds FILETIMEs, which reach back to 1601 and on past
  // 2106 in steps of 100 ns: those go to the saved file as stored (0, and
  // values no FILETIME is, leave its time as the save made it).
  if (const auto* record = isContainer() ? nullptr : fileRecord()) {
    // A value with the top bit set would turn negative as a signed number, so it is passed as 0.
    const auto stored = [](uint64_t t) { return static_cast<int64_t>(t < (uint64_t{1} << 63) ? t : 0); };
    // This call takes created, accessed, modified, while the one below takes modified, created,
    // accessed.
    SetFileDateWIN(targetPath, stored(record->creationTime), stored(record->accessTime),
                   stored(record->modifiedTime));
    return;
  }
  // Reached by folders with a time and by files without a record, which have only the 32-bit
  // times.
  SetFileDateUnix(targetPath, static_cast<uint32_t>(modified), static_cast<uint32_t>(created),
                  static_cast<uint32_t>(accessed));
}

// ---------------------------------------------------------------------------
// Store record

void TReFSVolumeItem::WriteToStream(uint32_t list, uint32_t index, TStream& s, TCustomScanDataManager* dataManager) {
  // The order and widths of these fields are the stored format: ReadFromStream and GetStreamSize
  // must change along with them.
  TVolumeItem::WriteToStream(list, index, s, dataManager);
  TReFSVolume* v = refsVolume();
  // Without a volume the position is written as 0xFFFFFFFF, which reads back as -1.
  auto position = [v](TReFSBlock_DBL* t) { return static_cast<uint32_t>(v ? v->getCachedBlockIndex(t) : -1); };
  WriteBooleanToStream(s, isRoot);
  writeLE64(s, tableBlock);
  writeLE64(s, objectId);
  writeLE32(s, position(ownTable));
  writeLE32(s, position(entryTable));
  writeLE32(s, static_cast<uint32_t>(entryIndex));
  writeLE32(s, position(fileTable));
  writeLE32(s, static_cast<uint32_t>(fileIndex));
  writeLE32(s, static_cast<uint32_t>(modified));
  writeLE32(s, static_cast<uint32_t>(created));
  writeLE32(s, static_cast<uint32_t>(accessed));
  WriteBooleanToStream(s, IsReadOnly);
  WriteBooleanToStream(s, IsHidden);
  writeLE16(s, static_cast<uint16_t>(State));
  writeLE32(s, static_cast<uint32_t>(listPosition));
  writeLE64(s, static_cast<uint64_t>(fileSize));
}

void TReFSVolumeItem::ReadFromStream(uint32_t list, uint32_t index, TStream& s, TCustomScanDataManager* dataManager) {
  TVolumeItem::ReadFromStream(list, index, s, dataManager);
  TReFSVolume* v = refsVolume();
  auto table = [v](uint32_t position) {
    // Positions point into the volume's block cache, so that must be loaded before the items. A
    // block of another kind at the position gives null.
    return v ? dynamic_cast<TReFSBlock_DBL*>(v->getCachedBlock(static_cast<int32_t>(position))) : nullptr;
  };
  isRoot = ReadBooleanFromStream(s);
  tableBlock = readLE64(s);
  objectId = readLE64(s);
  // Each value is read in its own statement because the stream order matters, and argument
  // evaluation order is not fixed in C++.
  TReFSBlock_DBL* own = table(readLE32(s));
  TReFSBlock_DBL* entry = table(readLE32(s));
  const auto eIndex = static_cast<int32_t>(readLE32(s));
  TReFSBlock_DBL* file = table(readLE32(s));
  const auto fIndex = static_cast<int32_t>(readLE32(s));
  modified = static_cast<int32_t>(readLE32(s));
  created = static_cast<int32_t>(readLE32(s));
  accessed = static_cast<int32_t>(readLE32(s));
  IsReadOnly = ReadBooleanFromStream(s);
  IsHidden = ReadBooleanFromStream(s);
  State = readLE16(s);
  listPosition = static_cast<int32_t>(readLE32(s));
  fileSize = static_cast<int64_t>(readLE64(s));
  // The stored references were counted when the cache was written: they are bound without a new one.
  ownTable = own;
  if (isContainer())
    bindFolderEntry(entry, eIndex, false);
  else
    bindNameEntry(entry, eIndex, false);
  bindFileEntry(file, fIndex);
}

// The terms follow the write order, with 2 bytes for each boolean: isRoot, two 64-bit numbers,
// five positions and indexes, three times, two flags, state, list position and size. That makes 68
// bytes on top of the base part.
int64_t TReFSVolumeItem::GetStreamSize() { return TVolumeItem::GetStreamSize() + 2 + 16 + 20 + 12 + 4 + 2 + 4 + 8; }

}  // namespace vantrel
