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

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rawscan/analysers/bulkstructures.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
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

}  // namespace
}  // namespace vantrel
