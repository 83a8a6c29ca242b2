// Volumes and their item trees: the contract every file-system reader fills.
//
// A volume (TVolume) is one file system on a disk at a byte offset; its items
// (TVolumeItem) form the tree that the views show and that save, wipe, search
// and report walk. A folder owns its children and may fill them only when first
// asked (addChildren). Both are persisted objects, so a scan session can store
// a volume and its tree and read them back.
//
// Ownership of a root item: the tree normally hangs under the engine's result
// tree. Until it does (until the root gets a parent), the volume that made or
// was given a parentless root keeps it alive and frees it with itself; adding
// the root under another item hands it over.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/ranges.h"
#include "engine/datamanagerobject.h"
#include "engine/jobparams.h"
#include "foundation/gcommon.h"

namespace vantrel {

class TVolume;
class TVolumeItem;

// ---------------------------------------------------------------------------
// Item status bits (fStatus). Bit n is named by ItemStatusNames()[n]; readers
// may use bits above 0x8000 for their own purposes.
struct TVolumeItemStatus {
  static constexpr uint64_t DELETED = 0x1;
  static constexpr uint64_t LOST = 0x2;
  static constexpr uint64_t KEEPENCRYPTED = 0x4;
  static constexpr uint64_t ISENCRYPTED = 0x8;
  static constexpr uint64_t CONTAINER = 0x10;
  static constexpr uint64_t ADDEDTOGUI = 0x20;
  static constexpr uint64_t PROCESSED = 0x40;
  static constexpr uint64_t NOADDCHILDREN = 0x80;
  static constexpr uint64_t SKIPFOREACH = 0x100;
  static constexpr uint64_t WIPED = 0x200;
  static constexpr uint64_t IS_FS_ROOT = 0x400;
  static constexpr uint64_t CHECKED = 0x800;
  static constexpr uint64_t CHECKEDMIXED = 0x1000;
  static constexpr uint64_t DATA_CONTIGUOUS = 0x2000;
  static constexpr uint64_t MEMORY = 0x4000;
  static constexpr uint64_t DB = 0x8000;
};

// The process-wide list of status names. Empty until start-up calls
// InitItemStatusNames, which appends the sixteen names in bit order; a reader's
// registration may append more (AddItemStatusName answers the new index).
const std::vector<std::string>& ItemStatusNames();
void InitItemStatusNames();
int32_t AddItemStatusName(const std::string& name);
void ReleaseItemStatusNames();

// The items a save, wipe or search is given; it does not own them.
class TVolumeItemList : public TVector<TVolumeItem*> {
 public:
  explicit TVolumeItemList(int64_t capacity = 0) : TVector<TVolumeItem*>(capacity) {}
};

// The class of item that getOrAddChild creates: (name, isContainer, volume).
using TVolumeItemClass = std::unique_ptr<TVolumeItem> (*)(const std::string& name, bool isContainer, TVolume* volume);

// forEach's callback: set stop to end the whole walk, keep to keep a child
// that the walk loaded (and its ancestors) in memory.
using TForEachCallback = std::function<void(TVolumeItem* item, bool& stop, bool& keep)>;

// Deepest level of a forEach walk; deeper calls answer false.
inline constexpr int32_t kForEachMaxDepth = 32;
// Deepest level of the other walks over item trees (restore, wipe, paths).
inline constexpr int32_t kItemTreeMaxDepth = 4096;

// ---------------------------------------------------------------------------
class TVolumeItem : public TDataManagerObject {
 public:
  ~TVolumeItem() override;

  // The volume a restored item belongs to: the owner given to a restore
  // constructor must be null or a TVolume; any other class raises std::bad_cast.
  static TVolume* volumeOfOwner(TBaseObject* owner);

  // --- persisted object. The item record: Name (int32 length, bytes), the low
  // 32 bits of fStatus, typeText (int32 length, bytes), indexInParent (int32).
  // Children are the sub-records 1..n of the item's own store list.
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void WriteChildrenToStream(uint32_t list, TCustomScanDataManager& dataManager) override;
  void ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dataManager) override;
  int64_t GetStreamSize() override;
  bool IsStorable() const override { return true; }
  bool IsEqual(const TDataManagerObject& other) const override;

