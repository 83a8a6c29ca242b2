// Disk images made of a disk, written back, and disks copied onto others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <set>

#include "diskimagetestutil.h"
#include "disk/imagedisk.h"
#include "disk/rawfiledisk.h"
#include "enginetestutil.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

// The MD5 line of an image's information side file.
std::string readImageInfoMd5(const std::string& infoFile) {
  std::ifstream in(infoFile);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RAW data md5 hash: ", 0) == 0) return line.substr(19, 32);
  return "";
}

class DiskImageTest : public EngineTest {
 protected:
  void TearDown() override {
    SetSimulateReadErrors(false);
    EngineTest::TearDown();
  }
  bool createImage(TDisk& disk, const std::string& file, int32_t compression) {
    engine.FImageParams->compressionType = compression;
    engine.FImageParams->sourceSize = disk.getSize();
    engine.FImageParams->md5 = true;
    return engine.doCreateImageFile(&disk, file);
  }
  std::vector<uint8_t> readImage(const std::string& file) {
    TImageDisk image(file, 0, TImageCompression::RAW, false);
    std::vector<uint8_t> out(static_cast<size_t>(image.getSize()));
    EXPECT_TRUE(image.read(0, image.getSize(), out.data()));
    image.close();
    return out;
  }
  TRecovery engine;
};

TEST_F(DiskImageTest, RawImageOfFat32EqualsItsSourceAndLogsItsMd5) {
  const std::string source = makeFat32Image(folder, 64);
  TRawFileDisk disk(source);
  LogCapture log;
  const std::string out = folder + "/copy.img";
  ASSERT_TRUE(createImage(disk, out, 0));
  std::string cmp;
  EXPECT_EQ(vantrel::testing::runProgram({"cmp", source, out}, cmp), 0) << cmp;
  const std::string md5 = md5Of(source);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Disk read errors: 0; totalBytesWritten=67108864; disk.size=67108864;"));
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "RAW data md5 hash: " + md5)) << log.dump();
  EXPECT_EQ(readImageInfoMd5(folder + "/copy_info.txt"), md5);
  EXPECT_TRUE(fs::exists(folder + "/copy_info.txt"));
  EXPECT_EQ(disk.getLockCount(), 0u) << "the source is closed again";
  // The side file describes the disk the image was made of.
  std::ifstream info(folder + "/copy_info.txt");
  std::stringstream text;
  text << info.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line.substr(0, line.find('\r')));
  ASSERT_GE(lines.size(), 2u) << text.str();
  EXPECT_EQ(lines[0], "name: " + disk.getName());
  EXPECT_EQ(lines[1], "id: " + disk.getID());
}

TEST_F(DiskImageTest, RleImageRoundTripsAndRestoresAsTheDiskItHolds) {
  const std::string source = makeFat32Image(folder, 64);
  TRawFileDisk disk(source);
  const std::string out = folder + "/copy.img";
  ASSERT_TRUE(createImage(disk, out, 1));
  const std::vector<uint8_t> original = readWholeFile(source);
  EXPECT_LT(fs::file_size(out), original.size()) << "coded";
  EXPECT_TRUE(readImage(out) == original);

  // Restored through the image disk: the disk gets the decoded bytes, not the coded file.
  TMemoryDisk target(std::vector<uint8_t>(original.size(), 0xCC));
  EXPECT_TRUE(engine.doRestoreImageFile(&target, out));
  EXPECT_TRUE(target.bytes() == original);
}

TEST_F(DiskImageTest, ImageEdgeCases) {
  {
    SCOPED_TRACE("a disk of 0 blocks");
    TMemoryDisk empty(std::vector<uint8_t>{});
    EXPECT_TRUE(createImage(empty, folder + "/empty.img", 0));
    EXPECT_FALSE(fs::exists(folder + "/empty_info.txt"));
  }
  {
    SCOPED_TRACE("the last chunk is shorter");
    engine.FScanParams->ScanBurstSize = 4096;
    const auto bytes = patterned(512 * 11);
    TMemoryDisk disk(bytes);
    ASSERT_TRUE(createImage(disk, folder + "/short.img", 0));
    EXPECT_TRUE(readWholeFile(folder + "/short.img") == bytes);
    engine.FScanParams->ScanBurstSize = 8388608;
  }
  {
    SCOPED_TRACE("a compression cluster smaller than one disk block: no block per chunk");
    TMemoryDisk disk(std::vector<uint8_t>(4 << 20, 0x42), 2 << 20);
    LogCapture log;
    EXPECT_FALSE(createImage(disk, folder + "/huge-blocks.img", 1));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "Error: blksToRead=0; blkCount=2, blk=0 => exiting")) << log.dump();
    EXPECT_FALSE(fs::exists(folder + "/huge-blocks_info.txt")) << "nothing was written";
  }
  {
    SCOPED_TRACE("too little free space, checked");
    engine.setOption(true, TRecoveryOption::CheckDiskFreeImageCreation);
    ZeroDisk huge(int64_t(1) << 60, TDiskType::Fixed);
    LogCapture log;
    EXPECT_FALSE(createImage(huge, folder + "/huge.img", 0));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "free space at " + folder + "/huge.img. That is not enough space to store the image zerodisk"))
        << log.dump();
    EXPECT_FALSE(fs::exists(folder + "/huge.img"));
    engine.setOption(false, TRecoveryOption::CheckDiskFreeImageCreation);
  }
  {
    SCOPED_TRACE("the image would overwrite its own source file");
    const auto bytes = patterned(512 * 16);
    const std::string src = folder + "/src.img";
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    TRawFileDisk disk(src);
    LogCapture log;
    EXPECT_FALSE(createImage(disk, src, 0));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "would lie on the disk"));
    EXPECT_TRUE(readWholeFile(src) == bytes) << "the source is untouched";
  }
}

