// The raw scan over zip archives: libzip's test archives (data/libzip: zip64,
// streamed with data descriptors, archive and file comments, traditional and
// AES encryption, bzip2, xz, zstd and LZMA members, extra fields, a zip inside
// an archive comment, a multi-disk piece) and archives of several writers
// (data/zip-writers: Info-ZIP Zip, 7-Zip, Python's zipfile, jar; zip64,
// descriptors, streamed from a pipe, encrypted, a docx and a zip stored as
// members). mtools copies them onto a FAT16 volume of 512-byte clusters and
// deletes them; each sound one must be found where it starts, under its type,
// byte for byte. Between them lie libzip's inconsistent and cut archives: none
// of them may run into, or hide, the file after it. Each file is also scanned
// alone, and all packed back to back.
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
constexpr const char* kZip = "application\\zip-compressed";

using Archive = rawtest::CarveSample;
using rawtest::expectedLength;

const Archive kArchives[] = {
    {"libzip", "zip64.zip", kZip, -1},
    {"libzip", "streamed-zip64.zip", kZip, -1},
    {"libzip", "streamed.zip", kZip, -1},
    {"libzip", "teststdin.zip", kZip, -1},
    {"libzip", "testcomment.zip", kZip, -1},
    {"libzip", "testfile-long-comment.zip", kZip, -1},
    {"libzip", "encrypt.zip", kZip, -1},
    {"libzip", "encrypt-aes256.zip", kZip, -1},
    {"libzip", "testbzip2.zip", kZip, -1},
    {"libzip", "testfile-xz.zip", kZip, -1},
    {"libzip", "testfile-zstd.zip", kZip, -1},
    {"libzip", "testfile-lzma.zip", kZip, -1},
    {"libzip", "testfile-ef.zip", kZip, -1},
    {"libzip", "testfile-plus-extra.zip", kZip, -1},
    {"libzip", "extra_field_align_1-ef_ff.zip", kZip, -1},
    {"libzip", "zip-in-archive-comment.zip", kZip, -1},
    {"libzip", "zip64-in-archive-comment.zip", kZip, -1},
    {"libzip", "filename_empty.zip", kZip, -1},
    {"libzip", "testdir.zip", kZip, -1},
    {"libzip", "testfile-torrentzip.zip", kZip, -1},
    {"libzip", "gap.zip", kZip, -1},
    // The end record states a wrong directory offset.
    {"libzip", "incons-cdoffset.zip", kZip, -1},
    {"libzip", "multidisk.zip", kZip, -1},
    {"libzip", "bigzero-zip.zip", kZip, -1},
    {"libzip", "cm-default.zip", kZip, -1},
    {"libzip", "stored-no-eos.zip", kZip, -1},
    {"libzip", "lzma-no-eos.zip", kZip, -1},
    // Its directory's header signature is spoilt: the same archive written
    // right after it, whose directory is the next one, must not be taken in.
    {"libzip", "incons-central-magic-bad.zip", nullptr, 0},
    {"libzip", "incons-central-magic-bad2.zip", nullptr, 0},
    {"libzip", "incons-central-size-larger.zip", kZip, -1},
    {"libzip", "testfile-truncated.zip", nullptr, 0},
    // Its end record's signature is spoilt: the archive runs on to the next file.
    {"libzip", "incons-eocd-magic-bad.zip", nullptr, 0},
    {"libzip", "incons-local-filename-long.zip", nullptr, 0},
    {"libzip", "incons-archive-comment-longer.zip", nullptr, 0},
    {"libzip", "junk-at-end.zip", kZip, 412},
    {"libzip", "testextrabytes.zip", kZip, 156},
    {"zip-writers", "infozip_descriptors.zip", kZip, -1},
    {"zip-writers", "infozip_zip64.zip", kZip, -1},
    {"zip-writers", "infozip_encrypted.zip", kZip, -1},
    {"zip-writers", "infozip_stdin.zip", kZip, -1},
    {"zip-writers", "infozip_stdin_zip64.zip", kZip, -1},
    {"zip-writers", "infozip_stdin_stored.zip", kZip, -1},
    // Written to a pipe: the sizes after each entry's data, in descriptors.
    {"zip-writers", "infozip_pipe.zip", kZip, -1},
    {"zip-writers", "infozip_comment.zip", kZip, -1},
    {"zip-writers", "infozip_members.zip", kZip, -1},
    {"zip-writers", "infozip_stored_docx_inside.zip", kZip, -1},
    {"zip-writers", "7z_lzma.zip", kZip, -1},
    {"zip-writers", "7z_bzip2.zip", kZip, -1},
    {"zip-writers", "7z_deflate64.zip", kZip, -1},
    {"zip-writers", "7z_aes256.zip", kZip, -1},
    {"zip-writers", "py_zip64.zip", kZip, -1},
    {"zip-writers", "py_empty_member_dir_comment.zip", kZip, -1},
    {"zip-writers", "py_lzma.zip", kZip, -1},
    {"zip-writers", "py_minimal.docx", "application\\zip-msword", -1},
    {"zip-writers", "py_stored_docx_inside.zip", kZip, -1},
    // A stored zip as the first member, its own first member named as the
    // outer zip's: the inner directory comes first, but is not the outer one's.
    {"zip-writers", "py_stored_zip_first_same_name.zip", kZip, -1},
    // The same with Info-ZIP's zip64 archive inside, its end records zip64 ones.
    {"zip-writers", "py_stored_infozip64_first_same_name.zip", kZip, -1},
    {"zip-writers", "jar_one.jar", kZip, -1},
    {"zip-writers", "jar_docx.jar", kZip, -1},
};

std::vector<std::string> unpackAll(const std::string& dir) {
  return rawtest::unpackSamples(kData, kArchives, std::size(kArchives), dir);
}

TEST(ZipCarve, DeletedArchivesComeBackWholeAndNoneHidesItsNeighbour) {
  vantrel::testing::TempDir tmp("vantrel-zipcarve");
  const std::vector<std::string> files = unpackAll(tmp.path);
  const std::string imageFile = tmp / "fat16.img";
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(imageFile, files));
  rawtest::expectSamplesFoundWhole(volume, kArchives, std::size(kArchives), files);
}

// Archives cut to two thirds of their length, as a file written over their
// end on a disk leaves them, each followed by a whole copy of itself, as an
// older and a newer copy of one archive lie on a disk: the copy's directory
// points back into the cut archive as well as into the copy, and must not be
// taken as the cut one's. Each copy is found whole, each cut archive with all
// of its bytes, and none runs into the start of the file after it.
TEST(ZipCarve, ArchivesCutShortHideNoWholeCopyWrittenAfterThem) {
  const Archive kCut[] = {
      {"zip-writers", "infozip_descriptors.zip", kZip, -1},
      {"zip-writers", "infozip_stdin.zip", kZip, -1},
      {"zip-writers", "infozip_pipe.zip", kZip, -1},
      {"zip-writers", "infozip_zip64.zip", kZip, -1},
      {"zip-writers", "7z_aes256.zip", kZip, -1},
      {"zip-writers", "py_zip64.zip", kZip, -1},
      {"zip-writers", "py_minimal.docx", "application\\zip-msword", -1},
      {"libzip", "zip64.zip", kZip, -1},
      {"libzip", "streamed.zip", kZip, -1},
      {"libzip", "testcomment.zip", kZip, -1},
      {"libzip", "cm-default.zip", kZip, -1},
      {"libzip", "bigzero-zip.zip", kZip, -1},
  };
  vantrel::testing::TempDir tmp("vantrel-zipcarvecut");
  std::vector<std::string> files;
  std::vector<const Archive*> of;
  for (const Archive& a : kCut) {
    const std::string copy = rawtest::unpackSample(kData + a.dir, a.file, tmp.path);
    const std::string whole = rawtest::readBytes(copy);
    const std::string cut = tmp / (std::string("cut-") + a.file);
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);
    files.push_back(cut);
    files.push_back(copy);
    of.push_back(&a);
    of.push_back(&a);
  }
  const std::string imageFile = tmp / "cut.img";
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(imageFile, files));
  rawtest::expectEachFoundWhereItLies(
      volume, files, [&](size_t i, const std::string& bytes, const rawtest::FoundByStart::mapped_type& found) {
        EXPECT_EQ(rawtest::folderOf(found.first), of[i]->folder);
        const std::string saved = rawtest::readWhole(*found.second);
        if (i % 2 == 1)
          EXPECT_TRUE(saved == bytes) << "not found whole";
        else
          EXPECT_TRUE(saved.compare(0, bytes.size(), bytes) == 0) << "the cut archive's bytes are not all saved";
      });
}

