// The audio and video analysers on files made by real tools (sox, lame,
// oggenc, ffmpeg, opj_compress, netpbm): the raw scan of an image holding them
// all finds every file under its type folder, the files with an exact end save
// byte-identical and the open-ended ones (cut AVI and Ogg, the ISO media
// family, compressed SWF) run to the next start; MP3 frame counts and ADTS
// versions on the real streams; box-structured files cut short end at the
// files written after the cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rawscan/analysers/aacstreamanalyser.h"
#include "rawscan/analysers/mp3streamanalyser.h"
#include "rawscan/analysers/mxfstreamanalyser.h"
#include "rawscan/analysers/qtstreamanalyser.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"
#include "tests/rawscan/rawscantestutil.h"

namespace vantrel {
namespace {

using rawtest::RawScan;

const std::string& avFixtures() { return rawtest::fixturesOf("av_fixtures.sh", "av"); }

std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string s = rawtest::readBytes(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The file padded with zero sectors behind it, as one disk.
std::vector<uint8_t> onDisk(const std::string& path, size_t zeros = 4096) {
  std::vector<uint8_t> b = fileBytes(path);
  b.resize((b.size() + 511) / 512 * 512 + zeros, 0);
  return b;
}

TEST(AVCarve, EveryFileOfTheImageIsFoundUnderItsTypeAndSavesByteIdentical) {
  const std::string dir = avFixtures();
  ASSERT_FALSE(dir.empty());
  rawtest::expectImageCarvedAsManifest(dir, "av.img", "av.manifest", 38u);
}

TEST(AVCarve, AShortMP3NeedsACleanEnd) {
  const std::string dir = avFixtures();
  ASSERT_FALSE(dir.empty());
  // A frame header with its sync bits whose bitrate index is invalid: the
  // stream was cut by a damaged frame, not ended.
  const std::vector<uint8_t> broken = {0xFF, 0xFB, 0xF0, 0x00};
  struct Case {
    const char* file;
    bool brokenAfter;
    bool found;
    int32_t frames;
  };
  for (const Case& c : {Case{"frames99.mp3", false, true, 99}, Case{"frames99.mp3", true, false, 0},
                        Case{"frames100.mp3", false, true, 100}, Case{"frames100.mp3", true, true, 100}}) {
    SCOPED_TRACE(std::string(c.file) + (c.brokenAfter ? " + broken header" : " + zeros"));
    const std::vector<uint8_t> bytes = fileBytes(dir + "/" + c.file);
    std::vector<uint8_t> disk = bytes;
    if (c.brokenAfter) disk.insert(disk.end(), broken.begin(), broken.end());
    disk.resize((disk.size() + 511) / 512 * 512 + 4096, 0);
    rawtest::StreamDisk d(disk, rawtest::DiskKind::Memory);
    TMP3StreamAnalyser a;
    TAnalyseResult r;
    ASSERT_EQ(a.detect(*d.stream, r), c.found);
    if (c.found) {
      EXPECT_EQ(a.validFrames, c.frames);
      EXPECT_EQ(r.stop, static_cast<int64_t>(bytes.size()) - 1);
      EXPECT_FALSE(r.openEnd);
    }
  }
}

TEST(AVCarve, LowSampleRateLayerIIIFramesAreHalfAsLong) {
  const std::string dir = avFixtures();
  ASSERT_FALSE(dir.empty());
  // lame writes MPEG 2 at 22050 Hz and MPEG 2.5 at 8000 Hz: 576 samples a frame.
  for (const auto& [file, version] : std::vector<std::pair<std::string, int>>{{"mpeg2.mp3", 2}, {"mpeg25.mp3", 0}}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = fileBytes(dir + "/sources/" + file);
    rawtest::StreamDisk d(onDisk(dir + "/sources/" + file), rawtest::DiskKind::ImageFile);
    TMP3StreamAnalyser a;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(*d.stream, r));
    EXPECT_EQ(a.version, version);
    EXPECT_EQ(r.stop, static_cast<int64_t>(bytes.size()) - 1) << "the ID3v1 tag ends the file";
  }
}

TEST(AVCarve, AdtsStreamsOfMpeg2AreFoundAndOfMpeg4AreNot) {
  const std::string dir = avFixtures();
  ASSERT_FALSE(dir.empty());
  const std::vector<uint8_t> bytes = fileBytes(dir + "/mpeg2aac.aac");
  {
    rawtest::StreamDisk d(onDisk(dir + "/mpeg2aac.aac"), rawtest::DiskKind::Memory);
    TAACStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(*d.stream, r));
    EXPECT_EQ(r.mime, "audio/aac");
    EXPECT_EQ(r.stop, static_cast<int64_t>(bytes.size()) - 1);
    EXPECT_GT(a.frameCount, 2);
  }
  rawtest::StreamDisk d(onDisk(dir + "/mpeg4aac.aac"), rawtest::DiskKind::Memory);
  TAACStreamAnalyser a;
  TAnalyseResult r;
  EXPECT_FALSE(a.detect(*d.stream, r));
}

TEST(AVCarve, AdtsIsTriedOnlyWithoutTheSignatureMatcher) {
  const std::string dir = avFixtures();
  ASSERT_FALSE(dir.empty());
  const std::vector<uint8_t> bytes = fileBytes(dir + "/mpeg2aac.aac");
  for (bool matcher : {true, false}) {
    SCOPED_TRACE(matcher ? "matcher on" : "matcher off");
    TMemoryDisk disk(onDisk(dir + "/mpeg2aac.aac"));
    ASSERT_TRUE(disk.open(false));
    RawScan scan(&disk);
    scan.engine->setOption(matcher, TRecoveryOption::UseSigMatcherInRawAnalyser);
    scan.engine->doScan();
    const auto found = scan.found();
    if (matcher) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found.begin()->first, "audio\\aac\\0.aac");
      EXPECT_TRUE(rawtest::readWhole(*found.begin()->second) == std::string(bytes.begin(), bytes.end()));
    }
    disk.close();
  }
}

// Where the last top-level box of a box-structured file begins and how long
// it says it is.
std::pair<size_t, size_t> lastTopBox(const std::string& file) {
  auto be32At = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(file[at])) << 24 | static_cast<uint8_t>(file[at + 1]) << 16 |
           static_cast<uint8_t>(file[at + 2]) << 8 | static_cast<uint8_t>(file[at + 3]);
  };
  size_t at = 0;
  size_t last = 0;
  size_t size = 0;
  while (at + 8 <= file.size()) {
    size = be32At(at);
    if (size < 8) break;
    last = at;
    at += size;
  }
  return {last, size};
}

TEST(AVCarve, AWholeJP2CodestreamVouchesForItsEnd) {
  const std::string dir = avFixtures();
  ASSERT_FALSE(dir.empty());
  const std::vector<uint8_t> bytes = fileBytes(dir + "/sources/pic.jp2");
  rawtest::StreamDisk d(onDisk(dir + "/sources/pic.jp2"), rawtest::DiskKind::Memory);
  TQTStreamAnalyser a;
  TAnalyseResult r;
  ASSERT_TRUE(a.detect(*d.stream, r));
  EXPECT_EQ(r.stop, static_cast<int64_t>(bytes.size()) - 1);
  EXPECT_FALSE(r.claimedEnd);
  EXPECT_EQ(r.claimedFrom, 0) << "its codestream ends with its end marker at the box's end";
}

TEST(AVCarve, BoxFilesCutShortHideNoFileWrittenAfterThem) {
  const std::string dir = avFixtures();
  ASSERT_FALSE(dir.empty());
  enum class Cut { TwoThirds, InLastBox };
  struct Case {
    const char* file;  // under sources/
    const char* folder;
    Cut cut;
  };
  // Cut at two thirds most land inside their media data; the movie header
  // written last by ffmpeg, a JPEG 2000 codestream or a HEIF's media data are
  // cut in the middle as well.
  const Case cases[] = {
      {"pic.jp2", "image\\jp2", Cut::TwoThirds},
      {"pic.jp2", "image\\jp2", Cut::InLastBox},
      {"movie.mov", "video\\quicktime", Cut::TwoThirds},
      {"movie.mov", "video\\quicktime", Cut::InLastBox},
      {"movie.mp4", "video\\mp4", Cut::TwoThirds},
      {"movie.mp4", "video\\mp4", Cut::InLastBox},
      {"fast.mp4", "video\\mp4", Cut::TwoThirds},
      {"dash.mp4", "video\\mp4", Cut::TwoThirds},
      {"cmaf.mp4", "video\\mp4", Cut::InLastBox},
      {"movie.3gp", "video\\3gpp", Cut::InLastBox},
      {"movie.3g2", "video\\3gpp2", Cut::TwoThirds},
      {"song.m4a", "audio\\m4a", Cut::InLastBox},
      {"movie.f4v", "video\\f4v", Cut::InLastBox},
      {"pic.heic", "video\\quicktime", Cut::InLastBox},
  };
  struct After {
    const char* file;
    const char* folder;
  };
  const After kAfter[] = {{"tone.wav", "audio\\wav"}, {"tone.ogg", "audio\\ogg"}};
  vantrel::testing::TempDir tmp("vantrel-boxcut");
  std::vector<std::string> files;
  std::vector<const char*> folders;
  std::vector<bool> cut;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string whole = rawtest::readBytes(dir + "/sources/" + c.file);
    ASSERT_FALSE(whole.empty()) << c.file;
    size_t length = whole.size() * 2 / 3;
    if (c.cut == Cut::InLastBox) {
      const auto [at, size] = lastTopBox(whole);
      ASSERT_GT(at, 0u) << c.file;
      length = at + size / 2;
    }
    const std::string name = tmp / ("cut" + std::to_string(i) + "-" + c.file);
    std::ofstream(name, std::ios::binary) << whole.substr(0, length);
    files.push_back(name);
    folders.push_back(c.folder);
    cut.push_back(true);
    for (const After& a : kAfter) {
      const std::string after = tmp / (std::to_string(i) + "-" + a.file);
      std::filesystem::copy_file(dir + "/sources/" + a.file, after);
      files.push_back(after);
      folders.push_back(a.folder);
      cut.push_back(false);
    }
  }
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "cut.img", files));
  rawtest::expectEachFoundWhereItLies(
      volume, files, [&](size_t i, const std::string& bytes, const rawtest::FoundByStart::mapped_type& found) {
        EXPECT_EQ(rawtest::folderOf(found.first), folders[i]);
        const std::string saved = rawtest::readWhole(*found.second);
        if (cut[i]) {
          EXPECT_TRUE(saved.compare(0, bytes.size(), bytes) == 0) << "the cut file's bytes are not all saved";
        } else {
          EXPECT_TRUE(saved == bytes) << "not found whole";
        }
      });
}

