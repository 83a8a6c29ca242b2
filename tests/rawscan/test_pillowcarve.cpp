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

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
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
  const std::string out = dir + "/" + name;
  const std::string xz = kPillow + "/" + name + ".xz";
  const std::string source = std::filesystem::exists(xz) ? xz : kPillow + "/" + name;
  const std::string cmd = std::filesystem::exists(xz) ? "xz -dc '" + xz + "' > '" + out + "'"
                                                      : "cp '" + source + "' '" + out + "'";
  EXPECT_EQ(vantrel::testing::runChecked({"sh", "-c", cmd}), 0) << name;
  return out;
}

// ERROR and WARNING lines, without the ones of a test run with no resources.
std::vector<std::string> complaints(const vantrel::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& [level, line] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) &&
        line.find("Cannot find resource (dezud") == std::string::npos &&
        line.find("external signature file not found") == std::string::npos)
      out.push_back(line);
  return out;
}

// A FAT16 volume of 512-byte clusters the files were copied onto in order
// and then deleted.
void makeVolume(const std::string& image, const std::vector<std::string>& files) {
  ASSERT_EQ(vantrel::testing::runChecked({"mkfs.fat", "-F", "16", "-s", "1", "-S", "512", "-C", image, "16384"}), 0);
  for (const auto& f : files)
    ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c", "MTOOLS_SKIP_CHECK=1 mcopy -i '" + image + "' '" + f + "' ::/"}),
              0);
  ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c", "MTOOLS_SKIP_CHECK=1 mdel -i '" + image + "' '::/*'"}), 0);
}

// Where the image holds bytes in one piece at a sector start, or -1.
int64_t placeOf(const std::string& image, const std::string& bytes) {
  const std::string head = bytes.substr(0, 512);
  for (size_t p = image.find(head); p != std::string::npos; p = image.find(head, p + 1))
    if (p % 512 == 0 && image.compare(p, bytes.size(), bytes) == 0) return static_cast<int64_t>(p);
  return -1;
}

TEST(PillowCarve, DeletedPicturesComeBackWholeUnderTheirType) {
  vantrel::testing::TempDir tmp("vantrel-pillowcarve");
  std::vector<std::string> files;
  for (const auto& p : kPictures) files.push_back(unpack(p.file, tmp.path));
  const std::string imageFile = tmp / "fat16.img";
  makeVolume(imageFile, files);
  const std::string image = rawtest::readBytes(imageFile);

  vantrel::testing::LogCapture log;
  TRawFileDisk disk(imageFile);
  ASSERT_TRUE(disk.open(false));
  rawtest::RawScan scan(&disk);
  scan.engine->doScan();
  std::map<int64_t, std::pair<std::string, TRawVolumeItem*>> byStart;
  for (const auto& [path, item] : scan.found()) byStart[item->dataStartByte()] = {path, item};

  for (size_t i = 0; i < std::size(kPictures); ++i) {
    SCOPED_TRACE(kPictures[i].file);
    const std::string bytes = rawtest::readBytes(files[i]);
    const int64_t at = placeOf(image, bytes);
    ASSERT_GE(at, 0) << "mcopy did not write it in one piece";
    const auto it = byStart.find(at);
    ASSERT_NE(it, byStart.end()) << "nothing found at " << at;
    const std::string& path = it->second.first;
    EXPECT_EQ(path.substr(0, path.rfind('\\')), kPictures[i].folder);
    EXPECT_EQ(it->second.second->getFileSize(), static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(rawtest::readWhole(*it->second.second) == bytes) << "not byte-identical";
  }
  EXPECT_EQ(complaints(log), std::vector<std::string>{});
  disk.close();
}

TEST(PillowCarve, DamagedPicturesAloneAndPackedEndTheScan) {
  vantrel::testing::TempDir tmp("vantrel-pillowdamaged");
  // Alone: the damaged file at the disk's start, zeros behind it.
  for (const char* name : kDamaged) {
    SCOPED_TRACE(name);
    std::string bytes = rawtest::readBytes(unpack(name, tmp.path));
    ASSERT_FALSE(bytes.empty());
    bytes.resize((bytes.size() / 512 + 64) * 512, '\0');
    TMemoryDisk disk(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    rawtest::RawScan scan(&disk);
    scan.engine->doScan();
    for (const auto& [path, item] : scan.found())
      EXPECT_LE(item->dataStartByte() + item->getFileSize(), static_cast<int64_t>(bytes.size())) << path;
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
  makeVolume(imageFile, files);
  const std::string image = rawtest::readBytes(imageFile);
  TRawFileDisk disk(imageFile);
  ASSERT_TRUE(disk.open(false));
  rawtest::RawScan scan(&disk);
  scan.engine->doScan();
  std::map<int64_t, TRawVolumeItem*> byStart;
  for (const auto& [path, item] : scan.found()) byStart[item->dataStartByte()] = item;
  for (const auto& f : good) {
    SCOPED_TRACE(f);
    const std::string bytes = rawtest::readBytes(f);
    const int64_t at = placeOf(image, bytes);
    ASSERT_GE(at, 0);
    const auto it = byStart.find(at);
    ASSERT_NE(it, byStart.end()) << "nothing found at " << at;
    EXPECT_TRUE(rawtest::readWhole(*it->second) == bytes) << "not byte-identical";
  }
  disk.close();
}

}  // namespace
}  // namespace vantrel
