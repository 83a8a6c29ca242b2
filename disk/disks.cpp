#include "disk/disks.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "disk/fssimdisk.h"
#include "disk/imagedisk.h"
#include "disk/parttables.h"
#include "disk/raidservices.h"
#include "disk/spanneddisk.h"
#include "disk/vmdkdisk.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// --- per-thread I/O buffers --------------------------------------------------
// Each thread that reads disks gets its own page-aligned 4 MiB buffers, made on
// first use. A device hook that itself reads another disk on the same thread
// finds its thread's buffer busy and gets a buffer of its own for that call.

struct AlignedDeleter {
  void operator()(uint8_t* p) const { FreeAlignedBuffer(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedDeleter>;

AlignedBuffer allocIOBuffer() { return AlignedBuffer(static_cast<uint8_t*>(AllocAlignedBuffer(kDiskIOBufferSize))); }

struct ThreadBuffer {
  AlignedBuffer memory;
  bool inUse = false;
};

thread_local ThreadBuffer tTranslationBuffer;
thread_local ThreadBuffer tByteReadBuffer;

// A buffer for the length of one call; size 0 when no memory could be had.
class BufferLease {
 public:
  explicit BufferLease(ThreadBuffer& shared) {
    if (!shared.inUse) {
      if (!shared.memory) shared.memory = allocIOBuffer();
      if (shared.memory) {
        shared_ = &shared;
        shared.inUse = true;
        data_ = shared.memory.get();
        size_ = kDiskIOBufferSize;
      }
      return;
    }
    own_ = allocIOBuffer();
    if (own_) {
      data_ = own_.get();
      size_ = kDiskIOBufferSize;
    }
  }
  ~BufferLease() {
    if (shared_) shared_->inUse = false;
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }

 private:
  ThreadBuffer* shared_ = nullptr;
  AlignedBuffer own_;
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

// The developer fault switches and the counter both simulations step.
std::atomic<bool> g_simReadErrors{false};
std::atomic<bool> g_simCorruptDisk{false};
std::atomic<uint64_t> g_faultCounter{0};

int32_t log2Of(uint32_t powerOfTwo) {
  int32_t s = 0;
  while ((uint32_t{1} << s) < powerOfTwo) ++s;
  return s;
}

// Blocks needed for bytes (bytes >= 0).
int64_t blocksFor(int64_t bytes, int64_t bs) { return bytes / bs + (bytes % bs != 0 ? 1 : 0); }

// cnt blocks as bytes, or -1 when that does not fit 64 bits.
int64_t blocksToBytes(int64_t cnt, int32_t shift) {
  if (cnt < 0 || cnt > (kInt64Max >> shift)) return -1;
  return cnt << shift;
}

}  // namespace

struct TDisk::Md5State {
  EVP_MD_CTX* ctx = nullptr;
  ~Md5State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

// --- names -------------------------------------------------------------------

std::string getDiskFlagNames(TDiskFlags flags) {
  if (flags == 0) return DiskFlagNames[0];
  std::string text;
  for (size_t bit = 0; bit + 1 < DiskFlagNames.size(); ++bit) {
    if (!(flags & (TDiskFlags{1} << bit))) continue;
    if (!text.empty()) text += ", ";
    text += DiskFlagNames[bit + 1];
  }
  return text;
}

std::string getDiskClassName(TDisk* disk) { return disk ? "TDisk" : "Unknown type"; }

// --- life cycle --------------------------------------------------------------

TDisk::TDisk() : TDisk("TDisk") {}

TDisk::TDisk(const char* className)
    : TBaseObject(className),
      tableRanges_(std::make_unique<TRangeCollection>()),
      badBlockMan_(std::make_unique<TBadBlockMan>(this)) {
  partitions_.reserve(16);
}

TDisk::~TDisk() {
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
  partitions_.clear();
  doomed.clear();
}

// --- geometry and identity ---------------------------------------------------

int64_t TDisk::getSize() {
  const int64_t bytes = blocksToBytes(getBlockCount(), getBlockShift());
  return bytes < 0 ? kInt64Max : bytes;
}

uint64_t TDisk::getModificationIndicator() { return filteredDisk ? filteredDisk->getModificationIndicator() : 0; }

int64_t TDisk::getErrorCounter() { return filteredDisk ? filteredDisk->getErrorCounter() : errorCounter; }

std::string TDisk::getID() {
  if (filteredDisk) return filteredDisk->getID();
  return Format("Disk_%s_%s_%d_%d_%d", devicePath, name, blockCount, blockSize, physicalBlockSize);
}

uint32_t TDisk::getBlockSize() { return filteredDisk ? filteredDisk->getBlockSize() : blockSize; }
int32_t TDisk::getBlockShift() { return filteredDisk ? filteredDisk->getBlockShift() : blockShift; }
uint32_t TDisk::getBlockMask() { return filteredDisk ? filteredDisk->getBlockMask() : blockMask; }
int64_t TDisk::getBlockCount() { return filteredDisk ? filteredDisk->getBlockCount() : blockCount; }
std::string TDisk::getSourceName() { return filteredDisk ? filteredDisk->getSourceName() : getID(); }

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

void TDisk::setBlockCount(int64_t count) {
  if (filteredDisk) filteredDisk->setBlockCount(count);
  blockCount = count;
}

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
  if (countErrors) getBaseDisk()->errorCounter += n;
}

void TDisk::setWhole(bool whole) { setFlags(whole ? (getFlags() | dfisWhole) : (getFlags() & ~dfisWhole)); }
void TDisk::setLost(bool lost) { setFlags(lost ? (getFlags() | dfisLost) : (getFlags() & ~dfisLost)); }

// --- open and close ----------------------------------------------------------

bool TDisk::open(bool writable) {
  if (filteredDisk) return filteredDisk->open(writable);
  logFmt(TLogLevel::INFO, "TDisk.open (%s) - FLockCount %d", name, FLockCount);
  if (FLockCount > 0 && (openedWritable || !writable)) {
    ++FLockCount;
    return true;
  }
  const uint32_t held = FLockCount;
  while (FLockCount > 0) close();  // held read-only, writable asked: reopen
  bool ok = false;
  try {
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
  if (FLockCount == 0) return;
  if (--FLockCount == 0 && !tearingDown_) closeImpl();
}

uint32_t TDisk::getLockCount() { return filteredDisk ? filteredDisk->getLockCount() : FLockCount; }

bool TDisk::isOpenWritable() {
  if (filteredDisk) return filteredDisk->isOpenWritable();
  return FLockCount > 0 && openedWritable;
}

// --- block reads -------------------------------------------------------------

bool TDisk::validRequest(const char* what, int64_t blk, int64_t cnt, const void* buffer) {
  if (!buffer || blk < 0 || cnt < 0 || blk > kInt64Max - cnt || blocksToBytes(cnt, getBlockShift()) < 0) {
    logFmt(TLogLevel::ERROR, "%s - invalid request: blk=%d, cnt=%d", std::string(what), blk, cnt);
    return false;
  }
  return true;
}

bool TDisk::readBlocksImplCaller(int64_t first, int64_t count, void* buffer) {
  if (first < 0 || count < 0 || first > kInt64Max - count || first + count > getBlockCount()) return false;
  bool ok = readBlocksImpl(first, count, buffer);
  if (g_simCorruptDisk.load(std::memory_order_relaxed) || g_simReadErrors.load(std::memory_order_relaxed))
    ok = simulateFaults(first, count, buffer, ok);
  return ok;
}

bool TDisk::simulateFaults(int64_t first, int64_t count, void* buffer, bool ok) {
  const uint64_t bytes = static_cast<uint64_t>(count) * physicalBlockSize;
  const bool touchable = ok && count > 0 && first > 0 && physicalBlockSize != 0;
  if (g_simCorruptDisk.load()) {
    if (first == 0) {
      logFmt(TLogLevel::WARNING, "disk implementation will simulate a corrupt disk!");
      g_faultCounter = 0;
    }
    if (touchable) {
      uint8_t* b = static_cast<uint8_t*>(buffer);
      for (int i = 0; i < 100; ++i) b[(33 * g_faultCounter++) % bytes] = 0xFF;
    }
  }
  if (g_simReadErrors.load()) {
    if (first == 0) {
      logFmt(TLogLevel::WARNING, "disk implementation will simulate read errors!");
      g_faultCounter = 0;
    }
    // readBlocks hands back nothing of a failed device read, so the spoiled bytes stay unseen.
    if (touchable && g_faultCounter % 2 == 0) {
      incErrorCounter(1);
      ok = false;
    }
  }
  return ok;
}

TDisk::RangeRead TDisk::readRange(int64_t first, int64_t n, uint8_t* dest) {
  if (filteredDisk) {
    try {
      return filteredDisk->readBlocks(first, n, dest) ? RangeRead::ok : RangeRead::failed;
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "Exception in filteredDisk.readBlocks: %s", std::string(e.what()));
      return RangeRead::failed;
    }
  }
  const uint32_t bs = getBlockSize();
  if (physicalBlockSize == 0 || (physicalBlockSize == bs && physicalBlockOfs == 0)) {
    try {
      return readBlocksImplCaller(first, n, dest) ? RangeRead::ok : RangeRead::failed;
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "Exception in readBlocksImplCaller: %s", std::string(e.what()));
      return RangeRead::failed;
    }
  }
  // Physical blocks into the translation buffer, then each logical block out of its physical one.
  try {
    BufferLease translation(tTranslationBuffer);
    const int64_t phys = physicalBlockSize;
    if (physicalBlockOfs < 0 || physicalBlockOfs >= phys) {
      logFmt(TLogLevel::ERROR, "readBlocks - physicalBlockOfs=%d outside the physical block of %d bytes",
             physicalBlockOfs, physicalBlockSize);
      return RangeRead::refused;
    }
    // With an offset a logical block may reach into the next physical block.
    int64_t physCount = n;
    if (physicalBlockOfs != 0) physCount = std::min<int64_t>(n + 1, getBlockCount() - first);
    const int64_t needBytes = (n - 1) * phys + physicalBlockOfs + bs;
    if (physCount > translation.size() / phys || needBytes > translation.size()) {
      logFmt(TLogLevel::ERROR,
             "readBlocks - physicalBlockSize=%d * RangeCount=%d > FAlignedTranslationBufSize=%d. Use smaller block "
             "sizes.",
             physicalBlockSize, physCount, translation.size());
      return RangeRead::refused;
    }
    uint8_t* t = translation.data();
    if (!readBlocksImplCaller(first, physCount, t)) return RangeRead::failed;
    // Past the last physical block of the disk there is nothing: zeros, not stale bytes.
    if (needBytes > physCount * phys) std::memset(t + physCount * phys, 0, static_cast<size_t>(needBytes - physCount * phys));
    for (int64_t i = 0; i < n; ++i) std::memcpy(dest + i * bs, t + i * phys + physicalBlockOfs, bs);
    return RangeRead::ok;
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "Exception in readBlocksImplCaller blk size translation: %s", std::string(e.what()));
    return RangeRead::failed;
  }
}

bool TDisk::readBlocks(int64_t blk, int64_t cnt, void* buffer) {
  if (cnt == 0) return true;
  if (!validRequest("readBlocks", blk, cnt, buffer)) return false;
  const int64_t last = blk + cnt - 1;
  if (last >= getBlockCount()) {
    logFmt(TLogLevel::DEBUG, "readBlocks - beyond the end: blk=%d, cnt=%d, blockCount=%d", blk, cnt, getBlockCount());
    return false;
  }
  const int32_t shift = getBlockShift();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint8_t* const end = out + (cnt << shift);
  int64_t rangeFirst = blk;
  int64_t rangeLast = last;
  int64_t errors = 0;
  int64_t step = 0;
  int64_t firstFailed = -1;  // first block that failed on its own

  while (out < end) {
    bool knownBad = false;
    RangeRead result = RangeRead::failed;
    int64_t n = 0;
    try {
      if (AutoSkipBadBlocks && badBlockMan_->getCount() > 0) {
        knownBad = !badBlockMan_->splitRange(rangeFirst, rangeLast, last);
        if (!knownBad && reliability == 0) rangeLast = rangeFirst;
      } else if (reliability == 0) {
        rangeLast = rangeFirst;
      }
      n = rangeLast - rangeFirst + 1;
      if (n <= 0) break;
      if (knownBad) {
        std::memset(out, 0, static_cast<size_t>(n << shift));
        result = RangeRead::ok;
      } else {
        result = readRange(rangeFirst, n, out);
      }
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "Exception in readBlocks: %s", std::string(e.what()));
      result = RangeRead::failed;
    }
    if (result == RangeRead::refused) {
      std::memset(out, 0, static_cast<size_t>(end - out));
      return false;
    }
    if (result == RangeRead::ok) {
      out += n << shift;
      rangeFirst += n;
      rangeLast = reliability == 100 ? last : rangeFirst;
      continue;
    }

    ++errors;
    if (n == 1 && firstFailed < 0) firstFailed = rangeFirst;
    if (errors == 1 && reliability == 100) {
      reliability = 0;
      if (cnt > 1) {
        rangeLast = rangeFirst;  // retry block by block from the same block
        continue;
      }
      step = 1;
    } else {
      reliability = 0;
      if (errors >= cnt / 2) {
        // Given up: the blocks from here to the end of the request were never
        // read; those this call read correctly stay off the list.
        if (AutoAddBadBlocks) badBlockMan_->addEntry(rangeFirst, last);
        logFmt(TLogLevel::ERROR, ">=%d bad blks between blk %d and %d. Area marked as bad.", errors,
               firstFailed >= 0 ? firstFailed : rangeFirst, last);
        std::memset(out, 0, static_cast<size_t>(end - out));
        return false;
      }
      if (n > 1) {
        // A failed read of several blocks does not say which one is bad: find out block by block.
        rangeLast = rangeFirst;
        continue;
      }
      step = FastBadBlockSkipping ? std::max<int64_t>(2 * step, 1) : 1;
    }
    step = std::min(step, last - rangeFirst + 1);
    if (AutoAddBadBlocks) badBlockMan_->addEntry(rangeFirst, rangeFirst + step - 1);
    std::memset(out, 0, static_cast<size_t>(step << shift));
    out += step << shift;
    rangeFirst += step;
    rangeLast = rangeFirst;
  }
  if (out < end) {
    // No range left to read although bytes remain: never hand them back stale.
    logFmt(TLogLevel::ERROR, "readBlocks - empty range at blk %d", rangeFirst);
    std::memset(out, 0, static_cast<size_t>(end - out));
    return false;
  }

