#include "engine/volumes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <typeinfo>

#include "engine/osvolume.h"
#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/streamforms.h"

namespace vantrel {

namespace {

// ---------------------------------------------------------------------------
// Status names

std::vector<std::string>& statusNames() {
  static std::vector<std::string> names;
  return names;
}

constexpr const char* kStatusNames[16] = {"DELETED",    "LOST",      "KEEPENCRYPTED", "ISENCRYPTED",     "CONTAINER",
                                          "ADDEDTOGUI", "PROCESSED", "NOADDCHILDREN", "SKIPFOREACH",     "WIPED",
                                          "IS_FS_ROOT", "CHECKED",   "CHECKEDMIXED",  "DATA_CONTIGUOUS", "MEMORY",
                                          "DB"};

// Depth of the store walks of the current thread (restoring and writing item trees).
thread_local int gStoreDepth = 0;

struct TStoreDepth {
  explicit TStoreDepth(const char* context) {
    if (gStoreDepth >= kItemTreeMaxDepth) {
      const std::string text =
          Format("[%s] Corrupted scan resume file. Item tree deeper than %d", context, kItemTreeMaxDepth);
      LogText(TLogLevel::ERROR, text);
      throw EScanStoreError(text);
    }
    ++gStoreDepth;
  }
  ~TStoreDepth() { --gStoreDepth; }
  TStoreDepth(const TStoreDepth&) = delete;
  TStoreDepth& operator=(const TStoreDepth&) = delete;
};

// A text of the item record: int32 length, then the bytes, no filler.
void writePlainText(TStream& stream, const std::string& text) {
  writeLE32(stream, static_cast<uint32_t>(text.size()));
  stream.writeBuffer(text.data(), static_cast<int64_t>(text.size()));
}

std::string readPlainText(TStream& stream, const char* context) {
  const auto length = static_cast<int32_t>(readLE32(stream));
  if (length < 0) {
    const std::string text = Format("[%s] Corrupted scan resume file. Text length %d", context, length);
    LogText(TLogLevel::ERROR, text);
    throw ECorruptedStreamData(text);
  }
  checkStreamCount(stream, static_cast<uint64_t>(length), 1, context);
  std::string text(static_cast<size_t>(length), '\0');
  stream.readBuffer(text.data(), length);
  return text;
}

// A text of the volume record: the padded form of the persisted objects,
// refusing negative lengths (which that form would read as empty).
std::string readPaddedText(TStream& stream, const char* context) {
  const auto length = static_cast<int32_t>(readLE32(stream));
  if (length < 0) {
    const std::string text = Format("[%s] Corrupted scan resume file. Text length %d", context, length);
    LogText(TLogLevel::ERROR, text);
    throw ECorruptedStreamData(text);
  }
  stream.seek(-4, TSeekOrigin::soCurrent);
  std::string text;
  TDataManagerObject::ReadStringFromStream(stream, text);
  return text;
}

[[noreturn]] void corruptRecord(const std::string& what) {
  const std::string text = "[TVolume.ReadFromStream] Corrupted scan resume file. " + what;
  LogText(TLogLevel::ERROR, text);
  throw ECorruptedStreamData(text);
}

// Takes the owned children of a list out of it, leaving it empty.
void takeOwnedChildren(TManagedVector<TVolumeItem>& list, std::vector<TVolumeItem*>& into) {
  if (!list.ownsItems) {
    list.clear();
    return;
  }
  for (uint32_t i = 0; i < list.count(); ++i)
    if (TVolumeItem* item = list.get(i)) into.push_back(item);
  list.ownsItems = false;
  list.clear();
  list.ownsItems = true;
}

int signOf(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// ASCII letters folded to capitals, then the shorter first.
int compareNames(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return signOf(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

std::mutex& openerMutex() {
  static std::mutex m;
  return m;
}

TLowMemStoreOpener& lowMemStoreOpener() {
  static TLowMemStoreOpener opener;
  return opener;
}

constexpr int64_t kSaveBufferSize = 4 * 1024 * 1024;
constexpr int kMarkChunkShift = 16;  // 65,536 blocks a chunk
constexpr int64_t kMarkChunkWords = (int64_t{1} << kMarkChunkShift) / 64;

}  // namespace

// ---------------------------------------------------------------------------
// Status names

const std::vector<std::string>& ItemStatusNames() { return statusNames(); }

void InitItemStatusNames() {
  std::vector<std::string>& names = statusNames();
  const size_t old = names.size();
  names.resize(old + 16);
  for (size_t i = 0; i < 16; ++i) names[old + i] = kStatusNames[i];
}

int32_t AddItemStatusName(const std::string& name) {
  statusNames().push_back(name);
  return static_cast<int32_t>(statusNames().size() - 1);
}

void ReleaseItemStatusNames() {
  statusNames().clear();
  statusNames().shrink_to_fit();
}

// ---------------------------------------------------------------------------
// TVolumeItem: life cycle

std::atomic<int64_t> TVolumeItem::volumeItemFrees{0};

TVolumeItem::TVolumeItem(const char* className, const std::string& name, bool isContainer, TVolume* volume)
    : TDataManagerObject(className), volume(volume), Name(name) {
  setContainer(isContainer);
}

TVolumeItem::~TVolumeItem() {
  logFmt(TLogLevel::DEBUG, "destroy volumeitem (%s, %s, volumeItemFrees=%d)", Name, std::string(className()),
         volumeItemFrees.load());
  // The subtree is freed level by level, so a deep tree does not recurse.
  std::vector<TVolumeItem*> pending;
  takeOwnedChildren(children, pending);
  while (!pending.empty()) {
    TVolumeItem* item = pending.back();
    pending.pop_back();
    takeOwnedChildren(item->children, pending);
    delete item;
  }
  if (volumeRoot_ && volume) {
    logFmt(TLogLevel::DEBUG, "is rootitem");
    if (volume->rootItem_ == this) volume->rootItem_ = nullptr;
    if (volume->ownedRoot_.get() == this) (void)volume->ownedRoot_.release();
  }
  ++volumeItemFrees;
}

TVolume* TVolumeItem::volumeOfOwner(TBaseObject* owner) {
  if (!owner) return nullptr;
  auto* v = dynamic_cast<TVolume*>(owner);
  if (!v) throw std::bad_cast();
  return v;
}

// ---------------------------------------------------------------------------
// TVolumeItem: persistence

void TVolumeItem::writeRecord(TStream& stream) {
  writePlainText(stream, Name);
  writeLE32(stream, static_cast<uint32_t>(fStatus & 0xFFFFFFFFu));
  writePlainText(stream, typeText);
  writeLE32(stream, static_cast<uint32_t>(indexInParent));
}

void TVolumeItem::WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  writeRecord(stream);
}

void TVolumeItem::ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  // All fields are read before any is set: a damaged record leaves the item as it was.
  std::string name = readPlainText(stream, "TVolumeItem.ReadFromStream");
  const uint32_t status = readLE32(stream);
  std::string type = readPlainText(stream, "TVolumeItem.ReadFromStream");
  const auto index32 = static_cast<int32_t>(readLE32(stream));
  Name = std::move(name);
  fStatus = status;
  typeText = std::move(type);
  indexInParent = index32;
  folderCount = -1;
}

int64_t TVolumeItem::GetStreamSize() {
  return 16 + static_cast<int64_t>(Name.size()) + static_cast<int64_t>(typeText.size());
}

void TVolumeItem::WriteChildrenToStream(uint32_t list, TCustomScanDataManager& dataManager) {
  TStoreDepth depth("TVolumeItem.WriteChildrenToStream");
  const uint32_t n = children.count();
  for (uint32_t k = 0; k < n; ++k) {
    dataManager.EnsureSubList(list, k + 1, true, 0);
    WriteToDataManager(children.get(k), dataManager, list, k + 1);
  }
  // Records of children that are gone since an earlier write would be read back as children.
  for (uint32_t k = dataManager.GetItemCount(list); k > n + 1; --k) {
    TScanStoreEntry entry;
    dataManager.GetListEntry(list, k - 1, entry);
    if (entry.Kind == skIndex || entry.Kind == skData) dataManager.RemoveItem(list, k - 1);
  }
}

void TVolumeItem::ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dataManager) {
  TStoreDepth depth("TVolumeItem.ReadChildrenFromStream");
  const uint32_t count = dataManager.GetItemCount(list);
  const TDataManagerObjectClass cls = volume ? volume->getItemClass() : &TDummyVolumeItem::CreateFromStream;
  for (uint32_t k = 1; k < count; ++k) {
    TScanStoreEntry entry;
    dataManager.GetListEntry(list, k, entry);
    if (entry.Kind != skIndex && entry.Kind != skData) continue;  // removed
    std::unique_ptr<TDataManagerObject> object = cls(volume);
    ReadFromDataManager(object, cls, volume, dataManager, list, k);
    if (!object) continue;
    auto* item = dynamic_cast<TVolumeItem*>(object.get());
    if (!item) throw EScanStoreError("[TVolumeItem.ReadChildrenFromStream] Stored child is not an item");
    (void)object.release();
    // The rest of the system (full paths, parent-chain tests) needs the parent.
    item->parent = this;
    item->indexInParent = static_cast<int32_t>(children.push(item));
  }
  sortedBy = 0;
}

bool TVolumeItem::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TVolumeItem*>(&other);
  if (!o) return false;
  if (Name != o->Name || fixedSize != o->fixedSize || folderCount != o->folderCount || sortedBy != o->sortedBy ||
      sortedDir != o->sortedDir || fStatus != o->fStatus || typeText != o->typeText ||
      indexInParent != o->indexInParent || children.count() != o->children.count())
    return false;
  for (uint32_t i = 0; i < children.count(); ++i) {
    const TVolumeItem* a = children.get(i);
    const TVolumeItem* b = o->children.get(i);
    if (!a || !b) {
      if (a != b) return false;
      continue;
    }
    if (!a->IsEqual(*b)) return false;
  }
  return TDataManagerObject::IsEqual(other);
}

