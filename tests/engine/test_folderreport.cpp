// The folder report job: exact HTML and text of a small tree, escaping,
// cancelling, writer failures and names from damaged media.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/recoverythread.h"
#include "foundation/datetime.h"
#include "foundation/stream.h"
#include "foundation/textreader.h"
#include "resulttreeutil.h"

using namespace vantrel;
using namespace resulttree;

namespace {

constexpr int32_t kTime = 1614834367;  // 2021-03-04 05:06:07 UTC

const std::string kHead =
    "<html><head><meta http-equiv=\"Content-type\" content=\"text/html;charset=UTF-8\" /></head><body><h3>";
const std::string kSeparator = "<tr><td></td><td></td><td></td><td></td><td></td></tr>";

std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string textRow(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    const std::string& e) {
  return pad(a, 40) + ",  " + pad(b, 10) + ",  " + pad(c, 10) + ",  " + pad(d, 14) + ",  " + pad(e, 8) + "\r\n";
}

std::string htmlRow(const std::string& name, const std::string& size, const std::string& date, const std::string& id) {
  return "<tr> <td><small>" + name + "</small></td><td><small>" + size +
         "</small></td><td><small>File</small></td><td><small>" + date + "</small></td><td><small>" + id +
         "</small></td> </tr>";
}

std::string htmlFolderHead(const std::string& name) {
  return "<tr><td><b>Content of folder " + name + "</b></td></tr>" +
         "<tr><td>Name</td><td>Size</td><td>Type</td><td>Date modified</td><td>ID</td></tr>";
}

std::string textFolderHead(const std::string& name) {
  return "\r\nContent of folder " + name + "\r\n" + textRow("Name", "Size", "Type", "Date modified", "ID");
}

// The report is written into memory; UTC keeps the dates fixed.
class FolderReport : public ResultTreeTest {
 protected:
  void SetUp() override {
    ResultTreeTest::SetUp();
    const char* tz = getenv("TZ");
    hadTZ_ = tz != nullptr;
    if (tz) oldTZ_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    InitTimeZoneBias();
    listener.texts = {{"ContentOfFolder", "Content of folder %s"},
                      {"File", "File"},
                      {"NotAvailable", "N/A"},
                      {"Name", "Name"},
                      {"Size", "Size"},
                      {"Type", "Type"},
                      {"DateModified", "Date modified"},
                      {"ID", "ID"},
                      {"reportcancel", "Report cancelled!"},
                      {"creatingreport", "Creating report"},
                      {"done", "Done"}};
  }
  void TearDown() override {
    if (hadTZ_)
      setenv("TZ", oldTZ_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    InitTimeZoneBias();
    ResultTreeTest::TearDown();
  }

  std::string report(const std::vector<TVolumeItem*>& items, bool html, const std::string& title = "Title",
                     const std::string& closing = "Closing") {
    TVolumeItemList list;
    for (TVolumeItem* item : items) list.push(item);
    TMemoryStream stream;
    TTextReaderWriter writer(&stream, false);
    engine->doCreateFolderReport(list, &writer, html, title, closing);
    return stream.text();
  }

  // Docs: a.txt, Sub (c.txt), b.bin; and z.txt loose in the root.
  void buildSmallTree() {
    docs = addFolder(root.get(), "Docs");
    addFile(docs, "a.txt", 1536, kTime, 7);
    TTestItem* sub = addFolder(docs, "Sub");
    addFile(sub, "c.txt", 10, 0, 9);
    addFile(docs, "b.bin", 0, 0, 8);
    loose = addFile(root.get(), "z.txt", 2048, 0, 3);
  }

  TTestItem* docs = nullptr;
  TTestItem* loose = nullptr;

 private:
  bool hadTZ_ = false;
  std::string oldTZ_;
};

TEST_F(FolderReport, ExactHtmlOfASmallTree) {
  buildSmallTree();
  const std::string expected =
      kHead + "Report &lt;disk &amp; co&gt;</h3><small><table border='0'><br>" + htmlFolderHead("Docs") +
      htmlRow("a.txt", "1.50Kb", "2021-03-04 05:06:07", "7") + htmlRow("b.bin", "0.00Bytes", "N/A", "8") + kSeparator +
      htmlFolderHead("Sub") + htmlRow("c.txt", "10.00Bytes", "N/A", "9") + kSeparator +
      htmlRow("z.txt", "2.00Kb", "N/A", "3") +
      "</table></small><br><small><br>Made by &quot;Vantrel&quot; &#39;24<br></small></body></html>";
  EXPECT_EQ(report({docs, loose}, true, "Report <disk & co>", "Made by \"Vantrel\" '24"), expected);
  EXPECT_EQ(listener.names().front(), "recTranslate(creatingreport)");
  EXPECT_EQ(listener.count("recInfoMsg"), 2);
  EXPECT_EQ(engine->getFatalErrorCounter(), 0);
}

TEST_F(FolderReport, ExactTextOfASmallTree) {
  buildSmallTree();
  const std::string expected = "Report <disk & co>\r\n" + textFolderHead("Docs") +
                               textRow("a.txt", "1.50Kb", "File", "2021-03-04 05:06:07", "7") +
                               textRow("b.bin", "0.00Bytes", "File", "N/A", "8") + "\r\n" + textFolderHead("Sub") +
                               textRow("c.txt", "10.00Bytes", "File", "N/A", "9") + "\r\n" +
                               textRow("z.txt", "2.00Kb", "File", "N/A", "3") + "\r\n\r\nClosing\r\n";
  EXPECT_EQ(report({docs, loose}, false, "Report <disk & co>"), expected);
}

TEST_F(FolderReport, HeadAndTailAroundEmptyListsAndFolders) {
  EXPECT_EQ(
      report({}, true),
      kHead +
          "Title</h3><small><table border='0'><br></table></small><br><small><br>Closing<br></small></body></html>");
  EXPECT_EQ(report({}, false), "Title\r\n\r\n\r\nClosing\r\n");

  // Only subfolders: head, separator, then the subfolders; an empty folder: head and separator.
  TTestItem* outer = addFolder(root.get(), "Outer");
  addFolder(outer, "Inner");
  const std::string html = report({outer}, true);
  EXPECT_NE(html.find(htmlFolderHead("Outer") + kSeparator + htmlFolderHead("Inner") + kSeparator + "</table>"),
            std::string::npos)
      << html;
  const std::string text = report({outer}, false);
  EXPECT_EQ(text,
            "Title\r\n" + textFolderHead("Outer") + "\r\n" + textFolderHead("Inner") + "\r\n" + "\r\n\r\nClosing\r\n");
}

TEST_F(FolderReport, FoldersAreReadWhenTheirChildrenAreMissing) {
  TTestItem* lazy = addLazyFolder(root.get(), "Lazy", {{"one.txt", false, 1}, {"two.txt", false, 2}});
  const std::string text = report({lazy}, false);
  EXPECT_EQ(lazy->addChildrenCalls, 1);
  EXPECT_NE(text.find(textRow("one.txt", "1.00Bytes", "File", "N/A", "0")), std::string::npos) << text;
  EXPECT_NE(text.find(textRow("two.txt", "2.00Bytes", "File", "N/A", "0")), std::string::npos) << text;
}

// The title and closing lines come from the window: the date and the caption
// with the disk's name. A line break in them is the report's own; anything a
// disk name holds is shown as text, in both forms.
TEST_F(FolderReport, TitleLinesAreTheReportsOwnAndDiskNamesAreText) {
  struct Case {
    bool html;
    const char* title;
    const char* head;  // the report's start after the HTML head
  } cases[] = {
      {true, "Report of today\nVantrel - <b>Disk</b> & co", "Report of today<br>Vantrel - &lt;b&gt;Disk&lt;/b&gt; &amp; co</h3>"},
      {true, "one\r\ntwo\x1b[2J", "one<br>two?[2J</h3>"},
      {false, "Report of today\r\nDisk\x01\rname\xff", "Report of today\r\nDisk??name\xef\xbf\xbd\r\n"},
      {false, "single", "single\r\n"},
  };
  for (const Case& c : cases) {
    std::string out = report({}, c.html, c.title, "Made\nby");
    if (c.html) out = out.substr(kHead.size());
    EXPECT_EQ(out.rfind(c.head, 0), 0u) << out;
    EXPECT_NE(out.find(c.html ? "<br>Made<br>by<br>" : "\r\nMade\r\nby\r\n"), std::string::npos) << out;
  }
}

TEST_F(FolderReport, NamesFromMediaAndUsersAreEscapedInHtml) {
  TTestItem* f = addFolder(root.get(), "<i>dir</i>");
  addFile(f, "<b>&\"", 1, 0, 5);
  addFile(f, "it's", 1, 0, 6);
  const std::string html = report({f}, true, "<script>alert(1)</script>", "</body>");
  EXPECT_NE(html.find("<td><small>&lt;b&gt;&amp;&quot;</small></td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td><small>it&#39;s</small></td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<b>Content of folder &lt;i&gt;dir&lt;/i&gt;</b>"), std::string::npos) << html;
  EXPECT_NE(html.find("<h3>&lt;script&gt;alert(1)&lt;/script&gt;</h3>"), std::string::npos) << html;
  EXPECT_NE(html.find("<br>&lt;/body&gt;<br></small></body></html>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>&"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);

  // Plain text keeps the names as they are.
  const std::string text = report({f}, false);
  EXPECT_NE(text.find(textRow("<b>&\"", "1.00Bytes", "File", "N/A", "5")), std::string::npos) << text;
}

TEST_F(FolderReport, TranslationsAreNeverFormats) {
  listener.texts["ContentOfFolder"] = "%d%n folder %s (%x)";
  TTestItem* f = addFolder(root.get(), "F");
  const std::string text = report({f}, false);
  EXPECT_NE(text.find("\r\n%d%n folder F (%x)\r\n"), std::string::npos) << text;
  // A translation without a place for the name gets it appended.
  listener.texts["ContentOfFolder"] = "Folder:";
  EXPECT_NE(report({f}, false).find("\r\nFolder: F\r\n"), std::string::npos);
  EXPECT_EQ(engine->getFatalErrorCounter(), 0);
}

TEST_F(FolderReport, ALongNamePushesTheColumnsRight) {
  TTestItem* f = addFolder(root.get(), "F");
  const std::string name(50, 'L');
  addFile(f, name, 1, 0, 1);
  const std::string text = report({f}, false);
  EXPECT_NE(text.find("\r\n" + name + ",  1.00Bytes ,  File      ,  N/A           ,  1       \r\n"), std::string::npos)
      << text;
}

TEST_F(FolderReport, CancelKeepsTheClosingPart) {
  TTestItem* f = addFolder(root.get(), "F");
  for (int i = 0; i < 4; ++i) addFile(f, "file" + std::to_string(i), 1, 0, i);
  TTestItem* after = addFile(root.get(), "after.txt");
  listener.progressAnswer = false;
  const std::string html = report({f, after}, true);
  // The first progress step cancels: one row made it, nothing after it.
  EXPECT_NE(html.find(htmlRow("file0", "1.00Bytes", "N/A", "0")), std::string::npos) << html;
  EXPECT_EQ(html.find("file1"), std::string::npos);
  EXPECT_EQ(html.find("after.txt"), std::string::npos);
  const std::string tail = "</table></small><br><small>Report cancelled!<br>Closing<br></small></body></html>";
  ASSERT_GE(html.size(), tail.size());
  EXPECT_EQ(html.substr(html.size() - tail.size()), tail);
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "canceled during saving report list"));
  // The progress is the share of the first folder's children done: 1 of 4.
  std::vector<std::string> progress;
  for (const std::string& call : listener.names())
    if (call.rfind("recProgress", 0) == 0) progress.push_back(call);
  EXPECT_EQ(progress, std::vector<std::string>{"recProgress(25)"});