  if (errors == 0) reliability = static_cast<uint32_t>(std::min<int64_t>(100, int64_t{reliability.load()} + cnt));
  md5Transfer(blk, cnt, buffer, "Error creating MD5 checksum: read operation not sequential");
  return true;
}

// --- byte-offset reads and writes --------------------------------------------

int64_t TDisk::translationLimit() {
  // The disk that translates may lie below this one: a filter or a partition passes requests down.
  int64_t limit = kInt64Max;
  TDisk* d = this;
  for (int depth = 0; d && depth < 64; ++depth) {
    if (!d->filteredDisk && d->physicalBlockSize != 0 &&
        (d->physicalBlockSize != d->blockSize || d->physicalBlockOfs != 0)) {
      // One more physical block than logical ones may be read when the data is shifted.
      limit = std::min<int64_t>(limit, kDiskIOBufferSize / d->physicalBlockSize - 1);
    }
    if (d->filteredDisk) {
      d = d->filteredDisk;
    } else if (auto* p = dynamic_cast<TPartition*>(d); p && p->parentDisk != p) {
      d = p->parentDisk;
    } else {
      d = nullptr;
    }
  }
  return limit;
}

bool TDisk::read(int64_t offset, int64_t size, void* buffer) {
  if (!buffer) {
    logFmt(TLogLevel::ERROR, "read parameter mismatch");
    return false;
  }
  if (offset < 0 || size < 0 || offset > kInt64Max - size) {
    logFmt(TLogLevel::ERROR, "read - invalid request: ofs=%d, size=%d", offset, size);
    return false;
  }
  if (size == 0) return true;
  const int32_t shift = getBlockShift();
  const int64_t bs = getBlockSize();
  const int64_t total = getBlockCount();
  uint8_t* dest = static_cast<uint8_t*>(buffer);
  int64_t remaining = size;
  int64_t b = offset >> shift;
  int64_t o = offset & getBlockMask();

  BufferLease lease(tByteReadBuffer);
  const int64_t bufferBlocks = std::min(lease.size() >> shift, translationLimit());
  if (bufferBlocks < 1) {
    logFmt(TLogLevel::ERROR, "read - no I/O buffer for blocks of %d bytes", bs);
    std::memset(dest, 0, static_cast<size_t>(size));
    return false;
  }

  while (remaining > 0 && b < total) {
    // Exactly the blocks under the bytes still wanted (o + remaining cannot
    // overflow: o is part of the offset).
    const int64_t wanted = blocksFor(o + remaining, bs);
    int64_t count = std::min(wanted, bufferBlocks);
    bool lastRound = false;
    if (count > total - b) {
      count = total - b;
      lastRound = true;
    }
    if (!readBlocks(b, count, lease.data())) {
      LogFmt(TLogLevel::ERROR, "readblocks blk=%d, cnt=%d", b, count);
      break;
    }
    const int64_t n = std::min(remaining, count * bs - o);
    std::memcpy(dest, lease.data() + o, static_cast<size_t>(n));
    dest += n;
    remaining -= n;
    o = 0;
    b += count;
    if (lastRound) break;
  }
  if (remaining > 0) {
    std::memset(dest, 0, static_cast<size_t>(remaining));
    return false;
  }
  return true;
}

