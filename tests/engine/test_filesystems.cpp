// File-system registration, the mounter and the analyser order, with fake
// volume and analyser classes entered through the class tables.
#include <gtest/gtest.h>

#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "engine/osvolume.h"
#include "enginetestutil.h"

namespace enginetest {
namespace {

class FakeAnalyser : public TAbstractAnalyser {
 public:
  FakeAnalyser(TRecovery* engine, TFileSystemKind kind) : TAbstractAnalyser("FakeAnalyser", engine) {
    fileSystemKind = kind;
  }
  void ScanBegin() override {}
  void scan() override {}
  void ScanEnd() override {}
  int32_t GetPreferredAnalyseSize() override { return 512; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }
};

class Registration : public EngineTest {
 protected:
  LogCapture log;
};

TEST_F(Registration, KindNamesAndSets) {
  const char* expected[] = {"FAT", "HFS",   "ISO",  "UDF", "NTFS", "EXT2/3/4", "Raw", "Foo", "XFS",
                            "Reiser", "OS", "ExFAT", "ReFS", "UFS", "JFS", "ZFS", "None"};
  for (int k = 0; k < FileSystemKindCount; ++k)
    EXPECT_STREQ(FileSystemKindName(static_cast<TFileSystemKind>(k)), expected[k]);
  EXPECT_STREQ(FileSystemKindName(static_cast<TFileSystemKind>(40)), "None");
  EXPECT_EQ(FileSystemBit(fsExFAT), 0x800u);
  EXPECT_TRUE(InFileSystemSet(0xFB73, fsZFS));
  EXPECT_FALSE(InFileSystemSet(0xFB73, fsISO));
  EXPECT_EQ(AutomountOrder.size(), 13u);
}

TEST_F(Registration, UnknownKindsGiveNone) {
  registerFileSystems();  // only the engine's own OS volume
  TestDisk disk(64 * 1024, TDiskType::Fixed, false, "/mnt/x");
  for (TFileSystemKind kind : {fsUDF, fsRaw, fsFoo, fsNone, fsFAT, static_cast<TFileSystemKind>(99)}) {
    EXPECT_EQ(createVolumeInstance(kind, &disk, nullptr, nullptr), nullptr) << kind;
  }
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "createVolumeInstance: WARNING: not activated or not yet supported (UDF)"));
  auto os = createVolumeInstance(fsOS, &disk, nullptr, nullptr);
  ASSERT_NE(os, nullptr);
  EXPECT_NE(dynamic_cast<TOSVolume*>(os.get()), nullptr);

  EXPECT_FALSE(GetAnalyserClass(fsOS));
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "GetAnalyserClass: WARNING: not activated or not yet supported (OS)"));
  EXPECT_EQ(createAnalyser(fsNTFS, nullptr), nullptr);
  RegisterAnalyserClass(fsRaw, [](TRecovery* e) { return std::make_unique<FakeAnalyser>(e, fsRaw); });
  EXPECT_TRUE(GetAnalyserClass(fsRaw));
  auto raw = createAnalyser(fsRaw, nullptr);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->fileSystemKind, fsRaw);
  EXPECT_FALSE(raw->AnalyserHasFinished);
  EXPECT_FALSE(raw->onItemFound);
}

TEST_F(Registration, RoutinesRunInReaderOrder) {
  std::vector<std::string> order;
  // Handed in out of order; called in the fixed order.
  const std::pair<TReaderModule, const char*> modules[] = {
      {TReaderModule::ReiserFS, "reiser"}, {TReaderModule::FAT, "fat"},   {TReaderModule::exFAT, "exfat"},
      {TReaderModule::EXT, "ext4"},        {TReaderModule::NTFS, "ntfs"}, {TReaderModule::HFS, "hfs"},
      {TReaderModule::ISO9660, "iso"},     {TReaderModule::ReFS, "refs"}, {TReaderModule::XFS, "xfs"},
      {TReaderModule::UFS, "ufs"},         {TReaderModule::JFS, "jfs"}};
  for (const auto& [module, name] : modules) {
    std::string n = name;
    SetReaderRegistration(module, [&order, n] { order.push_back(n); });
  }
  MountPlan plan;
  SetReaderRegistration(TReaderModule::FAT, [&] {
    order.push_back("fat");
    registerFake(fsFAT, "TFakeFATVolume", plan);
  });
  registerFileSystems();
  EXPECT_EQ(order, (std::vector<std::string>{"exfat", "fat", "hfs", "ntfs", "refs", "iso", "ext4", "xfs", "ufs", "jfs",
                                             "reiser"}));
  TestDisk disk(64 * 1024, TDiskType::Fixed, false);
  EXPECT_NE(createVolumeInstance(fsFAT, &disk, nullptr, nullptr), nullptr);
  // With no routine at the OS step the engine's OS volume is registered.
  EXPECT_NE(createVolumeInstance(fsOS, &disk, nullptr, nullptr), nullptr);
}

