// A dying disk, as the program meets it: a read-only loop device over a FUSE
// file whose reads of given sectors fail with EIO (tests/fixtures/
// badsectors_fuse.py), holding a FAT32 volume that mkfs.fat and mtools made
// (and one of 4 KiB sectors on a device of that sector size).
// The volume is listed, saved, scanned and imaged through the disk manager's
// device, the engine's cache and the FAT reader. Needs root, /dev/fuse,
// python3-fusepy, mkfs.fat and mtools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/imagedisk.h"
#include "disk/windisk.h"
#include "engine/recovery.h"
#include "engine/recoverydiags.h"
#include "engine/recoveryoptions.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "platform/blockdevices.h"
#include "quietscantestutil.h"
#include "savetestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

namespace enginetest {
namespace {

using vantrel::testing::LogCapture;
using vantrel::testing::LoopDevice;
using vantrel::testing::runChecked;

constexpr int64_t kSector = 512;

// The volume: files in the order mtools writes them (one after another on
// the fresh volume), each of its own random bytes, and a folder of 200.
struct Volume {
  std::string image;
  std::map<std::string, std::string> files;  // path below the root -> bytes
  std::map<std::string, int64_t> firstSector;
  int64_t folderSector = -1;               // a sector of many/'s entries
  std::set<std::string> inFolderSector;     // the files whose entries it holds
};

std::string folderName(const uint8_t* entry) {
  std::string base(reinterpret_cast<const char*>(entry), 8), ext(reinterpret_cast<const char*>(entry) + 8, 3);
  base.erase(base.find_last_not_of(' ') + 1);
  ext.erase(ext.find_last_not_of(' ') + 1);
  std::string name = ext.empty() ? base : base + "." + ext;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

int64_t sectorOf(const std::string& disk, const std::string& bytes) {
  for (int64_t s = 0; (s + 1) * kSector <= static_cast<int64_t>(disk.size()); ++s)
    if (disk.compare(static_cast<size_t>(s * kSector), kSector, bytes, 0, kSector) == 0) return s;
  return -1;
}

// Made once for the suite (mkfs.fat, mcopy); an empty image when a tool is missing.
const Volume& volume() {
  static const Volume made = [] {
    Volume v;
    static vantrel::testing::TempDir dir;
    const std::string src = dir.file("src");
    fs::create_directories(src + "/many");
    v.image = dir.file("fat32.img");
    if (runChecked({"truncate", "-s", "48M", v.image}) != 0 ||
        runChecked({"mkfs.fat", "-F", "32", "-s", "1", "-n", "DYING", v.image}) != 0)
      return Volume{};
    const std::vector<std::pair<std::string, size_t>> top = {
        {"a.bin", 3 << 20}, {"b.bin", 2 << 20}, {"c.bin", 40 << 10}, {"d.bin", 3 << 20}, {"e.bin", 1 << 20}};
    uint64_t seed = 1;
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    for (const auto& [name, size] : top) {
      v.files[name] = randomData(size, seed++);
      writeFile(src + "/" + name, v.files[name]);
      if (runChecked({"mcopy", "-i", v.image, src + "/" + name, "::/" + name}) != 0) return Volume{};
    }
    std::vector<std::string> copy = {"mcopy", "-i", v.image};
    if (runChecked({"mmd", "-i", v.image, "::/many"}) != 0) return Volume{};
    for (int i = 0; i < 200; ++i) {
      const std::string name = "f" + std::to_string(i) + ".dat";
      v.files["many/" + name] = randomData(700 + (i * 37) % 3000, seed++);
      writeFile(src + "/many/" + name, v.files["many/" + name]);
      copy.push_back(src + "/many/" + name);
    }
    copy.push_back("::/many/");
    if (runChecked(copy) != 0) return Volume{};
    const std::string disk = readFile(v.image);
    for (const auto& [path, bytes] : v.files)
      if (bytes.size() >= kSector) v.firstSector[path] = sectorOf(disk, bytes);
    // A sector of many/'s entries well inside the folder: the one holding f100.dat's.
    const std::string entry = "F100    DAT";
    for (size_t at = disk.find(entry); at != std::string::npos; at = disk.find(entry, at + 1))
      if (at % 32 == 0) {
        v.folderSector = static_cast<int64_t>(at) / kSector;
        break;
      }
    if (v.folderSector >= 0)
      for (int i = 0; i < kSector / 32; ++i) {
        const auto* e = reinterpret_cast<const uint8_t*>(disk.data()) + v.folderSector * kSector + i * 32;
        if (e[0] != 0 && e[0] != 0xE5 && e[11] != 0x0F) v.inFolderSector.insert("many/" + folderName(e));
      }
    return v;
  }();
  return made;
}

// The volume behind a FUSE file with bad sectors, as a read-only loop device.
class DyingDevice {
 public:
  DyingDevice(const std::string& backing, const std::string& ranges, const std::string& goneFlag = "",
              const std::string& delay = "", uint32_t sectorSize = 0) {
    mountPoint_ = dir_.file("fuse");
    fs::create_directories(mountPoint_);
    std::vector<std::string> args = {std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/badsectors_fuse.py", backing,
                                     mountPoint_, ranges};
    if (!goneFlag.empty()) args.insert(args.end(), {"--gone-flag", goneFlag});
    if (!delay.empty()) args.insert(args.end(), {"--delay", delay});
    if (runChecked(args) != 0) return;
    mounted_ = true;
    loop_ = std::make_unique<LoopDevice>(mountPoint_ + "/disk.img", LoopDevice::Kind::ReadOnly, sectorSize);
  }
  ~DyingDevice() {
    loop_.reset();
    if (mounted_) runChecked({"umount", mountPoint_});
  }
  bool ok() const { return loop_ && !loop_->path().empty(); }
  std::string name() const { return loop_->name(); }

 private:
  vantrel::testing::TempDir dir_;
  std::string mountPoint_;
  bool mounted_ = false;
  std::unique_ptr<LoopDevice> loop_;
};

// Every item below a folder by its path, the folders listed as the views list them.
void collect(TVolumeItem* folder, const std::string& path, std::map<std::string, TVolumeItem*>& out, int depth = 0) {
  if (!folder || depth > 16) return;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    const std::string p = path + item->getName();
    out[p] = item;
    if (item->isContainer()) collect(item, p + "/", out, depth + 1);
  }
}

int countErrorLines(const LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& [level, line] : log.lines()) n += level == TLogLevel::ERROR && line.find(text) != std::string::npos;
  return n;
}

class DyingDisk : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and FUSE";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    ASSERT_FALSE(volume().image.empty()) << "mkfs.fat or mtools failed";
    ASSERT_GE(volume().folderSector, 0);
    ASSERT_FALSE(volume().inFolderSector.empty());
    registerAllReaders();
    InitItemStatusNames();
    engine.setListener(&listener);
  }
  void TearDown() override {
    // The device is let go of before its FUSE file is unmounted.
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    manager.reset();
    device.reset();
    ReleaseItemStatusNames();
    EngineTest::TearDown();
  }
  // A device over the image with those bad sectors, listed by a fresh disk
  // manager as the user's disks are; null when that failed.
  TDisk* attach(const std::string& image, const std::string& ranges, const std::string& goneFlag = "",
                const std::string& delay = "", uint32_t sectorSize = 0) {
    device = std::make_unique<DyingDevice>(image, ranges, goneFlag, delay, sectorSize);
    if (!device->ok()) return nullptr;
    TBlockDeviceInfo info;
    if (!QueryBlockDevice(device->name(), info)) return nullptr;
    manager = std::make_unique<TWinDiskManager>();
    return manager->addPhysicalDisk(info);
  }
  // The volume's device with those bad sectors, listed by the disk manager
  // and opened by the engine as the user opens it; null when that failed.
  TDisk* open(const std::string& ranges, const std::string& goneFlag = "", const std::string& delay = "") {
    TDisk* disk = attach(volume().image, ranges, goneFlag, delay);
    if (!disk || !engine.setDisk(disk)) return nullptr;
    engine.openDiskAsVolume(true, true);
    return engine.FVolume && engine.FVolume->hasFlag(flag_mountSuccess) ? disk : nullptr;
  }
  void saveAll(const std::string& to) {
    engine.FSavePath = to;
    TVolumeItemList list;
    list.push(engine.getRootItem());
    engine.doSave(list);
  }

  vantrel::testing::QuietListener listener;
  TRecovery engine;
  std::unique_ptr<TWinDiskManager> manager;
  std::unique_ptr<DyingDevice> device;
};

// Bad sectors in a file's data (one; and a run of 2,000 at the start of the
// next file), and in a sector of a folder's entries. Before: the files were
// saved under their own names with zeros for the unreadable sectors, as if
// whole; a file just before the long run was not saved at all (the cache line
// over both was given up); the folder ended at the unreadable sector, its
// other 180 files unlisted; and each unreadable sector logged two ERROR lines.
TEST_F(DyingDisk, ListingAndSaveGoPastUnreadableSectorsAndMarkWhatTheyTouch) {
  const Volume& v = volume();
  const int64_t aBad = v.firstSector.at("a.bin") + 3000;
  const int64_t dFirst = v.firstSector.at("d.bin");
  ASSERT_EQ(v.firstSector.at("c.bin") + 80, dFirst) << "c.bin lies right before d.bin";
  const std::string ranges = std::to_string(aBad) + "-" + std::to_string(aBad) + "," + std::to_string(dFirst) + "-" +
                             std::to_string(dFirst + 1999) + "," + std::to_string(v.folderSector) + "-" +
                             std::to_string(v.folderSector);
  LogCapture log;
  ASSERT_NE(open(ranges), nullptr) << log.dump();

  // Listed: every file but those whose entries lay in the unreadable sector.
  std::map<std::string, TVolumeItem*> items;
  collect(engine.getRootItem(), "", items);
  std::set<std::string> listed, expected;
  for (const auto& [p, item] : items)
    if (!item->isContainer() && !item->isDeleted()) listed.insert(p);
  for (const auto& [p, bytes] : v.files)
    if (!v.inFolderSector.count(p)) expected.insert(p);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(countErrorLines(log, "could not be read whole: its unreadable entries are skipped"), 1);

  const std::string out = folder + "/out";
  saveAll(out);
  const std::string root = out + "/DYING/";
  // Touched by a bad sector: saved with zeros in the gap, under an incomplete name.
  std::string a = v.files.at("a.bin");
  std::fill_n(a.begin() + 3000 * kSector, kSector, '\0');
  EXPECT_FALSE(fs::exists(root + "a.bin"));
  EXPECT_TRUE(readFile(root + "a.bin.incomplete") == a);
  EXPECT_FALSE(fs::exists(root + "d.bin"));
  EXPECT_TRUE(fs::exists(root + "d.bin.incomplete"));
  // Every other file whole and identical, c.bin beside the long run too.
  for (const std::string& p : expected) {
    if (p == "a.bin" || p == "d.bin") continue;
    SCOPED_TRACE(p);
    EXPECT_TRUE(readFile(root + p) == v.files.at(p));
  }
  EXPECT_EQ(engine.FSaveParams->errorCounter, 2);
  EXPECT_TRUE(log.contains("saving done: 2 item(s) could not be saved whole"));
  // The long run is reported per area, not per sector.
  EXPECT_LT(countErrorLines(log, "Readfile byteOfs="), 40) << "a line per unreadable sector";
}

