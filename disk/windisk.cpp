/*
 * Lists the machine's block devices and mounted volumes as disks and does their raw reads and
 * writes. scanForPhysDisks builds a TWinDisk per usable device; scanForOSVolumes builds one per
 * mounted device and hands it to the physical disk it rests on, so the physical scan must come
 * first for owners to be found. A TWinDisk opens its device briefly at construction to learn size
 * and placement, then closes it; block access needs a new open. Reads track failures across calls,
 * so a device that went away is recognised and no longer waited for.
 */
#include "disk/windisk.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "platform/blockdevices.h"
#include "platform/mounts.h"
#include "platform/sysfs.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// The size and start files in sysfs count units of 512 bytes, whatever the device's logical sector
// size is.
constexpr uint64_t kSysfsSector = 512;
// Device stacks (partition -> md -> dm ...) are followed no deeper than this.
constexpr int kMaxStackDepth = 16;

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 520 & 519 is 512
// and is refused.
bool validSectorSize(uint64_t v) { return v >= 512 && v <= 65536 && (v & (v - 1)) == 0; }

// Sorted, because directory order is arbitrary and callers take the first match. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const auto& e : it) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The whole device of a partition ("sda" for "sda1"); empty when name is no partition.
std::string partitionParent(const std::string& sysRoot, const std::string& name) {
  std::error_code ec;
  for (const std::string& disk : listFolder(sysRoot + "/sys/block")) {
    // The kernel puts a "partition" file in a partition's folder, so other subfolders of a disk,
    // such as "queue", do not match.
    if (fs::exists(sysRoot + "/sys/block/" + disk + "/" + name + "/partition", ec)) return disk;
  }
  return "";
}

int64_t sysfsBytes(const std::string& sizeFile) {
  uint64_t sectors = 0;
  // The limit is divided rather than the count multiplied, so the test itself cannot overflow. An
  // unreadable size also gives 0; 2048 sectors give 1048576 bytes.
  if (!ReadSysNumber(sizeFile, sectors) || sectors > static_cast<uint64_t>(kInt64Max) / kSysfsSector) return 0;
  return static_cast<int64_t>(sectors * kSysfsSector);
}

// The whole disks under a device, following md and dm slaves. The start is
// known only where the device is the disk itself or one of its partitions.
void collectExtents(const std::string& sysRoot, const std::string& name, int depth, std::set<std::string>& visited,
                    std::vector<TWinDiskExtent>& out) {
  // The visited set ends loops and lets a device reached by two paths be walked once. A name with
  // a slash would point outside the block folder. Depth 16 is still followed, 17 is not.
  if (depth > kMaxStackDepth || name.empty() || name.find('/') != std::string::npos || !visited.insert(name).second)
    return;
  const std::string block = sysRoot + "/sys/block/";
  // The first extent found for a disk wins: two partitions of one disk under the same md device
  // give a single entry, with the length of the first.
  auto addExtent = [&](const std::string& disk, int64_t start, int64_t length) {
    for (const auto& e : out)
      if (e.diskName == disk) return;
    out.push_back({disk, start, length});
  };
  std::error_code ec;
  std::string whole = name;
  std::string partDir;
  // Whole devices have their own folder in /sys/block; a partition has one inside its disk's
  // folder, so a name not found here must have a parent or is dropped.
  if (!fs::is_directory(block + name, ec)) {
    whole = partitionParent(sysRoot, name);
    if (whole.empty()) return;
    partDir = block + whole + "/" + name;
  }
  // Read from the whole device even for a partition, so a partition of an md device leads on to
  // the disks below that device.
  const std::vector<std::string> slaves = listFolder(block + whole + "/slaves");
  if (slaves.empty()) {
    if (partDir.empty()) {
      // At depth 0 the device is the disk itself and starts at 0. Further down, its place inside
      // the upper device is not known, which -1 marks.
      addExtent(whole, depth == 0 ? 0 : -1, sysfsBytes(block + whole + "/size"));
    } else {
      uint64_t start = 0;
      // A start sector of 2048 becomes byte 1048576. An unreadable start, or one too large for the
      // multiplication, is reported as -1 too.
      const bool known = depth == 0 && ReadSysNumber(partDir + "/start", start) &&
                         start <= static_cast<uint64_t>(kInt64Max) / kSysfsSector;
      addExtent(whole, known ? static_cast<int64_t>(start * kSysfsSector) : -1, sysfsBytes(partDir + "/size"));
    }
    return;
  }
  // The greater depth is also what makes the starts below come out as unknown.
  for (const std::string& s : slaves) collectExtents(sysRoot, s, depth + 1, visited, out);
}

