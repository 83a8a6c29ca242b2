#include "fs/ext/ext4items.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "foundation/unicodestream.h"
#include "fs/ext/ext4inode.h"
#include "fs/ext/ext4volume.h"

namespace vantrel {

using namespace ext;

Text4VolumeItem::Text4VolumeItem(const std::string& name, uint32_t inodeNumber, bool isFolder, TVolume* volume)
    : TVolumeItem("Text4VolumeItem", name, isFolder, volume), inodeNumber(inodeNumber) {
  try {
    std::unique_ptr<Text4Inode> inode = loadInode(&checksumFailed);
    if (checksumFailed)
      logFmt(TLogLevel::WARNING, "\"%s\" (inode %d): the inode fails its checksum; it is damaged and %s", Name,
             inodeNumber, isFolder ? "the folder's entries are not listed" : "the file is not read");
    if (!inode) return;
    const TExtInodeFields& f = inode->fields;
    mode = f.mode;
    uid = f.uid;
    gid = f.gid;
    if (isFolder) {
      fileSize = 0;
      aclValue = f.sizeHigh;
    } else {
      fileSize = static_cast<int64_t>(std::min<uint64_t>(inode->fileSize(), INT64_MAX));
      aclValue = f.fileAcl;
    }
    modifiedTime = inodeTime(f.mtime, f.mtimeExtra);
    accessTime = inodeTime(f.atime, f.atimeExtra);
    changeTime = inodeTime(f.ctime, f.ctimeExtra);
    modifiedNanoseconds = inodeNanoseconds(f.mtimeExtra);
    accessNanoseconds = inodeNanoseconds(f.atimeExtra);
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
}

Text4Volume* Text4VolumeItem::extVolume() const { return dynamic_cast<Text4Volume*>(volume); }

std::unique_ptr<Text4Inode> Text4VolumeItem::loadInode(bool* failedChecksum) {
  Text4Volume* v = extVolume();
  return v && inodeNumber != 0 ? v->getInode(inodeNumber, failedChecksum) : nullptr;
}

int64_t Text4VolumeItem::getDataOffset() {
  if (isContainer()) return 0;
  try {
    std::unique_ptr<Text4Inode> inode = loadInode();
    uint64_t block = 0;
    if (inode && inode->getBlockByOfs(block, 0)) return static_cast<int64_t>(block);
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  return 0;
}

std::string Text4VolumeItem::getAttributesText() { return modeAttributesText(mode, uid, gid, aclValue); }

int32_t Text4VolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (!buffer || count <= 0 || offset < 0 || offset >= fileSize) return 0;
  try {
    std::unique_ptr<Text4Inode> inode = loadInode();
    if (!inode) {
      logFmt(TLogLevel::ERROR, "readFileAt: cannot read inode %d of \"%s\"", inodeNumber, Name);
      return 0;
    }
    // The reader has no key: the bytes are the disk's, still encrypted. A
    // save of them is no copy of the file, and the log says so once per read
    // from the start.
    if (offset == 0 && (inode->fields.flags & kInodeFlagEncrypt))
      logFmt(TLogLevel::WARNING, "\"%s\" (inode %d) is encrypted: its bytes are read as they lie on the disk, still encrypted",
             Name, inodeNumber);
    bool failed = false;
    const int64_t got = inode->readData(buffer, std::min<int64_t>(count, fileSize - offset), offset, &failed);
    if (failed)
      logFmt(TLogLevel::ERROR, "readFileAt: \"%s\" (inode %d) cannot be read at %d", Name, inodeNumber, offset + got);
    return static_cast<int32_t>(got);
  } catch (const std::exception& e) {
    logCaughtException(e);
    return 0;
  }
}

bool Text4VolumeItem::folderOnPath(uint32_t inode) const {
  for (const TVolumeItem* p = this; p; p = p->parent) {
    const auto* item = dynamic_cast<const Text4VolumeItem*>(p);
    if (!item) break;
    if (item->inodeNumber == inode) return true;
  }
  return false;
}

bool Text4VolumeItem::addChildren(int32_t depth) {
  if (!isContainer()) return false;
  if (!needsChildren()) return true;
  try {
    std::unique_ptr<Text4Inode> inode = loadInode();
    if (!inode) return true;
    std::vector<Text4Inode::TListedEntry> entries;
    if (!inode->listDirectory(entries))
      logFmt(TLogLevel::WARNING, "the folder \"%s\" (inode %d) is damaged; %d entries listed", Name, inodeNumber,
             entries.size());
    inode.reset();
    std::vector<size_t> listed;
    listed.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const Text4Inode::TListedEntry& e = entries[i];
      // A folder entry that leads back to a folder above would make the tree endless.
      if (e.isFolder && folderOnPath(e.inode)) {
        logFmt(TLogLevel::WARNING, "the entry \"%s\" of \"%s\" leads back to inode %d", e.name, Name, e.inode);
        continue;
      }
      listed.push_back(i);
    }
    // Each child reads its inode. A large folder's entries come in the order
    // of their names' hashes, which scatters their inodes over the inode
    // tables: read in that order, nearly every inode of a folder of 200,000
    // files missed the disk cache and cost a cache line of its own. Read in
    // inode order, neighbours share their lines; the children still come in
    // the folder's order.
    std::vector<size_t> byInode(listed);
    std::stable_sort(byInode.begin(), byInode.end(),
                     [&](size_t a, size_t b) { return entries[a].inode < entries[b].inode; });
    std::vector<std::unique_ptr<Text4VolumeItem>> made(entries.size());
    for (size_t i : byInode)
      made[i] = std::make_unique<Text4VolumeItem>(entries[i].name, entries[i].inode, entries[i].isFolder, volume);
    for (size_t i : listed) {
      std::unique_ptr<Text4VolumeItem> child = std::move(made[i]);
      // An entry without an inode is a deleted name that kept its place.
      if (entries[i].inode == 0) child->setStatus(TVolumeItemStatus::DELETED, true);
      Text4VolumeItem* added = child.get();
      if (!addChild(std::move(child))) continue;
      added->setVolume(volume);
      if (depth > 0) added->addChildren(depth - 1);
    }
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  return true;
}

uint8_t Text4VolumeItem::PreSave(const std::string& targetPath) {
  // An inode that fails its checksum holds other bytes: what they would
  // name is not the file's.
  if (!isContainer() && checksumFailed) {
    logFmt(TLogLevel::ERROR, "\"%s\" is not saved: its inode %d fails its checksum (damaged)", Name, inodeNumber);
    throw std::runtime_error("the inode of " + targetPath + " fails its checksum");
  }
  // A live entry's inode that names no kind of file (zeroed, or one that
  // could not be read) holds no size and no blocks: an empty file under the
  // entry's name would pass for the file. The save counts it as not saved.
  // A removed name whose entry no longer names an inode (number 0) is saved
  // as the empty file it always was, without a word: healthy volumes hold
  // such names.
  if (!isContainer() && inodeNumber != 0 && !isDeleted() && (mode & kModeTypeMask) == 0) {
    logFmt(TLogLevel::ERROR, "\"%s\" is not saved: its inode %d holds no file (mode 0)", Name, inodeNumber);
    throw std::runtime_error("the inode of " + targetPath + " holds no file");
  }
  return 1;
}

void Text4VolumeItem::PostSave(const std::string& targetPath) {
  LogFmt(TLogLevel::DEBUG, "Text4VolumeItem.PostSave");
  SetFileDateUnix(targetPath, modifiedTime, changeTime, accessTime, modifiedNanoseconds, accessNanoseconds);
  SetFileACLUnix(targetPath, mode);
  LogFmt(TLogLevel::DEBUG, "Text4VolumeItem.PostSave: done");
}

}  // namespace vantrel
