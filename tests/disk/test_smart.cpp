// SMART attribute database and SMART read-out through a canned transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "disk/smartdb.h"
#include "disk/smartfunc.h"
#include "disktestutil.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "smarttestutil.h"

namespace vantrel {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TCannedAnswer;
using testing::TFakeSmartTransport;
using testing::TSmartFakeRoot;

// The reader's own lines, without time, thread and class prefix.
std::vector<std::string> texts(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.texts()) {
    const size_t p = l.find("TWinSMART > ");
    if (p != std::string::npos) out.push_back(l.substr(p + 12));
  }
  return out;
}

// Removes the loaded database at the end of each test.
class SmartDbTest : public ::testing::Test {
 protected:
  void SetUp() override { FreeSmartAttrTypes(); }
  void TearDown() override {
    FreeSmartAttrTypes();
    SetConfig(nullptr);
  }
  std::string writeDb(const std::string& content) {
    const std::string path = dir_.file("smart.db");
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  TempDir dir_;
};

// ---------------------------------------------------------------- database

TEST_F(SmartDbTest, LineForms) {
  struct Case {
    const char* line;
    bool record;
    int32_t id, fi, hln;
    const char* name;
    const char* description;
  } cases[] = {
      {"v:194; n:Temperature; fi:0", true, 194, 0, 0, "Temperature", ""},
      {"  v : 194 ;   n : Temperature ;fi: 0  ", true, 194, 0, 0, "Temperature", ""},
      {"(v:194); (n:'Temperature'); (fi:0)", true, 194, 0, 0, "Temperature", ""},
      {"(v:5);(n:'Reallocated; Sectors');(fi:1);(b:l)", true, 5, 1, 2, "Reallocated; Sectors", ""},
      {"v:7; d:\"seek; errors\"; b:H", true, 7, 0, 1, "", "\"seek; errors\""},
      {"V:9; N:Power-On Hours; B:n; FI:0", true, 9, 0, 0, "Power-On Hours", ""},
      {"v:0xC2; n:'it''s'", true, 194, 0, 0, "it''s", ""},
      {"v:12; v:zz; fi:x", true, 12, 0, 0, "", ""},      // an invalid value leaves the last valid one
      {"v:12; b:h; b:q", true, 12, 0, 1, "", ""},        // another letter is no valid b
      {"v:; :x; n:", true, 0, 0, 0, "", ""},              // empty keys and values are ignored
      {"just some words", true, 0, 0, 0, "", ""},         // no ":" at all: an empty record
      {";v:1; n:commented out", false, 0, 0, 0, "", ""},
      {"   ; indented comment", false, 0, 0, 0, "", ""},
      {"", false, 0, 0, 0, "", ""},
      {" \t ", false, 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TSmartAttrType r;
    r.attrID = 99;  // every parse starts from a zeroed record
    ASSERT_EQ(ParseSmartAttrLine(c.line, r), c.record);
    if (!c.record) continue;
    EXPECT_EQ(r.attrID, c.id);
    EXPECT_EQ(r.failureIndicator, c.fi);
    EXPECT_EQ(r.hlnCode, c.hln);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.description, c.description);
  }
}

TEST_F(SmartDbTest, FileThroughConfigurationAndUnknownIds) {
  const std::string path = writeDb(
      "; test database\r\n"
      "v:5; n:Reallocated Sectors Count; fi:1; b:l\r\n"
      "\r\n"
      "(v:194); (n:'Temperature'); (fi:0)\n"
      "a line without a colon\n"
      "v:9; n:Power-On Hours");  // last line without an end
  TConfig config;
  config.writeValue("smart", "dbfile", path);
  SetConfig(&config);
  LogCapture log;
  ReadsmartAttrsListFromFile();
  ASSERT_EQ(SmartAttrTypeCount, 4);
  ASSERT_EQ(SmartAttrTypes.size(), 4u);
  EXPECT_EQ(SmartAttrTypes[2].attrID, 0);
  EXPECT_TRUE(SmartAttrTypes[2].name.empty());
  const TSmartAttrType* t = getSmartAttrTypeByID(194);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "Temperature");
  EXPECT_EQ(t->failureIndicator, 0);
  ASSERT_NE(getSmartAttrTypeByID(9), nullptr);
  EXPECT_EQ(getSmartAttrTypeByID(9)->name, "Power-On Hours");
  // An id the database lacks is unknown: not the first record with its
  // name and failure mark.
  EXPECT_EQ(getSmartAttrTypeByID(187), nullptr);
  EXPECT_EQ(getSmartAttrTypeByID(-1), nullptr);
  EXPECT_FALSE(log.contains("ReadsmartAttrsListFromFile"));

