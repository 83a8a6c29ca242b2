// The engine core: defaults, options, the cache table, disk selection and its
// offers, opening the selected disk as a volume, the volume list and the root item.
#include <gtest/gtest.h>

#include "disk/cacheddisk.h"
#include "engine/analyser.h"
#include "engine/recovery.h"
#include "engine/scandatamanager.h"
#include "enginetestutil.h"

namespace enginetest {
namespace {

// The capture is a fixture member, so it is in place before a test body builds its engine and
// still there when that engine, a local of the body, is destroyed.
class Engine : public EngineTest {
 protected:
  LogCapture log;
};

// Stands in for the raw analyser where a test registers it under fsRaw. Its scan methods do
// nothing; what counts is useSigMatcher, which the constructor copies from switchOn and the engine
// turns into an option default.
class FakeRawAnalyser : public TRawAnalyserBase {
 public:
  explicit FakeRawAnalyser(TRecovery* engine) : TRawAnalyserBase("FakeRawAnalyser", engine) {
    fileSystemKind = fsRaw;
    useSigMatcher = switchOn;
  }
  void setMimeFilter(const std::string& filter) override {}
  void ScanBegin() override {}
  void scan() override {}
  void ScanEnd() override {}
  int32_t GetPreferredAnalyseSize() override { return 512; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  // Read only in the constructor, so a change reaches analysers built afterwards, not existing
  // ones. Being static, it outlives a test, which must leave it true.
  static inline bool switchOn = true;
};

TEST_F(Engine, Defaults) {
  TestEngine engine;
  // The whole value is compared, so a default bit too many fails as surely as one missing. The
  // bits add up to 0x1080372A.
  const TRecoveryOptions on = 0x2 | 0x8 | 0x20 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x800000 | 0x10000000;
  EXPECT_EQ(engine.getOptions(), on);
  EXPECT_TRUE(engine.hasOption(0x1 | 0x2));  // any bit of the mask
  // As hasOption is true for any bit of the mask, a false result proves that all three bits are
  // clear.
  EXPECT_FALSE(engine.hasOption(0x10000 | 0x20000 | 0x40));
  EXPECT_EQ(engine.FScanType, scanBrowse);
  EXPECT_EQ(engine.scanEngineBlockSize, 512);
  EXPECT_EQ(engine.diskBlocksPerScanEngineBlock, 1);
  EXPECT_EQ(engine.FVolumeFS, fsNone);
  EXPECT_EQ(engine.FDisk, nullptr);
  EXPECT_EQ(engine.getRootItem(), nullptr);
  EXPECT_EQ(engine.FWorkingBufSize, 4194304);
  ASSERT_NE(engine.workingBuf, nullptr);
  EXPECT_TRUE(engine.FKeywords.empty());
  EXPECT_TRUE(engine.FMimeFilter.empty());
  EXPECT_EQ(engine.FSignatureFile, "dezud.dat");  // no data file beside the tests
  EXPECT_EQ(engine.FSavePath, folder + "/save/");
  EXPECT_EQ(engine.FTempPath, folder + "/tmp/");
  EXPECT_EQ(engine.FScanParams->resumeStorageFolder, folder + "/session/");
  EXPECT_GT(engine.FScanParams->resumeStorageLimit, 0);
  EXPECT_EQ(engine.FAvailableFileSystems, 0u);
  EXPECT_EQ(engine.getOverwriteAnswer(), 0);
  EXPECT_EQ(engine.FRawAnalyser, nullptr);  // no raw scan registered
  for (int k = 0; k < FileSystemKindCount; ++k) EXPECT_EQ(engine.getScanDataManager(static_cast<TFileSystemKind>(k)), nullptr);
}

TEST_F(Engine, OptionsSetAndClearWholeMasks) {
  TestEngine engine;
  engine.setOption(true, 0x10000 | 0x20000);
  EXPECT_TRUE(engine.hasOption(0x10000));
  EXPECT_TRUE(engine.hasOption(0x20000));
  // One bit that is on by default and one set just above are cleared in a single call. The next
  // check covers both, and 0x20000 must stay because it was not in the mask.
  engine.setOption(false, 0x2 | 0x10000);
  EXPECT_FALSE(engine.hasOption(0x2 | 0x10000));
  EXPECT_TRUE(engine.hasOption(0x20000));
}

TEST_F(Engine, RawAnalyserIsTheEnginesAndSetsTheSignatureMatcherDefault) {
  // Registration has to come before the engine is built: the constructor creates the raw analyser
  // from the registry, and without an entry FRawAnalyser stays null, as the Defaults test shows.
  RegisterAnalyserClass(fsRaw, [](TRecovery* e) { return std::make_unique<FakeRawAnalyser>(e); });
  FakeRawAnalyser::switchOn = false;
  {
    TestEngine engine;
    ASSERT_NE(engine.FRawAnalyser, nullptr);
    EXPECT_EQ(engine.FRawAnalyser->engine, &engine);
    EXPECT_FALSE(engine.hasOption(TRecoveryOption::UseSigMatcherInRawAnalyser));
  }
  FakeRawAnalyser::switchOn = true;
  TestEngine engine;
  EXPECT_TRUE(engine.hasOption(TRecoveryOption::UseSigMatcherInRawAnalyser));
  engine.FRawAnalyser.reset();
  EXPECT_TRUE(log.contains("freeing FakeRawAnalyser"));
}

TEST_F(Engine, CacheTable) {
  TestEngine engine;
  for (int t = 0; t < CacheTableSize; ++t) {
    const TCacheSize s = engine.getCacheSize(t);
    EXPECT_EQ(s.cacheSize, t == 3 ? 8388608 : 4194304) << t;
    EXPECT_EQ(s.readAheadSize, 131072) << t;
  }
  // The second argument picks the field: 0 is the cache size, 1 the read-ahead size. The table
  // keeps 1000000 as given; rounding happens only when setDisk uses the entry.
  engine.setCacheSize(1, 0, 1000000);
  engine.setCacheSize(1, 1, 65536);
  EXPECT_EQ(engine.getCacheSize(1).cacheSize, 1000000);
  EXPECT_EQ(engine.getCacheSize(1).readAheadSize, 65536);
  engine.setCacheSize(9, 0, 1);  // no such type: ignored
  // Reading falls back to entry 0 where writing is ignored. The untouched default also proves that
  // the call above did not land in entry 0, which would now read 1.
  EXPECT_EQ(engine.getCacheSize(9).cacheSize, 4194304);  // above 6: entry 0
}

TEST_F(Engine, SetDiskSizesTheCacheByDiskType) {
  TestEngine engine;
  TestDisk fixed(1 << 20, TDiskType::Fixed, false, "", "fixeddisk");
  ASSERT_TRUE(engine.setDisk(&fixed));
  ASSERT_NE(engine.FDisk, nullptr);
  // 8 MiB in lines of 128 KiB.
  EXPECT_EQ(int64_t{engine.FDisk->getCacheLines()} * engine.FDisk->getBlocksPerRead() * 512, 8388608);
  // 131072 bytes are 256 blocks of 512, so the 8 MiB cache has 64 lines.
  EXPECT_EQ(engine.FDisk->getBlocksPerRead() * 512u, 131072u);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "setDisk: fixeddisk, cacheSize=8388608, ReadAheadSize=131072"));
  // The source disk is opened, read-only.
  EXPECT_EQ(fixed.getLockCount(), 1u);
  EXPECT_FALSE(fixed.isOpenWritable());