// ---------------------------------------------------------------------------
// TVolumeItem: virtual operations

void TVolumeItem::setParent(TVolumeItem* item) {
  if (!item && volume && volume->rootItem_ && volume->rootItem_ != this)
    logFmt(TLogLevel::ERROR, "setParent - parent=NULL!");
  parent = item;
}

void TVolumeItem::handOverFromVolume() {
  if (!volume) return;
  if (volume->ownedRoot_.get() == this) (void)volume->ownedRoot_.release();
  for (auto& retired : volume->retiredRoots_)
    if (retired.get() == this) (void)retired.release();
}

void TVolumeItem::clearChildren() {
  children.clear();
  sortedBy = 0;
}

int64_t TVolumeItem::getParentID() { return parent ? parent->getID() : 0; }

std::string TVolumeItem::getStatusText() {
  const std::vector<std::string>& names = ItemStatusNames();
  std::string text;
  for (size_t bit = 0; bit < 16; ++bit) {
    if (!(fStatus & (uint64_t{1} << bit)) || bit >= names.size()) continue;
    if (!text.empty()) text += ", ";
    text += names[bit];
  }
  return text;
}

int64_t TVolumeItem::getSize() { return fixedSize >= 0 ? fixedSize : getFileSize(); }

void TVolumeItem::dumpTree(std::vector<std::string>& lines, int32_t level) {
  if (level > kItemTreeMaxDepth) return;
  lines.push_back(Format("%s[%s]", std::string(static_cast<size_t>(std::max(level, 0)), '-'), Name));
  for (uint32_t i = 0; i < children.count(); ++i)
    if (TVolumeItem* c = children.get(i)) c->dumpTree(lines, level + 1);
}

