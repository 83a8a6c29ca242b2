// The raw scan over pictures of the still-image formats other programs wrote:
// libpng's PngSuite and test PNGs, giflib's GIFs, and BMP, ICO, APNG, JPEG,
// TIFF, PSD and ILBM variants of ImageMagick, ffmpeg, gifsicle, cjpeg,
// libtiff, netpbm and ExifTool (data/libpng, data/giflib, data/writers, see
// their READMEs). mtools copies them onto a FAT16 volume of 512-byte clusters
// and deletes them; every one lies in one piece and must be found where it
// starts, under its type, byte for byte, with a clean log. Some rows hold
// another file's start on a sector boundary inside them: an EXIF thumbnail,
// a TIFF's JPEG strip, dark 16-bit samples that read as an icon directory.
// libpng's damaged PNGs are scanned alone and between good pictures, and
// every picture is scanned packed back to back without gaps: the scan ends,
// runs past nothing and stays quiet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/";

struct Picture {
  const char* file;    // under data/, ".xz" dropped
  const char* folder;  // where the scan lists it
  int64_t length;      // of the found file; 0: the whole file
};

const Picture kPictures[] = {
    // PngSuite: every colour type and depth, interlaced, odd sizes, transparency, filters.
    {"libpng/basn0g01.png", "image\\png", 0},
    {"libpng/basn0g16.png", "image\\png", 0},
    {"libpng/basn2c16.png", "image\\png", 0},
    {"libpng/basn3p01.png", "image\\png", 0},
    {"libpng/basn3p08.png", "image\\png", 0},
    {"libpng/basn4a16.png", "image\\png", 0},
    {"libpng/basn6a16.png", "image\\png", 0},
    {"libpng/ftbbn0g01.png", "image\\png", 0},
    {"libpng/ftbrn2c08.png", "image\\png", 0},
    {"libpng/ftbwn3p08.png", "image\\png", 0},
    {"libpng/ftp1n3p08.png", "image\\png", 0},
    {"libpng/ibasn0g02.png", "image\\png", 0},
    {"libpng/ibasn0g08.png", "image\\png", 0},
    {"libpng/ibasn3p08.png", "image\\png", 0},
    {"libpng/ibasn6a16.png", "image\\png", 0},
    {"libpng/iftbbn0g04.png", "image\\png", 0},
    {"libpng/iftbgn2c16.png", "image\\png", 0},
    {"libpng/iftp0n2c08.png", "image\\png", 0},
    {"libpng/testpngs_gray-16-linear-tRNS.png", "image\\png", 0},
    {"libpng/testpngs_gray-2-1.8.png", "image\\png", 0},
    {"libpng/testpngs_palette-8-tRNS.png", "image\\png", 0},
    {"libpng/testpngs_rgb-8-linear.png", "image\\png", 0},
    {"libpng/testpngs_rgb-alpha-16-sRGB.png", "image\\png", 0},
    {"libpng/badpal_regression-palette-8.png", "image\\png", 0},
    {"libpng/visupng_VisualPng.ico", "image\\ico", 0},
    {"writers/apng_ffmpeg.png", "image\\png", 0},
    {"writers/png_interlaced.png", "image\\png", 0},
    {"writers/png_text_after_idat.png", "image\\png", 0},
    // GIF87a and GIF89a, interlaced, animated, comments, application extensions.
    {"giflib/fire.gif", "image\\gif", 0},
    {"giflib/gifgrid.gif", "image\\gif", 0},
    // The 0x1A padding behind the trailer is no part of the picture.
    {"giflib/porsche.gif", "image\\gif", 5513},
    {"giflib/treescap-interlaced.gif", "image\\gif", 0},
    {"giflib/treescap.gif", "image\\gif", 0},
    {"giflib/wedge.gif", "image\\gif", 0},
    {"giflib/welcome2.gif", "image\\gif", 0},
    {"giflib/x-trans.gif", "image\\gif", 0},
    {"writers/gifsicle_fire-O3.gif", "image\\gif", 0},
    {"writers/gifsicle_multi.gif", "image\\gif", 0},
    {"writers/gifsicle_porsche-interlaced.gif", "image\\gif", 0},
    {"writers/gifsicle_x-trans-comment.gif", "image\\gif", 0},
    // BMP: OS/2 and v3/v4/v5 headers, RLE8, palettes, bit fields, top-down.
    {"writers/bmp_bmp2.bmp", "image\\bitmap", 0},
    {"writers/bmp_bmp3.bmp", "image\\bitmap", 0},
    {"writers/bmp_bmp5.bmp", "image\\bitmap", 0},
    {"writers/bmp_v4.bmp", "image\\bitmap", 0},
    {"writers/bmp_topdown24.bmp", "image\\bitmap", 0},
    {"writers/bmp_rle8.bmp", "image\\bitmap", 0},
    {"writers/bmp_pal4.bmp", "image\\bitmap", 0},
    {"writers/bmp_pal8.bmp", "image\\bitmap", 0},
    {"writers/bmp_mono1.bmp", "image\\bitmap", 0},
    {"writers/bmp_os2pal4.bmp", "image\\bitmap", 0},
    {"writers/bmp_rgb565.bmp", "image\\bitmap", 0},
    {"writers/bmp_rgba32.bmp", "image\\bitmap", 0},
    {"writers/bmp_ff_rgb444le.bmp", "image\\bitmap", 0},
    {"writers/bmp_ff_rgb555le.bmp", "image\\bitmap", 0},
    {"writers/bmp_ff_bgra.bmp", "image\\bitmap", 0},
    {"writers/bmp_ff_monob.bmp", "image\\bitmap", 0},
    // Icons and a cursor.
    {"writers/ico_three_sizes.ico", "image\\ico", 0},
    {"writers/ico_png_member.ico", "image\\ico", 0},
    {"pillow/deerstalker.cur", "image\\cur", 0},
    // JPEG.
    {"writers/jpeg_base.jpg", "image\\jpeg", 0},
    {"writers/jpeg_prog.jpg", "image\\jpeg", 0},
    {"writers/jpeg_restart.jpg", "image\\jpeg", 0},
    {"writers/jpeg_arith.jpg", "image\\jpeg", 0},
    {"writers/jpeg_gray.jpg", "image\\jpeg", 0},
    {"writers/jpeg_im444.jpg", "image\\jpeg", 0},
    {"writers/jpeg_exifthumb.jpg", "image\\jpeg", 0},
    {"writers/jpeg_xmp.jpg", "image\\jpeg", 0},
    {"writers/jpeg_exif_thumb_at_512.jpg", "image\\jpeg", 0},
    {"writers/jpeg_ffmpeg_lossless.jpg", "image\\jpeg", 0},
    // TIFF.
    {"writers/tiff_lzw.tif", "image\\tiff", 0},
    {"writers/tiff_msb_zip.tif", "image\\tiff", 0},
    {"writers/tiff_multi.tif", "image\\tiff", 0},
    {"writers/tiff_tiled.tif", "image\\tiff", 0},
    {"writers/tiff_g4.tif", "image\\tiff", 0},
    // ExifTool pads the last strip to an even length; no directory names the pad byte.
    {"writers/tiff_exif.tif", "image\\tiff", 7289},
    {"writers/tiff_jpeg.tif", "image\\tiff", 0},
    {"writers/tiff_pnm.tif", "image\\tiff", 0},
    {"writers/tiff_jpeg_strip_at_512.tif", "image\\tiff", 0},
    // Dark samples of 0 and 1 make icon directories in the pixels.
    {"writers/tiff_dark16_a.tif", "image\\tiff", 0},
    {"writers/tiff_dark16_b.tif", "image\\tiff", 0},
    // Photoshop and ILBM.
    {"writers/psd_rle.psd", "image\\psd", 0},
    {"writers/psd_raw.psd", "image\\psd", 0},
    {"writers/psd_layers.psd", "image\\psd", 0},
    {"writers/psd16.psd", "image\\psd", 0},
    {"writers/ilbm_c.iff", "application\\x-iff", 0},
    {"writers/ilbm_nc.iff", "application\\x-iff", 0},
    {"writers/ilbm16.iff", "application\\x-iff", 0},
    {"writers/ilbmham.iff", "application\\x-iff", 0},
};