bool TDisk::writeBlocks(int64_t blk, int64_t cnt, const void* buffer) {
  if (filteredDisk) return filteredDisk->writeBlocks(blk, cnt, buffer);
  if (cnt == 0) return true;
  if (!validRequest("writeBlocks", blk, cnt, buffer)) return false;
  if (blk + cnt > getBlockCount()) {
    logFmt(TLogLevel::ERROR, "writeBlocks - beyond the end: blk=%d, cnt=%d, blockCount=%d", blk, cnt, getBlockCount());
    return false;
  }
  if (physicalBlockSize != 0 && physicalBlockSize != getBlockSize()) {
    logFmt(TLogLevel::ERROR, "writeBlocks - feature not yet supported!");
    return false;
  }
  if (!isOpenWritable()) {
    const bool held = getLockCount() > 0;
    close();
    if (!open(true)) {
      // Give back the open the close above took from whoever held the disk.
      if (held) open(false);
      logFmt(TLogLevel::ERROR, "writeBlocks - could not open %s writable", name);
      return false;
    }
  }
  md5Transfer(blk, cnt, buffer, "Error creating MD5 checksum: write operation not sequential");
  try {
    return writeBlocksImpl(blk, cnt, buffer);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "Exception in writeBlocksImpl: %s", std::string(e.what()));
    return false;
  }
}

bool TDisk::write(int64_t offset, int64_t size, const void* buffer) {
  if (!buffer || offset < 0 || size < 0 || offset > kInt64Max - size) {
    logFmt(TLogLevel::ERROR, "write - invalid request: ofs=%d, size=%d", offset, size);
    return false;
  }
  if (!isOpenWritable()) {
    logFmt(TLogLevel::ERROR, "write - disk %s is not opened writable", getName());
    return false;
  }
  if (size == 0) return true;
  if (offset + size > getSize()) {
    logFmt(TLogLevel::ERROR, "write - beyond the end: ofs=%d, size=%d, disk size=%d", offset, size, getSize());
    return false;
  }
  const int32_t shift = getBlockShift();
  const int64_t bs = getBlockSize();
  BufferLease lease(tByteReadBuffer);
  const int64_t bufferBlocks = lease.size() >> shift;
  if (bufferBlocks < 1) {
    logFmt(TLogLevel::ERROR, "write - no I/O buffer for blocks of %d bytes", bs);
    return false;
  }
  const uint8_t* src = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    const int64_t b = offset >> shift;
    const int64_t o = offset & getBlockMask();
    const int64_t count = std::min(blocksFor(o + size, bs), bufferBlocks);
    const int64_t n = std::min(size, count * bs - o);
    uint8_t* buf = lease.data();
    // Blocks only partly overwritten keep the rest of their bytes.
    const bool partialHead = o != 0;
    const bool partialTail = (o + n) % bs != 0;
    if (partialHead && !readBlocks(b, 1, buf)) return false;
    if (partialTail && !(partialHead && count == 1) && !readBlocks(b + count - 1, 1, buf + (count - 1) * bs))
      return false;
    std::memcpy(buf + o, src, static_cast<size_t>(n));
    if (!writeBlocks(b, count, buf)) return false;
    src += n;
    offset += n;
    size -= n;
  }
  return true;
}

void TDisk::finishWriteOperation() { getBaseDisk()->finishWriteOperationImpl(); }

// --- running MD5 -------------------------------------------------------------

void TDisk::startMD5() {
  md5_ = std::make_unique<Md5State>();
  md5_->ctx = EVP_MD_CTX_new();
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
  nextMD5Block = blk + cnt;
}

