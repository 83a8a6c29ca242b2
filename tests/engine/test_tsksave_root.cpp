// Whole volumes saved as the user saves them (the image opened, its volume
// automounted, every item at the top saved), beside The Sleuth Kit's
// tsk_recover of the same image: -a (the allocated files) path for path
// under the names the save makes, with their bytes, sizes and fls's
// modification times, folders' times too; -e (deleted files as well) for
// every deleted file the volume lists. The volumes come from independent
// writers: the kernel's vfat, exfat, ntfs3, ext4 and hfsplus drivers,
// mtools, exfat-fuse, ntfs-3g (compressed, sparse, named streams, hard
// links), mke2fs -d, genisoimage, xorriso and NetBSD's makefs (UFS1).
// Where The Sleuth Kit reads otherwise, the row says why and a third view
// (the writer's own listing, debugfs) decides. Needs root (loop and FUSE
// mounts of the writers).
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>

#include "tests/common/fixturecache.h"
#include "tsksavetestutil.h"

namespace enginetest {
namespace {

struct Row {
  std::string label;
  std::string script;  // of tests/fixtures/
  std::string name;    // the name its fixtures are kept under
  std::string image;
  tsksave::Allowances allow;
  // NTFS: a deleted-files scan lists the records a writer freed without a
  // name in "$Orphaned" as "MFT <n>", The Sleuth Kit in $OrphanFiles as
  // "OrphanFile-<n>": the same bytes.
  bool orphans = false;
  // The writer's own listing beside the image, for the files fls does not
  // list: The Sleuth Kit lists no file of an HFS Plus folder whose entries
  // include a hard link or a file with extents in the extents overflow
  // file (frag/, links/; two/, three/ of the other volume).
  std::string writerList;
};

std::vector<Row> rows() {
  tsksave::Allowances exfat;
  exfat.tskDropsHundredths = true;
  // A FAT table keeps no chain of a deleted file: its clusters are read one
  // after another from its first, stepping over runs of live files created
  // before it only. The kernel wrote frag/b.bin in turns with c.bin,
  // created in the same second, so past its first cluster it reads c.bin's
  // bytes (tsk_recover steps over every used cluster and gets the file the
  // writer listed).
  tsksave::Allowances kernelFrag;
  kernelFrag.deletedOtherwise = {"frag/b.bin"};
  // mtools wrote frag/big.bin into the clusters of the deleted _4.bin and
  // _6.bin: what they held is gone. tsk_recover stops at the first cluster a
  // live file uses; the save gives the entry's size, read on through it.
  tsksave::Allowances ufs1;
  ufs1.tskUnsignedTimes = true;
  tsksave::Allowances overwritten;
  overwritten.deletedOtherwise = {"frag/_4.bin", "frag/_6.bin"};
  return {
      {"FAT32, kernel vfat: 1,600 long names, files in pieces, deletions", "fat_kernel_frag.sh", "fat_kernel_frag",
       "kf32.img", kernelFrag},
      {"FAT16, kernel vfat", "fat_kernel_frag.sh", "fat_kernel_frag", "kf16.img", kernelFrag},
      {"FAT32, kernel vfat: names beyond ASCII, odd times, deletions", "fat_kernel_names.sh", "fat_kernel_names",
       "kvnames512.img"},
      {"FAT16, mtools", "fat_writers.sh", "fat_writers", "mf16.img", overwritten},
      {"exFAT, kernel exfat: files in pieces, deletions", "fat_kernel_frag.sh", "fat_kernel_frag", "kx4k.img", exfat},
      {"exFAT, kernel exfat: names", "fat_kernel_names.sh", "fat_kernel_names", "kexnames.img", exfat},
      {"exFAT, exfat-fuse", "exfat_fixtures.sh", "exfat_fixtures", "exfat4k.img", exfat},
      {"NTFS, ntfs-3g: compressed, sparse, named streams, 512-byte clusters", "ntfs_fixtures.sh", "ntfs", "c512.img"},
      {"NTFS, ntfs-3g: hard links, names beyond ASCII", "ntfsinfo_links.sh", "ntfsinfo_links", "links.img"},
      {"NTFS, kernel ntfs3: files in pieces, deletions", "ntfs3_frag_deleted.sh", "ntfs3frag", "k1k.img", {}, true},
      {"NTFS, kernel ntfs3: compressed, links", "ntfs_kernel_compressed.sh", "ntfskernelcomp", "kc4k.img"},
      {"ext4, kernel: extent index blocks, sparse, links, deletions", "tsk_save_ext4.sh", "tsk_save_ext4",
       "kernel.img"},
      {"ext4, mke2fs -d", "tsk_save_ext4.sh", "tsk_save_ext4", "mke2fs.img"},
      {"ISO 9660, genisoimage -J", "iso_fixtures.sh", "iso", "joliet.iso"},
      {"ISO 9660, xorriso", "iso_fixtures.sh", "iso", "xorriso.iso"},
      {"HFS Plus, kernel hfsplus: extents overflow, links, deletions", "hfs_fixtures.sh", "hfs",
       "kernel-frag512.img", {}, false, "kernel-frag512.list"},
      {"HFS Plus, kernel hfsplus: hard links in three folders", "hfs_fixtures.sh", "hfs", "kernel-plain4k.img", {},
       false, "kernel-plain4k.list"},
      {"UFS1, makefs: little-endian, 8 KiB blocks, names unlinked", "ufs_fixtures.sh", "ufs", "ufs1-le-8k-del.img",
       ufs1},
      {"UFS1, makefs: big-endian, 16 KiB blocks", "ufs_fixtures.sh", "ufs", "ufs1-be-16k.img", ufs1},
  };
}

// One row a test: each waits only for its own writer's fixtures (built by
// the cases that share them, some in a kernel guest of up to 900 s), not for
// all of them in turn within one test's time.
class TskSaveRoot : public EngineTest, public ::testing::WithParamInterface<Row> {};

TEST_P(TskSaveRoot, WholeVolumeSavesAsTskRecoverWritesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the writers need root (loop and FUSE mounts)";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  registerAllReaders();
  InitItemStatusNames();
  const Row& row = GetParam();
  SCOPED_TRACE(row.label + " (" + row.image + ")");
  const auto& built = vantrel::testing::scriptFixturesOnce(row.script, row.name);
  if (built.dir.empty()) {
    // A kernel writer that cannot run here (no image maker or QEMU) leaves its row out, and says so.
    if (built.failure.find("failed (77)") != std::string::npos) GTEST_SKIP() << built.failure;
    FAIL() << built.failure;
  }
  const std::string image = built.dir + "/" + row.image;
  // A writer that could not make this volume here (its kernel driver hung) says why beside it.
  if (std::ifstream skip(image + ".skip"); skip) {
    std::stringstream why;
    why << skip.rdbuf();
    GTEST_SKIP() << why.str();
  }
  const std::string work = folder + "/save";
  vantrel::unixkit::ImageUnchanged unchanged(image);
  const tsksave::Saved ours = tsksave::saveVolume(image, false, work + "/ours");
  EXPECT_EQ(ours.errors, 0);
  EXPECT_EQ(ours.problems, "");
  const auto allocated = tsksave::tskRecover(image, "", "", true, work + "/a");
  const auto all = tsksave::tskRecover(image, "", "", false, work + "/e");
  ASSERT_GT(allocated.size(), 1u);
  tsksave::Allowances allow = row.allow;
  if (!row.writerList.empty()) allow.writerListed = tsksave::writerListing(built.dir + "/" + row.writerList);
  const tsksave::Report r = tsksave::compare(ours, allocated, all, tsksave::flsRows(image, "", ""), allow);
  EXPECT_EQ(r.allocated, "");
  EXPECT_EQ(r.deleted, "");
  EXPECT_EQ(r.extra, "");
  EXPECT_EQ(r.folders, "");

  if (row.orphans) {
    const tsksave::Saved scanned = tsksave::saveVolume(image, false, work + "/scanned", true);
    EXPECT_EQ(scanned.errors, 0);
    EXPECT_EQ(scanned.problems, "");
    int compared = 0;
    std::string wrong;
    for (const auto& [path, e] : all) {
      const std::string prefix = "$OrphanFiles/OrphanFile-";
      if (path.rfind(prefix, 0) != 0) continue;
      const std::string mft = "$Orphaned/MFT_" + path.substr(prefix.size());
      const auto it = std::find_if(scanned.files.begin(), scanned.files.end(), [&](const auto& f) {
        return f.first.size() >= mft.size() && f.first.compare(f.first.size() - mft.size(), mft.size(), mft) == 0;
      });
      if (it == scanned.files.end() || it->second.sha256 != e.sha256) wrong += path + "\n";
      ++compared;
    }
    EXPECT_GT(compared, 1000);
    EXPECT_EQ(wrong.substr(0, 2000), "");
  }
  vantrel::testing::removeTree(work);
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

INSTANTIATE_TEST_SUITE_P(Writers, TskSaveRoot, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           // The image's name: kf32, kernel_frag512, ufs1_le_8k_del, ...
                           std::string name = info.param.image.substr(0, info.param.image.rfind('.'));
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace enginetest
