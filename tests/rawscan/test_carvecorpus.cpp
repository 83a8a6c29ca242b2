// The raw scan over a corpus of every type it recognises, written by real
// tools in several variants: each file found whole under its type, nothing
// else found; files cut by others written over their tails found up to the
// cut with their followers whole; damaged structures end where the damage
// begins; random and zeroed regions give no large found file; the found-file
// wipe writes only over the file it found.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "disk/cacheddisk.h"
#include "engine/imagefileruns.h"
#include "engine/recoverysave.h"
#include "rawscan/analysers/mp3streamanalyser.h"
#include "tests/common/dataruns.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

using rawtest::RawScan;

const std::string& corpus() { return rawtest::fixturesOf("carve_corpus.sh", "carvecorpus"); }

// Also checks the save's kernel copy: every found file is one run of the
// image file, the bytes readFileAt gives, and the engine's save of them all
// writes each file as found.
void scanAgainstManifest(const std::string& image, const std::string& manifestFile) {
  const std::string dir = corpus();
  ASSERT_FALSE(dir.empty());
  const auto manifest = rawtest::readManifest(dir + "/" + manifestFile);
  ASSERT_FALSE(manifest.empty());
  TRawFileDisk disk(dir + "/" + image);
  ASSERT_TRUE(disk.open(false));
  RawScan scan(&disk);
  scan.engine->doScan();
  const auto found = scan.found();
  rawtest::expectFoundAsManifest(dir, image, manifest, found);
  TVolumeItemList list;
  for (const auto& [path, item] : found) {
    SCOPED_TRACE(path);
    const vantrel::testing::TDataRunsSeen runs = vantrel::testing::checkDataRuns(*item);
    EXPECT_EQ(runs.bytes, item->getFileSize());
    EXPECT_EQ(runs.runs, (item->getFileSize() + kDataRunLimit - 1) / kDataRunLimit);
    list.push(item);
  }
  vantrel::testing::TempDir out("vantrel-carvesave");
  scan.engine->FSavePath = out.path;
  scan.engine->doSave(list);
  const std::string bytes = rawtest::readBytes(dir + "/" + image);
  for (const auto& [path, item] : found)
    EXPECT_TRUE(rawtest::readBytes(out / SaveFileName(item->getName())) ==
                bytes.substr(static_cast<size_t>(item->dataStartByte()), static_cast<size_t>(item->getFileSize())))
        << path << " was not saved as found";
  disk.close();
}

TEST(CarveCorpus, EveryFileOfEveryTypeIsFoundWholeAndNothingElse) { scanAgainstManifest("corpus.img", "corpus.manifest"); }

TEST(CarveCorpus, CutFilesEndAtTheirFollowersWhichAreFoundWhole) { scanAgainstManifest("cut.img", "cut.manifest"); }

// ---------------------------------------------------------------------------
// Damaged structures, built in memory from the corpus' sources.

struct Placed {
  std::string folder;
  int64_t start;
  int64_t length;  // of the found file
};

// Files laid out at 4 KiB boundaries with zero padding; what a scan finds.
class Layout {
 public:
  int64_t add(const std::string& bytes) {
    const int64_t start = static_cast<int64_t>(image_.size());
    image_.insert(image_.end(), bytes.begin(), bytes.end());
    image_.resize((image_.size() + 4095) / 4096 * 4096 + 4096, 0);
    return start;
  }
  // Right behind the bytes before, as the blocks of a file system lie.
  int64_t put(const std::string& bytes) {
    const int64_t start = static_cast<int64_t>(image_.size());
    image_.insert(image_.end(), bytes.begin(), bytes.end());
    return start;
  }
  std::map<int64_t, std::pair<std::string, int64_t>> scan() {
    TMemoryDisk disk(image_);
    EXPECT_TRUE(disk.open(false));
    RawScan s(&disk);
    s.engine->doScan();
    std::map<int64_t, std::pair<std::string, int64_t>> byStart;
    for (const auto& [path, item] : s.found())
      byStart[item->dataStartByte()] = {path.substr(0, path.rfind('\\')), item->getFileSize()};
    disk.close();
    return byStart;
  }

 private:
  std::vector<uint8_t> image_;
};

// What a scan found starting at byte at: its folder and length, or "nothing".
std::pair<std::string, int64_t> foundAt(const std::map<int64_t, std::pair<std::string, int64_t>>& found, int64_t at) {
  const auto it = found.find(at);
  return it != found.end() ? it->second : std::make_pair(std::string("nothing"), int64_t{0});
}

std::string source(const std::string& name) { return rawtest::readBytes(corpus() + "/sources/" + name); }

// The offset of the n-th (0-based) occurrence of what in bytes.
size_t nth(const std::string& bytes, const std::string& what, int n) {
  size_t at = bytes.find(what);
  while (n-- > 0 && at != std::string::npos) at = bytes.find(what, at + 1);
  return at;
}

TEST(CarveCorpus, DamagedStructuresEndWhereTheDamageBegins) {
  ASSERT_FALSE(corpus().empty());
  struct Case {
    const char* what;
    std::string bytes;
    const char* folder;
    int64_t expected;  // found length; -1: the file runs to the next start (4 KiB padding kept)
  };
  std::vector<Case> cases;
  {
    // A gzip trailer whose length disagrees: the end is not known.
    std::string gz = source("c0_fast.gz");
    gz[gz.size() - 1] ^= 0x01;
    cases.push_back({"gzip, wrong ISIZE", gz, "application\\x-gzip", -1});
  }
  {
    // A sector of the deflate data zeroed: the walk finds no end there.
    std::string gz = source("c0_best.gz");
    std::fill(gz.begin() + 4096, gz.begin() + 4608, '\0');
    cases.push_back({"gzip, a sector of the deflate data zeroed", gz, "application\\x-gzip", -1});
  }
  {
    // A byte of the third Ogg page changed: its CRC fails, the stream ends before it.
    std::string ogg = source("c0_q3.ogg");
    const size_t third = nth(ogg, "OggS", 2);
    ASSERT_NE(third, std::string::npos);
    ogg[third + 40] ^= 0x55;
    cases.push_back({"Ogg, bad page CRC", ogg, "audio\\ogg", -1});
  }
  {
    // A BMP whose file size disagrees with its pixel data: only a minimum.
    std::string bmp = source("c0_v3.bmp");
    const uint32_t wrong = static_cast<uint32_t>(bmp.size()) * 3;
    std::memcpy(bmp.data() + 2, &wrong, 4);
    cases.push_back({"BMP, file size beyond its pixels", bmp, "image\\bitmap", -1});
  }
  {
    // A tar archive whose second member header is damaged: the walk ends
    // after the first member, with no end-of-archive blocks, so its end is open.
    std::string tar = source("c0_gnu.tar");
    const int64_t size = std::stoll(tar.substr(124, 11), nullptr, 8);
    const size_t second = 512 + static_cast<size_t>((size + 511) / 512 * 512);
    ASSERT_LT(second + 512, tar.size());
    tar[second + 100] ^= 0x11;
    cases.push_back({"tar, damaged member header", tar, "application\\x-tar", -1});
  }
  Layout layout;
  std::vector<int64_t> starts;
  for (const Case& c : cases) starts.push_back(layout.add(c.bytes));
  // A closing file with an exact end: the open ones before it run to their followers.
  const std::string closing = source("c0_base.jpg");
  starts.push_back(layout.add(closing));
  const auto found = layout.scan();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto it = found.find(starts[i]);
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->second.first, cases[i].folder);
    const int64_t expected = cases[i].expected >= 0 ? cases[i].expected : starts[i + 1] - starts[i];
    EXPECT_EQ(it->second.second, expected);
  }
  EXPECT_EQ(found.size(), cases.size() + 1);
}

TEST(CarveCorpus, AnArchiveCutInAnEntryTakesNoLaterArchivesDescriptor) {
  ASSERT_FALSE(corpus().empty());
  const std::string cut = source("cut_c0_doc.docx");
  if (cut.empty()) GTEST_SKIP() << "no LibreOffice documents in the corpus";
  // The cut document's last entry keeps its sizes in a descriptor behind
  // its data; the descriptors further on belong to the whole document.
  Layout layout;
  const int64_t a = layout.add(cut);
  const int64_t b = layout.add(source("c0_stored.zip"));
  const int64_t c = layout.add(source("c0_doc.docx"));
  const auto found = layout.scan();
  ASSERT_TRUE(found.count(a));
  EXPECT_EQ(found.at(a), std::make_pair(std::string("application\\zip-msword"), b - a));
  ASSERT_TRUE(found.count(b));
  EXPECT_EQ(found.at(b).second, static_cast<int64_t>(source("c0_stored.zip").size()));
  ASSERT_TRUE(found.count(c));
  EXPECT_EQ(found.at(c).second, static_cast<int64_t>(source("c0_doc.docx").size()));
}

