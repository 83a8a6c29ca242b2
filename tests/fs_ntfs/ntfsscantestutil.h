// Deleted-file scans of NTFS disks through the engine with the NTFS reader
// registered: the analyser records how far each scan call walked the MFT, and
// the deleted volume's tree is read back by path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoveryevents.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsitems.h"
#include "foundation/stream.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfstestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/quietlistener.h"

namespace vantrel::ntfstest {

// What the analyser of the last scan did.
struct NtfsScanLog {
  std::vector<int64_t> walkedPerCall;  // MFT numbers advanced by each scan call
  int64_t scanCalls = 0;
  int32_t recsPerCall = 0;
  int64_t mftEntries = 0;
  bool finished = false;
  bool skipsAllBlocks = false;
  bool skipsWhenUnused = false;
  bool canceled = false;
};

class LoggedNtfsAnalyser : public TNTFSAnalyser {
 public:
  LoggedNtfsAnalyser(TRecovery* engine, NtfsScanLog& log) : TNTFSAnalyser(engine), log_(log) {}
  void ScanBegin() override {
    TNTFSAnalyser::ScanBegin();
    log_.recsPerCall = fRecsToScanPerCall;
    if (auto* v = dynamic_cast<TNTFSVolume*>(engine->FVolume.get())) log_.mftEntries = v->fMFTEntriesCount;
    log_.canceled = scanInternCanceled;
  }
  void scan() override {
    const int64_t before = fCurrMFTNo;
    TNTFSAnalyser::scan();
    ++log_.scanCalls;
    log_.walkedPerCall.push_back(fCurrMFTNo - before);
  }
  void ScanEnd() override {
    log_.finished = AnalyserHasFinished;
    log_.skipsAllBlocks = CheckAllocationBlockUsed(false);
    TNTFSAnalyser::ScanEnd();
  }

 private:
  NtfsScanLog& log_;
};

using QuietListener = vantrel::testing::QuietListener;

inline void registerLoggedReader(NtfsScanLog& log) {
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  RegisterAnalyserClass(fsNTFS, [&log](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<LoggedNtfsAnalyser>(engine, log);
  });
}

// A deleted-files scan of a disk; the disk outlives the engine's hold on it.
struct NtfsScan {
  explicit NtfsScan(TDisk* disk, TScanType type = scanDeletedFiles) {
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk));
    engine.FAvailableFileSystems = FileSystemBit(fsNTFS);
    engine.FScanType = type;
  }
  ~NtfsScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  void run() { engine.doScan(); }
  // The root item of the volume of that name, when the engine lists it under its result root; else null.
  TVolumeItem* volumeRoot(const std::string& name) {
    TVolumeItem* root = engine.getRootItem();
    for (const auto& v : engine.FVolumes)
      if (v->Name == name && v->RootItem() && root && root->hasChild(v->RootItem())) return v->RootItem();
    return nullptr;
  }
  // The root items of the NTFS volumes the scan made.
  std::vector<TVolumeItem*> ntfsRoots() const {
    std::vector<TVolumeItem*> roots;
    for (const auto& v : engine.FVolumes)
      if (dynamic_cast<TNTFSVolume*>(v.get()) && v->RootItem()) roots.push_back(v->RootItem());
    return roots;
  }
  QuietListener listener;
  TRecovery engine;
};

// Every item below a folder by its path (the folders as they stand: the
// deleted tree is complete when the scan ends, nothing is listed on opening).
inline void collectTree(TVolumeItem* folder, const std::string& prefix, std::map<std::string, TNTFSVolumeItem*>& out,
                        int depth = 0) {
  if (depth > 64) return;
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    auto* item = dynamic_cast<TNTFSVolumeItem*>(folder->children.get(i));
    if (!item) continue;
    const std::string path = prefix.empty() ? item->getName() : prefix + "/" + item->getName();
    if (out.count(path)) out[path + " (twice)"] = item;
    out[path] = item;
    if (item->isContainer()) collectTree(item, path, out, depth + 1);
  }
}