// A disk whose every read takes a while: an image of it runs long enough to be killed.
class SlowReadsDisk : public vantrel::TMemoryDisk {
 public:
  explicit SlowReadsDisk(std::vector<uint8_t> bytes) : TMemoryDisk(std::move(bytes)) {}

 protected:
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * count));
    return TMemoryDisk::readBlocksImpl(first, count, buffer);
  }
};

// The program killed (SIGKILL: nothing of it runs any more) while it writes
// an image, plain or compressed, in place of an older file of that name:
// what it wrote never has the name of a whole image. The next image of the
// disk runs whole and takes the name.
TEST_F(DiskImageTest, AnImageKilledHalfWayNeverHasTheNameOfAWholeOne) {
  engine.FScanParams->ScanBurstSize = 512 * 8;
  const auto bytes = patterned(512 * 1600);  // read in 5 s
  for (int32_t compression : {0, 1}) {
    SCOPED_TRACE(compression);
    const std::string asked = folder + "/killed" + std::to_string(compression) + ".img";
    std::ofstream(asked) << "an older file the user agreed to replace";
    ::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SlowReadsDisk disk(bytes);
      createImage(disk, asked, compression);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed while it ran; status " << status;
    EXPECT_FALSE(fs::exists(asked)) << "a part of the disk under the name of a whole image";
    EXPECT_TRUE(fs::exists(asked + ".incomplete"));

    TMemoryDisk disk(bytes);
    ASSERT_TRUE(createImage(disk, asked, compression));
    EXPECT_TRUE(readImage(asked) == bytes);
    TImageDisk whole(asked, 0, TImageCompression::RAW, false);
    if (compression != 0) {
      EXPECT_EQ(whole.fHdr.description, "ImageDisk_killed1.img") << "named as the file asked for";
    }
    whole.close();
  }
}

// A cancel at the first progress report keeps the chunks written before it,
// with the side file, under a name that says the image is incomplete (never
// the name asked for, which a whole image would have); a compressed image
// reads back as far as it got (its last written cluster too, whose successor
// never came), and not beyond.
TEST_F(DiskImageTest, CancelKeepsThePartialImage) {
  struct Row {
    const char* name;
    int32_t compression;
    size_t diskBytes, keptBytes;
  };
  const Row rows[] = {
      {"plain", 0, 512 * 64, 512 * 8},
      {"compressed", 1, 3 << 20, 1 << 20},
  };
  engine.FScanParams->ScanBurstSize = 512 * 8;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = patterned(row.diskBytes);
    SlowFirstReadDisk disk(bytes);
    RecordingListener listener;
    listener.progressAnswer = false;
    engine.setListener(&listener);
    const std::string asked = folder + "/part" + std::to_string(row.compression) + ".img";
    const std::string file = asked + ".incomplete";
    LogCapture jobLog;
    EXPECT_FALSE(createImage(disk, asked, row.compression));
    engine.setListener(nullptr);
    EXPECT_TRUE(fs::exists(folder + "/part" + std::to_string(row.compression) + "_info.txt"));
    EXPECT_FALSE(fs::exists(asked)) << "no image under the name of a whole one";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(jobLog.has(TLogLevel::WARNING, "the image holds " + std::to_string(row.keptBytes) + " of " +
                                                   std::to_string(row.diskBytes) + " bytes of the disk: it is kept as " +
                                                   file))
        << jobLog.dump();
    if (row.compression == 0) {
      EXPECT_EQ(fs::file_size(file), row.keptBytes);
      continue;
    }
    TImageDisk image(file, 0, TImageCompression::RAW, false);
    std::vector<uint8_t> kept(row.keptBytes);
    LogCapture log;
    EXPECT_TRUE(image.read(0, static_cast<int64_t>(kept.size()), kept.data())) << log.dump();
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin()));
    EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << log.dump();
    // Past it the disk layer answers zeros, after the image said it has no such cluster.
    LogCapture past;
    image.read(static_cast<int64_t>(row.keptBytes), 512, kept.data());
    EXPECT_TRUE(past.has(TLogLevel::ERROR, "wrong RLE compr. cluster datalen")) << "never written";
    image.close();
  }
}