// ---------------------------------------------------------------------------
// TVolumeItem: status

void TVolumeItem::setStatus(uint64_t bits, bool on) {
  if (on)
    fStatus |= bits;
  else
    fStatus &= ~bits;
}

void TVolumeItem::setContainer(bool on) {
  setStatus(TVolumeItemStatus::CONTAINER, on);
  folderCount = -1;
}

// ---------------------------------------------------------------------------
// TVolumeItem: tree

TVolumeItem* TVolumeItem::getChild(int64_t index, bool allItems) {
  if (index < 0) return nullptr;
  if (allItems) return index < children.count() ? children.get(static_cast<uint32_t>(index)) : nullptr;
  int64_t seen = 0;
  for (uint32_t i = 0; i < children.count(); ++i) {
    TVolumeItem* c = children.get(i);
    if (c && c->isContainer()) {
      if (seen == index) return c;
      ++seen;
    }
  }
  return nullptr;
}

int32_t TVolumeItem::getChildrenCount(bool allItems) {
  if (allItems) return static_cast<int32_t>(children.count());
  if (folderCount != -1 && !children.modified) return folderCount;
  int32_t n = 0;
  for (uint32_t i = 0; i < children.count(); ++i) {
    TVolumeItem* c = children.get(i);
    if (c && c->isContainer()) ++n;
  }
  folderCount = n;
  children.modified = false;
  return n;
}

bool TVolumeItem::addChild(TVolumeItem* child) {
  if (!child) {
    logFmt(TLogLevel::ERROR, "addChild child=NULL!");
    return false;
  }
  if (isInParentChain(child)) {
    logFmt(TLogLevel::ERROR, "addChild isInParentChain!");
    return false;
  }
  child->setParent(this);
  // A root its volume kept belongs to this folder from now on.
  child->handOverFromVolume();
  child->indexInParent = static_cast<int32_t>(children.push(child));
  sortedBy = 0;
  return true;
}

bool TVolumeItem::addChild(std::unique_ptr<TVolumeItem> child) {
  if (!addChild(child.get())) return false;
  (void)child.release();
  return true;
}

TVolumeItem* TVolumeItem::findChild(const std::string& name) {
  for (uint32_t i = 0; i < children.count(); ++i) {
    TVolumeItem* c = children.get(i);
    if (c && c->getName() == name) return c;
  }
  return nullptr;
}

TVolumeItem* TVolumeItem::getOrAddDummyFolder(const std::string& name) {
  if (TVolumeItem* c = findChild(name)) return c;
  auto folder = std::make_unique<TDummyVolumeItem>(name, true, volume);
  TVolumeItem* raw = folder.get();
  return addChild(std::move(folder)) ? raw : nullptr;
}

TVolumeItem* TVolumeItem::getOrAddChild(const std::string& name, TVolumeItemClass itemClass) {
  if (TVolumeItem* c = findChild(name))
    if (dynamic_cast<TLowMemVolumeItem*>(c)) return c;
  if (!itemClass) return nullptr;
  std::unique_ptr<TVolumeItem> item = itemClass(name, false, volume);
  TVolumeItem* raw = item.get();
  return addChild(std::move(item)) ? raw : nullptr;
}

bool TVolumeItem::deleteChild(TVolumeItem* child) {
  for (uint32_t i = 0; i < children.count(); ++i) {
    if (children.get(i) == child) {
      children.freeandshift(i);
      return true;
    }
  }
  return false;
}

bool TVolumeItem::removeChild(TVolumeItem* child) {
  for (uint32_t i = 0; i < children.count(); ++i) {
    if (children.get(i) == child) {
      const bool owns = children.ownsItems;
      children.ownsItems = false;
      children.freeandshift(i);
      children.ownsItems = owns;
      return true;
    }
  }
  return false;
}