// Every item of the volumes of deleted files a scan made, by its path.
inline std::map<std::string, TNTFSVolumeItem*> deletedItems(NtfsScan& scan) {
  std::map<std::string, TNTFSVolumeItem*> items;
  for (const auto& v : scan.engine.FVolumes)
    if (v->Name.rfind("NTFS deleted", 0) == 0 && v->RootItem()) collectTree(v->RootItem(), "", items);
  return items;
}

// The NTFS volume of an image as the user opens it: added to the disk list,
// then automounted; null (a failure noted) when it does not mount as NTFS.
inline std::unique_ptr<TVolume> automountImage(TDiskManager& manager, const std::string& image) {
  TDisk* disk = manager.addImageDisk(image, true, false);
  if (disk == nullptr) {
    ADD_FAILURE() << image << " cannot be added";
    return nullptr;
  }
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  if (!mounter.automount(disk, true, kind, volume, false) || kind != fsNTFS) {
    ADD_FAILURE() << image << " does not mount as NTFS";
    return nullptr;
  }
  return volume;
}

// Every item below a folder by path, each folder opened as the user opens it;
// the root's "$" entries (metafiles, and the folder of orphans) are left out
// as fls's are. An item listed twice under one path shows as "<path> (twice)".
inline void collectOpened(TVolumeItem* folder, const std::string& prefix, std::map<std::string, TVolumeItem*>& out,
                          int depth = 0) {
  if (depth > 32) return;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* child = folder->children.get(i);
    const std::string name = child->getName();
    if (prefix.empty() && (name.empty() || name[0] == '$' || name == ".")) continue;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (out.count(path)) out[path + " (twice)"] = child;
    out[path] = child;
    if (child->isContainer()) collectOpened(child, path, out, depth + 1);
  }
}

inline std::string itemData(TVolumeItem& item) {
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out));
  return out.text();
}

// The tree below root equals fls of the undamaged image path for path (at
// least minEntries of them), folders as folders, and every file saves as
// the bytes theirBytes gives for fls's entry.
inline void expectTreeMatchesFls(TVolumeItem* root, const std::string& image, size_t minEntries,
                                 const std::function<std::string(const FlsEntry&)>& theirBytes) {
  ASSERT_NE(root, nullptr);
  std::map<std::string, TVolumeItem*> tree;
  collectOpened(root, "", tree);
  std::map<std::string, FlsEntry> fls;
  // Named streams ("file:stream", a folder's as "folder/.:stream") are no items of the tree.
  for (const FlsEntry& e : runFls(image))
    if (e.path[0] != '$' && e.path.find(':') == std::string::npos) fls[e.path] = e;
  ASSERT_GT(fls.size(), minEntries);
  std::set<std::string> ours, theirs;
  for (const auto& [path, item] : tree) ours.insert(path);
  for (const auto& [path, e] : fls) theirs.insert(path);
  EXPECT_EQ(ours, theirs);
  for (const auto& [path, e] : fls) {
    SCOPED_TRACE(path);
    auto it = tree.find(path);
    if (it == tree.end()) continue;
    EXPECT_EQ(it->second->isContainer(), e.folder);
    if (e.folder) continue;
    const std::string data = itemData(*it->second), bytes = theirBytes(e);
    EXPECT_EQ(data.size(), bytes.size());
    EXPECT_TRUE(data == bytes);
  }
}

// The same with icat's bytes. icat's answers are kept in *icatCache by
// address when one is given (for cases that compare several trees with the
// same image).
inline void expectTreeEqualsFls(TVolumeItem* root, const std::string& image, size_t minEntries,
                                std::map<std::string, std::string>* icatCache = nullptr) {
  std::map<std::string, std::string> own;
  std::map<std::string, std::string>& cache = icatCache ? *icatCache : own;
  expectTreeMatchesFls(root, image, minEntries, [&](const FlsEntry& e) {
    if (!cache.count(e.address)) cache[e.address] = toolOutput({"icat", image, e.address});
    return cache.at(e.address);
  });
}

// The lost-volume images of tests/fixtures/ntfs_lost_fixtures.sh, built once
// into the fixture cache; *error tells why they could not be.
inline const std::string& lostFixtures(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_lost_fixtures.sh", "ntfslost", failure);
  *error = failure;
  return dir;
}

}  // namespace vantrel::ntfstest
