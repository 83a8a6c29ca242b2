// The item search: every item name below the root item is matched against a
// keyword, and the hits are listed in the search-results folder under the
// root item.
//
// The results folder only refers to the hits. A hit stays in its own folder
// with its own parent, so its path and its owner do not change; emptying the
// results frees nothing; and the engine empties them whenever the result tree
// changes, before any found item can be freed.
//
// The walk reads folders that were not read yet and drops them again unless
// they hold a hit. A folder with a hit keeps all its children, so the views
// never show it with only the hits in it. The tree lock is taken for each
// step and never held while the listener is called.
#include "engine/itemsearch.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "disk/ldm_format.h"
#include "engine/recovery.h"
#include "engine/recoveryoptions.h"
#include "engine/volumes.h"

namespace vantrel {

// ---------------------------------------------------------------------------
// Matching

int32_t min3(int32_t a, int32_t b, int32_t c) { return std::min(a, std::min(b, c)); }

void swapRows(int32_t*& previous, int32_t*& current) { std::swap(previous, current); }

int32_t minOfRow(const int32_t* row, size_t count) {
  int32_t best = kNoFuzzyMatch;
  for (size_t j = 0; j < count; ++j) best = std::min(best, row[j]);
  return best;
}

int32_t fuzzyDistance(std::string_view pattern, std::string_view text) {
  pattern = pattern.substr(0, std::min(pattern.size(), kFuzzyMaxLength));
  text = text.substr(0, std::min(text.size(), kFuzzyMaxLength));
  const size_t m = pattern.size();
  const size_t n = text.size();
  if (n == 0) return kNoFuzzyMatch;
  if (m == 0) return 0;
  if (m == 1) return text.find(pattern[0]) != std::string_view::npos ? 0 : kNoFuzzyMatch;

  int32_t rowA[kFuzzyMaxLength + 1];
  int32_t rowB[kFuzzyMaxLength + 1];
  int32_t* previous = rowA;
  int32_t* current = rowB;
  // A match may begin anywhere in the text.
  std::fill(previous, previous + n + 1, 0);
  for (size_t i = 1; i <= m; ++i) {
    const char p = pattern[i - 1];
    current[0] = static_cast<int32_t>(i);
    for (size_t j = 1; j <= n; ++j)
      current[j] = min3(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (p == text[j - 1] ? 0 : 1));
    swapRows(previous, current);
  }
  return minOfRow(previous, n + 1);
}

int32_t fuzzyBound(size_t keyLength) {
  // 30 % of the length, rounded half up, in whole numbers.
  const size_t bound = (keyLength * 3 + 5) / 10;
  return static_cast<int32_t>(std::min<size_t>(bound, 2));
}

std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool nameMatches(std::string_view upperName, std::string_view upperKey, bool fuzzy) {
  if (!fuzzy) return upperName.find(upperKey) != std::string_view::npos;
  const std::string_view key = upperKey.substr(0, std::min(upperKey.size(), kFuzzyMaxLength));
  const std::string_view name = upperName.substr(0, std::min(upperName.size(), kFuzzyMaxLength));
  return fuzzyDistance(key, name) <= fuzzyBound(key.size());
}

// ---------------------------------------------------------------------------
// The walk

namespace {

// A folder the walk is in: its children as they were when it was entered
// (views may sort the folder meanwhile; only the walk frees items).
struct TSearchFrame {
  TVolumeItem* folder = nullptr;
  std::vector<TVolumeItem*> children;
  size_t next = 0;
  bool loadedHere = false;
  // Something in the subtree is a hit.
  bool keep = false;
};

class TItemSearch {
 public:
  TItemSearch(TRecovery& engine, TVolumeItem* results, const std::string& keyword)
      : engine_(engine),
        results_(results),
        key_(upperASCII(keyword)),
        fuzzy_(engine.hasOption(TRecoveryOption::fuzzySearch)) {}

  void run(TVolumeItem* root) {
    {
      auto lock = engine_.lockTree();
      if (!root->isContainer() || root->hasStatus(TVolumeItemStatus::SKIPFOREACH)) return;
    }
    enter(root);
    bool stopped = false;
    while (!stack_.empty()) {
      TSearchFrame& frame = stack_.back();
      if (stopped || frame.next >= frame.children.size()) {
        leave();
        continue;
      }
      TVolumeItem* child = frame.children[frame.next++];
      std::string name;
      bool isFolder = false;
      {
        auto lock = engine_.lockTree();
        // The results are not searched: they only hold items found elsewhere.
        if (child == results_ || child->hasStatus(TVolumeItemStatus::SKIPFOREACH)) continue;
        name = child->getName();
        isFolder = child->isContainer();
      }
      if (nameMatches(upperASCII(name), key_, fuzzy_)) {
        auto lock = engine_.lockTree();
        results_->children.push(child);
        frame.keep = true;
      }
      if (!reportProgress()) stopped = true;
      if (!stopped && isFolder) {
        if (stack_.size() <= static_cast<size_t>(kForEachMaxDepth)) {
          enter(child);
        } else if (!depthWarned_) {
          depthWarned_ = true;
          engine_.logFmt(TLogLevel::WARNING, "searchItems: folders deeper than %d levels are not searched",
                         kForEachMaxDepth);
        }
      }
    }
  }

