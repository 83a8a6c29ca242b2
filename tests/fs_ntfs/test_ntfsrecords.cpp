// File records, attributes, run lists, attribute reading and indexes on
// crafted records and in-memory volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/stream.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/ntfsindex.h"
#include "fs/ntfs/ntfsruns.h"
#include "ntfsbuilder.h"
#include "tests/common/logcapture.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::LogCapture;

namespace {

constexpr int32_t kMode = pmIndexRoot | pmIndexAlloc | pmAttributes;

std::unique_ptr<TFileRecord> parse(const std::vector<uint8_t>& bytes, TNTFSVolume* volume = nullptr,
                                   int32_t mode = kMode) {
  return TFileRecord::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), volume, mode, 0);
}

// --- run lists -------------------------------------------------------------------

struct RunCase {
  const char* what;
  std::vector<uint8_t> runs;
  int64_t highVCN;
  int64_t vcn;
  bool found;
  int64_t lcn;
  int64_t left;
};

class RunListTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunListTable, FindRun) {
  const RunCase& c = GetParam();
  RecordBuilder rb;
  rb.nonResident(0x80, c.runs, 0, c.highVCN, 0, 0);
  auto r = parse(rb.plain());
  ASSERT_NE(r->data, nullptr) << c.what;
  TRunPos pos;
  EXPECT_EQ(FindRun(r->data, c.vcn, pos), c.found) << c.what;
  if (c.found) {
    EXPECT_EQ(pos.lcn, c.lcn) << c.what;
    EXPECT_EQ(pos.clustersLeft, c.left) << c.what;
  }
}

const std::vector<uint8_t> kSpecRuns = {0x21, 0x10, 0x00, 0x04, 0x01, 0x08, 0x11, 0x10, 0xF0, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Runs, RunListTable,
    ::testing::Values(RunCase{"first run", kSpecRuns, 39, 0, true, 1024, 16},
                      RunCase{"inside the first run", kSpecRuns, 39, 15, true, 1039, 1},
                      RunCase{"sparse run", kSpecRuns, 39, 20, true, -1, 4},
                      RunCase{"negative offset", kSpecRuns, 39, 24, true, 1008, 16},
                      RunCase{"last cluster", kSpecRuns, 39, 39, true, 1023, 1},
                      RunCase{"past the runs", kSpecRuns, 45, 40, false, 0, 0},
                      RunCase{"above highVCN", kSpecRuns, 30, 35, false, 0, 0},
                      RunCase{"3-byte offset", makeRuns({{5, 0x123456}, {7, 0x10}}), 11, 6, true, 0x11, 6},
                      RunCase{"run of 2^32 clusters ends the list", {0x05, 0, 0, 0, 0, 1, 0x11, 1, 1, 0}, 100, 0, false,
                              0, 0},
                      RunCase{"length field wider than 8 bytes", {0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 100, 0,
                              false, 0, 0}));

// A sparse run does not move the base of the next offset, and lengths keep
// their high bits up to 2^32 - 1 clusters.
TEST(RunList, SparseRunKeepsTheBaseAndLengthsKeepTheirWidth) {
  RecordBuilder rb;
  const std::vector<uint8_t> runs = {0x21, 0x10, 0x00, 0x04, 0x01, 0x08, 0x11, 0x10, 0xF0,
                                     0x14, 0xFF, 0xFF, 0xFF, 0x7F, 0x02, 0x00};
  rb.nonResident(0x80, runs, 0, int64_t{40} + 0x7FFFFFFF - 1, 40 * 4096, 40 * 4096);
  auto r = parse(rb.plain());
  const std::vector<TNtfsRun>& d = r->data->decodedRuns();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].lcn, 1024);
  EXPECT_EQ(d[1].lcn, -1);
  EXPECT_EQ(d[1].length, 8);
  EXPECT_EQ(d[2].lcn, 1008);  // 1024 - 16: the sparse run between left the base alone
  EXPECT_EQ(d[3].length, 0x7FFFFFFF);
  EXPECT_EQ(d[3].vcn, 40);
  EXPECT_EQ(d[3].lcn, 1010);
  EXPECT_EQ(FirstAllocatedLCN(r->data), 1024);
}

// --- reading attribute data ---------------------------------------------------------

// Clusters filled with their own number, so every byte tells where it came from.
void stamp(MemoryVolume& mv, int64_t lcn, int64_t count) {
  const uint32_t bpc = mv.volume->ntfsparams->BytesPerClus;
  for (int64_t c = lcn; c < lcn + count; ++c)
    for (uint32_t i = 0; i < bpc; ++i) mv.cluster(c)[i] = static_cast<uint8_t>(c * 7 + i / 256);
}
uint8_t stampOf(int64_t lcn, uint32_t offset) { return static_cast<uint8_t>(lcn * 7 + offset / 256); }

