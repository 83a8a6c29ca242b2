// The folder report: a listing of chosen items, folder by folder, as one HTML
// table or as plain text with fixed-width columns, written through a text
// writer the caller opened.
//
// Names come from media and titles from the user: in HTML every text is
// escaped, and names are made valid UTF-8 in both forms, with every character
// that would break a row or change how the text around it reads shown as "?",
// as the views show it, so no name can add markup, break a row or turn a row
// around.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "disk/ldm_format.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/textreader.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

constexpr const char* kTextRow = "%-40s,  %-10s,  %-10s,  %-14s,  %-8s";
constexpr const char* kHtmlFileRow =
    "<tr> <td><small>%s</small></td><td><small>%s</small></td><td><small>%s</small></td><td><small>%s</small></td>"
    "<td><small>%d</small></td> </tr>";
constexpr const char* kHtmlHeadingRow = "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>";
constexpr const char* kHtmlSeparator = "<tr><td></td><td></td><td></td><td></td><td></td></tr>";

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// A text from a medium as the report shows it: valid UTF-8, each control or
// formatting character "?".
std::string shownText(const std::string& raw) {
  const std::string text = MediaText(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    // MediaText leaves only well-formed sequences.
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    if (HidesOrMovesText(c))
      out += '?';
    else
      out.append(text, i, len);
    i += len;
  }
  return out;
}

// A translated text is never used as a format: its first "%s" takes the name.
std::string fillName(const std::string& pattern, const std::string& name) {
  const size_t at = pattern.find("%s");
  if (at == std::string::npos) return pattern.empty() ? name : pattern + " " + name;
  return pattern.substr(0, at) + name + pattern.substr(at + 2);
}

// The report's own lines (title, closing) as they go into the report: a
// line break ("\n" or "\r\n") of the text becomes the report's line break,
// every line is shown as names are (a disk name or a caption can hold
// anything), and in HTML every line is escaped.
std::string reportLines(const std::string& text, bool html) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    const std::string line = shownText(text.substr(start, stop - start));
    out += html ? escapeHTML(line) : line;
    if (last) break;
    out += html ? "<br>" : "\r\n";
    start = end + 1;
  }
  return out;
}

// Items processed as a share of the first folder with more than one child;
// -1 (no measure) until there is such a folder.
void progressStep(TRecovery& engine) {
  if (engine.FCancelled.load()) return;
  double percent = -1;
  if (engine.FReportChildCount > 0)
    percent = std::min(100.0, static_cast<double>(engine.FItemsProcessed.load()) * 100.0 /
                                  static_cast<double>(engine.FReportChildCount));
  if (!engine.fireProgressEvent(false, percent)) engine.FCancelled.store(true);
}

}  // namespace

bool TRecovery::writeFolderReportRows(TVolumeItem* item, std::string& text, bool html, int32_t depth) {
  if (!item) return true;
  const std::string name = shownText(item->getName());

  if (!item->isContainer()) {
    const std::string type = translate("File");
    const std::string size = FormatSize(item->getSize());
    const int32_t modified = item->getModifiedTime();
    const std::string date =
        modified != 0 ? UnixTimeToLocalStr(static_cast<uint32_t>(modified)) : translate("NotAvailable");
    const int64_t id = item->getID();
    if (html)
      text += Format(kHtmlFileRow, escapeHTML(name), escapeHTML(size), escapeHTML(type), escapeHTML(date), id);
    else
      text += Format(kTextRow, name, size, type, date, std::to_string(id)) + "\r\n";
    return true;
  }

  const std::string heading = fillName(translate("ContentOfFolder"), name);
  const std::string nameTitle = translate("Name");
  const std::string sizeTitle = translate("Size");
  const std::string typeTitle = translate("Type");
  const std::string dateTitle = translate("DateModified");
  const std::string idTitle = translate("ID");
  if (html)
    text += "<tr><td><b>" + escapeHTML(heading) + "</b></td></tr>" +
            Format(kHtmlHeadingRow, escapeHTML(nameTitle), escapeHTML(sizeTitle), escapeHTML(typeTitle),
                   escapeHTML(dateTitle), escapeHTML(idTitle));
  else
    text += "\r\n" + heading + "\r\n" + Format(kTextRow, nameTitle, sizeTitle, typeTitle, dateTitle, idTitle) + "\r\n";
  const std::string separator = html ? kHtmlSeparator : "\r\n";

  if (depth >= kItemTreeMaxDepth) {
    logFmt(TLogLevel::WARNING, "folder report: \"%s\" lies deeper than %d levels; its contents are left out", name,
           kItemTreeMaxDepth);
    text += separator;
    return true;
  }

  // The children as they stand once read; views may sort the folder meanwhile.
  std::vector<TVolumeItem*> children;
  {
    auto lock = lockTree();
    if (item->children.count() == 0) item->addChildren(0);
    children.reserve(item->children.count());
    for (uint32_t i = 0; i < item->children.count(); ++i)
      if (TVolumeItem* child = item->children.get(i)) children.push_back(child);
  }

  bool countsProgress = false;
  if (FReportChildCount == 0) {
    FReportChildCount = static_cast<int64_t>(children.size());
    if (FReportChildCount > 1)
      countsProgress = true;
    else
      FReportChildCount = 0;
    FItemsProcessed.store(0);
  }

  // Files first, then the separator, then the folders.
  auto pass = [&](bool folders) {
    for (TVolumeItem* child : children) {
      if (child->isContainer() != folders) continue;
      if (!writeFolderReportRows(child, text, html, depth + 1)) return false;
      if (countsProgress) FItemsProcessed.fetch_add(1);
      progressStep(*this);
      if (FCancelled.load()) return false;
    }
    return true;
  };
  if (!pass(false)) return false;
  text += separator;
  return pass(true);
}

void TRecovery::doCreateFolderReport(const TVolumeItemList& items, TTextReaderWriter* writer, bool html,
                                     const std::string& title, const std::string& closing) {
  try {
    logFmt(TLogLevel::DEBUG, "doCreateFolderReport");
    fireRecoveryInfoMsg(translate("creatingreport"), 0);
    if (!writer || writer->CreationError) {
      logFmt(TLogLevel::ERROR, "RW creation error flag set!");
      return;
    }
    const std::string lineBreak = html ? "<br>" : "\r\n";
    if (html)
      writer->write(
          "<html><head><meta http-equiv=\"Content-type\" content=\"text/html;charset=UTF-8\" /></head><body><h3>" +
          reportLines(title, true) + "</h3><small><table border='0'>" + lineBreak);
    else
      writer->write(reportLines(title, false) + lineBreak);

    FItemsProcessed.store(0);
    FReportChildCount = 0;
    FCancelled.store(false);
    bool cancelled = false;
    for (uint32_t i = 0; i < items.count(); ++i) {
      std::string text;
      const bool goOn = writeFolderReportRows(items.get(i), text, html);
      writer->write(text);
      if (!goOn) {
        logFmt(TLogLevel::DEBUG, "canceled during saving report list");
        cancelled = true;
        break;
      }
    }

    std::string tail = html ? "</table></small><br><small>" : "\r\n";
    if (cancelled) tail += html ? escapeHTML(translate("reportcancel")) : translate("reportcancel");
    tail += lineBreak + reportLines(closing, html) + lineBreak;
    if (html) tail += "</small></body></html>";
    writer->write(tail);
    fireRecoveryInfoMsg(translate("done"), 0);
  } catch (const std::exception& e) {
    incFatalErrorCounter();
    logCaughtException(e);
  }
}

}  // namespace vantrel
