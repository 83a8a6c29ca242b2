// Helpers of the scan, resume and save tests: a disk whose blocks name
// themselves, a volume of chosen geometry, and fake analysers that record
// what the scan hands them and behave as a test asks (skip, throw, finish,
// ask a large analyse size, keep resumable state).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/datablock.h"
#include "disk/memorydisk.h"
#include "engine/analyser.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/bytes.h"
#include "enginetestutil.h"

namespace enginetest {

// Every 512-byte block begins with its block number (32 bits, little-endian)
// followed by a byte pattern of that number.
inline std::vector<uint8_t> patternBytes(int64_t bytes) {
  std::vector<uint8_t> data(static_cast<size_t>(bytes));
  for (int64_t b = 0; b * 512 < bytes; ++b) {
    uint8_t* p = data.data() + b * 512;
    const auto n = static_cast<uint32_t>(b);
    const int64_t room = std::min<int64_t>(512, bytes - b * 512);
    std::memset(p, static_cast<int>(0x80 | (b & 0x7F)), static_cast<size_t>(room));
    for (int i = 0; i < 4 && i < room; ++i) p[i] = static_cast<uint8_t>(n >> (8 * i));
  }
  return data;
}

inline uint32_t tagAt(const uint8_t* p) { return Get32(p); }

class PatternDisk : public TMemoryDisk {
 public:
  explicit PatternDisk(int64_t bytes, const std::string& source = "pattern-disk", bool whole = true)
      : TMemoryDisk("PatternDisk", patternBytes(bytes), 512, 0), source_(source) {
    setDiskType(TDiskType::Fixed);
    setWhole(whole);
    setName(source);
  }
  std::string getSourceName() override { return source_; }
  uint64_t getModificationIndicator() override { return modification; }

  uint64_t modification = 7;
  // Blocks [failFirst, failLast] cannot be read: the device fills them with junk and fails.
  int64_t failFirst = -1;
  int64_t failLast = -1;
  // Each failing read takes this long, as a failing drive retries.
  int failDelayMs = 0;
  std::atomic<int64_t> failedReads{0};

 protected:
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    if (failFirst >= 0 && first <= failLast && first + count - 1 >= failFirst) {
      ++failedReads;
      if (failDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(failDelayMs));
      std::memset(buffer, 0xEE, static_cast<size_t>(count) * 512);
      return false;
    }
    return TMemoryDisk::readBlocksImpl(first, count, buffer);
  }

 private:
  std::string source_;
};

// Counts its destruction: a tree that should be freed can be watched.
class TrackedItem : public TDummyVolumeItem {
 public:
  TrackedItem(const std::string& name, bool folder, std::shared_ptr<int> frees)
      : TDummyVolumeItem(name, folder, nullptr), frees_(std::move(frees)) {}
  ~TrackedItem() override { ++*frees_; }

 private:
  std::shared_ptr<int> frees_;
};

// A volume that mounts with the geometry a test gives it and, when asked,
// hangs a small tracked tree under its root.
struct GeometryPlan {
  int32_t allocBlockSize = 4096;
  int64_t allocBlockBaseOffset = 0;
  int64_t diskOffset = 0;
  bool mounts = true;
  bool withTree = false;
  std::shared_ptr<int> treeFrees = std::make_shared<int>(0);
  std::function<bool(int64_t)> used;  // allocation block -> used
};

class GeometryVolume : public TVolume {
 public:
  GeometryVolume(TDisk* disk, TGeneralParams* params, GeometryPlan& plan)
      : TVolume("GeometryVolume", disk, params), plan_(plan) {}
  bool isAllocationBlockUsed(int64_t block) override { return plan_.used ? plan_.used(block) : false; }
  bool mount(bool addRootItem, bool withDeleted) override {
    TVolume::mount(addRootItem, withDeleted);
    if (!plan_.mounts) return false;
    allocBlockSize = plan_.allocBlockSize;
    allocBlockBaseOffset = plan_.allocBlockBaseOffset;
    DiskOffset = plan_.diskOffset;
    Name = "GeometryVolume";
    setFlag(flag_mountSuccess, true);
    if (plan_.withTree) {
      auto root = std::make_unique<TrackedItem>("mounted", true, plan_.treeFrees);
      root->addChild(std::make_unique<TrackedItem>("a.txt", false, plan_.treeFrees));
      root->addChild(std::make_unique<TrackedItem>("b.txt", false, plan_.treeFrees));
      setRootItem(std::move(root));
    }
    return true;
  }

 private:
  GeometryPlan& plan_;
};

// Registered under ExFAT, the first kind automount tries.
inline void registerGeometryVolume(GeometryPlan& plan) {
  RegisterVolumeClass(fsExFAT, [&plan](TDisk* disk, TGeneralParams* params, TRecovery*) {
    return std::unique_ptr<TVolume>(std::make_unique<GeometryVolume>(disk, params, plan));
  });
}

// What one fake analyser saw.
struct ScanLog {
  std::vector<int64_t> blocks;   // FScanEngineBlock of each scan call
  std::vector<int64_t> offsets;  // scanDiskOfs
  std::vector<int64_t> lengths;  // bytes in the data block
  std::vector<uint32_t> tags;    // the tag of the data's first disk block (or ~0 without data)
  std::vector<bool> zeroed;      // the data held only zero bytes
  int64_t zeroBlocks = 0;        // blocks passed as zeros without a scan call
  int64_t zeroRuns = 0;          // the runs they were passed in
  int scanBegins = 0;
  int scanEnds = 0;
  int loads = 0;
  int inits = 0;
  int destroyed = 0;
};

