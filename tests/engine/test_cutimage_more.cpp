// Images cut short, the readers test_cutimage.cpp leaves out: ISO 9660
// (xorriso), XFS version 4 (mkfs.xfs -p, and the kernel's sample of files
// appended in turns), UFS1 and UFS2 (makefs), JFS and ReiserFS (kernel-written
// samples), a ZFS pool of one disk (its sample) and ReFS (the test writer's
// volume), bare and in a partition whose table entry claims the uncut size.
// The uncut image is saved first and stands for the files; the cut one is
// then saved as a user would (automount, browse, save all). Each piece of 512
// bytes of a file is found in the uncut image, so where the file lies tells
// what the cut save must hold: a file whose pieces all lie before the cut is
// saved whole under its name; one that crosses it under its incomplete name,
// counted among the save's errors, with every piece in a whole sector the cut
// image holds (ZFS: but for the block the cut falls in, which fails its
// checksum) and zeros, or its own bytes, past them. It keeps at least what
// The Sleuth Kit's icat reads of the cut ISO and UFS1 images. A second cut
// falls among a large folder's entries: there no file may be saved under its
// name with bytes not its own, nor files lost without a line in the log.
// Before, a read that crossed the cut lost the whole piece the reader asked
// for: XFS, ReFS and JFS in a partition a whole extent (up to a save step of
// 1 MiB), UFS and ReiserFS a block, ISO a 2048-byte sector, ZFS every block of
// the save step; and JFS on a bare image dropped an extent reaching past the
// cut as implausible, saving the file under its name as zeros, without a word.
// An XFS file whose inode lies past the cut was saved empty under its name,
// without an error; it is not saved now, and counted as not saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "quietscantestutil.h"
#include "savetestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/testtools.h"
#include "tests/fs_refs/refsbuilder.h"

