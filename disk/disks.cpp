// TDisk: names, life cycle, geometry, the fields that follow the filter chain,
// the counted open, the partition list, sub-disks, the running MD5, the test
// write and the information side file. The transfers are in disk/diskio.cpp.
#include "disk/disks.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "disk/cacheddisk.h"
#include "disk/diskmath.h"
#include "disk/fssimdisk.h"
#include "disk/imagedisk.h"
#include "disk/parttables.h"
#include "disk/raiddisk.h"
#include "disk/raidsim.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"

namespace vantrel {

using diskmath::blocksToBytes;
using diskmath::kInt64Max;

namespace {

// Smallest shift whose power of two reaches the argument: 512 gives 9, and 1 gives 0 because the
// loop never runs. The argument must not exceed 2^31, as no 32-bit shift reaches more;
// setBlockSize checks for a power of two before it calls this.
int32_t log2Of(uint32_t powerOfTwo) {
  int32_t s = 0;
  while ((uint32_t{1} << s) < powerOfTwo) ++s;
  return s;
}

}  // namespace

// Owns the OpenSSL context of one running digest. finishMD5 drops the whole object, which frees
// the context here on success and on failure alike.
struct TDisk::Md5State {
  EVP_MD_CTX* ctx = nullptr;
  ~Md5State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

// --- names -------------------------------------------------------------------

std::string getDiskFlagNames(TDiskFlags flags) {
  // Entry 0 of the table is the text for "no flags", so bit n has its name at entry n + 1. Flags 5
  // (bits 0 and 2) give entries 1 and 3, joined by a comma.
  if (flags == 0) return DiskFlagNames[0];
  std::string text;
  // The bound keeps bit + 1 inside the table. Bits beyond the table add nothing, so flags made up
  // only of such bits give an empty text.
  for (size_t bit = 0; bit + 1 < DiskFlagNames.size(); ++bit) {
    if (!(flags & (TDiskFlags{1} << bit))) continue;
    if (!text.empty()) text += ", ";
    text += DiskFlagNames[bit + 1];
  }
  return text;
}

// Looks at the object passed in, not at the disk it may filter: a cache over an image file is
// named as the cache. Since later tests overwrite earlier ones, a test for a derived class has to
// stand after the one for its base.
std::string getDiskClassName(TDisk* disk) {
  // The most specific kind names the disk: later tests win.
  std::string name = "Unknown type";
  if (!disk) return name;
  name = "TDisk";
  if (dynamic_cast<TCachedDisk*>(disk)) name = "TCachedDisk";
  if (dynamic_cast<TImageDisk*>(disk)) name = "TImageDisk";
  if (dynamic_cast<TRAIDDisk*>(disk)) name = "TRaidDisk";
  if (dynamic_cast<TRAIDSimulatorDisk*>(disk)) name = "TRAIDSimulatorDisk";
  if (dynamic_cast<TFileSystemSimDisk*>(disk)) name = "TFileSystemSimDisk";
  if (dynamic_cast<TSparseDisk*>(disk)) name = "TSparseDisk";
  return name;
}

// --- life cycle --------------------------------------------------------------

TDisk::TDisk() : TDisk("TDisk") {}

// The bad block manager gets a pointer to this disk while the disk is still being constructed, and
// it belongs to the disk, so it never outlives it.
TDisk::TDisk(const char* className)
    : TBaseObject(className),
      tableRanges_(std::make_unique<TRangeCollection>()),
      badBlockMan_(std::make_unique<TBadBlockMan>(this)) {
  partitions_.reserve(16);
}

// The order matters. Partitions go first because their destructors close this disk, and close
// passes the call on to filteredDisk, which must still exist then. Only a disk with isFilteredDisk
// set owns the disk below it and deletes it; otherwise that disk is left to its owner.
TDisk::~TDisk() {
  // From here on close still counts down but no longer calls closeImpl: the derived part of the
  // object, with its own version of that method, is already destroyed.
  tearingDown_ = true;
  freePartitions();
  badBlockMan_.reset();
  if (isFilteredDisk) {
    delete filteredDisk;
    filteredDisk = nullptr;
  }
}

void TDisk::freePartitions() {
  // Out of the list first: a partition's destructor closes its parent, which
  // must not find itself in the middle of a list that is being torn down.
  auto doomed = std::move(partitions_);
  // A moved-from vector is only promised to be valid, so it is emptied explicitly before the first
  // partition is destroyed.
  partitions_.clear();
  doomed.clear();
}

// --- geometry and identity ---------------------------------------------------

int64_t TDisk::getSize() {
  // blocksToBytes answers -1 for a negative count or a product beyond 64 bits. Callers then get
  // the largest int64_t instead of a negative size.
  const int64_t bytes = blocksToBytes(getBlockCount(), getBlockShift());
  return bytes < 0 ? kInt64Max : bytes;
}

uint64_t TDisk::getModificationIndicator() { return filteredDisk ? filteredDisk->getModificationIndicator() : 0; }

int64_t TDisk::getErrorCounter() { return filteredDisk ? filteredDisk->getErrorCounter() : errorCounter; }

bool TDisk::hasVanished() { return filteredDisk && filteredDisk->hasVanished(); }

// A filter answers with the ID of the disk below it, so wrapping a disk does not change its
// identity. TDiskManager::addDisk and addPartition refuse duplicates by this text. Here it is
// built from the current fields, so a new name, block count or block size also means a new ID.
std::string TDisk::getID() {
  if (filteredDisk) return filteredDisk->getID();
  return Format("Disk_%s_%s_%d_%d_%d", devicePath, name, blockCount, blockSize, physicalBlockSize);
}

uint32_t TDisk::getBlockSize() { return filteredDisk ? filteredDisk->getBlockSize() : blockSize; }
int32_t TDisk::getBlockShift() { return filteredDisk ? filteredDisk->getBlockShift() : blockShift; }
uint32_t TDisk::getBlockMask() { return filteredDisk ? filteredDisk->getBlockMask() : blockMask; }
int64_t TDisk::getBlockCount() { return filteredDisk ? filteredDisk->getBlockCount() : blockCount; }
std::string TDisk::getSourceName() { return filteredDisk ? filteredDisk->getSourceName() : getID(); }

// Keeps size, shift and mask in step; set them together only. 512 gives shift 9 and mask 511. A
// refused size leaves all three as they were.
bool TDisk::setBlockSize(uint32_t size) {
  if (!IsPowerOfTwo(size)) {
    logFmt(TLogLevel::ERROR, "setBlockSize - invalid block size %d (not a power of two)", size);
    return false;
  }
  blockSize = size;
  blockShift = log2Of(size);
  blockMask = size - 1;
  return true;
}

// The count is passed down the whole chain and also kept here, because getBlockCount reads it from
// the filtered disk while there is one.
void TDisk::setBlockCount(int64_t count) {
  if (filteredDisk) filteredDisk->setBlockCount(count);
  blockCount = count;
}

// Sets the physical size and, through setBlockSize, the logical one. They differ only for raw CD
// sectors: 2352 gives logical blocks of 2048 bytes that start 16 bytes into each sector. For 4096
// both are 4096 with offset 0.
bool TDisk::setPhysicalBlockSize(uint32_t size) {
  // A raw CD-ROM sector (mode 1) holds 16 bytes of sync and header before its 2048 bytes of user data.
  const bool rawCD = size == 2352;
  if (!rawCD && !IsPowerOfTwo(size)) {
    logFmt(TLogLevel::ERROR, "setPhysicalBlockSize - invalid block size %d", size);
    return false;
  }
  physicalBlockSize = size;
  physicalBlockOfs = rawCD ? 16 : 0;
  return setBlockSize(rawCD ? 2048 : size);
}

// --- filter-chain fields -----------------------------------------------------

TDisk* TDisk::getBaseDisk() {
  TDisk* d = this;
  while (d->filteredDisk) d = d->filteredDisk;
  return d;
}

// These fields live in the base disk alone. Every filter over one disk therefore reads and changes
// the same flags, type, name and offsets, and a change made through one filter shows through all
// the others.
TDiskFlags TDisk::getFlags() { return getBaseDisk()->flags; }
void TDisk::setFlags(TDiskFlags f) { getBaseDisk()->flags = f; }
TDiskType TDisk::getDiskType() { return getBaseDisk()->diskType; }
void TDisk::setDiskType(TDiskType type) { getBaseDisk()->diskType = type; }
std::array<uint8_t, 16> TDisk::getGUID() { return getBaseDisk()->GUID; }
void TDisk::setGUID(const std::array<uint8_t, 16>& guid) { getBaseDisk()->GUID = guid; }
std::string TDisk::getName() { return getBaseDisk()->name; }
void TDisk::setName(const std::string& newName) { getBaseDisk()->name = newName; }
std::string TDisk::getMountPoint() { return getBaseDisk()->mountPoint; }
std::string TDisk::getDevicePath() { return getBaseDisk()->devicePath; }
int64_t TDisk::getFileSystemOffset() { return getBaseDisk()->fileSystemOffset; }
void TDisk::setFileSystemOffset(int64_t offset) { getBaseDisk()->fileSystemOffset = offset; }

void TDisk::incErrorCounter(int64_t n) {
  // The switch is read from this object but the count is kept in the base disk, where
  // getErrorCounter finds it by following the chain.
  if (countErrors) getBaseDisk()->errorCounter += n;
}

void TDisk::setWhole(bool whole) { setFlags(whole ? (getFlags() | dfisWhole) : (getFlags() & ~dfisWhole)); }
void TDisk::setLost(bool lost) { setFlags(lost ? (getFlags() | dfisLost) : (getFlags() & ~dfisLost)); }
// --- open and close ----------------------------------------------------------

bool TDisk::open(bool writable) {
  if (filteredDisk) return filteredDisk->open(writable);
  logFmt(TLogLevel::INFO, "TDisk.open (%s) - FLockCount %d", name, FLockCount);
  // An open disk is shared by counting when its mode suffices: a writable one serves readers too.
  // Only a writable request on a read-only disk goes on to the reopen below.
  if (FLockCount > 0 && (openedWritable || !writable)) {
    ++FLockCount;
    return true;
  }
  // Remembers how many holders there are, since the loop below counts them all down to reach
  // closeImpl. With 2 read-only holders, a successful writable open ends at a count of 3, so each
  // holder's later close still matches.
  const uint32_t held = FLockCount;
  while (FLockCount > 0) close();  // held read-only, writable asked: reopen
  bool ok = false;
  try {
    // An exception counts as a failed open. The lock count is 0 at this point and is raised only
    // after success, so a failure leaves no lock behind.
    ok = openImpl(writable);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "Exception in openImpl: %s", std::string(e.what()));
  }
  if (ok) {
    FLockCount = held + 1;
    return true;
  }
  if (held > 0) {
    // Those who held the disk read-only keep it: back to their mode.
    logFmt(TLogLevel::ERROR, "TDisk.open (%s) - writable open failed, reopening read-only", name);
    bool back = false;
    try {
      back = openImpl(false);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "Exception in openImpl: %s", std::string(e.what()));
    }
    // If even the read-only reopen fails, the count stays 0: the earlier holders have lost the
    // disk, and their later calls to close return without doing anything.
    if (back) FLockCount = held;
  }
  return false;
}