// --- the mounter ---------------------------------------------------------------

class Mounter : public Registration {
 protected:
  TestDisk disk{256 * 1024, TDiskType::Fixed, false, "", "fakedisk"};
  TRecoveryMounter mounter{nullptr};
};

TEST_F(Mounter, FirstMountInAutomountOrderWins) {
  MountPlan exfat, fat, ntfs;
  exfat.mounts = false;
  fat.mounts = true;
  ntfs.mounts = true;
  // Registered in another order than they are tried.
  registerFake(fsNTFS, "TFakeNTFSVolume", ntfs);
  registerFake(fsFAT, "TFakeFATVolume", fat);
  registerFake(fsExFAT, "TFakeExFATVolume", exfat);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(&disk, true, kind, volume, false));
  EXPECT_EQ(kind, fsFAT);
  ASSERT_NE(volume, nullptr);
  EXPECT_STREQ(volume->className(), "TFakeFATVolume");
  EXPECT_NE(volume->RootItem(), nullptr);  // addRootItem reached the reader
  EXPECT_EQ(exfat.mountCalls, 1);
  EXPECT_EQ(fat.mountCalls, 1);
  EXPECT_EQ(ntfs.mountCalls, 0);  // never tried
  EXPECT_EQ(exfat.created, 1);
  // The disk stays open for the mounted volume, and it was open during the mount.
  EXPECT_EQ(disk.getLockCount(), 1u);
  EXPECT_EQ(fat.lockCountAtMount, 1u);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "mount succeeded with fs=FAT"));
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "trying to mount fs=ExFAT"));
  volume.reset();
  disk.close();
}

TEST_F(Mounter, AMountThatRaisesCountsAsFailure) {
  MountPlan exfat, fat, ext;
  exfat.raises = true;
  fat.raisesNonStd = true;
  ext.mounts = true;
  registerFake(fsExFAT, "TFakeExFATVolume", exfat);
  registerFake(fsFAT, "TFakeFATVolume", fat);
  registerFake(fsEXT, "TFakeExtVolume", ext);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(&disk, false, kind, volume, false));
  EXPECT_EQ(kind, fsEXT);
  EXPECT_EQ(exfat.mountCalls + fat.mountCalls + ext.mountCalls, 3);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "damaged boot sector"));
  EXPECT_EQ(volume->RootItem(), nullptr);
  volume.reset();
  disk.close();
  EXPECT_EQ(disk.getLockCount(), 0u);
}

TEST_F(Mounter, NothingMountsAndTheDiskIsClosedAgain) {
  MountPlan plans[4];
  registerFake(fsExFAT, "A", plans[0]);
  registerFake(fsFAT, "B", plans[1]);
  registerFake(fsNTFS, "C", plans[2]);
  registerFake(fsZFS, "D", plans[3]);
  TFileSystemKind kind = fsFAT;
  std::unique_ptr<TVolume> volume;
  EXPECT_FALSE(mounter.automount(&disk, true, kind, volume, false));
  EXPECT_EQ(kind, fsNone);
  EXPECT_EQ(volume, nullptr);
  for (const MountPlan& p : plans) EXPECT_EQ(p.mountCalls, 1);
  EXPECT_EQ(disk.getLockCount(), 0u);
  EXPECT_FALSE(disk.isDeviceOpen());

  EXPECT_FALSE(mounter.automount(nullptr, true, kind, volume, false));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "disk=nil"));
}

