// TDiskManager: the list of disks and the operations that add image files,
// spanned sets and RAID disks to it. Free-space areas are in
// disk/freespace.cpp, the developer test disks in disk/testdisks.cpp.
#include "disk/disks.h"
#include "disk/imagedisk.h"
#include "disk/parttables.h"
#include "disk/raiddisk.h"
#include "disk/spanneddisk.h"
#include "disk/vmdkdisk.h"
#include "foundation/utils.h"

namespace vantrel {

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
  if (scanDepth_ > 0) scanned_.insert(disk.get());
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
  scanned_.erase(last.get());
  disposeDisk(std::move(last));
}

void TDiskManager::beginScan() {
  if (scanDepth_++ == 0) removeScannedDisks();
}

void TDiskManager::endScan() {
  if (scanDepth_ > 0 && --scanDepth_ == 0) reattachRAIDMembers();
}

void TDiskManager::removeScannedDisks() {
  std::set<const TDisk*> going(scanned_.begin(), scanned_.end());
  // A member may be a partition (or a partition of a partition) of a disk that goes.
  auto onGoing = [&going](TDisk* d) {
    for (int depth = 0; d && depth < 64; ++depth, d = d->parentDisk)
      if (going.count(d) || going.count(d->getBaseDisk())) return true;
    return false;
  };
  // A set whose member goes cannot be read any more: it goes with it. Sets
  // list after their members, so one pass in list order sees every member.
  for (auto& d : disks_) {
    auto* set = dynamic_cast<TSpannedDisk*>(d.get());
    if (!set || going.count(set)) continue;
    for (int32_t i = 0; i < set->getSubDiskCount(); ++i)
      if (onGoing(set->getMember(i).disk)) {
        logFmt(TLogLevel::INFO, "%s goes with a disk it is made of", set->getName());
        going.insert(set);
        break;
      }
  }
  // A RAID disk the user put together stays: its members are let go before
  // they are freed (it would read them) and the same disks, listed anew under
  // their IDs, take their places when the scan ends.
  for (auto& d : disks_) {
    auto* raid = dynamic_cast<TRAIDDisk*>(d.get());
    if (!raid || going.count(raid)) continue;
    for (uint8_t i = 0; i < kMaxRAIDDisks; ++i) {
      TDisk* member = raid->getDisk(i, false);
      if (!member || !onGoing(member)) continue;
      detachedMembers_.push_back({raid, i, member->getID()});
      raid->setDisk(i, nullptr);
    }
  }
  // Newest first: what rests on a disk goes before it.
  for (size_t i = disks_.size(); i-- > 0;) {
    if (!going.count(disks_[i].get())) continue;
    std::unique_ptr<TDisk> disk = std::move(disks_[i]);
    disks_.erase(disks_.begin() + static_cast<std::ptrdiff_t>(i));
    disposeDisk(std::move(disk));
  }
  scanned_.clear();
}

void TDiskManager::reattachRAIDMembers() {
  std::vector<TDetachedMember> detached;
  detached.swap(detachedMembers_);
  for (const TDetachedMember& m : detached) {
    // The RAID disk may have left the list since (removeAllDisks).
    bool listed = false;
    for (auto& d : disks_) listed = listed || d.get() == m.raid;
    if (!listed) continue;
    TDisk* again = forEachDisk([&m](TDisk* d) { return d == m.raid || d->getID() != m.id; });
    auto* raid = static_cast<TRAIDDisk*>(m.raid);
    if (again) {
      raid->setDisk(m.slot, again);
    } else {
      logFmt(TLogLevel::WARNING, "%s: member %d (%s) is no longer listed", raid->getName(), m.slot + 1, m.id);
    }
  }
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
    // A disk kept from an earlier listing has its dynamic volumes already.
    bool placed = false;
    for (int32_t i = 0; i < d->getPartitionCount() && !placed; ++i)
      placed = d->getPartition(i) && (d->getPartition(i)->getFlags() & dfLDMpart);
    if (placed) continue;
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

}  // namespace vantrel
