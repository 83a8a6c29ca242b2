// The raw scan over sound files other programs wrote: CPython's test sounds
// (data/cpython/, see its README) and Creative Voice files that sox and ffmpeg
// write at test time. mtools copies them onto a FAT16 volume of 512-byte
// clusters and deletes them; every one lies in one piece on the image and
// must be found where it starts, under its type, byte for byte, with a clean
// log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/";

using Sound = rawtest::CarveSample;

const Sound kSounds[] = {
    {"cpython", "pluck-alaw.aifc", "application\\x-aif", -1},
    {"cpython", "pluck-pcm8.au", "audio\\x-au", -1},
    {"cpython", "pluck-ulaw.aifc", "application\\x-aif", -1},
    {"cpython", "pluck-pcm24-ext.wav", "audio\\wav", -1},
    {"cpython", "pluck-pcm8.aiff", "application\\x-aif", -1},
    {"cpython", "pluck-ulaw.au", "audio\\x-au", -1},
    {"cpython", "pluck-pcm8.wav", "audio\\wav", -1},
    // sox's: its block's size 8 bytes short, its last samples zeros that read as a terminator there.
    {"cpython", "sndhdr.voc", "audio\\x-voc", -1},
    {"cpython", "sndhdr.au", "audio\\x-au", -1},
    {"cpython", "sndhdr.aifc", "application\\x-aif", -1},
};

TEST(SoundSamplesCarve, DeletedSoundsComeBackWhole) {
  vantrel::testing::TempDir tmp("vantrel-soundsamples");
  const std::vector<std::string> files = rawtest::unpackSamples(kData, kSounds, std::size(kSounds), tmp.path);
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));
  rawtest::expectSamplesFoundWhole(volume, kSounds, std::size(kSounds), files);
}

TEST(SoundSamplesCarve, CreativeVoiceFilesOfSoxAndFfmpegComeBackWhole) {
  vantrel::testing::TempDir tmp("vantrel-vocwriters");
  struct Writer {
    const char* file;
    std::vector<std::string> command;
  };
  const Writer writers[] = {
      // 16-bit samples: a type 9 block, its size 8 bytes short; ending in a
      // tone, and in silence, whose zeros read as a terminator 8 bytes early.
      {"sox16.voc", {"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tmp / "sox16.voc", "synth", "0.3", "sine",
                     "440"}},
      {"sox16silence.voc", {"sox", "-n", "-r", "11025", "-c", "2", "-b", "16", tmp / "sox16silence.voc", "trim",
                            "0", "0.2"}},
      {"sox8.voc", {"sox", "-n", "-r", "8000", "-c", "1", "-b", "8", tmp / "sox8.voc", "synth", "0.3", "sine",
                    "440"}},
      {"ffmpeg16.voc", {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.3",
                        "-ar", "8000", "-c:a", "pcm_s16le", "-f", "voc", "-y", tmp / "ffmpeg16.voc"}},
  };
  std::vector<std::string> files;
  for (const Writer& w : writers) {
    ASSERT_EQ(vantrel::testing::runChecked(w.command), 0) << w.file;
    files.push_back(tmp / w.file);
  }
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));
  rawtest::expectEachFoundWhereItLies(volume, files,
                                      [](size_t, const std::string& bytes, const rawtest::FoundByStart::mapped_type& f) {
                                        EXPECT_EQ(rawtest::folderOf(f.first), "audio\\x-voc");
                                        EXPECT_EQ(f.second->getFileSize(), static_cast<int64_t>(bytes.size()));
                                        EXPECT_TRUE(rawtest::readWhole(*f.second) == bytes) << "not byte-identical";
                                      });
  EXPECT_EQ(rawtest::complaints(volume.log), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel
