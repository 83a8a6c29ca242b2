#include "engine/volumemodel.h"

#include <exception>
#include <mutex>

#include "disk/ldm_format.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/language.h"
#include "foundation/logger.h"

namespace vantrel {

namespace {

using TTreeLock = std::unique_lock<std::recursive_mutex>;

TTreeLock lockTree(TRecovery* engine) { return engine ? engine->lockTree() : TTreeLock(); }

TVolumeItem* asItem(TBaseObject* node) { return dynamic_cast<TVolumeItem*>(node); }

// A reader that fails while listing a folder must not take the view down.
void addChildrenGuarded(TVolumeItem* item) {
  try {
    item->addChildren(0);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "models: reading the children of \"%s\" failed: %s", MediaText(item->Name),
           std::string(e.what()));
  } catch (...) {
    LogFmt(TLogLevel::ERROR, "models: reading the children of \"%s\" failed", MediaText(item->Name));
  }
}

// A folder without children is read from its volume (and sorted) before the
// model answers for it. Files have nothing to read. The tree lock is held.
void loadIfEmpty(TVolumeItem* item) {
  if (!item->isContainer() || item->children.count() != 0) return;
  addChildrenGuarded(item);
  item->sortChildren();
}

}  // namespace

// ---------------------------------------------------------------------------
// TVolumeTreeModel

TVolumeTreeModel::TVolumeTreeModel(TRecovery* engine) : engine_(engine) {}

TBaseObject* TVolumeTreeModel::getRoot() { return engine_ ? engine_->getRootItem() : nullptr; }

bool TVolumeTreeModel::isLeaf(TBaseObject* node) {
  TVolumeItem* item = asItem(node);
  if (!item) return true;
  TTreeLock lock = lockTree(engine_);
  loadIfEmpty(item);
  return item->getChildrenCount(false) == 0;
}

void TVolumeTreeModel::getText(TBaseObject* node, std::string& text) {
  text.clear();
  TVolumeItem* item = asItem(node);
  if (!item) return;
  std::string name;
  bool skipped = false;
  int32_t count = 0;
  {
    TTreeLock lock = lockTree(engine_);
    if (item->isContainer() && item->needsChildren()) {
      addChildrenGuarded(item);
      item->sortChildren();
    }
    name = MediaText(item->getName());
    skipped = item->hasStatus(TVolumeItemStatus::SKIPFOREACH);
    count = item->getChildrenCount(true);
  }
  // Translated outside the lock: the listener is the UI's.
  const std::string number = skipped ? (engine_ ? engine_->translate("skip") : "skip") : std::to_string(count);
  text = name + " (" + number + ")";
}

int32_t TVolumeTreeModel::getChildCount(TBaseObject* node) {
  TVolumeItem* item = asItem(node);
  if (!item) return 0;
  TTreeLock lock = lockTree(engine_);
  loadIfEmpty(item);
  return item->getChildrenCount(false);
}

TBaseObject* TVolumeTreeModel::getChild(TBaseObject* node, int32_t index) {
  TVolumeItem* item = asItem(node);
  if (!item) return nullptr;
  TTreeLock lock = lockTree(engine_);
  loadIfEmpty(item);
  return item->getChild(index, false);
}

int32_t TVolumeTreeModel::getImageIndex(TBaseObject* node, bool expanded) {
  TVolumeItem* item = asItem(node);
  if (!item) return 0;
  if (engine_ && item == engine_->getSearchResultsFolder()) return 15;
  if (!item->isContainer()) return 0;
  if (item->isDeleted()) return expanded ? 7 : 8;
  if (item->isLost()) return expanded ? 17 : 18;
  return expanded ? 2 : 1;
}

// ---------------------------------------------------------------------------
// TVolumeTableModel

TVolumeTableModel::TVolumeTableModel(TRecovery* engine, ISystemIconList* imageList, TVolumeItem* folder)
    : engine_(engine), imageList_(imageList), folder_(folder) {
  if (!folder_) return;
  TTreeLock lock = lockTree(engine_);
  folder_->sortChildren();
}

TVolumeItem* TVolumeTableModel::rowItem(int32_t row) {
  if (!folder_ || row < 0) return nullptr;
  return folder_->getChild(row, true);
}

int32_t TVolumeTableModel::getRowCount() {
  if (!folder_) return 0;
  TTreeLock lock = lockTree(engine_);
  return folder_->getChildrenCount(true);
}

void TVolumeTableModel::getColumnTitle(int32_t column, std::string& text) {
  static const char* const kTitles[kColumnCount] = {"Marked",        "Name", "Type",      "Size",
                                                    "Date Modified", "ID",   "Filesystem"};
  text = column >= 0 && column < kColumnCount ? kTitles[column] : "";
}

std::string TVolumeTableModel::engineText(const std::string& key) { return engine_ ? engine_->translate(key) : key; }

std::string TVolumeTableModel::classText(const std::string& className) {
  auto found = classTexts_.find(className);
  if (found != classTexts_.end()) return found->second;
  const std::string id = "class_" + className;
  std::string text = translate(id);
  if (text.rfind("class_", 0) == 0) text = className;
  classTexts_.emplace(className, text);
  return text;
}

void TVolumeTableModel::getCellText(int32_t row, int32_t column, std::string& text) {
  text.clear();
  // What the cell needs is read under the lock; translations come after it.
  enum class TKey { none, skip, folder, file, notAvailable } key = TKey::none;
  std::string className;
  bool generic = false;
  {
    TTreeLock lock = lockTree(engine_);
    TVolumeItem* item = rowItem(row);
    if (!item) return;
    switch (column) {
      case 1: text = MediaText(item->getName()); break;
      case 2:
        if (item->hasStatus(TVolumeItemStatus::SKIPFOREACH))
          key = TKey::skip;
        else if (item->isContainer())
          key = TKey::folder;
        else if (!item->typeText.empty())
          text = MediaText(item->typeText);
        else
          key = TKey::file;
        break;
      case 3:
        if (!item->isContainer()) {
          // Rounded up to whole KB; a size a reader got wrong counts as none.
          const int64_t size = item->getSize();
          const int64_t kb = size <= 0 ? 0 : size / 1024 + (size % 1024 != 0 ? 1 : 0);
          text = std::to_string(kb) + " KB";
        }
        break;
      case 4: {
        const int32_t modified = item->getModifiedTime();
        if (modified != 0)
          text = UnixTimeToLocalStr(static_cast<uint32_t>(modified));
        else
          key = TKey::notAvailable;
        break;
      }
      case 5: text = std::to_string(item->getID()); break;
      case 6:
        // Folders the engine makes (a scan's groups, a volume's root) have no
        // reader class of their own: they show their volume's file system.
        if (dynamic_cast<TDummyVolumeItem*>(item)) {
          generic = true;
          // The volume that stands in when nothing mounted (a reader of the
          // first automount kind, never mounted) is no file system of the
          // disk: its folders named that reader, "exFAT" beside the found
          // files of a FAT card.
          const bool standIn = engine_ && engine_->FVolumeFS == fsNone && item->volume == engine_->FVolume.get();
          if (item->volume && !standIn) className = item->volume->className();
        } else {
          className = item->className();
        }
        break;
      default: break;
    }
  }
  switch (key) {
    case TKey::skip: text = engineText("skip"); break;
    case TKey::folder: text = engineText("Folder"); break;
    case TKey::file: text = engineText("File"); break;
    case TKey::notAvailable: text = engineText("NotAvailable"); break;
    case TKey::none: break;
  }
  if (column == 6 && generic) {
    // The volume's file system, or nothing: never an internal class name.
    text = className.empty() ? std::string() : classText(className);
    if (text == className) text.clear();
  } else if (column == 6) {
    text = classText(className);
  }
}

int32_t TVolumeTableModel::getImageIndex(int32_t row) {
  std::string name;
  {
    TTreeLock lock = lockTree(engine_);
    TVolumeItem* item = rowItem(row);
    if (!item) return 0;
    const bool folder = item->isContainer();
    if (item->isDeleted()) return folder ? 8 : 5;
    if (item->isLost()) return folder ? 18 : 16;
    if (folder) return 1;
    if (!imageList_) return 3;
    name = item->getName();
  }
  // The icon list is the UI's: asked outside the tree lock.
  if (!imageList_->iconsEnabled()) return 3;
  const int32_t icon = imageList_->getIconIndex(name);
  // No shell icon for the extension: the plain file icon rather than none.
  return icon >= 0 ? icon + 50 : 3;
}

TBaseObject* TVolumeTableModel::getItem(int32_t row) {
  TTreeLock lock = lockTree(engine_);
  return rowItem(row);
}

}  // namespace vantrel