// The link in a /dev/disk/by-* folder that points at the device: the first by
// name, links that carry only a number (wwn-, nvme-eui.) after named ones.
std::string linkTo(const std::string& folder, const std::string& device) {
  std::string best;
  auto rank = [](const std::string& link) {
    for (const char* p : {"wwn-", "nvme-eui.", "nvme-uuid.", "nvme-nvme."})
      if (link.rfind(p, 0) == 0) return 1;
    return 0;
  };
  for (const std::string& link : listFolder(folder)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(folder + "/" + link, ec);
    // Only the last part of the link's target is compared, so "../../sda1" matches "sda1" without
    // the target having to exist.
    if (ec || target.filename().string() != device) continue;
    // The strict comparison keeps the earlier name when two links rank the same.
    if (best.empty() || rank(link) < rank(best)) best = link;
  }
  return best;
}

// The kernel name of a mount's device: by its number through /sys/dev/block,
// else by its source path; empty for mounts without a block device.
std::string mountDeviceName(const TMountEntry& m, const std::string& sysRoot) {
  // Major 0 marks file systems without a block device number of their own, btrfs among them, so
  // for these the source path has to tell.
  if (m.hasDevNumber && m.major != 0) {
    std::error_code ec;
    const fs::path target =
        fs::read_symlink(sysRoot + "/sys/dev/block/" + std::to_string(m.major) + ":" + std::to_string(m.minor), ec);
    if (!ec && !target.filename().empty()) return target.filename().string();
  }
  return DeviceNameOfPath(m.source, sysRoot);
}

// The mount that shows "/" now: the last one at that point.
const TMountEntry* rootMount(const std::vector<TMountEntry>& table) {
  // A later mount at the same point covers the earlier ones. The result points into the table,
  // which must outlive it and stay unchanged.
  const TMountEntry* found = nullptr;
  for (const auto& m : table)
    if (m.mountPoint == "/") found = &m;
  return found;
}

std::string productText(const TBlockDeviceInfo& d) {
  // A loop device is best known by the file behind it, so the file name stands in for vendor and
  // model.
  if (d.kind == TBlockDeviceKind::Loop) return fs::path(d.backingFile).filename().string();
  std::string text = d.vendor;
  if (!d.model.empty()) text += (text.empty() ? "" : " ") + d.model;
  return text;
}

}  // namespace

// --- the disk ------------------------------------------------------------------

TWinDisk::TWinDisk(const TBlockDeviceInfo& device, const std::string& sysRoot)
    : TDisk("TWinDisk"), fDeviceKind(kPhysicalDrive), fDeviceName(device.name), sysRoot_(sysRoot), device_(device) {
  // Provisional until readGeometry learns the real sector size; it remains if the device cannot be
  // opened.
  setPhysicalBlockSize(512);
  devicePath = device.devicePath;
  mountPoint = device.devicePath;
  sourceName_ = device.sourceName.empty() ? device.devicePath : device.sourceName;
  const std::string product = productText(device);
  name = product.empty() ? device.name : Format("%s (%s)", device.name, product);
  flags |= dfisWhole | dfOSdisk;
  // The optical test comes first, since such a drive may be marked removable as well.
  diskType = device.isCdDvd ? TDiskType::CD_DVD : device.removable ? TDiskType::Removable : TDiskType::Fixed;
  readDeviceInfo();
}