// A disk that drops off the bus after it was listed: every read fails from
// then on. Before, each read cost the device's time-out and a save, a scan or
// an image went on through the whole disk (hours), the image reporting success.
TEST_F(DyingDisk, ADiskThatGoesAwayEndsTheSaveTheScanTheImageAndTheSurfaceScan) {
  const Volume& v = volume();
  const std::string gone = folder + "/gone";
  LogCapture log;
  TDisk* disk = open("-", gone);
  ASSERT_NE(disk, nullptr) << log.dump();
  std::map<std::string, TVolumeItem*> items;
  collect(engine.getRootItem(), "", items);
  ASSERT_EQ(items.size(), v.files.size() + 1);

  std::ofstream(gone).put('x');
  const auto start = std::chrono::steady_clock::now();
  saveAll(folder + "/out");
  EXPECT_TRUE(log.contains("does not answer any more")) << log.dump();
  EXPECT_TRUE(log.contains("the save stops here"));
  EXPECT_GE(engine.FSaveParams->errorCounter, 1);
  EXPECT_TRUE(log.contains("item(s) could not be saved whole"));
  int whole = 0;
  for (const auto& [p, bytes] : v.files) whole += fs::exists(folder + "/out/DYING/" + p);
  EXPECT_LT(whole, static_cast<int>(v.files.size()));

  engine.setDisk(nullptr);
  ASSERT_TRUE(engine.setDisk(disk));
  engine.FAvailableFileSystems = kAllButRaw;
  engine.FScanType = scanLostFiles;
  engine.doScan();
  EXPECT_TRUE(log.contains("does not answer any more: the scan stops at block"));
  EXPECT_TRUE(engine.FCancelled.load()) << "a scan that ended early is no finished scan";
  engine.setDisk(nullptr);

  engine.FImageParams->compressionType = 0;
  engine.FImageParams->sourceSize = disk->getSize();
  EXPECT_FALSE(engine.doCreateImageFile(disk, folder + "/copy.img"));
  EXPECT_TRUE(log.contains("does not answer any more: the image stops at block 0"));

  TRecoveryDiags diags;
  diags.setDisk(disk);
  diags.runScan();
  EXPECT_FALSE(diags.isFinished());
  EXPECT_TRUE(log.contains("does not answer any more: the surface scan stops at block"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Cancel while an image or a scan reads a long bad run of a failing drive
// (each failing read answers after 10 ms here; seconds on a real drive),
// through the worker as the window runs it. The image ends within a moment;
// the scan still builds the tree of what it found, whose folders in the run
// cost one failing device read each (which the kernel tries page by page):
// 18 s here. Before, each went on trying the run sector by sector: the scan
// took three minutes.
TEST_F(DyingDisk, ACancelInALongBadRunCutsTheImageAndTheScanShort) {
  LogCapture log;
  TDisk* disk = open("16384-65535", "", "0.01");
  ASSERT_NE(disk, nullptr) << log.dump();
  std::atomic<bool> cancel{false};
  vantrel::testing::CancellingListener cancelling(cancel);
  engine.setListener(&cancelling);
  struct Job {
    const char* name;
    std::function<TRecoveryThread*()> start;
    std::chrono::seconds bound;
  };
  engine.FImageParams->compressionType = 0;
  engine.FImageParams->sourceSize = disk->getSize();
  const Job jobs[] = {
      {"image", [&] { return engine.startCreateImageFileThread(disk, folder + "/stopped.img"); },
       std::chrono::seconds(5)},
      {"scan",
       [&] {
         engine.FAvailableFileSystems = kAllButRaw;
         engine.FScanType = scanLostFiles;
         return engine.startScanThread();
       },
       // Well above the 18 s, for a loaded machine, and well below the three minutes.
       std::chrono::seconds(90)},
  };
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.name);
    cancel = false;
    const int64_t errors = disk->getErrorCounter();
    TRecoveryThread* worker = job.start();
    ASSERT_NE(worker, nullptr);
    // Inside the run: its failing reads have begun.
    for (int i = 0; i < 3000 && disk->getErrorCounter() < errors + 20 && !worker->isDone(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(worker->isDone());
    const auto stopped = std::chrono::steady_clock::now();
    cancel = true;  // what the window answers from now on
    engine.requestReadStop();
    engine.waitForActiveRecoveryThread();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, job.bound);
    EXPECT_FALSE(engine.FReadStop.requested());
  }
  EXPECT_FALSE(fs::exists(folder + "/stopped.img"));
  EXPECT_TRUE(fs::exists(folder + "/stopped.img.incomplete"));
  EXPECT_TRUE(engine.FCancelled.load()) << "the scan is a cancelled one";
  engine.setListener(&listener);
}

// An image made after a save has listed the bad areas: those blocks are read
// as zeros from the list, without a read error. Before, the image reported no
// error and its finished message no zeros.
TEST_F(DyingDisk, AnImageCountsTheBlocksItGotAsZerosFromTheBadBlockList) {
  const Volume& v = volume();
  const int64_t aBad = v.firstSector.at("a.bin") + 3000;
  const std::string ranges = std::to_string(aBad) + "-" + std::to_string(aBad + 3);
  LogCapture log;
  TDisk* disk = open(ranges);
  ASSERT_NE(disk, nullptr) << log.dump();
  saveAll(folder + "/out");
  ASSERT_TRUE(fs::exists(folder + "/out/DYING/a.bin.incomplete"));
  engine.setDisk(nullptr);

  disk->AutoSkipBadBlocks = true;
  ASSERT_GT(disk->getBadBlockMan().getCount(), 0);
  engine.FImageParams->compressionType = 0;
  engine.FImageParams->sourceSize = disk->getSize();
  const std::string image = folder + "/copy.img";
  EXPECT_TRUE(engine.doCreateImageFile(disk, image));
  EXPECT_GE(engine.FZeroFilledReadErrors.load(), 4);
  const std::string source = readFile(v.image), copy = readFile(image);
  ASSERT_EQ(copy.size(), source.size());
  for (int64_t s = aBad; s <= aBad + 3; ++s)
    EXPECT_EQ(copy.substr(static_cast<size_t>(s * kSector), kSector), std::string(kSector, '\0'));
  // Away from the bad area every sector is the source's.
  EXPECT_TRUE(copy.compare(0, static_cast<size_t>((aBad - 1024) * kSector), source, 0,
                           static_cast<size_t>((aBad - 1024) * kSector)) == 0);
  const auto after = static_cast<size_t>((aBad + 1024) * kSector);
  EXPECT_TRUE(copy.compare(after, std::string::npos, source, after, std::string::npos) == 0);
}

// Bad sectors in the first copy of the allocation table, over entries of
// a.bin's chain. Before, they read as zeros, free clusters: a.bin's chain
// ended there and the file, whole on the disk, was saved as incomplete. The
// second copy holds the same entries and reads; only when it cannot be read
// either is the file incomplete.
TEST_F(DyingDisk, AnUnreadableSectorOfTheFirstTableCopyIsReadFromTheSecond) {
  const Volume& v = volume();
  const std::string boot = readFile(v.image).substr(0, kSector);
  const auto u16 = [&](size_t at) { return int64_t{static_cast<uint8_t>(boot[at])} | int64_t{static_cast<uint8_t>(boot[at + 1])} << 8; };
  const int64_t reserved = u16(14), fatSectors = u16(36) | u16(38) << 16;
  ASSERT_EQ(static_cast<uint8_t>(boot[16]), 2) << "two table copies";
  const int64_t aCluster = v.firstSector.at("a.bin") - (reserved + 2 * fatSectors) + 2;
  const int64_t firstCopyBad = reserved + (aCluster + 3000) * 4 / kSector;
  struct Case {
    const char* what;
    std::string ranges;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"first copy", std::to_string(firstCopyBad) + "-" + std::to_string(firstCopyBad + 1), true},
      {"both copies", std::to_string(firstCopyBad) + "-" + std::to_string(firstCopyBad + 1) + "," +
                          std::to_string(firstCopyBad + fatSectors) + "-" + std::to_string(firstCopyBad + fatSectors + 1),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ASSERT_NE(open(c.ranges), nullptr) << log.dump();
    const std::string out = folder + "/out-" + std::to_string(c.whole);
    saveAll(out);
    const std::string root = out + "/DYING/";
    EXPECT_EQ(fs::exists(root + "a.bin"), c.whole);
    EXPECT_EQ(fs::exists(root + "a.bin.incomplete"), !c.whole);
    if (c.whole) {
      EXPECT_TRUE(readFile(root + "a.bin") == v.files.at("a.bin"));
    }
    for (const auto& [p, bytes] : v.files) {
      if (p != "a.bin") {
        EXPECT_TRUE(readFile(root + p) == bytes) << p;
      }
    }
    EXPECT_EQ(engine.FSaveParams->errorCounter, c.whole ? 0 : 1);
    EXPECT_EQ(log.contains("FAT copy 1 cannot be read at byte"), c.whole) << log.dump().substr(0, 3000);
    engine.setDisk(nullptr);
    manager.reset();
    device.reset();
  }
}


// A failing drive of 4 KiB logical sectors (a 4Kn disk; the FUSE file's bad
// 512-byte sector lies inside one of the device's sectors), holding a FAT16
// volume of 4 KiB sectors: the save zeroes that one 4 KiB block of the file
// it touches and keeps the file as incomplete, the other file whole; the
// bad-block list holds the one block, and an image made after it is the
// disk byte for byte but that block, zeros.
TEST_F(DyingDisk, A4KnDiskLosesOnlyTheSectorThatDoesNotRead) {
  vantrel::testing::TempDir dir;
  const std::string image = dir.file("fat4k.img");
  ASSERT_EQ(runChecked({"truncate", "-s", "64M", image}), 0);
  ASSERT_EQ(runChecked({"mkfs.fat", "-F", "16", "-S", "4096", "-s", "1", "-n", "DYING", image}), 0);
  const std::string a = randomData(3 << 20, 7), b = randomData(1 << 20, 8);
  writeFile(dir.file("a.bin"), a);
  writeFile(dir.file("b.bin"), b);
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  ASSERT_EQ(runChecked({"mcopy", "-i", image, dir.file("a.bin"), dir.file("b.bin"), "::/"}), 0);
  const std::string disk = readFile(image);
  const size_t at = disk.find(a.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(at % 4096, 0u);
  const int64_t bad = static_cast<int64_t>(at) / kSector + 100 * 8 + 3;  // inside a.bin's 101st 4 KiB block
  LogCapture log;
  TDisk* d = attach(image, std::to_string(bad) + "-" + std::to_string(bad), "", "", 4096);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->getBlockSize(), 4096u);
  ASSERT_TRUE(engine.setDisk(d));
  engine.openDiskAsVolume(true, true);
  ASSERT_TRUE(engine.FVolume && engine.FVolume->hasFlag(flag_mountSuccess)) << log.dump();

  saveAll(folder + "/out");
  std::string want = a;
  std::fill_n(want.begin() + 100 * 4096, 4096, '\0');
  EXPECT_FALSE(fs::exists(folder + "/out/DYING/a.bin"));
  EXPECT_TRUE(readFile(folder + "/out/DYING/a.bin.incomplete") == want);
  EXPECT_TRUE(readFile(folder + "/out/DYING/b.bin") == b);
  EXPECT_EQ(engine.FSaveParams->errorCounter, 1);
  EXPECT_EQ(d->getBadBlockMan().getCount(), 1);
  engine.setDisk(nullptr);

  d->AutoSkipBadBlocks = true;
  engine.FImageParams->compressionType = 0;
  engine.FImageParams->sourceSize = d->getSize();
  EXPECT_TRUE(engine.doCreateImageFile(d, folder + "/copy.img"));
  std::string expected = disk;
  std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(at) + 100 * 4096, 4096, '\0');
  EXPECT_TRUE(readFile(folder + "/copy.img") == expected);
  EXPECT_EQ(engine.FZeroFilledReadErrors.load(), 1);
}

// A disk whose bad sectors no earlier job has listed, in five areas that lie
// in different chunks of the jobs' reads, imaged (plain and compressed) and
// copied onto a loop device. Each result is the disk byte for byte but the
// bad sectors, zeros, and its finished message tells of them: the copy counts
// the zeroed sectors, an image the disk's read errors (its failed large reads
// among them, so never fewer). The bad-block list each job leaves, and the
// one a surface scan of the fresh disk leaves with its map, hold those sectors
// and no other.
TEST_F(DyingDisk, ImagesACopyAndASurfaceScanOfAFreshDyingDiskLoseOnlyItsBadSectors) {
  const Volume& v = volume();
  const int64_t aBad = v.firstSector.at("a.bin") + 3000, eBad = v.firstSector.at("e.bin") + 5;
  const std::vector<std::pair<int64_t, int64_t>> bad = {{aBad, aBad + 3}, {eBad, eBad}, {40000, 40000},
                                                        {60000, 60001}, {70000, 70000}};
  std::string ranges;
  int64_t badCount = 0;
  for (const auto& [from, to] : bad) {
    ranges += (ranges.empty() ? "" : ",") + std::to_string(from) + "-" + std::to_string(to);
    badCount += to - from + 1;
  }
  const std::string source = readFile(v.image);
  std::string expected = source;
  for (const auto& [from, to] : bad)
    std::fill_n(expected.begin() + from * kSector, (to - from + 1) * kSector, '\0');
  ASSERT_NE(expected, source);

  enum class Job { PlainImage, CompressedImage, Copy, SurfaceScan };
  const std::pair<Job, const char*> jobs[] = {{Job::PlainImage, "plain image"},
                                              {Job::CompressedImage, "compressed image"},
                                              {Job::Copy, "copy"},
                                              {Job::SurfaceScan, "surface scan"}};
  for (const auto& [job, name] : jobs) {
    SCOPED_TRACE(name);
    LogCapture log;
    TDisk* disk = attach(v.image, ranges);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->getBadBlockMan().getCount(), 0);
    const std::string out = folder + "/" + name + ".img";
    std::string got;
    if (job == Job::SurfaceScan) {
      TRecoveryDiags diags;
      diags.setDisk(disk);
      std::vector<std::pair<int64_t, int64_t>> marked;
      diags.onBlockClass = [&](TDiskBlockType type, int64_t block) {
        if (type != dbtBad) return;
        if (!marked.empty() && marked.back().second + 1 == block)
          marked.back().second = block;
        else
          marked.emplace_back(block, block);
      };
      diags.runScan();
      EXPECT_TRUE(diags.isFinished());
      EXPECT_EQ(marked, bad) << "the map";
    } else if (job == Job::Copy) {
      writeFile(out, std::string(source.size(), 'x'));
      LoopDevice loop(out, LoopDevice::Kind::Plain);
      TBlockDeviceInfo destinationInfo;
      ASSERT_TRUE(QueryBlockDevice(loop.name(), destinationInfo));
      TWinDisk destination(destinationInfo);
      // Not copied whole: the copy says so.
      EXPECT_FALSE(engine.doCopyDisk(disk, &destination));
      got = readFile(out);
    } else {
      engine.FImageParams->compressionType = job == Job::CompressedImage ? 1 : 0;
      engine.FImageParams->sourceSize = disk->getSize();
      EXPECT_TRUE(engine.doCreateImageFile(disk, out));
      TImageDisk image(out, 0, TImageCompression::RAW, false);
      ASSERT_TRUE(image.isFileOpen());
      got.resize(static_cast<size_t>(image.getSize()));
      ASSERT_TRUE(image.read(0, image.getSize(), got.data()));
    }
    if (job != Job::SurfaceScan) {
      if (job == Job::Copy)
        EXPECT_EQ(engine.FZeroFilledReadErrors.load(), badCount) << log.dump().substr(0, 4000);
      else
        EXPECT_GE(engine.FZeroFilledReadErrors.load(), badCount) << log.dump().substr(0, 4000);
      ASSERT_EQ(got.size(), expected.size());
      for (int64_t s = 0; s * kSector < static_cast<int64_t>(got.size()); ++s)
        ASSERT_EQ(got.compare(static_cast<size_t>(s * kSector), kSector, expected, static_cast<size_t>(s * kSector),
                              kSector),
                  0)
            << "sector " << s;
    }
    std::vector<std::pair<int64_t, int64_t>> listed;
    for (int64_t i = 0; i < disk->getBadBlockMan().getCount(); ++i)
      listed.emplace_back(disk->getBadBlockMan().getEntry(i)->fromBlock, disk->getBadBlockMan().getEntry(i)->toBlock);
    EXPECT_EQ(listed, bad);
    manager.reset();
    device.reset();
  }
}