  // A second load appends; the count is that of the last load.
  ReadsmartAttrsListFromFile(path);
  EXPECT_EQ(SmartAttrTypes.size(), 8u);
  EXPECT_EQ(SmartAttrTypeCount, 4);
  EXPECT_EQ(getSmartAttrTypeByID(5), &SmartAttrTypes[0]);
}

TEST_F(SmartDbTest, MissingDatabase) {
  LogCapture log;
  TConfig config;
  config.writeValue("smart", "dbfile", dir_.file("nothere.db"));
  SetConfig(&config);
  ReadsmartAttrsListFromFile();
  EXPECT_TRUE(log.contains("ReadsmartAttrsListFromFile: file " + dir_.file("nothere.db") + " not found"));
  EXPECT_EQ(SmartAttrTypeCount, 0);
  EXPECT_EQ(getSmartAttrTypeByID(194), nullptr);

  // Nothing configured and no data file beside the program.
  SetConfig(nullptr);
  SetExePath(dir_.file("vantrel"));
  InitGlobalOSVars(false);
  log.clear();
  ReadsmartAttrsListFromFile();
  SetExePath("");
  InitGlobalOSVars(false);
  EXPECT_TRUE(log.contains("ReadsmartAttrsListFromFile: file smart/smart.db not found"));
  EXPECT_EQ(SmartAttrTypeCount, 0);

  // A folder where the file should be cannot be read as one.
  std::filesystem::create_directories(dir_.file("folder.db"));
  log.clear();
  ReadsmartAttrsListFromFile(dir_.file("folder.db"));
  EXPECT_TRUE(log.contains("ReadsmartAttrsListFromFile")) << "a folder is no database";
  EXPECT_EQ(SmartAttrTypeCount, 0);
}

// The database the program ships lies beside the built program and reads clean.
TEST_F(SmartDbTest, ShippedDatabase) {
  SetExePath(std::string(VANTREL_BINARY_DIR) + "/app/vantrel");
  InitGlobalOSVars(false);
  LogCapture log;
  ReadsmartAttrsListFromFile();
  SetExePath("");
  InitGlobalOSVars(false);
  EXPECT_FALSE(log.contains("ReadsmartAttrsListFromFile")) << log.dump();
  ASSERT_GT(SmartAttrTypeCount, 50);
  std::set<int32_t> ids;
  for (const TSmartAttrType& t : SmartAttrTypes) {
    SCOPED_TRACE(t.attrID);
    EXPECT_TRUE(t.attrID >= 1 && t.attrID <= 254);
    EXPECT_TRUE(ids.insert(t.attrID).second) << "id listed twice";
    EXPECT_FALSE(t.name.empty());
    EXPECT_FALSE(t.description.empty());
  }
  for (int32_t critical : {5, 10, 184, 187, 188, 196, 197, 198}) {
    ASSERT_NE(getSmartAttrTypeByID(critical), nullptr) << critical;
    EXPECT_GT(getSmartAttrTypeByID(critical)->failureIndicator, 0) << critical;
  }
  EXPECT_EQ(getSmartAttrTypeByID(194)->failureIndicator, 0);
  EXPECT_EQ(getSmartAttrTypeByID(194)->name, "Temperature");
}

// ---------------------------------------------------------------- read-out

