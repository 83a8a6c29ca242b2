// The engine knows the file-system readers only through three tables indexed
// by the file-system kind: its name, the volume class that mounts it and the
// analyser class that searches for it. Reader modules fill the class tables
// from their registration routines, which registerFileSystems calls once at
// start-up; the engine then makes volumes and analysers by kind, and the
// mounter tries the kinds in automount order until one mounts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/scantype.h"
#include "foundation/baseobject.h"

namespace vantrel {

class TAbstractAnalyser;
class TDisk;
class TGeneralParams;
class TRecovery;
class TVolume;

enum TFileSystemKind : int {
  fsFAT = 0,
  fsHFS = 1,
  fsISO = 2,
  fsUDF = 3,
  fsNTFS = 4,
  fsEXT = 5,  // "EXT2/3/4"
  fsRaw = 6,
  fsFoo = 7,
  fsXFS = 8,
  fsReiser = 9,
  fsOS = 10,
  fsExFAT = 11,
  fsReFS = 12,
  fsUFS = 13,
  fsJFS = 14,
  fsZFS = 15,
  fsNone = 16,
};
constexpr int FileSystemKindCount = 17;

// "FAT", "HFS", ... "None"; "None" for a value outside the table.
const char* FileSystemKindName(TFileSystemKind kind);

// A 32-bit set over the kinds (bit = kind).
using TFileSystemSet = uint32_t;
constexpr TFileSystemSet FileSystemBit(TFileSystemKind kind) { return TFileSystemSet{1} << static_cast<int>(kind); }
constexpr bool InFileSystemSet(TFileSystemSet set, TFileSystemKind kind) {
  return kind >= 0 && kind < 32 && (set & FileSystemBit(kind)) != 0;
}

// The order in which automount tries the kinds (13 entries, UDF among them).
extern const std::vector<TFileSystemKind> AutomountOrder;

// A volume class: makes a new, unmounted volume over the disk. Every reader is
// given the scan parameters (may be null) and the engine (may be null).
using TVolumeClass = std::function<std::unique_ptr<TVolume>(TDisk* disk, TGeneralParams* scanParams, TRecovery* engine)>;
// An analyser class: its virtual constructor, called with the engine.
using TAnalyserClass = std::function<std::unique_ptr<TAbstractAnalyser>(TRecovery* engine)>;

// Enter a kind's classes into the tables (a reader's registration routine
// does this); an empty class removes the entry. Kinds outside 0..16 are ignored.
void RegisterVolumeClass(TFileSystemKind kind, TVolumeClass volumeClass);
void RegisterAnalyserClass(TFileSystemKind kind, TAnalyserClass analyserClass);
// Empties both class tables and the registration routines (tests).
void ClearFileSystemRegistry();

// The reader modules whose registration routines registerFileSystems calls,
// in the order it calls them. The program's main() hands each routine in
// (SetReaderRegistration) before the main window is created.
enum class TReaderModule : int { exFAT, FAT, HFS, NTFS, ReFS, ISO9660, EXT, OS, XFS, UFS, JFS, ReiserFS };
constexpr int ReaderModuleCount = 12;
void SetReaderRegistration(TReaderModule module, std::function<void()> routine);

// Calls the registration routine of each reader module that has one, in
// TReaderModule order; at the OS step the engine's own volume of the running
// system's folders is registered unless a routine stands there. Called once,
// before any disk is opened.
void registerFileSystems();

// A new, unmounted volume of the kind over the disk; null (and the DEBUG line
// "createVolumeInstance: WARNING: not activated or not yet supported (%s)")
// for a kind without a volume class.
std::unique_ptr<TVolume> createVolumeInstance(TFileSystemKind kind, TDisk* disk, TGeneralParams* scanParams,
                                              TRecovery* engine);
// The kind's analyser class; empty (and a DEBUG line) for a kind without one.
TAnalyserClass GetAnalyserClass(TFileSystemKind kind);
// GetAnalyserClass, then the class's constructor with the engine; null when none.
std::unique_ptr<TAbstractAnalyser> createAnalyser(TFileSystemKind kind, TRecovery* engine);

// The kinds whose analysers a scan of this type calls, in call order: Raw
// first when the available set holds it, then the file systems of the scan
// type that are in the set. (Whether a class exists is decided when the
// analysers are made.)
std::vector<TFileSystemKind> ScanAnalyserOrder(TScanType scanType, TFileSystemSet available);

// Mounts disks: as a given kind, or by trying the automount order.
class TRecoveryMounter : public TBaseObject {
 public:
  explicit TRecoveryMounter(TGeneralParams* scanParams);

  // Opens the disk (a cache is invalidated first), makes the kind's volume and
  // mounts it. On success the volume is handed out and the disk stays open for
  // it; otherwise the volume is freed and the disk closed again. An exception
  // of the reader's mount passes to the caller, the disk closed again.
  bool mountAs(TDisk* disk, bool addRootItem, TFileSystemKind kind, std::unique_ptr<TVolume>& volume,
               bool mountFlag);
  // Tries every kind of AutomountOrder; the first that mounts wins (kind and
  // volume handed out, the disk left open). A mount that raises counts as a
  // failure. When nothing mounts the disk is closed again and kind is fsNone.
  bool automount(TDisk* disk, bool addRootItem, TFileSystemKind& kind, std::unique_ptr<TVolume>& volume,
                 bool mountFlag);

  TGeneralParams* scanParams;  // not owned; may be null
};

// An opened image file: when a file system mounts on it, the disk is marked as
// no whole disk, so an image of a single volume is offered like a partition.
// The volume is freed at once.
void automountImageDisk(TDisk* disk);

}  // namespace vantrel