// An image stopped inside a long unreadable area of a failing drive (each
// failing read takes 10 ms here, seconds on a real one) ends within a moment,
// through the worker as the window runs it: the chunk's read gives up the
// rest of the area instead of trying it block by block (about 8,000 reads,
// minutes here). What was read before stays, as an incomplete image.
TEST_F(DiskImageTest, AStopInAnUnreadableAreaEndsTheImageAtOnce) {
  class SlowBadDisk : public TMemoryDisk {
   public:
    using TMemoryDisk::TMemoryDisk;
    std::atomic<int64_t> failedReads{0};

   protected:
    bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
      if (first + count > 64) {
        ++failedReads;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        incErrorCounter(1);
        return false;
      }
      return TMemoryDisk::readBlocksImpl(first, count, buffer);
    }
  };
  const auto bytes = patterned(16 << 20);
  SlowBadDisk disk(bytes);
  engine.FScanParams->ScanBurstSize = 8 << 20;
  engine.FImageParams->compressionType = 0;
  engine.FImageParams->sourceSize = disk.getSize();
  RecordingListener listener;
  engine.setListener(&listener);
  const std::string file = folder + "/stopped.img";
  TRecoveryThread* worker = engine.startCreateImageFileThread(&disk, file);
  ASSERT_NE(worker, nullptr);
  for (int i = 0; i < 2000 && disk.failedReads.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto stopped = std::chrono::steady_clock::now();
  listener.progressAnswer = false;
  engine.requestReadStop();
  engine.waitForActiveRecoveryThread();
  const auto took = std::chrono::steady_clock::now() - stopped;
  engine.setListener(nullptr);
  EXPECT_LT(took, std::chrono::seconds(3)) << disk.failedReads.load() << " failing reads";
  ASSERT_EQ(listener.finishedJobResults.size(), 1u);
  EXPECT_FALSE(listener.finishedJobResults[0]) << "no image made";
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(file + ".incomplete"));
  EXPECT_FALSE(engine.FReadStop.requested()) << "a stop is not the next job's";
}

// The first write takes long enough for the first progress report to be due.
class SlowWriteDisk : public TMemoryDisk {
 public:
  using TMemoryDisk::TMemoryDisk;

 protected:
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override {
    if (!waited_) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    waited_ = true;
    return TMemoryDisk::writeBlocksImpl(first, count, buffer);
  }

 private:
  bool waited_ = false;
};

// Cancel pressed just as an image, a copy, a refresh, a disk wipe or a
// restore ends (its answer comes with the report of the last chunk) stops
// nothing: the image is whole, keeps its name and is reported made, the
// others are reported done. Pressed before the last chunk it stops the job,
// which says so, and the log tells how far it got (the window's message
// sends the user there); before, the log said nothing of the stop.
TEST_F(DiskImageTest, ACancelWithTheLastChunkStopsNothing) {
  struct Row {
    const char* name;
    size_t diskBytes;
    bool whole;
  };
  const Row rows[] = {{"one chunk, the cancel with it", 512 * 8, true}, {"cancelled after the first of two", 512 * 16, false}};
  engine.FScanParams->ScanBurstSize = 512 * 8;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = patterned(row.diskBytes);
    RecordingListener listener;
    listener.progressAnswer = false;
    engine.setListener(&listener);
    {
      SlowFirstReadDisk disk(bytes);
      const std::string file = folder + "/last" + std::to_string(row.diskBytes) + ".img";
      LogCapture log;
      EXPECT_EQ(createImage(disk, file, 0), row.whole);
      EXPECT_EQ(fs::exists(file), row.whole);
      EXPECT_EQ(fs::exists(file + ".incomplete"), !row.whole);
      if (row.whole) {
        EXPECT_TRUE(readWholeFile(file) == bytes);
        EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
      }
    }
    // What the log says of a stop: nothing when the job was whole, else how far it got.
    const std::string ofDisk = " 4096 of the ";
    auto saysStopped = [&](const LogCapture& log, const std::string& text) {
      EXPECT_EQ(log.has(TLogLevel::WARNING, text), !row.whole) << log.dump();
      EXPECT_EQ(log.count(TLogLevel::WARNING), row.whole ? 0 : 1) << log.dump();
    };
    {
      SlowFirstReadDisk source(bytes);
      TMemoryDisk dest(std::vector<uint8_t>(row.diskBytes, 0xCC));
      LogCapture log;
      EXPECT_EQ(engine.doCopyDisk(&source, &dest), row.whole);
      EXPECT_EQ(dest.bytes() == bytes, row.whole);
      saysStopped(log, "the copy was stopped: the destination holds the first" + ofDisk + "source's 8192 bytes");
    }
    {
      SCOPED_TRACE("refresh");
      SlowFirstReadDisk disk(bytes);
      LogCapture log;
      EXPECT_EQ(engine.doRefreshDisk(&disk), row.whole);
      EXPECT_TRUE(disk.bytes() == bytes);
      saysStopped(log, "the refresh was stopped: the first" + ofDisk + "disk's 8192 bytes were refreshed");
    }
    {
      SCOPED_TRACE("wipe");
      SlowWriteDisk disk(bytes);
      engine.FWipeParams->burstSize = 512 * 8;
      LogCapture log;
      EXPECT_EQ(engine.doWipeDisk(&disk), row.whole);
      EXPECT_EQ(std::count(disk.bytes().begin(), disk.bytes().end(), 0) == static_cast<long>(row.diskBytes), row.whole);
      saysStopped(log, "the wipe was stopped: the first" + ofDisk + "disk's 8192 bytes are overwritten");
    }
    {
      SCOPED_TRACE("restore");
      const std::string image = folder + "/restore" + std::to_string(row.diskBytes) + ".img";
      std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      SlowWriteDisk disk(std::vector<uint8_t>(row.diskBytes, 0xCC));
      LogCapture log;
      EXPECT_EQ(engine.doRestoreImageFile(&disk, image), row.whole);
      EXPECT_EQ(disk.bytes() == bytes, row.whole);
      saysStopped(log, "the restore was stopped: the disk holds the first" + ofDisk + "image's 8192 bytes");
    }
    engine.setListener(nullptr);
  }
  engine.FScanParams->ScanBurstSize = 8388608;
}

