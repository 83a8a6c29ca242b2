// The raw scan over Microsoft's compressed containers as libmspack's tests
// keep them (data/libmspack/, see its README): compiled help files and
// cabinets, sound and damaged, with a font the scan does not carve behind a
// help file (and cabextract's, data/cabextract/, cut after their first
// piece). mtools copies them onto a FAT16 volume of 512-byte clusters and
// deletes them; every sound one must be found where it starts, under its
// type, to the size its header states, byte for byte, with a clean log, and
// none may take in the file behind it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/";

using Container = rawtest::CarveSample;

const Container kContainers[] = {
    {"libmspack", "encints-64bit-both.chm", "application\\x-chm", -1},
    // A kind the scan does not carve: the help file before it must not run over it.
    {"fonts-urw-base35", "StandardSymbolsPS.otf", nullptr, 0},
    // Its header states 10639 bytes, over the file behind it, which ends it.
    {"libmspack", "cve-2018-14680-blank-filenames.chm", nullptr, 0},
    {"libmspack", "encints-32bit-both.chm", "application\\x-chm", -1},
    {"libmspack", "normal_2files_1folder.cab", "application\\x-cabinet", -1},
    {"libmspack", "partial_shortfile1.cab", nullptr, 0},
    {"libmspack", "mszip_lzx_qtm.cab", "application\\x-cabinet", -1},
    {"libmspack", "bad_signature.cab", nullptr, 0},
    {"libmspack", "reserve_HFD.cab", "application\\x-cabinet", -1},
    {"libmspack", "normal_255c_filename.cab", "application\\x-cabinet", -1},
    {"libmspack", "multi_basic_pt1.cab", "application\\x-cabinet", -1},
};

TEST(MSPackCarve, DeletedHelpFilesAndCabinetsComeBackToTheirStatedSize) {
  vantrel::testing::TempDir tmp("vantrel-mspack");
  const std::vector<std::string> files = rawtest::unpackSamples(kData, kContainers, std::size(kContainers), tmp.path);
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));
  rawtest::expectSamplesFoundWhole(volume, kContainers, std::size(kContainers), files);
}

TEST(MSPackCarve, HelpFilesAndCabinetsAloneAndPacked) {
  vantrel::testing::TempDir tmp("vantrel-mspackalone");
  const std::vector<std::string> files = rawtest::unpackSamples(kData, kContainers, std::size(kContainers), tmp.path);
  rawtest::expectSamplesAloneAndPacked(kContainers, std::size(kContainers), files, true);
}

// A file system that put the rest of a file elsewhere leaves its first piece
// with another file behind it: the size the piece's header states runs over
// that file, which must be found whole and end the piece where it starts.
TEST(MSPackCarve, AFilesFirstPieceHidesNoFileWrittenBehindIt) {
  vantrel::testing::TempDir tmp("vantrel-mspackpiece");
  const std::string behind = rawtest::readBytes(rawtest::unpackSample(kData + "libwmf", "sample2.wmf", tmp.path));
  // Sun audio: ".snd", data at 24, 20000 bytes of 8-bit mu-law at 8000 Hz, one channel.
  std::string au = std::string(".snd\0\0\0\x18\0\0\x4E\x20\0\0\0\x01\0\0\x1F\x40\0\0\0\x01", 24);
  au.resize(24 + 20000, '\x7F');
  struct Piece {
    const char* what;
    std::string bytes;  // the whole file
    size_t kept;        // bytes of it in its first piece, whole sectors
    const char* folder;
  };
  const Piece pieces[] = {
      {"qtm-max-size-block.cab",
       rawtest::readBytes(rawtest::unpackSample(kData + "cabextract", "qtm-max-size-block.cab", tmp.path)), 4096,
       "application\\x-cabinet"},
      {"dirwalk-vulns.cab",
       rawtest::readBytes(rawtest::unpackSample(kData + "cabextract", "dirwalk-vulns.cab", tmp.path)), 512,
       "application\\x-cabinet"},
      {"Sun audio", au, 4096, "audio\\x-au"},
  };
  for (const Piece& piece : pieces) {
    SCOPED_TRACE(piece.what);
    ASSERT_GT(piece.bytes.size(), piece.kept);
    const std::string image = piece.bytes.substr(0, piece.kept) + rawtest::zeroPadded(behind, 128);
    // The header's size ends inside the disk, past the file behind.
    ASSERT_LT(piece.bytes.size(), image.size());
    rawtest::expectPieceEndsAtTheMetafileBehind(image, piece.kept, piece.folder, behind);
  }
}

}  // namespace
}  // namespace vantrel
