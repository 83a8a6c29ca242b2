// Boot-sector geometry, the helpers of the NTFS reader, update sequence
// fixups, the record status texts and the stream forms, on crafted bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "foundation/stream.h"
#include "foundation/bytes.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsrecords.h"
#include "ntfsbuilder.h"
#include "tests/common/logcapture.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::LogCapture;

namespace {

// One boot sector's fields and the geometry that must come out of them. The want sizes are checked
// even when wantValid is false, because a refused field is replaced by a usable size and not left
// at zero.
struct BootCase {
  const char* what;
  uint16_t bytesPerSector;
  uint8_t sectorsPerCluster;
  // Below 0x80 the rows use this as a count of clusters; the larger values are exponents, giving
  // 2^(256 - v) bytes. So 0xF6 (246) means 2^10 = 1024, and 2 means two clusters, 8192 bytes at 4
  // KiB each.
  uint32_t recordField;
  uint32_t indexField;
  int64_t totalSectors;
  uint32_t wantSector, wantCluster, wantRecord, wantIndex;
  int64_t wantTotalBytes;
  bool wantValid;
};

class BootSectorTable : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootSectorTable, DerivesOrCorrectsTheGeometry) {
  const BootCase& c = GetParam();
  // 1 MiB, the same as 2048 sectors of 512 bytes. The row with total sectors 0 expects 1048576
  // bytes, which is this disk's size.
  TMemoryDisk disk(std::vector<uint8_t>(1 << 20));
  TNTFSParams p(&disk);
  const auto sector = bootSector(c.bytesPerSector, c.sectorsPerCluster, c.recordField, c.indexField, c.totalSectors);
  // The sector goes straight into the member that the calculation reads; the disk itself holds
  // only zeros.
  std::copy(sector.begin(), sector.end(), p.BootSector.begin());
  EXPECT_EQ(p.CalcParamsFromBootB(), c.wantValid) << c.what;
  EXPECT_EQ(p.BootSecValid, c.wantValid) << c.what;
  EXPECT_EQ(p.BytesPerSectorBPB, c.wantSector) << c.what;
  EXPECT_EQ(p.BytesPerClus, c.wantCluster) << c.what;
  EXPECT_EQ(p.BytesPerFileRecord, c.wantRecord) << c.what;
  EXPECT_EQ(p.BytesPerIndexBlock, c.wantIndex) << c.what;
  EXPECT_EQ(p.TotalBytes, c.wantTotalBytes) << c.what;
  // A record smaller than a cluster still counts as one: 1024 / 4096 is 0 and becomes 1, while an
  // 8192-byte record gives 2.
  EXPECT_EQ(p.ClusPerFileRecordMinOneClus, std::max<uint32_t>(1, c.wantRecord / c.wantCluster)) << c.what;
  EXPECT_EQ(p.CountOfClusters, c.wantTotalBytes / c.wantCluster) << c.what;
  // The boot sector keeps the byte read, whatever was used.
  EXPECT_EQ(p.BootSector[0x0D], c.sectorsPerCluster) << c.what;
}

