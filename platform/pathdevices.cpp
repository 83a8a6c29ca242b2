#include "platform/pathdevices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/mounts.h"
#include "platform/sysfs.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Device-mapper over md over loop over a file on dm is deep already.
constexpr int kMaxDepth = 12;

std::string numberText(TDevNumber d) { return std::to_string(d.major) + ":" + std::to_string(d.minor); }

// The device's folder in sysfs, resolved; empty when the number is no block device.
fs::path sysFolder(TDevNumber d, const std::string& root) {
  std::error_code ec;
  const fs::path link = root + "/sys/dev/block/" + numberText(d);
  if (!fs::exists(link, ec)) return {};
  fs::path real = fs::canonical(link, ec);
  return ec ? fs::path() : real;
}

bool readDev(const fs::path& folder, TDevNumber& d) { return ReadSysDevNumber((folder / "dev").string(), d.major, d.minor); }

bool isPartitionFolder(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "partition", ec);
}

TDevNumber devOf(const struct stat& st, bool device) {
  const dev_t d = device ? st.st_rdev : st.st_dev;
  return {static_cast<uint32_t>(major(d)), static_cast<uint32_t>(minor(d))};
}

// The backing file of a loop device (or of the loop a partition lies on),
// from the device's sysfs folder; "" for any other device.
std::string loopBackingFile(const fs::path& folder) {
  if (folder.empty()) return "";
  const fs::path whole = isPartitionFolder(folder) ? folder.parent_path() : folder;
  return ReadSysText((whole / "loop" / "backing_file").string());
}

TFileId fileIdOf(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

// What a write below a path can change: block devices, and the files behind
// loop devices and file-backed mounts on the way.
struct TTargets {
  TDevSet devices;
  TFileIdSet files;
};

void pathDevices(const std::string& path, const std::string& root, int depth, TTargets& out);

// A regular file that backs a device or mount: the file itself, then what holds it.
void backingFile(const std::string& file, const std::string& root, int depth, TTargets& out) {
  struct stat st {};
  if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.files.insert(fileIdOf(st));
  pathDevices(file, root, depth, out);
}

void devicesBehind(TDevNumber dev, const std::string& root, int depth, TTargets& out) {
  if (depth > kMaxDepth || !out.devices.insert(dev).second) return;
  const fs::path folder = sysFolder(dev, root);
  if (folder.empty()) {
    // No block device: btrfs, FUSE, overlay and the like name their source in the mount table.
    for (const TMountEntry& m : ReadMountTable(root)) {
      if (!m.hasDevNumber || m.major != dev.major || m.minor != dev.minor) continue;
      if (m.source.empty() || m.source[0] != '/') continue;
      struct stat st {};
      if (stat((root + m.source).c_str(), &st) != 0) continue;
      if (S_ISBLK(st.st_mode))
        devicesBehind(devOf(st, true), root, depth + 1, out);
      else if (S_ISREG(st.st_mode))
        backingFile(root + m.source, root, depth + 1, out);
    }
    return;
  }
  // What a device-mapper or md device is made of.
  std::error_code ec;
  for (fs::directory_iterator it(folder / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    TDevNumber slave;
    if (readDev(root + "/sys/class/block/" + it->path().filename().string(), slave))
      devicesBehind(slave, root, depth + 1, out);
  }
  // A loop device (or a partition of one) writes into its backing file.
  const std::string backing = loopBackingFile(folder);
  if (!backing.empty()) backingFile(root + backing, root, depth + 1, out);
}

void pathDevices(const std::string& path, const std::string& root, int depth, TTargets& out) {
  TDevNumber dev;
  std::string nearest;
  if (depth > kMaxDepth || !PathDevice(path, dev, &nearest)) return;
  // A path that is, or runs into, a file: a write there changes that file.
  struct stat st {};
  if (stat(nearest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.files.insert(fileIdOf(st));
  // A path that names a block device (the destination of a disk copy) is
  // written through that device, not on the file system holding its node:
  // what lies behind it counts too, so that a second loop device over the
  // source's file, or a partition of the source disk under its own node,
  // is known as the source.
  if (S_ISBLK(st.st_mode)) {
    const TDevNumber written = devOf(st, true);
    devicesBehind(written, root, depth, out);
    out.devices.insert(WholeDiskOf(written, root));
  }
  devicesBehind(dev, root, depth, out);
}

}  // namespace

bool PathDevice(const std::string& path, TDevNumber& dev, std::string* realFolder) {
  if (path.empty() || path[0] != '/') return false;
  fs::path p = fs::path(path).lexically_normal();
  // The nearest part of the path that exists; its links are resolved by stat
  // and by realpath alike.
  for (;;) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) {
      dev = devOf(st, false);
      if (realFolder) {
        char buf[PATH_MAX];
        *realFolder = realpath(p.c_str(), buf) ? std::string(buf) : p.string();
      }
      return true;
    }
    if (!p.has_relative_path()) return false;
    const fs::path parent = p.parent_path();
    if (parent == p) return false;
    p = parent;
  }
}

TDevSet DevicesBehind(TDevNumber dev, const std::string& root) {
  TTargets out;
  devicesBehind(dev, root, 0, out);
  return out.devices;
}

TDevSet PathDevices(const std::string& path, const std::string& root) {
  TTargets out;
  pathDevices(path, root, 0, out);
  return out.devices;
}

TDevNumber WholeDiskOf(TDevNumber dev, const std::string& root) {
  const fs::path folder = sysFolder(dev, root);
  TDevNumber whole = dev;
  if (!folder.empty() && isPartitionFolder(folder)) readDev(folder.parent_path(), whole);
  return whole;
}

TDevSet PartitionsOf(TDevNumber whole, const std::string& root) {
  TDevSet out;
  const fs::path folder = sysFolder(whole, root);
  if (folder.empty() || isPartitionFolder(folder)) return out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    TDevNumber part;
    if (isPartitionFolder(it->path()) && readDev(it->path(), part)) out.insert(part);
  }
  return out;
}

TDevSet SourceProtectedDevices(const std::string& sourcePath, const std::string& root) {
  TDevSet out;
  struct stat st {};
  if (sourcePath.empty() || stat(sourcePath.c_str(), &st) != 0) return out;
  if (!S_ISBLK(st.st_mode)) return out;
  // The source and what it is made of, but not the file behind a loop
  // device: that file only holds the source, it is no part of another disk.
  TDevSet made;
  const TDevNumber source = devOf(st, true);
  made.insert(source);
  std::vector<TDevNumber> work{source};
  for (size_t i = 0; i < work.size() && i < 256; ++i) {
    const fs::path folder = sysFolder(work[i], root);
    if (folder.empty()) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
      TDevNumber slave;
      if (readDev(root + "/sys/class/block/" + it->path().filename().string(), slave) && made.insert(slave).second)
        work.push_back(slave);
    }
  }
  for (TDevNumber d : made) {
    const TDevNumber whole = WholeDiskOf(d, root);
    out.insert(d);
    out.insert(whole);
    for (TDevNumber p : PartitionsOf(whole, root)) out.insert(p);
  }
  return out;
}

TSaveGuard SourceSaveGuard(const std::vector<std::string>& sourcePaths, const std::string& root) {
  TSaveGuard guard;
  for (const std::string& path : sourcePaths) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      guard.files.insert(fileIdOf(st));
    } else if (S_ISBLK(st.st_mode)) {
      for (TDevNumber d : SourceProtectedDevices(path, root)) guard.devices.insert(d);
      // A loop device source writes through to its file; the disk holding the file stays free.
      const std::string backing = loopBackingFile(sysFolder(devOf(st, true), root));
      struct stat file {};
      if (!backing.empty() && stat((root + backing).c_str(), &file) == 0 && S_ISREG(file.st_mode))
        guard.files.insert(fileIdOf(file));
    }
  }
  return guard;
}

bool PathAvoidsSource(const std::string& path, const TSaveGuard& guard, const std::string& root) {
  TTargets under;
  pathDevices(path, root, 0, under);
  if (under.devices.empty()) return false;
  for (TDevNumber d : under.devices)
    if (guard.devices.count(d)) return false;
  for (const TFileId& f : under.files)
    if (guard.files.count(f)) return false;
  return true;
}

bool PathAvoidsDevices(const std::string& path, const TDevSet& protectedDevices, const std::string& root) {
  const TDevSet under = PathDevices(path, root);
  if (under.empty()) return false;
  for (TDevNumber d : under)
    if (protectedDevices.count(d)) return false;
  return true;
}

}  // namespace vantrel