bool TVolumeItem::hasChild(const TVolumeItem* item) const {
  for (uint32_t i = 0; i < children.count(); ++i)
    if (children.get(i) == item) return true;
  return false;
}

bool TVolumeItem::isInParentChain(const TVolumeItem* item) const {
  int depth = 0;
  for (const TVolumeItem* p = this; p; p = p->parent) {
    if (p == item) return true;
    // A chain longer than any tree may be is a loop: the item is not in it.
    if (++depth > kItemTreeMaxDepth * 4) return false;
  }
  return false;
}

std::string TVolumeItem::getFullPath() {
  auto ownPart = [](TVolumeItem* item) -> std::string {
    if (item->volume && item->volume->RootItem() == item)
      return item->volume->disk ? item->volume->disk->getMountPoint() : std::string();
    return item->Name;
  };
  std::string path = ownPart(this);
  TVolumeItem* item = this;
  for (int depth = 0; item->parent && !item->hasStatus(TVolumeItemStatus::IS_FS_ROOT); ++depth) {
    if (depth >= kItemTreeMaxDepth) break;
    item = item->parent;
    std::string prefix = ownPart(item);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    path = prefix + path;
  }
  return path;
}

bool TVolumeItem::jobCancelled() { return volume && volume->jobCancelled(this); }

// ---------------------------------------------------------------------------
// TVolumeItem: algorithms

int TVolumeItem::compareItems(TVolumeItem* a, TVolumeItem* b, bool byTime, bool byID, bool bySize) {
  if (!a || !b) return 0;
  int64_t wTime = byTime ? 1 : 0;
  int64_t wID = byID ? 10 : 0;
  int64_t wSize = bySize ? 100 : 0;
  int64_t wName = 1000;
  const int32_t column = a->volume ? a->volume->sortColumn : 0;
  switch (column) {
    case 1: wName = 10000; break;
    case 2: wSize = 10000; break;
    case 3: wTime = 10000; break;
    case 4: wID = 10000; break;
    default: break;
  }
  int64_t sum = 0;
  if (wTime) {
    const auto ta = static_cast<uint32_t>(a->getModifiedTime());
    const auto tb = static_cast<uint32_t>(b->getModifiedTime());
    sum += wTime * (ta < tb ? -1 : (ta > tb ? 1 : 0));
  }
  if (wID) {
    const int64_t ia = a->getID();
    const int64_t ib = b->getID();
    sum += wID * (ia < ib ? -1 : (ia > ib ? 1 : 0));
  }
  const bool ca = a->isContainer();
  const bool cb = b->isContainer();
  if (wSize && !ca && !cb) {
    const int64_t sa = a->getSize();
    const int64_t sb = b->getSize();
    sum += wSize * (sa < sb ? -1 : (sa > sb ? 1 : 0));
  }
  sum += wName * compareNames(a->getName(), b->getName());
  if (ca && !cb) sum -= 100000;
  if (cb && !ca) sum += 100000;
  return signOf(sum);
}

void TVolumeItem::sortChildren() {
  const int32_t column = volume ? volume->sortColumn : 0;
  const int32_t direction = volume ? volume->sortDirection : 0;
  if (sortedBy == column && sortedDir == direction) return;
  sortedBy = column;
  sortedDir = direction;
  const uint32_t n = children.count();
  // Turning a folder round (the same column the other way): when its children
  // are strictly in the old order, no two compare equal and every sort ends
  // with the reversed list, which costs n instead of the quicksort's n squared
  // on sorted input.
  if ((direction == 0 || direction == 1) && n > 1) {
    bool strictlyReversed = true;
    for (uint32_t i = 1; i < n && strictlyReversed; ++i) {
      const int c = compareItems(children.get(i - 1), children.get(i), false, false, false);
      strictlyReversed = direction == 0 ? c > 0 : c < 0;
    }
    if (strictlyReversed) {
      children.reverse();
      return;
    }
  }
  if (n > 10000) logFmt(TLogLevel::INFO, "sortChildren (%d)", n);
  if (direction == 0)
    children.sort([](TVolumeItem* x, TVolumeItem* pivot) { return compareItems(x, pivot, false, false, false) >= 0; });
  else if (direction == 1)
    children.sort([](TVolumeItem* x, TVolumeItem* pivot) { return compareItems(x, pivot, false, false, false) <= 0; });
  if (n > 10000) logFmt(TLogLevel::INFO, "sortChildren done");
}

bool TVolumeItem::forEach(const TForEachCallback& callback, bool skipMarked, bool& changed, int32_t depth,
                          bool recursive) {
  changed = false;
  return forEachStep(callback, skipMarked, changed, depth, recursive);
}

