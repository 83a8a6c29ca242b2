// The block device under every volume. A disk kind (physical drive, image
// file, cache, partition, RAID set, test disk) supplies four device hooks -
// open, close, read whole blocks, write whole blocks - and inherits the rest:
// geometry, flags, partitions, a counted open, checked block reads with
// bad-block skipping and block-size translation, byte-offset reads, a running
// MD5 over sequential transfers and the information side file.
//
// A disk may filter an inner disk (filteredDisk): it then hands almost every
// question and operation to that disk, so the answer comes from the innermost
// disk of the chain. A partition is no filter but a window on its parent.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/badblocks.h"
#include "disk/readstop.h"
#include "disk/models.h"
#include "disk/ranges.h"
#include "foundation/baseobject.h"
#include "foundation/stream.h"

namespace vantrel {

class TPartitionTableParser;

// ---------------------------------------------------------------------------
// Disk flags: a 64-bit set, bit k named by DiskFlagNames[k + 1].
using TDiskFlags = uint64_t;

inline constexpr TDiskFlags dfMBR = TDiskFlags{1} << 0;
inline constexpr TDiskFlags dfGUID = TDiskFlags{1} << 1;
inline constexpr TDiskFlags dfAppleMAP = TDiskFlags{1} << 2;
inline constexpr TDiskFlags dfLDM = TDiskFlags{1} << 3;
inline constexpr TDiskFlags dfRAID = TDiskFlags{1} << 4;
inline constexpr TDiskFlags dfOSdisk = TDiskFlags{1} << 5;
inline constexpr TDiskFlags dfOSpart = TDiskFlags{1} << 6;
inline constexpr TDiskFlags dfImage = TDiskFlags{1} << 7;
inline constexpr TDiskFlags dfMBRpart = TDiskFlags{1} << 8;
inline constexpr TDiskFlags dfGUIDpart = TDiskFlags{1} << 9;
inline constexpr TDiskFlags dfAppleMapPart = TDiskFlags{1} << 10;
inline constexpr TDiskFlags dfLDMpart = TDiskFlags{1} << 11;
inline constexpr TDiskFlags dfRAIDpart = TDiskFlags{1} << 12;
inline constexpr TDiskFlags dfrunsOS = TDiskFlags{1} << 13;
inline constexpr TDiskFlags dfpagefile = TDiskFlags{1} << 14;
inline constexpr TDiskFlags dfisWhole = TDiskFlags{1} << 15;
inline constexpr TDiskFlags dfisLost = TDiskFlags{1} << 16;
inline constexpr TDiskFlags dfIRIX = TDiskFlags{1} << 17;
inline constexpr TDiskFlags dfIRIXpart = TDiskFlags{1} << 18;
inline constexpr TDiskFlags dfVMDK = TDiskFlags{1} << 19;
inline constexpr TDiskFlags dfFreeSpace = TDiskFlags{1} << 20;

// Entry 0 names the empty set; entries 1..21 name bits 0..20.
inline constexpr std::array<const char*, 22> DiskFlagNames = {
    "dfUnknown", "dfMBR",      "dfGUID",      "dfAppleMAP",     "dfLDM",     "dfRAID",     "dfOSdisk",   "dfOSpart",
    "dfImage",   "dfMBRpart",  "dfGUIDpart",  "dfAppleMapPart", "dfLDMpart", "dfRAIDpart", "dfrunsOS",   "dfpagefile",
    "dfisWhole", "dfisLost",   "dfIRIX",      "dfIRIXpart",     "dfVMDK",    "dfFreeSpace"};

// "dfUnknown" for the empty set, else the names of the set bits from bit 0 up, joined by ", ".
std::string getDiskFlagNames(TDiskFlags flags);

// A partition table's disk flag and the flag of the partitions it yields.
struct TPartitionFlagPair {
  TDiskFlags diskFlag;
  TDiskFlags partitionFlag;
};
inline constexpr std::array<TPartitionFlagPair, 6> PartitionFlagPairs = {{
    {dfMBR, dfMBRpart},
    {dfGUID, dfGUIDpart},
    {dfAppleMAP, dfAppleMapPart},
    {dfLDM, dfLDMpart},
    {dfOSdisk, dfOSpart},
    {dfIRIX, dfIRIXpart},
}};

enum class TDiskType : int32_t { Unknown, Removable, CD_DVD, Fixed, Imagefile, Spanned, RAID };
inline constexpr std::array<const char*, 7> DiskTypeNames = {"Unknown",   "Removable", "CD_DVD", "Fixed",
                                                             "Imagefile", "Spanned",   "RAID"};

enum class TPartitionType : int32_t {
  Unknown,
  Other,
  Linux_Data,
  Linux_Swap,
  Linux_RAID,
  Linux_LVM,
  FAT,
  NTFS,  // "NTFS/HPFS/exFAT/ReFS"
  Apple_HFS,
  Apple_RAID,
  Win_Reserved,
  Win_Basic_Data,
  Win_LVM_Meta,
  Win_LVM_Data,
  SGI_BSD42,
  SGI_SysV,
  SGI_EFS,
  SGI_XFS,
  SGI_XFSLog,
  SGI_XLV,
};
inline constexpr std::array<const char*, 20> PartitionTypeNames = {
    "Unknown",      "Other",          "Linux_Data",   "Linux_Swap",   "Linux_RAID",  "Linux_LVM",   "FAT",
    "NTFS/HPFS/exFAT/ReFS", "Apple_HFS", "Apple_RAID", "Win_Reserved", "Win_Basic_Data", "Win_LVM_Meta",
    "Win_LVM_Data", "SGI BSD 4.2",    "SGI SysV",     "SGI EFS",      "SGI XFS",     "SGI XFS Log", "SGI XLV"};

// The size of each per-thread I/O buffer: block-size translation and byte-offset reads.
inline constexpr int64_t kDiskIOBufferSize = 4 * 1024 * 1024;

// Bytes that reads on the calling thread handed back as zeros because the
// medium could not read them: blocks skipped as unreadable, blocks on the
// bad-block list, the rest of a request given up. A reader takes it before
// and after a read to tell whole data from data with gaps (a saved file, a
// folder's entries). A count that grew is the signal; the amount may count a
// gap twice when disks filter one another.
int64_t UnreadBytesOnThisThread();
// Notes bytes at `at` handed back as zeros for want of a readable medium.
void NoteUnreadBytes(const uint8_t* at, int64_t bytes);
// While it lives, the unread bytes noted on this thread are collected as
// spans instead of being counted: a cache reads a line ahead of its callers
// and counts a gap only for the caller that is handed its bytes.
class TUnreadSpanCapture {
 public:
  using Spans = std::vector<std::pair<const uint8_t*, int64_t>>;
  explicit TUnreadSpanCapture(Spans& into);
  ~TUnreadSpanCapture();
  TUnreadSpanCapture(const TUnreadSpanCapture&) = delete;
  TUnreadSpanCapture& operator=(const TUnreadSpanCapture&) = delete;