namespace enginetest {
namespace {

using vantrel::testing::LogCapture;

constexpr int64_t kFirst = 2048;  // where the volume lies in a partitioned image
constexpr int64_t kPiece = 512;

bool run(const std::vector<std::string>& args) {
  std::string output;
  return vantrel::testing::runProgram(args, output) == 0;
}

bool unpack(const std::string& relative, const std::string& image) {
  std::string raw;
  if (vantrel::testing::runProgramTo({"xz", "-dc", std::string(VANTREL_SOURCE_DIR) + "/" + relative}, raw, nullptr) !=
      0)
    return false;
  writeFile(image, raw);
  return true;
}

// The tree the user-space writers copy: a large file, files of other sizes,
// and a folder of many entries (several directory blocks).
void makeTree(const std::string& src) {
  fs::create_directories(src + "/docs/sub");
  fs::create_directories(src + "/many");
  writeFile(src + "/small.txt", "a small file\n");
  writeFile(src + "/docs/a.bin", randomData(40000, 1));
  writeFile(src + "/docs/sub/big.bin", randomData(3 << 20, 2));
  writeFile(src + "/docs/sub/after.bin", randomData(200000, 3));
  writeFile(src + "/tail.bin", randomData(70001, 4));
  for (int i = 0; i < 300; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/many/entry-with-a-longer-name-%03d.txt", i);
    writeFile(src + name, std::string("entry ") + std::to_string(i) + " of the many folder\n");
  }
}

struct Case {
  std::string name;
  // Makes the bare volume as image in work.
  std::function<bool(const std::string& work, const std::string& image)> make;
  std::string saved;   // the folder saved ("" the whole volume)
  std::string tsk;     // fls/icat's type when it reads the format
  unsigned char type;  // the partition type
  // The file the cut falls in (the end of its path; the largest file when
  // empty), and how far into it (the share of its pieces).
  std::string cutIn;
  double into = 0.5;
  // What the reader may lose before the cut besides the sector it falls in:
  // ZFS checks each block against its checksum, so the block the cut falls in
  // (a record of 128 KiB here) is lost whole.
  int64_t slack = 0;
};

std::vector<Case> cases() {
  const auto iso = [](const std::string& work, const std::string& image) {
    makeTree(work + "/src");
    return run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", image, work + "/src"});
  };
  const auto xfs = [](const std::string& work, const std::string& image) {
    makeTree(work + "/src");
    const std::string proto = work + "/proto";
    if (!run({"sh", "-c",
              "python3 '" + std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/xfs_protofile.py' '" + work +
                  "/src' >'" + proto + "'"}))
      return false;
    { std::ofstream(image, std::ios::binary); }
    fs::resize_file(image, 24 << 20);
    return run({"env", "TEST_DIR=/tmp", "TEST_DEV=/dev/null", "QA_CHECK_FS=1", "mkfs.xfs", "-q", "-f", "-m", "crc=0",
                "-n", "ftype=0", "-d", "agcount=1", "-p", proto, image});
  };
  const auto ufs = [](int version) {
    return [version](const std::string& work, const std::string& image) {
      makeTree(work + "/src");
      return run({"makefs", "-t", "ffs", "-o", "version=" + std::to_string(version), "-o", "bsize=16384,fsize=2048",
                  "-s", "16m", image, work + "/src"});
    };
  };
  const auto sample = [](const std::string& relative) {
    return [relative](const std::string&, const std::string& image) { return unpack(relative, image); };
  };
  const auto row = [](std::string name, std::function<bool(const std::string&, const std::string&)> make,
                      std::string saved, std::string tsk, unsigned char type, std::string cutIn = "", double into = 0.5,
                      int64_t slack = 0) {
    return Case{
        std::move(name), std::move(make), std::move(saved), std::move(tsk), type, std::move(cutIn), into, slack};
  };
  return {
      row("ISO 9660", iso, "", "iso9660", 0x96),
      row("XFS", xfs, "", "", 0x83),
      // The kernel's own: files appended in turns (many extents); its folder of them.
      row("XFS kernel", sample("tests/fs_xfs/data/xfs4-kernel-frag.img.xz"), "frag", "", 0x83),
      row("UFS1", ufs(1), "", "ufs", 0xA9),
      row("UFS2", ufs(2), "", "", 0xA9),
      // The kernel's own, its log on a volume of its own (not needed to read it).
      row("JFS", sample("tests/fs_jfs/data/extlog.img.xz"), "", "", 0x83, "/large.bin"),
      row("ReiserFS", sample("tests/fs_reiser/data/kernel-36-4k.img.xz"), "", "", 0x83),
      // Cut in the second block of a file kept uncompressed.
      row("ZFS", sample("tests/zfs/data/ozsingle-d1.xz"), "", "", 0xBF, "/comp/off.txt", 0.95, 131072),
      // The test writer's volume: a file in two extents, others in one.
      row(
          "ReFS",
          [](const std::string&, const std::string& image) {
            const auto refs = vantrel::refstest::makeStandardImage();
            writeFile(image, std::string(refs.bytes.begin(), refs.bytes.end()));
            return true;
          },
          "", "", 0x07),
  };
}

TVolumeItem* childNamed(TVolumeItem* folder, const std::string& name) {
  if (!folder) return nullptr;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i)
    if (folder->children.get(i)->getName() == name) return folder->children.get(i);
  return nullptr;
}

struct Saved {
  int errors = -1;
  std::map<std::string, std::string> files;  // relative path (incomplete suffix kept) -> bytes
  bool told = false;                         // an ERROR or WARNING line in the log
  std::string log;                           // its first ERROR and WARNING lines
  int64_t sector = 0;                        // the disk's block size (2048 for a bare ISO image)
};

// Opens image as a user would and saves folder (the whole volume when empty) below out.
Saved saveImage(const std::string& image, bool partitioned, const std::string& folder, const std::string& out) {
  Saved result;
  LogCapture log;
  vantrel::testing::QuietListener listener;
  TRecovery engine;
  engine.setListener(&listener);
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, false);
  if (!disk) return result;
  if (partitioned) {
    if (disk->getPartitionCount() != 1) return result;
    disk = disk->getPartition(0);
  }
  if (!engine.setDisk(disk)) return result;
  result.sector = disk->getBlockSize();
  engine.openDiskAsVolume(true, true);
  TVolumeItem* item = engine.getRootItem();
  if (!folder.empty()) item = childNamed(item, folder);
  if (item) {
    engine.FSavePath = out;
    TVolumeItemList list;
    list.push(item);
    engine.doSave(list);
    if (engine.FSaveParams) result.errors = engine.FSaveParams->errorCounter;
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(out, ec))
    if (entry.is_regular_file())
      result.files[fs::relative(entry.path(), out).string()] = readFile(entry.path().string());
  for (const auto& [level, line] : log.lines())
    if (level == TLogLevel::ERROR || level == TLogLevel::WARNING) {
      result.told = true;
      if (result.log.size() < 3000) result.log += line + "\n";
    }
  engine.setDisk(nullptr);
  engine.setListener(nullptr);
  return result;
}

