/*
 * Stores and restores two kinds of record in a byte stream: a scan result (MIME text, first and
 * last byte, kind of end) and an analyser's settings with its list of MIME entries. For both, the
 * writer, the reader and GetStreamSize describe one layout, so a field added to one must be added
 * to the other two in the same position. Results use the shared padded string form, while analyser
 * texts use a plain length and bytes through writeText and readText. Detection itself is left to
 * derived analysers.
 */
#include "rawscan/streamanalyser.h"

#include "foundation/streamforms.h"

namespace vantrel {

TMimeEntry::TMimeEntry(std::string mime, std::string ext, std::string icon, std::string descr)
    : TBaseObject("TMimeEntry"),
      mime(std::move(mime)),
      ext(std::move(ext)),
      icon(std::move(icon)),
      descr(std::move(descr)) {}

// ---------------------------------------------------------------------------
// TAnalyseResult

std::unique_ptr<TDataManagerObject> TAnalyseResult::CreateFromStream(TBaseObject*) {
  return std::make_unique<TAnalyseResult>();
}

void TAnalyseResult::clear() {
  mime.clear();
  start = 0;
  stop = 0;
  openEnd = false;
  claimedEnd = false;
  claimedFrom = 0;
  // found() does not touch this flag, so a result that is reused keeps its weak mark until it is
  // cleared here.
  weakStart = false;
  analyser = nullptr;
}

void TAnalyseResult::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  WriteStringToStream(stream, mime);
  writeLE64(stream, static_cast<uint64_t>(start));
  writeLE64(stream, static_cast<uint64_t>(stop));
  // Open wins when both flags are set, so the claimed flag is then lost in the stored form.
  writeLE32(stream, openEnd ? 0xFFFFFFFFu : claimedEnd ? 1u : 0u);
}

void TAnalyseResult::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  if (!CheckNextLength(stream, kMaxStoredMime)) {
    mime.clear();
    start = 0;
    stop = 0;
    return;
  }
  ReadStringFromStream(stream, mime);
  start = static_cast<int64_t>(readLE64(stream));
  stop = static_cast<int64_t>(readLE64(stream));
  const uint32_t kind = readLE32(stream);
  claimedEnd = kind == 1;
  // Any value other than 0 and 1 counts as open: a stored 2 gives openEnd true and claimedEnd
  // false.
  openEnd = kind != 0 && !claimedEnd;
}

int64_t TAnalyseResult::GetStreamSize() { return GetStringStreamSize(mime) + 8 + 8 + 4; }

// Compares just the fields that are stored; claimedFrom, weakStart and analyser may differ between
// equal results. An object of another class gives a null cast and so false.
bool TAnalyseResult::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TAnalyseResult*>(&other);
  return o && o->mime == mime && o->start == start && o->stop == stop && o->openEnd == openEnd &&
         o->claimedEnd == claimedEnd;
}

// ---------------------------------------------------------------------------
// TStreamAnalyser

TStreamAnalyser::TStreamAnalyser(const char* className) : TDataManagerObject(className) { entries_.reserve(16); }

TStreamAnalyser::~TStreamAnalyser() = default;

void TStreamAnalyser::AddMime(const std::string& mime, const std::string& ext, const std::string& icon,
                              const std::string& descr) {
  entries_.push_back(std::make_unique<TMimeEntry>(mime, ext, icon, descr));
}

std::string TStreamAnalyser::describe() const {
  std::string text = std::string(className()) + " [ ";
  for (const auto& e : entries_) text += e->mime + " ";
  return text + "]";
}

void TStreamAnalyser::dump() const {
  logFmt(TLogLevel::INFO, "--------------------- %s, max stream size:%d ----------------------", className(),
         maxStreamSize);
  for (const auto& e : entries_)
    logFmt(TLogLevel::INFO, "Mime=%s, Ext=%s, Icon=%s, Descr=%s", e->mime, e->ext, e->icon, e->descr);
}

namespace {

void writeText(TStream& stream, const std::string& text) {
  writeLE32(stream, static_cast<uint32_t>(text.size()));
  stream.writeString(text);
}

std::string readText(TStream& stream, uint32_t maximum) {
  const uint32_t length = readLE32(stream);
  // Both checks come before the string is allocated, so a damaged length cannot ask for up to 4
  // GiB.
  if (length > maximum) throw EScanStoreError("[TStreamAnalyser] Stored text too long");
  checkStreamCount(stream, length, 1, "TStreamAnalyser.ReadFromStream");
  std::string text(length, '\0');
  if (length) stream.readBuffer(text.data(), length);
  return text;
}

}  // namespace

void TStreamAnalyser::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  writeLE64(stream, static_cast<uint64_t>(maxStreamSize));
  writeLE64(stream, static_cast<uint64_t>(options));
  writeLE32(stream, static_cast<uint32_t>(entries_.size()));
  for (const auto& e : entries_) {
    writeText(stream, e->mime);
    writeText(stream, e->ext);
    writeText(stream, e->icon);
    writeText(stream, e->descr);
  }
}

void TStreamAnalyser::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  const auto maxSize = static_cast<int64_t>(readLE64(stream));
  const auto opts = static_cast<int64_t>(readLE64(stream));
  const uint32_t count = readLE32(stream);
  if (count > kMaxStoredEntries) throw EScanStoreError("[TStreamAnalyser] Stored MIME entry count too large");
  // Each entry holds four lengths at least.
  checkStreamCount(stream, count, 16, "TStreamAnalyser.ReadFromStream");
  // Filled locally, so that an exception in a later entry leaves the members untouched.
  std::vector<std::unique_ptr<TMimeEntry>> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Four separate statements fix the reading order; as arguments of one call, the reads could
    // run in any order and swap the texts.
    std::string mime = readText(stream, kMaxStoredText);
    std::string ext = readText(stream, kMaxStoredText);
    std::string icon = readText(stream, kMaxStoredText);
    std::string descr = readText(stream, kMaxStoredText);
    entries.push_back(std::make_unique<TMimeEntry>(std::move(mime), std::move(ext), std::move(icon), std::move(descr)));
  }
  maxStreamSize = maxSize;
  options = opts;
  entries_ = std::move(entries);
}

int64_t TStreamAnalyser::GetStreamSize() {
  // 8 + 8 + 4 bytes of fixed fields; each entry adds four 4-byte lengths and its texts. One entry
  // with texts of 9, 3, 0 and 3 bytes gives 20 + 16 + 15 = 51.
  int64_t size = 20;
  for (const auto& e : entries_)
    size += 16 + static_cast<int64_t>(e->mime.size() + e->ext.size() + e->icon.size() + e->descr.size());
  return size;
}

}  // namespace vantrel
