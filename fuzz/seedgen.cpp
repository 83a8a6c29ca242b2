// Makes the seeds that only the program itself writes, from media the real
// tools made (fuzz/make_seeds.sh calls it):
//   fuzz_seedgen ldm <image>              writes a dynamic-disk database (one
//                                         simple volume) into the end of an
//                                         MBR disk of type 0x42
//   fuzz_seedgen image <raw> <out>        the raw disk as an image of the
//                                         program's own format (RLE)
//   fuzz_seedgen badblocks <out>          a bad-block list as the program saves it
//   fuzz_seedgen scan <image> <folder> <deleted|lost>
//                                         a scan of the image with resume
//                                         sessions in folder: its index.ini
//                                         and the FAT kind's scan store
//   fuzz_seedgen ntfslost <image> <folder> [offset]
//                                         a lost-files scan of the image with
//                                         the NTFS reader, cancelled half way
//                                         (or once past the byte offset): the
//                                         NTFS kind's scan store holds the
//                                         pools collected so far
//   fuzz_seedgen exfatlost <image> <folder>
//                                         the same with the exFAT reader: the
//                                         exFAT kind's store holds the runs
//                                         and volumes found so far
//   fuzz_seedgen refsimage <out> <standard|zeroboot|backup|at1mib>
//                                         a ReFS image of the reader's own
//                                         test writer (no tool on Linux
//                                         writes ReFS), file data as text
//   fuzz_seedgen refslost <image> <folder>
//                                         the same with the ReFS reader: the
//                                         ReFS kind's store holds the volume
//                                         with its blocks and tables so far
//   fuzz_seedgen rawlost <image> <folder>
//                                         a raw signature scan of the image to
//                                         its end: the raw kind's store holds
//                                         the found files
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/badblocks.h"
#include "disk/cacheddisk.h"
#include "disk/imagedisk.h"
#include "disk/ldm.h"
#include "disk/memorydisk.h"
#include "disk/parttables.h"
#include "engine/filesystems.h"
#include "engine/scandatamanager.h"
#include "fs/exfat/exfatanalyser.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "fs/refs/refsanalyser.h"
#include "fs/refs/refsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"
#include "rawscan/rawanalyser.h"
#include "tests/disk/imagetestutil.h"
#include "tests/disk/parttabletestutil.h"
#include "tests/fs_refs/refsbuilder.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

int ldm(const std::string& path) {
  std::vector<uint8_t> image = readImage(path);
  const auto blocks = static_cast<int64_t>(image.size() / 512);
  // A database smaller than Windows makes, so the seed stays small.
  LdmLayout l(blocks);
  l.configSizeBlks = 200;
  l.configStartBlk = static_cast<uint64_t>(blocks - 210);
  l.vmdbBlock = blocks - 210 + 17;
  l.diskStartBlk = 63;
  const std::vector<std::vector<uint8_t>> records = {
      volumeRecord(0x10, "Volume1", 1, 256).block(vkVolume, 1),
      componentRecord(0x11, "Volume1-01", 0x10, 1).block(vkComponent, 2),
      partitionRecord(0x12, "Disk1-01", 0, 256, 0x11, 0x20).block(vkPartition, 3),
      diskRecord(0x20, "Disk1", l.diskGuid).block(vkDisk, 4),
  };
  writeLdmDatabase(image, l, records);
  // The disk's data area: from its start to the database.
  putBE(image, static_cast<size_t>(blocks - 1) * 512 + 291, l.configStartBlk - l.diskStartBlk, 8);
  writeImage(path, image);

  TMemoryDisk disk(image);
  TLDM reader(&disk);
  const bool found = reader.parse();
  reader.createPartitions(&disk);
  std::printf("ldm: database %s, %d partitions placed\n", found ? "found" : "NOT FOUND", disk.getPartitionCount());
  return found ? 0 : 1;
}

int ownImage(const std::string& raw, const std::string& out) {
  TMemoryDisk source(readImage(raw));
  const bool ok = writeImageOf(source, out, TImageCompression::RLE);
  std::printf("image: %s\n", ok ? "written" : "FAILED");
  return ok ? 0 : 1;
}

int badBlocks(const std::string& out) {
  TMemoryDisk disk(std::vector<uint8_t>(256 * 1024));
  TBadBlockMan& list = disk.getBadBlockMan();
  for (const auto& [from, to] : std::vector<std::pair<int64_t, int64_t>>{{7, 7}, {40, 90}, {12, 15}, {300, 511}})
    list.addEntry(from, to);
  list.saveToFile(out);
  std::printf("bad blocks: %lld entries\n", static_cast<long long>(list.getCount()));
  return 0;
}

int scan(const std::string& path, const std::string& folder, const std::string& kind) {
  TMemoryDisk disk(readImage(path));
  disk.setWhole(true);
  fuzz::EngineScan s(&disk, kind == "lost" ? scanLostVolumes : scanDeletedFiles);
  s.engine.setResumeOptions(true, false, {1LL << 40, folder, false});
  s.engine.openScanDataManagers(FileSystemBit(fsFAT), false);
  s.engine.doScan();
  TCustomScanDataManager* store = s.engine.getScanDataManager(fsFAT);
  std::printf("scan: store %s\n", store ? store->fileName().c_str() : "(none)");
  return store ? 0 : 1;
}

