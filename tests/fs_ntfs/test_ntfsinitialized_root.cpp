// Files whose initialized size stops short of their data size: a file
// extended ahead of its writes, or cut off while it was written. NTFS keeps
// the clusters past the initialized size allocated, but they were never
// written for this file: they hold what the disk held before, and the file
// reads as zeros there. The images are real ones (mkntfs + ntfs-3g, and the
// kernel's ntfs3 driver) with one file's initialized size lowered in its
// record, as such a file is left; ntfs-3g's ntfscat and The Sleuth Kit read the copy
// as the oracles, and the reader and the engine's save must give the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "disk/rawfiledisk.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfstestutil.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

struct InitializedCase {
  const char* image;  // in the fixture folder (ntfs3.img: the writers' folder)
  const char* path;
  int64_t initialized;  // -1: a third of the file
};

// The byte position of the initialized-size field of the unnamed $DATA
// attribute's first piece in the record at recordOffset; -1 when none.
int64_t initializedFieldOffset(const std::string& image, int64_t recordOffset, int64_t recordSize) {
  std::ifstream in(image, std::ios::binary);
  std::string record(static_cast<size_t>(recordSize), '\0');
  in.seekg(recordOffset);
  in.read(record.data(), recordSize);
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(record[at])) | static_cast<uint8_t>(record[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  for (size_t at = u16(0x14); at + 0x48 <= record.size();) {
    const uint32_t type = u32(at);
    const uint32_t length = u32(at + 4);
    if (type == 0xFFFFFFFF || length == 0) break;
    const bool nonResident = record[at + 8] != 0;
    const bool unnamed = record[at + 9] == 0;
    if (type == 0x80 && nonResident && unnamed && u32(at + 0x10) == 0 && u32(at + 0x14) == 0)
      return recordOffset + static_cast<int64_t>(at) + 0x38;
    at += length;
  }
  return -1;
}

std::string withZerosFrom(std::string data, int64_t from) {
  if (from < static_cast<int64_t>(data.size()))
    std::memset(data.data() + from, 0, data.size() - static_cast<size_t>(from));
  return data;
}

class NtfsInitializedSize : public ::testing::TestWithParam<InitializedCase> {};

TEST_P(NtfsInitializedSize, ReadsAndSavesZerosPastIt) {
  const InitializedCase& c = GetParam();
  std::string error;
  const bool kernel = std::string(c.image) == "ntfs3.img";
  const std::string dir = kernel ? ntfstest::writerFixtureDir(&error) : ntfstest::ntfsFixtureDir(&error);
  ASSERT_TRUE(error.empty()) << error;
  if (!std::filesystem::exists(dir + "/" + c.image)) GTEST_SKIP() << c.image << " was not made here";

  const std::string work = makeTempFolder("vantrel-ntfsinit");
  const std::string image = work + "/edited.img";
  ASSERT_EQ(runChecked({"cp", "--sparse=always", dir + "/" + c.image, image}), 0);
  const std::string address = unixkit::toolOutput({"ifind", "-n", c.path, image});
  const int64_t mftNo = std::stoll(address);
  const std::string original = unixkit::toolOutput({"icat", image, std::to_string(mftNo)});
  const int64_t initialized = c.initialized >= 0 ? c.initialized : static_cast<int64_t>(original.size()) / 3;
  ASSERT_LT(initialized, static_cast<int64_t>(original.size()));

  // Where the field lies: the record as our reader finds it (istat checks the edit).
  int64_t field = -1;
  {
    TRawFileDisk disk(image, 512);
    ASSERT_TRUE(disk.open(false));
    TNTFSVolume volume(&disk, nullptr);
    ASSERT_TRUE(volume.LoadBootSectorAndMFT());
    auto record = TFileRecord::CreateFromMFTNo(&volume, mftNo, pmAttributes);
    ASSERT_TRUE(record && record->GetValid());
    field = initializedFieldOffset(image, record->diskOffset, volume.ntfsparams->BytesPerFileRecord);
    disk.close();
  }
  ASSERT_GT(field, 0) << c.path;
  ASSERT_LT(field % 512, 504) << "the field would hold an update sequence number";
  {
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(initialized) >> (8 * i));
    out.seekp(field);
    out.write(reinterpret_cast<const char*>(bytes), 8);
  }
  ASSERT_NE(unixkit::toolOutput({"istat", image, std::to_string(mftNo)}).find(
                "init_size: " + std::to_string(initialized)),
            std::string::npos);

  // The oracles: The Sleuth Kit and libntfs-3g read zeros past the initialized size.
  const std::string want = withZerosFrom(original, initialized);
  ASSERT_NE(want, original) << "the clusters past the initialized size hold only zeros: nothing is shown";
  EXPECT_TRUE(unixkit::toolOutput({"icat", image, std::to_string(mftNo)}) == want) << "icat";
  // ntfscat reads through libntfs-3g, as the ntfs-3g driver does.
  EXPECT_TRUE(unixkit::toolOutput({"ntfscat", image, c.path}) == want) << "ntfscat";

  // Ours: the item's reads and the engine's save.
  ntfsvolume::registerFS();
  auto disk = unixkit::openImage(image);
  ASSERT_TRUE(disk);
  auto volume = unixkit::mountAs(disk.get(), fsNTFS);
  ASSERT_TRUE(volume);
  TVolumeItem* item = unixkit::itemAt(volume->RootItem(), c.path);
  ASSERT_NE(item, nullptr) << c.path;
  unixkit::expectReadAndSaved(item, want, work);
  volume.reset();
  disk.reset();
  removeTree(work);
}

// plain.bin lies in one run: the save copies it in the kernel up to the
// initialized size. The others: a size inside a cluster, nothing written, a
// compressed file, a file with holes, and a file the kernel driver wrote.
INSTANTIATE_TEST_SUITE_P(Files, NtfsInitializedSize,
                         ::testing::Values(InitializedCase{"c4096.img", "plain.bin", 100000},
                                           InitializedCase{"c4096.img", "plain.bin", 0},
                                           InitializedCase{"c512.img", "plain.bin", 4096 * 7 + 1},
                                           InitializedCase{"c4096.img", "compressed/mixed.bin", 70000},
                                           InitializedCase{"c4096.img", "sparse.bin", 1048579},
                                           InitializedCase{"ntfs3.img", "keep/k10.bin", -1}));

}  // namespace
