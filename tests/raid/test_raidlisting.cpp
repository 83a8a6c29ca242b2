// A RAID disk in the disk list through a re-read of the list (File > Refresh,
// or a device plugged in): the disks a scan listed are freed and listed anew,
// so a RAID disk made of them takes the new ones instead of reading freed
// members; one made of images the user opened reads as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/raiddisk.h"
#include "raidtestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::raidtest;

namespace {

// Sets an environment variable for the object's life; the old value comes back.
class EnvValue {
 public:
  EnvValue(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::make_unique<std::string>(old);
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvValue() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::unique_ptr<std::string> old_;
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Two members with pattern blocks, as files: one in the folder of the disks
// the list offers by itself, one elsewhere for the user to open.
class RAIDListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VNTTESTROOT");
    offered_ = dir_.path + "/offered";
    ASSERT_EQ(::mkdir(offered_.c_str(), 0755), 0);
    for (uint32_t m = 0; m < 2; ++m) {
      writeFile(offered_ + "/member" + std::to_string(m) + ".img", patternBlocks(m, 512));
      writeFile(dir_.path + "/mine" + std::to_string(m) + ".img", patternBlocks(10 + m, 512));
    }
    env_ = std::make_unique<EnvValue>("VANTREL_SAMPLE_DISKS", offered_);
  }

  // A striped set over the two disks, listed as the RAID dialog's OK lists it.
  TDisk* addSet(TDiskManager& manager, TDisk* first, TDisk* second) {
    auto raid = std::make_unique<TRAIDDisk>("");
    raid->setDisk(0, first);
    raid->setDisk(1, second);
    raid->setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 0, 16, TParityRotation::none));
    return manager.addRAIDDisk(std::move(raid), true);
  }

  vantrel::testing::TempDir dir_{"vantrel-raidlist"};
  std::string offered_;
  std::unique_ptr<EnvValue> env_;
};

TEST_F(RAIDListing, ASetKeepsItsMembersThroughARereadOfTheList) {
  vantrel::testing::LogCapture log;
  TDiskManager manager;
  manager.scanForPhysDisks();
  TDisk* member0 = manager.getDiskByID("ImageDisk_member0.img");
  TDisk* member1 = manager.getDiskByID("ImageDisk_member1.img");
  ASSERT_NE(member0, nullptr);
  ASSERT_NE(member1, nullptr);
  TDisk* onListed = addSet(manager, member0, member1);
  ASSERT_NE(onListed, nullptr);
  TDisk* mine0 = manager.addImageDisk(dir_.path + "/mine0.img", true, false);
  TDisk* mine1 = manager.addImageDisk(dir_.path + "/mine1.img", true, false);
  ASSERT_NE(mine0, nullptr);
  ASSERT_NE(mine1, nullptr);
  TDisk* onMine = addSet(manager, mine0, mine1);
  ASSERT_NE(onMine, nullptr);
  const int64_t size = onListed->getSize();

  manager.scanForPhysDisks();

  // Both sets stay; the one over listed disks reads the same disks, listed anew.
  ASSERT_EQ(manager.getDiskByID(onListed->getID()), onListed);
  ASSERT_EQ(manager.getDiskByID(onMine->getID()), onMine);
  auto* raid = dynamic_cast<TRAIDDisk*>(onListed);
  ASSERT_NE(raid, nullptr);
  EXPECT_EQ(raid->getDisk(0, false), manager.getDiskByID("ImageDisk_member0.img"));
  EXPECT_EQ(raid->getDisk(1, false), manager.getDiskByID("ImageDisk_member1.img"));
  EXPECT_EQ(onListed->getSize(), size);
  std::vector<uint8_t> block(512);
  for (auto [set, member] : {std::pair{onListed, 1u}, std::pair{onMine, 11u}}) {
    ASSERT_TRUE(set->open(false));
    ASSERT_TRUE(set->readBlocks(16, 1, block.data()));
    EXPECT_EQ(block, patternBlocks(member, 1)) << set->getName();
    set->close();
  }

  // A member that is not there to list any more leaves its slot empty.
  ASSERT_EQ(std::remove((offered_ + "/member1.img").c_str()), 0);
  manager.scanForPhysDisks();
  ASSERT_EQ(manager.getDiskByID(onListed->getID()), onListed);
  EXPECT_EQ(raid->getDisk(0, false), manager.getDiskByID("ImageDisk_member0.img"));
  EXPECT_EQ(raid->getDisk(1, false), nullptr);
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "member 2 (ImageDisk_member1.img) is no longer listed"));
}

}  // namespace
