// RAID layouts (stripe to position and back, the order text, member counts)
// and the RAID products file (ids, inheritance through "defaults", value rules).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "disk/raidtypes.h"
#include "foundation/gcommon.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

namespace {

// The round-trip test and the dump self-check loop over this list, so a rotation missing here goes
// untested there. It includes none, which has no parity position, hence the hasParity() check in
// the round-trip test.
constexpr TParityRotation kAllRotations[] = {
    TParityRotation::none,        TParityRotation::forward,      TParityRotation::backward,
    TParityRotation::forwarddyn,  TParityRotation::backwarddyn,  TParityRotation::forwarddelay,
    TParityRotation::backwarddelay};

// The stripes of each row of a layout, "*" for parity: "* 0 1 | 2 * 3 | ...".
std::string grid(const TRAIDParameters& p, uint64_t rows) {
  std::vector<std::vector<std::string>> cells(rows, std::vector<std::string>(p.diskRotationCount, "*"));
  // The loop has no bound of its own: it ends at the first stripe whose row reaches rows. So the
  // layout needs members, and its rows must not fall back as s rises. Cells no stripe lands on
  // keep their "*".
  for (uint64_t s = 0;; ++s) {
    uint32_t col = 0;
    uint32_t parity = 0;
    uint64_t row = 0;
    p.computeRowCol(s, col, row, parity);
    if (row >= rows) break;
    cells[row][col] = std::to_string(s);
  }
  std::string out;
  for (uint64_t r = 0; r < rows; ++r) {
    if (r) out += " | ";
    for (size_t c = 0; c < cells[r].size(); ++c) out += (c ? " " : "") + cells[r][c];
  }
  return out;
}

}  // namespace

// Row 2 shows what sets the dyn layouts apart. With forward, "4 5 *" fills the free positions from
// the left. With forwarddyn, "5 * 4" starts right behind the parity: stripe 4 goes to position 2
// and stripe 5 wraps round to position 0. The delay layouts keep the parity in place for three
// rows, so seven rows are needed to see it move twice.
TEST(RAIDParameters, ThreeMemberLayoutsOfEveryRotation) {
  struct Case {
    TParityRotation rotation;
    uint64_t rows;
    const char* layout;
  } cases[] = {
      {TParityRotation::none, 4, "0 1 2 | 3 4 5 | 6 7 8 | 9 10 11"},
      {TParityRotation::forward, 4, "* 0 1 | 2 * 3 | 4 5 * | * 6 7"},
      {TParityRotation::backward, 4, "0 1 * | 2 * 3 | * 4 5 | 6 7 *"},
      {TParityRotation::forwarddyn, 4, "0 1 * | * 2 3 | 5 * 4 | 6 7 *"},
      {TParityRotation::backwarddyn, 4, "0 1 * | 3 * 2 | * 4 5 | 6 7 *"},
      {TParityRotation::forwarddelay, 7, "0 1 * | 2 3 * | 4 5 * | * 6 7 | * 8 9 | * 10 11 | 12 * 13"},
      {TParityRotation::backwarddelay, 7, "0 1 * | 2 3 * | 4 5 * | 6 * 7 | 8 * 9 | 10 * 11 | * 12 13"},
  };
  for (const Case& c : cases) {
    TRAIDParameters p(TRAIDType::RAID5, 3, 0, 128, c.rotation);
    EXPECT_EQ(grid(p, c.rows), c.layout) << ParityRotationName(c.rotation);
  }
}

TEST(RAIDParameters, StripeBlockInvertsRowColForEveryCountAndRotation) {
  // 2 and 14 are the smallest and largest counts setDiskCount accepts, as the next test checks.
  for (uint8_t n = 2; n <= 14; ++n) {
    for (TParityRotation r : kAllRotations) {
      TRAIDParameters p(TRAIDType::RAID5, n, 0, 64, r);
      // For n = 3 this is 54 stripes. With two data stripes to a row they fill 27 rows, and a
      // delay rotation that holds its parity three rows per position comes round every nine, so it
      // turns three times.
      const uint64_t stripes = 3ull * n * n * (n - 1);  // rows enough for the delay rotations to come round
      // One counter per cell, sized for the layouts with parity, which need the most rows because
      // they hold n - 1 stripes in each. For n = 3 that is 27 rows and two spare. The index row *
      // n + col is not range-checked, so the size must cover the last row.
      std::vector<int> dataPerRowCol(static_cast<size_t>(n) * (stripes / (n - 1) + 2), 0);
      for (uint64_t s = 0; s < stripes; ++s) {
        uint32_t col = 0;
        uint32_t parity = 0;
        uint64_t row = 0;
        p.computeRowCol(s, col, row, parity);
        // Fatal, because col goes into the counter index below.
        ASSERT_LT(col, n);
        uint64_t back = 0;
        // The int() is needed in the message: a uint8_t would be streamed as a character, not as a
        // number.
        ASSERT_TRUE(p.computeStripeBlock(col, row, back)) << int(n) << " " << ParityRotationName(r) << " s=" << s;
        ASSERT_EQ(back, s) << int(n) << " " << ParityRotationName(r);
        if (p.hasParity()) {
          ASSERT_NE(col, parity) << "data on the parity position";
          ASSERT_EQ(parity, p.getParityDisk(row));
          uint64_t ignored = 0;
          // Parity holds no data stripe, so the way back must refuse that position. What it leaves
          // in the output is not checked.
          EXPECT_FALSE(p.computeStripeBlock(parity, row, ignored));
        }
        ASSERT_EQ(++dataPerRowCol[row * n + col], 1) << "two stripes in one place";
      }
    }
  }
}

TEST(RAIDParameters, CountsFirstSectorsAndTheDump) {
  LogCapture log;
  TRAIDParameters p;
  EXPECT_EQ(p.diskRotationCount, 0);
  for (int bad : {1, 15, 0}) {
    EXPECT_FALSE(p.setDiskCount(static_cast<uint8_t>(bad)));
    EXPECT_TRUE(log.contains("Error: invalid disk count (" + std::to_string(bad) + ")!"));
  }
  // A refused count leaves the earlier one standing, here the initial 0.
  EXPECT_EQ(p.diskRotationCount, 0);
  EXPECT_TRUE(p.setDiskCount(2));
  EXPECT_TRUE(p.setDiskCount(14));
  EXPECT_EQ(p.diskRotationCount, 14);

  // The order matters: setting all members after member 13 would put 63 over its 2048.
  p.setAllFirstSectors(63);
  p.setFirstSector(13, 2048);
  EXPECT_EQ(p.getFirstSector(0), 63);
  EXPECT_EQ(p.getFirstSector(13), 2048);
  EXPECT_THROW(p.setFirstSector(14, 1), EBadIndex);
  EXPECT_THROW(p.getFirstSector(14), EBadIndex);

  TRAIDParameters copy;
  // Two positions trade members, so the order stays a permutation but is no longer the initial
  // one.
  p.diskOrder[0] = 5;
  p.diskOrder[5] = 0;
  copy.assign(p);
  EXPECT_EQ(copy.getDiskOrderText(), p.getDiskOrderText());
  EXPECT_EQ(copy.firstSectors, p.firstSectors);

  // The dump's own self-check finds nothing wrong with any layout.
  log.clear();
  for (TParityRotation r : kAllRotations) TRAIDParameters(TRAIDType::RAID5, 5, 63, 16, r).dump();
  // Without the clear, messages from the refused counts above would still be in the log searched
  // here.
  EXPECT_FALSE(log.count(TLogLevel::ERROR) > 0);
  EXPECT_TRUE(log.contains("parityRotation:    backwarddelay"));
  EXPECT_TRUE(log.contains(" 0 1 2 3 *"));

  // Without members or stripes nothing divides by zero.
  TRAIDParameters empty;
  // The 9s are markers: a col of 0 afterwards shows that computeRowCol wrote it even with no
  // members.
  uint32_t col = 9;
  uint32_t parity = 9;
  uint64_t row = 9;
  empty.computeRowCol(7, col, row, parity);
  EXPECT_EQ(col, 0u);
  uint64_t stripe = 0;
  EXPECT_FALSE(empty.computeStripeBlock(0, 0, stripe));
  EXPECT_FALSE(empty.isMappable());
  empty.dump();
}