class SmartReadTest : public ::testing::Test {
 protected:
  SmartReadTest() : root_(dir_.path) {
    transport_ = new TFakeSmartTransport;
    reader_ = std::make_unique<TWinSMART>(std::unique_ptr<TSmartTransport>(transport_), root_.path());
    identify_ = testing::identifySector("     WD-WCC6Y0ABCDEF", "01.01A01", "WDC WD10EZEX-08WN4A0");
    attributes_ = testing::attributeSector({{1, 0x000B, 200, 200, 0},
                                            {5, 0x0033, 100, 100, 8},
                                            {9, 0x0032, 90, 90, 12345},
                                            {194, 0x0022, 112, 98, 0x0000002A00140028ull}});
    thresholds_ = testing::thresholdSector({{1, 51}, {5, 140}, {9, 0}, {194, 0}});
    transport_->answers[{0xB0, 0xD8}] = TCannedAnswer{};
    transport_->answers[{0xEC, 0x00}] = testing::answer(identify_);
    transport_->answers[{0xB0, 0xD0}] = testing::answer(attributes_);
    transport_->answers[{0xB0, 0xD1}] = testing::answer(thresholds_);
  }
  void expectNoData() {
    EXPECT_EQ(reader_->fAttrDataLen, 0);
    EXPECT_EQ(reader_->fThresholdDataLen, 0);
    EXPECT_TRUE(reader_->fModelNumber.empty());
    for (uint8_t b : reader_->fAttrData) ASSERT_EQ(b, 0);
  }

  TempDir dir_;
  TSmartFakeRoot root_;
  TFakeSmartTransport* transport_;
  std::unique_ptr<TWinSMART> reader_;
  std::vector<uint8_t> identify_, attributes_, thresholds_;
};

TEST_F(SmartReadTest, WholeReadOut) {
  LogCapture log;
  reader_->ReadSMARTInfo(root_.dev("sda"));
  const std::vector<std::string> expected = {
      "physDriveNo=0",
      "BytesReturned: 0",
      "SMART successfully enabled on physical drive: 0",
      "DFP_GET_VERSION returned:",
      "    Version        = 1",
      "    Revision       = 1",
      "    Capabilities   = 0x00000005",
      "    Reserved       = 0x0",
      "    IDEDeviceMap   = 0x1",
      "Drive 0 is an IDE Hard drive that supports SMART",
      "     #Cylinders: 16383, #Heads: 16, #Sectors per Track: 63",
      "     Model number: WDC WD10EZEX-08WN4A0",
      "     Firmware rev: 01.01A01",
      "     Serial number: WD-WCC6Y0ABCDEF",
      "ATA identify cmd, bytesReturned=512",
      "GetSMARTData - entered. DriveNo=0",
  };
  EXPECT_EQ(texts(log), expected);

  EXPECT_TRUE(reader_->fPhysicalDrive);
  EXPECT_EQ(reader_->fDriveNo, 0);
  EXPECT_EQ(reader_->fEnabledDrives, 0x01);
  EXPECT_EQ(reader_->fModelNumber, "WDC WD10EZEX-08WN4A0");
  ASSERT_EQ(reader_->fAttrDataLen, 512);
  EXPECT_EQ(0, std::memcmp(reader_->fAttrData.data(), attributes_.data(), 512));
  ASSERT_EQ(reader_->fThresholdDataLen, 512);
  EXPECT_EQ(0, std::memcmp(reader_->fThresholdData.data(), thresholds_.data(), 512));

  // Enable, identify, attributes, thresholds; each on its own open of the
  // whole disk, closed again (the version query opens once more).
  using P = std::pair<uint8_t, uint8_t>;
  EXPECT_EQ(transport_->commands(), (std::vector<P>{{0xB0, 0xD8}, {0xEC, 0x00}, {0xB0, 0xD0}, {0xB0, 0xD1}}));
  EXPECT_EQ(transport_->opened.size(), 5u);
  EXPECT_EQ(transport_->closes, 5);
  EXPECT_FALSE(transport_->isOpenNow());
  for (const auto& p : transport_->opened) EXPECT_EQ(p, root_.dev("sda"));
  const TIdeRegs& enable = transport_->sent[0].regs;
  EXPECT_EQ(enable.sectorCount, 1);
  EXPECT_EQ(enable.sectorNumber, 1);
  EXPECT_EQ(enable.cylLow, 0x4F);
  EXPECT_EQ(enable.cylHigh, 0xC2);
  EXPECT_EQ(enable.driveHead, 0xA0);
  EXPECT_EQ(transport_->sent[0].request, TSmartRequest::SendDriveCommand);
  EXPECT_EQ(transport_->sent[1].regs.cylLow, 0);
  EXPECT_EQ(transport_->sent[1].regs.cylHigh, 0);
  EXPECT_EQ(transport_->sent[2].request, TSmartRequest::ReceiveDriveData);
}

