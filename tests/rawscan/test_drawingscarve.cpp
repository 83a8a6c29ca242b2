// The raw scan over drawings other programs wrote: libwmf's example
// metafiles and libUEMF's reference metafile (data/libwmf/ and
// data/libuemf/, see their READMEs). mtools copies them onto a FAT16 volume
// of 512-byte clusters and deletes them; every placeable metafile lies in one
// piece on the image and must be found where it starts, under its type, up
// to its end record, with a clean log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/";

using Drawing = rawtest::CarveSample;

const Drawing kDrawings[] = {
    // A JPEG-compressed bitmap record whose JPEG starts on a sector boundary:
    // the metafile goes on behind that JPEG's end to its own end record.
    {"libuemf", "test_libuemf_ref.wmf", "image\\wmf", -1},
    // The writer's buffer left bytes behind the end record, where the header's size ends too.
    {"libwmf", "2doorvan.wmf", "image\\wmf", 7752},
    {"libwmf", "Eg.wmf", "image\\wmf", -1},
    {"libwmf", "anim0002.wmf", "image\\wmf", -1},
    {"libwmf", "ant.wmf", "image\\wmf", 7534},
    {"libwmf", "arrow01.wmf", "image\\wmf", -1},
    {"libwmf", "cell.wmf", "image\\wmf", -1},
    {"libwmf", "fjftest.wmf", "image\\wmf", 1990},
    {"libwmf", "formula1.wmf", "image\\wmf", -1},
    {"libwmf", "formula2.wmf", "image\\wmf", -1},
    {"libwmf", "formula3.wmf", "image\\wmf", -1},
    {"libwmf", "formula4.wmf", "image\\wmf", -1},
    {"libwmf", "fulltest.wmf", "image\\wmf", -1},
    // Metafiles without the placeable header: no signature the scan knows.
    {"libwmf", "p0000001.wmf", nullptr, 0},
    {"libwmf", "p0000016.wmf", nullptr, 0},
    {"libwmf", "sample.wmf", "image\\wmf", -1},
    {"libwmf", "sample2.wmf", "image\\wmf", -1},
    {"libwmf", "text.wmf", nullptr, 0},
};

TEST(DrawingsCarve, DeletedMetafilesComeBackToTheirEndRecord) {
  vantrel::testing::TempDir tmp("vantrel-drawings");
  const std::vector<std::string> files = rawtest::unpackSamples(kData, kDrawings, std::size(kDrawings), tmp.path);
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));
  rawtest::expectSamplesFoundWhole(volume, kDrawings, std::size(kDrawings), files);
  // Nothing is found inside a metafile: its JPEG is part of it.
  const int64_t at = rawtest::placeOf(volume.image, rawtest::readBytes(files[0]));
  ASSERT_GE(at, 0);
  const auto next = volume.byStart.upper_bound(at);
  ASSERT_NE(next, volume.byStart.end());
  EXPECT_GE(next->first, at + static_cast<int64_t>(rawtest::readBytes(files[0]).size())) << next->second.first;
}

TEST(DrawingsCarve, MetafilesAloneAndPackedEndWhereTheirRecordsEnd) {
  vantrel::testing::TempDir tmp("vantrel-drawingsalone");
  const std::vector<std::string> files = rawtest::unpackSamples(kData, kDrawings, std::size(kDrawings), tmp.path);
  rawtest::expectSamplesAloneAndPacked(kDrawings, std::size(kDrawings), files, true);
}

}  // namespace
}  // namespace vantrel