 private:
  Spans* previous_;
};

// ---------------------------------------------------------------------------
class TDisk : public TBaseObject {
 public:
  TDisk();
  ~TDisk() override;

  // --- geometry and identity (virtual: a filtering disk answers its inner disk's)
  virtual int64_t getSize();
  virtual uint64_t getModificationIndicator();
  virtual int64_t getErrorCounter();
  // The medium stopped answering altogether (a disk that dropped off the bus):
  // every read of it fails from then on, at once. A filter answers its inner disk's.
  virtual bool hasVanished();
  virtual std::string getID();
  virtual uint32_t getBlockSize();
  virtual int32_t getBlockShift();
  virtual uint32_t getBlockMask();
  virtual int64_t getBlockCount();
  virtual std::string getSourceName();

  // --- transfers
  // Whole blocks; false for a range outside the disk. Unreadable blocks are
  // skipped as zeros while fewer than half of the request fail; a request
  // given up is zero-filled and answers false.
  virtual bool readBlocks(int64_t blk, int64_t cnt, void* buffer);
  // size bytes at a byte offset, through readBlocks; false (rest zero-filled)
  // when not all bytes could be read.
  virtual bool read(int64_t offset, int64_t size, void* buffer);
  virtual bool writeBlocks(int64_t blk, int64_t cnt, const void* buffer);
  // Read-modify-write of the blocks under the bytes; only on a disk opened writable.
  virtual bool write(int64_t offset, int64_t size, const void* buffer);
  virtual void finishWriteOperation();