  // Values off the 4096 grid are rounded down.
  engine.setCacheSize(static_cast<int>(TDiskType::Removable), 0, 1000000);
  // With a grid of 4096, 1000000 becomes 244 * 4096 = 999424 and 70000 becomes 17 * 4096 = 69632,
  // which is 136 blocks per read. The values must be set before setDisk, which builds the cache
  // from them.
  engine.setCacheSize(static_cast<int>(TDiskType::Removable), 1, 70000);
  TestDisk stick(1 << 20, TDiskType::Removable, false, "", "stick");
  ASSERT_TRUE(engine.setDisk(&stick));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "setDisk: stick, cacheSize=999424, ReadAheadSize=69632"));
  EXPECT_EQ(engine.FDisk->getBlocksPerRead() * 512u, 69632u);
  // The previous disk was closed.
  EXPECT_EQ(fixed.getLockCount(), 0u);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "closing disk (fixeddisk)"));

  // The disks are declared after the engine and so are destroyed before it. Deselecting here makes
  // the engine close its cache while the source disk still exists; the other tests end with the
  // same call for that reason.
  engine.setDisk(nullptr);
  EXPECT_EQ(stick.getLockCount(), 0u);
  EXPECT_EQ(engine.FDisk, nullptr);
}

TEST_F(Engine, SetDiskOffersScenariosAndFileSystems) {
  struct Case {
    const char* what;
    TDiskType type;
    bool whole;
    const char* mount;
    std::vector<TScanType> offered;
    TFileSystemSet fileSystems;
  };
  const TFileSystemSet allButCD = 0xFB73;
  const std::vector<TScanType> base = {scanDeletedFiles, scanLostFiles, scanDiskDiags, scanDiskTools};
  // Appends to a copy of base, the four scans offered in all the cases. The order is of no
  // importance, since the check below only searches the list.
  auto with = [&](std::initializer_list<TScanType> more) {
    std::vector<TScanType> v = base;
    v.insert(v.end(), more);
    return v;
  };
  // The mount point matters for wiping alone, and only on a partition: a whole disk that has one
  // still gets no scanWipe. Browsing is offered for partitions, the CD and the unknown type, but
  // not for a whole fixed or removable disk.
  const Case cases[] = {
      {"partition with a mount point", TDiskType::Fixed, false, "/media/data", with({scanBrowse, scanWipe}), allButCD},
      {"partition without a mount point", TDiskType::Fixed, false, "", with({scanBrowse}), allButCD},
      {"whole disk", TDiskType::Fixed, true, "", with({scanLostVolumes}), allButCD},
      {"whole disk with a mount point", TDiskType::Removable, true, "/media/stick", with({scanLostVolumes}), allButCD},
      {"CD", TDiskType::CD_DVD, true, "", with({scanBrowse, scanLostVolumes}),
       FileSystemBit(fsISO) | FileSystemBit(fsRaw)},
      {"unknown whole disk", TDiskType::Unknown, true, "", with({scanBrowse, scanLostVolumes}), allButCD},
  };
  TestEngine engine;
  for (const Case& c : cases) {
    TestDisk disk(1 << 20, c.type, c.whole, c.mount);
    // The same engine serves all the cases, so each selection has to work out its offers anew;
    // anything left from the case before would show up as an unexpected scan type.
    engine.setDisk(&disk);
    EXPECT_EQ(engine.FAvailableFileSystems, c.fileSystems) << c.what;
    // Walks the whole enum range, so a scan offered by mistake fails as well as one that is
    // missing. scanResume is in none of the lists: choosing a disk must not offer it.
    for (int t = scanBrowse; t <= scanResume; ++t) {
      const auto type = static_cast<TScanType>(t);
      const bool expected = std::find(c.offered.begin(), c.offered.end(), type) != c.offered.end();
      EXPECT_EQ(engine.offersScanType(type), expected) << c.what << ": " << ScanTypeName(type);
    }
    engine.setDisk(nullptr);
  }
  // A CD offers ISO and raw analysis only.
  TestDisk cd(1 << 20, TDiskType::CD_DVD, true);
  engine.setDisk(&cd);
  // Comparing vectors fixes the order too: raw comes before ISO.
  EXPECT_EQ(ScanAnalyserOrder(scanLostFiles, engine.FAvailableFileSystems), (std::vector<TFileSystemKind>{fsRaw, fsISO}));
  engine.setDisk(nullptr);
}

