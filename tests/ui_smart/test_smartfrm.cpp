// The SMART window over canned attribute and threshold pages: the table's
// texts, the Good/Bad rule, 48-bit raw values, thresholds found by id, the
// database's colours and descriptions, and the log mirror of the memo.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTableWidget>

#include <array>
#include <fstream>
#include <thread>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "disk/smartdb.h"
#include "disk/smartfunc.h"
#include "tests/ui/uitestsupport.h"
#include "ui/smart/smartfrm.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

struct Page {
  std::array<uint8_t, 512> bytes{};
  Page() { bytes[0] = 0x10; }  // revision 16
};

// Attribute entry i: id, current, worst and the six raw bytes (byte 5 first).
void putAttribute(Page& p, int i, uint8_t id, uint8_t current, uint8_t worst, std::array<uint8_t, 6> raw = {}) {
  uint8_t* e = p.bytes.data() + 2 + i * 12;
  e[0] = id;
  e[1] = 0x03;
  e[3] = current;
  e[4] = worst;
  for (int b = 0; b < 6; ++b) e[5 + b] = raw[static_cast<size_t>(b)];
}
void putThreshold(Page& p, int i, uint8_t id, uint8_t value) {
  p.bytes[static_cast<size_t>(2 + i * 12)] = id;
  p.bytes[static_cast<size_t>(3 + i * 12)] = value;
}

QString cell(const QTableWidget* g, int row, int column) {
  const QTableWidgetItem* c = g->item(row, column);
  return c ? c->text() : QString("<none>");
}

// An id the database does not hold.
constexpr uint8_t kUnknownId = 0x99;

class SmartForm : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    form = std::make_unique<TFormSMART>();
    form->resize(851, 480);
  }
  void TearDown() override {
    form.reset();
    FreeSmartAttrTypes();
    UiTest::TearDown();
  }
  // Id 5 (a failure indicator) at its threshold, 9 one above, 194 with a
  // 48-bit raw value, and an unknown id; the thresholds in another order.
  void showCanned(int32_t thresholdLength = 512) {
    putAttribute(attrs, 0, 5, 36, 36);
    putAttribute(attrs, 1, 9, 11, 11, {0x10, 0x27, 0, 0, 0, 0});
    putAttribute(attrs, 3, 194, 100, 90, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    putAttribute(attrs, 4, kUnknownId, 200, 199);
    putThreshold(thresholds, 0, kUnknownId, 20);
    putThreshold(thresholds, 1, 194, 0);
    putThreshold(thresholds, 2, 9, 10);
    putThreshold(thresholds, 3, 5, 36);
    form->ShowSMARTData(attrs.bytes.data(), thresholds.bytes.data(), "CANNED DISK 1", thresholdLength, 512);
  }

  std::unique_ptr<TFormSMART> form;
  Page attrs, thresholds;
};

}  // namespace

TEST_F(SmartForm, RowsFromCannedPages) {
  ASSERT_GT(SmartAttrTypeCount, 0) << "the SMART database beside the program was not read";
  ASSERT_EQ(getSmartAttrTypeByID(kUnknownId), nullptr);
  showCanned();
  QTableWidget* g = form->StringGrid1;
  ASSERT_EQ(g->rowCount(), 4);  // the empty entry 2 is skipped
  struct Row {
    const char* id;
    const char* name;
    const char* current;
    const char* worst;
    const char* threshold;
    const char* status;
    const char* raw;
  };
  const Row want[] = {
      {"0x05/  5", "Reallocated Sectors Count", "36", "36", "36", "Bad", "0"},
      {"0x09/  9", "Power-On Hours", "11", "11", "10", "Good", "10000"},
      // 06 05 04 03 02 01 from the top byte down.
      {"0xC2/194", "Temperature", "100", "90", "0", "Good", "6618611909121"},
      {"0x99/153", "unknown", "200", "199", "20", "Good", "0"},
  };
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    const Row& w = want[r];
    const char* texts[] = {w.id, w.name, w.current, w.worst, w.threshold, w.status, w.raw};
    for (int c = 0; c < TFormSMART::colCount; ++c) EXPECT_EQ(cell(g, r, c).toStdString(), texts[c]) << "column " << c;
  }
  EXPECT_EQ(g->item(0, 0)->data(TFormSMART::kIdRole).toInt(), 5);
  EXPECT_FALSE(g->item(0, 5)->data(TFormSMART::kGoodRole).toBool());
  // The memo got the table as log lines, the raw value in full.
  const QString memo = form->MemoDiskInfo->toPlainText();
  EXPECT_TRUE(memo.isEmpty()) << "nothing is mirrored before a disk is set";
  EXPECT_TRUE(log.contains("SMART information for drive \"CANNED DISK 1\""));
  EXPECT_TRUE(log.contains("0xC2/194  Temperature"));
  EXPECT_TRUE(log.contains("6618611909121"));
}

TEST_F(SmartForm, NoThresholdPageLeavesTheColumnEmpty) {
  showCanned(0);
  QTableWidget* g = form->StringGrid1;
  ASSERT_EQ(g->rowCount(), 4);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(cell(g, r, TFormSMART::colThreshold), "") << r;
  // Without thresholds every value above 0 is Good.
  EXPECT_EQ(cell(g, 0, TFormSMART::colStatus), "Good");
}