void TDisk::close() {
  if (filteredDisk) {
    filteredDisk->close();
    return;
  }
  logFmt(TLogLevel::INFO, "TDisk.close (%s) - FLockCount %d", name, FLockCount);
  // Makes a surplus close harmless; without it the unsigned count would wrap around below 0.
  if (FLockCount == 0) return;
  if (--FLockCount == 0 && !tearingDown_) closeImpl();
}

uint32_t TDisk::getLockCount() { return filteredDisk ? filteredDisk->getLockCount() : FLockCount; }

bool TDisk::isOpenWritable() {
  if (filteredDisk) return filteredDisk->isOpenWritable();
  return FLockCount > 0 && openedWritable;
}

// --- running MD5 -------------------------------------------------------------

void TDisk::startMD5() {
  md5_ = std::make_unique<Md5State>();
  md5_->ctx = EVP_MD_CTX_new();
  // Set even if the digest cannot be created below, so that transfers are still followed and
  // finishMD5 has a failure to report.
  md5Running = true;
  md5Failed = false;
  nextMD5Block = 0;
  if (!md5_->ctx || EVP_DigestInit_ex(md5_->ctx, EVP_md5(), nullptr) != 1) {
    logFmt(TLogLevel::ERROR, "Error creating MD5 checksum: no MD5 digest available");
    md5Failed = true;
  }
}

