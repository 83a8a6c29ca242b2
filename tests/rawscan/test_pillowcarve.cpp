// The raw scan over pictures other programs wrote: Pillow's test images
// (data/pillow/, see its README) - JPEGs with EXIF, ICC and CMYK, an MPO,
// APNG, interlaced and 16-bit PNGs, animated GIFs, TIFFs of both byte orders,
// tiled, G4, deflate and JPEG compressed, multipage and with a child IFD,
// BMPs with palettes, RLE and an embedded JPEG, PSDs and icons. mtools copies
// them onto a FAT16 volume of 512-byte clusters and deletes them; every one
// lies in one piece on the image and must be found where it starts, under
// its type, byte for byte, with a clean log. Pillow's damaged pictures
// (crash, truncated, bomb inputs) are scanned alone and packed together: the
// scan ends and keeps finding the good pictures around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kPillow = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/pillow";

struct Picture {
  const char* file;    // in data/pillow, ".xz" dropped
  const char* folder;  // where the scan lists it
};

const Picture kPictures[] = {
    {"hopper_16bit_qtables.jpg", "image\\jpeg"},
    {"icc-after-SOF.jpg", "image\\jpeg"},
    {"exif_gps.jpg", "image\\jpeg"},
    {"hopper_orientation_2.jpg", "image\\jpeg"},
    {"pil_sample_cmyk.jpg", "image\\jpeg"},
    {"photoshop-200dpi.jpg", "image\\jpeg"},
    {"ignore_frame_size.mpo", "image\\mpo"},
    {"apng_split_fdat.png", "image\\png"},
    {"apng_mode_16bit.png", "image\\png"},
    {"pil123p.png", "image\\png"},
    {"i_trns.png", "image\\png"},
    {"bw_gradient.png", "image\\png"},
    {"padded_idat.png", "image\\png"},
    {"no_palette.gif", "image\\gif"},
    {"comment_after_last_frame.gif", "image\\gif"},
    {"dispose_none.gif", "image\\gif"},
    {"missing_background.gif", "image\\gif"},
    {"text_mono.gif", "image\\gif"},
    {"hopper_g4.tif", "image\\tiff"},
    {"16bit.MM.deflate.tif", "image\\tiff"},
    {"copyleft.tiff", "image\\tiff"},
    {"g4-multi.tiff", "image\\tiff"},
    {"child_ifd.tiff", "image\\tiff"},
    {"tiff_16bit_RGB.tiff", "image\\tiff"},
    {"tiff_tiled_planar_16bit_RGB.tiff", "image\\tiff"},
    {"tiff_tiled_ycbcr_jpeg_2x2_sampling.tif", "image\\tiff"},
    {"bmp_g_pal4.bmp", "image\\bitmap"},
    {"bmp_g_pal4rle.bmp", "image\\bitmap"},
    {"bmp_q_pal2.bmp", "image\\bitmap"},
    {"bmp_q_rgb24jpeg.bmp", "image\\bitmap"},
    {"bmp_q_pal4rletrns.bmp", "image\\bitmap"},
    {"bmp_g_rgb32.bmp", "image\\bitmap"},
    {"bmp_g_rgb16.bmp", "image\\bitmap"},
    {"rgba.psd", "image\\psd"},
    {"negative_layer_count.psd", "image\\psd"},
    {"black_and_white.ico", "image\\ico"},
    {"hopper_mask.ico", "image\\ico"},
    {"hopper.ico", "image\\ico"},
    {"balloon_eciRGBv2_aware.jp2", "image\\jp2"},
};

// Pillow's damaged inputs of the formats above: cut short, lying headers,
// loops, absurd sizes.
const char* const kDamaged[] = {
    "broken.png",
    "truncated_jpeg.jpg",
    "truncated_image.png",
    "decompression_bomb.gif",
    "decompression_bomb.ico",
    "combined_larger_than_size.psd",
    "multipage_multiple_frame_loop.tiff",
    "oom-225817ca0f8c663be7ab4b9e717b02c661e66834.tif",
    "crash-0da013a13571cc8eb457a39fee8db18f8a3c7127.tif",
    "crash-86214e58da443d2b80820cff9677a38a33dcbbca.tif",
    "l2rgb_read.bmp",
    "bmp_b_badheadersize.bmp",
};

// The file of data/pillow into dir, unpacked.
std::string unpack(const std::string& name, const std::string& dir) {
  return rawtest::unpackSample(kPillow, name, dir);
}

TEST(PillowCarve, DeletedPicturesComeBackWholeUnderTheirType) {
  vantrel::testing::TempDir tmp("vantrel-pillowcarve");
  std::vector<std::string> files;
  for (const auto& p : kPictures) files.push_back(unpack(p.file, tmp.path));
  const std::string imageFile = tmp / "fat16.img";
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(imageFile, files));

  for (size_t i = 0; i < std::size(kPictures); ++i) {
    SCOPED_TRACE(kPictures[i].file);
    ASSERT_NO_FATAL_FAILURE(rawtest::expectFoundWhereItLies(volume, files[i], kPictures[i].folder));
  }
  EXPECT_EQ(rawtest::complaints(volume.log), std::vector<std::string>{});
}

TEST(PillowCarve, DamagedPicturesAloneAndPackedEndTheScan) {
  vantrel::testing::TempDir tmp("vantrel-pillowdamaged");
  // Alone: the damaged file at the disk's start, zeros behind it.
  for (const char* name : kDamaged) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(rawtest::expectAloneRunsPastNothing(rawtest::readBytes(unpack(name, tmp.path))));
  }
  // Packed: each damaged file followed by a good picture, which is still found whole.
  std::vector<std::string> files;
  std::vector<std::string> good;
  for (size_t i = 0; i < std::size(kDamaged); ++i) {
    files.push_back(tmp / kDamaged[i]);
    const Picture& p = kPictures[(i * 3) % std::size(kPictures)];
    good.push_back(unpack(p.file, tmp.path));
    files.push_back(good.back());
  }
  const std::string imageFile = tmp / "damaged.img";
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(imageFile, files));
  const std::string& image = volume.image;
  const auto& byStart = volume.byStart;
  for (const auto& f : good) {
    SCOPED_TRACE(f);
    const std::string bytes = rawtest::readBytes(f);
    const int64_t at = rawtest::placeOf(image, bytes);
    ASSERT_GE(at, 0);
    const auto it = byStart.find(at);
    ASSERT_NE(it, byStart.end()) << "nothing found at " << at;
    EXPECT_TRUE(rawtest::readWhole(*it->second.second) == bytes) << "not byte-identical";
  }
}

}  // namespace
}  // namespace vantrel
