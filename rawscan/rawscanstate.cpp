// The raw analyser's resumable state: its counters, pending results,
// statistics and filtered MIME types as entries of its store's root list, and
// every found file as a record of the "VolChild" list, written once per session.
#include <algorithm>

#include "disk/cacheddisk.h"
#include "engine/containerstreams.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/streamforms.h"
#include "rawscan/datastreams.h"
#include "rawscan/rawanalyser.h"
#include "rawscan/rawitems.h"

namespace vantrel {

namespace {

// Upper limit for element counts read from a store: at 8 bytes each, 65536 elements come to 512
// KiB, so a damaged count cannot cause a huge allocation.
constexpr uint32_t kMaxStoredVector = 65536;
constexpr uint32_t kVolChildEntries = 4096;
// Found-file records one load reads at most, and the folder depth the update walks.
constexpr uint32_t kMaxFoundRecords = 16u * 1024 * 1024;
constexpr int kMaxWalkDepth = 64;
// Two counts at this limit add up to 2^63 - 2, which still fits a signed 64-bit integer.
constexpr uint64_t kMaxRestoredCount = (uint64_t{1} << 62) - 1;

// A 32-bit count, then the values: three values take 4 + 8 * 3 = 28 bytes. saveU64s and
// SaveScanState compute the same size, so a format change must reach them too.
void writeU64s(const std::vector<uint64_t>& v, TStream& s) {
  writeLE32(s, static_cast<uint32_t>(v.size()));
  for (uint64_t x : v) writeLE64(s, x);
}

// The count is checked before the vector is sized by it, first against the fixed limit and then by
// checkStreamCount with 8 bytes per element.
std::vector<uint64_t> readU64s(TStream& s) {
  const uint32_t n = readLE32(s);
  if (n > kMaxStoredVector) throw EScanStoreError("[TRawAnalyser] stored vector too long");
  checkStreamCount(s, n, 8, "TRawAnalyser.readU64s");
  std::vector<uint64_t> v(n);
  for (uint64_t& x : v) x = readLE64(s);
  return v;
}

// Same layout as writeU64s with 2-byte values: three types take 4 + 2 * 3 = 10 bytes, as
// SaveScanState computes for the MIME mask.
void writeU16s(const std::vector<uint16_t>& v, TStream& s) {
  writeLE32(s, static_cast<uint32_t>(v.size()));
  for (uint16_t x : v) writeLE16(s, x);
}

std::vector<uint16_t> readU16s(TStream& s) {
  const uint32_t n = readLE32(s);
  if (n > kMaxStoredVector) throw EScanStoreError("[TRawAnalyser] stored vector too long");
  checkStreamCount(s, n, 2, "TRawAnalyser.readU16s");
  std::vector<uint16_t> v(n);
  for (uint16_t& x : v) x = readLE16(s);
  return v;
}

void saveU64s(const std::vector<uint64_t>& v, TCustomScanDataManager& store, uint32_t index) {
  saveToDataManagerItem(true, 4 + 8 * static_cast<int64_t>(v.size()), [&](TStream& s) { writeU64s(v, s); }, store, 0,
                        index);
}

}  // namespace

// Writes the present value over an entry that already exists in the root list. SaveScanState uses
// it to fill entries it has just made, UpdateScanState to refresh them. Kinds without a case, such
// as the MIME mask and the signature file path, keep what SaveScanState stored.
void TRawAnalyser::writeEntry(TCustomScanDataManager& store, uint32_t index, uint16_t kind) {
  TScanStoreEntry entry;
  // The entry is read first and only its Data replaced, so its kind and other fields survive the
  // write back.
  auto setInline = [&](uint64_t value) {
    store.GetListEntry(0, index, entry);
    entry.Data = value;
    store.SetListEntry(0, index, entry);
  };
  switch (kind) {
    case kindResult:
      TDataManagerObject::WriteToDataManager(current_.get(), store, 0, index);
      break;
    case kindLastRes:
      TDataManagerObject::WriteToDataManager(last_.get(), store, 0, index);
      break;
    case kindAnalyserTimes:
      saveU64s(times_, store, index);
      break;
    case kindAnalyserCounters:
      saveU64s(counters_, store, index);
      break;
    case kindLastAll:
      setInline(lastAll ? 1 : 0);
      break;
    case kindNoSigMatch:
      setInline(static_cast<uint64_t>(noSigMatchCount));
      break;
    case kindSigMatch:
      setInline(static_cast<uint64_t>(sigMatchCount));
      break;
    case kindDetectOnly:
      setInline(detectOnly ? 1 : 0);
      break;
    case kindDetected:
      setInline(detected ? 1 : 0);
      break;
    default:
      break;
  }
}

// Fills the root list of a new store. A data entry is created with its expected size before it is
// written, because the write needs the index NewList returns. The found-file list is only created
// here; UpdateScanState adds the files.
uint32_t TRawAnalyser::SaveScanState(TCustomScanDataManager& store) {
  auto dataItem = [&](uint16_t kind, const char* name, int64_t size) {
    return store.NewList(0, kind, false, size, name);
  };
  uint32_t i = dataItem(kindResult, "FResult", current_ ? current_->GetStreamSize() : 0);
  writeEntry(store, i, kindResult);
  i = dataItem(kindLastRes, "FLastRes", last_ ? last_->GetStreamSize() : 0);
  writeEntry(store, i, kindLastRes);
  i = dataItem(kindAnalyserTimes, "FAnalyserTimes", 4 + 8 * static_cast<int64_t>(times_.size()));
  writeEntry(store, i, kindAnalyserTimes);
  i = dataItem(kindAnalyserCounters, "FAnalyserCounte", 4 + 8 * static_cast<int64_t>(counters_.size()));
  writeEntry(store, i, kindAnalyserCounters);
  store.AddInlineItem(0, kindLastAll, 1, "FLastAll", lastAll ? 1 : 0);
  i = dataItem(kindMimeMask, "FMimeMask", 4 + 2 * static_cast<int64_t>(filteredTypes_.size()));
  saveToDataManagerItem(true, 4 + 2 * static_cast<int64_t>(filteredTypes_.size()),
                        [&](TStream& s) { writeU16s(filteredTypes_, s); }, store, 0, i);
  store.AddInlineItem(0, kindFilterAnalyse, 1, "FFilterAnalyse", filterAnalysers ? 1 : 0);
  i = dataItem(kindMPEG, "fMPEGstr", mpegAnalyser_ ? 4096 : 0);
  TDataManagerObject::WriteToDataManager(mpegAnalyser_, store, 0, i);
  store.AddInlineItem(0, kindUseSign, 1, "FUseSign", useSigMatcher ? 1 : 0);
  store.AddStringItem(0, kindExtSign, signatureFile_, "fExtSign");
  store.AddInlineItem(0, kindNoSigMatch, 8, "FnoSigMa", static_cast<uint64_t>(noSigMatchCount));
  store.AddInlineItem(0, kindSigMatch, 8, "FSigMatc", static_cast<uint64_t>(sigMatchCount));
  store.AddInlineItem(0, kindDetectOnly, 1, "fDetectF", detectOnly ? 1 : 0);
  store.AddInlineItem(0, kindDetected, 1, "fDetecte", detected ? 1 : 0);
  return store.CreateList(0, kindVolChild, kVolChildEntries, "VolChild");
}

// Can run repeatedly on the same store: simple entries are overwritten, while the found-file list
// gains only files not stored before. Without a root item that list is left as it is.
void TRawAnalyser::UpdateScanState(TCustomScanDataManager& store, bool) {
  const uint32_t count = store.GetItemCount(0);
  for (uint32_t i = 0; i < count; ++i) {
    TScanStoreEntry entry;
    store.GetListEntry(0, i, entry);
    if (entry.SubKind == kindVolChild) {
      TVolumeItem* root = engine ? engine->getRootItem() : nullptr;
      if (!root) continue;
      // The tree stays locked for the whole walk, since storeNewItems goes through the child lists
      // by index.
      auto lock = engine->lockTree();
      storeNewItems(store, store.GetItemBlock(0, i), root, 0);
    } else {
      writeEntry(store, i, entry.SubKind);
    }
  }
}

// Walks the folders and appends the found files missing from storedItems_. If two files were
// stored by the last update and a third was added since, one record is written.
void TRawAnalyser::storeNewItems(TCustomScanDataManager& store, uint32_t volChild, TVolumeItem* folder, int depth) {
  if (depth > kMaxWalkDepth) return;
  // Only what is in memory: a folder is never asked to load its children
  // here, and the files of low-memory folders are in the store already.
  for (uint32_t k = 0; k < folder->children.count(); ++k) {
    TVolumeItem* child = folder->children.get(k);
    if (!child) continue;
    auto* found = dynamic_cast<TRawVolumeItem*>(child);
    if (!found) {
      if (child->isContainer() && !dynamic_cast<TLowMemVolumeItem*>(child))
        storeNewItems(store, volChild, child, depth + 1);
      continue;
    }
    // The object's address is the key, so two files with the same name stay distinct.
    const auto key = static_cast<int64_t>(reinterpret_cast<uintptr_t>(found));
    if (storedItems_->find(key)) continue;
    storedItems_->setValue(found, key);
    const uint32_t record = store.CreateList(volChild, 0, 2, "Raw.VolumeItem");
    TDataManagerObject::WriteToDataManager(found, store, volChild, record);
  }
}

// The analyser pointer is looked up from the MIME type, since a pointer from an earlier session
// would mean nothing now. A result without a type gets null.
void TRawAnalyser::setResultAnalyser(TAnalyseResult* result) {
  if (result) result->analyser = result->mime.empty() ? nullptr : mimeTypes_->getAnalyserOf(result->mime);
}

// Restores one root entry by its kind. Kinds without a case are passed over, so an unfamiliar
// entry does not stop the load.
void TRawAnalyser::readEntry(TCustomScanDataManager& store, uint32_t index, const TScanStoreEntry& entry) {
  switch (entry.SubKind) {
    case kindResult: {
      std::unique_ptr<TAnalyseResult> r = std::make_unique<TAnalyseResult>();
      TDataManagerObject::ReadFromDataManager(r, &TAnalyseResult::CreateFromStream, nullptr, store, 0, index);
      // current_ is non-null afterwards even when nothing was read: an empty result takes its
      // place.
      current_ = r ? std::move(r) : std::make_unique<TAnalyseResult>();
      setResultAnalyser(current_.get());
      break;
    }
    case kindLastRes: {
      std::unique_ptr<TAnalyseResult> r = std::make_unique<TAnalyseResult>();
      TDataManagerObject::ReadFromDataManager(r, &TAnalyseResult::CreateFromStream, nullptr, store, 0, index);
      // An empty record was "no last result".
      last_ = (r && (r->start != 0 || r->stop != 0 || !r->mime.empty())) ? std::move(r) : nullptr;
      setResultAnalyser(last_.get());
      break;
    }
    case kindAnalyserTimes:
      // The stored length is accepted here; settleLoadedState fits it to this run afterwards.
      loadFromDataManagerItem([&](TStream& s) { times_ = readU64s(s); }, store, 0, index);
      break;
    case kindAnalyserCounters:
      loadFromDataManagerItem([&](TStream& s) { counters_ = readU64s(s); }, store, 0, index);
      break;
    case kindLastAll:
      lastAll = entry.Data != 0;
      break;
    case kindUseSign:
      useSigMatcher = entry.Data != 0;
      break;
    case kindDetectOnly:
      detectOnly = entry.Data != 0;
      break;
    case kindDetected:
      detected = entry.Data != 0;
      break;
    case kindMimeMask:
      loadFromDataManagerItem(
          [&](TStream& s) {
            std::vector<uint16_t> v = readU16s(s);
            // Only types this program knows, ascending, once each.
            v.erase(std::remove_if(v.begin(), v.end(), [&](uint16_t x) { return x >= mimeTypes_->getCount(); }),
                    v.end());
            // unique removes only neighbouring repeats, so the sort must come first: with 500
            // known types, 7, 900, 3, 7 becomes 3, 7.
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
            filteredTypes_ = std::move(v);
          },
          store, 0, index);
      break;
    // Counts of scanned blocks: no disk holds 2^62 of them. Kept below that,
    // a damaged store's counts, their sum and the scan's further counting
    // stay inside 64 bits.
    case kindNoSigMatch:
      // The mask keeps the low 62 bits: ordinary counts pass unchanged, while an entry of all ones
      // comes back as 2^62 - 1 and not as -1.
      noSigMatchCount = static_cast<int64_t>(entry.Data & kMaxRestoredCount);
      break;
    case kindSigMatch:
      sigMatchCount = static_cast<int64_t>(entry.Data & kMaxRestoredCount);
      break;
    case kindVolChild:
      loadFoundItems(store, store.GetItemBlock(0, index));
      break;
    default:
      break;
  }
}

// Reads the root entries in list order and the low-memory folders last, only after the entries
// were read without failure. An exception is passed on to the caller once the members fit together
// again.
void TRawAnalyser::LoadScanState(TCustomScanDataManager& store) {
  TScanStoreHeader header;
  try {
    store.ReadMainHeader(header, false);
    const uint32_t count = store.GetItemCount(0);
    for (uint32_t i = 0; i < count; ++i) {
      TScanStoreEntry entry;
      store.GetListEntry(0, i, entry);
      readEntry(store, i, entry);
    }
  } catch (...) {
    // A store that fails part way leaves some entries read: the scan goes on
    // afresh with them, so they must still fit together.
    settleLoadedState();
    throw;
  }
  settleLoadedState();
  // Reserved92 is used as the number of the list with the low-memory records; ScanStoreNoBlock
  // means there is none.
  if (header.Reserved92 != ScanStoreNoBlock) loadLowMemFolders(store, header.Reserved92);
}

// enabled_ must already be set for this run. With 35 enabled analysers, 40 stored times are cut to
// 35, and 30 stored times gain five zeros.
void TRawAnalyser::settleLoadedState() {
  // The statistics vectors follow this run's enabled analysers, whatever
  // lengths the store gave them.
  size_t enabledCount = 0;
  for (size_t k = 0; k < analysers().size(); ++k)
    if (enabled_.contains(static_cast<uint8_t>(k))) ++enabledCount;
  times_.resize(enabledCount, 0);
  counters_.resize(enabledCount, 0);
  if (!current_) current_ = std::make_unique<TAnalyseResult>();
}

// Puts found files back into the tree one record at a time. An unreadable record, a path that
// cannot be rebuilt or a refused addChild drops that file alone, and loading goes on.
void TRawAnalyser::loadFoundItems(TCustomScanDataManager& store, uint32_t volChild) {
  TVolumeItem* root = engine ? engine->getRootItem() : nullptr;
  if (!root) return;
  const uint32_t n = std::min(store.GetItemCount(volChild), kMaxFoundRecords);
  TVolume* volume = itemVolume();
  bool changed = false;
  for (uint32_t k = 0; k < n; ++k) {
    std::unique_ptr<TRawVolumeItem> item = std::make_unique<TRawVolumeItem>("Name", 0, 0, volume, 0);
    try {
      TDataManagerObject::ReadFromDataManager(item, &TRawVolumeItem::CreateFromStream, volume, store, volChild, k);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "found file record %d cannot be read: %s", static_cast<int64_t>(k), std::string(e.what()));
      continue;
    }
    if (!item) continue;
    // Taken anew for each record and released at the end of the pass, so the tree is not held
    // while the next record is read.
    auto lock = engine->lockTree();
    TVolumeItem* folder = item->rebuildPath(root, false);
    if (!folder) continue;
    // The address is taken before release empties item, as it is needed for the key below.
    TRawVolumeItem* raw = item.get();
    if (!folder->addChild(std::unique_ptr<TVolumeItem>(item.release()))) continue;
    // Marked as stored so that the next storeNewItems does not append the file again; done only
    // once the tree has accepted it.
    storedItems_->setValue(raw, static_cast<int64_t>(reinterpret_cast<uintptr_t>(raw)));
    changed = true;
  }
  // One event after the loop covers the whole load; none is sent when nothing was added.
  if (changed) engine->fireItemChangedEvent(root);
}