// A surface scan of a partition of the dying disk (a window from sector 2048
// on), the way the diagnostics page runs it on a partition picked in the
// disk list. The partition's reads go to its disk, whose list takes the
// unreadable sectors in the disk's numbers: the map showed none of them as
// bad (the scan asked the partition's own list, which stays empty) and a
// fresh scan's pre-marking showed none either. The map now shows the bad
// sectors inside the window, in the partition's numbers, and nothing of the
// ones before it.
TEST_F(DyingDisk, ASurfaceScanOfAPartitionMapsItsBadSectors) {
  const Volume& v = volume();
  constexpr int64_t kFirst = 2048;
  // Two bad areas before the window, the second right up to it, and two inside.
  TDisk* disk = attach(v.image, "1000-1001,2040-2047,40000-40003,60000-60000");
  ASSERT_NE(disk, nullptr);
  TPartition partition("p1", disk, kFirst, disk->getBlockCount() - 1);
  const std::vector<std::pair<int64_t, int64_t>> inside = {
      {40000 - kFirst, 40003 - kFirst}, {60000 - kFirst, 60000 - kFirst}};
  // The bad ranges painted, merged, by each pass.
  std::vector<std::pair<int64_t, int64_t>> marked;
  auto collectBad = [&](TDiskBlockType type, int64_t block) {
    if (type != dbtBad) return;
    if (!marked.empty() && marked.back().second + 1 == block)
      marked.back().second = block;
    else
      marked.emplace_back(block, block);
  };
  {
    SCOPED_TRACE("the scan");
    TRecoveryDiags diags;
    diags.setDisk(&partition);
    diags.onBlockClass = collectBad;
    diags.automountLogicalDisk();
    EXPECT_TRUE(marked.empty()) << "no read yet";
    diags.runScan();
    EXPECT_TRUE(diags.isFinished());
    EXPECT_EQ(marked, inside);
  }
  {
    SCOPED_TRACE("a fresh scan's pre-marking, from what the disk's list holds");
    marked.clear();
    TRecoveryDiags diags;
    diags.setDisk(&partition);
    diags.onBlockClass = collectBad;
    diags.automountLogicalDisk();
    EXPECT_EQ(marked, inside);
  }
}