void TDisk::finishMD5() {
  // A transfer out of sequence has already stopped the digest; it still ends in the error text.
  if (!md5Running && !md5Failed) return;
  if (!md5Failed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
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
  md5Running = false;
  md5Failed = false;
  md5_.reset();
}

// --- partitions --------------------------------------------------------------

int32_t TDisk::getPartitionCount(TDiskFlags mask) {
  if (filteredDisk) return filteredDisk->getPartitionCount(mask);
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

bool TDisk::addPartition(std::unique_ptr<TDisk>&& partition) {
  if (filteredDisk) return filteredDisk->addPartition(std::move(partition));
  if (!partition) return false;
  partition->setWhole(false);
  const std::string id = partition->getID();
  logFmt(TLogLevel::INFO, "addPartition ID=%s", id);
  if (findPartitionByID(id)) {
    logFmt(TLogLevel::WARNING, "addPartition - partition already in list ID=%s", id);
    return false;
  }
  if (!partition->parentDisk) partition->parentDisk = this;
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
  partitionTableParser_ = std::make_unique<TPartitionTableParser>();
  TPartitionTableParser& parser = *partitionTableParser_;
  parser.parsePartitionTable(this);
  if (parser.ldmReader && parser.ldmReader->found()) setFlags(getFlags() | dfLDM);
  tableRanges_->clear();
  for (uint32_t i = 0; i < parser.tableRanges.getCount(); ++i) {
    const TRange* r = parser.tableRanges.getItem(i);
    tableRanges_->addRange(r->data, r->first, r->last);
  }
  auto found = parser.takePartitions();
  const bool lost = isLost();
  for (auto& p : found) {
    p->setLost(lost);
    std::unique_ptr<TDisk> partition = std::move(p);
    addPartition(std::move(partition));  // a refused duplicate stays here and is freed
  }
  logFmt(TLogLevel::INFO, "scanForPartitions - done: %s; %d partitions added", name, found.size());
}

void TDisk::dump() { logFmt(TLogLevel::INFO, "dump: ID=%s", getID()); }

// --- sub-disks ---------------------------------------------------------------

bool TDisk::hasSubDisks() { return false; }
int32_t TDisk::getSubDiskCount() { return 1; }
int64_t TDisk::getSubDiskSize() { return getSize(); }
uint32_t TDisk::getSubDiskBlockSize() { return getBlockSize(); }
void TDisk::addSubDiskFile(const std::string& fileName, bool writable) {}
void TDisk::addSubDisk(TDisk* disk, bool writable) {}

void TDisk::selectSubDisk(int32_t index) {
  selectedSubDisk = index;
  badBlockMan_->clear();
  const uint32_t s = getSubDiskBlockSize();
  const int64_t size = getSubDiskSize();
  if (s != 0 && setBlockSize(s)) {
    setBlockCount(size / s);
  } else {
    setBlockSize(512);
    setBlockCount(0);
  }
}

// --- test write and information file -----------------------------------------

bool TDisk::PerformTestWrite() {
  const bool savedCountErrors = countErrors;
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
      const int64_t blk = getBlockCount() - 2;
      logFmt(TLogLevel::INFO, "Performing test read an re-write operation on disk \"%s\" at block %d", getName(), blk);
      if (!readBlocks(blk, 1, block.data())) {
        logFmt(TLogLevel::ERROR, "test-reading block %d failed", blk);
      } else {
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

void TDisk::writeInfo(const std::string& fileName) {
  TTextReaderWriter file(fileName, fmCreate);
  if (file.CreationError) return;
  try {
    std::vector<std::string> lines;
    lines.push_back(Format("name: %s", getName()));
    lines.push_back(Format("id: %s", getID()));
    lines.push_back(Format("raw-size: %d (%s)", getSize(), FormatSize(getSize())));
    lines.push_back(Format("blocksize: %d", getBlockSize()));
    lines.push_back(Format("mountpoint: %s", getMountPoint()));
    lines.push_back(Format("read errors on image creation: %d", getErrorCounter()));
    const std::string mount = getMountPoint();
    struct stat st {};
    if (!mount.empty() && FileExistsUNC(mount) && ::stat(SysPath(mount).c_str(), &st) == 0) {
      const int64_t fileSize = st.st_size;
      lines.push_back(Format("Image filesize: %d bytes (%s)", fileSize, FormatSize(fileSize)));
    }
    lines.push_back(Format("RAW data md5 hash: %s", md5Text_));
    appendInfoLines(lines);
    for (const std::string& line : lines) {
      file.writeLine(line);
      logFmt(TLogLevel::REPORT, "%s", line);
    }
  } catch (const std::exception& e) {
    logException("TDisk.writeInfo", e);
  }
}

// --- partitions as disks -----------------------------------------------------

TPartition::TPartition(const std::string& partName, TDisk* parent, int64_t first, int64_t last)
    : TDisk("TPartition"), firstBlock(first), lastBlock(last) {
  logFmt(TLogLevel::DEBUG, "Create firstBlock=%d, lastBlock=%d; parentDisk.name: %s", first, last,
         parent ? parent->getName() : std::string());
  parentDisk = parent;
  parentBaseBlock = first;
  name = partName;
  if (parent) {
    setBlockSize(parent->getBlockSize());
    flags = parent->getFlags() & (dfImage | dfisLost);
    parentOpened_ = parent->open(false);
  }
}

TPartition::~TPartition() {
  freePartitions();
  if (!parentDisk || parentDisk == this) return;
  // An open still held on the partition holds one lock on the parent.
  if (FLockCount > 0) {
    FLockCount = 0;
    parentDisk->close();
  }
  if (parentOpened_) parentDisk->close();
}

int64_t TPartition::getErrorCounter() { return parentDisk ? parentDisk->getErrorCounter() : errorCounter; }

std::string TPartition::getID() {
  const std::string parentID = parentDisk ? parentDisk->getID() : std::string();
  return parentID + "_Partition_" + name + "_" + Format("%d_%d_%d", firstBlock, lastBlock, getBlockSize());
}

int64_t TPartition::getBlockCount() {
  // Bounds come from partition tables: empty, reversed or absurd ones are an empty window.
  if (lastBlock < firstBlock) return 0;
  const uint64_t span = static_cast<uint64_t>(lastBlock) - static_cast<uint64_t>(firstBlock);
  return span >= static_cast<uint64_t>(kInt64Max) ? kInt64Max : static_cast<int64_t>(span + 1);
}

bool TPartition::inside(const char* what, int64_t blk, int64_t cnt) {
  if (blk < 0 || cnt < 0 || blk > kInt64Max - cnt || blk + cnt > getBlockCount() ||
      (firstBlock > 0 && blk > kInt64Max - firstBlock)) {
    logFmt(TLogLevel::DEBUG, "%s - outside the partition: blk=%d, cnt=%d, blockCount=%d", std::string(what), blk, cnt,
           getBlockCount());
    return false;
  }
  return parentDisk && parentDisk != this;
}

bool TPartition::readBlocks(int64_t blk, int64_t cnt, void* buffer) {
  if (cnt == 0) return true;
  if (!inside("readBlocks", blk, cnt)) return false;
  return parentDisk->readBlocks(blk + firstBlock, cnt, buffer);
}

bool TPartition::writeBlocks(int64_t blk, int64_t cnt, const void* buffer) {
  if (cnt == 0) return true;
  if (!inside("writeBlocks", blk, cnt)) return false;
  return parentDisk->writeBlocks(blk + firstBlock, cnt, buffer);
}

bool TPartition::openImpl(bool writable) {
  if (!parentDisk || parentDisk == this) return false;
  if (!parentDisk->open(writable)) return false;
  openedWritable = writable;
  return true;
}

void TPartition::closeImpl() {
  if (parentDisk && parentDisk != this) parentDisk->close();
}

bool TPartition::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  if (!inside("readBlocksImpl", first, count)) return false;
  return parentDisk->readBlocksImpl(first + firstBlock, count, buffer);
}

bool TPartition::writeBlocksImpl(int64_t first, int64_t count, const void* buffer) {
  if (!inside("writeBlocksImpl", first, count)) return false;
  return parentDisk->writeBlocksImpl(first + firstBlock, count, buffer);
}

// --- disk stream -------------------------------------------------------------

TDiskStream::TDiskStream(TDisk* disk) : disk_(disk) {
  if (disk_) opened_ = disk_->open(false);
}

TDiskStream::~TDiskStream() {
  // Only an open that succeeded is paired; a failed one holds no lock to give back.
  if (disk_ && opened_) disk_->close();
}

int64_t TDiskStream::size() { return disk_ ? disk_->getSize() : 0; }

int64_t TDiskStream::seek(int64_t offset, TSeekOrigin origin) {
  const int64_t sz = size();
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position_;
  if (origin == TSeekOrigin::soEnd) base = sz;
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? std::numeric_limits<int64_t>::min() : kInt64Max;
  if (target >= 0 && target <= sz) position_ = target;
  return target;
}

int64_t TDiskStream::read(void* buffer, int64_t count) {
  if (!disk_ || !buffer || count <= 0) return 0;
  const int64_t sz = size();
  if (position_ >= sz) return 0;
  count = std::min(count, sz - position_);
  const int64_t mask = disk_->getBlockMask();
  bool ok;
  if ((count & mask) == 0 && (position_ & mask) == 0) {
    const int32_t shift = disk_->getBlockShift();
    ok = disk_->readBlocks(position_ >> shift, count >> shift, buffer);
  } else {
    ok = disk_->read(position_, count, buffer);
  }
  if (!ok) return 0;
  position_ += count;
  return count;
}

// --- simulated faults --------------------------------------------------------

void InitDiskFaultSimulation() {
  SetSimulateReadErrors(HasCmdLineSwitch("-SIMREADERRORS"));
  SetSimulateCorruptDisk(HasCmdLineSwitch("-SIMCORRUPTDISK"));
}

void SetSimulateReadErrors(bool on) { g_simReadErrors.store(on); }
void SetSimulateCorruptDisk(bool on) { g_simCorruptDisk.store(on); }
bool SimulatesReadErrors() { return g_simReadErrors.load(); }
bool SimulatesCorruptDisk() { return g_simCorruptDisk.load(); }

// --- disk manager ------------------------------------------------------------

namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool hasExtension(const std::string& fileName, const std::string& ext) {
  const size_t slash = fileName.rfind('/');
  const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  return base.size() > ext.size() && lowerAscii(base.substr(base.size() - ext.size())) == ext;
}

std::unique_ptr<TDisk> newSpannedDisk(const std::vector<std::string>& fileNames, TDiskManager& manager) {
  return std::make_unique<TSpannedDisk>(fileNames, std::to_string(manager.nextDiskNumber()), 0, false);
}

std::unique_ptr<TDisk> newVMDKDisk(const std::string& fileName) {
  auto disk = std::make_unique<TVmdkDisk>(fileName);
  // A refused VMDK disk (its reason logged) is no disk to list.
  if (!disk->getRefusal().empty()) {
    disk->close();
    return nullptr;
  }
  return disk;
}

// The test images of which a sparse 4 GiB disk is added as well.
constexpr const char* kSparseTestImages[] = {"fat_ok.img", "ntfs_2048_ok.img", "hfs_ok.img", "ext3_ok.img"};

}  // namespace

TDiskManager::TDiskManager() : TDiskManager("TDiskManager") {}

TDiskManager::TDiskManager(const char* className) : TBaseObject(className) {
  disks_.reserve(16);
  keptObjects_.reserve(16);
}

TDiskManager::~TDiskManager() {
  removeAllDisks();
  // Kept objects (RAID simulators) serve the disks: they go last, newest first.
  while (!keptObjects_.empty()) keptObjects_.pop_back();
}

void TDiskManager::disposeDisk(std::unique_ptr<TDisk> disk) {
  if (!disk) return;
  // Image kinds come back from their constructor open once; a close at a lock count of 0 does nothing.
  disk->close();
  disk.reset();
}

int32_t TDiskManager::getDiskCount() {
  const int32_t count = static_cast<int32_t>(disks_.size());
  logFmt(TLogLevel::DEBUG, "getDiskCount=%d", count);
  return count;
}

TDisk* TDiskManager::getDisk(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(disks_.size())) return nullptr;
  return disks_[static_cast<size_t>(index)].get();
}

TDisk* TDiskManager::getDiskByID(const std::string& id) {
  for (auto& d : disks_)
    if (d->getID() == id) return d.get();
  return nullptr;
}

TDisk* TDiskManager::findDiskBySourceName(const std::string& sourceName) {
  for (auto& d : disks_) {
    if (d->getSourceName() == sourceName) return d.get();
    const int32_t n = d->getPartitionCount();
    for (int32_t i = 0; i < n; ++i) {
      TDisk* p = d->getPartition(i);
      if (p && p->getSourceName() == sourceName) return p;
    }
  }
  return nullptr;
}

bool TDiskManager::addDisk(std::unique_ptr<TDisk>&& disk) {
  if (!disk) return false;
  const std::string id = disk->getID();
  logFmt(TLogLevel::INFO, "addDisk: ID=%s", id);
  if (TDisk* listed = getDiskByID(id)) {
    logFmt(TLogLevel::WARNING, "addDisk - ID=%s already exists with name %s", id, listed->getName());
    return false;
  }
  disks_.push_back(std::move(disk));
  return true;
}

void TDiskManager::removeAllDisks() {
  while (!disks_.empty()) removeLastDisk();
}

void TDiskManager::removeLastDisk() {
  if (disks_.empty()) return;
  std::unique_ptr<TDisk> last = std::move(disks_.back());
  disks_.pop_back();
  disposeDisk(std::move(last));
}

void TDiskManager::keepObject(std::unique_ptr<TBaseObject> object) {
  if (object) keptObjects_.push_back(std::move(object));
}

int32_t TDiskManager::nextDiskNumber() { return diskNumber_++; }

TDisk* TDiskManager::listNewDisk(std::unique_ptr<TDisk> disk, bool scanPartitions, const char* partitionsLine) {
  TDisk* listed = disk.get();
  if (!addDisk(std::move(disk))) {
    // Refused as a duplicate: the object never made it into the list.
    disposeDisk(std::move(disk));
    return nullptr;
  }
  if (scanPartitions) listed->scanForPartitions();
  if (listed->getPartitionCount() > 0) {
    logFmt(TLogLevel::INFO, partitionsLine);
    listed->setWhole(true);
  }
  return listed;
}

TDisk* TDiskManager::addImageDisk(const std::string& fileName, bool scanPartitions, bool detectVMDK) {
  logFmt(TLogLevel::INFO, "addImageDisk: %s", fileName);
  std::unique_ptr<TDisk> disk;
  try {
    if (detectVMDK && hasExtension(fileName, ".vmdk")) {
      disk = newVMDKDisk(fileName);
    } else {
      disk = std::make_unique<TImageDisk>(fileName, 0, TImageCompression::RAW, false);
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "addImageDisk: %s cannot be read as a disk: %s", fileName, std::string(e.what()));
    return nullptr;
  }
  if (!disk) return nullptr;
  // Image disks come back open; one that is not could not open its file.
  if (disk->getLockCount() == 0) {
    logFmt(TLogLevel::ERROR, "addImageDisk: %s cannot be opened", fileName);
    disposeDisk(std::move(disk));
    return nullptr;
  }
  return listNewDisk(std::move(disk), scanPartitions, "image has partitions");
}

TDisk* TDiskManager::addSpannedImageDisk(const std::vector<std::string>& fileNames, bool scanPartitions) {
  std::string line = "addSpannedImageDisk: ";
  for (const auto& f : fileNames) line += f + " | ";
  logFmt(TLogLevel::INFO, "%s", line);
  std::unique_ptr<TDisk> disk;
  try {
    disk = newSpannedDisk(fileNames, *this);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "addSpannedImageDisk: the set cannot be read as a disk: %s", std::string(e.what()));
    return nullptr;
  }
  if (!disk) return nullptr;
  if (disk->getLockCount() == 0) {
    logFmt(TLogLevel::ERROR, "addSpannedImageDisk: the members cannot be opened");
    disposeDisk(std::move(disk));
    return nullptr;
  }
  return listNewDisk(std::move(disk), scanPartitions, "image has partitions");
}

TDisk* TDiskManager::addRAIDDisk(std::unique_ptr<TDisk> raidDisk, bool scanPartitions) {
  if (!raidDisk) return nullptr;
  logFmt(TLogLevel::INFO, "addRAIDDisk: %s", raidDisk->getName());
  TDisk* listed = raidDisk.get();
  if (!addDisk(std::move(raidDisk))) {
    disposeDisk(std::move(raidDisk));
    return nullptr;
  }
  if (scanPartitions) listed->scanForPartitions();
  const bool hasPartitions = listed->getPartitionCount() > 0;
  if (hasPartitions) logFmt(TLogLevel::INFO, "RAID has partitions");
  listed->setWhole(hasPartitions);
  return listed;
}

void TDiskManager::processLDMDisks() {
  for (auto& d : disks_) {
    if (!(d->getFlags() & dfLDM)) continue;
    TPartitionTableParser* parser = d->getBaseDisk()->getPartitionTableParser();
    if (parser && parser->ldmReader) parser->ldmReader->createPartitions(d.get());
  }
}

TDisk* TDiskManager::forEachDisk(const TDiskVisitor& callback) {
  for (size_t i = 0; i < disks_.size(); ++i) {
    try {
      TDisk* d = disks_[i].get();
      if (!callback(d)) return d;
      const int32_t n = d->getPartitionCount();
      for (int32_t k = 0; k < n; ++k) {
        TDisk* p = d->getPartition(k);
        if (p && !callback(p)) return p;
      }
    } catch (const std::exception& e) {
      logFmt(TLogLevel::DEBUG, "forEachDisk: exception in the visit of disk %d swallowed: %s", i,
             std::string(e.what()));
    }
  }
  return nullptr;
}