// Each record is read only to learn its folder: the item is discarded at the end of the pass, and
// the folder is given just the record number k. The file's data is read again later through
// loadChild.
void TRawAnalyser::loadLowMemFolders(TCustomScanDataManager& store, uint32_t mainList) {
  TVolumeItem* root = engine ? engine->getRootItem() : nullptr;
  if (!root) return;
  // The volume learns the storage folder and the list number before any folder is given record
  // numbers from that list.
  if (root->volume)
    root->volume->setDataManagerRef(engine->FScanParams->resumeStorageFolder, static_cast<int32_t>(mainList));
  const uint32_t n = std::min(store.GetItemCount(mainList), kMaxFoundRecords);
  TVolume* volume = itemVolume();
  for (uint32_t k = 0; k < n; ++k) {
    std::unique_ptr<TRawVolumeItem> item = std::make_unique<TRawVolumeItem>("Name", 0, 0, volume, 0);
    try {
      TDataManagerObject::ReadFromDataManager(item, &TRawVolumeItem::CreateFromStream, volume, store, mainList, k);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "low-memory record %d cannot be read: %s", static_cast<int64_t>(k), std::string(e.what()));
      continue;
    }
    if (!item) continue;
    auto lock = engine->lockTree();
    // With lowMem, a path that names nothing below the root gives null; the cast then gives null
    // as well and the record is skipped.
    TVolumeItem* folder = item->rebuildPath(root, true);
    if (auto* lowMem = dynamic_cast<TLowMemVolumeItem*>(folder)) lowMem->addChildRecord(&store, 0, k);
  }
  engine->fireItemChangedEvent(root);
}

}  // namespace vantrel