// Where each piece of 512 bytes of a file lies in the uncut image: its whole
// pieces by their bytes among the image's sectors, the last (short) one right
// after the piece before it. -1 where it is not found, or found more than once.
class PieceFinder {
 public:
  explicit PieceFinder(const std::string& image) : image_(image) {
    for (size_t at = 0; at + kPiece <= image_.size(); at += kPiece) {
      const std::string_view s(image_.data() + at, kPiece);
      if (s.find_first_not_of('\0') == std::string_view::npos) continue;
      auto [it, fresh] = sectors_.emplace(s, static_cast<int64_t>(at));
      if (!fresh) it->second = -1;
    }
  }
  std::vector<int64_t> place(const std::string& bytes) const {
    std::vector<int64_t> at;
    for (size_t p = 0; p < bytes.size(); p += kPiece) {
      const size_t n = std::min<size_t>(kPiece, bytes.size() - p);
      int64_t found = -1;
      if (n == kPiece) {
        const auto it = sectors_.find(std::string_view(bytes.data() + p, kPiece));
        if (it != sectors_.end()) found = it->second;
      } else if (!at.empty() && at.back() >= 0 &&
                 image_.compare(static_cast<size_t>(at.back()) + kPiece, n, bytes, p, n) == 0) {
        found = at.back() + kPiece;
      }
      at.push_back(found);
    }
    return at;
  }

 private:
  const std::string& image_;
  std::unordered_map<std::string_view, int64_t> sectors_;
};

bool allZero(const std::string& s, size_t from, size_t n) {
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from),
                     s.begin() + static_cast<std::ptrdiff_t>(std::min(from + n, s.size())),
                     [](char c) { return c == '\0'; });
}

// fls's address of the file whose path ends with name ("" when none).
std::string tskAddress(const std::string& image, const std::string& offset, const std::string& type,
                       const std::string& name) {
  std::string out;
  std::vector<std::string> args = {"fls", "-r", "-p", "-f", type};
  if (!offset.empty()) args.insert(args.end(), {"-o", offset});
  args.push_back(image);
  if (vantrel::testing::runProgram(args, out) != 0) return "";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find(":\t");
    if (tab == std::string::npos || line.size() < name.size() ||
        line.compare(line.size() - name.size(), name.size(), name) != 0)
      continue;
    std::istringstream head(line.substr(0, tab));
    std::string kind, address;
    head >> kind >> address;
    return address;
  }
  return "";
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class CutImageMore : public EngineTest {};

