// The raw scan over ExifTool's test files (data/exiftool/, see its README):
// JPEGs of many cameras and programs with their maker notes, XMP, IPTC, FLIR
// and extended XMP segments, camera raws (RAF, X3F, NEF, CR2, DNG), a GeoTIFF,
// PNG, GIF, BMP, ICO, JPEG 2000, PCX, PSP and EPS pictures, and documents and
// archives (RTF, PDF, PowerPoint, ZIP, gzip, OOXML, OpenDocument, iWork);
// some carry the metadata programs append behind a picture's end (an AXS
// block, a Photo Mechanic record, Canon's recipe data), which is theirs.
// Many were cut short by their author to keep his suite small. mtools copies
// them onto a FAT16 volume of 512-byte clusters and deletes them: each must be
// found where it starts, under its type, and come back byte for byte; a kind
// whose format gives no end (TIFF camera raws, PCX, PSP, EPS) must hold the
// whole file and run on only to the next file found. Alone on a disk and all
// packed together back to back, the scan ends, finds the files at the disk's
// start and logs no problem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kExifTool = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/exiftool";

enum class End {
  kWhole,  // found with its own length, byte for byte
  kOpen,   // the whole file, then the disk's bytes up to the next file found
};

struct Sample {
  const char* file;    // in data/exiftool, ".xz" dropped
  const char* folder;  // where the scan lists it
  End end;
};

// In the order they go onto the volume: each kind without an end is followed
// by one the scan finds, which ends it.
const Sample kSamples[] = {
    {"Canon.jpg", "image\\jpeg", End::kWhole},
    {"Nikon.jpg", "image\\jpeg", End::kWhole},
    {"Nikon.nef", "image\\nef", End::kOpen},
    {"Olympus2.jpg", "image\\jpeg", End::kWhole},
    {"Sony.jpg", "image\\jpeg", End::kWhole},
    {"CanonRaw.cr2", "image\\cr2", End::kOpen},
    {"Pentax.jpg", "image\\jpeg", End::kWhole},
    {"Panasonic.jpg", "image\\jpeg", End::kWhole},
    {"DNG.dng", "image\\dng", End::kOpen},
    {"Kodak.jpg", "image\\jpeg", End::kWhole},
    {"Casio.jpg", "image\\jpeg", End::kWhole},
    {"FujiFilm.jpg", "image\\jpeg", End::kWhole},
    {"FujiFilm.raf", "image\\x-raf", End::kWhole},
    {"Minolta.jpg", "image\\jpeg", End::kWhole},
    {"Ricoh.jpg", "image\\jpeg", End::kWhole},
    {"Sigma.x3f", "image\\x3f", End::kWhole},
    {"Sanyo.jpg", "image\\jpeg", End::kWhole},
    {"SigmaDP2.x3f", "image\\x3f", End::kWhole},
    {"Sigma.jpg", "image\\jpeg", End::kWhole},
    {"GoPro.jpg", "image\\jpeg", End::kWhole},
    {"Apple.jpg", "image\\jpeg", End::kWhole},
    {"FLIR.jpg", "image\\jpeg", End::kWhole},
    {"GeoTiff.tif", "image\\tiff", End::kWhole},
    {"ExifTool.tif", "image\\tiff", End::kWhole},  // of a Canon camera, no raw
    {"ExtendedXMP.jpg", "image\\jpeg", End::kWhole},
    {"XMP.jpg", "image\\jpeg", End::kWhole},
    {"IPTC.jpg", "image\\jpeg", End::kWhole},
    {"Writer.jpg", "image\\jpeg", End::kWhole},
    {"AFCP.jpg", "image\\jpeg", End::kWhole},
    {"PhotoMechanic.jpg", "image\\jpeg", End::kWhole},
    {"CanonRaw.crw", "image\\crw", End::kWhole},
    {"ExifTool.jps", "image\\jpeg", End::kWhole},
    {"JVC.jpg", "image\\jpeg", End::kWhole},
    {"Motorola.jpg", "image\\jpeg", End::kWhole},
    {"Canon1DmkIII.jpg", "image\\jpeg", End::kWhole},
    {"InfiRay.jpg", "image\\jpeg", End::kWhole},
    {"PNG.png", "image\\png", End::kWhole},
    {"PCX.pcx", "image\\x-pcx", End::kOpen},
    {"GIF.gif", "image\\gif", End::kWhole},
    {"PSP.psp", "image\\x-psp", End::kOpen},
    {"BMP.bmp", "image\\bitmap", End::kWhole},
    {"Photoshop.psd", "image\\psd", End::kWhole},
    {"PostScript.eps", "image\\eps", End::kOpen},
    {"ICO.ico", "image\\ico", End::kWhole},
    {"Jpeg2000.jp2", "image\\jp2", End::kWhole},
    {"RTF.rtf", "document\\rtf", End::kWhole},
    {"PDF.pdf", "document\\pdf", End::kWhole},
    {"ZIP.zip", "application\\zip-compressed", End::kWhole},
    {"PDF2.pdf", "document\\pdf", End::kWhole},
    {"ZIP.gz", "application\\x-gzip", End::kWhole},
    {"OOXML.docx", "application\\zip-msword", End::kWhole},
    {"OpenDoc.ods", "application\\zip-compressed", End::kWhole},
    {"iWork.numbers", "application\\zip-compressed", End::kWhole},
    {"CaptureOne.eip", "application\\zip-compressed", End::kWhole},
    {"FlashPix.ppt", "application\\mspowerpoint", End::kWhole},
};