bool TVolumeItem::forEachStep(const TForEachCallback& callback, bool skipMarked, bool& changed, int32_t depth,
                              bool recursive) {
  if (!isContainer() || (skipMarked && hasStatus(TVolumeItemStatus::SKIPFOREACH))) return true;
  if (depth > kForEachMaxDepth) return false;
  bool loadedHere = false;
  if (children.count() == 0) {
    addChildren(0);
    loadedHere = true;
  }
  changed = false;
  bool goOn = true;
  uint32_t i = 0;
  while (goOn && i < children.count()) {
    TVolumeItem* child = children.get(i);
    if (!child || (skipMarked && child->hasStatus(TVolumeItemStatus::SKIPFOREACH))) {
      ++i;
      continue;
    }
    bool stop = false;
    bool keep = false;
    if (callback) callback(child, stop, keep);
    if (stop) {
      goOn = false;
    } else if (recursive) {
      bool childChanged = false;
      if (!child->forEach(callback, skipMarked, childChanged, depth + 1, recursive)) goOn = false;
      if (childChanged) keep = true;
    }
    if (keep) changed = true;
    if (loadedHere && !keep) {
      children.freeandshift(i);
    } else {
      ++i;
    }
  }
  // A folder whose loaded children all went is marked to load them again
  // (a low-memory folder from its kept records), instead of looking empty.
  if (loadedHere && children.count() == 0) clearChildren();
  return goOn;
}

void TVolumeItem::removeEmptyFolders(bool load) {
  uint32_t i = 0;
  while (i < children.count()) {
    if (jobCancelled()) return;
    TVolumeItem* child = children.get(i);
    if (child && child->isContainer()) {
      if (load && child->children.count() == 0) child->addChildren(0);
      if (child->children.count() == 0) {
        children.freeandshift(i);
        continue;
      }
    }
    ++i;
  }
}

bool TVolumeItem::isEmptyFolder(bool load) {
  if (!isContainer()) return false;
  if (load && children.count() == 0) addChildren(0);
  return children.count() == 0;
}

void TVolumeItem::makeChildNamesUnique(bool recursive, bool load) {
  if (load && children.count() == 0) addChildren(0);
  if (volume) {
    volume->sortColumn = 1;
    sortChildren();
  }
  int32_t counter = 1;
  const uint32_t n = children.count();
  for (uint32_t j = 0; j + 1 < n; ++j) {
    if (jobCancelled()) break;
    TVolumeItem* a = children.get(j);
    TVolumeItem* b = children.get(j + 1);
    if (compareItems(a, b, false, false, false) != 0) {
      counter = 1;
      continue;
    }
    const std::string suffix = Format("_%.4d", counter);
    const size_t dot = a->Name.rfind('.');
    if (dot == std::string::npos)
      a->Name += suffix;
    else
      a->Name.insert(dot, suffix);
    ++counter;
  }
  if (!recursive) return;
  for (uint32_t j = 0; j < children.count(); ++j) {
    TVolumeItem* c = children.get(j);
    if (c && c->isContainer()) c->makeChildNamesUnique(recursive, load);
  }
}

bool TVolumeItem::SaveFileToStream(TStream& stream) {
  if (isContainer()) return true;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kSaveBufferSize]);
  if (!buffer) {
    const std::string text =
        Format("[TVolumeItem.SaveFileToStream] Error allocating %d bytes for workingBuf", kSaveBufferSize);
    logFmt(TLogLevel::ERROR, "%s", text);
    throw EFatalError(text);
  }
  int64_t offset = 0;
  int64_t remaining = getSize();
  while (remaining > 0) {
    const auto ask = static_cast<int32_t>(std::min(kSaveBufferSize, remaining));
    int32_t n = readFileAt(buffer.get(), ask, offset);
    if (n <= 0) break;
    n = std::min(n, ask);  // a reader answering more than asked wrote nothing beyond the buffer we trust
    if (stream.write(buffer.get(), n) != n) return false;
    offset += n;
    remaining -= n;
  }
  return true;
}

TVolumeItem* TVolumeItem::getFSRootOfList(const TVolumeItemList& list, bool& found) {
  found = false;
  if (list.count() == 0) return nullptr;
  TVolumeItem* item = list.get(0);
  if (!item) return nullptr;
  for (int depth = 0; depth < kItemTreeMaxDepth * 4; ++depth) {
    if (item->hasStatus(TVolumeItemStatus::IS_FS_ROOT)) {
      found = true;
      return item;
    }
    if (!item->parent) return item;
    item = item->parent;
  }
  return item;
}

// ---------------------------------------------------------------------------
// TVolumeItem: the wipe of any reader's item, done on the running system

int32_t TVolumeItem::wipe(TWipeParams& params) {
  params.itemError = 20;
  if (params.cancelled) return params.itemError;
  const std::string path = getFullPath();
  logFmt(TLogLevel::INFO, "wiping item with OS methods: %s (class=%s; isContainer=%d; fStatus=%d)", path,
         std::string(className()), isContainer() ? 1 : 0, fStatus);
  if (volume && volume->hasFlag(flag_fsreconstructed)) {
    logFmt(TLogLevel::ERROR, "Cannot wipe files from reconstructed volumes with OS methods.");
  } else if (isDeleted() || isLost()) {
    logFmt(TLogLevel::ERROR, "Cannot wipe deleted or lost item with OS methods.");
  } else {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    int64_t size = 0;
    int32_t date = 0;
    // The link itself, never its target: a path that is a link is wiped as a link.
    if (TOSVolumeItem::lookupPath(path, size, date)) {
      TOSVolumeItem wrapper(Name, isContainer() ? 0 : size, isContainer(), volume, folder);
      wrapper.fileDate = date;
      params.itemError = wrapper.wipe(params);
      if (wrapper.hasStatus(TVolumeItemStatus::WIPED)) setStatus(TVolumeItemStatus::WIPED, true);
    }
  }
  params.currentItem = this;
  return params.itemError;
}

// ---------------------------------------------------------------------------
// TDummyVolumeItem

TDummyVolumeItem::TDummyVolumeItem(const std::string& name, bool isContainer, TVolume* volume)
    : TDummyVolumeItem("TDummyVolumeItem", name, isContainer, volume) {}

TDummyVolumeItem::TDummyVolumeItem(const char* className, const std::string& name, bool isContainer, TVolume* volume)
    : TVolumeItem(className, name, isContainer, volume) {}

std::unique_ptr<TDataManagerObject> TDummyVolumeItem::CreateFromStream(TBaseObject* owner) {
  return std::make_unique<TDummyVolumeItem>("", false, volumeOfOwner(owner));
}

std::unique_ptr<TVolumeItem> TDummyVolumeItem::create(const std::string& name, bool isContainer, TVolume* volume) {
  return std::make_unique<TDummyVolumeItem>(name, isContainer, volume);
}

// ---------------------------------------------------------------------------
// TLowMemVolumeItem

void SetLowMemStoreOpener(TLowMemStoreOpener opener) {
  std::lock_guard<std::mutex> lock(openerMutex());
  lowMemStoreOpener() = std::move(opener);
}

TLowMemVolumeItem::TLowMemVolumeItem(const std::string& name, bool isContainer, TVolume* volume)
    : TLowMemVolumeItem("TLowMemVolumeItem", name, isContainer, volume) {}

TLowMemVolumeItem::TLowMemVolumeItem(const char* className, const std::string& name, bool isContainer, TVolume* volume)
    : TDummyVolumeItem(className, name, true, volume) {}

void TLowMemVolumeItem::clearChildren() {
  TVolumeItem::clearChildren();
  recordsPending = true;
  expandPending = true;
  loadedRecords = 0;
}

void TLowMemVolumeItem::addChildRecord(TCustomScanDataManager* store, int32_t volumeRecord, int64_t recordNumber) {
  childRecords.push_back(static_cast<int32_t>(static_cast<uint32_t>(recordNumber & 0xFFFFFFFF)));
  // Loaded at the next expansion, also when earlier records were loaded already.
  recordsPending = true;
}

bool TLowMemVolumeItem::addChildren(int32_t depth) {
  if (depth > 0 && expandPending) {
    for (uint32_t i = 0; i < children.count(); ++i) {
      TVolumeItem* c = children.get(i);
      if (c && c->isContainer()) c->addChildren(depth - 1);
    }
    expandPending = false;
  }
  if (!recordsPending) return false;
  if (childRecords.empty()) recordsPending = false;
  if (!volume) return false;

  std::string name;
  int32_t volumeRecord = 0;
  volume->getDataManagerRef(name, volumeRecord);
  TLowMemStoreOpener opener;
  {
    std::lock_guard<std::mutex> lock(openerMutex());
    opener = lowMemStoreOpener();
  }
  std::unique_ptr<TCustomScanDataManager> store = opener ? opener(volume->disk, name) : nullptr;
  if (!store) return false;
  store->OpenStore(true);
  if (!store->IsOpen()) return false;
  struct TCloser {
    TCustomScanDataManager& s;
    ~TCloser() {
      try {
        s.CloseStore();
      } catch (...) {
      }
    }
  } closer{*store};
  if (loadedRecords > childRecords.size()) loadedRecords = 0;
  while (loadedRecords < childRecords.size()) {
    loadChild(*store, volumeRecord, static_cast<uint32_t>(childRecords[loadedRecords]));
    ++loadedRecords;
  }
  recordsPending = false;
  return true;
}

// ---------------------------------------------------------------------------
// TVolume: life cycle

TVolume::TVolume(const char* className, TDisk* disk, TGeneralParams* jobParams)
    : TDataManagerObject(className), disk(disk), jobParams(jobParams) {
  logFmt(TLogLevel::DEBUG, "Create %x", reinterpret_cast<uintptr_t>(this));
  allocBlockSize = disk ? static_cast<int32_t>(disk->getBlockSize()) : 512;
}

TVolume::~TVolume() {
  logFmt(TLogLevel::DEBUG, "Destroy %s (%s)", Name, std::string(className()));
  if (rootItem_) {
    rootItem_->volume = nullptr;
    rootItem_->volumeRoot_ = false;
    rootItem_ = nullptr;
  }
  // Roots never handed to another owner go with the volume.
  ownedRoot_.reset();
  retiredRoots_.clear();
}

// ---------------------------------------------------------------------------
// TVolume: root items

void TVolume::adoptRoot(TVolumeItem* item) {
  rootItem_ = item;
  item->volumeRoot_ = true;
  if (!item->parent) ownedRoot_.reset(item);
}

void TVolume::retireRoot() {
  if (!rootItem_) return;
  rootItem_->volume = nullptr;
  rootItem_->volumeRoot_ = false;
  if (ownedRoot_) retiredRoots_.push_back(std::move(ownedRoot_));
  rootItem_ = nullptr;
}

bool TVolume::setRootItem(TVolumeItem* item) {
  if (rootItem_) {
    logFmt(TLogLevel::ERROR, "rootitem is already assigned! (volume name: %s)", Name);
    return false;
  }
  if (!item) return false;
  adoptRoot(item);
  item->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  return true;
}

