/*
 * Turns catalog B-tree records into the folders and files of an HFS Plus volume, then lists,
 * reads, stores and saves them. addChildren walks the leaf records keyed by the folder's CNID,
 * itemFromCatalogRecord makes items of the folder and file records among them, and the items'
 * forks carry reads on to the volume. A fork can be read only once it has its volume: catalog
 * items get it at construction, stored ones when ReadFromStream ends with linkForks. A hard link
 * swaps in another file's forks and reads them under that file's ID. After a save,
 * PostSaveWithParams sets times and writes the resource fork.
 */
#include "fs/hfs/hfsitems.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

#include "engine/recoverysave.h"
#include "foundation/bytes.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/paths.h"
#include "foundation/streamforms.h"
#include "foundation/unicodestream.h"
#include "fs/hfs/hfsvolume.h"

namespace vantrel {

namespace {

// The resource fork goes to its file in pieces of this size.
constexpr int64_t kResourceForkPiece = 2048;

// Catalog flag bits and their texts, in bit order.
constexpr struct {
  uint16_t bit;
  const char* text;
} kFlagTexts[] = {
    {0x1, "file is locked and cannot be written to"},
    {0x2, "a file thread record exists"},
    {0x4, "object has extended attributes"},
    {0x8, "object has security data (ACLs)"},
};

// Drops the two characters of the ", " that the text builders append after each part, so "a, "
// becomes "a". An empty text, from an item with nothing to list, comes back unchanged.
std::string cutTrailingSeparator(std::string text) {
  if (text.size() >= 2) text.resize(text.size() - 2);
  return text;
}

}  // namespace

THFSVolumeItem::THFSVolumeItem(const std::string& name, int64_t cnid, bool isContainer, TVolume* volume)
    : TVolumeItem("THFSVolumeItem", name, isContainer, volume), CNID(cnid) {}

// Needs no catalog record: the root folder's CNID is fixed by the format, and addChildren later
// finds its contents by that number.
std::unique_ptr<THFSVolumeItem> THFSVolumeItem::CreateRoot(const std::string& name, TVolume* volume) {
  return std::make_unique<THFSVolumeItem>(name, kHFSRootFolderID, true, volume);
}

// The empty name and CNID 0 are placeholders until ReadFromStream fills the item; only the volume,
// taken from the owner, is real here.
std::unique_ptr<TDataManagerObject> THFSVolumeItem::CreateFromStream(TBaseObject* owner) {
  return std::make_unique<THFSVolumeItem>("", 0, false, volumeOfOwner(owner));
}

// Null when the item has no volume or one of another class, so callers must test the result, as
// addChildren does.
THFSVolume* THFSVolumeItem::hfsVolume() const { return dynamic_cast<THFSVolume*>(volume); }

void THFSVolumeItem::linkForks(THFSVolume* v) {
  if (dataFork) dataFork->vol = v;
  if (resourceFork) resourceFork->vol = v;
}

// ---------------------------------------------------------------------------
// Store record

void THFSVolumeItem::WriteToStream(uint32_t list, uint32_t index, TStream& stream,
                                   TCustomScanDataManager* dataManager) {
  // The order and widths here must match ReadFromStream field for field, and a change to the plain
  // fields must also go into kStreamFieldsSize.
  TVolumeItem::WriteToStream(list, index, stream, dataManager);
  writeLE64(stream, static_cast<uint64_t>(CNID));
  writeLE16(stream, flags);
  writeLE32(stream, attributeModDate);
  writeLE32(stream, createDate);
  writeLE32(stream, contentModDate);
  writeLE32(stream, accessDate);
  WriteObjectToStream(dataFork.get(), list, index, stream, dataManager);
  WriteObjectToStream(resourceFork.get(), list, index, stream, dataManager);
}

void THFSVolumeItem::ReadFromStream(uint32_t list, uint32_t index, TStream& stream,
                                    TCustomScanDataManager* dataManager) {
  // The base part comes first, as it was written. The forks come last, and linkForks can only run
  // after them because it skips forks that are still null.
  TVolumeItem::ReadFromStream(list, index, stream, dataManager);
  CNID = static_cast<int64_t>(readLE64(stream));
  flags = readLE16(stream);
  attributeModDate = readLE32(stream);
  createDate = readLE32(stream);
  contentModDate = readLE32(stream);
  accessDate = readLE32(stream);
  ReadObjectFromStream(dataFork, &THFSForkData::CreateFromStream, this, list, index, stream, dataManager);
  ReadObjectFromStream(resourceFork, &THFSForkData::CreateFromStream, this, list, index, stream, dataManager);
  // The stored fork knows no volume; the item's volume is the one to read through.
  linkForks(hfsVolume());
}

int64_t THFSVolumeItem::GetStreamSize() {
  // The fixed part is 8 bytes of CNID, 2 of flags and four dates of 4 bytes: 8 + 2 + 16 = 26,
  // which is kStreamFieldsSize. The forks add their own sizes.
  return TVolumeItem::GetStreamSize() + kStreamFieldsSize + GetObjectStreamSize(dataFork.get()) +
         GetObjectStreamSize(resourceFork.get());
}

bool THFSVolumeItem::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const THFSVolumeItem*>(&other);
  if (!o) return false;
  auto sameFork = [](const std::unique_ptr<THFSForkData>& a, const std::unique_ptr<THFSForkData>& b) {
    // Equal when both forks are absent or both are present with equal contents. Comparing !a with
    // !b first ensures that *b is not reached through a null pointer.
    return !a == !b && (!a || a->IsEqual(*b));
  };
  return CNID == o->CNID && flags == o->flags && attributeModDate == o->attributeModDate &&
         createDate == o->createDate && contentModDate == o->contentModDate && accessDate == o->accessDate &&
         sameFork(dataFork, o->dataFork) && sameFork(resourceFork, o->resourceFork) && TVolumeItem::IsEqual(other);
}