void TDiskManager::dumpDiskTree() {
  TDiskManagerTreeModel model(this, true, true);
  dumpTreeModel(model, 99, TLogLevel::INFO);
}

// --- free-space areas --------------------------------------------------------

void TDiskManager::createFreeSpaceDisks() {
  logFmt(TLogLevel::INFO, "creating free space extra-disks");
  for (size_t idx = 0; idx < disks_.size(); ++idx) {
    TDisk* disk = disks_[idx].get();
    const TDiskFlags f = disk->getFlags();
    if (!(f & dfisWhole) || disk->getPartitionCount() == 0 || (f & (dfRAID | dfFreeSpace))) continue;
    logFmt(TLogLevel::INFO, "======diskListIdx %d==========", idx);
    addFreeSpaceAreas(disk);
  }
  logFmt(TLogLevel::INFO, "creating free space extra-disks done");
}

void TDiskManager::addFreeSpaceAreas(TDisk* disk) {
  const TDiskFlags diskFlags = disk->getFlags();
  const int64_t blockSize = disk->getBlockSize();
  const int64_t blockCount = disk->getBlockCount();
  logFmt(TLogLevel::INFO, "parentDisk.id=%s, diskflags=%d, whole=%d, blkSize=%d, disk.blkCnt=%d, partitionList.size=%d",
         disk->getID(), diskFlags, (diskFlags & dfisWhole) ? 1 : 0, blockSize, blockCount,
         disk->getPartitionCount());
  const int64_t minPartSizeBlks = 1048576 / blockSize;
  disk->sortPartitionList();

  // The dominant kind: the first kind with the most partitions.
  int32_t best = 0;
  TDiskFlags dominant = 0;
  for (const auto& kind : PartitionFlagPairs) {
    if (!(diskFlags & kind.diskFlag)) continue;
    const int32_t count = disk->getPartitionCount(kind.partitionFlag);
    if (count > best) {
      best = count;
      dominant = kind.partitionFlag;
    }
  }
  disk->dominantPartitionKind = dominant;

  for (const auto& kind : PartitionFlagPairs) {
    if (!(diskFlags & kind.diskFlag)) continue;
    // The partitions as they were when this kind's pass began: areas added
    // now are not walked again.
    std::vector<TDisk*> ofKind;
    for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
      TDisk* p = disk->getPartition(i);
      if (p && !(p->getFlags() & dfFreeSpace) && (p->getFlags() & kind.partitionFlag)) ofKind.push_back(p);
    }
    int64_t lastPartEndBlk = -1;
    bool added = false;
    auto addArea = [&](int64_t first, int64_t last) {
      auto area = std::make_unique<TPartition>(Format("Free space %d->%d", first, last), disk, first, last);
      area->setFlags(area->getFlags() | kind.partitionFlag | dfFreeSpace);
      std::unique_ptr<TDisk> asDisk = std::move(area);
      if (disk->addPartition(std::move(asDisk))) added = true;
    };
    for (size_t i = 0; i < ofKind.size(); ++i) {
      TDisk* p = ofKind[i];
      const bool lastOfKind = i + 1 == ofKind.size();
      int64_t start = 0;
      int64_t end = 0;
      const bool isPartition = dynamic_cast<TPartition*>(p) != nullptr;
      if (auto* tp = dynamic_cast<TPartition*>(p)) {
        start = tp->firstBlock;
        end = tp->lastBlock;
        logFmt(TLogLevel::INFO,
               "disk.id=%s, diskflags=%x, firstBlock=%d, lastBlock=%d, lastPartEndBlk=%d, lPEB+minPartSizeBlks=%d",
               p->getID(), p->getFlags(), start, end, lastPartEndBlk, lastPartEndBlk + minPartSizeBlks);
      } else if (p->parentBaseBlock != 0 && p->getBlockCount() != 0) {
        start = p->parentBaseBlock;
        end = p->parentBaseBlock + p->getBlockCount() - 1;
        logFmt(TLogLevel::INFO,
               "disk.id=%s, diskflags=%x, parentBaseBlock=%d, blockCount=%d, lastPartEndBlk=%d, "
               "lPEB+minPartSizeBlks=%d",
               p->getID(), p->getFlags(), p->parentBaseBlock, p->getBlockCount(), lastPartEndBlk,
               lastPartEndBlk + minPartSizeBlks);
      } else {
        continue;
      }
      if (lastPartEndBlk + minPartSizeBlks < start) {
        logFmt(TLogLevel::INFO, "creating free space disk from %d->%d", lastPartEndBlk + 1, start - 1);
        addArea(lastPartEndBlk + 1, start - 1);
      }
      lastPartEndBlk = end;
      if (lastOfKind && lastPartEndBlk + minPartSizeBlks <= blockCount) {
        logFmt(TLogLevel::INFO,
               isPartition ? "creating last free space partition from %d->%d" : "creating last free space disk from %d->%d",
               lastPartEndBlk + 1, blockCount - 1);
        addArea(lastPartEndBlk + 1, blockCount - 1);
      }
    }
    if (added) disk->sortPartitionList();
  }
}

// --- developer test disks ----------------------------------------------------

void TDiskManager::scanForPhysDisks() {
  logFmt(TLogLevel::INFO, "scanForPhysDisks - entered");
  removeAllDisks();
  logFmt(TLogLevel::INFO, "scanForPhysDisks: looking for test images (in folder specified by VNTTESTROOT env var)");
  const std::string testRoot = GetTestRootDir();
  if (!testRoot.empty()) scanTestRoot(testRoot);
  logFmt(TLogLevel::INFO, "scanForPhysDisks - done");
}

void TDiskManager::scanTestRoot(const std::string& testRoot) {
  // The test root ends with its delimiter.
  const std::string imagesPath = testRoot + "images";
  logFmt(TLogLevel::INFO, "ENV VNTTESTROOT=%s, imagesPath=%s", testRoot, imagesPath);
  if (!DirectoryExistsUNC(imagesPath)) {
    logFmt(TLogLevel::ERROR, "imagesPath=%s does not exist", imagesPath);
    return;
  }
  std::vector<std::string> files;
  FindFiles(files, imagesPath, "*.?mg", false);
  logFmt(TLogLevel::INFO, "imagesPath exists. Adding %d test images and internal simDisks.", files.size());
  for (const auto& f : files) addImageDisk(f, fScanForPartitions, true);

  for (const char* image : kSparseTestImages) {
    const std::string path = imagesPath + "/" + image;
    if (!FileExistsUNC(path)) continue;
    std::unique_ptr<TDisk> sparse = std::make_unique<TSparseDisk>(path);
    logFmt(TLogLevel::INFO, "Adding sparse testdisk \"%s\", path=%s", sparse->getName(), path);
    if (!addDisk(std::move(sparse))) disposeDisk(std::move(sparse));
  }

  IRAIDServices* raid = GetRAIDServices();
  if (TDisk* hfs = getDiskByID("ImageDisk_hfs_2partitions.dmg")) {
    struct SimSet {
      const char* name;
      TRAIDType type;
      int32_t members;
      TParityRotation rotation;
    };
    const SimSet sets[] = {{"winraid0", TRAIDType::RAID0, 2, TParityRotation::none},
                           {"winraid5", TRAIDType::RAID5, 3, TParityRotation::backwarddyn}};
    for (const SimSet& set : sets) {
      if (!raid) {
        logFmt(TLogLevel::INFO, "simulated RAID set %s skipped: no RAID support installed", set.name);
        continue;
      }
      TRAIDLayout layout{set.type, set.members, 63, 128, set.rotation, {}};
      keepObject(raid->createRAIDSimulator(*this, layout, hfs));
      int32_t number = 0;
      std::unique_ptr<TDisk> raidDisk = raid->createRAIDDisk(set.name, number);
      if (!raidDisk) continue;
      TRAIDLayout placed = layout;
      for (int32_t i = 0; i < set.members; ++i) {
        TDisk* member = getDiskByID(Format("RAIDSIM%.2d_%.2d", number, i));
        if (!member) continue;
        raid->setMember(*raidDisk, i, member);
        placed.setFirstSector(i, 63);
      }
      raid->setParameters(*raidDisk, placed);
      addRAIDDisk(std::move(raidDisk), true);
    }
  }

  auto sim1 = std::make_unique<TFileSystemSimDisk>(1, true);
  if (!addDisk(std::move(sim1))) disposeDisk(std::move(sim1));
  auto sim2 = std::make_unique<TFileSystemSimDisk>(2, true);
  sim2->setName("FSSIM W/PART");
  std::unique_ptr<TDisk> part0 = std::make_unique<TPartition>("Part0", sim2.get(), 0, sim2->getBlockCount() - 1);
  sim2->addPartition(std::move(part0));
  std::unique_ptr<TDisk> sim2Disk = std::move(sim2);
  if (!addDisk(std::move(sim2Disk))) disposeDisk(std::move(sim2Disk));

  addTestRAIDSets(imagesPath);
}

void TDiskManager::addTestRAIDSets(const std::string& imagesPath) {
  struct ImageSet {
    const char* prefix;
    const char* name;
    const char* found;
    int64_t firstSector;
    TParityRotation rotation;
  };
  const ImageSet sets[] = {{"win", "winraid5", "winraid5 image found", 63, TParityRotation::backwarddyn},
                           {"sil", "sil5", "sil5 image found", 0, TParityRotation::forward}};
  IRAIDServices* raid = GetRAIDServices();
  for (const ImageSet& set : sets) {
    const std::string firstID = Format("ImageDisk_%s_raid5_1.img", set.prefix);
    if (!getDiskByID(firstID)) continue;
    logFmt(TLogLevel::INFO, "%s - %s", Format("%s_raid5_1.img", set.prefix), std::string(set.found));
    if (!raid) {
      logFmt(TLogLevel::INFO, "RAID set %s skipped: no RAID support installed", set.name);
      continue;
    }
    int32_t number = 0;
    std::unique_ptr<TDisk> raidDisk = raid->createRAIDDisk(set.name, number);
    if (!raidDisk) continue;
    TRAIDLayout layout{TRAIDType::RAID5, 3, set.firstSector, 128, set.rotation, {}};
    for (int32_t i = 0; i < 3; ++i) {
      if (TDisk* member = getDiskByID(Format("ImageDisk_%s_raid5_%d.img", set.prefix, i + 1)))
        raid->setMember(*raidDisk, i, member);
      layout.setFirstSector(i, set.firstSector);
    }
    raid->setParameters(*raidDisk, layout);
    raid->setReferenceDisk(*raidDisk, getDiskByID(Format("ImageDisk_%s_raid5_disk.img", set.prefix)));
    raid->determineRefDiskLayout(*raidDisk);
    addRAIDDisk(std::move(raidDisk), true);
  }
}

// --- disk tree model ---------------------------------------------------------

TDiskManagerTreeModel::TDiskManagerTreeModel(TDiskManager* m, bool diskType, bool attributes)
    : manager(m), showDiskType(diskType), showAttributes(attributes) {}

TBaseObject* TDiskManagerTreeModel::getRoot() { return manager; }

bool TDiskManagerTreeModel::isLeaf(TBaseObject* node) {
  if (node && node == manager) return manager->getDiskCount() == 0;
  auto* disk = dynamic_cast<TDisk*>(node);
  if (!disk || dynamic_cast<TPartition*>(disk)) return true;
  return disk->getPartitionCount() == 0;
}

void TDiskManagerTreeModel::getText(TBaseObject* node, std::string& text) {
  text.clear();
  if (node && node == manager) {
    text = "Disks";
    return;
  }
  auto* disk = dynamic_cast<TDisk*>(node);
  if (!disk) return;
  const std::string name = disk->getName();
  text = Format("%s, %s", name.empty() ? std::string("Unknown") : name, FormatSize(disk->getSize()));
  if (showDiskType) {
    const auto type = static_cast<size_t>(disk->getDiskType());
    text += Format(" (%s)", type < DiskTypeNames.size() ? DiskTypeNames[type] : "Unknown");
  }
  if (showAttributes) {
    text += ", attr=";
    if (disk->isWhole()) text += "w";
    if (disk->isLost()) text += "l";
    text += "mnt=" + disk->getMountPoint();
  }
}

int32_t TDiskManagerTreeModel::getChildCount(TBaseObject* node) {
  if (node && node == manager) return manager->getDiskCount();
  auto* disk = dynamic_cast<TDisk*>(node);
  if (!disk || dynamic_cast<TPartition*>(disk)) return 0;
  return disk->getPartitionCount();
}

TBaseObject* TDiskManagerTreeModel::getChild(TBaseObject* node, int32_t index) {
  if (node && node == manager) return manager->getDisk(index);
  auto* disk = dynamic_cast<TDisk*>(node);
  return disk ? disk->getPartition(index) : nullptr;
}

int32_t TDiskManagerTreeModel::getImageIndex(TBaseObject* node, bool expanded) {
  auto* disk = dynamic_cast<TDisk*>(node);
  if (!disk) return 11;
  int32_t index = !disk->isWhole() ? 13 : disk->getDiskType() == TDiskType::Fixed ? 9 : 11;
  if (disk->isLost()) ++index;
  return index;
}

}  // namespace vantrel