// A memory disk whose device fails every read that touches a bad block, and
// that records the blocks written.
class BadBlockDisk : public TMemoryDisk {
 public:
  BadBlockDisk(std::vector<uint8_t> bytes, std::set<int64_t> bad, uint32_t physicalBlockSize = 0)
      : TMemoryDisk(std::move(bytes), 512, physicalBlockSize), bad_(std::move(bad)) {}
  std::set<int64_t> written;

 protected:
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    for (int64_t b = first; b < first + count; ++b)
      if (bad_.count(b)) {
        incErrorCounter(1);
        return false;
      }
    return TMemoryDisk::readBlocksImpl(first, count, buffer);
  }
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override {
    for (int64_t b = first; b < first + count; ++b) written.insert(b);
    return TMemoryDisk::writeBlocksImpl(first, count, buffer);
  }

 private:
  std::set<int64_t> bad_;
};

TEST_F(DiskImageTest, UnreadableBlocksAreZerosAndSaidSo) {
  const auto bytes = patterned(512 * 256);
  BadBlockDisk disk(bytes, {20, 21, 100});
  engine.FScanParams->ScanBurstSize = 512 * 16;
  disk.incErrorCounter(3);  // from before the job: not this job's errors
  LogCapture log;
  EXPECT_TRUE(createImage(disk, folder + "/bad.img", 0));
  const auto image = readWholeFile(folder + "/bad.img");
  ASSERT_EQ(image.size(), bytes.size());
  for (size_t b = 0; b < 256; ++b) {
    const bool bad = b == 20 || b == 21 || b == 100;
    const bool zero = std::all_of(image.begin() + b * 512, image.begin() + (b + 1) * 512, [](uint8_t v) { return v == 0; });
    const bool same = std::equal(bytes.begin() + b * 512, bytes.begin() + (b + 1) * 512, image.begin() + b * 512);
    EXPECT_TRUE(bad ? zero : same) << "block " << b;
  }
  const int64_t errors = disk.getErrorCounter() - 3;
  EXPECT_GT(errors, 0);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Disk read errors: " + std::to_string(errors) + ";")) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "read error(s): the blocks that could not be read are zeros in the image"));
  EXPECT_EQ(engine.FZeroFilledReadErrors.load(), errors) << "the finished message names them";
}

// An image of a partition whose table entry claims more than its disk holds
// (an image cut short): it stops at the chunk that reaches past the disk's
// end and is kept as incomplete, holding the disk's bytes; nothing in it is
// zeros, so nothing is said to be (the unwritten chunk's blocks, counted
// unread by the disk, once made the image claim zero-filled read errors).
TEST_F(DiskImageTest, AnImagePastTheDisksEndStopsThereWithoutZerosInIt) {
  const auto bytes = patterned(512 * 256);
  TMemoryDisk disk(bytes);
  TPartition over("over", &disk, 60, 60 + 511);  // 196 of its 512 blocks on the disk
  engine.FScanParams->ScanBurstSize = 512 * 16;
  LogCapture log;
  const std::string file = folder + "/over.img";
  EXPECT_FALSE(createImage(over, file, 0));
  EXPECT_FALSE(fs::exists(file));
  const auto image = readWholeFile(file + ".incomplete");
  ASSERT_EQ(image.size(), 192u * 512);  // the 12 whole chunks before the end
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + 60 * 512));
  EXPECT_FALSE(log.contains("read error(s): the blocks that could not be read are zeros in the image"));
  EXPECT_EQ(engine.FZeroFilledReadErrors.load(), 0);
}