// ---------------------------------------------------------------------------
// Shown values

int32_t THFSVolumeItem::getModifiedTime() { return static_cast<int32_t>(HFSTimeToUnixTime(attributeModDate)); }
int32_t THFSVolumeItem::getCreationTime() { return static_cast<int32_t>(HFSTimeToUnixTime(createDate)); }
int32_t THFSVolumeItem::getChangeTime() { return static_cast<int32_t>(HFSTimeToUnixTime(contentModDate)); }
int32_t THFSVolumeItem::getAccessTime() { return static_cast<int32_t>(HFSTimeToUnixTime(accessDate)); }

std::string THFSVolumeItem::getStreamsText() {
  std::string text;
  // Forks of length 0 are left out: with 10 data bytes and an empty resource fork the text is
  // "Data fork (10 bytes)".
  if (dataFork && dataFork->logicalSize != 0) text += Format("Data fork (%d bytes), ", dataFork->logicalSize);
  if (resourceFork && resourceFork->logicalSize != 0)
    text += Format("Resource fork (%d bytes), ", resourceFork->logicalSize);
  return cutTrailingSeparator(text);
}

std::string THFSVolumeItem::getAttributesText() {
  std::string text;
  // Bits outside the table add nothing. Flags of 0x5 give the texts of 0x1 and 0x4, joined by a
  // comma in table order.
  for (const auto& f : kFlagTexts)
    if (flags & f.bit) text += std::string(f.text) + ", ";
  return cutTrailingSeparator(text);
}

int64_t THFSVolumeItem::getFileSize() {
  if (isContainer() || !dataFork) return 0;
  // The stored length is unsigned 64-bit, so a damaged record could exceed the signed range;
  // without the cap the size would turn negative and break the range checks in readFileAt.
  return static_cast<int64_t>(std::min<uint64_t>(dataFork->logicalSize, INT64_MAX));
}

int64_t THFSVolumeItem::resourceForkSize() const {
  if (isContainer() || !resourceFork) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(resourceFork->logicalSize, INT64_MAX));
}

// ---------------------------------------------------------------------------
// Data

