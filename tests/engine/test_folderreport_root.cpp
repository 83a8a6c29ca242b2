// The folder report of real volumes, as the user makes it of a volume after
// opening it or after a deleted-files scan: every file The Sleuth Kit lists
// is one row, in the part of its own folder, with its size, modification time
// and, where the file system numbers files, its inode as ID. Folders of 1,600
// files, names in UTF-8, with markup, commas, control characters or 255
// bytes, and names that would turn a row around (tests/fixtures/
// hostile_names.sh) each stay text of their own row, shown as the views show
// them.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/scantype.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/stream.h"
#include "foundation/textreader.h"
#include "foundation/utils.h"
#include "quietenginetestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/flsbody.h"
#include "tests/common/logcapture.h"
#include "tests/common/unixkit.h"

using namespace vantrel;

namespace {

const std::string& fixtures() {
  const auto& built = vantrel::testing::scriptFixturesOnce("folder_report.sh", "folder_report");
  EXPECT_FALSE(built.dir.empty()) << built.failure;
  return built.dir;
}

const std::string& hostileNames() {
  const auto& built = vantrel::testing::scriptFixturesOnce("hostile_names.sh", "hostile_names");
  EXPECT_FALSE(built.dir.empty()) << built.failure;
  return built.dir;
}

struct Row {
  std::string folder;  // the folder whose part the row stands in
  std::string name, size, date, id;
};

struct Report {
  std::string html;
  std::vector<Row> rows;
  std::string problems;  // the log's ERROR and WARNING lines
};

// The rows of the HTML report; without a listener the heading is the
// translation key followed by the folder's name.
std::vector<Row> rowsOf(const std::string& html) {
  static const std::regex token(
      "<tr><td><b>ContentOfFolder (.*?)</b></td></tr>|<tr> <td><small>(.*?)</small></td><td><small>(.*?)</small>"
      "</td><td><small>File</small></td><td><small>(.*?)</small></td><td><small>(.*?)</small></td> </tr>");
  std::vector<Row> rows;
  std::string folder;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), token); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m[1].matched)
      folder = m[1].str();
    else
      rows.push_back(Row{folder, m[2].str(), m[3].str(), m[4].str(), m[5].str()});
  }
  return rows;
}

// The image opened as the user does (the disk list takes it, the engine
// automounts it), scanned for deleted files when asked, and the HTML report
// of the volume's top items but the file system's own.
Report reportOf(const std::string& image, bool deletedScan) {
  Report r;
  vantrel::testing::LogCapture log;
  const bool opened =
      enginetest::withTopItems(image, false, 0, deletedScan, false, [&](TRecovery& engine, TVolumeItemList& list) {
        TMemoryStream stream;
        TTextReaderWriter writer(&stream, false);
        engine.doCreateFolderReport(list, &writer, true, "T", "C");
        r.html = stream.text();
      });
  EXPECT_TRUE(opened) << image;
  r.rows = rowsOf(r.html);
  r.problems = log.problems().substr(0, 3000);
  return r;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string lastPart(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string parentOf(const std::string& path) {
  return path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
}

class FolderReportImages : public enginetest::QuietEngineTest {};

// fls -r -m's files (allocated and deleted, the file system's own left out)
// against the report's rows, one line per difference.
TEST_F(FolderReportImages, EveryFileIsOneRowWithItsSizeTimeAndID) {
  const struct {
    const char* image;
    bool deletedScan;
    bool byInode;  // ext numbers its files as The Sleuth Kit does; FAT does not
    size_t files;
    // Names fls shows otherwise: its "^" for a control character; a long
    // name of 200 characters cut to its first 195 (15 whole long-name
    // entries; mtools' mdir lists all 200).
    std::map<std::string, std::string> shown;
  } cases[] = {
      {"ext4.img", false, true, 1600 + 5 + 1 + 40, {{"Odd/ctl^^x", "ctl??x"}}},
      {"fat32.img", true, false, 1600 + 4 + 1 + 40, {{"Odd/" + std::string(195, 'L'), std::string(200, 'L')}}},
  };
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string image = dir + "/" + c.image;
    const Report r = reportOf(image, c.deletedScan);
    EXPECT_EQ(r.problems, "");
    std::multimap<std::string, const Row*> ours;
    for (const Row& row : r.rows) ours.emplace(c.byInode ? row.id : row.folder + "/" + row.name, &row);

    size_t files = 0;
    std::string diffs;
    for (const auto& f :
         vantrel::testing::bodyFileRows(vantrel::unixkit::toolOutput({"fls", "-r", "-p", "-m", "/", image}))) {
      if (f[3].rfind("r/", 0) != 0 && f[3].rfind("-/r", 0) != 0) continue;
      std::string path = f[1].substr(1);
      if (path.rfind("lost+found", 0) == 0 || path.find('$') != std::string::npos) continue;
      const std::string mark = " (deleted)";
      if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0)
        path.resize(path.size() - mark.size());
      ++files;
      const auto alias = c.shown.find(path);
      const std::string name = escaped(alias != c.shown.end() ? alias->second : lastPart(path));
      const std::string folder = escaped(lastPart(parentOf(path)));
      const std::string inode = f[2].substr(0, f[2].find('-'));
      const auto [lo, hi] = ours.equal_range(c.byInode ? inode : folder + "/" + name);
      if (lo == hi) {
        diffs += path + ": no row\n";
        continue;
      }
      if (std::next(lo) != hi) diffs += path + ": more than one row\n";
      const Row& row = *lo->second;
      const std::string size = FormatSize(std::stoll(f[6]));
      const std::string date = UnixTimeToLocalStr(static_cast<uint32_t>(std::stoll(f[8])));
      if (row.name != name) diffs += path + ": named " + row.name + "\n";
      if (row.folder != folder) diffs += path + ": in the part of " + row.folder + "\n";
      if (row.size != size) diffs += path + ": size " + row.size + ", not " + size + "\n";
      if (row.date != date) diffs += path + ": time " + row.date + ", not " + date + "\n";
      if (c.byInode && row.id != inode) diffs += path + ": ID " + row.id + ", not " + inode + "\n";
    }
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(r.rows.size(), files);
    EXPECT_EQ(diffs.substr(0, 3000), "");
  }
}

// Names that would break a row, fake a line or read otherwise (a right-to-left
// override, line breaks, C1 controls, marks, isolates, a lone surrogate) show
// as in the views; right-to-left letters stay.
TEST_F(FolderReportImages, NamesThatTurnTextAroundShowAsInTheViews) {
  const std::string dir = hostileNames();
  ASSERT_FALSE(dir.empty());
  const Report r = reportOf(dir + "/names.img", false);
  std::multiset<std::string> rows;
  for (const Row& row : r.rows) rows.insert(row.folder + "/" + row.name);
  const std::multiset<std::string> want = {
      "Odd/photo?gpj.exe",       "Odd/x?ERROR   : disk read failed.txt",
      "Odd/nel?next?sep.txt",    "Odd/lrm??iso?.txt",
      "Odd/lone\xEF\xBF\xBDhalf.txt", "Odd/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt",
      "folder?redlof/inner.txt"};
  EXPECT_EQ(rows, want) << r.html;
  // Nothing that moves text: no C1 control, mark, separator, embedding,
  // override or isolate anywhere in the report.
  for (const char* hidden : {"\xC2\x85", "\xE2\x80\x8F", "\xE2\x80\xA8", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA9"})
    EXPECT_EQ(r.html.find(hidden), std::string::npos) << r.html;
  EXPECT_EQ(r.html.find('\n'), std::string::npos);
}

}  // namespace
