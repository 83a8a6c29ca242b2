// The engine's side of resume sessions: the stores of a new or resumed scan
// of the selected disk, reading a stored session back, and the check of the
// stored sessions against the disks that are present.
#include <algorithm>
#include <set>
#include <vector>

#include "disk/cacheddisk.h"
#include "engine/recovery.h"
#include "engine/resumestorage.h"
#include "engine/scandatamanager.h"
#include "foundation/unicodestream.h"

namespace vantrel {

namespace {

std::string resumeFolder(TRecovery& engine) {
  if (!engine.hasOption(TRecoveryOption::resumeEnable)) return {};
  return engine.FScanParams->resumeStorageFolder;
}

// Whether every data record the store lists lies inside its file. A store cut
// short (a full disk, a copy broken off) keeps a readable header while the
// records behind it are gone; its analyser would find that out only once the
// scan runs from the stored offset, and would then have lost all it had found
// before it.
bool storeRecordsInFile(const std::string& fileName) {
  try {
    TFileScanDataManager store(16);
    store.SetFileName(fileName);
    store.OpenStore(true);
    if (!store.IsOpen()) return false;
    const uint64_t fileSize = static_cast<uint64_t>(std::max<int64_t>(FileSizeUNC(fileName), 0));
    // Lists are walked once each; the store's own checks bound every count.
    std::vector<uint32_t> lists{0};
    std::set<uint32_t> seen{0};
    while (!lists.empty()) {
      const uint32_t list = lists.back();
      lists.pop_back();
      const uint32_t count = store.GetItemCount(list);
      for (uint32_t i = 0; i < count; ++i) {
        TScanStoreEntry entry;
        store.GetListEntry(list, i, entry);
        if (entry.Kind == skIndex) {
          const uint32_t sub = store.GetItemBlock(list, i);
          if (seen.insert(sub).second) lists.push_back(sub);
        } else if (entry.Kind == skData) {
          const uint32_t sub = store.GetItemBlock(list, i);
          const TScanStoreBlockHeader unit = store.GetBlock(sub);
          if (unit.ExtentOffset + entry.Size > fileSize) return false;
          // An object stored with its children keeps its own bytes in an item
          // of its unit's entries (the entry above counts one byte): those
          // are walked as a list's.
          if (unit.NrOfItems > 0 && seen.insert(sub).second) lists.push_back(sub);
        }
      }
    }
    store.CloseStore();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void TRecovery::openScanDataManagers(TFileSystemSet fileSystems, bool forResume) {
  const std::string folder = resumeFolder(*this);
  resetScanStores();
  if (folder.empty() || !FDisk) return;
  TResumeStores stores;
  getResumeStorageManager().openSessionStores(folder, FDisk.get(), stores, fileSystems, forResume);
  for (int k = 0; k < FileSystemKindCount; ++k) FScanDataManagers[k] = std::move(stores[k]);
  logFmt(TLogLevel::INFO, "openScanDataManagers: %s (resume=%d)", fileSystemSetToString(fileSystems),
         forResume ? 1 : 0);
}

bool TRecovery::openResumeSession(TFileSystemSet& fileSystems) {
  const std::string folder = resumeFolder(*this);
  if (folder.empty() || !DirectoryExistsUNC(folder) || !FDisk) return false;
  resetResumeState();
  TResumeFileNames names;
  getResumeStorageManager().getSessionFiles(folder, FDisk.get(), names, fileSystems);

  bool any = false;
  std::string damage;
  const int64_t diskSize = FDisk->getSize();
  TScanStoreHeader first;
  for (int k = 0; k < FileSystemKindCount; ++k) {
    const auto kind = static_cast<TFileSystemKind>(k);
    if (!InFileSystemSet(fileSystems, kind)) continue;
    TScanStoreHeader header;
    if (names[k].empty()) {
      fileSystems &= ~FileSystemBit(kind);
      continue;
    }
    if (!TCustomScanDataManager::ReadHeaderFromFile(names[k], header)) {
      // Its analyser's findings are gone: resuming would leave a hole in them.
      damage = Format("the store %s cannot be read", names[k]);
      continue;
    }
    if (header.SaveInProgress != 0) {
      damage = Format("the program stopped while %s was being written", names[k]);
      continue;
    }
    if (header.ScanCurOffset > static_cast<uint64_t>(diskSize)) {
      damage = Format("%s records an offset beyond the disk (%d)", names[k], static_cast<int64_t>(header.ScanCurOffset));
      continue;
    }
    if (!storeRecordsInFile(names[k])) {
      damage = Format("the store %s is cut short or damaged", names[k]);
      continue;
    }
    const TScanType scanType = TCustomScanDataManager::ScanTypeOfHeader(header);
    if (!any) {
      any = true;
      first = header;
      FResumeOffset = static_cast<int64_t>(header.ScanCurOffset);
      FResumeScanEnded = header.ScanEnded != 0;
      FScanType = scanType;
    } else if (scanType != FScanType) {
      fileSystems &= ~FileSystemBit(kind);
    } else if (header.ScanCurOffset != first.ScanCurOffset || header.ScanEnded != first.ScanEnded) {
      damage = Format("the stores of the session stopped at different places (%s)", names[k]);
    }
  }
  if (!any && damage.empty()) return false;
  if (!damage.empty()) {
    if (!any) {
      // No store tells the kind of scan: the session's index entry may.
      TResumeStorageManager& manager = getResumeStorageManager();
      int index = -1;
      std::string name;
      for (int k = 0; k < FileSystemKindCount && index < 0; ++k)
        if (InFileSystemSet(fileSystems, static_cast<TFileSystemKind>(k)))
          manager.findSession(FDisk.get(), static_cast<TFileSystemKind>(k), index, name, false);
      const std::optional<TResumeSession> session = manager.getSession(index);
      const TScanType recorded = session ? session->ScanType : scanResume;
      if (recorded != scanDeletedFiles && recorded != scanLostFiles && recorded != scanLostVolumes) {
        logFmt(TLogLevel::ERROR, "Resume session of %s discarded: %s", FDisk->getSourceName(), damage);
        return false;
      }
      FScanType = recorded;
    }
    logFmt(TLogLevel::ERROR, "Resume session of %s discarded: %s; the scan starts from the beginning",
           FDisk->getSourceName(), damage);
    FResumeOffset = 0;
    FResumeScanEnded = false;
    openScanDataManagers(fileSystems, false);
    return true;
  }
  logFmt(TLogLevel::INFO, "openResumeSession: %s, scanType=%s, offset=%d, ended=%d", fileSystemSetToString(fileSystems),
         std::string(ScanTypeName(FScanType)), FResumeOffset, FResumeScanEnded ? 1 : 0);
  openScanDataManagers(fileSystems, true);
  return true;
}

void TRecovery::checkResumeStorage(const std::vector<TDisk*>& disks,
                                   const std::function<bool(const std::string& names, int64_t total)>& question) {
  const std::string folder = resumeFolder(*this);
  if (folder.empty()) return;
  TResumeStorageManager& manager = getResumeStorageManager();
  manager.readIndex(folder);
  manager.validateSessions(disks, question, FScanParams->resumeStorageLimit);
}

}  // namespace vantrel