  // --- the operations readers override
  virtual void setParent(TVolumeItem* item);
  // Frees all children.
  virtual void clearChildren();
  // The file system's own number of the item (cluster, record, inode).
  virtual int64_t getID() { return 0; }
  virtual int64_t getParentID();
  // Absolute disk byte offsets; 0 = none.
  virtual int64_t getEntryOffset() { return 0; }
  virtual int64_t getAllocEntryOffset() { return 0; }
  virtual int64_t getDataOffset() { return 0; }
  virtual int64_t getFirstCluster() { return 0; }
  // 32-bit Unix seconds (compared as unsigned); 0 = not available.
  virtual int32_t getModifiedTime() { return 0; }
  virtual int32_t getCreationTime() { return 0; }
  virtual int32_t getChangeTime() { return 0; }
  virtual int32_t getAccessTime() { return 0; }
  // The names of the set bits 0-15 joined by ", ".
  virtual std::string getStatusText();
  virtual std::string getStreamsText() { return {}; }
  virtual std::string getAttributesText() { return {}; }
  // fixedSize when it is 0 or more, else getFileSize.
  virtual int64_t getSize();
  virtual int64_t getFileSize() = 0;
  virtual std::string getName() { return Name; }
  // Up to count bytes of the item's data from offset; the number read, 0 or
  // less at the end or on failure.
  virtual int32_t readFileAt(void* buffer, int32_t count, int64_t offset) = 0;
  // Where the data from offset on lies unchanged in an open file (no
  // decompression, no gap): the file's descriptor, the file offset of the
  // byte at offset, and how many bytes run on from there. A save copies such
  // a run inside the kernel. False (the default): readFileAt hands the data.
  virtual bool getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) { return false; }
  virtual bool needsChildren() { return children.count() == 0; }
  // Fills children of a folder from the file system, depth further levels below.
  virtual bool addChildren(int32_t depth) { return true; }
  // Before a file's data is saved: 1 = save it, 0 = the reader saves it its own way.
  virtual uint8_t PreSave(const std::string& targetPath) { return 1; }
  // After a file's data was saved completely: times, attributes, extra streams.
  virtual void PostSave(const std::string& targetPath) {}
  // PostSave with the save's parameters, for a reader that writes further
  // files beside the saved one under the save's overwrite policy; a failure
  // it raises is counted in the save's result. The default calls PostSave.
  virtual void PostSaveWithParams(const std::string& targetPath, TSaveParams& params) { PostSave(targetPath); }
  // Overwrites and deletes the item's file or folder on the running system;
  // the wipe result code (0 wiped, 20 not wiped, see osvolume.h).
  virtual int32_t wipe(TWipeParams& params);
  // A folder's wipe: loads its children when it has none, wipes each in turn
  // and drops those wiped (a wipe answering 0), until cancelled. True when no
  // child is left and the job was not cancelled: the folder's own entry may go.
  bool wipeChildrenFirst(TWipeParams& params);
  // The wipe of a reader that overwrites the entries of its deleted and lost
  // items on the disk itself (wipeOwnEntry); its other items go to the wipe
  // of the running system. A folder logs folderLine (INFO, its path the one
  // value) and wipes its children first; its own entry goes only when all of
  // them went. Then the item's row: cancel check, progress and report. The
  // wipe result, 0 when wiped.
  int32_t wipeWithOwnEntry(TWipeParams& params, const char* folderLine);
  // Overwrites this deleted or lost item's own entry on the disk (its
  // directory entries, its file record): the wipe result, 0 when wiped (the
  // item is then marked WIPED). The default has no such entry: not wiped.
  virtual int32_t wipeOwnEntry(TWipeParams& params);
  virtual void dumpTree(std::vector<std::string>& lines, int32_t level);

  // --- status
  bool hasStatus(uint64_t bits) const { return (fStatus.load(std::memory_order_relaxed) & bits) != 0; }
  void setStatus(uint64_t bits, bool on);
  bool isContainer() const { return hasStatus(TVolumeItemStatus::CONTAINER); }
  void setContainer(bool on);
  bool isChecked() const { return hasStatus(TVolumeItemStatus::CHECKED); }
  void setChecked(bool on) { setStatus(TVolumeItemStatus::CHECKED, on); }
  bool isCheckedMixed() const { return hasStatus(TVolumeItemStatus::CHECKEDMIXED); }
  void setCheckedMixed(bool on) { setStatus(TVolumeItemStatus::CHECKEDMIXED, on); }
  bool isLost() const { return hasStatus(TVolumeItemStatus::LOST); }
  bool isDeleted() const { return hasStatus(TVolumeItemStatus::DELETED); }
  void setVolume(TVolume* v) { volume = v; }
  // Whether this item is its volume's root item.
  bool isVolumeRoot() const { return volumeRoot_; }

  // --- tree
  // allItems: the child at index (null past the end); else the index-th folder child.
  TVolumeItem* getChild(int64_t index, bool allItems);
  // allItems: all children; else the folder children (cached while the list is unchanged).
  int32_t getChildrenCount(bool allItems);
  // Takes the child (and ownership of it) unless it is null or this item or
  // one of its ancestors; a refused child stays the caller's.
  bool addChild(TVolumeItem* child);
  // The same for an owned child; a refused one is freed.
  bool addChild(std::unique_ptr<TVolumeItem> child);
  TVolumeItem* getOrAddDummyFolder(const std::string& name);
  TVolumeItem* getOrAddChild(const std::string& name, TVolumeItemClass itemClass);
  TVolumeItem* findChild(const std::string& name);
  // Removes and frees the child.
  bool deleteChild(TVolumeItem* child);
  // Removes the child without freeing it; it becomes the caller's.
  bool removeChild(TVolumeItem* child);
  bool hasChild(const TVolumeItem* item) const;
  bool isInParentChain(const TVolumeItem* item) const;
  void setOwnsChildren(bool flag) { children.ownsItems = flag; }
  // The item's path on the running system: the volume root is the mount point
  // of the volume's disk; full paths stop at an IS_FS_ROOT item.
  std::string getFullPath();

  // -1, 0 or +1 by the weights of the sort (time 1, ID 10, size 100, name
  // 1000, folders first 100,000; the volume's sort column weighs 10,000).
  static int compareItems(TVolumeItem* a, TVolumeItem* b, bool byTime, bool byID, bool bySize);
  // Sorts the children by the volume's sort column and direction.
  void sortChildren();
  // Walks the children (and, when recursive, their subtrees) with the
  // callback; false when the walk was stopped or went deeper than 32 levels.
  bool forEach(const TForEachCallback& callback, bool skipMarked, bool& changed, int32_t depth, bool recursive);
  void removeEmptyFolders(bool load);
  bool isEmptyFolder(bool load);
  // Renames children with equal names (compared as the sort does) to
  // name_0001.ext, name_0002.ext, ...; the last of a run keeps its name.
  void makeChildNamesUnique(bool recursive, bool load);
  // Copies a file item's data into the stream; false after a short write.
  bool SaveFileToStream(TStream& stream);
  // Saves the item (a folder with its children) into params.currentTargetFolder
  // (engine/recoverysave.cpp); false when it or a part of it failed or the
  // save was cancelled.
  bool saveItem(TSaveParams& params);
  // For the list's first item: the nearest item at or above it with
  // IS_FS_ROOT (found true), else the top-most ancestor (found false).
  static TVolumeItem* getFSRootOfList(const TVolumeItemList& list, bool& found);

  // Whether the volume's job asks to stop (its cancel callback, asked with this item).
  bool jobCancelled();

  // --- fields
  TVolume* volume = nullptr;  // not owned; may be null
  std::string Name;
  // The name before makeChildNamesUnique gave it a suffix (empty when it gave
  // none): a save into a case-sensitive folder gives it back where only
  // letter case told it from a sibling.
  std::string uniqueFrom;
  int64_t fixedSize = -1;  // -1: ask getFileSize
  int32_t folderCount = -1;
  int32_t sortedBy = 0;
  int32_t sortedDir = 0;
  // The window reads the bits (painting, counting) while a job's worker
  // sets them on the items it handles (a wipe marks them WIPED): loads and
  // stores of the whole word, each item changed by one thread at a time.
  std::atomic<uint64_t> fStatus{0};
  // Empty until the first child: most items are files, and a volume holds
  // them by the hundred thousand.
  TManagedVector<TVolumeItem> children;
  TVolumeItem* parent = nullptr;  // not owned
  std::string typeText;
  int32_t indexInParent = -1;

  // Items destroyed so far in this process.
  static std::atomic<int64_t> volumeItemFrees;

 protected:
  TVolumeItem(const char* className, const std::string& name, bool isContainer, TVolume* volume);

 private:
  friend class TVolume;
  // Where getChild found its last folder child by number (-1: nowhere yet):
  // folder number folderCursorIndex_ is child folderCursorPos_.
  int32_t folderCursorIndex_ = -1;
  uint32_t folderCursorPos_ = 0;
  void writeRecord(TStream& stream);
  // The volume stops keeping this item (a root it made or was given).
  void handOverFromVolume();
  bool forEachStep(const TForEachCallback& callback, bool skipMarked, bool& changed, int32_t depth, bool recursive);

  bool volumeRoot_ = false;
};

