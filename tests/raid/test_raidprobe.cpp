// Probing the layout of a RAID set: the combinations made and their
// numbering, the refusals, cancelling, the measures, and that the true layout
// of members split by the md-layout script scores highest.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "disk/raiddisk.h"
#include "raidtestutil.h"
#include "tests/common/logcapture.h"

using namespace vantrel;
using namespace vantrel::raidtest;
using vantrel::testing::LogCapture;

namespace {

// Bits 1 to 6 are set, one for each rotation value 1 to 6; bit 0 stays clear.
constexpr TParityRotationSet kParityRotations = 0x7E;  // all six with parity

// Small members: the probing works on its samples whatever the members hold.
struct SmallSet {
  // Each member gets its own seed, so no two hold the same bytes and the set holds no valid parity
  // except by chance.
  explicit SmallSet(uint8_t n, int64_t blocks = 4000) {
    for (uint8_t i = 0; i < n; ++i) members.push_back(std::make_unique<TMemoryDisk>(randomBytes(blocks * 512, i + 1)));
    for (uint8_t i = 0; i < n; ++i) raid.setDisk(i, members[i].get());
    raid.setParameters(TRAIDParameters(TRAIDType::RAID5, n, 0, 128, TParityRotation::backwarddyn));
  }
  // Declared before raid so that the disks outlive the RAID disk, which holds plain pointers to
  // them. They are allocated singly, so growth of the vector does not move them.
  std::vector<std::unique_ptr<TMemoryDisk>> members;
  TRAIDDisk raid{"probe"};
};

}  // namespace

TEST(RAIDProbe, OneHundredEightyCombinationsNumberedFirstSectorOutermost) {
  LogCapture log;
  SmallSet set(3, 600);
  std::vector<double> progress;
  set.raid.onProbeProgress = [&](bool&, double p) { progress.push_back(p); };
  // 4096 as first sector and 2048 as stripe size lie above the limits and are passed over. That
  // leaves 5 first sectors x 6 stripe sizes x 6 rotations = 180.
  ASSERT_TRUE(set.raid.probeParameters(TRAIDType::RAID5, "0 10 63 1024 1088 4096", "16 32 64 128 256 512 2048",
                                       kParityRotations, false));
  ASSERT_EQ(set.raid.combinations.size(), 180u);
  // Far more than the 600 blocks each member holds here: members shorter than the sample must
  // still be probed.
  EXPECT_EQ(set.raid.perDiskProbeBlockCount, 53072u);
  EXPECT_TRUE(log.contains("combinations: 180"));
  const int64_t firsts[] = {0, 10, 63, 1024, 1088};
  const uint32_t stripes[] = {16, 32, 64, 128, 256, 512};
  std::set<int32_t> numbers;
  // The list is sorted by score, so the place of a combination says nothing about its layout; only
  // number does. It is first * 36 + stripe * 6 + rotation: 7 is first sector 0, stripe size 32 and
  // the second rotation, while 179 = 4 * 36 + 5 * 6 + 5 is 1088, 512 and the sixth.
  for (const auto& c : set.raid.combinations) {
    numbers.insert(c->number);
    const int32_t rot = c->number % 6;
    const int32_t stripe = (c->number / 6) % 6;
    const int32_t first = c->number / 36;
    EXPECT_EQ(c->parameters->getFirstSector(0), firsts[first]);
    EXPECT_EQ(c->parameters->getFirstSector(2), firsts[first]);
    EXPECT_EQ(c->parameters->stripeSectors, stripes[stripe]);
    EXPECT_EQ(static_cast<int32_t>(c->parameters->parityRotation), rot + 1);
    EXPECT_EQ(c->parameters->getDiskOrderText(), "1-2-3");
    EXPECT_EQ(c->owner, &set.raid);
  }
  // 180 different numbers with 179 as the highest: they run from 0 without a gap or a repeat.
  EXPECT_EQ(numbers.size(), 180u);
  EXPECT_EQ(*numbers.rbegin(), 179);
  // Equal scores are allowed, so the order among ties is left open.
  for (size_t i = 1; i < set.raid.combinations.size(); ++i)
    ASSERT_GE(set.raid.combinations[i - 1]->score, set.raid.combinations[i]->score);
  // Three members sampled (-1 each), then one report per combination.
  ASSERT_EQ(progress.size(), 183u);
  EXPECT_EQ(progress[2], -1);
  EXPECT_EQ(progress[3], 0);
  // Report i of the evaluation carries 100 * i / 180, counted from 0. The last one is therefore
  // about 99.4, and a listener must not wait for 100 to know that the probing is done.
  EXPECT_DOUBLE_EQ(progress.back(), 100.0 * 179 / 180);
  EXPECT_TRUE(log.contains("combi0179:order=1-2-3,firstsec=1088,stripesecs=0512,parity=backwarddelay,"));
}

TEST(RAIDProbe, OrderProbingTriesEveryOrderOnceAndIsCapped) {
  SmallSet four(4, 300);
  // One first sector, one stripe size and one rotation, so the 24 combinations are the 4! orders
  // of the disks.
  ASSERT_TRUE(four.raid.probeParameters(TRAIDType::RAID5, "0", "64", rotationBit(TParityRotation::forward), true));
  ASSERT_EQ(four.raid.combinations.size(), 24u);
  EXPECT_EQ(four.raid.perDiskProbeBlockCount, 36406u);
  std::set<std::string> orders;
  for (const auto& c : four.raid.combinations) {
    orders.insert(c->parameters->getDiskOrderText());
    // Sorting can put combination 0 anywhere, so it is looked up by number. It must be the order
    // in which the disks were set.
    if (c->number == 0) {
      EXPECT_EQ(c->parameters->getDiskOrderText(), "1-2-3-4");
    }
  }
  EXPECT_EQ(orders.size(), 24u);

  LogCapture log;
  SmallSet seven(7, 100);
  // 7! orders x 6 rotations = 30240 would stay under the limit of 100000 combinations, so it is
  // the limit on disks that refuses here.
  EXPECT_FALSE(seven.raid.probeParameters(TRAIDType::RAID5, "0", "64", kParityRotations, true));
  EXPECT_TRUE(seven.raid.combinations.empty());
  EXPECT_TRUE(log.contains("the orders of 7 disks are too many to probe (at most 6 disks)"));
  // 2049 first sectors x 10 stripe sizes x 6 rotations: refused before anything is read.
  std::string manyFirsts;
  for (int i = 0; i <= 2048; ++i) manyFirsts += std::to_string(i) + " ";
  // Order probing is off, so the seven disks are no obstacle; the product of 122940 combinations
  // is.
  EXPECT_FALSE(seven.raid.probeParameters(TRAIDType::RAID5, manyFirsts, "2 4 8 16 32 64 128 256 512 1024",
                                          kParityRotations, false));
  EXPECT_TRUE(log.contains("combinations are too many to probe (at most 100000)"));
}

TEST(RAIDProbe, ListsThatCannotBeProbedAreRefused) {
  LogCapture log;
  SmallSet set(2, 100);
  struct Case {
    const char* firsts;
    const char* stripes;
    const char* message;
  } cases[] = {
      {"0 a", "64", "\"a\" is no sector number"},
      {"0", "64 -8", "\"-8\" is no sector number"},
      {"0", "64 0", "a stripe size of 0 cannot be probed"},
      {"0x10", "64", "\"0x10\" is no sector number"},
  };
  for (const Case& c : cases) {
    // Without this, a message from the case before could satisfy the checks.
    log.clear();
    EXPECT_FALSE(set.raid.probeParameters(TRAIDType::RAID0, c.firsts, c.stripes, 1, false)) << c.firsts << "/" << c.stripes;
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    // The refusal has to come before the probing gets as far as logging its sample size.
    EXPECT_FALSE(log.contains("perDiskProbeBlockCount"));
  }
  // Both lists are valid here; the probe fails because the RAID disk has no members.
  TRAIDDisk lonely("");
  EXPECT_FALSE(lonely.probeParameters(TRAIDType::RAID0, "0", "64", 1, false));
  // Values above the limits are passed over, not refused.
  EXPECT_TRUE(set.raid.probeParameters(TRAIDType::RAID0, "4096", "64", 1, false));
  // The only first sector was passed over, so the probe succeeds with nothing to show. A caller
  // must check that combinations is not empty before taking the first, even after true.
  EXPECT_TRUE(set.raid.combinations.empty());
  EXPECT_EQ(set.raid.perDiskProbeBlockCount, 103072u);
}

TEST(RAIDProbe, CancelStopsTheEvaluationButTheListIsWhole) {
  SmallSet set(3, 600);
  int evaluated = 0;
  set.raid.onProbeProgress = [&](bool& cancel, double p) {
    // The reports made while sampling the members carry -1. Testing p first keeps them out of the
    // count, because ++evaluated then does not run.
    if (p >= 0 && ++evaluated == 2) cancel = true;
  };
  ASSERT_TRUE(set.raid.probeParameters(TRAIDType::RAID5, "0 63", "64 128", kParityRotations, false));
  EXPECT_EQ(evaluated, 2);
  // 2 first sectors x 2 stripe sizes x 6 rotations. Cancelling still returns true and keeps all 24
  // in the list.
  ASSERT_EQ(set.raid.combinations.size(), 24u);
  int scored = 0;
  // A combination that was not evaluated has no prate above 0. The one whose report set cancel
  // still counts as scored, hence 2.
  for (const auto& c : set.raid.combinations) scored += c->prate > 0;
  EXPECT_EQ(scored, 2);
}

TEST(RAIDProbe, ParityRateWithoutParityOrWithAMemberMissing) {
  SmallSet set(3, 4000);
  ASSERT_TRUE(set.raid.probeParameters(TRAIDType::RAID0, "0", "64", rotationBit(TParityRotation::none), false));
  ASSERT_EQ(set.raid.combinations.size(), 1u);
  // With nothing to compare, the rate is 1 and not 0. A prate of 1 therefore speaks for a layout
  // only when parityChecks is above 0.
  EXPECT_EQ(set.raid.combinations[0]->prate, 1);
  EXPECT_EQ(set.raid.parityChecks, 0u);

  // Random members hold no parity: the comparisons fail.
  ASSERT_TRUE(set.raid.probeParameters(TRAIDType::RAID5, "0", "64", rotationBit(TParityRotation::forward), false));
  // Shows that the low rate below comes from real comparisons.
  EXPECT_GT(set.raid.parityChecks, 0u);
  EXPECT_LT(set.raid.combinations[0]->prate, 0.1);

  set.raid.setDisk(1, nullptr);
  ASSERT_TRUE(set.raid.probeParameters(TRAIDType::RAID5, "0", "64", rotationBit(TParityRotation::forward), false));
  // With one member gone a row cannot be checked against its parity. The count also starts afresh
  // with each probe, or the checks of the one before would still show.
  EXPECT_EQ(set.raid.parityChecks, 0u);
  EXPECT_EQ(set.raid.combinations[0]->prate, 1);
}

TEST(RAIDProbe, EntropyMeasures) {
  std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(windowEntropy(zeros.data(), 512), 0);
  std::vector<uint8_t> all(512);
  // The cast wraps at 256, so each byte value occurs exactly twice: the most even spread there is,
  // which the measure scales to 1.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_NEAR(windowEntropy(all.data(), 512), 1.0, 1e-6);
  // Zeros then every byte value, in stripes of 1024 bytes: each boundary jumps by 1.
  std::vector<uint8_t> striped;
  for (int s = 0; s < 4; ++s)
    for (int i = 0; i < 1024; ++i) striped.push_back(s % 2 ? static_cast<uint8_t>(i) : 0);
  // The boundaries lie at 1024, 2048 and 3072. At each, the 512 bytes on one side are zeros with
  // entropy 0, and those on the other hold every byte value twice with entropy 1.
  EXPECT_NEAR(entropyDelta(striped.data(), static_cast<int64_t>(striped.size()), 512, 1024), 1.0, 1e-6);
  // A stripe size of 0 or an empty buffer has no boundary to measure and gives 0.
  EXPECT_EQ(entropyDelta(striped.data(), static_cast<int64_t>(striped.size()), 512, 0), 0);
  EXPECT_EQ(entropyDelta(striped.data(), 0, 512, 1024), 0);
}

TEST(RAIDProbe, TheTrueLayoutOfMdMembersScoresHighest) {
  std::string error;
  const std::string dir = raidFixtureDir(error);
  ASSERT_TRUE(error.empty()) << error;

  struct Case {
    const char* set;
    uint8_t members;
    const char* slots;  // which split member each slot of the RAID disk gets, 1-based
    uint32_t stripe;
    TParityRotation rotation;
  } cases[] = {
      {"fat_r5ls3_63", 3, "3-1-2", 128, TParityRotation::backwarddyn},
      {"fat_r5ra4_63", 4, "2-4-1-3", 128, TParityRotation::forward},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    std::vector<std::unique_ptr<TRawFileDisk>> members;
    for (int m = 0; m < c.members; ++m)
      members.push_back(std::make_unique<TRawFileDisk>(dir + "/" + c.set + "_" + std::to_string(m) + ".img"));
    TRAIDDisk raid("probe");
    // Shuffled: slot i holds split member slots[i].
    std::vector<int> slots;
    // Reads one digit per slot, so "3-1-2" becomes {2, 0, 1}; a set of ten or more members would
    // not fit this notation.
    for (const char* p = c.slots; *p; ++p)
      if (*p != '-') slots.push_back(*p - '1');
    for (uint8_t i = 0; i < c.members; ++i) raid.setDisk(i, members[static_cast<size_t>(slots[i])].get());
    // The layout set at the start has the wrong first sector and stripe size for both cases, so
    // the probing has to find them itself.
    raid.setParameters(TRAIDParameters(TRAIDType::RAID5, c.members, 0, 64, TParityRotation::forward));
    // 2 first sectors x 2 stripe sizes x 3 rotations x all orders: 72 combinations for three
    // members, 288 for four.
    ASSERT_TRUE(raid.probeParameters(TRAIDType::RAID5, "0 63", "64 128",
                                     rotationBit(TParityRotation::forward) | rotationBit(TParityRotation::backward) |
                                         rotationBit(TParityRotation::backwarddyn),
                                     true));
    ASSERT_FALSE(raid.combinations.empty());
    const TProbeCombination& best = *raid.combinations[0];
    // Position p lies on the slot that holds split member p.
    std::string order;
    // This inverts slots. For {2, 0, 1}, member 0 sits in slot 2, member 1 in slot 3 and member 2
    // in slot 1, which gives "2-3-1"; "2-4-1-3" gives "3-1-4-2".
    for (int p = 0; p < c.members; ++p) {
      for (int i = 0; i < c.members; ++i)
        if (slots[static_cast<size_t>(i)] == p) order += (p ? "-" : "") + std::to_string(i + 1);
    }
    EXPECT_EQ(best.parameters->getDiskOrderText(), order);
    EXPECT_EQ(best.parameters->getFirstSector(0), 63);
    EXPECT_EQ(best.parameters->stripeSectors, c.stripe);
    EXPECT_EQ(best.parameters->parityRotation, c.rotation);
    // Strictly greater: on a tie the true layout might stand first only by the way the sort fell
    // out.
    EXPECT_GT(best.score, raid.combinations[1]->score);
    EXPECT_EQ(best.prate, 1);
  }
}
