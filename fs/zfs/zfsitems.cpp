/*
 * Serves the files and folders of a mounted ZFS volume from dnodes kept in memory. An item created
 * with isContainer set looks up its path, keeps the dnode in a holder of its own and takes mode,
 * size and times from it; listing a folder creates such an item for each entry. File reads pass
 * through the holder to dnode_read. Holders count their users: one with a source record can drop
 * its buffer and load it from the disk again, one without keeps it until a forced release.
 */
#include "fs/zfs/zfsitems.h"

#include <algorithm>
#include <cstring>

#include "foundation/format.h"
#include "foundation/unicodestream.h"
#include "fs/zfs/zfsblkptr.h"
#include "fs/zfs/zfsdataset.h"
#include "fs/zfs/zfslabel.h"
#include "fs/zfs/zfsvolume.h"
#include "fs/zfs/zfszap.h"

namespace vantrel {

using namespace zfs;

// --- TZFSDNode ---------------------------------------------------------------

TZFSDNode::TZFSDNode(TZFSVolume* volume, int32_t index, int32_t subDisk, int32_t compression, int64_t position)
    : TZFSObject("TZFSDNode") {
  if (volume) source.reset(new TZFSDNodeSource{volume, position, subDisk, index, compression});
}

TZFSDNode::~TZFSDNode() { release(true); }

// A buffer already held is shared and just counted. Without a source there is nothing to read, so
// the holder gets a zeroed dnode.
int TZFSDNode::load() {
  ++holders;
  if (buffer || !source) {
    if (!buffer) buffer = std::make_unique<TZfsDnode>();
    return 0;
  }
  TZFSVolume& v = *source->volume;
  if (!v.pool || source->index < 0 || source->index >= 32) return 5;
  // The selected sub-disk is state of the whole volume, so it is put back before the result is
  // tested; a failed read restores it too.
  const int32_t saved = v.selectedSubDisk();
  v.selectSubDisk(source->subDisk);
  TVdev* vdev = vdev_find_by_disk(*v.pool, source->subDisk);
  std::vector<uint8_t> block(16384, 0);
  // The recorded position includes the label area at the disk's start and the raw read's offset
  // does not. A smaller position would wrap to a huge unsigned offset, so it gives 5.
  const int rc = source->position < static_cast<int64_t>(kVdevLabelStartSize)
                     ? 5
                     : v.zfs_raw_read(vdev, block.size(), static_cast<uint64_t>(source->position) - kVdevLabelStartSize,
                                      block.data(), block.size(), source->compression);
  v.selectSubDisk(saved);
  if (rc != 0) {
    --holders;
    return rc;
  }
  buffer = std::make_unique<TZfsDnode>();
  // The block holds 32 dnodes of 512 bytes: index 3 is copied from byte 1536.
  std::memcpy(buffer->raw, block.data() + size_t(source->index) * kDnodeSize, kDnodeSize);
  return 0;
}

// An unforced release of a holder without a source changes nothing, because its dnode could not be
// loaded again.
void TZFSDNode::release(bool force) {
  if (!source && !force) return;
  holders = force ? 0 : holders - 1;
  if (holders <= 0) {
    holders = 0;
    buffer.reset();
  }
}

void TZFSDNode::dump(std::vector<std::string>& list, const std::string& text) {
  list.push_back(Format("[TZFSDNode] %s %s", text, held() ? " mounted " + os_meta_dnode(buffer->raw) : " not_mounted "));
}

// The forced release frees the buffer, so the cache identity is saved first and given to the new
// one. For the same reason bytes must not point into this holder's own buffer.
void TZFSDNode::set_dnode(const uint8_t* bytes) {
  uint64_t objset = kNoObjset, object = 0;
  if (buffer) {
    objset = buffer->objset;
    object = buffer->object;
    release(true);
  }
  ++holders;
  buffer = std::make_unique<TZfsDnode>();
  std::memcpy(buffer->raw, bytes, kDnodeSize);
  buffer->objset = objset;
  buffer->object = object;
}

void TZFSDNode::hold() {
  ++holders;
  if (!buffer) buffer = std::make_unique<TZfsDnode>();
}

// --- TZFSVolumeItem ----------------------------------------------------------

TZFSVolumeItem::TZFSVolumeItem(const std::string& name, TZFSVolumeItem* parent, bool isContainer, TVolume* volume,
                               const std::string& itemPath)
    : TVolumeItem("TZFSVolumeItem", name, false, volume), path(itemPath) {
  TZFSVolume* v = zfsVolume();
  if (v && v->pool) v->pool->trace(Format("[TZFSVolumeItem.Create] START Name=%s Path=%s", name, itemPath));
  // isContainer asks for a dnode here, not for a folder: addChildren passes true for files as
  // well, and refreshFileInfo settles the kind from the mode.
  if (!isContainer) return;
  dnodeHolder = new TZFSDNode(nullptr, 0, 0, 0, 0);
  ownsHolder = true;
  dnodeHolder->hold();
  if (!v || !v->pool) return;
  TZfsLookup found;
  int rc = -1;
  if (parent && parent->dnodeHolder && parent->dnodeHolder->held())
    rc = zfs_lookup_with_parent_objnum(*v->pool, path, *parent->dnodeHolder->dnode(), found);
  // A symbolic link (11) and every failure go the long way, through the whole path.
  if (rc != 0) rc = zfs_lookup(*v->pool, path, found);
  // After a failed lookup the item stays, with a zeroed dnode and object number 0, and is no
  // container.
  if (rc != 0) return;
  *dnodeHolder->dnode() = found.dnode;
  objectNumber = found.object;
  refreshFileInfo();
  v->pool->trace("[TZFSVolumeItem.Create] END");
}

TZFSVolumeItem::~TZFSVolumeItem() {
  if (ownsHolder) delete dnodeHolder;
}

TZFSVolume* TZFSVolumeItem::zfsVolume() const { return dynamic_cast<TZFSVolume*>(volume); }

// Without a held dnode, or when dnode_stat fails, the earlier values stay.
void TZFSVolumeItem::refreshFileInfo() {
  TZFSVolume* v = zfsVolume();
  if (!v || !v->pool || !dnodeHolder || !dnodeHolder->held()) return;
  TZfsStat st;
  if (dnode_stat(*v->pool, *dnodeHolder->dnode(), st) != 0) return;
  mode = static_cast<uint32_t>(st.mode);
  uid = static_cast<uint32_t>(st.uid);
  gid = static_cast<uint32_t>(st.gid);
  size = st.size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(st.size);
  modifiedTime = static_cast<int64_t>(st.mtime);
  creationTime = static_cast<int64_t>(st.crtime);
  accessTime = static_cast<int64_t>(st.atime);
  setContainer(zfs_is_dir(static_cast<uint16_t>(mode)));
}

// Passing the current holder again does not free it. A holder that is not owned must outlive the
// item's use of it.
void TZFSVolumeItem::assign_dnode(TZFSDNode* holder, bool owned, uint64_t object) {
  if (ownsHolder && holder != dnodeHolder) delete dnodeHolder;
  dnodeHolder = holder;
  ownsHolder = owned;
  objectNumber = object;
  refreshFileInfo();
}

int32_t TZFSVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  TZFSVolume* v = zfsVolume();
  if (!v || !v->pool || !dnodeHolder || count <= 0 || offset < 0 || offset >= size) return 0;
  // The bytes of the last block beyond the file's end are not the file's.
  count = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
  // A holder of the lost-file scan loads its dnode again when it was let go.
  const bool loaded = !dnodeHolder->held() && dnodeHolder->source;
  if (loaded && dnodeHolder->load() != 0) return 0;
  const TZfsDnode& dnode = *dnodeHolder->dnode();
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  if (dnode_read(*v->pool, dnode, static_cast<uint64_t>(offset), static_cast<size_t>(count), out) == 0) {
    done = count;
  } else {
    // A block that does not read (one an image cut short ends in, a damaged
    // one) costs its own bytes only: those of the blocks before it in the
    // request are the file's, and are handed.
    const int64_t block = int64_t{dn_datablkszsec(dnode.raw)} * 512;
    // Pieces end at block borders. With 131072-byte blocks, offset 100000 and count 200000 the
    // pieces are 31072, 131072 and 37856 bytes; if the second fails, 31072 is returned.
    while (block > 0 && done < count) {
      const auto piece =
          static_cast<int32_t>(std::min<int64_t>(block - (offset + done) % block, count - done));
      if (dnode_read(*v->pool, dnode, static_cast<uint64_t>(offset + done), static_cast<size_t>(piece), out + done) != 0)
        break;
      done += piece;
    }
  }
  // Undoes just the load made above; a dnode that was held before the call stays held.
  if (loaded) dnodeHolder->release(false);
  return done;
}

