// Arrays made by mdadm and the Linux md driver (tests/fixtures/md_arrays.sh,
// in a guest of the shared kernel-fixtures tool, as this kernel has no md),
// each holding a FAT volume written through the md device: the members are
// listed as images, the RAID disk is built over them with md's layout and
// data offset and listed too, and it reads as the md device read in the
// guest (size and md5), also with any one RAID5 member missing; the FAT
// reader lists what The Sleuth Kit lists in the volume. The sets cover md's
// metadata at the start (1.1, 1.2: data after a data offset) and at the end
// (0.90: data from sector 0), chunks of 4 KiB to 1 MiB, and linear arrays.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/raiddisk.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatitems.h"
#include "raidtestutil.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

struct MdSet {
  const char* name;
  TRAIDType type;
  TParityRotation rotation;  // md's layout in this program's terms
  uint8_t members;
  uint32_t chunk;  // sectors
  // The members the program's set is made of, in order: all of them, or for
  // RAID10 near=2 the first of each mirrored pair (striping over the pairs).
  std::vector<int> used;
  // md's superblock lies past the data (metadata 0.90): the set takes the
  // members whole, so it is larger than md's array by that area.
  bool metadataAtEnd = false;
};

// left-symmetric is backwarddyn, left-asymmetric backward, right-asymmetric forward.
const std::vector<MdSet>& mdSets() {
  static const std::vector<MdSet> sets = {
      {"r0_3x64", TRAIDType::RAID0, TParityRotation::none, 3, 128, {0, 1, 2}},
      {"r5ls_3x128", TRAIDType::RAID5, TParityRotation::backwarddyn, 3, 256, {0, 1, 2}},
      {"r5la_4x32", TRAIDType::RAID5, TParityRotation::backward, 4, 64, {0, 1, 2, 3}},
      {"r5ra_3x16", TRAIDType::RAID5, TParityRotation::forward, 3, 32, {0, 1, 2}},
      {"r10n2_4x64", TRAIDType::RAID0, TParityRotation::none, 4, 128, {0, 2}},
      {"r5ls_4x1024_11", TRAIDType::RAID5, TParityRotation::backwarddyn, 4, 2048, {0, 1, 2, 3}},
      {"r5la_4x4_090", TRAIDType::RAID5, TParityRotation::backward, 4, 8, {0, 1, 2, 3}, true},
      {"lin2_12", TRAIDType::JBOD, TParityRotation::none, 2, 0, {0, 1}},
  };
  return sets;
}

// What the guest saw of an array: key -> value ("offset", "size", "md5").
std::map<std::string, std::string> guestView(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string key, value;
  while (in >> key >> value) out[key] = value;
  return out;
}

std::string md5Hex(const uint8_t* data, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, digest, &len, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

class MdArrays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kernelImageMakerPresent()) GTEST_SKIP() << "the kernel-fixtures tool is not at " << kernelImageMaker();
    static std::string dir;
    static std::string failure;
    static bool built = false;
    if (!built) {
      ::setenv("VANTREL_KERNEL_FIXTURES", kernelImageMaker().c_str(), 1);
      dir = vantrel::testing::buildFixturesOnce(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/md_arrays.sh",
                                                "mdarrays", failure);
      built = true;
    }
    ASSERT_TRUE(failure.empty()) << failure;
    dir_ = dir;
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace

TEST_F(MdArrays, ReadAsTheMdDeviceAlsoWithoutAMemberAndListTheVolume) {
  const auto theirs = pathTable(runFls(file("fat.img")));
  ASSERT_GT(theirs.size(), 200u);
  const int64_t volumeBytes = 12 * 1024 * 1024;
  for (const MdSet& s : mdSets()) {
    SCOPED_TRACE(s.name);
    const auto guest = guestView(file(std::string(s.name) + ".txt"));
    ASSERT_EQ(guest.count("offset") + guest.count("size") + guest.count("md5"), 3u);
    const int64_t offset = std::stoll(guest.at("offset"));
    const bool parity = s.rotation != TParityRotation::none;
    for (int missing = -1; missing < (parity ? s.members : 0); ++missing) {
      SCOPED_TRACE("member missing: " + std::to_string(missing));
      LogCapture log;
      TDiskManager manager;
      std::vector<TDisk*> members;
      for (int m : s.used) {
        TDisk* member = manager.addImageDisk(file(std::string(s.name) + "_" + std::to_string(m) + ".img"), true, true);
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(member->getPartitionCount(), 0);
        members.push_back(member);
      }
      auto raid = std::make_unique<TRAIDDisk>("");
      const auto count = static_cast<uint8_t>(s.used.size());
      for (uint8_t p = 0; p < count; ++p) raid->setDisk(p, p == missing ? nullptr : members[p]);
      raid->setParameters(TRAIDParameters(s.type, count, offset, s.chunk, s.rotation));
      TDisk* listed = manager.addRAIDDisk(std::move(raid), true);
      ASSERT_NE(listed, nullptr);
      // md rounds each member down to whole chunks after its data offset, as this disk does.
      if (s.metadataAtEnd)
        EXPECT_GT(listed->getSize(), std::stoll(guest.at("size")));
      else
        EXPECT_EQ(listed->getSize(), std::stoll(guest.at("size")));
      ASSERT_TRUE(listed->open(false));
      std::vector<uint8_t> bytes(static_cast<size_t>(volumeBytes));
      EXPECT_TRUE(listed->readBlocks(0, volumeBytes / 512, bytes.data()));
      EXPECT_EQ(md5Hex(bytes.data(), bytes.size()), guest.at("md5"));
      {
        TFATVolume volume(listed, nullptr);
        ASSERT_TRUE(volume.mount(true, true));
        EXPECT_EQ(volume.Name, "MDVOL");
        const PathTable ours = mountedPathTable(volume.RootItem());
        EXPECT_TRUE(ours == theirs) << pathDifferences(ours, theirs);
      }
      listed->close();
      EXPECT_EQ(listed->getErrorCounter(), 0);
      EXPECT_EQ(problemLines(log), "");
    }
  }
}
