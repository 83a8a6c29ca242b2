// Images, restores and copies on real loop devices: needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diskimagetestutil.h"
#include "disk/rawfiledisk.h"
#include "disk/windisk.h"
#include "enginetestutil.h"
#include "fs/fat/fat.h"
#include "platform/blockdevices.h"
#include "tests/common/fixturecache.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"

namespace enginetest {
namespace {

class DiskImageRootTest : public EngineTest {};

TEST_F(DiskImageRootTest, RestoreCopyAndRefreshOnALoopDevice) {
  REQUIRE_ROOT();
  const std::string source = makeFat32Image(folder, 64);
  const std::string image = folder + "/copy.img";
  TRecovery engine;
  {
    TRawFileDisk disk(source);
    engine.FImageParams->compressionType = 1;
    engine.FImageParams->sourceSize = disk.getSize();
    ASSERT_TRUE(engine.doCreateImageFile(&disk, image));
  }
  const std::string target = folder + "/target.img";
  vantrel::testing::runChecked({"truncate", "-s", "64M", target});
  vantrel::testing::LoopDevice loop(target, vantrel::testing::LoopDevice::Kind::Plain);
  ASSERT_FALSE(loop.path().empty());
  TBlockDeviceInfo info;
  ASSERT_TRUE(QueryBlockDevice(loop.name(), info));
  {
    TWinDisk disk(info);
    EXPECT_TRUE(engine.doRestoreImageFile(&disk, image));
  }
  std::string out;
  EXPECT_EQ(vantrel::testing::runProgram({"cmp", source, loop.path()}, out), 0) << out;

  // The disk holding the image cannot take it, and a copy from a file onto the loop works too.
  {
    TWinDisk disk(info);
    TRawFileDisk file(source);
    ASSERT_TRUE(engine.doCopyDisk(&file, &disk));
  }
  EXPECT_EQ(vantrel::testing::runProgram({"cmp", source, loop.path()}, out), 0) << out;
  {
    TWinDisk disk(info);
    EXPECT_TRUE(engine.doRefreshDisk(&disk));
  }
  EXPECT_EQ(vantrel::testing::runProgram({"cmp", source, loop.path()}, out), 0) << "refresh changes nothing: " << out;
  {
    // The loop device's backing file is what the image lies in: no restore of it onto the loop.
    TWinDisk disk(info);
    LogCapture log;
    EXPECT_FALSE(engine.doRestoreImageFile(&disk, target));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "it would be restored onto")) << log.dump();
  }
}

// A disk with a mounted partition cannot be opened for writing: the wipe is
// refused and nothing changes; once unmounted, the wipe leaves only zeros.
TEST_F(DiskImageRootTest, WipeDiskOnALoopDevice) {
  REQUIRE_ROOT();
  const std::string image = folder + "/disk.img";
  {
    std::vector<uint8_t> bytes(16 << 20, 0x5A);
    std::fill(bytes.begin(), bytes.begin() + 512, 0);
    uint8_t* e = &bytes[0x1BE];
    e[4] = 0x83;
    const uint32_t start = 2048, count = 16 * 2048 - 2048;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
      e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  vantrel::testing::LoopDevice loop(image);
  ASSERT_FALSE(loop.path().empty());
  const std::string part = loop.path() + "p1";
  ASSERT_TRUE(std::filesystem::exists(part));
  ASSERT_EQ(vantrel::testing::runChecked({"mkfs.ext4", "-q", "-F", part}), 0);
  const std::string mountPoint = folder + "/mnt";
  std::filesystem::create_directories(mountPoint);
  TBlockDeviceInfo info;
  ASSERT_TRUE(QueryBlockDevice(loop.name(), info));
  TRecovery engine;
  {
    vantrel::testing::Mount mount(part, mountPoint, "ro,noload");
    ASSERT_TRUE(mount.ok());
    TWinDisk disk(info);
    LogCapture log;
    EXPECT_FALSE(engine.doWipeDisk(&disk));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "it is in use")) << log.dump();
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "unable to open disk"));
  }
  EXPECT_NE(readWholeFile(image), std::vector<uint8_t>(16 << 20, 0)) << "untouched while mounted";
  {
    TWinDisk disk(info);
    EXPECT_TRUE(engine.doWipeDisk(&disk));
  }
  std::string out;
  EXPECT_EQ(vantrel::testing::runProgram({"cmp", "-n", std::to_string(16 << 20), loop.path(), "/dev/zero"}, out), 0)
      << out;
}