  virtual void scanForPartitions();
  virtual void dump();
  // Reads one block near the end and writes it back: proves the disk can be written.
  virtual bool PerformTestWrite();

  // --- sub-disks (members of a spanned set; a plain disk is its own single member)
  virtual bool hasSubDisks();
  virtual int32_t getSubDiskCount();
  virtual void selectSubDisk(int32_t index);
  virtual int64_t getSubDiskSize();
  virtual uint32_t getSubDiskBlockSize();
  virtual void addSubDiskFile(const std::string& fileName, bool writable);
  virtual void addSubDisk(TDisk* disk, bool writable);

  // --- counted open: the device is open while the count is above 0, in the
  // mode of the first open, upgraded when a writable open needs it.
  bool open(bool writable);
  void close();
  uint32_t getLockCount();
  // True while the device is held open writable.
  bool isOpenWritable();

  // --- fields that follow the filter chain to the innermost disk
  TDiskFlags getFlags();
  void setFlags(TDiskFlags flags);
  TDiskType getDiskType();
  void setDiskType(TDiskType type);
  std::array<uint8_t, 16> getGUID();
  void setGUID(const std::array<uint8_t, 16>& guid);
  std::string getName();
  void setName(const std::string& newName);
  std::string getMountPoint();
  std::string getDevicePath();
  int64_t getFileSystemOffset();
  void setFileSystemOffset(int64_t offset);
  void incErrorCounter(int64_t n);
  TDisk* getBaseDisk();

  bool isWhole() { return (getFlags() & dfisWhole) != 0; }
  void setWhole(bool whole);
  bool isLost() { return (getFlags() & dfisLost) != 0; }
  void setLost(bool lost);

  // --- geometry setters. Block sizes are powers of two; anything else is
  // refused with an ERROR line and leaves the geometry as it was.
  bool setBlockSize(uint32_t size);
  void setBlockCount(int64_t count);
  // The physical block size, the logical one following it; 2352 (a raw CD
  // sector) gives 2048-byte logical blocks at offset 16.
  bool setPhysicalBlockSize(uint32_t size);
  uint32_t getPhysicalBlockSize() const { return physicalBlockSize; }

  // --- partitions (kept on the innermost disk, which owns them)
  int32_t getPartitionCount(TDiskFlags mask = 0);
  TDisk* getPartition(int32_t index);
  TDisk* findPartitionByID(const std::string& id);
  // Takes the partition only when it answers true; refused, it stays with the caller.
  bool addPartition(std::unique_ptr<TDisk>&& partition);
  void clearPartitionList();
  void sortPartitionList();

  // --- running MD5 over sequential transfers
  void startMD5();
  void finishMD5();
  // "not calculated", 32 lower-case hex digits, or "md5 creation error - see log file".
  const std::string& getMD5Text() const { return md5Text_; }

  int32_t getSelectedSubDisk() const { return selectedSubDisk; }
  // Writes the information side file (and logs each line at REPORT).
  // The information side file of an image: source names the disk the image
  // was made of (its name, ID, size and read errors); none: this disk's own.
  void writeInfo(const std::string& fileName, TDisk* source = nullptr);

  TBadBlockMan& getBadBlockMan() { return *badBlockMan_; }
  TRangeCollection& getTableRanges() { return *tableRanges_; }
  // The reader of the last scanForPartitions (none before the first): its
  // dynamic-disk reader places the dynamic volumes later.
  TPartitionTableParser* getPartitionTableParser() { return partitionTableParser_.get(); }

  // --- public fields
  TDisk* filteredDisk = nullptr;
  bool isFilteredDisk = false;  // owns filteredDisk and frees it
  int64_t parentBaseBlock = 0;
  TDiskFlags dominantPartitionKind = 0;
  int64_t errorCounter = 0;
  bool countErrors = true;
  int64_t sourceSize = -1;
  TDisk* parentDisk = nullptr;
  // Shared by every thread reading this disk (an uncached disk is read by
  // the scan and the views at once).
  std::atomic<uint32_t> reliability{100};
  bool AutoAddBadBlocks = true;
  bool AutoSkipBadBlocks = true;
  bool FastBadBlockSkipping = false;
  // Where the logical data begins inside each physical block (the hex viewer
  // may shift it); checked at every translated read.
  int32_t physicalBlockOfs = 0;
  TPartitionType partitionType = TPartitionType::Unknown;
  std::string interface;  // shown by the disk-information dialog
  std::string diskInformation;  // written only by the disk-information window

