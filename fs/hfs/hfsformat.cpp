/*
 * Turns big-endian HFS Plus bytes into forks, B-tree headers and node records, and searches those
 * records by key. THFSBTree reads its header through its fork's extent map, and the node size
 * found there governs every THFSBTreeNode read. A node loads its bytes through the fork's volume,
 * hands them to parseNodeRecords for bounds checks, and keeps records that point into its own
 * buffer. findLeafRecord then walks from node to node in that one buffer, with a comparator
 * choosing the way, so each step invalidates the records of the step before. Forks and trees can
 * also be saved to a stream, where writer, reader and size method must agree field by field.
 */
#include "fs/hfs/hfsformat.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/utf8.h"
#include "foundation/logger.h"
#include "foundation/streamforms.h"
#include "foundation/utils.h"
#include "fs/hfs/hfsvolume.h"

namespace vantrel {

// Doubles from 512 up to 32768 and looks for an exact match, so 4096 passes while 0, negative
// numbers and 5000 fail.
bool isValidNodeSize(int64_t n) {
  for (int64_t s = 512; s <= 32768; s *= 2)
    if (n == s) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Forks

THFSForkData::THFSForkData()
    : TDataManagerObject("THFSForkData"), extents(std::make_unique<std::vector<THFSPlusExtentDescriptor>>()) {
  extents->reserve(16);
}

THFSForkData::THFSForkData(THFSVolume* vol, const uint8_t* forkData) : THFSForkData() {
  this->vol = vol;
  parse(forkData);
}

std::unique_ptr<TDataManagerObject> THFSForkData::CreateFromStream(TBaseObject*) {
  return std::make_unique<THFSForkData>();
}

// Reads a fixed 80 bytes with no length check of its own: 16 bytes of sizes, then eight
// descriptors of 8 bytes. The caller must have made sure they are there.
void THFSForkData::parse(const uint8_t* f) {
  logicalSize = GetBe64(f);
  clumpSize = GetBe32(f + 8);
  totalBlocks = GetBe32(f + 12);
  if (!extents) extents = std::make_unique<std::vector<THFSPlusExtentDescriptor>>();
  extents->clear();
  uint64_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t* e = f + 16 + 8 * i;
    const uint32_t count = GetBe32(e + 4);
    // Empty slots must stay out of the list, because getVolumeOfs gives up at the first extent
    // with a block count of 0.
    if (count == 0) continue;
    sum += count;
    extents->push_back({GetBe32(e), count});
  }
  // The total is cut down to what the listed extents cover: a fork that claims 100 blocks but
  // lists runs of 40 and 30 ends with 70. A total below the sum is kept, and logicalSize is not
  // touched in either case.
  if (totalBlocks > sum) {
    logFmt(TLogLevel::DEBUG, "parse correcting totalBlocks (%d instead %d)", sum, totalBlocks);
    totalBlocks = sum;
  }
}

// An overflow record holds descriptors and no sizes, so logicalSize and clumpSize become 0 and
// totalBlocks is summed from the accepted runs. The caller guarantees 8 * count readable bytes.
void THFSForkData::parseExtentRecord(THFSVolume* volume, const uint8_t* r, int count) {
  vol = volume;
  totalBlocks = 0;
  logicalSize = 0;
  clumpSize = 0;
  if (!extents) extents = std::make_unique<std::vector<THFSPlusExtentDescriptor>>();
  extents->clear();
  for (int i = 0; i < count; ++i) {
    const uint32_t start = GetBe32(r + 8 * i);
    const uint32_t blocks = GetBe32(r + 8 * i + 4);
    // Stricter than parse: a run that starts at block 0 is dropped here as well as an empty one.
    if (start == 0 || blocks == 0) continue;
    totalBlocks += blocks;
    logFmt(TLogLevel::DEBUG, "startBlock=%d, blockCount=%d", start, blocks);
    extents->push_back({start, blocks});
  }
}

void THFSForkData::dump() {
  TLogger* l = GetLogger();
  if (!l || !l->wants(TLogLevel::DEBUG)) return;
  log(TLogLevel::DEBUG, "========HFSForkData::dump=======");
  logFmt(TLogLevel::DEBUG, "  logicalSize=%d, totalBlocks=%d, clumpSize=%d, extents:", logicalSize, totalBlocks,
         clumpSize);
  if (!extents) return;
  for (size_t i = 0; i < extents->size(); ++i)
    logFmt(TLogLevel::DEBUG, "  extent #%d: startBlock %d, blockCount %d", i, (*extents)[i].startBlock,
           (*extents)[i].blockCount);
}

// Walks the extents, adding up their blocks until the sum passes the wanted block. With 4096-byte
// blocks and extents {100, 3} and {200, 5}, offset 17000 is block 4, byte 616 within it. The
// second extent brings the sum to 8, so 4 blocks remain, the volume block is 200 + (5 - 4) = 201,
// volumeOffset is 823912 and physLength is 15768. Both outputs are left unset on failure.
bool THFSForkData::getVolumeOfs(int64_t& volumeOffset, int64_t& physLength, int64_t forkOffset) {
  const int64_t abs = vol ? vol->allocBlockSize : 0;
  if (abs <= 0) {
    logFmt(TLogLevel::ERROR, "getVolumeOfs error - incorrect vol.allocBlockSize (%d)", abs);
    return false;
  }
  if (forkOffset < 0) return false;
  const int64_t block = forkOffset / abs;
  const int64_t within = forkOffset % abs;
  int64_t sum = 0;
  const THFSPlusExtentDescriptor* found = nullptr;
  if (extents)
    for (const THFSPlusExtentDescriptor& e : *extents) {
      if (e.blockCount == 0) {
        log(TLogLevel::DEBUG, "getVolumeOfs error - tried to map past physical end of file blockCount=0");
        return false;
      }
      sum += e.blockCount;
      if (block < sum) {
        found = &e;
        break;
      }
    }
  if (!found) {
    logFmt(TLogLevel::DEBUG, "getVolumeOfs error - tried to map behind physical end of file (extentOfs=%d)", within);
    return false;
  }
  // The contiguous length stops at the end of this extent, even when the next one happens to
  // follow it on disk, so longer reads need another call.
  const int64_t remaining = sum - block;
  const int64_t first = static_cast<int64_t>(found->startBlock) + (found->blockCount - remaining);
  volumeOffset = first * abs + within;
  physLength = remaining * abs - within;
  return true;
}

// Writes a presence flag, then the extent count and pairs with blockCount ahead of startBlock,
// then three 64-bit sizes. ReadFromStream relies on exactly this order. The volume pointer is not
// written, so a restored fork cannot map offsets until vol is set again.
void THFSForkData::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  if (extents) {
    writeLE32(stream, 1);
    writeLE32(stream, static_cast<uint32_t>(extents->size()));
    for (const THFSPlusExtentDescriptor& e : *extents) {
      writeLE32(stream, e.blockCount);
      writeLE32(stream, e.startBlock);
    }
  } else {
    writeLE32(stream, 0);
  }
  writeLE64(stream, logicalSize);
  writeLE64(stream, clumpSize);
  writeLE64(stream, totalBlocks);
}

void THFSForkData::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  if (readLE32(stream) != 0) {
    const uint32_t n = readLE32(stream);
    // The count comes from the stream, so it is checked before the reserve and the loop depend on
    // it; 8 is the number of bytes one extent takes.
    checkStreamCount(stream, n, 8, "THFSForkData.ReadFromStream");
    if (!extents) extents = std::make_unique<std::vector<THFSPlusExtentDescriptor>>();
    extents->clear();
    extents->reserve(std::max<uint32_t>(n, 16));
    for (uint32_t i = 0; i < n; ++i) {
      THFSPlusExtentDescriptor e;
      e.blockCount = readLE32(stream);
      e.startBlock = readLE32(stream);
      extents->push_back(e);
    }
  } else {
    // A null list is kept distinct from an empty one, so writing the fork again yields the same
    // flag and IsEqual tells the two apart.
    extents.reset();
  }
  logicalSize = readLE64(stream);
  clumpSize = readLE64(stream);
  totalBlocks = readLE64(stream);
}

// Must match WriteToStream: 4 bytes of flag, 4 of count and 8 per extent, plus 24 for the sizes.
// Two extents make 48 bytes, a null list 28.
int64_t THFSForkData::GetStreamSize() {
  return (extents ? 8 + 8 * static_cast<int64_t>(extents->size()) : 4) + 24;
}

