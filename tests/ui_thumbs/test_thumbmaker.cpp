// The thumbnail maker on pictures written by ImageMagick, exiftool and ffmpeg:
// whole pictures by extension, camera previews found inside the data,
// bounded decoding of damaged or lying headers, and video frames through
// ffmpeg run safely.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <random>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "platform/processes.h"
#include "tests/ui/uitestsupport.h"
#include "tests/ui_thumbs/thumbtestsupport.h"
#include "ui/thumbs/thumbmaker.h"

namespace vantrel {
namespace {

using thumbtest::loadPicture;
using thumbtest::near;
using thumbtest::pictureFolder;

const QSize kBox(260, 260);

uint32_t crc32Of(const std::string& bytes, size_t from, size_t count) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = from; i < from + count; ++i) {
    crc ^= static_cast<uint8_t>(bytes[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void putBE16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v);
}

void putBE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

std::string pictureBytes(const std::string& name) {
  const std::string folder = pictureFolder();
  return folder.empty() ? std::string() : testing::readFile(folder + "/" + name);
}

// Random bytes without any byte sequence the preview search reacts to.
std::string quietRandom(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() % 0xF0);  // never 0xFF
  for (size_t i = 0; i + 1 < n; ++i) {
    if ((s[i] == 'G' && s[i + 1] == 'I') || (s[i] == 'M' && s[i + 1] == 'M') || (s[i] == 'I' && s[i + 1] == 'I') ||
        (i == 0 && s[0] == 'B' && s[1] == 'M'))
      s[i + 1] = 'x';
  }
  return s;
}

TEST(FitSize, NeverEnlargesAndKeepsTheAspect) {
  struct Case {
    int w, h, boxW, boxH, wantW, wantH;
  } cases[] = {
      {160, 120, 260, 260, 160, 120}, {6000, 4000, 260, 260, 260, 173}, {300, 200, 260, 260, 260, 173},
      {200, 300, 260, 260, 173, 260}, {64, 48, 260, 260, 64, 48},       {5000, 1, 260, 260, 260, 1},
      {0, 10, 260, 260, 0, 0},
  };
  for (const Case& c : cases) {
    const QSize got = fitSize(c.w, c.h, c.boxW, c.boxH);
    EXPECT_EQ(got, QSize(c.wantW, c.wantH)) << c.w << "x" << c.h;
  }
}

// Each format decoded whole, by extension and by the preview search, with
// its real colours: red left, blue right.
TEST(ThumbMaker, WholePicturesOfEveryFormat) {
  uitest::qtApp();
  for (const char* ext : {"png", "gif", "bmp", "tiff", "jpg"}) {
    SCOPED_TRACE(ext);
    TMemoryStream stream;
    ASSERT_TRUE(loadPicture(std::string("picture.") + ext, stream));
    const QImage thumb = createThumbnail(std::string("picture.") + ext, stream, kBox, true, "");
    ASSERT_FALSE(thumb.isNull());
    EXPECT_EQ(thumb.size(), QSize(260, 208));
    EXPECT_TRUE(near(thumb.pixelColor(30, 80), Qt::red)) << thumb.pixelColor(30, 80).name().toStdString();
    EXPECT_TRUE(near(thumb.pixelColor(230, 80), Qt::blue)) << thumb.pixelColor(230, 80).name().toStdString();
    // The same data under a name that says nothing: the preview search finds it (a
    // JPEG at offset 0 is then decoded by extension only, so .bin gives nothing).
    stream.seek(0, TSeekOrigin::soBeginning);
    const QImage unnamed = createThumbnail("recovered.bin", stream, kBox, true, "");
    EXPECT_EQ(unnamed.isNull(), std::string(ext) == "jpg");
  }
  // Cameras and editors also name their pictures ".jpeg" (or ".JPEG").
  for (const char* name : {"photo.jpeg", "PHOTO.JPEG"}) {
    TMemoryStream stream;
    ASSERT_TRUE(loadPicture("picture.jpg", stream));
    EXPECT_EQ(createThumbnail(name, stream, kBox, true, "").size(), QSize(260, 208)) << name;
  }
}

TEST(ThumbMaker, PicturesTooSmallOrStreamsTooShortGiveNothing) {
  uitest::qtApp();
  TMemoryStream stream;
  ASSERT_TRUE(loadPicture("narrow.png", stream));  // 8 x 300
  EXPECT_TRUE(createThumbnail("narrow.png", stream, kBox, true, "").isNull());
  stream.seek(0, TSeekOrigin::soBeginning);
  EXPECT_TRUE(decodePictureByHint(pfPng, "", stream).isNull());
  // Under 512 bytes: with the preview first, nothing is tried at all.
  thumbtest::fill(stream, pictureBytes("tiny.png"));
  ASSERT_LT(stream.size(), 512);
  EXPECT_TRUE(createThumbnail("tiny.png", stream, kBox, true, "").isNull());
  stream.seek(0, TSeekOrigin::soBeginning);
  EXPECT_EQ(createThumbnail("tiny.png", stream, kBox, false, "").size(), QSize(40, 40));
}

// A 6000 x 4000 camera picture: its 160 x 120 EXIF preview (lime, the main
// picture is grey) is what the thumbnail shows, and it is fast because the
// main picture is never decoded.
TEST(ThumbMaker, CameraJpegGivesItsEmbeddedPreview) {
  uitest::qtApp();
  TMemoryStream stream;
  ASSERT_TRUE(loadPicture("camera.jpg", stream));
  QImage preview;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(findEmbeddedPreview("camera.jpg", stream, preview), pfJpeg);
  stream.seek(0, TSeekOrigin::soBeginning);
  const QImage thumb = createThumbnail("camera.jpg", stream, kBox, true, "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(thumb.isNull());
  EXPECT_EQ(thumb.size(), QSize(160, 120));
  EXPECT_TRUE(near(thumb.pixelColor(80, 60), QColor(0, 255, 0))) << thumb.pixelColor(80, 60).name().toStdString();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2000);
  // The whole picture, decoded on purpose, is decoded scaled to what the box needs.
  stream.seek(0, TSeekOrigin::soBeginning);
  const QImage whole = decodePictureByHint(pfJpeg, "", stream);
  ASSERT_FALSE(whole.isNull());
  EXPECT_EQ(whole.size(), QSize(750, 500));  // 1/8 of 6000 x 4000 still covers 260 x 173
  EXPECT_TRUE(near(whole.pixelColor(300, 200), QColor(126, 126, 126))) << whole.pixelColor(300, 200).name().toStdString();
}

// A picture inside unrelated bytes is found wherever it lies; three broken
// candidates end the search.
TEST(ThumbMaker, EmbeddedPicturesInRandomBytes) {
  uitest::qtApp();
  const std::string jpg = pictureBytes("picture.jpg"), gif = pictureBytes("picture.gif");
  ASSERT_FALSE(jpg.empty());
  struct Case {
    const char* name;
    std::string data;
    bool found;
  } cases[] = {
      {"jpeg inside", quietRandom(300001, 1) + jpg + quietRandom(200000, 2), true},
      {"gif across the first buffer's end", quietRandom(65536 - 2, 3) + gif + quietRandom(1000, 4), true},
      {"three broken before a good one",
       quietRandom(1000, 5) + "\xFF\xD8\xFF\xE0 broken" + quietRandom(1000, 6) + "\xFF\xD8\xFF\xE0 broken" +
           quietRandom(1000, 7) + "\xFF\xD8\xFF\xE0 broken" + quietRandom(1000, 8) + jpg,
       false},
      {"beyond the first 20 MiB", quietRandom(20 * 1024 * 1024 + 10, 9) + jpg, false},
      {"starts like a BMP but is none", std::string("BM") + quietRandom(5000, 10) + jpg, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream;
    thumbtest::fill(stream, c.data);
    const QImage thumb = createThumbnail("blob.bin", stream, kBox, true, "");
    EXPECT_EQ(!thumb.isNull(), c.found);
    if (c.found) {
      EXPECT_EQ(thumb.size(), QSize(260, 208));
    }
  }
}

// Headers that declare enormous pictures are refused before anything is
// allocated; a cut-off JPEG keeps what it has.
TEST(ThumbMaker, DecodingIsBounded) {
  uitest::qtApp();
  testing::LogCapture log;
  std::string png = pictureBytes("picture.png");
  ASSERT_GT(png.size(), 33u);
  putBE32(png, 16, 100000);
  putBE32(png, 20, 100000);
  putBE32(png, 29, crc32Of(png, 12, 17));
  std::string jpg = pictureBytes("picture.jpg");
  size_t sof = std::string::npos;
  for (const char* marker : {"\xFF\xC0", "\xFF\xC2"})
    if ((sof = jpg.find(marker)) != std::string::npos) break;
  ASSERT_NE(sof, std::string::npos);
  putBE16(jpg, sof + 5, 60000);
  putBE16(jpg, sof + 7, 60000);
  struct Case {
    int32_t hint;
    std::string data;
  } cases[] = {{pfPng, png}, {pfJpeg, jpg}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    TMemoryStream stream;
    thumbtest::fill(stream, c.data);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(decodePictureByHint(c.hint, "", stream).isNull());
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              1000);
  }
  EXPECT_TRUE(log.contains("refused"));
  // Half of a JPEG: the decoded rows are kept, the rest is grey.
  const std::string whole = pictureBytes("sample_plasma.jpg");
  TMemoryStream cut;
  thumbtest::fill(cut, whole.substr(0, whole.size() / 2));
  const QImage partial = decodePictureByHint(pfJpeg, "", cut);
  EXPECT_FALSE(partial.isNull());
}

// A chunk after the picture's data that claims 2 GB of a file of a few
// kilobytes: libpng allocated and zeroed the claim before it read the chunk
// (seconds, and 2 GB of memory touched, per thumbnail). The picture decodes
// to the undamaged file's pixels, and the process's peak memory stays where it was.
TEST(ThumbMaker, PngChunkClaimingMoreThanTheFileHolds) {
  uitest::qtApp();
  const std::string png = pictureBytes("picture.png");
  const size_t iend = png.rfind("IEND");
  ASSERT_NE(iend, std::string::npos);
  std::string chunk(8 + 37, 'x');
  putBE32(chunk, 0, 2113929253u);
  chunk.replace(4, 4, "tEXt");
  TMemoryStream whole, damaged;
  thumbtest::fill(whole, png);
  thumbtest::fill(damaged, png.substr(0, iend - 4) + chunk);
  const QImage expected = decodePictureByHint(pfPng, "", whole);
  ASSERT_FALSE(expected.isNull());
  const auto peakKiB = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<int64_t>(usage.ru_maxrss);
  };
  const int64_t before = peakKiB();
  const QImage got = decodePictureByHint(pfPng, "", damaged);
  ASSERT_EQ(got.format(), expected.format());
  ASSERT_EQ(got.size(), expected.size());
  for (int y = 0; y < got.height(); ++y)
    ASSERT_EQ(std::memcmp(got.constScanLine(y), expected.constScanLine(y), static_cast<size_t>(got.bytesPerLine())), 0)
        << "row " << y;
  EXPECT_LT(peakKiB() - before, 256 * 1024);
}

// A read-only stream of the given size: the bytes given, then zeros (a file
// whose clusters were zeroed or reused, a sparse or preallocated file); it
// counts the bytes and the calls of its reads.
class TZeroTailStream : public TStream {
 public:
  TZeroTailStream(std::string head, int64_t size) : head_(std::move(head)), size_(size) {}
  int64_t read(void* buffer, int64_t count) override {
    ++reads;
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t at = position_ + i;
      out[i] = at < static_cast<int64_t>(head_.size()) ? static_cast<uint8_t>(head_[static_cast<size_t>(at)]) : 0;
    }
    position_ += n;
    bytesRead += n;
    return n;
  }
  int64_t write(const void*, int64_t) override { return 0; }
  int64_t seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == TSeekOrigin::soBeginning ? offset : origin == TSeekOrigin::soCurrent ? position_ + offset
                                                                                                 : size_ + offset;
    return position_;
  }
  int64_t size() override { return size_; }
  int64_t reads = 0;
  int64_t bytesRead = 0;

 private:
  std::string head_;
  int64_t size_;
  int64_t position_ = 0;
};

// A large file whose picture is followed by zeros, or whose chunks are
// zeros (its clusters zeroed or reused, a sparse or preallocated file), is
// not read to its end. The walk over a PNG's chunks read 12 bytes at a time
// to the end (tens of millions of reads for a gigabyte, with no thumbnail of
// the folder shown meanwhile); a JPEG's decoder read on to an end marker
// through all of it; Qt's GIF reader looked through all of it for pictures,
// twice. The picture that is there is still shown.
TEST(ThumbMaker, ZerosAfterThePictureAreNotReadToTheEnd) {
  uitest::qtApp();
  const std::string png = pictureBytes("picture.png");
  const size_t firstData = png.find("IDAT");
  ASSERT_NE(firstData, std::string::npos);
  const std::string jpg = pictureBytes("picture.jpg");
  const std::string progressive = pictureBytes("progressive.jpg");
  const std::string gif = pictureBytes("picture.gif");
  ASSERT_FALSE(jpg.empty() || progressive.empty() || gif.empty());
  constexpr int64_t kSize = int64_t{1} << 30;
  struct Case {
    const char* name;
    const char* fileName;
    std::string head;
    bool picture;
  } cases[] = {{"PNG: zeros only", "zeroed.png", "", false},
               {"PNG: signature and header, then zeros", "zeroed.png", png.substr(0, firstData - 4), false},
               {"PNG: text", "zeroed.png", std::string(600, 'x'), false},
               {"JPEG: whole, then zeros", "zeroed.jpg", jpg, true},
               {"JPEG: first half, then zeros", "zeroed.jpg", jpg.substr(0, jpg.size() / 2), true},
               {"progressive JPEG: whole, then zeros", "zeroed.jpg", progressive, true},
               {"progressive JPEG: first half, then zeros", "zeroed.jpg", progressive.substr(0, progressive.size() / 2),
                true},
               {"GIF: zeros only", "zeroed.gif", "", false},
               {"GIF: header, then zeros", "zeroed.gif", gif.substr(0, 13), false},
               {"GIF: text", "zeroed.gif", std::string(600, 'x'), false},
               {"GIF: whole, then zeros", "zeroed.gif", gif, true},
               {"GIF: first half, then zeros", "zeroed.gif", gif.substr(0, gif.size() / 2), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZeroTailStream stream(c.head, kSize);
    const auto start = std::chrono::steady_clock::now();
    const QImage thumb = createThumbnail(c.fileName, stream, kBox, false, "");
    EXPECT_EQ(thumb.isNull(), !c.picture);
    if (c.picture && !thumb.isNull()) {
      EXPECT_EQ(thumb.size(), QSize(260, 208));
      EXPECT_TRUE(near(thumb.pixelColor(30, 20), Qt::red)) << thumb.pixelColor(30, 20).name().toStdString();
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              3000);
    EXPECT_LT(stream.reads, 100000);
    EXPECT_LT(stream.bytesRead, int64_t{64} << 20);
  }
}

// ffmpeg's first frame of a real mp4; the item's name (with quotes and a
// semicolon) never reaches the command.
class ThumbMakerVideo : public testing::ProgramFolders {};

TEST_F(ThumbMakerVideo, FirstFrameOfAnMp4) {
  if (FindProgramInPath("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  uitest::qtApp();
  TMemoryStream stream;
  ASSERT_TRUE(loadPicture("clip.mp4", stream));
  const QImage thumb = createThumbnail("holiday \"1\"; rm -rf x.mp4", stream, kBox, true, "");
  ASSERT_FALSE(thumb.isNull());
  EXPECT_EQ(thumb.size(), QSize(260, 195));
  EXPECT_TRUE(near(thumb.pixelColor(130, 97), Qt::red)) << thumb.pixelColor(130, 97).name().toStdString();
  // A MIME type decides instead of the name.
  stream.seek(0, TSeekOrigin::soBeginning);
  EXPECT_FALSE(createThumbnail("clip", stream, kBox, true, "video/mp4").isNull());
  SetFrameGrabberPath("-");
  stream.seek(0, TSeekOrigin::soBeginning);
  EXPECT_TRUE(createThumbnail("clip.mp4", stream, kBox, true, "").isNull());
  SetFrameGrabberPath("");
}

// A stand-in for ffmpeg that records what it gets, shouts on its error
// output and then hangs or floods its output: the maker gets its argument
// vector, a private copy of the item, and ends it in time.
TEST_F(ThumbMakerVideo, GrabberIsRunSafely) {
  uitest::qtApp();
  const std::string dir = root + "/fake";
  ::mkdir(dir.c_str(), 0700);
  const std::string record = dir + "/args";
  struct Case {
    const char* name;
    const char* tail;
  } cases[] = {{"hangs", "exec sleep 30"}, {"floods", "exec cat /dev/zero"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir + "/ffmpeg-" + c.name;
    testing::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + "\n" +
                                   "for a; do case $a in /*frame-*) cp \"$a\" " + record + ".data;; esac; done\n" +
                                   "head -c 100000 /dev/zero >&2\n" + c.tail + "\n");
    ::chmod(script.c_str(), 0700);
    SetFrameGrabberPath(script);
    SetFrameGrabberTimeout(700);
    TMemoryStream stream;
    const std::string item(40 * 1024 * 1024, 'v');
    thumbtest::fill(stream, item);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(grabVideoFrame("a \"b\"; x.mp4", stream, "").isNull());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 5000);
    const std::string args = testing::readFile(record);
    EXPECT_EQ(args.find("a \"b\""), std::string::npos) << args;
    EXPECT_NE(args.find("-i\n/"), std::string::npos) << args;
    // The copy held the item's first 32 MiB and is gone afterwards.
    EXPECT_EQ(testing::readFile(record + ".data").size(), static_cast<size_t>(kVideoBytesCap));
    const size_t at = args.find("/frame-");
    ASSERT_NE(at, std::string::npos);
    const size_t from = args.rfind('\n', at) + 1;
    const std::string copy = args.substr(from, args.find('\n', at) - from);
    struct stat st {};
    EXPECT_NE(::stat(copy.c_str(), &st), 0) << copy;
  }
  SetFrameGrabberPath("");
  SetFrameGrabberTimeout(0);
}

}  // namespace
}  // namespace vantrel