 protected:
  explicit TDisk(const char* className);

  // --- device hooks
  // The checked entry to readBlocksImpl: false outside the disk.
  virtual bool readBlocksImplCaller(int64_t first, int64_t count, void* buffer);
  // The developer fault switches act on every read here; answers the read's result.
  bool simulateFaults(int64_t first, int64_t count, void* buffer, bool ok);
  virtual void finishWriteOperationImpl() {}
  // Opens the device in the asked mode and records it in openedWritable.
  virtual bool openImpl(bool writable) = 0;
  virtual void closeImpl() = 0;
  // Whole physical blocks (physicalBlockSize bytes each when set, else blockSize).
  virtual bool readBlocksImpl(int64_t first, int64_t count, void* buffer) = 0;
  virtual bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) = 0;
  // Image disks add their header fields to the information side file.
  virtual void appendInfoLines(std::vector<std::string>& lines) {}

  // Frees the partitions while the disk is still whole: the destructor of each
  // concrete kind calls it first, so a partition's last close reaches the
  // kind's closeImpl and not a half-destroyed object.
  void freePartitions();
  // Bytes per device block: the physical block size when set, else the logical one.
  uint32_t deviceBlockSize() const { return physicalBlockSize ? physicalBlockSize : blockSize; }

  uint32_t blockSize = 512;
  int32_t blockShift = 9;
  uint32_t blockMask = 511;
  TDiskFlags flags = 0;
  std::string devicePath;
  std::string mountPoint;
  std::string name;
  int64_t blockCount = 0;
  TDiskType diskType = TDiskType::Unknown;
  int64_t fileSystemOffset = 0;
  std::array<uint8_t, 16> GUID{};
  bool openedWritable = false;
  uint32_t physicalBlockSize = 0;
  int32_t selectedSubDisk = 0;

 private:
  friend class TPartition;
  enum class RangeRead { ok, failed, refused };

  bool validRequest(const char* what, int64_t blk, int64_t cnt, const void* buffer);
  RangeRead readRange(int64_t first, int64_t n, uint8_t* dest);
  // Most blocks one request down the chain can translate at once.
  int64_t translationLimit();
  void md5Transfer(int64_t blk, int64_t cnt, const void* buffer, const char* error);

  std::vector<std::unique_ptr<TDisk>> partitions_;
  uint32_t FLockCount = 0;
  std::unique_ptr<TRangeCollection> tableRanges_;
  std::unique_ptr<TPartitionTableParser> partitionTableParser_;
  std::unique_ptr<TBadBlockMan> badBlockMan_;
  std::string md5Text_ = "not calculated";
  struct Md5State;
  std::unique_ptr<Md5State> md5_;
  bool md5Running = false;
  bool md5Failed = false;
  int64_t nextMD5Block = 0;
  // Set while the base destructor runs: device hooks of the derived kind are gone.
  bool tearingDown_ = false;
};

// The most specific of "TDisk", "TCachedDisk", "TImageDisk", "TRaidDisk", "TRAIDSimulatorDisk",
// "TFileSystemSimDisk", "TSparseDisk" that the disk is; "Unknown type" for none.
std::string getDiskClassName(TDisk* disk);

// ---------------------------------------------------------------------------
// A window of consecutive blocks on a parent disk. It keeps its parent open
// for its lifetime; the parent must outlive it.
class TPartition : public TDisk {
 public:
  TPartition(const std::string& name, TDisk* parent, int64_t firstBlock, int64_t lastBlock);
  ~TPartition() override;

  int64_t getErrorCounter() override;
  bool hasVanished() override;
  std::string getID() override;
  int64_t getBlockCount() override;
  // Requests are checked against the partition's own size, then shifted by
  // firstBlock and handled entirely by the parent.
  bool readBlocks(int64_t blk, int64_t cnt, void* buffer) override;
  bool writeBlocks(int64_t blk, int64_t cnt, const void* buffer) override;

  int64_t firstBlock;
  int64_t lastBlock;  // inclusive
  int64_t tableEntryBlock = 0;
  int64_t tableEntryOfs = 0;

 protected:
  bool openImpl(bool writable) override;
  void closeImpl() override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override;

 private:
  bool inside(const char* what, int64_t blk, int64_t cnt);
  bool parentOpened_ = false;
};

// The disk d hands its reads to (a filter's inner disk, a partition's parent),
// or nullptr where d reads its medium itself; shift grows by where d's block
// 0 lies on it.
TDisk* ReadsGoTo(TDisk* d, int64_t& shift);
// The last disk of d's reads (bounded, as chains are shallow) and where d's
// block 0 lies on it: the one whose bad-block list takes the blocks no read
// could get and whose switches decide whether listed blocks are read at all.
TDisk* BadBlockHolder(TDisk* d, int64_t& shift);
// Sets one of the bad-block switches (AutoAddBadBlocks, AutoSkipBadBlocks,
// FastBadBlockSkipping) on d and on every disk its reads pass through: set on
// a partition alone it would change nothing.
void SetBadBlockSwitch(TDisk* d, bool TDisk::*sw, bool on);

// How many of the disk's blocks, from its first, lie on the medium beneath it:
// its block count, less what a partition claims past its parent's end (a
// table entry larger than the disk, or an image cut short by its maker).
int64_t BlocksOnMedium(TDisk* disk);
// The same in bytes: where a read of the disk stops finding bytes (0 without
// a disk). A reader splits a run that crosses it, so that the bytes before it
// are kept.
int64_t BytesOnMedium(TDisk* disk);
// True for a free-space area (dfFreeSpace) that holds blocks a write would
// destroy: the disk's partition tables (the backup GPT at the disk's end
// included), or blocks of a partition or mounted volume of the disk, which
// lie in an area of another table kind's view. Such an area is read, never
// written.
bool FreeSpaceAreaHoldsData(TDisk* disk);

// ---------------------------------------------------------------------------
// A whole disk as a read-only, seekable byte stream. Keeps the disk open while
// it lives; the caller frees the disk after the stream.
class TDiskStream : public TStream {
 public:
  explicit TDiskStream(TDisk* disk);
  ~TDiskStream() override;
  TDiskStream(const TDiskStream&) = delete;
  TDiskStream& operator=(const TDiskStream&) = delete;

  int64_t read(void* buffer, int64_t count) override;
  int64_t write(const void* buffer, int64_t count) override { return 0; }
  // Stores the new position only when it lies within 0..size; answers it either way.
  int64_t seek(int64_t offset, TSeekOrigin origin) override;
  int64_t size() override;
  void setSize(int64_t newSize) override {}

  TDisk* disk() const { return disk_; }

 private:
  TDisk* disk_;
  int64_t position_ = 0;
  bool opened_ = false;
};

// ---------------------------------------------------------------------------
// Simulated faults for developers: with "-SIMCORRUPTDISK" every disk spoils
// 100 bytes of each read in a fixed pattern, with "-SIMREADERRORS" reads fail;
// reads that start at block 0 are never touched and restart the pattern.

// Reads both switches from the command line; the start-up sequence calls it once.
void InitDiskFaultSimulation();
void SetSimulateReadErrors(bool on);
void SetSimulateCorruptDisk(bool on);
bool SimulatesReadErrors();
bool SimulatesCorruptDisk();

// ---------------------------------------------------------------------------
// The list of disks the user chooses from: the machine's drives (added by the
// platform's manager, which derives from this one), image files, spanned
// image sets, virtual RAID disks and developer test disks. The manager owns
// every listed disk; IDs are unique in the list.
class TDiskManager : public TBaseObject {
 public:
  TDiskManager();
  ~TDiskManager() override;

  // Lists the disks again: the disks an earlier scan listed go, the developer
  // test disks of the test root (GetTestRootDir) come; the platform's manager
  // adds the machine's drives. Disks the user added (image files, spanned
  // sets, RAID disks) stay, unless they rest on a disk that went.
  virtual void scanForPhysDisks();
  // The machine's mounted volumes; none in the base manager.
  virtual void scanForOSVolumes() {}
  // Places the dynamic volumes of every disk whose tables hold a dynamic-disk database.
  virtual void processLDMDisks();

