/*
 * Turns one directory-table block into parallel arrays of folders, names and files, and offers
 * them as volume items. readContent reads the block and parseEntries walks its entries, handing
 * them to parsers chosen by length and type. An entry that refers to another table goes through
 * mergeReferencedTable, which appends that table's files to this one. Slot i of the file arrays
 * belongs to slot i of the name arrays, so steps that add or drop an entry must keep these indices
 * in line. The stream methods store and restore the arrays in one fixed order, while the name
 * index is rebuilt from the file names.
 */
#include "fs/refs/refsdbl.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/streamforms.h"
#include "foundation/utf8.h"
#include "fs/refs/refsitems.h"
#include "fs/refs/refsvolume.h"

namespace vantrel {

using namespace refs;

namespace {

constexpr size_t kBlock = static_cast<size_t>(kBlockSize);
// An extent list follows index entries this many blocks deep at most.
constexpr int kMaxExtentDepth = 8;
// Turns of the entry loop; every turn moves on at least one byte, so this
// is never reached on a table that ends by its own rules.
constexpr int kMaxEntryTurns = 1 << 16;

// Copies n bytes at pos of the block; what lies past the block's end stays 0.
void copyBounded(uint8_t* to, const uint8_t* block, size_t pos, size_t n) {
  // Zeros go in first, so a pos at or past the block's end still leaves a defined result.
  std::memset(to, 0, n);
  if (pos >= kBlock) return;
  std::memcpy(to, block + pos, std::min(n, kBlock - pos));
}

// Rounds v up to a multiple of a, which must not be 0: for v = 61 and a = 8, 68 / 8 gives 8, and 8
// * 8 is 64.
size_t alignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Ends the walk of the table when thrown from an entry parser, since readContent catches it
// outside the entry loop; entries parsed before it stay.
class EReFSTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// A value of 1 makes addItemsToFolder pass the entry over. The mark replaces bytes 40 to 43 of the
// raw entry, so what the medium held there is gone.
void TReFS_DataBlockLink_TableEntry_A::setNotListed(uint32_t v) { std::memcpy(raw + 40, &v, 4); }

TReFSBlock_DBL::TReFSBlock_DBL(TReFSVolume* volume, int64_t blockNr)
    : TReFSBlock(volume, blockNr, rbkMetadata_DataBlockLink, "TReFSBlock_DBL") {}

// Gives an empty shell for ReadFromStream to fill. While it has no volume, readContent and
// mergeReferencedTable return at once.
std::unique_ptr<TDataManagerObject> TReFSBlock_DBL::CreateFromStream(TBaseObject*) {
  return std::make_unique<TReFSBlock_DBL>(nullptr, -1);
}

// Names and file slots can differ in number, as a name may have no file entry yet, so the longer
// array of each pair counts: 3 names, 2 file heads and 1 folder make 4.
int64_t TReFSBlock_DBL::getEntryCount() const {
  return static_cast<int64_t>(std::max(fileHeads.size(), nameEntries.size()) +
                              std::max(folderValues.size(), folderHeads.size()));
}

// emplace does not replace a key already there, so of several files with one name the first keeps
// the index.
void TReFSBlock_DBL::registerName(const std::u16string& name, int32_t index) { nameIndex_.emplace(name, index); }

// Goes up from slot 0, so that for a repeated name the lowest index wins.
void TReFSBlock_DBL::rebuildNameIndex() {
  nameIndex_.clear();
  for (size_t i = 0; i < fileNames.size(); ++i) registerName(fileNames[i], static_cast<int32_t>(i));
}

int32_t TReFSBlock_DBL::findFileByName(const std::u16string& name) const {
  auto it = nameIndex_.find(name);
  return it == nameIndex_.end() ? -1 : it->second;
}

// Copies the head of the name entry into the file head of the same slot, for an entry that has no
// file entry of its own. Both arrays must already hold that slot, so appendFileSlot has to run
// first.
void TReFSBlock_DBL::Initialize_File_B_With_File_A(size_t index) {
  if (index >= fileHeads.size() || index >= nameEntries.size())
    throw EReFSTableError("Bad index passed to TReFSBlock_DBL.Initialize_File_B_With_File_A 1!");
  std::copy(nameEntries[index].raw, nameEntries[index].raw + kEntryHeadSize, fileHeads[index].head.raw);
}

// Takes over the header fields alone; this table's entries, names and name index stay as they are.
void TReFSBlock_DBL::inheritFolderHeader(const TReFSBlock_DBL& other) {
  folderHeaderHead = other.folderHeaderHead;
  std::copy(std::begin(other.folderU64), std::end(other.folderU64), folderU64);
  folderName = other.folderName;
}

// ---------------------------------------------------------------------------
// Parse

void TReFSBlock_DBL::readContent() {
  // A block without a volume keeps whatever ReadFromStream put into its arrays.
  if (!Volume) return;
  std::vector<uint8_t> block;
  // A block that cannot be read comes back as zeros. Its first entry then has length 0, and the
  // walk ends with no entries.
  readWholeBlock(block);
  try {
    parseEntries(block);
  } catch (const std::exception& e) {
    // What was parsed stays; the block is still a table of its folder.
    logException("TReFSBlock_DBL.readContent", e);
  }
}

// Needs a buffer of kBlock bytes, because positions are checked against kBlock and not against the
// vector's size. The record's first word is its own length and so leads to the folder header; the
// entries follow, each starting with its length.
void TReFSBlock_DBL::parseEntries(const std::vector<uint8_t>& block) {
  const uint8_t* b = block.data();
  headerObjectId = le64(b + 24);
  recordLength = le32(b + kDataOffset);
  if (recordLength >= kDBLRecordSize) {
    recordU64At24 = le64(b + kDataOffset + 24);
    entryLimit = le64(b + kDataOffset + 32);
  }
  // The folder header lies after the record; a length that sends it out of
  // the block leaves no header and no entries.
  if (static_cast<uint64_t>(kDataOffset) + recordLength + 32 + kEntryHeadSize > kBlock) return;
  // The test above adds in 64 bits, so a record length near 4 GiB cannot wrap round and pass it.
  size_t pos = static_cast<size_t>(kDataOffset) + recordLength + 32;
  uint8_t header[kFolderHeaderSize];
  // Only the head is known to fit; a header that runs past the block reads as zeros there.
  copyBounded(header, b, pos, kFolderHeaderSize);
  std::copy(header, header + kEntryHeadSize, folderHeaderHead.raw);
  folderU64[0] = le64(header + 64);
  folderU64[1] = le64(header + 72);
  folderU64[2] = le64(header + 88);
  folderU64[3] = le64(header + 460);
  folderU64[4] = le64(header + 476);
  if (hasFolderHeader()) {
    folderName = readTerminatedName(b, pos + kFolderHeaderSize, std::min(pos + kNamedFolderHeaderLength, kBlock));
    log(TLogLevel::DEBUG, "[TReFSBlock_DBL.create] DBL_Table1_FolderName=" + UTF16ToUTF8(folderName));
    // A table without a folder header has its first entry at this same position, so pos moves on
    // only here. The header fields read above then hold bytes of that first entry.
    pos += kNamedFolderHeaderLength;
  }

  // Counts entries from 1. It is compared with entryLimit only when an implausible length is met.
  uint64_t counter = 1;
  bool previousWasName = false;
  for (int turn = 0; turn < kMaxEntryTurns && pos + kEntryHeadSize <= kBlock; ++turn) {
    TReFS_EntryHead head;
    std::copy(b + pos, b + pos + kEntryHeadSize, head.raw);
    // A name entry expects its file entry next. If something else follows, the unpaired name is
    // dropped, or later files would get the wrong names: with 3 names and 2 files, the next name
    // would land in slot 3 but its file in slot 2. The test stands before the length checks, so a
    // name just before the end mark goes too.
    if (previousWasName && head.type() != kEntryFile && !nameEntries.empty() && !nameEntries.back().paired) {
      nameEntries.pop_back();
      if (!nameEntryNames.empty()) nameEntryNames.pop_back();
      --counter;
    }
    previousWasName = head.type() == kEntryName;
    const uint32_t length = head.length();
    if (length == 0) break;
    if (length > kMaxPlausibleEntryLength) {
      // With an entry limit of 5 and the counter at 5, the table ends here without a search.
      if (counter >= entryLimit) break;
      // Look for the next plausible head in the 300 bytes that follow.
      size_t k = 0;
      bool found = false;
      for (; k < 300 && pos + k + kEntryHeadSize <= kBlock; ++k)
        if (isPlausibleEntryHead(b + pos + k)) {
          found = true;
          break;
        }
      // A head found where the implausible one stands would be read again
      // until the entry limit runs out, adding nothing: the table ends.
      if (!found || k == 0) break;
      pos += k;
      // Each jump counts as an entry, so repeated searches come up against entryLimit.
      ++counter;
      continue;
    }
    // An entry shorter than a head, or one that runs past the block, ends the table.
    if (length < 24 || pos + length > kBlock) break;
    const size_t end = pos + length;
    // Length is tested before type: an entry of 40 bytes is taken as a reference whatever its type
    // says.
    if (length == 40) {
      parseGhost40(b, pos, end);
    } else if (head.type() == kEntryFolder) {
      parseFolderEntry(b, pos, end);
    } else if (head.type() == kEntryName) {
      parseNameEntry(b, pos, end);
    } else if (head.type() == kEntryFile) {
      parseFileEntry(b, pos, end);
    }
    // Entries of other types are stepped over but still counted. The length is at least 24 here,
    // so pos moves forward.
    pos = end;
    ++counter;
  }
}

// The three folder arrays grow together at the end, after the reads, so one index serves them all.
void TReFSBlock_DBL::parseFolderEntry(const uint8_t* b, size_t pos, size_t end) {
  TReFS_DataBlockLink_TableEntry_B head;
  std::copy(b + pos, b + pos + kEntryHeadSize, head.head.raw);
  std::u16string name = readTerminatedName(b, pos + kEntryHeadSize, end);
  head.chars = name;
  TReFS_DataBlockLink_TableEntry_B_Folder value;
  // The value follows the name and 2 more bytes, rounded up to 8 from the block's start. A name of
  // 5 characters at offset 1000 gives 1000 + 2 + 10 = 1012, so the value starts at 1016.
  copyBounded(value.raw, b, alignUp(pos + kEntryHeadSize + 2 * name.size(), 8), kFolderValueSize);
  folderHeads.push_back(std::move(head));
  folderValues.push_back(value);
  folderNames.push_back(std::move(name));
}

// The four file arrays grow only together, so a parser that throws after this leaves a blank slot
// but equal lengths.
void TReFSBlock_DBL::appendFileSlot() {
  fileHeads.emplace_back();
  fileRecords.emplace_back();
  fileNames.emplace_back();
  referenceLists.emplace_back();
}

// Ends in one of three ways: a 64-byte reference with a file slot of its own, a nameless entry
// that is taken back, or a named entry that waits for the file entry after it.
void TReFSBlock_DBL::parseNameEntry(const uint8_t* b, size_t pos, size_t end) {
  TReFS_DataBlockLink_TableEntry_A entry;
  entry.ownEntry = true;
  copyBounded(entry.raw, b, pos, kNameEntrySize);
  nameEntries.push_back(entry);
  nameEntryNames.emplace_back();
  const size_t index = nameEntries.size() - 1;
  size_t nameStart = pos + kNameEntrySize;
  const uint32_t length = static_cast<uint32_t>(end - pos);
  // This form holds block numbers where a name would be. No file entry follows it, so it makes its
  // own file slot and marks itself paired, which keeps parseEntries from dropping it. The list is
  // only stored; no table is merged here.
  if (recordU64At24 != 0 && length == 64) {
    appendFileSlot();
    nameEntries[index].setNotListed(1);
    nameEntries[index].paired = true;
    Initialize_File_B_With_File_A(fileHeads.size() - 1);
    referenceLists.back() = readReferenceList(b, nameStart, std::min(nameStart + 24, end));
    if (index < fileNames.size()) fileNames[index] = u"[Ghost Reference item $40]";
    return;
  }
  const uint16_t nameLength = le16(entry.raw + 50);
  // Both name arrays must be popped, or later files would be matched with the wrong names.
  if (nameLength == 0) {
    nameEntries.pop_back();
    nameEntryNames.pop_back();
    return;
  }
  if (le16(entry.raw + 48) == 1800) nameStart = pos + 60;
  // Without this test the unsigned end - nameStart below would wrap to a huge count.
  if (nameStart > end) throw EReFSTableError("[TReFSBlock_DBL] name start beyond the entry end");
  // The length is in bytes and the name in 2-byte units: a length of 24 with 20 bytes left gives
  // min(12, 10) = 10 units.
  const size_t units = std::min<size_t>(nameLength / 2, (end - nameStart) / 2);
  std::u16string name = readUnits(b, nameStart, units, end);
  if (auto nul = name.find(u'\0'); nul != std::u16string::npos) name.resize(nul);
  // Copied here and moved on the next line; the other way round would store an empty name.
  nameEntries[index].name = name;
  nameEntryNames[index] = std::move(name);
}

// Handles two forms. Under 256 bytes, the entry refers to another table, whose files are merged
// into this one; otherwise it holds a file record followed by its extents.
void TReFSBlock_DBL::parseFileEntry(const uint8_t* b, size_t pos, size_t end) {
  appendFileSlot();
  const size_t index = fileHeads.size() - 1;
  // A file with no name entry before it gets a blank one, so that both sides keep the same index.
  if (nameEntries.size() < fileHeads.size()) {
    TReFS_DataBlockLink_TableEntry_A placeholder;
    nameEntries.push_back(placeholder);
    nameEntryNames.emplace_back();
  }
  if (index < nameEntries.size()) nameEntries[index].paired = true;
  std::copy(b + pos, b + pos + kEntryHeadSize, fileHeads[index].head.raw);
  const uint32_t length = static_cast<uint32_t>(end - pos);
  const bool shortForm = length < 256;
  std::u16string name;
  if (shortForm) {
    const uint16_t keyLength = fileHeads[index].head.keyLength();
    // keyLength - 4u is unsigned and would wrap for a smaller key length.
    if (keyLength < 4) throw EReFSTableError("[TReFSBlock_DBL] short file entry with a key length below 4");
    name = readUnits(b, pos + kEntryHeadSize, keyLength - 4u, end);
  } else {
    name = readFileEntryName(b, pos + kEntryHeadSize, end);
  }
  fileNames[index] = name;
  // The plain name is registered, without the prefix that a reference item gets below. In the
  // merge, a file of that name in the other table therefore counts as a duplicate.
  registerName(name, static_cast<int32_t>(index));
  // Of the entry's length, 44 bytes are not available to the name. With a length of 104, 60 bytes
  // remain, so a name of 40 characters is cut to 30.
  const size_t room = length > 44 ? length - 44 : 0;
  if (2 * name.size() > room) name.resize(room / 2);
  fileNames[index] = name;
  fileHeads[index].chars = name;
  // The value is aligned to 4 bytes in the short form and to 8 in the long one: a name of 5
  // characters at offset 1000 ends at 1010, so the value starts at 1012 or 1016.
  const size_t valueStart = alignUp(pos + kEntryHeadSize + 2 * name.size(), shortForm ? 4 : 8);
  if (shortForm) {
    if (valueStart > end) throw EReFSTableError("[TReFSBlock_DBL] reference list starts beyond the entry end");
    std::vector<uint64_t> refsList = readReferenceList(b, valueStart, end);
    if (refsList.empty()) throw EReFSTableError("[TReFSBlock_DBL] reference entry without a block number");
    // Read before the move below empties refsList. Only the table at this first number is merged;
    // the other numbers are just kept in the list.
    const uint64_t first = refsList.front();
    referenceLists[index] = std::move(refsList);
    fileNames[index] = u"[Reference item] " + fileNames[index];
    nameEntries.back().setNotListed(1);
    // The merge may add entries to this table: no reference into the arrays is held across it.
    mergeReferencedTable(first);
    return;
  }
  uint8_t record[kFileRecordSize];
  copyBounded(record, b, valueStart, kFileRecordSize);
  TReFS_DataBlockLink_TableEntry_B_File_Minimal minimal;
  minimal.creationTime = le64(record + 40);
  minimal.modifiedTime = le64(record + 48);
  minimal.accessTime = le64(record + 64);
  minimal.attributes = le32(record + 72);
  minimal.fileSize = le64(record + 104);
  minimal.marker = le32(record + 376);
  // The table's own block counts as visited, so an extent index that points back to it is not
  // followed.
  std::vector<uint64_t> visited{static_cast<uint64_t>(BlockNr)};
  readExtents(b, valueStart + kFileRecordSize, kBlock, minimal.extents, 0, visited);
  fileRecords[index] = std::move(minimal);
}

// A 16-byte start is followed by up to 24 bytes of block numbers, 16 + 24 = 40. The entry adds
// both a name and a file slot to keep the indices in line, and is itself not listed; what it
// refers to comes in through the merge.
void TReFSBlock_DBL::parseGhost40(const uint8_t* b, size_t pos, size_t end) {
  TReFS_DataBlockLink_TableEntry_A entry;
  entry.ownEntry = false;
  copyBounded(entry.raw, b, pos, 16);
  entry.setNotListed(1);
  nameEntries.push_back(entry);
  nameEntryNames.emplace_back();
  const size_t index = nameEntries.size() - 1;
  appendFileSlot();
  std::vector<uint64_t> refsList = readReferenceList(b, pos + 16, std::min(pos + 40, end));
  if (index < fileNames.size()) fileNames[index] = u"[Ghost Reference item $28]";
  if (refsList.empty()) throw EReFSTableError("[TReFSBlock_DBL] reference entry without a block number");
  const uint64_t first = refsList.front();
  referenceLists.back() = std::move(refsList);
  mergeReferencedTable(first);
}

// Gives an empty list when the adjusted start is not before end, which also keeps the subtraction
// from wrapping. Only whole 8-byte numbers count, so 20 bytes give 2.
std::vector<uint64_t> TReFSBlock_DBL::readReferenceList(const uint8_t* b, size_t start, size_t end) const {
  start = adjustReferenceListStart(b, start, kBlock);
  std::vector<uint64_t> list;
  if (start >= end) return list;
  const size_t count = (end - start) / 8;
  for (size_t i = 0; i < count && start + 8 * i + 8 <= kBlock; ++i) list.push_back(le64(b + start + 8 * i));
  return list;
}

// Reads a run of extent entries into out. An entry of length 40 points to a child block, whose own
// list is read into the node's children by the same method. The run ends at end or after the first
// entry of any other length than these two.
void TReFSBlock_DBL::readExtents(const uint8_t* b, size_t start, size_t end,
                                 TReFS_DataBlockLink_Extent_TreeNode_Array& out, int depth,
                                 std::vector<uint64_t>& visited) const {
  // The step is the same for both forms, even where the length word says 40.
  for (size_t pos = start; pos + 4 <= end; pos += kExtentEntrySize) {
    TReFS_DataBlockLink_Extent_TreeNode node;
    const uint32_t length = le32(b + pos);
    std::memcpy(node.raw, &length, 4);
    uint8_t part[kExtentEntrySize];
    std::memset(part, 0, sizeof part);
    std::memcpy(part, b + pos, std::min(kExtentEntrySize, end - pos));
    // The length word at the front of raw tells which form the node has, and so whether its bytes
    // lie at 4 or at 52.
    std::memcpy(length == kExtentEntrySize ? node.raw + 4 : node.raw + 52, part, kExtentEntrySize);
    if (length == 40 && Volume && depth < kMaxExtentDepth) {
      const uint64_t child = node.childBlock();
      // A child block met before on this path would make the descent endless.
      if (child <= Volume->lastBlockIndex() &&
          std::find(visited.begin(), visited.end(), child) == visited.end()) {
        std::vector<uint8_t> childBlock(kBlock, 0);
        Volume->read(childBlock.data(), kBlockSize, static_cast<int64_t>(child) * kBlockSize);
        // Two offsets lead to the child's list, added in 64 bits so that they cannot wrap. If the
        // first word is 40 and the word found there is 32, the list starts at kDataOffset + 72.
        const uint64_t l1 = le32(childBlock.data() + kDataOffset);
        const uint64_t at = kDataOffset + l1;
        if (at + 4 <= kBlock) {
          const uint64_t listStart = at + le32(childBlock.data() + at);
          if (listStart < kBlock) {
            // visited holds only the path from the table down to here. The child is taken off
            // again after the descent, so siblings may share a child, but no block can lead back
            // to one above it.
            visited.push_back(child);
            readExtents(childBlock.data(), static_cast<size_t>(listStart), kBlock, node.children, depth + 1, visited);
            visited.pop_back();
          }
        }
      }
    }
    // The node is kept even when its child was not followed, and so is the one whose length ends
    // the run; the last node may thus be neither an extent nor an index entry.
    out.push_back(std::move(node));
    if (length != 40 && length != kExtentEntrySize) break;
  }
}

// ---------------------------------------------------------------------------
// Merging

void TReFSBlock_DBL::mergeReferencedTable(uint64_t blockNr) {
  // References to this block itself, to no block or beyond the volume's end are ignored without an
  // error.
  if (!Volume || blockNr == static_cast<uint64_t>(BlockNr) || blockNr == kNoTableBlock ||
      blockNr > Volume->lastBlockIndex())
    return;
  // The guard has to live until the method returns, since fetching the other table can parse it
  // and come back here for that table's own references.
  TReFSVolume::TMergeDepth guard(*Volume);
  if (!guard.allowed()) {
    logFmt(TLogLevel::WARNING, "[TReFSBlock_DBL] reference chain too deep at block %d; not merged", blockNr);
    return;
  }
  // The fetched table keeps its cache reference: it lives as long as the volume.
  TReFSBlock_DBL* other = Volume->getDataBlockLink(true, static_cast<int64_t>(blockNr));
  // The merged mark is set on the table that was taken over, so a second reference to it adds
  // nothing and its files do not appear twice.
  if (!other || other == this || other->merged) return;
  mergeFrom(*other, true);
  other->merged = true;
}

// Appends copies of the other table's files; its folders are not taken. The name and file arrays
// here must be equally long beforehand, or the appended pairs get different indices. The other
// table must not be this one, because the loop's limit would grow with each append.
void TReFSBlock_DBL::mergeFrom(const TReFSBlock_DBL& other, bool skipDuplicates) {
  for (size_t j = 0; j < other.fileHeads.size(); ++j) {
    const std::u16string& name = j < other.fileNames.size() ? other.fileNames[j] : std::u16string();
    // With files a and b here and b and c there, only c is added. Added names are registered at
    // once, so a name repeated within the other table is also taken just once.
    if (skipDuplicates && findFileByName(name) >= 0) continue;
    // Where the other table's arrays are shorter, defaults fill the gap, so that each array here
    // still gains one element.
    nameEntries.push_back(j < other.nameEntries.size() ? other.nameEntries[j] : TReFS_DataBlockLink_TableEntry_A{});
    nameEntryNames.push_back(j < other.nameEntryNames.size() ? other.nameEntryNames[j] : std::u16string());
    fileHeads.push_back(other.fileHeads[j]);
    fileRecords.push_back(j < other.fileRecords.size() ? other.fileRecords[j]
                                                       : TReFS_DataBlockLink_TableEntry_B_File_Minimal{});
    fileNames.push_back(name);
    referenceLists.emplace_back();
    registerName(name, static_cast<int32_t>(fileNames.size() - 1));
  }
}

// ---------------------------------------------------------------------------
// Items

void TReFSBlock_DBL::addItemsToFolder(std::vector<std::unique_ptr<TReFSVolumeItem>>& items) {
  // Makes one item per folder, then one per listed name. Items are bound to this block by index,
  // and the binding comes before updateFromEntries, which has nothing to work from until then.
  for (size_t i = 0; i < folderValues.size(); ++i) {
    auto item = std::make_unique<TReFSVolumeItem>(UTF16ToUTF8(folderNames[i]), 0, folderValues[i].objectId(), false,
                                                  true, Volume);
    item->bindFolderEntry(this, static_cast<int32_t>(i), true);
    item->updateFromEntries();
    items.push_back(std::move(item));
  }
  for (size_t i = 0; i < nameEntries.size(); ++i) {
    if (nameEntries[i].notListed() == 1) continue;
    auto item = std::make_unique<TReFSVolumeItem>(UTF16ToUTF8(nameEntryNames[i]), 0, 0, false, false, Volume);
    item->bindNameEntry(this, static_cast<int32_t>(i), true);
    // There can be more names than file slots, as when a table ends right after a name; such an
    // item gets no file entry.
    item->bindFileEntry(i < fileHeads.size() ? this : nullptr, static_cast<int32_t>(i));
    item->updateFromEntries();
    items.push_back(std::move(item));
  }
}

// ---------------------------------------------------------------------------
// Stream record

namespace {

// Stores a head as 4 + 8 * 2 = 20 bytes in fixed little-endian form; readHead puts them back at
// the same raw offsets.
void writeHead(TStream& s, const TReFS_EntryHead& h) {
  writeLE32(s, h.length());
  for (int i = 0; i < 8; ++i) writeLE16(s, le16(h.raw + 4 + 2 * i));
}

void readHead(TStream& s, TReFS_EntryHead& h) {
  const uint32_t length = readLE32(s);
  std::memcpy(h.raw, &length, 4);
  for (int i = 0; i < 8; ++i) {
    const uint16_t v = readLE16(s);
    std::memcpy(h.raw + 4 + 2 * i, &v, 2);
  }
}

// Writes a node before its children, with the child count between them, which is the order
// readNode relies on.
void writeNode(TStream& s, const TReFS_DataBlockLink_Extent_TreeNode& n) {
  s.writeBuffer(n.raw, TReFS_DataBlockLink_Extent_TreeNode::kRawSize);
  writeLE32(s, static_cast<uint32_t>(n.children.size()));
  for (const auto& c : n.children) writeNode(s, c);
}

void readNode(TStream& s, TReFS_DataBlockLink_Extent_TreeNode& n, int depth) {
  // The file's own list is depth 0 and readExtents goes no deeper than 8, so a tree built by the
  // parser passes this test when read back.
  if (depth > kMaxExtentDepth) throw ECorruptedStreamData("[TReFSBlock_DBL.ReadFromStream] extent nodes nested too deep");
  s.readBuffer(n.raw, TReFS_DataBlockLink_Extent_TreeNode::kRawSize);
  const uint32_t count = readLE32(s);
  // A node takes at least its raw bytes and a 4-byte count, so the count can be checked against
  // the stream before resize allocates memory for it.
  checkStreamCount(s, count, TReFS_DataBlockLink_Extent_TreeNode::kRawSize + 4, "TReFSBlock_DBL.ReadFromStream");
  n.children.resize(count);
  for (auto& c : n.children) readNode(s, c, depth + 1);
}

int64_t nodeSize(const TReFS_DataBlockLink_Extent_TreeNode& n) {
  int64_t size = TReFS_DataBlockLink_Extent_TreeNode::kRawSize + 4;
  for (const auto& c : n.children) size += nodeSize(c);
  return size;
}

void writeChars(TStream& s, const std::u16string& text) {
  TDataManagerObject::WritePWideCharToStream(s, text.data(), static_cast<uint32_t>(text.size()));
}

std::u16string readChars(TStream& s, const char* context) {
  // A parsed name lies within one 16 KiB block and so has at most 8192 characters, well below this
  // limit.
  const uint32_t n = TDataManagerObject::ReadPWideCharFromStream_GetLen(s, 65535, context);
  std::u16string text(n, 0);
  TDataManagerObject::ReadPWideCharFromStream(s, text.data(), n);
  return text;
}

// A count and the heads with their names (file and folder entries alike).
void writeHeads(TStream& s, const std::vector<TReFS_DataBlockLink_TableEntry_B>& heads) {
  writeLE32(s, static_cast<uint32_t>(heads.size()));
  for (const auto& h : heads) {
    writeHead(s, h.head);
    writeChars(s, h.chars);
  }
}

void readHeads(TStream& s, std::vector<TReFS_DataBlockLink_TableEntry_B>& heads) {
  const uint32_t n = readLE32(s);
  checkStreamCount(s, n, kEntryHeadSize + 4, "TReFSBlock_DBL.ReadFromStream");
  heads.assign(n, {});
  for (auto& h : heads) {
    readHead(s, h.head);
    h.chars = readChars(s, "[TReFSBlock_DBL.Read_DataBlockLink_TableEntry_B] ItemName");
  }
}

}  // namespace

// The fields carry no tags, so their order is the format: a change here needs the same change in
// ReadFromStream.
void TReFSBlock_DBL::WriteToStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  writeBase(s);
  writeLE64(s, headerObjectId);
  WriteBooleanToStream(s, flag1);
  WriteBooleanToStream(s, merged);
  WriteBooleanToStream(s, listed);
  WriteBooleanToStream(s, excluded);
  writeLE32(s, recordLength);
  writeLE64(s, recordU64At24);
  writeLE64(s, entryLimit);
  writeHead(s, folderHeaderHead);
  for (uint64_t v : folderU64) writeLE64(s, v);
  writeWideString(s, folderName);
  writeLE32(s, static_cast<uint32_t>(nameEntries.size()));
  for (const auto& e : nameEntries) {
    s.writeBuffer(e.raw, kNameEntrySize);
    writeChars(s, e.name);
    WriteBooleanToStream(s, e.ownEntry);
    WriteBooleanToStream(s, e.paired);
  }
  writeWideStringArray(nameEntryNames, s);
  writeHeads(s, fileHeads);
  writeLE32(s, static_cast<uint32_t>(fileRecords.size()));
  for (const auto& r : fileRecords) {
    writeLE64(s, r.creationTime);
    writeLE64(s, r.modifiedTime);
    writeLE64(s, r.accessTime);
    writeLE32(s, r.attributes);
    writeLE64(s, r.fileSize);
    writeLE32(s, r.marker);
    writeLE32(s, static_cast<uint32_t>(r.extents.size()));
    for (const auto& n : r.extents) writeNode(s, n);
  }
  writeWideStringArray(fileNames, s);
  TUint64ArrayOfArray lists(referenceLists.begin(), referenceLists.end());
  writeUInt64ArrayOfArray(lists, s);
  writeHeads(s, folderHeads);
  writeLE32(s, static_cast<uint32_t>(folderValues.size()));
  for (const auto& v : folderValues) s.writeBuffer(v.raw, kFolderValueSize);
  writeWideStringArray(folderNames, s);
}

void TReFSBlock_DBL::ReadFromStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  readBase(s);
  headerObjectId = readLE64(s);
  flag1 = ReadBooleanFromStream(s);
  merged = ReadBooleanFromStream(s);
  listed = ReadBooleanFromStream(s);
  excluded = ReadBooleanFromStream(s);
  recordLength = readLE32(s);
  recordU64At24 = readLE64(s);
  entryLimit = readLE64(s);
  readHead(s, folderHeaderHead);
  for (uint64_t& v : folderU64) v = readLE64(s);
  folderName = readWideString(s);
  uint32_t n = readLE32(s);
  checkStreamCount(s, n, kNameEntrySize + 8, "TReFSBlock_DBL.ReadFromStream");
  nameEntries.assign(n, {});
  for (auto& e : nameEntries) {
    s.readBuffer(e.raw, kNameEntrySize);
    e.name = readChars(s, "[TReFSBlock_DBL.Read_DataBlockLink_TableEntry_A] ItemName");
    e.ownEntry = ReadBooleanFromStream(s);
    e.paired = ReadBooleanFromStream(s);
  }
  nameEntryNames.clear();
  readWideStringArray(nameEntryNames, s);
  readHeads(s, fileHeads);
  n = readLE32(s);
  // 44 is the size of a record without extents: three times at 8, attributes 4, size 8, marker 4
  // and extent count 4.
  checkStreamCount(s, n, 44, "TReFSBlock_DBL.ReadFromStream");
  fileRecords.assign(n, {});
  for (auto& r : fileRecords) {
    r.creationTime = readLE64(s);
    r.modifiedTime = readLE64(s);
    r.accessTime = readLE64(s);
    r.attributes = readLE32(s);
    r.fileSize = readLE64(s);
    r.marker = readLE32(s);
    const uint32_t nodes = readLE32(s);
    checkStreamCount(s, nodes, TReFS_DataBlockLink_Extent_TreeNode::kRawSize + 4, "TReFSBlock_DBL.ReadFromStream");
    r.extents.resize(nodes);
    for (auto& node : r.extents) readNode(s, node, 0);
  }
  fileNames.clear();
  readWideStringArray(fileNames, s);
  TUint64ArrayOfArray lists;
  readUInt64ArrayOfArray(lists, s);
  referenceLists.assign(lists.begin(), lists.end());
  readHeads(s, folderHeads);
  n = readLE32(s);
  checkStreamCount(s, n, kFolderValueSize, "TReFSBlock_DBL.ReadFromStream");
  folderValues.assign(n, {});
  for (auto& v : folderValues) s.readBuffer(v.raw, kFolderValueSize);
  folderNames.clear();
  readWideStringArray(folderNames, s);
  // Must come after fileNames has been read, as the index is not in the stream and is made from
  // those names.
  rebuildNameIndex();
}

int64_t TReFSBlock_DBL::GetStreamSize() {
  // The record has many variable parts: its size is what writing it gives.
  TMemoryStream counter;
  // A full trial write into memory, so it costs as much as saving the block. The null manager does
  // no harm because WriteToStream does not use that argument.
  WriteToStream(0, 0, counter, nullptr);
  return counter.size();
}

}  // namespace vantrel
