#include "platform/blockdevices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "foundation/logger.h"
#include "platform/sysfs.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSysfsSectorSize = 512;  // sysfs sizes and starts are always in 512-byte units
// A bound on the devices resting on one disk; a loop in fake holder links ends here.
constexpr size_t kMaxRestingDevices = 4096;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool allLower(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The kind of a whole-disk name of /sys/block, or false for names we do not list.
bool kindOfName(std::string_view name, TBlockDeviceKind& kind) {
  auto after = [&](std::string_view prefix, std::string_view& rest) {
    if (name.substr(0, prefix.size()) != prefix) return false;
    rest = name.substr(prefix.size());
    return true;
  };
  std::string_view rest;
  if (after("sd", rest) && allLower(rest)) {
    kind = TBlockDeviceKind::SCSI;
    return true;
  }
  if (after("vd", rest) && allLower(rest)) {
    kind = TBlockDeviceKind::Virtio;
    return true;
  }
  if (after("sr", rest) && allDigits(rest)) {
    kind = TBlockDeviceKind::Optical;
    return true;
  }
  if (after("loop", rest) && allDigits(rest)) {
    kind = TBlockDeviceKind::Loop;
    return true;
  }
  // mmcblk0 is the card; mmcblk0boot0 and mmcblk0rpmb are hardware areas of it, not disks.
  if (after("mmcblk", rest) && allDigits(rest)) {
    kind = TBlockDeviceKind::MMC;
    return true;
  }
  // nvme0n1 is a namespace; nvme0c0n1 is one path to it and is not listed.
  if (after("nvme", rest)) {
    size_t n = rest.find('n');
    if (n != std::string_view::npos && allDigits(rest.substr(0, n)) && allDigits(rest.substr(n + 1))) {
      kind = TBlockDeviceKind::NVMe;
      return true;
    }
  }
  return false;
}

// Order of names with runs of digits compared as numbers and letter runs by
// length first, so sdz < sdaa and loop2 < loop10.
bool naturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    size_t ie = i, je = j;
    while (ie < a.size() && (std::isdigit(static_cast<unsigned char>(a[ie])) != 0) == da) ie++;
    while (je < b.size() && (std::isdigit(static_cast<unsigned char>(b[je])) != 0) == db) je++;
    std::string_view ra(a.data() + i, ie - i), rb(b.data() + j, je - j);
    if (da != db) return da;
    if (da) {
      while (ra.size() > 1 && ra[0] == '0') ra.remove_prefix(1);
      while (rb.size() > 1 && rb[0] == '0') rb.remove_prefix(1);
    }
    if (ra.size() != rb.size()) return ra.size() < rb.size();
    if (ra != rb) return ra < rb;
    i = ie;
    j = je;
  }
  return a.size() - i < b.size() - j;
}

// by-id names that carry only a number (world-wide name, EUI) rank after the
// ones that name the model and serial.
int byIdRank(const std::string& link) {
  for (const char* p : {"wwn-", "nvme-eui.", "nvme-uuid.", "nvme-nvme."})
    if (link.rfind(p, 0) == 0) return 1;
  return 0;
}

// Kernel name -> link name of the links in a /dev/disk/by-* folder, the best
// one per device.
std::map<std::string, std::string> linksByTarget(const std::string& folder, bool preferNamed) {
  std::map<std::string, std::string> best;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return best;
  for (const auto& e : it) {
    std::error_code lec;
    if (!e.is_symlink(lec)) continue;
    fs::path target = fs::read_symlink(e.path(), lec);
    if (lec) continue;
    std::string dev = target.filename().string();
    std::string link = e.path().filename().string();
    if (dev.empty()) continue;
    auto found = best.find(dev);
    if (found == best.end()) {
      best.emplace(dev, link);
      continue;
    }
    const std::string& old = found->second;
    bool better = preferNamed ? std::make_pair(byIdRank(link), link) < std::make_pair(byIdRank(old), old)
                              : link < old;
    if (better) found->second = link;
  }
  return best;
}

bool validSectorSize(uint64_t v) { return v >= 512 && v <= 65536 && (v & (v - 1)) == 0; }

// The SCSI unit serial number page (0x80): 4 header bytes, byte 3 the length.
std::string serialFromVpd80(const std::string& page) {
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return "";
  size_t len = static_cast<unsigned char>(page[3]);
  if (len > page.size() - 4) len = page.size() - 4;
  std::string s = page.substr(4, len);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = ' ';
  return TrimText(s);
}

void readIdentity(const std::string& sysDir, TBlockDeviceInfo& d) {
  const std::string dev = sysDir + "/device/";
  switch (d.kind) {
    case TBlockDeviceKind::SCSI:
    case TBlockDeviceKind::Optical:
      d.vendor = ReadSysText(dev + "vendor");
      d.model = ReadSysText(dev + "model");
      d.serial = ReadSysText(dev + "serial");
      if (d.serial.empty()) d.serial = serialFromVpd80(ReadSysBytes(dev + "vpd_pg80"));
      break;
    case TBlockDeviceKind::NVMe:
      d.model = ReadSysText(dev + "model");
      d.serial = ReadSysText(dev + "serial");
      break;
    case TBlockDeviceKind::MMC:
      d.model = ReadSysText(dev + "name");
      d.serial = ReadSysText(dev + "serial");
      break;
    case TBlockDeviceKind::Virtio:
      // device/vendor of a virtio disk is the transport's numeric id, not a name.
      d.serial = ReadSysText(sysDir + "/serial");
      break;
    case TBlockDeviceKind::Loop:
      break;
  }
}

// Size and sector sizes from the device itself; false (errno in openError)
// when it cannot be opened or is not a block device.
bool queryDevice(TBlockDeviceInfo& d) {
  // O_NONBLOCK lets an optical drive without a disc open, so it is listed with size 0.
  int fd = ::open(d.devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    d.openError = errno;
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    d.openError = ENOTBLK;
    ::close(fd);
    return false;
  }
  uint64_t size = 0;
  int logical = 0;
  unsigned int physical = 0;
  bool ok = ioctl(fd, BLKGETSIZE64, &size) == 0;
  if (ok && ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0 && validSectorSize(static_cast<uint64_t>(logical)))
    d.logicalSectorSize = static_cast<uint32_t>(logical);
  if (ok && ioctl(fd, BLKPBSZGET, &physical) == 0 && validSectorSize(physical))
    d.physicalSectorSize = physical;
  if (!ok) d.openError = errno;
  ::close(fd);
  if (ok) d.size = size;
  return ok;
}

void readSizeFromSysfs(const std::string& sysDir, TBlockDeviceInfo& d) {
  uint64_t sectors = 0, v = 0;
  if (ReadSysNumber(sysDir + "/size", sectors) && sectors <= UINT64_MAX / kSysfsSectorSize)
    d.size = sectors * kSysfsSectorSize;
  if (ReadSysNumber(sysDir + "/queue/logical_block_size", v) && validSectorSize(v))
    d.logicalSectorSize = static_cast<uint32_t>(v);
  if (ReadSysNumber(sysDir + "/queue/physical_block_size", v) && validSectorSize(v))
    d.physicalSectorSize = static_cast<uint32_t>(v);
}

// Sub-folders of a sysfs device folder that are partitions (they hold a "partition" file).
std::vector<std::string> partitionNames(const std::string& sysDir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(sysDir, ec);
  if (ec) return names;
  for (const auto& e : it) {
    std::error_code fec;
    if (!e.is_directory(fec)) continue;
    if (fs::exists(e.path() / "partition", fec)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end(), naturalLess);
  return names;
}

void readPartitions(const std::string& root, const std::string& sysDir, TBlockDeviceInfo& d,
                    const std::map<std::string, std::string>& byId,
                    const std::map<std::string, std::string>& byLabel) {
  for (const std::string& name : partitionNames(sysDir)) {
    const std::string dir = sysDir + "/" + name;
    TBlockPartitionInfo p;
    uint64_t number = 0, start = 0, size = 0, ro = 0;
    if (!ReadSysNumber(dir + "/partition", number) || number > UINT32_MAX || !ReadSysNumber(dir + "/start", start) ||
        !ReadSysNumber(dir + "/size", size) || start > UINT64_MAX / kSysfsSectorSize ||
        size > UINT64_MAX / kSysfsSectorSize) {
      LogFmt(TLogLevel::WARNING, "blockdevices: unreadable partition entry %s skipped", dir);
      continue;
    }
    p.name = name;
    p.devicePath = root + "/dev/" + name;
    p.number = static_cast<uint32_t>(number);
    p.start = start * kSysfsSectorSize;
    p.size = size * kSysfsSectorSize;
    p.readOnly = ReadSysNumber(dir + "/ro", ro) && ro != 0;
    ReadSysDevNumber(dir + "/dev", p.major, p.minor);
    if (auto f = byId.find(name); f != byId.end()) p.byIdPath = root + "/dev/disk/by-id/" + f->second;
    if (auto f = byLabel.find(name); f != byLabel.end()) p.label = decodeUdevLabel(f->second);
    d.partitions.push_back(std::move(p));
  }
  std::stable_sort(d.partitions.begin(), d.partitions.end(),
                   [](const TBlockPartitionInfo& a, const TBlockPartitionInfo& b) { return a.number < b.number; });
}

bool readDevice(const std::string& root, const std::string& name, TBlockDeviceInfo& d,
                const std::map<std::string, std::string>& byId, const std::map<std::string, std::string>& byLabel) {
  TBlockDeviceKind kind;
  if (!kindOfName(name, kind)) return false;
  const std::string sysDir = root + "/sys/block/" + name;
  std::error_code ec;
  if (!fs::is_directory(sysDir, ec)) return false;

  d = TBlockDeviceInfo{};
  d.name = name;
  d.kind = kind;
  d.devicePath = root + "/dev/" + name;
  if (kind == TBlockDeviceKind::Loop) {
    // An unattached loop device is an empty slot, not a disk.
    d.backingFile = ReadSysText(sysDir + "/loop/backing_file");
    if (d.backingFile.empty()) return false;
  }
  d.isCdDvd = kind == TBlockDeviceKind::Optical;
  uint64_t flag = 0;
  d.removable = ReadSysNumber(sysDir + "/removable", flag) && flag != 0;
  d.readOnly = ReadSysNumber(sysDir + "/ro", flag) && flag != 0;
  ReadSysDevNumber(sysDir + "/dev", d.major, d.minor);
  readIdentity(sysDir, d);

  if (!queryDevice(d)) {
    readSizeFromSysfs(sysDir, d);
    LogFmt(TLogLevel::DEBUG, "blockdevices: %s not queried (%s); sizes from sysfs", d.devicePath,
           std::strerror(d.openError));
  }

  if (auto f = byId.find(name); f != byId.end()) d.byIdPath = root + "/dev/disk/by-id/" + f->second;
  d.sourceName = d.byIdPath.empty() ? d.devicePath : d.byIdPath;
  if (auto f = byLabel.find(name); f != byLabel.end()) d.label = decodeUdevLabel(f->second);
  readPartitions(root, sysDir, d, byId, byLabel);
  return true;
}

}  // namespace

std::string decodeUdevLabel(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* BlockDeviceKindName(TBlockDeviceKind kind) {
  switch (kind) {
    case TBlockDeviceKind::SCSI: return "SCSI";
    case TBlockDeviceKind::NVMe: return "NVMe";
    case TBlockDeviceKind::MMC: return "MMC";
    case TBlockDeviceKind::Virtio: return "Virtio";
    case TBlockDeviceKind::Loop: return "Loop";
    case TBlockDeviceKind::Optical: return "Optical";
  }
  return "Unknown";
}

std::vector<TBlockDeviceInfo> EnumerateBlockDevices(const std::string& root) {
  std::vector<TBlockDeviceInfo> list;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root + "/sys/block", ec);
  if (ec) {
    LogFmt(TLogLevel::ERROR, "blockdevices: cannot list %s/sys/block: %s", root, ec.message());
    return list;
  }
  for (const auto& e : it) names.push_back(e.path().filename().string());

  const auto byId = linksByTarget(root + "/dev/disk/by-id", true);
  const auto byLabel = linksByTarget(root + "/dev/disk/by-label", false);
  for (const std::string& name : names) {
    TBlockDeviceInfo d;
    try {
      if (readDevice(root, name, d, byId, byLabel)) list.push_back(std::move(d));
    } catch (const std::exception& e) {
      LogFmt(TLogLevel::ERROR, "blockdevices: %s skipped: %s", name, e.what());
    }
  }
  std::sort(list.begin(), list.end(), [](const TBlockDeviceInfo& a, const TBlockDeviceInfo& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return naturalLess(a.name, b.name);
  });
  return list;
}