TWinDisk::TWinDisk(const TMountedVolume& volume, const std::string& sysRoot)
    : TDisk("TWinDisk"), fDeviceKind(kDriveLetter), fDeviceName(volume.name), sysRoot_(sysRoot) {
  setPhysicalBlockSize(512);
  devicePath = volume.devicePath;
  mountPoint = volume.mountPoint;
  sourceName_ = volume.byIdPath.empty() ? volume.devicePath : volume.byIdPath;
  name = volume.label.empty() ? volume.mountPoint : Format("%s (%s)", volume.mountPoint, volume.label);
  flags |= dfOSpart;
  diskType = TDiskType::Fixed;
  // Kept aside here; readDeviceInfo turns them into flags once the device has been opened, so an
  // unopenable volume carries neither.
  runsOS_ = volume.runsOS;
  fContainsPageFile = volume.holdsSwapFile;
  device_.name = volume.name;
  device_.devicePath = volume.devicePath;
  readDeviceInfo();
}

// Closes the handles directly: closeImpl would first trade a writable handle for a new read-only
// one. Written data is flushed before the handle goes.
TWinDisk::~TWinDisk() {
  freePartitions();
  if (directHandle_ >= 0) ::close(directHandle_);
  if (fHandle >= 0) {
    if (openedWritable) ::fsync(fHandle);
    ::close(fHandle);
    fHandle = -1;
  }
}

// Free bytes as readDeviceInfo found them, so for a volume the value differs between scans when
// its free space has changed.
uint64_t TWinDisk::getModificationIndicator() { return freeBytes_; }

std::string TWinDisk::getSourceName() { return sourceName_; }

void TWinDisk::readDeviceInfo() {
  if (fDeviceKind == kDriveLetter) {
    int64_t total = 0;
    int64_t available = 0;
    // Asked through the mount point, so it works even where the device itself cannot be opened.
    if (GetDiskFreeSpaceUNC(sysRoot_ + mountPoint, total, available)) freeBytes_ = static_cast<uint64_t>(available);
  }
  // Opened just for the queries below and closed again at the end. A failure leaves the disk
  // without geometry, extents or the flags of a volume.
  if (!open(false)) {
    logFmt(TLogLevel::ERROR, "Error: Cannot open %s", devicePath);
    return;
  }
  // The session start is checked against the block count, so the geometry must be read first.
  if (readGeometry() && diskType == TDiskType::CD_DVD) readLastSession();
  if (fDeviceKind == kDriveLetter) {
    readVolumeExtents();
    if (runsOS_) flags |= dfrunsOS;
    if (fContainsPageFile) flags |= dfpagefile;
  }
  close();
}

// Sets block size and block count from the open handle. Anything but a block device or a regular
// file counts as a failure and leaves both alone.
bool TWinDisk::readGeometry() {
  struct stat st {};
  uint64_t size = 0;
  uint32_t sector = 512;
  bool ok = false;
  if (fHandle >= 0 && ::fstat(fHandle, &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      int logical = 0;
      ok = ::ioctl(fHandle, BLKGETSIZE64, &size) == 0;
      // A failed query or an odd sector size is no error: the default of 512 stays.
      if (ok && ::ioctl(fHandle, BLKSSZGET, &logical) == 0 && logical > 0 &&
          validSectorSize(static_cast<uint64_t>(logical)))
        sector = static_cast<uint32_t>(logical);
    } else if (S_ISREG(st.st_mode)) {
      // A file standing for a device (a test tree): its size, in 512-byte sectors.
      size = static_cast<uint64_t>(st.st_size);
      ok = true;
    }
  }
  if (!ok) {
    logFmt(TLogLevel::WARNING, "Error: Cannot get drive geometry %s, ctlcode=%d", devicePath,
           static_cast<uint64_t>(BLKGETSIZE64));
    return false;
  }
  if (size > static_cast<uint64_t>(kInt64Max)) size = static_cast<uint64_t>(kInt64Max);
  setPhysicalBlockSize(sector);
  // The sector size is set before this, as the division uses the block size. A partial block at
  // the end is dropped: 1000000 bytes in blocks of 512 give 1953 blocks.
  setBlockCount(static_cast<int64_t>(size / getBlockSize()));
  logFmt(TLogLevel::DEBUG, "physicalBlockSize=%d, BlockSize=%d, BlockCount=%d, Size=%d", physicalBlockSize,
         getBlockSize(), getBlockCount(), getSize());
  return true;
}

void TWinDisk::readLastSession() {
  // A multi-session disc is read from its last session.
  cdrom_multisession ms{};
  // Asks for the address as a block number instead of minutes, seconds and frames.
  ms.addr_format = CDROM_LBA;
  if (::ioctl(fHandle, CDROMMULTISESSION, &ms) != 0) {
    logFmt(TLogLevel::WARNING, "SCSI TOC failed!");
    return;
  }
  const int64_t lba = ms.xa_flag ? ms.addr.lba : 0;
  logFmt(TLogLevel::DEBUG, "lastSessionStartLBA=%d", lba);
  // A start of 0 or one beyond the disc leaves the offset alone. Block 11400 with blocks of 2048
  // bytes gives offset 23347200.
  if (lba > 0 && lba < getBlockCount()) setFileSystemOffset(lba * getBlockSize());
}

void TWinDisk::readVolumeExtents() {
  std::set<std::string> visited;
  // Emptied first, so a repeated call does not mix old extents with new ones.
  fDiskExtents.clear();
  collectExtents(sysRoot_, fDeviceName, 0, visited, fDiskExtents);
  if (fDiskExtents.empty()) {
    logFmt(TLogLevel::ERROR, "Cannot get volume extents of %s", devicePath);
    return;
  }
  for (const auto& e : fDiskExtents) logFmt(TLogLevel::INFO, "volume %s belongs to physical disk %s", mountPoint, e.diskName);
}

// Opens the device in one of three ways and replaces the current handle on success. The flags
// fLocked and fMounted are opposites after a successful open and tell which kind it was.
bool TWinDisk::openDevice(bool writable, bool authorize, bool queryOnly) {
  openedWritable = writable;
  fAuthorize = authorize;
  logFmt(TLogLevel::DEBUG, "open path=%s, access=%s", devicePath, writable ? "O_RDWR|O_EXCL" : "O_RDONLY");
  int fd = -1;
  if (writable) {
    fd = OpenBlockDeviceForWritingExclusive(devicePath);  // logs the sentence for the user itself
  } else if (queryOnly) {
    // Enough for the size queries, also of a drive without a medium.
    fd = ::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } else {
    fd = OpenBlockDeviceReadOnly(devicePath);
  }
  // errno still belongs to the failed open here; a call placed in between could overwrite it.
  if (fd < 0 && !writable) logFmt(TLogLevel::WARNING, "Lasterror: %s", DescribeOpenError(devicePath, errno, false));
  if (fd < 0) {
    logFmt(TLogLevel::ERROR, "Error opening %s", devicePath);
    openedWritable = false;
    return false;
  }
  // The old handle is closed only now, when the new one is known to be good.
  if (fHandle >= 0) ::close(fHandle);
  fHandle = fd;
  // The kernel grants the exclusive open only while nothing on the device is mounted.
  fLocked = writable;
  fMounted = !writable;
  logFmt(TLogLevel::INFO, "openImpl on %s (writable=%d, fMounted=%d, fLocked=%d)", devicePath, writable ? 1 : 0,
         fMounted ? 1 : 0, fLocked ? 1 : 0);
  return true;
}

bool TWinDisk::openImpl(bool writable) { return openDevice(writable, true, false); }

void TWinDisk::closeImpl() {
  // Must run while the writable handle is still open, as it flushes through it. The read-only
  // handle it may leave behind is closed next.
  finishWriteOperationImpl();
  if (fHandle >= 0) ::close(fHandle);
  fHandle = -1;
  if (directHandle_ >= 0) ::close(directHandle_);
  directHandle_ = -1;
  fLocked = false;
  fMounted = false;
}

