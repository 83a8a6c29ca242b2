#include "fs/jfs/jfs_items.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "disk/disks.h"
#include "foundation/bytes.h"
#include "foundation/unicodestream.h"
#include "foundation/utf8.h"
#include "fs/jfs/jfs_volume.h"

namespace vantrel {

using namespace jfs;

namespace {

// One entry as its slots are followed.
struct TParsedSlot {
  int64_t inodeNumber = 0;
  std::u16string name;
  std::vector<int32_t> linksFollowed;
  int32_t next = -1;
  int32_t expected = 0;
  bool headParsed = false;
  bool valid = false;
  bool internal = false;
  int64_t childAddress = 0;
};

// A name chain that points back to a slot already followed ends there.
void followLink(TParsedSlot& e, int32_t next) {
  if (next < 0 || std::find(e.linksFollowed.begin(), e.linksFollowed.end(), next) != e.linksFollowed.end()) {
    e.next = -1;
    return;
  }
  e.linksFollowed.push_back(next);
  e.next = next;
}

// Slot s of slots (count slots, header in slot 0) into e: its head, or a continuation.
void parseSlot(const uint8_t* slots, int32_t count, int32_t s, TParsedSlot& e, bool onlyKnown, const TJFSVolume& v) {
  if (s <= 0 || s >= count) {
    e.next = -1;
    return;
  }
  const uint8_t* slot = slots + s * kSlotSize;
  if (isInternalPage(slots) && !e.headParsed) {
    e.childAddress = pxdAddress(slot);
    e.internal = true;
    e.valid = true;
    e.headParsed = true;
    // The separator name is not needed: the child page is read whole.
    e.next = -1;
    return;
  }
  if (!e.headParsed) {
    e.inodeNumber = Get32(slot);
    const int32_t length = slot[5];
    const int32_t headChars = v.sb.dirIndex ? kHeadNameChars : kHeadNameCharsNoIndex;
    e.name = wideCharsToString(slot + 6, headChars - 1, length);
    followLink(e, static_cast<int8_t>(slot[4]));
    e.expected = length - static_cast<int32_t>(e.name.size());
    e.headParsed = true;
    e.valid = e.inodeNumber >= 2 && !e.name.empty() && isValidUTF16Name(e.name);
    if (onlyKnown && e.valid) e.valid = v.unlinkedFiles.count(e.inodeNumber) || v.unlinkedFolders.count(e.inodeNumber);
    return;
  }
  const int32_t want = e.expected > 0 ? std::min(e.expected, kMoreNameChars) : 0;
  const std::u16string part = wideCharsToString(slot + 2, kMoreNameChars - 1, want);
  e.name += part;
  e.expected -= static_cast<int32_t>(part.size());
  followLink(e, static_cast<int8_t>(slot[0]));
  // A name ends when its characters are all there.
  if (e.expected <= 0 || part.empty()) e.next = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJFSDirTreePage

TJFSDirTreePage::TJFSDirTreePage(TJFSVolume* volume) : TJFSObject("TJFSDirTreePage"), volume_(volume) {}

bool TJFSDirTreePage::readDirectory(const uint8_t* raw, std::vector<TJFSDirEntry>* out) {
  const uint8_t* slots = raw + kInoTreeRoot;
  const int32_t n = std::min<int32_t>(slots[17], kRootSlots - 1);
  bool any = false;
  for (int32_t i = 0; i < n; ++i) {
    const int8_t s = static_cast<int8_t>(slots[24 + i]);
    if (s < 0) break;
    any |= processEntry(slots, kRootSlots, s, 0, out);
  }
  return any;
}

bool TJFSDirTreePage::readEntries(int64_t block, int32_t depth, std::vector<TJFSDirEntry>* out) {
  // A damaged tree may list its own page, an ancestor or a page met before,
  // or go deeper than any real tree: each page is read once.
  if (depth > kMaxDepth || !visited_.insert(block).second) {
    logFmt(TLogLevel::WARNING, "directory page at block %d skipped (loop or too deep)", block);
    return false;
  }
  const int64_t bs = volume_->blockSize;
  if (block <= 0 || bs <= 0 || block > INT64_MAX / bs) return false;
  std::vector<uint8_t> page(kPageSize, 0);
  if (!volume_->read(page.data(), kPageSize, block * bs)) {
    logFmt(TLogLevel::WARNING, "cannot read the directory page at block %d", block);
    return false;
  }
  const int32_t tableSlot = page[21];
  const int32_t entries = page[17];
  if (tableSlot <= 0 || tableSlot >= kPageSlots) return false;
  // The sorted table lies inside this page: it is read from the page's own
  // bytes and never past their end.
  const int32_t room = kPageSize - tableSlot * kSlotSize;
  const int32_t count = entries > 0 ? std::min(entries, room) : room;
  const uint8_t* table = page.data() + tableSlot * kSlotSize;
  const int32_t tableSlots = (count + kSlotSize - 1) / kSlotSize;
  bool any = false;
  for (int32_t i = 0; i < count && table[i] != 0; ++i) {
    const int32_t s = static_cast<int8_t>(table[i]);
    // The table's own slots hold no entry.
    if (s < 0 || (s >= tableSlot && s < tableSlot + tableSlots)) continue;
    any |= processEntry(page.data(), kPageSlots, s, depth, out);
  }
  return any;
}

bool TJFSDirTreePage::processEntry(const uint8_t* slots, int32_t count, int32_t s, int32_t depth,
                                   std::vector<TJFSDirEntry>* out) {
  if (s <= 0 || s >= count) return false;
  const bool onlyKnown = out == nullptr;
  TParsedSlot e;
  parseSlot(slots, count, s, e, onlyKnown, *volume_);
  if (!e.valid) return false;
  while (e.next >= 0 && e.valid) parseSlot(slots, count, e.next, e, onlyKnown, *volume_);
  if (e.internal) return e.childAddress != 0 && readEntries(e.childAddress, depth + 1, out);
  if (out) out->push_back({e.inodeNumber, std::move(e.name)});
  return true;
}

// ---------------------------------------------------------------------------
// TJFSVolumeItem

TJFSVolumeItem::TJFSVolumeItem(const std::string& name, TJFSVolume* volume, int64_t inodeNumber, int32_t fileset,
                               bool load, bool fromScan)
    : TVolumeItem("TJFSVolumeItem", name, false, volume), inodeNumber(inodeNumber), fromScan(fromScan) {
  if (!load || !volume) return;
  try {
    if (std::shared_ptr<TJFSInode> found = volume->getInode(fileset, inodeNumber, fromScan)) setInode(std::move(found));
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
}

TJFSVolumeItem::~TJFSVolumeItem() = default;

TJFSVolume* TJFSVolumeItem::jfsVolume() const { return dynamic_cast<TJFSVolume*>(volume); }

void TJFSVolumeItem::setInode(std::shared_ptr<TJFSInode> found) {
  inode = std::move(found);
  if (inode) inode->fillItem(*this);
}

int64_t TJFSVolumeItem::getFileSize() {
  if (size < 0) throw std::runtime_error("TJFSVolumeItem: negative file size");
  return size;
}

int64_t TJFSVolumeItem::mapOffset(int64_t& available, int64_t offset, bool& hole) {
  available = 0;
  hole = true;
  int64_t position = 0;
  if (!inode) {
    available = INT64_MAX;
    return 0;
  }
  hole = !inode->mapByte(offset, position, available);
  return hole ? 0 : position;
}

int32_t TJFSVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (isContainer() || !buffer || count <= 0 || offset < 0 || offset >= size) return 0;
  if (dataInInode) {
    if (offset >= static_cast<int64_t>(inlineData.size())) return 0;
    const size_t n = std::min(inlineData.size() - static_cast<size_t>(offset), static_cast<size_t>(count));
    std::memcpy(buffer, inlineData.data() + offset, n);
    return static_cast<int32_t>(n);
  }
  try {
    int64_t available = 0;
    bool hole = false;
    const int64_t position = mapOffset(available, offset, hole);
    const int64_t n = std::min({available, static_cast<int64_t>(count), size - offset});
    if (hole) {
      std::memset(buffer, 0, static_cast<size_t>(n));
      // Where a page of the extent tree could not be read, a hole may be lost
      // data: its zeros count as unread, and the save keeps the file as incomplete.
      if (inode && inode->mapLost) NoteUnreadBytes(static_cast<uint8_t*>(buffer), n);
      return static_cast<int32_t>(n);
    }
    if (!volume->readFileData(buffer, n, position)) {
      logFmt(TLogLevel::ERROR, "readFileAt: \"%s\" (inode %d) cannot be read at %d", Name, inodeNumber, offset);
      return 0;
    }
    return static_cast<int32_t>(n);
  } catch (const std::exception& e) {
    logCaughtException(e);
    return 0;
  }
}

bool TJFSVolumeItem::folderOnPath(int64_t number) const {
  for (const TVolumeItem* p = this; p; p = p->parent) {
    const auto* item = dynamic_cast<const TJFSVolumeItem*>(p);
    if (!item) break;
    if (item->inodeNumber == number) return true;
  }
  return false;
}

bool TJFSVolumeItem::addChildren(int32_t depth) {
  if (!isContainer()) return false;
  if (!needsChildren() || !inode) return true;
  TJFSVolume* v = jfsVolume();
  if (!v) return true;
  try {
    uint8_t raw[kInodeSize] = {};
    inode->readRaw(raw);
    std::vector<TJFSDirEntry> entries;
    TJFSDirTreePage(v).readDirectory(raw, &entries);
    for (const TJFSDirEntry& e : entries) {
      // An entry that leads back to a folder above would make the tree endless.
      if (folderOnPath(e.inodeNumber)) {
        logFmt(TLogLevel::WARNING, "an entry of \"%s\" leads back to inode %d", Name, e.inodeNumber);
        continue;
      }
      auto child = std::make_unique<TJFSVolumeItem>(UTF16ToUTF8(e.name), v, e.inodeNumber, 0, true, fromScan);
      TJFSVolumeItem* added = child.get();
      if (!addChild(std::move(child))) continue;
      added->setVolume(volume);
      if (depth > 0) added->addChildren(depth - 1);
    }
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  return true;
}

uint8_t TJFSVolumeItem::PreSave(const std::string& targetPath) {
  // A listed entry whose inode cannot be read (it, or the inode map page
  // that places it, lies past the end of an image cut short) has no known
  // size or data: an empty file under its name would pass for it. The save
  // counts it as not saved.
  if (!isContainer() && (inode ? inode->unreadable : !fromScan)) {
    logFmt(TLogLevel::ERROR, "\"%s\" is not saved: its inode %d cannot be read", Name, inodeNumber);
    throw std::runtime_error("the inode of " + targetPath + " cannot be read");
  }
  return 1;
}

void TJFSVolumeItem::PostSave(const std::string& targetPath) {
  // A folder's times are set too, after its files were written into it
  // (which gave it the time of the save); a folder the scans make up, with
  // no inode behind it, keeps that time.
  if (isContainer() && modifiedTime == 0) return;
  SetFileDateUnix(targetPath, modifiedTime, creationTime, accessTime, modifiedNanoseconds, accessNanoseconds);
}

}  // namespace vantrel