// The text counts members from 1 and diskOrder from 0, so "2-1-3" is stored as 1, 0, 2.
TEST(RAIDParameters, DiskOrderText) {
  LogCapture log;
  TRAIDParameters four(TRAIDType::RAID0, 4, 0, 128, TParityRotation::none);
  EXPECT_EQ(four.getDiskOrderText(), "1-2-3-4");

  TRAIDParameters p(TRAIDType::RAID5, 3, 0, 128, TParityRotation::forward);
  EXPECT_TRUE(p.setDiskOrderText("2-1-3"));
  EXPECT_EQ(p.diskOrder[0], 1);
  EXPECT_EQ(p.diskOrder[1], 0);
  EXPECT_EQ(p.diskOrder[2], 2);
  // Refused texts leave the order as it was.
  for (const char* bad : {"2-4-1", "a-1", "1--2", "0-1-2", "", "1-2-3-1", "3-3-1"}) {
    // "3-3-1" begins with a valid 3 and fails at its second entry, so it also shows that no
    // half-applied order stays behind.
    EXPECT_FALSE(p.setDiskOrderText(bad)) << bad;
    EXPECT_EQ(p.getDiskOrderText(), "2-1-3") << bad;
  }
  EXPECT_TRUE(log.contains("Error: disk order 3-3-1 names disk 3 twice!"));
  // A shorter text sets the leading positions; the rest stay a permutation.
  EXPECT_TRUE(p.setDiskOrderText("3"));
  // Member 3 moves to the front and the 2 it displaces ends up last. Sliding the others along in
  // their old sequence would give 3-2-1.
  EXPECT_EQ(p.getDiskOrderText(), "3-1-2");
  EXPECT_TRUE(p.setDiskOrderText("1-3"));
  EXPECT_EQ(p.getDiskOrderText(), "1-3-2");
  // A set made smaller: a position left holding a member past the new count
  // gets one of the set's own members.
  EXPECT_TRUE(four.setDiskOrderText("1-2-4-3"));
  ASSERT_TRUE(four.setDiskCount(3));
  EXPECT_TRUE(four.setDiskOrderText("1-2"));
  // Position 2 still held member 4, past the new count of three. Member 3 is the one the text
  // leaves unused, so it goes there.
  EXPECT_EQ(four.getDiskOrderText(), "1-2-3");
}

// --- the products file ---------------------------------------------------------

namespace {

// Members are built in declaration order: path needs dir, and the constructor body needs both. In
// reverse, file is destroyed before the directory it was read from.
struct ProductsFile {
  explicit ProductsFile(const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // parser opens it.
    std::ofstream(path) << text;
    file = std::make_unique<TRAIDProductsFile>(path);
  }
  TempDir dir;
  std::string path = dir.path + "/raidproducts.ini";
  std::unique_ptr<TRAIDProductsFile> file;
};

}  // namespace

// A product's index is its rank among the ids kept, not its key: gamma has key 5 but index 2, as
// keys 2 and 4 are absent and 3 is empty.
TEST(RAIDProductsFile, IdsInKeyOrderWithGapsSkipped) {
  ProductsFile f(
      "[ids]\n0=alpha\n1=beta\n3=\n5=gamma\n1000=never\n"
      "[alpha]\ntype=RAID5\nname=Alpha Box\n[beta]\n[gamma]\ntype=JBOD\n");
  ASSERT_EQ(f.file->getCount(), 3);
  EXPECT_EQ(f.file->getProduct(0)->id, "alpha");
  EXPECT_EQ(f.file->getProduct(1)->id, "beta");
  EXPECT_EQ(f.file->getProduct(2)->id, "gamma");
  EXPECT_EQ(f.file->getProduct(3), nullptr);
  // -1 is also what indexOfProduct returns for an unknown id, so feeding its result to getProduct
  // gives nullptr, not a failure.
  EXPECT_EQ(f.file->getProduct(-1), nullptr);
  EXPECT_EQ(f.file->getProduct(0)->getDisplayName(), "RAID5 - Alpha Box");
  // An empty section still makes a product: the type falls back to RAID0, and without a name the
  // separator is dropped too.
  EXPECT_EQ(f.file->getProduct(1)->getDisplayName(), "RAID0");
  EXPECT_EQ(f.file->indexOfProduct("gamma"), 2);
  EXPECT_EQ(f.file->indexOfProduct("Gamma"), -1);
}