// Compares extents in order and the three sizes but not vol, so forks of different volumes can be
// equal.
bool THFSForkData::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const THFSForkData*>(&other);
  if (!o || !extents != !o->extents) return false;
  if (extents) {
    if (extents->size() != o->extents->size()) return false;
    for (size_t i = 0; i < extents->size(); ++i)
      if ((*extents)[i].startBlock != (*o->extents)[i].startBlock ||
          (*extents)[i].blockCount != (*o->extents)[i].blockCount)
        return false;
  }
  return logicalSize == o->logicalSize && clumpSize == o->clumpSize && totalBlocks == o->totalBlocks;
}

// ---------------------------------------------------------------------------
// B-tree files

THFSBTree::THFSBTree(std::unique_ptr<THFSForkData> fork, const std::string& treeName, int64_t id)
    : TDataManagerObject("THFSBTree"), forkData(std::move(fork)), fileID(id), name(treeName) {
  // CreateFromStream passes a null fork; the fields then keep their defaults until ReadFromStream
  // fills them.
  if (!forkData) return;
  int64_t at = 0;
  int64_t run = 0;
  // The header record follows the 14-byte descriptor of node 0. All 106 bytes must lie in one
  // contiguous run, since they are fetched with a single read.
  if (!forkData->getVolumeOfs(at, run, kHFSNodeDescriptorSize) || run < kHFSHeaderRecordSize) {
    log(TLogLevel::DEBUG, "Create forkData.getVolumeOfs failed");
    return;
  }
  uint8_t h[kHFSHeaderRecordSize] = {};
  // On this and the earlier returns nodeSize stays 0, which THFSBTreeNode::read rejects, so a tree
  // without a header yields no nodes.
  if (!forkData->vol || !forkData->vol->read(h, sizeof h, at)) return;
  treeDepth = GetBe16(h);
  rootNode = GetBe32(h + 2);
  leafRecords = GetBe32(h + 6);
  firstLeafNode = GetBe32(h + 10);
  lastLeafNode = GetBe32(h + 14);
  nodeSize = GetBe16(h + 18);
  maxKeyLength = GetBe16(h + 20);
  totalNodes = GetBe32(h + 22);
  freeNodes = GetBe32(h + 26);
  reserved1 = Get16(h + 30);
  clumpSize = GetBe32(h + 32);
  btreeType = h[36];
  keyCompareType = h[37];
  attributes = GetBe32(h + 38);
}

std::unique_ptr<TDataManagerObject> THFSBTree::CreateFromStream(TBaseObject*) {
  return std::make_unique<THFSBTree>(nullptr, std::string(), 0);
}

// The field order and widths here are the stream format; a change needs the same change in
// ReadFromStream and GetStreamSize.
void THFSBTree::WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  WriteObjectToStream(forkData.get(), list, index, stream, dataManager);
  writeLE64(stream, static_cast<uint64_t>(fileID));
  WriteStringToStream(stream, name);
  writeLE16(stream, treeDepth);
  writeLE32(stream, rootNode);
  writeLE32(stream, leafRecords);
  writeLE32(stream, firstLeafNode);
  writeLE32(stream, lastLeafNode);
  writeLE16(stream, nodeSize);
  writeLE16(stream, maxKeyLength);
  writeLE32(stream, totalNodes);
  writeLE32(stream, freeNodes);
  writeLE16(stream, reserved1);
  writeLE32(stream, clumpSize);
  uint8_t bytes[2] = {btreeType, keyCompareType};
  stream.writeBuffer(bytes, 2);
  writeLE32(stream, attributes);
}

void THFSBTree::ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  ReadObjectFromStream(forkData, &THFSForkData::CreateFromStream, this, list, index, stream, dataManager);
  fileID = static_cast<int64_t>(readLE64(stream));
  ReadStringFromStream(stream, name);
  treeDepth = readLE16(stream);
  rootNode = readLE32(stream);
  leafRecords = readLE32(stream);
  firstLeafNode = readLE32(stream);
  lastLeafNode = readLE32(stream);
  nodeSize = readLE16(stream);
  maxKeyLength = readLE16(stream);
  totalNodes = readLE32(stream);
  freeNodes = readLE32(stream);
  reserved1 = readLE16(stream);
  clumpSize = readLE32(stream);
  uint8_t bytes[2] = {};
  stream.readBuffer(bytes, 2);
  btreeType = bytes[0];
  keyCompareType = bytes[1];
  attributes = readLE32(stream);
}

