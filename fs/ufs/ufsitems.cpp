#include "fs/ufs/ufsitems.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "disk/disks.h"
#include "foundation/unicodestream.h"
#include "fs/ufs/ufsvolume.h"

namespace vantrel {

using namespace ufs;

namespace {
// Folder levels a listing descends at most below the root.
constexpr int32_t kMaxFolderLevels = 1024;
}  // namespace

TUFSVolumeItem::TUFSVolumeItem(const std::string& name, uint32_t inodeNumber, bool isContainer, TVolume* volume)
    : TVolumeItem("TUFSVolumeItem", name, isContainer, volume), inodeNumber(inodeNumber), isRoot(inodeNumber == 2) {
  if (auto* v = ufsVolume()) inode = std::make_unique<TUFSInode>(v, inodeNumber);
  refreshFromInode();
}

TUFSVolumeItem::~TUFSVolumeItem() = default;

TUFSVolume* TUFSVolumeItem::ufsVolume() const { return dynamic_cast<TUFSVolume*>(volume); }

void TUFSVolumeItem::refreshFromInode() {
  if (!inode) return;
  size = static_cast<int64_t>(std::min<uint64_t>(inode->rec.size, INT64_MAX));
  // A time the views cannot show shows as "not available", the item stays listed.
  modifiedTime = inode->rec.modifiedTime;
  creationTime = inode->rec.fourthTime;
  accessTime = inode->rec.accessTime;
  if (!isRoot && !deletedName_) setContainer(inode->isDirectory());
}

void TUFSVolumeItem::markDeletedName() {
  deletedName_ = true;
  setStatus(TVolumeItemStatus::DELETED, true);
}

int64_t TUFSVolumeItem::getDataOffset() {
  if (!inode) return 0;
  try {
    const TUFSBlockList& blocks = inode->blocks();
    if (!blocks.mapped().empty()) return static_cast<int64_t>(blocks.mapped().front().second);
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  return 0;
}

uint64_t TUFSVolumeItem::mapOffset(int64_t offset, uint64_t& left) {
  left = 0;
  TUFSVolume* v = ufsVolume();
  if (isContainer() || isRoot || !inode || !v || v->blockSize == 0 || offset < 0) return 0;
  const TUFSBlockList& blocks = inode->blocks();
  const uint64_t index = static_cast<uint64_t>(offset) / v->blockSize;
  const uint64_t within = static_cast<uint64_t>(offset) % v->blockSize;
  if (index >= blocks.size()) return 0;
  left = v->blockSize - within;
  const uint64_t fragment = blocks[index];
  if (fragment == 0) return 0;  // a hole
  return checkedAdd(v->geometry.fragmentPosition(fragment), within);
}

int32_t TUFSVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (isContainer() || isRoot || !buffer || count <= 0 || offset < 0 || offset >= size) return 0;
  TUFSVolume* v = ufsVolume();
  if (!v) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  if (inode && inode->hasInlineTarget()) {
    const std::string& target = inode->inlineTarget();
    if (static_cast<uint64_t>(offset) >= target.size()) return 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(count), target.size() - static_cast<size_t>(offset));
    std::memcpy(out, target.data() + offset, n);
    return static_cast<int32_t>(n);
  }
  int64_t done = 0;
  try {
    while (done < count && offset + done < size) {
      uint64_t left = 0;
      const uint64_t position = mapOffset(offset + done, left);
      if (left == 0) break;
      const int64_t n = std::min<int64_t>({static_cast<int64_t>(left), count - done, size - offset - done});
      if (position == 0) {
        std::memset(out + done, 0, static_cast<size_t>(n));
        // Where an indirect block could not be read, a hole may be lost data:
        // its zeros count as unread, and the save keeps the file as incomplete.
        if (inode && inode->mapLost) NoteUnreadBytes(out + done, n);
      } else if (position > static_cast<uint64_t>(INT64_MAX) ||
                 !v->readFileData(out + done, n, static_cast<int64_t>(position))) {
        logFmt(TLogLevel::ERROR, "readFileAt: \"%s\" (inode %d) cannot be read at %d", Name, inodeNumber,
               offset + done);
        break;
      }
      done += n;
    }
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  return static_cast<int32_t>(done);
}

bool TUFSVolumeItem::folderOnPath(uint32_t ino) const {
  int32_t levels = 0;
  for (const TVolumeItem* p = this; p; p = p->parent) {
    const auto* item = dynamic_cast<const TUFSVolumeItem*>(p);
    if (!item) break;
    if (item->inodeNumber == ino || ++levels > kMaxFolderLevels) return true;
  }
  return false;
}

bool TUFSVolumeItem::addChildren(int32_t depth) {
  if (!isContainer()) return false;
  if (!needsChildren()) return true;
  TUFSVolume* v = ufsVolume();
  if (!inode || !v) return false;
  try {
    const uint64_t bs = v->blockSize;
    const uint64_t dirSize = inode->rec.size;
    for (const auto& [i, fragment] : inode->blocks().mapped()) {
      if (bs == 0 || i >= dirSize / bs + (dirSize % bs ? 1 : 0)) break;
      // The parse ends where the folder does: what follows a short last
      // block belongs to other files.
      const auto limit = static_cast<uint32_t>(std::min<uint64_t>(bs, dirSize - i * bs));
      const TUFSDirEntries entries(v, fragment, limit);
      for (const TUFSDirEntry& e : entries.entries) {
        if (e.name == "." || e.name == "..") continue;
        auto child = std::make_unique<TUFSVolumeItem>(e.name, e.header.inode, e.header.type == kEntryTypeDirectory, v);
        if (e.deleted) {
          child->markDeletedName();
          // A released inode no longer tells; the entry's type still does.
          if (child->inode->empty) child->setContainer(e.header.type == kEntryTypeDirectory);
        }
        const bool keep = e.deleted || !child->inode->empty || child->isContainer() || v->findLostDirByIno(e.header.inode);
        if (!keep) continue;
        // A folder entry that leads back to a folder above would make the tree endless.
        if (child->isContainer() && folderOnPath(e.header.inode)) {
          logFmt(TLogLevel::WARNING, "the entry \"%s\" of \"%s\" leads back to inode %d", e.name, Name,
                 e.header.inode);
          continue;
        }
        TUFSVolumeItem* added = child.get();
        if (!addChild(std::move(child))) continue;
        added->setVolume(v);
        if (depth > 0) added->addChildren(depth - 1);
      }
    }
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  try {
    if (isRoot) v->openJournal();
    v->journal->recoverDeleted(this);
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  return true;
}

TUFSVolumeItem* findChildByIno(TVolumeItem* item, uint32_t inode, bool anyDepth, bool liveOnly) {
  if (!item) return nullptr;
  std::vector<std::pair<TVolumeItem*, int32_t>> stack{{item, 0}};
  // Depth first, children in order: a folder is searched before its next sibling.
  std::vector<std::pair<TVolumeItem*, int32_t>> pending;
  while (!stack.empty()) {
    auto [folder, level] = stack.back();
    stack.pop_back();
    const int32_t n = folder->getChildrenCount(true);
    pending.clear();
    for (int32_t i = 0; i < n; ++i) {
      auto* child = dynamic_cast<TUFSVolumeItem*>(folder->getChild(i, true));
      if (!child) continue;
      if (child->inodeNumber == inode && !(liveOnly && child->deletedName())) return child;
      if (anyDepth && child->isContainer() && level < kMaxFolderLevels) pending.push_back({child, level + 1});
    }
    stack.insert(stack.end(), pending.rbegin(), pending.rend());
  }
  return nullptr;
}

uint8_t TUFSVolumeItem::PreSave(const std::string& targetPath) {
  // An entry whose inode lies past the end of an image cut short (or the
  // end falls in it) has no known size or blocks: a file of what was read
  // would pass for it. The save counts it as not saved.
  if (!isContainer() && !isRoot && inode && inode->unreadable) {
    logFmt(TLogLevel::ERROR, "\"%s\" is not saved: its inode %d cannot be read", Name, inodeNumber);
    throw std::runtime_error("the inode of " + targetPath + " cannot be read");
  }
  return 1;
}

void TUFSVolumeItem::PostSave(const std::string& targetPath) {
  // A folder's times are set too, after its files were written into it
  // (which gave it the time of the save); a folder the scans make up, with
  // no inode behind it, keeps that time.
  if (isContainer() && modifiedTime == 0) return;
  SetFileDateUnix(targetPath, modifiedTime, creationTime, accessTime);
}

}  // namespace vantrel