// A corrected size feeds the ones after it: with 8192-byte sectors refused, 512 is used, so one
// sector per cluster gives 512-byte clusters and 128 sectors give 65536 bytes. Not every
// replacement makes the sector invalid. An exponent above the limit (0xEC is 20, over 12) quietly
// gives one cluster and stays valid, whereas 64 clusters per record also ends at 4096 but is
// reported invalid.
INSTANTIATE_TEST_SUITE_P(
    Params, BootSectorTable,
    ::testing::Values(
        BootCase{"standard", 512, 8, 0xF6, 1, 2048, 512, 4096, 1024, 4096, 1048576, true},
        BootCase{"3 sectors per cluster", 512, 3, 0xF6, 1, 2048, 512, 4096, 1024, 4096, 1048576, false},
        BootCase{"0 sectors per cluster", 512, 0, 0xF6, 1, 2048, 512, 4096, 1024, 4096, 1048576, false},
        BootCase{"0xF4 sectors per cluster", 512, 0xF4, 0xF6, 1, 2048, 512, 4096, 1024, 4096, 1048576, false},
        BootCase{"bytes after the signed byte", 512, 8, 0x000001F6, 1, 2048, 512, 4096, 1024, 4096, 1048576, true},
        BootCase{"two clusters per record", 512, 8, 2, 1, 2048, 512, 4096, 8192, 4096, 1048576, true},
        BootCase{"0x80 index field", 512, 8, 0xF6, 0x80, 2048, 512, 4096, 1024, 4096, 1048576, true},
        BootCase{"64 KiB index blocks", 512, 8, 0xF6, 0xF0, 2048, 512, 4096, 1024, 65536, 1048576, true},
        BootCase{"total sectors 0", 512, 8, 0xF6, 1, 0, 512, 4096, 1024, 4096, 1048576, false},
        BootCase{"4096-byte sectors", 4096, 1, 0xF4, 1, 256, 4096, 4096, 4096, 4096, 1048576, true},
        // Sizes the reader refuses: not a power of two, or beyond 4096 / 64 KiB.
        BootCase{"1536-byte sectors", 1536, 8, 0xF6, 1, 2048, 512, 4096, 1024, 4096, 1048576, false},
        BootCase{"8192-byte sectors", 8192, 1, 0xF6, 1, 128, 512, 512, 1024, 512, 65536, false},
        BootCase{"exponent above 12 gives 4096", 512, 8, 0xEC, 1, 2048, 512, 4096, 4096, 4096, 1048576, true},
        BootCase{"records of 64 clusters", 512, 8, 64, 1, 2048, 512, 4096, 4096, 4096, 1048576, false},
        BootCase{"records of 3 clusters", 512, 8, 3, 1, 2048, 512, 4096, 4096, 4096, 1048576, false},
        BootCase{"negative exponent: 2^(-3 mod 32)", 512, 8, 0x103, 1, 2048, 512, 4096, 4096, 4096, 1048576, false},
        BootCase{"record field 0xFFFFFFFF", 512, 8, 0xFFFFFFFF, 1, 2048, 512, 4096, 4096, 4096, 1048576, false},
        BootCase{"index blocks of 128 KiB", 512, 8, 0xF6, 32, 2048, 512, 4096, 1024, 4096, 1048576, false}));

// The arguments are the field, the cluster size and the largest exponent accepted. For 0x1F6, d =
// 256 - 502 = -246, whose low five bits are 10, hence 1024.
TEST(BootSector, SizeFieldUsesAMaskedShiftForNegativeExponents) {
  // d = 256 - v; for v above 256 d is negative and only its low five bits count.
  EXPECT_EQ(NtfsSizeFromClustersField(0x1F6, 4096, 12), 1024u);
  // The limit of 12 is held against d itself and not against the masked shift: -1 is below 12, so
  // a shift of 31 goes through. Refusing such a size is left to the caller, as the table's row for
  // 0x103 shows.
  EXPECT_EQ(NtfsSizeFromClustersField(0x101, 4096, 12), 1u << 31);  // d = -1 -> 31
  // Here d is -4294967039, whose low five bits are 1, so the result is 2 bytes.
  EXPECT_EQ(NtfsSizeFromClustersField(0xFFFFFFFF, 4096, 12), 1u << ((256 - 0xFFFFFFFFll) & 31));
  // An exponent over the limit gives the cluster size instead.
  EXPECT_EQ(NtfsSizeFromClustersField(0x80, 4096, 16), 4096u);  // d = 128 > 16
  // d = 16 equals the limit and is still accepted.
  EXPECT_EQ(NtfsSizeFromClustersField(0xF0, 4096, 16), 65536u);
}

// 2^62 sectors of 512 bytes are 2^71 bytes, more than an int64_t holds. The overflow has to end as
// a false return; an exception leaving the call would fail this test.
TEST(BootSector, OverflowingTotalIsCaughtAndReportedInvalid) {
  TMemoryDisk disk(std::vector<uint8_t>(1 << 20));
  TNTFSParams p(&disk);
  const auto sector = bootSector(512, 8, 0xF6, 1, int64_t{1} << 62);
  std::copy(sector.begin(), sector.end(), p.BootSector.begin());
  EXPECT_FALSE(p.CalcParamsFromBootB());
}

