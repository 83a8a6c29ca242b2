// The raw scan over audio and video files other programs wrote: mutagen's
// test files (data/mutagen/) and ExifTool's (data/exiftool-av/), see their
// READMEs - MP3s of lame and other encoders with every kind of tag, Ogg
// Vorbis, Speex, Theora and Opus, AIFF, WAV, iTunes M4A, M4B and 3GP2, WMA,
// MIDI, QuickTime, M2TS and MXF. mtools copies them onto a FAT16 volume of
// 512-byte clusters and deletes them; every one lies in one piece and must be
// found where it starts, under its type, byte for byte, with a clean log.
// Some were cut short by their authors to keep their suites small: those
// must be found with their bytes and end no later than the next file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rawscan/analysers/bulkstructures.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/avtestutil.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

using namespace avtest;

Bytes midiTrack(uint32_t size) { return cat({str("MTrk"), be32(size), fill(size, 0x90)}); }
Bytes midiHead(uint16_t format, uint16_t tracks) {
  return cat({str("MThd"), be32(6), be16(format), be16(tracks), be16(480)});
}

TEST(AVSamples, AMidiFileEndsAfterTheTracksItsHeaderCounts) {
  struct Case {
    const char* what;
    Bytes data;
    bool closed;
    int64_t last;
  };
  const Case cases[] = {
      {"format 1, three tracks", cat({midiHead(1, 3), midiTrack(40), midiTrack(300), midiTrack(7)}), true,
       14 + 48 + 308 + 15 - 1},
      {"format 0, one track, bytes behind it", cat({midiHead(0, 1), midiTrack(100), fill(50, 0x41)}), true,
       14 + 108 - 1},
      {"a track missing", cat({midiHead(1, 3), midiTrack(40), midiTrack(300)}), false, 0},
      {"format 0 with two tracks", cat({midiHead(0, 2), midiTrack(40), midiTrack(40)}), false, 0},
      {"no tracks", midiHead(1, 0), false, 0},
      {"format 3", cat({midiHead(3, 1), midiTrack(40)}), false, 0},
      {"a header chunk of 8 bytes", cat({str("MThd"), be32(8), be16(1), be16(1), be16(480), fill(2), midiTrack(9)}),
       false, 0},
      {"a track size beyond the disk", cat({midiHead(0, 1), str("MTrk"), be32(0x7FFFFFF0u)}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The disk ends 512 bytes behind the data: whatever lies past it is no file's.
    Bytes bytes = c.data;
    bytes.resize(bytes.size() + 512, 0);
    rawtest::StreamDisk d(bytes, rawtest::DiskKind::Memory);
    const bulkwalk::TWalkEnd w = bulkwalk::walkEnd("audio/mid", *d.stream, 0);
    EXPECT_EQ(w.closed, c.closed);
    if (c.closed) {
      EXPECT_EQ(w.last, c.last);
    }
  }
}

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data";

enum class End {
  Exact,  // found byte for byte
  Cut,    // cut short by its author: found with all its bytes, ending no later than the next file
};

struct Sample {
  const char* file;    // under data/, ".xz" dropped
  const char* folder;  // where the scan lists it
  End end;
};

// In the order they are written: a cut file is followed by one it must not hide.
const Sample kSamples[] = {
    {"mutagen/lame.mp3", "audio\\mp3", End::Exact},
    {"mutagen/lame397v9short.mp3", "audio\\mp3", End::Exact},
    {"mutagen/silence-44-s-mpeg2.mp3", "audio\\mp3", End::Exact},
    {"mutagen/silence-44-s-mpeg25.mp3", "audio\\mp3", End::Exact},
    {"mutagen/audacious-trailing-id32-apev2.mp3", "audio\\mp3", End::Exact},
    {"mutagen/audacious-trailing-id32-id31.mp3", "audio\\mp3", End::Exact},
    {"mutagen/xing.mp3", "audio\\mp3", End::Cut},
    {"mutagen/id3v1v2-combined.mp3", "audio\\mp3", End::Exact},
    {"mutagen/id3v22-test.mp3", "audio\\mp3", End::Cut},
    {"mutagen/vbri.mp3", "audio\\mp3", End::Cut},
    {"mutagen/silence-44-s-v1.mp3", "audio\\mp3", End::Exact},
    {"mutagen/empty.ogg", "audio\\ogg", End::Exact},
    {"mutagen/multiplexed.spx", "audio\\ogg", End::Exact},
    {"mutagen/sample.oggtheora", "audio\\ogg", End::Exact},
    {"mutagen/empty.spx", "audio\\ogg", End::Exact},
    {"mutagen/8k-1ch-1s-silence.aif", "application\\x-aif", End::Exact},
    {"mutagen/with-id3.aif", "application\\x-aif", End::Exact},
    {"mutagen/48k-2ch-s16-silence.aif", "application\\x-aif", End::Exact},
    {"mutagen/silence-2s-PCM-16000-08-ID3v23.wav", "audio\\wav", End::Exact},
    {"mutagen/alac.m4a", "audio\\m4a", End::Exact},
    {"mutagen/has-tags.m4a", "video\\mp4", End::Exact},
    {"mutagen/ep9.m4b", "video\\mp4", End::Exact},
    {"mutagen/no-tags.3g2", "video\\3gpp2", End::Exact},
    {"mutagen/issue_29.wma", "video\\x-ms-asf", End::Cut},
    {"mutagen/silence-1.wma", "video\\x-ms-asf", End::Exact},
    {"mutagen/silence-2.wma", "video\\x-ms-asf", End::Exact},
    {"mutagen/silence-3.wma", "video\\x-ms-asf", End::Exact},
    {"mutagen/sample.mid", "audio\\mid", End::Exact},
    {"exiftool-av/Vorbis.ogg", "audio\\ogg", End::Cut},
    {"exiftool-av/AIFF.aif", "application\\x-aif", End::Exact},
    {"exiftool-av/FLAC.ogg", "audio\\ogg", End::Cut},
    {"exiftool-av/QuickTime.m4a", "audio\\m4a", End::Exact},
    {"exiftool-av/RIFF.avi", "video\\avi", End::Cut},
    {"exiftool-av/QuickTime.mov", "video\\quicktime", End::Exact},
    {"exiftool-av/Pentax.avi", "video\\avi", End::Cut},
    {"exiftool-av/Opus.opus", "audio\\ogg", End::Exact},
    {"exiftool-av/RIFF.wav", "audio\\wav", End::Cut},
    {"exiftool-av/M2TS.mts", "video\\m2ts", End::Exact},
    {"exiftool-av/Real.ra", "audio\\x-rm", End::Cut},
    {"exiftool-av/MXF.mxf", "video\\mxf", End::Exact},
};

// The sample unpacked into dir.
std::string unpack(const std::string& name, const std::string& dir) { return rawtest::unpackSample(kData, name, dir); }

TEST(AVSamples, DeletedFilesComeBackWholeUnderTheirType) {
  vantrel::testing::TempDir tmp("vantrel-avsamples");
  std::vector<std::string> files;
  for (const auto& s : kSamples) files.push_back(unpack(s.file, tmp.path));
  const std::string imageFile = tmp / "fat16.img";
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(imageFile, files));
  const std::string& image = volume.image;
  const auto& byStart = volume.byStart;

  for (size_t i = 0; i < std::size(kSamples); ++i) {
    const Sample& s = kSamples[i];
    SCOPED_TRACE(s.file);
    const std::string bytes = rawtest::readBytes(files[i]);
    const int64_t at = rawtest::placeOf(image, bytes);
    ASSERT_GE(at, 0) << "mcopy did not write it in one piece";
    const auto it = byStart.find(at);
    ASSERT_NE(it, byStart.end()) << "nothing found at " << at;
    EXPECT_EQ(rawtest::folderOf(it->second.first), s.folder);
    const std::string saved = rawtest::readWhole(*it->second.second);
    if (s.end == End::Exact) {
      EXPECT_EQ(saved.size(), bytes.size());
      EXPECT_TRUE(saved == bytes) << "not byte-identical";
    } else {
      EXPECT_TRUE(saved.compare(0, bytes.size(), bytes) == 0) << "its bytes are not the saved file's beginning";
      const auto next = std::next(it);
      if (next != byStart.end()) {
        EXPECT_LE(at + static_cast<int64_t>(saved.size()), next->first) << "runs into " << next->second.first;
      }
    }
  }
  EXPECT_EQ(rawtest::complaints(volume.log), std::vector<std::string>{});
}

// Every sample alone on a disk, and all of them packed back to back without
// gaps, so that most start inside a sector: the scans end, find nothing past
// the disk's end, log no complaint, and each whole sample alone comes back
// whole.
TEST(AVSamples, AloneAndPackedWithoutGaps) {
  vantrel::testing::TempDir tmp("vantrel-avpacked");
  std::string packed;
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.file);
    const std::string bytes = rawtest::readBytes(unpack(s.file, tmp.path));
    packed += bytes;
    const std::string padded = rawtest::zeroPadded(bytes, 16);
    rawtest::MemoryScan mem(padded);
    const auto found = mem.scan.found();
    ASSERT_FALSE(found.empty());
    rawtest::expectNoneRunsPast(found, static_cast<int64_t>(padded.size()));
    if (s.end == End::Exact) {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found.begin()->second->dataStartByte(), 0);
      EXPECT_TRUE(rawtest::readWhole(*found.begin()->second) == bytes) << "not byte-identical";
    }
    EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
  }
  packed = rawtest::zeroPadded(packed, 16);
  rawtest::MemoryScan mem(packed);
  const auto found = mem.scan.found();
  EXPECT_FALSE(found.empty());
  rawtest::expectNoneRunsPast(found, static_cast<int64_t>(packed.size()));
  EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel
