#include "fs/jfs/jfs_inode.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "disk/disks.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/jfs/jfs_items.h"
#include "fs/jfs/jfs_volume.h"

namespace vantrel {

using namespace jfs;

namespace {
// A real extent tree is a few levels deep; a damaged one may point anywhere.
constexpr int32_t kMaxExtentDepth = 16;
// More extents than a file of the disk's blocks can hold come from a damaged tree.
constexpr size_t kMaxExtents = 1u << 22;

std::string extentsText(const std::vector<TMemXad>& extents) {
  std::string out;
  for (const TMemXad& x : extents) out += Format(" [off=%d, len=%d, addr=$%x]", x.offset, x.length, x.address);
  return out;
}
}  // namespace

// ---------------------------------------------------------------------------
// TJFSInode

TJFSInode::TJFSInode(TJFSVolume* volume, int64_t inodeNumber, int64_t diskPos)
    : TJFSObject("TJFSInode"), volume(volume), FInoNr(inodeNumber), FDiskPos(diskPos) {}

TJFSInode::~TJFSInode() { unload(); }

void TJFSInode::load() {
  if (loaded) return;
  loaded = true;
  uint8_t raw[kInodeSize] = {};
  readRaw(raw);
  parseExtentTree(raw);
}

void TJFSInode::unload() {
  Extents.clear();
  loaded = false;
}

void TJFSInode::dump(std::vector<std::string>& lines, const std::string& prefix) {
  lines.push_back(Format("[%s: TJFSInode] FInoNr=%d FDiskPos=$%x Extents=", prefix, FInoNr, FDiskPos) +
                  extentsText(Extents));
}

bool TJFSInode::readRaw(uint8_t* buffer) {
  // An inode the end of an image cut short falls in reads, but with zeros
  // past that end: counted unread.
  const int64_t unreadBefore = UnreadBytesOnThisThread();
  if (volume->read(buffer, kInodeSize, FDiskPos) && UnreadBytesOnThisThread() == unreadBefore) return true;
  unreadable = true;
  return false;
}

void TJFSInode::parseExtentTree(const uint8_t* raw) {
  Extents.clear();
  std::set<int64_t> visited;
  const uint8_t* root = raw + kInoTreeRoot;
  walkExtentPage(root, kXtRootEntries, 0, -1, visited);
}

void TJFSInode::walkExtentPage(const uint8_t* page, int32_t capacity, int32_t depth, int64_t pageAddress,
                               std::set<int64_t>& visited) {
  const int32_t nextIndex = Get16(page + 18);
  const int32_t maxIndex = Get16(page + 20);
  const int32_t n = std::min({nextIndex - kXtEntryStart, maxIndex - kXtEntryStart, capacity});
  const bool internal = isInternalPage(page);
  for (int32_t k = 0; k < n; ++k) {
    const TMemXad x = xadToMem(page + 16 * (kXtEntryStart + k));
    if (x.address == 0 || !isPlausibleExtent(x)) continue;
    if (!internal) {
      if (Extents.size() >= kMaxExtents) return;
      Extents.push_back(x);
      continue;
    }
    // A damaged tree may name its own page, an ancestor or a page met
    // before, or go deeper than any real tree: each page is walked once.
    if (x.address == pageAddress || depth + 1 > kMaxExtentDepth || !visited.insert(x.address).second) {
      logFmt(TLogLevel::WARNING, "inode %d: extent page at block %d skipped (loop or too deep)", FInoNr, x.address);
      continue;
    }
    const int64_t bs = volume->blockSize;
    std::vector<uint8_t> child(kPageSize, 0);
    const int64_t unreadBefore = UnreadBytesOnThisThread();
    const bool read = volume->read(child.data(), kPageSize, x.address * bs);
    // A page the end of an image cut short falls in holds zeros past it:
    // what it gives is walked, but the file may lack extents.
    if (!read || UnreadBytesOnThisThread() != unreadBefore) mapLost = true;
    if (!read) {
      logFmt(TLogLevel::WARNING, "inode %d: cannot read the extent page at block %d", FInoNr, x.address);
      continue;
    }
    walkExtentPage(child.data(), kXtPageEntries, depth + 1, x.address, visited);
  }
}

bool TJFSInode::isPlausibleExtent(const TMemXad& x) const {
  const int64_t bs = volume->blockSize;
  if (bs <= 0 || x.length <= 0 || x.offset < 0 || x.address <= 0) return false;
  // The file offset of the extent's end must fit the byte arithmetic.
  if (x.offset > INT64_MAX / bs - x.length) return false;
  // The blocks must lie on the disk or in the volume (a file may be sparse
  // beyond them, its data may not). An image cut short ends before its volume
  // does: an extent past the cut is still the file's, and reads as far as the
  // image goes; dropped, it would read as a hole of zeros, and the file as whole.
  TDisk* d = volume->disk;
  const int64_t room = std::max(d ? d->getSize() - volume->DiskOffset : 0, volume->sizeInBytes);
  return x.address <= room / bs && x.length <= room / bs - x.address;
}

bool TJFSInode::mapByte(int64_t offset, int64_t& position, int64_t& available) {
  load();
  const int64_t bs = volume->blockSize;
  int64_t nextStart = INT64_MAX;
  for (const TMemXad& x : Extents) {
    const int64_t start = x.offset * bs;
    const int64_t end = start + static_cast<int64_t>(x.length) * bs;
    if (start <= offset && offset < end) {
      position = x.address * bs + (offset - start);
      available = end - offset;
      return true;
    }
    if (start > offset) nextStart = std::min(nextStart, start);
  }
  position = 0;
  available = nextStart == INT64_MAX ? INT64_MAX : nextStart - offset;
  return false;
}

void TJFSInode::fillItem(TJFSVolumeItem& item) {
  uint8_t raw[kInodeSize] = {};
  readRaw(raw);
  item.aclType = Get32(raw + kInoAclType);
  item.owner = Get32(raw + kInoUid);
  item.group = Get32(raw + kInoGid);
  const uint64_t size = Get64(raw + kInoSize);
  // A size past the signed 64-bit range comes from a damaged inode.
  if (size > static_cast<uint64_t>(INT64_MAX)) logFmt(TLogLevel::WARNING, "inode %d: size %u taken as 0", FInoNr, size);
  item.size = size > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(size);
  item.modifiedTime = Get32(raw + kInoMtime);
  item.creationTime = Get32(raw + kInoCtime);
  item.accessTime = Get32(raw + kInoAtime);
  // Each time is seconds, then nanoseconds.
  item.modifiedNanoseconds = Get32(raw + kInoMtime + 4);
  item.accessNanoseconds = Get32(raw + kInoAtime + 4);
  item.setContainer(isFolderMode(Get32(raw + kInoMode) & 0xFFFF));
  // The extent-tree root of such a link holds text: read as extents, its target read as zeros.
  item.dataInInode = isSymlinkMode(Get32(raw + kInoMode) & 0xFFFF) && size < kInlineLinkBytes;
  if (item.dataInInode)
    item.inlineData.assign(reinterpret_cast<const char*>(raw + kInoInlineLink), static_cast<size_t>(size));
  else
    item.inlineData.clear();
}

// ---------------------------------------------------------------------------
// TJFSInodeGroup

TJFSInodeGroup::TJFSInodeGroup(TJFSVolume* volume, std::shared_ptr<TJFSInode> mapInode, int32_t filesetNr)
    : TJFSObject("TJFSInodeGroup"), volume(volume), mapInode(std::move(mapInode)), FFilesetNr(filesetNr) {
  if (!this->mapInode) {
    // The aggregate inode table: one fixed extent, never read from a map page.
    FDiskPos = kAggregateMapPos;
    const int64_t bs = volume->blockSize > 0 ? volume->blockSize : kPageSize;
    Extents.push_back({0, static_cast<int32_t>(std::max<int64_t>(1, kPageSize / bs)), kAggregateInodeTablePos / bs});
    loaded_ = true;
    selected_ = 0;
  }
}

TJFSInodeGroup::~TJFSInodeGroup() { unload(); }

void TJFSInodeGroup::load() {
  if (!loaded_) loadIAG();
}

void TJFSInodeGroup::unload() {
  if (!mapInode) return;
  Extents.clear();
  loaded_ = false;
}

void TJFSInodeGroup::dump(std::vector<std::string>& lines, const std::string& prefix) {
  lines.push_back(Format("[%s: TJFSInodeGroup] FDiskPos=$%x FFilesetNr=%d Extents=", prefix, FDiskPos, FFilesetNr) +
                  extentsText(Extents));
}

bool TJFSInodeGroup::selectIAG(int64_t g) {
  if (!mapInode) return g == 0;
  if (g == selected_) return true;
  // Page 0 of the map file is its control page; group g is page g + 1.
  if (g < 0 || g >= INT64_MAX / kPageSize - 1) return false;
  int64_t position = 0;
  int64_t available = 0;
  if (!mapInode->mapByte((g + 1) * kPageSize, position, available) || available < kPageSize) return false;
  FDiskPos = position;
  selected_ = g;
  Extents.clear();
  loaded_ = false;
  return true;
}

void TJFSInodeGroup::loadIAG() {
  loaded_ = true;
  groupPage.assign(kPageSize, 0);
  Extents.clear();
  if (!volume->read(groupPage.data(), kPageSize, FDiskPos)) {
    logFmt(TLogLevel::WARNING, "cannot read the inode allocation group page at $%x", FDiskPos);
    return;
  }
  // Entries keep their places: an extent freed when its 32 inodes were
  // freed leaves an empty entry, and the extents after it still hold inodes.
  for (int32_t i = 0; i < 128; ++i) Extents.push_back(pxdToMem(groupPage.data() + 3072 + 8 * i));
}

std::shared_ptr<TJFSInode> TJFSInodeGroup::getInode(int64_t n) {
  if (n < 0 || !selectIAG(n / kInodesPerGroup)) return nullptr;
  load();
  const int64_t k = n % kInodesPerGroup;
  const size_t e = static_cast<size_t>(k / kInodesPerExtent);
  if (e >= Extents.size() || Extents[e].address == 0) return nullptr;
  const int64_t bs = volume->blockSize;
  if (Extents[e].address > (INT64_MAX - kPageSize * 4) / bs) return nullptr;
  return std::make_shared<TJFSInode>(volume, n, Extents[e].address * bs + (k % kInodesPerExtent) * kInodeSize);
}

}  // namespace vantrel