void TDisk::md5Transfer(int64_t blk, int64_t cnt, const void* buffer, const char* error) {
  if (!md5Running) return;
  // A digest depends on the order of its bytes, so transfers must follow each other without gap or
  // repeat, starting at block 0. After blocks 0 to 7 the next one must start at 8; a start at 16,
  // or again at 0, ends the digest for good.
  if (blk != nextMD5Block) {
    logFmt(TLogLevel::ERROR, error);
    md5Running = false;
    md5Failed = true;
    return;
  }
  if (!md5Failed && EVP_DigestUpdate(md5_->ctx, buffer, static_cast<size_t>(cnt << getBlockShift())) != 1) {
    logFmt(TLogLevel::ERROR, "Error creating MD5 checksum: digest update failed");
    md5Failed = true;
  }
  // Moves on even after a failed update, so one digest failure is not followed by sequence errors
  // for the transfers after it.
  nextMD5Block = blk + cnt;
}

void TDisk::finishMD5() {
  // A transfer out of sequence has already stopped the digest; it still ends in the error text.
  if (!md5Running && !md5Failed) return;
  if (!md5Failed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An MD5 digest has 16 bytes, which become 32 lower-case hex digits, high half first: the byte
    // 0xA7 is written as "a7".
    if (EVP_DigestFinal_ex(md5_->ctx, digest, &len) == 1 && len == 16) {
      static const char hex[] = "0123456789abcdef";
      md5Text_.clear();
      for (unsigned i = 0; i < len; ++i) {
        md5Text_ += hex[digest[i] >> 4];
        md5Text_ += hex[digest[i] & 15];
      }
    } else {
      md5Failed = true;
    }
  }
  if (md5Failed) md5Text_ = "md5 creation error - see log file";
  // Both flags are cleared, so a second call returns at once and md5Text_ keeps its result for
  // writeInfo.
  md5Running = false;
  md5Failed = false;
  md5_.reset();
}

// --- partitions --------------------------------------------------------------

int32_t TDisk::getPartitionCount(TDiskFlags mask) {
  if (filteredDisk) return filteredDisk->getPartitionCount(mask);
  // Mask 0 counts the whole list. Otherwise a partition counts when it has at least one bit of the
  // mask, not necessarily all of them.
  if (mask == 0) return static_cast<int32_t>(partitions_.size());
  return static_cast<int32_t>(
      std::count_if(partitions_.begin(), partitions_.end(), [&](const auto& p) { return (p->getFlags() & mask) != 0; }));
}

TDisk* TDisk::getPartition(int32_t index) {
  if (filteredDisk) return filteredDisk->getPartition(index);
  if (index < 0 || index >= static_cast<int32_t>(partitions_.size())) return nullptr;
  return partitions_[static_cast<size_t>(index)].get();
}

TDisk* TDisk::findPartitionByID(const std::string& id) {
  if (filteredDisk) return filteredDisk->findPartitionByID(id);
  for (auto& p : partitions_)
    if (p->getID() == id) return p.get();
  return nullptr;
}

// Takes ownership only when it returns true. On a refusal the pointer is not moved from, so the
// partition still belongs to the caller. With filters, the call ends at the base disk, which holds
// the list and becomes the parent.
bool TDisk::addPartition(std::unique_ptr<TDisk>&& partition) {
  if (filteredDisk) return filteredDisk->addPartition(std::move(partition));
  if (!partition) return false;
  // Done before the duplicate check, so a refused partition has lost its dfisWhole flag too.
  partition->setWhole(false);
  const std::string id = partition->getID();
  logFmt(TLogLevel::INFO, "addPartition ID=%s", id);
  if (findPartitionByID(id)) {
    logFmt(TLogLevel::WARNING, "addPartition - partition already in list ID=%s", id);
    return false;
  }
  // A parent set earlier is kept, so a partition can be listed here and still belong to another
  // disk.
  if (!partition->parentDisk) partition->parentDisk = this;
  // The mark moves up: a disk with a partition that runs the OS is itself marked as running it.
  if (partition->getFlags() & dfrunsOS) setFlags(getFlags() | dfrunsOS);
  partitions_.push_back(std::move(partition));
  return true;
}

