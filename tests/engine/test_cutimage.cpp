// Images cut short (ddrescue stopped early, a copy cut by a full destination,
// a disk's end hidden by an HPA): a file whose bytes lie wholly or partly past
// the image's end is saved under an incomplete name with a line that says so,
// never as a whole file, and holds every byte of it the image still has; a
// file before the cut is saved whole. FAT (mkfs.fat and mtools, a deleted file
// among them), NTFS (mkntfs and ntfscp), ext4 (mke2fs -d), exFAT (a sample
// exfat-fuse wrote) and HFS Plus (a sample the kernel's hfsplus driver wrote,
// cut a little and far into a file of 2 MiB), bare and in a partition whose
// table entry claims the uncut size; The Sleuth Kit's icat, reading the same cut image, says which
// files are whole and gives the first bytes of a cut one. Before, the NTFS
// reader saved the cut files under their own names as whole files of zeros
// without a word, and in a partition logged an ERROR line per cache-sized read
// past the end; then, a file whose run crossed the cut lost its bytes before
// the cut too: NTFS saved zeros in their place, and FAT in a partition, and
// exFAT bare or in one, saved an empty file; HFS Plus lost the whole save step
// (1 MiB) that crossed the cut, and ext4 the sectors of the block it fell in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "quietscantestutil.h"
#include "savetestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/testtools.h"

namespace enginetest {
namespace {

using vantrel::testing::LogCapture;

constexpr int64_t kFirst = 2048;  // where the volume lies in a partitioned image

enum class Kind { fat, ntfs, ext4, exfat, hfs };

struct SourceFile {
  std::string name;
  std::string bytes;
  bool deleted = false;
  int64_t at = -1;        // where its bytes start in the image
  std::string address;    // its address for icat
};

// The bytes of the exFAT and HFS Plus samples' files: "<name>-<8 digits>\n" lines cut at size.
std::string numberedLines(const std::string& name, size_t size) {
  std::string out;
  char line[64];
  for (int i = 0; out.size() < size; ++i) {
    std::snprintf(line, sizeof line, "%s-%08d\n", name.c_str(), i);
    out += line;
  }
  out.resize(size);
  return out;
}

// A tool run quietly: whether it succeeded.
bool run(const std::vector<std::string>& args) {
  std::string output;
  return vantrel::testing::runProgram(args, output) == 0;
}

// The volume made by the file-system's own tools in folder; its files.
bool makeVolume(Kind kind, const std::string& folder, const std::string& image, std::vector<SourceFile>& files) {
  const std::string src = folder + "/src";
  fs::create_directories(src);
  for (int i = 0; i < 4; ++i) {
    SourceFile f;
    f.name = std::string("f") + static_cast<char>('a' + i) + ".bin";
    f.bytes = randomData(static_cast<size_t>(40000 + 10000 * i), static_cast<uint64_t>(20 + i));
    writeFile(src + "/" + f.name, f.bytes);
    files.push_back(f);
  }
  if (kind == Kind::fat) {
    if (!run({"mkfs.fat", "-F", "16", "-C", image, "16384"})) return false;
    for (const SourceFile& f : files)
      if (!run({"mcopy", "-i", image, src + "/" + f.name, "::"})) return false;
    // The last one, past the cut, deleted: the entry and chain start stay.
    files.back().deleted = true;
    return run({"mdel", "-i", image, "::" + files.back().name});
  }
  if (kind == Kind::ntfs) {
    { std::ofstream(image, std::ios::binary); }
    fs::resize_file(image, 16 << 20);
    if (!run({"mkntfs", "-q", "-F", "-f", image})) return false;
    for (const SourceFile& f : files)
      if (!run({"ntfscp", "-q", image, src + "/" + f.name, f.name})) return false;
    return true;
  }
  if (kind == Kind::exfat) {
    // exfat-fuse wrote it (tests/fixtures/cutimage_exfat.sh): a writer that needs root.
    for (SourceFile& f : files) f.bytes = numberedLines(f.name, f.bytes.size());
    std::string raw;
    if (vantrel::testing::runProgramTo({"xz", "-dc", std::string(VANTREL_SOURCE_DIR) + "/tests/engine/data/cut-exfat.img.xz"},
                                       raw, nullptr) != 0)
      return false;
    writeFile(image, raw);
    return true;
  }
  if (kind == Kind::hfs) {
    // The kernel's hfsplus driver wrote it (tests/fixtures/hfs_kernel.sh,
    // plain4k: 4096-byte blocks): a small file, then a file of 2 MiB and one
    // of 50,000 bytes in a folder, each in one run.
    files.clear();
    for (const auto& [name, seed, size] : {std::tuple<const char*, const char*, size_t>{"日本語.txt", "kanji", 20},
                                           {"large.bin", "large", 2097152},
                                           {"deep.txt", "deep", 50000}}) {
      SourceFile f;
      f.name = name;
      f.bytes = numberedLines(seed, size);
      files.push_back(f);
    }
    std::string raw;
    if (vantrel::testing::runProgramTo(
            {"xz", "-dc", std::string(VANTREL_SOURCE_DIR) + "/tests/fs_hfs/data/kernel-plain4k.img.xz"}, raw,
            nullptr) != 0)
      return false;
    writeFile(image, raw);
    return true;
  }
  return run({"mke2fs", "-q", "-F", "-t", "ext4", "-d", src, image, "16M"});
}

// fls's address of each file (a deleted one marked "*").
bool findAddresses(const std::string& image, const std::string& offset, std::vector<SourceFile>& files) {
  std::string out;
  std::vector<std::string> args = {"fls", "-r", "-p"};
  if (!offset.empty()) args.insert(args.end(), {"-o", offset});
  args.push_back(image);
  if (vantrel::testing::runProgram(args, out) != 0) return false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    // Files in folders are matched by their own names.
    std::string name = line.substr(tab + 2);
    name = name.substr(name.rfind('/') + 1);
    std::istringstream head(line.substr(0, tab));
    std::string type, address;
    head >> type >> address;
    if (address == "*") head >> address;
    // A deleted FAT name has lost its first letter.
    for (SourceFile& f : files)
      if (name.size() == f.name.size() && name.compare(1, std::string::npos, f.name, 1) == 0) f.address = address;
  }
  return std::all_of(files.begin(), files.end(), [](const SourceFile& f) { return !f.address.empty(); });
}

// Whether an item of that name (a deleted FAT name has lost its first letter) is listed.
bool listed(TVolumeItem* folder, const std::string& name, int depth = 0) {
  if (!folder || depth > 8) return false;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* c = folder->children.get(i);
    const std::string n = c->getName();
    if (!c->isContainer() && n.size() == name.size() && n.compare(1, std::string::npos, name, 1) == 0) return true;
    if (c->isContainer() && listed(c, name, depth + 1)) return true;
  }
  return false;
}