int32_t THFSVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (!dataFork) {
    log(TLogLevel::WARNING, "hfs read error: no dataFork!");
    return 0;
  }
  if (!dataFork->vol) {
    log(TLogLevel::WARNING, "hfs read error: no dataFork.vol!");
    return 0;
  }
  // Never past the end of the file: the last allocation block's tail is not data.
  const int64_t size = getFileSize();
  // An offset at or past the end gives 0 bytes without a log entry, unlike the missing fork or
  // volume above, which is logged as a warning.
  if (!buffer || count <= 0 || offset < 0 || offset >= size) return 0;
  // For a file of 5000 bytes, a request for 4096 at offset 4096 is cut to 904. The result never
  // exceeds count, so it fits 32 bits.
  const auto wanted = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
  int64_t placed = 0;
  // forkFileID rather than CNID goes along, because a hard link's further extents are keyed by the
  // file that owns the forks. placed advances after each finished run, so on failure offset +
  // placed is where the unread part begins.
  if (!dataFork->vol->readFileAt(kHFSDataFork, buffer, *dataFork, wanted, offset, forkFileID(), &placed)) {
    logFmt(TLogLevel::ERROR, "readfileAt error, FileID=%x, ofs=%d, count=%d, DataFork.TotalBlocks=%d, "
           "DataFork.LogicalSize=%d", CNID, offset + placed, wanted - placed, dataFork->totalBlocks,
           dataFork->logicalSize);
    // The runs read before the one that failed are the file's (its first
    // extents, when those the extents overflow file keeps cannot be read):
    // the caller keeps them.
    return static_cast<int32_t>(std::clamp<int64_t>(placed, 0, wanted));
  }
  return wanted;
}

// All or nothing, unlike readFileAt: a read that fails midway returns 0 even if part of the buffer
// was filled. The range is not cut to the fork's length here, so the caller has to stay within
// resourceForkSize.
int32_t THFSVolumeItem::readResourceForkAt(void* buffer, int32_t count, int64_t offset) {
  if (!resourceFork || !resourceFork->vol || !buffer || count <= 0 || offset < 0) return 0;
  if (!resourceFork->vol->readFileAt(kHFSResourceFork, buffer, *resourceFork, count, offset, forkFileID())) return 0;
  return count;
}

// ---------------------------------------------------------------------------
// Children

std::unique_ptr<THFSVolumeItem> itemFromCatalogRecord(const TKeyedRecord& record, THFSVolume* volume) {
  int64_t parentID = 0;
  std::string name;
  // The two bytes of the record type must be present before they are read; the larger size each
  // type needs is checked in its own branch.
  if (!catalogKeyOf(record, parentID, name) || !record.data || record.dataSize < 2) return nullptr;
  // The catalog keeps a colon of the name as a slash (the Mac's path
  // separator once was the colon); the name is shown and saved with the colon.
  std::replace(name.begin(), name.end(), '/', ':');
  const uint8_t* d = record.data;
  const auto type = static_cast<int16_t>(GetBe16(d));
  std::unique_ptr<THFSVolumeItem> item;
  if (type == kHFSFolderRecord) {
    LogFmt(TLogLevel::DEBUG, "folder");
    if (name.empty() || record.dataSize < kHFSFolderRecordSize) return nullptr;
    item = std::make_unique<THFSVolumeItem>(name, GetBe32(d + 8), true, volume);
  } else if (type == kHFSFileRecord) {
    LogFmt(TLogLevel::DEBUG, "file");
    if (name.empty() || record.dataSize < kHFSFileRecordSize) return nullptr;
    item = std::make_unique<THFSVolumeItem>(name, GetBe32(d + 8), false, volume);
    // The two fork descriptions lie back to back from byte 88 of the file record, data fork first.
    // The size check above has to come before these reads.
    const uint8_t* forks = d + 88;
    item->dataFork = std::make_unique<THFSForkData>(volume, forks);
    item->resourceFork = std::make_unique<THFSForkData>(volume, forks + kHFSForkDataSize);
    // A hard link (type 'hlnk', creator 'hfs+') is an empty file naming in
    // its BSD info the link reference of the file that holds the data.
    if (GetBe32(d + 48) == kHFSHardLinkType && GetBe32(d + 52) == kHFSHardLinkCreator) {
      item->linkReference = GetBe32(d + 44);
      // When the linked file is not found, the item keeps the forks from its own record.
      // linkReference stays set and forkCNID stays 0, so a later call can try again.
      item->resolveHardLink(volume);
    }
    item->dataFork->dump();
  } else {
    if (type == kHFSFolderThreadRecord) LogFmt(TLogLevel::DEBUG, "folder thread");
    else if (type == kHFSFileThreadRecord) LogFmt(TLogLevel::DEBUG, "file thread");
    else LogFmt(TLogLevel::DEBUG, "unknown (%d)", type);
    return nullptr;
  }
  // Folder and file records keep the flags and these four dates at the same offsets, so both
  // branches share the assignments.
  item->flags = GetBe16(d + 2);
  item->createDate = GetBe32(d + 12);
  item->contentModDate = GetBe32(d + 16);
  item->attributeModDate = GetBe32(d + 20);
  item->accessDate = GetBe32(d + 24);
  return item;
}