  listener.progressAnswer = true;
  const std::string text = report({f}, false);
  EXPECT_EQ(text.find("Report cancelled!"), std::string::npos);
}

TEST_F(FolderReport, AWriterThatFailedToOpenStopsTheJob) {
  TTextReaderWriter writer(folder + "/no/such/folder/report.html", 0xFF00);
  ASSERT_TRUE(writer.CreationError);
  TVolumeItemList list;
  engine->doCreateFolderReport(list, &writer, true, "T", "C");
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "RW creation error flag set!"));
  engine->doCreateFolderReport(list, nullptr, true, "T", "C");
  EXPECT_EQ(log.count("RW creation error flag set!"), 2);
  EXPECT_EQ(engine->getFatalErrorCounter(), 0);
}

// A stream that takes a few bytes and then fails, as a full disk does.
class TFillingStream : public TMemoryStream {
 public:
  int64_t write(const void* buffer, int64_t count) override {
    if (size() + count > 300) return 0;
    return TMemoryStream::write(buffer, count);
  }
};

TEST_F(FolderReport, AWriteErrorIsCountedAndLogged) {
  buildSmallTree();
  TVolumeItemList list;
  list.push(docs);
  TFillingStream stream;
  TTextReaderWriter writer(&stream, false);
  engine->doCreateFolderReport(list, &writer, true, "T", "C");
  EXPECT_EQ(engine->getFatalErrorCounter(), 1);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "caught!"));
  // Nothing after the failure: "done" was never announced.
  EXPECT_EQ(listener.count("recInfoMsg"), 1);
}

