// TDisk's transfers: checked block reads with bad-block skipping and
// block-size translation, byte-offset reads and writes through per-thread I/O
// buffers, the developer fault simulation, and the disk as a byte stream.
#include <atomic>
#include <cstring>
#include <limits>

#include "disk/diskmath.h"
#include "disk/disks.h"
#include "foundation/utils.h"

namespace vantrel {

using diskmath::blocksToBytes;
using diskmath::kInt64Max;

namespace {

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

thread_local int64_t tUnreadBytes = 0;
thread_local TUnreadSpanCapture::Spans* tUnreadSpans = nullptr;
thread_local TReadStop* tReadStop = nullptr;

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

// Blocks needed for bytes (bytes >= 0).
int64_t blocksFor(int64_t bytes, int64_t bs) { return bytes / bs + (bytes % bs != 0 ? 1 : 0); }

}  // namespace

// --- block reads -------------------------------------------------------------

int64_t UnreadBytesOnThisThread() { return tUnreadBytes; }

void NoteUnreadBytes(const uint8_t* at, int64_t bytes) {
  if (bytes <= 0) return;
  if (tUnreadSpans)
    tUnreadSpans->emplace_back(at, bytes);
  else
    tUnreadBytes += bytes;
}

TUnreadSpanCapture::TUnreadSpanCapture(Spans& into) : previous_(tUnreadSpans) { tUnreadSpans = &into; }
TUnreadSpanCapture::~TUnreadSpanCapture() { tUnreadSpans = previous_; }

TReadStopScope::TReadStopScope(TReadStop* stop) : previous_(tReadStop) { tReadStop = stop; }
TReadStopScope::~TReadStopScope() { tReadStop = previous_; }
TReadStop* ReadStopOfThisThread() { return tReadStop; }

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
    // Blocks the medium never had (an image cut short, a partition claiming
    // more than its disk) count as unread, as unreadable sectors do: a save
    // that met them does not pass its file off as whole. The buffer is left
    // alone: a request refused at the door may come with a smaller one.
    NoteUnreadBytes(static_cast<uint8_t*>(buffer), cnt << getBlockShift());
    return false;
  }
  const int32_t shift = getBlockShift();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint8_t* const end = out + (cnt << shift);
  TReadStop* const stop = tReadStop;
  if (stop && stop->state_.load() == 2) {
    // The job was stopped in an unreadable area: it reads nothing more until it has seen the stop.
    std::memset(out, 0, static_cast<size_t>(end - out));
    NoteUnreadBytes(out, end - out);
    return false;
  }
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
        NoteUnreadBytes(out, n << shift);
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
      NoteUnreadBytes(out, end - out);
      return false;
    }
    if (result == RangeRead::ok) {
      out += n << shift;
      rangeFirst += n;
      rangeLast = reliability == 100 ? last : rangeFirst;
      continue;
    }

    ++errors;
    int requested = 1;
    if (stop && (stop->state_.compare_exchange_strong(requested, 2) || requested >= 2)) {
      // Stopped by the user: the rest of the area is not tried block by block.
      logFmt(TLogLevel::INFO, "readBlocks - the job was stopped: blocks %d to %d are left unread", rangeFirst, last);
      std::memset(out, 0, static_cast<size_t>(end - out));
      NoteUnreadBytes(out, end - out);
      return false;
    }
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
        NoteUnreadBytes(out, end - out);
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
    NoteUnreadBytes(out, step << shift);
    out += step << shift;
    rangeFirst += step;
    rangeLast = rangeFirst;
  }
  if (out < end) {
    // No range left to read although bytes remain: never hand them back stale.
    logFmt(TLogLevel::ERROR, "readBlocks - empty range at blk %d", rangeFirst);
    std::memset(out, 0, static_cast<size_t>(end - out));
    NoteUnreadBytes(out, end - out);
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
  // A partition may claim more blocks than its disk holds (an image cut
  // short): the bytes past the medium's end are zeros counted unread, and
  // those before it are read, however the request is cut into blocks.
  const int64_t total = BlocksOnMedium(this);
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
    // Bytes past the medium's end are unread ones; a failed read of blocks
    // on the medium counted its own.
    if (b >= total) NoteUnreadBytes(dest, remaining);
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

}  // namespace vantrel