TEST_F(Engine, SetDiskCopiesBadBlockSwitchesAndCoversTheWholeDisk) {
  TestEngine engine;
  TestDisk disk(1 << 20, TDiskType::Fixed, true);
  engine.setOption(false, TRecoveryOption::autoAddBadBlocks);
  engine.setOption(true, TRecoveryOption::fastSkipBadBlocks);
  // Leaves a narrow range behind on purpose. setDisk has to replace it with the whole disk, from 0
  // to 1048576, the end being the disk's size in bytes.
  engine.FScanParams->setScanRangeOfs(&disk, 10, 20);
  engine.setDisk(&disk);
  EXPECT_FALSE(disk.AutoAddBadBlocks);
  // autoSkipBadBlocks was not touched above, so this switch shows the engine's default being
  // copied, while the other two show changed options.
  EXPECT_TRUE(disk.AutoSkipBadBlocks);
  EXPECT_TRUE(disk.FastBadBlockSkipping);
  EXPECT_EQ(engine.FScanParams->scanRangeStart, 0);
  EXPECT_EQ(engine.FScanParams->scanRangeEnd, 1 << 20);
  engine.setDisk(nullptr);
}

// A partition hands its reads to its parent, whose bad-block list and
// switches decide: the options must reach the parent when a partition is
// chosen, or a listed block that now reads fine still comes back as zeros.
TEST_F(Engine, SetDiskOfAPartitionSetsTheSwitchesOfTheDiskBeneathIt) {
  TestEngine engine;
  TestDisk disk(1 << 20, TDiskType::Fixed, true);
  std::fill(disk.bytes().begin() + 150 * 512, disk.bytes().begin() + 151 * 512, 0x5A);
  // Block 150 holds 0x5A but is listed as bad. A read therefore tells which way the switch went:
  // zeros if listed blocks are skipped, 0x5A if the block is really read.
  disk.getBadBlockMan().addEntry(150, 150);
  ASSERT_TRUE(disk.addPartition(std::make_unique<TPartition>("p1", &disk, 100, 999)));
  TDisk* part = disk.getPartition(0);
  ASSERT_NE(part, nullptr);
  engine.setOption(false, TRecoveryOption::autoSkipBadBlocks);
  engine.setOption(false, TRecoveryOption::autoAddBadBlocks);
  engine.setOption(true, TRecoveryOption::fastSkipBadBlocks);
  engine.setDisk(part);
  EXPECT_FALSE(disk.AutoSkipBadBlocks);
  EXPECT_FALSE(disk.AutoAddBadBlocks);
  EXPECT_TRUE(disk.FastBadBlockSkipping);
  std::vector<uint8_t> block(512);
  // The partition starts at disk block 100, so its block 50 is the listed block 150. Reading
  // through FDisk takes the same path as a scan: cache, partition, parent disk.
  ASSERT_TRUE(engine.FDisk->readBlocks(50, 1, block.data()));
  EXPECT_EQ(block[0], 0x5A);
  EXPECT_EQ(block[511], 0x5A);
  engine.setDisk(nullptr);
}