// The saved files below out by their names, the first letter aside.
std::map<std::string, std::string> savedFiles(const std::string& out) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(out, ec))
    if (entry.is_regular_file()) found[entry.path().filename().string().substr(1)] = entry.path().string();
  return found;
}

std::string kindName(Kind kind) {
  return kind == Kind::fat     ? "FAT"
         : kind == Kind::ntfs  ? "NTFS"
         : kind == Kind::exfat ? "exFAT"
         : kind == Kind::hfs   ? "HFS+"
                               : "ext4";
}

class CutImage : public EngineTest {};

TEST_F(CutImage, FilesPastTheCutAreSavedAsIncompleteWithALineAndTheOthersWhole) {
  struct Case {
    Kind kind;
    bool partitioned;
    bool deletedScan;  // listed by the deleted-files scan instead of the volume's browse
    int64_t into = 10100;  // where the cut falls in the second file's data, off any sector boundary
  };
  for (const Case& c : {Case{Kind::fat, false, false}, Case{Kind::fat, true, false}, Case{Kind::fat, false, true},
                        Case{Kind::fat, true, true},
                        Case{Kind::ntfs, false, false}, Case{Kind::ntfs, true, false}, Case{Kind::ext4, false, false},
                        Case{Kind::ext4, true, false}, Case{Kind::exfat, false, false}, Case{Kind::exfat, true, false},
                        Case{Kind::hfs, false, false}, Case{Kind::hfs, true, false},
                        // Past the first save step of 1 MiB.
                        Case{Kind::hfs, false, false, 1500100}, Case{Kind::hfs, true, false, 1500100}}) {
    SCOPED_TRACE(kindName(c.kind) + (c.partitioned ? ", in a partition" : "") +
                 (c.deletedScan ? ", deleted-files scan" : "") + ", cut " + std::to_string(c.into) +
                 " bytes into the second file");
    const std::string work = folder + "/" + kindName(c.kind) + std::to_string(c.partitioned) +
                             std::to_string(c.deletedScan) + std::to_string(c.into);
    fs::create_directories(work);
    const std::string image = work + "/cut.img";
    std::vector<SourceFile> files;
    ASSERT_TRUE(makeVolume(c.kind, work, image, files)) << "the file system's tools failed";
    std::string bytes = readFile(image);
    // What a reader must give of a file crossing the cut: each of its sectors
    // the image holds. The FAT volume a scan rebuilds on a bare image ends at
    // the last whole cluster the image holds: of those only the units before the cut.
    const auto byte = [&](size_t at) { return static_cast<int64_t>(static_cast<unsigned char>(bytes.at(at))); };
    int64_t unit = 512;
    if (c.kind == Kind::fat && c.deletedScan && !c.partitioned) unit = (byte(11) | byte(12) << 8) * byte(13);
    if (c.partitioned) {
      // One MBR entry over the whole uncut volume.
      bytes = inMbrPartition(bytes, kFirst,
                             c.kind == Kind::fat                              ? 0x06
                             : c.kind == Kind::ntfs || c.kind == Kind::exfat ? 0x07
                             : c.kind == Kind::hfs                           ? 0xAF
                                                                             : 0x83);
      writeFile(image, bytes);
    }
    for (SourceFile& f : files) {
      f.at = static_cast<int64_t>(bytes.find(f.bytes.substr(0, 64)));
      ASSERT_GE(f.at, 0) << f.name << " is not stored contiguously";
    }
    std::vector<SourceFile*> byPlace;
    for (SourceFile& f : files) byPlace.push_back(&f);
    std::sort(byPlace.begin(), byPlace.end(), [](auto* a, auto* b) { return a->at < b->at; });
    // Cut inside the second file's data, off any sector boundary.
    const int64_t cut = byPlace[1]->at + c.into;
    fs::resize_file(image, static_cast<uintmax_t>(cut));
    const std::string offset = c.partitioned ? std::to_string(kFirst) : "";
    ASSERT_TRUE(findAddresses(image, offset, files));

    registerAllReaders();
    InitItemStatusNames();
    LogCapture log;
    vantrel::testing::QuietListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(image, true, false);
    ASSERT_NE(disk, nullptr);
    if (c.partitioned) {
      ASSERT_EQ(disk->getPartitionCount(), 1);
      disk = disk->getPartition(0);
    }
    ASSERT_TRUE(engine.setDisk(disk));
    if (c.deletedScan) {
      engine.FAvailableFileSystems = FileSystemBit(fsFAT);
      engine.FScanType = scanDeletedFiles;
      engine.doScan();
    } else {
      engine.openDiskAsVolume(true, true);
    }
    const std::string out = work + "/out";
    engine.FSavePath = out;
    TVolumeItemList list;
    list.push(engine.getRootItem());
    engine.doSave(list);

    const auto saved = savedFiles(out);
    int cutFiles = 0;
    for (const SourceFile& f : files) {
      SCOPED_TRACE(f.name);
      std::string icat, complaint;
      std::vector<std::string> args = {"icat"};
      if (!offset.empty()) args.insert(args.end(), {"-o", offset});
      args.insert(args.end(), {image, f.address});
      const bool whole = vantrel::testing::runProgramTo(args, icat, &complaint) == 0;
      EXPECT_EQ(whole, f.at + static_cast<int64_t>(f.bytes.size()) <= cut) << "icat and the layout disagree";
      ASSERT_TRUE(listed(engine.getRootItem(), f.name));
      const std::string key = f.name.substr(1);
      if (whole) {
        ASSERT_EQ(saved.count(key), 1u);
        EXPECT_TRUE(readFile(saved.at(key)) == f.bytes && icat == f.bytes);
        EXPECT_EQ(saved.count(key + ".incomplete"), 0u);
        continue;
      }
      ++cutFiles;
      EXPECT_EQ(saved.count(key), 0u) << "a file cut short is saved under its own name";
      ASSERT_EQ(saved.count(key + ".incomplete"), 1u);
      // Every byte of it the cut image still holds (its whole sectors before
      // the cut) is saved; past them, zeros for those never read: nothing else.
      // icat, which stops at the last whole block, gives the first of them.
      const std::string part = readFile(saved.at(key + ".incomplete"));
      ASSERT_LE(part.size(), f.bytes.size());
      const auto before = [&](int64_t u) {
        return static_cast<size_t>(std::clamp<int64_t>((cut - f.at) / u * u, 0, static_cast<int64_t>(f.bytes.size())));
      };
      const size_t onMedium = before(unit);
      EXPECT_LE(icat.size(), before(512));
      EXPECT_TRUE(icat == f.bytes.substr(0, icat.size())) << "icat gives other bytes";
      EXPECT_GE(part.size(), onMedium) << "bytes before the cut are missing";
      EXPECT_TRUE(part.size() >= onMedium && part.compare(0, onMedium, f.bytes, 0, onMedium) == 0)
          << "bytes before the cut differ";
      for (size_t i = onMedium; i < part.size(); ++i)
        ASSERT_TRUE(part[i] == f.bytes[i] || part[i] == '\0') << "byte " << i;
    }
    // The second file and every one after it.
    EXPECT_EQ(cutFiles, static_cast<int>(files.size()) - 1);
    ASSERT_NE(engine.FSaveParams, nullptr);
    EXPECT_EQ(engine.FSaveParams->errorCounter, cutFiles);
    EXPECT_TRUE(log.contains("saving done: " + std::to_string(cutFiles) + " item(s) could not be saved whole"));
    // Each cut file is told, but a read past the end is no failing medium: no line per read.
    int errors = 0;
    for (const auto& [level, line] : log.lines()) errors += level == TLogLevel::ERROR;
    EXPECT_LE(errors, 6 * cutFiles) << log.dump();
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ReleaseItemStatusNames();
  }
}

}  // namespace
}  // namespace enginetest
