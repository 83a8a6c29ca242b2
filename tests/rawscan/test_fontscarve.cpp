// The raw scan over fonts as a distribution installs them (data/fonts-urw-base35/,
// see its README): mtools copies Type 1 fonts in segments (PFB), with an
// OpenType font the scan does not carve between them, onto a FAT16 volume of
// 512-byte clusters and deletes them; each PFB must be found where it starts,
// up to its end segment, byte for byte, with a clean log, and take in none of
// the font behind it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/";

using Font = rawtest::CarveSample;

const Font kFonts[] = {
    {"fonts-urw-base35", "StandardSymbolsPS.pfb", "application\\x-pfb", -1},
    {"fonts-urw-base35", "StandardSymbolsPS.otf", nullptr, 0},
    {"fonts-urw-base35", "D050000L.pfb", "application\\x-pfb", -1},
};

TEST(FontsCarve, DeletedType1FontsComeBackToTheirEndSegment) {
  vantrel::testing::TempDir tmp("vantrel-fonts");
  const std::vector<std::string> files = rawtest::unpackSamples(kData, kFonts, std::size(kFonts), tmp.path);
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));
  rawtest::expectSamplesFoundWhole(volume, kFonts, std::size(kFonts), files);
}

TEST(FontsCarve, Type1FontsAloneAndPackedEndWithTheirEndSegment) {
  vantrel::testing::TempDir tmp("vantrel-fontsalone");
  const std::vector<std::string> files = rawtest::unpackSamples(kData, kFonts, std::size(kFonts), tmp.path);
  rawtest::expectSamplesAloneAndPacked(kFonts, std::size(kFonts), files, true);
}

}  // namespace
}  // namespace vantrel