void THFSVolumeItem::resolveHardLink(THFSVolume* v) {
  // A nonzero forkCNID marks a link already resolved, which makes repeated calls harmless. Items
  // that are no links have reference 0 and leave here too.
  if (!v || linkReference == 0 || forkCNID != 0) return;
  uint32_t cnid = 0;
  const uint8_t* forks = v->hardLinkForks(linkReference, cnid);
  if (!forks) return;
  // Must change together with the forks: forkFileID would otherwise look up the new forks'
  // overflow extents under the link's own CNID.
  forkCNID = cnid;
  dataFork = std::make_unique<THFSForkData>(v, forks);
  resourceFork = std::make_unique<THFSForkData>(v, forks + kHFSForkDataSize);
}

bool THFSVolumeItem::cnidInAncestors(int64_t cnid) const {
  // The walk starts at this folder itself, so a folder listed as its own child is caught as well.
  // CNIDs are unique only within one volume, hence the volume comparison and the stop at the
  // volume's root.
  for (const TVolumeItem* p = this; p; p = p->parent) {
    const auto* h = dynamic_cast<const THFSVolumeItem*>(p);
    if (h && h->volume == volume && h->isContainer() && h->CNID == cnid) return true;
    if (p->isVolumeRoot()) break;
  }
  return false;
}

bool THFSVolumeItem::addChildren(int32_t depth) {
  if (!isContainer()) return false;
  // Children are listed once; a repeated call succeeds without reading the catalog again.
  if (!needsChildren()) return true;
  logFmt(TLogLevel::DEBUG, "================== addChildren: %s (fileID=%d) =========================", Name, CNID);
  THFSVolume* v = hfsVolume();
  if (!v || !v->catalogTree) return false;
  // Each call has its own node because findLeafRecord moves it from leaf to leaf; the recursion
  // into a child below would otherwise lose this folder's place.
  THFSBTreeNode node(v->catalogTree.get(), v->catalogTree->rootNode);
  TCatalogFileComparator comparator;
  comparator.setKey(CNID);
  TKeyedRecord* previous = nullptr;
  // A damaged catalog can list a folder among its own descendants or
  // repeat a record; a CNID already met here is not listed twice.
  std::vector<int64_t> seen;
  // Leaves linked in a circle would hand out the same records for ever.
  std::set<std::pair<int64_t, int32_t>> visited;
  while (node.findLeafRecord(comparator, previous)) {
    if (!visited.emplace(node.nodeNo, previous->index).second) {
      logFmt(TLogLevel::WARNING, "the catalog lists node %d again while listing \"%s\"; stopped", node.nodeNo, Name);
      break;
    }
    std::unique_ptr<THFSVolumeItem> child = itemFromCatalogRecord(*previous, v);
    // Thread records and unusable ones give no item. Skipping them still moves on, since previous
    // already points to the record just examined.
    if (!child) continue;
    // Only folders are checked, as only they can make the listing recurse without end. claimFolder
    // comes last, so a folder refused by the first two tests claims no parent. If folder 20 has
    // claimed folder 30, folder 21 is refused it, while 20 may list it again.
    if (child->isContainer() &&
        (cnidInAncestors(child->CNID) || std::find(seen.begin(), seen.end(), child->CNID) != seen.end() ||
         !v->claimFolder(child->CNID, CNID))) {
      logFmt(TLogLevel::WARNING, "folder \"%s\" (CNID %d) repeats a folder above it or beside it; skipped",
             child->Name, child->CNID);
      continue;
    }
    seen.push_back(child->CNID);
    logFmt(TLogLevel::DEBUG, "adding child...%s , id=%d ", child->Name, child->CNID);
    // Taken before the move, which leaves child null. It is used only if addChild accepted the
    // item, and a depth of 0 stops after this level while 1 lists the children's children too.
    THFSVolumeItem* raw = child.get();
    if (addChild(std::unique_ptr<TVolumeItem>(std::move(child))) && depth >= 1) raw->addChildren(depth - 1);
  }
  logFmt(TLogLevel::DEBUG, "================== THFSVolumeItem.addChildren done ========================= %s", Name);
  TVolumeItem::addChildren(depth);
  return true;
}