TEST(ReadBody, HeadMiddleTailSparseAndLimits) {
  MemoryVolume mv(1 << 20, 4096);
  stamp(mv, 10, 2);
  stamp(mv, 5, 2);
  RecordBuilder rb;
  const int64_t real = 5 * 4096 - 100;
  rb.nonResident(0x80, makeRuns({{2, 10}, {1, -1}, {2, 5}}), 0, 4, 5 * 4096, real);
  auto r = parse(rb.plain(), mv.volume.get());
  TAttribute* data = r->data;
  ASSERT_NE(data, nullptr);
  std::vector<uint8_t> buf(8 * 4096, 0xCC);
  // A head read only: cluster 1 of the file (LCN 11), bytes 904..1003.
  EXPECT_EQ(ReadNonResidentBody(data, buf.data(), buf.size(), mv.volume.get(), false, false, 100, 5000), 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(buf[i], stampOf(11, 904 + i));
  // The whole value: runs in order, the sparse cluster as zeros, cut at the real size.
  std::fill(buf.begin(), buf.end(), 0xCC);
  EXPECT_EQ(ReadNonResidentBody(data, buf.data(), buf.size(), mv.volume.get(), false, false, buf.size(), 0), real);
  const int64_t lcnOf[5] = {10, 11, -1, 5, 6};
  for (int64_t i = 0; i < real; ++i) {
    const int64_t lcn = lcnOf[i / 4096];
    ASSERT_EQ(buf[i], lcn < 0 ? 0 : stampOf(lcn, i % 4096)) << i;
  }
  EXPECT_EQ(buf[real], 0xCC);
  // Count above the buffer: refused.
  LogCapture log;
  EXPECT_EQ(ReadNonResidentBody(data, buf.data(), 10, mv.volume.get(), false, false, 11, 0), 0);
  EXPECT_TRUE(log.contains("Error: bufsize < dataCount (10<11)"));
  // At the end: ReadData gives false with nothing read.
  int64_t position = real;
  int64_t got = 0;
  EXPECT_FALSE(r->ReadData(position, 10, false, got, 10, buf.data()));
  EXPECT_EQ(got, 0);
}

// Runs a damaged run list sends outside the volume read as zeros, the
// clusters around them as they are; the volume refuses a run crossing its
// end whole, as before. The file tells it once, not once per cluster of each
// read: a long run past the end gave an ERROR line per cluster.
TEST(ReadBody, ClustersOutsideTheVolumeComeBackAsZeros) {
  MemoryVolume mv(64 * 512, 512);
  stamp(mv, 3, 1);
  struct Case {
    const char* what;
    int64_t lcn;     // of the middle run
    int64_t length;  // of the middle run, in clusters
  };
  const Case cases[] = {
      {"past the end", 1000, 2},
      {"a long run past the end", 1000, 5000},
      {"a long run crossing the end", 60, 5000},
  };
  for (const Case& c : cases) {
    RecordBuilder rb;
    const int64_t clusters = c.length + 2;
    rb.nonResident(0x80, makeRuns({{1, 3}, {c.length, c.lcn}, {1, 3}}), 0, clusters - 1, clusters * 512,
                   clusters * 512);
    auto r = parse(rb.plain(), mv.volume.get());
    ASSERT_NE(r->data, nullptr) << c.what;
    std::vector<uint8_t> buf(static_cast<size_t>(clusters) * 512, 0xCC);
    LogCapture log;
    for (int pass = 0; pass < 2; ++pass) {
      std::fill(buf.begin(), buf.end(), 0xCC);
      EXPECT_EQ(ReadNonResidentBody(r->data, buf.data(), static_cast<int64_t>(buf.size()), mv.volume.get(), false,
                                    false, static_cast<int64_t>(buf.size()), 0),
                clusters * 512)
          << c.what;
      EXPECT_EQ(buf[0], stampOf(3, 0)) << c.what;
      EXPECT_EQ(std::count(buf.begin() + 512, buf.end() - 512, 0), c.length * 512) << c.what;
      EXPECT_EQ(buf[buf.size() - 512], stampOf(3, 0)) << c.what;
    }
    EXPECT_EQ(log.count("Clusters outside the volume"), 1) << c.what;
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "VCN 1: " + std::to_string(c.length) + " clusters at LCN " +
                                              std::to_string(c.lcn) + " (the volume has 64) read as zeros"))
        << c.what;
    EXPECT_EQ(log.count(TLogLevel::ERROR), 1) << c.what;
  }
}

// Clusters no run covers read as zeros, each gap in one step: past the last
// run, before the first VCN of an attribute's part, and 10,000 clusters a
// damaged size claims beyond the runs (one log line, not one a cluster).
TEST(ReadBody, ClustersWithoutARunReadAsZerosAGapAtOnce) {
  MemoryVolume mv(64 * 512, 512);
  stamp(mv, 10, 2);
  struct Case {
    const char* what;
    int64_t lowVCN;
    int64_t highVCN;
    int64_t clusters;  // the real size, in clusters
    std::vector<int64_t> lcnOf;  // of each VCN read; -1 for zeros
  };
  const Case cases[] = {
      {"past the runs", 0, 1, 6, {10, 11, -1, -1, -1, -1}},
      {"before the part's first VCN", 2, 3, 6, {-1, -1, 10, 11, -1, -1}},
      {"a claim far past the runs", 0, 1, 10002, {10, 11}},
  };
  for (const Case& c : cases) {
    RecordBuilder rb;
    rb.nonResident(0x80, makeRuns({{2, 10}}), c.lowVCN, c.highVCN, c.clusters * 512, c.clusters * 512);
    auto r = parse(rb.plain(), mv.volume.get());
    ASSERT_NE(r->data, nullptr) << c.what;
    std::vector<uint8_t> buf(static_cast<size_t>(c.clusters) * 512, 0xCC);
    LogCapture log;
    EXPECT_EQ(ReadNonResidentBody(r->data, buf.data(), static_cast<int64_t>(buf.size()), mv.volume.get(), false, false,
                                  static_cast<int64_t>(buf.size()), 0),
              c.clusters * 512)
        << c.what;
    for (int64_t i = 0; i < c.clusters * 512; ++i) {
      const size_t vcn = static_cast<size_t>(i / 512);
      const int64_t lcn = vcn < c.lcnOf.size() ? c.lcnOf[vcn] : -1;
      ASSERT_EQ(buf[static_cast<size_t>(i)], lcn < 0 ? 0 : stampOf(lcn, i % 512)) << c.what << " at " << i;
    }
    const int gaps = c.lowVCN > 0 ? 2 : 1;
    EXPECT_EQ(log.count("Run not found"), gaps) << c.what;
  }
}

TEST(ReadBody, ResidentValue) {
  RecordBuilder rb;
  rb.resident(0x80, {'h', 'e', 'l', 'l', 'o'});
  auto r = parse(rb.plain());
  std::vector<uint8_t> buf(16);
  int64_t position = 1;
  int64_t got = 0;
  EXPECT_TRUE(r->ReadData(position, 3, false, got, buf.size(), buf.data()));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got), "ell");
  EXPECT_EQ(position, 4);
}

