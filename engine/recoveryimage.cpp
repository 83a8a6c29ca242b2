// The disk tools that copy whole disks: an image file made of a disk, an
// image file written back onto a disk, one disk copied onto another, a disk
// read and written back in place (refresh), and a disk overwritten with zeros.
// Each reads in large chunks into one buffer, reports progress at most every
// 2 seconds, and judges read and write errors by what the disks counted
// during the job, not over their lifetime.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "disk/imagedisk.h"
#include "disk/sourcepaths.h"
#include "engine/recovery.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "platform/pathdevices.h"

namespace vantrel {

namespace {

constexpr int kProgressSeconds = 2;
constexpr int64_t kMaxRestoreErrors = 100;

// True when the two disks lie (in part) on the same device or file.
bool disksOverlap(TDisk* a, TDisk* b) {
  if (a->getBaseDisk() == b->getBaseDisk()) return true;
  std::vector<std::string> pa, pb;
  CollectDiskSourcePaths(a, pa);
  CollectDiskSourcePaths(b, pb);
  const TSaveGuard ga = SourceSaveGuard(pa);
  for (const std::string& p : pb) {
    if (p == "") continue;
    for (const std::string& q : pa)
      if (p == q) return true;
    if (!ga.empty() && !PathAvoidsSource(p, ga)) return true;
  }
  return false;
}

std::string folderOf(const std::string& fileName) {
  const std::filesystem::path p(fileName);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

struct TFreeBuffer {
  void operator()(void* p) const { std::free(p); }
};
using TBuffer = std::unique_ptr<uint8_t, TFreeBuffer>;

// Whether a job's progress report is due; a false answer of the report cancels.
class TProgressGate {
 public:
  TProgressGate() { watch_.start(); }
  // done of total as a percentage; true to go on.
  bool report(TRecovery& engine, int64_t done, int64_t total) {
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    watch_.stop();
    if (watch_.elapsedSeconds() < kProgressSeconds) return true;
    if (!engine.fireProgressEvent(true, percent)) return false;
    watch_.start();
    return true;
  }

 private:
  TStopWatch watch_;
};

// Reads the blocks of a chunk one by one after the chunk read failed or the
// disk counted errors during it; marks the blocks actually read.
void readBlockByBlock(TDisk* disk, int64_t first, int64_t n, int64_t blockSize, uint8_t* buffer,
                      std::vector<bool>& good) {
  for (int64_t i = 0; i < n; ++i) {
    uint8_t* at = buffer + i * blockSize;
    const int64_t errors = disk->getErrorCounter();
    good[static_cast<size_t>(i)] = disk->readBlocks(first + i, 1, at) && disk->getErrorCounter() == errors;
    if (!good[static_cast<size_t>(i)]) std::memset(at, 0, static_cast<size_t>(blockSize));
  }
}

// Turns off the skipping of known bad blocks along a disk's filter chain for
// as long as it lives: a skipped block reads as zeros and counts as read, and
// a refresh must not write those zeros over a sector it never read. A
// partition hands its reads to its parent, whose list and switches decide.
class TNoBadBlockSkipping {
 public:
  explicit TNoBadBlockSkipping(TDisk* disk) {
    int64_t shift = 0;
    for (TDisk* d = disk; d && saved_.size() < 16; d = ReadsGoTo(d, shift)) {
      saved_.push_back({d, d->AutoSkipBadBlocks, d->AutoAddBadBlocks});
      d->AutoSkipBadBlocks = false;
      d->AutoAddBadBlocks = false;
    }
  }
  ~TNoBadBlockSkipping() {
    for (const auto& s : saved_) {
      s.disk->AutoSkipBadBlocks = s.skip;
      s.disk->AutoAddBadBlocks = s.add;
    }
  }
  TNoBadBlockSkipping(const TNoBadBlockSkipping&) = delete;
  TNoBadBlockSkipping& operator=(const TNoBadBlockSkipping&) = delete;

 private:
  struct Saved {
    TDisk* disk;
    bool skip, add;
  };
  std::vector<Saved> saved_;
};

// An exception caught inside a disk tool: counted and logged as caught;
// answers the job's result, false.
bool jobException(TRecovery& engine, const std::exception& e) {
  engine.incFatalErrorCounter();
  engine.logCaughtException(e);
  return false;
}

}  // namespace

bool TRecovery::doCreateImageFile(TDisk* disk, const std::string& fileName) {
  const int32_t compression = FImageParams->compressionType;
  logFmt(TLogLevel::REPORT, "doCreateImageFile file=%s, disk=%s, comprType=%d", fileName,
         disk ? disk->getName() : std::string(), compression);
  FZeroFilledReadErrors.store(0);
  bool result = false;
  int64_t written = 0;
  bool opened = false;
  int64_t errorsAtStart = 0;
  int64_t zeroFilledBlocks = 0;
  // The read errors of the chunks the image got: those of a chunk whose read
  // failed and ended the image left no zeros in it.
  int64_t errorsWritten = 0;
  bool created = false;
  std::string workingName = fileName + ".incomplete";
  std::unique_ptr<TImageDisk> image;
  TBuffer buffer;
  try {
    if (!disk || !disk->open(false)) {
      logFmt(TLogLevel::ERROR, "Error opening disk!");
      throw EFatalError("Error opening disk!");
    }
    opened = true;
    errorsAtStart = disk->getErrorCounter();
    if (PathOnDisk(fileName, disk)) {
      const std::string text = Format(
          "The image file %s would lie on the disk %s it is made of: writing it would change the source. Choose a "
          "folder on another disk.",
          fileName, disk->getName());
      logFmt(TLogLevel::ERROR, "%s", text);
      throw EFatalError(text);
    }
    int64_t total = 0, free = 0;
    if (hasOption(TRecoveryOption::CheckDiskFreeImageCreation) &&
        GetDiskFreeSpaceUNC(folderOf(fileName), total, free) && disk->getSize() > free) {
      const std::string text =
          Format("%s free space at %s. That is not enough space to store the image %s with a size of %s",
                 FormatSize(free), fileName, disk->getName(), FormatSize(disk->getSize()));
      logFmt(TLogLevel::ERROR, "%s", text);
      throw EFatalError(text);
    }
    // The image is written under a name that says it is not whole, and takes
    // the name asked for only once it holds the whole disk: a run that ends
    // before its end without a word (the program killed, the power gone)
    // leaves no part of a disk under the name of a whole image.
    if (PathExistsUNC(workingName) && !MakeUniqueFileName(workingName)) workingName = fileName;
    image = std::make_unique<TImageDisk>(workingName, FImageParams->sourceSize,
                                         static_cast<TImageCompression>(compression), true);
    if (!image->isFileOpen()) {
      const std::string text = Format("Error creating image file %s", workingName);
      logFmt(TLogLevel::ERROR, "%s", text);
      throw EFatalError(text);
    }
    created = true;
    // The header names the image as the file asked for, which it becomes when whole.
    std::string id = "ImageDisk_" + fileName.substr(fileName.rfind('/') + 1);
    if (id.size() > 255) id.resize(255);
    image->fHdr.description = id;
    // A file of the name asked for is replaced (the user agreed), as it was
    // when the image was written in it.
    if (workingName != fileName && PathExistsUNC(fileName) && !DeleteFileUNC(fileName)) {
      const std::string text = Format("The file %s cannot be replaced", fileName);
      logFmt(TLogLevel::ERROR, "%s", text);
      throw EFatalError(text);
    }
    const int64_t blockSize = disk->getBlockSize();
    // The image takes the source's blocks as its own, as the image file's
    // sectors too: a disk of 4 KiB sectors is written in 4 KiB blocks (a
    // logical size alone, over the new image's 512-byte sectors, makes every
    // write a block translation the disk layer refuses), and its header keeps
    // that size for the reader. The size in bytes stays the one asked for.
    const int64_t imageBytes = image->getSize();
    image->setPhysicalBlockSize(static_cast<uint32_t>(blockSize));
    image->setBlockCount(imageBytes / blockSize);
    if (FImageParams->md5) image->startMD5();
    const int64_t burst = FScanParams->ScanBurstSize;
    int64_t chunk = compression != 0 ? image->fHdr.ComprClusSize : std::max(blockSize, burst);
    chunk = chunk / blockSize * blockSize;
    const int64_t blocksPerChunk = chunk / blockSize;
    buffer.reset(static_cast<uint8_t*>(allocateMemory(static_cast<int32_t>(chunk))));
    const int64_t blockCount = disk->getBlockCount();
    logFmt(TLogLevel::DEBUG,
           "disk.BlockCount=%d; disk.BlockSize=%d; bufSize=%d; bufBlkCount=%d; scanParams.ScanBurstSize=%d",
           blockCount, blockSize, chunk, blocksPerChunk, burst);
    TProgressGate progress;
    bool failed = false, cancelled = false;
    // Blocks on the bad-block list (an earlier job listed them) come back as
    // zeros without a read error: counted here, so the image says so too.
    // Only chunks the image got count: the one whose read failed ends the
    // image unwritten (past the end of a cut image, its blocks are unread too).
    int64_t unreadWritten = 0;
    for (int64_t b = 0; b < blockCount;) {
      const int64_t errorsBefore = disk->getErrorCounter();
      const int64_t n = std::min(blocksPerChunk, blockCount - b);
      if (n < 1) {
        logFmt(TLogLevel::ERROR, "Error: blksToRead=%d; blkCount=%d, blk=%d => exiting", n, blockCount, b);
        failed = true;
        break;
      }
      try {
        const int64_t unreadBefore = UnreadBytesOnThisThread();
        const bool read = disk->readBlocks(b, n, buffer.get());
        if (disk->hasVanished()) {
          logFmt(TLogLevel::ERROR, "the disk %s does not answer any more: the image stops at block %d",
                 disk->getName(), b);
          failed = true;
          break;
        }
        if (!read) {
          logFmt(TLogLevel::ERROR,
                 "Disk read error at block=%d, count=%d. Be sure that bad sector skipping in the options is enabled. "
                 "Exiting.",
                 b, n);
          failed = true;
          break;
        }
        if (!image->writeBlocks(b, n, buffer.get())) {
          logFmt(TLogLevel::ERROR,
                 "Error writing %d bytes to image file at position %d. Disk full or FAT32 partition 2GB file limit?",
                 n * blockSize, b * blockSize);
          failed = true;
          break;
        }
        written += n * blockSize;
        unreadWritten += UnreadBytesOnThisThread() - unreadBefore;
        errorsWritten += disk->getErrorCounter() - errorsBefore;
        if (!progress.report(*this, b, blockCount)) {
          // A cancel that came with the last chunk written stops nothing.
          cancelled = b + n < blockCount;
          break;
        }
      } catch (const std::exception& e) {
        jobException(*this, e);
      }
      b += n;
    }
    zeroFilledBlocks = (unreadWritten + blockSize - 1) / blockSize;
    result = !failed && !cancelled && written == disk->getSize();
  } catch (const std::exception& e) {
    result = jobException(*this, e);
  }
  // The MD5 is that of the bytes the image got: the disk's own data where
  // every block could be read.
  std::string md5 = disk ? disk->getMD5Text() : std::string();
  if (image) {
    image->finishMD5();
    if (FImageParams->md5) md5 = image->getMD5Text();
    image->close();
    // The side file tells what the image was made of.
    if (written > 0) image->writeInfo(ImageInfoFileName(fileName), disk);
    image.reset();
    // An image stopped before its end (a cancel, a read error, a full
    // destination) keeps what it got, but never the name of a whole image:
    // a compressed one even tells the whole disk's size in its header.
    if (created && written < disk->getSize()) {
      std::string target = workingName;
      if (workingName == fileName) {
        target = fileName + ".incomplete";
        if (PathExistsUNC(target) && !MakeUniqueFileName(target)) target.clear();
        if (!target.empty() && !RenameFileUNC(fileName, target)) target.clear();
      }
      if (!target.empty())
        logFmt(TLogLevel::WARNING, "the image holds %d of %d bytes of the disk: it is kept as %s", written,
               disk->getSize(), target);
      else
        logFmt(TLogLevel::ERROR, "the image holds %d of %d bytes of the disk and could not be renamed: %s", written,
               disk->getSize(), fileName);
    } else if (created && workingName != fileName && !RenameFileUNC(workingName, fileName)) {
      result = false;
      logFmt(TLogLevel::ERROR, "the whole image %s could not be given its name %s", workingName, fileName);
    }
  }
  buffer.reset();
  int64_t readErrors = 0;
  if (opened) {
    readErrors = disk->getErrorCounter() - errorsAtStart;
    disk->close();
  }
  logFmt(TLogLevel::INFO, "Disk read errors: %d; totalBytesWritten=%d; disk.size=%d; disk md5-hash=%s", readErrors,
         written, disk ? disk->getSize() : 0, md5);
  if ((errorsWritten > 0 || zeroFilledBlocks > 0) && written > 0) {
    FZeroFilledReadErrors.store(std::max(errorsWritten, zeroFilledBlocks));
    logFmt(TLogLevel::WARNING,
           "%d read error(s): the blocks that could not be read are zeros in the image, and its MD5 is that of the "
           "image, not of the disk",
           std::max(errorsWritten, zeroFilledBlocks));
  }
  return result;
}

bool TRecovery::doRestoreImageFile(TDisk* disk, const std::string& fileName) {
  logFmt(TLogLevel::INFO, "ImageFilename=%s, disk=%s", fileName, disk ? disk->getName() : std::string());
  bool result = true;
  bool opened = false;
  int64_t errorsAtStart = 0;
  std::unique_ptr<TImageDisk> image;
  TBuffer buffer;
  try {
    if (!disk) throw EFatalError("Error opening disk!");
    if (PathOnDisk(fileName, disk)) {
      const std::string text =
          Format("The image file %s lies on the disk %s it would be restored onto: the restore would overwrite it.",
                 fileName, disk->getName());
      logFmt(TLogLevel::ERROR, "%s", text);
      throw EFatalError(text);
    }
    if (!disk->open(true)) {
      logFmt(TLogLevel::ERROR, "Error opening disk!");
      throw EFatalError("Error opening disk!");
    }
    opened = true;
    errorsAtStart = disk->getErrorCounter();
    // Through the image disk: a compressed image is written as the disk it
    // holds, never as its coded bytes.
    image = std::make_unique<TImageDisk>(fileName, 0, TImageCompression::RAW, false);
    if (!image->isFileOpen()) {
      const std::string text = Format("error opening image file \"%s\"!", fileName);
      logFmt(TLogLevel::ERROR, "%s", text);
      throw EFatalError(text);
    }
    const int64_t blockSize = disk->getBlockSize();
    // An image whose end fills the disk's last block in part (one of a disk of
    // 512-byte sectors restored onto one of 4 KiB sectors) has that block
    // written too, zeros after its bytes: left out, the image's last sectors
    // would be missing on the disk without a word.
    const int64_t imageSize = image->getSize();
    const int64_t imageBlocks = (imageSize + blockSize - 1) / blockSize;
    const int64_t imageBytes = imageBlocks * blockSize;
    if (imageBytes > 0 && disk->getSize() < imageBytes &&
        hasOption(TRecoveryOption::CheckDiskFreeImageRestore)) {
      logFmt(TLogLevel::ERROR,
             "disk %s has a size of %s. That is not enough space to store the image file with a size of %s",
             disk->getName(), FormatSize(disk->getSize()), FormatSize(imageBytes));
      result = false;
    } else if (imageBytes > 0) {
      const int64_t chunkBlocks = std::max<int64_t>(blockSize, FScanParams->ScanBurstSize) / blockSize;
      const int64_t bufSize = chunkBlocks * blockSize;
      buffer.reset(static_cast<uint8_t*>(allocateMemory(static_cast<int32_t>(bufSize))));
      logFmt(TLogLevel::INFO, "Image file blockCount=%d ; disk.imgBlkCount=%d, bufSize=%d", imageBlocks,
             disk->getBlockCount(), bufSize);
      TProgressGate progress;
      int64_t current = chunkBlocks;
      // Blocks that could not be written even on their own (past the end of
      // a disk smaller than the image, or refused by it): lost, so the job fails.
      int64_t lostBlocks = 0;
      const int64_t diskBlocks = disk->getBlockCount();
      for (int64_t b = 0; b < imageBlocks;) {
        int64_t n = std::min(current, imageBlocks - b);
        // A chunk reaching past the disk's end writes its blocks that fit in
        // one go: failed whole, it would be written again block by block
        // with the whole chunk read again for each.
        if (b < diskBlocks) n = std::min(n, diskBlocks - b);
        const int64_t available = std::min(n * blockSize, imageSize - b * blockSize);
        if (available < n * blockSize)
          std::memset(buffer.get() + available, 0, static_cast<size_t>(n * blockSize - available));
        if (!image->read(b * blockSize, available, buffer.get())) {
          logFmt(TLogLevel::ERROR, "Error reading from image file. Pos=%d, bytesToRead=%d, bytesRead=%d. Exiting.",
                 b * blockSize, n * blockSize, 0);
          result = false;
          break;
        }
        if (disk->writeBlocks(b, n, buffer.get())) {
          current = chunkBlocks;
        } else {
          logFmt(TLogLevel::ERROR, "Error writing to disk at block %d, count=%d. Trying to write single blocks.", b,
                 n);
          current = 1;
          if (n >= 2)
            n = 0;  // the same blocks again, one at a time
          else
            ++lostBlocks;
        }
        // A write past the disk's end fails without the disk counting it.
        if (std::max(disk->getErrorCounter() - errorsAtStart, lostBlocks) > kMaxRestoreErrors) {
          logFmt(TLogLevel::ERROR, "More than 100 write errors. Stopping operation.");
          result = false;
          break;
        }
        b += n;
        if (!progress.report(*this, b, imageBlocks)) {
          // A disk restored in part is no restored disk; one whose last chunk
          // was written when the cancel came is.
          if (b < imageBlocks) {
            result = false;
            logFmt(TLogLevel::WARNING,
                   "the restore was stopped: the disk holds the first %d of the image's %d bytes, after them what "
                   "it held before",
                   b * blockSize, imageSize);
          }
          break;
        }
      }
      if (lostBlocks > 0) {
        logFmt(TLogLevel::ERROR, "%d block(s) of the image could not be written to the disk", lostBlocks);
        result = false;
      }
    }
  } catch (const std::exception& e) {
    result = jobException(*this, e);
  }
  const int64_t writeErrors = opened ? disk->getErrorCounter() - errorsAtStart : 0;
  logFmt(TLogLevel::INFO, "Disk write errors: %d", writeErrors);
  if (writeErrors > 0) result = false;
  if (image) {
    image->close();
    image.reset();
  }
  buffer.reset();
  if (opened) disk->close();
  return result;
}

bool TRecovery::doCopyDisk(TDisk* source, TDisk* destination) {
  if (!source || !destination) {
    logFmt(TLogLevel::ERROR, "Error opening source disk!");
    return false;
  }
  logFmt(TLogLevel::INFO, "srcDisk=%s (%s); destDisk=%s (%s)", source->getName(), FormatSize(source->getSize()),
         destination->getName(), FormatSize(destination->getSize()));
  FZeroFilledReadErrors.store(0);
  bool result = false;
  bool sourceOpened = false, destinationOpened = false;
  int64_t zeroBlocks = 0;
  int64_t sourceErrors0 = 0, destinationErrors0 = 0;
  int64_t failedReads = 0, failedWrites = 0;
  TBuffer buffer;
  try {
    if (disksOverlap(source, destination)) {
      const std::string text = Format(
          "The source disk %s and the destination disk %s lie on the same disk: the copy would overwrite what it "
          "reads.",
          source->getName(), destination->getName());
      logFmt(TLogLevel::ERROR, "%s", text);
      throw EFatalError(text);
    }
    if (!source->open(false)) {
      logFmt(TLogLevel::ERROR, "Error opening source disk!");
      throw EFatalError("Error opening source disk!");
    }
    sourceOpened = true;
    if (!destination->open(true)) {
      const std::string text =
          "Error opening destination disk. Check that you have administrator privileges for writing to destination "
          "disk.";
      logFmt(TLogLevel::ERROR, "%s", text);
      throw EFatalError(text);
    }
    destinationOpened = true;
    sourceErrors0 = source->getErrorCounter();
    destinationErrors0 = destination->getErrorCounter();
    if (destination->getSize() < source->getSize()) {
      logFmt(TLogLevel::ERROR, "destDisk.size < srcDisk.Size (%d < %d)", destination->getSize(), source->getSize());
    } else {
      const int64_t sourceBlock = source->getBlockSize();
      const int64_t destinationBlock = destination->getBlockSize();
      const int64_t common = std::max(sourceBlock, destinationBlock);
      const int64_t chunkBytes = std::max<int64_t>(common, FScanParams->ScanBurstSize) / common * common;
      const int64_t chunkBlocks = chunkBytes / sourceBlock;
      const int64_t blockCount = source->getBlockCount();
      buffer.reset(static_cast<uint8_t*>(allocateMemory(static_cast<int32_t>(chunkBytes))));
      logFmt(TLogLevel::DEBUG, "srcDisk.BlockCount=%d ; bufSize=%d ; scanParams.ScanBurstSize=%d", blockCount,
             chunkBytes, FScanParams->ScanBurstSize);
      TProgressGate progress;
      bool cancelled = false;
      int64_t destinationPos = 0;
      std::vector<bool> good(static_cast<size_t>(chunkBlocks));
      for (int64_t b = 0; b < blockCount;) {
        const int64_t n = std::min(chunkBlocks, blockCount - b);
        const int64_t bytes = n * sourceBlock;
        // Zeroed first: no byte of an earlier chunk can stand in for an
        // unreadable block, and a short last chunk is padded with zeros.
        std::memset(buffer.get(), 0, static_cast<size_t>(chunkBytes));
        const int64_t errors = source->getErrorCounter();
        const int64_t unread = UnreadBytesOnThisThread();
        // Blocks on the bad-block list read as zeros without an error.
        const bool read = source->readBlocks(b, n, buffer.get());
        if (source->hasVanished()) {
          logFmt(TLogLevel::ERROR, "the disk %s does not answer any more: the copy stops at block %d",
                 source->getName(), b);
          ++failedReads;
          break;
        }
        if (!read || source->getErrorCounter() != errors || UnreadBytesOnThisThread() != unread) {
          // Block by block: what can be read is copied, the rest is zeros.
          ++failedReads;
          // Known bad blocks are read again too, so that every block that
          // goes out as zeros is counted.
          TNoBadBlockSkipping everyBlock(source);
          readBlockByBlock(source, b, n, sourceBlock, buffer.get(), good);
          zeroBlocks += std::count(good.begin(), good.begin() + n, false);
        }
        const int64_t destinationFirst = destinationPos / destinationBlock;
        const int64_t destinationCount = (bytes + destinationBlock - 1) / destinationBlock;
        if (!destination->writeBlocks(destinationFirst, destinationCount, buffer.get())) ++failedWrites;
        destinationPos += bytes;
        b += n;
        if (!progress.report(*this, b, blockCount)) {
          cancelled = b < blockCount;
          if (cancelled)
            logFmt(TLogLevel::WARNING,
                   "the copy was stopped: the destination holds the first %d of the source's %d bytes, after them "
                   "what it held before",
                   b * sourceBlock, source->getSize());
          break;
        }
      }
      result = !cancelled && failedReads == 0 && failedWrites == 0 &&
               source->getErrorCounter() == sourceErrors0 && destination->getErrorCounter() == destinationErrors0;
    }
  } catch (const std::exception& e) {
    result = jobException(*this, e);
  }
  logFmt(TLogLevel::INFO, "Source disk read errors: %d (%d) / Dest. disk write errors: %d (%d)",
         sourceOpened ? source->getErrorCounter() - sourceErrors0 : 0, failedReads,
         destinationOpened ? destination->getErrorCounter() - destinationErrors0 : 0, failedWrites);
  if (zeroBlocks > 0) {
    FZeroFilledReadErrors.store(zeroBlocks);
    logFmt(TLogLevel::WARNING, "%d block(s) could not be read: the destination holds zeros in their place", zeroBlocks);
  }
  buffer.reset();
  if (destinationOpened) destination->close();
  if (sourceOpened) source->close();
  return result;
}

bool TRecovery::doRefreshDisk(TDisk* disk) {
  if (!disk) return false;
  logFmt(TLogLevel::INFO, "aDisk=%s (%s)", disk->getName(), FormatSize(disk->getSize()));
  bool result = false;
  bool opened = false;
  int64_t failedReads = 0, failedWrites = 0, errorsAtStart = 0;
  TBuffer buffer;
  try {
    if (!disk->open(true)) {
      const std::string text =
          "Error opening disk. Check that you have administrator privileges for writing to destination disk.";
      logFmt(TLogLevel::ERROR, "%s", text);
      throw EFatalError(text);
    }
    opened = true;
    errorsAtStart = disk->getErrorCounter();
    TNoBadBlockSkipping readEveryBlock(disk);
    const int64_t blockSize = disk->getBlockSize();
    const int64_t chunkBytes = std::max<int64_t>(blockSize, FScanParams->ScanBurstSize) / blockSize * blockSize;
    const int64_t chunkBlocks = chunkBytes / blockSize;
    const int64_t blockCount = disk->getBlockCount();
    buffer.reset(static_cast<uint8_t*>(allocateMemory(static_cast<int32_t>(chunkBytes))));
    logFmt(TLogLevel::DEBUG, "aDisk.BlockCount=%d ; bufSize=%d ; scanParams.ScanBurstSize=%d", blockCount, chunkBytes,
           FScanParams->ScanBurstSize);
    TProgressGate progress;
    bool cancelled = false;
    std::vector<bool> good(static_cast<size_t>(chunkBlocks));
    for (int64_t b = 0; b < blockCount;) {
      const int64_t n = std::min(chunkBlocks, blockCount - b);
      // Zeroed first, so no byte of an earlier chunk can be written anywhere.
      std::memset(buffer.get(), 0, static_cast<size_t>(chunkBytes));
      const int64_t errors = disk->getErrorCounter();
      if (disk->readBlocks(b, n, buffer.get()) && disk->getErrorCounter() == errors) {
        if (!disk->writeBlocks(b, n, buffer.get())) ++failedWrites;
      } else {
        // Some block could not be read: only the blocks read on their own go
        // back, in runs; a sector that could not be read is left as it is.
        ++failedReads;
        readBlockByBlock(disk, b, n, blockSize, buffer.get(), good);
        for (int64_t i = 0; i < n;) {
          if (!good[static_cast<size_t>(i)]) {
            ++i;
            continue;
          }
          int64_t j = i;
          while (j < n && good[static_cast<size_t>(j)]) ++j;
          if (!disk->writeBlocks(b + i, j - i, buffer.get() + i * blockSize)) ++failedWrites;
          i = j;
        }
      }
      b += n;
      if (!progress.report(*this, b, blockCount)) {
        cancelled = b < blockCount;
        if (cancelled)
          logFmt(TLogLevel::WARNING, "the refresh was stopped: the first %d of the disk's %d bytes were refreshed",
                 b * blockSize, disk->getSize());
        break;
      }
    }
    result = !cancelled && failedReads == 0 && failedWrites == 0;
  } catch (const std::exception& e) {
    result = jobException(*this, e);
  }
  logFmt(TLogLevel::INFO, "disk read errors: %d / write errors: %d / errorcounter: %d", failedReads, failedWrites,
         opened ? disk->getErrorCounter() - errorsAtStart : 0);
  buffer.reset();
  if (opened) disk->close();
  return result;
}

bool TRecovery::doWipeDisk(TDisk* disk) {
  // The finished message counts the passes done: one when every block was written.
  FItemsProcessed.store(0);
  if (!disk || !disk->open(true)) {
    logFmt(TLogLevel::ERROR, "unable to open disk %s for writing", disk ? disk->getName() : std::string());
    return false;
  }
  bool result = true;
  try {
    const int64_t blockSize = disk->getBlockSize();
    const int64_t burst = FWipeParams->burstSize;
    const int64_t chunkBlocks = burst / blockSize;
    if (chunkBlocks == 0) {
      // The size compared is the wipe burst size: name that one.
      logFmt(TLogLevel::ERROR,
             "scanParams.ScanBurstSize < disk.Blocksize (%d < %d). Set larger scanburstsize in options!", burst,
             blockSize);
      result = false;
    } else {
      const int64_t chunkBytes = chunkBlocks * blockSize;
      const int64_t blockCount = disk->getBlockCount();
      logFmt(TLogLevel::INFO, "scanParams.ScanBurstSize=%d; disk.Blocksize=%d; bufSize=%d; disk.BlockCount=%d", burst,
             blockSize, chunkBytes, blockCount);
      TBuffer buffer(static_cast<uint8_t*>(allocateMemory(static_cast<int32_t>(chunkBytes))));
      std::memset(buffer.get(), 0, static_cast<size_t>(chunkBytes));
      TProgressGate progress;
      for (int64_t p = 0; p < blockCount;) {
        const int64_t n = std::min(chunkBlocks, blockCount - p);
        if (!disk->writeBlocks(p, n, buffer.get())) {
          logFmt(TLogLevel::ERROR, "wipedisk: error while wiping disk. blocks: %d..%d", p, p + n - 1);
          result = false;
          break;
        }
        p += n;
        if (!progress.report(*this, p, blockCount)) {
          // A disk wiped in part is no wiped disk; one whose last chunk was
          // written when the cancel came is.
          if (p < blockCount) {
            result = false;
            logFmt(TLogLevel::WARNING,
                   "the wipe was stopped: the first %d of the disk's %d bytes are overwritten, the rest is as it was",
                   p * blockSize, disk->getSize());
          }
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    result = jobException(*this, e);
  }
  disk->close();
  if (result) FItemsProcessed.store(1);
  return result;
}

}  // namespace vantrel