// A failure indicator's row on light red, a Bad row's text in red, an
// unknown id neither coloured nor described.
TEST_F(SmartForm, ColoursAndDescriptions) {
  // A disk first, so that the memo mirrors the lines of the table.
  TMemoryDisk disk(std::vector<uint8_t>(512 * 64));
  disk.setName("canned");
  form->SetDisk(&disk);
  showCanned();
  EXPECT_TRUE(form->MemoDiskInfo->toPlainText().contains("0x05/  5  Reallocated Sectors Count"));
  form->show();
  ASSERT_TRUE(waitFor([&] { return form->isVisible(); }));
  QTableWidget* g = form->StringGrid1;
  g->clearSelection();
  g->setCurrentItem(nullptr);
  QCoreApplication::processEvents();
  const QImage img = g->viewport()->grab().toImage();
  const auto background = [&](int row) {
    const QRect r = g->visualItemRect(g->item(row, TFormSMART::colRaw));
    return QColor(img.pixel(r.left() + 3, r.top() + 2));
  };
  EXPECT_EQ(background(0), QColor(255, 128, 128)) << "id 5 is a failure indicator";
  EXPECT_NE(background(1), QColor(255, 128, 128));
  EXPECT_NE(background(3), QColor(255, 128, 128)) << "an unknown id takes no other entry's colour";
  // The Bad row's text: red pixels inside its status cell.
  const QRect status = g->visualItemRect(g->item(0, TFormSMART::colStatus));
  bool red = false;
  for (int y = status.top(); y <= status.bottom() && !red; ++y)
    for (int x = status.left(); x <= status.right() && !red; ++x) {
      const QColor c(img.pixel(x, y));
      red = c.red() > 200 && c.green() < 90 && c.blue() < 90;
    }
  EXPECT_TRUE(red) << "the Bad status is drawn in red";
  saveScreenshot(form->grab().toImage(), "smart_window");

  g->setCurrentCell(0, 1);
  EXPECT_TRUE(form->MemoDescr->toPlainText().startsWith("Sectors found bad"));
  g->setCurrentCell(3, 1);
  EXPECT_TRUE(form->MemoDescr->toPlainText().isEmpty());
}

// Lines of another thread reach the memo through the window's event queue;
// hiding the window stops the mirror.
TEST_F(SmartForm, LogMirrorQueuesWorkerLines) {
  TMemoryDisk disk(std::vector<uint8_t>(512 * 64));
  disk.setName("memdisk");
  form->show();
  form->SetDisk(&disk);
  EXPECT_TRUE(form->mirroring());
  const QString memo = form->MemoDiskInfo->toPlainText();
  EXPECT_TRUE(memo.contains("TFormSMART.SetDisk: disk.name=memdisk")) << memo.toStdString();
  EXPECT_TRUE(memo.contains("no SMART data available")) << memo.toStdString();
  EXPECT_EQ(form->StringGrid1->rowCount(), 0);

  std::thread worker([] { LogText(TLogLevel::INFO, "line from a worker"); });
  worker.join();
  EXPECT_FALSE(form->MemoDiskInfo->toPlainText().contains("line from a worker")) << "not appended on the worker";
  EXPECT_TRUE(waitFor([&] { return form->MemoDiskInfo->toPlainText().contains("line from a worker"); }));

  form->hide();
  EXPECT_FALSE(form->mirroring());
  LogText(TLogLevel::INFO, "line after hiding");
  std::thread late([] { LogText(TLogLevel::INFO, "worker line after hiding"); });
  late.join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->MemoDiskInfo->toPlainText().contains("after hiding"));
  // The table and memo stay until the next disk; a new disk clears them.
  form->SetDisk(&disk);
  EXPECT_FALSE(form->MemoDiskInfo->toPlainText().contains("line from a worker"));
}

// A worker still logging while the window goes away: no line reaches a freed memo.
TEST_F(SmartForm, WindowFreedWhileAWorkerLogs) {
  TMemoryDisk disk(std::vector<uint8_t>(512 * 64));
  form->SetDisk(&disk);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) LogText(TLogLevel::INFO, "busy worker");
  });
  QCoreApplication::processEvents();
  form.reset();
  stop = true;
  worker.join();
  QCoreApplication::processEvents();
  SUCCEED();
}

// A partition is read through its physical parent's device path.
TEST_F(SmartForm, PartitionReadsItsParentDisk) {
  const std::string image = root + "/whole.img";
  std::ofstream(image, std::ios::binary).write(std::string(64 * 512, '\0').data(), 64 * 512);
  TRawFileDisk whole(image, 512);
  TPartition part("part1", &whole, 8, 15);
  form->SetDisk(&part);
  const std::string memo = form->MemoDiskInfo->toPlainText().toStdString();
  EXPECT_NE(memo.find("TFormSMART.SetDisk: disk is TPartition; firstBlock=8, lastBlock=15"), std::string::npos) << memo;
  EXPECT_NE(memo.find("disk has a parentDisk - using physical parentDisk"), std::string::npos) << memo;
  EXPECT_NE(memo.find("Devicepath=\"" + image + "\""), std::string::npos) << memo;
  EXPECT_EQ(form->StringGrid1->rowCount(), 0);
}