// The 8 bytes are fileID and the 42 are the header fields from treeDepth to attributes, the two
// single-byte types included.
int64_t THFSBTree::GetStreamSize() { return GetObjectStreamSize(forkData.get()) + GetStringStreamSize(name) + 8 + 42; }

bool THFSBTree::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const THFSBTree*>(&other);
  if (!o || !forkData != !o->forkData || (forkData && !forkData->IsEqual(*o->forkData))) return false;
  return fileID == o->fileID && name == o->name && treeDepth == o->treeDepth && rootNode == o->rootNode &&
         leafRecords == o->leafRecords && firstLeafNode == o->firstLeafNode && lastLeafNode == o->lastLeafNode &&
         nodeSize == o->nodeSize && maxKeyLength == o->maxKeyLength && totalNodes == o->totalNodes &&
         freeNodes == o->freeNodes && reserved1 == o->reserved1 && clumpSize == o->clumpSize &&
         btreeType == o->btreeType && keyCompareType == o->keyCompareType && attributes == o->attributes;
}

// ---------------------------------------------------------------------------
// Node records

namespace {

// The bytes a leaf record's data must hold before anyone reads it.
int32_t leafRecordNeeds(const uint8_t* data, int32_t avail, int64_t treeFileID) {
  // Tested before the type switch because extents records carry no type field: their data is eight
  // descriptors from the first byte on.
  if (treeFileID == kHFSExtentsFileID) return kHFSExtentRecordSize;
  // Too short even for the type field. Answering 2 makes the caller's size check fail without the
  // type being read.
  if (avail < 2) return 2;
  switch (static_cast<int16_t>(GetBe16(data))) {
    case kHFSFolderRecord: return kHFSFolderRecordSize;
    case kHFSFileRecord: return kHFSFileRecordSize;
    case kHFSFolderThreadRecord:
    case kHFSFileThreadRecord: return kHFSThreadRecordMinSize;
    // A record of unknown type passes with just its type field, so one odd record does not end the
    // parse of the node.
    default: return 2;
  }
}

}  // namespace