// Ends a write phase: flushes, then swaps the writable handle for a read-only one, which gives up
// the exclusive claim while the disk stays readable. Further writes are refused until the disk is
// opened for writing again.
void TWinDisk::finishWriteOperationImpl() {
  logFmt(TLogLevel::INFO, "finishWriteOperationImpl on %s (fMounted=%d, fLocked=%d)", devicePath, fMounted ? 1 : 0,
         fLocked ? 1 : 0);
  // Makes a second call, or one on a disk opened for reading, do nothing.
  if (fHandle < 0 || !openedWritable) return;
  // A failed flush is logged and the switch to read-only goes on.
  if (::fsync(fHandle) != 0)
    logFmt(TLogLevel::ERROR, "finishWriteOperationImpl: flushing %s failed: %s", devicePath,
           std::string(std::strerror(errno)));
  const int readOnly = OpenBlockDeviceReadOnly(devicePath);
  if (readOnly < 0) {
    logFmt(TLogLevel::ERROR, "finishWriteOperationImpl: %s", DescribeOpenError(devicePath, errno, false));
    return;  // keeps the writable handle rather than none
  }
  ::close(fHandle);
  fHandle = readOnly;
  openedWritable = false;
  fLocked = false;
  fMounted = true;
}

bool TWinDisk::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  const int64_t bs = deviceBlockSize();
  // Dividing the limit keeps the products below from overflowing: with blocks of 512 the highest
  // first block is 18014398509481983. Arguments refused here leave the buffer and the error
  // counter untouched.
  if (fHandle < 0 || first < 0 || count < 0 || first > kInt64Max / bs || count > kInt64Max / bs) return false;
  const int64_t offset = first * bs;
  const int64_t bytes = count * bs;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (vanished_) {
    // Each read of a disk that went away would cost the device's time-out.
    std::memset(out, 0, static_cast<size_t>(bytes));
    incErrorCounter(1);
    return false;
  }
  int64_t got = 0;
  int error = 0;
  // pread may return less than asked, so the loop goes on from where it stopped; an interrupted
  // call is simply repeated.
  while (got < bytes) {
    const ssize_t n = ::pread(fHandle, out + got, static_cast<size_t>(bytes - got), static_cast<off_t>(offset + got));
    if (n > 0) {
      got += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = n < 0 ? errno : 0;  // 0: the device ended early (it shrank or lost its medium)
      break;
    }
  }
  // An EIO gets a second try past the page cache, for the whole request. If that succeeds the read
  // counts as good and ends the row of failures; other errors are not retried.
  if (got == bytes || (error == EIO && readDirect(offset, bytes, out))) {
    failuresInRow_ = 0;
    lastGoodOffset_ = offset;
    return true;
  }
  noteFailure(error);
  // A bad stretch is read block by block: its first failure is an error, the
  // blocks that follow it in the same stretch are not a line each (the disk
  // layer reports the area once).
  const TLogLevel level = offset == failedEnd_ ? TLogLevel::DEBUG : TLogLevel::ERROR;
  // With reads of 4096 bytes, a failure at 8192 sets this to 12288. A failure at 12288 then logs
  // as DEBUG, one at 20480 as ERROR again.
  failedEnd_ = offset + bytes;
  logFmt(level, "Readfile byteOfs=%d, numbytes=%d, bytesread=%d, getlasterror=%d", offset, bytes, got, error);
  if (error != 0) logFmt(level, "reading %s: %s", devicePath, std::string(std::strerror(error)));
  // A failed read hands back no stale bytes.
  std::memset(out, 0, static_cast<size_t>(bytes));
  incErrorCounter(1);
  return false;
}

// Decides after a failed read whether the whole device is gone. An early end, passed as error 0,
// counts in the row like the others.
void TWinDisk::noteFailure(int error) {
  // A device the kernel dropped answers ENODEV or ENXIO; one that still
  // answers EIO for everything is found by reading again, past the page
  // cache, a block that read well before: a bad area does not spread to it.
  ++failuresInRow_;
  bool gone = error == ENODEV || error == ENXIO || error == ENOMEDIUM;
  // Probes at every kFailuresBeforeProbe-th failure rather than each time, since a probe may
  // itself wait for a time-out. Without an earlier good read there is nothing to compare with, so
  // no probe is made.
  if (!gone && failuresInRow_ % kFailuresBeforeProbe == 0 && lastGoodOffset_ >= 0) {
    const int64_t bs = deviceBlockSize();
    std::vector<uint8_t> probe(static_cast<size_t>(bs));
    gone = !readDirect(lastGoodOffset_, bs, probe.data());
  }
  if (!gone) return;
  // From here on readBlocksImpl answers with zeros and failure without touching the device.
  vanished_ = true;
  logFmt(TLogLevel::ERROR,
         "%s does not answer any more (%d reads failed in a row, and a block it read before fails now too): it is "
         "taken as gone, and every further read of it fails",
         devicePath, failuresInRow_);
}

// Reads past the page cache. Direct access needs an aligned buffer, so data goes through one of
// its own and is copied out; offset and length must be multiples of the sector size, which the
// callers' block units provide.
bool TWinDisk::readDirect(int64_t offset, int64_t bytes, uint8_t* out) {
  // Opened at first need and kept for later retries; closeImpl or the destructor closes it.
  if (directHandle_ < 0) directHandle_ = ::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (directHandle_ < 0) return false;
  constexpr size_t kAlign = 4096;  // a memory page: enough for every logical sector size
  void* aligned = nullptr;
  if (::posix_memalign(&aligned, kAlign, static_cast<size_t>(bytes)) != 0) return false;
  uint8_t* in = static_cast<uint8_t*>(aligned);
  int64_t got = 0;
  while (got < bytes) {
    const ssize_t n =
        ::pread(directHandle_, in + got, static_cast<size_t>(bytes - got), static_cast<off_t>(offset + got));
    if (n > 0)
      got += n;
    else if (!(n < 0 && errno == EINTR))
      break;
  }
  // Copied only when complete, so a failed attempt leaves the caller's buffer as it was.
  if (got == bytes) std::memcpy(out, in, static_cast<size_t>(bytes));
  std::free(aligned);
  return got == bytes;
}

// Writes whole blocks at an absolute position and continues after short writes. On failure, the
// part before the error may already be written; unlike a read, nothing is retried by another path.
bool TWinDisk::writeBlocksImpl(int64_t first, int64_t count, const void* buffer) {
  const int64_t bs = deviceBlockSize();
  // Checks openedWritable besides the handle, because after finishWriteOperationImpl the handle is
  // valid but read only.
  if (fHandle < 0 || !openedWritable || first < 0 || count < 0 || first > kInt64Max / bs || count > kInt64Max / bs)
    return false;
  const int64_t offset = first * bs;
  const int64_t bytes = count * bs;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pwrite(fHandle, in + done, static_cast<size_t>(bytes - done), static_cast<off_t>(offset + done));
    if (n > 0) {
      done += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == bytes) return true;
  logFmt(TLogLevel::ERROR, "WINAPI writeFile error (writing %d bytes at ofs=%d)", bytes, offset);
  incErrorCounter(1);
  return false;
}

// --- the manager ---------------------------------------------------------------

TWinDiskManager::TWinDiskManager(std::string sysRoot) : TDiskManager("TWinDiskManager"), sysRoot_(std::move(sysRoot)) {}

std::unique_ptr<TDiskManager> createDiskManager() { return std::make_unique<TWinDiskManager>(); }

void TWinDiskManager::scanForPhysDisks() {
  // One scan: the machine's drives are the scan's own as the test disks are.
  beginScan();
  TDiskManager::scanForPhysDisks();
  logFmt(TLogLevel::INFO, "scanForPhysDisks");
  // Emptied at the start, so the message describes this scan and not an earlier one.
  scanMessage_.clear();
  const std::vector<TBlockDeviceInfo> devices = EnumerateBlockDevices(sysRoot_);
  std::string refused;
  int32_t refusedCount = 0;
  for (const auto& device : devices) {
    // Only refused permissions are gathered for the user's message. Devices with another open
    // error still go to addPhysicalDisk, which drops those without a size.
    if (device.openError == EACCES || device.openError == EPERM) {
      refused += (refused.empty() ? "" : ", ") + device.devicePath;
      ++refusedCount;
      continue;
    }
    addPhysicalDisk(device);
  }
  endScan();
  if (refusedCount > 0) {
    // Root gets a different text, because advice to run as root would not help there.
    scanMessage_ =
        ::geteuid() == 0
            ? Format("%d of %d disks cannot be opened (%s): permission denied although the program runs as root (a "
                     "container or a security policy forbids it). Image files can be added as they are.",
                     refusedCount, devices.size(), refused)
            : Format("Reading the machine's disks needs root: %d of %d disks cannot be opened (%s). Run the program "
                     "as root to list them; image files can be added as they are.",
                     refusedCount, devices.size(), refused);
    logFmt(TLogLevel::WARNING, "%s", scanMessage_);
  }
}

// Builds a disk, marks it and puts it on the list. The returned pointer is not owned by the
// caller; it is null when construction throws, the size is 0 or the list refuses the disk.
TDisk* TWinDiskManager::addPhysicalDisk(const TBlockDeviceInfo& device) {
  logFmt(TLogLevel::DEBUG, "valid handle disk: %s", device.devicePath);
  std::unique_ptr<TWinDisk> disk;
  try {
    disk = std::make_unique<TWinDisk>(device, sysRoot_);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "%s cannot be listed: %s", device.devicePath, std::string(e.what()));
    return nullptr;
  }
  if (disk->getDiskType() == TDiskType::CD_DVD) {
    disk->close();
    disk->fUseIOCTLscsi = UseIOCTLSCSI_FORCD;
  }
  // A card reader without a card, for example, ends here; leaving the function frees the object.
  if (disk->getSize() == 0) {
    logFmt(TLogLevel::ERROR, "%s has zero size. Freeing disk.", device.devicePath);
    return nullptr;
  }
  // The running system and its swap: whatever holds "/" or an active swap area rests on this disk.
  const std::vector<TBlockDeviceRef> resting = DevicesRestingOn(device, sysRoot_);
  const std::vector<TMountEntry> table = ReadMountTable(sysRoot_);
  // Only the mount now visible at "/" is tested, so one hidden beneath it does not mark the disk.
  if (const TMountEntry* root = rootMount(table); root && !MountsOnDevices({*root}, resting, sysRoot_).empty())
    disk->setFlags(disk->getFlags() | dfrunsOS);
  if (!SwapsOnDevices(ReadActiveSwaps(sysRoot_), resting, sysRoot_).empty())
    disk->setFlags(disk->getFlags() | dfpagefile);
  if (fScanForPartitions) disk->scanForPartitions();
  // Taken before the move, after which disk is null.
  TDisk* listed = disk.get();
  std::unique_ptr<TDisk> asDisk = std::move(disk);
  if (!addDisk(std::move(asDisk))) return nullptr;
  return listed;
}