// An item without file-system data: roots and grouping folders, and the item
// class of the base volume.
class TDummyVolumeItem : public TVolumeItem {
 public:
  TDummyVolumeItem(const std::string& name, bool isContainer, TVolume* volume);

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  static std::unique_ptr<TVolumeItem> create(const std::string& name, bool isContainer, TVolume* volume);

  int64_t getID() override { return 0; }
  int32_t getModifiedTime() override { return 0; }
  int64_t getFileSize() override { return 0; }
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override { return 0; }
  bool addChildren(int32_t depth) override { return false; }

 protected:
  TDummyVolumeItem(const char* className, const std::string& name, bool isContainer, TVolume* volume);
};

// Opens the raw-scan store in which low-memory folders of a session keep their
// children: (the volume's disk, the volume's store name) -> a store that is not
// yet opened, or null. The resume storage installs it; without one no store is
// found and low-memory folders stay pending.
using TLowMemStoreOpener =
    std::function<std::unique_ptr<TCustomScanDataManager>(TDisk* disk, const std::string& storeName)>;
void SetLowMemStoreOpener(TLowMemStoreOpener opener);

// A folder whose children stay in the scan store as record numbers until it is
// expanded. The record numbers are kept after a load, so a folder whose
// children were freed again (clearChildren, or a walk that loaded them) reads
// them back at the next expansion instead of coming back empty.
class TLowMemVolumeItem : public TDummyVolumeItem {
 public:
  // Always a folder, whatever isContainer says.
  TLowMemVolumeItem(const std::string& name, bool isContainer, TVolume* volume);

