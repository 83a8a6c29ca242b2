// Saving items and the other walks over item lists: the save of a selection
// (TRecovery::doSave, TVolumeItem::saveItem), the overall-size walk that
// measures a selection before a job, and the list walk of the wipe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/jobparams.h"

namespace vantrel {

class TVolumeItem;
class TVolumeItemList;

// Walks deeper than this many levels are refused.
inline constexpr int32_t kSaveMaxDepth = 4096;
// The longest name a saved file or folder gets, in bytes.
inline constexpr size_t kSaveMaxNameLength = 255;

// The destination folder becomes itself with a trailing "/" (it is created
// when missing) and the current target folder; then every item is saved in
// order until the save is cancelled. An exception of one item is counted and
// logged, and the next item follows. Items of one folder (or of the list)
// whose saved names come out alike get numbered names, as later ones.
void saveItemList(const TVolumeItemList& items, TSaveParams& params);
// The overall-size walk over the items (recursive when params.recursive is
// set, else each item's own size); stops when cancelled.
void traverseItemList(const TVolumeItemList& items, TCalcOverAllSizeParams& params);
void traverseItem(TVolumeItem* item, TCalcOverAllSizeParams& params);
// The wipe operation of every item in order until cancelled.
void wipeItemList(const TVolumeItemList& items, TWipeParams& params);

// What a save does with a target path.
enum class TSaveTargetChoice { write, skip, stop };
// Applies the save's overwrite policy to a path that may exist: write it
// (path may have been renamed), skip it (the user said no), or stop (a file
// of the source or no free name, counted in errorCounter; or the user
// cancelled the save).
TSaveTargetChoice ChooseSaveTarget(TVolumeItem& item, TSaveParams& params, std::string& path);

// How the write of a file beside a saved one ended (a resource fork, a named
// stream): the bytes written, and the step that stopped it when not whole
// (error: its errno for create, write and close).
struct TSideFileResult {
  enum TStop { none, create, read, write, close, cancelled } stop = none;
  // Nothing written: the file of an earlier save at the name was left as
  // the save's overwrite choice said (beside a folder saved again).
  bool kept = false;
  int64_t written = 0;
  int error = 0;
  // The file written: the path asked, or the name the destination takes in
  // its stead when it refused that one ("file_stream" for "file:stream").
  std::string path;
};
using TSideFileReader = std::function<int64_t(uint8_t* buffer, int64_t count, int64_t offset)>;
// Creates path (a link there is replaced, never written through; a name the
// destination refuses gives way to one it takes, made new), hands it
// to the invoking user and writes size bytes into it in pieces of pieceSize,
// which read hands from offset on: the bytes it read, fewer than asked going
// on, 0 or less stopping the write. cancelled, when given, is asked before
// the first piece and then once a megabyte: true stops the write.
TSideFileResult WriteSideFile(const std::string& path, int64_t size, int64_t pieceSize, const TSideFileReader& read,
                              const std::function<bool()>& cancelled = {});
// WriteSideFile within a save of item: beside a folder, a file an earlier
// save left at the name goes by the save's overwrite choice (ChooseSaveTarget)
// as the folder's files do, since the folder itself is saved into the one
// there and never replaced. The save's cancel is asked as the
// write goes on (a stream may claim gigabytes), and a write it stops cancels
// the save and leaves its file under an incomplete name, as a file cut short.
// A file cut short by a read, write or close failure (a full disk) gets that
// name too; such a failure, or one to create the file, called from the item's
// PostSave, makes the item count as not saved whole (errorCounter, no
// onFileSaved) unless the reader raises a failure of its own for it.
TSideFileResult SaveSideFile(TVolumeItem& item, TSaveParams& params, const std::string& path, int64_t size,
                             int64_t pieceSize, const TSideFileReader& read);

// The name an item is saved under: made safe (no "/", NUL or other
// characters the save folders may not hold, "." and ".." renamed), never
// empty, at most kSaveMaxNameLength bytes with its extension kept.
std::string SaveFileName(const std::string& name);
// The name cut to at most maxBytes bytes at a character boundary, keeping a
// short extension.
std::string ShortenFileName(const std::string& name, size_t maxBytes);

}  // namespace vantrel