void TDisk::clearPartitionList() {
  if (filteredDisk) return filteredDisk->clearPartitionList();
  logFmt(TLogLevel::INFO, "TDisk.clearPartitionList");
  freePartitions();
}

void TDisk::sortPartitionList() {
  if (filteredDisk) return filteredDisk->sortPartitionList();
  logFmt(TLogLevel::INFO, "TDisk.sortPartitionList");
  // Sort key: the first block for a TPartition, the base block in the parent for other disks. The
  // cast to unsigned puts negative positions last, and the stable sort keeps partitions with equal
  // starts in their former order.
  auto start = [](TDisk* d) {
    if (auto* p = dynamic_cast<TPartition*>(d)) return static_cast<uint64_t>(p->firstBlock);
    return static_cast<uint64_t>(d->parentBaseBlock);
  };
  std::stable_sort(partitions_.begin(), partitions_.end(),
                   [&](const auto& a, const auto& b) { return start(a.get()) < start(b.get()); });
}

void TDisk::scanForPartitions() {
  if (filteredDisk) return filteredDisk->scanForPartitions();
  logFmt(TLogLevel::INFO, "scanForPartitions - entered: %s", name);
  // The parser stays with the disk after the scan because its ldmReader is needed later, when
  // TDiskManager::processLDMDisks creates the dynamic volumes. A new scan replaces it.
  partitionTableParser_ = std::make_unique<TPartitionTableParser>();
  TPartitionTableParser& parser = *partitionTableParser_;
  parser.parsePartitionTable(this);
  if (parser.ldmReader && parser.ldmReader->found()) setFlags(getFlags() | dfLDM);
  // The ranges are rebuilt from this scan alone, whereas the partition list is not cleared:
  // partitions already listed stay, and those found again are refused by their ID.
  tableRanges_->clear();
  for (uint32_t i = 0; i < parser.tableRanges.getCount(); ++i) {
    const TRange* r = parser.tableRanges.getItem(i);
    tableRanges_->addRange(r->data, r->first, r->last);
  }
  auto found = parser.takePartitions();
  const bool lost = isLost();
  for (auto& p : found) {
    // Partitions of a lost disk are lost as well; the state is read once before the loop and
    // handed to each of them.
    p->setLost(lost);
    std::unique_ptr<TDisk> partition = std::move(p);
    addPartition(std::move(partition));  // a refused duplicate stays here and is freed
  }
  logFmt(TLogLevel::INFO, "scanForPartitions - done: %s; %d partitions added", name, found.size());
}

void TDisk::dump() { logFmt(TLogLevel::INFO, "dump: ID=%s", getID()); }

// --- sub-disks ---------------------------------------------------------------

bool TDisk::hasSubDisks() { return false; }
// A plain disk counts as its own single sub-disk, with its own size and block size. The two add
// methods do nothing here.
int32_t TDisk::getSubDiskCount() { return 1; }
int64_t TDisk::getSubDiskSize() { return getSize(); }
uint32_t TDisk::getSubDiskBlockSize() { return getBlockSize(); }
void TDisk::addSubDiskFile(const std::string& fileName, bool writable) {}
void TDisk::addSubDisk(TDisk* disk, bool writable) {}