TEST(CarveCorpus, AnArchiveCutInsideALocalHeaderRunsToItsFollower) {
  ASSERT_FALSE(corpus().empty());
  // zip stores a first member of 479 bytes named "a": the second member's
  // local header begins at 30 + 1 + 479 = 510, and a PDF written from 512 on
  // leaves only its "PK".
  vantrel::testing::TempDir dir("vantrel-zipcut");
  std::ofstream(dir.path + "/a") << std::string(479, 'a');
  std::ofstream(dir.path + "/b") << std::string(3000, 'b');
  ASSERT_EQ(vantrel::testing::runChecked({"zip", "-q", "-X", "-0", "-j", dir.path + "/cut.zip", dir.path + "/a",
                                          dir.path + "/b"}),
            0);
  const std::string zip = rawtest::readBytes(dir.path + "/cut.zip");
  ASSERT_EQ(zip.substr(510, 4), std::string("PK\x03\x04", 4));
  const std::string pdf = source("c0_gs.pdf");
  Layout layout;
  const int64_t a = layout.add(zip.substr(0, 512) + pdf);
  const auto found = layout.scan();
  ASSERT_TRUE(found.count(a));
  EXPECT_EQ(found.at(a), std::make_pair(std::string("application\\zip-compressed"), int64_t{512}));
  ASSERT_TRUE(found.count(a + 512));
  EXPECT_EQ(found.at(a + 512), std::make_pair(std::string("document\\pdf"), static_cast<int64_t>(pdf.size())));
}

TEST(CarveCorpus, AMovieCutInsideItsPaddingEndsAtTheFileWrittenThere) {
  ASSERT_FALSE(corpus().empty());
  // ffmpeg's reserved moov space leaves a large free box between the movie
  // header and the media data, as cameras write them. A file system that
  // keeps only the first 16 KiB of the movie here puts other files inside
  // the bytes that box claims; each of them is still found whole.
  vantrel::testing::TempDir dir("vantrel-qtpad");
  ASSERT_EQ(vantrel::testing::runChecked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc=size=160x120:rate=10:duration=2", "-c:v", "mpeg4", "-q:v", "5",
                                          "-moov_size", "262144", dir.path + "/padded.mp4"}),
            0);
  const std::string movie = rawtest::readBytes(dir.path + "/padded.mp4");
  const size_t freeBox = movie.find("free");
  ASSERT_NE(freeBox, std::string::npos);
  ASSERT_LT(freeBox, 4096u);
  const std::string jpeg = source("c0_base.jpg");
  const std::string doc = source("c0_doc.docx");
  ASSERT_LT(16384 + jpeg.size() + doc.size() + 16384, 262144u) << "both followers lie inside the free box's claim";
  Layout layout;
  const int64_t a = layout.add(movie.substr(0, 16384));
  const int64_t b = layout.add(jpeg);
  const int64_t c = layout.add(doc);
  // Zeros beyond the claim: the walk reaches the free box's end on the disk.
  layout.add(std::string(262144, '\0'));
  ASSERT_EQ(b - a, 16384 + 4096);
  const auto found = layout.scan();
  ASSERT_TRUE(found.count(a));
  EXPECT_EQ(found.at(a), std::make_pair(std::string("video\\mp4"), b - a));
  ASSERT_TRUE(found.count(b));
  EXPECT_EQ(found.at(b), std::make_pair(std::string("image\\jpeg"), static_cast<int64_t>(jpeg.size())));
  ASSERT_TRUE(found.count(c));
  EXPECT_EQ(found.at(c), std::make_pair(std::string("application\\zip-msword"), static_cast<int64_t>(doc.size())));
}

TEST(CarveCorpus, AnMp3CutInsideAFrameEndsAtTheFileWrittenThere) {
  ASSERT_FALSE(corpus().empty());
  // A file system that keeps a stream's first blocks together and the rest
  // elsewhere cuts its frame chain inside a frame: the cut frame's length
  // reaches into the next file's first block, whose start must still be
  // found. Cut after few frames (a short stream) and after many.
  const std::string mp3 = source("c0_cbr.mp3");
  const std::string ogg = source("c0_q3.ogg");
  for (const int64_t cut : {int64_t{16384}, int64_t{49152}}) {
    SCOPED_TRACE(cut);
    ASSERT_LT(cut, static_cast<int64_t>(mp3.size()));
    Layout layout;
    const int64_t a = layout.put(mp3.substr(0, static_cast<size_t>(cut)));
    const int64_t b = layout.put(ogg);
    layout.add(std::string(4096, '\0'));
    const auto found = layout.scan();
    EXPECT_EQ(foundAt(found, a), std::make_pair(std::string("audio\\mp3"), cut));
    EXPECT_EQ(foundAt(found, b), std::make_pair(std::string("audio\\ogg"), static_cast<int64_t>(ogg.size())));
  }
}