bool QueryBlockDevice(const std::string& name, TBlockDeviceInfo& info, const std::string& root) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  try {
    return readDevice(root, name, info, linksByTarget(root + "/dev/disk/by-id", true),
                      linksByTarget(root + "/dev/disk/by-label", false));
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "blockdevices: %s not queried: %s", name, e.what());
    return false;
  }
}

std::vector<TBlockDeviceRef> DevicesRestingOn(const TBlockDeviceInfo& disk, const std::string& root) {
  std::vector<TBlockDeviceRef> out;
  std::set<std::string> seen;
  // (name, sysfs folder) still to look at for holders
  std::vector<std::pair<std::string, std::string>> todo;
  auto add = [&](const std::string& name, const std::string& dir) {
    if (out.size() >= kMaxRestingDevices || !seen.insert(name).second) return;
    TBlockDeviceRef r;
    r.name = name;
    ReadSysDevNumber(dir + "/dev", r.major, r.minor);
    out.push_back(r);
    todo.emplace_back(name, dir);
  };
  const std::string diskDir = root + "/sys/block/" + disk.name;
  add(disk.name, diskDir);
  for (const auto& p : disk.partitions) add(p.name, diskDir + "/" + p.name);
  for (size_t i = 0; i < todo.size(); i++) {
    std::error_code ec;
    fs::directory_iterator it(todo[i].second + "/holders", ec);
    if (ec) continue;
    std::vector<std::string> holders;
    for (const auto& e : it) holders.push_back(e.path().filename().string());
    std::sort(holders.begin(), holders.end(), naturalLess);
    for (const std::string& h : holders) {
      // A holder is a whole device of its own (dm-0, md127); its partitions rest on it too.
      const std::string hDir = root + "/sys/block/" + h;
      add(h, hDir);
      for (const std::string& part : partitionNames(hDir)) add(part, hDir + "/" + part);
    }
  }
  return out;
}

int OpenBlockDeviceReadOnly(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int OpenBlockDeviceForWritingExclusive(const std::string& path) {
  // O_DSYNC: a write returns once the device has the bytes, so a write the
  // medium refuses fails there, in the chunk the job is writing. Through the
  // page cache every write "succeeded", the job reported success, and the
  // refusal surfaced only at the flush when the disk was closed.
  int fd = ::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC | O_DSYNC);
  if (fd < 0) {
    int e = errno;
    LogFmt(TLogLevel::ERROR, "%s", DescribeOpenError(path, e, true));
    errno = e;
  }
  return fd;
}

std::string DescribeOpenError(const std::string& path, int error, bool writable) {
  const char* how = writable ? "for writing" : "for reading";
  switch (error) {
    case EBUSY:
      return Format("%s cannot be opened %s: it is in use (mounted, or held by another program or device)", path,
                    how);
    case EACCES:
    case EPERM:
      return Format("%s cannot be opened %s: permission denied; listing and reading the machine's disks needs root",
                    path, how);
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return Format("%s cannot be opened %s: the device is no longer present", path, how);
    case ENOMEDIUM:
      return Format("%s cannot be opened %s: no medium in the drive", path, how);
    case EROFS:
      return Format("%s cannot be opened %s: the device is read-only", path, how);
    default:
      return Format("%s cannot be opened %s: %s", path, how, std::strerror(error));
  }
}

}  // namespace vantrel