TEST_F(Engine, SetDiskNoneTwiceDoesNothing) {
  TestEngine engine;
  // Drops what building the engine logged, so that the checks see only the two calls that follow.
  log.clear();
  EXPECT_TRUE(engine.setDisk(nullptr));
  EXPECT_TRUE(engine.setDisk(nullptr));
  EXPECT_FALSE(log.contains("setDisk"));
  EXPECT_FALSE(log.contains("deleteRootItem"));

  TestDisk disk(1 << 20, TDiskType::Fixed, true);
  engine.setDisk(&disk);
  log.clear();
  EXPECT_TRUE(engine.setDisk(nullptr));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "setDisk=nil"));
  log.clear();
  // The step from a disk to none is logged once. With no disk left the call returns true and logs
  // nothing at all, hence the check on the size of the log.
  EXPECT_TRUE(engine.setDisk(nullptr));
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(Engine, SelectingTheSameDiskAgainFreesTheResultsAndBuildsANewCache) {
  MountPlan fat;
  fat.mounts = true;
  registerFake(fsFAT, "TFakeFATVolume", fat);
  TestEngine engine;
  TestDisk disk(1 << 20, TDiskType::Fixed, false, "", "part1");
  engine.setDisk(&disk);
  const TCachedDisk* firstCache = engine.FDisk.get();
  engine.openDiskAsVolume(true, false);
  ASSERT_NE(engine.getRootItem(), nullptr);
  EXPECT_EQ(disk.getLockCount(), 2u);  // the cache and the mounted volume
  // Choosing the selected disk again is no shortcut: root item, volume and cache all go, and the
  // open count falls from 2 to 1. Pointers taken from FVolume or getRootItem before this call are
  // dead after it.
  engine.setDisk(&disk);
  EXPECT_NE(engine.FDisk.get(), nullptr);
  EXPECT_EQ(engine.getRootItem(), nullptr);
  EXPECT_EQ(engine.FVolume, nullptr);
  EXPECT_EQ(engine.FVolumeFS, fsNone);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "closing disk (part1)"));
  EXPECT_EQ(disk.getLockCount(), 1u);  // only the new cache
  (void)firstCache;
  engine.setDisk(nullptr);
  EXPECT_EQ(disk.getLockCount(), 0u);
}