  void clearChildren() override;
  bool needsChildren() override { return recordsPending || expandPending; }
  bool addChildren(int32_t depth) override;
  // Reads one child from the opened store and adds it.
  virtual void loadChild(TCustomScanDataManager& store, int32_t volumeRecord, int64_t recordNumber) = 0;
  // Remembers a child's record (low 32 bits); the first two arguments are not used.
  virtual void addChildRecord(TCustomScanDataManager* store, int32_t volumeRecord, int64_t recordNumber);

  std::vector<int32_t> childRecords;
  bool recordsPending = true;
  bool expandPending = true;
  // childRecords[0 .. loadedRecords) are in children.
  size_t loadedRecords = 0;

 protected:
  TLowMemVolumeItem(const char* className, const std::string& name, bool isContainer, TVolume* volume);
};

// ---------------------------------------------------------------------------
// Volume flags; each has a language identifier that is also its text when no
// translation exists. Readers may use bits above 0x800 for their own purposes.
inline constexpr uint64_t flag_bsrebuilt = 0x1;
inline constexpr uint64_t flag_mountSuccess = 0x2;
inline constexpr uint64_t flag_bsondisk = 0x4;
inline constexpr uint64_t flag_notyetmounted = 0x8;
inline constexpr uint64_t flag_rootEmpty = 0x10;
inline constexpr uint64_t flag_fsoriginal = 0x20;
inline constexpr uint64_t flag_addToGUI = 0x40;
inline constexpr uint64_t flag_addedToGUI = 0x80;
inline constexpr uint64_t flag_fsreconstructed = 0x100;
inline constexpr uint64_t flag_bsvalid = 0x200;
inline constexpr uint64_t flag_bsInvalid = 0x400;
// Every read through TVolume::read marks the allocation block it starts in.
inline constexpr uint64_t flag_markReads = 0x800;

