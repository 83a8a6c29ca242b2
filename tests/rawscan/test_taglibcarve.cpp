// The raw scan over TagLib's test files (data/taglib/, see its README): MP3s
// with ID3v1, ID3v2 (two back to back, too), APEv2 and Lyrics-free tags, some
// cut by TagLib's authors inside their last frame; Ogg Vorbis, FLAC-in-Ogg and
// Speex; WAV and AIFF with odd, duplicate and broken chunks; iTunes M4A and
// M4V; files broken on purpose to crash tag readers; and formats the scan does
// not know (FLAC, WavPack, Musepack, Monkey's Audio). mtools copies them onto
// a FAT16 volume of 512-byte clusters and deletes them: each sound file is
// found where it starts, under its type, byte for byte; a cut or broken one
// is found with its bytes or not at all, and takes in no file written after
// it; nothing is found where no file starts; the log holds no complaint.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/taglib";

enum class End {
  Whole,    // found byte for byte
  Cut,      // cut short by TagLib's authors, or a box claims past it: found with its bytes
  Broken,   // damaged on purpose: found or not, with its bytes when found
  Unknown,  // a format the scan does not know: nothing found there
};

struct Sample {
  const char* file;    // under data/taglib/, ".xz" dropped
  const char* folder;  // where the scan lists it; nullptr for Broken and Unknown
  End end;
};

// In the order they are written: a cut or broken file is followed by a sound
// one of a known type, which must be found where it starts.
const Sample kSamples[] = {
    // Cut inside its last frame, an APEv2 tag (and an ID3v1 tag) written over the cut.
    {"ape.mp3", "audio\\mp3", End::Whole},
    {"ape-id3v1.mp3", "audio\\mp3", End::Whole},
    {"ape-id3v2.mp3", "audio\\mp3", End::Whole},
    // Two ID3v2 tags in front of the frames.
    {"duplicate_id3v2.mp3", "audio\\mp3", End::Whole},
    // Cut at 4096 bytes inside a frame, as are lame_cbr.mp3 and lame_vbr.mp3.
    {"id3v22-tda.mp3", "audio\\mp3", End::Cut},
    {"rare_frames.mp3", "audio\\mp3", End::Whole},
    {"toc_many_children.mp3", "audio\\mp3", End::Whole},
    {"lame_cbr.mp3", "audio\\mp3", End::Cut},
    {"lame_vbr.mp3", "audio\\mp3", End::Cut},
    {"test.ogg", "audio\\ogg", End::Whole},
    {"mpeg2.mp3", "audio\\mp3", End::Cut},
    {"duplicate_tags.wav", "audio\\wav", End::Whole},
    {"xing.mp3", "audio\\mp3", End::Cut},
    {"pcm_with_fact_chunk.wav", "audio\\wav", End::Whole},
    {"garbage.mp3", nullptr, End::Broken},
    {"invalid-frames1.mp3", nullptr, End::Broken},
    {"empty_flac.oga", "audio\\ogg", End::Whole},
    {"empty.spx", "audio\\ogg", End::Whole},
    // Its second page's checksum does not match (its comments were edited by
    // hand); the pages around it are its stream's.
    {"lowercase-fields.ogg", "audio\\ogg", End::Whole},
    {"alaw.aifc", "application\\x-aif", End::Whole},
    {"zero-size-chunk.wav", nullptr, End::Broken},
    {"duplicate_id3v2.aiff", "application\\x-aif", End::Whole},
    {"infloop.wav", nullptr, End::Broken},
    {"noise_odd.aif", "application\\x-aif", End::Whole},
    {"segfault.wav", nullptr, End::Broken},
    {"empty.aiff", "application\\x-aif", End::Whole},
    {"excessive_alloc.aif", nullptr, End::Broken},
    {"infloop.m4a", nullptr, End::Broken},
    {"has-tags.m4a", "video\\mp4", End::Whole},
    {"no-tags.m4a", "video\\mp4", End::Whole},
    {"empty_alac.m4a", "audio\\m4a", End::Whole},
    // Cut at 32768 bytes inside its last box, a free one.
    {"ilst-is-last.m4a", "audio\\m4a", End::Cut},
    {"covr-junk.m4a", "video\\mp4", End::Whole},
    {"gnre.m4a", "video\\mp4", End::Whole},
    // Its media data box has size 0: it runs to the next file.
    {"zero-length-mdat.m4a", "video\\mp4", End::Cut},
    {"blank_video.m4v", "video\\mp4", End::Whole},
    {"64bit.mp4", nullptr, End::Broken},
    {"no-tags.flac", nullptr, End::Unknown},
    {"click.wv", nullptr, End::Unknown},
    {"click.mpc", nullptr, End::Unknown},
    {"mac-396.ape", nullptr, End::Unknown},
};

std::vector<std::string> unpackAll(const std::string& dir) {
  std::vector<std::string> files;
  for (const Sample& s : kSamples) files.push_back(rawtest::unpackSample(kData, s.file, dir));
  return files;
}

TEST(TagLibCarve, DeletedFilesComeBackWholeAndNoneHidesTheNext) {
  vantrel::testing::TempDir tmp("vantrel-taglib");
  const std::vector<std::string> files = unpackAll(tmp.path);
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));
  std::set<int64_t> starts;
  int64_t at = -1;
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    const Sample& s = kSamples[i];
    SCOPED_TRACE(s.file);
    const std::string bytes = rawtest::readBytes(files[i]);
    at = rawtest::placeOf(volume.image, bytes, static_cast<size_t>(at + 1));
    ASSERT_GE(at, 0) << "mcopy did not write it in one piece";
    starts.insert(at);
    const auto it = volume.byStart.find(at);
    if (s.end == End::Unknown) {
      EXPECT_EQ(it, volume.byStart.end()) << "found " << it->second.first;
      continue;
    }
    if (it == volume.byStart.end()) {
      if (s.end != End::Broken) ADD_FAILURE() << "nothing found at " << at;
      continue;
    }
    if (s.folder) {
      EXPECT_EQ(rawtest::folderOf(it->second.first), s.folder);
    }
    const std::string saved = rawtest::readWhole(*it->second.second);
    if (s.end == End::Whole) {
      EXPECT_TRUE(saved == bytes) << "not byte-identical: " << saved.size() << " bytes of " << bytes.size();
    } else if (saved.size() >= bytes.size()) {
      EXPECT_TRUE(saved.compare(0, bytes.size(), bytes) == 0) << "its bytes are not the saved file's beginning";
    } else {
      EXPECT_TRUE(bytes.compare(0, saved.size(), saved) == 0) << "the saved file is not its beginning";
    }
  }
  rawtest::expectNoneRunsIntoTheNext(volume.byStart, starts);
  for (const auto& [start, found] : volume.byStart) EXPECT_TRUE(starts.count(start)) << "found where no file starts: " << found.first;
  EXPECT_EQ(rawtest::complaints(volume.log), std::vector<std::string>{});
}

// Each sound sample alone on a disk, zeros behind it, comes back whole with a
// quiet log; every sample alone and all of them packed back to back (most
// starting inside a sector) give no found file past the disk's end.
TEST(TagLibCarve, AloneAndPackedWithoutGaps) {
  vantrel::testing::TempDir tmp("vantrel-taglibpacked");
  const std::vector<std::string> files = unpackAll(tmp.path);
  std::string packed;
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    const Sample& s = kSamples[i];
    SCOPED_TRACE(s.file);
    const std::string bytes = rawtest::readBytes(files[i]);
    ASSERT_FALSE(bytes.empty());
    packed += bytes;
    const std::string padded = rawtest::zeroPadded(bytes, 16);
    rawtest::MemoryScan mem(padded);
    const auto found = mem.scan.found();
    rawtest::expectNoneRunsPast(found, static_cast<int64_t>(padded.size()));
    if (s.end != End::Whole) continue;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(rawtest::folderOf(found.begin()->first), s.folder);
    EXPECT_EQ(found.begin()->second->dataStartByte(), 0);
    EXPECT_TRUE(rawtest::readWhole(*found.begin()->second) == bytes) << "not byte-identical";
    EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
  }
  packed = rawtest::zeroPadded(packed, 16);
  rawtest::MemoryScan mem(packed);
  EXPECT_FALSE(mem.scan.found().empty());
  rawtest::expectNoneRunsPast(mem.scan.found(), static_cast<int64_t>(packed.size()));
}

}  // namespace
}  // namespace vantrel
