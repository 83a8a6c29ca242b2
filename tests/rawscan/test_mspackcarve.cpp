// The raw scan over Microsoft's compressed containers as libmspack's tests
// keep them (data/libmspack/, see its README): compiled help files and
// cabinets, sound and damaged, with a font the scan does not carve behind a
// help file. mtools copies them onto a FAT16 volume of 512-byte clusters and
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

}  // namespace
}  // namespace vantrel
