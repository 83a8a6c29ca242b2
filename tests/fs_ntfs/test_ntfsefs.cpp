// The raw EFS form written beside an encrypted file, byte for byte against
// the layout (file header "ROBS", the $EFS stream and its value, the data
// stream "::$DATA", then 470-byte block headers each followed by up to 64 KiB
// of the stored clusters), and the save of an encrypted file on a system
// without the raw EFS functions: the raw form stays, the log says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/recoverysave.h"
#include "fs/ntfs/efsraw.h"
#include "fs/ntfs/ntfsitems.h"
#include "ntfsvolumebuilder.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

namespace {

constexpr int64_t kDataLcn = 600;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

std::string wide(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}
std::string u32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// The $EFS value: its first word is its own length.
std::vector<uint8_t> efsValue() {
  std::vector<uint8_t> v(100);
  put32(v, 0, 100);
  for (size_t i = 4; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
  return v;
}

// The expected raw form, written out from the layout.
std::string expectedRaw(const std::vector<uint8_t>& efs, const std::string& stored, int64_t realSize) {
  std::string b = u32(0x100) + wide("ROBS") + std::string(8, '\0');
  b += u32(30) + wide("NTFS") + std::string(12, '\0') + u32(2) + std::string("\x10\x19", 2);
  b += u32(static_cast<uint32_t>(efs.size() + 16)) + wide("GURE") + std::string(4, '\0');
  b += std::string(efs.begin(), efs.end());
  b += u32(42) + wide("NTFS") + std::string(12, '\0') + u32(14) + wide("::$DATA");
  uint32_t block = 0;
  for (size_t at = 0; at < stored.size(); at += 65536, ++block) {
    const std::string chunk = stored.substr(at, 65536);
    const int64_t valid = std::max<int64_t>(0, std::min<int64_t>(chunk.size(), realSize - static_cast<int64_t>(at)));
    std::string h = u32(static_cast<uint32_t>(chunk.size() + 470)) + wide("GURE") + std::string(4, '\0');
    h += std::string(2, '\0') + u32(block) + std::string(2, '\0') + u32(454) + u32(static_cast<uint32_t>(valid)) +
         u32(static_cast<uint32_t>(valid)) + u32(0x10100000) + u32(0x00010109) + u32(static_cast<uint32_t>(chunk.size()));
    h += std::string(422, '\0');
    b += h + chunk;
  }
  return b;
}

struct EncryptedFile {
  int64_t realSize;
  int64_t allocSize;
};

// An encrypted file as record 67 of a crafted volume, its clusters filled.
CraftedVolume volumeWith(const EncryptedFile& f, bool withEfs, bool flagged, std::string* stored) {
  CraftedVolume cv;
  RecordBuilder r(1024, 67);
  r.fileName(5, "secret.bin", 1, flagged && !withEfs ? 0x4020 : 0x20);
  const int64_t clusters = f.allocSize / 4096;
  if (clusters > 0)
    r.nonResident(0x80, makeRuns({{clusters, kDataLcn}}), 0, clusters - 1, f.allocSize, f.realSize);
  else
    r.resident(0x80, {});
  if (withEfs) r.resident(0x100, efsValue(), u16("$EFS"));
  cv.place(67, r.onDisk());
  std::string bytes(static_cast<size_t>(f.allocSize), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
  std::memcpy(cv.cluster(kDataLcn), bytes.data(), bytes.size());
  if (stored) *stored = bytes;
  return cv;
}

class EfsRawForm : public ::testing::TestWithParam<EncryptedFile> {};

}  // namespace

TEST_P(EfsRawForm, IsByteExactToTheLayout) {
  std::string stored;
  CraftedVolume cv = volumeWith(GetParam(), true, true, &stored);
  auto m = cv.mount();
  auto r = TFileRecord::CreateFromMFTNo(m.volume.get(), 67, pmIndexRoot | pmIndexAlloc | pmAttributes);
  ASSERT_TRUE(r->GetValid());
  ASSERT_TRUE(r->GetFNFlags() & kNtfsEncryptedFlag);
  TempDir tmp;
  SaveEncryptedTo(*r, tmp.file("secret.bin"));
  const std::string raw = fileText(tmp.file("secret.bin.$efs"));
  const std::string want = expectedRaw(efsValue(), stored, GetParam().realSize);
  EXPECT_EQ(raw.size(), want.size());
  EXPECT_TRUE(raw == want);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("secret.bin")));
}

INSTANTIATE_TEST_SUITE_P(Layout, EfsRawForm,
                         ::testing::Values(EncryptedFile{5000, 8192}, EncryptedFile{200000, 200704},
                                           EncryptedFile{0, 0}, EncryptedFile{4096, 4096},
                                           // the second chunk lies wholly beyond the real size: 0 valid bytes
                                           EncryptedFile{4096, 73728}));

TEST(EfsRawForm, TheLayoutExamplesFieldByField) {
  const size_t dataStart = 20 + 30 + 16 + 100 + 42;
  {
    // Real size 5000, allocated 8192: one block of 8192 with 5000 valid bytes.
    std::string stored;
    CraftedVolume cv = volumeWith({5000, 8192}, true, true, &stored);
    auto m = cv.mount();
    auto r = TFileRecord::CreateFromMFTNo(m.volume.get(), 67, pmIndexRoot | pmIndexAlloc | pmAttributes);
    TempDir tmp;
    SaveEncryptedTo(*r, tmp.file("a"));
    const std::string raw = fileText(tmp.file("a.$efs"));
    ASSERT_EQ(raw.size(), dataStart + 470 + 8192);
    EXPECT_EQ(le32(raw, dataStart), 8662u);
    EXPECT_EQ(le32(raw, dataStart + 28), 5000u);
    EXPECT_EQ(le32(raw, dataStart + 32), 5000u);
    EXPECT_EQ(le32(raw, dataStart + 44), 8192u);
  }
  {
    // 200000 real, 200704 allocated: blocks 0..3 of 65536, 65536, 65536 and 4096; 3392 valid in the last.
    CraftedVolume cv = volumeWith({200000, 200704}, true, true, nullptr);
    auto m = cv.mount();
    auto r = TFileRecord::CreateFromMFTNo(m.volume.get(), 67, pmIndexRoot | pmIndexAlloc | pmAttributes);
    TempDir tmp;
    SaveEncryptedTo(*r, tmp.file("a"));
    const std::string raw = fileText(tmp.file("a.$efs"));
    size_t at = dataStart;
    const uint32_t chunks[] = {65536, 65536, 65536, 4096};
    for (uint32_t block = 0; block < 4; ++block) {
      ASSERT_LE(at + 470, raw.size());
      EXPECT_EQ(le32(raw, at + 18), block);
      EXPECT_EQ(le32(raw, at + 44), chunks[block]);
      at += 470 + chunks[block];
    }
    EXPECT_EQ(at, raw.size());
    EXPECT_EQ(le32(raw, at - 4096 - 470 + 28), 3392u);
  }
}

TEST(EfsRawForm, WithoutEfsStreamOrFlagNothingIsWritten) {
  {
    CraftedVolume cv = volumeWith({5000, 8192}, false, true, nullptr);
    auto m = cv.mount();
    auto r = TFileRecord::CreateFromMFTNo(m.volume.get(), 67, pmIndexRoot | pmIndexAlloc | pmAttributes);
    ASSERT_TRUE(r->GetFNFlags() & kNtfsEncryptedFlag);
    TempDir tmp;
    LogCapture log;
    SaveEncryptedTo(*r, tmp.file("a"));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "SaveEncryptedTo: file has encryption flag, but AttributeLoggedUtilityStream not found (MFTNo=67"));
    EXPECT_FALSE(std::filesystem::exists(tmp.file("a.$efs")));
  }
  {
    CraftedVolume cv = volumeWith({5000, 8192}, false, false, nullptr);
    auto m = cv.mount();
    auto r = TFileRecord::CreateFromMFTNo(m.volume.get(), 67, pmIndexRoot | pmIndexAlloc | pmAttributes);
    TempDir tmp;
    SaveEncryptedTo(*r, tmp.file("a"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
  }
}

TEST(EfsRawForm, SavingAnEncryptedFileLeavesTheRawFormAndSaysWhy) {
  EXPECT_FALSE(EFSRawFunctionsAvailable());
  EXPECT_EQ(ExportEFSToRaw("/nonexistent", "/nonexistent.raw"), 0);
  EXPECT_EQ(ImportRawToEFS("/nonexistent.raw", "/nonexistent"), 0);
  std::string stored;
  CraftedVolume cv = volumeWith({5000, 8192}, true, true, &stored);
  auto m = cv.mount();
  auto item = TNTFSVolumeItem::CreateFromMFTNo(m.volume.get(), 67, pmIndexRoot | pmIndexAlloc | pmCopyBodies);
  EXPECT_EQ(item->GetAttributeFlags() & kNtfsEncryptedFlag, kNtfsEncryptedFlag);
  TempDir tmp;
  LogCapture log;
  EXPECT_EQ(vantrel::unixkit::saveTree(item.get(), tmp.path), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("secret.bin")));
  EXPECT_TRUE(fileText(tmp.file("secret.bin.$efs")) == expectedRaw(efsValue(), stored, 5000));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "PostSave: Error decrypting EFS file " + tmp.file("secret.bin.$efs")));
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "this system has no raw EFS import"));
}

// A file that transactional NTFS touched carries a $LOGGED_UTILITY_STREAM
// named $TXF_DATA (Windows puts one on every volume's root): it is no
// encrypted file. Its data is saved as any file's, with no raw EFS form and
// no ERROR or WARNING line; before, the save wrote nothing for it.
TEST(EfsRawForm, ATransactionStreamIsNoEncryption) {
  CraftedVolume cv;
  RecordBuilder r(1024, 67);
  r.fileName(5, "plain.txt", 1, 0x20);
  r.resident(0x80, {'t', 'x', 'f'});
  r.resident(0x100, std::vector<uint8_t>(56, 1), u16("$TXF_DATA"));
  cv.place(67, r.onDisk());
  auto m = cv.mount();
  auto item = TNTFSVolumeItem::CreateFromMFTNo(m.volume.get(), 67, pmIndexRoot | pmIndexAlloc | pmCopyBodies);
  EXPECT_EQ(item->GetAttributeFlags() & kNtfsEncryptedFlag, 0);
  TempDir tmp;
  LogCapture log;
  EXPECT_EQ(vantrel::unixkit::saveTree(item.get(), tmp.path), 0);
  EXPECT_EQ(fileText(tmp.file("plain.txt")), "txf");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("plain.txt.$efs")));
  EXPECT_EQ(log.problems(), "");
}
