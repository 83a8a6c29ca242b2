// The kinds of scan the engine runs; their names appear in logs, in the
// session index and in dumps of scan stores.
#pragma once

namespace vantrel {

enum TScanType : int {
  scanBrowse = 0,
  scanDeletedFiles = 1,
  scanLostFiles = 2,
  scanLostVolumes = 3,
  scanWipe = 4,
  scanDiskDiags = 5,
  scanDiskTools = 6,
  scanResume = 7,
};

// "scanBrowse" ... "scanResume"; "" for a value outside the range.
inline const char* ScanTypeName(TScanType type) {
  static const char* const names[] = {"scanBrowse",    "scanDeletedFiles", "scanLostFiles", "scanLostVolumes",
                                      "scanWipe",      "scanDiskDiags",    "scanDiskTools", "scanResume"};
  return type >= 0 && type <= scanResume ? names[type] : "";
}

}  // namespace vantrel