TEST_F(Engine, OpenDiskAsVolumeMountsTheFirstFileSystem) {
  MountPlan exfat, ntfs;
  // Both readers are registered but only the NTFS one mounts, so automount has to go on after
  // exFAT refuses.
  ntfs.mounts = true;
  registerFake(fsExFAT, "TFakeExFATVolume", exfat);
  registerFake(fsNTFS, "TFakeNTFSVolume", ntfs);
  TestEngine engine;
  TestDisk disk(1 << 20, TDiskType::Fixed, false);
  engine.setDisk(&disk);
  engine.openDiskAsVolume(true, false);
  ASSERT_NE(engine.FVolume, nullptr);
  EXPECT_STREQ(engine.FVolume->className(), "TFakeNTFSVolume");
  EXPECT_EQ(engine.FVolumeFS, fsNTFS);
  ASSERT_NE(engine.getRootItem(), nullptr);
  // The engine hands out the volume's own root item, so it lives no longer than that volume.
  EXPECT_EQ(engine.getRootItem(), engine.FVolume->RootItem());
  EXPECT_TRUE(log.has(TLogLevel::INFO, "openDiskAsVolume: automount result=1"));
  // Opening again frees the previous result and balances the disk's opens.
  engine.openDiskAsVolume(false, false);
  EXPECT_EQ(engine.getRootItem(), nullptr);  // no root asked for this time
  // Still the cache and one volume: a count of 3 would mean that the first volume was never
  // closed.
  EXPECT_EQ(disk.getLockCount(), 2u);
  engine.setDisk(nullptr);
  EXPECT_EQ(disk.getLockCount(), 0u);
}

TEST_F(Engine, WhenNothingMountsTheFirstReaderOfTheAutomountOrderStandsInUnmounted) {
  MountPlan exfat, fat;
  // A FAT reader is registered but refuses to mount, and it may not stand in either: only the
  // first kind of the automount order, exFAT, can.
  registerFake(fsFAT, "TFakeFATVolume", fat);
  TestEngine engine;
  TestDisk disk(1 << 20, TDiskType::Fixed, true);
  engine.setDisk(&disk);
  // Without an exFAT reader nothing can stand in: no volume, and the scan is refused.
  engine.openDiskAsVolume(false, false);
  EXPECT_EQ(engine.FVolume, nullptr);
  EXPECT_EQ(engine.FVolumeFS, fsNone);
  EXPECT_EQ(engine.getRootItem(), nullptr);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "no reader of kind ExFAT is registered to stand in unmounted"));

  // The registry is consulted at each opening, so a reader registered after the engine was built
  // is found.
  registerFake(fsExFAT, "TFakeExFATVolume", exfat);
  engine.openDiskAsVolume(false, false);
  ASSERT_NE(engine.FVolume, nullptr);
  EXPECT_STREQ(engine.FVolume->className(), "TFakeExFATVolume");
  EXPECT_FALSE(engine.FVolume->hasFlag(flag_mountSuccess));
  EXPECT_EQ(engine.FVolume->disk, engine.FDisk.get());
  // A volume can thus exist while FVolumeFS is fsNone. Code that needs a mounted file system must
  // check the kind or flag_mountSuccess, not just FVolume for null.
  EXPECT_EQ(engine.FVolumeFS, fsNone);
  EXPECT_EQ(engine.getRootItem(), nullptr);
  EXPECT_EQ(exfat.created, 2);  // one tried by automount, one kept
  EXPECT_EQ(disk.getLockCount(), 1u);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "openDiskAsVolume: automount result=0"));
  engine.setDisk(nullptr);
}