// Archives cut at sector boundaries, as a file written over their tail
// leaves them, each cut followed by a small archive written there: inside the
// last entry of streamed archives, inside the central directory of 80 members, where the entry the cut
// falls in states lengths that run into that archive and no end record
// follows, and inside a long archive comment, whose stated length runs into
// it. The cut archive is found with exactly its bytes, and the archive after
// it whole.
TEST(ZipCarve, ArchivesCutInTheirDirectoryOrCommentEndWhereTheNextFileBegins) {
  struct Cut {
    const char* dir;
    const char* file;
    std::vector<size_t> at;
  };
  const Cut kCuts[] = {
      // The directory runs from byte 4918 to byte 10332.
      {"zip-writers", "infozip_members.zip", {5120, 5632, 6144, 7168, 8192, 9728, 10240}},
      // The same members with -fz: the local headers' sizes are in zip64
      // fields, and one begins at byte 2048; the directory begins at byte 8806.
      {"zip-writers", "infozip_members_zip64.zip", {9216, 9728, 10240, 12800}},
      // Streamed as zip64: all ones in the local headers' size fields, zeros in
      // their zip64 fields and the sizes after each entry's data in zip64
      // descriptors. Cut in the last entry's data, the entries before it are walked.
      {"zip-writers", "py_streamed_zip64.zip", {12288, 13824}},
      // Streamed, its last entry's local header at byte 6656, a sector start:
      // cut in that entry's data, the header is not taken for another archive.
      {"zip-writers", "infozip_pipe.zip", {9728}},
      // The comment runs from byte 122 to the end, byte 22903.
      {"libzip", "testfile-long-comment.zip", {512, 1024, 8192, 22528}},
  };
  vantrel::testing::TempDir tmp("vantrel-zipcarvedircut");
  const std::string next = rawtest::unpackSample(kData + "zip-writers", "py_lzma.zip", tmp.path);
  std::vector<std::string> files;
  for (const Cut& c : kCuts) {
    const std::string whole = rawtest::readBytes(rawtest::unpackSample(kData + c.dir, c.file, tmp.path));
    for (size_t cut : c.at) {
      ASSERT_LT(cut, whole.size());
      const std::string name = std::to_string(cut) + "-" + c.file;
      const std::string file = tmp / ("cut" + name);
      std::ofstream(file, std::ios::binary) << whole.substr(0, cut);
      files.push_back(file);
      const std::string after = tmp / ("after" + name);
      std::filesystem::copy_file(next, after);
      files.push_back(after);
    }
  }
  const std::string imageFile = tmp / "dircut.img";
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(imageFile, files));
  rawtest::expectEachFoundWhereItLies(
      volume, files, [&](size_t, const std::string& bytes, const rawtest::FoundByStart::mapped_type& found) {
        EXPECT_EQ(rawtest::folderOf(found.first), kZip);
        EXPECT_TRUE(rawtest::readWhole(*found.second) == bytes) << "not found with exactly its bytes";
      });
  EXPECT_EQ(rawtest::complaints(volume.log), std::vector<std::string>{});
}

// Archives in two pieces, as a file system that put the rest of an archive
// elsewhere leaves them, a picture written right behind the first piece: the
// directory in the second piece points back into the first (the cut falls
// inside the last entry's data), but its end record places it nearer the
// start than it lies. The first piece ends where the picture written behind
// it begins, which is found whole.
TEST(ZipCarve, AnArchiveInTwoPiecesHidesNoFileWrittenBetweenThem) {
  struct Piece {
    const char* file;
    size_t cut;  // the first piece's length: whole sectors, past the last local header
  };
  const Piece kPieces[] = {
      {"infozip_descriptors.zip", 3072},
      {"infozip_stdin.zip", 3072},
      // The end record's offsets are in the zip64 end record.
      {"infozip_zip64.zip", 1536},
      {"7z_lzma.zip", 512},
  };
  vantrel::testing::TempDir tmp("vantrel-zippieces");
  // Not an archive: its own directory would stand first behind the cut.
  const std::string between = rawtest::readBytes(rawtest::unpackSample(kData + "writers", "jpeg_base.jpg", tmp.path));
  for (const Piece& p : kPieces) {
    SCOPED_TRACE(p.file);
    const std::string whole = rawtest::readBytes(rawtest::unpackSample(kData + "zip-writers", p.file, tmp.path));
    ASSERT_LT(p.cut, whole.size());
    const std::string head = whole.substr(0, p.cut);
    ASSERT_NE(head.rfind(std::string("PK\x03\x04", 4)), std::string::npos);
    ASSERT_GT(whole.find(std::string("PK\x01\x02", 4)), p.cut) << "the cut lies before the directory";
    const std::string image =
        head + rawtest::zeroPadded(between, 1) + rawtest::zeroPadded(whole.substr(p.cut), 64);
    rawtest::MemoryScan mem(image);
    const auto byStart = rawtest::foundByStart(mem.scan);
    const auto first = byStart.find(0);
    ASSERT_NE(first, byStart.end());
    EXPECT_EQ(rawtest::folderOf(first->second.first), kZip);
    EXPECT_EQ(first->second.second->getFileSize(), static_cast<int64_t>(p.cut));
    rawtest::expectFoundWholeAt(byStart, static_cast<int64_t>(p.cut), "image\\jpeg", between,
                                "the picture between the pieces");
  }
}

TEST(ZipCarve, EachAloneAndAllPackedBackToBack) {
  vantrel::testing::TempDir tmp("vantrel-zipcarvealone");
  const std::vector<std::string> files = unpackAll(tmp.path);
  ASSERT_NO_FATAL_FAILURE(rawtest::expectSamplesAloneAndPacked(kArchives, std::size(kArchives), files, true));
}

}  // namespace
}  // namespace vantrel
