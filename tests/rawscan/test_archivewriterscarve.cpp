// The raw scan over archives and packages of many writers: lhasa's LHA and
// LZH archives (data/lhasa: LHA for MS-DOS, Unix, OS/2, OS-9, OS-9/68k,
// X68000, Amiga, Atari and Mac, LHarc, LHMelt, UNLHA32; header levels 0 to 3,
// methods -lh0- to -lh7-, -lhd- and -lhx-), rpm's test packages (data/rpm: v3
// and v4 signatures, a source package, big-endian), Debian packages
// (data/debian) and gzip files and ar archives of several writers
// (data/archive-writers: gzip, BusyBox, 7-Zip, Python with every optional
// header field, concatenated members, GNU and BSD ar, a symbol table, long
// names). mtools copies them onto a FAT16 volume of 512-byte clusters and
// deletes them; each sound one must be found where it starts, under its
// type, byte for byte. Between them lie an archive cut short by its author,
// a damaged package and LHA-family archives of methods the scan does not
// know (LArc, PMarc, -lz5-): none of them may run into, or hide, the file
// after it. Each file is also scanned alone, and all packed back to back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/";

using Archive = rawtest::CarveSample;
using rawtest::expectedLength;

const Archive kArchives[] = {
    {"lhasa", "lha213_lh5.lzh", "archive\\lha", -1},
    {"lhasa", "lha213_subdir.lzh", "archive\\lha", -1},
    {"lhasa", "lha_amiga_122_lh4.lzh", "archive\\lha", -1},
    {"lhasa", "lha_amiga_212_lh6.lzh", "archive\\lha", -1},
    {"lhasa", "lharc_atari_313a_lz5.lzh", nullptr, 0},
    {"lhasa", "lha_amiga_212_level2.lzh", "archive\\lha", -1},
    {"lhasa", "lha_os2_208_h3_lh5.lzh", "archive\\lha", -1},
    {"lhasa", "lha_os2_208_h3_subdir.lzh", "archive\\lha", -1},
    // OS-9's LHA leaves bytes of no member behind the end of the archive.
    {"lhasa", "lha_os9_211c_h0_lh0.lzh", "archive\\lha", 6883},
    {"lhasa", "lha_os9_211c_h1_lh1.lzh", "archive\\lha", -1},
    // OS-9/68k's level-2 headers state a length two bytes short.
    {"lhasa", "lha_osk_201_h2_lh5.lzh", "archive\\lha", -1},
    {"lhasa", "lha_osk_201_h2_subdir.lzh", "archive\\lha", -1},
    {"lhasa", "lha_osk_201_h0_lh1.lzh", "archive\\lha", -1},
    {"lhasa", "pmarc2_pm2.pma", nullptr, 0},
    {"lhasa", "lha_unix114i_h0_lh7.lzh", "archive\\lha", -1},
    {"lhasa", "lha_unix114i_h1_symlink2.lzh", "archive\\lha", -1},
    {"lhasa", "lha_unix114i_h2_lh6.lzh", "archive\\lha", -1},
    {"lhasa", "lha_x68k_213_h2_subdir.lzh", "archive\\lha", -1},
    {"lhasa", "lharc113_lh1.lzh", "archive\\lha", -1},
    {"lhasa", "lharc_atari_313a_h2_lh5.lzh", "archive\\lha", -1},
    {"lhasa", "lhark04d_lh7.lzh", "archive\\lha", -1},
    {"lhasa", "lhmelt_16536_h2_lh1.lzh", "archive\\lha", -1},
    {"lhasa", "larc333_lz5.lzs", nullptr, 0},
    {"lhasa", "maclha_224_l1_full_subdir.lzh", "archive\\lha", -1},
    {"lhasa", "maclha_224_l2_nm_lh5.lzh", "archive\\lha", -1},
    {"lhasa", "unlha32_h2_lhx.lzh", "archive\\lha", -1},
    // Cut short: its member's stated length runs over the file after it.
    {"lhasa", "regression_truncated.lzh", nullptr, 0},
    {"lhasa", "regression_unixsep.lzh", "archive\\lha", -1},
    {"lhasa", "regression_multiple.lzh", "archive\\lha", -1},
    {"lhasa", "regression_dotdot.lzh", "archive\\lha", -1},
    {"rpm", "hello-2.0-1.x86_64-v3-signed.rpm", "application\\x-rpm", -1},
    {"rpm", "hello-2.0-1.x86_64-signed.rpm", "application\\x-rpm", -1},
    {"rpm", "hello-2.0-1.x86_64-corrupted.rpm", nullptr, 0},
    {"rpm", "hello-1.0-1.ppc64.rpm", "application\\x-rpm", -1},
    {"rpm", "imatest-1.0-1.fc34.noarch.rpm", "application\\x-rpm", -1},
    {"rpm", "foo-1.0-1.src.rpm", "application\\x-rpm", -1},
    // 25 whole sectors: the next file starts right behind it.
    {"debian", "netbase_6.4_all.deb", "application\\x-deb", -1},
    {"debian", "tree_2.1.0-1_amd64.deb", "application\\x-deb", -1},
    {"archive-writers", "gzip_N.gz", "application\\x-gzip", -1},
    {"archive-writers", "multi.gz", "application\\x-gzip", -1},
    {"archive-writers", "busybox.gz", "application\\x-gzip", -1},
    {"archive-writers", "seven.gz", "application\\x-gzip", -1},
    {"archive-writers", "py_allfields.gz", "application\\x-gzip", -1},
    {"archive-writers", "empty.gz", "application\\x-gzip", -1},
    {"archive-writers", "tarball.tar.gz", "application\\x-gzip", -1},
    {"archive-writers", "libsyms.a", "application\\x-lib", -1},
    {"archive-writers", "longnames.a", "application\\x-ar", -1},
    {"archive-writers", "det.a", "application\\x-ar", -1},
    {"archive-writers", "bsd.a", "application\\x-ar", -1},
};