void TDisk::selectSubDisk(int32_t index) {
  selectedSubDisk = index;
  // The entries belong to the sub-disk selected before, where the same block numbers mean other
  // data.
  badBlockMan_->clear();
  const uint32_t s = getSubDiskBlockSize();
  // The size must be read before setBlockSize: by default it is the block count times the block
  // size, so a changed block size would falsify it.
  const int64_t size = getSubDiskSize();
  if (s != 0 && setBlockSize(s)) {
    // A rest smaller than one block is dropped: 1300 bytes at 512 give 2 blocks.
    setBlockCount(size / s);
  } else {
    // Without a usable block size the disk becomes empty, but keeps a valid size of 512 so that
    // shift and mask stay usable.
    setBlockSize(512);
    setBlockCount(0);
  }
}

// --- test write and information file -----------------------------------------

bool TDisk::PerformTestWrite() {
  const bool savedCountErrors = countErrors;
  // Errors of the test are not to show up in the disk's error count, which writeInfo reports; the
  // former setting comes back at the end, also after an exception.
  countErrors = false;
  bool result = false;
  bool opened = false;
  try {
    std::vector<uint8_t> block(getBlockSize());
    if (!open(true)) {
      logFmt(TLogLevel::ERROR,
             "Error opening disk \"%s (%s)\". Check that you have administrator privileges for writing to destination "
             "disk.",
             getName(), FormatSize(getSize()));
    } else {
      opened = true;
      // The last block but one: block 998 on a disk of 1000. Its own content is written back, so a
      // successful test leaves the data unchanged.
      const int64_t blk = getBlockCount() - 2;
      logFmt(TLogLevel::INFO, "Performing test read an re-write operation on disk \"%s\" at block %d", getName(), blk);
      if (!readBlocks(blk, 1, block.data())) {
        logFmt(TLogLevel::ERROR, "test-reading block %d failed", blk);
      } else {
        // Reached only after a successful read; otherwise the zero-filled buffer would overwrite
        // the block.
        result = writeBlocks(blk, 1, block.data());
        if (!result) logFmt(TLogLevel::ERROR, "test-writing block %d failed", blk);
      }
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "Exception in TDisk.PerformTestWrite: %s", std::string(e.what()));
    result = false;
  }
  // Only an open of our own is closed: a failed one holds no lock.
  if (opened) close();
  countErrors = savedCountErrors;
  return result;
}

// Describes source if one is given, for example the disk an image was made from. The mount point
// used for the file size, the MD5 text and the extra lines still come from this disk.
void TDisk::writeInfo(const std::string& fileName, TDisk* source) {
  TTextReaderWriter file(fileName, fmCreate);
  if (file.CreationError) return;
  try {
    TDisk& described = source ? *source : *this;
    std::vector<std::string> lines;
    lines.push_back(Format("name: %s", described.getName()));
    lines.push_back(Format("id: %s", described.getID()));
    lines.push_back(Format("raw-size: %d (%s)", described.getSize(), FormatSize(described.getSize())));
    lines.push_back(Format("blocksize: %d", described.getBlockSize()));
    lines.push_back(Format("mountpoint: %s", described.getMountPoint()));
    lines.push_back(Format("read errors on image creation: %d", described.getErrorCounter()));
    const std::string mount = getMountPoint();
    struct stat st {};
    // The size line is optional: it is left out when the mount point is empty or does not name a
    // file that can be queried.
    if (!mount.empty() && FileExistsUNC(mount) && ::stat(SysPath(mount).c_str(), &st) == 0) {
      const int64_t fileSize = st.st_size;
      lines.push_back(Format("Image filesize: %d bytes (%s)", fileSize, FormatSize(fileSize)));
    }
    lines.push_back(Format("RAW data md5 hash: %s", md5Text_));
    // Runs before anything is written, so lines added here reach both the file and the log.
    appendInfoLines(lines);
    for (const std::string& line : lines) {
      file.writeLine(line);
      logFmt(TLogLevel::REPORT, "%s", line);
    }
  } catch (const std::exception& e) {
    logException("TDisk.writeInfo", e);
  }
}

}  // namespace vantrel
