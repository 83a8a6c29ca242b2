// Damaged records: a table of mutations of one valid record, and seeded
// random byte changes, each parsed and read in every mode. None may crash,
// hang or allocate more than a few MiB.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>

#include "foundation/bytes.h"
#include "ntfsbuilder.h"
#include "ntfsfuzzing.h"
#include "tests/common/logcapture.h"

namespace {
// Largest single request since the last reset, in bytes. Atomic because operator new may run on
// several threads at once.
std::atomic<size_t> gLargestAllocation{0};
// Sum of the requests since the last reset; freed memory is not subtracted, so work repeated with
// small buffers still shows up.
std::atomic<size_t> gTotalAllocation{0};
}  // namespace

// Every allocation of this test program is measured; the cases read the largest.
// The replacement pair takes memory from malloc and gives it back to free, which
// GCC cannot see through where it inlines gtest's deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gTotalAllocation.fetch_add(n, std::memory_order_relaxed);
  size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends as soon as the stored maximum is at least n,
  // even if another thread raised it meanwhile.
  while (n > seen && !gLargestAllocation.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would be taken for exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms are replaced, since the compiler may call the sized one, and memory from malloc has
// to reach free by either way.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace vantrel;
using namespace vantrel::ntfstest;

namespace {

// 4 MiB, an exclusive limit: a single request of exactly 4194304 bytes already fails.
constexpr size_t kAllowedAllocation = 4u << 20;

// One record and the places in it that the mutations patch. The offsets count from the start of
// the record and hold only as long as bytes keeps the layout validRecord() gave it.
struct Layout {
  std::vector<uint8_t> bytes;  // on disk, fixups not applied
  uint32_t firstAttr = 0;
  uint32_t dataAttr = 0;       // offset of the non-resident $DATA header
  uint32_t listAttr = 0;       // offset of the $ATTRIBUTE_LIST header
  uint32_t rootAttr = 0;       // offset of the $INDEX_ROOT header
};

// A record with every kind of attribute the parser takes.
Layout validRecord() {
  // Each offset is taken from rb.pos just before its attribute is appended, so the order of these
  // statements matters. The list is the first attribute, hence firstAttr equals listAttr here.
  Layout l;
  RecordBuilder rb(1024, 0);
  l.firstAttr = rb.pos;
  std::vector<uint8_t> list(32);
  put32(list, 0, 0x80);
  put16(list, 4, 32);
  put64(list, 8, 100);
  put64(list, 16, 1);
  l.listAttr = rb.pos;
  rb.resident(0x20, list);
  rb.fileName(5, "$MFT", 1);
  l.dataAttr = rb.pos;
  // 4 clusters at LCN 10, 2 sparse and 4 at LCN 20 make 10 clusters, VCN 0 to 9. The real size of
  // 5113 ends 7 bytes before the allocated 5120, and the attribute is flagged compressed with a
  // unit of 2^4 clusters.
  rb.nonResident(0x80, makeRuns({{4, 10}, {2, -1}, {4, 20}}), 0, 9, 10 * 512, 10 * 512 - 7, {}, 0x0001, 4);
  rb.resident(0x80, {'a', 'd', 's'}, u16("ads"));
  l.rootAttr = rb.pos;
  rb.resident(0x90, indexRootValue({indexEntry(40, 0, u16("child"), 1, 0, 0), lastEntry()}, true), u16("$I30"));
  rb.nonResident(0xA0, makeRuns({{8, 0}}), 0, 7, 8 * 512, 8 * 512, u16("$I30"));
  l.bytes = rb.onDisk();
  return l;
}

// Resets the maximum first, so the caller's copy of the record is not counted. What the parser
// makes of the record is not checked; a crash or hang shows by itself.
size_t run(const std::vector<uint8_t>& bytes) {
  gLargestAllocation = 0;
  parseRecordBytes(bytes.data(), bytes.size());
  return gLargestAllocation;
}

// apply is a plain function pointer, so the lambdas in the table cannot capture anything.
struct Mutation {
  const char* what;
  void (*apply)(Layout&);
};

class BadRecords : public ::testing::TestWithParam<Mutation> {};

// Every case patches a freshly built layout, so no mutation carries over into the next.
TEST_P(BadRecords, ParseAndReadSafely) {
  Layout l = validRecord();
  GetParam().apply(l);
  EXPECT_LT(run(l.bytes), kAllowedAllocation) << GetParam().what;
}

// The unchanged case is the baseline: the valid record has to keep the limit too.
INSTANTIATE_TEST_SUITE_P(
    Mutations, BadRecords,
    ::testing::Values(
        Mutation{"unchanged", [](Layout&) {}},
        Mutation{"USA count 0", [](Layout& l) { put16(l.bytes, 6, 0); }},
        Mutation{"USA count 0xFFFF", [](Layout& l) { put16(l.bytes, 6, 0xFFFF); }},
        Mutation{"USA offset past the record", [](Layout& l) { put16(l.bytes, 4, 0xFFF0); }},
        Mutation{"attribute length 0", [](Layout& l) { put32(l.bytes, l.firstAttr + 4, 0); }},
        Mutation{"attribute length past the record", [](Layout& l) { put32(l.bytes, l.dataAttr + 4, 0x9000); }},
        Mutation{"attribute length of 1", [](Layout& l) { put32(l.bytes, l.dataAttr + 4, 1); }},
        Mutation{"bytes allocated above the buffer", [](Layout& l) { put32(l.bytes, 0x1C, 0xFFFFFFFF); }},
        Mutation{"bytes in use above the buffer", [](Layout& l) { put32(l.bytes, 0x18, 0xFFFFFFFF); }},
        Mutation{"first attribute past the record", [](Layout& l) { put16(l.bytes, 0x14, 0xFFF8); }},
        Mutation{"run list without its terminator",
                 [](Layout& l) {
                   // The 16-bit field at 0x20 of a non-resident header gives the run list's offset
                   // within the attribute.
                   const uint32_t runs = l.dataAttr + Get16(l.bytes.data() + l.dataAttr + 0x20);
                   // Every three bytes now read as another run of 17 clusters, 17 further on, and
                   // no zero byte follows up to the record's end. The attributes behind $DATA are
                   // overwritten as well.
                   for (size_t i = runs; i < l.bytes.size(); ++i) l.bytes[i] = 0x11;
                 }},
        Mutation{"run to a negative LCN",
                 [](Layout& l) {
                   const uint32_t runs = l.dataAttr + Get16(l.bytes.data() + l.dataAttr + 0x20);
                   // The first run is a header byte, one length byte and one signed offset byte.
                   // Its offset counts from 0, so the run starts at LCN -128.
                   l.bytes[runs + 2] = 0x80;  // offset 0x80: -128
                 }},
        Mutation{"run of 2^56 clusters",
                 [](Layout& l) {
                   const uint32_t runs = l.dataAttr + Get16(l.bytes.data() + l.dataAttr + 0x20);
                   // Header 0x18 means eight length bytes and one offset byte. Eight bytes of 0x01
                   // give 0x0101010101010101 clusters, just above 2^56.
                   l.bytes[runs] = 0x18;
                   for (int i = 1; i <= 8; ++i) l.bytes[runs + i] = 0x01;
                 }},
        Mutation{"compressionUnit 255", [](Layout& l) { l.bytes[l.dataAttr + 0x22] = 255; }},
        Mutation{"real size 2^62", [](Layout& l) { put64(l.bytes, l.dataAttr + 0x30, uint64_t{1} << 62); }},
        Mutation{"negative real size", [](Layout& l) { put64(l.bytes, l.dataAttr + 0x30, ~uint64_t{0}); }},
        Mutation{"highVCN 2^62", [](Layout& l) { put64(l.bytes, l.dataAttr + 0x18, uint64_t{1} << 62); }},
        Mutation{"resident value length huge", [](Layout& l) { put32(l.bytes, l.firstAttr + 0x10, 0xFFFFFFF0); }},
        Mutation{"name past the record",
                 [](Layout& l) {
                   // The name would end at 65520 + 2 * 255 = 66030, past the 1024-byte record and
                   // also past what 16 bits hold.
                   l.bytes[l.dataAttr + 9] = 255;
                   put16(l.bytes, l.dataAttr + 0x0A, 0xFFF0);
                 }},
        Mutation{"attribute list over 4 MiB",
                 [](Layout& l) {
                   // Turn the list non-resident with 5 MiB of value.
                   Layout fresh;
                   // The offsets in l no longer fit the new bytes; that is harmless because the
                   // test only reads l.bytes afterwards. The value claims 5 MiB while its runs
                   // cover 10 clusters, so allocating the claimed size at once would break the 4
                   // MiB limit.
                   RecordBuilder rb(1024, 0);
                   rb.nonResident(0x20, makeRuns({{10, 1}}), 0, 9, 5 << 20, 5 << 20).fileName(5, "$MFT", 1);
                   l.bytes = rb.onDisk();
                 }},
        Mutation{"attribute list entry of length 0", [](Layout& l) { put16(l.bytes, l.listAttr + 0x18 + 4, 0); }},
        Mutation{"index block size 1 GiB", [](Layout& l) { put32(l.bytes, l.rootAttr + 0x20 + 8, 1u << 30); }},
        Mutation{"index entry length 0", [](Layout& l) { put16(l.bytes, l.rootAttr + 0x20 + 32 + 8, 0); }},
        Mutation{"index first entry offset huge", [](Layout& l) { put32(l.bytes, l.rootAttr + 0x20 + 16, 0xFFFFFFF0); }},
        Mutation{"index allocation of 64 MiB", [](Layout& l) {
                   // The allocation attribute is the last before the end marker.
                   const uint32_t used = Get32(l.bytes.data() + 0x18);
                   // Walks the attributes by their length fields, starting at the index root
                   // because the allocation lies behind it. The bound keeps type and length
                   // readable, and a zero length would otherwise loop forever. Only the allocated
                   // size at 0x28 is raised.
                   for (uint32_t at = l.rootAttr; at + 8 < used;) {
                     const uint32_t len = Get32(l.bytes.data() + at + 4);
                     if (Get32(l.bytes.data() + at) == 0xA0) put64(l.bytes, at + 0x28, 64u << 20);
                     if (len == 0) break;
                     at += len;
                   }
                 }}));

TEST(BadRecords, SeededRandomChangesOfAValidRecord) {
  const Layout l = validRecord();
  // A fixed seed and plain rng() values, without a library distribution, give the same changes on
  // every platform, so a failing round can be repeated.
  std::mt19937 rng(20261212);
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> bytes = l.bytes;
    const int changes = 1 + static_cast<int>(rng() % 8);
    // One to eight changes; about a third fall anywhere in the record, the others in its first 512
    // bytes. Each round starts from the valid bytes, so damage does not pile up.
    for (int c = 0; c < changes; ++c) {
      // Mostly header and attribute-header bytes, where damage matters most.
      const size_t at = rng() % 3 == 0 ? rng() % bytes.size() : rng() % 0x200;
      bytes[at] = static_cast<uint8_t>(rng());
    }
    ASSERT_LT(run(bytes), kAllowedAllocation) << "round " << round;
  }
}

// --- attribute lists that name damaged or hostile extension records ----------------

constexpr int64_t kBase = 20;

// Builds list entries with the name at offset 26 and the length rounded up to 8: "s21" needs 26 +
// 6 = 32 bytes, "s120" needs 34 and takes 40. The starting VCN stays 0.
std::vector<uint8_t> listOf(const std::vector<std::tuple<uint32_t, uint64_t, std::u16string>>& entries) {
  std::vector<uint8_t> list;
  for (const auto& [type, ref, name] : entries) {
    std::vector<uint8_t> e((26 + 2 * name.size() + 7) & ~size_t{7});
    put32(e, 0, type);
    put16(e, 4, static_cast<uint16_t>(e.size()));
    e[6] = static_cast<uint8_t>(name.size());
    e[7] = 26;
    put64(e, 16, ref);
    for (size_t i = 0; i < name.size(); ++i) put16(e, 26 + 2 * i, name[i]);
    list.insert(list.end(), e.begin(), e.end());
  }
  return list;
}

// An extension record of the base holding the named stream "s<n>".
std::vector<uint8_t> extension(int64_t mftNo, uint64_t baseRef, const std::vector<uint8_t>& ownList = {}) {
  // The optional list goes first because attributes stand in ascending type order, 0x20 before
  // 0x80.
  RecordBuilder rb(1024, static_cast<uint32_t>(mftNo), baseRef);
  if (!ownList.empty()) rb.resident(0x20, ownList);
  rb.resident(0x80, {'x'}, u16("s" + std::to_string(mftNo)));
  return rb.onDisk();
}

struct ListCase {
  const char* what;
  size_t streams;       // named streams the base ends up with
  const char* logLine;  // a line the case must log, or ""
  void (*build)(MftVolume&);
};

class BadLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(BadLists, ClearFailureInBoundedTimeAndMemoryNothingWritten) {
  const ListCase& c = GetParam();
  MftVolume mv;
  ASSERT_TRUE(mv.load());
  c.build(mv);
  // Taken after the case is built and before the counters are reset, so this copy of the disk is
  // not measured.
  const std::vector<uint8_t> before = mv.disk->bytes();
  vantrel::testing::LogCapture log;
  gTotalAllocation = 0;
  gLargestAllocation = 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = TFileRecord::CreateFromMFTNo(mv.volume.get(), kBase, pmIndexRoot | pmIndexAlloc | pmAttributes);
  const auto took = std::chrono::steady_clock::now() - start;
  // Damage in an extension may cost that extension's streams, but the base record has to stay
  // valid.
  ASSERT_TRUE(r->GetValid()) << c.what;
  EXPECT_EQ(r->streams.size(), c.streams) << c.what;
  if (*c.logLine) {
    EXPECT_TRUE(log.contains(c.logLine)) << c.what << "\n" << log.dump();
  }
  // The total bounds repeated loading, which the largest single request would not reveal.
  EXPECT_LT(gTotalAllocation.load(), size_t{8} << 20) << c.what;
  EXPECT_LT(gLargestAllocation.load(), kAllowedAllocation) << c.what;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2000) << c.what;
  // Compared as a bool so that a failure does not print the whole disk.
  EXPECT_TRUE(mv.disk->bytes() == before) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, BadLists,
    ::testing::Values(
        ListCase{"fan-out: every extension lists every other again", 100, "",
                 [](MftVolume& mv) {
                   std::vector<std::tuple<uint32_t, uint64_t, std::u16string>> entries;
                   for (int64_t n = kBase + 1; n <= kBase + 100; ++n)
                     entries.emplace_back(0x80, n, u16("s" + std::to_string(n)));
                   const std::vector<uint8_t> list = listOf(entries);
                   RecordBuilder base(1024, kBase);
                   // The 100 entries take 79 * 32 + 21 * 40 = 3368 bytes, too many for the
                   // 1024-byte record, so the list is non-resident in the single cluster 200.
                   base.fileName(5, "fan.bin").nonResident(0x20, makeRuns({{1, 200}}), 0, 0, 4096,
                                                           static_cast<int64_t>(list.size()));
                   mv.place(kBase, base.onDisk());
                   std::memcpy(mv.cluster(200), list.data(), list.size());
                   // Each extension carries a list of its own naming all the others.
                   const std::vector<uint8_t> small = listOf({{0x80, kBase + 1, u16("s21")}, {0x80, kBase + 2, u16("s22")},
                                                              {0x80, kBase + 3, u16("s23")}, {0x80, kBase + 4, u16("s24")}});
                   // These lists name extensions 21 to 24, so those four also name themselves.
                   // Following nested lists would go round in circles; each extension has to add
                   // its stream just once, 100 in all.
                   for (int64_t n = kBase + 1; n <= kBase + 100; ++n) mv.place(n, extension(n, kBase, small));
                 }},
        ListCase{"a list naming its own base record", 0, "",
                 [](MftVolume& mv) {
                   RecordBuilder base(1024, kBase);
                   // Both entries point back to record 20, which holds no stream "s20", so the
                   // expected count is 0 and the record must not load itself over and over.
                   base.resident(0x20, listOf({{0x80, kBase, u16("s20")}, {0x30, kBase, {}}})).fileName(5, "self.bin");
                   mv.place(kBase, base.onDisk());
                 }},
        ListCase{"an extension whose base reference points elsewhere", 1, "Extension record 22 names base record 99, not 20",
                 [](MftVolume& mv) {
                   RecordBuilder base(1024, kBase);
                   base.resident(0x20, listOf({{0x80, kBase + 1, u16("s21")}, {0x80, kBase + 2, u16("s22")}}))
                       .fileName(5, "elsewhere.bin");
                   mv.place(kBase, base.onDisk());
                   mv.place(kBase + 1, extension(kBase + 1, kBase));
                   // Record 22 claims base 99, so its stream is left out and only "s21" remains.
                   mv.place(kBase + 2, extension(kBase + 2, 99));
                 }},
        ListCase{"an extension whose fixup count is above the record size", 0, "Extension record 21 of MFTNo=20 cannot be read",
                 [](MftVolume& mv) {
                   RecordBuilder base(1024, kBase);
                   base.resident(0x20, listOf({{0x80, kBase + 1, u16("s21")}})).fileName(5, "torn.bin");
                   mv.place(kBase, base.onDisk());
                   std::vector<uint8_t> ext = extension(kBase + 1, kBase);
                   // The fixup count at offset 6 becomes 1024 words, 2048 bytes in a record of
                   // 1024. The extension is refused and its stream is missing.
                   put16(ext, 6, 0x0400);
                   mv.place(kBase + 1, ext);
                 }}),
    [](const auto& info) {
      // gtest takes only letters, digits and underscores in a test name, so "fan-out: every"
      // becomes "fan_out__every". The names must stay unique after this. The cast is needed
      // because isalnum is undefined for negative char values.
      std::string n;
      for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

}  // namespace
