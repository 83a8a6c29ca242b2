// Files that end with the disk: a memory disk or an image file whose size is
// no whole number of 512-byte blocks holds a file up to its last byte, and the
// disk, made of whole blocks, shows all but that last partial block. Each file
// is found at the disk's start, under its type, with every byte the disk
// holds, and the scan logs no complaint: the file is sound, only the disk's
// end cuts it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

struct Case {
  const char* fixtures;  // "corpus" (carve_corpus.sh), "av" (av_fixtures.sh) or "docs" (docs_fixtures.sh)
  const char* file;      // under sources/
  const char* folder;
};

// Written by real tools; their ends lie in the block past the disk's last.
// Among them: headers that state the size (BMP, WAV, AU, AIFF-C, ASF,
// RealMedia), a TIFF whose directory is written last, JPEGs whose end marker
// lies beyond the disk, frame and triplet walks that reach the disk's end
// (MP3, MXF), chunk, page and entry walks (PNG, GIF, Ogg, zip), and member
// and tag walks (LHA, ar, Debian package, FLV).
const Case kCases[] = {
    {"corpus", "c0_v5.bmp", "image\\bitmap"},
    {"corpus", "c0_cd.wav", "audio\\wav"},
    {"corpus", "c0_base.jpg", "image\\jpeg"},
    {"corpus", "c0_prog.jpg", "image\\jpeg"},
    {"corpus", "c0_lzw.tif", "image\\tiff"},
    {"corpus", "c0_pages.tif", "image\\tiff"},
    {"corpus", "c0_cbr.mp3", "audio\\mp3"},
    {"corpus", "c0_short.mp3", "audio\\mp3"},
    {"corpus", "c0_def.zip", "application\\zip-compressed"},
    {"corpus", "c0_q3.ogg", "audio\\ogg"},
    {"corpus", "c0_pic.gif", "image\\gif"},
    {"corpus", "c0_rgb.png", "image\\png"},
    {"av", "movie.mxf", "video\\mxf"},
    {"av", "movie.rm", "audio\\x-rm"},
    {"av", "tone.au", "audio\\x-au"},
    {"av", "movie.asf", "video\\x-ms-asf"},
    {"av", "tone.aifc", "application\\x-aif"},
    // Walks of members and tags: the last one's data runs past the disk's end.
    {"docs", "level0.lzh", "archive\\lha"},
    {"docs", "level2.lzh", "archive\\lha"},
    {"docs", "plain.a", "application\\x-ar"},
    {"docs", "fixture.deb", "application\\x-deb"},
    {"av", "movie.flv", "video\\x-flv"},
};

std::string sourcesOf(const std::string& fixtures) {
  const std::string& dir = fixtures == "av"     ? rawtest::fixturesOf("av_fixtures.sh", "av")
                           : fixtures == "docs" ? rawtest::fixturesOf("docs_fixtures.sh", "rawdocs")
                                                : rawtest::fixturesOf("carve_corpus.sh", "carvecorpus");
  return dir.empty() ? std::string() : dir + "/sources/";
}

// The scan found the file at 0 under its folder with the disk's bytes, and nothing else, quietly.
void expectFoundToTheDisksEnd(const std::map<std::string, TRawVolumeItem*>& found, const std::string& bytes, int64_t diskSize, const Case& c,
                              const std::vector<std::string>& complaints) {
  ASSERT_EQ(found.size(), 1u);
  const auto& [path, item] = *found.begin();
  EXPECT_EQ(rawtest::folderOf(path), c.folder);
  EXPECT_EQ(item->dataStartByte(), 0);
  EXPECT_EQ(item->getFileSize(), diskSize);
  EXPECT_TRUE(rawtest::readWhole(*item) == bytes.substr(0, static_cast<size_t>(diskSize))) << "not its bytes";
  EXPECT_EQ(complaints, std::vector<std::string>{});
}

TEST(DiskEndCarve, AFileEndingInTheDisksPartialLastBlockIsFoundToTheDisksEndQuietly) {
  vantrel::testing::TempDir tmp("vantrel-diskend");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string sources = sourcesOf(c.fixtures);
    ASSERT_FALSE(sources.empty());
    const std::string bytes = rawtest::readBytes(sources + c.file);
    ASSERT_NE(bytes.size() % 512, 0u) << "the file must end inside a block";
    const auto diskSize = static_cast<int64_t>(bytes.size() / 512 * 512);
    {
      SCOPED_TRACE("memory disk");
      rawtest::MemoryScan mem(bytes);
      ASSERT_EQ(mem.disk.getSize(), diskSize);
      expectFoundToTheDisksEnd(mem.scan.found(), bytes, diskSize, c, rawtest::complaints(mem.log));
    }
    {
      SCOPED_TRACE("image file");
      const std::string image = tmp / (std::string(c.file) + ".img");
      std::ofstream(image, std::ios::binary) << bytes;
      vantrel::testing::LogCapture log;
      TRawFileDisk disk(image);
      ASSERT_TRUE(disk.open(false));
      rawtest::RawScan scan(&disk);
      scan.engine->doScan();
      expectFoundToTheDisksEnd(scan.found(), bytes, diskSize, c, rawtest::complaints(log));
      disk.close();
    }
  }
}

}  // namespace
}  // namespace vantrel