std::vector<std::string> unpackAll(const std::string& dir) {
  return rawtest::unpackSamples(kData, kArchives, std::size(kArchives), dir);
}

TEST(ArchiveWritersCarve, DeletedArchivesComeBackWholeAndNoneHidesItsNeighbour) {
  vantrel::testing::TempDir tmp("vantrel-archivewriters");
  const std::vector<std::string> files = unpackAll(tmp.path);
  const std::string imageFile = tmp / "fat16.img";
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(imageFile, files));
  // Found files of the broken and unknown archives, or inside any archive,
  // may be there or not, but none takes in the start of the file after it.
  rawtest::expectSamplesFoundWhole(volume, kArchives, std::size(kArchives), files);
}

// Sound archives cut to two thirds of their length, as a file written over
// their end on a disk leaves them, each followed by small sound archives:
// the stated sizes of the cut archive's last member or payload run over
// those, which must still be found whole, and no found file runs into the
// start of the file after it. The cut archive is found with all of its bytes.
TEST(ArchiveWritersCarve, ArchivesCutShortHideNoFileWrittenAfterThem) {
  const Archive kCut[] = {
      {"debian", "tree_2.1.0-1_amd64.deb", "application\\x-deb", -1},
      {"archive-writers", "libsyms.a", "application\\x-lib", -1},
      {"archive-writers", "longnames.a", "application\\x-ar", -1},
      {"rpm", "hello-2.0-1.x86_64-signed.rpm", "application\\x-rpm", -1},
      {"rpm", "hello-1.0-1.ppc64.rpm", "application\\x-rpm", -1},
      {"lhasa", "lha_os2_208_h3_lh5.lzh", "archive\\lha", -1},
      {"archive-writers", "busybox.gz", "application\\x-gzip", -1},
      // Cut in its second member.
      {"archive-writers", "multi.gz", "application\\x-gzip", -1},
  };
  const Archive kAfter[] = {
      {"lhasa", "regression_unixsep.lzh", "archive\\lha", -1},
      {"archive-writers", "det.a", "application\\x-ar", -1},
      {"archive-writers", "gzip_N.gz", "application\\x-gzip", -1},
  };
  vantrel::testing::TempDir tmp("vantrel-archivewriterscut");
  std::vector<std::string> files;
  std::vector<const Archive*> sound;  // what each file is when it is sound, nullptr for a cut one
  std::vector<const Archive*> cutFrom;
  for (size_t i = 0; i < std::size(kCut); ++i) {
    const std::string whole = rawtest::readBytes(rawtest::unpackSample(kData + kCut[i].dir, kCut[i].file, tmp.path));
    const std::string cut = tmp / ("cut" + std::to_string(i) + ".bin");
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);
    files.push_back(cut);
    sound.push_back(nullptr);
    cutFrom.push_back(&kCut[i]);
    for (const Archive& a : kAfter) {
      const std::string after = tmp / (std::to_string(i) + "-" + a.file);
      std::filesystem::copy_file(rawtest::unpackSample(kData + a.dir, a.file, tmp.path), after,
                                 std::filesystem::copy_options::overwrite_existing);
      files.push_back(after);
      sound.push_back(&a);
      cutFrom.push_back(nullptr);
    }
  }
  const std::string imageFile = tmp / "cut.img";
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(imageFile, files));
  rawtest::expectEachFoundWhereItLies(
      volume, files, [&](size_t i, const std::string& bytes, const rawtest::FoundByStart::mapped_type& found) {
        const std::string saved = rawtest::readWhole(*found.second);
        if (sound[i]) {
          EXPECT_EQ(rawtest::folderOf(found.first), sound[i]->folder);
          EXPECT_TRUE(saved == bytes) << "not found whole";
        } else {
          EXPECT_EQ(rawtest::folderOf(found.first), cutFrom[i]->folder);
          EXPECT_TRUE(saved.compare(0, bytes.size(), bytes) == 0) << "the cut archive's bytes are not all saved";
        }
      });
}

TEST(ArchiveWritersCarve, EachAloneAndAllPackedBackToBack) {
  vantrel::testing::TempDir tmp("vantrel-archivewritersalone");
  const std::vector<std::string> files = unpackAll(tmp.path);
  ASSERT_NO_FATAL_FAILURE(rawtest::expectSamplesAloneAndPacked(kArchives, std::size(kArchives), files, false));
}

}  // namespace
}  // namespace vantrel