// The file of data/exiftool into dir, unpacked.
std::string unpack(const std::string& name, const std::string& dir) {
  return rawtest::unpackSample(kExifTool, name, dir);
}

TEST(ExifToolCarve, DeletedFilesComeBackWholeUnderTheirType) {
  vantrel::testing::TempDir tmp("vantrel-exiftoolcarve");
  std::vector<std::string> files;
  for (const auto& s : kSamples) files.push_back(unpack(s.file, tmp.path));
  const std::string imageFile = tmp / "fat16.img";
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(imageFile, files));
  const std::string& image = volume.image;
  const auto& byStart = volume.byStart;

  // mcopy writes the files one after the other: each is looked for behind the one before.
  size_t from = 0;
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    SCOPED_TRACE(kSamples[i].file);
    const std::string bytes = rawtest::readBytes(files[i]);
    const int64_t at = rawtest::placeOf(image, bytes, from);
    ASSERT_GE(at, 0) << "mcopy did not write it in one piece";
    from = static_cast<size_t>(at) + bytes.size();
    const auto it = byStart.find(at);
    ASSERT_NE(it, byStart.end()) << "nothing found at " << at;
    const auto& [path, item] = it->second;
    EXPECT_EQ(rawtest::folderOf(path), kSamples[i].folder);
    const std::string saved = rawtest::readWhole(*item);
    if (kSamples[i].end == End::kWhole) {
      EXPECT_EQ(item->getFileSize(), static_cast<int64_t>(bytes.size()));
      EXPECT_TRUE(saved == bytes) << "not byte-identical";
    } else {
      EXPECT_TRUE(saved.compare(0, bytes.size(), bytes) == 0) << "does not hold the whole file";
      const auto next = std::next(it);
      ASSERT_NE(next, byStart.end()) << "nothing found behind it";
      EXPECT_EQ(at + item->getFileSize(), next->first) << "does not end where the next file begins";
    }
  }
  EXPECT_EQ(rawtest::complaints(volume.log), std::vector<std::string>{});
}

TEST(ExifToolCarve, FilesAloneAndPackedBackToBack) {
  vantrel::testing::TempDir tmp("vantrel-exiftoolpacked");
  std::string packed;
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.file);
    const std::string bytes = rawtest::readBytes(unpack(s.file, tmp.path));
    ASSERT_FALSE(bytes.empty());
    packed += bytes;
    // Alone at the disk's start, zeros behind it.
    const std::string alone = rawtest::zeroPadded(bytes, 16);
    rawtest::MemoryScan mem(alone);
    const auto byStart = rawtest::foundByStart(mem.scan);
    const auto it = byStart.find(0);
    ASSERT_NE(it, byStart.end());
    EXPECT_EQ(rawtest::folderOf(it->second.first), s.folder);
    const std::string saved = rawtest::readWhole(*it->second.second);
    EXPECT_TRUE(s.end == End::kWhole ? saved == bytes : saved == alone) << "not the file, or not to the disk's end";
    EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
  }
  // All of them without gaps: most start inside a sector and are not looked
  // for, but the scan ends, nothing found runs past the disk, and the first
  // file is found at the start.
  packed = rawtest::zeroPadded(packed, 16);
  rawtest::MemoryScan mem(packed);
  EXPECT_TRUE(rawtest::foundByStart(mem.scan).count(0));
  rawtest::expectNoneRunsPast(mem.scan.found(), static_cast<int64_t>(packed.size()));
  EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel
