// TVolumeItem and TDummyVolumeItem: the item status names, an item's life
// cycle, its tree of children and the walks over it (sort, forEach, empty
// folders, unique names, the data copy), and the wipe done on the running
// system. The item record is in engine/volumerecords.cpp, the low-memory
// folder in engine/lowmemitems.cpp.
#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include "engine/osvolume.h"
#include "engine/volumes.h"
#include "foundation/format.h"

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

constexpr int64_t kSaveBufferSize = 4 * 1024 * 1024;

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
  logFmt(TLogLevel::DEBUG, "destroy volumeitem (%s, %s, volumeItemFrees=%d)", Name, className(), volumeItemFrees.load());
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
  const uint64_t before = fStatus.load(std::memory_order_relaxed);
  const uint64_t after = on ? before | bits : before & ~bits;
  fStatus.store(after, std::memory_order_relaxed);
  // The parent counts and numbers its folder children while its list is
  // unchanged: an item that turns into a folder, or stops being one, changes them.
  if (parent && ((before ^ after) & TVolumeItemStatus::CONTAINER)) parent->children.modified = true;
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
  // The folder tree asks for a folder's folders one after another: each
  // search goes on from the folder the one before found, instead of counting
  // from the first child again (which cost a folder of n folders n * n / 2
  // steps). The place is kept only while the list is unchanged since its
  // folders were counted; counting them again after a change forgets it.
  (void)getChildrenCount(false);
  int64_t seen = 0;
  uint32_t from = 0;
  if (folderCursorIndex_ >= 0 && folderCursorIndex_ <= index && folderCursorPos_ < children.count()) {
    seen = folderCursorIndex_;
    from = folderCursorPos_;
  }
  for (uint32_t i = from; i < children.count(); ++i) {
    TVolumeItem* c = children.get(i);
    if (c && c->isContainer()) {
      if (seen == index) {
        folderCursorIndex_ = static_cast<int32_t>(index);
        folderCursorPos_ = i;
        return c;
      }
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
  folderCursorIndex_ = -1;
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

namespace {

// What compareItems weighs, read once per item: the sort then compares these
// instead of asking every item for its name (a string copy) at every step.
struct TSortKey {
  bool container = false;
  int32_t column = 0;   // the sort column of the item's volume
  int64_t primary = 0;  // that column's value: size, time or ID; 0 for the name column
  std::string name;     // folded as compareNames folds it
};

// compareItems for the views' sorts (no extra time, ID or size weight), on
// keys: folders first, then the column's value, then the name. Sizes count
// only between two files, as compareItems weighs them; items of volumes
// sorted by different columns compare by name.
int compareKeys(const TSortKey& a, const TSortKey& b) {
  if (a.container != b.container) return a.container ? -1 : 1;
  if (a.column == b.column && a.primary != b.primary) return a.primary < b.primary ? -1 : 1;
  const int c = a.name.compare(b.name);  // unsigned bytes, shorter first on a common prefix
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TSortKey sortKeyOf(TVolumeItem* item) {
  TSortKey key;
  key.container = item->isContainer();
  key.column = item->volume ? item->volume->sortColumn : 0;
  switch (key.column) {
    case 2: key.primary = key.container ? 0 : item->getSize(); break;
    case 3: key.primary = static_cast<uint32_t>(item->getModifiedTime()); break;
    case 4: key.primary = item->getID(); break;
    default: break;
  }
  key.name = item->getName();
  for (char& c : key.name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return key;
}

}  // namespace

void TVolumeItem::sortChildren() {
  const int32_t column = volume ? volume->sortColumn : 0;
  const int32_t direction = volume ? volume->sortDirection : 0;
  if (sortedBy == column && sortedDir == direction) return;
  sortedBy = column;
  sortedDir = direction;
  const uint32_t n = children.count();
  if ((direction != 0 && direction != 1) || n < 2) return;
  std::vector<TSortKey> keys;
  keys.reserve(n);
  for (uint32_t i = 0; i < n; ++i) keys.push_back(sortKeyOf(children.get(i)));
  // Turning a folder round (the same column the other way): when its children
  // are strictly in the old order, no two compare equal and the sort ends
  // with the reversed list, which costs n.
  bool strictlyReversed = true;
  for (uint32_t i = 1; i < n && strictlyReversed; ++i) {
    const int c = compareKeys(keys[i - 1], keys[i]);
    strictlyReversed = direction == 0 ? c > 0 : c < 0;
  }
  if (strictlyReversed) {
    children.reverse();
    return;
  }
  const int want = direction == 0 ? -1 : 1;
  // Folders and files each already in order, the two mixed (an NTFS index
  // keeps its names sorted whatever their kind; a folder read once is sorted
  // once): the stable sort's result is the kind that goes first, then the
  // other, each in its order as it stands. Children wholly in order stay.
  bool kindsInOrder = true;
  int64_t lastOfKind[2] = {-1, -1};
  for (uint32_t i = 0; i < n && kindsInOrder; ++i) {
    int64_t& last = lastOfKind[keys[i].container ? 1 : 0];
    kindsInOrder = last < 0 || compareKeys(keys[i], keys[static_cast<size_t>(last)]) != want;
    last = i;
  }
  if (kindsInOrder) {
    const bool firstKind = direction == 0;  // ascending: folders first
    std::vector<uint32_t> order;
    order.reserve(n);
    for (int pass = 0; pass < 2; ++pass)
      for (uint32_t i = 0; i < n; ++i)
        if (keys[i].container == (pass == 0 ? firstKind : !firstKind)) order.push_back(i);
    bool moved = false;
    for (uint32_t i = 0; i < n && !moved; ++i) moved = order[i] != i;
    if (moved) children.permute(order);
    return;
  }
  if (n > 10000) logFmt(TLogLevel::INFO, "sortChildren (%d)", n);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // Stable: children that compare equal keep their order.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return compareKeys(keys[a], keys[b]) == want; });
  children.permute(order);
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
  // Each name asked once: the next pair's first item is this pair's second.
  std::string nameA = n > 0 && children.get(0) ? children.get(0)->getName() : std::string();
  for (uint32_t j = 0; j + 1 < n; ++j) {
    if (jobCancelled()) break;
    TVolumeItem* a = children.get(j);
    TVolumeItem* b = children.get(j + 1);
    std::string nameB = b ? b->getName() : std::string();
    // Equal as compareItems weighs them: the same kind, the same name but for letter case.
    const bool same = a && b && a->isContainer() == b->isContainer() && nameA.size() == nameB.size() &&
                      compareNames(nameA, nameB) == 0;
    nameA = std::move(nameB);
    if (!same) {
      counter = 1;
      continue;
    }
    if (a->uniqueFrom.empty()) a->uniqueFrom = a->Name;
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

bool TVolumeItem::wipeChildrenFirst(TWipeParams& params) {
  if (children.count() == 0) addChildren(0);
  uint32_t i = 0;
  while (i < children.count()) {
    TVolumeItem* child = children.get(i);
    const int32_t result = child ? child->wipe(params) : 0;
    if (result == 0)
      children.freeandshift(i);
    else
      ++i;
    if (params.onCheckCancel) params.checkCancel(this);
    if (params.cancelled) break;
  }
  return !params.cancelled && children.count() == 0;
}

int32_t TVolumeItem::wipe(TWipeParams& params) {
  params.itemError = wipeResultNotWiped;
  if (params.cancelled) return params.itemError;
  const std::string path = getFullPath();
  logFmt(TLogLevel::INFO, "wiping item with OS methods: %s (class=%s; isContainer=%d; fStatus=%d)", path,
         std::string(className()), isContainer() ? 1 : 0, fStatus.load());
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

int32_t TVolumeItem::wipeOwnEntry(TWipeParams& params) { return wipeResultNotWiped; }

int32_t TVolumeItem::wipeWithOwnEntry(TWipeParams& params, const char* folderLine) {
  if (params.cancelled) return wipeResultNotWiped;
  if (!isDeleted() && !isLost()) return TVolumeItem::wipe(params);
  params.itemError = wipeResultNotWiped;
  try {
    params.currentItem = this;
    params.currentName = getFullPath();
    if (params.onStatusText) params.onStatusText(this, params);
    if (isContainer()) {
      logFmt(TLogLevel::INFO, folderLine, params.currentName);
      const bool allGone = wipeChildrenFirst(params);
      params.itemError = allGone ? wipeOwnEntry(params) : wipeResultNotWiped;
    } else {
      params.itemError = wipeOwnEntry(params);
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "Wipe: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           static_cast<const void*>(this));
    // A child's result may stand in itemError: this item was not wiped.
    params.itemError = wipeResultNotWiped;
  }
  params.currentItem = this;
  // A folder's children named themselves meanwhile: the report row is this item's.
  params.currentName = getFullPath();
  if (params.onCheckCancel) params.checkCancel(this);
  if (params.onProgress) params.onProgress(this, params);
  if (params.onItemReport) params.onItemReport(this, params);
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

}  // namespace vantrel