bool TVolume::setRootItem(std::unique_ptr<TVolumeItem> item) {
  if (!setRootItem(item.get())) return false;
  if (ownedRoot_.get() == item.get()) (void)item.release();
  return true;
}

std::unique_ptr<TVolumeItem> TVolume::detachRootItem() {
  if (!rootItem_) return nullptr;
  rootItem_->volumeRoot_ = false;
  rootItem_ = nullptr;
  return std::move(ownedRoot_);
}

TVolumeItem* TVolume::createRootItem(const std::string& name) {
  retireRoot();
  auto root = std::make_unique<TDummyVolumeItem>(name, true, this);
  TVolumeItem* raw = root.release();
  adoptRoot(raw);
  raw->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  logFmt(TLogLevel::INFO, "createRootItem: %s (%s, %s)", raw->Name, std::string(raw->className()),
         std::string(className()));
  return raw;
}

void TVolume::assignRootItem(std::unique_ptr<TVolumeItem> item) {
  retireRoot();
  if (!item) return;
  TVolumeItem* raw = item.get();
  adoptRoot(raw);
  if (ownedRoot_.get() == raw) (void)item.release();
}

// ---------------------------------------------------------------------------
// TVolume: persistence

void TVolume::WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  writeLE64(stream, static_cast<uint64_t>(reservedValue1));
  writeLE16(stream, static_cast<uint16_t>(sortColumn));
  writeLE16(stream, static_cast<uint16_t>(sortDirection));
  writeLE64(stream, static_cast<uint64_t>(DiskOffset));
  WriteStringToStream(stream, disk ? disk->getSourceName() : std::string());
  WriteStringToStream(stream, reservedText);
  WriteStringToStream(stream, Name);
  writeLE64(stream, static_cast<uint64_t>(reservedValue2));
  writeLE32(stream, static_cast<uint32_t>(allocBlockSize));
  writeLE64(stream, flags);
  writeLE32(stream, static_cast<uint32_t>(storeRecord));
  WriteStringToStream(stream, storeName);
}

void TVolume::ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  // Read into locals and checked first: a damaged record changes nothing.
  const auto r1 = static_cast<int64_t>(readLE64(stream));
  const int32_t column = readLE16(stream);
  const int32_t direction = readLE16(stream);
  const auto offset = static_cast<int64_t>(readLE64(stream));
  (void)readPaddedText(stream, "TVolume.ReadFromStream");  // the disk's source name
  std::string rText = readPaddedText(stream, "TVolume.ReadFromStream");
  std::string name = readPaddedText(stream, "TVolume.ReadFromStream");
  const auto r2 = static_cast<int64_t>(readLE64(stream));
  const auto blockSize = static_cast<int32_t>(readLE32(stream));
  const uint64_t flagWord = readLE64(stream);
  const auto record = static_cast<int32_t>(readLE32(stream));
  std::string sName = readPaddedText(stream, "TVolume.ReadFromStream");

  if (column > 4) corruptRecord(Format("Sort column %d", column));
  if (direction > 1) corruptRecord(Format("Sort direction %d", direction));
  if (offset < 0) corruptRecord(Format("Disk offset %d", offset));
  if (blockSize <= 0) corruptRecord(Format("Allocation block size %d", blockSize));

  reservedValue1 = r1;
  sortColumn = column;
  sortDirection = direction;
  DiskOffset = offset;
  reservedText = std::move(rText);
  Name = std::move(name);
  reservedValue2 = r2;
  allocBlockSize = blockSize;
  flags = flagWord;
  storeRecord = record;
  storeName = std::move(sName);
}

int64_t TVolume::GetStreamSize() {
  return 44 + GetStringStreamSize(disk ? disk->getSourceName() : std::string()) + GetStringStreamSize(reservedText) +
         GetStringStreamSize(Name) + GetStringStreamSize(storeName);
}

bool TVolume::SetStorable(bool value) {
  storable = value;
  return true;
}

void TVolume::WriteChildrenToStream(uint32_t list, TCustomScanDataManager& dataManager) {
  const int64_t size = rootItem_ ? rootItem_->GetStreamSize() : 255;
  dataManager.EnsureSubList(list, 1, true, size);
  WriteToDataManager(rootItem_, dataManager, list, 1);
}

void TVolume::ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dataManager) {
  if (rootItem_)
    rootItem_->clearChildren();
  else
    createDefaultRootItem();
  if (!rootItem_ || dataManager.GetItemCount(list) < 2) return;
  TScanStoreEntry entry;
  dataManager.GetListEntry(list, 1, entry);
  if (entry.Size == 0) return;  // written without a root
  // The root is lent to the reader of the store and taken back however it ends.
  std::unique_ptr<TDataManagerObject> lent(rootItem_);
  struct TTakeBack {
    std::unique_ptr<TDataManagerObject>& p;
    ~TTakeBack() { (void)p.release(); }
  } takeBack{lent};
  ReadFromDataManager(lent, getItemClass(), this, dataManager, list, 1);
}

// ---------------------------------------------------------------------------
// TVolume: operations