// Packet streams cut at a sector boundary inside a packet, triplet or chunk,
// as a file system that put the rest elsewhere leaves them, another file
// written from the next sector on: the cut packet's length reaches into that
// file's first sector, whose start must still be found. The stream ends there, and
// the file behind it is found whole.
TEST(AVCarve, PacketStreamsCutInsideAPacketHideNoFileWrittenAfterThem) {
  const std::string dir = avFixtures();
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* file;  // under sources/
    const char* folder;
    size_t packet;  // its packets' length; 0: triplets or chunks of any length
  };
  const Case cases[] = {
      {"stream.ts", "video\\m2ts", 188},
      {"stream.m2ts", "video\\m2ts", 192},
      {"movie.mxf", "video\\mxf", 0},
      // Chunks of any length, the data chunk's packets in them.
      {"movie.rm", "audio\\x-rm", 0},
  };
  const std::string ogg = rawtest::readBytes(dir + "/sources/tone.ogg");
  ASSERT_FALSE(ogg.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string whole = rawtest::readBytes(dir + "/sources/" + c.file);
    // Half way, at a sector boundary that is no packet boundary.
    size_t cut = whole.size() / 2 / 512 * 512;
    while (c.packet > 0 && cut > 0 && cut % c.packet == 0) cut -= 512;
    ASSERT_GT(cut, 0u);
    const std::string image = whole.substr(0, cut) + rawtest::zeroPadded(ogg, 64);
    rawtest::MemoryScan mem(image);
    const auto byStart = rawtest::foundByStart(mem.scan);
    const auto first = byStart.find(0);
    ASSERT_NE(first, byStart.end());
    EXPECT_EQ(rawtest::folderOf(first->second.first), c.folder);
    EXPECT_EQ(first->second.second->getFileSize(), static_cast<int64_t>(cut));
    rawtest::expectFoundWholeAt(byStart, static_cast<int64_t>(cut), "audio\\ogg", ogg,
                                "the file written after the cut");
  }
}

TEST(AVCarve, FfmpegMxfHasShortFormLengthsAndIsFollowedToItsEnd) {
  const std::string dir = avFixtures();
  ASSERT_FALSE(dir.empty());
  const std::vector<uint8_t> bytes = fileBytes(dir + "/sources/movie.mxf");
  // The triplets counted on their own: keys of 16 bytes, then BER lengths.
  size_t at = 0;
  int shortForm = 0;
  int triplets = 0;
  while (at + 17 <= bytes.size()) {
    ASSERT_EQ(bytes[at], 0x06) << "a key at " << at;
    const uint8_t first = bytes[at + 16];
    uint64_t length = first;
    size_t lengthBytes = 1;
    if (first & 0x80) {
      length = 0;
      for (int i = 0; i < (first & 0x7F); ++i) length = length << 8 | bytes[at + 17 + i];
      lengthBytes += first & 0x7F;
    } else {
      ++shortForm;
    }
    at += 16 + lengthBytes + length;
    ++triplets;
  }
  ASSERT_EQ(at, bytes.size());
  EXPECT_GT(shortForm, 0) << "ffmpeg writes lengths below 128 in the short form";
  rawtest::StreamDisk d(onDisk(dir + "/sources/movie.mxf"), rawtest::DiskKind::Memory);
  TMXFStreamAnalyser a;
  TAnalyseResult r;
  ASSERT_TRUE(a.detect(*d.stream, r));
  EXPECT_EQ(a.tripletCount, triplets);
  EXPECT_EQ(r.stop, static_cast<int64_t>(bytes.size()) - 1);
}

}  // namespace
}  // namespace vantrel
