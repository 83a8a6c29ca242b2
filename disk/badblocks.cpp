#include "disk/badblocks.h"

#include <algorithm>
#include <limits>

#include "foundation/config.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"

namespace vantrel {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// a <= b + 1 and a - 1 <= b without overflow at the ends of the number range.
bool atMostOneAfter(int64_t a, int64_t b) { return b == kMax || a <= b + 1; }

}  // namespace

TBadBlockMan::TBadBlockMan(TDisk* owner)
    : TBaseObject("TBadBlockMan"),
      header(ConfigReadValue("badblocks", "importexport_header", kDefaultHeader)),
      columns(ConfigReadValue("badblocks", "importexport_columns", kDefaultColumns)),
      owner_(owner) {}

const TBadBlockEntry* TBadBlockMan::getEntry(int64_t index) const {
  if (index < 0 || index >= getCount()) return nullptr;
  return &entries_[static_cast<size_t>(index)];
}

void TBadBlockMan::addEntry(int64_t from, int64_t to) {
  if (to < from) return;
  listChanged = true;
  // Only entries that share or touch a block with from..to can take the range.
  // In an ordered list they lie side by side; otherwise every entry is a candidate.
  size_t lo = 0;
  size_t hi = entries_.size();
  if (ordered_) {
    const int64_t before = from == kMin ? from : from - 1;
    const int64_t after = to == kMax ? to : to + 1;
    lo = static_cast<size_t>(
        std::lower_bound(entries_.begin(), entries_.end(), before,
                         [](const TBadBlockEntry& e, int64_t v) { return e.toBlock < v; }) -
        entries_.begin());
    hi = static_cast<size_t>(
        std::upper_bound(entries_.begin(), entries_.end(), after,
                         [](int64_t v, const TBadBlockEntry& e) { return v < e.fromBlock; }) -
        entries_.begin());
  }
  for (size_t i = hi; i-- > lo;) {
    TBadBlockEntry& e = entries_[i];
    if (atMostOneAfter(from, e.toBlock) && e.fromBlock <= from) {
      if (e.toBlock >= to) {
        listChanged = false;
      } else {
        e.toBlock = to;
        addToUnion(from, to);
        extended(i);
      }
      return;
    }
    if (atMostOneAfter(e.fromBlock, to) && to <= e.toBlock) {
      if (e.fromBlock <= from) {
        listChanged = false;
      } else {
        e.fromBlock = from;
        addToUnion(from, to);
        extended(i);
      }
      return;
    }
  }
  append(from, to);
}

void TBadBlockMan::append(int64_t from, int64_t to) {
  if (ordered_ && !entries_.empty() && entries_.back().toBlock >= from) ordered_ = false;
  if (to < from) ordered_ = false;
  entries_.push_back({from, to});
  addToUnion(from, to);
}

void TBadBlockMan::extended(size_t i) {
  if (!ordered_) return;
  if (i > 0 && entries_[i - 1].toBlock >= entries_[i].fromBlock) ordered_ = false;
  if (i + 1 < entries_.size() && entries_[i].toBlock >= entries_[i + 1].fromBlock) ordered_ = false;
}

void TBadBlockMan::addToUnion(int64_t from, int64_t to) {
  if (to < from) return;
  // Merge with every run that shares or touches a block with from..to.
  auto it = union_.upper_bound(from);
  if (it != union_.begin()) {
    auto prev = std::prev(it);
    if (atMostOneAfter(from, prev->second)) it = prev;
  }
  while (it != union_.end() && atMostOneAfter(it->first, to)) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = union_.erase(it);
  }
  union_.emplace(from, to);
}

void TBadBlockMan::rebuildIndex() {
  union_.clear();
  ordered_ = true;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const TBadBlockEntry& e = entries_[i];
    if (e.toBlock < e.fromBlock || (i > 0 && entries_[i - 1].toBlock >= e.fromBlock)) ordered_ = false;
    addToUnion(e.fromBlock, e.toBlock);
  }
}

void TBadBlockMan::deleteEntry(int64_t from, int64_t to) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const TBadBlockEntry& e) { return e.fromBlock == from && e.toBlock == to; });
  if (it == entries_.end()) return;
  entries_.erase(it);
  listChanged = true;
  rebuildIndex();
}

bool TBadBlockMan::isBadBlock(int64_t block) const {
  auto it = union_.upper_bound(block);
  if (it == union_.begin()) return false;
  return std::prev(it)->second >= block;
}

bool TBadBlockMan::splitRange(int64_t first, int64_t& last, int64_t requestLast) const {
  if (union_.empty()) return true;
  auto next = union_.upper_bound(first);
  if (next != union_.begin()) {
    auto holder = std::prev(next);
    if (holder->second >= first) {
      last = std::min(holder->second, requestLast);
      return false;
    }
  }
  if (next != union_.end() && next->first <= last) last = std::max<int64_t>(0, next->first - 1);
  return true;
}

void TBadBlockMan::sort() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const TBadBlockEntry& a, const TBadBlockEntry& b) { return a.fromBlock < b.fromBlock; });
  rebuildIndex();
}

void TBadBlockMan::clear() {
  entries_.clear();
  union_.clear();
  ordered_ = true;
}

void TBadBlockMan::getAsText(std::string& text) const {
  text.clear();
  if (entries_.empty()) return;
  try {
    text += header + "\r\n" + columns + "\r\n";
    for (const TBadBlockEntry& e : entries_) text += Format("%d;%d;", e.fromBlock, e.toBlock) + "\r\n";
  } catch (const std::exception&) {
    // What was built so far stands.
  }
}

void TBadBlockMan::saveToFile(const std::string& fileName) {
  TTextReaderWriter file(fileName, fmCreate);
  if (file.CreationError) {
    logFmt(TLogLevel::ERROR, "Could not create file %s", fileName);
    return;
  }
  try {
    file.writeLine(header);
    file.writeLine(columns);
    for (const TBadBlockEntry& e : entries_) file.writeLine(Format("%d;%d;", e.fromBlock, e.toBlock));
  } catch (const std::exception& e) {
    logException("TBadBlockMan.saveToFile", e);
  }
}

void TBadBlockMan::loadFromFile(const std::string& fileName) {
  TTextReaderWriter file(fileName, fmOpenRead);
  if (file.CreationError) {
    logFmt(TLogLevel::ERROR, "Could not open file %s", fileName);
    return;
  }
  clear();
  try {
    std::string line;
    file.readLine(line);  // header and column line, whatever they say
    file.readLine(line);
    while (!file.eof()) {
      // An empty line holds no entry: reading it as 0;0; would mark block 0 bad.
      const int64_t lineStart = file.stream()->position();
      const char c = file.readChar();
      file.stream()->setPosition(lineStart);
      if (c == '\r' || c == '\n') {
        file.readLine(line);
        continue;
      }
      TBadBlockEntry e;
      e.fromBlock = file.readInt64();
      file.readChar();
      e.toBlock = file.readInt64();
      file.readLine(line);
      entries_.push_back(e);
    }
  } catch (const std::exception& e) {
    logException("TBadBlockMan.loadFromFile", e);
  }
  rebuildIndex();
}

}  // namespace vantrel