 private:
  void enter(TVolumeItem* folder) {
    TSearchFrame frame;
    frame.folder = folder;
    auto lock = engine_.lockTree();
    if (folder->children.count() == 0) {
      frame.loadedHere = true;
      try {
        folder->addChildren(0);
      } catch (const std::exception& e) {
        engine_.logFmt(TLogLevel::ERROR, "searchItems: reading the children of \"%s\" failed: %s",
                       MediaText(folder->Name), std::string(e.what()));
      }
    }
    frame.children.reserve(folder->children.count());
    for (uint32_t i = 0; i < folder->children.count(); ++i)
      if (TVolumeItem* child = folder->children.get(i)) frame.children.push_back(child);
    stack_.push_back(std::move(frame));
  }

  // A folder read only for the walk goes back to unread unless it holds a hit.
  void leave() {
    const TSearchFrame& frame = stack_.back();
    const bool keep = frame.keep;
    if (frame.loadedHere && !keep) {
      auto lock = engine_.lockTree();
      frame.folder->clearChildren();
    }
    stack_.pop_back();
    if (keep && !stack_.empty()) stack_.back().keep = true;
  }

  // At most every 2 seconds: the listener hears of the results, and may cancel.
  bool reportProgress() {
    engine_.FStatTimer.stop();
    if (engine_.FStatTimer.elapsedSeconds() < 2) return true;
    engine_.fireItemChangedEvent(results_);
    const bool goOn = engine_.fireProgressEvent(false, -1);
    engine_.FStatTimer.start();
    return goOn;
  }

  TRecovery& engine_;
  TVolumeItem* results_;
  std::string key_;
  bool fuzzy_;
  bool depthWarned_ = false;
  std::vector<TSearchFrame> stack_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The engine's side

void TRecovery::createSearchResultsFolder() {
  TVolumeItem* root = getRootItem();
  if (!root) return;
  const std::string name = translate("SearchResults");
  auto lock = lockTree();
  // The engine's own folder, never one of a volume that happens to bear the name.
  if (!FSearchResultsFolder || !root->hasChild(FSearchResultsFolder)) {
    // A root whose folder was not read yet is read first: with the results
    // folder as its only child it would pass for read, and the search (and
    // the views) would never see the volume's own entries.
    if (root->children.count() == 0) {
      try {
        root->addChildren(0);
      } catch (const std::exception& e) {
        logFmt(TLogLevel::ERROR, "searchItems: reading the children of \"%s\" failed: %s", MediaText(root->Name),
               std::string(e.what()));
      }
    }
    auto folder = std::make_unique<TDummyVolumeItem>(name, true, root->volume);
    folder->setOwnsChildren(false);
    TVolumeItem* created = folder.get();
    if (!root->addChild(std::move(folder))) return;
    FSearchResultsFolder = created;
  }
  FSearchResultsFolder->setOwnsChildren(false);
  FSearchResultsFolder->clearChildren();
}

void TRecovery::clearSearchResults() {
  auto lock = lockTree();
  if (!FSearchResultsFolder) return;
  FSearchResultsFolder->setOwnsChildren(false);
  FSearchResultsFolder->clearChildren();
}

TVolumeItem* TRecovery::getSearchResultsFolder() {
  auto lock = lockTree();
  return FSearchResultsFolder;
}

void TRecovery::doSearchItems(const std::string& keyword) {
  try {
    TVolumeItem* root = getRootItem();
    logFmt(TLogLevel::INFO, "doSearchItems - searchItems name: %s", keyword);
    logFmt(TLogLevel::INFO, "searchItems start: %s", root ? MediaText(root->getName()) : std::string("nil"));
    FSearchKeyword = keyword;
    createSearchResultsFolder();
    TVolumeItem* results = getSearchResultsFolder();
    if (!keyword.empty() && root && results) TItemSearch(*this, results, keyword).run(root);
    logFmt(TLogLevel::INFO, "searchItems done");
  } catch (const std::exception& e) {
    incFatalErrorCounter();
    logCaughtException(e);
  }
}

}  // namespace vantrel
