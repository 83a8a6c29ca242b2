#include "fuzz/enginesupport.h"

#include <algorithm>
#include <vector>

#include "engine/scandatamanager.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

namespace vantrel::fuzz {

void registerReaders() {
  static bool done = false;
  if (done) return;
  done = true;
  // As the program does: the exFAT reader gives the engine its volume when
  // nothing mounts.
  exfatvolume::registerFS();
  fat::registerFS();
}

EngineScan::EngineScan(TDisk* disk, TScanType type) {
  registerReaders();
  engine.setListener(&listener);
  engine.setDisk(disk);
  engine.FAvailableFileSystems = FileSystemBit(fsFAT);
  engine.FScanType = type;
}

EngineScan::~EngineScan() {
  engine.setDisk(nullptr);
  engine.setListener(nullptr);
}

namespace {

// Reads every item the engine's scan found.
void readFound(TRecovery& engine) {
  if (TVolumeItem* root = engine.getRootItem()) {
    WalkStats stats;
    walkAndRead(root, stats);
  }
}

}  // namespace

namespace {

// An engine that answers its questions quietly, with the FAT readers registered.
TRecovery* newQuietEngine(bool readAhead) {
  registerReaders();
  static QuietListener listener;
  auto* e = new TRecovery;
  e->setScanReadAhead(readAhead);
  e->setListener(&listener);
  return e;
}

// The process's engine. The program keeps one engine for every disk and scan
// it runs, and so does a fuzz run: an engine made per input costs more than
// the scan of a small disk (its working buffer, parameter objects and raw
// analyser). Each scan selects its disk and deselects it again, which frees
// everything the scan found. The scan reads each block through the cache
// when it reaches it: a read-ahead thread and its runs per scan cost more
// than the scan of a disk of a few hundred blocks.
TRecovery& processEngine() {
  static TRecovery* engine = newQuietEngine(false);
  return *engine;
}

}  // namespace

TRecovery& readAheadEngine() {
  static TRecovery* engine = newQuietEngine(true);
  return *engine;
}

void scanAndWalk(TDisk* disk, TScanType type, TFileSystemSet kinds) {
  TRecovery& engine = processEngine();
  engine.setDisk(disk);
  engine.FAvailableFileSystems = kinds;
  engine.FScanType = type;
  engine.doScan();
  readFound(engine);
  engine.setDisk(nullptr);
}

void scanPickedByFirstByte(const uint8_t* data, size_t size, TFileSystemSet kinds) {
  if (size < 1) return;
  static const TScanType kTypes[] = {scanDeletedFiles, scanLostFiles, scanLostVolumes};
  const TScanType type = kTypes[data[0] % 3];
  const TInputImageRelease release;
  const TSparseImage& image = scanImage(data + 1, size - 1);
  if (image.size() == 0) return;
  TSparseDisk disk(image);
  disk.setWhole(true);
  scanAndWalk(&disk, type, kinds);
  readSample(&disk);
}

void scanLostWithBlockSize(const uint8_t* data, size_t size, TFileSystemSet kinds,
                           const std::function<std::unique_ptr<TVolume>(TDisk*)>& makeVolume) {
  if (size < 1) return;
  const TScanType type = (data[0] & 1) ? scanLostVolumes : scanLostFiles;
  const uint32_t blockSize = (data[0] & 2) ? 2048 : 512;
  static TSparseImage image;
  image.loadPlain(data + 1, size - 1, blockSize);
  if (image.size() == 0) return;
  TSparseDisk disk(image, blockSize);
  disk.setWhole(true);
  scanAndWalk(&disk, type, kinds);
  // The partitions a lost-volumes scan added mount as the user would mount them.
  for (int32_t i = 0; i < disk.getPartitionCount(); ++i) {
    std::unique_ptr<TVolume> volume = makeVolume(disk.getPartition(i));
    if (!volume || !volume->mount(true, false) || !volume->RootItem()) continue;
    WalkStats stats;
    walkAndRead(volume->RootItem(), stats);
  }
  readSample(&disk);
}

namespace {

// A store of the sparse form is written out up to the end of its last run
// (1 MiB at most); any other is written as it is.
constexpr uint64_t kStoreMaxBytes = uint64_t{1} << 20;

void writeStore(const std::string& file, const uint8_t* store, size_t length) {
  if (!TSparseImage::isSparse(store, length)) {
    writeFile(file, store, length);
    return;
  }
  // Made per input, so that its runs are let go of when the input ends; the
  // bytes go through memory kept for the next input.
  TSparseImage image;
  image.load(store, length);
  image.endAtData(kStoreMaxBytes);
  static std::vector<uint8_t> bytes;
  bytes.resize(static_cast<size_t>(image.size()));
  image.read(0, bytes.size(), bytes.data());
  writeFile(file, bytes.data(), bytes.size());
}

}  // namespace

void resumeStoredScan(const uint8_t* data, size_t size, TFileSystemKind kind, TScanType type,
                      const std::string& folder, bool diskEndsAtData) {
  if (size < 4) return;
  const uint32_t declared = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  const size_t diskLength = std::min<size_t>(declared, size - 4);
  const TInputImageRelease release;
  const TSparseImage& image = diskEndsAtData ? scanImage(data + 4, diskLength) : inputImage(data + 4, diskLength);
  if (image.size() == 0) return;
  const uint8_t* store = data + 4 + diskLength;
  const size_t storeLength = size - 4 - diskLength;

  // The process's session manager keeps the folder it read last: each run
  // gets a folder of a new name.
  static int64_t run = 0;
  const std::string sessions = freshScratch() + "/" + folder + std::to_string(++run) + "/";
  TSparseDisk disk(image);
  disk.setWhole(true);
  const TResumeSettings settings{1LL << 40, sessions, false};
  TRecovery& engine = readAheadEngine();
  engine.resetResumeState();

  // The session made as a new scan makes it: its index entry and store name.
  std::string storeFile;
  engine.setDisk(&disk);
  engine.FAvailableFileSystems = FileSystemBit(fsFAT);
  engine.FScanType = type;
  engine.setResumeOptions(true, false, settings);
  engine.openScanDataManagers(FileSystemBit(kind), false);
  if (TCustomScanDataManager* s = engine.getScanDataManager(kind)) storeFile = s->fileName();
  engine.setDisk(nullptr);
  engine.resetScanStores();
  if (storeFile.empty()) return;
  writeStore(storeFile, store, storeLength);

  // The session resumed, as the program resumes one on the disk chosen again.
  engine.setDisk(&disk);
  engine.FAvailableFileSystems = FileSystemBit(fsFAT);
  engine.FScanType = type;
  engine.setResumeOptions(true, false, settings);
  TFileSystemSet kinds = FileSystemBit(kind);
  if (engine.openResumeSession(kinds)) {
    engine.FAvailableFileSystems = kinds;
    engine.doScan();
    readFound(engine);
  }
  engine.setDisk(nullptr);
  engine.resetResumeState();
}

}  // namespace vantrel::fuzz