// A volume larger than its disk is worth a warning only when the sector is
// an NTFS boot sector: automount tries NTFS on every partition, and another
// file system's first sector may pass the field checks.
TEST(BootSector, OnlyAnNtfsSectorLargerThanItsDiskWarns) {
  struct Case {
    const char* oem;
    int64_t totalSectors;
    bool warns;
  };
  // 4096 sectors are 2 MiB on a 1 MiB disk. 2047 sectors are one short of it, the usual NTFS
  // layout with the backup boot sector in the last sector, so that difference must not warn.
  for (const Case& c : {Case{"NTFS    ", 4096, true}, Case{"NTFS    ", 2047, false}, Case{"MSWIN4.1", 4096, false},
                        Case{"\x45\x3d\xcd\x28....", 4096, false}}) {
    // A new capture for each case keeps the warning count from carrying over.
    LogCapture log;
    TMemoryDisk disk(std::vector<uint8_t>(1 << 20));
    TNTFSParams p(&disk);
    auto sector = bootSector(512, 8, 0xF6, 1, c.totalSectors);
    // Exactly eight bytes are copied, so each name in the table must be at least eight characters
    // long.
    std::memcpy(sector.data() + 3, c.oem, 8);
    std::copy(sector.begin(), sector.end(), p.BootSector.begin());
    p.CalcParamsFromBootB();
    EXPECT_EQ(log.count(TLogLevel::WARNING), c.warns ? 1 : 0) << c.oem << " " << c.totalSectors;
    // The mismatch is logged in each case, also for the smaller volume; only its level differs.
    EXPECT_TRUE(log.contains("TotalSectors*BytesPerSector <> volume.disk.size")) << c.oem;
  }
}

// A cluster size of 1000 is no power of two and an index block size of 0 is unusable, so both
// become 4096, and 1 MiB then holds 256 clusters. A negative total has no such replacement and
// throws.
TEST(BootSector, PrepareParamsFallsBackOnImpossibleSizes) {
  TMemoryDisk disk(std::vector<uint8_t>(1 << 20));
  TNTFSParams p(&disk);
  p.PrepareParams(1000, 0, 1 << 20);
  EXPECT_EQ(p.BytesPerClus, 4096u);
  EXPECT_EQ(p.BytesPerIndexBlock, 4096u);
  EXPECT_EQ(p.CountOfClusters, 256);
  EXPECT_THROW(p.PrepareParams(4096, 4096, -1), std::range_error);
}

// Each variant changes one thing in a copy of a good sector, so a failure points at the check
// concerned.
TEST(BootSector, QuickTestOfTheScans) {
  auto b = bootSector();
  EXPECT_TRUE(IsNTFSBootSector(b.data()));
  auto zeroAfterName = b;
  // The name must be followed by spaces. memcpy with a length is needed here, since a string copy
  // would stop at the embedded zero.
  std::memcpy(zeroAfterName.data() + 3, "NTFS\0   ", 8);
  EXPECT_FALSE(IsNTFSBootSector(zeroAfterName.data()));
  auto small = b;
  put16(small, 0x0B, 256);
  EXPECT_FALSE(IsNTFSBootSector(small.data()));
  auto noSig = b;
  noSig[0x1FF] = 0;
  EXPECT_FALSE(IsNTFSBootSector(noSig.data()));
}

// The arguments are the range's start, the buffer, the range's length and the buffer's length. A
// range outside the buffer or a null start is answered with false; a negative length or a buffer
// length of 2^31 throws.
TEST(Helpers, RangeInBuffer) {
  uint8_t buf[16] = {};
  EXPECT_TRUE(IsRangeInBuffer(buf, buf, 16, 16));
  EXPECT_FALSE(IsRangeInBuffer(buf, buf, 17, 16));
  // The last byte alone still fits: 15 + 1 = 16.
  EXPECT_TRUE(IsRangeInBuffer(buf + 15, buf, 1, 16));
  EXPECT_FALSE(IsRangeInBuffer(buf, buf + 1, 1, 15));
  EXPECT_FALSE(IsRangeInBuffer(nullptr, buf, 1, 16));
  EXPECT_THROW(IsRangeInBuffer(buf, buf, -1, 16), std::range_error);
  EXPECT_THROW(IsRangeInBuffer(buf, buf, 1, int64_t{1} << 31), std::range_error);
}

// Names match whole and without regard to case: "$mft" is one, but "$MFT2" and "MFT" are not.
TEST(Helpers, SystemNames) {
  for (const char* yes : {"$TXFLOG", "$TxfLog", ".", "$mft", "$MFTMirr", "$Tops", "$RmMetadata"})
    EXPECT_TRUE(IsNTFSSystemName(yes)) << yes;
  for (const char* no : {"", "$Data", "..x", "MFT", "$MFT2"}) EXPECT_FALSE(IsNTFSSystemName(no)) << no;
  EXPECT_EQ(NTFSMetaFileNames().size(), 18u);
  EXPECT_EQ(MakeInt64(5, 2), (int64_t{2} << 32) + 5);
  // The low half must be widened unsigned; sign extension would turn this into -1.
  EXPECT_EQ(MakeInt64(0xFFFFFFFF, 0), 0xFFFFFFFFll);
}

// --- update sequence fixups --------------------------------------------------

struct FixupCase {
  const char* what;
  uint32_t size;
  uint16_t usaOfs;
  // Counts the sequence number as well as one replacement word per 512-byte stride: 1024 bytes
  // need 1 + 2 = 3, 65536 bytes need 1 + 128 = 129.
  uint16_t usaCount;
  uint16_t usn;  // the sequence number the array holds; every stride ends 0xEEEE
  bool usable;
  // How many strides end in their own replacement word afterwards.
  int sectorsFixed;
};

class FixupTable : public ::testing::TestWithParam<FixupCase> {};

TEST_P(FixupTable, ReplacesTheSectorEndsOnlyWhenEveryStrideMatches) {
  const FixupCase& c = GetParam();
  std::vector<uint8_t> b(c.size, 0);
  put16(b, 4, c.usaOfs);
  put16(b, 6, c.usaCount);
  // Written before the array, so that an array lying over a stride's end overwrites it, as at
  // offset 506, where the third word lands on byte 510.
  for (uint32_t s = 0; s < c.size / 512; ++s) put16(b, 512 * s + 510, 0xEEEE);
  // The bounds here and in the loop below keep rows with an impossible offset or count from
  // writing outside the vector.
  if (c.usaOfs + 1u < c.size) put16(b, c.usaOfs, c.usn);
  // Replacement word i holds the value i, so after a successful call stride s, counted from 0,
  // ends in s + 1.
  for (uint32_t i = 1; i < c.usaCount && i < 256 && c.usaOfs + 2 * i + 1 < c.size; ++i) put16(b, c.usaOfs + 2 * i, static_cast<uint16_t>(i));
  const std::vector<uint8_t> before = b;
  EXPECT_EQ(ApplyFixups(b.data(), c.size), c.usable) << c.what;
  int fixed = 0;
  for (uint32_t s = 0; s < c.size / 512; ++s)
    if (Get16(b.data() + 512 * s + 510) == s + 1) ++fixed;
  EXPECT_EQ(fixed, c.sectorsFixed) << c.what;
  // Rules out a partial repair: a check that fails at a later stride must not leave earlier ones
  // already replaced.
  if (!c.usable) {
    EXPECT_EQ(b, before) << c.what << ": a refused structure is left as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixups, FixupTable,
    ::testing::Values(FixupCase{"1 KiB record, count 3", 1024, 0x30, 3, 0xEEEE, true, 2},
                      FixupCase{"4 KiB record, count 9", 4096, 0x30, 9, 0xEEEE, true, 8},
                      FixupCase{"64 KiB index block, count 129", 65536, 0x28, 129, 0xEEEE, true, 128},
                      FixupCase{"torn: the strides end 0xEEEE, the number is 0", 1024, 0x30, 3, 0, false, 0},
                      FixupCase{"4 KiB record, count 20 is refused", 4096, 0x30, 20, 0xEEEE, false, 0},
                      FixupCase{"count 0", 1024, 0x30, 0, 0xEEEE, false, 0},
                      FixupCase{"count 1 on a 1 KiB record", 1024, 0x30, 1, 0xEEEE, false, 0},
                      FixupCase{"count 0xFFFF", 1024, 0x30, 0xFFFF, 0xEEEE, false, 0},
                      FixupCase{"array past the end", 1024, 1020, 3, 0xEEEE, false, 0},
                      FixupCase{"array over the first stride's end", 1024, 506, 3, 0xEEEE, false, 0},
                      FixupCase{"odd array offset", 1024, 0x31, 3, 0xEEEE, false, 0},
                      FixupCase{"size not a whole number of strides", 1000, 0x30, 2, 0xEEEE, false, 0}));

// --- record status and the stream forms ----------------------------------------

TEST(RecordStatus, TextsInTableOrder) {
  // 0x000A is bits 1 and 3. Each text brings its own trailing comma.
  EXPECT_EQ(RecStatusToStr(0x000A), "condGood,valid,");
  // Bit 0x20 has no text, which is why the thirteen bits of 0x1FFF give only twelve names.
  EXPECT_EQ(RecStatusToStr(0x0020), "");
  EXPECT_EQ(RecStatusToStr(0),"");
  EXPECT_EQ(RecStatusToStr(0x1FFF),
            "condUnknown,condGood,condBad,valid,allAttrBodiesInit,reachableFromRoot,isPoolRec,isVirtualParent,"
            "isOrphaned,hasIdxAlloc,hasIdxRoot,isDir,");
}

TEST(RecordStatus, RecordKeyAndRestore) {
  TMinFileRecord r(true, 0x200000007ll, 0x100000005ll, 4096, false, true, "folder");
  // The key takes the low 32 bits of each number, the record's own in the upper half and the
  // parent's in the lower: 0x100000005 gives 5 and 0x200000007 gives 7.
  EXPECT_EQ(r.GetRecordKey(), 0x0000000500000007ull);
  r.status |= TRecStatus::condGood | TRecStatus::isOrphaned;
  r.volIdx = 3;
  TMemoryStream s;
  r.WriteToStream(0, 0, s, nullptr);
  EXPECT_EQ(s.size(), r.GetStreamSize());
  // Writing leaves the position at the end, so the stream is rewound before reading.
  s.setPosition(0);
  TMinFileRecord_CreateParam param{nullptr, &s};
  auto back = TMinFileRecord::CreateFromStream(param);
  // condGood, isOrphaned and volIdx, all set before writing, do not survive the stream form,
  // whereas both record numbers come back in full 64 bits.
  EXPECT_EQ(back->status, TRecStatus::valid | TRecStatus::hasIdxRoot | TRecStatus::isDir);
  EXPECT_EQ(back->volIdx, -1);
  EXPECT_EQ(back->mftNo, 0x100000005ll);
  EXPECT_EQ(back->parentMftNo, 0x200000007ll);
  EXPECT_EQ(back->diskOffset, 4096);
  EXPECT_EQ(back->name, "folder");
  EXPECT_EQ(back->loadKind, lkRestored);
}

TEST(Params, StreamFormRestoresTheSectorExactly) {
  TMemoryDisk disk(std::vector<uint8_t>(1 << 20));
  TNTFSParams p(&disk);
  auto sector = bootSector();
  // Fills the bytes between the fields and the signature with their own offsets (low byte), so a
  // lost or shifted byte shows.
  for (int i = 0x50; i < 0x1FE; ++i) sector[i] = static_cast<uint8_t>(i);
  std::copy(sector.begin(), sector.end(), p.BootSector.begin());
  p.CalcParamsFromBootB();
  p.BootSecOfs = 512;
  TMemoryStream s;
  p.WriteToStream(0, 0, s, nullptr);
  EXPECT_EQ(s.size(), p.GetStreamSize());
  s.setPosition(0);
  // A fresh object with nothing calculated, so the sizes compared below can only come from reading
  // the stream.
  TNTFSParams q(&disk);
  q.ReadFromStream(0, 0, s, nullptr);
  for (int i = 0; i < 512; ++i) {
    // Bytes 0x22 to 0x27 are left out of the comparison; the other 506 must be equal.
    if (i < 0x22 || i > 0x27) {
      ASSERT_EQ(q.BootSector[i], p.BootSector[i]) << i;
    }
  }
  EXPECT_EQ(q.BytesPerClus, p.BytesPerClus);
  EXPECT_EQ(q.TotalBytes, p.TotalBytes);
  EXPECT_EQ(q.BootSecValid, true);
  EXPECT_EQ(q.BootSecOfs, 512);
}

}  // namespace