// Attribute bodies are kept inside the attribute up to TAttrBody::kInline
// bytes and on the heap beyond: values and run lists of every size around
// that limit, parsed one record after another, read back as they were.
TEST(ReadBody, BodiesAroundTheInlineLimit) {
  const size_t limit = TAttrBody::kInline;
  MemoryVolume mv(1 << 20, 512);
  for (const size_t size : {size_t{1}, limit - 1, limit, limit + 1, 3 * limit}) {
    std::vector<uint8_t> value(size);
    for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(i * 37 + size);
    // Runs of one cluster each (four bytes), alternating far forwards and
    // back: as many as make a run list of about size bytes.
    std::vector<std::pair<int64_t, int64_t>> pieces;
    for (size_t i = 0; i < std::max<size_t>(size / 4, 1); ++i)
      pieces.push_back({1, i % 2 == 0 ? 1000 + static_cast<int64_t>(i) : 10 + static_cast<int64_t>(i)});
    const std::vector<uint8_t> runs = makeRuns(pieces);
    RecordBuilder rb;
    rb.resident(0x80, value);
    rb.nonResident(0x80, runs, 0, static_cast<int64_t>(pieces.size()) - 1, 512 * pieces.size(),
                   512 * pieces.size(), u"s");
    auto r = parse(rb.plain(), mv.volume.get());
    ASSERT_NE(r->data, nullptr) << size;
    ASSERT_EQ(r->data->value().size(), size);
    EXPECT_TRUE(std::equal(value.begin(), value.end(), r->data->GetValueData())) << size;
    std::vector<uint8_t> buf(size + 8, 0xCC);
    EXPECT_EQ(ReadNonResidentBody(r->data, buf.data(), buf.size(), mv.volume.get(), false, false, buf.size(), 0),
              static_cast<int64_t>(size));
    EXPECT_TRUE(std::equal(value.begin(), value.end(), buf.begin())) << size;
    ASSERT_EQ(r->streams.size(), 1u) << size;
    TAttribute* stream = r->streams[0].second;
    ASSERT_EQ(stream->GetRunListSize(), runs.size()) << size;
    EXPECT_TRUE(std::equal(runs.begin(), runs.end(), stream->GetRunList())) << size;
    const std::vector<TNtfsRun>& decoded = stream->decodedRuns();
    ASSERT_EQ(decoded.size(), pieces.size()) << size;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(decoded[i].lcn, pieces[i].second) << size << " run " << i;
      EXPECT_EQ(decoded[i].vcn, static_cast<int64_t>(i)) << size;
    }
  }
}

// --- compressed data ----------------------------------------------------------------

struct CompressedFile {
  std::vector<uint8_t> plain;  // what the file holds
  MemoryVolume mv{2 << 20, 512};
  std::vector<uint8_t> record;

  // Unit 0 compressed text, unit 1 stored (random), unit 2 all sparse,
  // unit 3 compressed text again; 512-byte clusters, units of 16.
  explicit CompressedFile(uint8_t compressionUnit = 4, bool damage = false) {
    const int64_t unitBytes = 16 * 512;
    std::vector<uint8_t> text;
    for (int i = 0; text.size() < static_cast<size_t>(unitBytes); ++i) {
      const std::string line = "compressed line " + std::to_string(i % 13) + "\n";
      text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(unitBytes);
    std::vector<uint8_t> random(unitBytes);
    uint32_t x = 12345;
    for (auto& b : random) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    plain = text;
    plain.insert(plain.end(), random.begin(), random.end());
    plain.insert(plain.end(), unitBytes, 0);
    plain.insert(plain.end(), text.begin(), text.end());
    std::vector<uint8_t> packed = lznt1Compress(text);
    packed.resize((packed.size() + 511) / 512 * 512, 0);
    if (damage) {  // a chunk whose first token is a reference
      packed[0] = 0x02;
      packed[1] = 0xB0;
      packed[2] = 0x01;
    }
    const int64_t k = static_cast<int64_t>(packed.size() / 512);
    std::memcpy(mv.cluster(100), packed.data(), packed.size());
    std::memcpy(mv.cluster(200), random.data(), random.size());
    std::memcpy(mv.cluster(300), packed.data(), packed.size());
    RecordBuilder rb;
    rb.nonResident(0x80, makeRuns({{k, 100}, {16 - k, -1}, {16, 200}, {16, -1}, {k, 300}, {16 - k, -1}}), 0, 63,
                   64 * 512, static_cast<int64_t>(plain.size()), {}, 0x0001, compressionUnit);
    record = rb.plain();
  }
};

TEST(Compressed, UnitsDecompressStoredAndSparse) {
  CompressedFile f;
  auto r = parse(f.record, f.mv.volume.get());
  ASSERT_NE(r->data, nullptr);
  std::vector<uint8_t> buf(f.plain.size());
  EXPECT_EQ(ReadNonResidentBody(r->data, buf.data(), buf.size(), f.mv.volume.get(), true, false, buf.size(), 0),
            static_cast<int64_t>(buf.size()));
  EXPECT_EQ(buf, f.plain);
  // A read starting inside a unit, crossing into the next.
  std::vector<uint8_t> part(5000);
  EXPECT_EQ(ReadNonResidentBody(r->data, part.data(), part.size(), f.mv.volume.get(), true, false, 5000, 7000), 5000);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), f.plain.begin() + 7000));
}

TEST(Compressed, OnlyTheUnitSizeNtfsUsesIsDecompressed) {
  for (uint8_t unit : {uint8_t{0}, uint8_t{3}, uint8_t{5}, uint8_t{255}}) {
    CompressedFile f(unit);
    auto r = parse(f.record, f.mv.volume.get());
    EXPECT_FALSE(IsReadAsCompressed(r->data, f.mv.volume.get())) << int(unit);
    std::vector<uint8_t> buf(f.plain.size());
    // Read as stored: the compressed bytes, not the text.
    EXPECT_EQ(ReadNonResidentBody(r->data, buf.data(), buf.size(), f.mv.volume.get(), true, false, buf.size(), 0),
              static_cast<int64_t>(buf.size()));
    EXPECT_NE(buf, f.plain) << int(unit);
    EXPECT_TRUE(std::equal(buf.begin() + 16 * 512, buf.begin() + 32 * 512, f.plain.begin() + 16 * 512));
  }
}

TEST(Compressed, DamagedUnitDeliversTheRawClusters) {
  CompressedFile f(4, true);
  auto r = parse(f.record, f.mv.volume.get());
  std::vector<uint8_t> buf(f.plain.size());
  ReadNonResidentBody(r->data, buf.data(), buf.size(), f.mv.volume.get(), true, false, buf.size(), 0);
  EXPECT_EQ(std::memcmp(buf.data(), f.mv.cluster(100), 512), 0);
  EXPECT_TRUE(std::equal(buf.begin() + 16 * 512, buf.begin() + 32 * 512, f.plain.begin() + 16 * 512));
}