TEST_F(Engine, WithoutADiskOpeningLogsAndDoesNothing) {
  TestEngine engine;
  engine.openDiskAsVolume(true, true);
  engine.openDiskAsOSVolume(true);
  // One line from each of the two opening methods, which return without throwing.
  EXPECT_EQ(log.count("error: no disk selected"), 2);
  EXPECT_EQ(engine.FVolume, nullptr);
}

TEST_F(Engine, OpenDiskAsOSVolumeShowsTheMountedFolder) {
  registerFileSystems();
  TestEngine engine;
  // The folder must exist before the opening, because the OS reader shows the directory named by
  // the disk's mount point.
  std::filesystem::create_directories(folder + "/mnt/docs");
  TestDisk disk(1 << 20, TDiskType::Fixed, false, folder + "/mnt");
  engine.setDisk(&disk);
  engine.openDiskAsOSVolume(true);
  ASSERT_NE(engine.FVolume, nullptr);
  EXPECT_EQ(engine.FVolumeFS, fsOS);
  ASSERT_NE(engine.getRootItem(), nullptr);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "openDiskAsOSVolume: mount result=1"));
  engine.setDisk(nullptr);
  EXPECT_EQ(disk.getLockCount(), 0u);

  // A reader that raises is logged, not thrown at the window.
  MountPlan broken;
  broken.raises = true;
  registerFake(fsOS, "TBrokenOSVolume", broken);
  engine.setDisk(&disk);
  engine.openDiskAsOSVolume(true);
  EXPECT_EQ(engine.FVolume, nullptr);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "damaged boot sector"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "openDiskAsOSVolume: mount result=0"));
  engine.setDisk(nullptr);
  EXPECT_EQ(disk.getLockCount(), 0u);
}

TEST_F(Engine, AddVolumeHangsVolumesUnderTheRoot) {
  MountPlan fat;
  fat.mounts = true;
  registerFake(fsFAT, "TFakeFATVolume", fat);
  // Declared before the engine, so it outlives the engine that is given its address.
  RecordingListener listener;
  TestEngine engine;
  engine.setListener(&listener);
  TestDisk disk(1 << 20, TDiskType::Fixed, true);
  engine.setDisk(&disk);
  // No root yet.
  EXPECT_EQ(engine.addVolume(fsFAT, nullptr), nullptr);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "engine error: FRootItem=nil"));

  engine.openDiskAsVolume(false, false);  // nothing mounts: a plain volume
  TVolumeItem* root = engine.FVolume->createRootItem("Lost");
  engine.setRootItem(root);
  // Given no volume, addVolume creates one from the reader registered for the kind, passes it the
  // scan parameters, and makes a root item named after its number, hung under the engine's root.
  TVolume* first = engine.addVolume(fsFAT, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->className(), "TFakeFATVolume");
  EXPECT_EQ(first->jobParams, engine.FScanParams.get());
  ASSERT_NE(first->RootItem(), nullptr);
  EXPECT_EQ(first->RootItem()->Name, "Volume 1");
  EXPECT_EQ(first->RootItem()->parent, root);
  // A volume that brings its own root keeps it.
  auto own = std::make_unique<FakeVolume>("TOwnVolume", engine.FDisk.get(), nullptr, fat);
  own->createRootItem("Mine");
  // Ownership moves to the engine, and the raw pointer returned stays valid until deleteRootItem
  // or another call that frees the results. The root keeps the name "Mine" instead of becoming
  // "Volume 2".
  TVolume* second = engine.addVolume(fsFAT, std::move(own));
  EXPECT_EQ(second->RootItem()->Name, "Mine");
  EXPECT_EQ(root->getChildrenCount(true), 2u);
  EXPECT_EQ(engine.FVolumes.size(), 2u);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "addVolume (#2): Unknown (TOwnVolume)"));

  // Frees the added volumes and the root item, but not FVolume, which stays open with its root
  // pointer cleared.
  engine.deleteRootItem();
  EXPECT_TRUE(engine.FVolumes.empty());
  EXPECT_EQ(engine.getRootItem(), nullptr);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "-------------freeing volume Unknown (TOwnVolume"));
  EXPECT_EQ(engine.FVolume->RootItem(), nullptr);
  engine.setDisk(nullptr);
  EXPECT_EQ(disk.getLockCount(), 0u);
}