// The disk wipe on devices of other kinds: one attached read-only fails and
// keeps every byte (the failure is no success), and one of 4 KiB sectors
// whose size is no multiple of the wipe's chunk is zeros to its last byte,
// its last short chunk included.
TEST_F(DiskImageRootTest, WipeDiskOnAReadOnlyAnd4KiBSectorLoopDevice) {
  REQUIRE_ROOT();
  struct Row {
    const char* name;
    vantrel::testing::LoopDevice::Kind kind;
    uint32_t sectorSize;
    int64_t bytes;
    bool succeeds;
  };
  const Row rows[] = {
      {"read-only", vantrel::testing::LoopDevice::Kind::ReadOnly, 0, 4 << 20, false},
      {"4 KiB sectors, a short last chunk", vantrel::testing::LoopDevice::Kind::Plain, 4096, (5 << 20) + 3 * 4096,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string image = folder + "/wipe.img";
    const auto bytes = patterned(static_cast<size_t>(row.bytes));
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    {
      vantrel::testing::LoopDevice loop(image, row.kind, row.sectorSize);
      ASSERT_FALSE(loop.path().empty());
      TBlockDeviceInfo info;
      ASSERT_TRUE(QueryBlockDevice(loop.name(), info));
      TWinDisk disk(info);
      ASSERT_EQ(disk.getSize(), row.bytes);
      TRecovery engine;
      engine.FWipeParams->burstSize = 1 << 20;
      LogCapture log;
      EXPECT_EQ(engine.doWipeDisk(&disk), row.succeeds) << log.dump();
      EXPECT_EQ(engine.FItemsProcessed.load(), row.succeeds ? 1 : 0);
      // The kernel may open the device writable and fail its writes instead.
      if (!row.succeeds) EXPECT_GT(log.count(TLogLevel::ERROR), 0) << log.dump();
    }
    const std::vector<uint8_t> after = readWholeFile(image);
    if (row.succeeds)
      EXPECT_EQ(after, std::vector<uint8_t>(bytes.size(), 0));
    else
      EXPECT_TRUE(after == bytes) << "a refused wipe changed the disk";
  }
}

// A copy onto another device that writes the source's medium is refused,
// however the destination is named: here a second loop device over the
// source's image file (the image attached read-only for the recovery and,
// by mistake, once more writable). Before, only the same device node was
// known as the source: the copy went ahead and wrote the source's file.
TEST_F(DiskImageRootTest, ACopyOntoAnotherDeviceOverTheSourcesFileIsRefused) {
  REQUIRE_ROOT();
  const std::string file = folder + "/shared.img";
  {
    const auto bytes = patterned(16 << 20);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string before = md5Of(file);
  // A loop device of its own, detached at the end of its scope.
  struct Loop {
    std::string path;
    explicit Loop(std::vector<std::string> args) {
      args.insert(args.begin(), {"losetup", "-f", "--show"});
      std::string out;
      if (vantrel::testing::runChecked(args, &out) == 0) path = out.substr(0, out.find('\n'));
    }
    ~Loop() {
      if (!path.empty()) vantrel::testing::runChecked({"losetup", "-d", path});
    }
  };
  const struct {
    const char* name;
    std::vector<std::string> source;  // losetup arguments of the read-only source
  } rows[] = {
      {"the whole file", {"-r", file}},
      {"a stretch of the file, copied over another", {"-r", "--offset", "1048576", "--sizelimit", "8388608", file}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loop source(row.source), destination({file});
    ASSERT_FALSE(source.path.empty() || destination.path.empty());
    TBlockDeviceInfo sourceInfo, destinationInfo;
    ASSERT_TRUE(QueryBlockDevice(std::filesystem::path(source.path).filename(), sourceInfo));
    ASSERT_TRUE(QueryBlockDevice(std::filesystem::path(destination.path).filename(), destinationInfo));
    TWinDisk sourceDisk(sourceInfo), destinationDisk(destinationInfo);
    TRecovery engine;
    LogCapture log;
    EXPECT_FALSE(engine.doCopyDisk(&sourceDisk, &destinationDisk));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "lie on the same disk")) << log.dump();
    EXPECT_EQ(md5Of(file), before) << "the source's file was written";
  }
}

// A device whose writes fail where the medium cannot take them: a loop
// device over a sparse file on a full tmpfs takes the first 2 MiB (written
// before the tmpfs filled) and fails every write into its holes. Each tool
// that writes the device (held read-only meanwhile, as the disk list holds
// it) ends in failure and says where; before, the writes went into the page
// cache, every job reported success and the error surfaced only when the
// disk was closed later, as one line of the log.
TEST_F(DiskImageRootTest, WritesTheDeviceRefusesFailTheJob) {
  REQUIRE_ROOT();
  const std::string small = folder + "/small";
  std::filesystem::create_directories(small);
  ASSERT_EQ(vantrel::testing::runChecked({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", small}), 0);
  struct Unmount {
    std::string point;
    ~Unmount() { vantrel::testing::runChecked({"umount", "-l", point}); }
  } unmount{small};
  const std::string target = small + "/target.img";
  ASSERT_EQ(vantrel::testing::runChecked({"truncate", "-s", "16M", target}), 0);
  {
    // Real bytes in the first 2 MiB, then the tmpfs is filled up.
    std::fstream f(target, std::ios::in | std::ios::out | std::ios::binary);
    const std::vector<uint8_t> head = patterned(2 << 20);
    f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  }
  std::string out;
  vantrel::testing::runProgram({"dd", "if=/dev/zero", "of=" + small + "/filler", "bs=1M"}, out);  // fails once full
  ASSERT_NE(out.find("No space left"), std::string::npos) << out;
  vantrel::testing::LoopDevice loop(target, vantrel::testing::LoopDevice::Kind::Plain);
  ASSERT_FALSE(loop.path().empty());
  TBlockDeviceInfo info;
  ASSERT_TRUE(QueryBlockDevice(loop.name(), info));
  const std::string source = makeFat32Image(folder, 33);
  const std::string image = folder + "/source.img";
  {
    TRawFileDisk file(source);
    std::vector<uint8_t> bytes(16 << 20);
    ASSERT_TRUE(file.open(false));
    ASSERT_TRUE(file.read(0, 16 << 20, bytes.data()));
    file.close();
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 16 << 20);
  }
  struct Job {
    const char* name;
    std::function<bool(TRecovery&, TDisk*)> run;
  };
  const std::vector<Job> jobs = {
      {"wipe", [](TRecovery& e, TDisk* d) { return e.doWipeDisk(d); }},
      {"restore", [&](TRecovery& e, TDisk* d) { return e.doRestoreImageFile(d, image); }},
      {"copy",
       [&](TRecovery& e, TDisk* d) {
         TRawFileDisk file(image);
         return e.doCopyDisk(&file, d);
       }},
      {"refresh", [](TRecovery& e, TDisk* d) { return e.doRefreshDisk(d); }},
  };
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.name);
    TRecovery engine;
    TWinDisk disk(info);
    ASSERT_TRUE(disk.open(false));  // the disk list's hold
    LogCapture log;
    EXPECT_FALSE(job.run(engine, &disk)) << log.dump();
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "WINAPI writeFile error")) << log.dump();
    EXPECT_GT(disk.getErrorCounter(), 0);
    disk.close();
  }
}

