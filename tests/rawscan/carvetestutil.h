// Helpers of the raw analyser's tests: the carving fixtures, an engine that
// scans a disk with only the raw analyser, the found files by folder path or
// start, reading a found file whole, other programs' sample files put on a
// deleted FAT volume or packed on a disk, and the complaints in a scan's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "rawscan/rawanalyser.h"
#include "rawscan/rawitems.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/testtools.h"

namespace vantrel::rawtest {

inline void registerRawScan() {
  static bool done = false;
  if (done) return;
  done = true;
  InitItemStatusNames();
  exfatvolume::registerFS();
  fat::registerFS();
  raw::registerFS();
}

// The folder tests/fixtures/<script> built, once in a test run under the
// cache name; the test fails with the script's output when it could not.
inline const std::string& fixturesOf(const std::string& script, const std::string& name) {
  const auto& built = vantrel::testing::scriptFixturesOnce(script, name);
  EXPECT_FALSE(built.dir.empty()) << built.failure;
  return built.dir;
}

// The folder carving_fixtures.sh built; the test fails with the script's output when it could not.
inline const std::string& carvingFixtures() { return fixturesOf("carving_fixtures.sh", "carving"); }

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ManifestLine {
  int64_t start = 0;
  int64_t length = 0;
  std::string name;
  std::string folder;  // "category\type"
  bool exact = true;
  std::string source;
};

inline std::vector<ManifestLine> readManifest(const std::string& path) {
  std::vector<ManifestLine> lines;
  std::istringstream in(readBytes(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    ManifestLine m;
    std::string kind;
    std::getline(f, kind, '\t');
    m.start = std::stoll(kind);
    std::getline(f, kind, '\t');
    m.length = std::stoll(kind);
    std::getline(f, m.name, '\t');
    std::getline(f, m.folder, '\t');
    std::getline(f, kind, '\t');
    m.exact = kind == "exact";
    std::getline(f, m.source, '\t');
    lines.push_back(m);
  }
  return lines;
}

// A line of a manifest of files placed on an image: where each starts, and
// for a sound one its length and the "category\type" folder it is found
// under, then its source file.
struct PlacedFile {
  int64_t start = 0;
  int64_t length = 0;
  std::string folder;
  std::string source;
};

// The lines of such a manifest: start<TAB>length<TAB>folder<TAB>source, or
// start<TAB>source where sound is false.
inline std::vector<PlacedFile> readPlacedFiles(const std::string& path, bool sound = true) {
  std::vector<PlacedFile> lines;
  std::istringstream in(readBytes(path));
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream f(text);
    PlacedFile l;
    std::string field;
    std::getline(f, field, '\t');
    l.start = std::stoll(field);
    if (sound) {
      std::getline(f, field, '\t');
      l.length = std::stoll(field);
      std::getline(f, l.folder, '\t');
    }
    std::getline(f, l.source, '\t');
    lines.push_back(l);
  }
  return lines;
}

// Every found file below root by "category\type\name".
inline void collectFound(TVolumeItem* folder, const std::string& prefix, std::map<std::string, TRawVolumeItem*>& out,
                         bool load = false, int depth = 0) {
  if (depth > 8) return;
  if (load && folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* c = folder->children.get(i);
    const std::string path = prefix.empty() ? c->Name : prefix + "\\" + c->Name;
    if (auto* raw = dynamic_cast<TRawVolumeItem*>(c))
      out[path] = raw;
    else if (c->isContainer())
      collectFound(c, path, out, load, depth + 1);
  }
}

inline std::string readWhole(TVolumeItem& item) {
  std::string bytes(static_cast<size_t>(item.getFileSize()), '\0');
  for (int64_t done = 0; done < static_cast<int64_t>(bytes.size());) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(65536, static_cast<int64_t>(bytes.size()) - done));
    if (item.readFileAt(bytes.data() + done, n, done) != n) return "<read failed>";
    done += n;
  }
  return bytes;
}

// An engine over a disk, the raw analyser its only analyser.
struct RawScan {
  explicit RawScan(TDisk* disk, TScanType type = scanLostFiles) {
    registerRawScan();
    engine = std::make_unique<TRecovery>();
    engine->setListener(&listener);
    engine->setDisk(disk);
    engine->FAvailableFileSystems = FileSystemBit(fsRaw);
    engine->FScanType = type;
  }
  ~RawScan() {
    engine->setDisk(nullptr);
    engine->setListener(nullptr);
  }
  TRawAnalyser& raw() { return *dynamic_cast<TRawAnalyser*>(engine->FRawAnalyser.get()); }
  std::map<std::string, TRawVolumeItem*> found(bool load = false) {
    std::map<std::string, TRawVolumeItem*> out;
    if (TVolumeItem* root = engine->getRootItem()) collectFound(root, "", out, load);
    return out;
  }

  vantrel::testing::QuietListener listener;
  std::unique_ptr<TRecovery> engine;
};

// What a scan found against a fixture's manifest: every line's file under its
// folder and name, at its start byte with its length and identifier; an exact
// file is the source's first length bytes, an open one begins with the whole
// source and runs over the image's bytes up to the next file. A found file the
// image does not hold fails the test.
inline void expectFoundAsManifest(const std::string& dir, const std::string& imageFile,
                                  const std::vector<ManifestLine>& manifest,
                                  std::map<std::string, TRawVolumeItem*> found) {
  const std::string image = readBytes(dir + "/" + imageFile);
  for (const auto& m : manifest) {
    SCOPED_TRACE(m.source);
    const std::string path = m.folder + "\\" + m.name;
    auto it = found.find(path);
    ASSERT_NE(it, found.end()) << path;
    TRawVolumeItem& item = *it->second;
    EXPECT_EQ(item.getFileSize(), m.length);
    EXPECT_EQ(item.getID(), m.start / 512);
    EXPECT_EQ(item.dataStartByte(), m.start);
    EXPECT_TRUE(item.hasStatus(TVolumeItemStatus::DELETED | TVolumeItemStatus::DATA_CONTIGUOUS));
    const std::string saved = readWhole(item);
    const std::string source = readBytes(dir + "/sources/" + m.source);
    if (m.exact) {
      EXPECT_TRUE(saved == source.substr(0, static_cast<size_t>(m.length))) << "not byte-identical";
    } else {
      EXPECT_TRUE(saved.compare(0, source.size(), source) == 0) << "the source is not the saved file's beginning";
      EXPECT_TRUE(saved == image.substr(static_cast<size_t>(m.start), static_cast<size_t>(m.length)));
    }
    found.erase(it);
  }
  for (const auto& [path, item] : found) ADD_FAILURE() << "found a file the image does not hold: " << path;
}

// Scans dir/imageFile with only the raw analyser and checks what it found
// against dir/manifestFile, which must hold lines lines. The scan is filtered
// to the manifest's types: the formats under test, without the short
// signatures of other formats that may name a block inside an open-ended file
// (such a start ends the open file there, as it must on a real disk).
inline void expectImageCarvedAsManifest(const std::string& dir, const std::string& imageFile,
                                        const std::string& manifestFile, size_t lines) {
  const auto manifest = readManifest(dir + "/" + manifestFile);
  ASSERT_EQ(manifest.size(), lines);
  std::string filter;
  for (const auto& m : manifest) {
    std::string type = m.folder;
    std::replace(type.begin(), type.end(), '\\', '/');
    if (("|" + filter + "|").find("|" + type + "|") == std::string::npos) filter += (filter.empty() ? "" : "|") + type;
  }
  TRawFileDisk disk(dir + "/" + imageFile);
  ASSERT_TRUE(disk.open(false));
  RawScan scan(&disk);
  scan.engine->FMimeFilter = filter;
  scan.engine->doScan();
  expectFoundAsManifest(dir, imageFile, manifest, scan.found());
  disk.close();
}

// The found files by their start byte, with their paths.
using FoundByStart = std::map<int64_t, std::pair<std::string, TRawVolumeItem*>>;

inline FoundByStart foundByStart(RawScan& scan) {
  FoundByStart byStart;
  for (const auto& [path, item] : scan.found()) byStart[item->dataStartByte()] = {path, item};
  return byStart;
}

// The "category\type" folder of a found file's path.
inline std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('\\')); }

// A file of folder found starting at byte at, holding exactly bytes; what
// names it in a failure.
inline void expectFoundWholeAt(const FoundByStart& byStart, int64_t at, const std::string& folder,
                               const std::string& bytes, const std::string& what) {
  const auto it = byStart.find(at);
  ASSERT_NE(it, byStart.end()) << what << " is hidden";
  EXPECT_EQ(folderOf(it->second.first), folder);
  EXPECT_TRUE(readWhole(*it->second.second) == bytes) << what << " is not found whole";
}

// No found file takes in the next of the files' starts after its own.
inline void expectNoneRunsIntoTheNext(const FoundByStart& byStart, const std::set<int64_t>& starts) {
  for (const auto& [start, found] : byStart) {
    const auto next = starts.upper_bound(start);
    if (next != starts.end()) {
      EXPECT_LE(start + found.second->getFileSize(), *next) << found.first << " runs on";
    }
  }
}

// No found file runs past a disk of size bytes.
inline void expectNoneRunsPast(const std::map<std::string, TRawVolumeItem*>& found, int64_t size) {
  for (const auto& [path, item] : found) EXPECT_LE(item->dataStartByte() + item->getFileSize(), size) << path;
}

// ERROR and WARNING lines, without the ones of a test run with no resources.
inline std::vector<std::string> complaints(const vantrel::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& [level, line] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) &&
        line.find("Cannot find resource (dezud") == std::string::npos &&
        line.find("external signature file not found") == std::string::npos)
      out.push_back(line);
  return out;
}

// A sample file of the folder dataDir into dir under its own file name:
// unpacked when it is kept as name.xz, else copied.
inline std::string unpackSample(const std::string& dataDir, const std::string& name, const std::string& dir) {
  const std::string out = dir + "/" + std::filesystem::path(name).filename().string();
  const std::string xz = dataDir + "/" + name + ".xz";
  const std::string cmd = std::filesystem::exists(xz) ? "xz -dc '" + xz + "' > '" + out + "'"
                                                      : "cp '" + dataDir + "/" + name + "' '" + out + "'";
  EXPECT_EQ(vantrel::testing::runChecked({"sh", "-c", cmd}), 0) << name;
  return out;
}

// A FAT16 volume of 512-byte clusters in image, the files copied onto it in
// order and then deleted.
inline void makeDeletedFatVolume(const std::string& image, const std::vector<std::string>& files) {
  ASSERT_EQ(vantrel::testing::runChecked({"mkfs.fat", "-F", "16", "-s", "1", "-S", "512", "-C", image, "16384"}), 0);
  for (const auto& f : files)
    ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c", "MTOOLS_SKIP_CHECK=1 mcopy -i '" + image + "' '" + f + "' ::/"}),
              0);
  ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c", "MTOOLS_SKIP_CHECK=1 mdel -i '" + image + "' '::/*'"}), 0);
}

// Where the image holds bytes in one piece at a sector start at or after from, or -1.
inline int64_t placeOf(const std::string& image, const std::string& bytes, size_t from = 0) {
  const std::string head = bytes.substr(0, 512);
  for (size_t p = image.find(head, from); p != std::string::npos; p = image.find(head, p + 1))
    if (p % 512 == 0 && image.compare(p, bytes.size(), bytes) == 0) return static_cast<int64_t>(p);
  return -1;
}

// The bytes, then zeros up to a sector boundary and extraSectors - 1 whole
// sectors more.
inline std::string zeroPadded(std::string bytes, size_t extraSectors) {
  bytes.resize((bytes.size() / 512 + extraSectors) * 512, '\0');
  return bytes;
}

// The bytes alone on a memory disk, scanned with only the raw analyser, the
// log caught while it ran.
struct MemoryScan {
  explicit MemoryScan(const std::string& bytes)
      : disk(std::vector<uint8_t>(bytes.begin(), bytes.end())), scan(&disk) {
    scan.engine->doScan();
  }

  vantrel::testing::LogCapture log;
  TMemoryDisk disk;
  RawScan scan;
};

// The bytes (a damaged file) alone at a disk's start, zeros behind them: the
// scan ends and no file it finds runs past the disk. A failure is fatal to
// the caller under ASSERT_NO_FATAL_FAILURE.
inline void expectAloneRunsPastNothing(const std::string& bytes) {
  ASSERT_FALSE(bytes.empty());
  const std::string alone = zeroPadded(bytes, 64);
  MemoryScan mem(alone);
  expectNoneRunsPast(mem.scan.found(), static_cast<int64_t>(alone.size()));
}

// The first `kept` bytes of a file (its first piece) with a metafile behind
// them on the disk: the piece is found at the disk's start in `folder`,
// ending where it was cut, and the metafile right behind it whole; nothing
// complains in the log.
inline void expectPieceEndsAtTheMetafileBehind(const std::string& image, size_t kept, const std::string& folder,
                                               const std::string& behind) {
  MemoryScan mem(image);
  const auto byStart = foundByStart(mem.scan);
  const auto first = byStart.find(0);
  ASSERT_NE(first, byStart.end());
  EXPECT_EQ(folderOf(first->second.first), folder);
  EXPECT_EQ(first->second.second->getFileSize(), static_cast<int64_t>(kept));
  const auto next = byStart.find(static_cast<int64_t>(kept));
  ASSERT_NE(next, byStart.end()) << "the file behind the piece is hidden";
  EXPECT_EQ(folderOf(next->second.first), "image\\wmf");
  EXPECT_EQ(next->second.second->getFileSize(), static_cast<int64_t>(behind.size()));
  EXPECT_EQ(complaints(mem.log), std::vector<std::string>{});
}

// The files copied onto a FAT16 volume of 512-byte clusters in order and
// deleted, then the volume scanned with only the raw analyser, the log caught
// from the scan on.
struct DeletedVolumeScan {
  // Makes imageFile of the files and scans it; a failure is fatal to the caller
  // under ASSERT_NO_FATAL_FAILURE.
  void run(const std::string& imageFile, const std::vector<std::string>& files) {
    ASSERT_NO_FATAL_FAILURE(makeDeletedFatVolume(imageFile, files));
    image = readBytes(imageFile);
    disk = std::make_unique<TRawFileDisk>(imageFile);
    ASSERT_TRUE(disk->open(false));
    scan = std::make_unique<RawScan>(disk.get());
    scan->engine->doScan();
    byStart = foundByStart(*scan);
  }
  ~DeletedVolumeScan() {
    scan.reset();
    if (disk) disk->close();
  }

  vantrel::testing::LogCapture log;
  std::string image;  // the volume's bytes
  std::unique_ptr<TRawFileDisk> disk;
  std::unique_ptr<RawScan> scan;
  FoundByStart byStart;
};