// With the developer switch every device read past block 0 fails: the first
// failed chunk ends the job, and the image keeps what was written.
TEST_F(DiskImageTest, SimulatedReadErrorsEndTheJob) {
  const auto bytes = patterned(512 * 256);
  const std::string file = folder + "/src.img";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A raw image disk: the simulated faults act on disks with a physical block size.
  TImageDisk disk(file, 0, TImageCompression::RAW, false);
  engine.FScanParams->ScanBurstSize = 512 * 16;
  SetSimulateReadErrors(true);
  LogCapture log;
  EXPECT_FALSE(createImage(disk, folder + "/bad.img", 0));
  SetSimulateReadErrors(false);
  disk.close();
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Disk read error at block=16, count=16."));
  EXPECT_FALSE(fs::exists(folder + "/bad.img"));
  EXPECT_EQ(readWholeFile(folder + "/bad.img.incomplete"),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 512 * 16));
  // The failed chunk's errors left no zeros in the image: none are told of.
  EXPECT_FALSE(log.has(TLogLevel::WARNING, "could not be read are zeros in the image"));
  EXPECT_EQ(engine.FZeroFilledReadErrors.load(), 0);
}

// A FAT16 volume of mkfs.fat of 20001 KiB (40002 sectors, no multiple of a
// chunk) holding a 3 MiB file of mcopy.
std::string makeOddFatVolume(const std::string& folder) {
  const std::string source = folder + "/fat.img";
  vantrel::testing::runChecked({"mkfs.fat", "-F", "16", "-n", "BADAREAS", "-C", source, "20001"});
  const std::string data = folder + "/data.bin";
  {
    std::vector<char> bytes(3 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251 + 1);
    std::ofstream(data, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string out;
  EXPECT_EQ(vantrel::testing::runProgramTo({"mcopy", "-i", source, data, "::/data.bin"}, out, nullptr,
                                           {"MTOOLS_SKIP_CHECK=1"}),
            0)
      << out;
  return source;
}

// The file given with the blocks of the areas zeroed by dd, as `expected`.
std::string zeroedCopy(const std::string& source, const std::string& expected,
                       const std::vector<std::pair<int64_t, int64_t>>& areas) {
  std::filesystem::copy_file(source, expected, std::filesystem::copy_options::overwrite_existing);
  for (const auto& [first, count] : areas)
    vantrel::testing::runChecked({"dd", "if=/dev/zero", "of=" + expected, "bs=512", "seek=" + std::to_string(first),
                                  "count=" + std::to_string(count), "conv=notrunc", "status=none"});
  return expected;
}

// A FAT volume of mkfs.fat, whose size is no multiple of the chunk, imaged
// through a disk whose device fails the reads of some areas. Blocks the disk
// skips (fewer than half of a chunk) are zeros in an image of the volume's
// length, equal to the volume with those areas zeroed by dd (cmp), plain and
// compressed. A chunk the disk gives up on ends the job with the read-error
// message, the image keeping the chunks before it: whether such an area is
// skipped is the disk's bad-block handling's to say, and the message tells
// the user to switch its skipping on.
TEST_F(DiskImageTest, UnreadableAreasInAnImageOfAFatVolume) {
  const std::string source = makeOddFatVolume(folder);
  std::string out;
  const std::vector<uint8_t> volume = readWholeFile(source);
  const int64_t blocks = static_cast<int64_t>(volume.size() / 512);
  ASSERT_EQ(blocks, 40002);
  struct Row {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> areas;  // first block, count
  };
  const std::vector<Row> skipped = {
      {"one block", {{1000, 1}}},
      {"scattered blocks in two chunks", {{1300, 3}, {30000, 3}}},
  };
  engine.FScanParams->ScanBurstSize = 512 * 64;
  for (const Row& row : skipped) {
    std::set<int64_t> bad;
    const std::string expected = zeroedCopy(source, folder + "/expected.img", row.areas);
    for (const auto& [first, count] : row.areas)
      for (int64_t b = first; b < first + count; ++b) bad.insert(b);
    for (int32_t compression : {0, 1}) {
      SCOPED_TRACE(std::string(row.name) + (compression ? ", compressed" : ", plain"));
      BadBlockDisk disk(volume, bad);
      const std::string image = folder + "/image.img";
      LogCapture log;
      EXPECT_TRUE(createImage(disk, image, compression)) << log.dump();
      std::string imageBytes = image;
      if (compression) {
        imageBytes = folder + "/decoded.img";
        const std::vector<uint8_t> decoded = readImage(image);
        std::ofstream(imageBytes, std::ios::binary)
            .write(reinterpret_cast<const char*>(decoded.data()), static_cast<std::streamsize>(decoded.size()));
      }
      EXPECT_EQ(std::filesystem::file_size(imageBytes), volume.size());
      EXPECT_EQ(vantrel::testing::runProgram({"cmp", expected, imageBytes}, out), 0) << out;
      EXPECT_TRUE(log.has(TLogLevel::WARNING, "the blocks that could not be read are zeros in the image"));
      std::filesystem::remove(image);
    }
  }
  {
    SCOPED_TRACE("a whole chunk unreadable");
    std::set<int64_t> bad;
    for (int64_t b = 6400; b < 6464; ++b) bad.insert(b);
    BadBlockDisk disk(volume, bad);
    const std::string image = folder + "/image.img";
    LogCapture log;
    EXPECT_FALSE(createImage(disk, image, 0));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "Disk read error at block=6400, count=64."));
    EXPECT_FALSE(fs::exists(image));
    EXPECT_EQ(readWholeFile(image + ".incomplete"), std::vector<uint8_t>(volume.begin(), volume.begin() + 6400 * 512));
    std::filesystem::remove(image + ".incomplete");
  }
  engine.FScanParams->ScanBurstSize = 8388608;
}