TEST(CarveCorpus, ATarCutInsideAMemberEndsAtTheFileWrittenThere) {
  ASSERT_FALSE(corpus().empty());
  // A file system that keeps an archive's first blocks together and the rest
  // elsewhere cuts it inside a member: that member's size runs over the file
  // written from the next block on, and no member header follows where it
  // says its data end. The archive ends at the cut, the file behind it is
  // found whole.
  const std::string ogg = source("c0_q3.ogg");
  for (const char* name : {"c0_gnu.tar", "c0_ustar.tar"}) {
    SCOPED_TRACE(name);
    const std::string tar = source(name);
    ASSERT_FALSE(tar.empty());
    // Four sectors into the data of the first member of more than eight.
    int64_t header = 0;
    int64_t size = 0;
    for (;; header += 512 + (size + 511) / 512 * 512) {
      ASSERT_LT(header + 512, static_cast<int64_t>(tar.size())) << "no member of more than eight sectors";
      size = std::stoll(tar.substr(static_cast<size_t>(header) + 124, 11), nullptr, 8);
      if (size > 8 * 512) break;
    }
    const int64_t cut = header + 512 + 4 * 512;
    ASSERT_GT(static_cast<int64_t>(ogg.size()), size) << "the member's stated end lies inside the file behind";
    Layout layout;
    const int64_t a = layout.put(tar.substr(0, static_cast<size_t>(cut)));
    const int64_t b = layout.put(ogg);
    layout.add(std::string(4096, '\0'));
    const auto found = layout.scan();
    EXPECT_EQ(foundAt(found, a), std::make_pair(std::string("application\\x-tar"), cut));
    EXPECT_EQ(foundAt(found, b), std::make_pair(std::string("audio\\ogg"), static_cast<int64_t>(ogg.size())));
  }
}

TEST(CarveCorpus, ShortAndTaggedMp3StreamsAreFoundAndChanceFramesAreNot) {
  ASSERT_FALSE(corpus().empty());
  const std::string shortMp3 = source("c0_short.mp3");
  // The frames of the short stream with an ID3v1 tag after them.
  std::string tagged = shortMp3 + "TAG" + std::string(125, ' ');
  // Three frames only, then zeros: too few to tell from chance.
  size_t third = 0;
  {
    TMP3StreamAnalyser a;
    for (int k = 0; k < 3; ++k) {
      const auto* b = reinterpret_cast<const uint8_t*>(shortMp3.data() + third);
      ASSERT_TRUE(a.parseFrameHeader(b));
      third += static_cast<size_t>(a.frameLength);
    }
  }
  Layout layout;
  const int64_t a = layout.add(shortMp3);
  const int64_t b = layout.add(tagged);
  const int64_t c = layout.add(shortMp3.substr(0, third));
  const auto found = layout.scan();
  ASSERT_TRUE(found.count(a));
  EXPECT_EQ(found.at(a), std::make_pair(std::string("audio\\mp3"), static_cast<int64_t>(shortMp3.size())));
  ASSERT_TRUE(found.count(b));
  EXPECT_EQ(found.at(b), std::make_pair(std::string("audio\\mp3"), static_cast<int64_t>(tagged.size())));
  EXPECT_FALSE(found.count(c));
}

// ---------------------------------------------------------------------------
// Regions that hold no file.

TEST(CarveCorpus, RandomAndZeroRegionsGiveNoLargeFoundFile) {
  constexpr size_t kRegion = 256u << 20;
  struct Region {
    const char* what;
    bool random;
  };
  for (const Region& r : {Region{"random", true}, Region{"zeros", false}}) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> bytes(kRegion, 0);
    if (r.random) {
      std::mt19937_64 g(45);
      for (size_t i = 0; i < kRegion; i += 8) {
        const uint64_t v = g();
        std::memcpy(bytes.data() + i, &v, 8);
      }
    }
    TMemoryDisk disk(std::move(bytes));
    ASSERT_TRUE(disk.open(false));
    RawScan scan(&disk);
    scan.engine->doScan();
    for (const auto& [path, item] : scan.found())
      EXPECT_LE(item->getFileSize(), 4096) << path << " at " << item->dataStartByte();
    disk.close();
  }
}

