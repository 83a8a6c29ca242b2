#include "fs/xfs/xfsitems.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "disk/disks.h"
#include "foundation/unicodestream.h"
#include "fs/xfs/xfsvolume.h"

namespace vantrel {

TXFSVolumeItem::TXFSVolumeItem(const std::string& name, TXFSVolume* volume, bool fixedContainer, uint64_t inodeNumber,
                               bool deletedEntry, bool loadInode)
    : TVolumeItem("TXFSVolumeItem", name, fixedContainer, volume),
      inodeNumber(inodeNumber),
      fixedContainer(fixedContainer),
      deletedEntry(deletedEntry) {
  if (deletedEntry) setStatus(TVolumeItemStatus::DELETED, true);
  if (!loadInode || !volume) return;
  try {
    auto inode = std::make_unique<TXFSInode>(volume, inodeNumber, this);
    if (inode->valid && volume->linkRecording) {
      volume->registerLinkedObject(inode->bytePosition);
      links_ = volume->linkedObjects;
      linkedPosition_ = inode->bytePosition;
    }
    setInode(inode.release(), true);
    copyInodeFields();
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
}

TXFSVolumeItem::~TXFSVolumeItem() {
  if (links_) links_->erase(linkedPosition_);
}

TXFSVolume* TXFSVolumeItem::xfsVolume() const { return dynamic_cast<TXFSVolume*>(volume); }

void TXFSVolumeItem::setInode(TXFSInode* inode, bool owns) {
  ownedInode_.reset(owns ? inode : nullptr);
  inode_ = inode;
}

void TXFSVolumeItem::copyInodeFields() {
  if (!inode_) return;
  const bool folder = fixedContainer || inode_->isDirectory();
  size = folder ? 0 : inode_->getFileSize();
  modifiedTime = static_cast<int32_t>(inode_->core.mtime);
  changeTime = static_cast<int32_t>(inode_->core.ctime);
  accessTime = static_cast<int32_t>(inode_->core.atime);
  modifiedNanoseconds = inode_->core.mtimeNs;
  accessNanoseconds = inode_->core.atimeNs;
  if (!fixedContainer) setContainer(inode_->isDirectory());
}

void TXFSVolumeItem::markDeleted() {
  if (deletedEntry) return;
  deletedEntry = true;
  setStatus(TVolumeItemStatus::DELETED, true);
  Name = "[Deleted] " + getName();
}

int64_t TXFSVolumeItem::getDataOffset() {
  if (isContainer() || !inode_) return 0;
  bool mapped = false;
  int64_t position = 0;
  int64_t run = 0;
  if (!inode_->mapOffset(0, false, mapped, position, run) || !mapped) return 0;
  return position / static_cast<int64_t>(inode_->volume->blockSize);
}

int64_t TXFSVolumeItem::getDataPosition() {
  if (!inode_) return -1;
  if (inode_->isDirectory()) {
    TXFSDirEntries* first = inode_->firstDirBlock();
    return first ? first->bytePosition : -1;
  }
  bool mapped = false;
  int64_t position = 0;
  int64_t run = 0;
  return inode_->mapOffset(0, true, mapped, position, run) && mapped ? position : -1;
}

int32_t TXFSVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (isContainer() || fixedContainer || !inode_ || !buffer || count <= 0 || offset < 0 || offset >= size) return 0;
  TXFSVolume* v = xfsVolume();
  if (!v) return 0;
  try {
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t wanted = std::min<int64_t>(count, size - offset);
    int64_t done = 0;
    while (done < wanted) {
      bool mapped = false;
      bool hole = false;
      int64_t position = 0;
      int64_t run = 0;
      if (!inode_->mapOffset(offset + done, false, mapped, position, run, &hole) || run <= 0) {
        logFmt(TLogLevel::ERROR, "readFileAt: \"%s\" (inode %d) has no data at %d", Name, inodeNumber, offset + done);
        break;
      }
      const int64_t n = std::min(run, wanted - done);
      if (!mapped) {
        std::memset(out + done, 0, static_cast<size_t>(n));
        // Where a block of the B-tree of extents could not be read, a hole
        // may be data it mapped: its zeros count as unread, and the save
        // keeps the file as incomplete.
        if (hole && inode_->mapLost) NoteUnreadBytes(out + done, n);
      } else if (!v->readVolume(out + done, n, position, true)) {
        logFmt(TLogLevel::ERROR, "readFileAt: \"%s\" (inode %d) cannot be read at %d", Name, inodeNumber,
               offset + done);
        break;
      }
      done += n;
    }
    return static_cast<int32_t>(done);
  } catch (const std::exception& e) {
    logCaughtException(e);
    return 0;
  }
}

bool TXFSVolumeItem::folderOnPath(uint64_t inode) const {
  for (const TVolumeItem* p = this; p; p = p->parent) {
    const auto* item = dynamic_cast<const TXFSVolumeItem*>(p);
    if (!item) break;
    if (item->inodeNumber == inode && inode != 0) return true;
  }
  return false;
}

bool TXFSVolumeItem::addChildren(int32_t depth) {
  if (!isContainer()) return false;
  if (!needsChildren()) return true;
  if (!inode_) return false;
  try {
    std::vector<std::unique_ptr<TXFSVolumeItem>> list;
    list.reserve(1);
    inode_->addItems(list);
    for (auto& child : list) {
      // An entry that leads back to a folder above would make the tree endless.
      if (child->isContainer() && folderOnPath(child->inodeNumber)) {
        logFmt(TLogLevel::DEBUG, "the entry \"%s\" of \"%s\" leads back to inode %d", child->Name, Name,
               child->inodeNumber);
        continue;
      }
      TXFSVolumeItem* added = child.get();
      if (!addChild(std::move(child))) continue;
      added->setVolume(volume);
      if (depth > 0) added->addChildren(depth - 1);
    }
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  return true;
}

uint8_t TXFSVolumeItem::PreSave(const std::string& targetPath) {
  // An entry whose inode cannot be read (it lies past the end of an image cut
  // short), or a live one whose inode is damaged, has no known size or data:
  // an empty file under its name would pass for it. The save counts it as
  // not saved. (A removed name's inode may be gone for good: saved empty.)
  if (!isContainer() && !fixedContainer && inode_ && (inode_->unreadable || (!deletedEntry && !inode_->valid))) {
    logFmt(TLogLevel::ERROR, "\"%s\" is not saved: its inode %d cannot be read", Name, inodeNumber);
    throw std::runtime_error("the inode of " + targetPath + " cannot be read");
  }
  return 1;
}

void TXFSVolumeItem::PostSave(const std::string& targetPath) {
  // A folder the scans make up ("Dir Block Nr ...", "Lost Files") has no
  // inode and no time of its own: it keeps the time of the save, not 1970.
  if (isContainer() && modifiedTime == 0) return;
  SetFileDateUnix(targetPath, modifiedTime, changeTime, accessTime, modifiedNanoseconds, accessNanoseconds);
}

}  // namespace vantrel
