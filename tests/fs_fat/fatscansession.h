// The engine scanning a disk for FAT volumes alone, for the FAT tests over
// the volumes of other writers.
#pragma once

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/scantype.h"
#include "tests/common/quietlistener.h"

namespace vantrel::fattest {

// A scan of the disk for FAT volumes alone; attached is false where the
// engine did not take the disk (and nothing was scanned). Detached by
// release(), or at the end of the scope.
struct FatScanSession {
  FatScanSession(TDisk* disk, TScanType type) {
    engine.setListener(&listener);
    attached = engine.setDisk(disk);
    if (!attached) return;
    engine.FAvailableFileSystems = FileSystemBit(fsFAT);
    engine.FScanType = type;
    engine.doScan();
  }
  ~FatScanSession() { release(); }
  FatScanSession(const FatScanSession&) = delete;
  FatScanSession& operator=(const FatScanSession&) = delete;
  void release() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  vantrel::testing::QuietListener listener;
  TRecovery engine;
  bool attached = false;
};

}  // namespace vantrel::fattest