// Cancels the scan once it has passed half the disk, or stopAt when set.
class HalfwayListener : public fuzz::QuietListener {
 public:
  bool recProgress(double) override { return !cancel; }
  bool cancel = false;
  int64_t stopAt = -1;
};

template <class Analyser>
class HalfwayAnalyser : public Analyser {
 public:
  HalfwayAnalyser(TRecovery* engine, HalfwayListener& listener) : Analyser(engine), listener_(listener) {}
  void scan() override {
    Analyser::scan();
    TRecovery* e = this->engine;
    const bool due = listener_.stopAt >= 0 ? e->scanDiskOfs >= listener_.stopAt
                                           : e->FDisk && e->scanDiskOfs * 2 >= e->FDisk->getSize();
    if (!listener_.cancel && due) {
      listener_.cancel = true;
      e->FStatTimer.setStamps(0, 0);  // the next statistics point asks the listener
    }
  }

 private:
  HalfwayListener& listener_;
};

// A lost-files scan of the image by the reader of kind, cancelled half way,
// with its session in folder.
template <class Analyser>
int halfwayLost(const std::string& path, const std::string& folder, TFileSystemKind kind, const char* what,
                int64_t stopAt = -1) {
  HalfwayListener listener;
  listener.stopAt = stopAt;
  RegisterAnalyserClass(kind, [&listener](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<HalfwayAnalyser<Analyser>>(engine, listener);
  });
  TMemoryDisk disk(readImage(path));
  disk.setWhole(true);
  fuzz::EngineScan s(&disk, scanLostFiles);
  s.engine.setListener(&listener);
  s.engine.setResumeOptions(true, false, {1LL << 40, folder, false});
  s.engine.openScanDataManagers(FileSystemBit(kind), false);
  s.engine.FAvailableFileSystems = FileSystemBit(kind);
  s.engine.doScan();
  TCustomScanDataManager* store = s.engine.getScanDataManager(kind);
  std::printf("%s: store %s, cancelled %d\n", what, store ? store->fileName().c_str() : "(none)",
              listener.cancel ? 1 : 0);
  s.engine.setListener(&s.listener);
  return store ? 0 : 1;
}

int rawLost(const std::string& path, const std::string& folder) {
  raw::registerFS();
  TMemoryDisk disk(readImage(path));
  disk.setWhole(true);
  fuzz::EngineScan s(&disk, scanLostFiles);
  s.engine.setResumeOptions(true, false, {1LL << 40, folder, false});
  s.engine.openScanDataManagers(FileSystemBit(fsRaw), false);
  s.engine.FAvailableFileSystems = FileSystemBit(fsRaw);
  s.engine.doScan();
  TCustomScanDataManager* store = s.engine.getScanDataManager(fsRaw);
  std::printf("rawlost: store %s\n", store ? store->fileName().c_str() : "(none)");
  return store ? 0 : 1;
}

int ntfsLost(const std::string& path, const std::string& folder, int64_t stopAt) {
  ntfsvolume::registerFS();
  return halfwayLost<TNTFSAnalyser>(path, folder, fsNTFS, "ntfslost", stopAt);
}

int refsImage(const std::string& out, const std::string& variant) {
  refstest::StandardOptions o;
  o.plainData = true;
  o.zeroBootSector = variant == "zeroboot" || variant == "at1mib";
  o.breakPrimaryMasterOffset = variant == "backup";
  std::vector<uint8_t> bytes = refstest::makeStandardImage(o).bytes;
  // The volume 1 MiB into the disk, found by its partition-offset block.
  if (variant == "at1mib") bytes.insert(bytes.begin(), size_t{1} << 20, 0);
  fuzz::writeFile(out, bytes.data(), bytes.size());
  std::printf("refsimage: %s, %zu bytes\n", variant.c_str(), bytes.size());
  return 0;
}

int refsLost(const std::string& path, const std::string& folder) {
  refsvolume::registerFS();
  return halfwayLost<TReFSAnalyser>(path, folder, fsReFS, "refslost");
}

}  // namespace

int main(int argc, char** argv) {
  fuzz::init();
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "ldm") return ldm(a[1]);
  if (a.size() == 3 && a[0] == "image") return ownImage(a[1], a[2]);
  if (a.size() == 2 && a[0] == "badblocks") return badBlocks(a[1]);
  if (a.size() == 4 && a[0] == "scan") return scan(a[1], a[2], a[3]);
  if (a.size() == 3 && a[0] == "ntfslost") return ntfsLost(a[1], a[2], -1);
  if (a.size() == 4 && a[0] == "ntfslost") return ntfsLost(a[1], a[2], std::stoll(a[3]));
  if (a.size() == 3 && a[0] == "exfatlost") return halfwayLost<TexFATAnalyser>(a[1], a[2], fsExFAT, "exfatlost");
  if (a.size() == 3 && a[0] == "rawlost") return rawLost(a[1], a[2]);
  if (a.size() == 3 && a[0] == "refsimage") return refsImage(a[1], a[2]);
  if (a.size() == 3 && a[0] == "refslost") return refsLost(a[1], a[2]);
  std::fprintf(stderr, "usage: fuzz_seedgen ldm <image> | image <raw> <out> | badblocks <out> | scan <image> <folder> <deleted|lost> | ntfslost <image> <folder> [offset] | exfatlost <image> <folder> | rawlost <image> <folder> | refsimage <out> <variant> | refslost <image> <folder>\n");
  return 2;
}