// ---------------------------------------------------------------------------
// After a save

bool THFSVolumeItem::writeResourceFork(const std::string& path, TSaveParams& params) {
  const int64_t size = resourceForkSize();
  const TSideFileResult result = SaveSideFile(
      *this, params, path, size, kResourceForkPiece, [this](uint8_t* buffer, int64_t count, int64_t at) -> int64_t {
        const auto n = static_cast<int32_t>(count);
        // A short read becomes -1, so that it counts as a read failure and not as a piece of zero
        // bytes.
        return readResourceForkAt(buffer, n, at) == n ? n : -1;
      });
  switch (result.stop) {
    case TSideFileResult::none:
    case TSideFileResult::cancelled: return true;  // the save ends on the cancel, which is no failure
    case TSideFileResult::create: logFmt(TLogLevel::ERROR, "error writing resource file %s", path); break;
    case TSideFileResult::read:
      logFmt(TLogLevel::ERROR, "error reading the resource fork at %d of %d bytes", result.written, size);
      break;
    case TSideFileResult::write:
    case TSideFileResult::close:
      logFmt(TLogLevel::ERROR, "error writing resource file %s: %s", path, std::string(std::strerror(result.error)));
      break;
  }
  return false;
}

void THFSVolumeItem::savedTimes(uint32_t& modified, uint32_t& accessed) const {
  modified = HFSTimeToUnixTime(contentModDate);
  accessed = HFSTimeToUnixTime(accessDate);
  // Each date stands in for the other: 0 and 1000 become 1000 and 1000. Afterwards both are zero
  // or neither is, so callers need to test only modified.
  if (modified == 0) modified = accessed;
  if (accessed == 0) accessed = modified;
}

void THFSVolumeItem::PostSaveWithParams(const std::string& targetPath, TSaveParams& params) {
  // The item's own times first: its contents' modification time and its
  // last access. A folder's are set here too, after its children were
  // written into it (which gave it the time of the save); it has no fork.
  try {
    uint32_t modified = 0, accessed = 0;
    savedTimes(modified, accessed);
    if (modified != 0) SetFileDateUnix(targetPath, modified, 0, accessed);
  } catch (const std::exception& e) {
    // Failing to set the times is only logged; the saved data is kept and the resource fork is
    // still written.
    logCaughtException(e);
  }
  if (isContainer()) return TVolumeItem::PostSaveWithParams(targetPath, params);
  const int64_t size = resourceForkSize();
  if (size == 0) return;
  logFmt(TLogLevel::DEBUG, "resource fork size: %lld", size);
  // A regular file cannot hold a folder, so the fork goes beside the file.
  const size_t slash = targetPath.rfind('/');
  // The folder keeps its slash so the pieces can simply be joined: "/out/a.txt" splits into
  // "/out/" and "a.txt", and the side file's name is built from "a.txt.rsrc". A path without a
  // slash has an empty folder part.
  const std::string folder = slash == std::string::npos ? std::string() : targetPath.substr(0, slash + 1);
  const std::string fileName = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
  std::string path = folder + SaveFileName(fileName + kResourceForkSuffix);
  const std::string previousName = params.currentName;
  // The choice of target runs with the side file as the current name; the saved name is put back
  // right after, so that the params again name the item being saved.
  params.currentName = path;
  const TSaveTargetChoice choice = ChooseSaveTarget(*this, params, path);
  params.currentName = previousName;
  if (choice == TSaveTargetChoice::skip) return;
  if (choice == TSaveTargetChoice::stop) return;  // counted (or cancelled) by the choice
  if (!writeResourceFork(path, params)) {
    // The save counts the raised failure: the file was not saved whole.
    throw std::runtime_error("the resource fork of " + Name + " could not be written to " + path);
  }
  // writeResourceFork also returns true when a cancel stopped it, so the fork's file may be
  // incomplete here and gets no times.
  if (params.cancelled) return;
  try {
    uint32_t modified = 0, accessed = 0;
    savedTimes(modified, accessed);
    if (modified != 0) SetFileDateUnix(path, modified, 0, accessed);
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
}

}  // namespace vantrel