// A partition of a loop device as the target or source of each disk tool:
// an image restored, a volume copied, a wipe and an image made of it. What
// the partition holds afterwards equals what dd reads there (cmp), and not a
// byte before or after it changes, also when the image is larger than the
// partition (that restore fails).
TEST_F(DiskImageRootTest, TheToolsStayInsideAPartition) {
  REQUIRE_ROOT();
  std::string volume;
  const std::string image = makePartitionedFat(folder, volume);  // partition at 2048, 16384 sectors
  constexpr int64_t kFirst = 2048, kCount = 16384;
  // Foreign bytes around the partition, to see them stay.
  const std::vector<uint8_t> pattern = patterned(1 << 20);
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(512);
    f.write(reinterpret_cast<const char*>(pattern.data()), (kFirst - 1) * 512);
    f.seekp((kFirst + kCount) * 512);
    f.write(reinterpret_cast<const char*>(pattern.data()), 1 << 20);
  }
  const std::string other = folder + "/other.img";
  vantrel::testing::runChecked({"mkfs.fat", "-F", "16", "-n", "OTHER", "-s", "1", "-C", other, "8192"});
  const std::string larger = folder + "/larger.img";
  {
    std::vector<uint8_t> bytes = readWholeFile(other);
    bytes.insert(bytes.end(), pattern.begin(), pattern.end());
    std::ofstream(larger, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string zeros = folder + "/zeros.img";
  vantrel::testing::runChecked({"truncate", "-s", std::to_string(kCount * 512), zeros});
  const std::string made = folder + "/made.img";

  vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
  ASSERT_FALSE(loop.path().empty());
  std::string out;
  auto ddOf = [&](int64_t skip, int64_t count, const std::string& to) {
    return vantrel::testing::runChecked({"dd", "if=" + loop.path(), "of=" + to, "bs=512", "skip=" + std::to_string(skip),
                                         "count=" + std::to_string(count), "status=none"});
  };
  auto outside = [&] {
    ddOf(0, kFirst, folder + "/before.bin");
    ddOf(kFirst + kCount, 2048, folder + "/after.bin");
    return md5Of(folder + "/before.bin") + md5Of(folder + "/after.bin");
  };
  const std::string around = outside();
  enum class Job { Restore, Copy, Wipe, Image };
  struct Row {
    const char* name;
    Job job;
    std::string input;     // the image restored or the disk copied
    std::string expected;  // what the partition (or the image made) holds
    bool succeeds;
  };
  const Row rows[] = {
      {"an image restored", Job::Restore, other, other, true},
      {"a larger image restored", Job::Restore, larger, other, false},
      {"a volume copied", Job::Copy, volume, volume, true},
      {"an image made", Job::Image, "", volume, true},
      {"a wipe", Job::Wipe, "", zeros, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TBlockDeviceInfo info;
    ASSERT_TRUE(QueryBlockDevice(loop.name(), info));
    TWinDisk disk(info);
    TPartition partition("p1", &disk, kFirst, kFirst + kCount - 1);
    TRecovery engine;
    LogCapture log;
    bool ok = false;
    switch (row.job) {
      case Job::Restore: ok = engine.doRestoreImageFile(&partition, row.input); break;
      case Job::Copy: {
        TRawFileDisk source(row.input);
        ok = engine.doCopyDisk(&source, &partition);
        break;
      }
      case Job::Wipe: ok = engine.doWipeDisk(&partition); break;
      case Job::Image:
        engine.FImageParams->compressionType = 0;
        engine.FImageParams->sourceSize = partition.getSize();
        ok = engine.doCreateImageFile(&partition, made);
        break;
    }
    EXPECT_EQ(ok, row.succeeds) << log.dump();
    if (row.succeeds) {
      EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
    }
    const std::string inside = row.job == Job::Image ? made : folder + "/inside.bin";
    if (row.job != Job::Image) ddOf(kFirst, kCount, inside);
    EXPECT_EQ(vantrel::testing::runProgram({"cmp", row.expected, inside}, out), 0) << out;
    EXPECT_EQ(outside(), around) << "bytes outside the partition changed";
  }
}

// An image made of a disk of 4 KiB logical sectors (a 4Kn drive, many USB
// enclosures): here a loop device of that sector size holding an MBR table
// and an extended one written by sfdisk in 4 KiB sectors, with FAT volumes
// of 4 KiB sectors filled by mtools (tests/fixtures/disk4k.sh). Both kinds
// of image are made in the disk's own blocks: the plain one is the disk
// byte for byte, and the compressed one reads back as a disk of 4 KiB
// blocks whose partitions lie where sfdisk put them and whose volumes list
// what fls and icat read on the disk, path for path.
TEST_F(DiskImageRootTest, ImagesOfADiskOf4KiBSectorsAreMadeInItsSectors) {
  REQUIRE_ROOT();
  std::string failure;
  const std::string fixtures = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/disk4k.sh", "disk4k", failure);
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string source = fixtures + "/disk.img";
  const auto table = vantrel::unixkit::sfdiskPartitions(vantrel::testing::readText(fixtures + "/table.txt"));
  ASSERT_EQ(table.size(), 2u) << "a primary and a logical partition";

  vantrel::testing::LoopDevice loop(source, vantrel::testing::LoopDevice::Kind::ReadOnly, 4096);
  ASSERT_FALSE(loop.path().empty());
  TBlockDeviceInfo info;
  ASSERT_TRUE(QueryBlockDevice(loop.name(), info));
  ASSERT_EQ(info.logicalSectorSize, 4096u);
  TWinDisk disk(info);
  ASSERT_EQ(disk.getBlockSize(), 4096u);
  TRecovery engine;
  for (const int32_t compression : {0, 1}) {
    SCOPED_TRACE("compression " + std::to_string(compression));
    engine.FImageParams->compressionType = compression;
    engine.FImageParams->sourceSize = disk.getSize();
    LogCapture log;
    EXPECT_TRUE(engine.doCreateImageFile(&disk, folder + "/copy" + std::to_string(compression) + ".img"));
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
  std::string out;
  EXPECT_EQ(vantrel::testing::runProgram({"cmp", source, folder + "/copy0.img"}, out), 0) << out;

  TDiskManager manager;
  TDisk* copy = manager.addImageDisk(folder + "/copy1.img", true, false);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getBlockSize(), 4096u);
  EXPECT_EQ(copy->getSize(), static_cast<int64_t>(std::filesystem::file_size(source)));
  std::vector<TPartition*> partitions;
  std::vector<std::pair<int64_t, int64_t>> listed;
  for (int32_t i = 0; i < copy->getPartitionCount(); ++i)
    if (auto* p = dynamic_cast<TPartition*>(copy->getPartition(i)); p && (p->getFlags() & dfMBRpart)) {
      partitions.push_back(p);
      listed.emplace_back(p->firstBlock * p->getBlockSize(), p->getSize());
    }
  std::vector<std::pair<int64_t, int64_t>> expected;
  for (const auto& [start, size] : table) expected.emplace_back(start * 4096, size * 4096);
  ASSERT_EQ(listed, expected);

  fat::registerFS();
  for (size_t i = 0; i < partitions.size(); ++i) {
    SCOPED_TRACE("partition at sector " + std::to_string(table[i].first));
    auto volume = vantrel::unixkit::mountAs(partitions[i], fsFAT);
    ASSERT_NE(volume, nullptr);
    vantrel::unixkit::Tree ours, oracle;
    vantrel::unixkit::dumpTree(volume->RootItem(), ours, {});
    // The Sleuth Kit adds the label entry and its own $MBR, $FAT1, $FAT2.
    for (auto& [path, entry] : vantrel::unixkit::flsTree(source, true, table[i].first, "", 4096))
      if (path[0] != '$' && path.find("(Volume Label Entry)") == std::string::npos) oracle[path] = entry;
    EXPECT_FALSE(oracle.empty());
    vantrel::unixkit::CompareOptions compare;
    compare.ids = false;  // The Sleuth Kit numbers FAT entries its own way
    EXPECT_EQ(vantrel::unixkit::compareTrees(ours, oracle, compare), "");
  }
}

}  // namespace
}  // namespace enginetest
