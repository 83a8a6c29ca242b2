// The raw scan over office documents as their writers make them (see
// tests/fixtures/office_carve.sh): LibreOffice's .doc, .xls, .ppt, OOXML,
// OpenDocument, RTF and PDF files, one .doc past the header's 109 FAT sectors,
// libgsf compound files of a mini stream only, with embedded objects and of a
// mail message whose UTF-16 body says "Book", an MSI by wixl, bare OOXML
// packages by Python's zipfile, olefile's and UnRTF's test documents (one by
// Word with a stray closing brace). Deleted from a FAT
// volume, each comes back where it starts, under its type, byte for byte, and
// no found file runs into the next one; alone on a disk or packed back to back
// they come back the same, and the scan logs no complaint.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "tests/common/logcapture.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string& fixtures() { return rawtest::fixturesOf("office_carve.sh", "officecarve"); }

std::string source(const std::string& dir, const std::string& name) {
  return rawtest::readBytes(dir + "/sources/" + name);
}

TEST(OfficeCarve, DeletedDocumentsComeBackWholeUnderTheirType) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  const auto sound = rawtest::readPlacedFiles(dir + "/office.manifest");
  ASSERT_EQ(sound.size(), 61u);
  std::set<int64_t> starts;
  for (const auto& l : sound) starts.insert(l.start);

  vantrel::testing::LogCapture log;
  TRawFileDisk disk(dir + "/office.img");
  ASSERT_TRUE(disk.open(false));
  rawtest::RawScan scan(&disk);
  scan.engine->doScan();
  const auto byStart = rawtest::foundByStart(scan);
  for (const auto& l : sound) {
    SCOPED_TRACE(l.source);
    const auto it = byStart.find(l.start);
    ASSERT_NE(it, byStart.end()) << "not found";
    const auto& [path, item] = it->second;
    EXPECT_EQ(rawtest::folderOf(path), l.folder);
    EXPECT_EQ(item->getFileSize(), l.length);
    EXPECT_TRUE(item->hasStatus(TVolumeItemStatus::DELETED));
    EXPECT_TRUE(rawtest::readWhole(*item) == source(dir, l.source)) << "not byte-identical";
  }
  rawtest::expectNoneRunsIntoTheNext(byStart, starts);
  disk.close();
  EXPECT_EQ(rawtest::complaints(log), std::vector<std::string>{});
}

TEST(OfficeCarve, AloneOrPackedBackToBackEachDocumentComesBackTheSame) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  const auto sound = rawtest::readPlacedFiles(dir + "/office.manifest");
  ASSERT_FALSE(sound.empty());
  // Alone: the file at the disk's start, zeros behind it.
  for (const auto& l : sound) {
    SCOPED_TRACE(l.source);
    const std::string bytes = source(dir, l.source);
    rawtest::MemoryScan mem(rawtest::zeroPadded(bytes, 64));
    const auto byStart = rawtest::foundByStart(mem.scan);
    const auto it = byStart.find(0);
    ASSERT_NE(it, byStart.end()) << "not found";
    EXPECT_EQ(rawtest::folderOf(it->second.first), l.folder);
    EXPECT_TRUE(rawtest::readWhole(*it->second.second) == bytes) << "not byte-identical";
    EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
  }
  // Packed: each file at the sector after the previous one's last byte.
  std::string packed;
  std::vector<int64_t> at;
  for (const auto& l : sound) {
    at.push_back(static_cast<int64_t>(packed.size()));
    packed += source(dir, l.source);
    packed.resize((packed.size() + 511) / 512 * 512, '\0');
  }
  rawtest::MemoryScan mem(rawtest::zeroPadded(packed, 8));
  const auto byStart = rawtest::foundByStart(mem.scan);
  for (size_t i = 0; i < sound.size(); ++i) {
    SCOPED_TRACE(sound[i].source);
    const auto it = byStart.find(at[i]);
    ASSERT_NE(it, byStart.end()) << "not found";
    EXPECT_EQ(rawtest::folderOf(it->second.first), sound[i].folder);
    EXPECT_TRUE(rawtest::readWhole(*it->second.second) == source(dir, sound[i].source)) << "not byte-identical";
  }
  EXPECT_EQ(byStart.size(), sound.size());
  EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
}

// A document cut short on the disk hides none of the files after it: each is
// found whole, and the cut one ends where the next begins. A .doc cut keeps
// its FAT and DIFAT whole, its directory in the bytes of the files after it;
// a .docx cut inside a member leaves the next package's directory, whose
// first member ("_rels/.rels" in LibreOffice's packages) has the cut one's
// name.
TEST(OfficeCarve, ADocumentCutShortEndsAtTheNextDocument) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  struct Row {
    const char* cut;
    size_t sectors;  // what is left of it
    std::vector<std::pair<std::string, std::string>> after;
  };
  const std::vector<Row> rows = {
      {"lo-long.doc", 5860,
       {{"lo-tiny.doc", "application\\msword"}, {"lo-tinytable.xls", "application\\msexcel"},
        {"lo-tiny.docx", "application\\zip-msword"}, {"lo-tiny.pdf", "document\\pdf"},
        {"unrtf-accents.rtf", "document\\rtf"}}},
      // Cut before its DIFAT sector (LibreOffice writes it past the first
      // 13,000 sectors), whose place the file behind takes: the FAT sectors
      // it lists are read from that file's bytes, and the FAT that is read
      // whole falls short of the directory's sector.
      {"lo-long.doc", 13000, {{"unrtf-pictNotIgnored.rtf", "document\\rtf"}}},
      {"lo-letter.docx", 20,
       {{"lo-slides.pptx", "application\\zip-mspowerpoint"}, {"lo-tiny.rtf", "document\\rtf"}}},
      {"lo-table.xlsx", 100,
       {{"lo-tiny.docx", "application\\zip-msword"}, {"lo-tinytable.xlsx", "application\\zip-msexcel"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cut);
    std::string disk = source(dir, r.cut).substr(0, r.sectors * 512);
    ASSERT_EQ(disk.size(), r.sectors * 512);
    std::vector<int64_t> at;
    for (const auto& [name, folder] : r.after) {
      at.push_back(static_cast<int64_t>(disk.size()));
      disk += source(dir, name);
      disk.resize((disk.size() + 511) / 512 * 512, '\0');
    }
    // The disk goes on past the end a .doc's FAT claims, as a volume would.
    rawtest::MemoryScan mem(rawtest::zeroPadded(disk, (9u << 20) / 512 - disk.size() / 512));
    const auto byStart = rawtest::foundByStart(mem.scan);
    const auto first = byStart.find(0);
    ASSERT_NE(first, byStart.end());
    EXPECT_EQ(first->second.second->getFileSize(), at[0]);
    for (size_t i = 0; i < r.after.size(); ++i) {
      SCOPED_TRACE(r.after[i].first);
      const auto it = byStart.find(at[i]);
      ASSERT_NE(it, byStart.end()) << "hidden";
      EXPECT_EQ(rawtest::folderOf(it->second.first), r.after[i].second);
      EXPECT_TRUE(rawtest::readWhole(*it->second.second) == source(dir, r.after[i].first)) << "not byte-identical";
    }
    EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
  }
}

// What the fixture is made to show: the writers wrote the structures the
// scan above must cope with.
TEST(OfficeCarve, TheWritersWroteTheStructuresUnderTest) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  const auto utf16 = [](const std::string& s) {
    std::string out;
    for (char c : s) out += std::string{c, '\0'};
    return out;
  };
  // Where the directory starts (its first sector), and where a name is first met.
  const auto directoryAt = [](const std::string& b) {
    return (static_cast<size_t>(Get32(reinterpret_cast<const uint8_t*>(b.data()) + 48)) + 1) * 512;
  };
  const std::string longDoc = source(dir, "lo-long.doc");
  ASSERT_GE(longDoc.size(), 512u);
  EXPECT_GT(Get32(reinterpret_cast<const uint8_t*>(longDoc.data()) + 44), 109u) << "FAT sectors in the DIFAT chain";
  for (const char* name : {"lo-letter.doc", "lo-long.doc"}) {
    SCOPED_TRACE(name);
    const std::string b = source(dir, name);
    const size_t book = b.find(utf16("Book"));
    EXPECT_TRUE(book != std::string::npos && book < directoryAt(b)) << "\"Book\" as UTF-16 before the directory";
  }
  const std::string mini = source(dir, "gsf-mini.doc");
  EXPECT_LT(mini.size(), 4096u);
  EXPECT_NE(Get32(reinterpret_cast<const uint8_t*>(mini.data()) + 60), 0xFFFFFFFEu) << "a mini FAT";
  const std::string letter = source(dir, "gsf-letter-with-sheet.doc");
  EXPECT_LT(letter.find(utf16("Workbook")), letter.find(utf16("WordDocument")));
  const std::string sheet = source(dir, "gsf-sheet-with-letter.xls");
  EXPECT_LT(sheet.find(utf16("WordDocument")), sheet.find(utf16("Workbook")));
  const std::string descriptors = source(dir, "py-descriptors.xlsx");
  ASSERT_GE(descriptors.size(), 30u);
  EXPECT_TRUE(Get16(reinterpret_cast<const uint8_t*>(descriptors.data()) + 6) & 8) << "a data descriptor";
  const std::string zip64 = source(dir, "py-zip64.pptx");
  EXPECT_NE(zip64.find(std::string("ppt/presentation.xml\x01\x00", 22)), std::string::npos)
      << "a local header with a zip64 extra field";
}

}  // namespace
}  // namespace vantrel