TEST_F(SmartReadTest, DriveNumbersAndLinks) {
  LogCapture log;
  // Drive 12 is read as drive 12: all letters count; no mask bit above 7.
  reader_->ReadSMARTInfo(root_.dev("sdm"));
  EXPECT_EQ(reader_->fDriveNo, 12);
  EXPECT_TRUE(log.contains("physDriveNo=12"));
  const auto lines = texts(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Drive 12 is an IDE Hard drive "), lines.end());
  EXPECT_EQ(reader_->fEnabledDrives, 0);
  EXPECT_EQ(transport_->sent[0].regs.driveHead, 0xA0);
  EXPECT_EQ(transport_->opened.front(), root_.dev("sdm"));

  // An odd drive selects the second device of the register pair.
  transport_->sent.clear();
  reader_->ReadSMARTInfo(root_.dev("sdb"));
  EXPECT_EQ(reader_->fDriveNo, 1);
  EXPECT_EQ(reader_->fEnabledDrives, 0x02);
  for (const auto& s : transport_->sent) EXPECT_EQ(s.regs.driveHead, 0xB0);

  // A by-id link leads to its disk.
  transport_->opened.clear();
  reader_->ReadSMARTInfo(root_.path() + "/dev/disk/by-id/ata-TESTDISK_123");
  EXPECT_EQ(reader_->fDriveNo, 0);
  EXPECT_EQ(reader_->fAttrDataLen, 512);
  EXPECT_EQ(transport_->opened.front(), root_.dev("sda"));
}

TEST_F(SmartReadTest, LengthsAreClippedToOneSector) {
  // The transport claims more than a sector (and more than the buffer it got).
  std::vector<uint8_t> big(2048, 0xEE);
  std::copy(attributes_.begin(), attributes_.end(), big.begin());
  transport_->answers[{0xB0, 0xD0}] = testing::answer(big, 2064);
  transport_->answers[{0xB0, 0xD1}] = testing::answer(thresholds_, 100000);
  reader_->ReadSMARTInfo(root_.dev("sda"));
  EXPECT_EQ(reader_->fAttrDataLen, 512);
  EXPECT_EQ(reader_->fThresholdDataLen, 512);
  EXPECT_EQ(0, std::memcmp(reader_->fAttrData.data(), attributes_.data(), 512));

  // A short answer keeps its length; the rest stays zero.
  transport_->answers[{0xB0, 0xD0}] = testing::answer(big, 100);
  ASSERT_TRUE(reader_->GetSMARTData(0));
  EXPECT_EQ(reader_->fAttrDataLen, 100);
  EXPECT_EQ(reader_->fAttrData[99], attributes_[99]);
  EXPECT_EQ(reader_->fAttrData[100], 0);
  EXPECT_EQ(reader_->fAttrData[511], 0);
}

TEST_F(SmartReadTest, ThresholdFailureKeepsAttributes) {
  transport_->answers[{0xB0, 0xD1}] = testing::failure(SMART_IDE_ERROR, 0x04);
  LogCapture log;
  reader_->ReadSMARTInfo(root_.dev("sda"));
  EXPECT_EQ(reader_->fAttrDataLen, 512);
  EXPECT_EQ(0, std::memcmp(reader_->fAttrData.data(), attributes_.data(), 512));
  EXPECT_EQ(reader_->fThresholdDataLen, 0);
  EXPECT_TRUE(log.contains("SMART ReadThresholds Command Failed on Drive: 0"));
  EXPECT_TRUE(log.contains("  DriverStatus: bDriverError=0x00000001, bIDEStatus=0x00000004"));
  EXPECT_TRUE(reader_->GetSMARTData(0)) << "the attributes were read";
}

TEST_F(SmartReadTest, CommandFailures) {
  {
    SCOPED_TRACE("attributes fail: no thresholds asked for");
    transport_->answers[{0xB0, 0xD0}] = testing::failure(SMART_IDE_ERROR, 0x04);
    LogCapture log;
    reader_->ReadSMARTInfo(root_.dev("sda"));
    EXPECT_FALSE(reader_->GetSMARTData(0));
    EXPECT_EQ(reader_->fAttrDataLen, 0);
    EXPECT_TRUE(log.contains("SMART ReadAttributes Command Failed on Drive: 0"));
    for (const auto& c : transport_->commands()) EXPECT_NE(c.second, 0xD1);
    EXPECT_EQ(reader_->fModelNumber, "WDC WD10EZEX-08WN4A0");
  }
  {
    SCOPED_TRACE("enable fails: nothing more is sent");
    transport_->sent.clear();
    transport_->answers[{0xB0, 0xD8}] = testing::failure(SMART_NOT_SUPPORTED, 0);
    LogCapture log;
    reader_->ReadSMARTInfo(root_.dev("sdb"));
    EXPECT_TRUE(log.contains("SMART Enable Command Failed, Drive: 1"));
    EXPECT_TRUE(log.contains("  DriverStatus: bDriverError=0x00000009, bIDEStatus=0x00000000"));
    EXPECT_EQ(transport_->sent.size(), 1u);
    EXPECT_EQ(reader_->fEnabledDrives, 0x01) << "drive 1 not enabled; drive 0 still is";
    EXPECT_TRUE(reader_->fPhysicalDrive);
  }
}

TEST_F(SmartReadTest, IdentifyVariants) {
  {
    SCOPED_TRACE("identify fails");
    transport_->answers[{0xEC, 0x00}] = testing::failure(SMART_IDE_ERROR, 0x04);
    LogCapture log;
    reader_->ReadSMARTInfo(root_.dev("sda"));
    EXPECT_TRUE(log.contains("SMART Identify Command Failed on Drive: 0"));
    EXPECT_TRUE(log.contains("ATA identify cmd, bytesReturned=0"));
    EXPECT_TRUE(reader_->fModelNumber.empty());
    EXPECT_EQ(reader_->fAttrDataLen, 512) << "the data is read all the same";
  }
  {
    SCOPED_TRACE("an ATAPI drive of the device map");
    transport_->sent.clear();
    transport_->version.bIDEDeviceMap = 0x10;
    auto packet = testing::identifySector("SER", "FW", "OPTICAL DRIVE");
    transport_->answers[{0xA1, 0x00}] = testing::answer(packet);
    LogCapture log;
    reader_->ReadSMARTInfo(root_.dev("sda"));
    EXPECT_TRUE(log.contains("Drive 0 is an ATAPI drive"));
    EXPECT_FALSE(log.contains("#Cylinders"));
    EXPECT_EQ(reader_->fModelNumber, "OPTICAL DRIVE");
  }
  {
    SCOPED_TRACE("the version query fails: identify ends, the data is read");
    transport_->sent.clear();
    transport_->versionOk = false;
    LogCapture log;
    reader_->ReadSMARTInfo(root_.dev("sda"));
    EXPECT_TRUE(log.contains("DFP_GET_VERSION failed."));
    EXPECT_TRUE(log.contains("GetSMARTVersionInfo: deviceIOControl DFP_GET_VERSION failed"));
    EXPECT_FALSE(log.contains("Identify"));
    using P = std::pair<uint8_t, uint8_t>;
    EXPECT_EQ(transport_->commands(), (std::vector<P>{{0xB0, 0xD8}, {0xB0, 0xD0}, {0xB0, 0xD1}}));
    EXPECT_EQ(reader_->fAttrDataLen, 512);
  }
  {
    SCOPED_TRACE("no open transport");
    LogCapture log;
    TGetVersionInParams v;
    EXPECT_FALSE(reader_->GetSMARTVersionInfo(transport_, v));
    EXPECT_FALSE(reader_->GetSMARTVersionInfo(nullptr, v));
    EXPECT_TRUE(log.contains("GetSMARTVersionInfo: invalid handle value"));
  }
}

TEST_F(SmartReadTest, DriveThatCannotBeOpened) {
  transport_->openError = EACCES;
  LogCapture log;
  reader_->ReadSMARTInfo(root_.dev("sda"));
  EXPECT_TRUE(log.contains(
      "Unable to open physical drive, error code: 0x0000000D (Permission denied) - check execution as Admin!"));
  EXPECT_TRUE(transport_->sent.empty());
  EXPECT_FALSE(reader_->GetSMARTData(0));
  EXPECT_TRUE(log.contains("  DriverStatus: bDriverError=0x00000005, bIDEStatus=0x00000000"));
}

// Paths that name no ATA drive answer "no SMART" with the reason, and no
// device is opened for them.
TEST_F(SmartReadTest, PathsWithoutSmart) {
  // A good read first: its data must not stay behind for the next path.
  reader_->ReadSMARTInfo(root_.dev("sda"));
  ASSERT_EQ(reader_->fAttrDataLen, 512);
  transport_->opened.clear();

  const std::string outside = dir_.file("plain.img");
  std::ofstream(outside) << "not a device";
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {root_.dev("sda1"), "no physical disk"},
      {root_.path() + "/dev/disk/by-id/ata-TESTDISK_123-part1", "no physical disk"},
      {root_.dev("nvme0n1"), "an NVMe disk, whose health log is no ATA SMART"},
      {root_.dev("nvme0n1p1"), "no physical disk"},
      {root_.dev("loop0"), "a loop device over a file"},
      {root_.dev("vda"), "a virtual disk"},
      {root_.dev("dm-0"), "a virtual disk"},
      {root_.dev("mmcblk0"), "a memory card"},
      {root_.dev("sr0"), "an optical drive"},
      {root_.dev("sdq"), "no physical disk"},  // no such device
      {outside, "no physical disk"},
      {"", "no physical disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    reader_->ReadSMARTInfo(c.path);
    EXPECT_TRUE(log.contains("Devicepath=\"" + c.path + "\"  is " + c.reason + " - no SMART data available"))
        << log.dump();
    EXPECT_FALSE(reader_->fPhysicalDrive);
    EXPECT_EQ(reader_->fDriveNo, -1);
    expectNoData();
  }
  EXPECT_TRUE(transport_->opened.empty());

  // A partition says which disk to read instead.
  LogCapture log;
  reader_->ReadSMARTInfo(root_.dev("sda1"));
  EXPECT_TRUE(log.contains(root_.dev("sda1") + " is a partition of " + root_.dev("sda")));
}

TEST(SmartDevices, PartitionsMapToTheirDisk) {
  TempDir dir;
  TSmartFakeRoot root(dir.path);
  EXPECT_EQ(SmartWholeDiskPath(root.dev("sda1"), root.path()), root.dev("sda"));
  EXPECT_EQ(SmartWholeDiskPath(root.dev("sda"), root.path()), root.dev("sda"));
  EXPECT_EQ(SmartWholeDiskPath(root.path() + "/dev/disk/by-id/ata-TESTDISK_123-part1", root.path()), root.dev("sda"));
  EXPECT_EQ(SmartWholeDiskPath(root.dev("nvme0n1p1"), root.path()), root.dev("nvme0n1"));
  EXPECT_EQ(SmartWholeDiskPath(root.dev("sdq"), root.path()), "");
  EXPECT_EQ(SmartWholeDiskPath(dir.path, root.path()), "");

  const TSmartDevice part = ClassifySmartDevice(root.dev("sda1"), root.path());
  EXPECT_EQ(part.kind, TSmartDeviceKind::Partition);
  EXPECT_EQ(part.name, "sda1");
  EXPECT_EQ(part.wholeDisk, "sda");
  EXPECT_EQ(part.driveNumber, -1);
}

TEST(SmartDevices, DriveNumbers) {
  struct Case {
    const char* name;
    int32_t number;
  } cases[] = {{"sda", 0}, {"sdb", 1}, {"sdm", 12}, {"sdz", 25}, {"sdaa", 26}, {"sdaz", 51}, {"sdba", 52},
               {"sdzz", 701}, {"sdaaa", 702}, {"sd", -1}, {"sda1", -1}, {"sdA", -1}, {"hda", -1},
               {"sdaaaaa", -1}, {"nvme0n1", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SmartDriveNumber(c.name), c.number);
    if (c.number >= 0) {
      EXPECT_EQ(SmartDriveName(c.number), c.name);
    }
  }
  EXPECT_EQ(SmartDriveName(-1), "");
}

// ---------------------------------------------------------------- decoding

TEST_F(SmartDbTest, SectorDecode) {
  ReadsmartAttrsListFromFile(writeDb("v:5; n:Reallocated Sectors Count; fi:1\nv:194; n:Temperature\n"));
  const auto attrs = testing::attributeSector({{5, 0x0033, 100, 99, 0x0000A0B0C0D0E0F0ull},
                                               {0, 0, 0, 0, 0},  // unused entry
                                               {153, 0x0000, 1, 2, 3},
                                               {194, 0x0022, 112, 98, 0x2A}},
                                              0x10);
  const auto thresholds = testing::thresholdSector({{194, 0}, {5, 140}});
  TSmartAttributeTable t = DecodeSMARTAttributes(attrs.data(), 512, thresholds.data(), 512);
  EXPECT_EQ(t.revision, 0x10);
  ASSERT_EQ(t.attributes.size(), 3u);
  const TSmartAttribute& a = t.attributes[0];
  EXPECT_EQ(a.id, 5);
  EXPECT_EQ(a.flags, 0x0033);
  EXPECT_EQ(a.current, 100);
  EXPECT_EQ(a.worst, 99);
  EXPECT_EQ(a.raw, 0xA0B0C0D0E0F0ull) << "six raw bytes, little-endian";
  EXPECT_TRUE(a.hasThreshold);
  EXPECT_EQ(a.threshold, 140);
  EXPECT_EQ(SmartAttributeName(a), "Reallocated Sectors Count");
  ASSERT_NE(a.type, nullptr);
  EXPECT_GT(a.type->failureIndicator, 0);
  // An id the database lacks has no type: no borrowed name or failure mark.
  EXPECT_EQ(t.attributes[1].id, 153);
  EXPECT_EQ(t.attributes[1].type, nullptr);
  EXPECT_EQ(SmartAttributeName(t.attributes[1]), "unknown");
  EXPECT_FALSE(t.attributes[1].hasThreshold);
  EXPECT_EQ(SmartAttributeName(t.attributes[2]), "Temperature");

  // Only whole entries inside the lengths count.
  t = DecodeSMARTAttributes(attrs.data(), 2 + 12 + 11, thresholds.data(), 2 + 1);
  ASSERT_EQ(t.attributes.size(), 1u);
  EXPECT_FALSE(t.attributes[0].hasThreshold);
  t = DecodeSMARTAttributes(attrs.data(), 100000, nullptr, 512);
  EXPECT_EQ(t.attributes.size(), 3u);
  t = DecodeSMARTAttributes(attrs.data(), -5, thresholds.data(), -1);
  EXPECT_TRUE(t.attributes.empty());
  EXPECT_EQ(t.revision, 0);
}

// ---------------------------------------------------------------- SG_IO pieces

TEST(SmartSgIo, PassThroughCommandBlock) {
  uint8_t cdb[16];
  BuildAtaPassThrough16(SmartCommandRegs(1, 0xD0, 0xB0), TSmartRequest::ReceiveDriveData, cdb);
  const uint8_t readData[16] = {0x85, 0x08, 0x0E, 0, 0xD0, 0, 1, 0, 1, 0, 0x4F, 0, 0xC2, 0xA0, 0xB0, 0};
  EXPECT_EQ(0, std::memcmp(cdb, readData, 16)) << "PIO data-in, one block counted in the sector count, device bit cleared";
  BuildAtaPassThrough16(SmartCommandRegs(0, 0xD8, 0xB0), TSmartRequest::SendDriveCommand, cdb);
  const uint8_t enable[16] = {0x85, 0x06, 0x20, 0, 0xD8, 0, 1, 0, 1, 0, 0x4F, 0, 0xC2, 0xA0, 0xB0, 0};
  EXPECT_EQ(0, std::memcmp(cdb, enable, 16)) << "non-data with the registers sent back";
  BuildAtaPassThrough16(SmartCommandRegs(0, 0, 0xEC), TSmartRequest::ReceiveDriveData, cdb);
  EXPECT_EQ(cdb[14], 0xEC);
  EXPECT_EQ(cdb[10], 0);
  EXPECT_EQ(cdb[12], 0);
}

TEST(SmartSgIo, Answers) {
  // Descriptor sense with the ATA status return descriptor.
  auto descriptorSense = [](uint8_t key, uint8_t error, uint8_t status) {
    std::vector<uint8_t> s(8 + 14, 0);
    s[0] = 0x72;
    s[1] = key;
    s[2] = 0x00;
    s[3] = 0x1D;
    s[7] = 14;
    s[8] = 0x09;
    s[9] = 0x0C;
    s[8 + 3] = error;
    s[8 + 13] = status;
    return s;
  };
  std::vector<uint8_t> fixedErr(18, 0);
  fixedErr[0] = 0x70;
  fixedErr[2] = 0x0B;
  fixedErr[3] = 0x04;  // error register
  fixedErr[4] = 0x51;  // status: DRDY, DSC, ERR
  fixedErr[7] = 10;
  fixedErr[13] = 0x1D;
  std::vector<uint8_t> illegal(18, 0);
  illegal[0] = 0x70;
  illegal[2] = 0x05;
  illegal[12] = 0x20;  // invalid command operation code
  std::vector<uint8_t> truncated = descriptorSense(0x01, 0, 0x50);
  truncated.resize(12);  // the descriptor is cut off: no registers

  const std::vector<uint8_t> zeroSense(18, 0);
  const auto recovered = descriptorSense(0x01, 0x00, 0x50);
  const auto aborted = descriptorSense(0x0B, 0x04, 0x51);
  struct Case {
    const char* what;
    uint8_t scsi;
    uint16_t host, driver;
    const std::vector<uint8_t>* sense;
    int32_t resid;
    uint32_t length;
    bool ok;
    uint8_t driverError, ideStatus;
    uint32_t bytes;
  } cases[] = {
      {"good data", 0, 0, 0, nullptr, 0, 512, true, 0, 0, 512},
      {"short data", 0, 0, 0, nullptr, 412, 512, true, 0, 0, 100},
      {"resid beyond the length", 0, 0, 0, nullptr, 600, 512, true, 0, 0, 0},
      {"negative resid", 0, 0, 0, nullptr, -7, 512, true, 0, 0, 512},
      {"registers back (CK_COND)", 2, 0, 8, &recovered, 0, 0, true, 0, 0, 0},
      {"drive aborts", 2, 0, 8, &aborted, 0, 512, false, SMART_IDE_ERROR, 0x04, 0},
      {"drive aborts, fixed sense", 2, 0, 8, &fixedErr, 0, 512, false, SMART_IDE_ERROR, 0x04, 0},
      {"no SAT layer", 2, 0, 8, &illegal, 0, 512, false, SMART_NOT_SUPPORTED, 0, 0},
      {"cut descriptor, recovered", 2, 0, 8, &truncated, 0, 0, true, 0, 0, 0},
      {"check condition without sense", 2, 0, 0, nullptr, 0, 512, false, SMART_IDE_ERROR, 0, 0},
      {"check condition, zeroed sense", 2, 0, 8, &zeroSense, 0, 512, false, SMART_IDE_ERROR, 0, 0},
      {"host error", 0, 1, 0, nullptr, 0, 512, false, SMART_NO_IDE_DEVICE, 0, 0},
      {"driver timeout", 0, 0, 6, nullptr, 0, 512, false, SMART_NO_IDE_DEVICE, 0, 0},
      {"busy", 8, 0, 0, nullptr, 0, 512, false, SMART_NO_IDE_DEVICE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TSgIoResult r;
    r.scsiStatus = c.scsi;
    r.hostStatus = c.host;
    r.driverStatus = c.driver;
    r.sense = c.sense ? c.sense->data() : nullptr;
    r.senseLength = c.sense ? c.sense->size() : 0;
    r.resid = c.resid;
    r.transferLength = c.length;
    TDriverStatus st{99, 99};
    uint32_t bytes = 99;
    EXPECT_EQ(InterpretAtaPassThrough(r, st, bytes), c.ok);
    EXPECT_EQ(st.bDriverError, c.driverError);
    EXPECT_EQ(st.bIDEStatus, c.ideStatus);
    EXPECT_EQ(bytes, c.bytes);
  }
}

}  // namespace
}  // namespace vantrel