class FakeAnalyser;

// What a fake analyser does; all optional.
struct AnalyserPlan {
  const char* className = "FakeAnalyser";
  TFileSystemKind kind = fsNTFS;
  int32_t preferredSize = 0;
  bool keepsState = false;
  // After recording each scan call (call index from 0); may throw.
  std::function<void(FakeAnalyser&, int64_t call)> onScan;
  std::function<void(FakeAnalyser&)> onScanBegin;
  std::function<void(FakeAnalyser&)> onScanEnd;
  std::function<void(FakeAnalyser&, TCustomScanDataManager&)> onLoad;
  // The answer to ignoresZeroBlock; without it, no.
  std::function<bool(FakeAnalyser&)> ignoresZeros;
};

class FakeAnalyser : public TAbstractAnalyser {
 public:
  FakeAnalyser(TRecovery* engine, const AnalyserPlan& plan, ScanLog& log)
      : TAbstractAnalyser(plan.className, engine), plan(plan), log(log) {
    fileSystemKind = plan.kind;
  }
  ~FakeAnalyser() override { ++log.destroyed; }

  void ScanBegin() override {
    ++log.scanBegins;
    if (plan.onScanBegin) plan.onScanBegin(*this);
  }
  void scan() override {
    const TDataBlock& block = *engine->FDataBlock;
    const int32_t size = block.data() ? block.getSize() : 0;
    log.blocks.push_back(engine->FScanEngineBlock);
    log.offsets.push_back(engine->scanDiskOfs);
    log.lengths.push_back(size);
    log.tags.push_back(size >= 4 ? tagAt(block.data()) : ~0u);
    log.zeroed.push_back(size > 0 && std::all_of(block.data(), block.data() + size, [](uint8_t b) { return b == 0; }));
    const int64_t call = calls++;
    if (plan.onScan) plan.onScan(*this, call);
  }
  void ScanEnd() override {
    ++log.scanEnds;
    if (plan.onScanEnd) plan.onScanEnd(*this);
  }
  bool SupportsScanState(TScanType) override { return plan.keepsState; }
  uint32_t SaveScanState(TCustomScanDataManager& store) override {
    ++log.inits;
    return 0;
  }
  void LoadScanState(TCustomScanDataManager& store) override {
    ++log.loads;
    if (plan.onLoad) plan.onLoad(*this, store);
  }
  int32_t GetPreferredAnalyseSize() override { return plan.preferredSize; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  bool ignoresZeroBlock() override { return plan.ignoresZeros && plan.ignoresZeros(*this); }
  void zeroBlocksPassed(int64_t count) override {
    log.zeroBlocks += count;
    ++log.zeroRuns;
  }

  const AnalyserPlan plan;
  ScanLog& log;
  int64_t calls = 0;
};

// Registers a fake analyser class; plan and log must outlive the scans.
inline void registerAnalyser(const AnalyserPlan& plan, ScanLog& log) {
  RegisterAnalyserClass(plan.kind, [plan, &log](TRecovery* engine) {
    return std::unique_ptr<TAbstractAnalyser>(std::make_unique<FakeAnalyser>(engine, plan, log));
  });
}

// The raw analyser: registered before the engine is made, which makes and owns it.
class FakeRawAnalyser : public TRawAnalyserBase {
 public:
  FakeRawAnalyser(TRecovery* engine, ScanLog& log) : TRawAnalyserBase("FakeRawAnalyser", engine), log(log) {
    fileSystemKind = fsRaw;
  }
  void setMimeFilter(const std::string& filter) override { mimeFilter = filter; }
  void ScanBegin() override { ++log.scanBegins; }
  void scan() override {
    log.blocks.push_back(engine->FScanEngineBlock);
    log.offsets.push_back(engine->scanDiskOfs);
  }
  void ScanEnd() override { ++log.scanEnds; }
  int32_t GetPreferredAnalyseSize() override { return 0; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }

  ScanLog& log;
  std::string mimeFilter;
};

// Makes the next statistics point of the scan due: the engine then reports
// progress (and a cancel answer takes effect) after the current block.
inline void makeStatisticsDue(TRecovery& engine) { engine.FStatTimer.setStamps(0, 0); }

// Which scan sessions a scan keeps: none, a new one, or the stored one resumed.
enum class Sessions { none, newOne, resume };

// One scan of the disk by a fresh engine, as a new run of the program makes
// it, with its sessions in `folder` (scanned: the kinds whose stores are kept
// or resumed; available: the kinds that scan). `visit` sees the engine's root
// before the disk is let go of. Whether a stored session was resumed.
inline bool scanWithSessions(TDisk* disk, IRecoveryEventListener* listener, TScanType type, TFileSystemSet scanned,
                             TFileSystemSet available, Sessions sessions, const std::string& folder,
                             const std::function<void(TVolumeItem*)>& visit) {
  bool resumed = false;
  TRecovery engine;
  engine.setListener(listener);
  EXPECT_TRUE(engine.setDisk(disk));
  engine.FScanType = type;
  if (sessions != Sessions::none) {
    engine.setResumeOptions(true, false, {1LL << 40, folder, false});
    TFileSystemSet kinds = scanned;
    if (sessions == Sessions::resume)
      resumed = engine.openResumeSession(kinds);
    else
      engine.openScanDataManagers(kinds, false);
  }
  engine.FAvailableFileSystems = available;
  engine.doScan();
  visit(engine.getRootItem());
  engine.setDisk(nullptr);
  engine.setListener(nullptr);
  return resumed;
}

}  // namespace enginetest
