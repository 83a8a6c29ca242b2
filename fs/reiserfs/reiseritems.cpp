#include "fs/reiserfs/reiseritems.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/unicodestream.h"
#include "fs/reiserfs/reiservolume.h"

namespace vantrel {

using namespace reiser;

TRFSVolumeItem::TRFSVolumeItem(const std::string& name, const TRFSKey& key, TRFSVolume* volume, TRFSObject* source,
                               bool unlinked)
    : TVolumeItem("TRFSVolumeItem", name, false, volume),
      key(key),
      sourceObject(source),
      unlinked(unlinked || source != nullptr) {}

TRFSVolume* TRFSVolumeItem::rfsVolume() const { return dynamic_cast<TRFSVolume*>(volume); }

void TRFSVolumeItem::loadStatData() {
  TRFSStatData st;
  if (unlinked) {
    if (sourceObject) st = sourceObject->stat;
  } else if (TRFSVolume* v = rfsVolume()) {
    try {
      TRFSObject o;
      v->searchObject(key.dirId, key.objectId, false, false, o);
      st = o.stat;
      statMissing = !o.hasStat;
    } catch (const std::exception& e) {
      logCaughtException(e);
    }
  }
  setStatData(st);
}

void TRFSVolumeItem::setStatData(const TRFSStatData& st) {
  fileSize = static_cast<int64_t>(std::min<uint64_t>(st.size, INT64_MAX));
  modifiedTime = st.modifiedTime;
  changeTime = st.changeTime;
  accessTime = st.accessTime;
  mode = st.mode;
  setContainer(key.objectId == kRootObjectId || modeIsDirectory(st.mode));
  if (isContainer()) fileSize = 0;
}

TRFSObject* TRFSVolumeItem::dataObject(bool entries) {
  if (unlinked) return sourceObject;
  TRFSVolume* v = rfsVolume();
  if (!v) return nullptr;
  bool& loaded = entries ? entriesLoaded_ : dataLoaded_;
  if (!loaded) {
    loaded = true;
    if (!treeObject_) treeObject_ = std::make_unique<TRFSObject>();
    v->searchObject(key.dirId, key.objectId, entries, !entries, *treeObject_);
  }
  return treeObject_.get();
}

int64_t TRFSVolumeItem::getDataOffset() {
  if (isContainer()) return 0;
  try {
    TRFSObject* o = dataObject(false);
    TRFSVolume* v = rfsVolume();
    int64_t at = 0;
    int64_t available = 0;
    bool hole = false;
    if (!o || !o->fileData || !v || !o->fileData->locate(0, v->blockSize(), at, available, hole) || hole) return 0;
    return at / v->blockSize();
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  return 0;
}

int32_t TRFSVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (isContainer() || !buffer || count <= 0 || offset < 0 || offset >= fileSize) return 0;
  try {
    TRFSVolume* v = rfsVolume();
    TRFSObject* o = dataObject(false);
    if (!v || !o || !o->fileData) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t want = std::min<int64_t>(count, fileSize - offset);
    int64_t done = 0;
    while (done < want) {
      int64_t at = 0;
      int64_t available = 0;
      bool hole = false;
      if (!o->fileData->locate(static_cast<uint64_t>(offset + done), v->blockSize(), at, available, hole) ||
          available <= 0)
        break;
      const int64_t n = std::min(available, want - done);
      if (hole) {
        std::memset(out + done, 0, static_cast<size_t>(n));
      } else if (at + n > v->sizeBytes() || !v->readFileData(out + done, n, at)) {
        logFmt(TLogLevel::ERROR, "readFileAt: \"%s\" (object %d) cannot be read at %d", Name, key.objectId,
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

bool TRFSVolumeItem::addChildren(int32_t depth) {
  if (!isContainer()) return false;
  if (!needsChildren()) return true;
  TRFSVolume* v = rfsVolume();
  if (!v) return true;
  try {
    TRFSObject* o = dataObject(true);
    if (!o || !o->dirEntries) return true;
    // A copy: a rebuilt folder's entries may be pruned while its children are listed.
    const std::vector<TRFSNamedEntry> entries = o->dirEntries->entries();
    for (const TRFSNamedEntry& e : entries) {
      if (isDotEntry(e.name)) continue;
      TRFSKey k;
      k.dirId = e.head.dirId;
      k.objectId = e.head.objectId;
      // An entry that names a folder above this one would make the tree endless.
      bool loop = false;
      for (TVolumeItem* p = this; p && !loop; p = p->parent) {
        auto* item = dynamic_cast<TRFSVolumeItem*>(p);
        loop = item && item->key.objectId == k.objectId && item->isContainer();
      }
      // A rebuilt folder's entry whose object left nothing behind has nothing to show.
      if (unlinked && !v->findObject(k.objectId)) continue;
      if (loop) {
        logFmt(TLogLevel::WARNING, "the entry \"%s\" of \"%s\" leads back to object %d", e.name, Name, k.objectId);
        continue;
      }
      auto child =
          std::make_unique<TRFSVolumeItem>(e.name, k, v, unlinked ? v->findObject(k.objectId) : nullptr, unlinked);
      child->loadStatData();
      if (rebuiltStatus) {
        child->rebuiltStatus = rebuiltStatus;
        child->setStatus(rebuiltStatus, true);
      }
      TRFSVolumeItem* added = child.get();
      if (!addChild(std::move(child))) continue;
      added->setVolume(v);
      if (depth > 0) added->addChildren(depth - 1);
    }
  } catch (const std::exception& e) {
    logCaughtException(e);
  }
  return true;
}

uint8_t TRFSVolumeItem::PreSave(const std::string& targetPath) {
  // A listed entry whose stat data the tree does not give (its leaf lies
  // past the end of an image cut short) has no known size: an empty file
  // under its name would pass for it. The save counts it as not saved.
  if (!isContainer() && statMissing) {
    logFmt(TLogLevel::ERROR, "\"%s\" is not saved: the stat data of object %d cannot be read", Name, key.objectId);
    throw std::runtime_error("the stat data of " + targetPath + " cannot be read");
  }
  return 1;
}

void TRFSVolumeItem::PostSave(const std::string& targetPath) {
  // A folder's times are set too, after its files were written into it
  // (which gave it the time of the save); a folder the scans make up, with
  // no inode behind it, keeps that time.
  if (isContainer() && modifiedTime == 0) return;
  SetFileDateUnix(targetPath, modifiedTime, changeTime, accessTime);
}

}  // namespace vantrel