  int32_t getDiskCount();
  TDisk* getDisk(int32_t index);
  TDisk* getDiskByID(const std::string& id);
  // Each disk, then its own partitions, before the next disk.
  TDisk* findDiskBySourceName(const std::string& sourceName);

  // Takes the disk only when it answers true; refused (same ID listed), it stays with the caller.
  bool addDisk(std::unique_ptr<TDisk>&& disk);
  void removeAllDisks();
  void removeLastDisk();

  // The listed disk; none when the file cannot be opened as a disk or a disk
  // of the same ID is listed (the new object is then closed and freed).
  TDisk* addImageDisk(const std::string& fileName, bool scanPartitions, bool detectVMDK);
  TDisk* addSpannedImageDisk(const std::vector<std::string>& fileNames, bool scanPartitions);
  TDisk* addRAIDDisk(std::unique_ptr<TDisk> raidDisk, bool scanPartitions);

  // Adds a free-space partition for every unallocated area of at least 1 MiB
  // of each whole disk with partitions, per partition-table kind.
  void createFreeSpaceDisks();

  // Visits each disk, then each of its partitions; answers the first item the
  // callback answers false for, else none. An exception ends the visit of
  // that disk only.
  using TDiskVisitor = std::function<bool(TDisk*)>;
  TDisk* forEachDisk(const TDiskVisitor& callback);

  int32_t nextDiskNumber();
  // Logs the tree of disks and partitions with types and attributes.
  void dumpDiskTree();
  // An object that must live as long as the disks (freed after them).
  void keepObject(std::unique_ptr<TBaseObject> object);

  bool fScanForPartitions = true;
  bool fAllowScanForFloppy = true;
  bool fAllowOSVolume = true;
  bool fAllowOSDisk = true;
  bool fAssignLogVolToPhysDisk = true;

 protected:
  explicit TDiskManager(const char* className);
  // Closes the open the disk kinds of images come back with, then frees it.
  static void disposeDisk(std::unique_ptr<TDisk> disk);
  // Lists a disk made by one of the add operations and scans it when asked;
  // a refused one is disposed of.
  TDisk* listNewDisk(std::unique_ptr<TDisk> disk, bool scanPartitions, const char* partitionsLine);
  // Brackets a scan of the disk list (nested brackets count once): the
  // outermost one first removes what the last scan listed; disks added
  // inside are the scan's own.
  void beginScan();
  void endScan();

 private:
  void scanTestRoot(const std::string& testRoot);
  // The image files of the folder VANTREL_SAMPLE_DISKS names, when set.
  void addSampleDisks();
  void addTestRAIDSets(const std::string& imagesPath);
  void addFreeSpaceAreas(TDisk* disk);

  void removeScannedDisks();
  // Gives the RAID disks the members that the scan listed anew.
  void reattachRAIDMembers();

  std::vector<std::unique_ptr<TDisk>> disks_;
  std::set<const TDisk*> scanned_;  // listed by a scan, not by the user
  // RAID member slots whose disk a scan freed, by the ID it was listed under.
  struct TDetachedMember {
    TDisk* raid;
    uint8_t slot;
    std::string id;
  };
  std::vector<TDetachedMember> detachedMembers_;
  int32_t scanDepth_ = 0;
  std::vector<std::unique_ptr<TBaseObject>> keptObjects_;
  int32_t diskNumber_ = 1;
};

// The platform's disk manager (the machine's drives and mounted volumes).
std::unique_ptr<TDiskManager> createDiskManager();

// The disk list as a tree: the manager, its disks, their partitions.
class TDiskManagerTreeModel : public TTreeModelInterface {
 public:
  TDiskManagerTreeModel(TDiskManager* manager, bool showDiskType, bool showAttributes);

  TBaseObject* getRoot() override;
  bool isLeaf(TBaseObject* node) override;
  void getText(TBaseObject* node, std::string& text) override;
  int32_t getChildCount(TBaseObject* node) override;
  TBaseObject* getChild(TBaseObject* node, int32_t index) override;
  int32_t getStateIndex(TBaseObject* node, int32_t flag) override { return 0; }
  int32_t getImageIndex(TBaseObject* node, bool expanded) override;

  TDiskManager* manager;
  bool showDiskType;
  bool showAttributes;
};

}  // namespace vantrel