// libpng's PNGs damaged on purpose: bad checksums, chunk lengths far beyond the file.
const char* const kDamaged[] = {
    "libpng/crashers_bad_iCCP.png",
    "libpng/crashers_badadler.png",
    "libpng/crashers_badcrc.png",
    "libpng/crashers_empty_ancillary_chunks.png",
    "libpng/crashers_huge_IDAT.png",
    "libpng/crashers_huge_iCCP_chunk.png",
    "libpng/crashers_huge_juNK_unsafe_to_copy.png",
    "libpng/crashers_huge_tEXt_chunk.png",
};

// The file of data/ into dir, unpacked.
std::string unpack(const std::string& name, const std::string& dir) {
  const size_t slash = name.rfind('/');
  return rawtest::unpackSample(kData + name.substr(0, slash), name.substr(slash + 1), dir);
}

TEST(PictureCarve, DeletedPicturesComeBackWholeUnderTheirType) {
  vantrel::testing::TempDir tmp("vantrel-picturecarve");
  std::vector<std::string> files;
  for (const auto& p : kPictures) files.push_back(unpack(p.file, tmp.path));
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));

  for (size_t i = 0; i < std::size(kPictures); ++i) {
    SCOPED_TRACE(kPictures[i].file);
    ASSERT_NO_FATAL_FAILURE(
        rawtest::expectFoundWhereItLies(volume, files[i], kPictures[i].folder, kPictures[i].length));
  }
  EXPECT_EQ(rawtest::complaints(volume.log), std::vector<std::string>{});
}