// A healthy volume whose size is no multiple of the compressed image's
// cluster (1 MiB): its last cluster is short by nature, and neither image
// kind logs an error or a warning; both hold the volume byte for byte (cmp).
TEST_F(DiskImageTest, AVolumeOfNoWholeClustersImagesWithoutErrorOrWarning) {
  const std::string source = makeOddFatVolume(folder);
  const std::vector<uint8_t> volume = readWholeFile(source);
  ASSERT_NE(volume.size() % (1 << 20), 0u);
  for (int32_t compression : {0, 1}) {
    SCOPED_TRACE(compression ? "compressed" : "plain");
    TRawFileDisk disk(source);
    const std::string image = folder + "/image.img";
    LogCapture log;
    ASSERT_TRUE(createImage(disk, image, compression));
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
    std::string bytes = image;
    if (compression) {
      bytes = folder + "/decoded.img";
      const std::vector<uint8_t> decoded = readImage(image);
      std::ofstream(bytes, std::ios::binary)
          .write(reinterpret_cast<const char*>(decoded.data()), static_cast<std::streamsize>(decoded.size()));
    }
    std::string out;
    EXPECT_EQ(vantrel::testing::runProgram({"cmp", source, bytes}, out), 0) << out;
    std::filesystem::remove(image);
  }
}

TEST_F(DiskImageTest, RestoreCases) {
  const auto bytes = patterned(512 * 20 + 100);  // a partial block at the end
  const std::string file = folder + "/r.img";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  {
    SCOPED_TRACE("the trailing partial block is ignored");
    TMemoryDisk disk(std::vector<uint8_t>(512 * 24, 0xCC));
    EXPECT_TRUE(engine.doRestoreImageFile(&disk, file));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 512 * 20, disk.bytes().begin()));
    EXPECT_EQ(disk.bytes()[512 * 20], 0xCC);
  }
  {
    SCOPED_TRACE("a file shorter than a block writes nothing");
    const std::string tiny = folder + "/tiny.img";
    std::ofstream(tiny, std::ios::binary) << "abc";
    TMemoryDisk disk(std::vector<uint8_t>(512 * 4, 0xCC));
    EXPECT_TRUE(engine.doRestoreImageFile(&disk, tiny));
    EXPECT_EQ(disk.bytes(), std::vector<uint8_t>(512 * 4, 0xCC));
  }
  {
    SCOPED_TRACE("a disk too small, checked");
    engine.setOption(true, TRecoveryOption::CheckDiskFreeImageRestore);
    TMemoryDisk disk(std::vector<uint8_t>(512 * 4, 0xCC));
    LogCapture log;
    EXPECT_FALSE(engine.doRestoreImageFile(&disk, file));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "That is not enough space to store the image file"));
    EXPECT_EQ(disk.bytes(), std::vector<uint8_t>(512 * 4, 0xCC));
    engine.setOption(false, TRecoveryOption::CheckDiskFreeImageRestore);
  }
  {
    // Unchecked, the restore writes what fits and fails on the blocks past
    // the disk's end: those are lost, so the job fails, and it stops once
    // more than 100 blocks could not be written. The chunk that reaches past
    // the end writes its blocks that fit in one go.
    struct Row {
      const char* name;
      int64_t imageBlocks, diskBlocks;
      bool stopsEarly;
    };
    const Row rows[] = {
        {"a few blocks past the end", 20, 4, false},
        {"more than 100 blocks past the end", 400, 100, true},
    };
    engine.FScanParams->ScanBurstSize = 512 * 64;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string("a disk too small, unchecked: ") + row.name);
      const auto image = patterned(static_cast<size_t>(512 * row.imageBlocks));
      const std::string name = folder + "/larger.img";
      std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
      TMemoryDisk disk(std::vector<uint8_t>(static_cast<size_t>(512 * row.diskBlocks), 0xCC));
      LogCapture log;
      EXPECT_FALSE(engine.doRestoreImageFile(&disk, name)) << "blocks of the image were not written";
      EXPECT_TRUE(std::equal(disk.bytes().begin(), disk.bytes().end(), image.begin()));
      EXPECT_EQ(log.has(TLogLevel::ERROR, "More than 100 write errors. Stopping operation."), row.stopsEarly)
          << log.dump();
      // Per block past the end, the disk's and the job's line, once more for
      // the first chunk there; then the stop and the count of lost blocks.
      EXPECT_LE(log.count(TLogLevel::ERROR), 2 * (std::min<int64_t>(row.imageBlocks - row.diskBlocks, 101) + 1) + 2)
          << "no failed write within the disk";
      EXPECT_TRUE(log.has(TLogLevel::ERROR, "block(s) of the image could not be written to the disk"));
    }
    engine.FScanParams->ScanBurstSize = 8388608;
  }
  {
    SCOPED_TRACE("the image lies on the disk restored onto");
    TRawFileDisk disk(file);
    LogCapture log;
    EXPECT_FALSE(engine.doRestoreImageFile(&disk, file));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "it would be restored onto"));
    EXPECT_TRUE(readWholeFile(file) == bytes);
  }
  {
    SCOPED_TRACE("no such image");
    TMemoryDisk disk(std::vector<uint8_t>(512 * 4, 0xCC));
    LogCapture log;
    EXPECT_FALSE(engine.doRestoreImageFile(&disk, folder + "/none.img"));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "error opening image file \"" + folder + "/none.img\"!"));
  }
}