TEST_F(CutImageMore, EachReaderKeepsTheBytesBeforeTheCutAndTellsWhatItLost) {
  const std::vector<Case> all = cases();
  for (size_t index = 0; index < all.size(); ++index) {
    const Case& c = all[index];
    for (const bool partitioned : {false, true}) {
      for (const bool amongEntries : {false, true}) {
        SCOPED_TRACE(c.name + (partitioned ? ", in a partition" : ", bare") +
                     (amongEntries ? ", cut among a folder's entries" : ", cut inside a file"));
        registerAllReaders();
        InitItemStatusNames();
        // One case: its failed assertion ends it alone.
        [&] {
          const std::string work = folder + "/" + std::to_string(index) + c.name + std::to_string(partitioned) +
                                   std::to_string(amongEntries);
          fs::create_directories(work);
          const std::string image = work + "/cut.img";
          ASSERT_TRUE(c.make(work, image)) << "the file system's tools failed";
          std::string volume = readFile(image);
          std::string bytes = volume;
          const int64_t shift = partitioned ? kFirst * 512 : 0;
          if (partitioned) {
            // One MBR entry over the whole uncut volume.
            bytes = inMbrPartition(volume, kFirst, c.type);
            writeFile(image, bytes);
          }
          const Saved whole = saveImage(image, partitioned, c.saved, work + "/whole");
          ASSERT_EQ(whole.errors, 0) << whole.log;
          ASSERT_GT(whole.files.size(), 3u);

          PieceFinder finder(bytes);
          // The cut: inside the largest file found whole in the image (off any
          // sector boundary, half-way), or among the entries of the largest folder.
          int64_t cut = -1;
          std::string cutFile;
          if (!amongEntries) {
            for (const auto& [path, data] : whole.files) {
              const bool named = !c.cutIn.empty() && path.size() >= c.cutIn.size() &&
                                 path.compare(path.size() - c.cutIn.size(), c.cutIn.size(), c.cutIn) == 0;
              if (!c.cutIn.empty() ? !named : !cutFile.empty() && data.size() <= whole.files.at(cutFile).size())
                continue;
              const std::vector<int64_t> at = finder.place(data);
              // Three sectors into a block of the reader's, which it reads whole.
              const size_t piece =
                  std::min(static_cast<size_t>(static_cast<double>(at.size()) * c.into) + 3, at.size() - 1);
              if (at.size() > 8 && at[piece] >= 0) {
                cutFile = path;
                cut = at[piece] + 300;
              }
            }
          } else {
            std::map<std::string, std::vector<std::string>> folders;
            for (const auto& [path, data] : whole.files) {
              const size_t slash = path.rfind('/');
              folders[slash == std::string::npos ? "" : path.substr(0, slash)].push_back(baseName(path));
            }
            const auto largest = std::max_element(folders.begin(), folders.end(),
                                                  [](auto& a, auto& b) { return a.second.size() < b.second.size(); });
            const std::string name = largest->second[largest->second.size() / 2];
            std::string le, be;
            for (char ch : name) {
              le += ch, le += '\0';
              be += '\0', be += ch;
            }
            for (const std::string& pattern : {name, le, be}) {
              const size_t at = bytes.find(pattern, static_cast<size_t>(shift) + 65536);
              if (at != std::string::npos) {
                cut = static_cast<int64_t>(at) + 3;
                break;
              }
            }
            if (cut < 0) {
              // Compressed metadata (ZFS): no name to find.
              return;
            }
          }
          ASSERT_GT(cut, 0);
          fs::resize_file(image, static_cast<uintmax_t>(cut));
          const Saved part = saveImage(image, partitioned, c.saved, work + "/cut");
          // The disk reads whole sectors: of the one the cut falls in, nothing.
          ASSERT_GT(part.sector, 0);
          const int64_t onMedium = cut / part.sector * part.sector;
          int expectedErrors = 0;
          int told = 0;
          int unsaved = 0;
          size_t cutHeld = 0;  // the bytes of the cut file's first pieces the cut image holds
          for (const auto& [path, data] : whole.files) {
            SCOPED_TRACE(path);
            const std::vector<int64_t> at = finder.place(data);
            // Whole when each piece lies before the cut; unknown when a piece
            // with bytes other than zeros was not found.
            bool past = false, unknown = false;
            for (size_t k = 0; k < at.size(); ++k) {
              const size_t n = std::min<size_t>(kPiece, data.size() - k * kPiece);
              if (at[k] < 0) {
                unknown |= !allZero(data, k * kPiece, n);
                continue;
              }
              past |= (at[k] + static_cast<int64_t>(n) + kPiece - 1) / kPiece * kPiece > onMedium;
            }
            const bool hasWhole = part.files.count(path) != 0;
            const bool hasPart = part.files.count(path + ".incomplete") != 0;
            if (hasWhole && part.files.at(path) != data) {
              const std::string& got = part.files.at(path);
              const auto differ = std::mismatch(
                  got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), data.size())),
                  data.begin());
              ADD_FAILURE() << "saved under its name with bytes not its own: " << got.size() << " of " << data.size()
                            << " bytes, the first wrong at " << (differ.first - got.begin());
            }
            EXPECT_FALSE(hasWhole && hasPart);
            if (hasPart) {
              // Each piece the image holds is the file's; past them zeros, or its own bytes.
              const std::string& got = part.files.at(path + ".incomplete");
              EXPECT_LE(got.size(), data.size());
              std::string wrong;
              bool leading = path == cutFile;
              for (size_t k = 0; k < at.size() && wrong.empty(); ++k) {
                const size_t n = std::min<size_t>(kPiece, data.size() - k * kPiece);
                const bool held = at[k] >= 0 && (at[k] + static_cast<int64_t>(n) + kPiece - 1) / kPiece * kPiece <=
                                                    onMedium - c.slack;
                leading &= held;
                if (leading) cutHeld += n;
                if (held && !amongEntries) {
                  if (got.size() < k * kPiece + n || got.compare(k * kPiece, n, data, k * kPiece, n) != 0)
                    wrong = "piece " + std::to_string(k) + " (at " + std::to_string(at[k]) + ", the cut at " +
                            std::to_string(cut) + ") lost; " + std::to_string(got.size()) + " bytes saved";
                } else {
                  for (size_t i = k * kPiece; i < std::min(got.size(), k * kPiece + n) && wrong.empty(); ++i)
                    if (got[i] != data[i] && got[i] != '\0')
                      wrong = "byte " + std::to_string(i) + " is neither its own nor zero";
                }
              }
              EXPECT_EQ(wrong, "");
            }
            told += !hasWhole;
            if (amongEntries) continue;
            // Cut inside a file: each file is saved, whole when it can be, but
            // for those whose folder's entries or inode lie past the cut.
            if (!hasWhole && !hasPart) {
              ++unsaved;
              continue;
            }
            if (unknown) {
              expectedErrors += hasPart;
              continue;
            }
            expectedErrors += past;
            EXPECT_TRUE(past ? hasPart : hasWhole) << (past ? "lies past the cut" : "lies before the cut") << ", saved "
                                                   << (hasWhole  ? "whole"
                                                       : hasPart ? "incomplete"
                                                                 : "not at all");
          }
          // Files lost whole are told in the log.
          EXPECT_TRUE(unsaved == 0 || part.told) << unsaved << " files lost without a word";
          if (!amongEntries) {
            // Each incomplete file is an error of the save; so is each it
            // lists but cannot read at all (an XFS inode past the cut).
            EXPECT_GE(expectedErrors, 1);
            EXPECT_GE(part.errors, expectedErrors) << part.log;
            EXPECT_LE(part.errors, expectedErrors + unsaved) << part.log;
            EXPECT_TRUE(part.files.count(cutFile + ".incomplete")) << cutFile;
            if (!c.tsk.empty() && part.files.count(cutFile + ".incomplete")) {
              // The Sleuth Kit gives the first bytes of the cut file too.
              const std::string offset = partitioned ? std::to_string(kFirst) : "";
              const std::string address = tskAddress(image, offset, c.tsk, baseName(cutFile));
              EXPECT_FALSE(address.empty());
              std::string icat;
              std::vector<std::string> args = {"icat", "-f", c.tsk};
              if (!offset.empty()) args.insert(args.end(), {"-o", offset});
              args.insert(args.end(), {image, address});
              std::string complaint;  // its word on the missing blocks
              vantrel::testing::runProgramTo(args, icat, &complaint);
              const std::string& got = part.files.at(cutFile + ".incomplete");
              // The save keeps at least what icat reads (whole blocks of the file system's).
              EXPECT_TRUE(icat.size() <= cutHeld && icat == whole.files.at(cutFile).substr(0, icat.size()) &&
                          got.compare(0, icat.size(), icat) == 0)
                  << "icat gives " << icat.size() << " bytes, the save " << got.size() << ", the image holds "
                  << cutHeld;
            }
          } else {
            // A save that lost files says so.
            EXPECT_TRUE(told == 0 || part.told || part.errors > 0) << told << " files lost without a word";
          }
        }();
        ReleaseItemStatusNames();
      }
    }
  }
}