// A run of bad sectors long enough that the read of its chunk gives up: the
// image stops there and is kept as incomplete, the disk's first chunk in it
// byte for byte. Its finished message told of 8,192 read errors whose blocks
// were zeros in the image; those errors were all in the chunk it never got,
// and the image holds no such zeros. It now tells of none.
TEST_F(DyingDisk, AnImageEndedByALongBadRunTellsOfNoZerosItDoesNotHold) {
  const Volume& v = volume();
  LogCapture log;
  TDisk* disk = attach(v.image, "20000-29999");
  ASSERT_NE(disk, nullptr);
  engine.FImageParams->compressionType = 0;
  engine.FImageParams->sourceSize = disk->getSize();
  const std::string image = folder + "/stopped.img";
  EXPECT_FALSE(engine.doCreateImageFile(disk, image));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Disk read error at block=16384")) << log.dump().substr(0, 4000);
  EXPECT_FALSE(fs::exists(image));
  const std::string got = readFile(image + ".incomplete");
  ASSERT_EQ(got.size(), size_t{16384} * kSector);
  EXPECT_TRUE(readFile(v.image).compare(0, got.size(), got) == 0);
  EXPECT_EQ(engine.FZeroFilledReadErrors.load(), 0);
  EXPECT_FALSE(log.contains("the blocks that could not be read are zeros in the image"));
}
}  // namespace
}  // namespace enginetest