// A JPEG written over a deleted uncompressed TIFF from its fifth sector on:
// the TIFF's header claims those sectors, the JPEG's own structure ends the
// TIFF there and the JPEG is found whole. A lossless picture has no
// quantisation table and is a picture all the same.
TEST(PictureCarve, JpegWrittenOverATiffEndsIt) {
  vantrel::testing::TempDir tmp("vantrel-picturecut");
  const std::string tiff = rawtest::readBytes(unpack("writers/tiff_pnm.tif", tmp.path));
  const char* const jpegs[] = {"writers/jpeg_base.jpg", "writers/jpeg_ffmpeg_lossless.jpg"};
  constexpr int64_t kAt = 4 * 512;
  for (const char* name : jpegs) {
    SCOPED_TRACE(name);
    const std::string jpeg = rawtest::readBytes(unpack(name, tmp.path));
    ASSERT_LT(kAt + static_cast<int64_t>(jpeg.size()), static_cast<int64_t>(tiff.size()));
    std::string disk = tiff;
    disk.replace(kAt, jpeg.size(), jpeg);
    disk = rawtest::zeroPadded(disk, 4);
    rawtest::MemoryScan mem(disk);
    std::map<int64_t, std::pair<std::string, TRawVolumeItem*>> byStart;
    for (const auto& [path, item] : mem.scan.found()) byStart[item->dataStartByte()] = {path, item};
    ASSERT_EQ(byStart.count(0), 1u);
    EXPECT_EQ(rawtest::folderOf(byStart[0].first), "image\\tiff");
    EXPECT_EQ(byStart[0].second->getFileSize(), kAt);
    ASSERT_EQ(byStart.count(kAt), 1u) << "the JPEG is not found";
    EXPECT_EQ(rawtest::folderOf(byStart[kAt].first), "image\\jpeg");
    EXPECT_TRUE(rawtest::readWhole(*byStart[kAt].second) == jpeg) << "not byte-identical";
  }
}

TEST(PictureCarve, DamagedAndPackedPicturesEndTheScan) {
  vantrel::testing::TempDir tmp("vantrel-picturedamaged");
  // Alone: the damaged file at the disk's start, zeros behind it.
  for (const char* name : kDamaged) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(rawtest::expectAloneRunsPastNothing(rawtest::readBytes(unpack(name, tmp.path))));
  }
  // Between good pictures on a volume: each good one is still found whole.
  std::vector<std::string> files;
  std::vector<size_t> good;
  for (size_t i = 0; i < std::size(kDamaged); ++i) {
    files.push_back(unpack(kDamaged[i], tmp.path));
    good.push_back((i * 11) % std::size(kPictures));
    files.push_back(unpack(kPictures[good.back()].file, tmp.path));
  }
  {
    rawtest::DeletedVolumeScan volume;
    ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "damaged.img", files));
    for (size_t k : good) {
      SCOPED_TRACE(kPictures[k].file);
      std::string bytes = rawtest::readBytes(unpack(kPictures[k].file, tmp.path));
      const int64_t at = rawtest::placeOf(volume.image, bytes);
      ASSERT_GE(at, 0);
      if (kPictures[k].length > 0) bytes.resize(static_cast<size_t>(kPictures[k].length));
      const auto it = volume.byStart.find(at);
      ASSERT_NE(it, volume.byStart.end()) << "nothing found at " << at;
      EXPECT_TRUE(rawtest::readWhole(*it->second.second) == bytes) << "not byte-identical";
    }
  }
  // Every good picture packed back to back without gaps, the first at the
  // disk's start: it is found whole, nothing runs past the disk, the log
  // stays clean.
  std::string packed;
  for (const auto& p : kPictures) packed += rawtest::readBytes(unpack(p.file, tmp.path));
  const std::string first = rawtest::readBytes(unpack(kPictures[0].file, tmp.path));
  packed = rawtest::zeroPadded(packed, 16);
  rawtest::MemoryScan mem(packed);
  const auto found = mem.scan.found();
  rawtest::expectNoneRunsPast(found, static_cast<int64_t>(packed.size()));
  bool firstWhole = false;
  for (const auto& [path, item] : found)
    if (item->dataStartByte() == 0) firstWhole = rawtest::readWhole(*item) == first;
  EXPECT_TRUE(firstWhole);
  EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel
