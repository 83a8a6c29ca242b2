/*
 * Reader modules put factories into one shared, mutex-guarded registry, and the rest of the engine
 * makes volumes and analysers by kind from it. Start-up hands in registration routines first, then
 * registerFileSystems runs them, and only after that do lookups find classes. Each lookup copies
 * the factory out under the lock and calls it after the lock is released. TRecoveryMounter builds
 * on createVolumeInstance: it opens the disk, lets a candidate volume try to mount, and closes the
 * disk again unless a volume was handed out.
 */
#include "engine/filesystems.h"

#include <array>
#include <mutex>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/osvolume.h"
#include "engine/volumes.h"

namespace vantrel {

namespace {

// Indexed by the numeric value of TFileSystemKind, so the order must follow the enum:
// kKindNames[11] is "ExFAT" because fsExFAT is 11. A shorter list would still compile and leave
// null pointers at the end.
constexpr std::array<const char*, FileSystemKindCount> kKindNames = {
    "FAT", "HFS",  "ISO", "UDF",   "NTFS", "EXT2/3/4", "Raw", "Foo", "XFS",
    "Reiser", "OS", "ExFAT", "ReFS", "UFS", "JFS",      "ZFS", "None"};

// The class tables. Filled at start-up, read by every thread afterwards; the
// mutex keeps tests that register and clear between cases honest.
struct Registry {
  std::mutex mutex;
  // An empty function marks a kind without a class; lookups test for that rather than keeping a
  // separate flag.
  std::array<TVolumeClass, FileSystemKindCount> volumes;
  std::array<TAnalyserClass, FileSystemKindCount> analysers;
  std::array<std::function<void()>, ReaderModuleCount> routines;
};

// The function-local static is built on first use, so a registration made during static
// initialisation still finds a constructed mutex and tables.
Registry& registry() {
  static Registry r;
  return r;
}

// The enum has int as its underlying type, so a cast can carry a number outside the table; the
// array accesses by kind in these functions rely on this check.
bool validKind(TFileSystemKind kind) { return kind >= 0 && kind < FileSystemKindCount; }

// The cast gives null for a disk without a cache, and for a null disk, and then nothing happens.
void invalidateCache(TDisk* disk) {
  if (auto* cached = dynamic_cast<TCachedDisk*>(disk)) cached->invalidate();
}

}  // namespace

// Order matters because automount stops at the first kind that mounts. fsRaw, fsFoo, fsOS and
// fsNone are absent, so automount does not try them.
const std::vector<TFileSystemKind> AutomountOrder = {fsExFAT, fsFAT, fsUDF, fsNTFS, fsEXT,    fsISO, fsHFS,
                                                     fsReFS,  fsUFS, fsXFS, fsReiser, fsJFS, fsZFS};

const char* FileSystemKindName(TFileSystemKind kind) { return validKind(kind) ? kKindNames[kind] : "None"; }

void RegisterVolumeClass(TFileSystemKind kind, TVolumeClass volumeClass) {
  if (!validKind(kind)) return;
  std::lock_guard lock(registry().mutex);
  registry().volumes[kind] = std::move(volumeClass);
}

void RegisterAnalyserClass(TFileSystemKind kind, TAnalyserClass analyserClass) {
  if (!validKind(kind)) return;
  std::lock_guard lock(registry().mutex);
  registry().analysers[kind] = std::move(analyserClass);
}

void ClearFileSystemRegistry() {
  std::lock_guard lock(registry().mutex);
  for (auto& v : registry().volumes) v = nullptr;
  for (auto& a : registry().analysers) a = nullptr;
  for (auto& r : registry().routines) r = nullptr;
}

void SetReaderRegistration(TReaderModule module, std::function<void()> routine) {
  const int index = static_cast<int>(module);
  if (index < 0 || index >= ReaderModuleCount) return;
  std::lock_guard lock(registry().mutex);
  registry().routines[index] = std::move(routine);
}

void registerFileSystems() {
  // A copy is taken because the mutex is not recursive: a routine calling RegisterVolumeClass
  // under the lock would lock it a second time.
  std::array<std::function<void()>, ReaderModuleCount> routines;
  {
    std::lock_guard lock(registry().mutex);
    routines = registry().routines;
  }
  // Outside the lock: the routines register their classes.
  for (int i = 0; i < ReaderModuleCount; ++i) {
    if (routines[i]) {
      routines[i]();
    } else if (static_cast<TReaderModule>(i) == TReaderModule::OS) {
      // The folder-of-the-running-system volume is the engine's own.
      RegisterVolumeClass(fsOS, [](TDisk* disk, TGeneralParams* params, TRecovery*) -> std::unique_ptr<TVolume> {
        return std::make_unique<TOSVolume>(disk, params);
      });
    }
  }
}

std::unique_ptr<TVolume> createVolumeInstance(TFileSystemKind kind, TDisk* disk, TGeneralParams* scanParams,
                                              TRecovery* engine) {
  TVolumeClass volumeClass;
  if (validKind(kind)) {
    std::lock_guard lock(registry().mutex);
    // The copy stays callable even if the table is cleared or the entry replaced before the call
    // below.
    volumeClass = registry().volumes[kind];
  }
  if (!volumeClass) {
    LogFmt(TLogLevel::DEBUG, "createVolumeInstance: WARNING: not activated or not yet supported (%s)",
           FileSystemKindName(kind));
    return nullptr;
  }
  return volumeClass(disk, scanParams, engine);
}

TAnalyserClass GetAnalyserClass(TFileSystemKind kind) {
  TAnalyserClass analyserClass;
  if (validKind(kind)) {
    std::lock_guard lock(registry().mutex);
    analyserClass = registry().analysers[kind];
  }
  if (!analyserClass)
    LogFmt(TLogLevel::DEBUG, "GetAnalyserClass: WARNING: not activated or not yet supported (%s)",
           FileSystemKindName(kind));
  return analyserClass;
}

std::unique_ptr<TAbstractAnalyser> createAnalyser(TFileSystemKind kind, TRecovery* engine) {
  TAnalyserClass analyserClass = GetAnalyserClass(kind);
  if (!analyserClass) return nullptr;
  return analyserClass(engine);
}

// Raw aside, the result keeps the order of the chosen list, not that of the bits. With Raw, FAT
// and ISO available, a deleted-files scan gets Raw, FAT; any other type gets Raw, ISO, FAT. UDF is
// in neither list, so it is not returned even when its bit is set.
std::vector<TFileSystemKind> ScanAnalyserOrder(TScanType scanType, TFileSystemSet available) {
  static const std::vector<TFileSystemKind> deletedFiles = {fsNTFS, fsEXT,  fsFAT,    fsExFAT,
                                                            fsReFS, fsXFS, fsReiser, fsJFS};
  static const std::vector<TFileSystemKind> others = {fsISO,  fsNTFS, fsEXT, fsFAT,    fsExFAT, fsHFS,
                                                      fsReFS, fsUFS,  fsXFS, fsReiser, fsJFS,   fsZFS};
  std::vector<TFileSystemKind> order;
  if (InFileSystemSet(available, fsRaw)) order.push_back(fsRaw);
  for (TFileSystemKind kind : scanType == scanDeletedFiles ? deletedFiles : others)
    if (InFileSystemSet(available, kind)) order.push_back(kind);
  return order;
}

// ---------------------------------------------------------------------------

TRecoveryMounter::TRecoveryMounter(TGeneralParams* scanParams)
    : TBaseObject("TRecoveryMounter"), scanParams(scanParams) {}

bool TRecoveryMounter::mountAs(TDisk* disk, bool addRootItem, TFileSystemKind kind, std::unique_ptr<TVolume>& volume,
                               bool mountFlag) {
  if (!disk) {
    logFmt(TLogLevel::ERROR, "disk=nil!");
    return false;
  }
  // An earlier volume is freed before the disk is touched, so on a failed mount the caller holds
  // null rather than the old volume.
  volume.reset();
  logFmt(TLogLevel::INFO, "mountAs: disk.name=%s, fs=%s", disk->getName(), FileSystemKindName(kind));
  invalidateCache(disk);
  disk->open(false);
  std::unique_ptr<TVolume> candidate;
  try {
    candidate = createVolumeInstance(kind, disk, scanParams, nullptr);
    if (candidate && candidate->mount(addRootItem, mountFlag)) {
      logFmt(TLogLevel::INFO, "mount of %s succeeded. fs=%s", disk->getName(), FileSystemKindName(kind));
      volume = std::move(candidate);
      return true;
    }
  } catch (...) {
    // The reader's exception is the caller's; the disk is not left open for nobody.
    candidate.reset();
    disk->close();
    throw;
  }
  // The volume was made over this disk, so it is destroyed while the disk is still open.
  candidate.reset();
  disk->close();
  return false;
}

bool TRecoveryMounter::automount(TDisk* disk, bool addRootItem, TFileSystemKind& kind, std::unique_ptr<TVolume>& volume,
                                 bool mountFlag) {
  kind = fsNone;
  volume.reset();
  if (!disk) {
    logFmt(TLogLevel::ERROR, "disk=nil");
    return false;
  }
  logFmt(TLogLevel::INFO, "automount: disk.name=%s, disk.devicePath=%s, disk.ParentBaseBlock=%d", disk->getName(),
         disk->getDevicePath(), disk->parentBaseBlock);
  invalidateCache(disk);
  disk->open(false);
  for (TFileSystemKind candidateKind : AutomountOrder) {
    // Declared inside the loop, so a failed candidate is destroyed before the next kind is tried,
    // with the disk still open.
    std::unique_ptr<TVolume> candidate;
    bool mounted = false;
    try {
      candidate = createVolumeInstance(candidateKind, disk, scanParams, nullptr);
      // A kind without a registered class is skipped, not counted as an error.
      if (!candidate) continue;
      logFmt(TLogLevel::DEBUG, "trying to mount fs=%s", FileSystemKindName(candidateKind));
      mounted = candidate->mount(addRootItem, mountFlag);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "mount of fs=%s raised: %s", FileSystemKindName(candidateKind), std::string(e.what()));
      mounted = false;
    } catch (...) {
      logFmt(TLogLevel::ERROR, "mount of fs=%s raised an unknown exception", FileSystemKindName(candidateKind));
      mounted = false;
    }
    // The outputs are set only here; until then kind stays fsNone and volume null, as set at the
    // top.
    if (mounted) {
      volume = std::move(candidate);
      kind = candidateKind;
      logFmt(TLogLevel::INFO, "mount succeeded with fs=%s", FileSystemKindName(candidateKind));
      return true;
    }
  }
  disk->close();
  return false;
}

void automountImageDisk(TDisk* disk) {
  if (!disk) return;
  // No scan parameters exist at this point, so each reader is made with null for them.
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  if (mounter.automount(disk, false, kind, volume, false)) {
    disk->setWhole(false);
    // Freed before the close below, since the volume works over the open disk.
    volume.reset();
    // automount left the disk open for the volume, which is gone now.
    disk->close();
  }
}

}  // namespace vantrel