TEST_F(Mounter, MountAsLeavesTheLockCountAsItWas) {
  MountPlan fat, ntfs;
  fat.mounts = false;
  ntfs.raises = true;
  registerFake(fsFAT, "TFakeFATVolume", fat);
  registerFake(fsNTFS, "TFakeNTFSVolume", ntfs);
  disk.open(false);  // someone else holds the disk
  std::unique_ptr<TVolume> volume;
  EXPECT_FALSE(mounter.mountAs(&disk, true, fsFAT, volume, true));
  EXPECT_EQ(disk.getLockCount(), 1u);
  EXPECT_EQ(fat.lockCountAtMount, 2u);
  // A kind without a class.
  EXPECT_FALSE(mounter.mountAs(&disk, true, fsUDF, volume, true));
  EXPECT_EQ(disk.getLockCount(), 1u);
  // A raising mount passes its exception on and still closes again.
  EXPECT_THROW(mounter.mountAs(&disk, true, fsNTFS, volume, true), std::runtime_error);
  EXPECT_EQ(disk.getLockCount(), 1u);
  EXPECT_EQ(volume, nullptr);

  fat.mounts = true;
  ASSERT_TRUE(mounter.mountAs(&disk, true, fsFAT, volume, true));
  EXPECT_EQ(disk.getLockCount(), 2u);  // held for the volume
  EXPECT_TRUE(log.has(TLogLevel::INFO, "mount of fakedisk succeeded. fs=FAT"));
  volume.reset();
  disk.close();
  disk.close();

  EXPECT_FALSE(mounter.mountAs(nullptr, true, fsFAT, volume, true));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "disk=nil!"));
}

TEST_F(Mounter, ScanParametersReachTheVolume) {
  MountPlan fat;
  fat.mounts = true;
  registerFake(fsFAT, "TFakeFATVolume", fat);
  TScanParams params;
  TRecoveryMounter bound(&params);
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(bound.mountAs(&disk, false, fsFAT, volume, false));
  EXPECT_EQ(volume->jobParams, &params);
  volume.reset();
  disk.close();
}

TEST_F(Mounter, ImageDiskWithAFileSystemIsOfferedLikeAPartition) {
  MountPlan fat;
  registerFake(fsFAT, "TFakeFATVolume", fat);
  TestDisk image(64 * 1024, TDiskType::Imagefile, true);
  automountImageDisk(&image);
  EXPECT_TRUE(image.isWhole());  // nothing mounted
  fat.mounts = true;
  automountImageDisk(&image);
  EXPECT_FALSE(image.isWhole());
  EXPECT_EQ(image.getLockCount(), 0u);
  EXPECT_FALSE(image.isDeviceOpen());
}

// --- the analysers of a scan -----------------------------------------------------

TEST(ScanAnalyserOrder, PerScanType) {
  const TFileSystemSet all = 0xFB73;
  const std::vector<TFileSystemKind> deleted = {fsRaw, fsNTFS, fsEXT, fsFAT, fsExFAT, fsReFS, fsXFS, fsReiser, fsJFS};
  const std::vector<TFileSystemKind> others = {fsRaw,  fsNTFS, fsEXT, fsFAT,    fsExFAT, fsHFS,
                                               fsReFS, fsUFS,  fsXFS, fsReiser, fsJFS,   fsZFS};
  EXPECT_EQ(ScanAnalyserOrder(scanDeletedFiles, all), deleted);
  EXPECT_EQ(ScanAnalyserOrder(scanLostFiles, all), others);
  EXPECT_EQ(ScanAnalyserOrder(scanLostVolumes, all), others);
  // ISO leads the other scan types when the set holds it.
  const auto withIso = ScanAnalyserOrder(scanLostFiles, all | FileSystemBit(fsISO));
  ASSERT_GE(withIso.size(), 2u);
  EXPECT_EQ(withIso[0], fsRaw);
  EXPECT_EQ(withIso[1], fsISO);
  // A CD: ISO and raw only.
  EXPECT_EQ(ScanAnalyserOrder(scanLostFiles, FileSystemBit(fsISO) | FileSystemBit(fsRaw)),
            (std::vector<TFileSystemKind>{fsRaw, fsISO}));
  // A deleted-files scan never calls the ISO, HFS, UFS or ZFS analysers, and no raw without Raw in the set.
  EXPECT_EQ(ScanAnalyserOrder(scanDeletedFiles, FileSystemBit(fsISO) | FileSystemBit(fsHFS) | FileSystemBit(fsNTFS)),
            (std::vector<TFileSystemKind>{fsNTFS}));
  EXPECT_TRUE(ScanAnalyserOrder(scanLostFiles, 0).empty());
}

}  // namespace
}  // namespace enginetest