TEST_F(FolderReport, RunsOnTheWorker) {
  buildSmallTree();
  const std::string direct = report({docs}, true);
  TVolumeItemList list;
  list.push(docs);
  TMemoryStream stream;
  TTextReaderWriter writer(&stream, false);
  ASSERT_NE(engine->startCreateFolderReportThread(list, &writer, true, "Title", "Closing"), nullptr);
  engine->waitForActiveRecoveryThread();
  EXPECT_EQ(stream.text(), direct);
}

TEST_F(FolderReport, BadNamesStayOnTheirOwnRow) {
  TTestItem* f = addFolder(root.get(), "F\r\nX");
  const std::string longName(255, 'n');
  addFile(f, longName, 1, 0, 1);
  addFile(f, std::string("bad\xFF\xC3utf8"), 1, 0, 2);
  addFile(f, "ctl\n\r\t\x01x", 1, 0, 3);

  const std::string text = report({f}, false);
  EXPECT_NE(text.find("\r\nContent of folder F??X\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n" + longName + ",  1.00Bytes ,"), std::string::npos);
  EXPECT_NE(text.find("\r\nbad\xEF\xBF\xBD\xEF\xBF\xBDutf8 "), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nctl????x "), std::string::npos) << text;
  // Every line break is one the report made: title, heading lines, three rows, separator, tail.
  size_t lines = 0;
  for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++lines;
  EXPECT_EQ(lines, 1u + 3u + 3u + 1u + 3u);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      EXPECT_EQ(text[i + 1], '\n') << i;
    }
    if (text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r') << i;
    }
  }

  const std::string html = report({f}, true);
  EXPECT_EQ(html.find('\n'), std::string::npos);
  EXPECT_NE(html.find("<td><small>bad\xEF\xBF\xBD\xEF\xBF\xBDutf8</small></td>"), std::string::npos);
}