// A cut among a volume's metadata: after a file's folder entry but before
// its inode or stat data (JFS, ReiserFS, UFS), or before the indirect block,
// extent-tree page or block of an XFS B-tree of extents that maps its later
// blocks. Each non-empty sector that holds no file's data is a cut (a sample
// of them for the large JFS volume and the XFS one, whose B-tree blocks are
// each cut at). No file may be saved under its own name with bytes not its
// own; a file the save keeps as incomplete is counted among its errors, and
// files lost whole are told. Before, a JFS or ReiserFS file whose inode or
// stat data lay past the cut was saved empty under its name, and a UFS file
// whose indirect block, or an XFS file whose B-tree block, lay there was
// saved whole with zeros in place of the blocks it maps, the save reporting
// success.
TEST_F(CutImageMore, MetadataPastTheCutNeverPassesForAFile) {
  const auto sample = [](const std::string& relative) {
    return [relative](const std::string&, const std::string& image) { return unpack(relative, image); };
  };
  const auto ufs = [](int version, const std::string& sizes) {
    return [version, sizes](const std::string& work, const std::string& image) {
      makeTree(work + "/src");
      return run({"makefs", "-t", "ffs", "-o", "version=" + std::to_string(version), "-o", sizes, "-s", "16m", image,
                  work + "/src"});
    };
  };
  struct Row {
    std::string name;
    std::function<bool(const std::string&, const std::string&)> make;
    size_t most;         // cuts at most, spread over the volume
    std::string always;  // the magic of the sectors cut at whatever most says ("" when none)
    std::string folder;  // the folder saved ("" for the whole volume)
  };
  const std::vector<Row> rows = {
      {"JFS", sample("tests/fs_jfs/data/kernel.img.xz"), 30, "", ""},
      {"ReiserFS", sample("tests/fs_reiser/data/kernel-36-1k.img.xz"), 60, "", ""},
      {"UFS1", ufs(1, "bsize=16384,fsize=2048"), 1000, "", ""},
      {"UFS2", ufs(2, "bsize=4096,fsize=512"), 1000, "", ""},
      // The kernel's files appended in turns, their extents in B-trees (one
      // a removed file's, whose freed inode keeps the root): each block of
      // the trees is cut at, and the folder that holds them saved.
      {"XFS", sample("tests/fs_xfs/data/xfs4-kernel-frag.img.xz"), 10, "BMAP", "frag"},
  };
  for (size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    SCOPED_TRACE(row.name);
    registerAllReaders();
    InitItemStatusNames();
    [&] {
      const std::string work = folder + "/meta" + std::to_string(index);
      fs::create_directories(work);
      const std::string image = work + "/cut.img";
      ASSERT_TRUE(row.make(work, image)) << "the file system's tools failed";
      const std::string bytes = readFile(image);
      const Saved whole = saveImage(image, false, row.folder, work + "/whole");
      ASSERT_EQ(whole.errors, 0) << whole.log;
      ASSERT_GT(whole.files.size(), 3u);
      // The sectors of the files' data.
      PieceFinder finder(bytes);
      std::set<int64_t> data;
      for (const auto& [path, d] : whole.files)
        for (int64_t at : finder.place(d))
          if (at >= 0) data.insert(at / kPiece);
      std::vector<int64_t> cuts, always;
      int64_t last = -100;
      for (int64_t s = 128; s * kPiece < static_cast<int64_t>(bytes.size()); ++s) {
        const std::string_view v(bytes.data() + s * kPiece, kPiece);
        if (data.count(s) || v.find_first_not_of('\0') == std::string_view::npos) continue;
        if (!row.always.empty() && v.substr(0, row.always.size()) == row.always) {
          always.push_back(s * kPiece + 100);
          continue;
        }
        if (s - last < 4) continue;
        cuts.push_back(s * kPiece + 100);
        last = s;
      }
      if (cuts.size() > row.most) {
        std::vector<int64_t> fewer;
        for (size_t i = 0; i < cuts.size(); i += cuts.size() / row.most + 1) fewer.push_back(cuts[i]);
        cuts = fewer;
      }
      if (!row.always.empty()) {
        EXPECT_FALSE(always.empty()) << "no sector starts with " << row.always;
      }
      cuts.insert(cuts.end(), always.begin(), always.end());
      for (const int64_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        writeFile(image, bytes);
        fs::resize_file(image, static_cast<uintmax_t>(cut));
        const std::string out = work + "/c" + std::to_string(cut);
        const Saved part = saveImage(image, false, row.folder, out);
        if (part.errors < 0) {
          // The volume does not mount: it says so.
          EXPECT_TRUE(part.told);
          continue;
        }
        int missing = 0, incomplete = 0;
        for (const auto& [path, d] : whole.files) {
          if (part.files.count(path)) {
            const std::string& got = part.files.at(path);
            EXPECT_TRUE(got == d) << path << " is saved under its name with bytes not its own: " << got.size()
                                  << " of " << d.size() << " bytes";
          } else if (part.files.count(path + ".incomplete")) {
            ++incomplete;
          } else {
            ++missing;
          }
        }
        EXPECT_GE(part.errors, incomplete) << part.log;
        EXPECT_TRUE(missing == 0 || part.told) << missing << " files lost without a word";
        fs::remove_all(out);
      }
    }();
    ReleaseItemStatusNames();
  }
}

}  // namespace
}  // namespace enginetest