// Locates each record through the offset table and appends it only after its key and required data
// are known to fit. The new entries point into node, which must outlive them, and the vector is
// not cleared first.
bool parseNodeRecords(const uint8_t* node, int kind, uint32_t numRecords, const THFSNodeFormat& format,
                      std::vector<TKeyedRecord>& records, TBaseObject* logger) {
  auto logDebug = [&](const char* text) {
    if (logger) logger->log(TLogLevel::DEBUG, text);
  };
  if (kind == kHFSHeaderNode || kind == kHFSMapNode) return true;
  if (kind != kHFSLeafNode && kind != kHFSIndexNode) {
    if (logger) logger->logFmt(TLogLevel::DEBUG, "getRecords warning: unknown kind of node (%d)", kind);
    return true;
  }
  const int32_t size = format.nodeSize;
  if (!isValidNodeSize(size)) return false;
  // The offset table and the descriptor must both fit.
  if (numRecords > static_cast<uint32_t>((size - kHFSNodeDescriptorSize) / 2)) {
    logDebug("*** ERROR: invalid node data (record count)");
    return false;
  }
  for (uint32_t i = 0; i < numRecords; ++i) {
    // The table grows backwards from the end of the node: in a 4096-byte node the offset of record
    // 0 is at 4094 and that of record 1 at 4092.
    const int32_t offset = GetBe16(node + size - 2 * (i + 1));
    if (offset < kHFSNodeDescriptorSize || offset + 2 > size) {
      logDebug("*** ERROR: invalid node data");
      return false;
    }
    const uint8_t* start = node + offset;
    int32_t keyLength = GetBe16(start);
    // Without variable index keys each index key takes up the full maxKeyLength, so the length
    // stored in the record would put the child pointer in the wrong place.
    if (kind == kHFSIndexNode && !format.variableIndexKeys) keyLength = format.maxKeyLength;
    const int32_t keyBody = offset + 2;
    // Requiring a byte after the key also covers the padding below: dataAt can be at most size, so
    // avail never turns negative.
    if (keyBody + keyLength >= size) {
      logDebug("*** ERROR: invalid node data (key length)");
      return false;
    }
    // Data starts on an even offset. A record at offset 14 with a 7-byte key has its key body at
    // 16 to 22, one pad byte, and its data at 24.
    const int32_t dataAt = keyBody + keyLength + (keyLength & 1);
    const int32_t avail = size - dataAt;
    const int32_t needs = kind == kHFSIndexNode ? 4 : leafRecordNeeds(node + dataAt, avail, format.treeFileID);
    if (avail < needs) {
      logDebug("*** ERROR: invalid node data (record data)");
      return false;
    }
    TKeyedRecord r;
    r.index = static_cast<int32_t>(i);
    r.keyLength = keyLength;
    r.start = start;
    r.key = node + keyBody;
    r.data = node + dataAt;
    r.dataSize = avail;
    records.push_back(r);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Nodes

THFSBTreeNode::THFSBTreeNode(THFSBTree* t, int64_t n) : TDataManagerObject("THFSBTreeNode"), nodeNo(n), tree(t) {
  // The result is not kept here; hasDescriptor tells the caller whether the node was loaded.
  read(n);
}

// Loads node n into the shared buffer and replaces the records, so every TKeyedRecord pointer
// taken from this object before the call is stale, even if the call fails.
bool THFSBTreeNode::read(int64_t n) {
  records.clear();
  // Cleared first so that a failed read leaves the node marked as unloaded, although the link and
  // kind fields may still hold the previous node's values.
  descriptorValid_ = false;
  nodeNo = n;
  if (!tree || !isValidNodeSize(tree->nodeSize)) {
    logFmt(TLogLevel::DEBUG, "read error: invalid nodeSize (%d)!", tree ? tree->nodeSize : 0);
    return false;
  }
  if (buffer.size() != tree->nodeSize) buffer.assign(tree->nodeSize, 0);
  THFSForkData* fork = tree->forkData.get();
  if (!fork || !fork->vol || n < 0) return false;
  // Nodes are numbered from the start of the fork, so node 3 of a tree with 8192-byte nodes is
  // read at fork offset 24576.
  if (!fork->vol->readFileAt(kHFSDataFork, buffer.data(), *fork, tree->nodeSize, n * tree->nodeSize, tree->fileID))
    return false;
  const uint8_t* b = buffer.data();
  fLink = GetBe32(b);
  bLink = GetBe32(b + 4);
  // The kind is signed on disk: byte 0xFF has to become -1 to match kHFSLeafNode.
  kind = static_cast<int8_t>(b[8]);
  height = b[9];
  numRecords = GetBe16(b + 10);
  descriptorValid_ = true;
  // A node with damaged records still counts as read; the list then holds just the records ahead
  // of the first bad one.
  getRecords();
  return true;
}

void THFSBTreeNode::getRecords() {
  if (!descriptorValid_) {
    log(TLogLevel::DEBUG, "getRecords error: descriptor is NULL");
    return;
  }
  // parseNodeRecords appends, so a repeated call would otherwise list the records twice.
  records.clear();
  THFSNodeFormat format;
  format.nodeSize = tree->nodeSize;
  format.variableIndexKeys = (tree->attributes & kHFSVariableIndexKeys) != 0;
  format.maxKeyLength = tree->maxKeyLength;
  format.treeFileID = tree->fileID;
  parseNodeRecords(buffer.data(), kind, numRecords, format, records, this);
}

// Descends from the loaded node to a leaf and follows forward links along the leaves. A null
// record starts at the first record; a non-null one must belong to the loaded node and resumes
// right after it, which is how successive matches are listed. The object is left on the node where
// the search ended, and record points into its list.
bool THFSBTreeNode::findLeafRecord(TKeyedRecordComparator& comparator, TKeyedRecord*& record) {
  if (!descriptorValid_) {
    log(TLogLevel::DEBUG, "findLeafRecord error: descriptor is NULL");
    return false;
  }
  size_t startRec = record ? static_cast<size_t>(record->index) + 1 : 0;
  int visited = 0;
  int32_t c = 0;
  // The last record below the key of a leaf left for the next one: when the
  // next leaf starts above the key, that record is the nearest lower one.
  int64_t lowerNode = -1;
  size_t lowerIndex = 0;
  const bool debug = GetLogger() && GetLogger()->wants(TLogLevel::DEBUG);
  if (debug) {
    logFmt(TLogLevel::DEBUG, "----------findLeafRecord start at nodeNo=%d, recNo=%d---------", nodeNo, startRec);
    comparator.dump();
    logFmt(TLogLevel::DEBUG, "---------findLeafRecord now starting with recNo=%d (count=%d) ----------", startRec,
           records.size());
  }
  for (;;) {
    if (kind != kHFSLeafNode && kind != kHFSIndexNode && kind != kHFSHeaderNode) {
      log(TLogLevel::DEBUG, "findLeafRecord - error: not in an index or leaf node!");
      return false;
    }
    const bool leaf = kind == kHFSLeafNode;
    int64_t next = 0;
    size_t j = startRec;
    for (; j < records.size(); ++j) {
      if (debug) logFmt(TLogLevel::DEBUG, "findLeafRecord, key %d,  size=%d", j, records[j].keyLength);
      c = comparator.compare(records[j]);
      if (c > 0) {
        // Remembers the child of the last key below the search key. With index keys 10, 20 and 30
        // and a search for 25, next ends as the child of 20 when the loop stops at 30.
        if (!leaf) next = GetBe32(records[j].data);
        continue;
      }
      if (c == 0) {
        if (leaf) {
          record = &records[j];
          if (debug) logFmt(TLogLevel::DEBUG, "findLeafRecord - !!!rec found at node!!!! %d, rec=%d", nodeNo, j);
          return true;
        }
        log(TLogLevel::DEBUG, "findLeafRecord - in index node (not in leaf node), going down in tree");
        // On an equal index key a child already remembered from a lower key wins, since several
        // records can compare equal and the first may sit at the end of that earlier child. If it
        // does not, the forward link leads on to the next leaf.
        if (next == 0) next = GetBe32(records[j].data);
      }
      break;
    }
    bool forward = false;
    // Reached when no record was above the key: either all were lower, or a resumed search had
    // none left, where c is still 0. A negative c means the key's place has been passed, so the
    // walk must not go on.
    if (next == 0 && c >= 0 && fLink != 0) {
      if (debug) logFmt(TLogLevel::DEBUG, "findLeafRecord - going forward to node %d", fLink);
      next = fLink;
      forward = leaf;
      if (leaf && j > startRec) {
        lowerNode = nodeNo;
        lowerIndex = j - 1;
      }
    }
    // Damaged links can form a loop; after 100 nodes the search fails instead of running on.
    if (++visited > kHFSMaxSearchNodes) {
      log(TLogLevel::WARNING, "findLeafRecord - max. nodeCounter reached");
      return false;
    }
    if (next == 0) {
      // For a key that lies inside a range: with extent records starting at 0, 40 and 80, a search
      // for block 50 stops at 80 and returns 40. The result may belong to another file or fork, so
      // the caller has to check its key.
      if (comparator.acceptNearestLower && j > startRec) {
        record = &records[j - 1];
        log(TLogLevel::DEBUG, "findLeafRecord - we return highest leaf node found");
        return true;
      }
      if (comparator.acceptNearestLower && lowerNode >= 0 && j == startRec) {
        log(TLogLevel::DEBUG, "findLeafRecord - we return the last record of the leaf before");
        // The buffer already holds the following leaf, so the earlier one is loaded again before
        // its record can be handed out. This is the case where one leaf ends at 40, the next
        // begins at 80 and 50 is wanted.
        if (!read(lowerNode) || lowerIndex >= records.size()) return false;
        record = &records[lowerIndex];
        return true;
      }
      log(TLogLevel::DEBUG, "findLeafRecord - no further node");
      return false;
    }
    if (debug) logFmt(TLogLevel::DEBUG, "findLeafRecord will go into node %d", next);
    // The old record sits in the list that read is about to clear; a search that fails from here
    // on leaves the caller with null, not a dangling pointer.
    record = nullptr;
    const int64_t from = nodeNo;
    if (!read(next)) return false;
    // A leaf's forward link that leads to no leaf: the node is damaged
    // (zeroed or overwritten), and the records of the leaves after it are
    // out of this walk's reach. Said, not passed over in silence.
    if (forward && kind != kHFSLeafNode)
      logFmt(TLogLevel::WARNING,
             "B-tree node %d, which leaf node %d links to, is no leaf node (damaged): the records after it are not "
             "read",
             next, from);
    // The resume position and the last comparison belong to the node just left; a stale c could
    // send the walk forward or stop it wrongly.
    startRec = 0;
    c = 0;
    if (records.empty()) {
      log(TLogLevel::DEBUG, "findLeafRecord - no more records!");
      return false;
    }
  }
}

// ---------------------------------------------------------------------------
// Comparators

namespace {
// Reduces the 64-bit difference before it is narrowed: 4294967295 - 1 cast straight to 32 bits
// would come out as -2 and reverse the order.
int32_t sign(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }
}  // namespace

// The key body is a 4-byte parent ID, a 2-byte count of UTF-16 units and the name. The stored
// count is passed along with the bytes the key really has left, 10 for a key length of 16. On
// false the outputs are unchanged.
bool catalogKeyOf(const TKeyedRecord& record, int64_t& parentID, std::string& nodeName) {
  if (!record.key || record.keyLength < kHFSCatalogKeyMinLength) return false;
  parentID = GetBe32(record.key);
  const int64_t units = GetBe16(record.key + 4);
  nodeName = UTF16BufferToString(record.key + 6, units, record.keyLength - kHFSCatalogKeyMinLength, true);
  return true;
}

int32_t TCatalogFileComparator::compare(const TKeyedRecord& record) {
  int64_t keyParent = 0;
  std::string keyName;
  // A key too short to be a catalog key ends the search here.
  if (!catalogKeyOf(record, keyParent, keyName)) return -1;
  logFmt(TLogLevel::DEBUG, "compare key parentID=%d, key nodeName=%s", keyParent, keyName);
  if (parentID != keyParent) return sign(parentID - keyParent);
  // With no name set, every record of the parent matches, so repeated findLeafRecord calls can
  // list a folder's whole content.
  if (name.empty()) return 0;
  log(TLogLevel::DEBUG, "comparing name too");
  const int r = name.compare(keyName);
  return sign(r);
}

void TCatalogFileComparator::dump() { logFmt(TLogLevel::DEBUG, "dump - parentID=%d, nodeName=%s", parentID, name); }

// Orders by file, then fork type, then start block, with the data fork (0) ahead of the resource
// fork (0xFF). Searching file 20, fork 0, block 500 gives 1 against 20/0/300 and -1 against
// 20/255/0. A key too short to read gives -1 and so ends the scan of its node.
int32_t TExtentsFileComparator::compare(const TKeyedRecord& record) {
  if (!record.key || record.keyLength < kHFSExtentsKeyLength) return -1;
  const uint8_t keyType = record.key[0];
  const int64_t keyFile = GetBe32(record.key + 2);
  const int64_t keyStart = GetBe32(record.key + 6);
  logFmt(TLogLevel::DEBUG, "*compare* search fileID/forkType/startBlock: %d/%d/%d  --> %d/%d/%d\n", fileID, forkType,
         startBlock, keyFile, keyType, keyStart);
  if (fileID != keyFile) return sign(fileID - keyFile);
  if (forkType != keyType) return sign(static_cast<int64_t>(forkType) - keyType);
  return sign(startBlock - keyStart);
}

void TExtentsFileComparator::dump() {
  logFmt(TLogLevel::DEBUG, "dump - fileID=%d, forkType=%d, startBlock=%d", fileID, forkType, startBlock);
}

// The caller must supply at least 64 bytes, as the longest name occupies bytes 37 to 63.
std::string plainHfsVolumeName(const uint8_t* mdb) {
  // Mac Roman above 0x7F.
  static constexpr uint16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
  };
  // The length byte is capped at 27, the room the name field has, so a damaged length cannot pull
  // in the bytes after it.
  const size_t length = std::min<size_t>(mdb[36], 27);
  std::string name;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = mdb[37 + i];
    // Bytes below 0x80 are plain ASCII; the rest index the table from 0x80, so 0x8A takes entry
    // 10, U+00E4.
    AppendUTF8(name, b < 0x80 ? b : kMacRoman[b - 0x80]);
  }
  return name;
}

}  // namespace vantrel