// A mkfs.fat volume of 40002 sectors (no multiple of 8), as a plain and as a
// compressed image, restored onto disks of 512-byte and of 4 KiB blocks: the
// disk holds the volume byte for byte (cmp), the rest of a last block the
// image fills in part is zeros, and nothing after it is written.
TEST_F(DiskImageTest, RestoreWritesTheImagesLastSectorsOntoADiskOfLargerBlocks) {
  const std::string source = makeOddFatVolume(folder);
  const std::vector<uint8_t> volume = readWholeFile(source);
  ASSERT_EQ(volume.size() % 4096, 1024u);
  {
    TRawFileDisk disk(source);
    ASSERT_TRUE(createImage(disk, folder + "/volume.rle", 1));
  }
  for (const std::string& image : {source, folder + "/volume.rle"}) {
    for (uint32_t blockSize : {512u, 4096u}) {
      SCOPED_TRACE(image + ", blocks of " + std::to_string(blockSize));
      const size_t padded = (volume.size() + blockSize - 1) / blockSize * blockSize;
      TMemoryDisk disk(std::vector<uint8_t>(padded + 2 * 4096, 0xCC), blockSize);
      LogCapture log;
      EXPECT_TRUE(engine.doRestoreImageFile(&disk, image)) << log.dump();
      const std::string restored = folder + "/restored.img";
      std::ofstream(restored, std::ios::binary)
          .write(reinterpret_cast<const char*>(disk.bytes().data()), static_cast<std::streamsize>(volume.size()));
      std::string out;
      EXPECT_EQ(vantrel::testing::runProgram({"cmp", source, restored}, out), 0) << out;
      EXPECT_TRUE(std::all_of(disk.bytes().begin() + volume.size(), disk.bytes().begin() + padded,
                              [](uint8_t v) { return v == 0; }));
      EXPECT_TRUE(std::all_of(disk.bytes().begin() + padded, disk.bytes().end(), [](uint8_t v) { return v == 0xCC; }));
    }
  }
}

TEST_F(DiskImageTest, CopyCases) {
  {
    SCOPED_TRACE("512-byte blocks onto 4096-byte blocks: the last block is padded");
    const auto bytes = patterned(512 * 9);
    TMemoryDisk source(bytes);
    source.incErrorCounter(2);  // lifetime errors from before do not fail this copy
    TMemoryDisk dest(std::vector<uint8_t>(8192, 0xCC), 4096);
    EXPECT_TRUE(engine.doCopyDisk(&source, &dest));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), dest.bytes().begin()));
    EXPECT_TRUE(std::all_of(dest.bytes().begin() + bytes.size(), dest.bytes().end(), [](uint8_t v) { return v == 0; }));
  }
  {
    SCOPED_TRACE("exactly as large is accepted, one block smaller refused");
    TMemoryDisk source(patterned(512 * 8));
    TMemoryDisk same(std::vector<uint8_t>(512 * 8));
    EXPECT_TRUE(engine.doCopyDisk(&source, &same));
    TMemoryDisk smaller(std::vector<uint8_t>(512 * 7, 0xCC));
    LogCapture log;
    EXPECT_FALSE(engine.doCopyDisk(&source, &smaller));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "destDisk.size < srcDisk.Size (3584 < 4096)"));
    EXPECT_EQ(smaller.bytes(), std::vector<uint8_t>(512 * 7, 0xCC));
  }
  {
    SCOPED_TRACE("unreadable source blocks are zeros on the destination, counted block by block");
    engine.FScanParams->ScanBurstSize = 512 * 8;
    const auto bytes = patterned(512 * 16);
    BadBlockDisk source(bytes, {3, 4});
    TMemoryDisk dest(std::vector<uint8_t>(512 * 16, 0xCC));
    EXPECT_FALSE(engine.doCopyDisk(&source, &dest));
    for (size_t b = 0; b < 16; ++b) {
      const bool bad = b == 3 || b == 4;
      EXPECT_TRUE(bad ? std::all_of(dest.bytes().begin() + b * 512, dest.bytes().begin() + (b + 1) * 512,
                                    [](uint8_t v) { return v == 0; })
                      : std::equal(bytes.begin() + b * 512, bytes.begin() + (b + 1) * 512, dest.bytes().begin() + b * 512))
          << "block " << b;
    }
    EXPECT_EQ(engine.FZeroFilledReadErrors.load(), 2);
    TMemoryDisk good(patterned(512 * 8)), dest2(std::vector<uint8_t>(512 * 8));
    EXPECT_TRUE(engine.doCopyDisk(&good, &dest2));
    EXPECT_EQ(engine.FZeroFilledReadErrors.load(), 0) << "a copy that read well says nothing";
    engine.FScanParams->ScanBurstSize = 8388608;
  }
  {
    SCOPED_TRACE("onto itself");
    TMemoryDisk disk(patterned(512 * 8));
    LogCapture log;
    EXPECT_FALSE(engine.doCopyDisk(&disk, &disk));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "lie on the same disk"));
  }
  {
    SCOPED_TRACE("two disks over the same file");
    const std::string file = folder + "/c.img";
    const auto bytes = patterned(512 * 8);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    TRawFileDisk a(file), b(file);
    EXPECT_FALSE(engine.doCopyDisk(&a, &b));
    EXPECT_TRUE(readWholeFile(file) == bytes);
  }
}