// What would break a row or turn the text around it shows as "?", as in the
// views: C1 controls, marks, line and paragraph separators, embeddings,
// overrides and isolates; letters of right-to-left scripts, joiners and CJK
// stay. The same holds for the title's lines.
TEST_F(FolderReport, NamesShowAsTheViewsShowThem) {
  const struct {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"photo\u202Egpj.exe", "photo?gpj.exe"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "a?b?c?d?e"},
      {"nel\u0085next\u2028line\u2029para", "nel?next?line?para"},
      {"lrm\u200E\u200F\u061Cmarks", "lrm???marks"},
      {"iso\u2066\u2067\u2068x\u2069", "iso???x?"},
      {"c1\u009B\u0080", "c1??"},
      {"\u05E9\u05DC\u05D5\u05DD.txt", "\u05E9\u05DC\u05D5\u05DD.txt"},
      {"\U0001F468\u200D\U0001F469.png", "\U0001F468\u200D\U0001F469.png"},
      {"\u5199\u771F.jpg", "\u5199\u771F.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    TTestItem* f = addFolder(root.get(), "in" + c.raw);
    addFile(f, c.raw, 1, 0, 5);
    const std::string text = report({f}, false, "on" + c.raw);
    EXPECT_EQ(text.rfind("on" + c.shown + "\r\n\r\nContent of folder in" + c.shown + "\r\nName ", 0), 0u) << text;
    EXPECT_NE(text.find("\r\n" + c.shown + " "), std::string::npos) << text;
    size_t lines = 0;
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++lines;
    EXPECT_EQ(lines, 9u) << text;
    const std::string html = report({f}, true, "on" + c.raw);
    EXPECT_NE(html.find("<h3>on" + c.shown + "</h3>"), std::string::npos) << html;
    EXPECT_NE(html.find(htmlFolderHead("in" + c.shown) + htmlRow(c.shown, "1.00Bytes", "N/A", "5")), std::string::npos)
        << html;
  }
}

}  // namespace