struct TVolumeFlagName {
  uint64_t value;
  const char* id;
};
inline constexpr std::array<TVolumeFlagName, 12> VolumeFlagNames = {{
    {flag_bsrebuilt, "flag_bsrebuilt"},
    {flag_mountSuccess, "flag_mountSuccess"},
    {flag_bsondisk, "flag_bsondisk"},
    {flag_notyetmounted, "flag_notyetmounted"},
    {flag_rootEmpty, "flag_rootEmpty"},
    {flag_fsoriginal, "flag_fsoriginal"},
    {flag_addToGUI, "flag_addToGUI"},
    {flag_addedToGUI, "flag_addedToGUI"},
    {flag_fsreconstructed, "flag_fsreconstructed"},
    {flag_bsvalid, "flag_bsvalid"},
    {flag_bsInvalid, "flag_bsInvalid"},
    {flag_markReads, "flag_markReads"},
}};

using TVolumeFlags = uint64_t;

// The slots of TVolume::prefetchTimes, milliseconds each: the whole scan, its
// disk reads, the analysers' scan steps, their state saves during the scan,
// their end (final save and ScanEnd), and four further stages.
enum TPrefetchTime : size_t {
  ptTotal,
  ptDiskRead,
  ptScan,
  ptScanSave,
  ptScanEnd,
  ptNPP1,
  ptNPP2,
  ptNPP3,
  ptNPP4,
  ptCount
};

class TVolume : public TDataManagerObject {
 public:
  // Forgets the root item (its tree belongs to the result tree); a root the
  // volume still keeps (never handed over) is freed.
  ~TVolume() override;