TEST_F(DiskImageTest, RefreshRewritesOnlyWhatWasRead) {
  engine.FScanParams->ScanBurstSize = 512 * 4;
  {
    SCOPED_TRACE("a readable disk keeps its content; the last chunk is shorter");
    const auto bytes = patterned(512 * 11);
    BadBlockDisk disk(bytes, {});
    EXPECT_TRUE(engine.doRefreshDisk(&disk));
    EXPECT_EQ(disk.bytes(), bytes);
    EXPECT_EQ(disk.written.size(), 11u);
  }
  {
    SCOPED_TRACE("unreadable blocks are left alone, their neighbours rewritten");
    const auto bytes = patterned(512 * 16);
    BadBlockDisk disk(bytes, {5, 9, 10});
    disk.incErrorCounter(7);  // from before the job
    LogCapture log;
    EXPECT_FALSE(engine.doRefreshDisk(&disk));
    EXPECT_EQ(disk.bytes(), bytes) << "no sector got stale bytes or zeros" << log.dump();
    EXPECT_EQ(disk.written, (std::set<int64_t>{0, 1, 2, 3, 4, 6, 7, 8, 11, 12, 13, 14, 15}));
    EXPECT_TRUE(log.has(TLogLevel::INFO, "disk read errors: 2 / write errors: 0 / errorcounter: ")) << log.dump();
  }
  {
    SCOPED_TRACE("simulated read errors: no unread block is written");
    const auto bytes = patterned(512 * 16);
    BadBlockDisk disk(bytes, {}, 512);
    SetSimulateReadErrors(true);
    EXPECT_FALSE(engine.doRefreshDisk(&disk));
    SetSimulateReadErrors(false);
    EXPECT_EQ(disk.bytes(), bytes);
    EXPECT_EQ(disk.written, (std::set<int64_t>{0, 1, 2, 3})) << "only the first chunk, read from block 0, which the switch spares";
  }
  {
    // A partition's reads are its disk's: the disk's list decided, and the
    // listed blocks went back as the zeros their skipped read gave.
    SCOPED_TRACE("a partition whose disk lists blocks an earlier job could not read: they are read again, not zeroed");
    const auto bytes = patterned(512 * 16);
    BadBlockDisk disk(bytes, {});
    disk.getBadBlockMan().addEntry(9, 10);
    TPartition partition("p1", &disk, 4, 15);
    LogCapture log;
    EXPECT_TRUE(engine.doRefreshDisk(&partition)) << log.dump();
    EXPECT_EQ(disk.bytes(), bytes);
    EXPECT_EQ(disk.getBadBlockMan().getCount(), 1) << "the disk's list is left as it was";
  }
}

TEST_F(DiskImageTest, WipeDiskWritesZeros) {
  {
    SCOPED_TRACE("every block zero; the last chunk is shorter, whatever the wipe method");
    engine.FWipeParams->burstSize = 512 * 4;
    engine.FWipeParams->wipeMethod = 2;
    BadBlockDisk disk(patterned(512 * 11), {});
    EXPECT_TRUE(engine.doWipeDisk(&disk));
    EXPECT_EQ(disk.bytes(), std::vector<uint8_t>(512 * 11, 0));
    EXPECT_EQ(disk.written.size(), 11u);
  }
  {
    SCOPED_TRACE("a block larger than the wipe burst: refused, untouched");
    engine.FWipeParams->burstSize = 256;
    const auto bytes = patterned(512 * 4);
    BadBlockDisk disk(bytes, {});
    LogCapture log;
    EXPECT_FALSE(engine.doWipeDisk(&disk));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "scanParams.ScanBurstSize < disk.Blocksize (256 < 512)"));
    EXPECT_EQ(disk.bytes(), bytes);
  }
}

}  // namespace
}  // namespace enginetest
