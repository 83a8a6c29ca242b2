// A volume's tree gone over as the user goes over it: every folder opened,
// every file read as a save reads it. The healthy-volume log tests do this
// to a mounted volume and to what each scan finds.
#pragma once

#include <cstdint>
#include <limits>

#include "engine/volumes.h"
#include "foundation/stream.h"

namespace vantrel::testing {

// Counts the files below folder into files and reads each one whole, but a
// file over readLimit bytes (the sparse files of several GiB some volumes
// hold), which is counted only. Stops 40 folders down, so a folder that
// holds itself ends the walk.
inline void browseAndRead(TVolumeItem* folder, int& files,
                          int64_t readLimit = std::numeric_limits<int64_t>::max(), int depth = 0) {
  if (depth > 40) return;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    if (item->isContainer()) {
      browseAndRead(item, files, readLimit, depth + 1);
      continue;
    }
    ++files;
    if (item->getSize() > readLimit) continue;
    TMemoryStream out;
    item->SaveFileToStream(out);
  }
}

}  // namespace vantrel::testing