// ---------------------------------------------------------------------------
// The wipe of a found file.

class WritableVolume : public TVolume {
 public:
  explicit WritableVolume(TDisk* disk) : TVolume("WritableVolume", disk, nullptr) {}
  bool isAllocationBlockUsed(int64_t) override { return false; }
};

TEST(CarveCorpus, WipeWritesOnlyWhereTheFoundFileStillStarts) {
  ASSERT_FALSE(corpus().empty());
  const std::string png = source("c0_rgb.png");
  std::vector<uint8_t> bytes(png.begin(), png.end());
  bytes.resize(bytes.size() + 8192, 0);
  TMemoryDisk file(bytes);
  ASSERT_TRUE(file.open(true));
  TCachedDisk cache(&file, 65536, 4096);
  ASSERT_TRUE(cache.open(true));
  WritableVolume volume(&cache);
  std::vector<uint8_t> pattern(512, 0xAA);
  TWipeParams params(pattern.data(), static_cast<int32_t>(pattern.size()));
  params.patternBuffer = pattern.data();
  params.patternLength = 512;

  // Found as another type than the one there: nothing is written.
  TRawVolumeItem other("0.jpg", 0, static_cast<int64_t>(png.size()), &volume, 0);
  other.typeText = "image/jpeg";
  EXPECT_EQ(other.wipe(params), 3);
  EXPECT_FALSE(other.hasStatus(TVolumeItemStatus::WIPED));
  EXPECT_EQ(std::memcmp(file.bytes().data(), png.data(), 16), 0);

  TRawVolumeItem item("0.png", 0, static_cast<int64_t>(png.size()), &volume, 0);
  item.typeText = "image/png";
  EXPECT_EQ(item.wipe(params), 0);
  EXPECT_TRUE(item.hasStatus(TVolumeItemStatus::WIPED));
  EXPECT_EQ(file.bytes()[0], 0xAA);
  // Wiped once, the signature is gone: a second wipe writes nothing more.
  pattern.assign(512, 0x55);
  EXPECT_EQ(item.wipe(params), 3);
  EXPECT_EQ(file.bytes()[0], 0xAA);
  cache.close();
  file.close();
}

TEST(CarveCorpus, OnlyAContiguousFoundFileLyingInAnImageFileAnswersAKernelCopyRun) {
  ASSERT_FALSE(corpus().empty());
  TRawFileDisk disk(corpus() + "/corpus.img");
  ASSERT_TRUE(disk.open(false));
  WritableVolume volume(&disk);
  int fd = -1;
  int64_t at = 0, length = 0;
  TRawVolumeItem item("1.bin", 1, 4096, &volume, 1000);
  // Not known to be one stretch of bytes: read piece by piece.
  EXPECT_FALSE(item.getDataRun(0, fd, at, length));
  item.setStatus(TVolumeItemStatus::DATA_CONTIGUOUS, true);
  ASSERT_TRUE(item.getDataRun(10, fd, at, length));
  EXPECT_EQ(fd, disk.fileHandle());
  EXPECT_EQ(at, 1010);
  EXPECT_EQ(length, 4086);
  EXPECT_FALSE(item.getDataRun(4096, fd, at, length));
  EXPECT_FALSE(item.getDataRun(-1, fd, at, length));
  // Running past the image's end: the read path decides.
  TRawVolumeItem tail("t.bin", 0, 8192, &volume, disk.getSize() - 4096);
  tail.setStatus(TVolumeItemStatus::DATA_CONTIGUOUS, true);
  EXPECT_FALSE(tail.getDataRun(0, fd, at, length));
  // A volume that begins after the data does not hold it.
  volume.DiskOffset = 2048;
  EXPECT_FALSE(item.getDataRun(0, fd, at, length));
  disk.close();
  // Bytes that are in no file.
  TMemoryDisk memory(std::vector<uint8_t>(65536, 0));
  ASSERT_TRUE(memory.open(false));
  WritableVolume inMemory(&memory);
  TRawVolumeItem held("1.bin", 1, 4096, &inMemory, 512);
  held.setStatus(TVolumeItemStatus::DATA_CONTIGUOUS, true);
  EXPECT_FALSE(held.getDataRun(0, fd, at, length));
  memory.close();
}

}  // namespace
}  // namespace vantrel
