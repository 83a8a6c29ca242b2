// The hex disk viewer over a disk as the user opens it: the viewer with its
// search and offset-list windows, and the oracles its bytes and hits are
// held against (xxd, grep, a file poked in place).
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "disk/disks.h"
#include "tests/common/testtools.h"
#include "tests/ui_hex/hextestsupport.h"
#include "ui/common/spinedit64.h"
#include "ui/hex/diskviewer.h"
#include "ui/hex/diskviewerofsfrm.h"
#include "ui/hex/diskviewersearchfrm.h"
#include "ui/hex/hexeditor.h"

namespace vantrel::mediatest {

using vantrel::testing::runProgramTo;

// Writes text into the file at offset without touching the rest.
inline void poke(const std::string& file, int64_t offset, const std::string& text) {
  FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseeko(f, offset, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
}

// The bytes xxd shows at offset: "-s offset -l count -p" gives plain hex.
inline std::string xxdHex(const std::string& file, int64_t offset, int64_t count) {
  std::string out, err;
  EXPECT_EQ(runProgramTo({"xxd", "-s", std::to_string(offset), "-l", std::to_string(count), "-p", "-u", file}, out, &err), 0)
      << err;
  out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
  return out;
}

// The hex digits the grid shows for count bytes from its top row.
inline std::string gridHex(THexEditor* grid, int64_t count) {
  std::string s;
  for (int64_t i = 0; i < count; ++i) s += grid->cellText(static_cast<int>(i / 16) + 1, static_cast<int>(i % 16) + 2).toStdString();
  return s;
}

// grep's hit offsets for a Perl pattern in count bytes of file from offset, as file offsets.
inline std::vector<int64_t> grepHits(const std::string& file, int64_t offset, int64_t count, const std::string& pattern,
                              const std::string& scratch) {
  std::string out, err;
  EXPECT_EQ(runProgramTo({"dd", "if=" + file, "of=" + scratch, "bs=4096", "iflag=skip_bytes,count_bytes",
                          "skip=" + std::to_string(offset), "count=" + std::to_string(count), "status=none"},
                         out, &err),
            0)
      << err;
  runProgramTo({"grep", "-obUaP", pattern, scratch}, out, &err);
  std::vector<int64_t> hits;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) hits.push_back(offset + std::stoll(line.substr(0, line.find(':'))));
  return hits;
}

class DiskViewerMediaTest : public uitest::UiTest {
 protected:
  void open(TDisk* d) {
    search = std::make_unique<TFormSearch>();
    ofs = std::make_unique<TFormOfs>();
    viewer = std::make_unique<TFormDiskViewer>(search.get(), ofs.get());
    viewer->ShowDisk(d);
    QCoreApplication::processEvents();
    grid = viewer->hexEditor();
    ASSERT_NE(viewer->diskStream(), nullptr);
    viewer->MenuItemSettingsClick();
    viewer->MenuItemResultsClick();
  }
  void TearDown() override {
    viewer.reset();
    ofs.reset();
    search.reset();
    UiTest::TearDown();
  }
  std::vector<int64_t> listed() {
    std::vector<int64_t> out;
    for (int i = 0; i < ofs->ListBoxOffsets->count(); ++i) out.push_back(ofs->ListBoxOffsets->item(i)->text().toLongLong());
    return out;
  }
  std::vector<int64_t> searchFrom(int64_t from, const std::string& text, bool hex, bool ignoreCase) {
    ofs->ButtonDeleteListClick();
    (hex ? search->RadioButtonHex : search->RadioButtonString)->setChecked(true);
    if (!hex) search->CheckBoxIgnoreCase->setChecked(ignoreCase);
    search->EditSearch->setText(QString::fromStdString(text));
    search->setSearchOfs(from);
    search->ButtonSearchClick();
    return listed();
  }

  TDiskManager manager;
  std::unique_ptr<TFormSearch> search;
  std::unique_ptr<TFormOfs> ofs;
  std::unique_ptr<TFormDiskViewer> viewer;
  THexEditor* grid = nullptr;
};

}  // namespace vantrel::mediatest