bool TVolume::read(void* buffer, int64_t count, int64_t offset) {
  if (count < 0 || (count > 0 && !buffer)) return false;
  if (!disk) {
    logFmt(TLogLevel::ERROR, "read - error: no disk assigned!");
    if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count));
    return false;
  }
  const int64_t size = disk->getSize();
  const bool inside = offset >= 0 && DiskOffset >= 0 && DiskOffset <= size && offset <= size - DiskOffset &&
                      count <= size - DiskOffset - offset;
  if (!inside) {
    if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count));
    return false;
  }
  if ((flags & flag_markReads) && allocBlockSize > 0 && offset >= allocBlockBaseOffset)
    markBlock((offset - allocBlockBaseOffset) / allocBlockSize);
  if (count == 0) return true;
  return disk->read(DiskOffset + offset, count, buffer);
}

bool TVolume::mount(bool addRootItem, bool withDeleted) {
  logFmt(TLogLevel::INFO, "TVolume::mount: addRootItem=%d", addRootItem ? 1 : 0);
  setFlag(flag_mountSuccess, false);
  return false;
}

std::string TVolume::flagsToText() {
  std::string text = "(" + std::to_string(flags) + "), ";
  for (const TVolumeFlagName& f : VolumeFlagNames)
    if (flags & f.value) text += translate(f.id) + ", ";
  text.resize(text.size() - 2);
  return text;
}

void TVolume::dumpProperties(std::vector<std::string>& lines) {
  // Associated volumes may name each other; their dumps nest at most this deep.
  thread_local int nesting = 0;
  if (nesting > 16) return;
  ++nesting;
  struct TLeave {
    ~TLeave() { --nesting; }
  } leave;
  const auto& t = prefetchTimes;
  lines.push_back(
      Format("[Prefetch Profiling] Total_time=%d ms DiskRead_time=%d ms Scan_Time=%d ms Scan_Save=%d ms Scan_End=%d ms "
             "NPP_Time_1=%d ms NPP_Time_2=%d ms NPP_Time_3=%d ms NPP_Time_4=%d ms",
             t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]));
  lines.push_back(Format("[Stream Profiling] DirList_Saves=%d Item_Writes=%d ItemWrite_Base=%d ms ItemWrite_FS=%d ms",
                         profDirListSaves, profItemWrites, profItemWriteBaseMs, profItemWriteReaderMs));
  for (uint32_t n = 0; n < associatedVolumes.count(); ++n) {
    lines.emplace_back();
    lines.push_back(Format("[Associated Volume Nr=%d]", n));
    if (TVolume* v = associatedVolumes.get(n)) v->dumpProperties(lines);
  }
}

void TVolume::setDiskOffset(int64_t offset) {
  bool refused = offset < 0;
  if (!refused && disk) {
    const int64_t count = disk->getBlockCount();
    const int64_t blockSize = disk->getBlockSize();
    const bool overflow = blockSize > 0 && count > std::numeric_limits<int64_t>::max() / blockSize;
    refused = !overflow && offset >= count * blockSize;
  }
  if (refused) {
    logFmt(TLogLevel::ERROR, "setDiskOffset - offset out of disk range! (%lld)", offset);
    return;
  }
  DiskOffset = offset;
}

void TVolume::setFlag(uint64_t mask, bool on) {
  if (on)
    flags |= mask;
  else
    flags &= ~mask;
}

void TVolume::setDataManagerRef(const std::string& name, int32_t record) {
  if (storeName != name) storeName = name;
  if (storeRecord != record) storeRecord = record;
}

void TVolume::getDataManagerRef(std::string& name, int32_t& record) const {
  name = storeName;
  record = storeRecord;
}

bool TVolume::jobCancelled(TBaseObject* sender) {
  return jobParams && jobParams->onCheckCancel && jobParams->checkCancel(sender);
}

// ---------------------------------------------------------------------------
// TVolume: block bitmap

void TVolume::markBlock(int64_t block) {
  if (block < 0) return;
  const auto chunk = static_cast<size_t>(block >> kMarkChunkShift);
  if (chunk >= markChunks_.size()) markChunks_.resize(chunk + 1);
  if (!markChunks_[chunk]) {
    markChunks_[chunk].reset(new uint64_t[kMarkChunkWords]);
    std::memset(markChunks_[chunk].get(), 0, kMarkChunkWords * sizeof(uint64_t));
  }
  const int64_t bit = block & ((int64_t{1} << kMarkChunkShift) - 1);
  uint64_t& word = markChunks_[chunk][bit >> 6];
  const uint64_t mask = uint64_t{1} << (bit & 63);
  if (!(word & mask)) {
    word |= mask;
    ++markedBlocks_;
  }
}

bool TVolume::isBlockMarked(int64_t block) const {
  if (block < 0) return false;
  const auto chunk = static_cast<size_t>(block >> kMarkChunkShift);
  if (chunk >= markChunks_.size() || !markChunks_[chunk]) return false;
  const int64_t bit = block & ((int64_t{1} << kMarkChunkShift) - 1);
  return (markChunks_[chunk][bit >> 6] >> (bit & 63)) & 1;
}

void TVolume::clearBlockBitmap() {
  markChunks_.clear();
  markChunks_.shrink_to_fit();
  markedBlocks_ = 0;
}

}  // namespace vantrel