// The walk starts at this item itself, so an entry that leads back to the folder being listed is
// caught too.
bool TZFSVolumeItem::objectOnPath(uint64_t object) const {
  for (const TVolumeItem* p = this; p; p = p->parent) {
    const auto* z = dynamic_cast<const TZFSVolumeItem*>(p);
    if (z && z->objectNumber == object && z->dnodeHolder) return true;
  }
  return false;
}

// depth counts the levels below the direct children: 0 lists this folder alone. True also means
// the children were there already, or that listing broke off with an exception and kept those
// added so far.
bool TZFSVolumeItem::addChildren(int32_t depth) {
  if (!isContainer()) return false;
  if (!needsChildren()) return true;
  if (!dnodeHolder || !dnodeHolder->held()) return false;
  TZFSVolume* v = zfsVolume();
  if (!v || !v->pool) return true;
  v->pool->trace(Format("[TZFSVolumeItem.addChildren] Self=%s", Name));
  std::vector<std::pair<std::string, uint64_t>> names;
  try {
    zap_list_entries(*v->pool, *dnodeHolder->dnode(), [&](const std::string& name, uint64_t value) {
      names.emplace_back(name, value);
      return true;
    });
    const std::string base = zfs_path_slash(path);
    for (const auto& [name, value] : names) {
      auto child = std::make_unique<TZFSVolumeItem>(name, this, true, v, base + name);
      // A folder that is its own ancestor would make every walk of the tree
      // endless. A symbolic link to "." or ".." or "/" (the entry's type in
      // its top four bits) is an ordinary thing to find; a folder entry that
      // leads back up is damage.
      if (child->isContainer() && objectOnPath(child->objectNumber)) {
        constexpr uint64_t kDirentLink = 10;
        logFmt((value >> 60) == kDirentLink ? TLogLevel::DEBUG : TLogLevel::WARNING,
               "ZFS: folder %s is its own ancestor (object %d): skipped", child->path, child->objectNumber);
        continue;
      }
      // The plain pointer is taken before the move, which leaves child empty.
      TZFSVolumeItem* added = child.get();
      if (!addChild(std::move(child))) continue;
      added->setVolume(v);
      if (depth > 0) added->addChildren(depth - 1);
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "exception caught in addChildren: %s", std::string(e.what()));
  }
  v->pool->trace("[TZFSVolumeItem.addChildren] END");
  return true;
}

// Passes on the signed 64-bit times, not the 32-bit ones the getters make for the views.
void TZFSVolumeItem::PostSave(const std::string& targetPath) {
  SetFileDateUnix(targetPath, modifiedTime, creationTime, accessTime);
}

}  // namespace vantrel