TEST(Compressed, SparseStartOfAPartUnitIsLogged) {
  MemoryVolume mv(1 << 20, 512);
  RecordBuilder rb;
  rb.nonResident(0x80, makeRuns({{4, -1}, {12, 50}}), 0, 15, 16 * 512, 16 * 512, {}, 0x0001, 4);
  auto r = parse(rb.plain(), mv.volume.get());
  LogCapture log;
  std::vector<uint8_t> buf(16 * 512, 0xCC);
  EXPECT_EQ(ReadNonResidentBody(r->data, buf.data(), buf.size(), mv.volume.get(), true, false, buf.size(), 0),
            16 * 512);
  EXPECT_TRUE(log.contains("Invalid LCN count value for sparse compression unit: 4"));
  EXPECT_EQ(buf[0], 0);
}

// Runs that end before the file does: the read stops where the data does,
// says so in its count, and leaves zeros, not the buffer's old bytes, after it.
TEST(Compressed, RunsEndingEarlyGiveAShortCountAndZeros) {
  CompressedFile f;
  const int64_t k = [&] {
    auto whole = parse(f.record, f.mv.volume.get());
    return whole->data->decodedRuns()[0].length;
  }();
  RecordBuilder rb;
  rb.nonResident(0x80, makeRuns({{k, 100}, {16 - k, -1}}), 0, 63, 64 * 512, static_cast<int64_t>(f.plain.size()), {},
                 0x0001, 4);
  auto r = parse(rb.plain(), f.mv.volume.get());
  std::vector<uint8_t> buf(f.plain.size(), 0xCC);
  int64_t position = 0;
  int64_t got = 0;
  EXPECT_FALSE(r->ReadData(position, static_cast<int64_t>(buf.size()), true, got, static_cast<int64_t>(buf.size()),
                           buf.data()));
  EXPECT_EQ(got, 16 * 512);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 16 * 512, f.plain.begin()));
  EXPECT_TRUE(std::all_of(buf.begin() + 16 * 512, buf.end(), [](uint8_t b) { return b == 0; }));
}

// A compressed file whose units a damaged run list sends outside the volume:
// those units read as zeros, the ones inside as they are, and the file says
// so once, not once for each unit of each read.
TEST(Compressed, UnitsOutsideTheVolumeAreZerosToldOnce) {
  CompressedFile f;
  const int64_t units = 300;  // stored units past the volume's 4,096 clusters
  RecordBuilder rb;
  rb.nonResident(0x80, makeRuns({{16, 200}, {16 * units, 100000}, {16, 200}}), 0, 16 * (units + 2) - 1,
                 16 * 512 * (units + 2), 16 * 512 * (units + 2), {}, 0x0001, 4);
  auto r = parse(rb.plain(), f.mv.volume.get());
  ASSERT_NE(r->data, nullptr);
  ASSERT_TRUE(IsReadAsCompressed(r->data, f.mv.volume.get()));
  const size_t unitBytes = 16 * 512;
  std::vector<uint8_t> buf(unitBytes * (units + 2), 0xCC);
  LogCapture log;
  for (int pass = 0; pass < 2; ++pass) {
    std::fill(buf.begin(), buf.end(), 0xCC);
    EXPECT_EQ(ReadNonResidentBody(r->data, buf.data(), static_cast<int64_t>(buf.size()), f.mv.volume.get(), true,
                                  false, static_cast<int64_t>(buf.size()), 0),
              static_cast<int64_t>(buf.size()));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + unitBytes, f.plain.begin() + unitBytes));
    EXPECT_TRUE(std::all_of(buf.begin() + unitBytes, buf.end() - unitBytes, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(buf.end() - unitBytes, buf.end(), f.plain.begin() + unitBytes));
  }
  EXPECT_EQ(log.count("Clusters outside the volume"), 1);
  EXPECT_EQ(log.count(TLogLevel::ERROR), 1);
}

// --- records and attributes ---------------------------------------------------------

TEST(Record, FileNameChoiceAndDerivedValues) {
  {
    RecordBuilder rb;
    rb.fileName(0x0001000000000040ull, "LONGNA~1.TXT", 2).fileName(0x40, "long name.txt", 1);
    auto r = parse(rb.plain());
    EXPECT_EQ(r->GetName(), "long name.txt");
    EXPECT_EQ(r->fAttributes.size(), 2u);  // both names kept, the long one chosen
    EXPECT_EQ(r->GetParentMftNo(), 0x40);
  }
  {
    RecordBuilder rb;
    rb.fileName(0x40, "long name.txt", 1).fileName(0x40, "LONGNA~1.TXT", 2);
    auto r = parse(rb.plain());
    EXPECT_EQ(r->GetName(), "long name.txt");
    EXPECT_EQ(r->fAttributes.size(), 2u);
  }
  {
    RecordBuilder rb;
    rb.fileName(0, "orphan", 0);
    auto r = parse(rb.plain());
    EXPECT_EQ(r->GetParentMftNo(), 5);  // parent 0 means the root
  }
}

TEST(Record, VirtualParentAndHeaderNumber) {
  RecordBuilder rb(1024, 1234);
  rb.resident(0x10, std::vector<uint8_t>(48));
  auto r = parse(rb.plain());
  EXPECT_EQ(r->mftNo, 1234);  // from the header, after the walk
  EXPECT_EQ(r->GetName(), "");
  r->status |= TRecStatus::isVirtualParent;
  r->mftNo = 42;
  EXPECT_EQ(r->GetName(), "MFT 42");
  EXPECT_EQ(r->GetParentMftNo(), 5);
  r->mftNo = 5;
  EXPECT_EQ(r->GetParentMftNo(), 0);
}

TEST(Record, StreamsEncryptionAndDataCondition) {
  MemoryVolume mv(1 << 20, 4096);
  RecordBuilder rb;
  rb.fileName(5, "f.txt")
      .nonResident(0x80, makeRuns({{4, -1}}), 0, 3, 4 * 4096, 4 * 4096)
      .resident(0x80, {'s', '1'}, u16("one"))
      .resident(0x80, {'s', '2'}, u16("two"))
      .resident(0x100, {1, 2, 3}, u16("$EFS"));
  auto r = parse(rb.plain(), mv.volume.get());
  ASSERT_EQ(r->streams.size(), 2u);
  EXPECT_EQ(r->streams[0].first, "one");
  EXPECT_TRUE(r->GetFNFlags() & 0x4000);
  r->CheckDataCondition();
  EXPECT_EQ(r->status & (TRecStatus::condGood | TRecStatus::condBad), 0);  // sparse only: neither
  EXPECT_TRUE(r->SelectDataStream("two"));
  int64_t pos = 0;
  int64_t got = 0;
  std::vector<uint8_t> buf(8);
  EXPECT_TRUE(r->ReadData(pos, 2, false, got, buf.size(), buf.data()));
  EXPECT_EQ(buf[1], '2');
  // A name that is not listed leaves the selection as it was.
  EXPECT_TRUE(r->SelectDataStream("three"));
  EXPECT_EQ(r->data->attrName, "two");
  EXPECT_TRUE(r->SelectDataStream(""));
  EXPECT_FALSE(r->data->IsResident());

  RecordBuilder empty;
  empty.fileName(5, "g.txt").resident(0x100, {}, u16("$EFS"));
  EXPECT_FALSE(parse(empty.plain())->GetFNFlags() & 0x4000);
}

// Pieces of one non-resident attribute in the same record become one
// attribute at the place of the first piece met; attributes that only look
// alike (another name, another type, a resident one) stay as they are, in
// the record's order.
struct PieceCase {
  const char* what;
  std::function<void(RecordBuilder&)> build;
  std::vector<std::pair<uint32_t, std::string>> kept;  // type and name, in order
  int64_t dataHighVCN;                                 // of the unnamed $DATA
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.what; }

class RecordPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(RecordPieces, AreJoinedOnlyWhenTypeAndNameMatch) {
  MemoryVolume mv(1 << 20, 4096);
  RecordBuilder rb;
  rb.fileName(5, "p.bin");
  GetParam().build(rb);
  auto r = parse(rb.plain(), mv.volume.get());
  ASSERT_TRUE(r->GetValid());
  std::vector<std::pair<uint32_t, std::string>> kept;
  for (const auto& a : r->fAttributes) kept.emplace_back(a->attrType, a->attrName);
  EXPECT_EQ(kept, GetParam().kept);
  ASSERT_NE(r->data, nullptr);
  EXPECT_EQ(r->data->GetLowVCN(), 0);
  EXPECT_EQ(r->data->GetHighVCN(), GetParam().dataHighVCN);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordPieces,
    ::testing::Values(
        PieceCase{"two pieces, the later first",
                  [](RecordBuilder& rb) {
                    rb.nonResident(0x80, makeRuns({{4, 20}}), 4, 7, 0, 0)
                        .nonResident(0x80, makeRuns({{4, 10}}), 0, 3, 8 * 4096, 8 * 4096);
                  },
                  {{0x30, ""}, {0x80, ""}},
                  7},
        PieceCase{"three pieces among other attributes",
                  [](RecordBuilder& rb) {
                    rb.nonResident(0x80, makeRuns({{2, 10}}), 0, 1, 6 * 4096, 6 * 4096)
                        .resident(0x80, {'s'}, u16("side"))
                        .nonResident(0x80, makeRuns({{2, 30}}), 4, 5, 0, 0)
                        .nonResident(0x80, makeRuns({{2, 20}}), 2, 3, 0, 0);
                  },
                  {{0x30, ""}, {0x80, ""}, {0x80, "side"}},
                  5},
        PieceCase{"a named stream and an index allocation stay apart",
                  [](RecordBuilder& rb) {
                    rb.nonResident(0x80, makeRuns({{2, 10}}), 0, 1, 2 * 4096, 2 * 4096)
                        .nonResident(0x80, makeRuns({{2, 20}}), 0, 1, 2 * 4096, 2 * 4096, u16("ads"))
                        .nonResident(0xA0, makeRuns({{1, 30}}), 0, 0, 4096, 4096, u16("$I30"));
                  },
                  {{0x30, ""}, {0x80, ""}, {0x80, "ads"}, {0xA0, "$I30"}},
                  1}),
    [](const ::testing::TestParamInfo<PieceCase>& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(Attribute, BoundsOfResidentValuesAndNames) {
  // The value reaching exactly to bytes-allocated is kept; one byte more is not.
  for (int extra : {0, 1}) {
    RecordBuilder rb(1024);
    rb.fileName(5, "x");
    const uint32_t valueAt = rb.pos + 0x18;
    rb.resident(0x80, std::vector<uint8_t>(1024 - valueAt));
    std::vector<uint8_t> b = rb.plain();
    put32(b, 0x18, 1024);
    put32(b, valueAt - 0x18 + 0x10, 1024 - valueAt + extra);
    auto r = parse(b);
    EXPECT_EQ(r->data != nullptr, extra == 0) << extra;
  }
  // A $VOLUME_NAME of 1024 bytes is read, of 1026 not.
  for (size_t n : {size_t{1024}, size_t{1026}}) {
    RecordBuilder rb(4096, 3);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i += 2) v[i] = 'N';
    rb.resident(0x60, v);
    auto r = parse(rb.plain());
    EXPECT_EQ(r->FindAttribute(0x60, {}, true) != nullptr, n == 1024) << n;
  }
  // A $FILE_NAME with 67 bytes left in the used part: fields 0, still valid.
  RecordBuilder rb;
  rb.resident(0x30, std::vector<uint8_t>(60));
  std::vector<uint8_t> b = rb.plain();
  put32(b, 0x18, 0x38 + 0x18 + 67);
  auto r = parse(b);
  ASSERT_NE(r->fileName, nullptr);
  EXPECT_EQ(r->fileName->fnName, "");
  EXPECT_EQ(r->fileName->fnParentRef, 0);
}

TEST(Record, LoadsByNumberAndTheirFailures) {
  MftVolume mv;
  RecordBuilder good(1024, 70);
  good.fileName(5, "good.txt");
  mv.place(70, good.onDisk());
  std::vector<uint8_t> noUsa = good.onDisk();
  put16(noUsa, 6, 0);
  mv.place(71, noUsa);
  ASSERT_TRUE(mv.load());
  LogCapture log;
  auto r = TFileRecord::CreateFromMFTNo(mv.volume.get(), 70, 0);
  EXPECT_TRUE(r->fAttributes.empty());  // mode 0: read and fixed up, nothing parsed
  EXPECT_EQ(r->diskOffset, MftVolume::kMftLcn * 4096 + 70 * 1024);
  auto bad = TFileRecord::CreateFromMFTNo(mv.volume.get(), 71, kMode);
  EXPECT_FALSE(bad->GetValid());
  EXPECT_TRUE(log.contains("MFTNo=71 has no valid fixup-usa; MFTOfs=72704"));
  auto past = TFileRecord::CreateFromMFTNo(mv.volume.get(), int64_t{1} << 47, kMode);
  EXPECT_FALSE(past->GetValid());
  EXPECT_TRUE(log.contains("Error reading MFTNo=140737488355328"));

  // Record 0 whose bytes-allocated differs from the record size: not parsed.
  MftVolume broken;
  std::vector<uint8_t> mft(1024);
  std::memcpy(mft.data(), broken.disk->bytes().data() + MftVolume::kMftLcn * 4096, 1024);
  put32(mft, 0x1C, 2048);
  broken.place(0, mft);
  EXPECT_FALSE(broken.load());
  EXPECT_TRUE(log.contains("$MFT load error."));
}

TEST(Record, ReloadedFromItsStreamFormByMftNumber) {
  MftVolume mv;
  RecordBuilder rb(1024, 70);
  rb.fileName(5, "kept.txt").resident(0x80, {'k'});
  mv.place(70, rb.onDisk());
  ASSERT_TRUE(mv.load());
  auto r = TFileRecord::CreateFromMFTNo(mv.volume.get(), 70, kMode);
  TMemoryStream s;
  r->WriteToStream(0, 0, s, nullptr);
  EXPECT_EQ(s.size(), r->GetStreamSize());
  s.setPosition(0);
  auto back = TFileRecord::CreateFromStream({mv.volume.get(), &s});
  EXPECT_EQ(back->loadKind, lkRestored);
  EXPECT_EQ(back->GetName(), "kept.txt");
  EXPECT_EQ(back->parseMode, kMode);
  EXPECT_EQ(back->diskOffset, r->diskOffset);
  // Read again from the disk offset, as a restored pool record is.
  auto again = std::make_unique<TFileRecord>(mv.volume.get());
  again->diskOffset = r->diskOffset;
  again->parseMode = kMode;
  again->ReloadFromDisk(mv.disk.get(), 1024);
  EXPECT_EQ(again->GetName(), "kept.txt");
  EXPECT_EQ(again->mftNo, 70);
}

// --- attribute lists ----------------------------------------------------------------

std::vector<uint8_t> listEntry(uint32_t type, int64_t lowVCN, uint64_t ref, const std::u16string& name = {}) {
  std::vector<uint8_t> e((26 + 2 * name.size() + 7) & ~size_t{7});
  put32(e, 0, type);
  put16(e, 4, static_cast<uint16_t>(e.size()));
  e[6] = static_cast<uint8_t>(name.size());
  e[7] = 26;
  put64(e, 8, static_cast<uint64_t>(lowVCN));
  put64(e, 16, ref);
  for (size_t i = 0; i < name.size(); ++i) put16(e, 26 + 2 * i, name[i]);
  return e;
}

TEST(AttributeList, PiecesInExtensionRecordsReadAsOneValue) {
  MftVolume mv;
  stamp(mv, 400, 8);
  stamp(mv, 500, 8);
  std::vector<uint8_t> list;
  for (const auto& e : {listEntry(0x30, 0, 64), listEntry(0x80, 0, 65), listEntry(0x80, 5000, 66),
                        listEntry(0x80, 0, 66, u16("ads")), listEntry(0x200, 0, 66)})
    list.insert(list.end(), e.begin(), e.end());
  RecordBuilder base(1024, 64);
  base.resident(0x20, list).fileName(5, "split.bin");
  RecordBuilder ext1(1024, 65, 64);
  ext1.nonResident(0x80, makeRuns({{8, 400}, {4992, -1}}), 0, 4999, 5008 * 4096, 5008 * 4096);
  RecordBuilder ext2(1024, 66, 64);
  ext2.nonResident(0x80, makeRuns({{8, 500}}), 5000, 5007, 0, 0).resident(0x80, {'a', 'd', 's'}, u16("ads"));
  mv.place(64, base.onDisk());
  mv.place(65, ext1.onDisk());
  mv.place(66, ext2.onDisk());
  ASSERT_TRUE(mv.load());
  LogCapture log;
  auto r = TFileRecord::CreateFromMFTNo(mv.volume.get(), 64, kMode);
  ASSERT_TRUE(r->GetValid());
  ASSERT_NE(r->attrList, nullptr);
  EXPECT_EQ(r->attrList->entries.size(), 3u);  // 0x30 in the record itself skipped, 0x200 dropped
  EXPECT_TRUE(log.contains("invalid Attributelist entry type 512"));
  EXPECT_EQ(r->GetName(), "split.bin");
  // The two pieces of the unnamed $DATA are one attribute, its runs in VCN order.
  TAttribute* whole = r->FindAttribute(0x80);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole, r->data);
  EXPECT_EQ(whole->GetLowVCN(), 0);
  EXPECT_EQ(whole->GetHighVCN(), 5007);
  EXPECT_EQ(whole->GetDataSize(), 5008 * 4096);
  ASSERT_EQ(r->streams.size(), 1u);
  EXPECT_EQ(r->streams[0].first, "ads");
  // One read across both pieces: the last clusters of the first, the first of the second.
  std::vector<uint8_t> buf(4 * 4096);
  int64_t pos = 4998 * 4096;
  int64_t got = 0;
  ASSERT_TRUE(r->ReadData(pos, buf.size(), false, got, buf.size(), buf.data()));
  EXPECT_EQ(buf[0], 0);  // sparse
  EXPECT_EQ(buf[2 * 4096], stampOf(500, 0));
  EXPECT_EQ(buf[3 * 4096 + 300], stampOf(501, 300));
}

// The $MFT's own $DATA split by its attribute list: record 0 reads its
// extension record through the piece it holds, and records that lie in the
// second piece load by number.
TEST(AttributeList, TheMftsOwnDataInTwoRecords) {
  MftVolume mv;
  std::vector<uint8_t> list;
  for (const auto& e : {listEntry(0x30, 0, 0), listEntry(0x80, 0, 0), listEntry(0x80, 32, 17)})
    list.insert(list.end(), e.begin(), e.end());
  RecordBuilder mft(1024, 0);
  mft.fileName(5, "$MFT", 3, 0x06).resident(0x20, list);
  mft.nonResident(0x80, makeRuns({{32, MftVolume::kMftLcn}}), 0, 31, 64 * 4096, 64 * 4096);
  mv.place(0, mft.onDisk());
  RecordBuilder ext(1024, 17, uint64_t{1} << 48);  // base: record 0, sequence 1
  ext.nonResident(0x80, makeRuns({{32, 300}}), 32, 63, 0, 0);
  mv.place(17, ext.onDisk());
  RecordBuilder far(1024, 130);
  far.fileName(5, "far.txt").resident(0x80, {'f', 'a', 'r'});
  const std::vector<uint8_t> farBytes = far.onDisk();
  std::memcpy(mv.cluster(300) + (130 * 1024 - 32 * 4096), farBytes.data(), farBytes.size());
  ASSERT_TRUE(mv.load());
  EXPECT_EQ(mv.volume->fMFTRecord->data->GetHighVCN(), 63);
  auto r = TFileRecord::CreateFromMFTNo(mv.volume.get(), 130, kMode);
  ASSERT_TRUE(r->GetValid());
  EXPECT_EQ(r->GetName(), "far.txt");
}

TEST(AttributeList, SizeLimit) {
  for (int64_t size : {kMaxAttributeListSize, kMaxAttributeListSize + 1}) {
    MemoryVolume mv(8 << 20, 4096);
    RecordBuilder rb(1024, 64);
    rb.nonResident(0x20, makeRuns({{1025, 600}}), 0, 1024, 1025 * 4096, size).fileName(5, "x");
    auto r = parse(rb.plain(), mv.volume.get());
    EXPECT_EQ(r->attrList != nullptr, size == kMaxAttributeListSize) << size;
  }
}

// --- indexes -------------------------------------------------------------------------

std::map<std::string, int64_t> children(TAttributeIndexRoot* root) {
  std::map<std::string, int64_t> out;
  for (TIdxDirEntry* e : root->entries.all()) out[e->deName] = e->deMftNo;
  return out;
}

TEST(Index, RootEntriesSkipMetafilesAndSelfAndPreferLongNames) {
  RecordBuilder rb(4096, 40);
  rb.fileName(5, "folder", 1, 0x10000000)
      .resident(0x90,
                indexRootValue({indexEntry(5, 40, u16("."), 3), indexEntry(11, 40, u16("$Extend"), 3),
                                indexEntry(12, 40, u16("twelve"), 1), indexEntry(40, 40, u16("self"), 1),
                                indexEntry(20, 40, u16("LONGFI~1.TXT"), 2), indexEntry(20, 40, u16("long file.txt"), 1),
                                indexEntry(21, 40, u16("short and long.txt"), 1), indexEntry(21, 40, u16("SHORTA~1.TXT"), 2),
                                indexEntry(22, 40, u"posix \u00e9.txt", 0), lastEntry()},
                               false),
                u16("$I30"));
  auto r = parse(rb.plain());
  ASSERT_NE(r->indexRoot, nullptr);
  EXPECT_TRUE(r->GetIsDir());
  const auto kids = children(r->indexRoot);
  const std::map<std::string, int64_t> want = {
      {"twelve", 12}, {"long file.txt", 20}, {"short and long.txt", 21}, {"posix é.txt", 22}};
  EXPECT_EQ(kids, want);
  // In the order the index holds them (a long name that replaced its DOS
  // name stands where the long name was read), and found by child number.
  std::vector<std::string> order;
  for (TIdxDirEntry* e : r->indexRoot->entries.all()) order.push_back(e->deName);
  EXPECT_EQ(order, (std::vector<std::string>{"twelve", "long file.txt", "short and long.txt", "posix é.txt"}));
  ASSERT_NE(r->indexRoot->entries.byMftNo(20), nullptr);
  EXPECT_EQ(r->indexRoot->entries.byMftNo(20)->deName, "long file.txt");
  ASSERT_NE(r->indexRoot->entries.byMftNo(21), nullptr);
  EXPECT_EQ(r->indexRoot->entries.byMftNo(21)->deName, "short and long.txt");
  EXPECT_EQ(r->indexRoot->entries.byMftNo(11), nullptr);
  EXPECT_EQ(r->indexRoot->entriesByMftNo.count(), 4);
}

// A folder with an index allocation of nblocks 4 KiB blocks at LCN 100.
struct IndexedFolder {
  MemoryVolume mv{1 << 20, 4096};
  std::unique_ptr<TFileRecord> record;
  void build(const std::vector<std::vector<uint8_t>>& rootEntries, const std::vector<std::vector<uint8_t>>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) std::memcpy(mv.cluster(100 + i), blocks[i].data(), 4096);
    const int64_t n = static_cast<int64_t>(blocks.size());
    RecordBuilder rb(1024, 40);
    rb.fileName(5, "big", 1, 0x10000000)
        .resident(0x90, indexRootValue(rootEntries, true), u16("$I30"))
        .nonResident(0xA0, makeRuns({{n, 100}}), 0, n - 1, n * 4096, n * 4096, u16("$I30"));
    const auto bytes = rb.plain();
    record = TFileRecord::CreateFromBuffer(bytes.data(), 1024, mv.volume.get(), kMode, 0);
  }
};

TEST(Index, AllocationBlocksAreWalked) {
  IndexedFolder f;
  f.build({indexEntry(30, 40, u16("m"), 1, 0, 1), lastEntry(0)},
          {indxBlock(0, {indexEntry(31, 40, u16("z1"), 1), indexEntry(32, 40, u16("z2"), 1), lastEntry()}),
           indxBlock(1, {indexEntry(33, 40, u16("a1"), 1), lastEntry()})});
  const auto kids = children(f.record->indexRoot);
  EXPECT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids.at("z2"), 32);
  EXPECT_TRUE(f.record->indexRoot->ChildrenComplete());
  EXPECT_TRUE(f.record->indexRoot->IndexUsable());
  EXPECT_TRUE(f.record->GetHasIdxAlloc());
}

TEST(Index, SelfReferencingSubNodesEndTheWalk) {
  IndexedFolder f;
  LogCapture log;
  // Block 0 names itself and block 1; block 1 names block 0 again.
  f.build({lastEntry(0)}, {indxBlock(0, {indexEntry(31, 40, u16("b0"), 1, 0, 0), indexEntry(32, 40, u16("b0b"), 1, 0, 1), lastEntry()}),
                           indxBlock(1, {indexEntry(33, 40, u16("b1"), 1, 0, 0), lastEntry()})});
  const auto kids = children(f.record->indexRoot);
  EXPECT_EQ(kids.size(), 3u);
  EXPECT_TRUE(log.contains("already visited"));
}

TEST(Index, DepthBeyondSixteenStops) {
  IndexedFolder f;
  LogCapture log;
  std::vector<std::vector<uint8_t>> blocks;
  for (int i = 0; i < 20; ++i)
    blocks.push_back(indxBlock(i, {indexEntry(100 + i, 40, u16("n" + std::to_string(i)), 1, 0, i + 1), lastEntry()}));
  f.build({lastEntry(0)}, blocks);
  EXPECT_TRUE(log.contains("reclevel > MaxBTreeDepth (17>16)"));
  EXPECT_EQ(children(f.record->indexRoot).size(), 17u);
}

TEST(Index, PreviewThenFullWalkListsEveryChildOnce) {
  IndexedFolder f;
  std::vector<std::vector<uint8_t>> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(indexEntry(50 + i, 40, u16("c" + std::to_string(i)), 1));
  entries.push_back(lastEntry());
  f.mv.volume->ntfsparams->BytesPerIndexBlock = 4096;
  std::memcpy(f.mv.cluster(100), indxBlock(0, entries).data(), 4096);
  RecordBuilder rb(1024, 40);
  rb.fileName(5, "big", 1, 0x10000000)
      .resident(0x90, indexRootValue({indexEntry(30, 40, u16("root child"), 1, 0, 0), lastEntry()}, true), u16("$I30"))
      .nonResident(0xA0, makeRuns({{1, 100}}), 0, 0, 4096, 4096, u16("$I30"));
  const auto bytes = rb.plain();
  auto r = TFileRecord::CreateFromBuffer(bytes.data(), 1024, f.mv.volume.get(),
                                         pmIndexRoot | pmIndexAlloc | pmAttributes | pmIndexPreview, 0);
  EXPECT_EQ(children(r->indexRoot).size(), 5u);  // the root's child and four from the preview
  EXPECT_FALSE(r->indexRoot->ChildrenComplete());
  r->ReInitAllNonResidentAttr(true);
  EXPECT_EQ(children(r->indexRoot).size(), 11u);
  EXPECT_TRUE(r->indexRoot->ChildrenComplete());
}

TEST(Index, RecoveredBlock) {
  auto block = indxBlock(3, {indexEntry(70, 5, u16("a"), 1), indexEntry(71, 5, u16(".hidden"), 1), lastEntry()});
  ApplyFixups(block.data(), 4096);
  TRcvdIndxBlk root(block.data(), 8192, 4096);
  EXPECT_EQ(root.rbMftNo, 5);
  EXPECT_FALSE(root.rbUseful);
  EXPECT_EQ(root.rbByMftNo.count(), 1);  // the dot name is not taken
  auto block2 = indxBlock(3, {indexEntry(70, 40, u16("a"), 1), lastEntry()});
  ApplyFixups(block2.data(), 4096);
  TRcvdIndxBlk sub(block2.data(), 8192, 4096);
  EXPECT_TRUE(sub.rbUseful);
  EXPECT_EQ(sub.rbVCN, 3);
  EXPECT_EQ(sub.rbDiskOffset, 8192);
  // The folder a block belongs to, without reading its entries: the lost-file
  // search passes over the blocks of system folders by it.
  EXPECT_EQ(TRcvdIndxBlk::FolderOf(block.data(), 4096), 5);
  EXPECT_EQ(TRcvdIndxBlk::FolderOf(block2.data(), 4096), 40);
  auto block3 = indxBlock(0, {indexEntry(70, 0, u16("a"), 1), indexEntry(71, 41, u16("b"), 1), lastEntry()});
  ApplyFixups(block3.data(), 4096);
  TRcvdIndxBlk third(block3.data(), 0, 4096);
  EXPECT_EQ(third.rbMftNo, 41);  // the first entry that names a parent
  EXPECT_EQ(TRcvdIndxBlk::FolderOf(block3.data(), 4096), 41);
  auto empty = indxBlock(0, {lastEntry()});
  ApplyFixups(empty.data(), 4096);
  EXPECT_EQ(TRcvdIndxBlk::FolderOf(empty.data(), 4096), 0);
}

}  // namespace

namespace {

// An INDX block of 64 KiB (the largest allocated size the lost-file search
// accepts) keeps its size: an entry near its end is read and the block is useful.
TEST(Index, RecoveredBlockOf64KiB) {
  std::vector<std::vector<uint8_t>> entries;
  for (int i = 0; i < 500; ++i) entries.push_back(indexEntry(100 + i, 40, u16("entry" + std::to_string(i)), 1));
  entries.push_back(lastEntry());
  auto block = indxBlock(0, entries, 65536);
  ApplyFixups(block.data(), 65536);
  TRcvdIndxBlk big(block.data(), 0, 65536);
  EXPECT_TRUE(big.rbUseful);
  EXPECT_EQ(big.rbMftNo, 40);
  EXPECT_EQ(big.rbByMftNo.count(), 500);
}

}  // namespace