// Sections named in defaults apply from left to right, then the product's own keys. So p takes
// JBOD and first sector 63 from jbodish, yet keeps stripe size 64 from base, which jbodish does
// not set.
TEST(RAIDProductsFile, DefaultsAreInheritedInOrderAndOverridden) {
  LogCapture log;
  ProductsFile f(
      "[ids]\n0=p\n1=q\n2=r\n3=loop\n"
      "[base]\ntype=RAID5\nallowProbe=1\ndefaultStripeSize=64\nprobeStripeSizes=32 64\n"
      "probeParityRotations=forward backward backwarddyn\nprobeDiskOrder=1\ndefaultParityRotation=forwarddyn\n"
      "[jbodish]\ntype=JBOD\ndefaultFirstSector=63\n"
      "[deeper]\ndefaults=base\nname=deep\n"
      // Two defaults that both set the type: the second wins; the own section overrides both.
      "[p]\ndefaults=base jbodish\n"
      "[q]\ndefaults=deeper  jbodish\ntype=RAID0\nprobeParityRotations=forward\nallowProbe=true\n"
      "defaultStripeSize=abc\ndefaultParityRotation=Forward\nprobeFirstSectors=\n"
      "[r]\ndefaults=base\nprobeParityRotations=forward  backward\nprobeDiskOrder=0\n"
      // A defaults chain that leads back to itself ends.
      "[loop]\ndefaults=loop2\nname=looped\n[loop2]\ndefaults=LOOP\ntype=RAID5\n");
  ASSERT_EQ(f.file->getCount(), 4);
  const TRAIDProduct& p = *f.file->getProduct(0);
  EXPECT_EQ(p.raidType, TRAIDType::JBOD);
  EXPECT_TRUE(p.allowProbe);
  EXPECT_EQ(p.defaultStripeSize, 64);
  EXPECT_EQ(p.defaultFirstSector, 63);
  EXPECT_EQ(p.defaultParityRotation, TParityRotation::forwarddyn);
  EXPECT_EQ(p.probeParityRotations, rotationBit(TParityRotation::forward) | rotationBit(TParityRotation::backward) |
                                        rotationBit(TParityRotation::backwarddyn));
  EXPECT_EQ(p.probeStripeSizes, "32 64");

  const TRAIDProduct& q = *f.file->getProduct(1);
  EXPECT_EQ(q.raidType, TRAIDType::RAID0);
  EXPECT_EQ(q.name, "deep");
  EXPECT_FALSE(q.allowProbe);  // only a leading "1" is true
  EXPECT_EQ(q.defaultStripeSize, 64);  // no number: inherited
  EXPECT_EQ(q.defaultParityRotation, TParityRotation::forwarddyn);  // names compare with case
  EXPECT_EQ(q.probeParityRotations, rotationBit(TParityRotation::forward));
  EXPECT_EQ(q.probeFirstSectors, "");  // a present empty text replaces the inherited one
  // Inherited over two steps: q names deeper, and deeper names base.
  EXPECT_TRUE(q.probeDiskOrder);

  const TRAIDProduct& r = *f.file->getProduct(2);
  EXPECT_EQ(r.probeParityRotations, rotationBit(TParityRotation::forward));  // the list ends at two blanks
  EXPECT_FALSE(r.probeDiskOrder);

  const TRAIDProduct& loop = *f.file->getProduct(3);
  EXPECT_EQ(loop.name, "looped");
  // Just the link back is dropped: loop2's own type still reaches loop. LOOP is recognised as
  // loop, so section names match without regard to case, unlike the ids in indexOfProduct.
  EXPECT_EQ(loop.raidType, TRAIDType::RAID5);
  EXPECT_TRUE(log.contains("lead back to section LOOP - ignored"));

  log.clear();
  f.file->dump();
  EXPECT_TRUE(log.contains("TRAIDProductsFile.dump - entries: 4"));
  EXPECT_TRUE(log.contains("pDiskOrder=1, pParity=forward backward backwarddyn )"));
}

TEST(RAIDProductsFile, AMissingFileGivesAnEmptyList) {
  LogCapture log;
  TempDir dir;
  TRAIDProductsFile file(dir.path + "/none.ini");
  EXPECT_EQ(file.getCount(), 0);
  EXPECT_TRUE(log.contains("TRAIDProductsFile.parse: " + dir.path + "/none.ini not found - exiting"));
}

// Products are looked up by id, so their order in the shipped file is free, but adding or removing
// one means changing the count here.
TEST(RAIDProductsFile, TheShippedFileOffersGenericSets) {
  LogCapture log;
  TRAIDProductsFile file(std::string(VANTREL_SOURCE_DIR) + "/resources/raidproducts.ini");
  ASSERT_EQ(file.getCount(), 3);
  EXPECT_FALSE(log.count(TLogLevel::ERROR) > 0);
  EXPECT_FALSE(log.count(TLogLevel::WARNING) > 0);
  const TRAIDProduct* raid0 = file.getProduct(file.indexOfProduct("generic_raid0"));
  const TRAIDProduct* raid5 = file.getProduct(file.indexOfProduct("generic_raid5"));
  const TRAIDProduct* jbod = file.getProduct(file.indexOfProduct("generic_jbod"));
  // Fatal, since an id missing from the file gives a null pointer and the lines below dereference
  // all three.
  ASSERT_TRUE(raid0 && raid5 && jbod);
  EXPECT_EQ(raid0->raidType, TRAIDType::RAID0);
  EXPECT_EQ(raid5->raidType, TRAIDType::RAID5);
  EXPECT_EQ(jbod->raidType, TRAIDType::JBOD);
  EXPECT_TRUE(raid0->allowProbe);
  EXPECT_TRUE(raid5->allowProbe);
  EXPECT_EQ(raid0->probeParityRotations, rotationBit(TParityRotation::none));
  // 0x7E has six bits set, as many as kAllRotations has entries besides none.
  EXPECT_EQ(raid5->probeParityRotations, 0x7Eu);  // every rotation with parity
  EXPECT_NE(raid5->probeFirstSectors.find("63"), std::string::npos);
  EXPECT_NE(raid5->probeFirstSectors.find("2048"), std::string::npos);
  EXPECT_GT(raid5->defaultStripeSize, 0);
}