// Builds one volume per mounted block device and gives it to a listed physical disk, or lists it
// by itself when no owner is found.
void TWinDiskManager::scanForOSVolumes() {
  logFmt(TLogLevel::INFO, "scanForOSVolumes - entered -------------");
  // Read once for the whole scan: root and the chosen entries point into this table, so it must
  // not change until the end.
  const std::vector<TMountEntry> table = ReadMountTable(sysRoot_);
  const std::vector<TSwapEntry> swaps = ReadActiveSwaps(sysRoot_);
  const TMountEntry* root = rootMount(table);

  // One volume per device, in the order of the mount table; the mount of the
  // whole file system names it rather than a bind mount of a sub-tree.
  std::vector<std::string> order;
  std::map<std::string, const TMountEntry*> chosen;
  for (const auto& m : table) {
    const std::string dev = mountDeviceName(m, sysRoot_);
    if (dev.empty()) continue;
    auto it = chosen.find(dev);
    if (it == chosen.end()) {
      order.push_back(dev);
      chosen[dev] = &m;
    } else if (it->second->root != "/" && m.root == "/") {
      it->second = &m;
    }
  }

  for (const std::string& dev : order) {
    const TMountEntry& m = *chosen[dev];
    TMountedVolume v;
    v.name = dev;
    v.devicePath = sysRoot_ + "/dev/" + dev;
    v.mountPoint = m.mountPoint;
    const std::string byId = linkTo(sysRoot_ + "/dev/disk/by-id", dev);
    if (!byId.empty()) v.byIdPath = sysRoot_ + "/dev/disk/by-id/" + byId;
    // udev escapes characters in link names, a space for instance, so the name must be decoded to
    // give the label.
    v.label = decodeUdevLabel(linkTo(sysRoot_ + "/dev/disk/by-label", dev));
    TBlockDeviceRef ref;
    ref.name = dev;
    ReadSysDevNumber(sysRoot_ + "/sys/class/block/" + dev + "/dev", ref.major, ref.minor);
    // The mount's own number fills in where sysfs gave none.
    if (ref.major == 0 && m.hasDevNumber) {
      ref.major = m.major;
      ref.minor = m.minor;
    }
    v.runsOS = root && !MountsOnDevices({*root}, {ref}, sysRoot_).empty();
    // Swap partitions are left out: they are not mounted, so only a swap file can lie on a volume.
    for (const auto& s : swaps)
      if (s.type == "file" && !SwapsOnDevices({s}, {ref}, sysRoot_).empty()) v.holdsSwapFile = true;

    logFmt(TLogLevel::INFO, "trying open %s", v.devicePath);
    std::unique_ptr<TWinDisk> volume;
    try {
      volume = std::make_unique<TWinDisk>(v, sysRoot_);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "%s cannot be listed: %s", v.devicePath, std::string(e.what()));
      continue;
    }
    if (volume->getSize() == 0) {
      logFmt(TLogLevel::ERROR, "%s has zero size. Freeing disk.", v.devicePath);
      continue;
    }
    logFmt(TLogLevel::INFO, "%s has a valid handle", v.devicePath);
    logFmt(TLogLevel::INFO, "disk.PhysicalDiskExtents.NumberOfDiskExtents=%d. fAssignLogVolToPhysDisk=%d.",
           volume->fDiskExtents.size(), fAssignLogVolToPhysDisk ? 1 : 0);

    // A volume that rests on several disks (md, LVM) still has one owner: the
    // first disk it is placed on. The other disks only log it.
    TDisk* owner = nullptr;
    // Copied because the volume is moved to its owner inside the loops, and may be freed there,
    // while name, ID and extents are still needed.
    const std::string volumeName = volume->getName();
    const std::string volumeID = volume->getID();
    const std::vector<TWinDiskExtent> extents = volume->fDiskExtents;
    if (fAssignLogVolToPhysDisk) {
      for (const TWinDiskExtent& extent : extents) {
        const int32_t diskCount = getDiskCount();
        for (int32_t i = 0; i < diskCount; ++i) {
          // Disks that are not a TWinDisk give null here and are passed over, as are volumes in
          // the list.
          auto* disk = dynamic_cast<TWinDisk*>(getDisk(i));
          if (!disk || !disk->isWhole() || disk->fDeviceKind != TWinDisk::kPhysicalDrive ||
              disk->fDeviceName != extent.diskName)
            continue;
          // Once there is an owner, volume is empty; this branch also keeps the code below from
          // using it.
          if (owner) {
            logFmt(TLogLevel::INFO, "%s (%s) also rests on physDisk %s; it stays a partition of %s only", volumeName,
                   volumeID, disk->getName(), owner->getName());
            continue;
          }
          logFmt(TLogLevel::INFO, "adding %s (%s) as logical partition to physDisk %s", volumeName, volumeID,
                 disk->getName());
          // Start byte 1048576 with blocks of 512 gives base block 2048. A start of 0 or the
          // unknown -1 leaves the base as it is.
          if (extent.startingOffset > 0) volume->parentBaseBlock = extent.startingOffset / volume->getBlockSize();
          // A volume is built as Fixed; it takes the type of its disk, so one on a removable disk
          // shows as removable.
          volume->setDiskType(disk->getDiskType());
          owner = disk;
          std::unique_ptr<TDisk> asDisk = std::move(volume);
          disk->addPartition(std::move(asDisk));  // a volume listed already is refused and freed here
        }
      }
    }
    // The volume has already been handed over, so there is nothing left to list.
    if (owner) continue;
    logFmt(TLogLevel::INFO, "adding %s (%s) as a physical disk to global list", volumeName, volumeID);
    std::unique_ptr<TDisk> asDisk = std::move(volume);
    // Reached when assignment is off, no extents were found, or the disk below is not in the list,
    // for example because it could not be opened.
    addDisk(std::move(asDisk));
  }
  logFmt(TLogLevel::INFO, "scanForOSVolumes - done ---------");
}

}  // namespace vantrel