// The file, which mcopy wrote in one piece on the volume, is found where it
// starts, under folder, holding its first length bytes (all of them where
// length is 0). A failure is fatal to the caller under ASSERT_NO_FATAL_FAILURE.
inline void expectFoundWhereItLies(const DeletedVolumeScan& volume, const std::string& file, const std::string& folder,
                                   int64_t length = 0) {
  std::string bytes = readBytes(file);
  const int64_t at = placeOf(volume.image, bytes);
  ASSERT_GE(at, 0) << "mcopy did not write it in one piece";
  if (length > 0) bytes.resize(static_cast<size_t>(length));
  const auto it = volume.byStart.find(at);
  ASSERT_NE(it, volume.byStart.end()) << "nothing found at " << at;
  EXPECT_EQ(folderOf(it->second.first), folder);
  EXPECT_EQ(it->second.second->getFileSize(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(readWhole(*it->second.second) == bytes) << "not byte-identical";
}

// A sample of data/<dir>, and what a raw scan of the volume it was copied to
// must make of it.
struct CarveSample {
  const char* dir;     // below data/
  const char* file;    // ".xz" dropped
  const char* folder;  // where the scan lists it; nullptr: broken or of a kind the scan does not know
  int64_t length;      // its own length when bytes of no record follow its end; -1: the whole file
};

// The samples unpacked into dir, below dataDir (data/ with its slash), in their order.
inline std::vector<std::string> unpackSamples(const std::string& dataDir, const CarveSample* samples, size_t count,
                                              const std::string& dir) {
  std::vector<std::string> files;
  for (size_t i = 0; i < count; ++i) files.push_back(unpackSample(dataDir + samples[i].dir, samples[i].file, dir));
  return files;
}

inline int64_t expectedLength(const CarveSample& s, const std::string& bytes) {
  return s.length < 0 ? static_cast<int64_t>(bytes.size()) : s.length;
}

// The files, which mcopy wrote one after another onto the scanned volume,
// each in one piece and looked for behind the one before: check gets each
// file's index, its bytes and what the scan found where it starts (a missing
// one is a failure unless required says it may be missing); none of the
// found files takes in the start of the file after it.
inline void expectEachFoundWhereItLies(
    const DeletedVolumeScan& volume, const std::vector<std::string>& files,
    const std::function<void(size_t, const std::string&, const FoundByStart::mapped_type&)>& check,
    const std::function<bool(size_t)>& required = nullptr) {
  std::set<int64_t> starts;
  int64_t at = -1;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const std::string bytes = readBytes(files[i]);
    at = placeOf(volume.image, bytes, static_cast<size_t>(at + 1));
    ASSERT_GE(at, 0) << "mcopy did not write it in one piece";
    starts.insert(at);
    if (required && !required(i)) continue;
    const auto it = volume.byStart.find(at);
    if (it == volume.byStart.end()) {
      ADD_FAILURE() << "nothing found at " << at;
      continue;
    }
    check(i, bytes, it->second);
  }
  expectNoneRunsIntoTheNext(volume.byStart, starts);
}

// The samples, copied by mcopy one after another (files: their unpacked
// copies, in that order) onto the scanned volume: each sound one is found
// where it starts, under its folder, byte for byte; a broken one may be found
// or not; none takes in the start of the file after it; the log holds no
// complaint. A sample that begins another's bytes (a cut archive, libzip's
// archives that begin alike) is looked for behind the one before it.
inline void expectSamplesFoundWhole(const DeletedVolumeScan& volume, const CarveSample* samples, size_t count,
                                    const std::vector<std::string>& files) {
  expectEachFoundWhereItLies(
      volume, std::vector<std::string>(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(count)),
      [&](size_t i, const std::string& bytes, const FoundByStart::mapped_type& found) {
        SCOPED_TRACE(samples[i].file);
        EXPECT_EQ(folderOf(found.first), samples[i].folder);
        const int64_t length = expectedLength(samples[i], bytes);
        EXPECT_EQ(found.second->getFileSize(), length);
        EXPECT_TRUE(readWhole(*found.second) == bytes.substr(0, static_cast<size_t>(length)))
            << "not byte-identical";
      },
      [&](size_t i) { return samples[i].folder != nullptr; });
  EXPECT_EQ(complaints(volume.log), std::vector<std::string>{});
}

// Each sample (files: their unpacked copies) scanned alone at a disk's start
// with zeros behind it: found there, whole, under its folder, with a quiet
// log where it is sound; then all of them packed one after another without
// gaps (most starting inside a sector): no found file runs past the disk, the
// first is found whole, and with packedQuiet the log holds no complaint.
inline void expectSamplesAloneAndPacked(const CarveSample* samples, size_t count,
                                        const std::vector<std::string>& files, bool packedQuiet) {
  std::string packed;
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(samples[i].file);
    const std::string bytes = readBytes(files[i]);
    ASSERT_FALSE(bytes.empty());
    const std::string alone = zeroPadded(bytes, 64);
    MemoryScan mem(alone);
    expectNoneRunsPast(mem.scan.found(), static_cast<int64_t>(alone.size()));
    if (samples[i].folder) {
      const auto byStart = foundByStart(mem.scan);
      const auto it = byStart.find(0);
      if (it == byStart.end()) {
        ADD_FAILURE() << "nothing found";
        continue;
      }
      EXPECT_EQ(folderOf(it->second.first), samples[i].folder);
      EXPECT_EQ(it->second.second->getFileSize(), expectedLength(samples[i], bytes));
      EXPECT_EQ(complaints(mem.log), std::vector<std::string>{});
    }
    packed += bytes;
  }
  packed.resize(packed.size() + 64 * 512, '\0');
  MemoryScan mem(packed);
  expectNoneRunsPast(mem.scan.found(), static_cast<int64_t>(packed.size()));
  if (packedQuiet) {
    EXPECT_EQ(complaints(mem.log), std::vector<std::string>{});
  }
  const auto byStart = foundByStart(mem.scan);
  const auto first = byStart.find(0);
  ASSERT_NE(first, byStart.end());
  EXPECT_EQ(first->second.second->getFileSize(), expectedLength(samples[0], readBytes(files[0])));
}

}  // namespace vantrel::rawtest
