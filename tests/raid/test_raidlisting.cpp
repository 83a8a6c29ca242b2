// A RAID disk in the disk list through a re-read of the list (File > Refresh,
// or a device plugged in): the disks a scan listed are freed and listed anew,
// so a RAID disk made of them goes with them instead of reading freed
// members; one made of images the user opened stays and reads as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

bool listed(TDiskManager& manager, TDisk* disk) {
  for (int32_t i = 0; i < manager.getDiskCount(); ++i)
    if (manager.getDisk(i) == disk) return true;
  return false;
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

TEST_F(RAIDListing, ASetOfListedDisksGoesWithThemAndOneOfOpenedImagesStays) {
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
  const std::string onListedID = onListed->getID();
  const std::string onMineID = onMine->getID();

  manager.scanForPhysDisks();

  // The members were freed and listed anew: the set over them went too.
  EXPECT_EQ(manager.getDiskByID(onListedID), nullptr);
  EXPECT_NE(manager.getDiskByID("ImageDisk_member0.img"), nullptr);
  // Every RAID disk still listed reads through listed disks only.
  for (int32_t i = 0; i < manager.getDiskCount(); ++i) {
    auto* raid = dynamic_cast<TRAIDDisk*>(manager.getDisk(i));
    if (!raid) continue;
    for (uint8_t p = 0; p < kMaxRAIDDisks; ++p) {
      TDisk* m = raid->getDisk(p, false);
      EXPECT_TRUE(!m || listed(manager, m)) << raid->getName() << " member " << int(p);
    }
  }
  // The set over the user's images stays and still gives their stripes.
  ASSERT_EQ(manager.getDiskByID(onMineID), onMine);
  ASSERT_TRUE(onMine->open(false));
  std::vector<uint8_t> block(512);
  ASSERT_TRUE(onMine->readBlocks(16, 1, block.data()));
  EXPECT_EQ(block, patternBlocks(11, 1));
  onMine->close();
}

}  // namespace
