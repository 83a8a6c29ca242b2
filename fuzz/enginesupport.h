// The engine as the scan targets drive it: a listener that answers every
// question the quiet way (no overwrite, cancel on a full disk, never cancel a
// scan) and a scan of one disk with the FAT reader registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoveryevents.h"
#include "engine/scantype.h"
#include "tests/common/quietlistener.h"

namespace vantrel::fuzz {

using vantrel::testing::QuietListener;

// Registers the FAT reader's classes once.
void registerReaders();

// An engine with its disk selected and the FAT kind offered; the disk
// outlives the engine's hold on it.
struct EngineScan {
  EngineScan(TDisk* disk, TScanType type);
  ~EngineScan();
  EngineScan(const EngineScan&) = delete;
  EngineScan& operator=(const EngineScan&) = delete;

  QuietListener listener;
  TRecovery engine;
};

// The process's engine for the scans that keep the read-ahead (resumed scans,
// whose first run starts where the store says, and the raw scan with its
// analysers reading whole runs). Like the program's engine it serves one
// scan after another: an engine made per input (its 4 MiB working buffer,
// parameter objects and raw analyser) cost two thirds of a resume target's
// time.
TRecovery& readAheadEngine();

// A scan of the disk with the readers of `kinds` offered, run to the end;
// then every item it found is read.
void scanAndWalk(TDisk* disk, TScanType type, TFileSystemSet kinds = FileSystemBit(fsFAT));

// An analyser target's input: the first byte picks the scan (0 deleted files,
// 1 lost files, 2 lost volumes, by its value mod 3), the rest is a whole
// memory disk, scanned with the readers of `kinds`, then sampled.
void scanPickedByFirstByte(const uint8_t* data, size_t size, TFileSystemSet kinds);

// A lost-volumes or lost-files scan on a device of 512- or 2048-byte blocks:
// the first input byte picks the scan (bit 0 set: lost volumes, else lost
// files) and the block size (bit 1 set: 2048 bytes); the rest is the disk.
// The scan runs with the readers of `kinds` and every item it found is read;
// then each partition it added is mounted through makeVolume and walked, and
// the disk is sampled.
void scanLostWithBlockSize(const uint8_t* data, size_t size, TFileSystemSet kinds,
                           const std::function<std::unique_ptr<TVolume>(TDisk*)>& makeVolume);

// A scan resumed from a stored session: the input is a u32 little-endian
// disk length, that many disk bytes, then the store file of the analyser of
// `kind`. Either may be in the sparse form of fuzz/sparsedisk.h; a sparse
// store is written out up to the end of its last run (1 MiB at most). With
// diskEndsAtData the disk ends at its last data (2 MiB at most), as a scan
// target's does: a block count the fuzzer made larger then adds no blocks of
// zeros for the scan and its read-ahead to pass (the other resume targets'
// seeds store offsets past their data). The engine first makes the session
// (its index.ini entry and store name); the store bytes replace the store
// file; then it resumes the session and scans to the end, saving its state
// on the way. The found items are read. `folder` names the sessions folder
// (a new one each run).
void resumeStoredScan(const uint8_t* data, size_t size, TFileSystemKind kind, TScanType type,
                      const std::string& folder, bool diskEndsAtData = false);

}  // namespace vantrel::fuzz