TEST_F(Engine, SetRootItemWaitsForThumbnailReads) {
  TestEngine engine;
  TDummyVolumeItem a("a", true, nullptr);
  engine.changeItemReadCount(true);
  engine.changeItemReadCount(true);
  EXPECT_EQ(engine.itemReadCount(), 2);
  std::atomic<bool> swapped{false};
  // setRootItem blocks while the read count is above 0, so it needs a thread of its own; on the
  // test's thread it would wait for decrements that never come. swapped is atomic because both
  // threads use it.
  std::thread gui([&] {
    engine.setRootItem(&a);
    swapped = true;
  });
  // The sleeps give the other thread time to reach its wait. A slow machine cannot make a correct
  // engine fail here, since the swap stays impossible while the count is 2 or 1.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(swapped);
  engine.changeItemReadCount(false);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(swapped);
  engine.changeItemReadCount(false);
  // Returns only if the last decrement, from 1 to 0, wakes the waiting thread.
  gui.join();
  EXPECT_TRUE(swapped);
  EXPECT_EQ(engine.getRootItem(), &a);
  engine.changeItemReadCount(false);  // never below 0
  EXPECT_EQ(engine.itemReadCount(), 0);
  // The item is a local declared after the engine and is destroyed first, so the engine must let
  // go of it. The count is 0 again, so this call does not wait.
  engine.setRootItem(nullptr);
}

TEST_F(Engine, FatalErrorCounterAndResumeOptions) {
  TestEngine engine;
  engine.incFatalErrorCounter();
  engine.incFatalErrorCounter();
  EXPECT_EQ(engine.getFatalErrorCounter(), 2);
  engine.resetFatalErrorCounter();
  EXPECT_EQ(engine.getFatalErrorCounter(), 0);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "resetFatalErrorCounter"));

  const std::string sessions = folder + "/resume/sessions";
  // The braces hold the storage limit, the folder and whether to ask before deleting old sessions.
  // Neither level of the folder exists yet, so the call has to create both.
  engine.setResumeOptions(true, true, {1 << 30, sessions, false});
  EXPECT_TRUE(std::filesystem::is_directory(sessions));
  EXPECT_TRUE(engine.hasOption(TRecoveryOption::resumeEnable));
  EXPECT_TRUE(engine.hasOption(TRecoveryOption::resumeLowMemMode));
  EXPECT_FALSE(engine.hasOption(TRecoveryOption::resumeAskDeleteOldSessions));
  EXPECT_EQ(engine.FScanParams->resumeStorageFolder, sessions);
  EXPECT_EQ(engine.FScanParams->resumeStorageLimit, 1 << 30);
  // A folder that cannot be made leaves resume off, and low memory with it.
  engine.setResumeOptions(true, true, {100, "/proc/vantrel-no-such/folder", true});
  EXPECT_FALSE(engine.hasOption(TRecoveryOption::resumeEnable | TRecoveryOption::resumeLowMemMode));
  // The question about old sessions does not depend on the folder and follows its argument even
  // when resume is turned off.
  EXPECT_TRUE(engine.hasOption(TRecoveryOption::resumeAskDeleteOldSessions));

  engine.FResumeOffset = 4096;
  engine.FResumeScanEnded = true;
  // Put in by hand under its file system kind, to show that resetting the resume state frees the
  // managers along with the offset and the end mark.
  engine.FScanDataManagers[fsFAT] = std::make_unique<TFileScanDataManager>(0);
  engine.resetResumeState();
  EXPECT_EQ(engine.FResumeOffset, 0);
  EXPECT_FALSE(engine.FResumeScanEnded);
  EXPECT_EQ(engine.getScanDataManager(fsFAT), nullptr);
}

}  // namespace
}  // namespace enginetest