  // --- persisted object. The volume record: reservedValue1 (8), sortColumn
  // (2), sortDirection (2), DiskOffset (8), the disk's source name (text, not
  // read back), reservedText, Name (texts), reservedValue2 (8), allocBlockSize
  // (4), flags (8), storeRecord (4), storeName (text). A reader's record follows.
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  // The root item's tree as sub-record 1 of the volume's store list.
  void WriteChildrenToStream(uint32_t list, TCustomScanDataManager& dataManager) override;
  void ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dataManager) override;
  int64_t GetStreamSize() override;
  bool IsStorable() const override { return storable; }
  bool SetStorable(bool value) override;

  // --- the operations readers override
  virtual void setAllocBlockSize(int32_t size) { allocBlockSize = size; }
  virtual int32_t getAllocBlockSize() { return allocBlockSize; }
  virtual void createDefaultRootItem() { createRootItem("Root"); }
  // count bytes at a volume-relative offset; false (buffer zero-filled) beyond
  // the disk's end, without a disk, or when the disk read fails.
  virtual bool read(void* buffer, int64_t count, int64_t offset);
  // read for a file's data: of a request that crosses the end of the medium
  // (an image cut short, a partition claiming more than its disk holds) the
  // bytes before that end are read and the rest are zeros counted unread, so
  // that a save keeps them in the file's incomplete copy; true then. A request
  // the medium lacks whole (lacksFileData) is zeros counted unread, true, so
  // that the save goes on to the file's later pieces. Else as read.
  bool readFileData(void* buffer, int64_t count, int64_t offset);
  // Whether count bytes at a volume offset lie wholly past the end of the
  // medium but inside the volume as its file system claims it (claimedBytes):
  // a piece of a file an image cut short lacks, whose later pieces may lie
  // before the cut again. A piece past the volume's own end is damage, not
  // a cut: false, as for a volume that claims no size.
  bool lacksFileData(int64_t offset, int64_t count);
  // When the medium lacks those bytes whole (lacksFileData): count zeros in
  // buffer, counted unread, and true; else false and buffer untouched.
  bool zeroLackedFileData(void* buffer, int64_t offset, int64_t count);
  // The bytes the file system says the volume spans from its start; 0 when
  // unknown. By default its size in allocation blocks.
  virtual int64_t claimedBytes();
  // Whether allocation block (cluster) block is in use.
  virtual bool isAllocationBlockUsed(int64_t block) = 0;
  virtual bool checkBlock(int64_t block) { return false; }
  // Readers call this first, then mount: set geometry, Name and flags, create
  // the root item when addRootItem is set, set flag_mountSuccess to the result.
  virtual bool mount(bool addRootItem, bool withDeleted);
  virtual std::string flagsToText();
  virtual int64_t getVolumeSize() { return 0; }
  // Adds the file system's own metadata areas; false when the reader has none to give.
  virtual bool addMetadataRanges(TRangeCollection& ranges) { return false; }
  virtual void dumpProperties(std::vector<std::string>& lines);
  // The class items of this volume are recreated with from a store.
  virtual TDataManagerObjectClass getItemClass() { return &TDummyVolumeItem::CreateFromStream; }

  // Refused (ERROR line, value kept) when negative or at/beyond the disk's end.
  void setDiskOffset(int64_t offset);
  void setFlag(uint64_t mask, bool on);
  bool hasFlag(uint64_t mask) const { return (flags & mask) != 0; }

  TVolumeItem* RootItem() const { return rootItem_; }
  // Refused with an ERROR line while a root is set (the caller keeps the
  // item); else the item becomes the root with IS_FS_ROOT, kept by the volume
  // while it has no parent.
  bool setRootItem(TVolumeItem* item);
  // The same for an owned item; a refused one is freed.
  bool setRootItem(std::unique_ptr<TVolumeItem> item);
  // Forgets the root without freeing it; answers it when the volume kept it.
  std::unique_ptr<TVolumeItem> detachRootItem();
  // A new TDummyVolumeItem folder root with IS_FS_ROOT; a previous root only
  // loses its volume.
  TVolumeItem* createRootItem(const std::string& name);

  void clearAssociatedVolumes() { associatedVolumes.clear(); }
  int32_t addAssociatedVolume(TVolume* v) { return static_cast<int32_t>(associatedVolumes.push(v)); }
  void setDataManagerRef(const std::string& name, int32_t record);
  void getDataManagerRef(std::string& name, int32_t& record) const;

  // Asks the job's cancel callback (when the volume has a job with one).
  bool jobCancelled(TBaseObject* sender);

  // --- the block bitmap that reads mark while flag_markReads is set
  bool isBlockMarked(int64_t block) const;
  int64_t markedBlockCount() const { return markedBlocks_; }
  void clearBlockBitmap();

  // --- fields
  int64_t reservedValue1 = 0;
  int32_t sortColumn = 1;     // 0 none, 1 name, 2 size, 3 time, 4 ID
  int32_t sortDirection = 0;  // 0 ascending, 1 descending
  int64_t DiskOffset = 0;
  TDisk* disk = nullptr;  // not owned
  std::string reservedText;
  std::string Name = "Unknown";
  int64_t reservedValue2 = 0;
  // Byte offset of allocation block 0 from the volume start.
  int64_t allocBlockBaseOffset = 0;
  int32_t allocBlockSize = 512;
  TVolumeFlags flags = flag_notyetmounted;
  TGeneralParams* jobParams = nullptr;  // not owned; may be null
  TVector<TVolume*> associatedVolumes{16};
  int32_t storeRecord = 0;
  std::string storeName;
  bool storable = false;
  // Milliseconds, by TPrefetchTime slot.
  std::array<int64_t, ptCount> prefetchTimes{};
  // Directory-list saves, item writes, and milliseconds spent in the base and
  // in the reader's part of item writes.
  int64_t profDirListSaves = 0;
  int64_t profItemWrites = 0;
  int64_t profItemWriteBaseMs = 0;
  int64_t profItemWriteReaderMs = 0;

 protected:
  TVolume(const char* className, TDisk* disk, TGeneralParams* jobParams);
  // Makes the item the root as it stands (no IS_FS_ROOT); a previous root only
  // loses its volume.
  void assignRootItem(std::unique_ptr<TVolumeItem> item);

 private:
  friend class TVolumeItem;
  // Takes the item as root; kept when it has no parent.
  void adoptRoot(TVolumeItem* item);
  // The current root stops being this volume's root.
  void retireRoot();
  void markBlock(int64_t block);

  TVolumeItem* rootItem_ = nullptr;
  // The root while the volume keeps it (it has no parent yet).
  std::unique_ptr<TVolumeItem> ownedRoot_;
  // Replaced roots the volume still kept; freed with the volume.
  std::vector<std::unique_ptr<TVolumeItem>> retiredRoots_;
  // Chunks of 65,536 bits, made when a block in them is first marked.
  std::vector<std::unique_ptr<uint64_t[]>> markChunks_;
  int64_t markedBlocks_ = 0;
};

}  // namespace vantrel
